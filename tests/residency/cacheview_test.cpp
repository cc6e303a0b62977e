// One world render through the cache manager: the view stack, the cells a
// view draws (breadth first, once each, windows merged, inactive cells
// left out), each cell's environment as renderer calls (fog, the sky box
// under its own projection, the background quad), bodies drawn or asked
// for, and camera textures rendered once a frame and never inside another
// camera texture's view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "../draw/recording_device.h"
#include "cache_fixture.h"
#include "world/camera.h"
#include "world/environ.h"
#include "world/frametex.h"

namespace {

using namespace CacheTest;

const float kHalfTurn = 1.5707964f;

// A manager that records the environments applied and what each view held
// when it ended.
class SpyManager : public CacheManager {
public:
  explicit SpyManager(Draw::Renderer* r) : CacheManager(r) {}
  void applyEnvironment(const ZytOIDRefBase& environment, const ZytOIDRefBase& cell) override {
    cells.push_back(cell.record());
    CacheManager::applyEnvironment(environment, cell);
  }
  bool renderCell(CacheCellEntry* entry) override {
    const OIDInfo* cell = entry ? entry->cell.record() : nullptr;
    const bool taken = CacheManager::renderCell(entry);
    if (!taken) refused.push_back(cell);
    return taken;
  }
  void popView() override {
    if (CacheView* v = currentView()) {
      views.emplace_back();
      DListRec* head = v->cells.head();
      for (DListRec* rec = head; rec; rec = rec->next == head ? nullptr : rec->next) {
        const CacheCellEntry* e = static_cast<const CacheCellEntry*>(rec);
        views.back().emplace_back(e->cell.record(), e->window);
      }
    }
    CacheManager::popView();
  }
  std::vector<OIDInfo*> cells;
  std::vector<const OIDInfo*> refused;
  std::vector<std::vector<std::pair<OIDInfo*, ZytRect>>> views;
};

class ViewTest : public CacheFixture {
protected:
  void SetUp() override {
    CacheFixture::SetUp();
    DrawTest::drawHook() = nullptr;
  }
  void TearDown() override {
    DrawTest::drawHook() = nullptr;
    CacheFixture::TearDown();
  }
  ZytCell* activeCell() {
    ZytCell* c = newCell();
    newScope(newMover(c)->record(), 0);
    settle();
    return c;
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      world->tickResidency(1.0f);
      world->update(0.0f);
    }
  }
  // A view as the world starts one: the camera's parameters copied in.
  CacheView* startView(float front, float far, float x0, float x1, float y0, float y1) {
    manager->pushView();
    CacheView* v = manager->currentView();
    v->frontClip = front;
    v->farClip = far;
    v->x0 = x0;
    v->x1 = x1;
    v->y0 = y0;
    v->y1 = y1;
    return v;
  }
  static CacheCellEntry* entryFor(ZytCell* c, const ZytRect& window) {
    CacheCellEntry* e = new CacheCellEntry();
    e->cell = c->record();
    e->window = window;
    return e;
  }
  ZytEnvironment* environment(u32 flags, const ZytOIDRefBase& sky = ZytOIDRef<>::nullRef()) {
    ZytEnvironment* e = keep(new ZytEnvironment());
    e->setFogging(flags & ZytEnvironment::FOGGING);
    e->setSkyLighting((flags & ZytEnvironment::SKY_LIGHTING) ? 1 : 0);
    e->setFogStart(5);
    e->setFogEnd(50);
    e->setFogColor(Color4b{0x11, 0x22, 0x33, 0x44});
    e->setSceneAmbient(Vec3f{0.25f, 0.5f, 0.75f});
    if (!sky.isNull()) e->setSkyBox(sky);
    return e;
  }
  static void expectColour(const Vec3f& got, const Vec3f& want) {
    EXPECT_FLOAT_EQ(got.x, want.x);
    EXPECT_FLOAT_EQ(got.y, want.y);
    EXPECT_FLOAT_EQ(got.z, want.z);
  }
};

