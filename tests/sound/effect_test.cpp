// Audio effects and the two registries: links made through the registries
// found again through the knowledge base after the database is closed and
// opened again, a null effect removing every fact, the first of two facts
// read and both removed by a setter, links of objects no scope knows,
// the effect of a sound's record, the effect object's cached parameter;
// ambient sounds started once for two microphones of one environment and
// their volume.
#include "sound_fixture.h"
#include "world/environ.h"
#include "api/nsid.h"

namespace {

using namespace sndtest;

// Shared helpers for both fixtures below. The facts are read straight from the knowledge base,
// bypassing the registry, so a test can tell a stored link from one the registry merely remembers.
class EffectTest : public SoundTest {
protected:
  ZytAudioEffectRegistry* effects() { return ZytAudioEffectRegistry::instance(); }
  // The lookup's result is dropped on purpose: a name that is not found leaves the reference null,
  // and callers must test for that.
  ZytOIDRef<> named(const char* name, const String& className) {
    ZytOIDRef<> out;
    kb->findNamedObject(name, className.cStr(), out);
    return out;
  }
  // The values of an object's "__AudioEffectSound" facts, in order.
  std::vector<OID> effectFacts(const ZytOIDRefBase& object, const char* relationLabel = "__AudioEffectSound") {
    // The path runs from the object to its concept and scope, from the label to a relation in that
    // scope, then over the facts to the objects their values stand for.
    ZytOIDRef<> concept, relation;
    ZytKBScope* scope = nullptr;
    kb->scopeOfObject(object, concept, &scope);
    std::vector<OID> out;
    // An object without a scope has no facts, which reads as an empty list and not as a failure.
    if (!scope) return out;
    // A plain find, so that reading never adds the relation to the scope as findOrCreateConcept
    // would.
    scope->findConcept(relationLabel, relation);
    if (relation.isNull()) return out;
    for (KBFactIterator f(kb, concept, relation); !f.atEnd(); f.next()) {
      // This reference hides the parameter of the same name; it receives the object behind the
      // fact's value concept.
      ZytOIDRef<> object;
      kb->objectOfConcept(f.value(), object);
      out.push_back(object.oid());
    }
    return out;
  }
  // Flushes first, since everything in memory is then dropped: world sound, the database handle,
  // the cached objects and the volumes. The volume count of 0 proves that the later volume() call
  // opens the file anew.
  void reopen() {
    ASSERT_EQ(database.flush(), ZY_OK);
    exitWorldSound();
    database = Zy::Database();
    Zy::SidTable::instance().purge();
    Zy::SidTable::instance().purge();
    store->purgeAll();
    ASSERT_EQ(store->volumeCount(), 0u);
    volume();
    ASSERT_TRUE(database.isValid());
  }
};

TEST_F(EffectTest, LinksSurviveClosingAndOpeningTheDatabase) {
  // The OIDs outlive the block below, whose objects are released before the database is closed;
  // they are what the reloaded objects are compared with.
  OID ids[7];
  {
    ZytEnvironment* env = new ZytEnvironment();
    ZytSound* snd = new ZytSound();
    ZytMover* m = new ZytMover();
    ZytMicrophone* mic = new ZytMicrophone(ZytOIDRef<>());
    ZytSimpleSound* simple = new ZytSimpleSound();
    ZytSoundInstance* inst = new ZytSoundInstance(ZytOIDRef<>(), snd->record());
    ZytAudioEffect* effect = new ZytAudioEffect();
    // These references own the new objects to the end of the block. One left alive past it would
    // keep its object in memory across the reopening.
    StorablePtr holds[] = {StorablePtr(env), StorablePtr(snd),    StorablePtr(m),     StorablePtr(mic),
                           StorablePtr(simple), StorablePtr(inst), StorablePtr(effect)};
    // This order fixes the indexes used after reopening: 3 is the simple sound and 5 the effect.
    // The mover comes last because nothing looks it up again.
    ZytStorableBase* objects[] = {env, snd, mic, simple, inst, effect, m};
    const char* names[] = {"env", "snd", "mic", "simple", "inst", "echo", "mover"};
    for (int i = 0; i < 7; ++i) {
      // Each object is interned in the volume and named before any link is made, so that the
      // registries find a scope to write their facts in.
      ZytOIDRef<> ref(objects[i]->record());
      ASSERT_TRUE(store->intern(ref, volume()));
      ASSERT_TRUE(kb->createNamedObject(ref, names[i], objects[i]->className().cStr()));
      ids[i] = objects[i]->oid();
    }
    effect->setType(3);
    effect->setIntParameter(1, 0, 7);
    effects()->setEnvironmentEffect(env, effect->record());
    effects()->setSoundEffect(snd, effect->record());
    effects()->setMicrophoneEffect(mic, effect->record());
    effects()->setSimpleSoundEffect(simple, effect->record());
    effects()->setInstanceEffect(inst, effect->record());
    ZytAmbientSoundRegistry::instance()->setAmbientSound(env->record(), simple->record());
  }
  reopen();
  // A failed ASSERT in reopen() only returns from reopen(), so the test has to stop itself here.
  if (HasFatalFailure()) return;
  StorablePtr objects[6];
  const char* names[] = {"env", "snd", "mic", "simple", "inst", "echo"};
  const String classes[] = {storedClassName<ZytEnvironment>(), storedClassName<ZytSound>(),
                            storedClassName<ZytMicrophone>(), storedClassName<ZytSimpleSound>(),
                            storedClassName<ZytSoundInstance>(), storedClassName<ZytAudioEffect>()};
  for (int i = 0; i < 6; ++i) {
    const ZytOIDRef<> ref = named(names[i], classes[i]);
    ASSERT_FALSE(ref.isNull()) << names[i];
    ASSERT_EQ(ref.deref(objects[i]), ZY_OK);
    EXPECT_TRUE(ref.oid() == ids[i]);
  }
  // The getters stand in the order of objects[0] to objects[4], so one index picks both the object
  // and the call that fits it.
  typedef ZyResult (ZytAudioEffectRegistry::*Getter)(const ZytStorableBase*, ZytOIDRef<>&);
  const Getter getters[] = {&ZytAudioEffectRegistry::environmentEffect, &ZytAudioEffectRegistry::soundEffect,
                            &ZytAudioEffectRegistry::microphoneEffect, &ZytAudioEffectRegistry::simpleSoundEffect,
                            &ZytAudioEffectRegistry::instanceEffect};
  for (int i = 0; i < 5; ++i) {
    ZytOIDRef<> effect;
    EXPECT_EQ((effects()->*getters[i])(objects[i].get(), effect), ZY_OK) << names[i];
    EXPECT_TRUE(effect.oid() == ids[5]) << names[i];
  }
  EXPECT_TRUE(ZytAmbientSoundRegistry::instance()->ambientSound(objects[0]->record()).oid() == ids[3]);
  // The stored effect kept its type and cached parameter.
  ZytAudioEffect* echo = objects[5].as<ZytAudioEffect>();
  EXPECT_EQ(echo->type(), 3);
  // Written with second number 0 and read with 5: for the cached parameter the second number does
  // not matter.
  EXPECT_EQ(echo->intParameter(1, 5), 7);
  // The world's view of the environment.
  EXPECT_TRUE(objects[0].as<ZytEnvironment>()->getAudioEffect().oid() == ids[5]);
  EXPECT_TRUE(objects[0].as<ZytEnvironment>()->getAmbientSound().oid() == ids[3]);
}

TEST_F(EffectTest, ASetterReplacesEveryFactAndANullEffectLeavesNone) {
  ZytSound* snd = stored(new ZytSound(), "snd");
  ZytAudioEffect* a = stored(new ZytAudioEffect(), "a");
  ZytAudioEffect* b = stored(new ZytAudioEffect(), "b");
  ZytAudioEffect* c = stored(new ZytAudioEffect(), "c");
  // Two facts written by another tool: the getter reads the first.
  ZytOIDRef<> subject, relation, va, vb;
  ZytKBScope* scope = nullptr;
  // One call yields both the concept that is the subject of the facts and the scope they must be
  // asserted in.
  kb->scopeOfObject(snd->record(), subject, &scope);
  ASSERT_NE(scope, nullptr);
  scope->findOrCreateConcept("__AudioEffectSound", relation);
  kb->conceptOfObject(a->record(), va);
  kb->conceptOfObject(b->record(), vb);
  ASSERT_TRUE(scope->assertValueFact(subject, relation, va, true));
  ASSERT_TRUE(scope->assertValueFact(subject, relation, vb, true));
  const std::vector<OID> two = effectFacts(snd->record());
  ASSERT_EQ(two.size(), 2u);
  ZytOIDRef<> got;
  EXPECT_EQ(effects()->soundEffect(snd, got), ZY_OK);
  // Compared with the first fact the iterator returns, not with a, so the test does not depend on
  // the order in which facts are stored.
  EXPECT_TRUE(got.oid() == two[0]);

  effects()->setSoundEffect(snd, c->record());
  EXPECT_EQ(effectFacts(snd->record()), std::vector<OID>{c->oid()});
  effects()->setSoundEffect(snd, ZytOIDRef<>());
  EXPECT_TRUE(effectFacts(snd->record()).empty());
  // The null link set above is still a known answer, hence ZY_OK with a null effect.
  EXPECT_EQ(effects()->soundEffect(snd, got), ZY_OK);
  EXPECT_TRUE(got.isNull());
  // After the cache goes the knowledge base answers: no fact.
  effects()->clear();
  // The first question after clearing finds no fact and fails; the same question asked again
  // answers ZY_OK with null, as after setting a null effect.
  EXPECT_EQ(effects()->soundEffect(snd, got), ZY_E_FAIL);
  EXPECT_TRUE(got.isNull());
  EXPECT_EQ(effects()->soundEffect(snd, got), ZY_OK);
  EXPECT_EQ(effects()->soundEffect(nullptr, got), ZY_E_INVALIDARG);
}

TEST_F(EffectTest, AnObjectNoScopeKnowsKeepsItsLinkOnlyInTheCache) {
  // Kept alive but never stored in the volume, unlike the objects of the test above, so no fact
  // can be written for it.
  ZytMicrophone* mic = keep(new ZytMicrophone(ZytOIDRef<>()));
  ZytAudioEffect* effect = keep(new ZytAudioEffect());
  effects()->setMicrophoneEffect(mic, effect->record());
  ZytOIDRef<> got;
  EXPECT_EQ(effects()->microphoneEffect(mic, got), ZY_OK);
  EXPECT_EQ(got, effect->record());
  shutdownWorldSound();
  // With the cache emptied by the shutdown and no fact to fall back on, the link is lost.
  EXPECT_EQ(effects()->microphoneEffect(mic, got), ZY_E_FAIL);
  EXPECT_TRUE(got.isNull());
  // The destructor of a key takes its entry with it.
  ZytSound* snd = new ZytSound();
  effects()->setSoundEffect(snd, effect->record());
  EXPECT_EQ(effects()->cachedCount(ZytAudioEffectRegistry::KIND_SOUND), 1u);
  // Makes the release of the last reference destroy the sound at once; otherwise its entry could
  // still be there when the count is read.
  snd->record()->setUnloadOnRelease();
  { StorablePtr drop(snd); }
  EXPECT_EQ(effects()->cachedCount(ZytAudioEffectRegistry::KIND_SOUND), 0u);
}

TEST_F(EffectTest, TheSoundsRecordTakesANewEffectAtOnce) {
  startAudio();
  ZytSound* snd = keep(new ZytSound());
  ZytAudioEffect* effect = keep(new ZytAudioEffect());
  ZytSoundRecord* record = manager()->createSoundRecord(snd->record());
  // The record exists before the effect is set, so the setter itself has to reach it; no update
  // runs in between.
  EXPECT_TRUE(record->effect.isNull());
  effects()->setSoundEffect(snd, effect->record());
  EXPECT_EQ(record->effect, effect->record());
  manager()->releaseSoundRecord(snd->record());
}

TEST_F(EffectTest, TheEffectCachesOneParameterAndForwardsEveryOther) {
  startAudio();
  ZytAudioEffect* e = keep(new ZytAudioEffect());
  // Audio was started before the effect was made, so the effect has a context to forward to.
  ASSERT_NE(e->peekContext(), nullptr);
  ASSERT_EQ(e->setType(1), ZY_OK);
  EXPECT_EQ(e->peekContext()->effectType(), 1);
  e->setModified(false);
  // For type 1 the cached parameter is float 0. The value is written with second number 3, read
  // back with 9, and also reaches the context under 3.
  e->setFloatParameter(0, 3, 2.5f);
  EXPECT_TRUE(e->isModified());
  EXPECT_EQ(e->floatParameter(0, 9), 2.5f);  // any second number
  EXPECT_EQ(e->peekContext()->floatParameter(0, 3), 2.5f);
  // The flag is cleared so that the next write shows its own effect: a parameter that is only
  // forwarded leaves the object unmodified.
  e->setModified(false);
  e->setFloatParameter(1, 0, 4.0f);
  EXPECT_FALSE(e->isModified());
  EXPECT_EQ(e->floatParameter(1, 0), 4.0f);  // from the context
  EXPECT_EQ(e->floatParameter(1, 1), 0.0f);

  // Another type caches another parameter: for type 3 it is integer 1, while integer 0 is only
  // forwarded.
  ASSERT_EQ(e->setType(3), ZY_OK);
  e->setModified(false);
  e->setIntParameter(1, 0, 12);
  EXPECT_TRUE(e->isModified());
  EXPECT_EQ(e->intParameter(1, 4), 12);
  e->setModified(false);
  e->setIntParameter(0, 0, 5);
  EXPECT_FALSE(e->isModified());
  EXPECT_EQ(e->intParameter(0, 0), 5);
  EXPECT_EQ(e->peekContext()->intParameter(0, 0), 5);
}

class AmbientTest : public EffectTest {
protected:
  void SetUp() override {
    EffectTest::SetUp();
    startAudio();
    env = keep(new ZytEnvironment());
    // Taken by reference so that the loop fills the array. Both cells share one environment, while
    // the cell made after them is given none.
    for (ZytCell*& c : cells) {
      c = newCell();
      c->setEnvironment(env->record());
    }
    other = newCell();
    vagClip("wind", vagOfSeconds(2));
    wind = keep(new ZytSimpleSound());
    wind->setSource("wind", 0);
    wind->setVolume(-3.0f);
    ZytAmbientSoundRegistry::instance()->setAmbientSound(env->record(), wind->record());
    for (int i = 0; i < 2; ++i) mics[i] = microphone(newMover(cells[i]));
    // A frame with this microphone alone has no ambient sound to keep, which is how the tests make
    // the wind stop.
    lonely = microphone(newMover(other));
  }
  Audio::SimpleSound2* playing() { return playingSound(wind); }

