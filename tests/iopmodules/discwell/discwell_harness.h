// Test helpers for the disc server: scratch directories, random files, disc
// images made by xorriso, EE buffers from the engine heap, and RPC calls to
// server 100 from the test's EE thread.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ee/eememory.h"
#include "ee/intc.h"
#include "ee/sif.h"
#include "iop/cdvdman.h"
#include "iopmodules/discwell/iopdiscwell.h"
#include "support/filepermissions.h"
#include "utils/allocator.h"

namespace dwtest {

inline std::string makeTempDir(const char* tag) {
  std::string base = std::string(ZY_TEST_WORK_DIR);
  ::mkdir(base.c_str(), 0777);
  std::string templ = base + "/" + tag + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return std::string();
  return std::string(buf.data());
}

inline std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// Runs a program found on PATH with `args`, its standard output and error
// gathered in `output`. Answers the wait status, or -1 with errno when the
// program could not be started (ENOENT: not on PATH).
inline int runProgram(const std::vector<std::string>& args, std::string* output) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    errno = rc;
    return -1;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) output->append(buf, size_t(n));
    else if (errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// How an ISO image came out: made, or why not.
struct IsoOutcome {
  bool made;
  std::string message;  // empty when made
};

// Makes an ISO 9660 image of `srcDir` with xorriso (its mkisofs options,
// such as "-iso-level 3 -J -R", split at spaces). A run that fails (under
// load xorriso has crashed) is tried once more before giving up; the
// message then tells each attempt's exit status or signal and its output.
inline IsoOutcome makeIsoImage(const std::string& srcDir, const std::string& image, const std::string& options = "") {
  std::vector<std::string> args = {"xorriso", "-as", "mkisofs", "-quiet"};
  std::istringstream words(options);
  for (std::string w; words >> w;) args.push_back(w);
  for (const std::string& a : {std::string("-o"), image, srcDir}) args.push_back(a);
  std::string message;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::string output;
    const int status = runProgram(args, &output);
    if (status < 0) {
      const int e = errno;
      if (e == ENOENT) return {false, "xorriso is not installed (scripts/setup.sh installs it)"};
      return {false, std::string("xorriso could not be started: ") + std::strerror(e)};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, std::string()};
    std::remove(image.c_str());
    message += "xorriso failed (attempt " + std::to_string(attempt) + " of 2, ";
    if (WIFSIGNALED(status))
      message += "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    else
      message += "exit status " + std::to_string(WEXITSTATUS(status));
    message += ") making " + image + " from " + srcDir + "; its output:\n" + output + "\n";
  }
  return {false, message};
}

// makeIsoImage that fails the test when no image was made.
inline std::string makeIso(const std::string& srcDir, const std::string& image, const std::string& options = "") {
  const IsoOutcome made = makeIsoImage(srcDir, image, options);
  EXPECT_TRUE(made.made) << made.message;
  return image;
}

// File permissions bind while it lives, as root too.
using WithoutDacOverride = WithoutFileOverride;

// The byte at `position` of a file whose 32-bit little-endian words hold
// their own byte positions.
inline uint8_t stampedByte(uint64_t position) {
  return uint8_t(uint32_t(position & ~uint64_t(3)) >> (8 * (position & 3)));
}

// Writes such a file of `size` bytes (a multiple of 4).
inline bool writeStampedFile(const std::string& path, uint32_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint32_t> words(1u << 20);
  bool ok = true;
  for (uint32_t at = 0; at < size && ok;) {
    const uint32_t bytes = std::min<uint32_t>(uint32_t(words.size() * 4), size - at);
    for (uint32_t i = 0; i < bytes / 4; ++i) words[i] = at + 4 * i;
    ok = std::fwrite(words.data(), 1, bytes, f) == bytes;
    at += bytes;
  }
  return std::fclose(f) == 0 && ok;
}

// A buffer in EE memory, from the engine heap.
struct EeBuffer {
  explicit EeBuffer(size_t n) : size(n) {
    data = static_cast<uint8_t*>(Utils::Allocator::global()->alloc(n));
    if (data) std::memset(data, 0xEE, n);
  }
  ~EeBuffer() {
    if (data) Utils::Allocator::global()->free(data);
  }
  EeBuffer(const EeBuffer&) = delete;
  EeBuffer& operator=(const EeBuffer&) = delete;
  uint32_t address() const { return eeAddress(data); }
  uint8_t* data;
  size_t size;
};

