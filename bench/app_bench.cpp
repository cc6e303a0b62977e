// The application framework against its peers, in one run:
// - a frame step with the demo's overlay set (a statistics layer, a 5-line
//   log layer, two image layers and a text layer) over an empty world,
//   against a loop issuing the same renderer draws directly;
// - laying out 400 characters of the vector font into the text run's
//   vertex array, against building the same line vertices by walking
//   libhersheyfont's glyph paths.
#include <benchmark/benchmark.h>

extern "C" {
#include <hersheyfont.h>
}

#include <string>
#include <vector>

#include "app/clientapp.h"
#include "app/imagelayer.h"
#include "app/overlay.h"
#include "app/screen.h"
#include "app/statslayer.h"
#include "app/textlayer.h"
#include "draw/draw.h"
#include "draw/recording_device.h"
#include "ee/eeclock.h"
#include "sys/ps2/systhread.h"
#include "world/world.h"

namespace {

// The frame pair runs on a real screen whose display driver records draws: one side updates and
// presents the screen, the other takes the finished text runs and image quads from such a screen
// and sends them to its renderer by hand. The layout pair turns one string into line vertices,
// through a text run and through the library's glyph paths. Each benchmark function builds its own
// fixture ahead of its timed loop, so the application set-up in main has to come before the
// benchmarks run.
const Color4b kWhite = {255, 255, 255, 255};
const Color4b kBlack = {0, 0, 0, 255};

// The demo's screen and overlays on the recording display.
struct DemoScreen {
  Zy::ZytScreen* screen = nullptr;
  ZytOIDRef<> ref;
  std::vector<ZytOIDRef<>> layers;
  Zy::ZytStatsLayer* stats = nullptr;
  Zy::ZytLogLayer* log = nullptr;
  Zy::ZytTextLayer* text = nullptr;
  Zy::ZytImageLayer* images[2] = {nullptr, nullptr};

