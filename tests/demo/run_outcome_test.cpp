// zydemo when the host cannot do what it was asked: a disc image or host
// folder that cannot be used, frames or sound that cannot be written (a
// missing folder or one that takes no file, a full disk), a pad script that
// cannot be read or parsed, a frame limit that is no number each end a
// short run with exit code 1 and one message naming the setting and the
// reason. A data file another user may not open is told with its reason;
// one it may only read is no fault. The progress line
// of a headless run, in a log and on a terminal, changes neither frames
// nor sound nor standard output. SIGINT and SIGTERM end a run cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/filepermissions.h"
#include "support/tools.h"

// The sanitizer build runs the program at a small fraction of its speed;
// these runs belong to the optimised build.
#ifndef ZY_SYSTEM_ALLOC

namespace {

namespace fs = std::filesystem;

const fs::path kBuild = fs::path(ZY_CLASS_DIR).parent_path();

struct Outcome {
  int exitCode = -1000;
  std::string errors;
  std::string output;
};

std::string bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

int framesIn(const fs::path& dir, const char* extension) {
  int n = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == extension;
  return n;
}

std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, size_t(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;  // end, or EIO once the terminal's last user is gone
  }
  return text;
}

// The exit code; minus the signal for a process the signal killed.
int statusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
}

// A copy of the built demo folder (bin/, data/, classes/) in a scratch
// folder, the frames folder and the WAV file beside it.
class RunOutcome : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zy_run_outcome_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    scratch = name;
    root = scratch / "root";
    fs::create_directories(root / "bin");
    fs::copy_file(kBuild / "demo" / "bin" / "zydemo", root / "bin" / "zydemo");
    fs::copy(kBuild / "demo" / "data", root / "data", fs::copy_options::recursive);
    fs::copy(kBuild / "demo" / "classes", root / "classes", fs::copy_options::recursive);
    frames = scratch / "frames";
    fs::create_directories(frames);
    wav = scratch / "sound.wav";
  }
  void TearDown() override { fs::remove_all(scratch); }

  // The settings of a short run; `extra` (NAME=value) come last and win.
  std::vector<std::string> settings(int limit, const std::vector<std::string>& extra) const {
    std::vector<std::string> env{"ZY_HOST0_DIR=" + root.string(), "ZY_CLOCK=deterministic",
                                 "ZY_FRAMES_LIMIT=" + std::to_string(limit), "ZY_FRAMES_DIR=" + frames.string(),
                                 "ZY_SOUND=wav", "ZY_SOUND_FILE=" + wav.string()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts bin/zydemo in the root folder with stdout to a file and stderr
  // to errFd; answers the child's id. With fileLimit, no file the program
  // writes may grow beyond that many bytes (ulimit -f): a write past it
  // fails with EFBIG once the program ignores SIGXFSZ, the way a full disk
  // refuses one. The program is started as `program` (its argv[0] too)
  // from `from` when given; with anotherUser set, file permissions bind it
  // as they bind a user other than root. A run that does not end within 2
  // minutes is ended by SIGALRM.
  pid_t start(const std::vector<std::string>& env, int errFd, rlim_t fileLimit = RLIM_INFINITY,
              const fs::path& from = {}, const std::string& program = "bin/zydemo") {
    const std::string out = (scratch / "stdout.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
      const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(outFd, 1);
      dup2(errFd, 2);
      if (fileLimit != RLIM_INFINITY) {
        const rlimit limit{fileLimit, fileLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
      }
      if (anotherUser) dropFileOverrideForPrograms();
      alarm(120);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      if (chdir((from.empty() ? root : from).c_str()) != 0) _exit(126);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(127);
    }
    return pid;
  }

  Outcome finish(pid_t pid, const std::string& errors) {
    int status = 0;
    waitpid(pid, &status, 0);
    return Outcome{statusCode(status), errors, bytes(scratch / "stdout.txt")};
  }

  // A whole run with stderr to a file.
  Outcome run(const std::vector<std::string>& env, rlim_t fileLimit = RLIM_INFINITY, const fs::path& from = {},
              const std::string& program = "bin/zydemo") {
    const std::string err = (scratch / "stderr.txt").string();
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = start(env, errFd, fileLimit, from, program);
    ::close(errFd);
    int status = 0;
    waitpid(pid, &status, 0);
    return Outcome{statusCode(status), bytes(err), bytes(scratch / "stdout.txt")};
  }

  // A whole run with stderr on a terminal (a pseudo-terminal read here).
  Outcome runOnTerminal(const std::vector<std::string>& env) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return Outcome{};
    const pid_t pid = start(env, slave);
    ::close(slave);
    const std::string errors = readAll(master);
    ::close(master);
    return finish(pid, errors);
  }

  // The demo's data as built, again (a case may have left them read-only,
  // which binds a test run by a user other than root).
  void freshData() {
    for (const fs::path& dir : {root / "data", root / "classes"}) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
        if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    fs::remove_all(root / "data");
    fs::remove_all(root / "classes");
    fs::copy(kBuild / "demo" / "data", root / "data", fs::copy_options::recursive);
    fs::copy(kBuild / "demo" / "classes", root / "classes", fs::copy_options::recursive);
  }

  fs::path scratch, root, frames, wav;
  bool anotherUser = false;
};

// Every file and folder below dir made read-only, as a folder root built
// reads for another user.
void readOnly(const fs::path& dir) {
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0555) : fs::perms(0444));
  fs::permissions(dir, fs::perms(0555));
}

