// The GS model's drawing threads: thousands of random primitives under
// random drawing states, with buffers drawn into and then read as textures,
// a texture that is its own frame buffer, CLUT loads and uploads in between,
// give the same local memory and the same display read-out with 2 and 4
// threads as with one.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gs_test_util.h"
#include "hw/gs.h"

namespace {

using namespace gs;
using namespace gstest;

// One step of a recorded session: a register write, or an upload.
struct Step {
  uint32_t address;  // kUpload: an upload of data to the texture at page 80
  uint64_t value;
  std::vector<uint8_t> data;
};
constexpr uint32_t kUpload = 0x1000;

// Memory: frame A (32-bit, 256 x 256) at page 0, frame B (16-bit) at page
// 32, the depth buffer at page 48, a 64 x 64 texture at page 80, an 8-bit
// 64 x 64 texture at page 84 and two CLUTs for it at pages 86 and 87.
std::vector<Step> randomSession(uint32_t seed, int primitives) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto chance = [&](uint32_t percent) { return pick(100) < percent; };
  auto unit = [&] { return std::uniform_real_distribution<float>(-0.25f, 1.25f)(rng); };
  std::vector<Step> s;
  auto reg = [&](uint32_t a, uint64_t v) { s.push_back({a, v, {}}); };
  auto upload = [&](uint32_t bp, uint32_t psm, uint32_t bytes) {
    reg(BITBLTBUF, bitbltDst(bp, 1, psm));
    reg(TRXPOS, trxpos(0, 0, 0, 0));
    reg(TRXREG, trxreg(64, psm == PSMT8 ? 64 : 64));
    reg(TRXDIR, 0);
    Step up{kUpload, 0, std::vector<uint8_t>((bytes + 15) / 16 * 16)};
    for (uint8_t& b : up.data) b = uint8_t(rng());
    s.push_back(up);
  };
  reg(PRMODECONT, 1);
  reg(XYOFFSET_1, 0);
  reg(XYOFFSET_2, 0);
  upload(80 * 32, PSMCT32, 64 * 64 * 4);
  upload(84 * 32, PSMT8, 64 * 64);
  // Two CLUTs, at pages 86 and 87.
  for (const uint32_t page : {86u, 87u}) {
    reg(BITBLTBUF, bitbltDst(page * 32, 1, PSMCT32));
    reg(TRXPOS, 0);
    reg(TRXREG, trxreg(16, 16));
    reg(TRXDIR, 0);
    Step clut{kUpload, 0, std::vector<uint8_t>(16 * 16 * 4)};
    for (uint8_t& b : clut.data) b = uint8_t(rng());
    s.push_back(clut);
  }