// Reboots the IOP (a fresh start when tests share a process), loads
// discwell and binds server 100.
inline bool startServer(SifRpcClientData_t& cd, const char* modulePath = "host0:/iop/bin/discwell.irx") {
  sceSifRebootIop("host0:test");
  if (sceSifLoadModule(modulePath, 0, nullptr) < 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (sceSifBindRpc(&cd, discwell::kRpcServer, 0) < 0) return false;
    if (cd.server) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

template <class Req, class Rep>
int call(SifRpcClientData_t& cd, int cmd, const Req& req, Rep& rep) {
  return sceSifCallRpc(&cd, cmd, 0, &req, int(sizeof req), &rep, int(sizeof rep), nullptr, nullptr);
}

inline discwell::FileInfoReturn open(SifRpcClientData_t& cd, const std::string& name, uint32_t media, int flags) {
  discwell::FileInfoParam p{};
  std::snprintf(p.filename, sizeof p.filename, "%s", name.c_str());
  p.mediaType = media;
  p.flags = flags;
  discwell::FileInfoReturn r{};
  EXPECT_EQ(call(cd, discwell::CMD_FILE_INFO, p, r), 0);
  return r;
}

inline discwell::DataLoadReturn load(SifRpcClientData_t& cd, uint32_t lsn, uint32_t offset, uint32_t count,
                                     uint32_t ee, uint32_t media) {
  discwell::DataLoadParam p{};
  p.lsn = lsn;
  p.offset = offset;
  p.sCount = count;
  p.eeDestAddr = ee;
  p.mediaType = media;
  discwell::DataLoadReturn r{};
  EXPECT_EQ(call(cd, discwell::CMD_LOAD, p, r), 0);
  return r;
}

// A load of `count` sectors of an opened file that names the file's disc.
inline discwell::DataLoadReturn loadOpened(SifRpcClientData_t& cd, const discwell::FileInfoReturn& f,
                                           uint32_t offset, uint32_t count, uint32_t ee) {
  discwell::DataLoadParam p{};
  p.lsn = f.lsn;
  p.offset = offset;
  p.sCount = count;
  p.eeDestAddr = ee;
  p.mediaType = discwell::MEDIA_DISC;
  p.discId = f.discId;
  discwell::DataLoadReturn r{};
  EXPECT_EQ(call(cd, discwell::CMD_LOAD, p, r), 0);
  return r;
}

inline uint32_t lastError(SifRpcClientData_t& cd) {
  discwell::GetLastErrorReturn r{};
  const char none = 0;
  EXPECT_EQ(sceSifCallRpc(&cd, discwell::CMD_LAST_ERROR, 0, &none, 0, &r, int(sizeof r), nullptr, nullptr), 0);
  return r.error;
}

// Reads a whole file through the server: open, loads of at most `chunk`
// sectors, close.
inline std::vector<uint8_t> readThrough(SifRpcClientData_t& cd, const std::string& name, uint32_t media,
                                        uint32_t chunk, bool* ok) {
  *ok = false;
  const discwell::FileInfoReturn f = open(cd, name, media, 1);
  if (!f.ok) return {};
  const uint32_t sectors = (f.size + 2047) / 2048;
  EeBuffer buf(size_t(sectors ? sectors : 1) * 2048);
  if (!buf.data) return {};
  uint32_t done = 0;
  while (done < sectors) {
    const uint32_t n = std::min(chunk, sectors - done);
    const discwell::DataLoadReturn r = load(cd, f.lsn, done, n, buf.address() + done * 2048, media);
    if (!r.ok) return {};
    done += n;
  }
  if (media < discwell::MEDIA_DISC) {
    discwell::FileCloseParam c{f.lsn, media, {0, 0}};
    discwell::FileCloseReturn cr{};
    call(cd, discwell::CMD_CLOSE, c, cr);
  }
  *ok = true;
  return std::vector<uint8_t>(buf.data, buf.data + f.size);
}

}  // namespace dwtest
