// zydemo run on the built level with the deterministic clock, frames as
// PNG and the sound as WAV: from the host folder it reaches the game, the
// Skrittles come and the Badtracts shoot, nothing reaches the error
// channel, and the last frames show the game; the disc image gives the
// same frames and the same sound; a second run the same frames; the
// options change what a run shows; the pictures and the sound are those
// recorded before the GS model was made faster, with any number of drawing
// threads. Pictures are measured by ImageMagick and Pillow, sound by sox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "level_fixture.h"
#include "support/tools.h"

// The sanitizer build runs the program at a small fraction of its speed
// (650 frames take minutes) and reports the engine's leftovers at exit:
// these runs belong to the optimised build, whose pictures and sound the
// README's command gives.
#ifndef ZY_SYSTEM_ALLOC

namespace {

namespace fs = std::filesystem;

const fs::path kBuild = fs::path(ZY_CLASS_DIR).parent_path();
const fs::path kFolder = kBuild / "demo";
// Frames enough for the game phase, the Skrittles and the first shots.
constexpr int kGameFrames = 650;
// Frames enough for the game phase and the first Skrittles.
constexpr int kShortFrames = 200;

struct DemoOutcome {
  int exitCode = -1;
  fs::path frames;
  fs::path wav;
  std::string output;
  std::string errors;  // standard error
};

std::string bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One run of a program under the folder's layout (bin/, data/,
// classes/): root is host0, or the disc image when given. prepare may
// change the copied folder first. The exit code of a run ended by a signal
// is 128 plus the signal's number (the shell's).
DemoOutcome runDemo(const char* stem, const fs::path& program, int frames, const std::string& options, bool disc,
                    const std::string& environment = "",
                    const std::function<void(const fs::path& root)>& prepare = nullptr) {
  DemoOutcome run;
  const fs::path scratch = leveltest::keptScratch(stem);
  const fs::path root = scratch / "root";
  fs::create_directories(root / "bin");
  fs::copy_file(program, root / "bin" / program.filename());
  // Copies: the host device refuses a path that leads out of its folder.
  fs::copy(kFolder / "data", root / "data", fs::copy_options::recursive);
  fs::copy(kFolder / "classes", root / "classes", fs::copy_options::recursive);
  if (prepare) prepare(root);
  run.frames = scratch / "frames";
  run.wav = scratch / "sound.wav";
  fs::create_directories(run.frames);
  std::string env = "ZY_HOST0_DIR='" + root.string() + "' ZY_CLOCK=deterministic ZY_FRAMES_LIMIT=" +
                    std::to_string(frames) + " ZY_FRAMES_DIR='" + run.frames.string() +
                    "' ZY_SOUND=wav ZY_SOUND_FILE='" + run.wav.string() + "'";
  if (disc) env += " ZY_DISC_IMAGE='" + (kBuild / "zydemo.iso").string() + "'";
  if (!environment.empty()) env += " " + environment;
  const fs::path errors = scratch / "stderr.txt";
  const std::string command = "cd '" + root.string() + "' && " + env + " bin/" + program.filename().string() + " " +
                              options + " 2>'" + errors.string() + "'; echo \"exit $?\"";
  run.output = commandOutput(command);
  const size_t at = run.output.rfind("exit ");
  if (at != std::string::npos) run.exitCode = std::atoi(run.output.c_str() + at + 5);
  run.errors = bytes(errors);
  return run;
}

fs::path frame(const DemoOutcome& r, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "frame%06d.png", i);
  return r.frames / name;
}

int frameCount(const DemoOutcome& r) {
  int n = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(r.frames)) n += e.path().extension() == ".png";
  return n;
}

double number(const std::string& command) { return std::atof(commandOutput(command).c_str()); }

// ImageMagick's standard deviation of the picture's values, 0 to 1.
double spread(const fs::path& png) {
  return number("identify -format '%[fx:standard_deviation]' '" + png.string() + "'");
}

