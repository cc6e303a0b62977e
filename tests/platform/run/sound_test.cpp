// The run's sound output: WAV files readable by sox while they grow, the
// aplay pipe, the settings, and the SPU2's mix arriving tick by tick.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hw/spu2.h"
#include "iop/libsd.h"
#include "iop/timrman.h"
#include "run/outcome.h"
#include "run/sound.h"

namespace {

std::string workDir() {
  const std::string dir = std::string(ZY_TEST_WORK_DIR) + "/sound";
  std::system(("mkdir -p '" + dir + "'").c_str());
  return dir;
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

std::vector<int16_t> ramp(int frames, int start) {
  std::vector<int16_t> v(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    v[size_t(2 * i)] = int16_t(start + i);
    v[size_t(2 * i + 1)] = int16_t(-(start + i));
  }
  return v;
}

// sox reads the file while it is still open and growing, and after it is
// closed; the samples come back as written.
TEST(SoundWav, ReadableBySoxWhileItGrows) {
  ASSERT_EQ(std::system("command -v soxi >/dev/null 2>&1"), 0) << "sox is missing: run scripts/setup.sh";
  const std::string path = workDir() + "/grow.wav";
  run::WavWriter wav;
  ASSERT_TRUE(wav.open(path));
  const std::string soxi = "soxi -V1 ";
  EXPECT_EQ(capture(soxi + "-s '" + path + "'"), "0");
  const std::vector<int16_t> a = ramp(4800, 0), b = ramp(2400, 4800);
  ASSERT_TRUE(wav.write(a.data(), 4800));
  EXPECT_EQ(capture(soxi + "-r '" + path + "'"), "48000");
  EXPECT_EQ(capture(soxi + "-c '" + path + "'"), "2");
  EXPECT_EQ(capture(soxi + "-b '" + path + "'"), "16");
  EXPECT_EQ(capture(soxi + "-s '" + path + "'"), "4800");
  ASSERT_TRUE(wav.write(b.data(), 2400));
  EXPECT_EQ(capture(soxi + "-s '" + path + "'"), "7200");
  wav.close();
  EXPECT_EQ(capture(soxi + "-D '" + path + "'"), "0.150000");
  const std::string raw = path + ".raw";
  ASSERT_EQ(std::system(("sox -V1 '" + path + "' -t raw -e signed -b 16 -L '" + raw + "'").c_str()), 0);
  const std::vector<uint8_t> bytes = readFile(raw);
  ASSERT_EQ(bytes.size(), 7200u * 4);
  for (size_t i = 0; i < 7200 * 2; ++i) {
    const int16_t want = i < 9600 ? a[i] : b[i - 9600];
    ASSERT_EQ(int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8), want) << i;
  }
}

TEST(SoundWav, UnwritablePathFails) {
  run::WavWriter wav;
  EXPECT_FALSE(wav.open("/nonexistent-dir/x.wav"));
  const int16_t s[2] = {1, 2};
  EXPECT_FALSE(wav.write(s, 1));
}

// Sound that cannot be written is told once, with the reason, and stops
// the run; /dev/full answers every write with ENOSPC. A FIFO, which a WAV
// file rewritten in place cannot be, is refused at once (its open once
// waited for a reader without end).
TEST(SoundOutput, UnwritableSoundIsToldOnceWithItsReason) {
  struct Case {
    std::string file;
    std::string message;
  };
  const std::string fifo = workDir() + "/fifo.wav";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {
      {"/nonexistent-dir/x.wav", "sound: cannot create /nonexistent-dir/x.wav: No such file or directory\n"},
      {"/dev/full", "sound: cannot write /dev/full: No space left on device\n"},
      {fifo, "sound: cannot create " + fifo + ": not a regular file (a FIFO)\n"},
  };
  const std::vector<int16_t> a = ramp(800, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    alarm(30);
    run::outcomeReset();
    run::SoundSettings s;
    s.mode = run::SoundSettings::kWav;
    s.file = c.file;
    run::SoundOutput out(s);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) out.write(a.data(), 800);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_TRUE(run::hostFailed());
  }
  alarm(0);
  std::remove(fifo.c_str());
  run::outcomeReset();
}