  for (int n = 0; n < primitives;) {
    if (n == 0 || chance(8)) {
      // A new drawing state for context 1.
      const bool a = chance(60);
      const uint32_t fpsm = a ? PSMCT32 : (chance(50) ? PSMCT16 : PSMCT16S);
      reg(FRAME_1, frame(a ? 0 : 32, 4, fpsm, chance(10) ? 0x00FF00F8u : 0));
      const uint32_t y0 = pick(200), x0 = pick(200);
      reg(SCISSOR_1, scissor(x0, x0 + pick(256 - x0), y0, y0 + pick(256 - y0)));
      reg(ZBUF_1, zbuf(48, chance(50) ? PSMZ32 : PSMZ24, chance(40)));
      const uint64_t zte = chance(60) ? 1 : 0;
      reg(TEST_1, uint64_t(chance(30)) | uint64_t(pick(8)) << 1 | uint64_t(pick(256)) << 4 |
                      uint64_t(pick(4)) << 12 | zte << 16 | (zte ? uint64_t(1 + pick(3)) : 0) << 17);
      reg(ALPHA_1, uint64_t(pick(3)) | uint64_t(pick(3)) << 2 | uint64_t(pick(3)) << 4 | uint64_t(pick(3)) << 6 |
                       uint64_t(pick(256)) << 32);
      reg(DTHE, chance(30));
      reg(DIMX, uint64_t(rng()) << 32 | rng());
      reg(COLCLAMP, chance(80));
      reg(PABE, chance(20));
      reg(FOGCOL, rng() & 0xFFFFFF);
      reg(TEXA, uint64_t(pick(256)) | uint64_t(chance(50)) << 15 | uint64_t(pick(256)) << 32);
      // Textures: the uploaded ones, or frame A or B (drawn into meanwhile,
      // or the frame being drawn).
      switch (pick(4)) {
        case 0: reg(TEX0_1, tex0(80 * 32, 1, PSMCT32, 6, 6, chance(50), pick(2))); break;
        case 1: reg(TEX0_1, tex0(84 * 32, 1, PSMT8, 6, 6, chance(50), pick(2), (86 + pick(2)) * 32, 1)); break;
        case 2: reg(TEX0_1, tex0(0, 4, PSMCT32, 8, 8, chance(50), pick(2))); break;
        default: reg(TEX0_1, tex0(32 * 32, 4, PSMCT16, 8, 8, chance(50), pick(2))); break;
      }
      reg(TEX1_1, uint64_t(chance(30)) | uint64_t(pick(2)) << 5 | uint64_t(pick(2)) << 6 |
                      uint64_t(pick(4)) << 19 | uint64_t(pick(4096)) << 32);
      reg(CLAMP_1, uint64_t(pick(2)) | uint64_t(pick(2)) << 2);
    }
    if (chance(1)) upload(80 * 32, PSMCT32, 64 * 64 * 4);
    const uint32_t type = 1 + pick(6);
    reg(PRIM, type | uint64_t(chance(50)) << 3 | uint64_t(chance(50)) << 4 | uint64_t(chance(20)) << 5 |
                  uint64_t(chance(40)) << 6);
    // Mostly small primitives about a centre, some as large as the frame.
    const bool large = chance(5);
    const int32_t cx = int32_t(pick(300)) - 20, cy = int32_t(pick(300)) - 20, r = large ? 300 : 24;
    const int vertices = type <= 2 || type == 6 ? 2 + int(pick(3)) : 3 + int(pick(4));
    for (int i = 0; i < vertices; ++i) {
      reg(RGBAQ, rgbaq(pick(256), pick(256), pick(256), pick(256), 0.5f + 1.5f * float(pick(1000)) / 1000.0f));
      reg(ST, st(unit(), unit()));
      reg(FOG, uint64_t(pick(256)) << 56);
      const int32_t x = std::max(0, (cx + int32_t(pick(2 * r)) - r) * 16 + int32_t(pick(16)));
      const int32_t y = std::max(0, (cy + int32_t(pick(2 * r)) - r) * 16 + int32_t(pick(16)));
      reg(chance(50) ? XYZ2 : XYZF2, uint64_t(x) | uint64_t(y) << 16 | uint64_t(pick(1u << 24)) << 32);
    }
    n += vertices;
  }
  return s;
}

void replay(Gs& g, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.address == kUpload)
      g.writeImage(s.data.data(), s.data.size() / 16);
    else
      g.writeRegister(s.address, s.value);
  }
}

// Local memory after a session, then the display read-out (frame B) after
// more drawing.
struct Outcome {
  std::vector<uint8_t> memory;
  std::vector<uint8_t> picture;
};

Outcome run(unsigned threads, uint32_t seed) {
  Gs g;
  g.setThreads(threads);
  replay(g, randomSession(seed, 4000));
  Outcome o;
  // memory() waits for the bands.
  o.memory.assign(g.memory().bytes(), g.memory().bytes() + kMemBytes);
  replay(g, randomSession(seed + 100, 300));
  g.setDispfb1(32 | 4 << 9 | PSMCT16 << 15);
  g.setDisplay1(uint64_t(255) << 32 | uint64_t(255) << 44);
  g.setPmode(1);
  Picture pic;
  if (g.readOut(pic)) o.picture.assign(pic.rgb(), pic.rgb() + size_t(pic.width()) * pic.height() * 3);
  return o;
}

TEST(GsBands, LocalMemoryAndTheDisplayDoNotDependOnTheThreadCount) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    const Outcome want = run(1, seed);
    ASSERT_EQ(want.picture.size(), 256u * 256 * 3);
    for (const unsigned threads : {2u, 4u}) {
      const Outcome got = run(threads, seed);
      EXPECT_TRUE(want.memory == got.memory) << "seed " << seed << ", " << threads << " threads";
      EXPECT_TRUE(want.picture == got.picture) << "seed " << seed << ", " << threads << " threads";
    }
  }
}

