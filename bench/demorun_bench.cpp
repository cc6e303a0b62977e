// zydemo on the built level, timed from outside as a user sees it
// (deterministic clock, no pictures, no sound file):
// - start to the first game-phase frame, from the disc image through the
//   disc server against the same from the host folder (target: the disc
//   within 1.5x);
// - the steady game frame on the host (world update, rendering through the
//   GS model, SPU2 mixing) from the difference of two run lengths, against
//   the console's 16.7 ms, on quiet processors and with every processor the
//   benchmark may use kept busy by a spinning thread of its own.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

namespace {

const std::string kFolder = std::string(ZY_BUILD_DIR) + "/demo";
const std::string kImage = std::string(ZY_BUILD_DIR) + "/zydemo.iso";
// The first frame of the game phase: loading, one frame of set-up and the
// opening animation's 51 frames.
constexpr int kFirstGameFrame = 60;

// What the children waited for so far took: processor seconds, and the
// times their threads left the processor, waiting (voluntary) or put off
// it by the host (involuntary: another thread's turn).
struct ChildUsage {
  double cpu = 0, waits = 0, preempted = 0;
  ChildUsage operator-(const ChildUsage& o) const { return {cpu - o.cpu, waits - o.waits, preempted - o.preempted}; }
  ChildUsage& operator+=(const ChildUsage& o) {
    cpu += o.cpu;
    waits += o.waits;
    preempted += o.preempted;
    return *this;
  }
};
ChildUsage childrenUsage() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6,
          double(u.ru_nvcsw), double(u.ru_nivcsw)};
}

// Wall-clock seconds of one run of the given number of frames; used, when
// given, gets what the run took.
double runSeconds(int frames, bool disc, ChildUsage* used = nullptr) {
  std::string env = "ZY_HOST0_DIR='" + kFolder + "' ZY_CLOCK=deterministic ZY_SOUND=none ZY_FRAMES_LIMIT=" +
                    std::to_string(frames);
  if (disc) env += " ZY_DISC_IMAGE='" + kImage + "'";
  const std::string command = "cd '" + kFolder + "' && " + env + " bin/zydemo >/dev/null 2>&1";
  const ChildUsage before = childrenUsage();
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const auto end = std::chrono::steady_clock::now();
  if (status != 0) return -1;
  if (used) *used = childrenUsage() - before;
  return std::chrono::duration<double>(end - start).count();
}

void startToGame(benchmark::State& state, bool disc) {
  for (auto _ : state) {
    const double s = runSeconds(kFirstGameFrame, disc);
    if (s < 0) {
      state.SkipWithError("zydemo failed");
      return;
    }
    state.SetIterationTime(s);
  }
}
void BM_StartToFirstGameFrameFromTheHostFolder(benchmark::State& state) { startToGame(state, false); }
void BM_StartToFirstGameFrameFromTheDiscImage(benchmark::State& state) { startToGame(state, true); }
BENCHMARK(BM_StartToFirstGameFrameFromTheHostFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StartToFirstGameFrameFromTheDiscImage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One spinning thread on each processor this process may use, for as long
// as it lives: the load other programs put on a busy machine.
class BusyProcessors {
 public:
  BusyProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE && count_ < kMax; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setaffinity_np(&attr, sizeof one, &one);
      if (pthread_create(&threads_[count_], &attr, spin, &stop_) == 0) ++count_;
      pthread_attr_destroy(&attr);
    }
  }
  ~BusyProcessors() {
    stop_.store(true);
    for (int i = 0; i < count_; ++i) pthread_join(threads_[i], nullptr);
  }
  BusyProcessors(const BusyProcessors&) = delete;
  BusyProcessors& operator=(const BusyProcessors&) = delete;
  int count() const { return count_; }

 private:
  static constexpr int kMax = 256;
  static void* spin(void* stop) {
    uint32_t x = 1;
    while (!static_cast<std::atomic<bool>*>(stop)->load(std::memory_order_relaxed)) {
      for (int i = 0; i < 1000; ++i) x = x * 1664525u + 1013904223u;
      benchmark::DoNotOptimize(x);
    }
    return nullptr;
  }
  std::atomic<bool> stop_{false};
  pthread_t threads_[kMax];
  int count_ = 0;
};

// Frames 300 to 500: the Skrittles are out, the Badtracts about. The
// processor time a frame takes (every thread of the demo) is counted too:
// what a busy host adds to it is spent waiting, not drawing; and so are the
// times a frame's threads leave the processor to wait for each other
// (hand-overs) or are put off it for another thread.
void steadyFrame(benchmark::State& state) {
  ChildUsage perFrame;
  for (auto _ : state) {
    ChildUsage shorterUsed, longerUsed;
    const double shorter = runSeconds(300, false, &shorterUsed), longer = runSeconds(500, false, &longerUsed);
    if (shorter < 0 || longer < 0) {
      state.SkipWithError("zydemo failed");
      return;
    }
    state.SetIterationTime((longer - shorter) / 200.0);
    perFrame += longerUsed - shorterUsed;
  }
  const double frames = 200.0 * double(state.iterations());
  state.counters["cpu_ms_per_frame"] = 1000 * perFrame.cpu / frames;
  state.counters["waits_per_frame"] = perFrame.waits / frames;
  state.counters["preempted_per_frame"] = perFrame.preempted / frames;
}
void BM_SteadyGameFrameOnTheHost(benchmark::State& state) { steadyFrame(state); }
void BM_SteadyGameFrameOnABusyHost(benchmark::State& state) {
  const BusyProcessors busy;
  state.counters["busy_threads"] = busy.count();
  steadyFrame(state);
}
BENCHMARK(BM_SteadyGameFrameOnTheHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SteadyGameFrameOnABusyHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
