// Shared set-up of the DMA, VIF, VU and GIF tests: EE memory to build
// chains in, a recorder in place of the GS, and the channel helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ee/eememory.h"
#include "ee/libdma.h"
#include "hw/dma.h"
#include "hw/gif.h"
#include "hw/regbus.h"

namespace dmatest {

// EE memory taken once per process and handed out in 128-byte steps.
inline uint8_t* eeAlloc(size_t bytes) {
  static uint8_t* next = nullptr;
  static uint8_t* end = nullptr;
  bytes = (bytes + 127) & ~size_t(127);
  if (!next || next + bytes > end) {
    const size_t arena = bytes + (4u << 20);
    EXPECT_TRUE(eeMemoryReady());
    uint8_t* p = static_cast<uint8_t*>(eeSbrk(uint32_t(arena + 128)));
    EXPECT_NE(nullptr, p);
    next = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 127) & ~uintptr_t(127));
    end = p + arena + 128;
  }
  uint8_t* r = next;
  next += bytes;
  std::memset(r, 0, bytes);
  return r;
}

inline uint32_t addr(const void* p) { return eeAddress(p); }

struct Qword {
  uint32_t w[4];
};

// A DMA tag: id, qword count, address.
inline Qword tag(uint32_t id, uint32_t qwc, uint32_t address) {
  return Qword{{qwc | id << 28, address, 0, 0}};
}
constexpr uint32_t NEXT = 2, REF = 3, CALL = 5, RET = 6, END = 7;

// GIF tags.
inline Qword gifTag(uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg, uint64_t regs,
                    bool pre = false, uint32_t prim = 0) {
  const uint64_t lo = uint64_t(nloop) | uint64_t(eop) << 15 | uint64_t(pre) << 46 |
                      uint64_t(prim) << 47 | uint64_t(flg) << 58 | uint64_t(nreg) << 60;
  return Qword{{uint32_t(lo), uint32_t(lo >> 32), uint32_t(regs), uint32_t(regs >> 32)}};
}
inline Qword adWrite(uint32_t reg, uint64_t data) {
  return Qword{{uint32_t(data), uint32_t(data >> 32), reg, 0}};
}
inline Qword words(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return Qword{{a, b, c, d}}; }

// A buffer of quadwords in EE memory.
struct Block {
  Qword* q;
  uint32_t count;
  uint32_t address(uint32_t index = 0) const { return eeAddress(q + index); }
};
inline Block block(const std::vector<Qword>& content, uint32_t extra = 0) {
  const uint32_t n = uint32_t(content.size()) + extra;
  Block b{reinterpret_cast<Qword*>(eeAlloc(n * 16 + 16)), n};
  for (size_t i = 0; i < content.size(); ++i) b.q[i] = content[i];
  return b;
}
// Words packed into quadwords (zero padded).
inline Block wordBlock(const std::vector<uint32_t>& w) {
  std::vector<Qword> q((w.size() + 3) / 4, Qword{{0, 0, 0, 0}});
  std::memcpy(q.data(), w.data(), w.size() * 4);
  return block(q);
}

inline uint32_t channelBase(int channel) {
  switch (channel) {
    case 0: return hw::DMA_VIF0_BASE;
    case 1: return hw::DMA_VIF1_BASE;
    case 2: return hw::DMA_GIF_BASE;
    case 8: return hw::DMA_FROMSPR_BASE;
    default: return hw::DMA_TOSPR_BASE;
  }
}

inline void kickChain(int channel, uint32_t tadr) {
  hw::regWrite32(channelBase(channel) + hw::DMA_TADR, tadr & 0x0FFFFFFF);
  hw::regWrite32(channelBase(channel) + hw::DMA_CHCR, 0x105);
}
inline void sendNormal(int channel, uint32_t address, uint32_t qwc, uint32_t mode = 1) {
  hw::regWrite32(channelBase(channel) + hw::DMA_MADR, address & 0x0FFFFFFF);
  hw::regWrite32(channelBase(channel) + hw::DMA_QWC, qwc);
  hw::regWrite32(channelBase(channel) + hw::DMA_CHCR, mode | 0x100);
}
inline void arm(int channel) {
  hw::regWrite32(hw::D_STAT, 1u << channel);
  hw::regWrite32(hw::D_PCR, 1u << channel);
}
// Arms, waits on the COP0 condition.
inline void wait(int channel) {
  hw::regWrite32(hw::D_PCR, 1u << channel);
  eeCop0Wait();
}
inline bool running(int channel) {
  return (hw::regRead32(channelBase(channel) + hw::DMA_CHCR) & 0x100) != 0;
}
// Sends words to VIF1 (or VIF0) in normal mode and waits.
inline void sendVif(int channel, const std::vector<uint32_t>& w) {
  const Block b = wordBlock(w);
  arm(channel);
  sendNormal(channel, b.address(), b.count);
  wait(channel);
}

// Everything the GIF hands to the GS, in order.
struct Recorder : hw::GifSink {
  struct Event {
    bool image;
    uint32_t reg;
    uint64_t value;
    Qword data;
  };
  std::vector<Event> events;
  void gsWrite(uint32_t reg, uint64_t value) override {
    events.push_back(Event{false, reg, value, Qword{{0, 0, 0, 0}}});
  }
  void gsImage(const void* qwords, size_t count) override {
    for (size_t i = 0; i < count; ++i) {
      Event e{true, 0, 0, Qword{{0, 0, 0, 0}}};
      std::memcpy(&e.data, static_cast<const uint8_t*>(qwords) + 16 * i, 16);
      events.push_back(e);
    }
  }
  // Image data as the first word of each quadword.
  std::vector<uint32_t> imageWords() const {
    std::vector<uint32_t> r;
    for (const Event& e : events)
      if (e.image) r.push_back(e.data.w[0]);
    return r;
  }
  std::vector<std::pair<uint32_t, uint64_t>> writes() const {
    std::vector<std::pair<uint32_t, uint64_t>> r;
    for (const Event& e : events)
      if (!e.image) r.emplace_back(e.reg, e.value);
    return r;
  }
};

class HardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hw::resetHardware();
    hw::gifSetSink(&recorder);
    eeDmaReset(1);
  }
  void TearDown() override { hw::gifSetSink(nullptr); }
  Recorder recorder;
};

inline float asFloat(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
inline uint32_t bits(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

}  // namespace dmatest
