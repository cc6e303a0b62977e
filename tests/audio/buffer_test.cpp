// Buffers, the buffer factory, effect contexts and samples over the
// "Null", "PS2" and recording devices.
#include "audio_fixture.h"

namespace {

using namespace autest;

// Adds a short sample and the buffer factory to the fresh manager of AudioTest. Each test picks
// its device first: "PS2" and "Null" for budgets and durations, "Recorder" where the calls
// reaching the device are checked.
class AudioBufferTest : public AudioTest {
protected:
  // A mono VAG sample of 2 s at 14000 samples per second (1000 blocks).
  Sample* twoSecondSample() {
    // 16000 bytes of 16-byte blocks are 1000 blocks; at 28 samples each that makes 28000 samples,
    // or 2 s at 14000 per second.
    vag_ = adtest::monoHeader("VAGp", 0x20, 14000, 16000);
    Sample* s = nullptr;
    EXPECT_EQ(samples->createSampleFromMemory(vag_.data(), uint32_t(vag_.size()), KIND_VAG, &s), ZY_OK);
    return s;
  }
  BufferFactory2* factory() { return makeAudio<BufferFactory2>(CLSID_BufferFactoryImpl); }

  // A member, so the bytes handed to createSampleFromMemory outlive twoSecondSample().
  std::vector<uint8_t> vag_;
};

// The driver is selected before the factory is made, since the factory's maximum comes from the
// device. The budget starts at that maximum and can be lowered but not raised past it.
TEST_F(AudioBufferTest, TheFactoryBudgetFollowsTheDevice) {
  ASSERT_EQ(manager->selectDriver("PS2"), ZY_OK);
  Held<BufferFactory2> f(factory());
  EXPECT_EQ(f->maximumSize(), 1810432u);
  EXPECT_EQ(f->cacheSize(), 1810432u);
  // A budget above the maximum is refused, and the old one stays in force.
  EXPECT_EQ(f->setCacheSize(2000000), E_NO_MEMORY);
  EXPECT_EQ(f->cacheSize(), 1810432u);
  EXPECT_EQ(f->reserve(1810432), ZY_OK);
  EXPECT_EQ(f->reserve(1), E_NO_MEMORY);
  EXPECT_EQ(f->release(1810432), ZY_OK);
  EXPECT_EQ(f->setCacheSize(0), ZY_OK);
  // With a budget of zero even one byte is refused, while a reservation of zero bytes still
  // succeeds.
  EXPECT_EQ(f->reserve(1), E_NO_MEMORY);
  EXPECT_EQ(f->reserve(0), ZY_OK);
  // Near the top of 32 bits a reservation must not wrap.
  EXPECT_EQ(f->setCacheSize(100), ZY_OK);
  EXPECT_EQ(f->reserve(60), ZY_OK);
  // 60 + 0xFFFFFFF0 wraps to 44 in 32 bits, which would seem to fit the budget of 100. The refusal
  // must leave the 60 bytes counted, hence 40 free.
  EXPECT_EQ(f->reserve(0xFFFFFFF0u), E_NO_MEMORY);
  EXPECT_EQ(f->freeSize(), 40u);

  resetSingletons();
  Held<Manager2> null(makeAudio<Manager2>(CLSID_ManagerImpl));
  ASSERT_EQ(null->selectDriver("Null"), ZY_OK);
  Held<BufferFactory2> unbounded(factory());
  EXPECT_EQ(unbounded->maximumSize(), 0xFFFFFFFFu);
  EXPECT_EQ(unbounded->setCacheSize(0xFFFFFFFFu), ZY_OK);
}

// An ordinary buffer takes its bytes from the budget when a sample loads it and returns them on
// releaseBuffer; a pre-reserved one holds them for its whole life.
TEST_F(AudioBufferTest, FlagsGiveModesAndReservationsFollowLoading) {
  start("Recorder");
  Held<BufferFactory2> f(factory());
  Held<Sample> sample(twoSecondSample());
  const u32 free0 = f->freeSize();
  const struct {
    u32 flags;
    int mode;
  } modes[] = {{3, 1}, {2, 1}, {1, 0}, {0, 2}};
  // Flag 2 decides for mode 1 whether or not flag 1 is set; flag 1 alone gives mode 0, and no
  // flags give mode 2.
  for (const auto& m : modes) {
    Held<Buffer> b;
    ASSERT_EQ(f->createBufferOfSize(1000, nullptr, m.flags, b.out()), ZY_OK);
    // Cleared so that entry 0 below belongs to this buffer and not to the previous round.
    recorder().calls.clear();
    ASSERT_EQ(sample->setBuffer(b.ptr), ZY_OK);
    EXPECT_EQ(f->freeSize(), free0 - 1000);
    ASSERT_FALSE(recorder().with("createBuffer").empty());
    // "createBuffer " is 13 characters, so a prefix of 14 ends with the mode digit.
    EXPECT_EQ(recorder().with("createBuffer")[0].substr(0, 14), "createBuffer " + std::to_string(m.mode)) << m.flags;
    sample->releaseBuffer();
    EXPECT_EQ(f->freeSize(), free0);
  }
  // Pre-reserved: counted from creation to destruction.
  Held<Buffer> pre;
  ASSERT_EQ(f->createReservedBuffer(1, 500, nullptr, 0, pre.out()), ZY_OK);
  EXPECT_EQ(pre->isPreReserved(), 1);
  EXPECT_EQ(f->freeSize(), free0 - 500);
  ASSERT_EQ(sample->setBuffer(pre.ptr), ZY_OK);
  // Loading does not count the 500 bytes a second time.
  EXPECT_EQ(f->freeSize(), free0 - 500);
  sample->releaseBuffer();
  AudioData::release(pre.ptr);
  EXPECT_EQ(f->freeSize(), free0);
  ASSERT_EQ(f->setCacheSize(400), ZY_OK);
  EXPECT_EQ(f->createReservedBuffer(1, 500, nullptr, 0, pre.out()), E_NO_MEMORY);
  EXPECT_EQ(pre.ptr, nullptr);

  // A buffer without a sample cannot load; a refused load gives its bytes back.
  Held<Buffer2> bare;
  ASSERT_EQ(f->createBufferForSample(nullptr, 0, bare.out()), ZY_OK);
  EXPECT_EQ(bare->load(), ZY_E_NOTIMPL);
  ASSERT_EQ(f->setCacheSize(1000), ZY_OK);
  // 800 bytes fit the budget of 1000, so this refusal comes from the device after the reservation
  // was made. The bytes, the device handle and the sample's loaded state must all be undone.
  recorder().loadAnswer = ZY_E_FAIL;
  Held<Buffer> refused;
  ASSERT_EQ(f->createBufferOfSize(800, nullptr, 0, refused.out()), ZY_OK);
  recorder().calls.clear();
  EXPECT_EQ(sample->setBuffer(refused.ptr), ZY_E_FAIL);
  EXPECT_EQ(f->freeSize(), 1000u);
  EXPECT_EQ(recorder().liveBufferRefs(), 0);
  EXPECT_EQ(sample->needsLoad(), 1);
  // The device accepts again, so the next refusal can only come from the budget: 1001 bytes
  // against 1000.
  recorder().loadAnswer = ZY_OK;
  Held<Buffer> big;
  ASSERT_EQ(f->createBufferOfSize(1001, nullptr, 0, big.out()), ZY_OK);
  EXPECT_EQ(sample->setBuffer(big.ptr), E_NO_MEMORY);
}

TEST_F(AudioBufferTest, SoundsSharingABufferEachHoldAHandleAndGiveItBack) {
  start("Recorder");
  Held<BufferFactory2> f(factory());
  Held<Sample> sample(twoSecondSample());
  // Plain pointers, because each sound is released by hand at a chosen point to watch the handle
  // count.
  SimpleSound* first = nullptr;
  SimpleSound* second = nullptr;
  ASSERT_EQ(samples->createSound(sample.ptr, nullptr, &first), ZY_OK);
  ASSERT_EQ(samples->createSound(sample.ptr, nullptr, &second), ZY_OK);
  Held<Buffer> buffer;
  ASSERT_EQ(f->createBufferOfSize(sample->dataSize(), nullptr, 0, buffer.out()), ZY_OK);
  ASSERT_EQ(sample->setBuffer(buffer.ptr), ZY_OK);
  EXPECT_EQ(sample->needsLoad(), 0);
  ASSERT_EQ(recorder().bufferRefs.size(), 1u);
  EXPECT_EQ(recorder().liveBufferRefs(), 3);  // the buffer's own and one for each sound
  ASSERT_EQ(first->play(), ZY_OK);
  ASSERT_EQ(second->play(), ZY_OK);
  Held<Buffer2> view;
  ASSERT_EQ(buffer->QueryInterface(Buffer2::IID, reinterpret_cast<void**>(view.out())), ZY_OK);
  EXPECT_EQ(view->isPlaying(), 1);

  // The first sound goes; its handle goes with it.
  first->Release();
  EXPECT_EQ(recorder().liveBufferRefs(), 2);
  recorder().calls.clear();
  // Unloading under a playing sound stops its voice and takes back both remaining handles, the
  // buffer's and the second sound's.
  EXPECT_EQ(view->unload(), ZY_OK);
  EXPECT_EQ(second->state(), STATE_STOPPED);
  EXPECT_EQ(recorder().liveBufferRefs(), 0);  // sound memory freed
  EXPECT_FALSE(recorder().with("stopVoice").empty());
  EXPECT_EQ(view->isPlaying(), 0);
  // Without its buffer the sound cannot play.
  sample->releaseBuffer();
  EXPECT_EQ(sample->needsLoad(), 1);
  EXPECT_EQ(second->play(), ZY_E_INVALIDARG);
  second->Release();
  // The second sound's handle already went with the unload, so its release must not give one back
  // again.
  EXPECT_EQ(recorder().liveBufferRefs(), 0);
}

TEST_F(AudioBufferTest, DurationsCountTwentyEightSamplesPerBlock) {
  start("Null");
  Held<BufferFactory2> f(factory());
  Held<Sample> sample(twoSecondSample());
  AudioData::Sample* data = nullptr;
  Held<Buffer2> buffer;
  Held<Buffer> first;
  ASSERT_EQ(f->createBufferOfSize(sample->dataSize(), nullptr, 0, first.out()), ZY_OK);
  ASSERT_EQ(sample->setBuffer(first.ptr), ZY_OK);
  ASSERT_EQ(first->QueryInterface(Buffer2::IID, reinterpret_cast<void**>(buffer.out())), ZY_OK);
  ASSERT_EQ(buffer->getSample(&data), ZY_OK);
  // The size counts the sample data without the file header.
  EXPECT_EQ(data->dataSize(), 16000u);
  // getSample hands out a reference that the caller must give back.
  data->Release();
  EXPECT_FLOAT_EQ(buffer->duration(), 2.0f);
  SimpleSound* sound = nullptr;
  ASSERT_EQ(samples->createSound(sample.ptr, nullptr, &sound), ZY_OK);
  EXPECT_FLOAT_EQ(sound->getDuration(), 2.0f);
  sound->Release();
  // 16048 bytes at 22050 samples per second: 1000 blocks, 28000 samples.
  std::vector<uint8_t> vag = adtest::monoHeader("VAGp", 0x20, 22050, 16000);
  Held<Sample> other;
  ASSERT_EQ(samples->createSampleFromMemory(vag.data(), 16048, 0, other.out()), ZY_OK);
  SimpleSound* otherSound = nullptr;
  ASSERT_EQ(samples->createSound(other.ptr, nullptr, &otherSound), ZY_OK);
  // This sample never got a buffer, so the duration comes from its data alone: about 1.27 s.
  EXPECT_FLOAT_EQ(otherSound->getDuration(), 28000.0f / 22050.0f);
  otherSound->Release();
}

// An inactive context only stores its settings; activation creates the group and sends them all,
// and later changes go to the device at once.
TEST_F(AudioBufferTest, ContextsSendIntParametersBeforeFloatOnesWhenActivated) {
  start("Recorder");
  recorder().calls.clear();
  Held<Context2> c(makeAudio<Context2>(CLSID_ContextImpl));
  EXPECT_EQ(c->setType(3), ZY_OK);
  EXPECT_EQ(c->setFloatParameter(2, 0, 0.5f), ZY_OK);
  EXPECT_EQ(c->setIntParameter(1, 5, 7), ZY_OK);
  EXPECT_EQ(c->setIntParameter(0, 3, 4), ZY_OK);
  EXPECT_EQ(c->setFloatParameter(0, 1, 1.5f), ZY_OK);
  EXPECT_EQ(c->setIntParameter(1, 5, 8), ZY_OK);  // replaces
  EXPECT_EQ(c->setVolume(3.0f), ZY_OK);
  // A volume above zero is accepted but reads back as 0.
  EXPECT_FLOAT_EQ(c->volume(), 0.0f);
  EXPECT_EQ(c->setVolume(-6.0f), ZY_OK);
  EXPECT_TRUE(recorder().calls.empty());
  EXPECT_EQ(c->setActive(1), ZY_OK);
  EXPECT_EQ(c->isActive(), 1);
  ASSERT_EQ(recorder().calls.size(), 6u);
  // The group's id is the last word of the createGroup line; reading it from the log keeps the
  // expected lines independent of its value.
  const std::string group = recorder().calls[0].substr(recorder().calls[0].rfind(' ') + 1);
  // Integers go before floats, each kind in ascending order of its first index and not in the
  // order set. The replaced value 7 is never sent.
  const std::vector<std::string> want = {"createGroup 3 -6 " + group,
                                         "setGroupEffectType " + group + " 3",
                                         "setGroupEffectPreset " + group + " 0 3 4",
                                         "setGroupEffectPreset " + group + " 1 5 8",
                                         "setGroupEffectFloat " + group + " 0 1 1.5",
                                         "setGroupEffectFloat " + group + " 2 0 0.5"};
  EXPECT_EQ(recorder().calls, want);
  EXPECT_EQ(c->intParameter(1, 5), 8);
  // A parameter that was never set reads as zero.
  EXPECT_FLOAT_EQ(c->floatParameter(9, 9), 0.0f);
  recorder().calls.clear();
  // Activating an active context sends nothing, so no second createGroup appears in the list
  // below.
  EXPECT_EQ(c->setActive(1), ZY_OK);
  EXPECT_EQ(c->setVolume(-9.0f), ZY_OK);
  EXPECT_EQ(c->setType(1), ZY_OK);
  EXPECT_EQ(c->intParameter(1, 5), 0);  // a new type empties both maps
  // Type 0 resets the group's effect instead of setting a type.
  EXPECT_EQ(c->setType(0), ZY_OK);
  EXPECT_EQ(c->setActive(0), ZY_OK);
  EXPECT_EQ(recorder().calls,
            (std::vector<std::string>{"setGroupVolume " + group + " -9", "setGroupEffectType " + group + " 1",
                                      "resetGroupEffect " + group, "releaseGroup " + group}));
}

}  // namespace
