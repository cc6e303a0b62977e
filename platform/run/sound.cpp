#include "run/sound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hw/hostfile.h"
#include "hw/hostmem.h"
#include "hw/spu2.h"
#include "run/outcome.h"

namespace run {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBytesPerFrame = kChannels * 2;
constexpr size_t kHeaderBytes = 44;
// The RIFF size field must not wrap.
constexpr uint32_t kMaxData = 0xFFFFFFFFu - 36u - 0xFFFFu;

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

void wavHeader(uint8_t (&h)[kHeaderBytes], uint32_t data) {
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);  // fmt chunk size
  put16(h + 20, 1);   // PCM
  put16(h + 22, kChannels);
  put32(h + 24, kRate);
  put32(h + 28, kRate * kBytesPerFrame);
  put16(h + 32, kBytesPerFrame);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data);
}

void spuOutput(const int16_t* frames, int count) {
  hostmem::Scope host;
  soundOutput().write(frames, count);
}

const bool kConnected = (spu2::setOutput(spuOutput), true);

}  // namespace

namespace {

// The mode ZY_SOUND names; false for a value that names none.
bool soundMode(const char* m, SoundSettings::Mode& mode) {
  mode = SoundSettings::kNone;
  if (!m || !*m || std::strcmp(m, "none") == 0) return true;
  if (std::strcmp(m, "wav") == 0) mode = SoundSettings::kWav;
  else if (std::strcmp(m, "aplay") == 0) mode = SoundSettings::kAplay;
  return mode != SoundSettings::kNone;
}

const char* soundFile() {
  const char* f = std::getenv("ZY_SOUND_FILE");
  return f && *f ? f : nullptr;
}

}  // namespace

SoundSettings SoundSettings::fromEnvironment() {
  SoundSettings s;
  if (const char* f = soundFile()) s.file = f;
  const char* m = std::getenv("ZY_SOUND");
  if (!soundMode(m, s.mode)) std::fprintf(stderr, "ZY_SOUND=%s: expected wav, aplay or none; no sound\n", m);
  return s;
}

const char* soundDestination() {
  SoundSettings::Mode mode;
  soundMode(std::getenv("ZY_SOUND"), mode);
  if (mode == SoundSettings::kAplay) return "aplay";
  if (mode != SoundSettings::kWav) return nullptr;
  const char* f = soundFile();
  return f ? f : kDefaultSoundFile;
}

// ---- WavWriter ---------------------------------------------------------------

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, std::string* error) {
  char reason[kReasonLength];
  const bool opened = open(path, reason);
  if (!opened) {
    if (error)
      *error = reason;
    else
      std::fprintf(stderr, "sound: %s\n", reason);
  }
  return opened;
}

namespace {

// Opens path to write without truncating it, made when missing (*made
// then true); -1 with errno, or with *why for a file that cannot be
// written in place. A FIFO is refused without waiting in its open for a
// reader.
int openToWrite(const char* path, bool* made, const char** why) {
  *made = false;
  *why = nullptr;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0 || errno != EEXIST) {
    *made = fd >= 0;
    return fd;
  }
  struct stat st;
  if (stat(path, &st) == 0 && (*why = hostfile::notInPlace(st.st_mode)) != nullptr) return -1;
  // (A dangling link is followed, as a plain create would.)
  const int existing = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (existing < 0) return -1;
  if (fstat(existing, &st) == 0 && (*why = hostfile::notInPlace(st.st_mode)) != nullptr) {
    ::close(existing);
    return -1;
  }
  fcntl(existing, F_SETFL, fcntl(existing, F_GETFL) & ~O_NONBLOCK);
  return existing;
}

}  // namespace

bool WavWriter::open(const std::string& path, char (&reason)[kReasonLength]) {
  close();
  data_ = 0;
  bool made = false;
  const char* kind = nullptr;
  const int fd = openToWrite(path.c_str(), &made, &kind);
  if (fd >= 0 && !(file_ = fdopen(fd, "wb"))) ::close(fd);
  const char* why = nullptr;
  struct stat st;
  // Unbuffered: a write that fails half done leaves nothing behind in the
  // stream to reach the file later, so cutting the file back holds. An
  // earlier file is cut back only once the header is written over its
  // start; a file made here goes again when its header cannot be written.
  if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);
  if (!file_) why = "cannot create";
  else if (!writeHeader() || fstat(fd, &st) != 0 ||
           (S_ISREG(st.st_mode) && (ftruncate(fd, off_t(kHeaderBytes)) != 0 || std::fseek(file_, 0, SEEK_END) != 0)))
    why = "cannot write";
  if (!why) return true;
  std::snprintf(reason, sizeof reason, "%s %s: %s", why, path.c_str(), kind ? kind : std::strerror(errno));
  close();
  if (made) ::unlink(path.c_str());
  return false;
}

