// The fixture of world sound's tests: the world's test base (a fresh store
// and world, the renderer on the recording display driver) with world
// sound's own services in the world's table, a started system over a
// scratch host folder that holds the build's class files, a database that
// receives new objects and names them, the audio component on the test
// sound driver ("Recorder", which logs every device call) and world sound
// built afresh.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "api/database.h"
#include "api/nsid.h"
#include "api/zyimp.h"
#include "audio/sound_recorder.h"
#include "audiodata/audiodata_fixture.h"
#include "clip/clip.h"
#include "ee/eeclock.h"
#include "kernel/kb/kb.h"
#include "sound/effect.h"
#include "sound/simplesound.h"
#include "sound/soundmgr.h"
#include "sound/soundmodule.h"
#include "sound/soundobj.h"
#include "support/classfiles.h"
#include "support/logcapture.h"
#include "sys/ps2/sysclock.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "utils/result.h"
#include "world/world_fixture.h"

namespace sndtest {

using WorldSound::ComRef;

// A mono VAG file of `blocks` 16-byte blocks at `rate` (48 header bytes;
// the blocks alternate two loud patterns, the last carries the end flag).
inline std::vector<uint8_t> monoVag(uint32_t rate, uint32_t blocks) {
  std::vector<uint8_t> v = adtest::monoHeader("VAGp", 0x20, rate, blocks * 16);
  for (uint32_t b = 0; b < blocks; ++b) {
    uint8_t* blk = v.data() + 48 + 16 * b;
    std::memset(blk + 2, (b & 1) ? 0x99 : 0x77, 14);
  }
  if (blocks) v[48 + 16 * (blocks - 1) + 1] = 1;
  return v;
}

// A mono VAG of a whole number of seconds at 28,000 Hz (1,000 blocks a
// second): its duration is exact.
inline std::vector<uint8_t> vagOfSeconds(uint32_t seconds) { return monoVag(28000, 1000 * seconds); }

class SoundTest : public WorldTest::WorldTestBase {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = ::testing::TempDir() + "soundXXXXXX";
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    ASSERT_TRUE(installClassFiles(dir));
    // New databases get a knowledge scope, as the tools that build them
    // arrange.
    static ZytOIDRefBase knowledgeMarker;
    if (knowledgeMarker.isNull()) registerStorableClass(knowledgeMarker, String("ZytKB"), nullptr, nullptr, 0);
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    // A store made before this test (by a check that needed one) goes; the
    // world's base makes a fresh one.
    delete ObjectStore::instance();
    WorldTest::WorldTestBase::SetUp();
    installWorldSoundServices();
    KnowledgeBase::reset();
    kb = KnowledgeBase::instance();
    Zy::SidTable::instance().setDeferral(0);
    exitWorldSound();
    Audio::resetSingletons();
    AudioData::resetManager();
    autest::useRecordingDriver();
    autest::recorder().clear();
    audio = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
    ASSERT_TRUE(audio);
    ASSERT_NE(volume(), nullptr);
    errors = captureChannel(Utils::LOG_ERROR);
    warnings = captureChannel(Utils::LOG_WARNING);
    eeClockSetDeterministic(true);
    Utils::clearLastError();
  }

  void TearDown() override {
    exitWorldSound();
    audio.reset();
    Audio::resetSingletons();
    AudioData::resetManager();
    // A mover and its bodies name each other: the bodies are taken off, so
    // that both can leave memory when the database closes.
    for (StorablePtr& p : pins) {
      ZytMover* m = dynamic_cast<ZytMover*>(p.get());
      while (m && m->getBodyCount()) {
        const ZytOIDRef<> body = m->getBody(0);
        StorablePtr hold;
        body.deref(hold);
        if (ZytBody* b = dynamic_cast<ZytBody*>(hold.get()))
          b->setParent(ZytOIDRef<>());
        else
          m->removeBody(body);
      }
      if (ZytCell* c = dynamic_cast<ZytCell*>(p.get())) c->purge();
    }
    for (StorablePtr& p : pins)
      if (!p.isNull() && !p->record().isNull()) p->record()->setUnloadOnRelease();
    pins.clear();
    database = Zy::Database();
    Zy::SidTable& table = Zy::SidTable::instance();
    table.purge();
    table.purge();
    // Objects that name each other (a sound and its iterator) leave memory
    // one after the other: one purge lets the next go.
    store->purgeAll();
    store->purgeAll();
    while (store->volumeCount()) {
      VolumeHeader* v = store->volumeAt(1);
      kb->closeVolumeScope(v);
      store->closeVolume(v);
    }
    KnowledgeBase::reset();
    eeClockSetDeterministic(false);
    WorldTest::WorldTestBase::TearDown();
    sysStartupReset();
    std::filesystem::remove_all(dir);
  }

