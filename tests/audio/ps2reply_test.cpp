// How the PS2 device lives with the voice driver's answers: a reply that
// comes late, a driver that reports a fatal status, a module that never
// starts.
#include <thread>

#include "audio/sound.h"
#include "ps2_fixture.h"
#include "support/logcapture.h"

namespace {

using namespace autest;

class Ps2ReplyTest : public Ps2Test {};

TEST_F(Ps2ReplyTest, ALateReplyDoesNotUndoAFreshKeyOn) {
  sndfiles::writeFile(dir + "/TONE.VAG", squareVag(48000, 400));
  startPs2();
  frame();
  Loaded tone;
  ASSERT_EQ(load("host0:TONE.VAG", tone), ZY_OK);
  Held<SimpleSound> sound;
  ASSERT_EQ(samples->createSound(tone.sample, nullptr, sound.out()), ZY_OK);
  sound->setLooping(1);

  // A call is in flight and the driver has not ticked yet.
  ASSERT_EQ(manager->update(), ZY_OK);
  ASSERT_EQ(device->isBusy(), 1);
  ASSERT_EQ(sound->play(), ZY_OK);
  // Its reply, made before the key-on, arrives while the next update waits.
  std::thread late([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sndtest::tick();
  });
  EXPECT_EQ(manager->update(), ZY_OK);
  late.join();
  EXPECT_EQ(sound->state(), STATE_PLAYING);
  settle();
  for (int i = 0; i < 5; ++i) frame();
  EXPECT_EQ(sound->state(), STATE_PLAYING);
  EXPECT_EQ(device->allocatedCount(), 1);
  EXPECT_NE(sndtest::onIop([] { return spu2::machine().voiceParam(0, 0, spu2::kEnvelope); }), 0);
  // Its owner can still stop it.
  EXPECT_EQ(sound->stop(), ZY_OK);
  for (int i = 0; i < 10; ++i) frame();
  EXPECT_EQ(device->voice(0).flags & Ps2Device::VOICE_PLAYING, 0u);
}

TEST_F(Ps2ReplyTest, AFatalDriverLeavesTheVoicesAloneAndIsReportedOnce) {
  iop::host::sdFailInit(true);
  startPs2();
  GroupHandle g = nullptr;
  ASSERT_EQ(device->createGroup(0, 0, 0, 0, &g, 0.0f), ZY_OK);
  BufferHandle b = nullptr;
  ASSERT_EQ(device->createBuffer(0, &b), ZY_OK);
  VoiceHandle v = 0;
  ASSERT_EQ(device->allocVoice(g, 0.0f, &v), ZY_OK);
  ASSERT_EQ(device->playBuffer(v, b, 1), ZY_OK);
  testing::internal::CaptureStdout();
  frame();
  frame();
  frame();
  const std::string out = testing::internal::GetCapturedStdout();
  size_t reports = 0;
  for (size_t at = out.find("reported a fatal error"); at != std::string::npos; at = out.find("reported a fatal error", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << out;
  // Every word of the fatal reply says idle; the voice keeps what the EE knows.
  EXPECT_NE(device->voice(0).flags & Ps2Device::VOICE_PLAYING, 0u);
  int playing = 0;
  EXPECT_EQ(device->isVoicePlaying(v, &playing), ZY_OK);
  EXPECT_EQ(playing, 1);
  device->freeVoice(v);
  device->releaseBuffer(b);
  device->releaseGroup(g);
}

TEST_F(Ps2ReplyTest, AModuleThatNeverStartsEndsInitialisationInAFewSeconds) {
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  sndfiles::bootHost(dir);
  // A new IOP without the disc server: the sample loader cannot start, and
  // the platform still counts the disc server as loaded.
  sceSifRebootIop("host0:test");
  ASSERT_EQ(manager->selectDriver("PS2"), ZY_OK);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->initialise(nullptr, nullptr), E_DEVICE_INIT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(manager->isInitialised(), 0);
  EXPECT_TRUE(errors->saw("Could not initialise device"));
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
}

}  // namespace
