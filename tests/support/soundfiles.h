// Sound-file fixtures made by outside tools (sox, espeak-ng, the build's
// vagenc) and read back by them (soxi, ffprobe), and the host file system
// the engine's file layer serves them from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "iop/cdvdman.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "support/tools.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

namespace sndfiles {

using dwtest::makeTempDir;
using dwtest::readFile;
using dwtest::runCommand;
using dwtest::writeFile;

// Output of a command with trailing blanks removed; fails the test when the
// command fails.
inline std::string tool(const std::string& cmd) {
  int status = -1;
  std::string out = runCommand(cmd + " 2>&1", &status);
  EXPECT_EQ(status, 0) << cmd << ": " << out << " (run scripts/setup.sh)";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return out;
}

// A sine of `hz` for `seconds` by sox, 16-bit unless `bits` says otherwise.
inline std::string soxSine(const std::string& path, int rate, int channels, double seconds, int hz = 440,
                           int bits = 16, const std::string& extra = "") {
  tool("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b " + std::to_string(bits) + " " +
       extra + " '" + path + "' synth " + std::to_string(seconds) + " sine " + std::to_string(hz) + " vol 0.5");
  return path;
}

// A mono or stereo VAG file from a 16-bit WAV file by tools/vagenc.
inline std::string vagenc(const std::string& wav, const std::string& vag) {
  tool("'" + builtTool("vagenc") + "' '" + wav + "' '" + vag + "'");
  return vag;
}

inline uint32_t fileSize(const std::string& path) { return uint32_t(readFile(path).size()); }

// Boots a fresh host IOP with `dir` as host0: and starts the file layer.
inline void bootHost(const std::string& dir) {
  sysStartupReset();
  setenv("ZY_HOST0_DIR", dir.c_str(), 1);
  iop::host::cdSetImage(nullptr, 0);
  sceSifRebootIop("host0:test");
  sysStartup("");
}

// Boots from an ISO image of `discDir` made by xorriso.
inline void bootDisc(const std::string& discDir, const std::string& image) {
  sysStartupReset();
  iop::host::cdSetImage(dwtest::makeIso(discDir, image).c_str(), iop::SCECdPS2DVD);
  sysStartup("");
}

}  // namespace sndfiles
