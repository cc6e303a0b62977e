// The creatures' small level with a screen of the game's sizes over the
// recording display driver; its frame task stays suspended, the test runs
// the frames.
#pragma once

#include "app/screenapi.h"
#include "creature_fixture.h"
#include "draw/recording_device.h"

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
    screen = Zy::Screen();
    CreatureTest::TearDown();
  }

  // A fixed camera of the level, named as the camera manager looks for it.
  Zy::Camera levelCamera(int number, const Vec3f& at, float yaw = 0) {
    char name[40];
    std::snprintf(name, sizeof name, "owlift01_camera%02d", number);
    return Zy::Camera::create(name, place(at, yaw), db);
  }

  Zy::Screen screen;
};