TEST_F(ViewTest, ViewsNestTwoDeepAndAThirdIsRefused) {
  Matrix4 camera;
  Matrix4::setIdentity(camera);
  Matrix4::setTranslation(camera, WorldTest::v3(1, 2, 3));
  renderer->loadMatrix(2, camera);
  manager->pushView();
  CacheView* first = manager->currentView();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->environmentPending, 1u);
  EXPECT_EQ(first->lit, 1u);
  EXPECT_EQ(first->backgroundNeeded, 0u);
  const Vec3f eye = renderer->getCameraPosition();
  EXPECT_EQ(first->cameraPosition.x, eye.x);
  EXPECT_EQ(first->cameraPosition.z, eye.z);
  manager->pushView();
  CacheView* second = manager->currentView();
  EXPECT_NE(second, first);
  manager->pushView();
  EXPECT_EQ(manager->currentView(), nullptr) << "no third view";
  EXPECT_EQ(manager->viewDepth(), 3u);
  manager->popView();
  EXPECT_EQ(manager->currentView(), second);
  manager->popView();
  EXPECT_EQ(manager->currentView(), first);
  first->x0 = -0.5f;
  first->x1 = 0.25f;
  first->frontClip = 1.5f;
  EXPECT_FLOAT_EQ(manager->getViewLodScale(), 0.25f);
  EXPECT_FLOAT_EQ(first->lodScale, 0.25f);
  manager->popView();
  EXPECT_EQ(manager->currentView(), nullptr);
  EXPECT_EQ(manager->viewDepth(), 0u);
}

TEST_F(ViewTest, TheDetailFactorStaysWithinZeroAndOne) {
  const std::pair<float, float> cases[] = {{0.5f, 0.5f}, {-1.0f, 0.0f}, {2.0f, 1.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}};
  for (const auto& c : cases) {
    manager->setDetailFactor(c.first);
    EXPECT_EQ(manager->detailFactor(), c.second) << c.first;
  }
}

// A cell reached twice is listed once, its window the union; an inactive
// cell stays the caller's.
TEST_F(ViewTest, CellsAreListedOnceWithMergedWindowsAndOnlyWhenActive) {
  ZytCell* a = activeCell();
  ZytCell* b = activeCell();
  ZytCell* idle = newCell();
  manager->pushView();
  EXPECT_TRUE(manager->renderCell(entryFor(a, ZytRect{0, 0, 640, 448})));
  EXPECT_TRUE(manager->renderCell(entryFor(b, ZytRect{10, 20, 30, 40})));
  EXPECT_TRUE(manager->renderCell(entryFor(b, ZytRect{25, 5, 50, 35})));
  CacheCellEntry* left = entryFor(idle, ZytRect{0, 0, 1, 1});
  EXPECT_FALSE(manager->renderCell(left));
  delete left;
  const CacheView* v = manager->currentView();
  EXPECT_EQ(v->cells.count(), 2u);
  const CacheCellEntry* first = static_cast<const CacheCellEntry*>(v->cells.head());
  EXPECT_EQ(first->cell, a->record());
  const CacheCellEntry* merged = v->find(b->record());
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->window.minX, 10);
  EXPECT_EQ(merged->window.minY, 5);
  EXPECT_EQ(merged->window.maxX, 50);
  EXPECT_EQ(merged->window.maxY, 40);
  manager->popView();
}

