// The audio manager over the "Null" and the recording drivers: driver
// selection, initialisation with and without a renderer, volumes, the
// per-frame walk of its sounds, and samples made from audio data.
#include "audio/manager.h"
#include "audio/sound.h"
#include "audio_fixture.h"
#include "draw/recording_device.h"
#include "draw/rendererimpl.h"
#include "support/logcapture.h"
#include "support/soundfiles.h"

namespace {

using namespace autest;

// Adds nothing to AudioTest; GoogleTest takes the suite's name from the fixture class, so the
// empty subclass groups these tests under their own name.
class AudioManagerTest : public AudioTest {};

TEST_F(AudioManagerTest, SelectsDriversByNameAndKeepsItsStateAcrossThem) {
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  EXPECT_FLOAT_EQ(manager->minimumVolume(), -50.0f);
  // Filled with 7 so that the zero read back further down can only have been written by a
  // successful getCaps.
  DeviceCaps caps{7, 7};
  EXPECT_EQ(manager->getCaps(&caps), E_NO_DEVICE);
  // Without a selected driver there is no device to start, so both calls fail with the same code.
  EXPECT_EQ(manager->initialise(nullptr, nullptr), E_NO_DEVICE);
  EXPECT_EQ(manager->selectDriver("Nowhere"), ZY_E_INVALIDARG);
  EXPECT_TRUE(errors->saw("Could not find driver: Could not find driver"));

  ASSERT_EQ(manager->selectDriver(nullptr), ZY_OK);  // "Null"
  // The floor depends on the driver: -50 with none selected, -60 once the silent one is in.
  EXPECT_FLOAT_EQ(manager->minimumVolume(), -60.0f);
  // Volumes are decibels with 0 as the ceiling, so 3 is accepted but stored as 0.
  EXPECT_EQ(manager->setMasterVolume(3.0f), ZY_OK);
  EXPECT_FLOAT_EQ(manager->masterVolume(), 0.0f);
  EXPECT_EQ(manager->initialise(nullptr, nullptr), ZY_OK);
  EXPECT_EQ(manager->isInitialised(), 1);
  EXPECT_EQ(manager->getCaps(&caps), ZY_OK);
  EXPECT_EQ(caps.word0, 0u);

  // A new driver replaces the device; the manager stays initialised.
  ASSERT_EQ(manager->selectDriver("Recorder"), ZY_OK);
  EXPECT_EQ(manager->isInitialised(), 1);
  EXPECT_EQ(manager->initialise(nullptr, nullptr), ZY_OK);
  // Neither the swap nor the repeated call reaches the new device with an initialise, although
  // both answer success.
  EXPECT_TRUE(recorder().with("initialise").empty());  // already initialised
  EXPECT_EQ(manager->statistic(3), 3);
  // The log is global and outlives the test, so the capturing logger is taken off the channel
  // again.
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
}

TEST_F(AudioManagerTest, InitialisationSendsTheStoredVolumeAndTheScaleFactor) {
  ASSERT_EQ(manager->selectDriver("Recorder"), ZY_OK);
  manager->setMasterVolume(-12.0f);
  manager->setScaleFactor(-1.0f);
  // The scale factor goes to the selected device at once, while the volume is only stored until
  // initialisation.
  EXPECT_EQ(recorder().calls, (std::vector<std::string>{"setScaleFactor 0.1"}));  // the volume waits
  // Emptied so that the first recorded call below is the one initialise makes.
  recorder().calls.clear();
  DeviceParams params{1, 2};
  ASSERT_EQ(manager->initialise(&params, nullptr), ZY_OK);
  char expected[96];
  // The second pointer is the display handle, null here because no renderer is given; glibc prints
  // a null pointer as (nil).
  std::snprintf(expected, sizeof expected, "initialise %p (nil)", static_cast<void*>(&params));
  const std::vector<std::string> want = {expected, "setMasterVolume -12", "setScaleFactor 10"};
  // Only the first three calls are pinned, in order: the device is started before it receives the
  // stored volume and the factor. Later calls may follow without failing the test.
  EXPECT_EQ(std::vector<std::string>(recorder().calls.begin(), recorder().calls.begin() + 3), want);
  manager->setMasterVolume(-3.0f);
  // Once initialised, a volume change is passed on immediately instead of waiting.
  EXPECT_EQ(recorder().calls.back(), "setMasterVolume -3");
  // The audio-data component is ready from here on.
  AudioData::Manager* data = nullptr;
  ASSERT_EQ(Com::createInstance(AudioData::CLSID_ManagerImpl, nullptr, AudioData::Manager::IID,
                                reinterpret_cast<void**>(&data), nullptr),
            ZY_OK);
  EXPECT_EQ(data->codecCount(), 2u);
  data->Release();
}

TEST_F(AudioManagerTest, InitialisationThroughARendererGetsTheDisplaysHandle) {
  DrawTest::registerRecordingDriver("Recorder");
  // Only the address of this local matters: it stands in for a native handle and is compared as a
  // pointer.
  int displayHandle = 0;
  DrawTest::deviceConfig().nativeHandle = &displayHandle;
  Draw::Renderer* renderer = Draw::createRenderer(nullptr, 0, "Recorder", 640, 448, 32, 0);
  ASSERT_NE(renderer, nullptr);
  // This reference is the one releaseObject gives back at the end of the test.
  renderer->addRef();
  ASSERT_EQ(manager->selectDriver("Recorder"), ZY_OK);
  DeviceParams params{0, 0};
  EXPECT_EQ(manager->initialise(&params, renderer), ZY_OK);
  char expected[96];
  // The device must receive the display's native handle, not the renderer pointer that was passed
  // to the manager.
  std::snprintf(expected, sizeof expected, "initialise %p %p", static_cast<void*>(&params),
                static_cast<void*>(&displayHandle));
  ASSERT_FALSE(recorder().calls.empty());
  EXPECT_EQ(recorder().calls.front(), expected);
  renderer->close();
  Utils::releaseObject(renderer);
  // The configuration is shared and would otherwise keep the address of a local that is about to
  // disappear.
  DrawTest::deviceConfig().nativeHandle = nullptr;
}

TEST_F(AudioManagerTest, ADeviceThatRefusesToStartIsLogged) {
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  // Set before the driver is selected; selection still succeeds, and the refusal only shows when
  // the manager initialises.
  recorder().initAnswer = 0;
  ASSERT_EQ(manager->selectDriver("Recorder"), ZY_OK);
  EXPECT_EQ(manager->initialise(nullptr, nullptr), E_DEVICE_INIT);
  EXPECT_EQ(manager->isInitialised(), 0);
  EXPECT_TRUE(errors->saw("Could not initialise device"));
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
}

TEST_F(AudioManagerTest, UpdateDropsEverySoundThatEndedAndKeepsTheRest) {
  start("Recorder");
  BufferFactory2* factory = makeAudio<BufferFactory2>(CLSID_BufferFactoryImpl);
  // 640 bytes of data make 40 ADPCM blocks of 16 bytes, behind the header.
  std::vector<uint8_t> vag = adtest::monoHeader("VAGp", 0x20, 22050, 16 * 40);
  Held<Sample> sample;
  ASSERT_EQ(samples->createSampleFromMemory(vag.data(), uint32_t(vag.size()), KIND_VAG, sample.out()), ZY_OK);
  Held<Buffer> buffer;
  ASSERT_EQ(factory->createBufferOfSize(sample->dataSize(), nullptr, 0, buffer.out()), ZY_OK);
  ASSERT_EQ(sample->setBuffer(buffer.ptr), ZY_OK);
  // Four sounds; the second and third end in the same frame.
  std::vector<SimpleSound*> sounds(4, nullptr);
  for (SimpleSound*& s : sounds) {
    ASSERT_EQ(samples->createSound(sample.ptr, nullptr, &s), ZY_OK);
    ASSERT_EQ(s->play(), ZY_OK);
  }
  EXPECT_EQ(manager->update(), ZY_OK);
  for (SimpleSound* s : sounds) EXPECT_EQ(s->state(), STATE_PLAYING);
  // Voices are numbered from 1 in the order the sounds were played, so 2 and 3 belong to sounds[1]
  // and sounds[2]. Ending two neighbours matters: a walk that removes one entry and then steps on
  // would miss the next.
  recorder().voicePlaying[2] = false;
  recorder().voicePlaying[3] = false;
  EXPECT_EQ(manager->update(), ZY_OK);
  EXPECT_EQ(sounds[0]->state(), STATE_PLAYING);
  EXPECT_EQ(sounds[1]->state(), STATE_STOPPED);
  EXPECT_EQ(sounds[2]->state(), STATE_STOPPED);
  EXPECT_EQ(sounds[3]->state(), STATE_PLAYING);
  // Each ended voice is given back exactly once, in list order.
  EXPECT_EQ(recorder().with("freeVoice"), (std::vector<std::string>{"freeVoice 2", "freeVoice 3"}));
  recorder().calls.clear();
  // A further update must not free them again, since the ended sounds have left the walk.
  EXPECT_EQ(manager->update(), ZY_OK);
  EXPECT_TRUE(recorder().with("freeVoice").empty());
  // The vector holds raw pointers, so the references from createSound are released by hand.
  for (SimpleSound* s : sounds) s->Release();
  factory->Release();
}

TEST_F(AudioManagerTest, SamplesAreMadeFromAudioDataWithTheKindsPreset) {
  start("Null");
  std::vector<uint8_t> vag = adtest::monoHeader("VAGp", 0x20, 22050, 16000);
  Held<Sample> sample;
  // Kind 3 merges an empty format; kind 4 conflicts with mono data.
  ASSERT_EQ(samples->createSampleFromMemory(vag.data(), 16048, KIND_WMA, sample.out()), ZY_OK);
  // The kind comes from the data recognised, not from the kind requested.
  EXPECT_EQ(sample->kind(), KIND_VAG);
  EXPECT_EQ(sample->sampleRate(), 22050u);
  EXPECT_EQ(sample->bitsPerSample(), 4u);
  EXPECT_EQ(sample->channels(), 1u);
  EXPECT_EQ(sample->dataSize(), 16000u);
  EXPECT_EQ(sample->needsLoad(), 1);
  EXPECT_EQ(samples->createSampleFromMemory(vag.data(), 16048, KIND_SVAG, sample.out()), AudioData::E_FORMAT_CONFLICT);
  // The holder had the earlier sample; after the failed call it is null rather than stale.
  EXPECT_EQ(sample.ptr, nullptr);
  std::vector<uint8_t> junk(100, 1);
  EXPECT_EQ(samples->createSampleFromMemory(junk.data(), 100, 0, sample.out()), AudioData::E_NOT_RECOGNISED);
  EXPECT_EQ(samples->createSampleFromBuffer(nullptr, 0, sample.out()), ZY_E_NOTIMPL);

  Held<Sound3D> positional;
  EXPECT_EQ(samples->createSound3D(nullptr, nullptr, positional.out()), ZY_E_INVALIDARG);
  // Kind 0 sets no preset, so the header alone decides that this is stereo. Such a sample can be
  // made, but a positional sound needs a mono one.
  std::vector<uint8_t> stereo = adtest::stereoHeader({64, 0, 2, 22050, 800, 1}, 1600);
  ASSERT_EQ(samples->createSampleFromMemory(stereo.data(), uint32_t(stereo.size()), 0, sample.out()), ZY_OK);
  EXPECT_EQ(sample->kind(), KIND_SVAG);
  EXPECT_EQ(samples->createSound3D(sample.ptr, nullptr, positional.out()), E_NOT_MONO);
}

TEST_F(AudioManagerTest, ListenerAndInterfaceViews) {
  start("Recorder");
  Held<Listener> listener(makeAudio<Listener>(CLSID_ListenerImpl));
  EXPECT_EQ(manager->setListener(listener.ptr), ZY_OK);
  Held<Listener> held;
  EXPECT_EQ(manager->getListener(held.out()), ZY_OK);
  EXPECT_EQ(held.ptr, listener.ptr);
  // The first orientation looks along +z with +y up.
  Quat4f expected;
  Quat4f::setLookAt(expected, Vec3f{0, 0, 1}, Vec3f{0, 1, 0});
  const Quat4f q = listener->getOrientation();
  EXPECT_EQ(q.x, expected.x);
  EXPECT_EQ(q.w, expected.w);
  // Drops whatever start and setListener recorded, leaving only the calls made by the setters
  // below.
  recorder().calls.clear();
  listener->setPosition(Vec3f{0, 0, 0});  // unchanged: nothing sent
  listener->setPosition(Vec3f{1, 2, 3});
  listener->setVolume(4.0f);
  // The listener's volume is capped at 0 like the master volume, and setting it sends nothing to
  // the device by itself.
  EXPECT_FLOAT_EQ(listener->getVolume(), 0.0f);
  EXPECT_EQ(recorder().calls, (std::vector<std::string>{"setListenerPosition 1 2 3"}));

  void* view = nullptr;
  EXPECT_EQ(manager->QueryInterface(ZytManager::IID, &view), ZY_OK);
  // The views share the manager's address, which is what lets the void pointer be cast back and
  // released.
  EXPECT_EQ(view, static_cast<void*>(manager.ptr));
  static_cast<ZytManager*>(view)->Release();
  EXPECT_EQ(manager->QueryInterface(Com::Unknown::IID, &view), ZY_OK);
  EXPECT_EQ(view, static_cast<void*>(manager.ptr));
  static_cast<Manager2*>(view)->Release();
  EXPECT_EQ(manager->QueryInterface(Buffer::IID, &view), ZY_E_NOINTERFACE);
  // A refused interface also clears the output, which still held the previous view.
  EXPECT_EQ(view, nullptr);
  // One manager for every request.
  Held<Manager2> again(makeAudio<Manager2>(CLSID_ManagerImpl));
  EXPECT_EQ(again.ptr, manager.ptr);
}

}  // namespace