// The sound file's length matches its header: 44 bytes, then 4 bytes a
// stereo frame of the count sox reads from it.
void expectWholeWav(const fs::path& wav) {
  const long samples = std::atol(commandOutput("soxi -s '" + wav.string() + "' 2>/dev/null").c_str());
  EXPECT_EQ(long(fs::file_size(wav)), 44 + 4 * samples) << wav;
}

TEST_F(RunOutcome, WhatTheHostCannotDoEndsTheRunWithItsReason) {
  const std::string missing = (scratch / "missing").string();
  const std::string badScript = (scratch / "pad.txt").string();
  std::ofstream(badScript) << "0 buttons start\n4 jump\n";
  const std::string notAnImage = (root / "data" / "zydemo.zy").string();
  const std::string program = (root / "bin" / "zydemo").string();
  const std::string notIso = ": cannot use the disc image: not an ISO 9660 image (no volume descriptor at sector 16)";
  // The demo's image cut where its second directory's records begin (40 KB).
  const std::string image = (kBuild / "zydemo.iso").string();
  const std::string cut = (scratch / "cut.iso").string();
  const unsigned bin = isoDirectorySector(image, "/BIN/");
  ASSERT_GT(bin, 16u);
  fs::copy_file(image, cut);
  fs::resize_file(cut, bin * 2048u);
  // The demo's folder with a directory of 1,800 files of 30-character
  // names (309,248 bytes of records), made as the build makes its image.
  const fs::path many = scratch / "many";
  fs::create_directories(many);
  for (int i = 1; i <= 1800; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "FILE_%021d.DAT", i);
    std::ofstream(many / name);
  }
  const std::string longImage = (scratch / "long.iso").string();
  ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -iso-level 2 -V ZYDEMO -graft-points -o '" + longImage + "' '/=" +
                         (kBuild / "demo").string() + "' '/data/MANY=" + many.string() + "' 2>/dev/null")
                            .c_str()),
            0);
  const unsigned manySector = isoDirectorySector(longImage, "/DATA/MANY/");
  ASSERT_GT(manySector, 16u);
  // The demo's image whose /DATA record names the root's extent: a loop.
  const std::string loopImage = (scratch / "loop.iso").string();
  const unsigned rootSector = isoDirectorySector(image, "/");
  ASSERT_GT(rootSector, 16u);
  {
    fs::copy_file(image, loopImage);
    std::fstream disc(loopImage, std::ios::in | std::ios::out | std::ios::binary);
    char records[2048], rootExtent[8];  // the extent in both byte orders
    disc.seekg(16 * 2048 + 156 + 2).read(rootExtent, 8);
    disc.seekg(std::streamoff(rootSector) * 2048).read(records, 2048);
    size_t data = 0;
    for (size_t pos = 0; pos + 37 < 2048 && records[pos]; pos += uint8_t(records[pos]))
      if (std::memcmp(records + pos + 32, "\x04" "DATA", 5) == 0) data = pos;
    ASSERT_NE(data, 0u);
    disc.seekp(std::streamoff(rootSector) * 2048 + std::streamoff(data) + 2).write(rootExtent, 8);
    ASSERT_TRUE(disc.good());
  }
  // What the kernel answers when a file is made in /sys (sysfs makes none).
  const int made = ::open("/sys/zy_run_outcome", O_WRONLY | O_CREAT | O_EXCL, 0644);
  const std::string sysRefuses = std::strerror(errno);
  ASSERT_LT(made, 0);
  // Data another user may not open: a folder it may not search, a file
  // behind a link leading out of the host folder.
  const std::string denied = "cannot open host0:./data/zydemo.zy (" + (root / "data" / "zydemo.zy").string() + "): ";
  const auto dataMode = [](fs::perms mode) {
    return [mode](const fs::path& root) { fs::permissions(root / "data", mode); };
  };
  const auto dataOutside = [this](const fs::path& root) {
    fs::rename(root / "data" / "zydemo.zy", scratch / "zydemo.zy");
    fs::create_symlink(scratch / "zydemo.zy", root / "data" / "zydemo.zy");
  };
  // The game's database as a link to a file that is not there: outside the
  // folder, or inside it.
  const auto dataDangling = [](const fs::path& target) {
    return [target](const fs::path& root) {
      fs::remove(root / "data" / "zydemo.zy");
      fs::create_symlink(target, root / "data" / "zydemo.zy");
    };
  };
  // A FIFO, which can be neither a disc image nor a WAV file: its open
  // would wait for its other end.
  const std::string fifo = (scratch / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> env;
    int exitCode;
    std::string message;  // empty: none
    rlim_t fileLimit = RLIM_INFINITY;
    std::function<void(const fs::path& root)> prepare = nullptr;  // on the demo's folder
    bool anotherUser = false;
    bool runsOn = false;      // the run goes on to its limit all the same
    std::string unsaid = "";  // nowhere on stderr
  };
  const Case cases[] = {
      {{"ZY_DISC_IMAGE=" + (kBuild / "zydemo.iso").string()}, 0, ""},
      {{"ZY_DISC_IMAGE=" + missing + ".iso"},
       1,
       "ZY_DISC_IMAGE=" + missing + ".iso: cannot use the disc image: No such file or directory"},
      {{"ZY_DISC_IMAGE=" + scratch.string()}, 1,
       "ZY_DISC_IMAGE=" + scratch.string() + ": cannot use the disc image: Is a directory"},
      {{"ZY_DISC_IMAGE=/dev/null"}, 1, "ZY_DISC_IMAGE=/dev/null" + notIso},
      {{"ZY_DISC_IMAGE=" + cut}, 1,
       "ZY_DISC_IMAGE=" + cut + ": the disc image is cut short: it holds " + std::to_string(bin) +
           " sectors, but the directory /BIN needs sector " + std::to_string(bin)},
      {{"ZY_DISC_IMAGE=" + longImage}, 1,
       "ZY_DISC_IMAGE=" + longImage + ": the directory /DATA/MANY at sector " + std::to_string(manySector) +
           " holds 309248 bytes, more than the 262144 the disc server reads whole; the disc cannot be used"},
      {{"ZY_DISC_IMAGE=" + loopImage}, 1,
       "ZY_DISC_IMAGE=" + loopImage + ": the directory /DATA at sector " + std::to_string(rootSector) +
           " is one of the directories holding it: a loop; the disc cannot be used"},
      {{"ZY_DISC_IMAGE=" + notAnImage}, 1, "ZY_DISC_IMAGE=" + notAnImage + notIso},
      {{"ZY_DISC_IMAGE=" + fifo}, 1, "ZY_DISC_IMAGE=" + fifo + ": cannot use the disc image: not a regular file (a FIFO)"},
      {{"ZY_SOUND_FILE=" + fifo}, 1, "sound: cannot create " + fifo + ": not a regular file (a FIFO)"},
      {{"ZY_HOST0_DIR=" + missing}, 1, "ZY_HOST0_DIR=" + missing + ": cannot use the folder: No such file or directory"},
      {{"ZY_HOST0_DIR=" + program}, 1, "ZY_HOST0_DIR=" + program + ": cannot use the folder: Not a directory"},
      {{"ZY_FRAMES_DIR=" + missing}, 1,
       "frames: cannot create " + missing + "/frame000000.png.part: No such file or directory"},
      {{"ZY_SOUND_FILE=" + missing + "/sound.wav"}, 1,
       "sound: cannot create " + missing + "/sound.wav: No such file or directory"},
      {{"ZY_SOUND_FILE=/dev/full"}, 1, "sound: cannot write /dev/full: No space left on device"},
      // Folders no file can be made in, for root too: a file's place, and
      // a folder of the kernel's own.
      {{"ZY_FRAMES_DIR=" + program}, 1, "frames: cannot create " + program + "/frame000000.png.part: Not a directory"},
      {{"ZY_SOUND_FILE=" + program + "/sound.wav"}, 1,
       "sound: cannot create " + program + "/sound.wav: Not a directory"},
      {{"ZY_FRAMES_DIR=/sys"}, 1, "frames: cannot create /sys/frame000000.png.part: " + sysRefuses},
      {{"ZY_SOUND_FILE=/sys/sound.wav"}, 1, "sound: cannot create /sys/sound.wav: " + sysRefuses},
      // A disk that takes no more: every frame and the sound's first
      // frames are larger than the limit; the first four (dark) frames fit
      // in 16 KiB, the fifth (about 55 KB) does not.
      {{"ZY_SOUND=none"}, 1, "frames: cannot write " + frames.string() + "/frame000000.png: File too large", 1024},
      {{"ZY_SOUND=none"}, 1, "frames: cannot write " + frames.string() + "/frame000004.png: File too large", 16384},
      {{"ZY_FRAMES_DIR="}, 1, "sound: cannot write " + wav.string() + ": File too large", 1024},
      {{"ZY_PAD_SCRIPT=" + missing + ".txt"}, 1,
       "ZY_PAD_SCRIPT=" + missing + ".txt: cannot read the pad script: No such file or directory"},
      {{"ZY_PAD_SCRIPT=" + badScript}, 1, "ZY_PAD_SCRIPT=" + badScript + ": pad script line 2: unknown event \"jump\""},
      // A file far too large for a pad script, which once ended the run by SIGSEGV.
      {{"ZY_PAD_SCRIPT=/dev/zero"}, 1, "ZY_PAD_SCRIPT=/dev/zero: cannot read the pad script: larger than 4194304 bytes"},
      // A limit mistyped would mean no limit, a run without end; a leading
      // 0 is no octal.
      {{"ZY_FRAMES_LIMIT=abc"}, 1, "ZY_FRAMES_LIMIT: \"abc\" is not a whole number (decimal, or hexadecimal after 0x)"},
      {{"ZY_FRAMES_LIMIT=-1"}, 1, "ZY_FRAMES_LIMIT: \"-1\" is not a whole number (decimal, or hexadecimal after 0x)"},
      {{"ZY_FRAMES_LIMIT=99999999999999999999999"}, 1,
       "ZY_FRAMES_LIMIT: \"99999999999999999999999\" is larger than 18446744073709551615"},
      {{"ZY_FRAMES_LIMIT=030"}, 0, ""},
      // The folder as another user finds one that root built: data it may
      // only read are no fault (it was once told as a file that could not
      // be opened); a data folder it may not search, or a file that leads
      // out of the host folder, is told with the reason.
      {{"ZY_SOUND=wav"}, 0, "", RLIM_INFINITY,
       [](const fs::path& root) {
         readOnly(root / "data");
         readOnly(root / "classes");
       },
       true},
      {{"ZY_SOUND=wav"}, 1, denied + "Permission denied", RLIM_INFINITY, dataMode(fs::perms::none), true},
      {{"ZY_SOUND=wav"}, 1, denied + "Permission denied", RLIM_INFINITY, dataMode(fs::perms(0600)), true},
      {{"ZY_SOUND=wav"}, 1, denied + "a symbolic link leads out of the folder " + root.string(), RLIM_INFINITY,
       dataOutside, true},
      // A link whose target is missing: outside the folder it is told as
      // leading out (once "Permission denied"); inside, the file is missing
      // (once told as leading out).
      {{"ZY_SOUND=wav"}, 1, denied + "a symbolic link leads out of the folder " + root.string(), RLIM_INFINITY,
       dataDangling(scratch / "gone.zy"), true},
      {{"ZY_SOUND=wav"}, 1, "error|sample|cannot open zydemo.zy: cannot find or access it (0x8004070b)",
       RLIM_INFINITY, dataDangling("gone.zy"), true, false, "symbolic link"},
      // The sound database, which the game does without when it is missing,
      // there but unreadable: told, and the run goes on, but it does not
      // end as a clean one (it once exited with 0).
      {{"ZY_SOUND=wav"}, 1,
       "cannot open host0:./data/soundps2.zy (" + (root / "data" / "soundps2.zy").string() + "): Permission denied",
       RLIM_INFINITY, [](const fs::path& root) { fs::permissions(root / "data" / "soundps2.zy", fs::perms::none); },
       true, true},
  };
  constexpr int kLimit = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env[0] + " (case " + std::to_string(&c - cases) + ")");
    fs::remove_all(frames);
    fs::create_directories(frames);
    fs::remove(wav);
    if (c.prepare) c.prepare(root);
    anotherUser = c.anotherUser;
    const Outcome r = run(settings(kLimit, c.env), c.fileLimit);
    anotherUser = false;
    if (c.prepare) freshData();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.errors;
    EXPECT_EQ(r.output, "");
    // However the run ended, the sound written is a whole WAV file.
    if (fs::exists(wav)) expectWholeWav(wav);
    if (c.message.empty()) {
      EXPECT_EQ(framesIn(frames, ".png"), kLimit);
      EXPECT_EQ(r.errors.find("cannot"), std::string::npos) << r.errors;
      EXPECT_EQ(r.errors.find("error|"), std::string::npos) << r.errors;
      continue;
    }
    EXPECT_EQ(occurrences(r.errors, c.message + "\n"), 1u) << r.errors;
    if (!c.unsaid.empty()) {
      EXPECT_EQ(r.errors.find(c.unsaid), std::string::npos) << r.errors;
    }
    if (c.runsOn) {
      EXPECT_EQ(framesIn(frames, ".png"), kLimit);
      continue;
    }
    // A limit that is no number is refused before the game starts: it says
    // nothing, not even a progress line.
    if (c.env[0].rfind("ZY_FRAMES_LIMIT=", 0) == 0) {
      EXPECT_EQ(r.errors, c.message + "\n");
    }
    // Stopped at once: far fewer frames than asked for, none half-written.
    EXPECT_LT(framesIn(frames, ".png"), 5);
    EXPECT_EQ(framesIn(frames, ".part"), 0);
  }
}