// A WAV file whose header cannot be written (no byte may be written: ulimit
// -f 0) is not left behind as an empty file, and an earlier file there
// keeps what it held (both were once left empty).
TEST(SoundWav, AHeaderThatCannotBeWrittenLeavesNoFileAndKeepsAnEarlierOne) {
  const std::string path = workDir() + "/noheader.wav";
  for (const char* earlier : {static_cast<const char*>(nullptr), "an earlier file's bytes"}) {
    SCOPED_TRACE(earlier ? "an earlier file" : "no file");
    std::remove(path.c_str());
    if (earlier) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs(earlier, f);
      std::fclose(f);
    }
    const pid_t pid = fork();
    if (pid == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit none{0, 0};
      if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(3);
      run::WavWriter wav;
      char reason[run::WavWriter::kReasonLength];
      if (wav.open(path, reason)) _exit(4);
      _exit(std::string(reason) == "cannot write " + path + ": File too large" ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<uint8_t> left = readFile(path);
    if (earlier) {
      EXPECT_EQ(std::string(left.begin(), left.end()), earlier);
    } else {
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << left.size() << " bytes left";
    }
  }
  std::remove(path.c_str());
}

TEST(SoundSettings, FromTheEnvironment) {
  struct Case {
    const char* sound;
    const char* file;
    run::SoundSettings::Mode mode;
    const char* wantFile;
  };
  const Case cases[] = {
      {nullptr, nullptr, run::SoundSettings::kNone, "zysound.wav"},
      {"wav", nullptr, run::SoundSettings::kWav, "zysound.wav"},
      {"wav", "/tmp/x.wav", run::SoundSettings::kWav, "/tmp/x.wav"},
      {"aplay", nullptr, run::SoundSettings::kAplay, "zysound.wav"},
      {"none", "/tmp/x.wav", run::SoundSettings::kNone, "/tmp/x.wav"},
      {"speakers", nullptr, run::SoundSettings::kNone, "zysound.wav"},
  };
  for (const Case& c : cases) {
    if (c.sound) setenv("ZY_SOUND", c.sound, 1);
    else unsetenv("ZY_SOUND");
    if (c.file) setenv("ZY_SOUND_FILE", c.file, 1);
    else unsetenv("ZY_SOUND_FILE");
    const run::SoundSettings s = run::SoundSettings::fromEnvironment();
    EXPECT_EQ(s.mode, c.mode) << (c.sound ? c.sound : "(unset)");
    EXPECT_EQ(s.file, c.wantFile);
  }
}

// The aplay sink pipes the raw 16-bit stereo stream to "aplay" found on the
// PATH; a stand-in script records its arguments and the stream.
TEST(SoundAplay, PipesTheRawStream) {
  const std::string dir = workDir() + "/fakebin";
  std::system(("mkdir -p '" + dir + "'").c_str());
  const std::string out = dir + "/stream.raw", args = dir + "/args.txt";
  {
    std::FILE* f = std::fopen((dir + "/aplay").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\necho \"$@\" > '%s'\ncat > '%s'\n", args.c_str(), out.c_str());
    std::fclose(f);
  }
  ASSERT_EQ(std::system(("chmod +x '" + dir + "/aplay'").c_str()), 0);
  setenv("PATH", (dir + ":" + std::getenv("PATH")).c_str(), 1);
  run::SoundSettings s;
  s.mode = run::SoundSettings::kAplay;
  {
    run::SoundOutput sink(s);
    const std::vector<int16_t> a = ramp(800, 100);
    sink.write(a.data(), 800);
    sink.write(a.data(), 800);
  }
  const std::vector<uint8_t> bytes = readFile(out);
  ASSERT_EQ(bytes.size(), 1600u * 4);
  EXPECT_EQ(int16_t(bytes[4] | bytes[5] << 8), 101);
  EXPECT_EQ(int16_t(bytes[6] | bytes[7] << 8), -101);
  EXPECT_EQ(capture("cat '" + args + "'"), "-q -t raw -f S16_LE -c 2 -r 48000 -");
}

// With ZY_SOUND=wav the SPU2's mix lands in the file, 800 frames per tick.
TEST(SoundRun, SpuMixGoesToTheWavFile) {
  ASSERT_EQ(std::system("command -v soxi >/dev/null 2>&1"), 0) << "sox is missing: run scripts/setup.sh";
  const std::string path = workDir() + "/run.wav";
  setenv("ZY_SOUND", "wav", 1);
  setenv("ZY_SOUND_FILE", path.c_str(), 1);
  iop::host::setManualClock(true);
  ASSERT_EQ(iop::sceSdInit(0), 0);
  iop::host::advanceClock(iop::host::kClocksPerTick * 6);
  EXPECT_EQ(capture("soxi -V1 -s '" + path + "'"), "4800");
  iop::host::advanceClock(iop::host::kClocksPerTick * 3);
  EXPECT_EQ(capture("soxi -V1 -s '" + path + "'"), "7200");
}

}  // namespace
