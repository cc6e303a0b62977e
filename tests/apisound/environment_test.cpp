// Environments through their handles: a new environment; the flag word as
// fog values, fogging and sky-box lighting change it; the light table
// across growth and shrinking with out-of-range indexes and counts the
// heap cannot hold; the sky box; the ambient sound kept as the one asset;
// the audio effect; a zone's environment; the sound links (ambient sound,
// audio effect, a microphone's override, a simple sound's effect) set with
// each request refused.
#include <functional>
#include <initializer_list>
#include <set>

#include "api/zyimp.h"
#include "kernel/kb/kb.h"
#include "sound_api_fixture.h"
#include "support/allocsweep.h"

namespace {

using Zy::AudioEffect;
using Zy::Environment;
using Zy::SimpleSound;

const Vec3f kZero{0, 0, 0};

u32 flagsOf(const Environment& environment) { return Zy::implOf<ZytEnvironment>(environment)->flags(); }

TEST_F(SoundFamilyTest, ANewEnvironment) {
  const Environment air = Environment::create("air", database());
  ASSERT_TRUE(air.isValid());
  EXPECT_FALSE(air.fogging());
  EXPECT_EQ(air.fogStart(), 0.0f);
  EXPECT_EQ(air.fogEnd(), 0.0f);
  const Color4b fog = air.fogColor();
  EXPECT_TRUE(fog.r == 0 && fog.g == 0 && fog.b == 0 && fog.a == 0);
  EXPECT_FALSE(air.skyBox().isValid());
  EXPECT_FALSE(air.skyBoxLighting());
  EXPECT_TRUE(sameVec(air.sceneAmbient(), Vec3f{0.6f, 0.6f, 0.6f}));
  EXPECT_EQ(air.lightCount(), 0u);
  EXPECT_FALSE(air.ambientSound().isValid());
  EXPECT_FALSE(air.audioEffect().isValid());
  EXPECT_EQ(flagsOf(air), 0u);
  // Found by name, cast exactly.
  EXPECT_EQ(Environment("air"), air);
  EXPECT_EQ(Environment::find("air"), air);
  EXPECT_FALSE(Environment("sea").isValid());
  EXPECT_EQ(Environment::cast(Zy::Object(air)), air);
  EXPECT_FALSE(Zy::Instance::cast(air).isValid());
  Utils::clearLastError();
  EXPECT_FALSE(Environment::create("air", database()).isValid());
  EXPECT_EQ(Utils::lastError(), (ZyResult)0x80040707);
}

TEST_F(SoundFamilyTest, FlagsAsFogAndSkyBoxLightingChange) {
  const Environment air = Environment::create(nullptr, database());
  const Color4b grey{0x80, 0x81, 0x82, 0xff};
  // Each step and the flag word after it: 0x1 fogging, 0x2 sky-box
  // lighting.
  const struct {
    const char* what;
    std::function<ZyResult()> call;
    u32 flags;
  } steps[] = {
      {"sky-box lighting on", [&] { return air.setSkyBoxLighting(true); }, 0x2},
      {"fogging on", [&] { return air.setFogging(true); }, 0x3},
      {"sky-box lighting off", [&] { return air.setSkyBoxLighting(false); }, 0x1},
      {"fogging off", [&] { return air.setFogging(false); }, 0x0},
      {"fog end", [&] { return air.setFogEnd(100); }, 0x1},
      {"fogging off again", [&] { return air.setFogging(false); }, 0x0},
      {"fog start", [&] { return air.setFogStart(10); }, 0x1},
      {"sky-box lighting on again", [&] { return air.setSkyBoxLighting(true); }, 0x3},
      {"fogging off, lighting stays", [&] { return air.setFogging(false); }, 0x2},
      {"fog colour", [&] { return air.setFogColor(grey); }, 0x3},
      {"scene ambient touches no flag", [&] { return air.setSceneAmbient(Vec3f{0.1f, 0.2f, 0.3f}); }, 0x3},
      {"lighting off", [&] { return air.setSkyBoxLighting(false); }, 0x1},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.call(), ZY_OK) << s.what;
    EXPECT_EQ(flagsOf(air), s.flags) << s.what;
    EXPECT_EQ(air.fogging(), (s.flags & 0x1) != 0) << s.what;
    EXPECT_EQ(air.skyBoxLighting(), (s.flags & 0x2) != 0) << s.what;
  }
  EXPECT_EQ(air.fogStart(), 10.0f);
  EXPECT_EQ(air.fogEnd(), 100.0f);
  const Color4b fog = air.fogColor();
  EXPECT_TRUE(fog.r == 0x80 && fog.g == 0x81 && fog.b == 0x82 && fog.a == 0xff);
  EXPECT_TRUE(sameVec(air.sceneAmbient(), Vec3f{0.1f, 0.2f, 0.3f}));
}

