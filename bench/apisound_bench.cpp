// The effect look-ups world sound makes as sounds start: a million
// Zy::Microphone::effectOverride and Zy::Environment::audioEffect calls on
// 1,000 microphones and 1,000 environments whose links are cached, in a
// random order, against std::unordered_map look-ups of the same keys (the
// object's SID to its effect's SID).
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "api/zy.h"
#include "apisound/apimic.h"
#include "benchmain.h"
#include "sound/soundapi.h"

namespace {

const int kObjects = 1000;
const int kCalls = 1000000;

struct Links {
  Links() {
    const Zy::Zone zone = Zy::Zone::create(nullptr, Zy::Database());
    const Zy::Group group = Zy::Group::create(nullptr, zone.root(), Zy::Database());
    for (int i = 0; i < kObjects; ++i) {
      const Zy::AudioEffect effect = Zy::AudioEffect::create(nullptr, Zy::Database());
      effect.setEffect(i % 2 ? 1 : 3);
      const Zy::Microphone microphone = Zy::Microphone::create(nullptr, group, Zy::Database());
      microphone.setEffectOverride(effect);
      const Zy::Environment environment = Zy::Environment::create(nullptr, Zy::Database());
      environment.setAudioEffect(effect);
      effects.push_back(effect);
      microphones.push_back(microphone);
      environments.push_back(environment);
      peer[microphone.sid()] = effect.sid();
      peer[environment.sid()] = effect.sid();
    }
    std::mt19937 rng(30);
    std::uniform_int_distribution<int> pick(0, 2 * kObjects - 1);
    for (int i = 0; i < kCalls; ++i) {
      const int k = pick(rng);
      order.push_back(k);
      keys.push_back(k < kObjects ? microphones[k].sid() : environments[k - kObjects].sid());
    }
    // Every link read once, so that the registry's caches hold them all.
    for (int i = 0; i < kObjects; ++i) {
      microphones[i].effectOverride();
      environments[i].audioEffect();
    }
  }
  std::vector<Zy::AudioEffect> effects;
  std::vector<Zy::Microphone> microphones;
  std::vector<Zy::Environment> environments;
  std::unordered_map<Zy::Sid, Zy::Sid> peer;
  std::vector<int> order;  // below kObjects a microphone, else an environment
  std::vector<Zy::Sid> keys;  // the same objects' SIDs
};

Links& links() {
  static Links* l = new Links();
  return *l;
}

void BM_EffectLinks(benchmark::State& state) {
  Links& l = links();
  u64 sum = 0;
  for (auto _ : state) {
    for (int k : l.order) {
      const Zy::AudioEffect effect =
          k < kObjects ? l.microphones[k].effectOverride() : l.environments[k - kObjects].audioEffect();
      sum += effect.sid();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_EffectLinks)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapLinks(benchmark::State& state) {
  Links& l = links();
  u64 sum = 0;
  for (auto _ : state) {
    for (Zy::Sid key : l.keys) sum += l.peer.find(key)->second;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_UnorderedMapLinks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWithHeapLimit(argc, argv, "0x10000000"); }
