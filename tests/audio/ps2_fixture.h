// The PS2 audio device on the host IOP: a manual IOP clock (one voice-
// driver tick per frame, stepped by the test), sample files in a host
// folder or on an xorriso image, and a decoder of the command buffers
// written from the wire tables, apart from the device's encoder.
#pragma once

#include <cstring>

#include "audio/buffer.h"
#include "audio/ps2device.h"
#include "audio_fixture.h"
#include "iop/iophost.h"
#include "iop/libsd.h"
#include "iop/timrman.h"
#include "iopmodules/voicebox/sound_harness.h"
#include "support/ps2audio.h"
#include "support/soundfiles.h"
#include "sys/ps2/systhread.h"

namespace autest {

// One record of a command buffer.
struct Command {
  uint32_t opcode;
  std::vector<uint8_t> payload;
  uint32_t u32at(size_t offset) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(payload.at(offset + i)) << (8 * i);
    return v;
  }
  uint16_t u16at(size_t offset) const { return uint16_t(payload.at(offset) | (payload.at(offset + 1) << 8)); }
};

// Payload bytes by opcode: voice 28, load 292, mixer 32, key-on 24,
// key-off 8, no-op 16, free 8.
inline std::vector<Command> decodeCommands(const uint8_t* bytes, uint32_t sent) {
  static const uint32_t kPayload[] = {28, 292, 32, 24, 8, 16, 8};
  std::vector<Command> out;
  EXPECT_GE(sent, 4u);
  uint32_t total = 0;
  std::memcpy(&total, bytes, 4);
  EXPECT_EQ(total, sent) << "length word";
  for (uint32_t at = 4; at < total;) {
    uint32_t op = 0;
    std::memcpy(&op, bytes + at, 4);
    if (op > 6) {
      ADD_FAILURE() << "opcode " << op << " at " << at;
      break;
    }
    EXPECT_LE(at + 4 + kPayload[op], total) << "record past the length";
    out.push_back(Command{op, std::vector<uint8_t>(bytes + at + 4, bytes + at + 4 + kPayload[op])});
    at += 4 + kPayload[op];
  }
  return out;
}

// Voice command fields.
struct VoiceCommand {
  uint32_t voice, core, pitch, effect;
  uint16_t left, right;
  uint32_t mask;
};
inline VoiceCommand voiceFields(const Command& c) {
  return VoiceCommand{c.u32at(0), c.u32at(4), c.u32at(8), c.u32at(12), c.u16at(20), c.u16at(22), c.u32at(24)};
}

class Ps2Test : public AudioTest {
protected:
  void SetUp() override {
    AudioTest::SetUp();
    iop::host::setManualClock(true);
    iop::host::sdFailInit(false);
    dir = sndfiles::makeTempDir("ps2dev");
  }
  void TearDown() override {
    settle();
    AudioTest::TearDown();  // the device goes with the manager
    iop::host::sdFailInit(false);
    sysStartupReset();
  }

  // Boots the host IOP over `dir` and starts the PS2 device.
  void startPs2() {
    sndfiles::bootHost(dir);
    startDevice();
  }
  void startDevice() {
    ASSERT_EQ(manager->selectDriver("PS2"), ZY_OK);
    ASSERT_EQ(manager->initialise(nullptr, nullptr), ZY_OK);
    Device* d = nullptr;
    manager->getDevice(&d);
    device = static_cast<Ps2Device*>(d);
    Utils::releaseObject(d);  // the manager keeps it
  }
  // Lets the voice driver answer the call in flight and waits for its
  // reply to reach the device.
  void settle() { ps2audio::settle(device); }
  // One frame: the manager's update, one tick of the voice driver (and of
  // the SPU2's render), and its reply.
  std::vector<Command> frame() {
    EXPECT_EQ(manager->update(), ZY_OK);
    uint32_t length = 0;
    const uint8_t* bytes = device->sentQueue()->sent(&length);
    std::vector<Command> commands = decodeCommands(bytes, length);
    settle();
    return commands;
  }
  static std::vector<Command> only(const std::vector<Command>& all, uint32_t opcode) {
    std::vector<Command> out;
    for (const Command& c : all)
      if (c.opcode == opcode) out.push_back(c);
    return out;
  }

  // A loaded buffer of a sample file (through the factory and a sample).
  struct Loaded {
    Sample* sample = nullptr;
    Buffer* buffer = nullptr;
    ~Loaded() {
      AudioData::release(buffer);
      AudioData::release(sample);
    }
    BufferHandle handle() const { return BufferImpl::from(buffer)->handle(); }
    Ps2BufferRecord* record() const { return static_cast<Ps2BufferRecord*>(handle()); }
  };
  ZyResult load(const std::string& path, Loaded& out) {
    ZyResult r = samples->createSampleFromFile(path.c_str(), 0, 0, 0, &out.sample);
    if (ZY_FAILED(r)) return r;
    Held<BufferFactory2> factory(makeAudio<BufferFactory2>(CLSID_BufferFactoryImpl));
    r = factory->createBufferOfSize(out.sample->dataSize(), nullptr, 0, &out.buffer);
    return ZY_SUCCEEDED(r) ? out.sample->setBuffer(out.buffer) : r;
  }

  // A mono VAG file of `blocks` loud square-wave blocks at `rate`, ending in
  // the usual end-marker block.
  static std::vector<uint8_t> squareVag(uint32_t rate, uint32_t blocks) {
    std::vector<uint8_t> v = adtest::monoHeader("VAGp", 0x20, rate, (blocks + 1) * 16);
    for (uint32_t b = 0; b < blocks; ++b) {
      uint8_t* blk = v.data() + 48 + 16 * b;
      blk[0] = 0;
      std::memset(blk + 2, (b & 1) ? 0x99 : 0x77, 14);
    }
    v[48 + 16 * blocks + 1] = 7;
    return v;
  }

  std::string dir;
  Ps2Device* device = nullptr;
};

}  // namespace autest
