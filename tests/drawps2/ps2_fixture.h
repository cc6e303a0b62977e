// A PS2 display device over the host hardware models: deterministic clock,
// idle hardware, cleared GS memory and no frame output, and helpers that
// read what the device built.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "draw/draw.h"
#include "draw/rendererimpl.h"
#include "drawps2/device.h"
#include "drawps2/dma.h"
#include "ee/eeclock.h"
#include "ee/intc.h"
#include "ee/kernel.h"
#include "ee/libdma.h"
#include "ee/libgraph.h"
#include "hw/dma.h"
#include "hw/gif.h"
#include "hw/gs.h"
#include "hw/regbus.h"
#include "run/window.h"

namespace ps2test {

using Draw::Qword;

inline uint64_t low(const Qword& q) { return Draw::qwordLow(q); }
inline uint64_t high(const Qword& q) { return Draw::qwordHigh(q); }

// Every GS write and image quadword the GIF hands on, in order, passed on to
// the GS model as well.
struct GsTap : hw::GifSink {
  struct Write {
    uint32_t reg;
    uint64_t value;
  };
  std::vector<Write> writes;
  size_t imageQwords = 0;
  bool record = true;
  bool forward = true;  // on to the GS model
  void gsWrite(uint32_t reg, uint64_t value) override {
    if (record) writes.push_back(Write{reg, value});
    if (forward) hw::gsModel().writeRegister(reg, value);
  }
  void gsImage(const void* qwords, size_t count) override {
    if (record) imageQwords += count;
    if (forward) hw::gsModel().writeImage(qwords, count);
  }
  size_t count(uint32_t reg) const {
    size_t n = 0;
    for (const Write& w : writes) n += w.reg == reg;
    return n;
  }
  std::vector<uint64_t> values(uint32_t reg) const {
    std::vector<uint64_t> v;
    for (const Write& w : writes)
      if (w.reg == reg) v.push_back(w.value);
    return v;
  }
};

// The hardware and the host layer as a fresh program finds them.
inline void resetHost() {
  GetThreadId();
  eeClockSetDeterministic(true);
  eeCooperativePoint();
  hw::resetHardware();
  hw::gsModel().memory().clear();
  hw::dmaSetChecking(true);
  eeDmaReset(1);
  ::unsetenv("ZY_FRAMES_DIR");
  ::unsetenv("ZY_FRAMES_LIMIT");
  ::unsetenv("ZY_DISPLAY");
  run::displayOutputReset();
}

// Runs started transfers to their end (a status read moves them).
inline void settle() {
  for (int i = 0; i < 4; ++i) {
    hw::regRead32(hw::VIF1_STAT);
    hw::regRead32(hw::GIF_STAT);
  }
}

inline bool channelIdle(int channel) {
  return !(hw::regRead32(Draw::dmaChannelBase(channel)) & 0x100);
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHost();
    hw::gifSetSink(&tap);
  }
  void TearDown() override {
    closeRenderer();
    settle();
    hw::gifSetSink(nullptr);
    hw::dmaSetChecking(false);
    eeVblankStop();
    run::displayOutputReset();
  }
  // A renderer over the "PS2" driver with a screen of the given size.
  Draw::Renderer* openRenderer(uint32_t width = 640, uint32_t height = 448, uint32_t bits = 16,
                               const Draw::Ps2DisplayParameters* parameters = nullptr) {
    renderer = Draw::createRenderer(const_cast<Draw::Ps2DisplayParameters*>(parameters), 0, "PS2", width, height,
                                    bits, 0);
    if (renderer) renderer->addRef();
    return renderer;
  }
  void closeRenderer() {
    if (!renderer) return;
    renderer->close();
    Utils::releaseObject(renderer);
    renderer = nullptr;
  }
  Draw::Ps2DisplayDevice* device() const {
    return static_cast<Draw::Ps2DisplayDevice*>(Draw::RendererImpl::fromFace(renderer)->device());
  }

  GsTap tap;
  Draw::Renderer* renderer = nullptr;
};

}  // namespace ps2test

namespace ps2test {

// The tags of a chain as the DMA controller meets them, from its first block
// to where it is written up to (or an end tag): next tags are followed, the
// chains that call tags name are not.
struct Tag {
  uint32_t id, qwc, address;
};
inline std::vector<Tag> chainTags(const Draw::DmaChain& chain) {
  std::vector<Tag> tags;
  const Qword* q = Draw::dmaView<Qword>(chain.first() & 0x0FFFFFFF, 16);
  const Qword* stop = chain.currentBlock() + chain.index();
  for (int guard = 0; q != stop && guard < 1000000; ++guard) {
    const uint64_t t = Draw::qwordLow(*q);
    const Tag tag{(uint32_t)(t >> 28) & 7, (uint32_t)t & 0xFFFF, (uint32_t)(t >> 32)};
    if (tag.id == Draw::DMA_NEXT) {
      q = Draw::dmaView<Qword>(tag.address, 16);
      continue;
    }
    tags.push_back(tag);
    if (tag.id == Draw::DMA_END) break;
    ++q;
  }
  return tags;
}

}  // namespace ps2test
