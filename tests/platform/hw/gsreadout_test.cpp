// The display read-out against a pixel-by-pixel model of the two read
// circuits: each output pixel is the circuit's frame buffer pixel at its
// place (16-bit colours widened by a shift of 3), the background colour
// outside it, and with both circuits on, ALP * circuit 1 + (256 - ALP) *
// circuit 2 (or the background, with SLBG) shifted down by 8.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "hw/gs.h"

namespace {

using namespace gs;

// One read circuit's settings in plain numbers. The test packs them into register values while the
// model reads the fields directly, so a packing mistake shows up as a picture mismatch.
struct Display {
  bool on;
  uint32_t fbp, fbw, psm, dbx, dby;  // DISPFB
  uint32_t dx, dy, magh, w, h;       // DISPLAY (w, h in shown pixels)
  uint64_t dispfb() const {
    return fbp | uint64_t(fbw) << 9 | uint64_t(psm) << 15 | uint64_t(dbx) << 32 | uint64_t(dby) << 43;
  }
  // The width goes in as display clocks minus one, so 640 shown pixels at magh 3 become 640 * 4 -
  // 1 = 2559; the height is stored as lines minus one.
  uint64_t display() const {
    return dx | uint64_t(dy) << 12 | uint64_t(magh) << 23 | uint64_t(w * (magh + 1) - 1) << 32 |
           uint64_t(h - 1) << 44;
  }
};

// The model: one pixel at a time through the address table.
std::vector<uint8_t> modelPicture(const LocalMemory& mem, const Display d[2], uint32_t alp, bool slbg,
                                  const uint8_t bg[3], uint32_t& width, uint32_t& height) {
  // Starting from the largest value lets only enabled circuits set the picture's origin.
  uint32_t minDx = ~0u, minDy = ~0u;
  for (int i = 0; i < 2; ++i)
    if (d[i].on) {
      minDx = std::min(minDx, d[i].dx);
      minDy = std::min(minDy, d[i].dy);
    }
  int32_t ox[2] = {}, oy[2] = {};
  width = height = 0;
  for (int i = 0; i < 2; ++i) {
    if (!d[i].on) continue;
    // Horizontal offsets are in clocks and are divided down to pixels, while vertical ones are
    // already lines. In the "two circuits apart" case circuit 1 lands at (700 - 600) / 4 = 25 and
    // 60 - 40 = 20, so the picture is 25 + 320 = 345 wide and 20 + 200 = 220 high.
    ox[i] = int32_t((d[i].dx - minDx) / (d[i].magh + 1));
    oy[i] = int32_t(d[i].dy - minDy);
    width = std::max(width, uint32_t(ox[i]) + d[i].w);
    height = std::max(height, uint32_t(oy[i]) + d[i].h);
  }
  auto pixel = [&](int i, uint32_t x, uint32_t y, uint8_t out[3]) {
    const int32_t cx = int32_t(x) - ox[i], cy = int32_t(y) - oy[i];
    // The sign tests must come before the unsigned comparisons; cx and cy are negative left of or
    // above the circuit's rectangle.
    if (!d[i].on || cx < 0 || cy < 0 || uint32_t(cx) >= d[i].w || uint32_t(cy) >= d[i].h) {
      std::memcpy(out, bg, 3);
      return;
    }
    AddressTable t;
    // fbp counts pages and the table takes blocks, 32 to a page.
    t.set(d[i].psm, d[i].fbp * 32, d[i].fbw);
    const uint32_t v = mem.read(d[i].psm, t.unit(d[i].dbx + uint32_t(cx), d[i].dby + uint32_t(cy)));
    const bool sixteen = d[i].psm == PSMCT16 || d[i].psm == PSMCT16S;
    for (int k = 0; k < 3; ++k) out[k] = sixteen ? uint8_t(((v >> (5 * k)) & 31) << 3) : uint8_t(v >> (8 * k));
  };
  std::vector<uint8_t> pic(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* o = &pic[(size_t(y) * width + x) * 3];
      uint8_t p1[3], p2[3];
      // A lone circuit is copied unblended. The one-circuit cases pass alp 0, which would erase
      // circuit 1 if the blend were applied.
      if (!(d[0].on && d[1].on)) {
        pixel(d[0].on ? 0 : 1, x, y, o);
        continue;
      }
      pixel(0, x, y, p1);
      // SLBG replaces only circuit 2's colour; its rectangle still counts towards the picture
      // size.
      if (slbg) std::memcpy(p2, bg, 3);
      else pixel(1, x, y, p2);
      // The weights sum to 256, so the result stays within 255. With alp 0x60, values 200 and 100
      // give (200 * 96 + 100 * 160) >> 8 = 137.
      for (int k = 0; k < 3; ++k) o[k] = uint8_t((p1[k] * alp + p2[k] * (256 - alp)) >> 8);
    }
  return pic;
}

TEST(GsReadOut, MatchesThePixelByPixelModel) {
  struct Case {
    const char* name;
    Display d[2];
    uint32_t alp;
    bool slbg;
  };
  const Case cases[] = {
      {"one 32-bit circuit", {{true, 0, 10, PSMCT32, 0, 0, 636, 50, 3, 640, 448}, {}}, 0, false},
      {"one 16-bit circuit, offset in its buffer", {{true, 40, 13, PSMCT16S, 24, 17, 636, 50, 3, 600, 300}, {}}, 0, false},
      {"the second circuit alone, 24-bit", {{}, {true, 8, 4, PSMCT24, 5, 3, 100, 20, 0, 200, 150}}, 0, false},
      {"two circuits apart, merged", {{true, 0, 10, PSMCT32, 0, 0, 700, 60, 3, 320, 200}, {true, 40, 8, PSMCT16, 7, 9, 600, 40, 1, 256, 180}}, 0x60, false},
      {"two circuits, the background behind the first", {{true, 70, 5, PSMCT32, 3, 1, 620, 30, 3, 300, 120}, {true, 0, 6, PSMCT16S, 0, 0, 620, 30, 3, 300, 120}}, 0xC0, true},
  };
  // The fixed seed makes failures repeatable, and sharing the generator gives each case different
  // memory contents.
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    Gs g;
    g.setThreads(1);
    LocalMemory& mem = g.memory();
    for (size_t i = 0; i < kMemBytes; ++i) mem.bytes()[i] = uint8_t(rng());
    g.setPmode(uint64_t(c.d[0].on) | uint64_t(c.d[1].on) << 1 | 0x20 | uint64_t(c.slbg) << 7 | uint64_t(c.alp) << 8);
    g.setDispfb1(c.d[0].dispfb());
    g.setDisplay1(c.d[0].display());
    g.setDispfb2(c.d[1].dispfb());
    g.setDisplay2(c.d[1].display());
    g.privileged().bgcolor = 0x3C2A19;
    // The same colour as bgcolor, lowest byte first, in the picture's byte order.
    const uint8_t bg[3] = {0x19, 0x2A, 0x3C};
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> want = modelPicture(g.memory(), c.d, c.alp, c.slbg, bg, width, height);
    Picture pic;
    ASSERT_TRUE(g.readOut(pic)) << c.name;
    // Both sizes must match before the memcmp, which reads want.size() bytes from each buffer.
    ASSERT_EQ(pic.width(), width) << c.name;
    ASSERT_EQ(pic.height(), height) << c.name;
    EXPECT_EQ(0, std::memcmp(pic.rgb(), want.data(), want.size())) << c.name;
  }
}

}  // namespace
