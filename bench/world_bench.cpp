// The box tree against Boost.Geometry's R*-tree: 100,000 boxes in each,
// one million small box-overlap queries on each, and a rebuild of the tree
// against the R-tree's bulk load of the same boxes. The body index of a cell
// against Bullet's dynamic-tree broadphase: 10,000 loose boxes, 1,000 of them
// moving each frame for 300 frames, every pair that starts or stops
// touching counted. One world update of five cells with 2,000 animated
// bodies. One million random rays, nearest hit, against a displaced grid of
// about 60,000 triangles in a mesh and of 16,000, 14,000 and 12,000 in an
// intersection mesh, each against Embree's single-ray query on the same
// triangles and a brute-force loop over every triangle (fewer rays, per
// ray). Each group's data is freed before the next group makes its own.
#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>
#include <embree3/rtcore.h>

#include <cmath>

#include <array>
#include <memory>
#include <random>
#include <vector>

// Boost.Geometry's maths headers include a Boost header that Boost itself
// marks deprecated; allowing it keeps that note out of the build output.
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <boost/iterator/function_output_iterator.hpp>

#include "benchmain.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storable.h"
#include "world/body.h"
#include "world/imesh.h"
#include "world/mesh.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/nbody.h"
#include "world/nbtree.h"
#include "world/portal.h"
#include "world/region.h"
#include "world/services.h"
#include "world/world.h"

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

namespace {

// Each engine structure and its rival are run over identical seeded data, and the counters beside
// the times let their results be compared as well as their speed. Box, motion and ray data come
// from groupData(), which keeps a single group alive and skips the benchmark when the heap cannot
// hold it, so callers return early on null. The world update builds its own cells and bodies in
// the world singleton and tears them down again. Two benchmarks replace entries in the shared
// service table while they run and put the saved copy back at the end.
typedef bg::model::point<float, 3, bg::cs::cartesian> Point3;
typedef bg::model::box<Point3> Box3;
typedef std::pair<Box3, u32> Value;

const u32 kBoxes = 100000;
const u32 kQueries = 1000000;

// The least a tree item's StorablePtr can point to: a storable with no OID and no content of its
// own.
class BenchBody : public ZytStorable<BenchBody> {
public:
  BenchBody() : ZytStorable<BenchBody>(static_cast<const OID*>(nullptr)) {}
};

// ---- one group's data at a time --------------------------------------------

// The engine heap holds the data of one group of benchmarks at a time: a
// group's data is made on first use and freed when a benchmark of another
// group asks for its own. Data that does not fit is refused with a message
// and the benchmark is skipped.
class GroupData {
public:
  // Virtual because groupData() deletes the derived groups through this base.
  virtual ~GroupData() {}
  // Stays false when a constructor returns early because memory ran out, so a half-filled group is
  // never handed out.
  bool ready() const { return m_ready; }

protected:
  bool m_ready = false;
};

// Owns the live group. It and g_groupKind are either both set or both null.
GroupData* g_groupData = nullptr;
const void* g_groupKind = nullptr;

template <typename T>
T* groupData(benchmark::State& state) {
  // Each instantiation has its own static, so its address identifies T without any type
  // information; its value is not used.
  static const char kind = 0;
  if (g_groupKind != &kind) {
    // The old group is freed before the new one is made, as the two together might not fit.
    // Pointers from an earlier groupData() call for another type are dead from here on.
    delete g_groupData;
    g_groupData = nullptr;
    g_groupKind = nullptr;
    // The engine heap answers null rather than throwing.
    T* made = new T();
    if (made && made->ready()) {
      g_groupData = made;
      g_groupKind = &kind;
    } else {
      // Also frees what a half-built group did get. The kind stays null, so the next benchmark of
      // this group tries again.
      delete made;
    }
  }
  // This only marks the benchmark as skipped; the function that called still runs on and must
  // return when it sees null.
  if (!g_groupData) state.SkipWithError("out of engine heap: the benchmark's data does not fit");
  return static_cast<T*>(g_groupData);
}

// Room for n elements, or false with the vector left empty: the engine heap
// answers null where the standard library expects an exception.
template <typename T>
bool reserveRoom(std::vector<T>& v, size_t n) {
  // A null data() after reserving a nonzero n means that the allocation failed; for n = 0 null is
  // normal and counts as success.
  v.reserve(n);
  if (v.data() || n == 0) return true;
  // Swaps in a fresh vector, since one whose allocation came back null may claim a capacity it
  // does not have.
  std::vector<T>().swap(v);
  return false;
}

// Bodies spread through a 2000-unit cube, a few units across each, as the
// loose boxes of a level are; the queries are boxes of the same size.
struct Scene : GroupData {
  // Body i, box i and value i belong together; values carries i as the payload for the R-tree.
  std::vector<std::unique_ptr<BenchBody>> bodies;
  std::vector<Box3f> boxes;
  std::vector<Box3f> queries;
  std::vector<Value> values;