// Scenes where one band needs rows another band draws: a buffer drawn and
// then read upside down as a texture, a buffer read as a texture and then
// cleared, a buffer read while it is drawn, and one buffer drawn under two
// mappings, also when the same state draws on after a wait for the bands;
// uploads and CLUT loads that meet what the bands have still to draw, and
// textures read after such an upload, from inside it or across it.
// The rows of one band are made heavy so that the bands drift apart.
void target(Gs& g, uint32_t fbp, uint32_t psm, uint32_t y0 = 0, uint32_t y1 = 255) {
  g.writeRegister(FRAME_1, frame(fbp, 4, psm));
  g.writeRegister(SCISSOR_1, scissor(0, 255, y0, y1));
}
void texture(Gs& g, uint32_t fbp, uint32_t psm) {
  g.writeRegister(TEX0_1, tex0(fbp * 32, 4, psm, 8, 8, 1, 1));
  g.writeRegister(TEX1_1, 0);
}
void sprite(Gs& g, uint64_t prim, uint32_t colour, double y0, double y1, float t0 = 0, float t1 = 1) {
  g.writeRegister(PRIM, prim);
  g.writeRegister(RGBAQ, rgbaq(colour & 255, colour >> 8 & 255, colour >> 16 & 255, 0x80));
  g.writeRegister(ST, st(0, t0));
  g.writeRegister(XYZ2, xyz(0, y0, 0));
  g.writeRegister(ST, st(1, t1));
  g.writeRegister(XYZ2, xyz(256, y1, 0));
}
void heavy(Gs& g, int n, double y0, double y1) {
  g.writeRegister(ALPHA_1, 1 | 2 << 2 | 2 << 4 | uint64_t(0x40) << 32);
  for (int i = 0; i < n; ++i) sprite(g, 0x46, uint32_t(i * 0x050301), y0, y1);
}

// A 64x64 texture uploaded at block 80*32, then heavy rows drawn and a
// sprite reading it, so that bands are still reading it afterwards; its texels.
std::vector<uint8_t> drawFromATexture(Gs& g) {
  std::vector<uint8_t> texels(64 * 64 * 4);
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * 13);
  upload(g, PSMCT32, 80 * 32, 1, 0, 0, 64, 64, texels);
  target(g, 0, PSMCT32);
  heavy(g, 60, 0, 32);
  g.writeRegister(TEX0_1, tex0(80 * 32, 1, PSMCT32, 6, 6, 1, 1));
  sprite(g, 0x16, 0x808080, 224, 256);
  return texels;
}

// n bytes that differ from one pixel to the next.
std::vector<uint8_t> pattern(size_t n, uint32_t k) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * k + 3 * k);
  return out;
}

// The drawing threads and the registers every band scene starts from.
void startScene(Gs& g, unsigned threads) {
  g.setThreads(threads);
  g.writeRegister(PRMODECONT, 1);
  g.writeRegister(TEST_1, 0x30000);
  g.writeRegister(ZBUF_1, zbuf(48, PSMZ32, true));
  g.writeRegister(COLCLAMP, 1);
}

