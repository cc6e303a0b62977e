#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hw/gs.h"
#include "platform/hw/gs_test_util.h"
#include "run/frames.h"
#include "run/outcome.h"

namespace {

using namespace gs;
using namespace gstest;
using namespace run;
namespace fs = std::filesystem;

std::string workDir(const std::string& name) {
  const fs::path p = fs::path(ZY_TEST_WORK_DIR) / "frames" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

// Opens the file with Pillow; answers its size and RGB bytes.
bool readWithPillow(const std::string& png, uint32_t* w, uint32_t* h, std::vector<uint8_t>* rgb) {
  const std::string raw = png + ".raw", size = png + ".size";
  // Debian's interpreter, where python3-pil installs Pillow.
  const std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                          "open(sys.argv[2], 'w').write('%d %d' % im.size); "
                          "open(sys.argv[3], 'wb').write(im.convert('RGB').tobytes())\" '" +
                          png + "' '" + size + "' '" + raw + "'";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream s(size);
  s >> *w >> *h;
  std::ifstream r(raw, std::ios::binary);
  rgb->assign(std::istreambuf_iterator<char>(r), std::istreambuf_iterator<char>());
  return bool(s);
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeAndRead(Gs& g, const std::string& name, uint32_t* w, uint32_t* h, std::vector<uint8_t>* rgb) {
  FrameSettings s;
  s.dir = workDir(name);
  FrameOutput out(s);
  out.present(g);
  ASSERT_TRUE(out.finishWriting());
  ASSERT_TRUE(readWithPillow(out.pathOf(0), w, h, rgb)) << "/usr/bin/python3 with Pillow could not open " << out.pathOf(0);
}

const uint8_t* at(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t x, uint32_t y) { return &rgb[(y * w + x) * 3]; }

TEST(FrameOutput, Mode2BlendsEachLineWithTheNextAt640x448) {
  Gs g;
  target(g, 0, 640, 448, PSMCT32);
  rect(g, 640, 448, 0, 0, 640, 448, 0, 0, 0);
  rect(g, 640, 448, 100, 50, 200, 150, 255, 0, 0);
  display(g, 2, 0, 640, 448, PSMCT32);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;
  writeAndRead(g, "mode2", &w, &h, &rgb);
  ASSERT_EQ(w, 640u);
  ASSERT_EQ(h, 448u);
  ASSERT_EQ(rgb.size(), 640u * 448 * 3);
  EXPECT_EQ(at(rgb, w, 150, 100)[0], 255);  // inside: both lines red
  EXPECT_EQ(at(rgb, w, 150, 49)[0], 127);   // the line above the edge: half
  EXPECT_EQ(at(rgb, w, 150, 50)[0], 255);
  EXPECT_EQ(at(rgb, w, 150, 149)[0], 127);  // the last red line blends with black
  EXPECT_EQ(at(rgb, w, 150, 150)[0], 0);
  EXPECT_EQ(at(rgb, w, 99, 100)[0], 0);
  EXPECT_EQ(at(rgb, w, 100, 100)[0], 255);
  EXPECT_EQ(at(rgb, w, 200, 100)[0], 0);
}

TEST(FrameOutput, Mode0ShowsCircuitTwoAt640x224) {
  Gs g;
  target(g, 0, 640, 224, PSMCT32);
  rect(g, 640, 224, 0, 0, 640, 224, 10, 20, 30);
  rect(g, 640, 224, 600, 200, 640, 224, 200, 100, 50);
  display(g, 0, 0, 640, 224, PSMCT32);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;
  writeAndRead(g, "mode0", &w, &h, &rgb);
  ASSERT_EQ(w, 640u);
  ASSERT_EQ(h, 224u);
  const std::vector<uint8_t> buf = download(g, PSMCT32, 0, 10, 0, 0, 640, 224);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(at(rgb, w, x, y)[c], buf[(y * 640 + x) * 4 + c]) << x << "," << y;
}

TEST(FrameOutput, Mode3ScalesTheWideBufferIntoTheDisplayBuffer) {
  // A 1024 x 448 screen buffer on NTSC: a 32-bit 640 x 448 display buffer at
  // block 0 (4480 blocks), the 16-bit wide buffer from page 140.
  const uint32_t ww = 1024, wh = 448, wpsm = PSMCT16S, block = 4480, page = 140;
  Gs g;
  target(g, page, ww, wh, wpsm);
  rect(g, ww, wh, 0, 0, 512, wh, 255, 0, 0);
  rect(g, ww, wh, 512, 0, ww, wh, 0, 255, 0);
  rect(g, ww, wh, 0, 400, ww, wh, 0, 0, 255);
  // The display blit: display buffer as target, the wide buffer as a
  // bilinear 1024 x 1024 decal texture, drawn as 32 strips.
  g.writeRegister(XYOFFSET_1, xyoffset((2048 - 320) * 16, (2048 - 224) * 16));
  g.writeRegister(SCISSOR_1, scissor(0, 639, 0, 447));
  g.writeRegister(FRAME_1, frame(0, 10, PSMCT32));
  g.writeRegister(TEST_1, 0);
  g.writeRegister(TEXFLUSH, 0);
  g.writeRegister(TEX1_1, 0x100000261ull);
  g.writeRegister(TEX0_1, block | uint64_t((ww + 63) / 64) << 14 | uint64_t(wpsm) << 20 | 0xEA8000000ull);
  g.writeRegister(RGBAQ, 0x3F80000080808080ull);
  g.writeRegister(PRIM, 0x16);
  const uint32_t strips = ww / 32;
  for (uint32_t i = 0; i < strips; ++i) {
    const float s0 = (1 + 32.0f * i) / 1024, s1 = (1 + 32.0f * (i + 1)) / 1024;
    const uint32_t x0 = (2048 - 320 + i * 640 / strips) * 16;
    const uint32_t x1 = (i + 1 == strips ? 2048 + 320 : 2048 - 320 + (i + 1) * 640 / strips) * 16;
    g.writeRegister(ST, st(s0, 1.0f / 1024));
    g.writeRegister(XYZ2, x0 | uint64_t((2048 - 224) * 16) << 16);
    g.writeRegister(ST, st(s1, float(wh) / 1024));
    g.writeRegister(XYZ2, x1 | uint64_t((2048 + 224) * 16) << 16);
  }
  g.writeRegister(DTHE, 1);
  display(g, 3, 0, 640, 448, PSMCT32);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;
  writeAndRead(g, "mode3", &w, &h, &rgb);
  ASSERT_EQ(w, 640u);
  ASSERT_EQ(h, 448u);
  // The read-out is the display buffer as drawn, each line blended with the next.
  const std::vector<uint8_t> buf = download(g, PSMCT32, 0, 10, 0, 0, 640, 448);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const uint32_t a = buf[(y * 640 + x) * 4 + c], b = y + 1 < h ? buf[((y + 1) * 640 + x) * 4 + c] : 0;
        ASSERT_EQ(at(rgb, w, x, y)[c], (a * 128 + b * 128) >> 8) << x << "," << y;
      }
  // And the display buffer holds the wide picture scaled to 640 pixels.
  EXPECT_EQ(at(rgb, w, 100, 200)[0], 248);
  EXPECT_EQ(at(rgb, w, 100, 200)[1], 0);
  EXPECT_EQ(at(rgb, w, 500, 200)[1], 248);
  EXPECT_EQ(at(rgb, w, 500, 420)[2], 248);
  EXPECT_EQ(at(rgb, w, 500, 420)[1], 0);
}

TEST(FrameOutput, FrameRangeLimitAndIdenticalFiles) {
  const std::string dir = workDir("range");
  setenv("ZY_FRAMES_DIR", dir.c_str(), 1);
  setenv("ZY_FRAMES_FIRST", "1", 1);
  setenv("ZY_FRAMES_LAST", "3", 1);
  setenv("ZY_FRAMES_LIMIT", "5", 1);
  FrameOutput out(FrameSettings::fromEnvironment());
  Gs g;
  target(g, 0, 640, 224, PSMCT32);
  rect(g, 640, 224, 0, 0, 640, 224, 1, 2, 3);
  display(g, 0, 0, 640, 224, PSMCT32);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(out.present(g)) << i;
  EXPECT_TRUE(out.present(g));
  EXPECT_TRUE(out.closeRequested());
  EXPECT_EQ(out.shownFrames(), 5u);
  for (uint64_t n = 0; n < 5; ++n) EXPECT_EQ(fs::exists(out.pathOf(n)), n >= 1 && n <= 3) << n;
  // The same picture gives the same bytes.
  EXPECT_EQ(fileBytes(out.pathOf(1)), fileBytes(out.pathOf(2)));
  EXPECT_FALSE(fileBytes(out.pathOf(1)).empty());
}

// Frames that cannot be written are reported once, with the reason, as a
// failure of the host.
TEST(FrameOutput, AFailedWriteIsReportedOnceWithItsReason) {
  const std::string dir = workDir("missing") + "/not-there";
  FrameSettings s;
  s.dir = dir;
  s.limit = 3;
  FrameOutput out(s);
  Gs g;
  target(g, 0, 640, 224, PSMCT32);
  rect(g, 640, 224, 0, 0, 640, 224, 1, 2, 3);
  display(g, 0, 0, 640, 224, PSMCT32);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(out.present(g));
  EXPECT_FALSE(out.present(g));
  EXPECT_TRUE(out.present(g));
  EXPECT_FALSE(out.finishWriting());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "frames: cannot create " + dir + "/frame000000.png.part: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir));
  // A failure of the host: the run is asked to stop.
  EXPECT_TRUE(run::hostFailed());
  run::outcomeReset();
}

}  // namespace

// Frame numbers are decimal, or hexadecimal after 0x (a leading 0 is no
// octal). An unusable first or last frame is reported on stderr and falls
// back to the default; an unusable limit, which would otherwise mean a run
// without end, is a host failure that stops the run.
TEST(FrameSettings, UnusableRangeValuesAreReported) {
  struct Case {
    const char* first;
    const char* last;
    uint64_t wantFirst, wantLast;
    const char* message;
    const char* limit = "5";
    uint64_t wantLimit = 5;
  } cases[] = {
      {"2", "5", 2, 5, nullptr},
      {"010", "0x10", 10, 16, nullptr},
      {"0", "-1", 0, UINT64_MAX,
       "ZY_FRAMES_LAST: \"-1\" is not a whole number (decimal, or hexadecimal after 0x); no last frame\n"},
      {"-3", "4", 0, 4, "ZY_FRAMES_FIRST: \"-3\" is not a whole number (decimal, or hexadecimal after 0x); using 0\n"},
      {"99999999999999999999", "4", 0, 4,
       "ZY_FRAMES_FIRST: \"99999999999999999999\" is larger than 18446744073709551615; using 0\n"},
      {"7", "3", 7, 3, "ZY_FRAMES_FIRST=7 is above ZY_FRAMES_LAST=3: no frame will be written\n"},
      {"0", "3", 0, 3, nullptr, "0900", 900},
      // Empty is unset: the defaults, no limit.
      {"", "", 0, UINT64_MAX, nullptr, "", 0},
      {"0", "3", 0, 3, "ZY_FRAMES_LIMIT: \"abc\" is not a whole number (decimal, or hexadecimal after 0x)\n", "abc", 0},
      {"0", "3", 0, 3, "ZY_FRAMES_LIMIT: \"1e3\" is not a whole number (decimal, or hexadecimal after 0x)\n", "1e3", 0},
      {"0", "3", 0, 3, "ZY_FRAMES_LIMIT: \"18446744073709551616\" is larger than 18446744073709551615\n",
       "18446744073709551616", 0},
      // A blank and a newline are seen: the value is quoted, and the line
      // stays one.
      {"0", "3", 0, 3, "ZY_FRAMES_LIMIT: \" 7\" is not a whole number (decimal, or hexadecimal after 0x)\n", " 7", 0},
      {"0\n", "3", 0, 3,
       "ZY_FRAMES_FIRST: \"0\\x0A\" is not a whole number (decimal, or hexadecimal after 0x); using 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + ".." + c.last + ", limit " + c.limit);
    run::outcomeReset();
    setenv("ZY_FRAMES_FIRST", c.first, 1);
    setenv("ZY_FRAMES_LAST", c.last, 1);
    setenv("ZY_FRAMES_LIMIT", c.limit, 1);
    testing::internal::CaptureStderr();
    const FrameSettings s = FrameSettings::fromEnvironment();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.first, c.wantFirst);
    EXPECT_EQ(s.last, c.wantLast);
    EXPECT_EQ(s.limit, c.wantLimit);
    EXPECT_EQ(err, c.message ? c.message : "");
    EXPECT_EQ(run::hostFailed(), c.message && std::string(c.message).rfind("ZY_FRAMES_LIMIT:", 0) == 0);
  }
  run::outcomeReset();
  unsetenv("ZY_FRAMES_FIRST");
  unsetenv("ZY_FRAMES_LAST");
  unsetenv("ZY_FRAMES_LIMIT");
}
