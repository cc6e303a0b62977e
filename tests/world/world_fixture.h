// The fixture of the world's tests: a renderer on the recording driver, a
// fresh store, the stand-ins for residency and world sound, the world set
// back to its start, the packets the world posts recorded, and builders of
// cells, movers, bodies and portals that are taken apart again at the end.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <memory>
#include <tuple>
#include <vector>

#include "../draw/renderer_fixture.h"
#include "fakes.h"
#include "kernel/store/budget.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "queue/apimsg.h"
#include "world/body.h"
#include "world/camera.h"
#include "world/cell.h"
#include "world/light.h"
#include "world/mover.h"
#include "world/portal.h"
#include "world/region.h"
#include "world/world.h"

namespace WorldTest {

// A packet the world posted: kind, the two objects, the value.
struct Posted {
  u32 kind;
  OIDInfo* first;
  OIDInfo* second;
  float value;
};

class Recorder : public ZytMsgReceiver {
public:
  void receive(ZytQueuePacket* packet) override {
    const ZytAPIMessage* m = dynamic_cast<const ZytAPIMessage*>(packet);
    if (m) posted.push_back(Posted{m->kind(), m->first().record(), m->second().record(), m->value()});
  }
  std::vector<Posted> posted;
};

// A scope over a target mover, registered while it lives.
class Scope : public World::ZytScope {
public:
  Scope(const ZytOIDRefBase& target, u32 depth) : m_target(target), m_depth(depth) {
    ZytWorld::instance()->addScope(this);
  }
  ~Scope() override { ZytWorld::instance()->removeScope(this); }
  ZytOIDRef<> target() override { return m_target; }
  u32 depth() override { return m_depth; }
  void setDepth(u32 d) { m_depth = d; }

private:
  ZytOIDRef<> m_target;
  u32 m_depth;
};

class WorldTestBase : public DrawTest::RendererTest {
protected:
  void SetUp() override {
    DrawTest::RendererTest::SetUp();
    // A store of this test's own; the one a test before left goes.
    delete ObjectStore::instance();
    store = ObjectStore::instance();
    MemoryBudget::instance().resetForTesting();
    WorldFake::install();
    world = ZytWorld::instance();
    world->resetForTesting();
    ZytBody::setRandomSeed(0);
    drainPackets();
    for (u32 kind : {0u, 1u, 2u, 6u}) ZytPacketQueue::instance()->subscribe(kind, &recorder);
  }

  void TearDown() override {
    scopes.clear();
    world->resetForTesting();
    for (StorablePtr& p : pins)
      if (ZytCell* c = dynamic_cast<ZytCell*>(p.get())) c->purge();
    drainPackets();
    ZytPacketQueue::instance()->clearReceivers();
    for (StorablePtr& p : pins)
      if (!p.isNull() && !p->record().isNull()) p->record()->setUnloadOnRelease();
    while (!pins.empty()) pins.pop_back();
    world->resetForTesting();
    WorldFake::uninstall();
    MemoryBudget::instance().resetForTesting();
    // Closed first: a store deleted with volumes open would make another.
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    ObjectStore::setInstance(nullptr);
    delete store;
    store = nullptr;
    DrawTest::RendererTest::TearDown();
  }

  static void drainPackets() { ZytPacketQueue::instance()->dispatch((u32)-1); }

  // The packets delivered since the last call, in order.
  std::vector<Posted> takePosted() {
    drainPackets();
    std::vector<Posted> out;
    out.swap(recorder.posted);
    return out;
  }

  template <typename T>
  T* keep(T* object) {
    pins.emplace_back(object);
    return object;
  }

  ZytCell* newCell() { return keep(new ZytCell()); }

  ZytMover* newMover(const ZytOIDRefBase& parent) {
    ZytMover* m = keep(new ZytMover());
    if (!parent.isNull()) m->setParent(parent, true, false);
    return m;
  }
  ZytMover* newMover(ZytCell* cell) { return newMover(cell->rootMover()); }

  ZytRegion* newRegion(const Box3f& box, u32 caps = 0) {
    ZytRegion* r = keep(new ZytRegion(box));
    if (caps) r->setAllFlags(caps);
    return r;
  }

  ZytBody* newBody(ZytMover* mover, ZytGeom* geom) {
    return keep(new ZytBody(mover->record(), geom ? geom->record() : ZytOIDRef<>()));
  }

  // A square portal of side 2 in its own z = 0 plane, facing normal.
  ZytPortal* newPortal(float nz = 1.0f) {
    ZytPortal* p = keep(new ZytPortal());
    ZytPolygon* polygon = new ZytPolygon();
    for (const Vec3f& v : {Vec3f{-1, -1, 0}, Vec3f{1, -1, 0}, Vec3f{1, 1, 0}, Vec3f{-1, 1, 0}}) polygon->addVertex(v);
    polygon->setPlane(Plane{{0, 0, nz}, 0});
    polygon->setFlags(ZytPolygon::NEEDS_ORDERING);
    polygon->update();
    // As the builder does: turned to face the given normal.
    if (polygon->plane().normal.z * nz < 0) polygon->flip();
    p->setPolygon(polygon);
    return p;
  }

  ZytPortalInstance* newPortalInstance(ZytMover* mover, ZytPortal* portal) {
    return keep(new ZytPortalInstance(mover->record(), portal->record()));
  }

  Scope* newScope(const ZytOIDRefBase& target, u32 depth) {
    scopes.emplace_back(new Scope(target, depth));
    return scopes.back().get();
  }

  ObjectStore* store = nullptr;
  ZytWorld* world = nullptr;
  Recorder recorder;
  std::vector<StorablePtr> pins;
  std::vector<std::unique_ptr<Scope>> scopes;
};

inline Vec3f v3(float x, float y, float z) { return Vec3f{x, y, z}; }

// Three draws in order (the order of a call's arguments is not fixed).
template <typename D>
Vec3f draw3(D& d, std::mt19937& rng, float scale = 1.0f) {
  const float x = d(rng) * scale;
  const float y = d(rng) * scale;
  const float z = d(rng) * scale;
  return Vec3f{x, y, z};
}

inline Quat4f randomRotation(std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  Quat4f q{n(rng), n(rng), n(rng), n(rng)};
  const float l = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return Quat4f{q.x / l, q.y / l, q.z / l, q.w / l};
}

inline Quat4f axisAngle(const Vec3f& axis, float angle) {
  const float s = std::sin(angle / 2);
  return Quat4f{axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2)};
}

inline Quat4f turnY(float angle) { return axisAngle(Vec3f{0, 1, 0}, angle); }
inline Box3f box(float x0, float y0, float z0, float x1, float y1, float z1) {
  return Box3f{{x0, y0, z0}, {x1, y1, z1}};
}

}  // namespace WorldTest