TEST(GsBands, RowsReadAcrossBandsSeeTheSingleThreadedOrder) {
  struct Case {
    const char* name;
    void (*scene)(Gs&);
  };
  const Case cases[] = {
      {"drawn, then read upside down",
       [](Gs& g) {
         target(g, 0, PSMCT32);
         heavy(g, 60, 0, 32);
         target(g, 32, PSMCT16);
         texture(g, 0, PSMCT32);
         sprite(g, 0x16, 0x808080, 0, 256, 1, 0);
       }},
      {"drawn on after a wait for the bands, then read upside down",
       [](Gs& g) {
         target(g, 0, PSMCT32);
         heavy(g, 1, 0, 32);
         EXPECT_EQ(g.csr(), 0u);
         // More sprites of the same primitive: no register that changes the state.
         for (int i = 0; i < 60; ++i) {
           g.writeRegister(RGBAQ, rgbaq(i, i * 3, i * 5, 0x80));
           g.writeRegister(XYZ2, xyz(0, 0, 0));
           g.writeRegister(XYZ2, xyz(256, 32, 0));
         }
         target(g, 32, PSMCT16);
         texture(g, 0, PSMCT32);
         sprite(g, 0x16, 0x808080, 0, 256, 1, 0);
       }},
      {"read, then cleared",
       [](Gs& g) {
         target(g, 0, PSMCT32);
         heavy(g, 3, 0, 256);
         target(g, 32, PSMCT16);
         texture(g, 0, PSMCT32);
         heavy(g, 1, 0, 256);
         for (int i = 0; i < 60; ++i) sprite(g, 0x56, 0x808080, 0, 32, 7.0f / 8, 1);
         target(g, 0, PSMCT32);
         sprite(g, 6, 0x123456, 0, 256);
       }},
      {"read while drawn",
       [](Gs& g) {
         target(g, 0, PSMCT32);
         sprite(g, 6, 0x2040C0, 0, 128);
         sprite(g, 6, 0xC04020, 128, 256);
         texture(g, 0, PSMCT32);
         sprite(g, 0x16, 0x604080, 0, 256, 1, 0);
       }},
      {"a CLUT loaded from where the bands draw",
       [](Gs& g) {
         std::vector<uint8_t> indices(64 * 64);
         for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i * 7);
         upload(g, PSMT8, 84 * 32, 1, 0, 0, 64, 64, indices);
         target(g, 0, PSMCT32);
         heavy(g, 60, 0, 32);
         target(g, 32, PSMCT16);
         g.writeRegister(TEX0_1, tex0(84 * 32, 1, PSMT8, 6, 6, 1, 1, 0, 1));
         sprite(g, 0x16, 0x808080, 224, 256);
       }},
      {"a texture uploaded while the bands read it",
       [](Gs& g) {
         std::vector<uint8_t> texels = drawFromATexture(g);
         for (uint8_t& t : texels) t ^= 0xFF;
         upload(g, PSMCT32, 80 * 32, 1, 0, 0, 64, 64, texels);
         sprite(g, 0x16, 0x808080, 192, 224);
       }},
      {"a texture uploaded a quadword at a time, drawn from in between",
       [](Gs& g) {
         drawFromATexture(g);
         // 24-bit pixels: pixels split across quadwords; the top bytes stay.
         g.writeRegister(BITBLTBUF, bitbltDst(80 * 32, 1, PSMCT24));
         g.writeRegister(TRXPOS, trxpos(0, 0, 0, 0));
         g.writeRegister(TRXREG, trxreg(64, 64));
         g.writeRegister(TRXDIR, 0);
         std::vector<uint8_t> data(64 * 64 * 3);
         for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
         for (size_t q = 0; q < data.size() / 16; ++q) {
           g.writeImage(data.data() + q * 16, 1);
           if (q == 100) sprite(g, 0x16, 0x808080, 192, 224);
         }
         // Over most bands: a thread that drew the sprite above must not
         // take the rows it decoded then.
         sprite(g, 0x16, 0x808080, 0, 192);
       }},
      {"a CLUT loaded from an upload that waits for the bands",
       [](Gs& g) {
         std::vector<uint8_t> indices(64 * 64);
         for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i * 7);
         upload(g, PSMT8, 84 * 32, 1, 0, 0, 64, 64, indices);
         drawFromATexture(g);
         // A table inside the texture the bands still read.
         std::vector<uint8_t> clut(16 * 16 * 4);
         for (size_t i = 0; i < clut.size(); ++i) clut[i] = uint8_t(i * 3 + 1);
         upload(g, PSMCT32, 80 * 32 + 8, 1, 0, 0, 16, 16, clut);
         g.writeRegister(TEX0_1, tex0(84 * 32, 1, PSMT8, 6, 6, 1, 1, 80 * 32 + 8, 1));
         sprite(g, 0x16, 0x808080, 192, 224);
       }},
      {"an upload beside the bands' texture over part of one that waits for them",
       [](Gs& g) {
         drawFromATexture(g);
         // 64 x 128 from the texture on (pages 80-83), then 64 x 64 over its
         // pages 82-83, which no pending primitive reads.
         std::vector<uint8_t> first(64 * 128 * 4), second(64 * 64 * 4);
         for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i * 11);
         for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t(i * 5 + 2);
         upload(g, PSMCT32, 80 * 32, 1, 0, 0, 64, 128, first);
         upload(g, PSMCT32, 82 * 32, 1, 0, 0, 64, 64, second);
       }},
      {"an upload over a texture read before a state that waits for the bands",
       [](Gs& g) {
         std::vector<uint8_t> texels(64 * 64 * 4);
         for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * 13);
         upload(g, PSMCT32, 80 * 32, 1, 0, 0, 64, 64, texels);
         target(g, 0, PSMCT32);
         heavy(g, 60, 0, 32);
         g.writeRegister(TEX0_1, tex0(80 * 32, 1, PSMCT32, 6, 6, 1, 1));
         sprite(g, 0x16, 0x808080, 0, 32);
         target(g, 32, PSMCT16);
         texture(g, 0, PSMCT32);
         sprite(g, 0x16, 0x808080, 0, 256, 1, 0);
         for (uint8_t& t : texels) t ^= 0xFF;
         upload(g, PSMCT32, 80 * 32, 1, 0, 0, 64, 64, texels);
       }},
      {"an upload over rows the bands draw, and one beside them",
       [](Gs& g) {
         target(g, 0, PSMCT32);
         heavy(g, 60, 0, 32);
         sprite(g, 6, 0x2040C0, 224, 256);
         std::vector<uint8_t> pixels(64 * 32 * 4);
         for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 5);
         upload(g, PSMCT32, 0, 4, 0, 224, 64, 32, pixels);
         upload(g, PSMCT32, 80 * 32, 1, 0, 0, 64, 32, pixels);
         heavy(g, 1, 200, 256);
       }},
      {"one texture slot uploaded again and again, read between the uploads",
       [](Gs& g) {
         target(g, 0, PSMCT32);
         g.writeRegister(TEX0_1, tex0(80 * 32, 1, PSMCT32, 6, 6, 1, 1));
         std::vector<uint8_t> texels(64 * 64 * 4);
         for (int k = 0; k < 6; ++k) {
           for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * (2 * k + 3) + k);
           upload(g, PSMCT32, 80 * 32, 1, 0, 0, 64, 64, texels);
           heavy(g, 20, 32.0 * k, 32.0 * k + 32);
           sprite(g, 0x16, 0x808080, 224 - 32.0 * k, 256 - 32.0 * k);
         }
       }},
      {"an 8-bit and a 4-bit texture uploaded again while the bands read them",
       [](Gs& g) {
         std::vector<uint8_t> clut(16 * 16 * 4), indices(64 * 64);
         for (size_t i = 0; i < clut.size(); ++i) clut[i] = uint8_t(i * 3 + 1);
         upload(g, PSMCT32, 86 * 32, 1, 0, 0, 16, 16, clut);
         target(g, 0, PSMCT32);
         for (int k = 0; k < 3; ++k) {
           for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i * 7 + 40 * k);
           upload(g, PSMT8, 84 * 32, 1, 0, 0, 64, 64, indices);
           upload(g, PSMT4, 88 * 32, 2, 0, 0, 64, 64, std::vector<uint8_t>(indices.begin(), indices.begin() + 64 * 32));
           heavy(g, 20, 0, 32);
           g.writeRegister(TEX0_1, tex0(84 * 32, 1, PSMT8, 6, 6, 1, 1, 86 * 32, 1));
           sprite(g, 0x16, 0x808080, 224 - 64.0 * k, 256 - 64.0 * k);
           g.writeRegister(TEX0_1, tex0(88 * 32, 2, PSMT4, 6, 6, 1, 1, 86 * 32, 1));
           sprite(g, 0x16, 0x808080, 192 - 64.0 * k, 224 - 64.0 * k);
         }
       }},
      {"an uploaded texture read, drawn into and read again",
       [](Gs& g) {
         std::vector<uint8_t> texels = drawFromATexture(g);
         for (uint8_t& t : texels) t ^= 0x5A;
         upload(g, PSMCT32, 80 * 32, 1, 0, 0, 64, 64, texels);
         sprite(g, 0x16, 0x808080, 192, 224);
         g.writeRegister(FRAME_1, frame(80, 1, PSMCT32));
         g.writeRegister(SCISSOR_1, scissor(0, 63, 16, 47));
         sprite(g, 6, 0x30A050, 0, 64);
         target(g, 0, PSMCT32);
         g.writeRegister(TEX0_1, tex0(80 * 32, 1, PSMCT32, 6, 6, 1, 1));
         sprite(g, 0x16, 0x808080, 160, 192);
       }},
      {"textures inside and across an upload that waits for the bands",
       [](Gs& g) {
         drawFromATexture(g);
         std::vector<uint8_t> pixels(64 * 128 * 4);
         // Each page's bytes differ from the others'.
         for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 11 + i / 8192 * 37);
         upload(g, PSMCT32, 80 * 32, 1, 0, 0, 64, 128, pixels);
         g.writeRegister(TEX0_1, tex0(82 * 32, 1, PSMCT32, 6, 6, 1, 1));
         sprite(g, 0x16, 0x808080, 192, 224);
         g.writeRegister(TEX0_1, tex0(83 * 32, 1, PSMCT32, 6, 6, 1, 1));
         sprite(g, 0x16, 0x808080, 160, 192);
         g.writeRegister(TEX0_1, tex0(81 * 32, 1, PSMCT32, 5, 5, 1, 1));
         sprite(g, 0x16, 0x808080, 128, 160);
       }},
      // Uploads that store only part of their range (24-bit pixels keep
      // their top bytes), read as 32-bit textures so that those bytes show.
      {"part of a texture uploaded over a copied upload the bands have still to store",
       [](Gs& g) {
         std::vector<uint8_t> texels = drawFromATexture(g);
         for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * 3 + 0x41);
         upload(g, PSMCT32, 80 * 32, 1, 0, 0, 64, 64, texels);
         upload(g, PSMCT24, 80 * 32, 1, 0, 0, 8, 8, pattern(8 * 8 * 3, 7));
         g.writeRegister(TEX0_1, tex0(80 * 32, 1, PSMCT32, 3, 3, 1, 1));
         sprite(g, 0x16, 0x808080, 192, 224);
         upload(g, PSMCT24, 80 * 32, 1, 2, 2, 2, 2, pattern(2 * 2 * 3, 11));
         sprite(g, 0x16, 0x808080, 160, 192);
         g.writeRegister(TEX0_1, tex0(80 * 32, 1, PSMCT32, 6, 6, 1, 1));
         sprite(g, 0x16, 0x808080, 128, 160);
       }},
      {"part of a texture uploaded while the bands read it",
       [](Gs& g) {
         drawFromATexture(g);
         upload(g, PSMCT24, 80 * 32, 1, 0, 0, 8, 8, pattern(8 * 8 * 3, 5));
         g.writeRegister(TEX0_1, tex0(80 * 32, 1, PSMCT32, 3, 3, 1, 1));
         sprite(g, 0x16, 0x808080, 192, 224);
       }},
      {"part of a texture uploaded while the bands draw into it",
       [](Gs& g) {
         drawFromATexture(g);
         g.writeRegister(FRAME_1, frame(80, 1, PSMCT32));
         g.writeRegister(SCISSOR_1, scissor(0, 63, 0, 63));
         heavy(g, 30, 0, 64);
         target(g, 0, PSMCT32);
         upload(g, PSMCT24, 80 * 32, 1, 0, 0, 8, 8, pattern(8 * 8 * 3, 9));
         g.writeRegister(TEX0_1, tex0(80 * 32, 1, PSMCT32, 3, 3, 1, 1));
         sprite(g, 0x16, 0x808080, 192, 224);
       }},
      {"one buffer under two mappings",
       [](Gs& g) {
         target(g, 0, PSMCT32);
         heavy(g, 60, 0, 32);
         target(g, 0, PSMCT16, 0, 255);
         sprite(g, 6, 0x00FF00, 0, 256);
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> want;
    for (const unsigned threads : {1u, 2u, 4u}) {
      Gs g;
      startScene(g, threads);
      c.scene(g);
      const uint8_t* m = g.memory().bytes();
      if (threads == 1)
        want.assign(m, m + kMemBytes);
      else
        EXPECT_EQ(0, std::memcmp(want.data(), m, kMemBytes)) << c.name << ", " << threads << " threads";
    }
  }
}