  // All the room is reserved before anything is filled, so the loops below do not reallocate and a
  // shortage shows up at once.
  Scene() {
    if (!reserveRoom(bodies, kBoxes) || !reserveRoom(boxes, kBoxes) || !reserveRoom(values, kBoxes) ||
        !reserveRoom(queries, kQueries))
      return;
    // A fixed seed, so every run and every contender works on the same boxes.
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> pos(-1000.0f, 1000.0f), size(0.5f, 6.0f);
    // Draws the position first and then the sizes; braced initialisers are evaluated left to
    // right, so the order of the draws is fixed.
    auto make = [&] {
      const float x = pos(rng), y = pos(rng), z = pos(rng);
      return Box3f{{x, y, z}, {x + size(rng), y + size(rng), z + size(rng)}};
    };
    for (u32 i = 0; i < kBoxes; ++i) {
      bodies.emplace_back(new BenchBody());
      // The engine heap can refuse a single body too; the group is then left not ready.
      if (!bodies.back()) return;
      boxes.push_back(make());
      const Box3f& b = boxes.back();
      values.emplace_back(Box3(Point3(b.min.x, b.min.y, b.min.z), Point3(b.max.x, b.max.y, b.max.z)), i);
    }
    for (u32 i = 0; i < kQueries; ++i) queries.push_back(make());
    m_ready = true;
  }

