// The audio component with every allocation made to fail in turn: samples
// made over memory (a mono and a stereo VAG, whose format carries codec
// data and is copied into the sample), a sound made, a buffer made for
// its sample, the sound cloned, played and let go of on the silent device. Each call answers success with its whole
// work done or a failure, and nothing is left once everything is released.
#include "audio_fixture.h"
#include "support/allocsweep.h"

namespace {

using namespace autest;

class AudioOutOfMemory : public AudioTest {};

TEST_F(AudioOutOfMemory, EveryAudioSessionEndsWhole) {
  start("Null");
  Held<BufferFactory2> factory(makeAudio<BufferFactory2>(CLSID_BufferFactoryImpl));
  std::vector<uint8_t> mono = adtest::monoHeader("VAGp", 0x20, 14000, 1600);
  std::vector<uint8_t> stereo = adtest::stereoHeader({64, 0, 2, 22050, 800, 1}, 1600);
  bool warm = false;
  auto session = [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      Held<Sample> monoSample, stereoSample;
      const ZyResult monoMade =
          samples->createSampleFromMemory(mono.data(), u32(mono.size()), KIND_VAG, monoSample.out());
      const ZyResult stereoMade =
          samples->createSampleFromMemory(stereo.data(), u32(stereo.size()), KIND_SVAG, stereoSample.out());
      Held<SimpleSound> sound;
      const ZyResult soundMade =
          monoSample.ptr ? samples->createSound(monoSample.ptr, nullptr, sound.out()) : ZY_E_FAIL;
      // A buffer for the sample: its sound moves onto it.
      Held<Buffer> buffer;
      ZyResult buffered = factory.ptr && monoSample.ptr
                              ? factory->createBufferOfSize(monoSample->dataSize(), nullptr, 0, buffer.out())
                              : ZY_E_FAIL;
      if (ZY_SUCCEEDED(buffered)) buffered = monoSample->setBuffer(buffer.ptr);
      Held<Sound> copy;
      const ZyResult cloned = sound.ptr ? sound->clone(copy.out()) : ZY_E_FAIL;
      const ZyResult played = sound.ptr ? sound->play() : ZY_E_FAIL;
      manager->update();
      run.recover();

      if (run.n == 0) {
        EXPECT_EQ(monoMade, ZY_OK);
        EXPECT_EQ(stereoMade, ZY_OK);
        EXPECT_EQ(soundMade, ZY_OK);
        EXPECT_EQ(buffered, ZY_OK);
        EXPECT_EQ(cloned, ZY_OK);
        EXPECT_EQ(played, ZY_OK);
      }
      // Made means made whole: the data's size is the sample's less its
      // header, which the sample's copy of its format gives (the stereo
      // format's copy carries codec data).
      EXPECT_EQ(ZY_SUCCEEDED(monoMade), monoSample.ptr != nullptr);
      EXPECT_EQ(ZY_SUCCEEDED(stereoMade), stereoSample.ptr != nullptr);
      if (monoSample.ptr) {
        EXPECT_EQ(monoSample->dataSize(), 1600u);
      }
      if (stereoSample.ptr) {
        EXPECT_EQ(stereoSample->dataSize(), 1600u);
        EXPECT_EQ(stereoSample->channels(), 2u);
      }
      EXPECT_EQ(ZY_SUCCEEDED(soundMade), sound.ptr != nullptr);
      EXPECT_EQ(ZY_SUCCEEDED(cloned), copy.ptr != nullptr);
      // A sound whose buffer is had plays it, or says why not.
      if (sound.ptr && ZY_SUCCEEDED(buffered) && played != ZY_OK) {
        EXPECT_EQ(played, ZY_E_OUTOFMEMORY);
      }
      if (sound.ptr) {
        Held<Sample> of;
        // The sound keeps its sample whatever else failed.
        EXPECT_EQ(sound->getSample(of.out()), ZY_OK);
        EXPECT_EQ(of.ptr, monoSample.ptr);
      }
      if (sound.ptr) sound->stop();
      manager->update();
    }
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once everything is released";
    }
  };
  // The managers made on first use stay: made once first.
  session(allocsweep::Run{});
  warm = true;
  allocsweep::sweep("audio", session);
}

}  // namespace
