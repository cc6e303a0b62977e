#include "hw/gs.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <emmintrin.h>

#include "hw/gsdraw.h"
#include "hw/gsspan.h"
#include "hw/hostmem.h"

namespace gs {

namespace {

using ull = unsigned long long;

uint32_t transferBits(uint32_t psm) { return psmGeometry(psm).transferBits; }

// Index of CLUT entry i inside a 16 x 16 table: bits 3 and 4 exchanged.
uint32_t clutPosition(uint32_t i) { return (i & 0xE7) | ((i & 8) << 1) | ((i & 16) >> 1); }

void checkInside(const AddressTable& t, const char* what, uint64_t value, uint32_t x0, uint32_t w, uint32_t y0,
                 uint32_t h) {
  if (x0 + w > kMaxCoord || y0 + h > kMaxCoord)
    fail("GS: %s=0x%016llx: rectangle %ux%u at (%u,%u) past the 2048-pixel space", what, (ull)value, w, h, x0, y0);
  const uint64_t end = t.endByte(x0, w, y0, h);
  if (end > kMemBytes)
    fail("GS: %s=0x%016llx: %ux%u at (%u,%u) in %s reaches byte 0x%llx, past local memory", what, (ull)value, w, h,
         x0, y0, psmName(t.psm()), (ull)end);
}

// Stores n transfer pixels into row y from column x on, their data from
// element k of src on.
using TransferRow = void (*)(uint8_t* bytes, const AddressTable& t, uint32_t x, uint32_t y, uint32_t n,
                             const uint8_t* src, uint64_t k);

// One call's worth of IMAGE data as it is stored: pixels from column
// x0 + dx of row y on, wrapping at the rectangle's width w; a pixel begun by
// the call before is completed in first.
struct ImageRun {
  TransferRow store;
  AddressTable table;
  uint32_t x0, w, dx, y;
  uint64_t pixels;
  bool carried;
  uint8_t first[4];
};

// The run's pixels into local memory, the data after the carried pixel from
// in; its rows were checked inside local memory.
void storeImage(uint8_t* bytes, const ImageRun& r, const uint8_t* in) {
  uint32_t dx = r.dx, y = r.y;
  const uint64_t carried = r.carried ? 1 : 0;
  for (uint64_t done = 0; done < r.pixels;) {
    uint32_t n = r.w - dx;
    if (n > r.pixels - done) n = uint32_t(r.pixels - done);
    uint32_t from = 0;
    if (done == 0 && carried) {
      r.store(bytes, r.table, r.x0 + dx, y, 1, r.first, 0);
      from = 1;
    }
    if (n > from) r.store(bytes, r.table, r.x0 + dx + from, y, n - from, in, done + from - carried);
    done += n;
    dx += n;
    if (dx == r.w) {
      dx = 0;
      ++y;
    }
  }
}

}  // namespace

Picture::~Picture() { std::free(rgb_); }

void Picture::resize(uint32_t width, uint32_t height) {
  std::free(rgb_);
  width_ = width;
  height_ = height;
  rgb_ = static_cast<uint8_t*>(std::calloc(size_t(width) * height * 3 + 1, 1));
  if (!rgb_) {
    char what[48];
    std::snprintf(what, sizeof what, "a %ux%u picture", width, height);
    hostmem::outOfMemory(what);
  }
}

// The bytes a drawing state writes and reads, by its registers.
struct Gs::Regions {
  uint64_t key[DrawState::kStateKeyWords];
  bool valid = false;
  Region writes[2], reads[7];  // two buffers, seven texture levels
  size_t nWrites = 0, nReads = 0;
};

// Bytes appended with a copy each and kept for reuse (a vector of bytes
// would set each one first).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { std::free(data_); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  void append(const uint8_t* from, size_t n) {
    if (size_ + n > capacity_) {
      capacity_ = std::max(size_ + n, 2 * capacity_);
      uint8_t* const grown = static_cast<uint8_t*>(hostmem::take(capacity_));
      if (size_) std::memcpy(grown, data_, size_);
      std::free(data_);
      data_ = grown;
    }
    std::memcpy(data_ + size_, from, n);
    size_ += n;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// Threads drawing batches of primitives. Rows are cut into stripes of
// kStripe, and stripe s belongs to group s % kGroups. Each group draws the
// batches in order, one thread at a time: whichever worker takes it, or the
// caller while it waits for the workers, so that no thread idles while
// another has rows to draw, and a group's rows are written by one thread at
// a time in the primitives' order. A batch marked as a fence starts only
// once every batch before it is drawn by every group (a state reading rows
// that other groups draw); queued IMAGE data ends its batch, is stored once
// the batch is drawn, and the next batch is a fence unless what follows
// reads the upload from a copy.
class Gs::Bands : public hostmem::Object {
 public:
  static constexpr int32_t kStripe = 32;
  static constexpr unsigned kGroups = 8;
  // Primitives per batch: the workers wake once per batch, not per primitive.
  static constexpr size_t kBatch = 1024;
  // Fewer when every worker is idle, so that they start sooner.
  static constexpr size_t kEarlyBatch = 64;
  static constexpr size_t kInFlight = 8;
  // How long a thread with nothing to draw looks for work before it sleeps
  // (when the threads have processors of their own).
  static constexpr auto kSpin = std::chrono::microseconds(30);