// The share of pixels that differ between two pictures.
double differing(const fs::path& a, const fs::path& b) {
  const std::string out = commandOutput("compare -metric AE '" + a.string() + "' '" + b.string() + "' null: 2>&1");
  return std::atof(out.c_str()) / (640.0 * 448.0);
}

// sox's RMS amplitude of a stretch of the WAV file.
double loudness(const fs::path& wav, double from, double seconds) {
  const std::string out = commandOutput("sox '" + wav.string() + "' -n trim " + std::to_string(from) + " " +
                                        std::to_string(seconds) + " stat 2>&1 | grep 'RMS     amplitude'");
  const size_t colon = out.find(':');
  return colon == std::string::npos ? -1.0 : std::atof(out.c_str() + colon + 1);
}

// sox's largest sample magnitude in the WAV file, 0 to 1.
double peak(const fs::path& wav) {
  double most = -1.0;
  for (const char* which : {"Maximum amplitude", "Minimum amplitude"}) {
    const std::string out =
        commandOutput("sox '" + wav.string() + "' -n stat 2>&1 | grep '" + std::string(which) + "'");
    const size_t colon = out.find(':');
    if (colon == std::string::npos) return -1.0;
    most = std::max(most, std::fabs(std::atof(out.c_str() + colon + 1)));
  }
  return most;
}

bool sameFrames(const DemoOutcome& a, const DemoOutcome& b, int count, std::string* first) {
  for (int i = 0; i < count; ++i) {
    if (bytes(frame(a, i)) != bytes(frame(b, i))) {
      *first = frame(a, i).filename().string();
      return false;
    }
  }
  return true;
}

TEST(DemoRun, FromTheHostFolderAndFromTheDiscImage) {
  const DemoOutcome host = runDemo("host", kBuild / "tests" / "zydemo_counted", kGameFrames, "", false);
  ASSERT_EQ(host.exitCode, 0) << host.output;
  EXPECT_NE(host.output.find("error lines: 0"), std::string::npos) << host.output;
  // The spawner keeps at least the minimum (10 by default) out.
  const size_t at = host.output.find("skrittles: ");
  ASSERT_NE(at, std::string::npos) << host.output;
  EXPECT_GE(std::atoi(host.output.c_str() + at + 11), 10) << host.output;
  ASSERT_EQ(frameCount(host), kGameFrames);
  // The last frames show the game: not uniform, not the loading screen.
  for (const int i : {kGameFrames - 10, kGameFrames - 1}) {
    EXPECT_GT(spread(frame(host, i)), 0.05) << i;
    EXPECT_GT(differing(frame(host, i), frame(host, 10)), 0.3) << i;
  }
  // soxi: the sound lasts as long as the frames at the vertical-blank rate.
  const double seconds = number("soxi -D '" + host.wav.string() + "'");
  EXPECT_NEAR(seconds, kGameFrames / 59.94, 1.0);
  // Steps from the first Skrittles on, and shots at the end.
  EXPECT_GT(loudness(host.wav, 2.0, 2.0), 0.01);
  EXPECT_GT(loudness(host.wav, seconds - 1.0, 1.0), 0.01);
  // The shots, over the steps and splats, mix below full scale: no sample
  // is clipped.
  EXPECT_LT(peak(host.wav), 0.95);

  const DemoOutcome disc = runDemo("disc", kFolder / "bin" / "zydemo", kGameFrames, "", true);
  ASSERT_EQ(disc.exitCode, 0) << disc.output;
  ASSERT_EQ(frameCount(disc), kGameFrames);
  // On the deterministic clock the IOP's loads take no model time: the
  // disc gives the same pictures and the same sound, byte for byte.
  std::string first;
  EXPECT_TRUE(sameFrames(host, disc, kGameFrames, &first)) << "first differing frame: " << first;
  EXPECT_TRUE(bytes(host.wav) == bytes(disc.wav)) << host.wav << " and " << disc.wav << " differ";
}