// However the program is started, it is handed its path in the host
// folder and finds its data (once only a path relative to the folder did);
// a program outside that folder ends when it looks for its data, naming both.
TEST_F(RunOutcome, TheProgramFindsItsDataHoweverItIsStarted) {
  const std::string program = (root / "bin" / "zydemo").string();
  // A link to it at the folder's top: its data would lie above the folder.
  fs::create_symlink("bin/zydemo", root / "zydemo");
  struct Case {
    const char* what;
    fs::path from;
    std::string path;  // as started
    std::string host0;
    std::string message;  // empty: a whole run
  };
  const Case cases[] = {
      {"by its absolute path (as a debugger does)", root, program, root.string(), ""},
      {"from its own folder", root / "bin", "./zydemo", root.string(), ""},
      {"from outside the host folder", scratch, "root/bin/zydemo", root.string(), ""},
      {"outside the host folder", root, program, (root / "data").string(),
       "ZY_HOST0_DIR=" + (root / "data").string() + ": the program " + program +
           " lies outside the folder; it finds its data from its place inside it"},
      {"by a link at the folder's top", root, "./zydemo", root.string(),
       "ZY_HOST0_DIR=" + root.string() + ": the program " + (root / "zydemo").string() +
           " lies at the top of the folder; it finds its data in the folder above its own, outside it"},
  };
  constexpr int kLimit = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(frames);
    fs::create_directories(frames);
    const Outcome r = run(settings(kLimit, {"ZY_HOST0_DIR=" + c.host0}), RLIM_INFINITY, c.from, c.path);
    EXPECT_EQ(r.output, "");
    if (c.message.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.errors;
      EXPECT_EQ(r.errors.find("error|"), std::string::npos) << r.errors;
      EXPECT_EQ(framesIn(frames, ".png"), kLimit);
    } else {
      // Told once, first, when the game looks for its data; the game's own
      // message may follow.
      EXPECT_EQ(r.exitCode, 1) << r.errors;
      EXPECT_EQ(r.errors.rfind(c.message + "\n", 0), 0u) << r.errors;
      EXPECT_EQ(occurrences(r.errors, c.message), 1u) << r.errors;
      EXPECT_EQ(framesIn(frames, ".png"), 0);
    }
  }
}

