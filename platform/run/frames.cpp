#include "run/frames.h"

#include <limits.h>
#include <png.h>
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hw/hostmem.h"
#include "hw/hostnumber.h"
#include "hw/hosttext.h"
#include "run/outcome.h"

namespace run {

namespace {

// A frame number or count from the environment (hw/hostnumber.h); fallback
// when unset. A value that is no such number is told with what is used
// instead (`instead`), or, where no fallback would do (a mistyped frame
// limit would mean no limit, a run without end), as a host failure that
// stops the run. *usable, when given, tells whether the value was usable.
uint64_t envNumber(const char* name, uint64_t fallback, const char* instead, bool* usable = nullptr) {
  if (usable) *usable = true;
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  uint64_t n = 0;
  const hostnumber::Read read = hostnumber::read(v, UINT64_MAX, &n);
  if (read == hostnumber::Read::kNumber) return n;
  if (usable) *usable = false;
  const char* why = read == hostnumber::Read::kTooLarge ? "is larger than 18446744073709551615"
                                                        : "is not a whole number (decimal, or hexadecimal after 0x)";
  // Quoted, so that a blank shows and a newline does not split the line.
  char shown[256];
  hosttext::show(v, shown, sizeof shown);
  if (instead)
    std::fprintf(stderr, "%s: \"%s\" %s; %s\n", name, shown, why, instead);
  else
    hostFailure("%s: \"%s\" %s", name, shown, why);
  return fallback;
}

// The writer's thread makes no block of its own to tell a failure: memory
// may be what ran out. Its texts go into fixed buffers, cut short if long.
constexpr size_t kWhyLength = 256;
constexpr size_t kReasonLength = PATH_MAX + kWhyLength + 64;
constexpr const char* kFrameName = "frame%06llu.png";

// libpng's errors end the encoding by longjmp; the message is kept.
void pngError(png_structp png, png_const_charp message) {
  std::snprintf(static_cast<char*>(png_get_error_ptr(png)), kWhyLength, "%s", message);
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

// libpng's own writer says only "Write Error"; the system's reason (a full
// disk, a file too large) is kept instead.
void pngWrite(png_structp png, png_bytep data, size_t length) {
  if (std::fwrite(data, 1, length, static_cast<FILE*>(png_get_io_ptr(png))) != length)
    png_error(png, std::strerror(errno));
}
void pngFlush(png_structp png) { std::fflush(static_cast<FILE*>(png_get_io_ptr(png))); }

// The PNG stream of pic into f, at zlib's fastest level (the pixels are the
// same at any level), or false with the reason in why (kWhyLength bytes).
// libpng reports errors by longjmp.
bool encode(FILE* f, const gs::Picture& pic, char* why) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, why, pngError, pngWarning);
  if (!png) {
    std::snprintf(why, kWhyLength, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(why, kWhyLength, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, f, pngWrite, pngFlush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, pic.width(), pic.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < pic.height(); ++y) png_write_row(png, const_cast<png_bytep>(pic.pixel(0, y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Writes pic to path through path.part, or answers false with the reason
// in reason (kReasonLength bytes). Makes no block but the file's own.
bool writeFile(const char* path, const gs::Picture& pic, char* reason) {
  char tmp[PATH_MAX];
  if (pic.width() == 0 || pic.height() == 0) {
    std::snprintf(reason, kReasonLength, "nothing to write to %s (no display set up)", path);
    return false;
  }
  if (std::snprintf(tmp, sizeof tmp, "%s.part", path) >= int(sizeof tmp)) {
    std::snprintf(reason, kReasonLength, "cannot create %s.part: %s", path, std::strerror(ENAMETOOLONG));
    return false;
  }
  FILE* f = std::fopen(tmp, "wb");
  if (!f) {
    std::snprintf(reason, kReasonLength, "cannot create %s: %s", tmp, std::strerror(errno));
    return false;
  }
  char why[kWhyLength] = "";
  bool ok = encode(f, pic, why);
  if (ok && std::ferror(f)) {
    ok = false;
    std::snprintf(why, sizeof why, "%s", std::strerror(errno));
  }
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    std::snprintf(why, sizeof why, "%s", std::strerror(errno));
  }
  if (ok && std::rename(tmp, path) != 0) {
    ok = false;
    std::snprintf(why, sizeof why, "%s", std::strerror(errno));
  }
  if (!ok) {
    std::snprintf(reason, kReasonLength, "cannot write %s: %s", path, why);
    std::remove(tmp);
  }
  return ok;
}

// Every writer alive, so that frames still queued at exit are written:
// a list through the writers themselves.
std::mutex gWritersLock;
FrameWriter* gWriters = nullptr;

}  // namespace

// A thread encoding and writing queued pictures in order. It stands for
// the television: its memory is not the engine's (hw/hostmem.h). Its
// queue and spare pictures are fixed rings, so that the thread makes no
// block of its own but the file's.
class FrameWriter : public hostmem::Object {
 public:
  static constexpr size_t kQueued = 4;

  FrameWriter() {
    thread_ = hostmem::startThread(
        [](void* w) -> void* {
          static_cast<FrameWriter*>(w)->work();
          return nullptr;
        },
        this);
    const std::lock_guard<std::mutex> hold(gWritersLock);
    static const bool registered = std::atexit(finishAll) == 0;
    (void)registered;
    nextWriter_ = gWriters;
    gWriters = this;
  }
  ~FrameWriter() {
    {
      const std::lock_guard<std::mutex> hold(gWritersLock);
      FrameWriter** w = &gWriters;
      while (*w != this) w = &(*w)->nextWriter_;
      *w = nextWriter_;
    }
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    pthread_join(thread_, nullptr);
  }

  // A picture to fill, once a queue slot is free.
  gs::Picture& next() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return queued_ < kQueued; });
    if (spares_ == 0) {
      // Made unlocked: without memory the run ends, and finishes the
      // writing first. Only this thread fills the queue meanwhile.
      hold.unlock();
      Slot* slot = makeOrEnd<Slot>("a frame's picture");
      hold.lock();
      spare_[spares_++].reset(slot);
    }
    filling_ = std::move(spare_[--spares_]);
    return filling_->picture;
  }
  // The picture filled goes to dir/frameN.png.
  void queue(const std::string& dir, uint64_t n) {
    char name[32];
    std::snprintf(name, sizeof name, kFrameName, static_cast<unsigned long long>(n));
    const int length = std::snprintf(filling_->path, sizeof filling_->path, "%s/%s", dir.c_str(), name);
    filling_->pathTooLong = length >= int(sizeof filling_->path);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      queue_[(first_ + queued_++) % kQueued] = std::move(filling_);
    }
    wake_.notify_all();
  }
  bool finish() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return queued_ == 0 && !busy_; });
    return !failed_;
  }

 private:
  struct Slot : hostmem::Object {
    gs::Picture picture;
    char path[PATH_MAX];
    bool pathTooLong = false;
  };

  static void finishAll() {
    const std::lock_guard<std::mutex> hold(gWritersLock);
    for (FrameWriter* w = gWriters; w; w = w->nextWriter_) w->finish();
  }

  void work() {
    pthread_setname_np(pthread_self(), "frame writer");
    char reason[kReasonLength];
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return stop_ || queued_ != 0; });
      if (queued_ == 0) return;
      std::unique_ptr<Slot> job = std::move(queue_[first_]);
      first_ = (first_ + 1) % kQueued;
      --queued_;
      busy_ = true;
      hold.unlock();
      bool ok = false;
      if (job->pathTooLong)
        std::snprintf(reason, sizeof reason, "cannot create %s...: %s", job->path, std::strerror(ENAMETOOLONG));
      else
        ok = writeFile(job->path, job->picture, reason);
      hold.lock();
      busy_ = false;
      // The first failure is told with its reason, not one line a frame,
      // and ends the run.
      if (!ok && !failed_) hostFailure("frames: %s", reason);
      failed_ |= !ok;
      spare_[spares_++] = std::move(job);
      done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_, done_;
  // Pictures queued, from queue_[first_]; one being filled; spares. At
  // most kQueued are queued, one filled and one written.
  std::unique_ptr<Slot> queue_[kQueued];
  size_t first_ = 0, queued_ = 0;
  std::unique_ptr<Slot> filling_;
  std::unique_ptr<Slot> spare_[kQueued + 2];
  size_t spares_ = 0;
  bool busy_ = false, stop_ = false, failed_ = false;
  pthread_t thread_;
  FrameWriter* nextWriter_ = nullptr;
};