  ZytEnvironment* env = nullptr;
  ZytCell* cells[2] = {nullptr, nullptr};
  ZytCell* other = nullptr;
  ZytSimpleSound* wind = nullptr;
  ZytMicrophone* mics[2] = {nullptr, nullptr};
  ZytMicrophone* lonely = nullptr;
};

TEST_F(AmbientTest, TwoMicrophonesOfOneEnvironmentStartItsSoundOnce) {
  frameWith({mics[0], mics[1], lonely});
  EXPECT_EQ(manager()->ambientSounds().count(), 1u);
  // The call log adds up over frames, so a count still at 1 after the second frame means the voice
  // was kept and not started again.
  EXPECT_EQ(calls("allocVoice").size(), 1u);
  ASSERT_NE(playing(), nullptr);
  EXPECT_EQ(playing()->isLooping(), 1);
  EXPECT_EQ(playing()->getVolume(), -3.0f);
  // One of them is enough to keep it; no one stops it.
  frameWith({mics[1]});
  EXPECT_EQ(manager()->ambientSounds().count(), 1u);
  EXPECT_EQ(calls("allocVoice").size(), 1u);
  EXPECT_TRUE(wind->isPlaying());
  frameWith({lonely});
  EXPECT_EQ(manager()->ambientSounds().count(), 0u);
  EXPECT_FALSE(wind->isPlaying());
  EXPECT_EQ(calls("stopVoice").size(), 1u);
}

TEST_F(AmbientTest, ANewAmbientVolumeReachesEveryPlayingAmbientSoundInTheNextUpdate) {
  frameWith({mics[0]});
  ASSERT_NE(playing(), nullptr);
  ZytAmbientSoundRegistry::instance()->setAmbientVolume(-10.0f);
  // Setting the ambient volume alone changes nothing that plays; the next frame applies it.
  EXPECT_EQ(playing()->getVolume(), -3.0f);
  frameWith({mics[0]});
  EXPECT_EQ(wind->baseVolume(), -10.0f);
  // The ambient volume is added to the sound's own: -3 + -10 = -13.
  EXPECT_EQ(playing()->getVolume(), -13.0f);
  EXPECT_EQ(manager()->appliedAmbientVolume(), -10.0f);
  // A sound started in the update that sees a new volume ends with it.
  frameWith({lonely});
  // Set while the wind is stopped, so the next frame both starts the sound and sees the new
  // volume: -3 + -20 = -23, with no frame at the old -13 level needed first.
  ZytAmbientSoundRegistry::instance()->setAmbientVolume(-20.0f);
  frameWith({mics[1]});
  ASSERT_NE(playing(), nullptr);
  EXPECT_EQ(playing()->getVolume(), -23.0f);
}

}  // namespace
