#include "run/frames.h"

#include <png.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "hw/hostmem.h"
#include "run/outcome.h"

namespace run {

namespace {

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 0);
  // strtoull takes "-1" as its wrapped value; a count is never negative.
  if (errno || *end || std::strchr(v, '-')) {
    std::fprintf(stderr, "%s: not a number: \"%s\"\n", name, v);
    return fallback;
  }
  return n;
}

// libpng's errors end the encoding by longjmp; the message is kept.
void pngError(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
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
// same at any level). libpng reports errors by longjmp.
bool encode(FILE* f, const gs::Picture& pic, std::string& error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, pngError, pngWarning);
  if (!png) {
    error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    error = "out of memory";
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

// Every writer alive, so that frames still queued at exit are written.
std::mutex gWritersLock;
hostmem::Vector<FrameWriter*> gWriters;

}  // namespace

// A thread encoding and writing queued pictures in order. It stands for
// the television: its memory is not the engine's (hw/hostmem.h).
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
    gWriters.push_back(this);
  }
  ~FrameWriter() {
    {
      const std::lock_guard<std::mutex> hold(gWritersLock);
      gWriters.erase(std::find(gWriters.begin(), gWriters.end(), this));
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
    done_.wait(hold, [this] { return queue_.size() < kQueued; });
    if (spare_.empty()) {
      // Made unlocked: without memory the run ends, and finishes the
      // writing first. Only this thread fills the queue meanwhile.
      hold.unlock();
      Slot* slot = makeOrEnd<Slot>("a frame's picture");
      hold.lock();
      spare_.emplace_back(slot);
    }
    filling_.slot = std::move(spare_.back());
    spare_.pop_back();
    return filling_.slot->picture;
  }
  // The picture filled goes to path.
  void queue(const std::string& path) {
    filling_.path.assign(path.begin(), path.end());
    {
      const std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(std::move(filling_));
    }
    wake_.notify_all();
  }
  bool finish() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return queue_.empty() && !busy_; });
    return !failed_;
  }

 private:
  struct Slot : hostmem::Object {
    gs::Picture picture;
  };
  struct Job {
    hostmem::String path;
    std::unique_ptr<Slot> slot;
  };

  static void finishAll() {
    const std::lock_guard<std::mutex> hold(gWritersLock);
    for (FrameWriter* w : gWriters) w->finish();
  }

  void work() {
    pthread_setname_np(pthread_self(), "frame writer");
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      hold.unlock();
      std::string error;
      const bool ok = writePng(std::string(job.path.begin(), job.path.end()), job.slot->picture, &error);
      hold.lock();
      busy_ = false;
      // The first failure is told with its reason, not one line a frame,
      // and ends the run.
      if (!ok && !failed_) hostFailure("frames: %s", error.c_str());
      failed_ |= !ok;
      spare_.push_back(std::move(job.slot));
      done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_, done_;
  hostmem::Deque<Job> queue_;
  hostmem::Vector<std::unique_ptr<Slot>> spare_;
  Job filling_;
  bool busy_ = false, stop_ = false, failed_ = false;
  pthread_t thread_;
};

FrameSettings FrameSettings::fromEnvironment() {
  FrameSettings s;
  if (const char* d = std::getenv("ZY_FRAMES_DIR")) s.dir = d;
  s.first = envNumber("ZY_FRAMES_FIRST", 0);
  s.last = envNumber("ZY_FRAMES_LAST", UINT64_MAX);
  s.limit = envNumber("ZY_FRAMES_LIMIT", 0);
  if (s.first > s.last)
    std::fprintf(stderr, "ZY_FRAMES_FIRST=%llu is above ZY_FRAMES_LAST=%llu: no frame will be written\n",
                 static_cast<unsigned long long>(s.first), static_cast<unsigned long long>(s.last));
  return s;
}

bool writePng(const std::string& path, const gs::Picture& pic, std::string* error) {
  std::string reason;
  bool ok = false;
  const std::string tmp = path + ".part";
  if (pic.width() == 0 || pic.height() == 0) {
    reason = "nothing to write to " + path + " (no display set up)";
  } else if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::string why;
    ok = encode(f, pic, why);
    if (ok && std::ferror(f)) {
      ok = false;
      why = std::strerror(errno);
    }
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      why = std::strerror(errno);
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
      ok = false;
      why = std::strerror(errno);
    }
    if (!ok) {
      reason = "cannot write " + path + ": " + why;
      std::remove(tmp.c_str());
    }
  } else {
    reason = "cannot create " + tmp + ": " + std::strerror(errno);
  }
  if (!ok) {
    if (error)
      *error = reason;
    else
      std::fprintf(stderr, "frames: %s\n", reason.c_str());
  }
  return ok;
}

FrameOutput::FrameOutput(const FrameSettings& settings) : settings_(settings) {}

FrameOutput::~FrameOutput() = default;

std::string FrameOutput::pathOf(uint64_t n) const {
  char name[32];
  std::snprintf(name, sizeof name, "frame%06llu.png", static_cast<unsigned long long>(n));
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
    writer_->queue(pathOf(n));
  }
  // The run ends at the close: nothing is left in the queue.
  if (closeRequested()) finishWriting();
  return closeRequested();
}

bool FrameOutput::finishWriting() { return !writer_ || writer_->finish(); }

}  // namespace run
