// Set-up for the sound-linked families: the API fixture with world sound
// built afresh (its registries' caches and the sound manager start empty),
// the audio component on the recording test driver, and a database that
// receives new objects and keeps their knowledge.
#pragma once

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "api_fixture.h"
#include "apisound/apimic.h"
#include "audio/context.h"
#include "audio/sound_recorder.h"
#include "audiodata/audiodata.h"
#include "sound/effect.h"
#include "sound/soundapi.h"
#include "sound/soundcom.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "world/environ.h"

class SoundFamilyTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    exitWorldSound();
    Audio::resetSingletons();
    AudioData::resetManager();
    autest::useRecordingDriver();
    autest::recorder().clear();
  }

  void TearDown() override {
    db = Zy::Database();
    exitWorldSound();
    audio.reset();
    Audio::resetSingletons();
    AudioData::resetManager();
    ApiTest::TearDown();
    std::filesystem::remove_all(hostDir);
  }

  // The audio manager on the recording driver, initialised, so that the
  // sound manager's update runs.
  void startAudio() {
    audio = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->selectDriver("Recorder"), ZY_OK);
    ASSERT_EQ(audio->initialise(nullptr, nullptr), ZY_OK);
  }

  // The database that receives new objects.
  const Zy::Database& database() {
    if (!db.isValid()) db = Zy::Database(path("sound.zy").c_str(), 3);
    return db;
  }

  // A zone of the database and a group under its root.
  Zy::Group groupIn(const char* zoneName, const char* groupName) {
    const Zy::Zone zone = Zy::Zone::create(zoneName, database());
    return Zy::Group::create(groupName, zone.root(), database());
  }

  Zy::Database db;
  WorldSound::ComRef<Audio::Manager2> audio;
};

// Without the audio component's effect contexts while it lives: their
// factory is revoked, and registered again at the end.
class NoEffectContexts {
public:
  NoEffectContexts() { Com::revokeClassFactory(Audio::CLSID_ContextImpl); }
  ~NoEffectContexts() { Audio::ContextImpl::registerFactory(); }
};

// A stand-in for the effect context under the component's class id: it
// refuses the types and parameter numbers it is told to with kRefusal and
// keeps every parameter it is given, as the audio component's does.
class ModelContext : public Com::ComObject<Audio::Context2, ModelContext> {
public:
  static constexpr ZyResult kRefusal = (ZyResult)0x80000008;
  static std::set<int>& refusedTypes() {
    static std::set<int> types;
    return types;
  }
  static std::set<u32>& refusedParameters() {
    static std::set<u32> numbers;
    return numbers;
  }

  float volume() override { return 0.0f; }
  int isActive() override { return 0; }
  int effectType() override { return m_type; }
  float floatParameter(u32 p, u32 i) override { return m_floats.count({p, i}) ? m_floats[{p, i}] : 0.0f; }
  int intParameter(u32 p, u32 i) override { return m_ints.count({p, i}) ? m_ints[{p, i}] : 0; }
  ZyResult setVolume(float) override { return ZY_OK; }
  ZyResult setActive(int) override { return ZY_OK; }
  ZyResult setType(int type) override {
    if (refusedTypes().count(type)) return kRefusal;
    m_type = type;
    return ZY_OK;
  }
  ZyResult setFloatParameter(u32 p, u32 i, float value) override {
    m_floats[{p, i}] = value;
    return refusedParameters().count(p) ? kRefusal : ZY_OK;
  }
  ZyResult setIntParameter(u32 p, u32 i, int value) override {
    m_ints[{p, i}] = value;
    return refusedParameters().count(p) ? kRefusal : ZY_OK;
  }

private:
  int m_type = 0;
  std::map<std::pair<u32, u32>, float> m_floats;
  std::map<std::pair<u32, u32>, int> m_ints;
};

// Model contexts in place of the component's while it lives.
class ModelContexts {
public:
  ModelContexts() {
    Com::revokeClassFactory(Audio::CLSID_ContextImpl);
    Com::registerClassFactory(Audio::CLSID_ContextImpl, new Com::NonAggregatableClassFactory<ModelContext>);
  }
  ~ModelContexts() {
    Com::revokeClassFactory(Audio::CLSID_ContextImpl);
    Audio::ContextImpl::registerFactory();
    ModelContext::refusedTypes().clear();
    ModelContext::refusedParameters().clear();
  }
};

// The object's assets, by SID.
inline std::set<Zy::Sid> assetsOf(const Zy::Object& object) {
  std::set<Zy::Sid> out;
  for (Zy::ObjectIterator it = object.assets(); it.valid(); it.next()) out.insert(it.current().sid());
  return out;
}

// A family view of any handle.
template <typename H>
H as(const Zy::Object& object) {
  H handle;
  handle.setSid(object.sid());
  return handle;
}

inline bool sameVec(const Vec3f& a, const Vec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
