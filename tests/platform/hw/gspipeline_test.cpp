// The span pipeline against the per-pixel reference pipeline: random drawing
// states and primitives drawn both ways over the same random local memory
// must leave the same bytes, on every code path the processor has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gs_test_util.h"
#include "hw/gs.h"
#include "hw/gsdraw.h"
#include "hw/gspixel.h"

namespace {

using namespace gs;
using namespace gstest;

using Write = std::pair<uint32_t, uint64_t>;

// 128 x 128 frame at page 0, depth at page 16, texture levels from block
// 4096 (one 128 KiB slot each), CLUT at block 12000.
constexpr uint32_t kSize = 128, kZbp = 16, kTexBlock = 4096, kLevelBlocks = 512, kClutBlock = 12000;
constexpr uint32_t kOrigin = 2048 - kSize / 2;

class Script {
 public:
  explicit Script(uint32_t seed) : rng_(seed) {}

  std::vector<Write> writes;

  uint32_t below(uint32_t n) { return uint32_t(rng_() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  double real(double lo, double hi) { return lo + (hi - lo) * double(rng_()) / double(rng_.max()); }
  void add(uint32_t reg, uint64_t v) { writes.emplace_back(reg, v); }

  void context(uint32_t c) {
    static const uint32_t fpsms[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S};
    static const uint32_t zpsms[] = {PSMZ32, PSMZ24, PSMZ16, PSMZ16S};
    const uint32_t fbmsk = chance(20) ? uint32_t(rng_()) : 0;
    add(FRAME_1 + c, frame(0, kSize / 64, fpsms[below(4)], fbmsk));
    add(ZBUF_1 + c, zbuf(kZbp, zpsms[below(4)], chance(40)));
    uint32_t x0 = 0, x1 = kSize - 1, y0 = 0, y1 = kSize - 1;
    if (chance(50)) {
      x0 = below(60);
      x1 = x0 + below(kSize - x0);
      y0 = below(60);
      y1 = y0 + below(kSize - y0);
    }
    add(SCISSOR_1 + c, scissor(x0, x1, y0, y1));
    add(XYOFFSET_1 + c, xyoffset(kOrigin * 16, kOrigin * 16));
    uint64_t test = 1 << 16 | uint64_t(chance(5) ? 0 : 1 + below(3)) << 17;
    if (chance(35)) test |= 1 | uint64_t(below(8)) << 1 | uint64_t(below(256)) << 4 | uint64_t(below(4)) << 12;
    add(TEST_1 + c, test);
    // Often the usual (Cs - Cd) * As + Cd, or with FIX = 0x80.
    const uint64_t fix = uint64_t(chance(30) ? 0x80 : below(256)) << 32;
    if (chance(40))
      add(ALPHA_1 + c, (chance(50) ? 0x44 : 0x64) | fix);
    else
      add(ALPHA_1 + c, uint64_t(below(3)) | uint64_t(below(3)) << 2 | uint64_t(below(3)) << 4 |
                           uint64_t(below(3)) << 6 | fix);
    texture(c);
  }

  void texture(uint32_t c) {
    static const uint32_t tpsms[] = {PSMCT32, PSMCT24, PSMCT16, PSMCT16S, PSMT8, PSMT4};
    const uint32_t psm = tpsms[below(6)];
    const uint32_t tw = below(7), th = below(7);
    const bool indexed = psm == PSMT8 || psm == PSMT4;
    const uint64_t t0 = tex0(kTexBlock, 2, psm, tw, th, below(2), below(2), kClutBlock, indexed ? 1 : 0) |
                        uint64_t(below(32)) << 56;
    add(TEX0_1 + c, t0);
    const uint32_t mxl = below(std::min(tw, th) + 1 > 6 ? 7 : std::min(tw, th) + 1);
    const int32_t k = int32_t(below(160)) - 80;  // -5 to +5 in sixteenths
    const uint64_t t1 = uint64_t(below(2)) | uint64_t(mxl) << 2 | uint64_t(below(2)) << 5 |
                        uint64_t(below(6)) << 6 | uint64_t(below(4)) << 19 | uint64_t(uint32_t(k) & 0xFFF) << 32;
    add(TEX1_1 + c, t1);
    uint64_t m1 = 0, m2 = 0;
    for (uint32_t i = 1; i <= 6; ++i) {
      const uint64_t slot = uint64_t(kTexBlock + i * kLevelBlocks) | uint64_t(2) << 14;
      if (i <= 3)
        m1 |= slot << ((i - 1) * 20);
      else
        m2 |= slot << ((i - 4) * 20);
    }
    add(MIPTBP1_1 + c, m1);
    add(MIPTBP2_1 + c, m2);
    add(CLAMP_1 + c, uint64_t(below(2)) | uint64_t(below(2)) << 2);
  }

  void general() {
    add(TEXA, uint64_t(below(256)) | uint64_t(below(2)) << 15 | uint64_t(below(256)) << 32);
    add(FOGCOL, rng_() & 0xFFFFFF);
    add(DIMX, uint64_t(rng_()) | uint64_t(rng_()) << 32);
    add(DTHE, below(2));
    add(COLCLAMP, below(2));
    add(PABE, below(2));
    add(PRMODECONT, 1);
  }

  double coord(double centre, double extent) { return centre + real(-extent, extent); }

  void vertex(double x, double y, bool fogWrite) {
    const float q = qs_[below(3)];
    add(RGBAQ, rgbaq(below(256), below(256), below(256), chance(30) ? 0x80 : below(256), q));
    add(ST, st(float(real(-1.5, 2.5)) * q, float(real(-1.5, 2.5)) * q));
    const uint32_t fx = uint32_t((kOrigin * 16) + int32_t(x * 16)), fy = uint32_t((kOrigin * 16) + int32_t(y * 16));
    if (fogWrite) {
      add(XYZF2, uint64_t(fx) | uint64_t(fy) << 16 | uint64_t(rng_() & 0xFFFFFF) << 32 | uint64_t(below(256)) << 56);
    } else {
      add(FOG, uint64_t(below(256)) << 56);
      add(XYZ2, uint64_t(fx) | uint64_t(fy) << 16 | uint64_t(uint32_t(rng_())) << 32);
    }
  }

  void primitive() {
    const uint32_t kind = 1 + below(6);
    add(PRIM, kind | uint64_t(below(16)) << 3 | uint64_t(below(2)) << 6 | uint64_t(below(2)) << 9);
    // One q for all vertices now and then, so that the level of detail is
    // fixed for the primitive.
    const float q0 = float(real(0.2, 4.0));
    const bool sameQ = chance(40);
    for (float& q : qs_) q = sameQ ? q0 : float(real(0.2, 4.0));
    const double extent = chance(15) ? 90 : 24;
    const double cx = real(-10, kSize + 10), cy = real(-10, kSize + 10);
    const uint32_t count = kind <= 2 ? 2 + below(3) : (kind == 6 ? 2 : 3 + below(4));
    const bool fogWrite = chance(50);
    for (uint32_t i = 0; i < count; ++i) vertex(coord(cx, extent), coord(cy, extent), fogWrite);
  }

 private:
  std::mt19937 rng_;
  float qs_[3] = {1, 1, 1};
};

std::vector<Write> randomScript(uint32_t seed, uint32_t primitives) {
  Script s(seed);
  s.general();
  s.context(0);
  s.context(1);
  for (uint32_t i = 0; i < primitives; ++i) {
    if (s.chance(10)) s.context(s.below(2));
    if (s.chance(10)) s.general();
    s.primitive();
  }
  return s.writes;
}

// Random bytes, or random 16-bit words of which half are 0x0000 or 0x8000:
// the texels that decode with the alpha of TEXA's AEM and TA1, and 24-bit
// texels that are black.
enum class Fill { kRandom, kBlackTexels };

void randomMemory(Gs& g, uint32_t seed, Fill fill) {
  std::mt19937 rng(seed * 7919u + 1);
  uint8_t* b = g.memory().bytes();
  for (uint32_t i = 0; i < kMemBytes; i += 4) {
    uint32_t v = rng();
    if (fill == Fill::kBlackTexels) {
      static const uint32_t kHalves[4] = {0x0000, 0x8000, 0, 0};
      const uint32_t pick = rng();
      for (int h = 0; h < 2; ++h) {
        const uint32_t k = (pick >> (2 * h)) & 3;
        if (k < 2) v = (v & ~(0xFFFFu << (16 * h))) | kHalves[k] << (16 * h);
      }
    }
    std::memcpy(b + i, &v, 4);
  }
}

Fill gFill = Fill::kRandom;

// Replays writes [0, n) into a fresh model over the seed's memory.
void replay(Gs& g, uint32_t seed, const std::vector<Write>& w, size_t n, bool reference) {
  randomMemory(g, seed, gFill);
  setReferencePipeline(reference);
  for (size_t i = 0; i < n; ++i) g.writeRegister(w[i].first, w[i].second);
  // Drawing threads take the pipeline when they draw, not when queued.
  g.finishDrawing();
  setReferencePipeline(false);
}

// Runs draw(name) once on each code path the processor has, the path in
// force; the default path again afterwards.
template <class Draw>
void onEveryPath(Draw draw) {
  const CodePath before = codePath();
  const std::pair<CodePath, const char*> paths[] = {
      {CodePath::kBaseline, "baseline"}, {CodePath::kAvx2, "avx2"}, {CodePath::kAvx512, "avx512"}};
  for (const auto& [path, name] : paths) {
    if (!setCodePath(path)) continue;
    draw(name);
  }
  setCodePath(before);
}

size_t firstDifference(const Gs& a, const Gs& b) {
  const uint8_t *pa = a.memory().bytes(), *pb = b.memory().bytes();
  for (size_t i = 0; i < kMemBytes; ++i)
    if (pa[i] != pb[i]) return i;
  return kMemBytes;
}

// Draws w over the memory of seed through the reference and through every
// code path; check gets each path's first differing byte (kMemBytes: none).
template <typename Check>
void compareOnEveryPath(uint32_t seed, const std::vector<Write>& w, Check check) {
  Gs ref;
  replay(ref, seed, w, w.size(), true);
  onEveryPath([&](const char* path) {
    Gs fast;
    replay(fast, seed, w, w.size(), false);
    check(path, firstDifference(ref, fast));
  });
}

// On a difference: the shortest prefix of the script that shows it.
std::string describeFault(uint32_t seed, const std::vector<Write>& w) {
  size_t lo = 0, hi = w.size();
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    Gs ref, fast;
    replay(ref, seed, w, mid, true);
    replay(fast, seed, w, mid, false);
    if (firstDifference(ref, fast) < kMemBytes)
      hi = mid;
    else
      lo = mid;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "seed %u: first differing after write %zu of %zu (register 0x%02x = 0x%016llx)", seed,
                hi - 1, w.size(), w[hi - 1].first, (unsigned long long)w[hi - 1].second);
  return buf;
}

// Each seed's script through the reference and through the span pipeline on
// every path: the same bytes from all of them.
void matchesReference(uint32_t firstSeed, uint32_t seeds, Fill fill) {
  constexpr uint32_t kPrimitives = 40;
  gFill = fill;
  onEveryPath([&](const char* path) {
    for (uint32_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
      const std::vector<Write> w = randomScript(seed, kPrimitives);
      Gs ref, fast;
      replay(ref, seed, w, w.size(), true);
      replay(fast, seed, w, w.size(), false);
      const size_t at = firstDifference(ref, fast);
      if (at < kMemBytes) {
        ADD_FAILURE() << path << " path, byte 0x" << std::hex << at << ": " << describeFault(seed, w);
        return;
      }
    }
  });
}

// Under ThreadSanitizer the scripts are there for the drawing threads'
// hand-over (batches, bands, the caller's share, finishing), which every
// seed goes through alike: one seed in ten does, at a tenth of the time.
// The other builds draw every seed.
uint32_t seedCount(uint32_t seeds) {
#if defined(__SANITIZE_THREAD__)
  return seeds / 10;
#else
  return seeds;
#endif
}

TEST(GsSpanPipeline, RandomPrimitivesAndStatesMatchTheReferenceByteForByte) {
  matchesReference(1, seedCount(150), Fill::kRandom);
}

TEST(GsSpanPipeline, TexturesOfBlackAndTopBitTexelsMatchTheReference) {
  matchesReference(1001, seedCount(30), Fill::kBlackTexels);
}

// Sprites that magnify a texture (its rows decoded once and reused) with
// texels that decode with TEXA's alphas, written as they sample into a
// 32-bit frame: every texture format, both filters, sprites starting at
// columns of every alignment.
TEST(GsSpanPipeline, MagnifyingSpritesDecodeTexelAlphasAsTheReference) {
  for (const uint32_t psm : {PSMCT32, PSMCT24, PSMCT16, PSMCT16S})
    for (const uint32_t linear : {0u, 1u})
      for (const uint32_t aem : {0u, 1u})
        for (const double x0 : {0.0, 3.0, 5.0, 10.0}) {
          std::vector<Write> w;
          w.emplace_back(FRAME_1, frame(0, kSize / 64, PSMCT32));
          w.emplace_back(ZBUF_1, zbuf(kZbp, PSMZ32, true));
          w.emplace_back(SCISSOR_1, scissor(0, kSize - 1, 0, kSize - 1));
          w.emplace_back(XYOFFSET_1, xyoffset(kOrigin * 16, kOrigin * 16));
          w.emplace_back(TEST_1, 0x30000);
          w.emplace_back(TEXA, 0x40 | uint64_t(aem) << 15 | uint64_t(0xC0) << 32);
          w.emplace_back(TEX0_1, tex0(kTexBlock, 2, psm, 5, 5, 1, 1));
          w.emplace_back(TEX1_1, uint64_t(linear) << 5 | uint64_t(linear) << 6);
          w.emplace_back(CLAMP_1, 0);
          w.emplace_back(PRMODECONT, 1);
          w.emplace_back(PRIM, 6 | 0x10);
          w.emplace_back(RGBAQ, rgbaq(0x80, 0x80, 0x80, 0x80));
          w.emplace_back(ST, st(0.1f, 0.2f));
          w.emplace_back(XYZ2, xyz(x0, 1, 0, kOrigin, kOrigin));
          w.emplace_back(ST, st(1.1f, 1.2f));
          w.emplace_back(XYZ2, xyz(x0 + 110, 101, 0, kOrigin, kOrigin));
          gFill = Fill::kBlackTexels;
          compareOnEveryPath(7, w, [&](const char* path, size_t at) {
            EXPECT_EQ(at, kMemBytes)
                << path << " path, " << psmName(psm) << (linear ? " bilinear" : " nearest") << " AEM " << aem
                << " from x " << x0;
          });
        }
}

// Texels decoded for earlier primitives are not used once their bytes or
// their CLUT change: the same perspective trilinear triangles drawn before
// and after the texture's bytes change (by an upload, by drawing into the
// texture, by a store through memory()) or its CLUT is loaded again, with
// one drawing thread and with bands, against the reference pipeline.
TEST(GsSpanPipeline, TexelsDecodedEarlierFollowChangesOfTheirBytes) {
  // 64 x 64 texture at kTexBlock (pages 128-), levels 1 and 2 after it.
  static constexpr uint32_t kLevels[3] = {kTexBlock, kTexBlock + kLevelBlocks, kTexBlock + 2 * kLevelBlocks};
  auto state = [](Gs& g, uint32_t psm, uint32_t cld) {
    g.writeRegister(FRAME_1, frame(0, kSize / 64, PSMCT32));
    g.writeRegister(ZBUF_1, zbuf(kZbp, PSMZ32, true));
    g.writeRegister(SCISSOR_1, scissor(0, kSize - 1, 0, kSize - 1));
    g.writeRegister(XYOFFSET_1, xyoffset(kOrigin * 16, kOrigin * 16));
    g.writeRegister(TEST_1, 0x30000);
    g.writeRegister(PRMODECONT, 1);
    g.writeRegister(TEX0_1, tex0(kLevels[0], 2, psm, 6, 6, 1, 1, kClutBlock, cld));
    // Trilinear between levels 0-2, bilinear texels.
    g.writeRegister(TEX1_1, uint64_t(2) << 2 | 1 << 5 | uint64_t(5) << 6);
    g.writeRegister(MIPTBP1_1, uint64_t(kLevels[1]) | uint64_t(2) << 14 | (uint64_t(kLevels[2]) | 2 << 14) << 20);
    g.writeRegister(CLAMP_1, 0);
  };
  // Triangles with q from 0.3 to 3 across them: levels 0 to 2 are sampled.
  static const auto triangles = [](Gs& g) {
    g.writeRegister(PRIM, 3 | 0x10);
    const double corners[2][3][2] = {{{0, 0}, {127, 8}, {20, 127}}, {{127, 8}, {127, 127}, {20, 127}}};
    const float qs[2][3] = {{0.3f, 1.5f, 3.0f}, {1.5f, 0.6f, 3.0f}};
    const float sts[2][3][2] = {{{0.0f, 0.0f}, {2.0f, 0.1f}, {0.2f, 2.0f}}, {{2.0f, 0.1f}, {1.9f, 1.8f}, {0.2f, 2.0f}}};
    for (int t = 0; t < 2; ++t)
      for (int k = 0; k < 3; ++k) {
        const float q = qs[t][k];
        g.writeRegister(RGBAQ, rgbaq(0x80, 0x80, 0x80, 0x80, q));
        g.writeRegister(ST, st(sts[t][k][0] * q, sts[t][k][1] * q));
        g.writeRegister(XYZ2, xyz(corners[t][k][0], corners[t][k][1], 0, kOrigin, kOrigin));
      }
    // And a sprite magnifying level 0 (its rows decoded once) into the
    // pages after the frame.
    g.writeRegister(FRAME_1, frame(8, kSize / 64, PSMCT32));
    g.writeRegister(PRIM, 6 | 0x10);
    g.writeRegister(RGBAQ, rgbaq(0x80, 0x80, 0x80, 0x80, 1.0f));
    g.writeRegister(ST, st(0.05f, 0.1f));
    g.writeRegister(XYZ2, xyz(0, 0, 0, kOrigin, kOrigin));
    g.writeRegister(ST, st(1.05f, 1.1f));
    g.writeRegister(XYZ2, xyz(127, 127, 0, kOrigin, kOrigin));
    g.writeRegister(FRAME_1, frame(0, kSize / 64, PSMCT32));
  };
  std::vector<uint8_t> texels(64 * 64 * 4);
  for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * 29 + 3);
  struct Change {
    const char* name;
    uint32_t psm;
    void (*apply)(Gs& g, const std::vector<uint8_t>& texels);
  };
  const Change changes[] = {
      {"an upload over the texture", PSMCT32,
       [](Gs& g, const std::vector<uint8_t>& t) {
         for (const uint32_t bp : kLevels) upload(g, PSMCT32, bp, 2, 0, 0, 64, 64, t);
       }},
      {"a sprite drawn into the texture", PSMCT32,
       [](Gs& g, const std::vector<uint8_t>&) {
         for (const uint32_t bp : kLevels) {
           g.writeRegister(FRAME_1, frame(bp / 32, 2, PSMCT32));
           g.writeRegister(SCISSOR_1, scissor(0, 63, 0, 63));
           g.writeRegister(XYOFFSET_1, 0);
           g.writeRegister(PRIM, 6);
           g.writeRegister(RGBAQ, rgbaq(0x20, 0x90, 0xF0, 0x40));
           g.writeRegister(XYZ2, xyz(4, 6, 0));
           g.writeRegister(XYZ2, xyz(60, 50, 0));
         }
       }},
      {"a store through memory()", PSMCT32,
       [](Gs& g, const std::vector<uint8_t>&) {
         uint8_t* const bytes = g.memory().bytes();
         for (const uint32_t bp : kLevels)
           for (uint32_t i = 0; i < 16384; ++i) bytes[bp * kBlockBytes + i] ^= 0x5A;
       }},
      {"an upload read between its quadwords", PSMCT32,
       [](Gs& g, const std::vector<uint8_t>& t) {
         // The triangles read the first rows of level 0 mid-upload; the
         // triangles after it must see the rest too.
         g.writeRegister(BITBLTBUF, bitbltDst(kLevels[0], 2, PSMCT32));
         g.writeRegister(TRXPOS, 0);
         g.writeRegister(TRXREG, trxreg(64, 64));
         g.writeRegister(TRXDIR, 0);
         const size_t half = t.size() / 32;
         g.writeImage(t.data(), half);
         triangles(g);
         g.writeImage(t.data() + half * 16, t.size() / 16 - half);
       }},
      {"a CLUT loaded again", PSMT8,
       [](Gs& g, const std::vector<uint8_t>& t) {
         upload(g, PSMCT32, kClutBlock, 1, 0, 0, 16, 16, std::vector<uint8_t>(t.rbegin(), t.rbegin() + 1024));
         g.writeRegister(TEX0_1, tex0(kLevels[0], 2, PSMT8, 6, 6, 1, 1, kClutBlock, 1));
       }},
  };
  for (const Change& change : changes) {
    auto scene = [&](Gs& g) {
      state(g, change.psm, 1);
      triangles(g);
      change.apply(g, texels);
      state(g, change.psm, 0);
      triangles(g);
      g.finishDrawing();
    };
    Gs ref;
    randomMemory(ref, 3, Fill::kRandom);
    setReferencePipeline(true);
    scene(ref);
    setReferencePipeline(false);
    onEveryPath([&](const char* path) {
      for (const unsigned threads : {1u, 2u}) {
        Gs fast;
        fast.setThreads(threads);
        randomMemory(fast, 3, Fill::kRandom);
        scene(fast);
        EXPECT_EQ(firstDifference(ref, fast), kMemBytes)
            << path << " path, " << threads << " thread(s), after " << change.name;
      }
    });
  }
}

// A triangle over a 64 x 64 32-bit texture with three more levels, TEX1
// and CLAMP as given, vertex k at corners[k] with texture coordinates
// sts[k] and q qs[k] (S and T as given), into a 32-bit frame.
std::vector<Write> levelsTriangle(uint64_t tex1, uint64_t clamp, const double (&corners)[3][2],
                                  const float (&sts)[3][2], const float (&qs)[3]) {
  std::vector<Write> w;
  w.emplace_back(FRAME_1, frame(0, kSize / 64, PSMCT32));
  w.emplace_back(ZBUF_1, zbuf(kZbp, PSMZ32, true));
  w.emplace_back(SCISSOR_1, scissor(0, kSize - 1, 0, kSize - 1));
  w.emplace_back(XYOFFSET_1, xyoffset(kOrigin * 16, kOrigin * 16));
  w.emplace_back(TEST_1, 0x30000);
  w.emplace_back(PRMODECONT, 1);
  w.emplace_back(TEX0_1, tex0(kTexBlock, 2, PSMCT32, 6, 6, 1, 1));
  w.emplace_back(TEX1_1, tex1);
  w.emplace_back(MIPTBP1_1, uint64_t(kTexBlock + kLevelBlocks) | uint64_t(2) << 14 |
                                (uint64_t(kTexBlock + 2 * kLevelBlocks) | 2 << 14) << 20 |
                                (uint64_t(kTexBlock + 3 * kLevelBlocks) | 2 << 14) << 40);
  w.emplace_back(CLAMP_1, clamp);
  w.emplace_back(PRIM, 3 | 0x10);
  for (int k = 0; k < 3; ++k) {
    w.emplace_back(RGBAQ, rgbaq(0x80, 0x80, 0x80, 0x80, qs[k]));
    w.emplace_back(ST, st(sts[k][0], sts[k][1]));
    w.emplace_back(XYZ2, xyz(corners[k][0], corners[k][1], 0, kOrigin, kOrigin));
  }
  return w;
}

// Per-pixel level choices where q crosses zero, is zero, tiny, huge or
// not a number at a vertex, for the level fields of mipmapped filters:
// the same bytes as the reference on every path.
TEST(GsSpanPipeline, LevelChoicesOfExtremeQMatchTheReference) {
  const float nan = std::nanf("");
  const float qs[][3] = {{-0.5f, 0.25f, 3.0f}, {0.0f, 1.0f, 2.0f},    {1e-30f, 0.5f, 1e30f},
                         {-4.0f, -0.3f, -1.0f}, {nan, 1.0f, 0.5f},    {2e-38f, 3e-39f, 1.0f},
                         {1e38f, 3e38f, 0.75f}, {0.3f, 0.30001f, 2.0f}};
  // TEX1: MXL 3 with each mipmapped MMIN, MMAG, L and K.
  const uint64_t tex1s[] = {uint64_t(3) << 2 | 1 << 5 | uint64_t(5) << 6,
                            uint64_t(3) << 2 | uint64_t(4) << 6 | uint64_t(1) << 19 | uint64_t(0xFF0) << 32,
                            uint64_t(3) << 2 | 1 << 5 | uint64_t(2) << 6 | uint64_t(3) << 19 | uint64_t(0x018) << 32,
                            uint64_t(3) << 2 | uint64_t(3) << 6 | uint64_t(2) << 19 | uint64_t(0xFC1) << 32};
  for (const uint64_t t1 : tex1s)
    for (const auto& q : qs) {
      const double corners[3][2] = {{2, 3}, {125, 40}, {30, 124}};
      const float sts[3][2] = {{0.1f, 0.2f}, {1.7f, 0.4f}, {0.3f, 1.9f}};
      const std::vector<Write> w = levelsTriangle(t1, 0, corners, sts, q);
      gFill = Fill::kRandom;
      compareOnEveryPath(5, w, [&](const char* path, size_t at) {
        EXPECT_EQ(at, kMemBytes)
            << path << " path, TEX1 0x" << std::hex << t1 << std::dec << ", q " << q[0] << " " << q[1] << " " << q[2];
      });
    }
}

// Two levels mixed at one fixed level of detail, every pixel at the same
// texel coordinates: coordinates a few steps of the float below or above a
// texel of the second level, where the second level's coordinate is not
// always half the first's (the sums floored round differently), each with
// an ordinary one, and both ordinary; bilinear and nearest, repeat and
// clamp.
// Each coordinate (u, v) with an ordinary one beside it, u then v.
std::vector<std::pair<float, float>> besideOrdinary(const std::vector<float>& coordinates) {
  const float ordinary = 0.3712f;
  std::vector<std::pair<float, float>> uvs = {{ordinary, 0.8127f}};
  for (const float c : coordinates) {
    uvs.emplace_back(c, ordinary);
    uvs.emplace_back(ordinary, c);
  }
  return uvs;
}

// Triangles whose every pixel samples one (u, v) of uvs at a fixed level
// of detail (LCM, K as given) of the 64 x 64 texture and its levels, for
// each MMIN of mmins, repeated and clamped, against the reference on every
// path.
void fixedCoordinateScenes(const std::vector<std::pair<float, float>>& uvs, std::initializer_list<uint32_t> mmins,
                           uint32_t k) {
  for (const uint32_t mmin : mmins)
    for (const uint32_t wrapMode : {0u, 1u})
      for (const auto& uv : uvs) {
        const float u = uv.first, v = uv.second;
        const double corners[3][2] = {{2, 3}, {125, 10}, {30, 60}};
        const float sts[3][2] = {{u, v}, {u, v}, {u, v}}, qs[3] = {1.0f, 1.0f, 1.0f};
        const std::vector<Write> w =
            levelsTriangle(1 | uint64_t(2) << 2 | 1 << 5 | uint64_t(mmin) << 6 | uint64_t(k) << 32,
                           uint64_t(wrapMode) | uint64_t(wrapMode) << 2, corners, sts, qs);
        gFill = Fill::kRandom;
        compareOnEveryPath(7, w, [&](const char* path, size_t at) {
          EXPECT_EQ(at, kMemBytes) << path << " path, MMIN " << mmin << ", K 0x" << std::hex << k << std::dec
                                   << ", wrap " << wrapMode << ", u " << u << ", v " << v;
        });
      }
}

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(GsSpanPipeline, TwoLevelsAtCoordinatesNearTexelsMatchTheReference) {
  const std::vector<float> nearTexels = {fromBits(0x38fffffc), fromBits(0x38fffff8), fromBits(0xb9000002),
                                         fromBits(0x397ffffe), fromBits(0xb9800001), fromBits(0x3a1fffff)};
  // MMIN linear and nearest within each level, both mipmapped across two;
  // LCM with K 0.5.
  fixedCoordinateScenes(besideOrdinary(nearTexels), {5u, 3u}, 0x008);
}

// Coordinates whose texel coordinate times 256 (u * 64 * 256 in the first
// level, half that in the second) lies about 2^30 and 2^31, either sign:
// where the wide samplers' float and double set-ups stop taking them and
// the next one (or the reference's routine) answers. Bilinear and nearest,
// in one level and mixing two.
TEST(GsSpanPipeline, CoordinatesAtTheEndsOfTheSamplersRangesMatchTheReference) {
  std::vector<float> large;
  for (const float c : {65536.0f, 131072.0f, 262144.0f}) {
    for (const float x : {std::nextafter(c, 0.0f), c, std::nextafter(c, 1e30f)}) {
      large.push_back(x);
      large.push_back(-x);
    }
  }
  // K 0.5, MMIN linear and nearest: in level 0 alone, and mixing two.
  fixedCoordinateScenes(besideOrdinary(large), {1u, 0u, 5u, 3u}, 0x008);
}

// Textured sprites drawn side by side in strips, as a picture is scaled
// onto the screen: texels of every step (one a pixel, the screen's 1.1,
// magnified, minified) bilinear and nearest, stored as they are sampled
// (decal with the texture's alpha, or modulated by 0x80 in every channel,
// into a 32-bit frame, nothing between), modulated otherwise, and blended
// into a dithered 16-bit frame. A 32-texel texture, which the strips read
// most of and wrap around, takes its rows from the level decoded whole.
TEST(GsSpanPipeline, SpritesInStripsMatchTheReference) {
  struct Steps {
    double u, v;  // texels a pixel
  };
  const Steps steps[] = {{1.0, 1.0}, {1.1, 1.0}, {0.5, 0.75}, {2.5, 2.0}, {1.0, 0.5}};
  enum Target { kTexelsStored, kModulated, kBlended16, kModulatedByNeutral, kNeutralWithoutTextureAlpha };
  auto check = [](const Steps& step, Target target, uint32_t psm, uint32_t linear, uint32_t tw) {
    const bool neutral = target == kModulatedByNeutral || target == kNeutralWithoutTextureAlpha;
    const double size = double(1u << tw);
    std::vector<Write> w;
    w.emplace_back(FRAME_1, frame(0, kSize / 64, target == kBlended16 ? PSMCT16 : PSMCT32));
    w.emplace_back(ZBUF_1, zbuf(kZbp, PSMZ32, true));
    w.emplace_back(SCISSOR_1, scissor(0, kSize - 1, 0, kSize - 1));
    w.emplace_back(XYOFFSET_1, xyoffset(kOrigin * 16, kOrigin * 16));
    w.emplace_back(TEST_1, 0x30000);
    w.emplace_back(ALPHA_1, 0x44);
    w.emplace_back(DIMX, 0x1212303012123030ull);
    w.emplace_back(DTHE, 1);
    w.emplace_back(COLCLAMP, 1);
    w.emplace_back(TEX0_1, tex0(kTexBlock, 2, psm, tw, tw, target == kNeutralWithoutTextureAlpha ? 0 : 1,
                                target == kTexelsStored ? 1 : 0, kClutBlock, 1));
    w.emplace_back(TEX1_1, uint64_t(linear) << 5 | uint64_t(linear) << 6);
    w.emplace_back(CLAMP_1, 0);
    w.emplace_back(PRMODECONT, 1);
    w.emplace_back(PRIM, 6 | 0x10 | (target == kBlended16 ? 0x40 : 0));
    w.emplace_back(RGBAQ, neutral ? rgbaq(0x80, 0x80, 0x80, 0x80) : rgbaq(0x70, 0x90, 0x80, 0x60));
    // Strips of 16 texels from x 3, as many rows as 40 texels make.
    const double stripPixels = 16 / step.u, rows = 40 / step.v;
    for (int i = 0; i < 5; ++i) {
      w.emplace_back(ST, st(float((1 + 16 * i) / size), float(1 / size)));
      w.emplace_back(XYZ2, xyz(3 + stripPixels * i, 2, 0, kOrigin, kOrigin));
      w.emplace_back(ST, st(float((1 + 16 * (i + 1)) / size), float(41 / size)));
      w.emplace_back(XYZ2, xyz(3 + stripPixels * (i + 1), 2 + rows, 0, kOrigin, kOrigin));
    }
    gFill = Fill::kRandom;
    compareOnEveryPath(5, w, [&](const char* path, size_t at) {
      EXPECT_EQ(at, kMemBytes) << path << " path, " << psmName(psm) << " " << size << " texels wide"
                               << (linear ? " bilinear" : " nearest") << ", target " << target
                               << ", texels a pixel " << step.u << " x " << step.v;
    });
  };
  for (const Steps& step : steps)
    for (const uint32_t linear : {0u, 1u}) {
      for (const Target target : {kTexelsStored, kModulated, kBlended16})
        for (const uint32_t psm : {PSMCT16S, PSMT8}) check(step, target, psm, linear, 7);
      for (const Target target : {kTexelsStored, kModulatedByNeutral, kNeutralWithoutTextureAlpha})
        check(step, target, PSMCT32, linear, 5);
    }
}

// Gouraud triangles whose colours go to a 32-bit frame with nothing in
// between (rows written without a span), small ones and ones clipped by
// the scissor, half of them with one alpha, over random memory.
TEST(GsSpanPipeline, PlainGouraudTrianglesMatchTheReference) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    auto real = [&rng](double lo, double hi) { return lo + (hi - lo) * double(rng()) / double(rng.max()); };
    std::vector<Write> w;
    w.emplace_back(FRAME_1, frame(0, kSize / 64, PSMCT32));
    w.emplace_back(ZBUF_1, zbuf(kZbp, PSMZ32, true));
    w.emplace_back(SCISSOR_1, scissor(rng() % 8, kSize - 1 - rng() % 8, rng() % 8, kSize - 1 - rng() % 8));
    w.emplace_back(XYOFFSET_1, xyoffset(kOrigin * 16, kOrigin * 16));
    w.emplace_back(TEST_1, 0x30000);
    w.emplace_back(COLCLAMP, 1);
    w.emplace_back(PRMODECONT, 1);
    w.emplace_back(PRIM, 0x0B);
    for (int t = 0; t < 90; ++t) {
      const double extent = t % 4 == 0 ? 300 : 20, cx = real(0, kSize), cy = real(0, kSize);
      // Every other triangle with one alpha at all three corners. Every
      // third with its corners on pixels: colours fall exactly halfway
      // between two values at some pixels, where the sums decide. Every
      // fifth a sliver, its third corner under a pixel off the line through
      // the other two: colours change by tens to thousands a pixel. Every
      // seventh with one colour but not one alpha: only alpha decides.
      const uint32_t alpha = rng() % 256;
      const bool onPixels = t % 3 == 1, sliver = t % 5 == 2, oneColour = t % 7 == 1;
      double x[3], y[3];
      for (int i = 0; i < 3; ++i) {
        x[i] = cx + real(-extent, extent);
        y[i] = cy + real(-extent, extent);
      }
      if (sliver) {
        const double along = real(0, 1);
        x[2] = x[0] + along * (x[1] - x[0]) + real(-0.7, 0.7);
        y[2] = y[0] + along * (y[1] - y[0]) + real(-0.7, 0.7);
      }
      const uint32_t rgb[3] = {uint32_t(rng() % 256), uint32_t(rng() % 256), uint32_t(rng() % 256)};
      for (int i = 0; i < 3; ++i) {
        const uint32_t a = t % 2 == 0 ? alpha : rng() % 256;
        if (oneColour)
          w.emplace_back(RGBAQ, rgbaq(rgb[0], rgb[1], rgb[2], a));
        else
          w.emplace_back(RGBAQ, rgbaq(rng() % 256, rng() % 256, rng() % 256, a));
        w.emplace_back(XYZ2, onPixels ? xyz(std::floor(x[i]), std::floor(y[i]), 0, kOrigin, kOrigin)
                                      : xyz(x[i], y[i], 0, kOrigin, kOrigin));
      }
    }
    gFill = Fill::kRandom;
    Gs ref;
    replay(ref, seed, w, w.size(), true);
    onEveryPath([&](const char* path) {
      Gs fast;
      replay(fast, seed, w, w.size(), false);
      const size_t at = firstDifference(ref, fast);
      EXPECT_EQ(at, kMemBytes) << path << " path, byte 0x" << std::hex << at << ": " << describeFault(seed, w);
    });
  }
}