  // The audio manager on the test driver, initialised.
  void startAudio() {
    ASSERT_EQ(audio->selectDriver("Recorder"), ZY_OK);
    ASSERT_EQ(audio->initialise(nullptr, nullptr), ZY_OK);
  }

  ZytSoundManager* manager() { return ZytSoundManager::instance(); }

  // The database that receives and names new objects.
  VolumeHeader* volume() {
    if (!database.isValid()) database = Zy::Database("host0:sound.zy", 3);
    return Zy::databaseVolume(database);
  }

  // Stores a new object in the database under a name (none: unnamed).
  template <typename T>
  T* stored(T* object, const char* name = nullptr) {
    keep(object);
    ZytOIDRef<> ref(object->record());
    EXPECT_TRUE(store->intern(ref, volume()));
    if (name) {
      EXPECT_TRUE(kb->createNamedObject(ref, name, object->className().cStr()));
    }
    return object;
  }

  // A named clip of the content type holding the bytes, in the database.
  ZytClip* clip(const char* name, const char* type, const std::vector<uint8_t>& bytes) {
    ZytClip* c = new ZytClip();
    c->setContentType(String(type));
    stored(c, name);
    u32 written = 0;
    EXPECT_TRUE(c->write(0, bytes.data(), (u32)bytes.size(), &written));
    EXPECT_EQ(written, bytes.size());
    return c;
  }
  ZytClip* vagClip(const char* name, const std::vector<uint8_t>& bytes, uint32_t rate = 28000) {
    const std::string type = "audio/x-vag/" + std::to_string(rate) + "/mono";
    return clip(name, type.c_str(), bytes);
  }

  // A sound naming the clips, and an instance of it under a new mover of
  // the cell at a position.
  ZytSound* sound(const std::vector<const char*>& clips) {
    ZytSound* s = keep(new ZytSound());
    for (const char* c : clips) s->addSample(c);
    return s;
  }
  ZytSoundInstance* instance(ZytSound* s, ZytMover* mover) {
    return keep(new ZytSoundInstance(mover->record(), s->record()));
  }
  ZytMicrophone* microphone(ZytMover* mover) { return keep(new ZytMicrophone(mover->record())); }

  // A line of the "sound" category as the log writes it.
  static std::string soundError(const std::string& message) { return "error|sound|" + message; }
  static std::string soundWarning(const std::string& message) { return "warning|sound|" + message; }

  // The device calls logged since the last look.
  std::vector<std::string> calls(const std::string& prefix = "") {
    std::vector<std::string> out = autest::recorder().with(prefix);
    return out;
  }
  void clearCalls() { autest::recorder().calls.clear(); }

  // One frame of world sound: 1/60 s, the audio manager's update (the
  // speaker set's part), the sound manager's update.
  void frame(double seconds = 1.0 / 60.0) {
    eeClockStepSeconds(seconds);
    audio->update();
    manager()->update();
  }
  // A frame whose rendering found these microphones.
  void frameWith(std::initializer_list<ZytMicrophone*> active) {
    manager()->clearMicrophones();
    for (ZytMicrophone* m : active) manager()->addActiveMicrophone(m->record());
    frame();
  }
  // The audio sound a simple sound plays, or null.
  Audio::SimpleSound2* playingSound(ZytSimpleSound* sound) {
    ZytSimpleSoundRecord* r = nullptr;
    return ZY_SUCCEEDED(manager()->simpleSoundRecord(sound->record(), &r)) ? r->sound.get() : nullptr;
  }

  std::string dir;
  KnowledgeBase* kb = nullptr;
  Zy::Database database;
  ComRef<Audio::Manager2> audio;
  TestLogger* errors = nullptr;
  TestLogger* warnings = nullptr;
};

// Audio started, a microphone's mover and a sound's mover 30 units apart
// in one cell.
class MicAndSoundTest : public SoundTest {
protected:
  void SetUp() override {
    SoundTest::SetUp();
    startAudio();
    cell = newCell();
    micMover = newMover(cell);
    soundMover = newMover(cell);
    soundMover->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(30, 0, 0));
    mic = microphone(micMover);
  }

  ZytCell* cell = nullptr;
  ZytMover* micMover = nullptr;
  ZytMover* soundMover = nullptr;
  ZytMicrophone* mic = nullptr;
};

}  // namespace sndtest