// No environment: grey fog colour, fog off, a background wanted; a later
// cell of the view with fog on draws the background quad.
TEST_F(ViewTest, AFoggedCellAfterOneWithoutEnvironmentDrawsTheBackground) {
  ZytCell* plain = newCell();
  ZytCell* foggy = newCell();
  CacheView* v = startView(2.0f, 100.0f, -0.5f, 0.5f, -0.375f, 0.375f);
  DrawTest::callLog().clear();
  manager->applyEnvironment(ZytOIDRef<>(), plain->record());
  expectColour(renderer->getFogColour(), Vec3f{0.6f, 0.6f, 0.6f});
  EXPECT_EQ(manager->fogMode() & CacheManager::FOG_ON, 0u);
  EXPECT_EQ(v->backgroundNeeded, 1u);
  EXPECT_EQ(v->environmentPending, 0u);
  EXPECT_TRUE(DrawTest::dynamicDraws().empty());

  ZytEnvironment* fog = environment(ZytEnvironment::FOGGING);
  DrawTest::callLog().clear();
  manager->applyEnvironment(fog->record(), foggy->record());
  expectColour(renderer->getFogColour(), Vec3f{0.25f, 0.5f, 0.75f});
  EXPECT_EQ(manager->fogMode(), CacheManager::INITIAL_FOG_MODE | CacheManager::FOG_ON);
  EXPECT_EQ(renderer->getFogMode(), CacheManager::INITIAL_FOG_MODE | CacheManager::FOG_ON);
  EXPECT_EQ(renderer->getFogStart(), 5.0f);
  EXPECT_EQ(renderer->getFogEnd(), 50.0f);
  // The packed colour word is the colour's four bytes as stored.
  u32 packed;
  const Color4b colour{0x11, 0x22, 0x33, 0x44};
  std::memcpy(&packed, &colour, 4);
  EXPECT_EQ(renderer->getClearColour(), packed);
  // The quad at the far clip less 0.01, its corners the window scaled to
  // that distance: (x0, y0), (x0, y1), (x1, y1), (x1, y0).
  ASSERT_EQ(DrawTest::dynamicDraws().size(), 1u);
  const DrawTest::DynamicDraw& quad = DrawTest::dynamicDraws()[0];
  ASSERT_EQ(quad.vertexCount, 4u);
  ASSERT_EQ(quad.bytes.size(), 4 * 3 * sizeof(float));
  float corners[12];
  std::memcpy(corners, quad.bytes.data(), sizeof(corners));
  const float f = 100.0f - 0.01f, k = f / 2.0f;
  const float want[12] = {k * -0.5f, k * -0.375f, f, k * -0.5f, k * 0.375f, f,
                          k * 0.5f,  k * 0.375f,  f, k * 0.5f,  k * -0.375f, f};
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(corners[i], want[i]) << i;
  // Fog off again in a third cell: the bit goes, no quad.
  manager->applyEnvironment(environment(0)->record(), plain->record());
  EXPECT_EQ(manager->fogMode(), (u32)CacheManager::INITIAL_FOG_MODE);
  EXPECT_EQ(DrawTest::dynamicDraws().size(), 1u);
  manager->popView();
}

