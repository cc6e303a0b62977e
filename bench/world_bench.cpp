// The box tree against Boost.Geometry's R*-tree: 100,000 boxes in each,
// one million small box-overlap queries on each, and a rebuild of the tree
// against the R-tree's bulk load of the same boxes.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include <boost/function_output_iterator.hpp>
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "benchmain.h"
#include "kernel/store/storable.h"
#include "world/nbtree.h"

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

namespace {

typedef bg::model::point<float, 3, bg::cs::cartesian> Point3;
typedef bg::model::box<Point3> Box3;
typedef std::pair<Box3, u32> Value;

const u32 kBoxes = 100000;
const u32 kQueries = 1000000;

class BenchBody : public ZytStorable<BenchBody> {
public:
  BenchBody() : ZytStorable<BenchBody>(static_cast<const OID*>(nullptr)) {}
};

// Bodies spread through a 2000-unit cube, a few units across each, as the
// loose boxes of a level are; the queries are boxes of the same size.
struct Scene {
  std::vector<std::unique_ptr<BenchBody>> bodies;
  std::vector<Box3f> boxes;
  std::vector<Box3f> queries;
  std::vector<Value> values;

  Scene() {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> pos(-1000.0f, 1000.0f), size(0.5f, 6.0f);
    auto make = [&] {
      const float x = pos(rng), y = pos(rng), z = pos(rng);
      return Box3f{{x, y, z}, {x + size(rng), y + size(rng), z + size(rng)}};
    };
    for (u32 i = 0; i < kBoxes; ++i) {
      bodies.emplace_back(new BenchBody());
      boxes.push_back(make());
      const Box3f& b = boxes.back();
      values.emplace_back(Box3(Point3(b.min.x, b.min.y, b.min.z), Point3(b.max.x, b.max.y, b.max.z)), i);
    }
    for (u32 i = 0; i < kQueries; ++i) queries.push_back(make());
  }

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

const Scene& scene() {
  static const Scene* s = new Scene();
  return *s;
}

int countHit(const NBTreeItem&, void* argument) {
  ++*static_cast<u64*>(argument);
  return 1;
}

void BM_NBTreeQueries(benchmark::State& state) {
  const Scene& s = scene();
  NBTree tree;
  s.fill(tree);
  const float far = 4000000.0f;
  u64 hits = 0;
  for (auto _ : state) {
    for (const Box3f& q : s.queries) {
      const float lo[6] = {-far, -far, -far, q.min.x, q.min.y, q.min.z};
      const float hi[6] = {q.max.x, q.max.y, q.max.z, far, far, far};
      tree.query(lo, hi, &countHit, &hits);
    }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hits"] = (double)hits / (double)state.iterations();
  state.SetItemsProcessed((int64_t)state.iterations() * kQueries);
}
BENCHMARK(BM_NBTreeQueries)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RStarTreeQueries(benchmark::State& state) {
  const Scene& s = scene();
  // Inserted one by one: the R* split rule.
  bgi::rtree<Value, bgi::rstar<16>> tree;
  for (const Value& v : s.values) tree.insert(v);
  u64 hits = 0;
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
  const Scene& s = scene();
  NBTree tree;
  s.fill(tree);
  for (auto _ : state) tree.rebuild();
  state.SetItemsProcessed((int64_t)state.iterations() * kBoxes);
}
BENCHMARK(BM_NBTreeRebuild)->Unit(benchmark::kMillisecond);

void BM_RStarTreeBulkLoad(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state) {
    bgi::rtree<Value, bgi::rstar<16>> tree(s.values.begin(), s.values.end());
    benchmark::DoNotOptimize(tree.size());
  }
  state.SetItemsProcessed((int64_t)state.iterations() * kBoxes);
}
BENCHMARK(BM_RStarTreeBulkLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWithHeapLimit(argc, argv, "0x10000000"); }