TEST_F(SoundFamilyTest, LightTableGrowsAndShrinks) {
  const Environment air = Environment::create(nullptr, database());
  const Vec3f d0{0, -1, 0}, c0{1, 0.5f, 0.25f}, d1{0.6f, 0, 0.8f}, c1{0.125f, 0.25f, 1};
  auto expectLight = [&](u32 i, const Vec3f& d, const Vec3f& c, const char* what) {
    EXPECT_TRUE(sameVec(air.lightDirection(i), d)) << what << " " << i;
    EXPECT_TRUE(sameVec(air.lightColor(i), c)) << what << " " << i;
  };
  ASSERT_EQ(air.setLightCount(2), ZY_OK);
  expectLight(0, kZero, kZero, "added");
  expectLight(1, kZero, kZero, "added");
  ASSERT_EQ(air.setLight(0, d0, c0), ZY_OK);
  ASSERT_EQ(air.setLight(1, d1, c1), ZY_OK);
  ASSERT_EQ(air.setLightCount(3), ZY_OK);
  EXPECT_EQ(air.lightCount(), 3u);
  expectLight(0, d0, c0, "kept by growth");
  expectLight(1, d1, c1, "kept by growth");
  expectLight(2, kZero, kZero, "added by growth");
  ASSERT_EQ(air.setLightCount(1), ZY_OK);
  EXPECT_EQ(air.lightCount(), 1u);
  expectLight(0, d0, c0, "kept by shrinking");
  // Entries dropped and added again start at zero, not at their old values.
  ASSERT_EQ(air.setLightCount(3), ZY_OK);
  expectLight(1, kZero, kZero, "added again");
  expectLight(2, kZero, kZero, "added again");
  ASSERT_EQ(air.setLightCount(0), ZY_OK);
  EXPECT_EQ(air.lightCount(), 0u);
  ASSERT_EQ(air.setLightCount(2), ZY_OK);
  expectLight(0, kZero, kZero, "after emptying");
}

TEST_F(SoundFamilyTest, LightIndexesPastTheCountAreRefused) {
  const Environment air = Environment::create(nullptr, database());
  const Vec3f d{0, 0, 1}, c{1, 1, 1};
  ASSERT_EQ(air.setLightCount(2), ZY_OK);
  ASSERT_EQ(air.setLight(1, d, c), ZY_OK);
  const char* message = "Environment light index out of range";
  expectCheckMessages({
      {message, [&] { return sameVec(air.lightDirection(2), kZero); }},
      {message, [&] { return sameVec(air.lightColor(2), kZero); }},
      {message, [&] { return sameVec(air.lightDirection(0xffffffffu), kZero); }},
      {message, [&] { return sameVec(air.lightColor(0x80000000u), kZero); }},
      {message, [&] { return air.setLight(2, c, d) == (ZyResult)0x80000003; }},
      {message, [&] { return air.setLight(0xffffffffu, c, d) == (ZyResult)0x80000003; }},
  });
  EXPECT_EQ(air.lightCount(), 2u);
  EXPECT_TRUE(sameVec(air.lightDirection(1), d));
  EXPECT_TRUE(sameVec(air.lightColor(0), kZero));
  // An empty table has no entry 0.
  ASSERT_EQ(air.setLightCount(0), ZY_OK);
  Utils::clearLastError();
  EXPECT_TRUE(sameVec(air.lightDirection(0), kZero));
  EXPECT_EQ(Utils::lastError(), (ZyResult)0x80000003);
}

