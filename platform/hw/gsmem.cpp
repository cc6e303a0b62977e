#include "hw/gsmem.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hw/hostmem.h"

namespace gs {

namespace {

// Order in which the block grid's coordinate bits make up the block number
// within a page, lowest bit first: 'x' or 'y' per position. Wide grids start
// with x, tall ones with y, so that the blocks of any power-of-two square
// stored from the page start form a prefix of the page.
struct Layout {
  PsmGeometry geom;
  const char* order;  // five characters
  uint32_t unitsPerPixel;
  uint32_t unitsPerBlock;
};

const Layout kWide32 = {{64, 32, 8, 8, 32, 32}, "xyxyx", 4, 256};
const Layout kWide24 = {{64, 32, 8, 8, 32, 24}, "xyxyx", 4, 256};
const Layout kTall16 = {{64, 64, 16, 8, 16, 16}, "yxyxy", 2, 256};
const Layout kWide8 = {{128, 64, 16, 16, 8, 8}, "xyxyx", 1, 256};
const Layout kTall4 = {{128, 128, 32, 16, 4, 4}, "yxyxy", 1, 512};

const Layout* layoutOf(uint32_t psm) {
  switch (psm) {
    case PSMCT32:
    case PSMZ32: return &kWide32;
    case PSMCT24:
    case PSMZ24: return &kWide24;
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S: return &kTall16;
    case PSMT8: return &kWide8;
    case PSMT4: return &kTall4;
    default: return nullptr;
  }
}

const Layout& layoutOrFail(uint32_t psm) {
  const Layout* l = layoutOf(psm);
  if (!l) fail("GS: unsupported storage mode PSM=0x%02x", psm);
  return *l;
}

// Scatters the bits of block coordinate c (axis 'x' or 'y') into their
// positions of the block number.
uint32_t scatter(const char* order, char axis, uint32_t c) {
  uint32_t out = 0;
  uint32_t bit = 0;
  for (uint32_t pos = 0; pos < 5; ++pos) {
    if (order[pos] != axis) continue;
    out |= ((c >> bit) & 1u) << pos;
    ++bit;
  }
  return out;
}

uint32_t pagesPerRow(const Layout& l, uint32_t bw) {
  const uint32_t px = bw * 64;
  const uint32_t n = (px + l.geom.pageWidth - 1) / l.geom.pageWidth;
  return n ? n : 1;
}

uint32_t columnPart(const Layout& l, uint32_t x) {
  const PsmGeometry& g = l.geom;
  const uint32_t pageUnits = l.unitsPerBlock * kBlocksPerPage;
  return (x / g.pageWidth) * pageUnits +
         scatter(l.order, 'x', (x % g.pageWidth) / g.blockWidth) * l.unitsPerBlock +
         (x % g.blockWidth) * l.unitsPerPixel;
}

uint32_t rowPart(const Layout& l, uint32_t ppr, uint32_t y) {
  const PsmGeometry& g = l.geom;
  const uint32_t pageUnits = l.unitsPerBlock * kBlocksPerPage;
  return (y / g.pageHeight) * ppr * pageUnits +
         scatter(l.order, 'y', (y % g.pageHeight) / g.blockHeight) * l.unitsPerBlock +
         (y % g.blockHeight) * g.blockWidth * l.unitsPerPixel;
}

}  // namespace

void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

bool psmSupported(uint32_t psm) { return layoutOf(psm) != nullptr; }

const PsmGeometry& psmGeometry(uint32_t psm) { return layoutOrFail(psm).geom; }

const char* psmName(uint32_t psm) {
  switch (psm) {
    case PSMCT32: return "PSMCT32";
    case PSMCT24: return "PSMCT24";
    case PSMCT16: return "PSMCT16";
    case PSMCT16S: return "PSMCT16S";
    case PSMT8: return "PSMT8";
    case PSMT4: return "PSMT4";
    case PSMZ32: return "PSMZ32";
    case PSMZ24: return "PSMZ24";
    case PSMZ16: return "PSMZ16";
    case PSMZ16S: return "PSMZ16S";
    default: return "unknown";
  }
}

uint64_t pixelUnit(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
  const Layout& l = layoutOrFail(psm);
  return uint64_t(bp) * l.unitsPerBlock + columnPart(l, x) + rowPart(l, pagesPerRow(l, bw), y);
}

namespace {

// The column and row halves of every (mode, width) in use, built on first
// use and never freed or changed, so tables on any thread may point at them.
// From the system allocator: this is the hardware's memory, not the engine's.
const uint32_t* sharedHalves(uint32_t psm, uint32_t bw) {
  static std::mutex lock;
  static uint32_t* built[64][64];  // mode and width are 6-bit fields
  if (psm >= 64 || bw >= 64) fail("GS: buffer width %u or mode 0x%02x past its 6-bit field", bw, psm);
  const std::lock_guard<std::mutex> hold(lock);
  uint32_t*& halves = built[psm][bw];
  if (!halves) {
    const Layout& l = layoutOrFail(psm);
    const uint32_t ppr = pagesPerRow(l, bw);
    halves = static_cast<uint32_t*>(std::malloc(kMaxCoord * 2 * sizeof(uint32_t)));
    if (!halves) hostmem::outOfMemory("GS address tables");
    for (uint32_t i = 0; i < kMaxCoord; ++i) {
      halves[i] = columnPart(l, i);
      halves[kMaxCoord + i] = rowPart(l, ppr, i);
    }
  }
  return halves;
}

// The halves of a table not set yet: every unit is its base.
const uint32_t kNoHalves[kMaxCoord * 2] = {};

}  // namespace

AddressTable::AddressTable() : column_(kNoHalves), row_(kNoHalves + kMaxCoord) {}

void AddressTable::set(uint32_t psm, uint32_t bp, uint32_t bw) {
  const Layout& l = layoutOrFail(psm);
  base_ = uint64_t(bp) * l.unitsPerBlock;
  if (psm == psm_ && bw == bw_) return;
  psm_ = psm;
  bw_ = bw;
  column_ = sharedHalves(psm, bw);
  row_ = column_ + kMaxCoord;
}

// The column part of x is its page's start plus less than a page, and the
// pages follow x (the row part likewise y): the extremes over a range lie in
// its first and its last page.
namespace {

uint32_t extreme(const uint32_t* part, uint32_t from, uint32_t to, uint32_t page, bool largest) {
  to = to < kMaxCoord ? to : kMaxCoord;
  if (from >= to) return 0;
  if (page) {
    if (largest && to - from > page) from = (to - 1) / page * page;
    if (!largest && to - from > page) to = (from / page + 1) * page;
  }
  uint32_t m = part[from];
  for (uint32_t i = from + 1; i < to; ++i) m = largest ? (part[i] > m ? part[i] : m) : (part[i] < m ? part[i] : m);
  return m;
}

}  // namespace

uint64_t AddressTable::maxUnit(uint32_t x0, uint32_t w, uint32_t y0, uint32_t h) const {
  const Layout* l = layoutOf(psm_);
  return base_ + extreme(column_, x0, x0 + w, l ? l->geom.pageWidth : 0, true) +
         extreme(row_, y0, y0 + h, l ? l->geom.pageHeight : 0, true);
}

uint64_t AddressTable::minUnit(uint32_t x0, uint32_t w, uint32_t y0, uint32_t h) const {
  const Layout* l = layoutOf(psm_);
  return base_ + extreme(column_, x0, x0 + w, l ? l->geom.pageWidth : 0, false) +
         extreme(row_, y0, y0 + h, l ? l->geom.pageHeight : 0, false);
}

uint64_t AddressTable::endByte(uint32_t x0, uint32_t w, uint32_t y0, uint32_t h) const {
  const uint64_t u = maxUnit(x0, w, y0, h);
  if (psm_ == PSMT4) return (u >> 1) + 1;
  return u + psmGeometry(psm_).bitsPerPixel / 8;
}

// A page past the end, so that a load of four bytes at a texel of one or
// two needs no check.
constexpr size_t kMappedBytes = kMemBytes + kCopyBytes + 4096;

LocalMemory::LocalMemory() {
  void* p = mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fail("GS: cannot map local memory");
  bytes_ = static_cast<uint8_t*>(p);
}

LocalMemory::~LocalMemory() { munmap(bytes_, kMappedBytes); }

void LocalMemory::clear() { std::memset(bytes_, 0, kMemBytes); }

static void checkUnit(uint32_t psm, uint64_t unit) {
  const uint64_t byte = psm == PSMT4 ? unit >> 1 : unit;
  const PsmGeometry& g = psmGeometry(psm);
  if (byte + (g.bitsPerPixel >= 8 ? g.bitsPerPixel / 8 : 1) > kMemBytes)
    fail("GS: access past local memory: PSM=0x%02x byte=0x%llx", psm, (unsigned long long)byte);
}

uint32_t LocalMemory::read(uint32_t psm, uint64_t unit) const {
  checkUnit(psm, unit);
  const uint8_t* p = bytes_ + (psm == PSMT4 ? unit >> 1 : unit);
  switch (psm) {
    case PSMCT32:
    case PSMZ32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case PSMCT24:
    case PSMZ24: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v & 0xFFFFFF;
    }
    case PSMT8: return *p;
    case PSMT4: return (unit & 1) ? *p >> 4 : *p & 0xF;
    default: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
  }
}

void LocalMemory::write(uint32_t psm, uint64_t unit, uint32_t value) {
  checkUnit(psm, unit);
  uint8_t* p = bytes_ + (psm == PSMT4 ? unit >> 1 : unit);
  switch (psm) {
    case PSMCT32:
    case PSMZ32: std::memcpy(p, &value, 4); break;
    case PSMCT24:
    case PSMZ24: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      v = (v & 0xFF000000u) | (value & 0xFFFFFF);
      std::memcpy(p, &v, 4);
      break;
    }
    case PSMT8: *p = uint8_t(value); break;
    case PSMT4:
      *p = (unit & 1) ? uint8_t((*p & 0x0F) | (value << 4)) : uint8_t((*p & 0xF0) | (value & 0xF));
      break;
    default: {
      const uint16_t v = uint16_t(value);
      std::memcpy(p, &v, 2);
      break;
    }
  }
}

}  // namespace gs
