// The display device when memory runs out: each request of opening it,
// showing three cleared frames on its screen buffer and closing it refused
// in turn. The device opens whole or not at all (a device that missed any
// of its memory says it is not open), a frame that cannot be built is
// dropped without harm, and once it is closed nothing is kept.
#include "com/driver.h"
#include "drawps2/display.h"
#include "ps2_fixture.h"
#include "support/allocsweep.h"

using namespace ps2test;

namespace {

TEST_F(DeviceTest, OpenShowAndCloseOutOfMemory) {
  // The tap's own record would grow on the heap.
  tap.record = false;
  Draw::DisplayDriver* driver = static_cast<Draw::DisplayDriver*>(Zy::findDriver("Display", "PS2"));
  ASSERT_NE(nullptr, driver);
  // Answers whether the device opened with its screen buffer. A render
  // texture made and released on the way gives back its GS blocks, made
  // or not.
  const auto openShowAndClose = [&](const allocsweep::Run& run) {
    resetHost();
    Draw::DisplayDevice* device = driver->open(nullptr, nullptr);
    Draw::DisplayBuffer* screen = nullptr;
    if (device && device->isOpen() && ZY_SUCCEEDED(device->createBackBuffer(nullptr, 0, 640, 448, 16, 0, &screen)) &&
        screen) {
      Utils::retainObject(screen);
      device->setRenderTarget(screen);
      for (int i = 0; i < 3; ++i) {
        screen->clear(7);
        device->present();
      }
      Draw::DisplayBuffer* target = nullptr;
      if (ZY_SUCCEEDED(device->createTextureBuffer(64, 64, nullptr, &target)) && target) {
        Utils::retainObject(target);
        Utils::releaseObject(target);
      }
      EXPECT_EQ(0u, static_cast<Draw::Ps2DisplayDevice*>(device)->displayState()->textureBufferBlocks());
    }
    const bool whole = screen != nullptr;
    run.recover();
    if (device) {
      device->setRenderTarget(nullptr);
      Utils::releaseObject(screen);
      device->close();
      delete device;
    }
    settle();
    return whole;
  };
  // What lives for the program is made by a first run.
  ASSERT_TRUE(openShowAndClose(allocsweep::Run{}));
  allocsweep::sweep("display device", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    const bool whole = openShowAndClose(run);
    // Only a run that reached its refused request may find no device.
    if (!run.reached()) {
      EXPECT_TRUE(whole);
    }
    for (int channel : {0, 1, 2, 8, 9}) EXPECT_TRUE(channelIdle(channel)) << channel;
    EXPECT_EQ(balance.kept(), 0);
  });
}

}  // namespace