TEST_F(SoundFamilyTest, ATableTheHeapCannotHoldIsRefused) {
  const Environment air = Environment::create(nullptr, database());
  const Vec3f d{1, 0, 0}, c{0, 1, 0};
  ASSERT_EQ(air.setLightCount(3), ZY_OK);
  ASSERT_EQ(air.setLight(2, d, c), ZY_OK);
  // Each entry is two vectors of three floats; the heap's largest block is
  // 0x3ffffff bytes.
  const u32 entry = 24, largest = 0x3ffffff;
  for (u32 count : {0xffffffffu, 0x80000000u, 0x10000000u, largest / entry + 1}) {
    Utils::clearLastError();
    EXPECT_EQ(air.setLightCount(count), (ZyResult)0x80000002) << count;
    EXPECT_EQ(Utils::lastError(), (ZyResult)0x80000002) << count;
    EXPECT_EQ(air.lightCount(), 3u) << count;
    EXPECT_TRUE(sameVec(air.lightDirection(2), d)) << count;
    EXPECT_TRUE(sameVec(air.lightColor(2), c)) << count;
  }
  // A large table the heap can give.
  ASSERT_EQ(air.setLightCount(100000), ZY_OK);
  EXPECT_TRUE(sameVec(air.lightDirection(2), d));
  EXPECT_TRUE(sameVec(air.lightColor(99999), kZero));
  ASSERT_EQ(air.setLightCount(3), ZY_OK);
}

TEST_F(SoundFamilyTest, SkyBoxIsSetAndClearedByANullGroup) {
  const Environment air = Environment::create(nullptr, database());
  const Zy::Group sky = groupIn("zone", "sky");
  ASSERT_EQ(air.setSkyBox(sky), ZY_OK);
  EXPECT_EQ(air.skyBox(), sky);
  ASSERT_EQ(air.setSkyBox(Zy::Group()), ZY_OK);
  EXPECT_FALSE(air.skyBox().isValid());
  // Something that is no group is refused.
  ASSERT_EQ(air.setSkyBox(sky), ZY_OK);
  EXPECT_EQ(air.setSkyBox(as<Zy::Group>(air)), (ZyResult)0x80040704);
  EXPECT_EQ(air.skyBox(), sky);
}

TEST_F(SoundFamilyTest, AmbientSoundIsTheOneAsset) {
  const Environment air = Environment::create("air", database());
  const SimpleSound a = SimpleSound::create("a", database());
  const SimpleSound b = SimpleSound::create("b", database());
  // Each answer also once the registry's cache is emptied, from the
  // knowledge base's facts.
  auto expectAmbient = [&](const SimpleSound& want, const char* what) {
    EXPECT_EQ(air.ambientSound(), want) << what;
    ZytAmbientSoundRegistry::instance()->clear();
    EXPECT_EQ(air.ambientSound(), want) << what << ", from the facts";
    std::set<Zy::Sid> assets;
    if (want.isValid()) assets.insert(want.sid());
    EXPECT_EQ(assetsOf(air), assets) << what;
  };
  ASSERT_EQ(air.setAmbientSound(a), ZY_OK);
  expectAmbient(a, "a");
  ASSERT_EQ(air.setAmbientSound(b), ZY_OK);
  expectAmbient(b, "b after a");
  ASSERT_EQ(air.setAmbientSound(b), ZY_OK);
  expectAmbient(b, "b again");
  ASSERT_EQ(air.setAmbientSound(SimpleSound()), ZY_OK);
  expectAmbient(SimpleSound(), "none");
  // An asset the level builder added stays through the changes.
  const SimpleSound rain = SimpleSound::create("rain", database());
  ASSERT_EQ(air.addAsset(rain), ZY_OK);
  ASSERT_EQ(air.setAmbientSound(a), ZY_OK);
  ASSERT_EQ(air.setAmbientSound(b), ZY_OK);
  EXPECT_EQ(assetsOf(air), (std::set<Zy::Sid>{rain.sid(), b.sid()}));
  // Something that is no simple sound is refused and the link stays.
  EXPECT_EQ(air.setAmbientSound(as<SimpleSound>(air)), (ZyResult)0x80040704);
  EXPECT_EQ(air.ambientSound(), b);
}

