/*
 * Draws the same shapes through a register-driven model of the GS and through OpenGL, then
 * compares the two frames within a tolerance in colour steps. The fixture-based tests usually
 * clear both pictures, write GS registers, set the GL state that means the same thing, draw, and
 * count the mismatches. A few checks read GS memory directly and compare it with literal values,
 * where GL has no counterpart or an exact number is known. GS registers and GL state outlive a
 * single draw, so the loops set again what the previous case changed and switch GL enables off
 * after use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gs_scene.h"
#include "gs_test_util.h"
#include "hw/gs.h"

// The sanitizer build's leak check: Mesa keeps a few allocations of its own
// until process exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libOSMesa.so\n"; }

namespace {

using namespace gs;
using namespace gstest;

using GsDraw = Scene;

// The TEST values are built as in AlphaTestFailureWritesOnlyWhatAfailAllows: 0x33001 is 1 | 3 <<
// 12 | 1 << 16 | 1 << 17, an alpha test that never passes with AFAIL 3 and a depth test that
// accepts everything. The failure action then selects what the clear touches: 1 writes colour and
// alpha, 2 depth, 3 colour without alpha. 0x30000 has the alpha test off, so everything is
// written.
TEST_F(GsDraw, ClearStripsUnderEachClearMask) {
  struct Case {
    uint64_t test;
    bool rgb, alpha, depth;
  };
  const Case cases[] = {{0x33001, true, false, false},
                        {0x32001, false, false, true},
                        {0x30000, true, true, true},
                        {0x31001, true, true, false}};
  for (const Case& c : cases) {
    clear(10, 20, 30, 0x11, 0x1234);
    g.writeRegister(TEST_1, c.test);
    // 42 is what alphaFor(1, 0) returns: A, B and C are 2 and D is 0, so (0 - 0) * FIX + Cs stores
    // the source colour unchanged although the sprites are blended.
    g.writeRegister(ALPHA_1, 42);
    // The buffer's strips: 32 pixels wide, blended sprites of the clear colour.
    g.writeRegister(PRIM, 0x46);
    g.writeRegister(RGBAQ, rgbaq(0x40, 0x50, 0x60, 0x70));
    // The strip count rounds up, so a width that is not a multiple of 32 still gets its last
    // columns covered.
    for (int i = 0; i < (W + 31) / 32; ++i) {
      g.writeRegister(XYZ2, xyz(32 * i, 0, 0x777, ox, oy));
      g.writeRegister(XYZ2, xyz(32 * (i + 1), H, 0x777, ox, oy));
    }
    const std::vector<uint8_t> f = gsFrame();
    // The Z buffer base is in pages and download takes blocks, hence the factor of 32. The result
    // has three bytes per pixel, of which the low two are enough to tell 0x777 from 0x1234.
    const std::vector<uint8_t> z = download(g, PSMZ24, kZbp * 32, W / 64, 0, 0, W, H);
    // The odd step moves the samples across the columns from row to row, so they do not keep
    // landing in the same place within a strip.
    for (int p = 0; p < W * H; p += 37) {
      EXPECT_EQ(f[p * 4], c.rgb ? 0x40 : 10) << std::hex << c.test;
      EXPECT_EQ(f[p * 4 + 2], c.rgb ? 0x60 : 30) << std::hex << c.test;
      EXPECT_EQ(f[p * 4 + 3], c.alpha ? 0x70 : 0x11) << std::hex << c.test;
      EXPECT_EQ(z[p * 3] | z[p * 3 + 1] << 8, c.depth ? 0x777 : 0x1234) << std::hex << c.test;
    }
  }
  // Against the reference: the whole buffer in the clear colour.
  clear(0x40, 0x50, 0x60, 0x70);
  expectMatch(0);
}

struct ShapeCase {
  const char* name;
  Kind kind;
  bool gouraud;
  std::vector<Vtx> v;
};

// The vertices have different colours, so a flat shape that takes its colour from the wrong vertex
// shows as a mismatch. The lists are read in the order the kind calls for: separate triangles take
// three at a time, lines two at a time, and a fan turns about its first vertex e.
std::vector<ShapeCase> shapes() {
  const Vtx a{10.25, 8.5, 100, 250, 10, 10, 0x80}, b{118.0, 20.75, 100, 10, 250, 10, 0x80},
      c{40.5, 90.0, 100, 10, 10, 250, 0x80}, d{100.0, 80.25, 100, 200, 200, 30, 0x80},
      e{64.0, 2.0, 100, 90, 30, 160, 0x80};
  return {
      {"flat triangle", kTriangle, false, {a, b, c}},
      {"gouraud triangle", kTriangle, true, {a, b, c}},
      {"two triangles sharing an edge", kTriangle, true, {a, b, c, b, d, c}},
      {"gouraud strip", kStrip, true, {a, b, c, d}},
      {"flat strip", kStrip, false, {a, b, c, d}},
      {"gouraud fan", kFan, true, {e, b, d, c, a}},
      {"flat fan", kFan, false, {e, b, d, c, a}},
      {"flat lines", kLine, false, {a, b, c, d, e, c}},
      {"gouraud lines", kLine, true, {a, d, b, c}},
      {"gouraud line strip", kLineStrip, true, {a, b, c, d, e}},
  };
}

TEST_F(GsDraw, FlatAndGouraudPrimitivesMatchTheReference) {
  for (const ShapeCase& s : shapes()) {
    clear(0, 0, 0, 0);
    // The positional fields are kind, gouraud, textured, fog, blend, modulate, context and
    // vertices. Context 0 draws with the _1 registers and context 1 with the _2 registers.
    Prim p{s.kind, false, false, false, false, false, 0, {}};
    p.gouraud = s.gouraud;
    p.v = s.v;
    draw(p);
    std::string first;
    EXPECT_EQ(mismatches(2, &first), 0) << s.name << " " << first;
  }
}

// A flat triangle takes the colour of its last vertex, here (200, 100, 50, 4), and nothing is
// interpolated. There is no rounding to allow for, so the tolerance is 0.
TEST_F(GsDraw, FlatInteriorsAreExact) {
  clear(0, 0, 0, 0);
  Prim p{kTriangle, false, false, false, false, false, 0, {}};
  p.v = {{5, 5, 1, 1, 2, 3, 4}, {120, 10, 1, 1, 2, 3, 4}, {60, 90, 1, 200, 100, 50, 4}};
  draw(p);
  expectMatch(0);
}

TEST_F(GsDraw, TopLeftRuleLeavesNoGapsOrOverlapsBetweenNeighbours) {
  // A blended, additive mesh: overlapping pixels would show as doubled values.
  clear(0, 0, 0, 0);
  // (Cs - 0) * FIX + Cd with FIX = 1.0: an overlap would add twice.
  g.writeRegister(ALPHA_1, uint64_t(0x80) << 32 | 0 | 2 << 2 | 2 << 4 | 1 << 6);
  // The fixed seed gives the same mesh on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<Vtx> grid;
  const int n = 5;
  Vtx pts[n + 1][n + 1];
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      // Inner columns move right by 0 to 63 sixteenths of a pixel, less than 4, so cells 24 wide
      // cannot turn over. The outer columns stay put, and the rows below do the same, which keeps
      // the outline an exact 120 x 90 rectangle that the final loop can check without a margin.
      double x = i * 24.0 + ((i > 0 && i < n) ? (rng() % 64) / 16.0 : 0);
      double y = j * 18.0 + ((j > 0 && j < n) ? (rng() % 64) / 16.0 : 0);
      pts[j][i] = {x, y, 1, 40, 40, 40, 0x80};
    }
  Prim p{kTriangle, false, false, false, false, false, 0, {}};
  p.blend = true;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      // Both triangles of a cell use the diagonal from its upper right to its lower left corner,
      // and neighbouring cells reuse the same points. The shared edges therefore have identical
      // end points, which the fill rule needs to give each pixel to one side.
      p.v.insert(p.v.end(), {pts[j][i], pts[j][i + 1], pts[j + 1][i]});
      p.v.insert(p.v.end(), {pts[j][i + 1], pts[j + 1][i + 1], pts[j + 1][i]});
    }
  // Only the GS model draws here, because the expected picture is known without a reference: a
  // pixel hit once holds 40, a gap leaves 0 and an overlap gives 80.
  drawGs(p);
  const std::vector<uint8_t> f = gsFrame();
  for (int y = 0; y < n * 18; ++y)
    for (int x = 0; x < n * 24; ++x) ASSERT_EQ(f[(y * W + x) * 4], 40) << x << "," << y;
}

}  // namespace

namespace {

// Red and green are ramps that show a shifted or mirrored lookup, while blue and alpha are noise
// that shows a wrong neighbour. Alpha stays within 0 to 0x80, the GS's range up to 1.0. The same
// size and seed give the same bytes, and w and h must not be 0.
std::vector<uint8_t> smoothTexture(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> t(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &t[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t(rng() % 256);
      p[3] = uint8_t(rng() % 0x81);
    }
  return t;
}

// The two corners span the whole texture at Q = 1. The vertex colour counts only when modulating,
// where 0x80 is a factor of 1.0: blue passes unchanged and red and green are darkened by different
// amounts, so swapped channels would show.
Prim texturedSprite(double x0, double y0, double x1, double y1, bool modulate) {
  Prim p{kSprite, false, true, false, false, modulate, 0, {}};
  p.v = {{x0, y0, 1, 0x60, 0x70, 0x80, 0x80, 0, 0, 1}, {x1, y1, 1, 0x60, 0x70, 0x80, 0x80, 1, 1, 1}};
  return p;
}

// Texture coordinates are passed already multiplied by Q, and the rasteriser divides by the
// interpolated Q at each pixel. Vertex 1, for example, has S = 0.5 * 0.5 = 0.25 and Q = 0.5, which
// gives back 0.5. The differing Q values are what make the mapping perspective instead of linear.
Prim perspectiveTriangle(bool modulate) {
  Prim p{kTriangle, true, true, false, false, modulate, 0, {}};
  const float q[3] = {1.0f, 0.5f, 2.0f};
  const float s[3] = {0.0f, 0.5f, 0.1f}, t[3] = {0.0f, 0.15f, 0.45f};  // magnified
  const double x[3] = {6, 120, 30}, y[3] = {4, 30, 92};
  for (int i = 0; i < 3; ++i)
    p.v.push_back({x[i], y[i], 1, 0x80, 0x40 + 0x20 * i, 0x80, 0x80, s[i] * q[i], t[i] * q[i], q[i]});
  return p;
}

void setTexEnv(bool modulate) {
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, modulate ? GL_MODULATE : GL_REPLACE);
}

}  // namespace

TEST_F(GsDraw, TexturedSpritesAndTrianglesNearestAndBilinear) {
  const std::vector<uint8_t> tex = smoothTexture(32, 32, 5);
  upload(g, PSMCT32, 1000, 1, 0, 0, 32, 32, tex);
  g.writeRegister(ZBUF_1, zbuf(kZbp, PSMZ24, true));  // no depth: the model's direct path
  struct Case {
    const char* name;
    bool linear, modulate, triangle;
  };
  const Case cases[] = {{"nearest decal sprite", false, false, false},   {"bilinear decal sprite", true, false, false},
                        {"nearest modulate sprite", false, true, false}, {"bilinear modulate sprite", true, true, false},
                        {"nearest perspective triangle", false, true, true},
                        {"bilinear perspective triangle", true, false, true}};
  for (const Case& c : cases) {
    clear(0, 0, 0, 0);
    // The size fields are base-2 logarithms, so 5 and 5 mean 32 x 32. The texture function is 0
    // for modulate and 1 for decal, and has to agree with the GL mode set below.
    g.writeRegister(TEX0_1, tex0(1000, 1, PSMCT32, 5, 5, 1, c.modulate ? 0 : 1));
    // 0x60 sets bit 5 for linear magnification and the value 1 at bit 6 for linear minification,
    // so the filter is the same whichever way the level of detail falls.
    g.writeRegister(TEX1_1, c.linear ? 0x60 : 0);
    glTexture(32, 32, tex, c.linear);
    setTexEnv(c.modulate);
    draw(c.triangle ? perspectiveTriangle(c.modulate) : texturedSprite(8.5, 4.25, 72.5, 68.25, c.modulate));
    std::string first;
    EXPECT_EQ(mismatches(2, &first), 0) << c.name << " " << first;
  }
}

TEST_F(GsDraw, IndexedTexturesReadTheirClut) {
  std::mt19937 rng(9);
  for (uint32_t psm : {PSMT8, PSMT4}) {
    const uint32_t entries = psm == PSMT8 ? 256 : 16;
    std::vector<uint32_t> palette(entries);
    for (auto& e : palette) e = (rng() & 0x00FFFFFF) | uint32_t(rng() % 0x81) << 24;
    // The table as the engine uploads it: 256 entries at the swizzled index in
    // a 16 x 16 image, 16 entries in order in an 8 x 2 one.
    std::vector<uint8_t> clut(entries * 4);
    for (uint32_t i = 0; i < entries; ++i) {
      // Swaps bits 3 and 4 of the index and keeps the others: entry 8 goes to position 16, entry
      // 16 to position 8, and entry 24 stays where it is.
      const uint32_t pos = psm == PSMT8 ? ((i & 0xE7) | ((i & 8) << 1) | ((i & 16) >> 1)) : i;
      for (int k = 0; k < 4; ++k) clut[pos * 4 + k] = uint8_t(palette[i] >> (8 * k));
    }
    upload(g, PSMCT32, 900, 1, 0, 0, psm == PSMT8 ? 16 : 8, psm == PSMT8 ? 16 : 2, clut);
    // A 16 x 16 texture whose texel (x, y) holds index (y * 16 + x) % entries.
    std::vector<uint8_t> idx(psm == PSMT8 ? 256 : 128, 0);
    std::vector<uint8_t> rgba(256 * 4);
    // Builds the texture twice, as indices for the GS and as colours already looked up for GL, so
    // a wrong palette lookup in the model appears as a colour difference. At 4 bits two texels
    // share a byte with the even one in the low half, so the values are combined with OR into a
    // zeroed buffer.
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t v = i % entries;
      if (psm == PSMT8)
        idx[i] = uint8_t(v);
      else
        idx[i / 2] |= uint8_t(v << ((i & 1) * 4));
      for (int k = 0; k < 4; ++k) rgba[i * 4 + k] = uint8_t(palette[v] >> (8 * k));
    }
    upload(g, psm, 1400, 1, 0, 0, 16, 16, idx);
    g.writeRegister(TEX0_1, tex0(1400, 1, psm, 4, 4, 1, 1, 900, 1));
    for (bool linear : {false, true}) {
      clear(0, 0, 0, 0);
      g.writeRegister(TEX1_1, linear ? 0x60 : 0);
      glTexture(16, 16, rgba, linear);
      setTexEnv(false);
      // The nearest sprite is 16 pixels wide, one pixel per texel, and must match exactly. The
      // bilinear one is enlarged four times so that pixels fall between texels, and needs the
      // rounding tolerance.
      draw(texturedSprite(0, 0, linear ? 64 : 16, linear ? 64 : 16, false));
      std::string first;
      EXPECT_EQ(mismatches(linear ? 2 : 0, &first), 0) << psmName(psm) << (linear ? " bilinear " : " ") << first;
      if (!linear) {
        // At one texel per pixel, pixel i shows palette entry i exactly.
        const std::vector<uint8_t> f = gsFrame();
        for (uint32_t i = 0; i < 256; ++i) {
          uint32_t px;
          // Both the frame and the palette keep red in the lowest byte, so on a little-endian host
          // the four bytes can be compared as one word.
          std::memcpy(&px, &f[((i / 16) * W + i % 16) * 4], 4);
          ASSERT_EQ(px, palette[i % entries]) << psmName(psm) << " index " << i;
        }
      }
    }
  }
}

namespace {

// Six levels of 64 down to 2 texels, each its own random picture so that a
// wrong level shows, placed one after another by block counts (the small
// ones a block each) as the texture uploads place them, in the GS model
// (TEX0 and MIPTBP1/2 of context 1) and in a GL texture.
void mipChain(gs::Gs& g) {
  constexpr int kLevels = 6;
  uint32_t block = 1200;
  uint32_t bases[kLevels];
  std::vector<uint8_t> levels[kLevels];
  for (int l = 0; l < kLevels; ++l) {
    const int side = 64 >> l;
    levels[l] = smoothTexture(side, side, 20 + l);
    bases[l] = block;
    upload(g, PSMCT32, block, 1, 0, 0, side, side, levels[l]);
    // Rounds the level's size up to whole 256-byte blocks: 64 x 64 takes 64 blocks, 32 x 32 takes
    // 16, 16 x 16 takes 4, and the three smallest one each. The bases come out as 1200, 1264,
    // 1280, 1284, 1285 and 1286.
    block += (side * side * 4 + 255) / 256;
  }
  // Packs three levels at 20 bits each, with the block base in the low 14 bits and a buffer width
  // of 1 above it. It reads bases[first] to bases[first + 2], so it serves levels 1 to 3 only;
  // starting at 4 would run past the array, and MIPTBP2 is put together by hand.
  auto mip = [&](int first) {
    uint64_t v = 0;
    for (int i = 0; i < 3; ++i) v |= (uint64_t(bases[first + i]) | 1ull << 14) << (20 * i);
    return v;
  };
  g.writeRegister(TEX0_1, tex0(bases[0], 1, PSMCT32, 6, 6, 1, 1));
  g.writeRegister(MIPTBP1_1, mip(1));
  g.writeRegister(MIPTBP2_1, uint64_t(bases[4]) | 1ull << 14 | (uint64_t(bases[5]) | 1ull << 14) << 20);
  GLuint id;
  glGenTextures(1, &id);
  // The texture stays bound on return, because the callers set its filters and level limits
  // through the binding.
  glBindTexture(GL_TEXTURE_2D, id);
  for (int l = 0; l < kLevels; ++l) {
    std::vector<uint8_t> t(levels[l]);
    // GS alpha 0x80 stands for 1.0 and GL's 255 does, so alpha is doubled for GL; 0x80 would
    // become 256 and is held at 255.
    for (size_t i = 3; i < t.size(); i += 4) t[i] = uint8_t(std::min(255, 2 * t[i]));
    glTexImage2D(GL_TEXTURE_2D, l, GL_RGBA, 64 >> l, 64 >> l, 0, GL_RGBA, GL_UNSIGNED_BYTE, t.data());
  }
  setTexEnv(false);
}

// The GL filter of a GS MMIN value.
GLenum glMinFilter(int mmin) {
  // The table is indexed directly by mmin, which must be 0 to 5. In GL's names the first filter is
  // the one within a level and the second the one between levels.
  const GLenum filters[] = {GL_NEAREST,
                            GL_LINEAR,
                            GL_NEAREST_MIPMAP_NEAREST,
                            GL_NEAREST_MIPMAP_LINEAR,
                            GL_LINEAR_MIPMAP_NEAREST,
                            GL_LINEAR_MIPMAP_LINEAR};
  return filters[mmin];
}

}  // namespace

TEST_F(GsDraw, MipMappedTextureAtFixedLevels) {
  mipChain(g);
  for (int level : {1, 2, 4, 5}) {
    for (bool linear : {false, true}) {
      clear(0, 0, 0, 0);
      // Fixed LOD K = level, MXL 5, nearest level, texels nearest or linear.
      const uint64_t mmin = linear ? 4 : 2;
      // Bit 0 selects the fixed level of detail, so Q plays no part. K is in sixteenths from bit
      // 32, so level 2 is written as 32.
      g.writeRegister(TEX1_1, 1 | 5 << 2 | (linear ? 1 << 5 : 0) | mmin << 6 | uint64_t(level * 16) << 32);
      // With the base and maximum level equal, GL has a single level to sample, whatever level of
      // detail it works out itself.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, level);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, level);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, glMinFilter(int(mmin)));
      // The sprite is 96 x 80 pixels and the levels used have 32 texels a side or fewer, so GL
      // sees enlargement and takes this filter. The GS, with K above 0, takes MMIN. Both have to
      // name the same texel filter.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
      draw(texturedSprite(4.25, 4.25, 100.25, 84.25, false));
      std::string first;
      EXPECT_EQ(mismatches(2, &first), 0) << "level " << level << (linear ? " linear " : " nearest ") << first;
    }
  }
}

// The level of detail from Q, as the display device sends it (LCM 0):
// LOD = K + log2(1 / Q) x 2^L. A square showing the whole 64-texel texture
// at a side of s pixels has the level of detail log2(64 / s); the GS gets
// a Q that gives it that. GL is held to it exactly by its level-of-detail
// clamps, since llvmpipe's own estimate from the screen derivatives is a
// close approximation only.
TEST_F(GsDraw, LevelOfDetailFromQAndTrilinearFiltering) {
  mipChain(g);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 5);
  struct Case {
    const char* name;
    int mmin, mmag;
    double side;  // pixels, on the GS's sixteenth-pixel grid
    int l, k16;   // L, and K in sixteenths
    bool triangles;
  };
  const Case cases[] = {
      {"trilinear", 5, 1, 45.25, 0, 0, false},
      {"trilinear", 5, 1, 27, 0, 0, false},
      {"trilinear", 5, 1, 9.5, 0, 0, false},
      {"trilinear, L 1", 5, 1, 27, 1, 0, false},
      {"trilinear, L 2", 5, 1, 24.25, 2, 0, false},
      {"trilinear, K 1", 5, 1, 22.625, 0, 16, false},
      {"trilinear, K -0.75", 5, 1, 27, 0, -12, false},
      {"trilinear on triangles", 5, 1, 13.4375, 0, 0, true},
      {"nearest texels, linear levels", 3, 0, 22.625, 0, 0, false},
      {"nearest level", 2, 0, 26, 0, 0, false},
      {"bilinear, nearest level", 4, 1, 9.875, 0, 0, true},
      {"magnified", 5, 1, 83, 0, -6, false},
      {"magnified nearest", 5, 0, 76.125, 0, -8, false},
  };
  for (const Case& c : cases) {
    clear(0, 0, 0, 0);
    const double lod = std::log2(64.0 / c.side);
    // This is the level-of-detail formula solved for Q. For side 27 and L 1 the wanted level is
    // log2(64 / 27) = 1.245, so log2(1 / Q) is 0.6226 and Q is about 0.65.
    const float q = float(std::exp2(-(lod - c.k16 / 16.0) / double(1 << c.l)));
    // K is a signed 12-bit field, so the mask keeps its two's complement form: -12 becomes 0xFF4.
    // Bit 0 is clear here, which makes the GS compute the level from Q.
    g.writeRegister(TEX1_1, 0 | 5 << 2 | c.mmag << 5 | c.mmin << 6 | c.l << 19 | uint64_t(c.k16 & 0xFFF) << 32);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, glMinFilter(c.mmin));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, c.mmag ? GL_LINEAR : GL_NEAREST);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, float(lod));
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, float(lod));
    const double x0 = 4.25, y0 = 4.25, x1 = x0 + c.side, y1 = y0 + c.side;
    Prim p{c.triangles ? kStrip : kSprite, false, true, false, false, false, 0, {}};
    // Q is the same at all corners and S and T are scaled by it, so the division restores the
    // plain coordinates. Q thus changes the level of detail without moving the picture.
    auto corner = [&](double x, double y, float s, float t) {
      return Vtx{x, y, 1, 0x80, 0x80, 0x80, 0x80, s * q, t * q, q};
    };
    if (c.triangles)
      p.v = {corner(x0, y0, 0, 0), corner(x1, y0, 1, 0), corner(x0, y1, 0, 1), corner(x1, y1, 1, 1)};
    else
      p.v = {corner(x0, y0, 0, 0), corner(x1, y1, 1, 1)};
    draw(p);
    // A blend of two levels rounds three times in the model (two bilinear
    // samples and the blend) where llvmpipe keeps more bits: one more step.
    const bool twoLevels = (c.mmin == 3 || c.mmin == 5) && lod > 0 && lod != std::floor(lod);
    std::string first;
    EXPECT_EQ(mismatches(twoLevels ? 3 : 2, &first), 0) << c.name << ", level of detail " << lod << " " << first;
  }
}

namespace {

// The blend values the shaders make from a layer's factor pair.
uint64_t alphaFor(int src, int dst) {
  // Selectors A, B and D take 0 for Cs, 1 for Cd and 2 for zero; C takes 0 for source alpha, 1 for
  // destination alpha and 2 for FIX. Starting with 2 throughout makes the result zero. The source
  // switch runs first and the destination switch changes its result: source 6 with destination 7
  // ends as (Cs - Cd) * As + Cd, which is 0x44.
  int a = 2, b = 2, c = 2, d = 2, fix = 0;
  switch (src) {
    case 1: a = 2, b = 2, c = 2, d = 0; break;
    case 6: a = 0, b = 2, c = 0, d = 2; break;
    case 7: a = 2, b = 0, c = 0, d = 0; break;
    case 8: a = 0, b = 2, c = 1, d = 2; break;
    case 9: a = 2, b = 0, c = 1, d = 0; break;
    default: break;
  }
  switch (dst) {
    case 1:
      // With source 6 the product already holds Cs * As, so the destination can only enter as D.
      // With source 1, D holds Cs and the product is free, which gives (Cd - 0) * 1.0 + Cs.
      if (src == 6) d = 1; else a = 1, c = 2, fix = 0x80;
      break;
    case 6: a = 1, c = 0; break;
    case 7: b = 1, c = 0, d = 1; break;
    case 8:
      if (src == 6) d = 1; else a = 1, c = 1;
      break;
    case 9: b = 1, c = 1, d = 1; break;
    default: break;
  }
  return uint64_t(a) | uint64_t(b) << 2 | uint64_t(c) << 4 | uint64_t(d) << 6 | uint64_t(fix) << 32;
}

// The GL blend that computes (A - B) * C + D, if there is one.
bool glBlendFor(uint64_t alpha) {
  // Rewrites the equation as a factor for Cs and one for Cd, each of the form k0 + k1 * C. For
  // 0x44 Cs gets C and Cd gets 1 - C, that is GL_SRC_ALPHA and GL_ONE_MINUS_SRC_ALPHA. The false
  // returns come before the first GL call, so a refused equation leaves the GL state as it was.
  const int sel[3] = {int(alpha & 3), int((alpha >> 2) & 3), int((alpha >> 6) & 3)};
  const int c = int((alpha >> 4) & 3);
  // Coefficients of Cs and Cd as k0 + k1 * C.
  int s0 = 0, s1 = 0, d0 = 0, d1 = 0;
  const int sign[3] = {1, -1, 0};
  // A adds C to its colour's factor and B takes it away. If both select the same colour the two
  // cancel and the product contributes nothing.
  for (int i = 0; i < 2; ++i) {
    if (sel[i] == 0) s1 += sign[i];
    if (sel[i] == 1) d1 += sign[i];
  }
  if (sel[2] == 0) s0 = 1;
  if (sel[2] == 1) d0 = 1;
  const GLenum cf = c == 0 ? GL_SRC_ALPHA : (c == 1 ? GL_DST_ALPHA : GL_CONSTANT_ALPHA);
  const GLenum cfInv = c == 0 ? GL_ONE_MINUS_SRC_ALPHA : (c == 1 ? GL_ONE_MINUS_DST_ALPHA : GL_ONE_MINUS_CONSTANT_ALPHA);
  auto factor = [&](int k0, int k1, GLenum* out) {
    if (k1 < 0) k1 = -k1;  // sign handled by the equation
    if (k0 == 0 && k1 == 0) *out = GL_ZERO;
    else if (k0 == 1 && k1 == 0) *out = GL_ONE;
    else if (k0 == 0 && k1 == 1) *out = cf;
    else if (k0 == 1 && k1 == 1) *out = cfInv;
    else return false;
    return true;
  };
  GLenum sf, df;
  const bool sNeg = s1 < 0 && s0 == 0, dNeg = d1 < 0 && d0 == 0;
  // 1 - C appears as k0 = 1, k1 = -1; 1 + C has no GL factor.
  if ((s0 == 1 && s1 > 0) || (d0 == 1 && d1 > 0)) return false;
  if (!factor(s0, s1, &sf) || !factor(d0, d1, &df)) return false;
  if (sNeg && dNeg) return false;
  // A factor of plain -C is written as C, and the equation supplies the minus: reverse subtract
  // computes destination minus source, subtract computes source minus destination.
  glBlendEquation(sNeg ? GL_FUNC_REVERSE_SUBTRACT : (dNeg ? GL_FUNC_SUBTRACT : GL_FUNC_ADD));
  glBlendFunc(sf, df);
  // FIX counts 0x80 as 1.0, hence the division by 128. The constant matters only when C is 2.
  glBlendColor(0, 0, 0, float((alpha >> 32) & 0xFF) / 128.0f);
  return true;
}

// Covers 128 x 96 pixels with varying colour and with alpha from 0 to 0x80, so that blends using
// destination alpha are tried over its whole range.
Prim background() {
  Prim p{kStrip, true, false, false, false, false, 0, {}};
  p.v = {{0, 0, 1, 200, 30, 90, 0x00}, {128, 0, 1, 20, 220, 60, 0x40}, {0, 96, 1, 90, 120, 250, 0x80},
         {128, 96, 1, 250, 250, 20, 0x20}};
  return p;
}

}  // namespace

TEST_F(GsDraw, EveryBlendPairOfTheShaderTable) {
  const int codes[] = {0, 1, 6, 7, 8, 9};
  int checked = 0;
  for (int src : codes) {
    for (int dst : codes) {
      const uint64_t alpha = alphaFor(src, dst);
      clear(0, 0, 0, 0);
      glDisable(GL_BLEND);
      draw(background());
      g.writeRegister(ALPHA_1, alpha);
      // Leaves before blending is enabled, so nothing needs to be undone for a skipped pair.
      if (!glBlendFor(alpha)) continue;  // (A - B) * C + D with no GL form
      glEnable(GL_BLEND);
      Prim p{kTriangle, true, false, false, true, false, 0, {}};
      // Vertices off the pixel grid, so that no sample lies exactly on an edge.
      p.v = {{8.0625, 6.125, 1, 250, 40, 120, 0x10}, {120.1875, 30.0625, 1, 30, 200, 60, 0x80},
             {50.3125, 92.4375, 1, 100, 100, 250, 0x50}};
      draw(p);
      glDisable(GL_BLEND);
      // Back to GL's default, since other draws such as the one in ScissorAndTheSecondContext set
      // only the blend function and rely on addition.
      glBlendEquation(GL_FUNC_ADD);
      std::string first;
      EXPECT_EQ(mismatches(2, &first), 0) << "source " << src << " destination " << dst << " ALPHA 0x" << std::hex
                                          << alpha << " " << first;
      ++checked;
    }
  }
  // Pairs without a GL form are skipped silently, so this floor, out of 36 pairs, keeps the test
  // from passing with hardly anything compared.
  EXPECT_GE(checked, 30);
}

TEST_F(GsDraw, AlphaTestFailureWritesOnlyWhatAfailAllows) {
  struct Case {
    uint32_t afail;
    bool colour, alpha, depth;
  };
  const Case cases[] = {{0, false, false, false}, {1, true, true, false}, {2, false, false, true}, {3, true, false, false}};
  for (const Case& c : cases) {
    clear(10, 10, 10, 0x22, 0x100);
    // Never passes the alpha test; then a farther triangle with depth >=.
    g.writeRegister(TEST_1, 1 | 0 << 1 | uint64_t(c.afail) << 12 | 1 << 16 | 1 << 17);
    // GL writes depth only while the depth test is enabled, so it is switched on with GL_ALWAYS.
    // GL runs no alpha test here; the colour and depth masks stand in for what AFAIL lets through.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_ALWAYS);
    glColorMask(c.colour, c.colour, c.colour, c.alpha);
    glDepthMask(c.depth);
    Prim near{kTriangle, false, false, false, false, false, 0, {}};
    near.v = {{4, 4, 0x800, 250, 0, 0, 0x40}, {100, 10, 0x800, 250, 0, 0, 0x40}, {30, 90, 0x800, 250, 0, 0, 0x40}};
    draw(near);
    g.writeRegister(TEST_1, 1 << 16 | 2 << 17);
    glDepthFunc(GL_GEQUAL);
    glColorMask(1, 1, 1, 1);
    glDepthMask(1);
    Prim far{kTriangle, false, false, false, false, false, 0, {}};
    // Depth 0x400 lies between the cleared 0x100 and the first triangle's 0x800. Where the two
    // overlap this triangle is hidden only if the first one wrote its depth, which makes an unseen
    // depth write visible in the colours.
    far.v = {{20, 20, 0x400, 0, 250, 0, 0x70}, {124, 40, 0x400, 0, 250, 0, 0x70}, {60, 94, 0x400, 0, 250, 0, 0x70}};
    draw(far);
    glDisable(GL_DEPTH_TEST);
    std::string first;
    EXPECT_EQ(mismatches(0, &first), 0) << "AFAIL " << c.afail << " " << first;
    // Alpha at a pixel of the first triangle only.
    const std::vector<uint8_t> f = gsFrame();
    EXPECT_EQ(f[(10 * W + 12) * 4 + 3], c.alpha ? 0x40 : 0x22) << "AFAIL " << c.afail;
  }
}

// The two triangles slope through each other in depth, so with depth writes on they meet along a
// line inside the overlap. With the first one's writes masked the buffer still holds 0 and the
// second covers it completely.
TEST_F(GsDraw, DepthTestWithAndWithoutDepthWrites) {
  for (bool zmsk : {false, true}) {
    clear(0, 0, 0, 0, 0);
    g.writeRegister(ZBUF_1, zbuf(kZbp, PSMZ24, zmsk));
    g.writeRegister(TEST_1, 1 << 16 | 2 << 17);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_GEQUAL);
    glDepthMask(!zmsk);
    Prim a{kTriangle, true, false, false, false, false, 0, {}};
    a.v = {{4, 4, 0x9000, 250, 0, 0, 0x40}, {110, 10, 0x1000, 250, 0, 90, 0x40}, {30, 90, 0x5000, 250, 90, 0, 0x40}};
    draw(a);
    g.writeRegister(ZBUF_1, zbuf(kZbp, PSMZ24, false));
    glDepthMask(1);
    Prim b{kTriangle, true, false, false, false, false, 0, {}};
    b.v = {{20, 2, 0x3000, 0, 250, 0, 0x70}, {124, 60, 0x6000, 0, 250, 90, 0x70}, {10, 94, 0x3000, 90, 250, 0, 0x70}};
    draw(b);
    glDisable(GL_DEPTH_TEST);
    std::string first;
    EXPECT_EQ(mismatches(2, &first), 0) << "ZMSK " << zmsk << " " << first;
  }
}

TEST_F(GsDraw, FogBlendsTowardsTheFogColour) {
  clear(0, 0, 0, 0);
  g.writeRegister(FOGCOL, 0x40 | 0x80 << 8 | 0xF0 << 16);
  const float fc[4] = {0x40 / 255.0f, 0x80 / 255.0f, 0xF0 / 255.0f, 0};
  glFogfv(GL_FOG_COLOR, fc);
  Prim p{kTriangle, true, false, true, false, false, 0, {}};
  p.v = {{4, 4, 1, 250, 20, 20, 0x80}, {120, 20, 1, 20, 250, 20, 0x80}, {40, 92, 1, 20, 20, 250, 0x80}};
  // F runs the opposite way to an amount of fog: 255 keeps the vertex colour, 0 gives the fog
  // colour, and 128 is about half of each.
  p.v[0].f = 255;
  p.v[1].f = 0;
  p.v[2].f = 128;
  draw(p);
  expectMatch(2);
}

TEST_F(GsDraw, ScissorAndTheSecondContext) {
  clear(0, 0, 0, 0);
  // Context 2: a scissor window and additive blending; context 1 untouched.
  g.writeRegister(SCISSOR_2, scissor(20, 90, 10, 70));
  g.writeRegister(ALPHA_2, uint64_t(0x80) << 32 | 0 | 2 << 2 | 2 << 4 | 1 << 6);
  Prim a{kTriangle, true, false, false, false, false, 0, {}};
  a.v = {{2, 2, 1, 100, 0, 0, 0x80}, {126, 10, 1, 100, 50, 0, 0x80}, {60, 94, 1, 100, 0, 50, 0x80}};
  draw(a);
  Prim b{kTriangle, true, false, false, true, false, 1, {}};
  b.v = {{0, 40, 1, 0, 120, 0, 0x80}, {127, 0, 1, 0, 120, 60, 0x80}, {110, 95, 1, 60, 120, 0, 0x80}};
  // The two renderers draw separately here, because GL needs its scissor and blending switched on
  // for this triangle alone, while the GS finds both in the registers of context 2.
  drawGs(b);
  glEnable(GL_SCISSOR_TEST);
  // The GS window includes both ends, so 20 to 90 is 71 columns and 10 to 70 is 61 rows. GL counts
  // rows from the bottom, which puts the window's lowest row, 70, at H - 1 - 70.
  glScissor(20, H - 1 - 70, 71, 61);
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE);
  drawGl(b);
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  expectMatch(2);
}

using GsDrawDeathTest = Scene;

TEST_F(GsDrawDeathTest, BadDrawingInputIsALoudFailure) {
  // A death test runs its statement in a child process, so the bad registers written there do not
  // reach the next check. Here a 256 x 256 texture of 32-bit texels needs 1024 blocks, and from
  // block 16000 it runs beyond the 16384 that local memory has.
  EXPECT_DEATH(
      {
        g.writeRegister(TEX0_1, tex0(16000, 4, PSMCT32, 8, 8, 1, 1));
        draw(texturedSprite(0, 0, 8, 8, false));
      },
      "TEX0=0x0000000e20013e80.*past local memory");
  EXPECT_DEATH(
      {
        g.writeRegister(TEX0_1, tex0(0, 1, 0x1B, 4, 4, 1, 1));
        draw(texturedSprite(0, 0, 8, 8, false));
      },
      "unsupported texture TEX0=0x0000000d11b04000");
  // Primitive type 0 is a point, which the model refuses instead of drawing nothing.
  EXPECT_DEATH(
      {
        g.writeRegister(PRIM, 0);
        g.writeRegister(XYZ2, 0);
      },
      "unsupported primitive PRIM=0x0000000000000000");
  EXPECT_DEATH(g.writeRegister(UV, 5), "unsupported register write: address 0x03 value 0x0000000000000005");
  EXPECT_DEATH(
      {
        g.writeRegister(FRAME_1, frame(500, 10, PSMCT32));
        draw(texturedSprite(0, 0, 8, 8, false));
      },
      "FRAME=0x00000000000a01f4.*past local memory");
}

namespace {

// One 4 x 4 sprite of colour c drawn at the origin of a cleared 64 x 64
// buffer at page 20; answers the buffer's raw pixels.
std::vector<uint8_t> drawSmall(Gs& g, uint32_t psm, uint64_t prim, uint32_t r, uint32_t gg, uint32_t b, uint32_t a) {
  // Window coordinates start at this offset in the GS's coordinate space. XYOFFSET takes it in
  // sixteenths of a pixel, hence the factor of 16 below, and xyz() gets the same offset, so the
  // sprite lands at the buffer's origin.
  const uint32_t ox = 2048 - 32, oy = 2048 - 32;
  g.writeRegister(FRAME_1, frame(20, 1, psm, 0));
  g.writeRegister(SCISSOR_1, scissor(0, 63, 0, 63));
  g.writeRegister(XYOFFSET_1, xyoffset(ox * 16, oy * 16));
  g.writeRegister(PRIM, prim);
  g.writeRegister(RGBAQ, rgbaq(r, gg, b, a));
  g.writeRegister(XYZ2, xyz(0, 0, 0, ox, oy));
  g.writeRegister(XYZ2, xyz(4, 4, 0, ox, oy));
  // FRAME counts in pages and download in blocks of 32 to the page, so page 20 is block 640.
  return download(g, psm, 20 * 32, 1, 0, 0, 4, 4);
}

}  // namespace

TEST(GsPixelPipeline, DitherAddsTheMatrixBeforeTruncatingTo16Bits) {
  Gs g;
  g.writeRegister(TEST_1, 0x30000);
  // The depth base is page 0 and its writes are masked, so the draw changes the colour buffer
  // alone. A bare Gs has none of the fixture's setup, so the test writes the registers it depends
  // on.
  g.writeRegister(ZBUF_1, zbuf(0, PSMZ16, true));
  g.writeRegister(PRMODECONT, 1);
  g.writeRegister(COLCLAMP, 1);
  g.writeRegister(DTHE, 1);
  // Rows of (0, 3, 0, 3), (2, 1, 2, 1), and a row of -4 to show the sign.
  g.writeRegister(DIMX, 0x3030ull | 0x1212ull << 16 | 0x4444ull << 32 | 0x1212ull << 48);
  const std::vector<uint8_t> px = drawSmall(g, PSMCT16, 6, 102, 102, 2, 0x80);
  // Red is 102 plus the matrix entry, divided by 8: 102 and 103 give 12, 104 and 105 give 13, and
  // 98 gives 12. Truncating before adding would lose these differences.
  const int red[4][4] = {{12, 13, 12, 13}, {13, 12, 13, 12}, {12, 12, 12, 12}, {13, 12, 13, 12}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint32_t v = px[(y * 4 + x) * 2] | px[(y * 4 + x) * 2 + 1] << 8;
      EXPECT_EQ(int(v & 31), red[y][x]) << x << "," << y;
      EXPECT_EQ(int((v >> 10) & 31), 0) << x << "," << y;  // blue 2 - 4 clamps at 0
    }
}

TEST(GsPixelPipeline, ClampMaskPabeAndPrmode) {
  // Wanted pixels have alpha in the top byte, then blue, green and red. The sum 100 + 200 = 300
  // clamps to 0xFF or wraps to 44, 0x2C, and an unblended pixel holds 100, 0x64. Bits set in FBMSK
  // keep the old value, so 0xFF00FF00 preserves alpha 0x40 and green 0xC8. Bit 6, 0x40, turns on
  // blending, in PRIM or PRMODE as PRMODECONT decides.
  struct Case {
    const char* name;
    uint64_t prmodecont, prmode, prim, colclamp, pabe, fbmsk;
    uint32_t alpha;  // source alpha
    uint32_t want;   // pixel after drawing over 0x40C8C8C8 (alpha 0x40, RGB 200)
  };
  // Additive blending: Cs * 1.0 + Cd, with Cs = (100, 100, 100).
  const Case cases[] = {
      {"clamped", 1, 0, 0x46, 1, 0, 0, 0x80, 0x80FFFFFF},
      {"wrapped without COLCLAMP", 1, 0, 0x46, 0, 0, 0, 0x80, 0x802C2C2C},
      {"PABE skips blending below alpha 0x80", 1, 0, 0x46, 1, 1, 0, 0x7F, 0x7F646464},
      {"PABE blends at alpha 0x80", 1, 0, 0x46, 1, 1, 0, 0x80, 0x80FFFFFF},
      {"FBMSK keeps masked bits", 1, 0, 0x06, 1, 0, 0xFF00FF00, 0x80, 0x4064C864},
      {"PRMODE attributes when PRMODECONT is 0", 0, 0x40, 0x06, 1, 0, 0, 0x80, 0x80FFFFFF},
      {"PRIM attributes ignored when PRMODECONT is 0", 0, 0, 0x46, 1, 0, 0, 0x80, 0x80646464},
  };
  for (const Case& c : cases) {
    // A new model for each case keeps registers such as PABE and PRMODE from carrying over.
    Gs g;
    g.writeRegister(TEST_1, 0x30000);
    g.writeRegister(ZBUF_1, zbuf(0, PSMZ32, true));
    g.writeRegister(ALPHA_1, uint64_t(0x80) << 32 | 0 | 2 << 2 | 2 << 4 | 1 << 6);
    g.writeRegister(PRMODECONT, 1);
    g.writeRegister(COLCLAMP, 1);
    // The background is drawn under plain settings, before the case's own registers are written,
    // so that they affect the second sprite alone.
    drawSmall(g, PSMCT32, 6, 200, 200, 200, 0x40);
    g.writeRegister(PRMODECONT, c.prmodecont);
    g.writeRegister(PRMODE, c.prmode);
    g.writeRegister(COLCLAMP, c.colclamp);
    g.writeRegister(PABE, c.pabe);
    const uint32_t ox = 2048 - 32;
    // The second sprite is written out here because drawSmall sets FRAME with a mask of 0 and
    // would discard the case's FBMSK.
    g.writeRegister(FRAME_1, frame(20, 1, PSMCT32, c.fbmsk));
    g.writeRegister(PRIM, c.prim);
    g.writeRegister(RGBAQ, rgbaq(100, 100, 100, c.alpha));
    g.writeRegister(XYZ2, xyz(0, 0, 0, ox, ox));
    g.writeRegister(XYZ2, xyz(4, 4, 0, ox, ox));
    const std::vector<uint8_t> px = download(g, PSMCT32, 20 * 32, 1, 0, 0, 4, 4);
    uint32_t v;
    // Pixel 5 of the 4 x 4 block is column 1, row 1, inside the sprite and away from its edges.
    std::memcpy(&v, &px[5 * 4], 4);
    EXPECT_EQ(v, c.want) << c.name;
  }
}