FrameSettings FrameSettings::fromEnvironment() {
  FrameSettings s;
  if (const char* d = std::getenv("ZY_FRAMES_DIR")) s.dir = d;
  s.first = envNumber("ZY_FRAMES_FIRST", 0, "using 0");
  s.last = envNumber("ZY_FRAMES_LAST", UINT64_MAX, "no last frame");
  s.limit = envNumber("ZY_FRAMES_LIMIT", 0, nullptr);
  if (s.first > s.last)
    std::fprintf(stderr, "ZY_FRAMES_FIRST=%llu is above ZY_FRAMES_LAST=%llu: no frame will be written\n",
                 static_cast<unsigned long long>(s.first), static_cast<unsigned long long>(s.last));
  return s;
}

bool frameLimitUsable() {
  bool usable = true;
  envNumber("ZY_FRAMES_LIMIT", 0, nullptr, &usable);
  return usable;
}

bool writePng(const std::string& path, const gs::Picture& pic, std::string* error) {
  char reason[kReasonLength];
  const bool ok = writeFile(path.c_str(), pic, reason);
  if (!ok) {
    if (error)
      *error = reason;
    else
      std::fprintf(stderr, "frames: %s\n", reason);
  }
  return ok;
}

FrameOutput::FrameOutput(const FrameSettings& settings) : settings_(settings) {}

FrameOutput::~FrameOutput() = default;

std::string FrameOutput::pathOf(uint64_t n) const {
  char name[32];
  std::snprintf(name, sizeof name, kFrameName, static_cast<unsigned long long>(n));
  return settings_.dir + "/" + name;
}

bool FrameOutput::present(const gs::Gs& gs, bool write) {
  const uint64_t n = shown_++;
  // The frames a program shows after the close request are past the
  // limit: exactly the limit's count is written.
  const bool withinLimit = settings_.limit == 0 || n < settings_.limit;
  if (write && withinLimit && !settings_.dir.empty() && n >= settings_.first && n <= settings_.last) {
    if (!writer_) writer_.reset(makeOrEnd<FrameWriter>("the frame writer"));
    gs.readOut(writer_->next());
    writer_->queue(settings_.dir, n);
  }
  // The run ends at the close: nothing is left in the queue.
  if (closeRequested()) finishWriting();
  return closeRequested();
}

bool FrameOutput::finishWriting() { return !writer_ || writer_->finish(); }

}  // namespace run
