// Set-up for the tests of the world families: the API fixture with the
// world set back to its start, scopes of the test's own that make zones
// active, and the playback receiver emptied between tests.
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "api_fixture.h"
#include "queue/apimsg.h"
#include "queue/packetqueue.h"
#include "support/allocsweep.h"
#include "world/reslink.h"
#include "world/services.h"
#include "world/world.h"

// A scope of the world over a target group, registered while it lives.
class TargetScope : public World::ZytScope {
public:
  TargetScope(const ZytOIDRefBase& target, u32 depth) : m_target(target), m_depth(depth) {
    ZytWorld::instance()->addScope(this);
  }
  ~TargetScope() override { ZytWorld::instance()->removeScope(this); }
  ZytOIDRef<> target() override { return m_target; }
  u32 depth() override { return m_depth; }

private:
  ZytOIDRef<> m_target;
  u32 m_depth;
};

// A call that answers a list, with each request refused in turn: no list
// and out of memory raised, or a list that check accepts.
template <class Make, class Check>
void sweepList(const char* name, Make make, Check check) {
  allocsweep::sweep(name, [&](const allocsweep::Run& run) {
    Utils::clearLastError();
    const Zy::List list = make();
    run.recover();
    if (!list.isValid()) {
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
      return;
    }
    check(list);
  });
}

class WorldApiTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    saved = World::services();
    world = ZytWorld::instance();
    world->resetForTesting();
    ZytPacketQueue::instance()->dispatch((u32)-1);
    Zy::PlaybackReceiver::instance()->resetForTesting();
  }

  void TearDown() override {
    scopes.clear();
    Zy::PlaybackReceiver::instance()->resetForTesting();
    ZytPacketQueue::instance()->dispatch((u32)-1);
    world->resetForTesting();
    World::services() = saved;
    ApiTest::TearDown();
  }

  // Makes the zone of the target active (with the zones within depth
  // portal hops) and steps the world once, so that its index is current.
  void activate(const Zy::Group& target, u32 depth = 0) {
    scopes.emplace_back(new TargetScope(Zy::recordOf(target), depth));
    // A zone's portal instances are known once it has stepped.
    for (int i = 0; i < 2; ++i) {
      world->updateScopes();
      world->update(0.0f);
    }
  }

  // Steps the world (the active zones, the playbacks).
  void step(float seconds = 0.0f) { world->update(seconds); }

  ZytWorld* world = nullptr;
  World::Services saved;
  std::vector<std::unique_ptr<TargetScope>> scopes;
};

inline bool nearly(float a, double b, double tolerance = 1e-4) {
  return std::fabs(a - b) <= tolerance * std::max(1.0, std::fabs(b));
}

inline ::testing::AssertionResult near3(const Vec3f& v, double x, double y, double z, double tolerance = 1e-4) {
  if (nearly(v.x, x, tolerance) && nearly(v.y, y, tolerance) && nearly(v.z, z, tolerance))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << v.x << ", " << v.y << ", " << v.z << ") vs (" << x << ", " << y
                                       << ", " << z << ")";
}

inline ::testing::AssertionResult same3(const Vec3f& v, const Vec3f& w, double tolerance = 1e-4) {
  return near3(v, w.x, w.y, w.z, tolerance);
}