// Every alpha test against alphas just below, at and above its reference
// (each over stretches of a row longer than the widest group of pixels),
// with each failure mode, both depth tests that read the 32-bit depth
// buffer (random depths about the triangles'), depth written or not.
TEST(GsSpanPipeline, AlphaAndDepthTestsAtTheirReferencesMatchTheReference) {
  const uint32_t aref = 0x60;
  for (uint32_t atst = 0; atst < 8; ++atst)
    for (uint32_t afail = 0; afail < 4; ++afail)
      for (const uint32_t ztst : {2u, 3u})
        for (const bool zmsk : {false, true}) {
          std::vector<Write> w;
          w.emplace_back(FRAME_1, frame(0, kSize / 64, PSMCT32));
          w.emplace_back(ZBUF_1, zbuf(kZbp, PSMZ32, zmsk));
          w.emplace_back(SCISSOR_1, scissor(0, kSize - 1, 0, kSize - 1));
          w.emplace_back(XYOFFSET_1, xyoffset(kOrigin * 16, kOrigin * 16));
          w.emplace_back(TEST_1, 1 | atst << 1 | aref << 4 | afail << 12 | 1 << 16 | ztst << 17);
          w.emplace_back(PRMODECONT, 1);
          w.emplace_back(PRIM, 0x0B);
          // Alpha from aref - 3 at the left to aref + 3 at the right: about
          // 18 pixels of each; depths across the random ones'.
          const double corners[3][2] = {{1, 2}, {127, 40}, {3, 125}};
          const uint32_t alphas[3] = {aref - 3, aref + 3, aref - 3};
          const uint32_t depths[3] = {0x10000000u, 0xF0000000u, 0x80000000u};
          for (int k = 0; k < 3; ++k) {
            w.emplace_back(RGBAQ, rgbaq(0x20 + 0x40 * uint32_t(k), 0x90, 0x50, alphas[k]));
            w.emplace_back(XYZ2, xyz(corners[k][0], corners[k][1], depths[k], kOrigin, kOrigin));
          }
          gFill = Fill::kRandom;
          compareOnEveryPath(11, w, [&](const char* path, size_t at) {
            EXPECT_EQ(at, kMemBytes) << path << " path, ATST " << atst << ", AFAIL " << afail << ", ZTST " << ztst
                                     << ", ZMSK " << zmsk;
          });
        }
}