  Bands(Gs& gs, unsigned count) : gs_(gs), count_(count), workers_(count) {
    // With no more processors than workers, each worker keeps to one of
    // them: left to the host, a batch's wake-ups often queue two workers on
    // one processor while the other has none. With more, the host spreads
    // them (other programs may hold any of them). Kept to processors they
    // share with the caller, they do not spin: a thread spinning there keeps
    // the one it waits for from running.
    int cpus[CPU_SETSIZE];
    int n = 0;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && unsigned(CPU_COUNT(&allowed)) <= count)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus[n++] = c;
    spin_ = n == 0;
    // Every batch that can exist at once (those in flight and the one
    // filled): a worker hands a drawn one back without asking for memory.
    spare_.reserve(kInFlight + 1);
    for (unsigned i = 0; i < count; ++i) {
      workers_[i].bands = this;
      workers_[i].index = i;
      workers_[i].thread = hostmem::startThread(
          [](void* w) -> void* {
            static_cast<Worker*>(w)->bands->work(static_cast<Worker*>(w)->index);
            return nullptr;
          },
          &workers_[i]);
      char name[24];
      std::snprintf(name, sizeof name, "gs band %u", i);
      pthread_setname_np(workers_[i].thread, name);
      if (n) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[i % unsigned(n)], &one);
        pthread_setaffinity_np(workers_[i].thread, sizeof one, &one);
      }
    }
  }
  ~Bands() {
    finish();
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
      changed();
    }
    wake_.notify_all();
    for (Worker& w : workers_) pthread_join(w.thread, nullptr);
  }

  // A primitive of vertices a, b, c touching rows y0-y1, drawn with ds
  // (whose state count is version), with the CLUT clut as loaded the
  // clutVersion-th time; levels whose entry of blocks is not 0 are read
  // from that block on.
  void add(Shape shape, int32_t y0, int32_t y1, const Vertex& a, const Vertex& b1, const Vertex& c, const DrawState& ds,
           uint64_t version, const uint32_t* clut, uint64_t clutVersion, const uint32_t* blocks) {
    if (filling_ && filling_->fenceAfter) fence();
    Batch& b = filling();
    // The same registers may load another table (TEX0 written again).
    const bool indexed = ds.textured && (ds.tpsm == PSMT8 || ds.tpsm == PSMT4);
    if (b.states.empty() || b.version != version || (indexed && b.clutVersion != clutVersion)) {
      if (indexed && (b.cluts.empty() || b.clutVersion != clutVersion)) {
        b.cluts.emplace_back();
        std::memcpy(b.cluts.back().data(), clut, sizeof(uint32_t) * 256);
        b.clutVersion = clutVersion;
      }
      b.states.push_back(ds);
      if (blocks)
        for (size_t i = 0; i < kLevels; ++i)
          if (blocks[i]) {
            AddressTable& t = b.states.back().levels[i].table;
            t.set(t.psm(), blocks[i], t.bw());
          }
      b.stateCluts.push_back(b.cluts.empty() ? 0 : uint32_t(b.cluts.size() - 1));
      b.version = version;
    }
    // Made in place: a copy of a command just stored would wait for its
    // stores.
    const uint32_t index = uint32_t(b.commands.size());
    b.commands.emplace_back(shape, uint32_t(b.states.size() - 1), y0, y1, a, b1, c);
    const uint32_t groups = groupsOf(y0, y1);
    b.groups |= groups;
    for (uint32_t m = groups; m; m &= m - 1) b.ofGroup[__builtin_ctz(m)].push_back(index);
    if (b.commands.size() >= kBatch ||
        (b.commands.size() >= kEarlyBatch && idle_.load(std::memory_order_relaxed) == count_))
      submit();
  }

  // IMAGE data stored once what is batched before it is drawn: the run,
  // and its bytes after the carried pixel; with fenceAfter, what is
  // batched after it starts once it is stored.
  void addImage(const ImageRun& run, const uint8_t* data, size_t bytes, bool fenceAfter) {
    Batch& b = filling();
    b.fenceAfter |= fenceAfter;
    b.images.push_back({run, b.imageBytes.size(), 0, 0, 0});
    b.imageBytes.append(data, bytes);
  }

  // The same for an upload that stores every byte of lo..hi-1 and is held
  // whole in a copy from byte from on: stored as one copy of those bytes.
  void addCopiedImage(uint64_t lo, uint64_t hi, uint64_t from) {
    Batch& b = filling();
    b.images.push_back({ImageRun{}, 0, from, lo, hi});
  }

  // What is batched from now on starts once everything before it is drawn.
  void fence() {
    ++fences_;
    if (filling_ && (!filling_->commands.empty() || !filling_->images.empty())) submit();
    filling().fence = true;
  }

  Regions noted;  // of the last state noted
  uint64_t fences() const { return fences_; }

  // The sequence number of the batch being filled, and the count of the
  // batches drawn by every group (all those before that number).
  uint64_t fillingSeq() const { return submitted_; }
  uint64_t retired() const { return retired_.load(std::memory_order_acquire); }

  // Hands over what is batched and draws with the workers until all of it
  // is drawn.
  void finish() {
    if (filling_ && (!filling_->commands.empty() || !filling_->images.empty())) submit();
    // Nothing in flight (the usual case between image transfers): no lock.
    if (retired_.load(std::memory_order_acquire) == submitted_) return;
    std::unique_lock<std::mutex> hold(lock_);
    helpUntil(hold, [this] { return retired_.load(std::memory_order_relaxed) == submitted_; });
  }

 private:
  struct Batch : hostmem::Object {
    hostmem::Vector<DrawState> states;
    hostmem::Vector<uint32_t> stateCluts;  // index in cluts of each state's table
    hostmem::Deque<std::array<uint32_t, 256>> cluts;
    uint64_t clutVersion = 0;
    hostmem::Vector<Command> commands;
    hostmem::Vector<uint32_t> ofGroup[kGroups];  // the commands with rows in each group's stripes
    struct Image {
      ImageRun run;
      size_t offset;  // of its data in imageBytes
      // Or, when from is not 0, bytes lo..hi-1 as they are from from on.
      uint64_t from, lo, hi;
    };
    hostmem::Vector<Image> images;  // stored after the commands
    ByteBuffer imageBytes;
    uint64_t version = 0;
    uint32_t groups = 0;  // bit g: group g has rows to draw
    bool fence = false;  // starts once every batch before it is drawn
    bool fenceAfter = false;  // the next batch is a fence
    unsigned left = 0;  // groups still to draw it, under lock_
    void clear() {
      states.clear();
      stateCluts.clear();
      cluts.clear();
      commands.clear();
      for (hostmem::Vector<uint32_t>& of : ofGroup) of.clear();
      images.clear();
      imageBytes.clear();
      groups = 0;
      fence = false;
      fenceAfter = false;
    }
  };

  // The groups whose stripes rows y0-y1 touch.
  static uint32_t groupsOf(int32_t y0, int32_t y1) {
    const int32_t s0 = y0 / kStripe, s1 = y1 / kStripe;
    if (s1 - s0 + 1 >= int32_t(kGroups)) return (1u << kGroups) - 1;
    uint32_t m = 0;
    for (int32_t s = s0; s <= s1; ++s) m |= 1u << (s % kGroups);
    return m;
  }

  Batch& filling() {
    if (!filling_) {
      {
        // Drawn batches are handed back into spare_.
        const std::lock_guard<std::mutex> hold(lock_);
        if (!spare_.empty()) {
          filling_ = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (!filling_) filling_.reset(new Batch);
    }
    return *filling_;
  }

  void submit() {
    std::unique_lock<std::mutex> hold(lock_);
    helpUntil(hold, [this] { return queue_.size() < kInFlight; });
    filling_->left = kGroups;
    queue_.push_back(std::move(filling_));
    ++submitted_;
    changed();
    const bool sleeping = sleepers_ != 0;
    hold.unlock();
    if (sleeping) wake_.notify_all();
  }

  Batch& batch(uint64_t seq) { return *queue_[size_t(seq - retired_.load(std::memory_order_relaxed))]; }

  // A group whose next batch may be drawn now, preferring the oldest batch
  // and then the group last drawn from; -1 if none. Groups with no rows in
  // their next batch pass it at once.
  int pick(std::unique_lock<std::mutex>& hold, unsigned last) {
    for (;;) {
      int best = -1;
      bool passed = false;
      for (unsigned k = 0; k < kGroups; ++k) {
        const unsigned g = (last + k) % kGroups;
        const uint64_t b = next_[g];
        if (busy_[g] || b >= submitted_) continue;
        Batch& bt = batch(b);
        if (bt.fence && retired_.load(std::memory_order_relaxed) != b) continue;
        if (!(bt.groups >> g & 1)) {
          drawn(g);
          passed = true;
          continue;
        }
        if (best < 0 || b < next_[unsigned(best)]) best = int(g);
      }
      if (best >= 0 || !passed) return best;
      retire(hold);
    }
  }

  // Group g has drawn its next batch.
  void drawn(unsigned g) {
    Batch& b = batch(next_[g]++);
    --b.left;
    changed();
  }

  // Batches every group has drawn are retired in order, their images
  // stored (the lock released meanwhile).
  void retire(std::unique_lock<std::mutex>& hold) {
    bool any = false;
    while (!retiring_ && !queue_.empty() && queue_.front()->left == 0) {
      Batch& b = *queue_.front();
      if (!b.images.empty()) {
        // The next batch is a fence: nothing draws until the images are in.
        retiring_ = true;
        hold.unlock();
        uint8_t* const bytes = gs_.mem_.bytes();
        for (const Batch::Image& im : b.images) {
          if (im.from)
            std::memcpy(bytes + im.lo, bytes + im.from, size_t(im.hi - im.lo));
          else
            storeImage(bytes, im.run, b.imageBytes.data() + im.offset);
        }
        hold.lock();
        retiring_ = false;
      }
      std::unique_ptr<Batch> old = std::move(queue_.front());
      queue_.pop_front();
      old->clear();
      spare_.push_back(std::move(old));
      retired_.fetch_add(1, std::memory_order_release);
      changed();
      any = true;
    }
    if (any && sleepers_) wake_.notify_all();
  }

  // Draws group g's next batch, the lock released meanwhile.
  void run(std::unique_lock<std::mutex>& hold, unsigned g, DrawState& local) {
    busy_[g] = true;
    Batch& b = batch(next_[g]);
    hold.unlock();
    draw(b, g, local);
    hold.lock();
    busy_[g] = false;
    drawn(g);
    retire(hold);
    if (sleepers_) wake_.notify_all();
  }

  // Draws groups until done() holds (the lock held), then returns with the
  // lock held; with nothing to draw, spins a while and then sleeps.
  template <class Done>
  void helpUntil(std::unique_lock<std::mutex>& hold, Done done) {
    while (!done()) {
      const int g = pick(hold, lastHelped_);
      if (g >= 0) {
        lastHelped_ = unsigned(g);
        run(hold, unsigned(g), callerLocal_);
        continue;
      }
      idle(hold, done);
    }
  }

  // Nothing to draw: spin while the state stays as it is, briefly, then
  // sleep until it changes.
  template <class Ready>
  void idle(std::unique_lock<std::mutex>& hold, Ready ready) {
    const uint64_t seen = changes_.load(std::memory_order_relaxed);
    hold.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    bool moved = false;
    while (spin_ && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 64; ++i) _mm_pause();
      if (changes_.load(std::memory_order_relaxed) != seen) {
        moved = true;
        break;
      }
    }
    hold.lock();
    if (moved || changes_.load(std::memory_order_relaxed) != seen || ready()) return;
    ++sleepers_;
    wake_.wait(hold, [&] { return changes_.load(std::memory_order_relaxed) != seen; });
    --sleepers_;
  }

  void changed() { changes_.fetch_add(1, std::memory_order_relaxed); }

  void work(unsigned index) {
    DrawState local;
    unsigned last = index % kGroups;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      const int g = pick(hold, last);
      if (g >= 0) {
        last = unsigned(g);
        run(hold, unsigned(g), local);
        continue;
      }
      if (stop_) return;
      idle_.fetch_add(1, std::memory_order_relaxed);
      idle(hold, [this] { return stop_; });
      idle_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void draw(const Batch& b, unsigned g, DrawState& local) {
    uint32_t current = ~0u;
    const int32_t n = int32_t(kGroups), w = int32_t(g);
    for (const uint32_t i : b.ofGroup[g]) {
      const Command& c = b.commands[i];
      int32_t s = c.y0 / kStripe;
      s += ((w - s % n) % n + n) % n;
      if (s * kStripe > c.y1) continue;
      if (c.state != current) {
        local = b.states[c.state];
        if (!b.cluts.empty()) local.clut = b.cluts[b.stateCluts[c.state]].data();
        current = c.state;
      }
      // The state's scissor narrowed to the stripe: attributes still step
      // from the scissor's first row, so each stripe draws exactly its rows.
      const DrawState& whole = b.states[c.state];
      for (; s * kStripe <= c.y1; s += n) {
        local.scy0 = std::max(whole.scy0, s * kStripe);
        local.scy1 = std::min(whole.scy1, s * kStripe + kStripe - 1);
        gs_.drawNow(local, c.shape, c.v);
      }
    }
  }

  Gs& gs_;
  const unsigned count_;
  bool spin_ = true;  // idle threads spin before sleeping
  struct Worker {
    Bands* bands;
    unsigned index;
    pthread_t thread;
  };
  hostmem::Vector<Worker> workers_;
  std::mutex lock_;
  std::condition_variable wake_;
  // Under lock_: the batches handed over and not yet retired, oldest first,
  // and each group's next batch.
  hostmem::Deque<std::unique_ptr<Batch>> queue_;
  uint64_t submitted_ = 0;  // written under lock_ by the caller only
  std::atomic<uint64_t> retired_{0};  // written under lock_
  uint64_t next_[kGroups] = {};
  bool busy_[kGroups] = {};
  bool retiring_ = false;
  unsigned sleepers_ = 0;
  bool stop_ = false;
  std::atomic<uint64_t> changes_{0};  // counts changes of the above
  std::atomic<unsigned> idle_{0};  // workers with nothing to draw
  // The caller's alone.
  uint64_t fences_ = 0;
  std::unique_ptr<Batch> filling_;
  DrawState callerLocal_;
  unsigned lastHelped_ = 0;
  hostmem::Vector<std::unique_ptr<Batch>> spare_;  // retired batches, under lock_
};

namespace {

unsigned defaultThreads() {
  unsigned n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = unsigned(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 4u);
}

unsigned threadsFromEnvironment() {
  const char* v = std::getenv("ZY_GS_THREADS");
  if (!v || !*v) return defaultThreads();
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end || n < 1 || n > 64) {
    std::fprintf(stderr, "ZY_GS_THREADS: not a thread count from 1 to 64: \"%s\"\n", v);
    return defaultThreads();
  }
  return unsigned(n);
}

}  // namespace

