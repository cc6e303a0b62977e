/*
 * Puts a screen on the recording display driver, so drawing tests run without a frame task; a
 * missing renderer or cache manager fails the set-up and skips the test body.
 */
#include "layer_fixture.h"

#include "app/screenapi.h"
#include "draw/recording_device.h"

namespace apptest {

void DrawnScreenTest::SetUp() {
  AppTest::SetUp();
  DrawTest::registerRecordingDriver("Recorder");
  Zy::ScreenParameters p;
  p.window = nullptr;
  p.displayDriverName = "Recorder";
  p.displayWidth = 640;
  p.displayHeight = 448;
  // Screen units differ from pixels: 1280 / 640 = 2 across, 1024 / 448 = about 2.29 down.
  p.width = 1280;
  p.height = 1024;
  p.pixelDepth = 32;
  p.bufferFlags = 0;
  screen = new Zy::ZytScreen(p);
  screenRef = screen->record();
  ASSERT_NE(nullptr, screen->renderer());
  ASSERT_NE(nullptr, screen->cacheManager());
  handle2 = Zy::handleFor<Zy::Screen>(screenRef);
}

}  // namespace apptest
