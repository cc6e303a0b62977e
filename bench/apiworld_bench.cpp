// The world families' hot paths: placing and reading a group six levels
// deep relative to another group, against Eigen composing the same world
// matrices and mapping the same points; sampling a 64-key track through
// its handle at a million random times, against std::upper_bound and
// linear interpolation over the same keys.
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <algorithm>
#include <random>
#include <vector>

#include "api/zy.h"
#include "benchmain.h"

namespace {

// Each engine path is timed against a peer, and both work from one fixture that is built on first
// use and never freed. A fixture keeps the engine's objects beside plain copies of the same
// values, and the peers read only the copies. The generators have fixed seeds, so repeated runs of
// a build see the same chains, keys and sample times. Results go into a sum that the optimiser
// must keep, or the loops could be dropped.
const int kCalls = 100000;
const int kDepth = 6;
const int kSamples = 1000000;
const int kKeys = 64;

typedef Eigen::Matrix<double, 4, 4, Eigen::RowMajor> M4;

struct Placement {
  Vec3f t;
  Quat4f q;
};

std::vector<Placement> chainOf(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-2, 2);
  std::vector<Placement> out;
  for (int i = 0; i < kDepth; ++i) {
    Eigen::Quaternionf q(d(rng), d(rng), d(rng), d(rng));
    // Four random components seldom have unit length, which a rotation needs.
    q.normalize();
    out.push_back(Placement{Vec3f{d(rng), d(rng), d(rng)}, Quat4f{q.x(), q.y(), q.z(), q.w()}});
  }
  return out;
}

// Builds a matrix for row vectors: a point is multiplied from the left and the translation sits in
// row 3, so a child's matrix goes to the left of its parent's. With a translation of (1, 2, 3) the
// origin (0, 0, 0, 1) maps to (1, 2, 3, 1).
M4 localOf(const Placement& p) {
  M4 m = M4::Identity();
  // Eigen's constructor takes w first, while the placement keeps it last.
  const Eigen::Quaterniond e(p.q.w, p.q.x, p.q.y, p.q.z);
  // Eigen's rotation matrices act on column vectors; the transpose suits them to row vectors.
  m.block<3, 3>(0, 0) = e.toRotationMatrix().transpose();
  m(3, 0) = p.t.x;
  m(3, 1) = p.t.y;
  m(3, 2) = p.t.z;
  return m;
}

// Two chains of groups under one zone root: the placed group at the end of
// one, the reference at the end of the other.
struct Scene {
  Scene() {
    std::mt19937 rng(6);
    zone = Zy::Zone::create(nullptr, Zy::Database());
    for (int c = 0; c < 2; ++c) {
      chains[c] = chainOf(rng);
      Zy::Group parent = zone.root();
      for (const Placement& p : chains[c]) {
        parent = Zy::Group::create(nullptr, parent, Zy::Database());
        parent.setLocalPosition(p.t);
        parent.setLocalOrientation(p.q);
      }
      ends[c] = parent;
    }
  }
  Zy::Zone zone;
  std::vector<Placement> chains[2];
  Zy::Group ends[2];
};

Scene& scene() {
  static Scene* s = new Scene();
  return *s;
}

void BM_GroupPositionRelative(benchmark::State& state) {
  Scene& s = scene();
  const Zy::Group& g = s.ends[0];
  const Zy::Group& r = s.ends[1];
  double sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      const Vec3f p = g.position(r);
      // Each call starts from where the last one put the group, so x creeps by 0.001 a call, about
      // 100 over 100,000 calls. The shared scene carries this into the next iteration.
      g.setPosition(r, Vec3f{p.x + 1e-3f, p.y, p.z});
      sum += p.x;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_GroupPositionRelative)->Unit(benchmark::kMillisecond);

void BM_EigenPositionRelative(benchmark::State& state) {
  Scene& s = scene();
  // A copy, because the loop writes the last placement back; the scene's own chain stays as built.
  std::vector<Placement> chain = s.chains[0];
  double sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      // Read: the group's world position brought into the reference's
      // frame; write: the point back through the reference's world matrix
      // and the inverse of the parent's.
      M4 parent = M4::Identity(), reference = M4::Identity();
      // Stops one short of the end: the placed group's own matrix must stay out of its parent's,
      // whose inverse below turns a world point into a local one.
      for (int k = 0; k < kDepth - 1; ++k) parent = localOf(chain[k]) * parent;
      for (int k = 0; k < kDepth; ++k) reference = localOf(s.chains[1][k]) * reference;
      const M4 world = localOf(chain[kDepth - 1]) * parent;
      const Eigen::Matrix<double, 1, 4> w(world(3, 0), world(3, 1), world(3, 2), 1);
      const Eigen::Matrix<double, 1, 4> p = w * reference.inverse();
      const Eigen::Matrix<double, 1, 4> moved(p(0) + 1e-3, p(1), p(2), 1);
      const Eigen::Matrix<double, 1, 4> local = moved * reference * parent.inverse();
      chain[kDepth - 1].t = Vec3f{(float)local(0), (float)local(1), (float)local(2)};
      sum += p(0);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_EigenPositionRelative)->Unit(benchmark::kMillisecond);

struct Keys {
  Keys() {
    std::mt19937 rng(64);
    std::uniform_real_distribution<float> gap(0.05f, 0.5f), value(-5, 5);
    float t = 0;
    // The first key is at 0 and each later one at least 0.05 after the one before, so the peer's
    // division by a gap is never by zero.
    for (int i = 0; i < kKeys; ++i) {
      times.push_back(t);
      values.push_back(Vec4f{value(rng), value(rng), value(rng), value(rng)});
      t += gap(rng);
    }
    std::uniform_real_distribution<float> at(times.front(), times.back());
    for (int i = 0; i < kSamples; ++i) queries.push_back(at(rng));
    animation = Zy::Animation::create(nullptr, Zy::Database());
    animation.open();
    for (int i = 0; i < kKeys; ++i) animation.addKey(0, 0, values[i], times[i]);
    animation.close();
  }
  std::vector<float> times;
  std::vector<Vec4f> values;
  std::vector<float> queries;
  Zy::Animation animation;
};

Keys& keys() {
  static Keys* k = new Keys();
  return *k;
}

void BM_AnimationSample(benchmark::State& state) {
  Keys& k = keys();
  double sum = 0;
  for (auto _ : state) {
    for (float t : k.queries) {
      Vec4f v;
      k.animation.sample(0, v, t);
      sum += v.x;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_AnimationSample)->Unit(benchmark::kMillisecond);

void BM_UpperBoundLerp(benchmark::State& state) {
  Keys& k = keys();
  double sum = 0;
  for (auto _ : state) {
    for (float t : k.queries) {
      const size_t i = std::upper_bound(k.times.begin(), k.times.end(), t) - k.times.begin();
      // The segment starts at the key before the first one later than t. With keys at 0, 0.2 and
      // 0.5, t = 0.3 gives i = 2, a = 1 and f = 0.1 / 0.3, a third. The upper clamp to 62 keeps a
      // + 1 within the 64 keys when t equals the last time.
      const size_t a = i == 0 ? 0 : std::min(i - 1, (size_t)kKeys - 2);
      const float f = (t - k.times[a]) / (k.times[a + 1] - k.times[a]);
      const Vec4f& x = k.values[a];
      const Vec4f& y = k.values[a + 1];
      const Vec4f v{x.x + f * (y.x - x.x), x.y + f * (y.y - x.y), x.z + f * (y.z - x.z), x.w + f * (y.w - x.w)};
      sum += v.x;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_UpperBoundLerp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWithHeapLimit(argc, argv, "0x10000000"); }