namespace {

// Keys of decoded texels, unique across models.
std::atomic<uint64_t> gTextureKeys{1};
uint64_t newTextureKey() { return gTextureKeys.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Gs::Gs()
    : texEpoch_(newTextureKey()), clutKey_(newTextureKey()), ds_(new DrawState), threads_(threadsFromEnvironment()) {
  mem_.clear();
}

void Gs::newTextureEpoch() {
  texEpoch_ = newTextureKey();
  textureRangeCount_ = 0;
}

bool Gs::meetsTextures(uint64_t lo, uint64_t hi) const {
  for (size_t i = 0; i < textureRangeCount_; ++i)
    if (lo < textureRanges_[i][1] && textureRanges_[i][0] < hi) return true;
  return false;
}

// The drawing state is about to draw: a new one that draws where a texture
// of the epoch was read from starts a new epoch (the primitives after it
// may read what it draws); a textured one takes the epoch's keys, its
// levels noted as read in the epoch.
void Gs::noteTextureUse(bool fresh) {
  DrawState& ds = *ds_;
  if (fresh && textureRangeCount_ != 0 && ds.scx0 <= ds.scx1 && ds.scy0 <= ds.scy1) {
    const uint32_t x0 = uint32_t(ds.scx0), y0 = uint32_t(ds.scy0);
    const uint32_t w = uint32_t(ds.scx1 - ds.scx0 + 1), h = uint32_t(ds.scy1 - ds.scy0 + 1);
    bool meets = meetsTextures(ds.frameTable.base(), ds.frameTable.endByte(x0, w, y0, h));
    if (!ds.zmsk) meets = meets || meetsTextures(ds.zTable.base(), ds.zTable.endByte(x0, w, y0, h));
    if (meets) newTextureEpoch();
  }
  if (!ds.textured) return;
  ds.texEpoch = texEpoch_;
  ds.clutKey = ds.tpsm == PSMT8 || ds.tpsm == PSMT4 ? clutKey_ : 0;
  const uint32_t levels = ds.mmin >= 2 ? ds.mxl + 1 : 1;
  for (uint32_t i = 0; i < levels; ++i) {
    const TextureLevel& lv = ds.levels[i];
    const uint64_t lo = lv.table.psm() == PSMT4 ? lv.table.base() >> 1 : lv.table.base();
    const uint64_t hi = lv.table.endByte(0, lv.width, 0, lv.height);
    bool known = false;
    for (size_t k = 0; k < textureRangeCount_ && !known; ++k)
      known = textureRanges_[k][0] <= lo && hi <= textureRanges_[k][1];
    if (known) continue;
    if (textureRangeCount_ == kTextureRanges) {
      // Full: every range so far as one.
      for (size_t k = 1; k < kTextureRanges; ++k) {
        textureRanges_[0][0] = std::min(textureRanges_[0][0], textureRanges_[k][0]);
        textureRanges_[0][1] = std::max(textureRanges_[0][1], textureRanges_[k][1]);
      }
      textureRangeCount_ = 1;
    }
    textureRanges_[textureRangeCount_][0] = lo;
    textureRanges_[textureRangeCount_][1] = hi;
    ++textureRangeCount_;
  }
}

Gs::~Gs() {
  bands_.reset();
  std::free(readData_);
  delete ds_;
}

void Gs::setThreads(unsigned n) {
  bands_.reset();
  forgetPending();
  threads_ = n < 1 ? 1 : n;
}

void Gs::keepRegion(hostmem::Vector<Region>& into, const Region& r) {
  for (const Region& k : into)
    if (k.lo == r.lo && k.hi == r.hi && k.psm == r.psm && k.bw == r.bw && k.base == r.base) return;
  into.push_back(r);
}

// A region drawn to (write) or read by what the bands hold now, until they
// have drawn the batch being filled.
void Gs::keepEarlier(const Region& r, bool write) {
  const uint64_t until = bands_->fillingSeq() + 1;
  for (auto k = earlier_.rbegin(); k != earlier_.rend() && k->until == until; ++k)
    if (k->write == write && k->r.lo == r.lo && k->r.hi == r.hi) return;
  earlier_.push_back({r, write, until});
}

// Whether r meets a region of the earlier ones (only those written with
// writesOnly) that the bands may still be drawing; those drawn are
// forgotten.
bool Gs::meetsEarlier(const Region& r, bool writesOnly) const {
  const uint64_t retired = bands_ ? bands_->retired() : ~uint64_t(0);
  while (!earlier_.empty() && earlier_.front().until <= retired) earlier_.pop_front();
  for (const Earlier& e : earlier_)
    if ((e.write || !writesOnly) && r.lo < e.r.hi && e.r.lo < r.hi) return true;
  return false;
}

// Nothing is pending any more.
void Gs::forgetPending() const {
  pendingReads_.clear();
  pendingWrites_.clear();
  earlier_.clear();
  queueImage_ = false;
  firstCopy_ += copies_.size();
  copies_.clear();
  baseCopy_ = 0;
  copying_ = false;
  ++pendingChanges_;
  notedVersion_ = ~uint64_t(0);
}

// What comes after this starts once everything before it is drawn (the
// bands make sure of it): the regions noted so far no longer order the
// bands, but are still drawn to and read meanwhile.
void Gs::orderPending() {
  for (const Region& r : pendingReads_) keepEarlier(r, false);
  for (const Region& r : pendingWrites_) keepEarlier(r, true);
  pendingReads_.clear();
  pendingWrites_.clear();
  ++pendingChanges_;
  notedVersion_ = ~uint64_t(0);
}

uint64_t Gs::fences() const { return bands_ ? bands_->fences() : 0; }

void Gs::finishDrawing() const {
  if (!bands_) return;
  bands_->finish();
  forgetPending();
}

void Gs::writeRegister(uint32_t address, uint64_t v) {
  switch (address) {
    case PRIM:
      prim_ = v;
      queued_ = 0;
      ds_->valid = false;
      return;
    case RGBAQ: rgbaq_ = v; return;
    case ST: st_ = v; return;
    case FOG: fog_ = v; return;
    case XYZ2: kick(v, false); return;
    case XYZF2: kick(v, true); return;
    case NOP: return;
    case TEXFLUSH: return;  // the model has no texture cache
    case FINISH: csr_ |= kCsrFinish; return;  // drawing is already complete
    default: break;
  }
  ds_->valid = false;
  switch (address) {
    case TEX0_1:
    case TEX0_2:
      ctx_[address - TEX0_1].tex0 = v;
      loadClut(v);
      return;
    case CLAMP_1:
    case CLAMP_2: ctx_[address - CLAMP_1].clamp = v; return;
    case TEX1_1:
    case TEX1_2: ctx_[address - TEX1_1].tex1 = v; return;
    case XYOFFSET_1:
    case XYOFFSET_2: ctx_[address - XYOFFSET_1].xyoffset = v; return;
    case PRMODECONT: prmodecont_ = v; return;
    case PRMODE: prmode_ = v; return;
    case MIPTBP1_1:
    case MIPTBP1_2: ctx_[address - MIPTBP1_1].miptbp1 = v; return;
    case MIPTBP2_1:
    case MIPTBP2_2: ctx_[address - MIPTBP2_1].miptbp2 = v; return;
    case TEXA: texa_ = v; return;
    case FOGCOL: fogcol_ = v; return;
    case SCISSOR_1:
    case SCISSOR_2: ctx_[address - SCISSOR_1].scissor = v; return;
    case ALPHA_1:
    case ALPHA_2: ctx_[address - ALPHA_1].alpha = v; return;
    case DIMX: dimx_ = v; return;
    case DTHE: dthe_ = v; return;
    case COLCLAMP: colclamp_ = v; return;
    case TEST_1:
    case TEST_2: ctx_[address - TEST_1].test = v; return;
    case PABE: pabe_ = v; return;
    case FRAME_1:
    case FRAME_2: ctx_[address - FRAME_1].frame = v; return;
    case ZBUF_1:
    case ZBUF_2: ctx_[address - ZBUF_1].zbuf = v; return;
    case BITBLTBUF: bitbltbuf_ = v; return;
    case TRXPOS: trxpos_ = v; return;
    case TRXREG: trxreg_ = v; return;
    case TRXDIR: startTransfer(v); return;
    case SCANMSK:
    case FBA_1:
    case FBA_2:
      // Zero is the behaviour the model has; anything else is not modelled.
      if (v == 0) return;
      break;
    default: break;
  }
  fail("GS: unsupported register write: address 0x%02x value 0x%016llx", address, (ull)v);
}

void Gs::kick(uint64_t xyz, bool withFog) {
  const uint64_t attr = primAttributes();
  const Context& c = ctx_[bits(attr, 9, 1)];
  const uint32_t type = uint32_t(prim_ & 7);
  if (type == 0 || type == 7) fail("GS: unsupported primitive PRIM=0x%016llx", (ull)prim_);
  // Into the queue, after the vertices held (fewer than three).
  Vertex& v = queue_[queued_];
  const int32_t x = int32_t(bits(xyz, 0, 16)) - int32_t(bits(c.xyoffset, 0, 16));
  const int32_t y = int32_t(bits(xyz, 16, 16)) - int32_t(bits(c.xyoffset, 32, 16));
  const uint32_t z = withFog ? uint32_t(bits(xyz, 32, 24)) : uint32_t(xyz >> 32);
  const int32_t f = withFog ? int32_t(xyz >> 56) : int32_t(fog_ >> 56);
  const __m128i zero = _mm_setzero_si128();
  _mm_store_si128(reinterpret_cast<__m128i*>(&v.x), _mm_setr_epi32(x, y, int32_t(z), f));
  // RGBA's bytes, each widened to 32 bits.
  _mm_store_si128(reinterpret_cast<__m128i*>(&v.r),
                  _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(uint32_t(rgbaq_))), zero), zero));
  // S and T as written, then Q.
  _mm_store_si128(reinterpret_cast<__m128i*>(&v.s), _mm_set_epi64x(int64_t(rgbaq_ >> 32), int64_t(st_)));

  if ((!ds_->valid || ds_->attr != attr) && prepare(*ds_, attr)) {
    ++stateVersion_;
    noteTextureUse(true);
  } else if (ds_->textured && (ds_->texEpoch != texEpoch_ || (ds_->clutKey != 0 && ds_->clutKey != clutKey_))) {
    // The same registers, but texels decoded before may be out of date.
    noteTextureUse(false);
    ++stateVersion_;
  }
  switch (type) {
    case 1:  // line
    case 6:  // sprite
      if (++queued_ == 2) {
        draw(type == 1 ? kLine : kSprite, queue_);
        queued_ = 0;
      }
      break;
    case 2:  // line strip
      if (queued_ == 1) {
        draw(kLine, queue_);
        queue_[0] = queue_[1];
      }
      queued_ = 1;
      break;
    case 3:  // triangle
      if (++queued_ == 3) {
        draw(kTriangle, queue_);
        queued_ = 0;
      }
      break;
    case 4:  // triangle strip
      if (queued_ < 2) {
        ++queued_;
      } else {
        draw(kTriangle, queue_);
        queue_[0] = queue_[1];
        queue_[1] = queue_[2];
      }
      break;
    case 5:  // triangle fan
      if (queued_ < 2) {
        ++queued_;
      } else {
        draw(kTriangle, queue_);
        queue_[1] = queue_[2];
      }
      break;
    default: break;
  }
}