TEST_F(SoundFamilyTest, AudioEffectIsLinkedNotAnAsset) {
  const Environment air = Environment::create("air", database());
  const AudioEffect a = AudioEffect::create("a", database());
  const AudioEffect b = AudioEffect::create("b", database());
  auto expectEffect = [&](const AudioEffect& want, const char* what) {
    EXPECT_EQ(air.audioEffect(), want) << what;
    ZytAudioEffectRegistry::instance()->clear();
    EXPECT_EQ(air.audioEffect(), want) << what << ", from the facts";
    EXPECT_TRUE(assetsOf(air).empty()) << what;
  };
  ASSERT_EQ(air.setAudioEffect(a), ZY_OK);
  expectEffect(a, "a");
  ASSERT_EQ(air.setAudioEffect(b), ZY_OK);
  expectEffect(b, "b");
  ASSERT_EQ(air.setAudioEffect(AudioEffect()), ZY_OK);
  expectEffect(AudioEffect(), "none");
  EXPECT_EQ(air.setAudioEffect(as<AudioEffect>(air)), (ZyResult)0x80040704);
}

TEST_F(SoundFamilyTest, AZoneReachesItsEnvironmentsLinks) {
  const Zy::Zone zone = Zy::Zone::create("zone", database());
  const Environment air = Environment::create("air", database());
  const AudioEffect echo = AudioEffect::create("echo", database());
  ASSERT_EQ(zone.setEnvironment(air), ZY_OK);
  ASSERT_EQ(air.setAudioEffect(echo), ZY_OK);
  EXPECT_EQ(zone.environment(), air);
  EXPECT_EQ(zone.environment().audioEffect(), echo);
  // Two zones share one environment.
  const Zy::Zone yard = Zy::Zone::create("yard", database());
  ASSERT_EQ(yard.setEnvironment(air), ZY_OK);
  EXPECT_EQ(yard.environment().audioEffect(), echo);
}

// The objects the knowledge base links to the object by the relation (the
// facts of the object's scope and every other), by record id.
std::multiset<OID> linkedBy(const Zy::Object& object, const char* relationLabel) {
  KnowledgeBase* kb = KnowledgeBase::instance();
  ZytOIDRef<> concept;
  ZytKBScope* scope = nullptr;
  kb->scopeOfObject(Zy::recordOf(object), concept, &scope);
  ZytOIDRef<> relation;
  if (scope) scope->findConcept(relationLabel, relation);
  std::multiset<OID> out;
  if (relation.isNull()) return out;
  for (KBFactIterator facts(kb, concept, relation); !facts.atEnd(); facts.next()) {
    ZytOIDRef<> linked;
    kb->objectOfConcept(facts.value(), linked);
    out.insert(linked.isNull() ? OID() : linked.oid());
  }
  return out;
}

// Adds a fact of the relation naming another object beside the link, as a
// database edited elsewhere may hold.
void addLinkFact(const Zy::Object& object, const char* relationLabel, const Zy::Object& other) {
  KnowledgeBase* kb = KnowledgeBase::instance();
  ZytOIDRef<> concept, otherConcept, relation;
  ZytKBScope* scope = nullptr;
  kb->scopeOfObject(Zy::recordOf(object), concept, &scope);
  kb->conceptOfObject(Zy::recordOf(other), otherConcept);
  ASSERT_NE(scope, nullptr);
  scope->findConcept(relationLabel, relation);
  ASSERT_FALSE(relation.isNull() || otherConcept.isNull());
  ASSERT_TRUE(scope->assertValueFact(concept, relation, otherConcept, true));
}

std::multiset<OID> oids(std::initializer_list<Zy::Object> objects) {
  std::multiset<OID> out;
  for (const Zy::Object& o : objects) out.insert(Zy::recordOf(o).oid());
  return out;
}

