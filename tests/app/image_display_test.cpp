// An image layer on the PS2 display over the hardware models: a picture
// ImageMagick made, stored as a clip, a bitmap, a texture and a shader,
// covers the layer's pixel rectangle with its colours, compared with
// ImageMagick's composite of the same picture onto the cleared screen;
// corners of alpha 128 blend it with what lies below, 255 again does not.
#include "../api/world_fixture.h"
#include "api/apibitmap.h"
#include "api/apishader.h"
#include "api/apitexture.h"
#include "app/clientapp.h"
#include "app/imagelayer.h"
#include "app/screenapi.h"
#include "drawps2/ps2_fixture.h"
#include "run/frames.h"
#include "support/tools.h"
#include "sys/ps2/systhread.h"
#include "api/clip.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace {

// Pixels that differ from the reference by more than tol in a channel
// where the reference's 3 x 3 neighbourhood is of one colour: the edges of
// the rectangle and of the picture's areas may lie one pixel off and take
// filtered colours.
int mismatches(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& ref, int width, int height, int tol,
               std::string* first) {
  int bad = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &ours[4 * (size_t(y) * width + x)];
      const uint8_t* q = &ref[4 * (size_t(y) * width + x)];
      bool ok = true;
      for (int c = 0; c < 3; ++c) ok = ok && std::abs(int(p[c]) - int(q[c])) <= tol;
      if (ok) continue;
      int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = std::min(std::max(x + dx, 0), width - 1), yy = std::min(std::max(y + dy, 0), height - 1);
          const uint8_t* n = &ref[4 * (size_t(yy) * width + xx)];
          for (int c = 0; c < 3; ++c) lo[c] = std::min(lo[c], int(n[c])), hi[c] = std::max(hi[c], int(n[c]));
        }
      if (lo[0] != hi[0] || lo[1] != hi[1] || lo[2] != hi[2]) continue;
      if (bad++ == 0 && first)
        *first = "at " + std::to_string(x) + "," + std::to_string(y) + " ours " + std::to_string(p[0]) + "," +
                 std::to_string(p[1]) + "," + std::to_string(p[2]) + " reference " + std::to_string(q[0]) + "," +
                 std::to_string(q[1]) + "," + std::to_string(q[2]);
    }
  return bad;
}