  // Inserts everything and rebuilds once at the end, so the cost of building is paid before any
  // query. Expects an empty tree, and the scene must outlive it.
  void fill(NBTree& tree) const {
    for (u32 i = 0; i < kBoxes; ++i) {
      NBTreeItem item;
      item.box = boxes[i];
      item.body = StorablePtr(bodies[i].get());
      tree.insert(item);
    }
    tree.rebuild();
  }
};

// The argument is the address of the caller's u64 hit counter.
int countHit(const NBTreeItem&, void* argument) {
  ++*static_cast<u64*>(argument);
  return 1;
}

void BM_NBTreeQueries(benchmark::State& state) {
  const Scene* scene = groupData<Scene>(state);
  if (!scene) return;
  const Scene& s = *scene;
  NBTree tree;
  s.fill(tree);
  // Far outside the scene, whose coordinates stay within about 1,006 of zero, so it works as "no
  // limit".
  const float far = 4000000.0f;
  u64 hits = 0;
  for (auto _ : state) {
    for (const Box3f& q : s.queries) {
      // A box is treated as a point of six numbers, its min and then its max. Overlap asks for min
      // <= q.max and max >= q.min, so each half is limited on one side only. On one axis, a box
      // 5..8 meets the query 7..10 because 5 <= 10 and 8 >= 7.
      const float lo[6] = {-far, -far, -far, q.min.x, q.min.y, q.min.z};
      const float hi[6] = {q.max.x, q.max.y, q.max.z, far, far, far};
      tree.query(lo, hi, &countHit, &hits);
    }
  }
  benchmark::DoNotOptimize(hits);
  // The count runs on over all passes, so it is divided back to one pass; compare it with the same
  // counter of BM_RStarTreeQueries.
  state.counters["hits"] = (double)hits / (double)state.iterations();
  state.SetItemsProcessed((int64_t)state.iterations() * kQueries);
}
BENCHMARK(BM_NBTreeQueries)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RStarTreeQueries(benchmark::State& state) {
  const Scene* scene = groupData<Scene>(state);
  if (!scene) return;
  const Scene& s = *scene;
  // Inserted one by one: the R* split rule.
  bgi::rtree<Value, bgi::rstar<16>> tree;
  // Done before timing starts; BM_RStarTreeBulkLoad measures the other way of filling the tree.
  for (const Value& v : s.values) tree.insert(v);
  u64 hits = 0;
  // Counts each result as it is written, so no time goes into storing matches.
  auto counter = boost::make_function_output_iterator([&hits](const Value&) { ++hits; });
  for (auto _ : state) {
    for (const Box3f& q : s.queries)
      tree.query(bgi::intersects(Box3(Point3(q.min.x, q.min.y, q.min.z), Point3(q.max.x, q.max.y, q.max.z))), counter);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hits"] = (double)hits / (double)state.iterations();
  state.SetItemsProcessed((int64_t)state.iterations() * kQueries);
}
BENCHMARK(BM_RStarTreeQueries)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NBTreeRebuild(benchmark::State& state) {
  const Scene* scene = groupData<Scene>(state);
  if (!scene) return;
  const Scene& s = *scene;
  NBTree tree;
  // fill() has already built the tree once, so the timed passes repeat the rebuild over the same
  // 100,000 items.
  s.fill(tree);
  for (auto _ : state) tree.rebuild();
  state.SetItemsProcessed((int64_t)state.iterations() * kBoxes);
}
BENCHMARK(BM_NBTreeRebuild)->Unit(benchmark::kMillisecond);

void BM_RStarTreeBulkLoad(benchmark::State& state) {
  const Scene* scene = groupData<Scene>(state);
  if (!scene) return;
  const Scene& s = *scene;
  for (auto _ : state) {
    // The range constructor uses Boost's packing algorithm, not one insert per box. The tree lives
    // inside the loop body, so destroying it is timed as well.
    bgi::rtree<Value, bgi::rstar<16>> tree(s.values.begin(), s.values.end());
    benchmark::DoNotOptimize(tree.size());
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kBoxes);
}
BENCHMARK(BM_RStarTreeBulkLoad)->Unit(benchmark::kMillisecond);

// ---- the body index against Bullet's broadphase ---------------------------

const u32 kBodies = 10000;
// Moves drawn per frame. The bodies are picked at random, so one body can be picked twice in a
// frame and then takes both steps.
const u32 kMoving = 1000;
const u32 kFrames = 300;

// Each body's tight box moves; the index holds a loose box, grown by the
// swept move and 5% on each side, and changed only when the tight box
// leaves it (as bodies do).
struct Motion : GroupData {
  // The starting state, shared by both contenders. Motion::move() changes the boxes, so each pass
  // works on copies.
  std::vector<Box3f> tight, loose;
  // Per frame: the bodies that move and their steps.
  std::vector<std::vector<std::pair<u32, Vec3f>>> frames;

  Motion() {
    if (!reserveRoom(tight, kBodies) || !reserveRoom(frames, kFrames)) return;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> pos(-250.0f, 250.0f), size(1.0f, 4.0f), step(-1.5f, 1.5f);
    for (u32 i = 0; i < kBodies; ++i) {
      // y is scaled down to a fifth, which makes a flat slab 500 by 500 and about 100 high. Each
      // body is a cube with a side of 1 to 4.
      const float x = pos(rng), y = pos(rng) * 0.2f, z = pos(rng), s = size(rng);
      tight.push_back(Box3f{{x, y, z}, {x + s, y + s, z + s}});
    }
    // The loose boxes start without any margin, so a body's first real step takes it out of its
    // box.
    loose = tight;
    for (u32 f = 0; f < kFrames; ++f) {
      frames.emplace_back();
      if (!reserveRoom(frames.back(), kMoving)) return;
      for (u32 k = 0; k < kMoving; ++k)
        frames.back().emplace_back((u32)(rng() % kBodies), Vec3f{step(rng), step(rng) * 0.2f, step(rng)});
    }
    m_ready = true;
  }

  // Moves a body; true (with the new loose box) when it left its loose box.
  static bool move(Box3f& t, Box3f& l, const Vec3f& d) {
    // The tight box moves in every case, even when the function returns false and the loose box
    // stays as it was.
    t = Box3f{{t.min.x + d.x, t.min.y + d.y, t.min.z + d.z}, {t.max.x + d.x, t.max.y + d.y, t.max.z + d.z}};
    // An invalid loose box counts as left, so such a body is given a new one.
    if (Box3f::isValid(l) && t.min.x >= l.min.x && t.min.y >= l.min.y && t.min.z >= l.min.z && t.max.x <= l.max.x &&
        t.max.y <= l.max.y && t.max.z <= l.max.z)
      return false;
    Box3f n = t;
    // Extends the box by one more step of the same size, so a body that keeps its course stays
    // inside for the next move. With x at 10..12 after a step of 1 this gives 10..13; 5% of 3 is
    // 0.15, so the loose box becomes 9.85..13.15.
    Box3f::extend(n, Box3f{{t.min.x + d.x, t.min.y + d.y, t.min.z + d.z}, {t.max.x + d.x, t.max.y + d.y, t.max.z + d.z}});
    const Vec3f e{(n.max.x - n.min.x) * 0.05f, (n.max.y - n.min.y) * 0.05f, (n.max.z - n.min.z) * 0.05f};
    l = Box3f{{n.min.x - e.x, n.min.y - e.y, n.min.z - e.z}, {n.max.x + e.x, n.max.y + e.y, n.max.z + e.z}};
    return true;
  }
};

// Globals because the callbacks get only the two references and no context pointer.
u64 g_touched = 0, g_separated = 0;

void countTouch(const ZytOIDRefBase&, const ZytOIDRefBase&) { ++g_touched; }
void countSeparation(const ZytOIDRefBase&, const ZytOIDRefBase&) { ++g_separated; }

void BM_BodyIndexFrames(benchmark::State& state) {
  const Motion* motion = groupData<Motion>(state);
  if (!motion) return;
  const Motion& m = *motion;
  // A copy of the whole table, so both callbacks are put back with one assignment at the end.
  const World::Services saved = World::services();
  // Every pair is reported through the sound reaction: each body hears.
  World::services().hearSound = &countTouch;
  World::services().loseSound = &countSeparation;
  // One region serves all the bodies; their moving boxes are handed to update() directly.
  ZytRegion* geom = new ZytRegion(Box3f{{0, 0, 0}, {1, 1, 1}});
  StorablePtr geomHold(geom);
  std::vector<StorablePtr> bodies;
  for (u32 i = 0; i < kBodies; ++i) {
    ZytBody* b = new ZytBody(ZytOIDRef<>(), geom->record());
    // Each of a touching pair hears the other: two calls per pair.
    b->setAllFlags(CapsMicrophone | CapsSoundEmitter);
    bodies.emplace_back(b);
  }
  u64 updates = 0;
  for (auto _ : state) {
    // Each pass starts from the same state: fresh box copies and a new index, filled and built off
    // the clock.
    state.PauseTiming();
    std::vector<Box3f> tight = m.tight, loose = m.loose;
    NBody* index = new NBody();
    ZytBodyPtrList s, t, st;
    // A null old box goes with a body's first entry; the updates in the frame loop pass the box
    // that the body had before.
    for (u32 i = 0; i < kBodies; ++i) index->update(bodies[i].as<ZytBody>(), nullptr, &loose[i], s, t, st);
    index->markDirty();
    index->rebuildIfNeeded(true);
    // Clears the touches reported while the index was first filled, so the counters cover just the
    // moving frames of this pass.
    g_touched = g_separated = 0;
    state.ResumeTiming();
    for (const auto& frame : m.frames) {
      // Each frame marks the index dirty, applies its updates, and then lets the index rebuild if
      // it needs to.
      index->markDirty();
      for (const auto& move : frame) {
        // Copied before the move, which overwrites the loose box; update() needs both the old and
        // the new one.
        const Box3f old = loose[move.first];
        // A body still inside its loose box costs the index nothing, which is the gain that loose
        // boxes bring.
        if (!Motion::move(tight[move.first], loose[move.first], move.second)) continue;
        s.clear();
        t.clear();
        st.clear();
        index->update(bodies[move.first].as<ZytBody>(), &old, &loose[move.first], s, t, st);
        ++updates;
      }
      index->rebuildIfNeeded(false);
    }
    state.PauseTiming();
    // The tree is emptied before the index is deleted, both outside the timing.
    index->clearTree();
    delete index;
    state.ResumeTiming();
  }
  // Reset in every pass, so this is the last pass's count and needs no division by the iterations,
  // unlike updates, which adds up over all of them.
  state.counters["touched"] = (double)g_touched / 2;
  state.counters["separated"] = (double)g_separated / 2;
  state.counters["updates"] = (double)updates / (double)state.iterations();
  // An inverted rate, so elapsed time divided by frames: three passes are 900 frames, and 1.8 s
  // over them reads as 0.002 s each.
  state.counters["ms/frame"] = benchmark::Counter((double)kFrames * state.iterations(),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The mark takes effect on release, so it must be set before the references are dropped.
  for (StorablePtr& b : bodies) b->record()->setUnloadOnRelease();
  bodies.clear();
  World::services() = saved;
}
BENCHMARK(BM_BodyIndexFrames)->Unit(benchmark::kMillisecond)->Iterations(3);

// Counts the pairs the broadphase adds and removes.
class PairCounter : public btOverlappingPairCallback {
public:
  // The pair cache keeps its own pairs and ignores what this callback returns, so null is fine.
  btBroadphasePair* addOverlappingPair(btBroadphaseProxy*, btBroadphaseProxy*) override {
    ++added;
    return nullptr;
  }
  void* removeOverlappingPair(btBroadphaseProxy*, btBroadphaseProxy*, btDispatcher*) override {
    ++removed;
    return nullptr;
  }
  void removeOverlappingPairsContainingProxy(btBroadphaseProxy*, btDispatcher*) override {}
  u64 added = 0, removed = 0;
};

btVector3 bt(const Vec3f& v) { return btVector3(v.x, v.y, v.z); }

void BM_BulletDbvtFrames(benchmark::State& state) {
  const Motion* motion = groupData<Motion>(state);
  if (!motion) return;
  const Motion& m = *motion;
  PairCounter counter;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Box3f> tight = m.tight, loose = m.loose;
    // A cache passed in from outside is not owned by the broadphase, so it is deleted separately
    // below.
    btHashedOverlappingPairCache* cache = new btHashedOverlappingPairCache();
    static_cast<btOverlappingPairCache*>(cache)->setInternalGhostPairCallback(&counter);
    btDbvtBroadphase* broadphase = new btDbvtBroadphase(cache);
    // Every pair checked each frame, so that separations are found at once.
    broadphase->m_cupdates = 100;
    // Indexed by body number, like the boxes, so a move finds its proxy directly.
    std::vector<btBroadphaseProxy*> proxies;
    for (u32 i = 0; i < kBodies; ++i)
      proxies.push_back(broadphase->createProxy(bt(loose[i].min), bt(loose[i].max), BOX_SHAPE_PROXYTYPE,
                                                nullptr, 1, -1, nullptr));
    // Finds the pairs that touch at the start, off the clock; the counters are then zeroed, as in
    // BM_BodyIndexFrames.
    broadphase->calculateOverlappingPairs(nullptr);
    counter.added = counter.removed = 0;
    state.ResumeTiming();
    for (const auto& frame : m.frames) {
      for (const auto& move : frame) {
        // The result is ignored: Bullet is told the box after each move, even when the loose box
        // has not changed.
        Motion::move(tight[move.first], loose[move.first], move.second);
        broadphase->setAabb(proxies[move.first], bt(loose[move.first].min), bt(loose[move.first].max), nullptr);
      }
      broadphase->calculateOverlappingPairs(nullptr);
    }
    state.PauseTiming();
    // Torn down in order of use: proxies, then the broadphase, then the cache that the broadphase
    // still needs while proxies go.
    for (btBroadphaseProxy* p : proxies) broadphase->destroyProxy(p, nullptr);
    delete broadphase;
    delete cache;
    state.ResumeTiming();
  }
  // Not halved as in BM_BodyIndexFrames, since the cache reports a new pair once.
  state.counters["touched"] = (double)counter.added;
  state.counters["separated"] = (double)counter.removed;
  state.counters["ms/frame"] = benchmark::Counter((double)kFrames * state.iterations(),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BulletDbvtFrames)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- one world update ------------------------------------------------------

class BenchScope : public World::ZytScope {
public:
  // Holds a fixed target and depth. The world is given the address of this object, so it must be
  // removed from the world before it goes out of scope.
  BenchScope(const ZytOIDRefBase& target, u32 depth) : m_target(target), m_depth(depth) {}
  ZytOIDRef<> target() override { return m_target; }
  u32 depth() override { return m_depth; }

private:
  ZytOIDRef<> m_target;
  u32 m_depth;
};

void BM_WorldUpdateFiveCells(benchmark::State& state) {
  // The world is a singleton shared by the whole process, so it is reset both before and after
  // this benchmark.
  ZytWorld* world = ZytWorld::instance();
  world->resetForTesting();
  // Holds a reference to each object made through keep(), so that nothing disappears while the
  // cells are still being wired together.
  std::vector<StorablePtr> pins;
  auto keep = [&](ZytStorableBase* o) {
    pins.emplace_back(o);
    return o;
  };
  ZytPortal* portal = static_cast<ZytPortal*>(keep(new ZytPortal()));
  ZytPolygon* polygon = new ZytPolygon();
  // A 2 by 2 square in the z = 0 plane. All eight portal instances share it through one portal and
  // differ only in their movers.
  for (const Vec3f& v : {Vec3f{-1, -1, 0}, Vec3f{1, -1, 0}, Vec3f{1, 1, 0}, Vec3f{-1, 1, 0}}) polygon->addVertex(v);
  polygon->setPlane(Plane{{0, 0, 1}, 0});
  polygon->setFlags(ZytPolygon::NEEDS_ORDERING);
  // Called once the vertices, the plane and the flag are all in place, before the portal takes the
  // polygon.
  polygon->update();
  portal->setPolygon(polygon);
  ZytCell* cells[5];
  for (ZytCell*& c : cells) c = static_cast<ZytCell*>(keep(new ZytCell()));
  // Makes a mover under the cell's root. The parent is set before the placement, and position and
  // rotation are given against a null reference, not against that parent.
  auto moverIn = [&](ZytCell* c, const Vec3f& at, const Quat4f& q) {
    ZytMover* m = static_cast<ZytMover*>(keep(new ZytMover()));
    m->setParent(c->rootMover(), true, false);
    m->setPositionRelativeTo(ZytOIDRef<>(), at);
    m->setRotationRelativeTo(ZytOIDRef<>(), q);
    return m;
  };
  // Sine and cosine of 45 degrees, the half angle a quaternion needs for a quarter turn.
  const float s = std::sin(0.7853982f), c = std::cos(0.7853982f);
  // Joins the five cells in a row with doorways at x = 10, 20, 30 and 40. Each doorway has one
  // instance in either cell, turned opposite ways about y, and each is the other's destination so
  // that it can be crossed both ways.
  for (int i = 0; i < 4; ++i) {
    ZytPortalInstance* f = static_cast<ZytPortalInstance*>(
        keep(new ZytPortalInstance(moverIn(cells[i], Vec3f{10.0f * (i + 1), 0, 0}, Quat4f{0, -s, 0, c})->record(),
                                   portal->record())));
    ZytPortalInstance* b = static_cast<ZytPortalInstance*>(
        keep(new ZytPortalInstance(moverIn(cells[i + 1], Vec3f{10.0f * (i + 1), 0, 0}, Quat4f{0, s, 0, c})->record(),
                                   portal->record())));
    f->setDestination(b->record());
    b->setDestination(f->record());
  }
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(0, 1);
  // One region, 0.6 on a side, shared by all 2,000 bodies.
  ZytRegion* geom = static_cast<ZytRegion*>(keep(new ZytRegion(Box3f{{-0.3f, -0.3f, -0.3f}, {0.3f, 0.3f, 0.3f}})));
  geom->setAllFlags(CapsCollider | CapsVisible | CapsIntersectable);
  ZytMover* target = nullptr;
  for (int i = 0; i < 2000; ++i) {
    // Spreads the bodies evenly, 400 to a cell. Cell 2, for example, gets x from 21 to 29, which
    // keeps the starting positions clear of the doorways at 20 and 30.
    const int cell = i % 5;
    ZytMover* m = moverIn(cells[cell], Vec3f{10.0f * cell + 1 + unit(rng) * 8, unit(rng) * 8 - 4, unit(rng) * 8 - 4},
                          Quat4f{0, 0, 0, 1});
    keep(new ZytBody(m->record(), geom->record()));
    // Up to 0.5 units a second on each axis, so the bodies really move in every update.
    m->getMotion()->velocity = Vec3f{unit(rng) - 0.5f, unit(rng) - 0.5f, unit(rng) - 0.5f};
    if (!target) target = m;
  }
  // Residency without a client asks nothing; the seeds it cancels are none.
  const World::Services saved = World::services();
  World::services().cancelSeedsForObject = [](const ZytOIDRefBase&) {};
  // Depth 4 from the first cell takes in the whole row of five.
  BenchScope scope(cells[0]->rootMover(), 4);
  world->addScope(&scope);
  // Each scope update reaches one cell further, as each active cell is
  // indexed.
  for (int i = 0; i < 6; ++i) {
    world->tickResidency(1);
    world->update(1.0f / 60);
  }
  // The world is not reset between iterations, so each update carries on from where the last one
  // left the bodies.
  for (auto _ : state) world->update(1.0f / 60);
  // Read before the reset below clears the world's state.
  state.counters["active cells"] = (double)world->activeCells().count();
  state.counters["world boxes"] = (double)world->frameCounter(0);
  world->removeScope(&scope);
  world->resetForTesting();
  World::services() = saved;
  // Cells are purged while every pin is still held, so no object goes away in the middle of the
  // loop.
  for (StorablePtr& p : pins)
    if (ZytCell* cell = dynamic_cast<ZytCell*>(p.get())) cell->purge();
  // Every record is marked before the first pin is dropped.
  for (StorablePtr& p : pins) p->record()->setUnloadOnRelease();
  pins.clear();
}
BENCHMARK(BM_WorldUpdateFiveCells)->Unit(benchmark::kMillisecond);

// ---- rays -----------------------------------------------------------------------

// An nx x nz grid of quads over [0, 300] x [0, 300], displaced in y.
struct Grid {
  // Stored row by row: point (i, j) is at j * (nx + 1) + i.
  std::vector<Vec3f> points;
  std::vector<std::array<u32, 3>> triangles;
  // Gives (nx + 1) * (nz + 1) points and 2 * nx * nz triangles.
  Grid(u32 nx, u32 nz) {
    for (u32 j = 0; j <= nz; ++j)
      for (u32 i = 0; i <= nx; ++i) {
        const float x = 300.0f * (float)i / (float)nx, z = 300.0f * (float)j / (float)nz;
        // The height stays within -5 and 5, below the y = 30 from which the rays start.
        points.push_back(Vec3f{x, 4.0f * std::sin(x * 0.05f) * std::cos(z * 0.07f) + std::sin(x * 0.31f + z * 0.23f), z});
      }
    for (u32 j = 0; j < nz; ++j)
      for (u32 i = 0; i < nx; ++i) {
        // a and b lie on row j, c and d under them on the next. With nx = 100, i = 0 and j = 1
        // they are 101, 102, 202 and 203. Both triangles are wound so that their normals point up,
        // towards the rays.
        const u32 a = j * (nx + 1) + i, b = a + 1, c = a + nx + 1, d = c + 1;
        triangles.push_back({a, c, b});
        triangles.push_back({b, c, d});
      }
  }
};

const u32 kRays = 1000000;

// The ray benchmarks' data: the same random rays for every contender, from
// above the grid down to a point near its surface, and the meshes, each
// made on first use.
struct RayScene : GroupData {
  std::vector<Ray> rays;
  StorablePtr mesh;
  StorablePtr imeshes[3];  // 16,000, 14,000 and 12,000 triangles

  // Only the rays are made here; a mesh is built when a benchmark first asks for it.
  RayScene() {
    if (!reserveRoom(rays, kRays)) return;
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(0.0f, 300.0f), h(-6.0f, 6.0f);
    for (u32 i = 0; i < kRays; ++i) {
      Ray ray;
      ray.origin = Vec3f{u(rng), 30.0f, u(rng)};
      const Vec3f to{u(rng), h(rng), u(rng)};
      // The ray drops at least 24 units (from 30 to at most 6), so the length is never zero. With
      // a unit direction, hit distances are in world units.
      Vec3f d{to.x - ray.origin.x, to.y - ray.origin.y, to.z - ray.origin.z};
      const float len = std::sqrt(Vec3f::dot(d, d));
      ray.direction = Vec3f{d.x / len, d.y / len, d.z / len};
      // Called after the origin and direction are set, before the ray is stored.
      Ray::init(ray);
      rays.push_back(ray);
    }
    m_ready = true;
  }
  ~RayScene() override {
    // Runs before the members release their references, so the mark is in place in time; meshes
    // that were never made are null and are skipped.
    for (StorablePtr* p : {&mesh, &imeshes[0], &imeshes[1], &imeshes[2]})
      if (!p->isNull() && p->get()->record().record()) p->get()->record().record()->setUnloadOnRelease();
  }

  // Returns the cached mesh, or null when the heap refuses it; nothing is stored then, so a later
  // call tries again.
  ZytMesh* gridMesh() {
    if (!mesh.isNull()) return mesh.as<ZytMesh>();
    // 2 * 174 * 173 triangles over 175 * 174 = 30,450 points, few enough for the 16-bit wedge and
    // position indices.
    const Grid g(174, 173);  // 60,204 triangles
    ZytMesh* m = new ZytMesh();
    if (!m) return nullptr;
    mesh = StorablePtr(m);
    // One wedge for each grid point, in the same order, so the triangle indices of the grid can be
    // used to look up wedges.
    std::vector<u16> wedges;
    for (const Vec3f& p : g.points)
      wedges.push_back((u16)m->allocWedge(ZytWedge((u16)m->addPosition(p), Vec3f{0, 1, 0}, 0xFFFFFFFFu, 0, 0)));
    for (const auto& t : g.triangles) m->addTriangle(wedges[t[0]], wedges[t[1]], wedges[t[2]], 0);
    m->update();
    return m;
  }

  // 16,000 triangles (100 x 80 quads), 14,000 (100 x 70) or 12,000 (100 x 60).
  ZytIntersectionMesh* gridIMesh(int triangles) {
    // Any count other than 16000 or 14000 falls into the last slot, so only the three sizes
    // registered below may be passed.
    StorablePtr& held = imeshes[triangles == 16000 ? 0 : triangles == 14000 ? 1 : 2];
    if (!held.isNull()) return held.as<ZytIntersectionMesh>();
    // 100 columns of two triangles make 200 a row, so 16,000 / 200 = 80 rows.
    const Grid g(100, (u32)triangles / 200);
    ZytIntersectionMesh* m = new ZytIntersectionMesh();
    if (!m) return nullptr;
    held = StorablePtr(m);
    for (const auto& t : g.triangles) m->addTriangle(g.points[t[0]], g.points[t[1]], g.points[t[2]], ZytOIDRef<>());
    // Needs all the triangles, so it comes after the loop, and it runs once because the mesh is
    // then cached.
    m->buildTree();
    return m;
  }
};

// An Embree scene of the same triangles.
struct EmbreeScene {
  RTCDevice device;
  RTCScene scene;
  // Gives every triangle three vertices of its own, so the index buffer simply counts upwards.
  explicit EmbreeScene(const std::vector<std::array<Vec3f, 3>>& triangles) {
    device = rtcNewDevice("threads=1");
    scene = rtcNewScene(device);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    // Room for one vertex more than is used, because Embree may load 16 bytes at a 12-byte vertex.
    float* v = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                           12, 3 * triangles.size() + 1));
    unsigned* idx = static_cast<unsigned*>(
        rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, triangles.size()));
    for (size_t i = 0; i < triangles.size(); ++i)
      for (int k = 0; k < 3; ++k) {
        // Corner 1 of triangle 2 fills floats 21 to 23, and its index entry 7 holds 7.
        v[9 * i + 3 * k] = triangles[i][k].x;
        v[9 * i + 3 * k + 1] = triangles[i][k].y;
        v[9 * i + 3 * k + 2] = triangles[i][k].z;
        idx[3 * i + k] = (unsigned)(3 * i + k);
      }
    // The geometry must be committed before the scene is, and the scene before the first query.
    // Once attached, the geometry is kept by the scene, so the local reference can go.
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
  }
  bool nearest(const Ray& r, float& t) const {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRayHit rh;
    rh.ray.org_x = r.origin.x;
    rh.ray.org_y = r.origin.y;
    rh.ray.org_z = r.origin.z;
    rh.ray.dir_x = r.direction.x;
    rh.ray.dir_y = r.direction.y;
    rh.ray.dir_z = r.direction.z;
    rh.ray.tnear = 0;
    rh.ray.tfar = 1e30f;
    rh.ray.time = 0;
    rh.ray.mask = ~0u;
    rh.ray.id = 0;
    rh.ray.flags = 0;
    // Embree writes this field only on a hit, so the preset value is what tells a miss; t is then
    // still 1e30.
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &context, &rh);
    t = rh.ray.tfar;
    return rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
  }
};