bool WavWriter::writeHeader() {
  uint8_t h[kHeaderBytes];
  wavHeader(h, data_);
  return std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, file_) == sizeof h &&
         std::fseek(file_, 0, SEEK_END) == 0 && std::fflush(file_) == 0;
}

bool WavWriter::write(const int16_t* frames, int count) {
  if (!file_ || count < 0) return false;
  const uint32_t bytes = uint32_t(count) * kBytesPerFrame;
  if (bytes > kMaxData - data_) {
    errno = 0;
    return false;
  }
  uint8_t buf[4096];
  uint32_t done = 0;
  const uint32_t samples = uint32_t(count) * kChannels;
  while (done < samples) {
    uint32_t n = 0;
    for (; n < sizeof buf / 2 && done < samples; ++n, ++done) put16(buf + 2 * n, uint16_t(frames[done]));
    if (std::fwrite(buf, 2, n, file_) != n) return cutBack();
  }
  data_ += bytes;
  return writeHeader();
}

bool WavWriter::cutBack() {
  const int error = errno;
  const int cut = ftruncate(fileno(file_), off_t(kHeaderBytes + data_));
  (void)cut;
  errno = error;
  return false;
}

void WavWriter::close() {
  if (!file_) return;
  std::fclose(file_);
  file_ = nullptr;
}

// ---- SoundOutput -------------------------------------------------------------

SoundOutput::~SoundOutput() { close(); }

namespace {
// The lock of every sound output (they are few: the run's, and tests').
std::mutex gSoundLock;
}  // namespace

void SoundOutput::fail(const char* what, int error) {
  stopped_ = true;
  hostFailure("sound: %s: %s", what, error ? std::strerror(error) : "the WAV file has reached its largest size");
}

void SoundOutput::write(const int16_t* frames, int count) {
  const std::lock_guard<std::mutex> hold(gSoundLock);
  if (stopped_ || settings_.mode == SoundSettings::kNone) return;
  if (!opened_) {
    opened_ = true;
    if (settings_.mode == SoundSettings::kWav) {
      char reason[WavWriter::kReasonLength];
      if (!wav_.open(settings_.file, reason)) {
        stopped_ = true;
        hostFailure("sound: %s", reason);
        return;
      }
    } else {
      // A sound card that goes away must not kill the run.
      std::signal(SIGPIPE, SIG_IGN);
      errno = 0;
      pipe_ = popen("aplay -q -t raw -f S16_LE -c 2 -r 48000 -", "w");
      if (!pipe_) return fail("cannot start aplay", errno ? errno : ENOMEM);
    }
  }
  errno = 0;
  if (settings_.mode == SoundSettings::kWav) {
    if (!wav_.write(frames, count)) {
      const int error = errno;
      char what[WavWriter::kReasonLength];
      std::snprintf(what, sizeof what, "cannot write %s", settings_.file.c_str());
      fail(what, error);
    }
  } else {
    static_assert(sizeof(int16_t) == 2, "16-bit samples");
    if (std::fwrite(frames, kBytesPerFrame, size_t(count), pipe_) != size_t(count) || std::fflush(pipe_) != 0)
      fail("aplay stopped", errno ? errno : EPIPE);
  }
}

void SoundOutput::close() {
  const std::lock_guard<std::mutex> hold(gSoundLock);
  stopped_ = true;
  wav_.close();
  if (pipe_) {
    pclose(pipe_);
    pipe_ = nullptr;
  }
}

namespace {
std::atomic<SoundOutput*> gSound{nullptr};
}  // namespace

SoundOutput& soundOutput() {
  static SoundOutput* out = [] {
    hostmem::Scope host;
    SoundOutput* made = new (std::nothrow) SoundOutput(SoundSettings::fromEnvironment());
    if (!made) hostOutOfMemory("the sound output");
    gSound.store(made);
    return made;
  }();
  return *out;
}

void soundOutputFinish() {
  if (SoundOutput* out = gSound.load()) out->close();
}

}  // namespace run