TEST(DemoRun, TwoRunsGiveTheSameFrames) {
  const fs::path program = kFolder / "bin" / "zydemo";
  const DemoOutcome plain = runDemo("plain", program, kShortFrames, "", false);
  ASSERT_EQ(plain.exitCode, 0) << plain.output;
  const DemoOutcome again = runDemo("again", program, kShortFrames, "", false);
  ASSERT_EQ(again.exitCode, 0);
  ASSERT_EQ(frameCount(again), kShortFrames);
  std::string first;
  EXPECT_TRUE(sameFrames(plain, again, kShortFrames, &first)) << "first differing frame: " << first;
}

// Each option against a run without it: fewer Skrittles from the start
// (-m), a cap on a fast spawn (-M), a fast spawn against the default rate
// (-r), the statistics in full (-s).
TEST(DemoRun, TheOptionsChangeWhatARunShows) {
  const fs::path program = kFolder / "bin" / "zydemo";
  struct Case {
    const char* base;
    const char* changed;
  };
  const Case cases[] = {{"", "-m 1"}, {"-m 0 -r 0.01", "-m 0 -r 0.01 -M 2"}, {"-m 0", "-m 0 -r 0.01"}, {"", "-s"}};
  std::map<std::string, DemoOutcome> runs;
  for (const Case& c : cases) {
    for (const char* options : {c.base, c.changed}) {
      if (runs.count(options)) continue;
      runs[options] = runDemo("option", program, kShortFrames, options, false);
      ASSERT_EQ(runs[options].exitCode, 0) << options;
      ASSERT_EQ(frameCount(runs[options]), kShortFrames) << options;
    }
    std::string first;
    EXPECT_FALSE(sameFrames(runs[c.base], runs[c.changed], kShortFrames, &first))
        << "\"" << c.changed << "\" shows what \"" << c.base << "\" shows";
  }
}

// Flips the bytes of the file at from, from + step, ... below to (a
// fraction of its length).
void damage(const fs::path& file, size_t from, double to, size_t step) {
  std::string data = bytes(file);
  for (size_t i = from; i < size_t(double(data.size()) * to); i += step) data[i] = char(data[i] ^ 0x55);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
}