// The span pipeline settles a run of pixels' texture levels from the
// levels at its ends, which holds while log2 never decreases as q grows.
TEST(GsSpanPipeline, Log2NeverDecreasesOverThePositiveFloats) {
  float prev = -INFINITY;
  uint32_t decreases = 0;
  for (uint32_t b = 1; b < 0x7F800000u; ++b) {
    float x;
    std::memcpy(&x, &b, 4);
    const float y = std::log2(x);
    if (y < prev) ++decreases;
    prev = y;
  }
  EXPECT_EQ(decreases, 0u);
}

// The level choice's floor without a library call: every float from 1/8
// up to 2^24 (past it all are integers), every 97th below.
TEST(GsSpanPipeline, FloorLevelIsTheFloorOfThePositiveFloats) {
  uint32_t wrong = 0, firstWrong = 0;
  for (uint32_t b = 0; b <= 0x4B800000u; b += b < 0x3E000000u ? 97 : 1) {
    float x;
    std::memcpy(&x, &b, 4);
    const float got = floorLevel(x), want = std::floor(x);
    if (std::memcmp(&got, &want, 4) != 0 && wrong++ == 0) firstWrong = b;
  }
  EXPECT_EQ(wrong, 0u) << "first at float bits 0x" << std::hex << firstWrong;
  for (const float x : {3e38f, INFINITY, -2.5f, -0.75f, -1e9f}) EXPECT_EQ(floorLevel(x), std::floor(x)) << x;
  EXPECT_TRUE(std::isnan(floorLevel(NAN)));
}

}  // namespace
