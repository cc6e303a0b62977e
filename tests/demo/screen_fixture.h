// The creatures' small level with a screen of the game's sizes over the
// recording display driver; its frame task stays suspended, the test runs
// the frames.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/screenapi.h"
#include "creature_fixture.h"
#include "draw/recording_device.h"
#include "audio/audio.h"
#include "audiodata/audiodata.h"
#include "sound/soundmgr.h"
#include "sound/speakerset.h"
#include "support/tools.h"

class ScreenTest : public CreatureTest {
protected:
  void SetUp() override {
    CreatureTest::SetUp();
    DrawTest::registerRecordingDriver("Recorder");
    screen = Zy::Screen::create("tv", nullptr, "Recorder", Vec2f{800, 600}, Vec2f{1280, 1024}, 32, 0);
    ASSERT_TRUE(screen.isValid());
  }
  void TearDown() override {
    // The start-up's log layer logger holds a layer handle.
    Utils::Log* log = Utils::Log::global();
    for (int c = 0; c < Utils::LOG_CHANNEL_COUNT; ++c) log->setChannelLogger(c, Utils::StdLogger::shared());
    // The speakers and the sound stack go with the test: the next test's
    // sounds start afresh.
    screen.setSpeakerSet(Zy::SpeakerSet());
    screen = Zy::Screen();
    CreatureTest::TearDown();
    exitWorldSound();
    Audio::resetSingletons();
    AudioData::resetManager();
  }

  // A fixed camera of the level, named as the camera manager looks for it.
  Zy::Camera levelCamera(int number, const Vec3f& at, float yaw = 0) {
    char name[40];
    std::snprintf(name, sizeof name, "owlift01_camera%02d", number);
    return Zy::Camera::create(name, place(at, yaw), db);
  }

  // A sound of two samples of a tone of that length, made by sox and
  // encoded by the build's VAG encoder.
  Zy::Sound toneSound(const char* name, float seconds) {
    const std::string wav = hostDir + "/" + name + ".wav", file = hostDir + "/" + name + ".vag";
    const std::string sox = "sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth " + std::to_string(seconds) + " sine 440 vol 0.5";
    EXPECT_EQ(std::system(sox.c_str()), 0) << "sox (scripts/setup.sh)";
    EXPECT_EQ(std::system(("'" + builtTool("vagenc") + "' '" + wav + "' '" + file + "'").c_str()), 0);
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> vag((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return demoworld::soundOfVags(name, {vag, vag}, 22050, db);
  }

  Zy::Screen screen;
};