// The first cell's sky box: drawn under a projection of its own around
// the eye (camera translation cleared, the sky mover's local matrix on the
// model stack), lit only with sky lighting; then the view's projection is
// back. Later cells never draw it.
TEST_F(ViewTest, TheSkyBoxIsDrawnOnceAViewUnderItsOwnProjection) {
  ZytCell* c = activeCell();
  ZytMover* sky = newMover(c);
  sky->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(0, 7, 0));
  ZytBody* dome = newBody(sky, newRegion(WorldTest::box(-1, -1, -1, 1, 1, 1), CapsVisible));
  ASSERT_NE(dome->getCache(manager), nullptr);
  ZytEnvironment* env = environment(ZytEnvironment::FOGGING, sky->record());

  Matrix4 eye;
  Matrix4::setIdentity(eye);
  Matrix4::setTranslation(eye, WorldTest::v3(3, 4, 5));
  renderer->loadMatrix(2, eye);
  CacheView* v = startView(1.5f, 80.0f, -0.5f, 0.5f, -0.5f, 0.5f);
  const float own[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
  renderer->setPerspective(own, 1.5f, 80.0f);
  struct Seen {
    Matrix4 projection, camera, model;
    u32 lit;
  };
  std::vector<Seen> seen;
  DrawTest::drawHook() = [&](uintptr_t) {
    Seen s;
    renderer->getMatrix(3, s.projection);
    renderer->getMatrix(2, s.camera);
    renderer->getMatrix(0, s.model);
    s.lit = manager->currentView()->lit;
    seen.push_back(s);
  };
  manager->applyEnvironment(env->record(), c->record());
  DrawTest::drawHook() = nullptr;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].lit, 0u) << "no sky lighting";
  EXPECT_EQ(v->lit, 1u);
  EXPECT_EQ(v->backgroundNeeded, 0u);
  EXPECT_EQ(manager->fogMode() & CacheManager::FOG_ON, CacheManager::FOG_ON) << "the cell's own fog";
  EXPECT_EQ(seen[0].camera.m[3][0], 0.0f);
  EXPECT_EQ(seen[0].camera.m[3][1], 0.0f);
  EXPECT_EQ(seen[0].camera.m[3][2], 0.0f);
  EXPECT_FLOAT_EQ(seen[0].model.m[3][1], 7.0f);
  // The projections the renderer makes of the sky's and the view's windows.
  Matrix4 after, skyProjection, viewProjection;
  renderer->getMatrix(3, after);
  const float skyWindow[4] = {-0.075f, -0.075f, 0.075f, 0.075f};
  renderer->setPerspective(skyWindow, 1.5f * 0.075f / 0.5f, 1.0f);
  renderer->getMatrix(3, skyProjection);
  renderer->setPerspective(own, 1.5f, 80.0f);
  renderer->getMatrix(3, viewProjection);
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) {
      EXPECT_FLOAT_EQ(seen[0].projection.m[r][k], skyProjection.m[r][k]);
      EXPECT_FLOAT_EQ(after.m[r][k], viewProjection.m[r][k]);
    }
  // A second cell of the view with the same environment: no sky.
  DrawTest::drawHook() = [&](uintptr_t) { seen.push_back(Seen()); };
  manager->applyEnvironment(env->record(), c->record());
  EXPECT_EQ(seen.size(), 1u);
  manager->popView();
}

// A body is drawn through its cache, or marked and asked for at priority
// 1 for its cell's seed; marked, it is not asked for again.
TEST_F(ViewTest, TouchBodyDrawsOrAsksOnce) {
  ZytCell* c = activeCell();
  ZytBody* drawn = newBody(newMover(c), newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible));
  ZytBody* wanted = newBody(newMover(c), newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible));
  ASSERT_NE(drawn->getCache(manager), nullptr);
  WorldFake::residency().loads.clear();
  DrawTest::callLog().clear();
  manager->touchBody(drawn, c->record());
  EXPECT_EQ(DrawTest::callLog().count("draw "), 1u);
  manager->touchBody(wanted, c->record());
  EXPECT_EQ(wanted->cache(), ZytBody::pendingCache());
  ASSERT_EQ(loads().size(), 1u);
  EXPECT_EQ(loads()[0]->object, wanted->record());
  EXPECT_EQ(loads()[0]->priority(), 1u);
  EXPECT_EQ(loads()[0]->flags(), 1u);
  EXPECT_EQ(loads()[0]->managerOrWord, (uintptr_t)manager);
  EXPECT_EQ(static_cast<WorldFake::Seed*>(loads()[0]->owner)->object, c->record());
  manager->touchBody(wanted, c->record());
  EXPECT_EQ(loads().size(), 1u);
  // A cell nobody keeps active: marked, nothing asked, nothing logged.
  ZytCell* idle = newCell();
  ZytBody* far = newBody(newMover(idle), newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible));
  manager->touchBody(far, idle->record());
  EXPECT_EQ(far->cache(), ZytBody::pendingCache());
  EXPECT_EQ(loads().size(), 1u);
}

// ---- the render road of the world -------------------------------------------------

