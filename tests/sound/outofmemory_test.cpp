// World sound with every allocation made to fail in turn: an instance
// made, heard, played for a few frames and let go of, and a sample name
// added to its sound. The sound's names and the manager's record of them
// always agree, and once the instance is gone and the caches are emptied
// nothing is left on the heap.
#include <cstring>

#include "api/apigroup.h"
#include "sound/soundapi.h"
#include "sound_fixture.h"
#include "support/allocsweep.h"

namespace {

using namespace sndtest;

class SoundOutOfMemory : public SoundTest {
protected:
  void SetUp() override {
    SoundTest::SetUp();
    // The silent driver keeps no log of its own.
    ASSERT_EQ(audio->selectDriver("Null"), ZY_OK);
    ASSERT_EQ(audio->initialise(nullptr, nullptr), ZY_OK);
    cell = newCell();
    micMover = newMover(cell);
    soundMover = newMover(cell);
    group = Zy::handleFor<Zy::Group>(soundMover->record());
    mic = microphone(micMover);
    vagClip("two", vagOfSeconds(2));
    s = sound({"two"});
    manager()->addActiveMicrophone(mic->record());
  }
  void TearDown() override {
    group = Zy::Group();
    SoundTest::TearDown();
  }

  ZytCell* cell = nullptr;
  ZytMover* micMover = nullptr;
  ZytMover* soundMover = nullptr;
  ZytMicrophone* mic = nullptr;
  ZytSound* s = nullptr;
  Zy::Group group;
};

TEST_F(SoundOutOfMemory, EverySoundSessionEndsWhole) {
  bool warm = false;
  auto session = [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      ZytSoundInstance* inst = new (std::nothrow) ZytSoundInstance(soundMover->record(), s->record());
      // Without a record nothing counts it: it goes at once.
      if (inst && inst->record().isNull()) {
        delete inst;
        inst = nullptr;
      }
      StorablePtr hold(inst);
      const bool made = inst && !inst->record().isNull();
      if (made) mic->hearSound(inst->record());
      const ZyResult played = made ? inst->play(0, 1) : ZY_E_FAIL;
      frame();
      const s32 added = s->addSample("four");
      frame();
      // The same families through their handles.
      Utils::clearLastError();
      const Zy::Sound sound = Zy::Sound::create(nullptr, database);
      const ZyResult soundRaised = Utils::lastError();
      Utils::clearLastError();
      const Zy::SoundInstance placed =
          sound.isValid() ? Zy::SoundInstance::create(nullptr, sound, group, database) : Zy::SoundInstance();
      const ZyResult placedRaised = Utils::lastError();
      run.recover();

      if (run.n == 0) {
        EXPECT_TRUE(made);
        EXPECT_EQ(played, ZY_OK);
        EXPECT_EQ(added, 1);
        EXPECT_TRUE(placed.isValid());
      }
      // A handle is handed out whole, or the failure is raised; a placed
      // instance hangs under its group.
      EXPECT_EQ(sound.isValid(), soundRaised == ZY_OK);
      if (sound.isValid()) {
        EXPECT_EQ(placed.isValid(), placedRaised == ZY_OK);
      }
      if (ZytSoundInstance* p = placed.isValid() ? Zy::implOf<ZytSoundInstance>(placed) : nullptr) {
        EXPECT_EQ(p->parentRef(), soundMover->record());
        p->setParent(ZytOIDRef<>());
      }
      // A name is added whole or not at all, and the record the playing
      // instances share lists the same names.
      ASSERT_EQ(s->sampleCount(), added >= 0 ? 2u : 1u);
      EXPECT_STREQ(s->sampleName(0), "two");
      if (added >= 0) {
        EXPECT_STREQ(s->sampleName(1), "four");
      }
      if (ZytSoundRecord* r = manager()->soundRecord(s->record())) {
        ASSERT_EQ(r->clipNames.count(), s->sampleCount());
        for (u32 i = 0; i < r->clipNames.count(); ++i) EXPECT_STREQ(r->clipNames[i].cStr(), s->sampleName(i));
      }
      EXPECT_LE(manager()->cachedBufferCount(), manager()->keyCount());
      if (added >= 0) s->removeSample(1);
      if (made) {
        inst->stop();
        frame();
        mic->loseSound(inst->record());
        inst->setParent(ZytOIDRef<>());
      }
    }
    manager()->clearBuffers();
    manager()->addActiveMicrophone(mic->record());
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once the instance is gone";
    }
  };
  // What the session makes on first use and keeps (the manager's lists,
  // the sound's names) is made once first.
  session(allocsweep::Run{});
  warm = true;
  allocsweep::sweep("world sound", session);
}

}  // namespace