void Gs::drawNow(DrawState& ds, Shape shape, const Vertex* v) {
  switch (shape) {
    case kLine: drawLine(ds, v[0], v[1]); break;
    case kSprite: drawSprite(ds, v[0], v[1]); break;
    case kTriangle: drawTriangle(ds, v[0], v[1], v[2]); break;
  }
}

namespace {

int32_t ceilPixel(int32_t v) { return (v + 15) >> 4; }

}  // namespace

void Gs::draw(Shape shape, const Vertex* v) {
  if (threads_ <= 1) {
    drawNow(*ds_, shape, v);
    return;
  }
  if (notedVersion_ != stateVersion_) noteState();
  if (serial_) {
    drawNow(*ds_, shape, v);
    return;
  }
  const Vertex& last = v[shape == kTriangle ? 2 : 1];
  // Rows the primitive may touch, as the drawing routines round them.
  const int32_t lo = std::min({v[0].y, v[1].y, last.y}), hi = std::max({v[0].y, v[1].y, last.y});
  int32_t y0 = ceilPixel(lo), y1 = hi >> 4;  // a triangle's
  if (shape == kLine) {
    y0 = lo >> 4;
    y1 = (hi >> 4) + 1;
  } else if (shape == kSprite) {
    y1 = ceilPixel(hi) - 1;
  }
  y0 = std::max(y0, ds_->scy0);
  y1 = std::min(y1, ds_->scy1);
  if (y0 > y1) return;
  if (ds_->textured) noteReads(shape, v[0], v[1], last);
  bands_->add(shape, y0, y1, v[0], v[1], last, *ds_, stateVersion_, clut_, clutVersion_,
              readsCopies_ ? levelBlock_ : nullptr);
  if (readsCopies_)
    for (const uint64_t n : levelCopy_)
      if (n) copies_[size_t(n - 1 - firstCopy_)].lastUse = bands_->fillingSeq();
}

// The bytes state ds writes (frame, and depth when used, over the scissor
// rectangle) and reads (its texture levels).
void Gs::noteRegions(const DrawState& ds, Regions& rg) {
  std::memcpy(rg.key, ds.key, sizeof rg.key);
  rg.valid = true;
  Region* const writes = rg.writes;
  Region* const reads = rg.reads;
  size_t nWrites = 0, nReads = 0;
  if (ds.scx0 <= ds.scx1 && ds.scy0 <= ds.scy1) {
    const uint32_t w = uint32_t(ds.scx1 - ds.scx0 + 1), h = uint32_t(ds.scy1 - ds.scy0 + 1);
    auto buffer = [&](const AddressTable& t) {
      const uint32_t x0 = uint32_t(ds.scx0), y0 = uint32_t(ds.scy0);
      writes[nWrites++] = {t.minUnit(x0, w, y0, h), t.endByte(x0, w, y0, h), t.psm(), t.bw(), t.base()};
    };
    buffer(ds.frameTable);
    if (ds.zRead || !ds.zmsk) buffer(ds.zTable);
  }
  if (ds.textured) {
    const uint32_t levels = ds.mmin >= 2 ? ds.mxl + 1 : 1;
    for (uint32_t i = 0; i < levels; ++i) {
      const TextureLevel& lv = ds.levels[i];
      const uint64_t lo = lv.table.psm() == PSMT4 ? lv.table.base() >> 1 : lv.table.base();
      reads[nReads++] = {lo, lv.table.endByte(0, lv.width, 0, lv.height), 0, 0, 0};
    }
  }
  rg.nWrites = nWrites;
  rg.nReads = nReads;
}