// A textured sprite over x0..x1, y0..y1 (pixels) with coordinates s0..s1,
// t0..t1, and a textured triangle.
void texturedSprite(Gs& g, double x0, double y0, double x1, double y1, float s0, float t0, float s1, float t1) {
  g.writeRegister(PRIM, 0x16);
  g.writeRegister(RGBAQ, rgbaq(0x80, 0x80, 0x80, 0x80));
  g.writeRegister(ST, st(s0, t0));
  g.writeRegister(XYZ2, xyz(x0, y0, 0));
  g.writeRegister(ST, st(s1, t1));
  g.writeRegister(XYZ2, xyz(x1, y1, 0));
}
void texturedTriangle(Gs& g, const double (*xy)[2], const float (*uv)[2]) {
  g.writeRegister(PRIM, 0x13);
  for (int i = 0; i < 3; ++i) {
    g.writeRegister(RGBAQ, rgbaq(0x80, 0x80, 0x80, 0x80));
    g.writeRegister(ST, st(uv[i][0], uv[i][1]));
    g.writeRegister(XYZ2, xyz(xy[i][0], xy[i][1], 0));
  }
}
// Frame A (page 0, 32-bit 256 x 256) drawn heavily over rows y0..y1 and
// columns x0..x1 (its scissor), so that the bands are still drawing there.
void drawnHeavily(Gs& g, uint32_t y0, uint32_t y1, uint32_t x0 = 0, uint32_t x1 = 255) {
  g.writeRegister(FRAME_1, frame(0, 4, PSMCT32));
  g.writeRegister(SCISSOR_1, scissor(x0, x1, y0, y1));
  heavy(g, 60, y0, y1 + 1);
}
// Frame A read as a texture (bilinear, wrap as given) into frame B.
void readFrameA(Gs& g, uint64_t clamp) {
  target(g, 32, PSMCT16);
  g.writeRegister(TEX0_1, tex0(0, 4, PSMCT32, 8, 8, 1, 1));
  g.writeRegister(TEX1_1, 0x60);
  g.writeRegister(CLAMP_1, clamp);
}

