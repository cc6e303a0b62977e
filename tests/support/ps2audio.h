// What the tests of sounds heard on the PS2 audio device share: letting the
// host IOP's voice driver take what the device sent, the SPU2 model's mix
// captured into a WAV file, and raw 16-bit samples read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "audio/ps2device.h"
#include "hw/spu2.h"
#include "iopmodules/voicebox/sound_harness.h"
#include "run/sound.h"
#include "sys/ps2/systhread.h"

namespace ps2audio {

// Ticks the voice driver until the device has its replies: every command
// it sent has been taken.
inline void settle(Audio::Ps2Device* device) {
  if (!device) return;
  while (device->isBusy()) {
    sndtest::tick();
    for (int i = 0; i < 2000 && device->isBusy(); ++i) {
      sysYield();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

// The SPU2's mix into a WAV file from start to stop; stop (or the end of
// the capture) puts back the output it replaced.
class MixCapture {
public:
  MixCapture() = default;
  MixCapture(const MixCapture&) = delete;
  MixCapture& operator=(const MixCapture&) = delete;
  ~MixCapture() { stop(); }

  bool start(const std::string& path) {
    stop();
    if (!wav_.open(path)) return false;
    previous_ = spu2::output();
    current() = &wav_;
    spu2::setOutput(&MixCapture::write);
    recording_ = true;
    return true;
  }
  void stop() {
    if (!recording_) return;
    spu2::setOutput(previous_);
    current() = nullptr;
    wav_.close();
    recording_ = false;
  }
  // Stereo frames written so far.
  size_t frames() const { return wav_.dataBytes() / 4; }

private:
  static run::WavWriter*& current() {
    static run::WavWriter* wav = nullptr;
    return wav;
  }
  static void write(const int16_t* frames, int count) {
    if (current()) current()->write(frames, count);
  }

  run::WavWriter wav_;
  spu2::OutputFn previous_ = nullptr;
  bool recording_ = false;
};

// The signed 16-bit little-endian samples of a raw file.
inline std::vector<int16_t> readRaw16(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t((uint8_t)bytes[2 * i] | ((uint8_t)bytes[2 * i + 1] << 8));
  return out;
}

}  // namespace ps2audio