// What goes wrong reaches standard error and the exit code, never a
// signal; the on-screen log does not take it away. A clean run says
// nothing that reads like a fault.
TEST(DemoRun, FaultsReachStandardErrorAndTheExitCode) {
  const auto database = [](const fs::path& root) { return root / "data" / "zydemo.zy"; };
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> prepare;
    const char* environment;
    int exitCode;
    std::vector<const char*> said;
  };
  const Case cases[] = {
      {"clean", nullptr, "", 0, {}},
      {"missing", [&](const fs::path& root) { fs::remove(database(root)); }, "", 1,
       {"cannot open zydemo.zy: cannot find or access it"}},
      {"empty", [&](const fs::path& root) { fs::resize_file(database(root), 0); }, "", 1, {"cannot open zydemo.zy"}},
      // Another database in its place, one that opens: without the level
      // the run once showed the loading screen to its end and exited with 0.
      {"the sound database in its place",
       [&](const fs::path& root) {
         fs::copy_file(root / "data" / "soundps2.zy", database(root), fs::copy_options::overwrite_existing);
       },
       "", 1, {"error|sample|zydemo.zy holds no zone zone_owlift01, the game's level: it is not the game's\n"}},
      // The last kilobyte holds the volume's index.
      {"index damaged", [&](const fs::path& root) { damage(database(root), fs::file_size(database(root)) - 1000, 1.0, 1); },
       "", 1, {"cannot open zydemo.zy: it is corrupt"}},
      // The objects' data: each fails its check when the game loads it.
      {"objects damaged", [&](const fs::path& root) { damage(database(root), 65536, 0.8, 4096); }, "", 1,
       {"Volume data CRC fail", "the run logged"}},
      // Damage the store finds, and recovers from, while the database opens
      // (once forgiven as the optional sound database's absence is).
      {"last byte damaged",
       [&](const fs::path& root) { damage(database(root), fs::file_size(database(root)) - 1, 1.0, 1); }, "", 1,
       {"Volume data CRC fail", "the run logged"}},
      {"cut by a byte",
       [&](const fs::path& root) { fs::resize_file(database(root), fs::file_size(database(root)) - 1); }, "", 1,
       {"Recovery found a corrupt element head", "the run logged"}},
      {"heap of 3 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x400000", 1, {"out of memory"}},
      {"heap of 1 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x200000", 1, {"out of memory"}},
      // Limits at which a refused request once crashed the run: the camera
      // manager could not be made; a texture's level slots could not grow;
      // the store's table of objects in memory lost entries.
      {"heap of 2 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x300000", 1, {"out of memory"}},
      {"heap of 2 MiB and 40 KiB", nullptr, "ZY_EE_HEAP_LIMIT=0x30a000", 1, {"out of memory"}},
      {"heap of 3.5 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x480000", 1, {"out of memory"}},
      // A shader's upload chain could not be had (written through null, or
      // called at address 0); a stored class could not be held.
      {"heap of 2.9 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x3e8000", 1, {"out of memory"}},
      {"heap of 3.3 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x44e000", 1, {"out of memory"}},
      {"heap of 3.1 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x41e000", 1, {"out of memory"}},
      // The sound manager could not be made; the handle table, and the
      // store's budget before main (where the demo's log category could not
      // be registered either, so the message went nowhere).
      {"heap of 2.5 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x37b000", 1, {"out of memory"}},
      {"heap of 1.06 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x210000", 1, {"out of memory"}},
      {"heap of 1.03 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x208000", 1, {"out of memory"}},
      // The file layer's read-ahead ring could not be had: every read of
      // the databases failed, and they were called corrupt.
      {"heap of 1.05 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x20c000", 1, {"cannot open zydemo.zy: out of memory"}},
      {"heap of 1.08 MiB", nullptr, "ZY_EE_HEAP_LIMIT=0x218000", 1, {"cannot open zydemo.zy: out of memory"}},
  };
  // A database that cannot be opened for lack of memory is not called
  // damaged or missing.
  const char* const otherCauses[] = {"corrupt", "invalid format", "cannot find"};
  for (const Case& c : cases) {
    const DemoOutcome run = runDemo("faults", kFolder / "bin" / "zydemo", 60, "", false, c.environment, c.prepare);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.errors;
    for (const char* text : c.said) EXPECT_NE(run.errors.find(text), std::string::npos) << c.name << "\n" << run.errors;
    if (std::string(c.environment).find("HEAP_LIMIT") != std::string::npos) {
      for (const char* text : otherCauses)
        EXPECT_EQ(run.errors.find(text), std::string::npos) << c.name << ": " << text << "\n" << run.errors;
      // The heap's refusals are summed up in one line that says what to do.
      const size_t summary = run.errors.find("error|sample|out of memory: the engine heap refused ");
      if (summary != std::string::npos) {
        const std::string line = run.errors.substr(summary, run.errors.find('\n', summary) - summary);
        const std::string advice = "; raise ZY_EE_HEAP_LIMIT or leave it unset";
        EXPECT_TRUE(line.size() > advice.size() && line.compare(line.size() - advice.size(), advice.size(), advice) == 0)
            << c.name << ": " << line;
      }
    }
    // A line said frame after frame comes once, with its count.
    std::istringstream said(run.errors);
    std::string line, previous;
    while (std::getline(said, line)) {
      EXPECT_NE(line, previous) << c.name << ": said twice in a row";
      previous = line;
    }
    if (c.exitCode == 0) {
      EXPECT_EQ(run.errors.find("warning"), std::string::npos) << c.name << "\n" << run.errors;
      EXPECT_EQ(run.errors.find("error"), std::string::npos) << c.name << "\n" << run.errors;
    }
  }
}

