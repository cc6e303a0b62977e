// Host model of the graphics synthesizer: general registers written as
// (address, 64-bit value) pairs, IMAGE data quadwords, local-to-host
// read-back, the privileged display registers and a display read-out.
//
// With one drawing thread, drawing happens at the vertex kick. With more,
// primitives are batched and drawn by worker threads (and by the caller
// while it waits for them), each group of horizontal bands of rows drawn by
// one thread at a time; whatever looks at local memory or the CSR
// (read-backs, the display read-out, memory(), csr()) first waits for the
// bands, and so do CLUT loads from bytes the pending primitives write. A
// primitive whose texels (those its coordinates reach) lie in bytes the
// pending primitives write, a state that draws over bytes they read, and an
// upload that meets bytes they read or write, are queued behind them: the
// bands draw or store them once everything before is drawn. So FINISH is complete
// whenever it can be observed, and the bytes do not depend on the thread
// count. Anything the model does not implement, and anything that would
// reach past local memory, is a loud failure naming the register values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "hw/gsmem.h"
#include "hw/hostmem.h"

namespace gs {

// General register addresses.
enum Reg : uint32_t {
  PRIM = 0x00, RGBAQ = 0x01, ST = 0x02, UV = 0x03, XYZF2 = 0x04, XYZ2 = 0x05,
  TEX0_1 = 0x06, TEX0_2 = 0x07, CLAMP_1 = 0x08, CLAMP_2 = 0x09, FOG = 0x0A,
  XYZF3 = 0x0C, XYZ3 = 0x0D, NOP = 0x0F,
  TEX1_1 = 0x14, TEX1_2 = 0x15, TEX2_1 = 0x16, TEX2_2 = 0x17,
  XYOFFSET_1 = 0x18, XYOFFSET_2 = 0x19, PRMODECONT = 0x1A, PRMODE = 0x1B,
  TEXCLUT = 0x1C, SCANMSK = 0x22,
  MIPTBP1_1 = 0x34, MIPTBP1_2 = 0x35, MIPTBP2_1 = 0x36, MIPTBP2_2 = 0x37,
  TEXA = 0x3B, FOGCOL = 0x3D, TEXFLUSH = 0x3F,
  SCISSOR_1 = 0x40, SCISSOR_2 = 0x41, ALPHA_1 = 0x42, ALPHA_2 = 0x43,
  DIMX = 0x44, DTHE = 0x45, COLCLAMP = 0x46, TEST_1 = 0x47, TEST_2 = 0x48,
  PABE = 0x49, FBA_1 = 0x4A, FBA_2 = 0x4B, FRAME_1 = 0x4C, FRAME_2 = 0x4D,
  ZBUF_1 = 0x4E, ZBUF_2 = 0x4F,
  BITBLTBUF = 0x50, TRXPOS = 0x51, TRXREG = 0x52, TRXDIR = 0x53,
  HWREG = 0x54, SIGNAL = 0x60, FINISH = 0x61, LABEL = 0x62,
};

// CSR bits the model keeps.
constexpr uint64_t kCsrFinish = 1u << 1;

// Privileged registers; they will sit on the EE register bus later.
struct Privileged {
  uint64_t pmode = 0, smode2 = 0;
  uint64_t dispfb1 = 0, display1 = 0, dispfb2 = 0, display2 = 0;
  uint64_t bgcolor = 0, busdir = 0, imr = 0;
};

// An RGB picture in host memory (malloc'd: not EE memory).
class Picture {
 public:
  Picture() = default;
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  void resize(uint32_t width, uint32_t height);
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint8_t* rgb() { return rgb_; }
  const uint8_t* rgb() const { return rgb_; }
  const uint8_t* pixel(uint32_t x, uint32_t y) const { return rgb_ + (size_t(y) * width_ + x) * 3; }

 private:
  uint32_t width_ = 0, height_ = 0;
  uint8_t* rgb_ = nullptr;
};

struct DrawState;

class Gs {
 public:
  Gs();
  ~Gs();
  Gs(const Gs&) = delete;
  Gs& operator=(const Gs&) = delete;

  LocalMemory& memory() {
    finishDrawing();
    newTextureEpoch();  // the caller may store anything
    return mem_;
  }
  const LocalMemory& memory() const {
    finishDrawing();
    return mem_;
  }

  // Drawing threads (ZY_GS_THREADS by default, else the processors this
  // process may use, at most 4): 1 draws on the caller's thread. With no
  // more of those processors than threads, each thread keeps to one.
  void setThreads(unsigned n);
  unsigned threads() const { return threads_; }
  // Waits until every primitive handed to the bands is drawn.
  void finishDrawing() const;
  // Batches of primitives that waited for all those before them to be
  // drawn (a state reading what they draw, or what follows an upload that
  // waits for them), since the threads were set; for tests.
  uint64_t fences() const;