// Reads the triangles back from the mesh's used list, so Embree gets what the mesh really holds.
// Corners are found in two steps, from wedge to position.
std::vector<std::array<Vec3f, 3>> meshTriangles(ZytMesh* m) {
  std::vector<std::array<Vec3f, 3>> out;
  const ZytWedgeAllocator& a = *m->allocator();
  for (u32 i = 0; i < m->usedCount(); ++i) {
    const ZytMesh::Triangle& t = m->triangle(m->usedTriangles()[i]);
    out.push_back({a.position(a.wedge(t.wedge[0]).position), a.position(a.wedge(t.wedge[1]).position),
                   a.position(a.wedge(t.wedge[2]).position)});
  }
  return out;
}

// The same for an intersection mesh, which hands out corner positions directly.
std::vector<std::array<Vec3f, 3>> imeshTriangles(ZytIntersectionMesh* m) {
  std::vector<std::array<Vec3f, 3>> out;
  for (u32 i = 0; i < m->triangleCount(); ++i) {
    std::array<Vec3f, 3> t;
    u32 s;
    m->getTriangle(i, t[0], t[1], t[2], s);
    out.push_back(t);
  }
  return out;
}

template <typename Query>
void castAll(benchmark::State& state, const std::vector<Ray>& r, u32 count, Query&& query) {
  // Each query's result adds 0 or 1. The sum runs over all iterations and is not divided, which
  // fits the single iteration that the ray benchmarks ask for.
  u32 hits = 0;
  for (auto _ : state)
    for (u32 i = 0; i < count; ++i) hits += query(r[i]);
  state.counters["hits"] = hits;
  state.SetItemsProcessed((int64_t)state.iterations() * count);
}

