// The speakers of a host run: the SPU2's 48 kHz stereo mix goes to a WAV
// file, to the sound card through aplay, or nowhere. Settings come from the
// environment: ZY_SOUND (wav, aplay or none; none by default) and
// ZY_SOUND_FILE (the WAV file; "zysound.wav" by default).
#pragma once

#include <limits.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace run {

constexpr const char* kDefaultSoundFile = "zysound.wav";

struct SoundSettings {
  enum Mode { kNone, kWav, kAplay };
  Mode mode = kNone;
  std::string file = kDefaultSoundFile;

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

  // False when the file cannot be created, with the reason in *error
  // when given, else on stderr.
  bool open(const std::string& path, std::string* error = nullptr);
  // The same with the reason in a buffer of its own: makes no block but the
  // file's, for a run whose memory may have run out.
  static constexpr size_t kReasonLength = PATH_MAX + 64;
  bool open(const std::string& path, char (&reason)[kReasonLength]);
  // Appends count stereo frames; false once the file cannot grow (errno
  // then holds the reason, 0 when the WAV size limit was reached). What a
  // failed call wrote is cut off again: the file ends where its header
  // says.
  bool write(const int16_t* frames, int count);
  void close();
  uint32_t dataBytes() const { return data_; }

 private:
  bool writeHeader();
  // Cuts the file back to the data its header counts; false, errno kept.
  bool cutBack();

  std::FILE* file_ = nullptr;
  uint32_t data_ = 0;
};

// Sends frames to the chosen sink; opened on the first frames. A sink that
// cannot be opened or written is a host failure (run/outcome.h), told once
// with its reason; the output then stops.
class SoundOutput {
 public:
  explicit SoundOutput(const SoundSettings& settings) : settings_(settings) {}
  ~SoundOutput();
  SoundOutput(const SoundOutput&) = delete;
  SoundOutput& operator=(const SoundOutput&) = delete;

  void write(const int16_t* frames, int count);
  // Closes the sink; later frames are dropped.
  void close();

 private:
  void fail(const char* what, int error);

  // Its size and fields stay as they were: the SPU2 model may make it on an
  // engine thread, on the engine heap, whose figures the statistics show.
  SoundSettings settings_;
  bool opened_ = false;
  bool stopped_ = false;  // failed or closed: no more output
  WavWriter wav_;
  std::FILE* pipe_ = nullptr;
};

// The run's sound output (from the environment), fed by the SPU2 model.
SoundOutput& soundOutput();
// Closes the run's sound output, when made, at the end of a run.
void soundOutputFinish();
// Where the run's sound goes, as the environment says (nothing reported,
// nothing allocated): the WAV file, "aplay", or null for nowhere.
const char* soundDestination();

}  // namespace run
