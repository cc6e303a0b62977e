// The load task's queue: one million pushes and pops of load objects with
// random priorities and sequences through its leftist heap, against
// std::priority_queue of the same keys.
// Particles: 10,000 particles advanced for 1,000 frames of 1/60 s through a
// particle system (integration under gravity, a spring to the emitter and
// drag; ageing; vertices written), against the same integration written
// with Eigen arrays.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <queue>
#include <random>
#include <vector>

#include "benchmain.h"
#include "fx/fxsystem.h"
#include "residency/loadobj.h"
#include "residency/loadtask.h"

namespace {

constexpr int kParticles = 10000;
constexpr int kFrames = 1000;
constexpr float kStep = 1.0f / 60.0f;
constexpr float kResist1 = 0.05f, kResist2 = 0.01f, kSpring = 0.5f, kMass = 2.0f;

void BM_ParticleSystem(benchmark::State& state) {
  ZytFxClassSequence* sequence = new ZytFxClassSequence();
  StorablePtr holdSequence(sequence);
  ZytFxClassParticle* cls = new ZytFxClassParticle();
  StorablePtr holdClass(cls);
  cls->setResist1(kResist1);
  cls->setResist2(kResist2);
  cls->setSpringStiffness(kSpring);
  cls->setMass(kMass);
  cls->setDeltaRadius(ZytFxParameter{0.01f, 0.005f, FX_UNIFORM});
  cls->setDeltaOrientation(ZytFxParameter{1.0f, 0.5f, FX_UNIFORM});
  ZytFxSequenceEntry entry;
  entry.cls.assign(cls->record());
  // Lives of 100 s: nobody dies during the run.
  entry.lifetime = ZytFxParameter{100.0f, 0.0f, 2};
  sequence->insertEntry(entry);
  FxCuboidShape shape;
  memset(&shape, 0, sizeof shape);
  shape.locationRange = Vec3f{1, 1, 1};
  shape.velocity = Vec3f{0, 5, 0};
  shape.velocityRange = Vec3f{2, 2, 2};
  FxEmitter emitter;
  Matrix4::setIdentity(emitter.world);
  emitter.velocity = Vec3f{0, 0, 0};
  emitter.gravity = Vec3f{0, -9.8f, 0};
  emitter.shape = &shape;
  for (auto _ : state) {
    CacheFxInstanceState system(nullptr, ZytOIDRef<>());
    double now = 0;
    system.advance(sequence->record(), emitter, 0, Utils::TimeValue(0));
    // One second at 10,000 a second fills it.
    now = 1.0;
    system.advance(sequence->record(), emitter, (float)kParticles, Utils::TimeValue((s64)(now * 65536)));
    if (system.count() != (u32)kParticles) state.SkipWithError("the system did not fill");
    for (int f = 0; f < kFrames; ++f) {
      now += kStep;
      system.advance(sequence->record(), emitter, 0, Utils::TimeValue((s64)(now * 65536)));
    }
    benchmark::DoNotOptimize(system.vertices());
  }
  state.counters["particles"] = kParticles;
}
BENCHMARK(BM_ParticleSystem)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kHeapPushes = 1000000;

// A load with nothing to do: only its keys matter here.
class KeyedLoad : public ZytLoadObject {
public:
  KeyedLoad(u32 sequence, s32 priority) : ZytLoadObject(sequence, priority, nullptr) {}
  bool load() override { return false; }
};

// One million pushes, each followed by a pop half of the time, then the
// rest popped: a million of each, the queue growing to about half a
// million. The same random stream drives both sides.
struct HeapScript {
  std::vector<u8> push;  // 1: push the next key, 0: pop
  std::vector<std::pair<s32, u32>> keys;
  HeapScript() {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> priority(0, 9);
    std::uniform_int_distribution<u32> sequence(0, 1u << 20);
    u32 depth = 0;
    for (int i = 0; i < kHeapPushes; ++i) {
      push.push_back(1);
      keys.push_back(std::make_pair(priority(rng), sequence(rng)));
      ++depth;
      if (rng() & 1) {
        push.push_back(0);
        --depth;
      }
    }
    while (depth--) push.push_back(0);
  }
};
const HeapScript& script() {
  static const HeapScript s;
  return s;
}

void BM_LoadTaskHeap(benchmark::State& state) {
  const HeapScript& s = script();
  // Each side makes its loads as it pushes them and releases them as it
  // pops them, as the task does.
  for (auto _ : state) {
    ZytLoadTask task;
    size_t next = 0;
    for (u8 op : s.push) {
      if (op) {
        const auto& k = s.keys[next++];
        ZytLoadObject* o = Utils::retainObject(new KeyedLoad(k.second, k.first));
        task.push(o);
        Utils::releaseObject(o);
      } else {
        ZytLoadObject* o = task.pop();
        benchmark::DoNotOptimize(o);
        Utils::releaseObject(o);
      }
    }
  }
  state.counters["pushes"] = kHeapPushes;
}
BENCHMARK(BM_LoadTaskHeap)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same keys through std::priority_queue of counted pointers, ordered
// as the load task orders them.
void BM_StdPriorityQueue(benchmark::State& state) {
  const HeapScript& s = script();
  struct Later {
    bool operator()(const ZytLoadObject* a, const ZytLoadObject* b) const { return ZytLoadObject::compare(a, b) < 0; }
  };
  for (auto _ : state) {
    std::priority_queue<ZytLoadObject*, std::vector<ZytLoadObject*>, Later> queue;
    size_t next = 0;
    for (u8 op : s.push) {
      if (op) {
        const auto& k = s.keys[next++];
        queue.push(Utils::retainObject(new KeyedLoad(k.second, k.first)));
      } else {
        ZytLoadObject* o = queue.top();
        queue.pop();
        benchmark::DoNotOptimize(o);
        Utils::releaseObject(o);
      }
    }
  }
  state.counters["pushes"] = kHeapPushes;
}
BENCHMARK(BM_StdPriorityQueue)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same particles and forces, one array per component.
void BM_EigenArrays(benchmark::State& state) {
  using A = Eigen::ArrayXf;
  using I = Eigen::ArrayXi;
  for (auto _ : state) {
    A px = A::Random(kParticles), py = A::Random(kParticles), pz = A::Random(kParticles);
    A vx = 2 * A::Random(kParticles), vy = 5 + 2 * A::Random(kParticles), vz = 2 * A::Random(kParticles);
    A r = A::Ones(kParticles), dr = 0.01f + 0.005f * A::Random(kParticles);
    A o = A::Zero(kParticles), dor = 1.0f + 0.5f * A::Random(kParticles);
    I life = I::Constant(kParticles, 51200), age = I::Zero(kParticles);
    A outX(kParticles), outY(kParticles), outZ(kParticles), outR(kParticles), outO(kParticles);
    const float g = -9.8f, inverseMass = 1.0f / kMass, dt = kStep, half = dt * dt * 0.5f;
    const int dq = (int)(dt * 512);
    for (int f = 0; f < kFrames; ++f) {
      const A speed = (vx * vx + vy * vy + vz * vz).sqrt();
      const A k = r * (kResist1 + r * kResist2 * speed);
      const A ax = (kSpring * (0 - px) - k * vx) * inverseMass;
      const A ay = (kMass * g + kSpring * (0 - py) - k * vy) * inverseMass;
      const A az = (kSpring * (0 - pz) - k * vz) * inverseMass;
      px += vx * dt + ax * half;
      py += vy * dt + ay * half;
      pz += vz * dt + az * half;
      vx += ax * dt;
      vy += ay * dt;
      vz += az * dt;
      r += dr * dt;
      o += dor * dt;
      life -= dq;
      age += dq;
      outX = px;
      outY = py;
      outZ = pz;
      outR = r;
      outO = o;
    }
    benchmark::DoNotOptimize(outX.data());
    benchmark::DoNotOptimize(life.data());
  }
  state.counters["particles"] = kParticles;
}
BENCHMARK(BM_EigenArrays)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Half a million queued loads outgrow the default EE heap.
int main(int argc, char** argv) { return runWithHeapLimit(argc, argv, "0x10000000"); }