class ImageDisplay : public WorldApiTest {
protected:
  void SetUp() override {
    ps2test::resetHost();
    WorldApiTest::SetUp();
    sysThreadInit(nullptr);
    sysSetThreadPriority(sysCurrentThread(), 3);
    app = Zy::ZytClientApp::instance();
    app->resetForTesting();
    int argc = 0;
    Zy::Application::instance().init(argc, nullptr);
    db = Zy::Database(path("images.zy").c_str(), 3);
  }
  void TearDown() override {
    layer = Zy::ImageLayer();
    shader = Zy::Shader();
    db = Zy::Database();
    Zy::Application::instance().quit();
    app->resetForTesting();
    // The load task the world made for the test goes with it.
    World::ZytLoadTask* task = world->loadTask();
    if (task) task->clearQueue();
    world->installLoadTask(nullptr);
    delete task;
    eeVblankStop();
    run::displayOutputReset();
    WorldApiTest::TearDown();
  }
  std::string convert(const std::string& args) { return commandOutput("/usr/bin/convert " + args); }
  std::vector<uint8_t> shownRgba() {
    gs::Picture pic;
    EXPECT_TRUE(hw::gsModel().readOut(pic));
    std::vector<uint8_t> out(size_t(pic.width()) * pic.height() * 4);
    for (u32 i = 0; i < pic.width() * pic.height(); ++i) {
      for (int c = 0; c < 3; ++c) out[4 * i + c] = pic.rgb()[3 * i + c];
      out[4 * i + 3] = 255;
    }
    width = pic.width();
    height = pic.height();
    return out;
  }
  // ImageMagick's picture of the layer: the PNG scaled to the rectangle,
  // at its place on a black screen, with the alpha given.
  std::vector<uint8_t> expected(const std::string& png, int x, int y, int w, int h, int alphaPercent) {
    const std::string out = hostDir + "/expected.rgba";
    const std::string cmd = "-size 640x448 xc:black \\( '" + png + "' -filter point -resize " + std::to_string(w) +
                            "x" + std::to_string(h) + "! -alpha set -channel A -evaluate set " +
                            std::to_string(alphaPercent) + "% +channel \\) -geometry +" + std::to_string(x) + "+" +
                            std::to_string(y) + " -composite -depth 8 rgba:'" + out + "'";
    convert(cmd);
    std::ifstream f(out, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  Zy::ZytClientApp* app = nullptr;
  Zy::Database db;
  Zy::Shader shader;
  Zy::ImageLayer layer;
  u32 width = 0, height = 0;
};

TEST_F(ImageDisplay, ThePictureCoversTheLayersRectangleAndBlendsBelowFullAlpha) {
  // Four flat quadrants: filtering only touches their borders.
  const std::string png = hostDir + "/quadrants.png";
  convert("-size 32x32 xc:'rgb(220,40,30)' xc:'rgb(40,200,60)' +append \\( -size 32x32 xc:'rgb(30,60,210)' "
          "xc:'rgb(230,210,40)' +append \\) -append -alpha on PNG32:'" + png + "'");
  const std::string bytes = commandOutput("cat '" + png + "'");
  ASSERT_GT(bytes.size(), 50u);
  const Zy::Clip clip = Zy::Clip::create("quadrants", "image/png", bytes.data(), (u32)bytes.size(), db);
  const Zy::Bitmap bitmap = Zy::Bitmap::create("quadrants", clip, db);
  // Level n is 2^n texels across: the 64 x 64 picture is the top level 6,
  // the levels below are derived from it.
  const Zy::Texture texture = Zy::Texture::create("quadrants", 7, db);
  ASSERT_EQ(ZY_OK, texture.setLevel(6, bitmap));
  shader = Zy::Shader::create("quadrants", texture, db);
  ASSERT_TRUE(shader.isValid());
  const Zy::Screen screen =
      Zy::Screen::create(nullptr, nullptr, "PS2", Vec2f{640, 448}, Vec2f{640, 448}, 16);
  ASSERT_TRUE(screen.isValid());
  // 128 x 128 about the pixel (320, 224): pixels 256 to 383 across, 160 to
  // 287 down.
  layer = Zy::ImageLayer::create(screen, shader, Vec2f{320, 224}, Vec2f{128, 128}, Vec2f{0.5f, 0.5f},
                                 Color4b{255, 255, 255, 255}, false);
  ASSERT_TRUE(layer.isValid());
  // The texture's levels come through the world's load task.
  world->startLoadTask();
  // One run: the pictures are read out as the frames go, the corners
  // changed between them.
  std::vector<std::vector<uint8_t>> shown;
  struct Phases : Zy::ApplicationListener {
    std::function<void(int)> step;
    int n = 0;
    void update(double) override { step(++n); }
    void closeRequested() override {}
  } phases;
  phases.step = [&](int n) {
    if (n == 20 || n == 26 || n == 32) shown.push_back(shownRgba());
    if (n == 20)
      for (u32 i = 0; i < 4; ++i) layer.setColor(i, Color4b{255, 255, 255, 128});
    if (n == 26)
      for (u32 i = 0; i < 4; ++i) layer.setColor(i, Color4b{255, 255, 255, 255});
    if (n == 32) Zy::Application::instance().stop();
  };
  Zy::Application::instance().addListener(&phases);
  Zy::Application::instance().run(1);
  Zy::Application::instance().removeListener(&phases);
  ASSERT_EQ(3u, shown.size());
  ASSERT_EQ(640u, width);
  std::string first;
  const int percents[3] = {100, 50, 100};
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> want = expected(png, 256, 160, 128, 128, percents[i]);
    ASSERT_EQ(shown[i].size(), want.size());
    EXPECT_EQ(0, mismatches(shown[i], want, 640, (int)height, 12, &first))
        << "alpha " << percents[i] << "%: " << first;
  }
}

}  // namespace
