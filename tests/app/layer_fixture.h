// A screen without a display (its renderer's driver is missing), with a
// display size so that pixel conversions are defined, and a layer class
// that notes its draws.
#pragma once

#include "app/layer.h"
#include "app/screen.h"
#include "app/screenapi.h"
#include "app_fixture.h"

namespace apptest {

class TestLayer : public Zy::ZytLayer {
public:
  TestLayer(Zy::ZytScreen* screen, const Vec2f& position, const Vec2f& size, const Vec2f& origin, bool top = false)
      : ZytLayer(screen, position, size, origin, top) {}
  void draw(const Box2f&) override { ++draws; }
  void releaseResources() override {
    ++releases;
    ZytLayer::releaseResources();
  }
  int draws = 0;
  int releases = 0;
};

class LayerTest : public AppTest {
protected:
  // A screen without a display.
  static Zy::ScreenParameters parameters() {
    Zy::ScreenParameters p;
    p.window = nullptr;
    p.displayDriverName = "NoSuchDisplay";
    p.displayWidth = 640;
    p.displayHeight = 512;
    p.width = 1280;
    p.height = 1024;
    p.pixelDepth = 32;
    p.bufferFlags = 0;
    return p;
  }
  void SetUp() override {
    AppTest::SetUp();
    screen = new Zy::ZytScreen(parameters());
    screenRef = screen->record();
    screen->setDisplaySize(Vec2f{640.0f, 512.0f});
  }
  void TearDown() override {
    screen->removeAllLayers();
    layers.clear();
    screenRef.release();
    AppTest::TearDown();
  }
  // A layer on the screen, prepared, and its handle.
  TestLayer* layer(const Vec2f& position, const Vec2f& size, const Vec2f& origin = Vec2f{0.0f, 0.0f},
                   bool top = false) {
    TestLayer* l = new TestLayer(screen, position, size, origin, top);
    l->prepare();
    layers.push_back(Zy::handleFor<Zy::Layer>(l->record()));
    return l;
  }
  Zy::Layer handleOf(TestLayer* l) { return Zy::handleFor<Zy::Layer>(l->record()); }

  Zy::ZytScreen* screen = nullptr;
  ZytOIDRef<> screenRef;
  std::vector<Zy::Layer> layers;
};

}  // namespace apptest

namespace apptest {

// A screen over the recording display driver, made on the test's own
// thread (no frame task): layers draw when the test updates it.
class DrawnScreenTest : public AppTest {
protected:
  void SetUp() override;
  void TearDown() override {
    screen->removeAllLayers();
    screenRef.release();
    AppTest::TearDown();
  }
  CacheManager* manager() const { return screen->cacheManager(); }
  Draw::Renderer* renderer() const { return screen->renderer(); }

  Zy::ZytScreen* screen = nullptr;
  ZytOIDRef<> screenRef;
  Zy::Screen handle2;
};

}  // namespace apptest