// A link replaced with each request of the call refused in turn (once and
// from then on), where the object's facts name the old link and one more
// object: the call answers ZY_OK with the new link read back, the one fact
// of the relation naming it (also read once the registries' caches are
// emptied), or out of memory with the old link read back, both old facts
// and the assets as they were.
TEST_F(SoundFamilyTest, ASoundLinkSetWithoutMemoryIsWholeOrUnchanged) {
  const Environment air = Environment::create("air", database());
  const Zy::Microphone ear = Zy::Microphone::create("ear", groupIn("zone", "group"), database());
  const SimpleSound wind = SimpleSound::create("wind", database());
  const SimpleSound rain = SimpleSound::create("rain", database());
  const SimpleSound hail = SimpleSound::create("hail", database());
  const AudioEffect hall = AudioEffect::create("hall", database());
  const AudioEffect cave = AudioEffect::create("cave", database());
  const AudioEffect room = AudioEffect::create("room", database());
  const char* const effectRelation = "__AudioEffectSound";
  struct Case {
    const char* name;
    std::function<ZyResult(bool)> set;  // the old link (false) or the new
    std::function<Zy::Object()> get;
    Zy::Object owner, old, now, other;
    const char* relation;
    bool nowAnAsset;  // the new ambient sound an asset of the environment already
  };
  // The ambient sound's rows: the new one not an asset yet, then one already.
  const Case cases[] = {
      {"ambient sound", [&](bool n) { return air.setAmbientSound(n ? rain : wind); },
       [&]() -> Zy::Object { return air.ambientSound(); }, air, wind, rain, hail, "__AmbientSound", false},
      {"ambient sound already an asset", [&](bool n) { return air.setAmbientSound(n ? rain : wind); },
       [&]() -> Zy::Object { return air.ambientSound(); }, air, wind, rain, hail, "__AmbientSound", true},
      {"environment effect", [&](bool n) { return air.setAudioEffect(n ? cave : hall); },
       [&]() -> Zy::Object { return air.audioEffect(); }, air, hall, cave, room, effectRelation, false},
      {"microphone effect", [&](bool n) { return ear.setEffectOverride(n ? cave : hall); },
       [&]() -> Zy::Object { return ear.effectOverride(); }, ear, hall, cave, room, effectRelation, false},
      {"simple sound effect", [&](bool n) { return wind.setAudioEffect(n ? cave : hall); },
       [&]() -> Zy::Object { return wind.audioEffect(); }, wind, hall, cave, room, effectRelation, false},
  };
  auto fromTheFacts = [](const Case& c) {
    ZytAudioEffectRegistry::instance()->clear();
    ZytAmbientSoundRegistry::instance()->clear();
    return c.get();
  };
  // The old link and one more fact, with memory.
  auto setOld = [&](const Case& c) {
    allocsweep::Unrefused unrefused;
    ASSERT_EQ(c.set(false), ZY_OK) << c.name;
    // A set refused memory must not take away an asset the environment had
    // (an asset added twice is refused).
    if (c.nowAnAsset) air.addAsset(rain);
    ASSERT_NO_FATAL_FAILURE(addLinkFact(c.owner, c.relation, c.other));
    ASSERT_EQ(linkedBy(c.owner, c.relation), oids({c.old, c.other}));
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(setOld(c));
    const std::set<Zy::Sid> assetsBefore = assetsOf(air);
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      const ZyResult r = c.set(true);
      run.recover();
      if (!run.reached()) {
        EXPECT_EQ(r, ZY_OK);
      }
      if (r == ZY_OK) {
        EXPECT_EQ(c.get(), c.now);
        EXPECT_EQ(linkedBy(c.owner, c.relation), oids({c.now}));
        EXPECT_EQ(fromTheFacts(c), c.now);
        // The old ambient sound is an asset no more; the new one is.
        std::set<Zy::Sid> assets = assetsBefore;
        if (c.old == wind) {
          assets.erase(wind.sid());
          assets.insert(rain.sid());
        }
        EXPECT_EQ(assetsOf(air), assets);
      } else {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(c.get(), c.old);
        EXPECT_EQ(linkedBy(c.owner, c.relation), oids({c.old, c.other}));
        EXPECT_EQ(assetsOf(air), assetsBefore);
      }
      ASSERT_NO_FATAL_FAILURE(setOld(c));
    });
  }
  // Read from the facts with each request refused in turn: the link, or
  // none with out of memory raised; read again with memory, the link (a
  // read refused memory left no "none" behind).
  for (const Case& c : cases) {
    allocsweep::sweep((std::string(c.name) + " read").c_str(), [&](const allocsweep::Run& run) {
      {
        allocsweep::Unrefused unrefused;
        ZytAudioEffectRegistry::instance()->clear();
        ZytAmbientSoundRegistry::instance()->clear();
        Utils::clearLastError();
      }
      const Zy::Object read = c.get();
      run.recover();
      if (read != c.old) {
        EXPECT_FALSE(read.isValid());
        EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
      }
      EXPECT_EQ(c.get(), c.old) << "none kept for a read refused memory";
    });
  }
}
}  // namespace