// A new drawing state for the bands: what it reads and writes against what
// the primitives not yet drawn write and read. A texture that pending
// primitives draw into, or a buffer that they read as a texture, waits for
// them; so does a buffer that aliases one of theirs under another mapping
// (its pixels could fall in other bands). A state that reads what it
// writes is drawn on this thread in order.
void Gs::noteState() {
  if (!bands_) bands_.reset(new Bands(*this, threads_));
  const DrawState& ds = *ds_;
  // The regions come from the registers alone; the same registers are
  // usually noted again (every PRIM write).
  Regions& rg = bands_->noted;
  if (!rg.valid || std::memcmp(rg.key, ds.key, sizeof rg.key) != 0) noteRegions(ds, rg);
  const Region* const writes = rg.writes;
  const Region* const reads = rg.reads;
  const size_t nWrites = rg.nWrites, nReads = rg.nReads;
  auto overlaps = [](const Region& x, const Region& y) { return x.lo < y.hi && y.lo < x.hi; };
  auto aliases = [&](const Region& x, const Region& y) {
    return overlaps(x, y) && (x.psm != y.psm || x.bw != y.bw || x.base != y.base);
  };
  // Levels read from copies of uploads meet nothing in local memory.
  uint64_t copyOf[kLevels] = {};
  for (size_t i = 0; i < nReads; ++i) copyOf[i] = copyFor(reads[i]);
  // What each primitive reads is checked as it is handed over (noteReads).
  bool self = false, wait = false;
  for (size_t i = 0; i < nReads; ++i)
    for (size_t j = 0; j < nWrites; ++j) self |= overlaps(reads[i], writes[j]);
  for (size_t i = 0; i < nWrites; ++i) {
    for (size_t j = i + 1; j < nWrites; ++j) self |= aliases(writes[i], writes[j]);
    for (const Region& r : pendingReads_) wait |= overlaps(writes[i], r);
    for (const Region& w : pendingWrites_) wait |= aliases(writes[i], w);
    // What is read from a copy from now on is drawn here.
    for (Copy& c : copies_)
      if (overlaps(writes[i], {c.lo, c.hi, 0, 0, 0})) c.live = false;
  }
  serial_ = self;
  if (self) std::fill(std::begin(copyOf), std::end(copyOf), uint64_t(0));
  // Another choice of copies is another state for the bands.
  if (!std::equal(std::begin(copyOf), std::end(copyOf), std::begin(levelCopy_))) {
    readsCopies_ = false;
    for (size_t i = 0; i < kLevels; ++i) {
      levelCopy_[i] = copyOf[i];
      levelBlock_[i] = 0;
      if (!copyOf[i]) continue;
      const Copy& c = copies_[size_t(copyOf[i] - 1 - firstCopy_)];
      levelBlock_[i] = uint32_t((kMemBytes + c.at + (reads[i].lo - c.lo)) / kBlockBytes);
      readsCopies_ = true;
    }
    ++stateVersion_;
  }
  if (self) {
    finishDrawing();
  } else if (wait) {
    bands_->fence();
    orderPending();
  }
  notedVersion_ = stateVersion_;
  for (size_t i = 0; i < kLevels; ++i) {
    levelTexels_[i][0] = 1;
    levelTexels_[i][1] = 0;
    levelSlot_[i] = kNoSlot;
  }
  if (self) return;
  for (size_t i = 0; i < nWrites; ++i) keepRegion(pendingWrites_, writes[i]);
  ++pendingChanges_;
}

namespace {

// The texels along one axis of a level size texels long that coordinates
// lo..hi (1 the level's size) may sample: the bilinear pair about each (the
// nearest texel lies in it), one more either side for rounding, wrapped or
// clamped as the mode says. False: any of them.
bool texelRange(double lo, double hi, uint32_t size, uint32_t mode, int32_t& first, int32_t& last) {
  if (!(lo >= -1024.0 && hi <= 1024.0)) return false;
  const double a = std::floor(lo * size - 0.5) - 1, b = std::floor(hi * size - 0.5) + 2;
  if (mode == 0) {
    if (b - a + 1 >= size) return false;
    first = int32_t(a) & int32_t(size - 1);
    last = int32_t(b) & int32_t(size - 1);
    return first <= last;
  }
  first = int32_t(std::clamp(a, 0.0, double(size - 1)));
  last = int32_t(std::clamp(b, 0.0, double(size - 1)));
  return true;
}

// The texture coordinates a primitive's pixels take lie within [u0, u1] x
// [v0, v1]; false where that is not known. A sprite steps them linearly
// between its corners; over a triangle S/Q stays between its corners' values
// while Q keeps its sign, given room for the rounding of the steps.
bool coordinateBounds(bool sprite, const float (*stq)[3], double& u0, double& u1, double& v0, double& v1) {
  double qmin = INFINITY, qmax = 0;
  u0 = v0 = INFINITY;
  u1 = v1 = -INFINITY;
  for (int i = 0; i < (sprite ? 2 : 3); ++i) {
    const double q = stq[i][2], u = stq[i][0] / q, v = stq[i][1] / q;
    if (!(std::isfinite(u) && std::isfinite(v)) || (q < 0) != (stq[0][2] < 0)) return false;
    qmin = std::min(qmin, std::fabs(q));
    qmax = std::max(qmax, std::fabs(q));
    u0 = std::min(u0, u);
    u1 = std::max(u1, u);
    v0 = std::min(v0, v);
    v1 = std::max(v1, v);
  }
  if (sprite) return true;
  if (!(qmin > 0 && qmax <= 16 * qmin)) return false;
  const double room = qmax / qmin / 4096.0;
  const double du = room * (1 + std::max(-u0, u1)), dv = room * (1 + std::max(-v0, v1));
  u0 -= du;
  u1 += du;
  v0 -= dv;
  v1 += dv;
  return true;
}

}  // namespace

// The bytes the primitive of vertices a, b, c reads of each texture level
// not read from a copy, narrowed to the texels its coordinates reach,
// against what the pending primitives write: where they meet, the
// primitive waits for them. A sprite
// reads the columns it samples, unless it mixes two levels or reads its rows
// whole; triangles read their rows whole.
void Gs::noteReads(Shape shape, const Vertex& a, const Vertex& b, const Vertex& c) {
  const DrawState& ds = *ds_;
  const Regions& rg = bands_->noted;
  const bool sprite = shape == kSprite;
  double u0 = 0, u1 = 0, v0 = 0, v1 = 0;
  bool bounded = false;
  if (shape != kLine) {
    const float stq[3][3] = {{a.s, a.t, a.q}, {b.s, b.t, b.q}, {c.s, c.t, c.q}};
    bounded = coordinateBounds(sprite, stq, u0, u1, v0, v1);
  }
  const bool mixes = ds.mxl > 0 && (ds.mmin == 3 || ds.mmin == 5);
  bool grew[kLevels] = {}, any = false, meets = false;
  for (size_t i = 0; i < rg.nReads; ++i) {
    if (levelCopy_[i]) continue;
    const TextureLevel& lv = ds.levels[i];
    int32_t t[4] = {0, int32_t(lv.width) - 1, 0, int32_t(lv.height) - 1};
    int32_t a, b;
    if (bounded && texelRange(v0, v1, lv.height, ds.wmt, a, b)) {
      t[2] = a;
      t[3] = b;
    }
    if (bounded && sprite && !mixes && texelRange(u0, u1, lv.width, ds.wms, a, b) &&
        !walkReadsWholeRows(lv.width, b - a + 1)) {
      t[0] = a;
      t[1] = b;
    }
    int32_t* const have = levelTexels_[i];
    if (have[0] <= have[1]) {
      if (have[0] <= t[0] && t[1] <= have[1] && have[2] <= t[2] && t[3] <= have[3]) continue;
      t[0] = std::min(t[0], have[0]);
      t[1] = std::max(t[1], have[1]);
      t[2] = std::min(t[2], have[2]);
      t[3] = std::max(t[3], have[3]);
    }
    std::copy(t, t + 4, have);
    const uint32_t w = uint32_t(t[1] - t[0] + 1), h = uint32_t(t[3] - t[2] + 1);
    uint64_t lo = lv.table.minUnit(uint32_t(t[0]), w, uint32_t(t[2]), h);
    if (lv.table.psm() == PSMT4) lo >>= 1;
    // Wide loads read a few bytes past a texel.
    const uint64_t hi = lv.table.endByte(uint32_t(t[0]), w, uint32_t(t[2]), h) + 8;
    Region& r = levelBytes_[i];
    r = {std::max(lo, rg.reads[i].lo), std::min(hi, rg.reads[i].hi), 0, 0, 0};
    for (const Region& p : pendingWrites_) meets |= r.lo < p.hi && p.lo < r.hi;
    grew[i] = any = true;
  }
  if (!any) return;
  if (meets) {
    bands_->fence();
    orderPending();
    // The state's writes are pending again, and what it reads from now on.
    int32_t texels[kLevels][4];
    std::memcpy(texels, levelTexels_, sizeof texels);
    noteState();
    std::memcpy(levelTexels_, texels, sizeof texels);
  }
  for (size_t i = 0; i < rg.nReads; ++i) {
    if (levelCopy_[i] || levelTexels_[i][0] > levelTexels_[i][1] || !(grew[i] || meets)) continue;
    const Region& r = levelBytes_[i];
    if (levelSlot_[i] == kNoSlot) {
      // The same bytes may be pending already (the state noted again); an
      // entry only grows, so it stays true of every read it holds.
      size_t k = 0;
      while (k < pendingReads_.size() && !(pendingReads_[k].lo == r.lo && pendingReads_[k].hi == r.hi)) ++k;
      if (k == pendingReads_.size()) pendingReads_.push_back(r);
      levelSlot_[i] = k;
    }
    Region& kept = pendingReads_[levelSlot_[i]];
    kept.lo = std::min(kept.lo, r.lo);
    kept.hi = std::max(kept.hi, r.hi);
  }
  ++pendingChanges_;
}

