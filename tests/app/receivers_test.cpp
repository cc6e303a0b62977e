// Receivers and reactors: world-event packets reach the game's scope,
// bounds and residency listeners through the application's receivers.
#include <functional>

#include "app/reactors.h"
#include "app_fixture.h"
#include "api/nsid.h"
#include "support/allocsweep.h"

namespace {

using namespace apptest;

struct ScopeHeard : Zy::ScopeListener {
  void scopeOpened(const Zy::ScopeReactor& r, const Zy::Object& o) override { note("open", r, o); }
  void scopeClosed(const Zy::ScopeReactor& r, const Zy::Object& o) override { note("close", r, o); }
  void note(const char* what, const Zy::ScopeReactor& r, const Zy::Object& o) {
    events.push_back(what);
    reactors.push_back(r);
    objects.push_back(o);
    if (then) then();
  }
  std::vector<std::string> events;
  std::vector<Zy::ScopeReactor> reactors;
  std::vector<Zy::Object> objects;
  std::function<void()> then;
};

struct BoundsHeard : Zy::BoundsListener {
  void boundsEntered(const Zy::BoundsReactor& r, const Zy::Object& s, const Zy::Object& o) override {
    note("enter", r, s, o);
  }
  void boundsExited(const Zy::BoundsReactor& r, const Zy::Object& s, const Zy::Object& o) override {
    note("exit", r, s, o);
  }
  void note(const char* what, const Zy::BoundsReactor& r, const Zy::Object& s, const Zy::Object& o) {
    events.push_back(what);
    reactors.push_back(r);
    sources.push_back(s);
    others.push_back(o);
    if (then) then();
  }
  std::vector<std::string> events;
  std::vector<Zy::BoundsReactor> reactors;
  std::vector<Zy::Object> sources, others;
  std::function<void()> then;
};

struct ResidencyHeard : Zy::ResidencyListener {
  void resident(const Zy::Object& o) override { objects.push_back(o); }
  std::vector<Zy::Object> objects;
};

void post(ZytAPIMessage* m) { ZytPacketQueue::instance()->post(m, 0, nullptr); }
void dispatchAll() { ZytPacketQueue::instance()->dispatch((u32)-1); }

class Receivers : public AppTest {};

TEST_F(Receivers, ScopeReactors) {
  const Zy::Object a = makeThing(), b = makeThing();
  const Zy::ScopeReactor any = Zy::ScopeReactor::create(Zy::Object());
  const Zy::ScopeReactor onA = Zy::ScopeReactor::create(a);
  ScopeHeard all, justA;
  ASSERT_EQ(ZY_OK, any.addListener(&all));
  ASSERT_EQ(ZY_OK, onA.addListener(&justA));
  ASSERT_EQ(ZY_OK, handle.addScopeReactor(any));
  ASSERT_EQ(ZY_OK, handle.addScopeReactor(onA));
  EXPECT_EQ(&app->scopeReceiver(), ZytPacketQueue::instance()->receiver(PACKET_SCOPE));
  post(message(PACKET_SCOPE, a, Zy::Object(), 1.0f));
  post(message(PACKET_SCOPE, b, Zy::Object(), 0.0f));
  dispatchAll();
  EXPECT_EQ((std::vector<std::string>{"open", "close"}), all.events);
  EXPECT_EQ((std::vector<Zy::Object>{a, b}), all.objects);
  EXPECT_EQ(any, all.reactors[0]);
  EXPECT_EQ((std::vector<std::string>{"open"}), justA.events);
  EXPECT_EQ(onA, justA.reactors[0]);
  EXPECT_EQ(Zy::ScopeReactor::typeId(), any.typeId());
  EXPECT_EQ(any, Zy::ScopeReactor::cast(any));
  EXPECT_FALSE(Zy::ScopeReactor::cast(a).isValid());
  // Removing twice: the second raises.
  EXPECT_EQ(ZY_OK, handle.removeScopeReactor(onA));
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, handle.removeScopeReactor(onA));
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, any.removeListener(&justA));
  EXPECT_EQ(ZY_E_NULL_HANDLE, Zy::ScopeReactor().addListener(&all));
}