// Rows 0-31 of frame A drawn, then a triangle reading it whose third
// corner's t is the given one.
void triangleAfterRowsDrawn(Gs& g, float t) {
  drawnHeavily(g, 0, 31);
  readFrameA(g, 5);
  const double xy[3][2] = {{0, 200}, {256, 210}, {100, 256}};
  const float uv[3][2] = {{0, 0.5f}, {1, 0.6f}, {0.4f, t}};
  texturedTriangle(g, xy, uv);
}

// Rows y0..y1 of a 128 x 128 32-bit buffer at page 48 drawn, then a sprite
// reading the lower halves of frame A and of that buffer as its second level
// (taken at a fixed level of detail of 1).
void mipmappedAfterRowsDrawn(Gs& g, uint32_t y0, uint32_t y1) {
  g.writeRegister(FRAME_1, frame(48, 2, PSMCT32));
  g.writeRegister(SCISSOR_1, scissor(0, 127, y0, y1));
  heavy(g, 60, y0, y1 + 1);
  readFrameA(g, 5);
  g.writeRegister(TEX1_1, 1 | 1 << 2 | 1 << 5 | 4 << 6 | uint64_t(16) << 32);
  g.writeRegister(MIPTBP1_1, 48 * 32 | 2 << 14);
  texturedSprite(g, 0, 224, 256, 256, 0.5f, 0.5f, 1, 1);
}