// The group's rays and the grid mesh, or null with the benchmark skipped.
ZytMesh* rayMesh(benchmark::State& state, RayScene*& scene) {
  scene = groupData<RayScene>(state);
  ZytMesh* m = scene ? scene->gridMesh() : nullptr;
  // Only reported when the group itself was there, since groupData() has already given its own
  // message otherwise.
  if (scene && !m) state.SkipWithError("out of engine heap: the mesh does not fit");
  return m;
}

// Works like rayMesh(), with the triangle count taken from the benchmark's argument.
ZytIntersectionMesh* rayIMesh(benchmark::State& state, RayScene*& scene) {
  scene = groupData<RayScene>(state);
  ZytIntersectionMesh* m = scene ? scene->gridIMesh((int)state.range(0)) : nullptr;
  if (scene && !m) state.SkipWithError("out of engine heap: the mesh does not fit");
  return m;
}

void BM_MeshRays(benchmark::State& state) {
  RayScene* scene;
  ZytMesh* m = rayMesh(state, scene);
  if (!m) return;
  castAll(state, scene->rays, kRays, [m](const Ray& r) {
    ZytRayHit h;
    // A fresh record for each ray, starting at the search limit, so a near hit of one ray cannot
    // hide a farther one of the next.
    h.distance = 1e30f;
    return m->intersectRay(r, true, 0, &h, 0, 1e30f);
  });
}
BENCHMARK(BM_MeshRays)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EmbreeMeshRays(benchmark::State& state) {
  RayScene* scene;
  ZytMesh* m = rayMesh(state, scene);
  if (!m) return;
  // Built before the timed loop, so only the queries are measured.
  const EmbreeScene embree(meshTriangles(m));
  castAll(state, scene->rays, kRays, [&embree](const Ray& r) {
    float t;
    return embree.nearest(r, t);
  });
}
BENCHMARK(BM_EmbreeMeshRays)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BruteMeshRays(benchmark::State& state) {
  RayScene* scene;
  ZytMesh* m = rayMesh(state, scene);
  if (!m) return;
  // 1,000 rays against 60,204 triangles are already about 60 million tests. Compare the items per
  // second with the other contenders, not the hits, which cover fewer rays.
  castAll(state, scene->rays, 1000, [m](const Ray& r) {
    ZytRayHit h;
    h.distance = 1e30f;
    bool any = false;
    // The test stands before the "|| any", so it runs for every triangle even after a hit, and the
    // shared record lets a later triangle replace a farther hit.
    for (u32 i = 0; i < m->usedCount(); ++i)
      any = ZytMesh::intersectTriangle(m->triangle(m->usedTriangles()[i]), *m->allocator(), r, 0, &h, 0, 1e30f) || any;
    return any;
  });
}
BENCHMARK(BM_BruteMeshRays)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IMeshRays(benchmark::State& state) {
  RayScene* scene;
  ZytIntersectionMesh* m = rayIMesh(state, scene);
  if (!m) return;
  state.counters["nodes"] = m->nodeCount();
  state.counters["stored"] = m->storedCount();
  castAll(state, scene->rays, kRays, [m](const Ray& r) {
    ZytRayHit h;
    h.distance = 1e30f;
    return m->intersectRay(r, true, 0, &h, 0, 1e30f);
  });
}
BENCHMARK(BM_IMeshRays)->Arg(16000)->Arg(14000)->Arg(12000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EmbreeIMeshRays(benchmark::State& state) {
  RayScene* scene;
  ZytIntersectionMesh* m = rayIMesh(state, scene);
  if (!m) return;
  const EmbreeScene embree(imeshTriangles(m));
  castAll(state, scene->rays, kRays, [&embree](const Ray& r) {
    float t;
    return embree.nearest(r, t);
  });
}
BENCHMARK(BM_EmbreeIMeshRays)->Arg(16000)->Arg(14000)->Arg(12000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BruteIMeshRays(benchmark::State& state) {
  RayScene* scene;
  ZytIntersectionMesh* m = rayIMesh(state, scene);
  if (!m) return;
  // Copied out once before timing, so the loop runs over a flat array and never enters the mesh's
  // tree.
  std::vector<ZytIMeshTriangle> all;
  for (const auto& t : imeshTriangles(m)) all.emplace_back(t[0], t[1], t[2]);
  castAll(state, scene->rays, 1000, [&all](const Ray& r) {
    ZytRayHit h;
    h.distance = 1e30f;
    bool any = false;
    // As in BM_BruteMeshRays, the call comes first so that a hit does not end the testing.
    for (const ZytIMeshTriangle& t : all) any = t.intersectRay(r, 0, &h, 0, 1e30f) || any;
    return any;
  });
}
BENCHMARK(BM_BruteIMeshRays)->Arg(16000)->Arg(14000)->Arg(12000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Runs everything under a heap limit, which is why groups of data take turns and why a benchmark
// can be skipped for lack of room.
int main(int argc, char** argv) { return runWithHeapLimit(argc, argv, "0x10000000"); }