  // One A+D style register write.
  void writeRegister(uint32_t address, uint64_t value);
  // IMAGE data for the active host-to-local transfer; bytes past the last
  // pixel of the transfer in its final quadword are ignored.
  void writeImage(const void* qwords, size_t count);
  // Local-to-host: quadwords waiting after TRXDIR = 1, and taking them.
  size_t readBackPending() const { return readCount_ - readPos_; }
  size_t readBack(void* out, size_t maxQwords);

  // Privileged registers.
  Privileged& privileged() { return priv_; }
  const Privileged& privileged() const { return priv_; }
  void setPmode(uint64_t v) { priv_.pmode = v; }
  void setSmode2(uint64_t v) { priv_.smode2 = v; }
  void setDispfb1(uint64_t v) { priv_.dispfb1 = v; }
  void setDisplay1(uint64_t v) { priv_.display1 = v; }
  void setDispfb2(uint64_t v) { priv_.dispfb2 = v; }
  void setDisplay2(uint64_t v) { priv_.display2 = v; }
  void setBusdir(uint64_t v) { priv_.busdir = v; }
  void setImr(uint64_t v) { priv_.imr = v; }
  // Writing a 1 to an event bit clears it.
  void writeCsr(uint64_t v) { csr_ &= ~(v & 0x1F); }
  uint64_t csr() const {
    finishDrawing();
    return csr_;
  }

  // Composes what the display circuits select into pic; false (pic empty)
  // when no circuit is enabled.
  bool readOut(Picture& pic) const;

 private:
  // Stored by kick 16 bytes at a time, as the copies and the colours'
  // 16-byte loads read them (a load that spans two stores waits for both).
  struct alignas(16) Vertex {
    int32_t x, y;  // 12.4, window relative
    uint32_t z;
    int32_t f;
    int32_t r, g, b, a;
    float s, t, q;
  };
  struct Context {
    uint64_t xyoffset = 0, scissor = 0, frame = 0, zbuf = 0, test = 0, alpha = 0;
    uint64_t tex0 = 0, tex1 = 0, miptbp1 = 0, miptbp2 = 0, clamp = 0;
  };
  enum Shape : uint32_t { kLine, kSprite, kTriangle };
  // One primitive as the bands see it: rows y0-y1 may be touched.
  struct Command {
    Command(Shape s, uint32_t st, int32_t top, int32_t bottom, const Vertex& a, const Vertex& b, const Vertex& c)
        : shape(s), state(st), y0(top), y1(bottom), v{a, b, c} {}
    Shape shape;
    uint32_t state;
    int32_t y0, y1;
    Vertex v[3];
  };
  // Bytes of local memory a drawing state reads or writes, with the
  // buffer's mapping (mode, base, width) for writes.
  struct Region {
    uint64_t lo, hi;
    uint32_t psm, bw;
    uint64_t base;
  };
  class Bands;

  void kick(uint64_t xyz, bool withFog);
  // Draws the primitive of v[0], v[1] (and v[2] for a triangle).
  void draw(Shape shape, const Vertex* v);
  void drawNow(DrawState& ds, Shape shape, const Vertex* v);
  void noteState();
  struct Regions;
  static void noteRegions(const DrawState& ds, Regions& rg);
  void startTransfer(uint64_t trxdir);
  void loadClut(uint64_t tex0);
  uint64_t primAttributes() const;
  // Builds ds from the registers; false when they are those it was built from.
  bool prepare(DrawState& ds, uint64_t attr);
  void drawTriangle(DrawState& ds, const Vertex& a, const Vertex& b, const Vertex& c);
  void drawSprite(DrawState& ds, const Vertex& a, const Vertex& b);
  void drawLine(DrawState& ds, const Vertex& a, const Vertex& b);

  LocalMemory mem_;
  Privileged priv_;
  uint64_t csr_ = 0;
  Context ctx_[2];
  uint64_t prim_ = 0, prmodecont_ = 1, prmode_ = 0, rgbaq_ = 0, st_ = 0, fog_ = 0;
  uint64_t fogcol_ = 0, dimx_ = 0, dthe_ = 0, colclamp_ = 0, pabe_ = 0, texa_ = 0;
  uint64_t bitbltbuf_ = 0, trxpos_ = 0, trxreg_ = 0;
  uint32_t clut_[256] = {};
  uint32_t cbp0_ = 0, cbp1_ = 0;
  uint64_t clutVersion_ = 0;  // counts CLUT loads
  // The keys of decoded texels (DrawState::texEpoch, clutKey): the epoch
  // moves on when bytes that a texture of the epoch comes from may change,
  // the CLUT key with each load.
  uint64_t texEpoch_, clutKey_;
  static constexpr size_t kTextureRanges = 16;
  uint64_t textureRanges_[kTextureRanges][2] = {};  // [lo, hi) of textures of the epoch
  size_t textureRangeCount_ = 0;
  void newTextureEpoch();
  bool meetsTextures(uint64_t lo, uint64_t hi) const;
  void noteTextureUse(bool fresh);

