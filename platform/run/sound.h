// The speakers of a host run: the SPU2's 48 kHz stereo mix goes to a WAV
// file, to the sound card through aplay, or nowhere. Settings come from the
// environment: ZY_SOUND (wav, aplay or none; none by default) and
// ZY_SOUND_FILE (the WAV file; "zysound.wav" by default).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace run {

struct SoundSettings {
  enum Mode { kNone, kWav, kAplay };
  Mode mode = kNone;
  std::string file = "zysound.wav";

  static SoundSettings fromEnvironment();
};

// A 16-bit stereo 48 kHz WAV file whose header is rewritten after every
// write, so that the file is readable at any moment of the run.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // False (and a message on stderr) when the file cannot be created.
  bool open(const std::string& path);
  // Appends count stereo frames; false once the file cannot grow.
  bool write(const int16_t* frames, int count);
  void close();
  uint32_t dataBytes() const { return data_; }

 private:
  bool writeHeader();

  std::FILE* file_ = nullptr;
  uint32_t data_ = 0;
};

// Sends frames to the chosen sink; opened on the first frames.
class SoundOutput {
 public:
  explicit SoundOutput(const SoundSettings& settings) : settings_(settings) {}
  ~SoundOutput();
  SoundOutput(const SoundOutput&) = delete;
  SoundOutput& operator=(const SoundOutput&) = delete;

  void write(const int16_t* frames, int count);
  void close();

 private:
  SoundSettings settings_;
  bool opened_ = false;
  bool failed_ = false;
  WavWriter wav_;
  std::FILE* pipe_ = nullptr;
};

// The run's sound output (from the environment), fed by the SPU2 model.
SoundOutput& soundOutput();

}  // namespace run