uint64_t Gs::primAttributes() const {
  // Bits 3-10 of PRIM, or of PRMODE when PRMODECONT selects it.
  const uint64_t src = (prmodecont_ & 1) ? prim_ : prmode_;
  return src & 0x7F8;
}

void Gs::loadClut(uint64_t tex0) {
  const uint32_t psm = uint32_t(bits(tex0, 20, 6));
  const uint32_t cbp = uint32_t(bits(tex0, 37, 14));
  const uint32_t cld = uint32_t(bits(tex0, 61, 3));
  bool load = false;
  switch (cld) {
    case 0: break;
    case 1: load = true; break;
    case 2: load = true; cbp0_ = cbp; break;
    case 3: load = true; cbp1_ = cbp; break;
    case 4: load = cbp != cbp0_; cbp0_ = cbp; break;
    case 5: load = cbp != cbp1_; cbp1_ = cbp; break;
    default: fail("GS: unsupported CLUT load control in TEX0=0x%016llx", (ull)tex0);
  }
  if (!load || (psm != PSMT8 && psm != PSMT4)) return;
  if (bits(tex0, 51, 4) != PSMCT32 || bits(tex0, 55, 1) != 0)
    fail("GS: unsupported CLUT storage (CPSM %u, CSM %u) in TEX0=0x%016llx", unsigned(bits(tex0, 51, 4)),
         unsigned(bits(tex0, 55, 1)), (ull)tex0);
  AddressTable t;
  t.set(PSMCT32, cbp, 1);
  // Pending primitives keep the table they were given (a copy in their
  // batch); they are waited for only when they draw where it comes from, or
  // an upload queued with them stores there.
  const Region from = {t.base(), t.endByte(0, psm == PSMT8 ? 16 : 8, 0, psm == PSMT8 ? 16 : 2), 0, 0, 0};
  bool meets = meetsEarlier(from, true);
  for (const Region& w : pendingWrites_) meets |= from.lo < w.hi && w.lo < from.hi;
  if (meets) finishDrawing();
  ++clutVersion_;
  clutKey_ = newTextureKey();
  if (psm == PSMT8) {
    checkInside(t, "TEX0", tex0, 0, 16, 0, 16);
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t p = clutPosition(i);
      clut_[i] = mem_.read(PSMCT32, t.unit(p % 16, p / 16));
    }
  } else {
    checkInside(t, "TEX0", tex0, 0, 8, 0, 2);
    const uint32_t csa = uint32_t(bits(tex0, 56, 5));
    for (uint32_t i = 0; i < 16; ++i) clut_[(csa * 16 + i) & 255] = mem_.read(PSMCT32, t.unit(i % 8, i / 8));
  }
}

namespace {

// n transfer pixels into row y from column x on, their data from element k
// of src on: little-endian values of the mode's transfer size, or for PSMT4
// two a byte, low nibble first.
template <uint32_t Psm>
void storeTransferRow(uint8_t* bytes, const AddressTable& t, uint32_t x, uint32_t y, uint32_t n, const uint8_t* src,
                      uint64_t k) {
  const uint32_t* const col = t.columns() + x;
  const uint64_t row = t.base() + t.row(y);
  // A block's row of pixels is contiguous: whole ones are copied at once
  // (not 24-bit pixels, whose top bytes stay, nor 4-bit ones).
  constexpr uint32_t run = Psm == PSMCT32 ? 8 : (Psm == PSMCT16 || Psm == PSMT8 ? 16 : 0);
  constexpr uint32_t size = Psm == PSMCT32 ? 4 : (Psm == PSMCT16 ? 2 : 1);
  for (uint32_t i = 0; i < n; ++i, ++k) {
    const uint64_t unit = row + col[i];
    if (run && ((x + i) & (run - 1)) == 0 && i + run <= n) {
      std::memcpy(bytes + unit, src + size * k, run * size);
      i += run - 1;
      k += run - 1;
      continue;
    }
    switch (Psm) {
      case PSMCT32: std::memcpy(bytes + unit, src + 4 * k, 4); break;
      case PSMCT24: std::memcpy(bytes + unit, src + 3 * k, 3); break;
      case PSMCT16: std::memcpy(bytes + unit, src + 2 * k, 2); break;
      case PSMT8: bytes[unit] = src[k]; break;
      default: LocalMemory::writeAt(bytes, PSMT4, unit, (src[k >> 1] >> ((k & 1) * 4)) & 0xF); break;
    }
  }
}

// The storage routine of a mode: by the bytes a pixel moves.
TransferRow transferRowFor(uint32_t psm) {
  switch (psmGeometry(psm).transferBits) {
    case 32: return storeTransferRow<PSMCT32>;
    case 24: return storeTransferRow<PSMCT24>;
    case 16: return storeTransferRow<PSMCT16>;
    case 8: return storeTransferRow<PSMT8>;
    default: return storeTransferRow<PSMT4>;
  }
}

}  // namespace

void Gs::startTransfer(uint64_t trxdir) {
  const uint32_t xdir = uint32_t(trxdir & 3);
  // Host-to-local waits only for the primitives that touch its bytes.
  if (xdir != 0) finishDrawing();
  if (xdir == 3) {
    xfer_.active = false;
    return;
  }
  if (xfer_.active)
    fail("GS: TRXDIR=0x%016llx while a host-to-local transfer still expects %llu pixels", (ull)trxdir,
         (ull)(xfer_.total - xfer_.next));
  if (xdir == 2) fail("GS: unsupported local-to-local transfer, TRXDIR=0x%016llx", (ull)trxdir);
  const uint32_t w = uint32_t(bits(trxreg_, 0, 12)), h = uint32_t(bits(trxreg_, 32, 12));
  if (bits(trxpos_, 59, 2) != 0)
    fail("GS: unsupported transfer direction in TRXPOS=0x%016llx", (ull)trxpos_);
  if (w == 0 || h == 0) fail("GS: empty transfer, TRXREG=0x%016llx", (ull)trxreg_);
  const bool toLocal = xdir == 0;
  const uint32_t bp = uint32_t(bits(bitbltbuf_, toLocal ? 32 : 0, 14));
  const uint32_t bw = uint32_t(bits(bitbltbuf_, toLocal ? 48 : 16, 6));
  const uint32_t psm = uint32_t(bits(bitbltbuf_, toLocal ? 56 : 24, 6));
  const uint32_t x0 = uint32_t(bits(trxpos_, toLocal ? 32 : 0, 11));
  const uint32_t y0 = uint32_t(bits(trxpos_, toLocal ? 48 : 16, 11));
  if (!psmSupported(psm)) fail("GS: unsupported storage mode in BITBLTBUF=0x%016llx", (ull)bitbltbuf_);
  if (bw == 0) fail("GS: zero buffer width in BITBLTBUF=0x%016llx", (ull)bitbltbuf_);
  xferTable_.set(psm, bp, bw);
  checkInside(xferTable_, "BITBLTBUF", bitbltbuf_, x0, w, y0, h);

  if (toLocal) {
    xfer_.active = true;
    xfer_.psm = psm;
    xfer_.x0 = x0;
    xfer_.y0 = y0;
    xfer_.w = w;
    xfer_.h = h;
    xfer_.next = 0;
    xfer_.total = uint64_t(w) * h;
    xfer_.dx = 0;
    xfer_.y = y0;
    xfer_.store = transferRowFor(psm);
    xfer_.maxColumn = uint32_t(xferTable_.maxUnit(x0, w, y0, 1) - xferTable_.base() - xferTable_.row(y0));
    xfer_.carryLen = 0;
    const uint64_t lo = psm == PSMT4 ? xferTable_.base() >> 1 : xferTable_.base();
    xferTarget_ = {lo, xferTable_.endByte(x0, w, y0, h), psm, bw, xferTable_.base()};
    if (meetsTextures(xferTarget_.lo, xferTarget_.hi)) newTextureEpoch();
    // The copy holding the bytes the transfer stores over, if any: one
    // that covers only part of its range starts from them.
    baseCopy_ = copyFor(xferTarget_);
    // Copies of earlier uploads here are out of date.
    for (Copy& c : copies_)
      if (xferTarget_.lo < c.hi && c.lo < xferTarget_.hi) c.live = false;
    checkedChanges_ = pendingChanges_ - 1;
    queueImage_ = false;
    copying_ = false;
    return;
  }
  // Local to host: the whole rectangle is packed now and handed out by readBack.
  const uint64_t bytes = (uint64_t(w) * h * transferBits(psm) + 7) / 8;
  const uint64_t qwords = (bytes + 15) / 16;
  std::free(readData_);
  readData_ = static_cast<uint8_t*>(std::calloc(qwords * 16, 1));
  if (!readData_) {
    char what[48];
    std::snprintf(what, sizeof what, "a read-back of %llu bytes", (ull)bytes);
    hostmem::outOfMemory(what);
  }
  readCount_ = qwords;
  readPos_ = 0;
  const uint32_t tb = transferBits(psm);
  uint64_t n = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x, ++n) {
      const uint32_t v = mem_.read(psm, xferTable_.unit(x0 + x, y0 + y));
      if (tb == 4) {
        readData_[n >> 1] |= uint8_t(v << ((n & 1) * 4));
      } else {
        const uint32_t nb = tb / 8;
        for (uint32_t i = 0; i < nb; ++i) readData_[n * nb + i] = uint8_t(v >> (8 * i));
      }
    }
  }
}

