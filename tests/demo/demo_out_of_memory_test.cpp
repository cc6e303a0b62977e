// The demo when memory runs out, from start-up to its 60th shown frame,
// from the host folder on the deterministic clock: with each request of the
// engine's allocator refused in turn (once, and from then on), and at every
// engine heap limit from the smallest accepted up to 0x400000. Every run
// ends with exit 0, or with exit 1 and "out of memory: ..." on stderr; never
// by a signal, and no frame or sound file is left half-written. A run that
// ends exit 0, and a run refused once that still shows its last frame,
// writes the same frames and sound as the run with memory: a refusal the
// engine recovered from changes nothing, and one it did not is reported.
//
// CI runs a stride of each sweep; ZY_ALLOC_SWEEP=full (scripts/allocsweep.sh)
// runs every request and every limit, ZY_SWEEP_JOBS runs at a time;
// ZY_ALLOC_SWEEP_ONLY=N (N+ from N on) only that request of the plan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "level_fixture.h"
#include "support/allocsweep.h"
#include "support/tools.h"

extern char** environ;

// The sanitizer build runs the demo too slowly for a sweep of it (and its
// leak report at exit is no outcome of a refused request).
#ifndef ZY_SYSTEM_ALLOC

namespace {

namespace fs = std::filesystem;

const fs::path kBuild = fs::path(ZY_CLASS_DIR).parent_path();
constexpr int kFrames = 60;
// Written as PNG: the last frames, so that a run that reaches them leaves
// files to check without encoding all sixty.
constexpr int kFirstWrittenFrame = 55;

// The first MiB of a run's output: a run stopped for writing without end
// leaves up to the file limit, more than the test needs to read.
std::string bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(1 << 20, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

struct Outcome {
  int exitCode = -1;  // -1: ended by a signal
  int signal = 0;
  std::string output, errors;
  fs::path frames, wav;
};

// What a run wrote: its frame files by name, and its sound file.
struct Written {
  std::map<std::string, std::string> frames;
  std::string sound;
};

std::string whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Written written(const Outcome& r) {
  Written w;
  for (const fs::directory_entry& e : fs::directory_iterator(r.frames))
    w.frames[e.path().filename().string()] = whole(e.path());
  w.sound = whole(r.wav);
  return w;
}

// How a run's frames and sound differ from the clean run's; empty when not.
std::string differences(const Outcome& r, const Written& clean) {
  const Written w = written(r);
  int frames = 0;
  for (const auto& f : clean.frames) {
    const auto it = w.frames.find(f.first);
    if (it == w.frames.end() || it->second != f.second) ++frames;
  }
  for (const auto& f : w.frames)
    if (clean.frames.count(f.first) == 0) ++frames;
  std::string text;
  if (frames > 0) text = std::to_string(frames) + " of " + std::to_string(clean.frames.size()) + " frames";
  if (w.sound != clean.sound) text += std::string(text.empty() ? "" : " and ") + "the sound";
  return text.empty() ? text : text + " differ from the run with memory";
}

// One folder (bin/, data/, classes/) shared by every run, and a folder of
// its own for each run's output.
class DemoFolder {
public:
  DemoFolder() {
    m_scratch = leveltest::keptScratch("oom");
    m_root = m_scratch / "root";
    const fs::path program = kBuild / "tests" / "zydemo_counted";
    fs::create_directories(m_root / "bin");
    fs::copy_file(program, m_root / "bin" / program.filename());
    fs::copy(kBuild / "demo" / "data", m_root / "data", fs::copy_options::recursive);
    fs::copy(kBuild / "demo" / "classes", m_root / "classes", fs::copy_options::recursive);
  }
  const fs::path& root() const { return m_root; }

  // Starts a run with the given settings added; collect() waits for it.
  pid_t start(const std::vector<std::string>& settings, int slot, Outcome* outcome) const {
    const fs::path out = m_scratch / ("run" + std::to_string(slot));
    fs::remove_all(out);
    fs::create_directories(out / "frames");
    outcome->frames = out / "frames";
    outcome->wav = out / "sound.wav";
    std::vector<std::string> env = {
        "ZY_HOST0_DIR=" + m_root.string(),  "ZY_CLOCK=deterministic",
        "ZY_FRAMES_LIMIT=" + std::to_string(kFrames), "ZY_FRAMES_DIR=" + outcome->frames.string(),
        "ZY_FRAMES_FIRST=" + std::to_string(kFirstWrittenFrame), "ZY_SOUND=wav",
        "ZY_SOUND_FILE=" + outcome->wav.string(), "ZY_GS_THREADS=1"};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZY_", 3) != 0) env.push_back(*e);
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const std::string stdoutFile = (out / "stdout.txt").string(), stderrFile = (out / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, m_root.c_str());
    // A run that never ends (a loop of errors) is stopped and its output
    // bounded: both count as faults.
    char shell[] = "/bin/sh", dashC[] = "-c";
    char command[] = "ulimit -f 65536; exec timeout -s KILL 120 bin/zydemo_counted";
    char* argv[] = {shell, dashC, command, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, shell, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Takes a finished run's wait status and its output.
  void collect(int status, int slot, Outcome* outcome) const {
    if (WIFEXITED(status)) outcome->exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome->signal = WTERMSIG(status);
    const fs::path out = m_scratch / ("run" + std::to_string(slot));
    outcome->output = bytes(out / "stdout.txt");
    outcome->errors = bytes(out / "stderr.txt");
  }

  Outcome run(const std::vector<std::string>& settings) const {
    Outcome outcome;
    const pid_t pid = start(settings, 0, &outcome);
    int status = -1;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) collect(status, 0, &outcome);
    return outcome;
  }

private:
  fs::path m_scratch, m_root;
};

const DemoFolder& folder() {
  static const DemoFolder f;
  return f;
}

// What a run must be: exit 0, or exit 1 having said it ran out of memory;
// no frame file left half-written, and a sound file whose header matches
// its length. Answers what is wrong, empty when nothing.
std::string fault(const Outcome& r) {
  if (r.signal != 0) return "ended by signal " + std::to_string(r.signal);
  if (r.exitCode == 137) return "did not end within 120 s";
  if (r.exitCode > 128) return "ended by signal " + std::to_string(r.exitCode - 128);
  if (r.exitCode != 0 && r.exitCode != 1) return "exit code " + std::to_string(r.exitCode);
  if (r.exitCode == 1 && r.errors.find("out of memory: ") == std::string::npos)
    return "exit 1 without \"out of memory: \"";
  // Every file is there: one said to be missing was looked for by a
  // wrong name, or before root:/ was assigned.
  if (r.errors.find("cannot find or access it") != std::string::npos) return "a file said to be missing";
  for (const fs::directory_entry& e : fs::directory_iterator(r.frames))
    if (e.path().extension() != ".png") return "left " + e.path().filename().string();
  if (fs::exists(r.wav)) {
    const std::string wav = bytes(r.wav);
    auto word = [&wav](size_t at) {
      uint32_t v = 0;
      if (at + 4 <= wav.size()) std::memcpy(&v, wav.data() + at, 4);
      return v;
    };
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || word(4) != wav.size() - 8 ||
        word(40) != wav.size() - 44)
      return "a sound file whose header does not match its " + std::to_string(wav.size()) + " bytes";
  }
  return "";
}

// Runs at a time: ZY_SWEEP_JOBS, else two.
int jobs() {
  const char* text = std::getenv("ZY_SWEEP_JOBS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 2;
}

struct Sweep {
  std::map<std::string, int> failed;  // what went wrong, and how often
  std::string failedRuns;             // the settings of the first forty
  std::string firstFailure;
  int runs = 0, outOfMemory = 0, failures = 0;
  int compared = 0;  // runs whose output was compared with the clean run's
};

std::string lastFrameFile() {
  char name[32];
  std::snprintf(name, sizeof name, "frame%06d.png", kFrames - 1);
  return name;
}

// Whether a run's output is held to the clean run's: it ended exit 0, or
// the one request refused did not keep it from its last frame.
bool heldToCleanOutput(const Outcome& r, bool refusedOnce) {
  return fault(r).empty() && (r.exitCode == 0 || refusedOnce) &&
         fs::exists(r.frames / lastFrameFile());
}

// Runs every item's settings, jobs() at a time, and gathers the faults;
// the runs of items marked once are refused one request only.
Sweep sweep(const std::vector<std::vector<std::string>>& items, const std::vector<std::string>& names,
            const Written& clean, const std::vector<bool>& once) {
  Sweep s;
  const int slots = jobs();
  std::vector<pid_t> pids(slots, -1);
  std::vector<Outcome> outcomes(slots);
  std::vector<size_t> itemOf(slots);
  size_t next = 0;
  int busy = 0;
  while (next < items.size() || busy > 0) {
    for (int slot = 0; slot < slots && next < items.size(); ++slot) {
      if (pids[slot] > 0) continue;
      outcomes[slot] = Outcome();
      itemOf[slot] = next;
      pids[slot] = folder().start(items[next], slot, &outcomes[slot]);
      ++next;
      if (pids[slot] > 0) {
        ++busy;
      } else {
        ++s.failed["cannot start the program"];
      }
    }
    int status = 0;
    const pid_t done = waitpid(-1, &status, 0);
    if (done <= 0) break;
    for (int slot = 0; slot < slots; ++slot) {
      if (pids[slot] != done) continue;
      pids[slot] = -1;
      --busy;
      ++s.runs;
      Outcome& r = outcomes[slot];
      folder().collect(status, slot, &r);
      if (r.exitCode == 1) ++s.outOfMemory;
      std::string what = fault(r);
      if (heldToCleanOutput(r, once[itemOf[slot]])) {
        ++s.compared;
        what = differences(r, clean);
      }
      if (what.empty()) continue;
      ++s.failed[what];
      if (++s.failures <= 40) s.failedRuns += names[itemOf[slot]] + " (" + what + ")\n";
      if (s.firstFailure.empty()) s.firstFailure = names[itemOf[slot]] + ": " + what + "\n" + r.errors.substr(0, 4000);
    }
  }
  return s;
}

std::string summary(const Sweep& s) {
  std::string text;
  for (const auto& f : s.failed) text += std::to_string(f.second) + " x " + f.first + "\n";
  return text + s.failedRuns + "first: " + s.firstFailure;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The run with memory, made once for both sweeps: it reaches its last
// frame, counts the requests made, and writes what the runs are compared
// with.
struct CleanRun {
  uint64_t requests = 0;
  Written output;
  double seconds = 0;
};

const CleanRun& cleanRun() {
  static const CleanRun run = [] {
    CleanRun c;
    const auto began = std::chrono::steady_clock::now();
    const Outcome clean = folder().run({});
    c.seconds = secondsSince(began);
    EXPECT_EQ(clean.exitCode, 0) << clean.errors;
    EXPECT_EQ(fault(clean), "");
    EXPECT_TRUE(heldToCleanOutput(clean, false)) << clean.errors;
    c.output = written(clean);
    EXPECT_EQ(c.output.frames.size(), static_cast<size_t>(kFrames - kFirstWrittenFrame));
    const size_t at = clean.output.find("requests: ");
    EXPECT_NE(at, std::string::npos) << clean.output;
    if (at != std::string::npos) c.requests = std::strtoull(clean.output.c_str() + at + 10, nullptr, 10);
    return c;
  }();
  return run;
}

// A run takes about a second and K is about 60,000: CI refuses the first 10
// requests (the engine's set-up before main) and every 1499th after (a
// prime, so that the runs fall on every kind of request), about 100 runs;
// the full sweep every request.
TEST(DemoOutOfMemory, EachRequestRefusedInTurn) {
  const auto began = std::chrono::steady_clock::now();
  const uint64_t k = cleanRun().requests;
  ASSERT_GT(k, 0u);
  const std::vector<uint64_t> ns = allocsweep::plan(k, 10, 1499);
  std::vector<std::vector<std::string>> items;
  std::vector<std::string> names;
  std::vector<bool> once;
  for (const char* mode : {"ZY_TEST_REFUSE=", "ZY_TEST_REFUSE_FROM="}) {
    const bool persistent = std::strcmp(mode, "ZY_TEST_REFUSE_FROM=") == 0;
    for (uint64_t n : ns) {
      if (!allocsweep::chosen(n, persistent)) continue;
      items.push_back({mode + std::to_string(n)});
      names.push_back(mode + std::to_string(n));
      once.push_back(!persistent);
    }
  }
  const Sweep s = sweep(items, names, cleanRun().output, once);
  EXPECT_TRUE(s.failed.empty()) << summary(s);
  std::printf(
      "alloc sweep demo: K=%llu runs=%d (%d out of memory, %d compared with the clean run)%s; clean run %.1f s, "
      "sweep %.1f s\n",
      static_cast<unsigned long long>(k), s.runs, s.outOfMemory, s.compared, allocsweep::fullSweep() ? " (full)" : "",
      cleanRun().seconds, secondsSince(began));
}

// The requests a traced run with memory makes within each step, by their
// calls as addr2line names them: a step is a set of names, each of which
// one of the request's calls holds. Numbers found so stay right when the
// program changes (its name's length once moved them by one).
struct Step {
  const char* what;
  std::vector<const char*> calls;
};

std::map<std::string, std::vector<uint64_t>> requestsWithin(const std::vector<Step>& steps, uint64_t last) {
  const fs::path trace = folder().root().parent_path() / "trace.txt";
  const Outcome traced =
      folder().run({"ZY_TEST_TRACE=" + trace.string(), "ZY_TEST_TRACE_LAST=" + std::to_string(last)});
  EXPECT_EQ(traced.exitCode, 0) << traced.errors;
  EXPECT_NE(traced.output.find("requests: " + std::to_string(cleanRun().requests) + "\n"), std::string::npos)
      << "a traced run counts other requests: " << traced.output;
  std::vector<std::pair<uint64_t, std::vector<std::string>>> requests;
  std::map<std::string, std::string> names;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      uint64_t n = 0;
      words >> n;
      std::vector<std::string> calls;
      for (std::string a; words >> a;) {
        calls.push_back(a);
        names[a];
      }
      requests.emplace_back(n, calls);
    }
  }
  EXPECT_EQ(requests.size(), last) << "the trace is cut short";
  // addr2line reads the addresses from its input and says each one back,
  // then two lines for each function there (the inlined ones too): the
  // function's name, then its file and line.
  const fs::path addresses = trace.parent_path() / "addresses.txt";
  {
    std::ofstream out(addresses);
    for (const auto& a : names) out << "0x" << a.first << "\n";
  }
  std::istringstream said(commandOutput("addr2line -a -f -i -C -e '" +
                                        (folder().root() / "bin" / "zydemo_counted").string() + "' < '" +
                                        addresses.string() + "'"));
  std::string* calls = nullptr;
  for (std::string line, where; std::getline(said, line);) {
    if (line.rfind("0x", 0) == 0) {
      const auto it = names.find(line.substr(line.find_first_not_of('0', 2)));
      calls = it == names.end() ? nullptr : &it->second;
    } else if (calls && std::getline(said, where)) {
      *calls += line + "\n";
    }
  }
  EXPECT_FALSE(names.empty() || names.rbegin()->second.empty()) << "addr2line named nothing: is it installed?";
  std::map<std::string, std::vector<uint64_t>> within;
  for (const auto& r : requests) {
    for (const Step& step : steps) {
      const bool all = std::all_of(step.calls.begin(), step.calls.end(), [&](const char* call) {
        return std::any_of(r.second.begin(), r.second.end(),
                           [&](const std::string& a) { return names[a].find(call) != std::string::npos; });
      });
      if (all) within[step.what].push_back(r.first);
    }
  }
  return within;
}

// Start-up steps where a refused request once let the run go on wrongly:
// the root directory's text (every file then read as missing), the list of
// open databases (the sound database closed with its dropped handle), the
// load task's start (a world that never loaded), the entity manager's
// scope subscription (a manager that never heard a scope). Each request of
// each step, as the run makes it now, refused: each run must end out of
// memory or write the clean run's output.
TEST(DemoOutOfMemory, StartUpRefusalsThatOnceWentOn) {
  ASSERT_GT(cleanRun().requests, 0u);
  const std::vector<Step> steps = {
      {"the root directory", {"ZytClientApp::rootDirectory"}},
      {"the list of open databases", {"openDatabases", "Storage<Zy::Database"}},
      {"the load task's start", {"ZytWorld::makeLoadTask"}},
      {"the scope subscription", {"ZytPacketQueue::subscribe", "ZytScopeReceiver::addReactor"}},
  };
  // Start-up lies within the first few thousand requests.
  const std::map<std::string, std::vector<uint64_t>> within = requestsWithin(steps, 5000);
  std::vector<std::vector<std::string>> items;
  std::vector<std::string> names;
  for (const Step& step : steps) {
    const auto found = within.find(step.what);
    ASSERT_TRUE(found != within.end()) << "no request made within " << step.what;
    for (uint64_t n : found->second) {
      items.push_back({"ZY_TEST_REFUSE=" + std::to_string(n)});
      names.push_back(items.back()[0] + " (" + step.what + ")");
    }
  }
  const Sweep s = sweep(items, names, cleanRun().output, std::vector<bool>(items.size(), true));
  EXPECT_TRUE(s.failed.empty()) << summary(s);
  for (const Step& step : steps) {
    std::printf("start-up step %s: requests", step.what);
    for (uint64_t n : within.at(step.what)) std::printf(" %llu", static_cast<unsigned long long>(n));
    std::printf("\n");
  }
}

// Every page from the smallest limit accepted (0x101000) up to 0x400000
// (768 runs), or every 11th page in CI (with both ends, 71 runs).
TEST(DemoOutOfMemory, EveryEngineHeapLimit) {
  const auto began = std::chrono::steady_clock::now();
  const uint32_t first = 0x101000, last = 0x400000, page = 0x1000;
  const uint32_t stride = allocsweep::fullSweep() ? 1 : 11;
  std::vector<std::vector<std::string>> items;
  std::vector<std::string> names;
  for (uint32_t limit = first;; limit += stride * page) {
    if (limit > last) limit = last;
    char text[40];
    std::snprintf(text, sizeof text, "ZY_EE_HEAP_LIMIT=0x%x", limit);
    items.push_back({text});
    names.push_back(text);
    if (limit == last) break;
  }
  const Sweep s = sweep(items, names, cleanRun().output, std::vector<bool>(items.size(), false));
  EXPECT_TRUE(s.failed.empty()) << summary(s);
  std::printf("heap limit sweep demo: limits=%d (%d out of memory, %d compared with the clean run)%s; %.1f s\n",
              s.runs, s.outOfMemory, s.compared, allocsweep::fullSweep() ? " (full)" : "", secondsSince(began));
}

}  // namespace

#endif  // ZY_SYSTEM_ALLOC