TEST_F(Receivers, AScopeReactorHeldOnlyByTheReceiverStillHears) {
  // Mended: the receiver held plain pointers, so a reactor whose last
  // handle went while registered was called after it was freed.
  const Zy::Object a = makeThing();
  ScopeHeard heard;
  {
    const Zy::ScopeReactor r = Zy::ScopeReactor::create(a);
    r.addListener(&heard);
    handle.addScopeReactor(r);
  }
  for (int i = 0; i < 3; ++i) Zy::SidTable::instance().purge();
  post(message(PACKET_SCOPE, a, Zy::Object(), 1.0f));
  dispatchAll();
  EXPECT_EQ((std::vector<std::string>{"open"}), heard.events);
}

TEST_F(Receivers, AListenerRemovedDuringItsOwnCallIsNotCalledAgain) {
  const Zy::Object a = makeThing();
  const Zy::ScopeReactor r = Zy::ScopeReactor::create(Zy::Object());
  ScopeHeard once, always;
  once.then = [&]() { EXPECT_EQ(ZY_OK, r.removeListener(&once)); };
  r.addListener(&once);
  r.addListener(&always);
  handle.addScopeReactor(r);
  post(message(PACKET_SCOPE, a, Zy::Object(), 1.0f));
  post(message(PACKET_SCOPE, a, Zy::Object(), 1.0f));
  dispatchAll();
  EXPECT_EQ(1u, once.events.size());
  EXPECT_EQ(2u, always.events.size());
  // The nulled slot is gone: removing again is refused.
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, r.removeListener(&once));
}

TEST_F(Receivers, ResidencyReactorWatchingAnObjectHearsOnePacketAndIsDropped) {
  const Zy::Object a = makeThing(), b = makeThing();
  ResidencyHeard kind6, any;
  // Watching a: the first residency packet for a is heard when its kind
  // matches, and drops the reactor either way.
  app->watchResidency(a, &any);
  Zy::ZytResidencyReactor* watcher = new Zy::ZytResidencyReactor(a, PACKET_NEW_PERSISTENT_OBJECT);
  const ZytOIDRef<> watcherRef(watcher->record());
  watcher->addListener(&kind6);
  app->residencyReceiver().addReactor(watcherRef);
  EXPECT_EQ(2u, app->residencyReceiver().slotCount(a));
  post(message(PACKET_OBJECT_RESIDENT, b));
  post(message(PACKET_OBJECT_RESIDENT, a));
  post(message(PACKET_NEW_PERSISTENT_OBJECT, a));
  dispatchAll();
  EXPECT_EQ((std::vector<Zy::Object>{a}), any.objects);
  EXPECT_TRUE(kind6.objects.empty());
  EXPECT_EQ(0u, app->residencyReceiver().slotCount(a));
  // The application's own two reactors stay.
  EXPECT_EQ(2u, app->residencyReceiver().slotCount(Zy::Object()));
}

// The application's residency watch for the API, each request refused in
// turn (once and from then on): it answers ZY_OK with one reactor watching
// the object, which hears the object's next residency packet, or out of
// memory with nothing filed and nothing kept; a watch taken back leaves
// nothing either.
TEST_F(Receivers, AResidencyWatchWithoutMemoryFilesNothing) {
  const Zy::Object a = makeThing();
  ResidencyHeard heard;
  heard.objects.reserve(4);
  // What the run's first watch makes is kept for good (once a run, as
  // the test's own tail shows): made before counting.
  ASSERT_EQ(app->watchResidency(a, &heard), ZY_OK);
  app->unwatchResidency(a, &heard);
  post(message(PACKET_OBJECT_RESIDENT, a));
  dispatchAll();
  heard.objects.clear();
  allocsweep::sweep("residency watch", [&](const allocsweep::Run& run) {
    const allocsweep::HeapBalance balance;
    const ZyResult r = app->watchResidency(a, &heard);
    run.recover();
    EXPECT_TRUE(r == ZY_OK || r == ZY_E_OUTOFMEMORY) << r;
    EXPECT_EQ(app->residencyReceiver().slotCount(a), r == ZY_OK ? 1u : 0u);
    post(message(PACKET_OBJECT_RESIDENT, a));
    dispatchAll();
    EXPECT_EQ(heard.objects.size(), r == ZY_OK ? 1u : 0u);
    heard.objects.clear();
    EXPECT_EQ(app->residencyReceiver().slotCount(a), 0u);
    EXPECT_EQ(balance.kept(), 0);
  });
  const allocsweep::HeapBalance balance;
  ASSERT_EQ(app->watchResidency(a, &heard), ZY_OK);
  app->unwatchResidency(a, &heard);
  EXPECT_EQ(app->residencyReceiver().slotCount(a), 0u);
  EXPECT_EQ(balance.kept(), 0);
  post(message(PACKET_OBJECT_RESIDENT, a));
  dispatchAll();
  EXPECT_TRUE(heard.objects.empty());
}