// Image data lands at once unless primitives not yet drawn read or write
// where it lands, or uploads queued before it store there: then it is
// queued in order with them, and so is the rest of the transfer.
bool Gs::queueTransfer() {
  if (!bands_) return false;
  // Checked again only when the pending regions have changed.
  if (queueImage_ || checkedChanges_ == pendingChanges_) return queueImage_;
  const Region& to = xferTarget_;
  queueImage_ = meetsEarlier(to, false);
  for (const hostmem::Vector<Region>* pending : {&pendingReads_, &pendingWrites_})
    for (const Region& r : *pending) queueImage_ |= to.lo < r.hi && r.lo < to.hi;
  if (queueImage_ && startCopy()) {
    // The bands store it once what is batched before it is drawn; what
    // follows reads the copy, and anything else that meets it waits.
    keepEarlier(to, true);
    keepRegion(pendingWrites_, {to.lo, to.hi, kCopied, 0, 0});
    ++pendingChanges_;
  } else if (queueImage_) {
    // The bands store it once what is batched before it is drawn, and
    // start on what follows once it is stored.
    orderPending();
    keepEarlier(to, true);
  }
  checkedChanges_ = pendingChanges_;
  return queueImage_;
}

// The transfer begun is also stored in a copy, when the copies have room for
// it: at once when it covers every byte of its range; else over the bytes
// there before it, from the copy that holds them, or from local memory
// when nothing pending writes there.
bool Gs::startCopy() {
  const uint32_t tb = transferBits(xfer_.psm);
  const uint64_t stored = uint64_t(xfer_.w) * xfer_.h * tb;  // bits
  const Region& to = xferTarget_;
  if (xfer_.next != 0) return false;
  const bool whole = tb != 24 && stored % 8 == 0 && stored / 8 == to.hi - to.lo;
  if (!whole && !baseCopy_) {
    bool written = meetsEarlier(to, true);
    for (const Region& w : pendingWrites_) written |= to.lo < w.hi && w.lo < to.hi;
    if (written) return false;
  }
  const uint64_t size = (to.hi - to.lo + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  if (size > kCopyBytes / 4) return false;
  reclaimCopies();
  // The copies are kept in a ring, oldest first.
  uint64_t at = 0;
  if (!copies_.empty()) {
    const Copy& last = copies_.back();
    const uint64_t head = last.at + (last.hi - last.lo + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    const uint64_t tail = copies_.front().at;
    if (head > tail && head + size <= kCopyBytes)
      at = head;
    else if (head > tail && size <= tail)
      at = 0;
    else if (head <= tail && head + size <= tail)
      at = head;
    else
      return false;
  }
  if (!whole) {
    uint8_t* const bytes = mem_.bytes();
    const uint64_t from = baseCopy_ ? kMemBytes + copies_[size_t(baseCopy_ - 1 - firstCopy_)].at +
                                          (to.lo - copies_[size_t(baseCopy_ - 1 - firstCopy_)].lo)
                                    : to.lo;
    std::memcpy(bytes + kMemBytes + at, bytes + from, size_t(to.hi - to.lo));
  }
  const uint64_t seq = bands_->fillingSeq();
  copies_.push_back({to.lo, to.hi, at, seq, seq, false, true, whole});
  copying_ = true;
  // Decoded texels are kept by where they come from: the copies' bytes
  // change with the epoch.
  newTextureEpoch();
  return true;
}

// The copy whose bytes a state reading r from now on reads (its number + 1),
// or 0 when it reads local memory: the last upload that meets r, if it is
// copied whole, covers r and nothing wrote there since.
uint64_t Gs::copyFor(const Region& r) const {
  for (size_t i = copies_.size(); i-- > 0;) {
    const Copy& c = copies_[i];
    if (!(r.lo < c.hi && c.lo < r.hi)) continue;
    return c.live && c.complete && c.lo <= r.lo && r.hi <= c.hi ? firstCopy_ + i + 1 : 0;
  }
  return 0;
}

// Copies that no batch in the bands reads, nor the noted state, and whose
// upload is stored, are given up.
void Gs::reclaimCopies() const {
  const uint64_t retired = bands_->retired();
  while (!copies_.empty()) {
    const Copy& c = copies_.front();
    if (retired <= std::max(c.stored, c.lastUse)) return;
    for (const uint64_t n : levelCopy_)
      if (n == firstCopy_ + 1) return;
    if (baseCopy_ == firstCopy_ + 1) return;
    copies_.pop_front();
    ++firstCopy_;
  }
}

void Gs::writeImage(const void* qwords, size_t count) {
  if (count == 0) return;
  if (!xfer_.active)
    fail("GS: IMAGE data without a host-to-local transfer (BITBLTBUF=0x%016llx TRXREG=0x%016llx)", (ull)bitbltbuf_,
         (ull)trxreg_);
  const bool queue = queueTransfer();
  baseCopy_ = 0;  // only the first data can be copied
  // A state drawn since the transfer began may have read its bytes (and
  // kept them decoded): those after this call read them anew.
  if (meetsTextures(xferTarget_.lo, xferTarget_.hi)) newTextureEpoch();
  const uint8_t* src = static_cast<const uint8_t*>(qwords);
  const uint64_t avail = uint64_t(count) * 16;
  const uint32_t tb = transferBits(xfer_.psm);
  const uint32_t nb = tb / 8;  // 0 for PSMT4
  // A pixel begun by the last call is completed from this one's first bytes.
  uint8_t first[4] = {};
  uint64_t used = 0;
  if (xfer_.carryLen) {
    std::memcpy(first, xfer_.carry, xfer_.carryLen);
    used = nb - xfer_.carryLen;
    std::memcpy(first + xfer_.carryLen, src, size_t(used));
  }
  const uint64_t left = xfer_.total - xfer_.next;
  const uint64_t whole = avail - used;
  uint64_t pixels = (xfer_.carryLen ? 1 : 0) +
                    (tb == 4 ? 2 * avail : (nb == 4 ? whole / 4 : (nb == 2 ? whole / 2 : (nb == 1 ? whole : whole / 3))));
  if (pixels > left) pixels = left;
  // Bytes the pixels take from this call.
  const uint64_t taken = tb == 4 ? (pixels + 1) / 2 : (xfer_.carryLen ? used + (pixels - 1) * nb : pixels * nb);

  ImageRun run = {xfer_.store, xferTable_, xfer_.x0, xfer_.w, xfer_.dx, xfer_.y, pixels, xfer_.carryLen != 0, {}};
  std::memcpy(run.first, first, sizeof first);
  // The rectangle was checked when the transfer began; each row again.
  const uint32_t size = tb == 4 ? 1 : (tb == 24 ? 4 : nb);  // bytes stored a pixel
  const uint64_t rowsTouched = (uint64_t(xfer_.dx) + pixels + xfer_.w - 1) / xfer_.w;
  for (uint64_t r = 0; r < rowsTouched; ++r) {
    const uint32_t y = xfer_.y + uint32_t(r);
    const uint64_t end = xferTable_.base() + xfer_.maxColumn + xferTable_.row(y);
    if ((tb == 4 ? end >> 1 : end) + size > kMemBytes)
      fail("GS: transfer row %u past local memory (BITBLTBUF=0x%016llx)", y, (ull)bitbltbuf_);
  }
  if (queue && copying_) {
    Copy& c = copies_.back();
    ImageRun copy = run;
    copy.table.set(xfer_.psm, uint32_t((kMemBytes + c.at) / kBlockBytes), xferTable_.bw());
    storeImage(mem_.bytes(), copy, src + used);
    if (c.whole && xfer_.next == 0 && pixels == xfer_.total)
      bands_->addCopiedImage(c.lo, c.hi, kMemBytes + c.at);
    else
      bands_->addImage(run, src + used, size_t(taken - used), false);
    c.stored = bands_->fillingSeq();
  } else if (queue) {
    bands_->addImage(run, src + used, size_t(taken - used), true);
  } else {
    storeImage(mem_.bytes(), run, src + used);
  }
  const uint64_t at = uint64_t(xfer_.dx) + pixels;
  const uint32_t dx = uint32_t(at % xfer_.w), y = xfer_.y + uint32_t(at / xfer_.w);
  xfer_.next += pixels;
  xfer_.dx = dx;
  xfer_.y = y;
  if (xfer_.next == xfer_.total) {
    xfer_.active = false;  // the rest of this quadword is padding
    xfer_.carryLen = 0;
    if (copying_) {
      // The state drawing next may read the copy.
      copies_.back().complete = true;
      copying_ = false;
      notedVersion_ = ~uint64_t(0);
    }
    if (taken <= avail - 16)
      fail("GS: IMAGE data without a host-to-local transfer (BITBLTBUF=0x%016llx TRXREG=0x%016llx)", (ull)bitbltbuf_,
           (ull)trxreg_);
  } else {
    const uint64_t rest = avail - taken;
    xfer_.carryLen = uint8_t(rest);
    std::memcpy(xfer_.carry, src + taken, size_t(rest));
  }
}

size_t Gs::readBack(void* out, size_t maxQwords) {
  const size_t n = readBackPending() < maxQwords ? readBackPending() : maxQwords;
  if (n) std::memcpy(out, readData_ + readPos_ * 16, n * 16);
  readPos_ += n;
  return n;
}

namespace {

struct Circuit {
  bool on = false;
  AddressTable table;
  uint32_t psm = 0, dbx = 0, dby = 0, w = 0, h = 0, dx = 0, dy = 0, magh = 0;
  int32_t ox = 0, oy = 0;
};

void setupCircuit(Circuit& c, bool on, uint64_t dispfb, uint64_t display) {
  c.on = on;
  if (!on) return;
  c.psm = uint32_t(bits(dispfb, 15, 5));
  if (c.psm != PSMCT32 && c.psm != PSMCT24 && c.psm != PSMCT16 && c.psm != PSMCT16S)
    fail("GS: unsupported display storage mode in DISPFB=0x%016llx", (ull)dispfb);
  const uint32_t fbw = uint32_t(bits(dispfb, 9, 6));
  c.dbx = uint32_t(bits(dispfb, 32, 11));
  c.dby = uint32_t(bits(dispfb, 43, 11));
  c.dx = uint32_t(bits(display, 0, 12));
  c.dy = uint32_t(bits(display, 12, 11));
  c.magh = uint32_t(bits(display, 23, 4));
  const uint32_t magv = uint32_t(bits(display, 27, 2));
  c.w = (uint32_t(bits(display, 32, 12)) + 1) / (c.magh + 1);
  c.h = (uint32_t(bits(display, 44, 11)) + 1) / (magv + 1);
  if (fbw == 0 || c.w == 0 || c.h == 0)
    fail("GS: empty display, DISPFB=0x%016llx DISPLAY=0x%016llx", (ull)dispfb, (ull)display);
  c.table.set(c.psm, uint32_t(bits(dispfb, 0, 9)) * kBlocksPerPage, fbw);
  checkInside(c.table, "DISPFB", dispfb, c.dbx, c.w, c.dby, c.h);
}

// Columns [from, to) of a picture row in the background colour.
void fillBackground(uint8_t* out, uint32_t from, uint32_t to, const uint8_t* bg) {
  for (uint32_t x = from; x < to; ++x) std::memcpy(out + 3 * x, bg, 3);
}

// Row y of the picture as circuit c shows it, width pixels: bg outside the
// circuit's rectangle. The rectangle was checked inside local memory.
void circuitRow(const uint8_t* bytes, const Circuit& c, int32_t y, uint32_t width, const uint8_t* bg, uint8_t* out) {
  const int32_t cy = y - c.oy;
  uint32_t x0 = width, x1 = width;  // columns inside the circuit
  if (c.on && cy >= 0 && uint32_t(cy) < c.h) {
    x0 = std::min(width, uint32_t(std::max(c.ox, 0)));
    x1 = std::min(width, uint32_t(std::max<int64_t>(int64_t(c.ox) + c.w, 0)));
  }
  fillBackground(out, 0, x0, bg);
  if (x0 < x1) {
    const uint64_t row = c.table.base() + c.table.row(c.dby + uint32_t(cy));
    const uint32_t* col = c.table.columns() + (c.dbx + uint32_t(int32_t(x0) - c.ox));
    const bool sixteen = c.psm == PSMCT16 || c.psm == PSMCT16S;
    uint8_t* o = out + 3 * x0;
    for (uint32_t x = x0; x < x1; ++x, ++col, o += 3) {
      const uint32_t v = LocalMemory::readAt(bytes, c.psm, row + *col);
      if (sixteen) {
        o[0] = uint8_t((v & 31) << 3);
        o[1] = uint8_t(((v >> 5) & 31) << 3);
        o[2] = uint8_t(((v >> 10) & 31) << 3);
      } else {
        o[0] = uint8_t(v);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v >> 16);
      }
    }
  }
  fillBackground(out, std::max(x0, x1), width, bg);
}

}  // namespace

bool Gs::readOut(Picture& pic) const {
  finishDrawing();
  const uint64_t pmode = priv_.pmode;
  Circuit c[2];
  setupCircuit(c[0], pmode & 1, priv_.dispfb1, priv_.display1);
  setupCircuit(c[1], pmode & 2, priv_.dispfb2, priv_.display2);
  if (!c[0].on && !c[1].on) {
    pic.resize(0, 0);
    return false;
  }
  const bool both = c[0].on && c[1].on;
  if (both && !(pmode & 0x20)) fail("GS: unsupported merge (alpha from circuit 1), PMODE=0x%016llx", (ull)pmode);
  // Circuits are placed relative to each other by their display positions.
  uint32_t minDx = 0xFFFFFFFF, minDy = 0xFFFFFFFF;
  for (const Circuit& k : c) {
    if (!k.on) continue;
    minDx = k.dx < minDx ? k.dx : minDx;
    minDy = k.dy < minDy ? k.dy : minDy;
  }
  uint32_t width = 0, height = 0;
  for (Circuit& k : c) {
    if (!k.on) continue;
    k.ox = int32_t((k.dx - minDx) / (k.magh + 1));
    k.oy = int32_t(k.dy - minDy);
    width = uint32_t(k.ox) + k.w > width ? uint32_t(k.ox) + k.w : width;
    height = uint32_t(k.oy) + k.h > height ? uint32_t(k.oy) + k.h : height;
  }
  pic.resize(width, height);
  const uint8_t bg[3] = {uint8_t(priv_.bgcolor), uint8_t(priv_.bgcolor >> 8), uint8_t(priv_.bgcolor >> 16)};
  const uint32_t alp = uint32_t(bits(pmode, 8, 8));
  const bool slbg = pmode & 0x80;
  const uint8_t* bytes = mem_.bytes();
  hostmem::Vector<uint8_t> rows(both ? size_t(width) * 6 : 0);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* o = pic.rgb() + size_t(y) * width * 3;
    if (!both) {
      circuitRow(bytes, c[0].on ? c[0] : c[1], int32_t(y), width, bg, o);
      continue;
    }
    uint8_t* p1 = rows.data();
    uint8_t* p2 = p1 + size_t(width) * 3;
    circuitRow(bytes, c[0], int32_t(y), width, bg, p1);
    if (slbg)
      fillBackground(p2, 0, width, bg);
    else
      circuitRow(bytes, c[1], int32_t(y), width, bg, p2);
    for (size_t i = 0; i < size_t(width) * 3; ++i) o[i] = uint8_t((p1[i] * alp + p2[i] * (256 - alp)) >> 8);
  }
  return true;
}

}  // namespace gs