  // The vertices held for the current primitive, then the one kicked.
  Vertex queue_[3] = {};
  uint32_t queued_ = 0;  // vertices held

  // Host-to-local transfer in progress.
  struct Transfer {
    bool active = false;
    uint8_t carryLen = 0;
    uint8_t carry[3] = {};  // bytes of a pixel begun, fewer than its size
    uint32_t psm = 0, x0 = 0, y0 = 0, w = 0, h = 0;
    uint32_t maxColumn = 0;  // largest column part of the rectangle
    uint32_t dx = 0, y = 0;  // where pixel next goes: x0 + dx, y
    uint64_t next = 0, total = 0;
    // Stores n pixels into row y from column x, data from element k of src.
    void (*store)(uint8_t* bytes, const AddressTable& t, uint32_t x, uint32_t y, uint32_t n, const uint8_t* src,
                  uint64_t k) = nullptr;
  } xfer_;
  AddressTable xferTable_;

  // Local-to-host data (malloc'd).
  uint8_t* readData_ = nullptr;
  size_t readCount_ = 0, readPos_ = 0;

  DrawState* ds_;

  // Band threads; bands_ exists once threads_ > 1 has drawn.
  unsigned threads_ = 1;
  std::unique_ptr<Bands> bands_;
  uint64_t stateVersion_ = 0;  // counts changes of the drawing state
  // State count whose regions pendingReads_/pendingWrites_ hold; reset
  // when they are emptied, so that the state is noted again.
  mutable uint64_t notedVersion_ = ~uint64_t(0);
  bool serial_ = false;  // the state reads what it writes: drawn on the caller's thread
  // Regions of the primitives handed to the bands since the last fence,
  // which order the bands.
  mutable hostmem::Vector<Region> pendingReads_, pendingWrites_;
  // Regions of the primitives before it, and targets of the uploads handed
  // to the bands, until the bands have drawn the batch they came with: the
  // caller's own reads and stores still meet them.
  struct Earlier {
    Region r;
    bool write;
    uint64_t until;  // drawn once the bands have retired this many batches
  };
  mutable hostmem::Deque<Earlier> earlier_;
  Region xferTarget_ = {};  // bytes the host-to-local transfer writes
  mutable uint64_t pendingChanges_ = 0;  // counts changes of the pending or queued regions
  uint64_t checkedChanges_ = 0;  // the count the transfer was last checked at
  mutable bool queueImage_ = false;  // the transfer's data goes to the bands
  // An upload that waits for the bands is also stored at once in a copy
  // past local memory when it covers every byte of its range: primitives
  // after it read the copy until it is stored in place, so they need not
  // wait for those before it.
  struct Copy {
    uint64_t lo, hi;  // the upload's bytes in local memory
    uint64_t at;  // the copy's first byte
    uint64_t stored;  // the batch whose retirement stores the upload in place
    uint64_t lastUse;  // the last batch with a state reading the copy
    bool complete;  // all of the upload's data is in
    bool live;  // nothing has written to its bytes since
    bool whole;  // the upload stores every byte of lo..hi-1
  };
  mutable hostmem::Deque<Copy> copies_;  // oldest first
  // The mode of a pending write that is an upload being copied: it meets
  // every write to its bytes under any mapping.
  static constexpr uint32_t kCopied = ~0u;
  mutable uint64_t firstCopy_ = 0;  // number of copies_.front()
  mutable bool copying_ = false;  // the transfer's data goes to copies_.back() too
  // The copy holding the bytes the transfer begun stores over (its number
  // + 1), or 0: kept while the transfer may still be copied.
  mutable uint64_t baseCopy_ = 0;
  // For the noted state: the copy each texture level reads (its number + 1),
  // or 0 for local memory.
  static constexpr size_t kLevels = 7;
  uint64_t levelCopy_[kLevels] = {};
  uint32_t levelBlock_[kLevels] = {};  // the copy's block for the level, or 0
  bool readsCopies_ = false;
  // For the noted state: the texels of each level its primitives handed to
  // the bands read (x0, x1, y0, y1; none while x0 > x1), and where their
  // bytes are kept in pendingReads_ (or kNoSlot).
  static constexpr size_t kNoSlot = ~size_t(0);
  int32_t levelTexels_[kLevels][4] = {};
  Region levelBytes_[kLevels] = {};
  size_t levelSlot_[kLevels] = {};
  void noteReads(Shape shape, const Vertex& a, const Vertex& b, const Vertex& c);
  bool startCopy();
  uint64_t copyFor(const Region& r) const;
  void reclaimCopies() const;
  bool queueTransfer();
  static void keepRegion(hostmem::Vector<Region>& into, const Region& r);
  void keepEarlier(const Region& r, bool write);
  bool meetsEarlier(const Region& r, bool writesOnly) const;
  void forgetPending() const;
  void orderPending();
};

}  // namespace gs
