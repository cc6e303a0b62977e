// Test helpers for the voice driver and the sample loader: an IOP booted on
// a manual clock, command streams built record by record, the driver's tick
// stepped by hand, and looks at the SPU2 model under the IOP CPU lock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ee/sif.h"
#include "hw/spu2.h"
#include "iop/iophost.h"
#include "iop/timrman.h"
#include "iopmodules/voicebox/voicebox.h"

namespace sndtest {

// Binds server `sid` once its module has registered it.
inline bool bindServer(SifRpcClientData_t& cd, int sid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (sceSifBindRpc(&cd, sid, 0) < 0) return false;
    if (cd.server) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs fn with the IOP CPU held, so the driver's state and the SPU2 model
// hold still.
template <class Fn>
auto onIop(Fn fn) -> decltype(fn()) {
  std::lock_guard<std::mutex> lk(iop::host::cpuMutex());
  return fn();
}

// The driver's tick period in IOP clocks.
inline iop::u64 tickClocks() {
  iop::iop_sys_clock_t c;
  iop::USec2SysClock(16666, &c);
  return c.lo;
}

// One tick of the driver (and the SPU2 render that falls in it).
inline void tick(int n = 1) {
  for (int i = 0; i < n; ++i) iop::host::advanceClock(tickClocks());
}

// A command stream: the total word, then records.
class Stream {
 public:
  Stream() { word(0); }
  template <class Payload>
  Stream& add(uint32_t op, const Payload& p) {
    word(op);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&p);
    bytes_.insert(bytes_.end(), b, b + sizeof p);
    return *this;
  }
  Stream& word(uint32_t w) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(uint8_t(w >> (8 * i)));
    return *this;
  }
  // The stream as sent: total set (unless given), rounded up to 16 bytes.
  std::vector<uint8_t> build(int64_t total = -1) const {
    std::vector<uint8_t> out = bytes_;
    const uint32_t t = total < 0 ? uint32_t(out.size()) : uint32_t(total);
    std::memcpy(out.data(), &t, 4);
    out.resize((out.size() + 15) / 16 * 16, 0);
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

struct Reply {
  uint32_t status;
  uint32_t addr[voicebox::kCores * voicebox::kVoices];
  uint8_t unused[12];
  uint32_t at(int core, int voice) const { return addr[core * voicebox::kVoices + voice]; }
};
static_assert(sizeof(Reply) == voicebox::kReplySize, "Reply layout");

inline voicebox::SetVoiceParam setVoice(uint32_t core, uint32_t voice, uint32_t pitch, uint16_t left,
                                        uint16_t right, uint32_t flags, uint32_t effect = 0) {
  voicebox::SetVoiceParam p{};
  p.core = core;
  p.voice = voice;
  p.pitch = pitch;
  p.effect = effect;
  p.volLeft = left;
  p.volRight = right;
  p.flags = flags;
  return p;
}

inline voicebox::PlayVoiceParam play(uint32_t core, uint32_t voice, uint32_t address, bool loop) {
  voicebox::PlayVoiceParam p{};
  p.core = core;
  p.voice = voice;
  p.loop = loop ? 1 : 0;
  p.address = address;
  return p;
}

inline voicebox::StopVoiceParam stop(uint32_t core, uint32_t voice) { return voicebox::StopVoiceParam{core, voice}; }

inline voicebox::SetMixerParam mixer(uint32_t core, uint32_t flags, uint32_t mode = 0, uint16_t retLeft = 0,
                                     uint16_t retRight = 0) {
  voicebox::SetMixerParam p{};
  p.core = core;
  p.flags = flags;
  p.effectMode = mode;
  p.effectLeft = retLeft;
  p.effectRight = retRight;
  p.masterVol = 0x3FFF;
  return p;
}

// Writes `blocks` ADPCM blocks of a loud square wave at addr, the last one
// with flag byte `lastFlags`.
inline void writeTone(uint32_t addr, int blocks, uint8_t lastFlags) {
  onIop([&] {
    uint8_t* mem = spu2::machine().memory() + addr;
    for (int b = 0; b < blocks; ++b) {
      uint8_t* blk = mem + b * 16;
      blk[0] = 0;  // shift 0, filter 0
      blk[1] = b == blocks - 1 ? lastFlags : 0;
      for (int i = 2; i < 16; ++i) blk[i] = (b & 1) ? 0x99 : 0x77;
    }
  });
}

}  // namespace sndtest