// A spawner without limits (no maximum, a spawn for every 0.1 ms of frame
// time) stacks creatures until the engine heap is full: the frames still
// end, the run stops with the reason, and the refusals repeated thousands
// of times a frame come as one line with their count.
TEST(DemoRun, ASpawnerWithoutLimitsFillsTheHeapAndTheRunEnds) {
  const DemoOutcome run = runDemo("unlimited", kFolder / "bin" / "zydemo", 120, "-M 4294967295 -r 0.0001", false);
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  EXPECT_NE(run.errors.find("out of memory"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find(" more times)"), std::string::npos) << run.errors;
  EXPECT_LT(run.errors.size(), 4096u) << run.errors;
}

// Recorded runs from the disc image: the md5 of each frame's decoded RGBA
// pixels (so that the PNG encoder's settings do not matter) and of the WAV
// file, in tests/data/demo_golden/NAME.frames.md5 and NAME.wav.md5.
struct GoldenCase {
  const char* name;
  const char* options;
  int threads;
};

// Pillow's md5 of every frame's RGBA pixels, one "md5  frameNNNNNN" line each.
std::string pixelChecksums(const fs::path& frames) {
  return commandOutput(
      "/usr/bin/python3 -c \"import sys, glob, os, hashlib; from PIL import Image\n"
      "for f in sorted(glob.glob(os.path.join(sys.argv[1], 'frame*.png'))):\n"
      "  print(hashlib.md5(Image.open(f).convert('RGBA').tobytes()).hexdigest() + '  ' + "
      "os.path.basename(f)[:-4])\" '" + frames.string() + "'");
}

class DemoGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(DemoGolden, FramesAndSoundAsRecorded) {
  const GoldenCase& c = GetParam();
  const fs::path data = fs::path(ZY_TEST_DATA_DIR) / "demo_golden";
  const std::string want = bytes(data / (std::string(c.name) + ".frames.md5"));
  const std::string wantWav = bytes(data / (std::string(c.name) + ".wav.md5"));
  ASSERT_FALSE(want.empty());
  const int frames = int(std::count(want.begin(), want.end(), '\n'));
  // In a folder whose path is far longer than the recording's: the host
  // layer's own memory (paths, devices) is not the engine's, so the memory
  // figures the statistics show do not move with it.
  const DemoOutcome run = runDemo("golden_in_a_host_folder_whose_path_is_far_longer_than_the_one_recorded_",
                                  kFolder / "bin" / "zydemo", frames, c.options, true,
                                  "ZY_GS_THREADS=" + std::to_string(c.threads));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_EQ(frameCount(run), frames);
  const std::string got = pixelChecksums(run.frames);
  if (got != want) {
    // The first frame that differs.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const size_t line = want.rfind('\n', at);
    const size_t from = line == std::string::npos ? 0 : line + 1;
    ADD_FAILURE() << "first differing frame: " << want.substr(from, want.find('\n', from) - from);
  }
  const std::string wav = commandOutput("md5sum < '" + run.wav.string() + "' | cut -d' ' -f1");
  EXPECT_EQ(wav, wantWav) << run.wav;
}

INSTANTIATE_TEST_SUITE_P(Runs, DemoGolden,
                         testing::Values(GoldenCase{"default", "", 1}, GoldenCase{"default", "", 2},
                                         GoldenCase{"default", "", 4}, GoldenCase{"many", "-m 80 -M 160", 2},
                                         GoldenCase{"statistics", "-s", 4}),
                         [](const testing::TestParamInfo<GoldenCase>& i) {
                           return std::string(i.param.name) + "_" + std::to_string(i.param.threads) + "_threads";
                         });

}  // namespace

#endif  // ZY_SYSTEM_ALLOC
