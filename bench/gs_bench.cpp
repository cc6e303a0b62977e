// The GS model's rasteriser against Mesa's llvmpipe on one thread, on the
// same primitives at 640 x 448: Gouraud triangles and bilinear textured
// sprites, each on one thread unless the caller says otherwise: ZY_GS_THREADS
// and LP_NUM_THREADS, when unset, are 1 and 0 (llvmpipe on the calling
// thread); the run's context names both. The CPU column counts every
// thread of the process. Then the model alone
// on what the demo's frame draws most: blended triangles into a dithered
// 16-bit buffer, and the full-screen passes that end each frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "hw/gs.h"
#include "platform/hw/gl_reference.h"
#include "platform/hw/gs_test_util.h"

namespace {

using namespace gs;
using namespace gstest;

constexpr int kW = 640, kH = 448, kCount = 10000;
constexpr uint32_t kOx = 2048 - kW / 2, kOy = 2048 - kH / 2;

struct Tri {
  double x[3], y[3];
  int r[3], g[3], b[3];
};

std::vector<Tri> triangles() {
  std::mt19937 rng(11);
  std::vector<Tri> t(kCount);
  for (Tri& tri : t) {
    const double cx = rng() % (kW - 64), cy = rng() % (kH - 64);
    for (int i = 0; i < 3; ++i) {
      tri.x[i] = cx + (rng() % 1024) / 16.0;
      tri.y[i] = cy + (rng() % 1024) / 16.0;
      tri.r[i] = int(rng() % 256);
      tri.g[i] = int(rng() % 256);
      tri.b[i] = int(rng() % 256);
    }
  }
  return t;
}

std::vector<std::pair<double, double>> spritePositions() {
  std::mt19937 rng(12);
  std::vector<std::pair<double, double>> p(kCount);
  for (auto& s : p) s = {double(rng() % (kW - 32)), double(rng() % (kH - 32))};
  return p;
}

void setupGs(Gs& g) {
  g.writeRegister(FRAME_1, frame(0, kW / 64, PSMCT32));
  g.writeRegister(ZBUF_1, zbuf(0, PSMZ32, true));
  g.writeRegister(SCISSOR_1, scissor(0, kW - 1, 0, kH - 1));
  g.writeRegister(XYOFFSET_1, xyoffset(kOx * 16, kOy * 16));
  g.writeRegister(TEST_1, 0x30000);
  g.writeRegister(PRMODECONT, 1);
  g.writeRegister(COLCLAMP, 1);
}

void BM_GsGouraudTriangles(benchmark::State& state) {
  Gs g;
  setupGs(g);
  const std::vector<Tri> tris = triangles();
  for (auto _ : state) {
    g.writeRegister(PRIM, 0x0B);
    for (const Tri& t : tris)
      for (int i = 0; i < 3; ++i) {
        g.writeRegister(RGBAQ, rgbaq(t.r[i], t.g[i], t.b[i], 0x80));
        g.writeRegister(XYZ2, xyz(t.x[i], t.y[i], 0, kOx, kOy));
      }
    g.finishDrawing();  // as glFinish: drawing threads, if any, done
  }
}

void BM_LlvmpipeGouraudTriangles(benchmark::State& state) {
  GlReference gl(kW, kH);
  const std::vector<Tri> tris = triangles();
  glShadeModel(GL_SMOOTH);
  for (auto _ : state) {
    glBegin(GL_TRIANGLES);
    for (const Tri& t : tris)
      for (int i = 0; i < 3; ++i) {
        glColor3ub(GLubyte(t.r[i]), GLubyte(t.g[i]), GLubyte(t.b[i]));
        glVertex2d(t.x[i], t.y[i]);
      }
    glEnd();
    gl.pixels();  // glFinish
  }
}

std::vector<uint8_t> texture() {
  std::vector<uint8_t> t(64 * 64 * 4);
  for (size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(i * 37 + (i >> 8));
  return t;
}

void BM_GsBilinearSprites(benchmark::State& state) {
  Gs g;
  setupGs(g);
  // The texture past the 640 x 448 frame's 1.1 MiB.
  upload(g, PSMCT32, 8192, 1, 0, 0, 64, 64, texture());
  g.writeRegister(TEX0_1, tex0(8192, 1, PSMCT32, 6, 6, 1, 0));
  g.writeRegister(TEX1_1, 0x60);
  const auto pos = spritePositions();
  for (auto _ : state) {
    g.writeRegister(PRIM, 0x16);
    g.writeRegister(RGBAQ, rgbaq(0x80, 0x80, 0x80, 0x80));
    for (const auto& p : pos) {
      g.writeRegister(ST, st(0.1f, 0.2f));
      g.writeRegister(XYZ2, xyz(p.first, p.second, 0, kOx, kOy));
      g.writeRegister(ST, st(0.6f, 0.7f));
      g.writeRegister(XYZ2, xyz(p.first + 32, p.second + 32, 0, kOx, kOy));
    }
    g.finishDrawing();
  }
}

void BM_LlvmpipeBilinearSprites(benchmark::State& state) {
  GlReference gl(kW, kH);
  const std::vector<uint8_t> tex = texture();
  GLuint id;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, tex.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glEnable(GL_TEXTURE_2D);
  const auto pos = spritePositions();
  for (auto _ : state) {
    glBegin(GL_QUADS);
    glColor3ub(255, 255, 255);
    for (const auto& p : pos) {
      glTexCoord2f(0.1f, 0.2f);
      glVertex2d(p.first, p.second);
      glTexCoord2f(0.6f, 0.2f);
      glVertex2d(p.first + 32, p.second);
      glTexCoord2f(0.6f, 0.7f);
      glVertex2d(p.first + 32, p.second + 32);
      glTexCoord2f(0.1f, 0.7f);
      glVertex2d(p.first, p.second + 32);
    }
    glEnd();
    gl.pixels();
  }
}

// The demo's screen: a 704 x 448 16-bit buffer with 32-bit depth, shown
// through a 640 x 448 32-bit display buffer. Pages: display 0-139, buffer
// 140-216, depth 217-370.
constexpr uint32_t kWide = 704, kDisplayPage = 0, kBufferPage = 140, kDepthPage = 217;
constexpr uint32_t kWideOx = 2048 - kWide / 2, kWideOy = 2048 - kH / 2;

void setupWideBuffer(Gs& g, bool depthWrites) {
  g.writeRegister(FRAME_1, frame(kBufferPage, kWide / 64, PSMCT16S));
  g.writeRegister(ZBUF_1, zbuf(kDepthPage, PSMZ32, !depthWrites));
  g.writeRegister(SCISSOR_1, scissor(0, kWide - 1, 0, kH - 1));
  g.writeRegister(XYOFFSET_1, xyoffset(kWideOx * 16, kWideOy * 16));
  g.writeRegister(PRMODECONT, 1);
  g.writeRegister(COLCLAMP, 1);
  g.writeRegister(DIMX, 0x1212303012123030ull);
  g.writeRegister(DTHE, 1);
}

// Gouraud triangles with the usual alpha blend, depth tested and written,
// dithered into the 16-bit buffer.
void BM_GsBlendedTriangles16(benchmark::State& state) {
  Gs g;
  setupWideBuffer(g, true);
  g.writeRegister(TEST_1, 0x50000);  // depth: greater or equal
  g.writeRegister(ALPHA_1, 0x44);    // (Cs - Cd) * As + Cd
  const std::vector<Tri> tris = triangles();
  for (auto _ : state) {
    g.writeRegister(PRIM, 0x4B);
    uint32_t z = 0;
    for (const Tri& t : tris)
      for (int i = 0; i < 3; ++i) {
        g.writeRegister(RGBAQ, rgbaq(t.r[i], t.g[i], t.b[i], t.b[i] >> 1));
        g.writeRegister(XYZ2, xyz(t.x[i] + 32, t.y[i], z += 7, kWideOx, kWideOy));
      }
    g.finishDrawing();
  }
}

// The demo's textured triangles: seen in perspective (q per vertex), a
// 64 x 64 32-bit texture with all its levels, filtered between two levels
// (bilinear in each), modulated, blended and dithered into the 16-bit
// buffer with depth tested and written.
void BM_GsTrilinearTriangles16(benchmark::State& state) {
  Gs g;
  setupWideBuffer(g, true);
  g.writeRegister(TEST_1, 0x50000);
  g.writeRegister(ALPHA_1, 0x44);
  // Level i (64 >> i texels a side) at block 12000 + 64 * i, past the depth.
  const std::vector<uint8_t> tex = texture();
  uint64_t miptbp[2] = {0, 0};
  for (uint32_t i = 0; i <= 6; ++i) {
    const uint32_t side = 64 >> i, block = 12000 + 64 * i;
    upload(g, PSMCT32, block, 1, 0, 0, side, side, std::vector<uint8_t>(tex.begin(), tex.begin() + side * side * 4));
    if (i > 0) miptbp[(i - 1) / 3] |= (uint64_t(block) | uint64_t(1) << 14) << ((i - 1) % 3 * 20);
  }
  g.writeRegister(TEX0_1, tex0(12000, 1, PSMCT32, 6, 6, 1, 0));
  g.writeRegister(MIPTBP1_1, miptbp[0]);
  g.writeRegister(MIPTBP2_1, miptbp[1]);
  g.writeRegister(TEX1_1, uint64_t(6) << 2 | 1 << 5 | uint64_t(5) << 6);  // MXL 6, bilinear, trilinear
  const std::vector<Tri> tris = triangles();
  std::mt19937 rng(13);
  std::vector<float> q(tris.size() * 9);
  for (float& v : q) v = 0.5f + float(rng() % 1024) / 1024.0f * 1.5f;
  for (auto _ : state) {
    g.writeRegister(PRIM, 0x5B);
    uint32_t z = 0;
    const float* at = q.data();
    for (const Tri& t : tris)
      for (int i = 0; i < 3; ++i, at += 3) {
        const float s = at[1] * 2.0f - 1.0f, tc = at[2] * 2.0f - 1.0f;
        g.writeRegister(RGBAQ, rgbaq(t.r[i], t.g[i], t.b[i], t.b[i] >> 1, at[0]));
        g.writeRegister(ST, st(s * at[0], tc * at[0]));
        g.writeRegister(XYZ2, xyz(t.x[i] + 32, t.y[i], z += 7, kWideOx, kWideOy));
      }
    g.finishDrawing();
  }
}

// The end of each demo frame: the buffer cleared (colour and depth, then
// depth alone, in 32-pixel strips as the engine sends them), and the
// buffer scaled into the display buffer by bilinear sprites.
void BM_GsFullScreenPasses(benchmark::State& state) {
  Gs g;
  std::vector<uint8_t> picture(size_t(kWide) * kH * 2);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 37 + (i >> 9));
  upload(g, PSMCT16S, kBufferPage * 32, kWide / 64, 0, 0, kWide, kH, picture);
  const uint32_t dw = kW, dh = kH, strips = kWide / 32;
  for (auto _ : state) {
    setupWideBuffer(g, true);
    g.writeRegister(ALPHA_1, 0x2A);  // Cs
    for (const uint64_t test : {0x30000ull, 0x32001ull}) {  // then depth alone
      g.writeRegister(TEST_1, test);
      g.writeRegister(PRIM, 0x46);
      g.writeRegister(RGBAQ, rgbaq(0x20, 0x30, 0x40, 0));
      for (uint32_t i = 0; i < strips; ++i) {
        g.writeRegister(XYZ2, xyz(32.0 * i, 0, 0, kWideOx, kWideOy));
        g.writeRegister(XYZ2, xyz(32.0 * (i + 1), kH, 0, kWideOx, kWideOy));
      }
    }
    // The scale: the buffer as a 1024 x 1024 texture, decal with its alpha.
    g.writeRegister(FRAME_1, frame(kDisplayPage, kW / 64, PSMCT32));
    g.writeRegister(ZBUF_1, zbuf(kDepthPage, PSMZ32, true));
    g.writeRegister(SCISSOR_1, scissor(0, kW - 1, 0, kH - 1));
    g.writeRegister(XYOFFSET_1, xyoffset(kOx * 16, kOy * 16));
    g.writeRegister(TEST_1, 0);
    g.writeRegister(TEX1_1, 0x100000261ull);
    g.writeRegister(TEX0_1, tex0(kBufferPage * 32, kWide / 64, PSMCT16S, 10, 10, 1, 1));
    g.writeRegister(RGBAQ, rgbaq(0x80, 0x80, 0x80, 0x80));
    g.writeRegister(PRIM, 0x16);
    const uint32_t x0 = (2048 - dw / 2) * 16, y0 = (2048 - dh / 2) * 16, y1 = (2048 + dh / 2) * 16;
    for (uint32_t i = 0; i < strips; ++i) {
      const uint32_t xa = x0 + i * dw * 16 / strips, xb = x0 + (i + 1) * dw * 16 / strips;
      g.writeRegister(ST, st((1.0f + 32.0f * float(i)) / 1024.0f, 1.0f / 1024.0f));
      g.writeRegister(XYZ2, uint64_t(xa) | uint64_t(y0) << 16);
      g.writeRegister(ST, st((1.0f + 32.0f * float(i + 1)) / 1024.0f, float(kH) / 1024.0f));
      g.writeRegister(XYZ2, uint64_t(xb) | uint64_t(y1) << 16);
    }
    g.finishDrawing();
  }
}

BENCHMARK(BM_GsGouraudTriangles)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_LlvmpipeGouraudTriangles)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_GsBilinearSprites)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_LlvmpipeBilinearSprites)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_GsBlendedTriangles16)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_GsTrilinearTriangles16)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_GsFullScreenPasses)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  // One thread each by default; the caller's settings stand.
  setenv("ZY_GS_THREADS", "1", 0);
  setenv("LP_NUM_THREADS", "0", 0);
  for (const char* name : {"ZY_GS_THREADS", "LP_NUM_THREADS"}) benchmark::AddCustomContext(name, std::getenv(name));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