// A scope or bounds reactor added with each request refused in turn (once
// and from then on): ZY_OK and the reactor hears the next packet, or out of
// memory with nothing filed, nothing heard and nothing kept. Before, a
// receiver that found no memory to subscribe to its kinds filed the reactor
// and answered ZY_OK: it never heard a packet, nor did any reactor added
// after it (the demo's entity manager, request 1375).
TEST_F(Receivers, AReactorAddedWithoutMemoryIsHeardOrNotFiled) {
  const Zy::Object a = makeThing(), b = makeThing();
  struct Case {
    const char* name;
    std::function<ZyResult()> add, remove;
    std::function<u32()> slots;
    u32 kind;
    std::function<ZytAPIMessage*()> packet;
    std::function<size_t()> heard;
  };
  ScopeHeard scopeHeard;
  BoundsHeard boundsHeard;
  const Zy::ScopeReactor scope = Zy::ScopeReactor::create(a);
  const Zy::BoundsReactor bounds = Zy::BoundsReactor::create(a);
  ASSERT_EQ(ZY_OK, scope.addListener(&scopeHeard));
  ASSERT_EQ(ZY_OK, bounds.addListener(&boundsHeard));
  scopeHeard.events.reserve(4);
  scopeHeard.reactors.reserve(4);
  scopeHeard.objects.reserve(4);
  boundsHeard.events.reserve(4);
  boundsHeard.reactors.reserve(4);
  boundsHeard.sources.reserve(4);
  boundsHeard.others.reserve(4);
  const Case cases[] = {
      {"scope reactor", [&]() { return handle.addScopeReactor(scope); },
       [&]() { return handle.removeScopeReactor(scope); }, [&]() { return app->scopeReceiver().slotCount(a); },
       PACKET_SCOPE, [&]() { return message(PACKET_SCOPE, a, Zy::Object(), 1.0f); },
       [&]() { return scopeHeard.events.size(); }},
      {"bounds reactor", [&]() { return handle.addBoundsReactor(bounds); },
       [&]() { return handle.removeBoundsReactor(bounds); }, [&]() { return app->boundsReceiver().slotCount(a); },
       PACKET_ENTER_BOUNDS, [&]() { return message(PACKET_ENTER_BOUNDS, a, b); },
       [&]() { return boundsHeard.events.size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A packet the receiver hears once its reactors are gone takes its
    // kinds back from the queue.
    auto heardOnce = [&]() {
      post(c.packet());
      dispatchAll();
      const size_t heard = c.heard();
      // Cleared, their room kept: the sweep's balance counts no growth.
      for (auto* v : {&scopeHeard.events, &boundsHeard.events}) v->clear();
      scopeHeard.reactors.clear();
      scopeHeard.objects.clear();
      boundsHeard.reactors.clear();
      boundsHeard.sources.clear();
      boundsHeard.others.clear();
      return heard;
    };
    // What the first add and packet make is kept for good: made before
    // counting.
    ASSERT_EQ(ZY_OK, c.add());
    EXPECT_EQ(1u, heardOnce());
    ASSERT_EQ(ZY_OK, c.remove());
    EXPECT_EQ(0u, heardOnce());
    ASSERT_EQ(nullptr, ZytPacketQueue::instance()->receiver(c.kind));
    // The receiver empty and its kinds free, or empty and still holding
    // them (its last reactor removed, no packet heard since): a failed add
    // takes back only the kinds it subscribed.
    for (const bool heldBefore : {false, true}) {
      const std::string name = std::string(c.name) + (heldBefore ? ", its kinds held before" : "");
      allocsweep::sweep(name.c_str(), [&](const allocsweep::Run& run) {
        const allocsweep::HeapBalance balance;
        if (heldBefore) {
          allocsweep::Unrefused setUp;
          ASSERT_EQ(ZY_OK, c.add());
          ASSERT_EQ(ZY_OK, c.remove());
        }
        // The removed reactor's slot, nulled, stays until the next walk.
        const u32 slots = c.slots();
        const ZyResult r = c.add();
        run.recover();
        EXPECT_TRUE(r == ZY_OK || r == ZY_E_OUTOFMEMORY) << r;
        EXPECT_EQ(c.slots(), slots + (r == ZY_OK ? 1u : 0u));
        if (heldBefore && r != ZY_OK) {
          EXPECT_NE(nullptr, ZytPacketQueue::instance()->receiver(c.kind)) << "a kind held before the add taken back";
        }
        EXPECT_EQ(heardOnce(), r == ZY_OK ? 1u : 0u);
        if (r == ZY_OK) {
          EXPECT_EQ(ZY_OK, c.remove());
        }
        EXPECT_EQ(0u, heardOnce());
        EXPECT_EQ(nullptr, ZytPacketQueue::instance()->receiver(c.kind));
        EXPECT_EQ(balance.kept(), 0);
      });
    }
  }
}

// A bounds reactor added, with each request refused in turn, to four
// others over placed sources: ZY_OK and the world tests every source, or out
// of memory with the reactor not filed and the world's sources as they were.
// Before, a list of sources cut short by a refusal went to the world and
// the add answered ZY_OK: the sources past the cut were no longer tested.
TEST_F(Receivers, ABoundsReactorAddedWithoutMemoryLeavesNoSourceOut) {
  const u32 placed = 15 * 7;
  std::vector<Zy::Object> sources;
  std::vector<Zy::BoundsReactor> reactors;
  for (int i = 0; i < 5; ++i) {
    sources.push_back(makeThing(placed));
    reactors.push_back(Zy::BoundsReactor::create(sources.back()));
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ZY_OK, handle.addBoundsReactor(reactors[(size_t)i]));
  const Utils::Vector<StorablePtr>& tested = ZytWorld::instance()->boundsSources();
  ASSERT_EQ(4u, tested.count());
  allocsweep::sweep("bounds sources", [&](const allocsweep::Run& run) {
    const u32 before = tested.count();
    const ZyResult r = handle.addBoundsReactor(reactors[4]);
    run.recover();
    ASSERT_TRUE(r == ZY_OK || r == ZY_E_OUTOFMEMORY) << r;
    EXPECT_EQ(r == ZY_OK ? 5u : before, tested.count());
    EXPECT_EQ(r == ZY_OK ? 1u : 0u, app->boundsReceiver().slotCount(sources[4]));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(1u, app->boundsReceiver().slotCount(sources[(size_t)i])) << i;
    if (r == ZY_OK) {
      EXPECT_EQ(ZY_OK, handle.removeBoundsReactor(reactors[4]));
    }
  });
}

TEST_F(Receivers, BoundsPairsReachReactorsFromEitherSide) {
  const Zy::Object a = makeThing(), b = makeThing(), c = makeThing();
  const Zy::BoundsReactor aToB = Zy::BoundsReactor::create(a, b);
  const Zy::BoundsReactor aToC = Zy::BoundsReactor::create(a, c);
  const Zy::BoundsReactor bToAny = Zy::BoundsReactor::create(b);
  BoundsHeard hAB, hAC, hB;
  aToB.addListener(&hAB);
  aToC.addListener(&hAC);
  bToAny.addListener(&hB);
  ASSERT_EQ(ZY_OK, handle.addBoundsReactor(aToB));
  ASSERT_EQ(ZY_OK, handle.addBoundsReactor(aToC));
  ASSERT_EQ(ZY_OK, handle.addBoundsReactor(bToAny));
  // The pair (B, A): A's reactor is reached through the second side.
  post(message(PACKET_ENTER_BOUNDS, b, a));
  post(message(PACKET_EXIT_BOUNDS, a, b));
  dispatchAll();
  EXPECT_EQ((std::vector<std::string>{"enter", "exit"}), hAB.events);
  EXPECT_EQ((std::vector<Zy::Object>{a, a}), hAB.sources);
  EXPECT_EQ((std::vector<Zy::Object>{b, b}), hAB.others);
  EXPECT_EQ(aToB, hAB.reactors[0]);
  EXPECT_TRUE(hAC.events.empty());
  EXPECT_EQ((std::vector<std::string>{"enter", "exit"}), hB.events);
  EXPECT_EQ((std::vector<Zy::Object>{b, b}), hB.sources);
  EXPECT_EQ((std::vector<Zy::Object>{a, a}), hB.others);
}

TEST_F(Receivers, BoundsReactorRemovedWhileAPacketIsDelivered) {
  const Zy::Object a = makeThing(), b = makeThing();
  const Zy::BoundsReactor first = Zy::BoundsReactor::create(a);
  const Zy::BoundsReactor second = Zy::BoundsReactor::create(a);
  BoundsHeard h1, h2;
  h1.then = [&]() { EXPECT_EQ(ZY_OK, handle.removeBoundsReactor(second)); };
  first.addListener(&h1);
  second.addListener(&h2);
  handle.addBoundsReactor(first);
  handle.addBoundsReactor(second);
  post(message(PACKET_ENTER_BOUNDS, a, b));
  dispatchAll();
  EXPECT_EQ(1u, h1.events.size());
  EXPECT_TRUE(h2.events.empty());
  EXPECT_EQ(1u, app->boundsReceiver().slotCount(a));
  // The last one removed: still subscribed until a delivery finds the map
  // empty.
  EXPECT_EQ(ZY_OK, handle.removeBoundsReactor(first));
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, handle.removeBoundsReactor(first));
  EXPECT_EQ(&app->boundsReceiver(), ZytPacketQueue::instance()->receiver(PACKET_ENTER_BOUNDS));
  post(message(PACKET_EXIT_BOUNDS, a, b));
  dispatchAll();
  EXPECT_EQ(nullptr, ZytPacketQueue::instance()->receiver(PACKET_ENTER_BOUNDS));
  EXPECT_EQ(nullptr, ZytPacketQueue::instance()->receiver(PACKET_EXIT_BOUNDS));
}

TEST_F(Receivers, BoundsReactorWithoutSourceIsRefused) {
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  const Zy::BoundsReactor none = Zy::BoundsReactor::create();
  EXPECT_EQ(ZY_E_INVALIDARG, handle.addBoundsReactor(none));
  EXPECT_EQ(1u, errors->countOf("No source defined"));
  EXPECT_EQ(ZY_E_INVALIDARG, Utils::lastError());
  EXPECT_EQ(ZY_E_INVALIDARG, handle.removeBoundsReactor(none));
  EXPECT_EQ(ZY_E_NULL_HANDLE, handle.addBoundsReactor(Zy::BoundsReactor()));
}

TEST_F(Receivers, CollectingSourcesSkipsHandlesThatNoLongerResolve) {
  // Mended: the walk ended at the first source that did not resolve, so
  // every later source lost its bounds events.
  const u32 placed = 15 * 7, other = 5 * 7;
  std::vector<Zy::Object> sources;
  for (int i = 0; i < 6; ++i) sources.push_back(makeThing(i == 4 ? other : placed));
  std::vector<Zy::BoundsReactor> reactors;
  for (const Zy::Object& s : sources) {
    reactors.push_back(Zy::BoundsReactor::create(s));
    ASSERT_EQ(ZY_OK, handle.addBoundsReactor(reactors.back()));
  }
  // The source first in the map's order stops resolving.
  size_t lowest = 0;
  for (size_t i = 1; i < sources.size(); ++i)
    if (sources[i].sid() < sources[lowest].sid()) lowest = i;
  const u32 expected = lowest == 4 ? 5 : 4;
  ASSERT_EQ(ZY_OK, sources[lowest].destroy());
  Utils::Vector<StorablePtr> found;
  ASSERT_TRUE(app->boundsReceiver().collectSources(found));
  EXPECT_EQ(expected, found.count());
  for (u32 i = 0; i < found.count(); ++i) EXPECT_EQ(placed, found[i]->typeId());
}

}  // namespace
