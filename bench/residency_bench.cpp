// Particles: 10,000 particles advanced for 1,000 frames of 1/60 s through a
// particle system (integration under gravity, a spring to the emitter and
// drag; ageing; vertices written), against the same integration written
// with Eigen arrays.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include "fx/fxsystem.h"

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

BENCHMARK_MAIN();