// In a log a line at the first frame and one with the last count; on a
// terminal one line rewritten in place. Frames, sound and standard output
// are the same either way.
TEST_F(RunOutcome, AHeadlessRunSaysHowFarItIs) {
  constexpr int kLimit = 12;
  const std::string where = "; frames to " + frames.string() + "; sound to " + wav.string();
  const Outcome log = run(settings(kLimit, {}));
  ASSERT_EQ(log.exitCode, 0) << log.errors;
  EXPECT_EQ(log.errors.find('\r'), std::string::npos);
  EXPECT_EQ(occurrences(log.errors, "shown frame 1 of 12" + where + "\n"), 1u) << log.errors;
  EXPECT_EQ(occurrences(log.errors, "shown frame 12 of 12" + where + "\n"), 1u) << log.errors;
  const fs::path logFrames = scratch / "log-frames";
  fs::rename(frames, logFrames);
  fs::create_directories(frames);
  const std::string logSound = bytes(wav);

  const Outcome terminal = runOnTerminal(settings(kLimit, {}));
  ASSERT_EQ(terminal.exitCode, 0) << terminal.errors;
  // The terminal turns "\n" into "\r\n".
  EXPECT_NE(terminal.errors.find("\rshown frame 1 of 12" + where), std::string::npos) << terminal.errors;
  EXPECT_NE(terminal.errors.find("\rshown frame 12 of 12" + where + "\r\n"), std::string::npos) << terminal.errors;
  EXPECT_EQ(occurrences(terminal.errors, "\n"), occurrences(log.errors, "\n") - 1) << terminal.errors;

  EXPECT_EQ(terminal.output, log.output);
  EXPECT_TRUE(bytes(wav) == logSound);
  ASSERT_EQ(framesIn(frames, ".png"), kLimit);
  for (int i = 0; i < kLimit; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame%06d.png", i);
    EXPECT_TRUE(bytes(frames / name) == bytes(logFrames / name)) << name;
  }
}