// Three cells in a row: cell 0 opens on cell 1 by two portal pairs, cell 1
// on cell 2 by one. A scope of depth 1 in cell 0 keeps cells 0 and 1
// active.
class RoadTest : public ViewTest {
protected:
  void SetUp() override {
    ViewTest::SetUp();
    delete manager;
    spy = new SpyManager(renderer);
    manager = spy;
    client.manager = manager;
    portal = newPortal();
    for (ZytCell*& c : cells) c = newCell();
    join(0, 1, 10, 0, &main);
    join(0, 1, 10, 3, &side);
    join(1, 2, 20, 0, nullptr);
    eye = newMover(cells[0]);
    eye->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(1, 1, 0));
    eye->setRotationRelativeTo(ZytOIDRef<>(), WorldTest::turnY(kHalfTurn));
    camera = keep(new ZytCameraInstance(eye->record()));
    camera->setViewParameters(ZytCameraInstance::ViewParameters{1.0f, 60.0f, -0.5f, 0.5f, 0.5f, -0.5f});
    newScope(eye->record(), 1);
    settle();
  }
  void join(int from, int to, float x, float y, ZytPortalInstance** out) {
    ZytPortalInstance* there = portalAt(cells[from], x, y, -kHalfTurn);
    ZytPortalInstance* back = portalAt(cells[to], x, y, kHalfTurn);
    there->setDestination(back->record());
    back->setDestination(there->record());
    if (out) *out = there;
  }
  ZytPortalInstance* portalAt(ZytCell* c, float x, float y, float turn) {
    ZytMover* m = newMover(c);
    m->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(x, y, 0));
    m->setRotationRelativeTo(ZytOIDRef<>(), WorldTest::turnY(turn));
    return newPortalInstance(m, portal);
  }
  int indexOf(const OIDInfo* r) const {
    for (int i = 0; i < 3; ++i)
      if (cells[i]->record().record() == r) return i;
    return -1;
  }
  // One render; the window cell 1 was given.
  ZytRect render() {
    spy->cells.clear();
    spy->refused.clear();
    spy->views.clear();
    eye->updateIfDirty();
    renderer->loadMatrix(2, eye->getWorldMatrix());
    world->renderView(manager, camera->record());
    EXPECT_EQ(spy->views.size(), 1u);
    for (const auto& e : spy->views.back())
      if (indexOf(e.first) == 1) return e.second;
    ADD_FAILURE() << "cell 1 not drawn";
    return ZytRect{0, 0, 0, 0};
  }

  SpyManager* spy = nullptr;
  ZytPortal* portal = nullptr;
  ZytCell* cells[3] = {};
  ZytPortalInstance* main = nullptr;
  ZytPortalInstance* side = nullptr;
  ZytMover* eye = nullptr;
  ZytCameraInstance* camera = nullptr;
};

TEST_F(RoadTest, CellsAreDrawnBreadthFirstOnceEachWithMergedWindows) {
  ASSERT_TRUE(world->isCellActive(cells[1]->record()));
  ASSERT_FALSE(world->isCellActive(cells[2]->record()));
  side->setDisabled(true);
  const ZytRect throughMain = render();
  side->setDisabled(false);
  main->setDisabled(true);
  const ZytRect throughSide = render();
  main->setDisabled(false);
  const ZytRect both = render();
  // Drawn in the order reached, each once.
  std::vector<int> order;
  for (const OIDInfo* r : spy->cells) order.push_back(indexOf(r));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  ASSERT_EQ(spy->views.back().size(), 2u);
  EXPECT_EQ(std::count(spy->refused.begin(), spy->refused.end(), cells[2]->record().record()), 1)
      << "cell 2 was reached and left out";
  EXPECT_EQ(both.minX, std::min(throughMain.minX, throughSide.minX));
  EXPECT_EQ(both.minY, std::min(throughMain.minY, throughSide.minY));
  EXPECT_EQ(both.maxX, std::max(throughMain.maxX, throughSide.maxX));
  EXPECT_EQ(both.maxY, std::max(throughMain.maxY, throughSide.maxY));
  EXPECT_NE(throughMain.minY, throughSide.minY) << "two different openings";
  EXPECT_EQ(manager->viewDepth(), 0u);
}