  DemoScreen() {
    // Registered before the screen is made, since the screen asks for its driver by this name.
    DrawTest::registerRecordingDriver("Recorder");
    Zy::ScreenParameters p;
    p.window = nullptr;
    p.displayDriverName = "Recorder";
    // Layers are placed in the 1280 x 1024 space, while the display has 640 x 448 pixels, so a
    // layer unit is 0.5 pixels wide and 0.4375 high. The direct benchmark repeats both sizes and
    // must change with them.
    p.displayWidth = 640;
    p.displayHeight = 448;
    p.width = 1280;
    p.height = 1024;
    p.pixelDepth = 32;
    p.bufferFlags = 0;
    screen = new Zy::ZytScreen(p);
    ref = screen->record();
    stats = new Zy::ZytStatsLayer(screen, ZytOIDRef<>(), 40, Vec2f{100, 924}, Vec2f{0, 1}, kWhite, kBlack, false,
                                  0.0f);
    stats->setLineMask(0xE9);
    log = new Zy::ZytLogLayer(screen, ZytOIDRef<>(), 30, 0, Vec2f{100, 524}, Vec2f{1180, 150}, Vec2f{0, 1},
                              Color4b{200, 255, 200, 255}, false, 0.0f);
    for (int i = 0; i < 5; ++i) log->addLine("info|flow|a line of the running log, as the demo shows it");
    images[0] = new Zy::ZytImageLayer(screen, ZytOIDRef<>(), Vec2f{1052, 178}, Vec2f{256, 256}, Vec2f{0.5f, 0.5f},
                                      kWhite, false);
    images[1] = new Zy::ZytImageLayer(screen, ZytOIDRef<>(), Vec2f{640, 580}, Vec2f{512, 512}, Vec2f{0.5f, 0.5f},
                                      kWhite, false);
    text = new Zy::ZytTextLayer(screen, "Loading", ZytOIDRef<>(), 50, 2, Vec2f{640, 100}, Vec2f{0.5f, 0.5f}, kWhite,
                                false, 0.0f);
    for (Zy::ZytLayer* l : std::vector<Zy::ZytLayer*>{stats, log, images[0], images[1], text})
      layers.push_back(l->record());
    // One frame is run before any timing. The direct benchmark never lays out text itself, so it
    // depends on this frame for the geometry in the runs it draws.
    screen->update();
    screen->present();
  }
  // The benchmark library may call a function several times while it settles on an iteration
  // count, so each fixture has to take its layers off the screen again. The layers go first, then
  // the references to them, and the screen's reference last.
  ~DemoScreen() {
    screen->removeAllLayers();
    layers.clear();
    ref.release();
  }
};

void BM_FrameStepWithTheDemosOverlays(benchmark::State& state) {
  DemoScreen demo;
  ZytWorld* world = ZytWorld::instance();
  for (auto _ : state) {
    // The step of 1/32 second is exact in binary floating point, so it adds no rounding of its
    // own.
    world->tickResidency(1.0f / 32);
    world->update(1.0f / 32);
    demo.screen->update();
    demo.screen->present();
    // The recording driver's own notes, not the engine's work.
    DrawTest::callLog().clear();
    DrawTest::dynamicDraws().clear();
  }
}
BENCHMARK(BM_FrameStepWithTheDemosOverlays);

// The same draws: the orthographic view, each layer's matrix, its models
// with their shaders, present.
void BM_TheSameDrawsIssuedDirectly(benchmark::State& state) {
  DemoScreen demo;
  Draw::Renderer* r = demo.screen->renderer();
  // Borrows a text run from a layer of the fixture, with the place to draw it; valid only while
  // the fixture lives.
  struct Run {
    Zy::TextRun* run;
    Vec2f at;
  };
  const Vec2f stats = demo.stats->position();
  const float size = 40.0f;
  // Each shadow comes ahead of its text so that it is drawn first. With the layer at (100, 924),
  // labels go there and their shadow to (102, 922); the value column starts 5 x 40 = 200 further
  // right, at (300, 924). The size of 40 must match the one given to the statistics layer.
  const std::vector<Run> runs = {{&demo.stats->labelsShadow(), {stats.x + 2, stats.y - 2}},
                                 {&demo.stats->labels(), stats},
                                 {&demo.stats->valuesShadow(), {stats.x + 5 * size + 2, stats.y - 2}},
                                 {&demo.stats->values(), {stats.x + 5 * size, stats.y}},
                                 {&demo.log->run(), demo.log->position()},
                                 {&demo.text->run(), demo.text->position()}};
  const float logical[4] = {0, 0, 1280, 1024};
  const float pixels[4] = {0, 0, 640, 448};
  Matrix4 camera, m;
  Matrix4::setIdentity(camera);
  // Moves the layers, which lie at z = 0, one unit off the near bound of the 0 to 100 depth range.
  Matrix4::setTranslation(camera, Vec3f{0, 0, -1});
  for (auto _ : state) {
    r->setOrthographic(logical, 0.0f, 100.0f);
    demo.screen->screenBuffer()->setViewport(pixels, 0);
    demo.screen->screenBuffer()->setClipRect(pixels);
    r->loadMatrix(2, camera);
    for (const Run& run : runs) {
      Matrix4::setIdentity(m);
      Matrix4::setTranslation(m, Vec3f{run.at.x, run.at.y, 0});
      // Each push is paired with a pop after the layer's draws, so one layer's offset never
      // reaches the next and the stack doesn't grow from frame to frame.
      r->pushLoadMatrix(0, m);
      r->setFogMode(0);
      for (u32 i = 0; i < run.run->modelCount(); ++i)
        if (run.run->model(i)->getPrimitiveCount()) r->drawModel(run.run->model(i), run.run->shader(), nullptr, nullptr, 0);
      r->popMatrix(0);
    }
    for (Zy::ZytImageLayer* image : demo.images) {
      Zy::ImageQuad& q = image->quad();
      Matrix4::setIdentity(m);
      Matrix4::setTranslation(m, Vec3f{image->position().x, image->position().y, 0});
      r->pushLoadMatrix(0, m);
      r->setFogMode(0);
      // The quad is refilled for each frame; without the clear, four more vertices would pile up
      // each time. The four corners are read as one contiguous array.
      q.model()->clear();
      q.model()->addVertices(&q.corner(0), 4);
      r->drawPrimitives(q.model()->asRenderable(), q.shader(), nullptr, nullptr, 0);
      r->popMatrix(0);
    }
    r->swapBuffers();
    r->clear(7);
    // Cleared inside the timed loop, as in the framework's benchmark, so both sides bear the same
    // cost and the recordings don't grow with the iteration count.
    DrawTest::callLog().clear();
    DrawTest::dynamicDraws().clear();
  }
}
BENCHMARK(BM_TheSameDrawsIssuedDirectly);

// 400 characters: the alphabet, digits and punctuation over and over.
std::string fourHundredCharacters() {
  const std::string pool = "The quick brown fox jumps over the lazy dog 0123456789 (+-*/) ";
  std::string s;
  while (s.size() < 400) s += pool;
  // The pool has 62 characters, so seven copies make 434 and the last 34 are cut off.
  return s.substr(0, 400);
}

void BM_VectorFontLayout400(benchmark::State& state) {
  DemoScreen demo;
  const std::string text = fourHundredCharacters();
  Zy::TextRun run(demo.screen->cacheManager(), text.c_str(), ZytOIDRef<>(), 20, 0, kWhite, 0.0f);
  // The peer has no line breaks, so the box is wide: 10,000 units leave 25 for each of the 400
  // characters of size 20.
  run.setRect(Box2f{0, 0, 10000, 100});
  for (auto _ : state) {
    // Marked before each build so that no iteration can reuse the layout of the one before.
    run.markDirty();
    run.buildGeometry();
    benchmark::DoNotOptimize(run.vertexCount());
  }
}
BENCHMARK(BM_VectorFontLayout400);

void BM_LibhersheyfontPaths400(benchmark::State& state) {
  hershey_font* font = hershey_jhf_font_load("/usr/share/hershey-fonts/rowmans.jhf");
  if (!font) {
    state.SkipWithError("rowmans.jhf is missing");
    return;
  }
  const std::string text = fourHundredCharacters();
  // Holds 50 vertices, or 25 separate line segments, per character on average; a longer text or a
  // font with more strokes needs a larger array.
  std::vector<Zy::OverlayVertex> out(20000);
  const float scale = 20.0f / 38.0f;
  for (auto _ : state) {
    size_t n = 0;
    float pen = 0;
    for (unsigned char c : text) {
      const hershey_glyph* g = hershey_font_glyph(font, c);
      // A path of n points becomes n - 1 separate segments, with inner points written twice: four
      // points give 0, 1, 1, 2, 2, 3. A path of one point gives nothing.
      for (const hershey_path* p = g->paths; p; p = p->next)
        for (u32 i = 0; i + 1 < p->nverts; ++i)
          for (u32 k = i; k <= i + 1; ++k)
            out[n++] = Zy::OverlayVertex{Vec3f{p->verts[k].x * scale + pen, (p->verts[k].y - 1) * scale + 74, 0},
                                         kWhite, Vec2f{0, 0}};
      // Also moves the pen for glyphs without paths, such as a space. A width of 19 advances it by
      // 19 x 20 / 38 = 10.
      pen += g->width * scale;
    }
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  hershey_font_free(font);
}
BENCHMARK(BM_LibhersheyfontPaths400);

}  // namespace

int main(int argc, char** argv) {
  eeClockSetDeterministic(true);
  sysThreadInit(nullptr);
  Zy::ZytClientApp::instance();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