// Whether a signal sent to the process waits to be taken by one of its
// threads (the kernel's shared pending set).
bool signalPending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// SIGINT or SIGTERM sent to a running program: it ends by itself at its
// next frame with exit code 128 + the signal (not killed by it), every frame file whole (none left as .part), the
// WAV file's header matching its data (sox reads the count; 4 bytes a
// stereo frame after the 44-byte header). So it does after a second
// SIGTERM, as timeout sends one to the program and one to its group (the
// second once ended it at once, a frame left half-written).
TEST_F(RunOutcome, SigintAndSigtermEndTheRunCleanly) {
  const struct {
    int sig;
    int sent;
  } cases[] = {{SIGINT, 1}, {SIGTERM, 1}, {SIGTERM, 2}};
  for (const auto& c : cases) {
    const int sig = c.sig;
    SCOPED_TRACE(testing::Message() << "signal " << sig << " sent " << c.sent << " times");
    fs::remove_all(frames);
    fs::create_directories(frames);
    fs::remove(wav);
    const std::string err = (scratch / "stderr.txt").string();
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = start(settings(1000000, {}), errFd);
    ::close(errFd);
    // Well into the run: frames being written and sound flowing.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(frames / "frame000040.png") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(frames / "frame000040.png")) << bytes(err);
    for (int i = 0; i < c.sent; ++i) {
      // Each taken before the next is sent: a signal sent while the same
      // one is pending merges with it.
      for (int wait = 0; i > 0 && signalPending(pid, sig) && wait < 1000; ++wait)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      kill(pid, sig);
    }
    const Outcome r = finish(pid, bytes(err));
    EXPECT_EQ(r.exitCode, 128 + sig) << bytes(err);
    EXPECT_EQ(framesIn(frames, ".part"), 0);
    const int written = framesIn(frames, ".png");
    EXPECT_GE(written, 41);
    char last[32];
    std::snprintf(last, sizeof last, "frame%06d.png", written - 1);
    EXPECT_EQ(commandOutput("identify -format '%w %h' '" + (frames / last).string() + "' 2>&1"), "640 448");
    const long samples = std::atol(commandOutput("soxi -s '" + wav.string() + "' 2>/dev/null").c_str());
    EXPECT_GT(samples, 0);
    EXPECT_EQ(long(fs::file_size(wav)), 44 + 4 * samples);
  }
}

}  // namespace

#endif