// A primitive waits for the primitives before it only where the texels its
// coordinates reach meet what they draw, and a state waits for pending
// primitives only where it draws over texels they read; the bytes are those
// of one thread either way. Read into frame B's last rows, drawn last by
// the threads, so that a read that does not wait would see rows half drawn.
TEST(GsBands, TextureReadsWaitOnlyWhereTheirTexelsMeetPendingDrawing) {
  constexpr uint64_t kClamp = 5, kRepeat = 0;
  struct Case {
    const char* name;
    uint64_t fences;  // with more than one thread
    void (*scene)(Gs&);
  };
  const Case cases[] = {
      {"a sprite reading rows below those drawn", 0,
       [](Gs& g) {
         drawnHeavily(g, 0, 31);
         readFrameA(g, kClamp);
         texturedSprite(g, 0, 224, 256, 256, 0, 0.5f, 1, 1);
       }},
      {"a sprite reading rows that are drawn", 1,
       [](Gs& g) {
         drawnHeavily(g, 0, 31);
         readFrameA(g, kClamp);
         texturedSprite(g, 0, 224, 256, 256, 0, 0, 1, 0.25f);
       }},
      {"a sprite reading the first rows again from below, the texture repeated", 1,
       [](Gs& g) {
         drawnHeavily(g, 0, 31);
         readFrameA(g, kRepeat);
         texturedSprite(g, 0, 224, 256, 256, 0, 0.9f, 1, 1.1f);
       }},
      {"a sprite reading columns beside those drawn", 0,
       [](Gs& g) {
         drawnHeavily(g, 0, 31, 0, 63);
         readFrameA(g, kClamp);
         texturedSprite(g, 0, 224, 256, 256, 0.5f, 0, 0.75f, 0.125f);
       }},
      {"a sprite reading columns that are drawn", 1,
       [](Gs& g) {
         drawnHeavily(g, 0, 31, 0, 63);
         readFrameA(g, kClamp);
         texturedSprite(g, 0, 224, 256, 256, 0.125f, 0, 0.375f, 0.125f);
       }},
      {"a triangle reading rows below those drawn", 0,
       [](Gs& g) { triangleAfterRowsDrawn(g, 1); }},
      {"a triangle reading rows that are drawn", 1,
       [](Gs& g) { triangleAfterRowsDrawn(g, 0.1f); }},
      {"a mipmapped sprite whose second level lies beside rows drawn", 0,
       [](Gs& g) { mipmappedAfterRowsDrawn(g, 0, 31); }},
      {"a mipmapped sprite whose second level lies in rows drawn", 1,
       [](Gs& g) { mipmappedAfterRowsDrawn(g, 64, 127); }},
      {"rows drawn over above those a sprite reads", 0,
       [](Gs& g) {
         target(g, 32, PSMCT16);
         heavy(g, 60, 224, 256);
         readFrameA(g, kClamp);
         texturedSprite(g, 0, 224, 256, 256, 0, 0.5f, 1, 1);
         drawnHeavily(g, 0, 31);
       }},
      {"rows drawn over that a sprite reads", 1,
       [](Gs& g) {
         target(g, 32, PSMCT16);
         heavy(g, 60, 224, 256);
         readFrameA(g, kClamp);
         texturedSprite(g, 0, 224, 256, 256, 0, 0.5f, 1, 1);
         drawnHeavily(g, 192, 223);
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> want;
    for (const unsigned threads : {1u, 2u, 4u}) {
      Gs g;
      startScene(g, threads);
      // Frame A's pixels differ from one another.
      upload(g, PSMCT32, 0, 4, 0, 0, 256, 256, pattern(256 * 256 * 4, 7));
      c.scene(g);
      const uint64_t fences = g.fences();
      const uint8_t* m = g.memory().bytes();
      if (threads == 1) {
        want.assign(m, m + kMemBytes);
        continue;
      }
      EXPECT_EQ(c.fences, fences) << c.name << ", " << threads << " threads";
      EXPECT_EQ(0, std::memcmp(want.data(), m, kMemBytes)) << c.name << ", " << threads << " threads";
    }
  }
}

// A local-to-host transfer reads what was drawn before it.
TEST(GsBands, ReadBackWaitsForTheBands) {
  Gs g;
  g.setThreads(4);
  g.writeRegister(FRAME_1, frame(0, 4, PSMCT32));
  g.writeRegister(SCISSOR_1, scissor(0, 255, 0, 255));
  g.writeRegister(TEST_1, 0x30000);
  g.writeRegister(ZBUF_1, zbuf(48, PSMZ32, true));
  g.writeRegister(PRMODECONT, 1);
  for (int i = 0; i < 200; ++i) {
    g.writeRegister(PRIM, 6);
    g.writeRegister(RGBAQ, rgbaq(i, 1, 2, 3));
    g.writeRegister(XYZ2, xyz(0, 0, 0));
    g.writeRegister(XYZ2, xyz(256, 256, 0));
  }
  const std::vector<uint8_t> last = download(g, PSMCT32, 0, 4, 0, 0, 256, 256);
  for (size_t i = 0; i < last.size(); i += 4) ASSERT_EQ(last[i], 199) << i / 4;
}

// The processors each drawing thread of this process may run on, by its
// band number.
std::vector<std::vector<int>> bandProcessors() {
  std::vector<std::vector<int>> out;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return out;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    unsigned band = 0;
    if (std::sscanf(name.c_str(), "gs band %u", &band) != 1) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(pid_t(std::atoi(e->d_name)), sizeof set, &set) != 0) continue;
    if (out.size() <= band) out.resize(band + 1);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) out[band].push_back(c);
  }
  closedir(tasks);
  return out;
}

