// The layer base: its rectangles on the screen, coordinate conversions
// against an independent computation with Eigen, depth order, event
// dispatch to its listeners and its handle family.
#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <random>

#include "app/screenapi.h"
#include "layer_fixture.h"
#include "support/allocsweep.h"

namespace {

using namespace apptest;

const float kPi = 3.14159265358979f;

bool near2(const Vec2f& a, float x, float y, float tolerance = 1e-3f) {
  return std::fabs(a.x - x) <= tolerance && std::fabs(a.y - y) <= tolerance;
}

::testing::AssertionResult boxIs(const Box2f& b, float x0, float y0, float x1, float y1, float tolerance = 1e-3f) {
  if (std::fabs(b.minX - x0) <= tolerance && std::fabs(b.minY - y0) <= tolerance &&
      std::fabs(b.maxX - x1) <= tolerance && std::fabs(b.maxY - y1) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << b.minX << ", " << b.minY << ")-(" << b.maxX << ", " << b.maxY
                                       << ") vs (" << x0 << ", " << y0 << ")-(" << x1 << ", " << y1 << ")";
}

TEST_F(LayerTest, RectanglesOfTheNamedCases) {
  TestLayer* l = layer(Vec2f{640, 512}, Vec2f{200, 100}, Vec2f{0.5f, 0.5f});
  EXPECT_TRUE(boxIs(l->localRect(), -100, -50, 100, 50));
  EXPECT_TRUE(boxIs(l->screenBounds(), 540, 462, 740, 562));
  // The setters only mark the layer: the rectangles follow at prepare.
  l->setRotation(kPi / 2);
  EXPECT_TRUE(boxIs(l->screenBounds(), 540, 462, 740, 562));
  l->prepare();
  EXPECT_TRUE(boxIs(l->screenBounds(), 590, 412, 690, 612));
  TestLayer* corner = layer(Vec2f{640, 512}, Vec2f{200, 100});
  EXPECT_TRUE(boxIs(corner->localRect(), 0, 0, 200, 100));
  // At (0, H) without rotation the local origin is the top-left pixel.
  TestLayer* top = layer(Vec2f{0, 1024}, Vec2f{10, 10});
  EXPECT_TRUE(near2(top->localToPixel(Vec2f{0, 0}), 0, 0));
}

TEST_F(LayerTest, RandomLayersMatchEigen) {
  std::mt19937 rng(109);
  std::uniform_real_distribution<float> pos(-200.0f, 1400.0f), extent(1.0f, 600.0f), unit(0.0f, 1.0f),
      angle(-7.0f, 7.0f);
  const float sx = 1280.0f / 640.0f, sy = 1024.0f / 512.0f, H = 1024.0f;
  for (int i = 0; i < 200; ++i) {
    const Vec2f p = {pos(rng), pos(rng)}, s = {extent(rng), extent(rng)}, o = {unit(rng), unit(rng)};
    const float r = angle(rng);
    TestLayer* l = layer(p, s, o);
    l->setRotation(r);
    l->prepare();
    // Eigen: rotate about z, then move to the position.
    const Eigen::Affine2f t = Eigen::Translation2f(p.x, p.y) * Eigen::Rotation2Df(r);
    Eigen::AlignedBox2f box;
    const float x0 = -o.x * s.x, y0 = -o.y * s.y, x1 = (1 - o.x) * s.x, y1 = (1 - o.y) * s.y;
    for (const Eigen::Vector2f& c : {Eigen::Vector2f(x0, y0), Eigen::Vector2f(x0, y1), Eigen::Vector2f(x1, y0),
                                     Eigen::Vector2f(x1, y1)})
      box.extend(t * c);
    EXPECT_TRUE(boxIs(l->screenBounds(), box.min().x(), box.min().y(), box.max().x(), box.max().y(), 2e-3f))
        << "layer " << i;
    const Eigen::Vector2f local(x0 + unit(rng) * s.x, y0 + unit(rng) * s.y);
    const Eigen::Vector2f onScreen = t * local;
    const Vec2f pixel = l->localToPixel(Vec2f{local.x(), local.y()});
    EXPECT_TRUE(near2(pixel, onScreen.x() / sx, (H - onScreen.y()) / sy, 2e-3f)) << "layer " << i;
    EXPECT_TRUE(near2(l->pixelToLocal(pixel), local.x(), local.y(), 2e-3f)) << "layer " << i;
    EXPECT_TRUE(near2(l->screenToLocal(l->localToScreen(Vec2f{local.x(), local.y()})), local.x(), local.y(), 2e-3f));
  }
}

TEST_F(LayerTest, DepthOrder) {
  TestLayer* a = layer(Vec2f{0, 0}, Vec2f{10, 10});
  TestLayer* b = layer(Vec2f{0, 0}, Vec2f{10, 10});
  // Equal depths: the later one is drawn after (in front of) the earlier.
  ASSERT_EQ(2u, screen->layerCount());
  EXPECT_EQ(a->record(), screen->layerAt(0u));
  EXPECT_EQ(b->record(), screen->layerAt(1u));
  // A greater depth goes behind; depths compare unsigned.
  TestLayer* far = layer(Vec2f{0, 0}, Vec2f{10, 10});
  far->setDepth(0x80000000u);
  TestLayer* one = layer(Vec2f{0, 0}, Vec2f{10, 10});
  one->setDepth(1);
  const ZytOIDRefBase* order[] = {&far->record(), &one->record(), &a->record(), &b->record()};
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(*order[i], screen->layerAt(i)) << i;
  EXPECT_TRUE(screen->isAbove(b->record(), a->record()));
  EXPECT_FALSE(screen->isAbove(far->record(), one->record()));
  EXPECT_EQ(one->record(), screen->layerAbove(far->record()));
  EXPECT_TRUE(screen->layerBelow(far->record()).isNull());
  // To the front keeps the last layer's depth without sorting.
  EXPECT_EQ(ZY_OK, screen->bringToFront(far->record()));
  EXPECT_EQ(far->record(), screen->layerAt(3u));
  EXPECT_EQ(0u, far->depth());
  EXPECT_EQ(ZY_OK, screen->placeAbove(one->record(), one->record()));
  EXPECT_EQ(ZY_OK, screen->placeBelow(one->record(), a->record()));
  EXPECT_EQ(one->record(), screen->layerBelow(a->record()));
}

TEST_F(LayerTest, EmptyListRefusesFrontAndBack) {
  TestLayer* top = layer(Vec2f{0, 0}, Vec2f{10, 10}, Vec2f{0, 0}, true);
  EXPECT_EQ(top->record(), screen->topLayer());
  EXPECT_EQ(0u, screen->layerCount());
  EXPECT_EQ(ZY_E_FAIL, screen->sendToBack(top->record()));
  EXPECT_EQ(ZY_E_FAIL, screen->bringToFront(top->record()));
}

// A top layer keeps a slot of its own: setting its depth and the screen's
// reordering calls refuse it, so it never joins the depth-sorted list, and
// once destroyed it is neither listed nor hit.
TEST_F(LayerTest, ATopLayerNeverJoinsTheDepthOrder) {
  TestLayer* below = layer(Vec2f{0, 0}, Vec2f{1280, 1024});
  TestLayer* top = layer(Vec2f{0, 0}, Vec2f{1280, 1024}, Vec2f{0, 0}, true);
  const Zy::Layer h = handleOf(top);
  const ZytOIDRef<> t(top->record());
  const ZytOIDRef<> b(below->record());
  const struct {
    const char* what;
    std::function<ZyResult()> call;
  } cases[] = {
      {"Layer::setDepth", [&] { return h.setDepth(5); }},
      {"bringToFront", [&] { return screen->bringToFront(t); }},
      {"sendToBack", [&] { return screen->sendToBack(t); }},
      {"placeAbove", [&] { return screen->placeAbove(t, b); }},
      {"placeBelow", [&] { return screen->placeBelow(t, b); }},
  };
  for (const auto& c : cases) {
    Utils::clearLastError();
    EXPECT_EQ(ZY_E_INVALIDARG, c.call()) << c.what;
    EXPECT_EQ(ZY_E_INVALIDARG, Utils::lastError()) << c.what;
    ASSERT_EQ(1u, screen->layerCount()) << c.what;
    EXPECT_EQ(b, screen->layerAt(0u)) << c.what;
    EXPECT_EQ(t, screen->topLayer()) << c.what;
  }
  EXPECT_EQ(0u, h.depth());
  EXPECT_EQ(ZY_OK, h.destroy());
  EXPECT_TRUE(screen->topLayer().isNull());
  ASSERT_EQ(1u, screen->layerCount());
  EXPECT_EQ(b, screen->layerAt(Vec2f{640, 512}, nullptr));
}

// A layer the screen does not list, placed while the full list cannot grow:
// out of memory with the order as it was. Before, each call answered ZY_OK
// with the layer left out.
TEST_F(LayerTest, PlacingAnUnlistedLayerWithoutMemoryChangesNothing) {
  TestLayer* out = layer(Vec2f{0, 0}, Vec2f{10, 10});
  std::vector<TestLayer*> listed;
  for (int i = 0; i < 3; ++i) listed.push_back(layer(Vec2f{0, 0}, Vec2f{10, 10}));
  ASSERT_EQ(ZY_OK, screen->removeLayer(out->record()));
  // Four slots, the first kept by the layer taken out: now full.
  listed.push_back(layer(Vec2f{0, 0}, Vec2f{10, 10}));
  const ZytOIDRef<> x(out->record()), b(listed[1]->record());
  const struct {
    const char* what;
    std::function<ZyResult()> call;
  } cases[] = {
      {"bringToFront", [&] { return screen->bringToFront(x); }},
      {"sendToBack", [&] { return screen->sendToBack(x); }},
      {"placeAbove", [&] { return screen->placeAbove(x, b); }},
      {"placeBelow", [&] { return screen->placeBelow(x, b); }},
      {"resortLayer", [&] { return screen->resortLayer(x); }},
  };
  for (const auto& c : cases) {
    eefail::reset();
    eefail::failRequest(1, true);
    const ZyResult r = c.call();
    eefail::stop();
    EXPECT_EQ(ZY_E_OUTOFMEMORY, r) << c.what;
    ASSERT_EQ(4u, screen->layerCount()) << c.what;
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(listed[i]->record(), screen->layerAt(i)) << c.what << " " << i;
  }
  // With memory the layer goes where it was placed.
  EXPECT_EQ(ZY_OK, screen->placeBelow(x, b));
  ASSERT_EQ(5u, screen->layerCount());
  EXPECT_EQ(x, screen->layerAt(1u));
}

class DrawnLayers : public DrawnScreenTest {};

// The screen keeps the order it draws in from one frame to the next; a
// frame whose list cannot be made whole still draws every layer, and so
// does the next. Before, a list cut short by a refusal was kept, and the
// layers past the cut were never drawn again.
TEST_F(DrawnLayers, AFrameWithoutMemoryForItsDrawListDrawsEveryLayer) {
  std::vector<TestLayer*> all;
  for (int i = 0; i < 5; ++i) {
    all.push_back(new TestLayer(screen, Vec2f{0, 0}, Vec2f{100, 100}, Vec2f{0, 0}));
    all.back()->prepare();
  }
  ASSERT_EQ(5u, screen->layerCount());
  ASSERT_EQ(ZY_OK, screen->update());
  allocsweep::sweep("screen draw list", [&](const allocsweep::Run& run) {
    std::vector<int> before;
    {
      // A changed order drops the kept list.
      allocsweep::Unrefused setUp;
      ASSERT_EQ(ZY_OK, screen->bringToFront(all[4]->record()));
      for (TestLayer* l : all) before.push_back(l->draws);
    }
    screen->update();
    run.recover();
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(before[i] + 1, all[i]->draws) << "layer " << i;
    screen->update();
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(before[i] + 2, all[i]->draws) << "layer " << i;
  });
}

// A layer handle that names nothing live is no "null layer" to place next
// to: the call is refused and the order stays.
TEST_F(LayerTest, PlacingNextToADestroyedLayerIsRefused) {
  TestLayer* a = layer(Vec2f{0, 0}, Vec2f{10, 10});
  TestLayer* b = layer(Vec2f{0, 0}, Vec2f{10, 10});
  const Zy::Layer gone = handleOf(layer(Vec2f{0, 0}, Vec2f{10, 10}));
  ASSERT_EQ(ZY_OK, gone.destroy());
  const Zy::Screen s = Zy::handleFor<Zy::Screen>(screenRef);
  EXPECT_EQ(ZY_E_NULL_HANDLE, s.placeAbove(handleOf(b), gone));
  EXPECT_EQ(ZY_E_NULL_HANDLE, s.placeBelow(handleOf(a), gone));
  ASSERT_EQ(2u, screen->layerCount());
  EXPECT_EQ(a->record(), screen->layerAt(0u));
  EXPECT_EQ(b->record(), screen->layerAt(1u));
}

// Notes every pointer call.
struct PointerNotes : Zy::PointerListener {
  void buttonPressed(const Zy::Layer& l, const Vec2f& local, const Vec2f& screen, u32 b) override {
    note("press", l, local, screen, (int)b);
  }
  void buttonReleased(const Zy::Layer& l, const Vec2f& local, const Vec2f& screen, u32 b) override {
    note("release", l, local, screen, (int)b);
  }
  void pointerMoved(const Zy::Layer& l, const Vec2f& local, const Vec2f& screen) override {
    note("move", l, local, screen, 0);
  }
  void pointerMovedBy(const Zy::Layer& l, const Vec2f& d) override { note("by", l, d, Vec2f{0, 0}, 0); }
  void pointerFocusChanged(const Zy::Layer& l, int gained) override {
    note("focus", l, Vec2f{0, 0}, Vec2f{0, 0}, gained);
  }
  void note(const char* what, const Zy::Layer& l, const Vec2f& local, const Vec2f& screen, int value) {
    events.push_back(what);
    layers.push_back(l);
    locals.push_back(local);
    screens.push_back(screen);
    values.push_back(value);
    if (then) then();
  }
  std::vector<std::string> events;
  std::vector<Zy::Layer> layers;
  std::vector<Vec2f> locals, screens;
  std::vector<int> values;
  std::function<void()> then;
};

Draw::InputEvent event(u32 kind, u32 w0 = 0, u32 w1 = 0, u32 w3 = 0) {
  Draw::InputEvent e = {};
  e.kind = kind;
  e.payload[0] = w0;
  e.payload[1] = w1;
  e.payload[3] = w3;
  return e;
}

TEST_F(LayerTest, RelativeMotionArrivesInTheLayersAxes) {
  TestLayer* l = layer(Vec2f{300, 300}, Vec2f{100, 100});
  l->setRotation(kPi / 2);
  PointerNotes notes;
  l->addPointerListener(&notes);
  // 10 pixels to the right: 20 screen units along x, which is the layer's
  // -y after a quarter turn counter-clockwise.
  l->dispatchEvent(event(2, 10, 0), screen->size(), screen->scale(), false, Vec2f{0, 0}, Vec2f{0, 0});
  ASSERT_EQ(1u, notes.events.size());
  EXPECT_TRUE(near2(notes.locals[0], 0, -20)) << notes.locals[0].x << ", " << notes.locals[0].y;
}

// An event dispatched while no request is granted still reaches every
// listener. Before, the copy of the listener list came out empty and no one
// heard the event.
TEST_F(LayerTest, AnEventDispatchedWithoutMemoryReachesEveryListener) {
  TestLayer* l = layer(Vec2f{0, 0}, Vec2f{100, 100});
  PointerNotes first, second;
  for (PointerNotes* n : {&first, &second}) {
    n->events.reserve(2);
    n->layers.reserve(2);
    n->locals.reserve(2);
    n->screens.reserve(2);
    n->values.reserve(2);
    l->addPointerListener(n);
  }
  eefail::reset();
  eefail::failRequest(1, true);
  l->dispatchEvent(event(1, 5, 500), screen->size(), screen->scale(), false, Vec2f{0, 0}, Vec2f{0, 0});
  eefail::stop();
  EXPECT_EQ(1u, first.events.size());
  EXPECT_EQ(1u, second.events.size());
}

TEST_F(LayerTest, ListenerChangesDuringADispatchCountFromTheNextEvent) {
  TestLayer* l = layer(Vec2f{0, 0}, Vec2f{100, 100});
  PointerNotes first, second, third;
  // The first event: the first listener removes the second and adds the
  // third; the second still hears it, the third does not yet.
  first.then = [&]() {
    if (first.events.size() != 1) return;
    l->removePointerListener(&second);
    l->addPointerListener(&third);
  };
  l->addPointerListener(&first);
  l->addPointerListener(&second);
  l->dispatchEvent(event(1, 5, 500), screen->size(), screen->scale(), false, Vec2f{0, 0}, Vec2f{0, 0});
  EXPECT_EQ(1u, second.events.size());
  EXPECT_EQ(0u, third.events.size());
  l->dispatchEvent(event(1, 5, 500), screen->size(), screen->scale(), false, Vec2f{0, 0}, Vec2f{0, 0});
  EXPECT_EQ(2u, first.events.size());
  EXPECT_EQ(1u, second.events.size());
  EXPECT_EQ(1u, third.events.size());
  // Pixels to screen: (5 x 2, 1024 - 500 x 2).
  EXPECT_TRUE(near2(first.screens[0], 10, 24));
}

TEST_F(LayerTest, HandleFamily) {
  TestLayer* l = layer(Vec2f{10, 20}, Vec2f{30, 40}, Vec2f{0.5f, 0.5f});
  const Zy::Layer h = handleOf(l);
  EXPECT_TRUE(near2(h.position(), 10, 20));
  EXPECT_EQ(ZY_OK, h.setRotation(1.0f));
  EXPECT_FLOAT_EQ(1.0f, h.rotation());
  EXPECT_TRUE(h.isVisible());
  // setVisible does not tell the screen.
  screen->setLayoutChanged(false);
  EXPECT_EQ(ZY_OK, h.setVisible(false));
  EXPECT_FALSE(screen->layoutChanged());
  EXPECT_FALSE(h.isVisible());
  EXPECT_EQ(ZY_OK, h.setPosition(Vec2f{1, 2}));
  EXPECT_TRUE(screen->layoutChanged());
  EXPECT_EQ(screenRef, Zy::recordOf(h.screen()));
  // A null handle: zero values, the table's code, listeners answer 0.
  const Zy::Layer none;
  PointerNotes notes;
  EXPECT_EQ(ZY_OK, none.addPointerListener(&notes));
  EXPECT_EQ(ZY_E_NULL_HANDLE, none.setDepth(3));
  EXPECT_TRUE(near2(none.size(), 0, 0));
  EXPECT_FALSE(none.screen().isValid());
}

TEST_F(LayerTest, ALayerTheScreenDroppedKeepsWorking) {
  // Mended: its setters reached a null screen.
  TestLayer* l = layer(Vec2f{10, 20}, Vec2f{30, 40});
  const Zy::Layer h = handleOf(l);
  screen->removeAllLayers();
  EXPECT_EQ(1, l->releases);
  EXPECT_EQ(ZY_OK, h.setPosition(Vec2f{5, 6}));
  EXPECT_EQ(ZY_OK, h.setDepth(7));
  EXPECT_EQ(ZY_OK, h.setPointerTransparent(true));
  EXPECT_TRUE(near2(h.position(), 5, 6));
  EXPECT_EQ(7u, h.depth());
  EXPECT_TRUE(near2(h.localToPixel(Vec2f{1, 1}), 0, 0));
  EXPECT_FALSE(h.screen().isValid());
  EXPECT_EQ(ZY_OK, h.destroy());
  EXPECT_FALSE(h.isValid());
}

}  // namespace