// ---- camera textures ----------------------------------------------------------------

class CameraTextureTest : public ViewTest {
protected:
  // A camera texture of side 4 whose camera sits in an active cell with a
  // box in front of it.
  ZytCameraTexture* cameraTexture(ZytCell* c) {
    ZytMover* m = newMover(c);
    ZytCameraInstance* cam = keep(new ZytCameraInstance(m->record()));
    cam->setViewParameters(ZytCameraInstance::ViewParameters{1.0f, 60.0f, -0.5f, 0.5f, 0.5f, -0.5f});
    ZytMover* held = newMover(c);
    held->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(0, 0, 5));
    ZytBody* box = newBody(held, newRegion(WorldTest::box(-1, -1, -1, 1, 1, 1), CapsVisible));
    box->getCache(manager);
    // Indexed in the cell.
    settle();
    return keep(new ZytCameraTexture(cam->record(), 2));
  }
  CacheCameraTexture* cacheOf(ZytCameraTexture* t, CacheRef<World::CacheTexture>& hold) {
    hold = manager->getTextureCache(t, 0);
    return dynamic_cast<CacheCameraTexture*>(hold.get());
  }
};

TEST_F(CameraTextureTest, ACameraTextureRendersOnceAFrameIntoItsBuffer) {
  ZytCell* c = activeCell();
  ZytCameraTexture* t = cameraTexture(c);
  CacheRef<World::CacheTexture> hold;
  CacheCameraTexture* cache = cacheOf(t, hold);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(manager->textureCount(), 1u);
  Draw::Buffer* screen = renderer->getRenderTarget();
  DrawTest::callLog().clear();
  cache->touch();
  cache->touch();  // a second surface showing it in the frame
  EXPECT_EQ(cache->renderCount(), 1u);
  EXPECT_EQ(renderer->getRenderTarget(), screen);
  const std::vector<std::string> targets = DrawTest::callLog().filtered({"setRenderTarget"});
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_NE(targets[0], targets[1]) << "the buffer, then the screen again";
  EXPECT_EQ(DrawTest::callLog().count("draw "), 1u) << "the box the camera sees";
  EXPECT_EQ(manager->viewDepth(), 0u);
  manager->trim();
  cache->touch();
  EXPECT_EQ(cache->renderCount(), 2u);
  hold.release();
}

// A camera texture shown in another camera texture's picture would need a
// third view: it is not rendered and keeps its last picture; the frame's
// later touch from the screen's view renders it.
TEST_F(CameraTextureTest, ACameraTextureIsNeverRenderedInsideAnotherOnesView) {
  ZytCell* c = activeCell();
  CacheRef<World::CacheTexture> holdA, holdB;
  CacheCameraTexture* a = cacheOf(cameraTexture(c), holdA);
  CacheCameraTexture* b = cacheOf(cameraTexture(c), holdB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Every draw inside A's picture shows B.
  u32 deepest = 0;
  DrawTest::drawHook() = [&](uintptr_t) {
    deepest = std::max(deepest, manager->viewDepth());
    if (manager->viewDepth() == 2) b->touch();
  };
  // The screen's view, then A inside it.
  manager->pushView();
  a->touch();
  EXPECT_EQ(a->renderCount(), 1u);
  EXPECT_EQ(b->renderCount(), 0u);
  EXPECT_EQ(deepest, 2u);
  DrawTest::drawHook() = nullptr;
  b->touch();
  EXPECT_EQ(b->renderCount(), 1u) << "from the screen's view";
  manager->popView();
  EXPECT_EQ(manager->viewDepth(), 0u);
  holdA.release();
  holdB.release();
}

}  // namespace