// With no more processors than drawing threads, each thread keeps to one
// processor, the threads spread over all of them; with more, the host
// places them anywhere the process may run.
TEST(GsBands, DrawingThreadsSpreadOverTheProcessorsTheProcessMayUse) {
  cpu_set_t mine;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof mine, &mine));
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) allowed.push_back(c);
  if (allowed.size() < 2) GTEST_SKIP() << "one processor";
  struct Case {
    size_t processors;
    unsigned threads;
    std::vector<std::vector<int>> want;  // by band, as indexes into the processors
  };
  std::vector<Case> cases = {
      {2, 2, {{0}, {1}}},
      {2, 4, {{0}, {1}, {0}, {1}}},
  };
  if (allowed.size() >= 3) cases.push_back({3, 2, {{0, 1, 2}, {0, 1, 2}}});
  for (const Case& c : cases) {
    std::vector<std::vector<int>> seen;
    // On a thread of its own, so that only it keeps to those processors.
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < c.processors; ++i) CPU_SET(allowed[i], &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) return;
      Gs g;
      g.setThreads(c.threads);
      g.writeRegister(PRMODECONT, 1);
      g.writeRegister(TEST_1, 0x30000);
      target(g, 0, PSMCT32);
      sprite(g, 6, 0x00FF00, 0, 256);
      g.finishDrawing();
      seen = bandProcessors();
    }).join();
    std::vector<std::vector<int>> want;
    for (const std::vector<int>& band : c.want) {
      want.emplace_back();
      for (int i : band) want.back().push_back(allowed[size_t(i)]);
    }
    EXPECT_EQ(want, seen) << c.threads << " threads on " << c.processors << " processors";
  }
}

TEST(GsBands, ThreadCountFromTheEnvironment) {
  const char* saved = std::getenv("ZY_GS_THREADS");
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* value;
    unsigned want;  // 0: the default
  };
  const Case cases[] = {{"1", 1}, {"3", 3}, {"", 0}, {"0", 0}, {"two", 0}, {"2x", 0}, {"65", 0}};
  unsetenv("ZY_GS_THREADS");
  const unsigned fallback = Gs().threads();
  EXPECT_GE(fallback, 1u);
  EXPECT_LE(fallback, 4u);
  for (const Case& c : cases) {
    setenv("ZY_GS_THREADS", c.value, 1);
    EXPECT_EQ(Gs().threads(), c.want ? c.want : fallback) << "\"" << c.value << "\"";
  }
  if (saved)
    setenv("ZY_GS_THREADS", keep.c_str(), 1);
  else
    unsetenv("ZY_GS_THREADS");
}

}  // namespace
