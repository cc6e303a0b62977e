// Test helpers for the disc server: scratch directories, random files, disc
// images made by xorriso, EE buffers from the engine heap, and RPC calls to
// server 100 from the test's EE thread.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ee/eememory.h"
#include "ee/intc.h"
#include "ee/sif.h"
#include "iop/cdvdman.h"
#include "sys/ps2/iop/iopdiscwell.h"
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

// Makes an ISO 9660 image of `srcDir` with xorriso (its mkisofs options,
// such as "-iso-level 3 -J -R", may be given); fails the test when the tool
// is missing or fails.
inline std::string makeIso(const std::string& srcDir, const std::string& image, const std::string& options = "") {
  int rc = -1;
  const std::string out =
      runCommand("xorriso -as mkisofs -quiet " + options + " -o '" + image + "' '" + srcDir + "' 2>&1", &rc);
  EXPECT_EQ(rc, 0) << "xorriso failed (is it installed? scripts/setup.sh): " << out;
  return image;
}

// Drops CAP_DAC_OVERRIDE from the calling thread while it lives, so that
// file permissions bind a test run as root too; IOP threads started
// meanwhile (a server started in its scope) inherit that. A thread without
// the capability is unaffected.
class WithoutDacOverride {
 public:
  WithoutDacOverride() { set(false); }
  ~WithoutDacOverride() { set(true); }
  WithoutDacOverride(const WithoutDacOverride&) = delete;
  WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

 private:
  static void set(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    const uint32_t bit = 1u << CAP_DAC_OVERRIDE;
    data[0].effective = on ? data[0].effective | (data[0].permitted & bit) : data[0].effective & ~bit;
    syscall(SYS_capset, &header, data);
  }
};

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
