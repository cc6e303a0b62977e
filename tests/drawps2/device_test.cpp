// Opening and closing the PS2 display device, its features, its render
// targets and its transforms.
#include "ps2_fixture.h"

#include "drawps2/buffers.h"
#include "drawps2/display.h"
#include "drawps2/packets.h"
#include "drawps2/vucode.h"
#include "drawps2/vupipeline.h"
#include "hw/vu.h"
#include "utils/result.h"

using namespace ps2test;

namespace {

TEST_F(DeviceTest, OpensPresentsAndClosesWithTheHardwareIdle) {
  ASSERT_NE(nullptr, openRenderer());
  for (int i = 0; i < 4; ++i) {
    renderer->clear(7);
    EXPECT_EQ(0, renderer->swapBuffers());
  }
  closeRenderer();
  settle();
  for (int channel : {0, 1, 2, 8, 9}) EXPECT_TRUE(channelIdle(channel)) << channel;
  EXPECT_EQ(0u, hw::regRead32(hw::VIF1_STAT) & 15);
}

}  // namespace
