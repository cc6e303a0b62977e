// zydemo on the built level, timed from outside as a user sees it
// (deterministic clock, no pictures, no sound file):
// - start to the first game-phase frame, from the disc image through the
//   disc server against the same from the host folder (target: the disc
//   within 1.5x);
// - the steady game frame on the host (world update, rendering through the
//   GS model, SPU2 mixing) from the difference of two run lengths, against
//   the console's 16.7 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

const std::string kFolder = std::string(ZY_BUILD_DIR) + "/demo";
const std::string kImage = std::string(ZY_BUILD_DIR) + "/zydemo.iso";
// The first frame of the game phase: loading, one frame of set-up and the
// opening animation's 51 frames.
constexpr int kFirstGameFrame = 60;

// Wall-clock seconds of one run of the given number of frames.
double runSeconds(int frames, bool disc) {
  std::string env = "ZY_HOST0_DIR='" + kFolder + "' ZY_CLOCK=deterministic ZY_SOUND=none ZY_FRAMES_LIMIT=" +
                    std::to_string(frames);
  if (disc) env += " ZY_DISC_IMAGE='" + kImage + "'";
  const std::string command = "cd '" + kFolder + "' && " + env + " bin/zydemo >/dev/null 2>&1";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const auto end = std::chrono::steady_clock::now();
  if (status != 0) return -1;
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

// Frames 300 to 500: the Skrittles are out, the Badtracts about.
void BM_SteadyGameFrameOnTheHost(benchmark::State& state) {
  for (auto _ : state) {
    const double shorter = runSeconds(300, false), longer = runSeconds(500, false);
    if (shorter < 0 || longer < 0) {
      state.SkipWithError("zydemo failed");
      return;
    }
    state.SetIterationTime((longer - shorter) / 200.0);
  }
}
BENCHMARK(BM_SteadyGameFrameOnTheHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
