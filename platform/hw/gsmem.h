// GS local memory: 4 MiB in 8 KiB pages of 32 blocks of 256 bytes.
//
// Each storage mode has a page of fixed pixel size; a page is a grid of
// blocks and a block is a small rectangle of pixels stored row by row. Blocks
// within a page follow an interleaved order chosen so that every
// power-of-two square stored from a block, with the buffer width the engine
// gives it, covers a contiguous run of ceil(bytes / 256) blocks. Because the x
// and y bits of a pixel land in disjoint address bits, the address of pixel
// (x, y) is base + column[x] + row[y]; AddressTable caches both halves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gs {

enum Psm : uint32_t {
  PSMCT32 = 0x00,
  PSMCT24 = 0x01,
  PSMCT16 = 0x02,
  PSMCT16S = 0x0A,
  PSMT8 = 0x13,
  PSMT4 = 0x14,
  PSMZ32 = 0x30,
  PSMZ24 = 0x31,
  PSMZ16 = 0x32,
  PSMZ16S = 0x3A,
};

constexpr uint32_t kMemBytes = 4u << 20;
constexpr uint32_t kBlockBytes = 256;
constexpr uint32_t kPageBytes = 8192;
constexpr uint32_t kBlockCount = kMemBytes / kBlockBytes;
constexpr uint32_t kBlocksPerPage = kPageBytes / kBlockBytes;
constexpr uint32_t kMaxCoord = 2048;
// Past local memory, the model keeps copies of uploads there for primitives
// to read (the hardware has no such bytes).
constexpr uint32_t kCopyBytes = 16u << 20;

struct PsmGeometry {
  uint32_t pageWidth, pageHeight;    // pixels
  uint32_t blockWidth, blockHeight;  // pixels
  uint32_t bitsPerPixel;             // as stored (24-bit modes occupy 32)
  uint32_t transferBits;             // bits per pixel in an image transfer
};

bool psmSupported(uint32_t psm);
// Aborts for a mode the model does not know.
const PsmGeometry& psmGeometry(uint32_t psm);
const char* psmName(uint32_t psm);

// Loud failure: message on stderr, then abort.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Address of pixel (x, y) of a buffer at block bp with width bw (64-pixel
// units), in storage units: bytes, or nibbles for PSMT4. May lie past 4 MiB;
// callers check.
uint64_t pixelUnit(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y);

// Separable form of pixelUnit for one buffer, for per-pixel loops. The
// column and row halves depend only on the mode and the width; they are
// built once per combination and shared, so a table is cheap to copy.
class AddressTable {
 public:
  AddressTable();

  // Looks the halves up only when psm or bw changed.
  void set(uint32_t psm, uint32_t bp, uint32_t bw);
  uint64_t unit(uint32_t x, uint32_t y) const { return base_ + column_[x & (kMaxCoord - 1)] + row_[y & (kMaxCoord - 1)]; }
  uint32_t psm() const { return psm_; }
  uint32_t bw() const { return bw_; }
  uint64_t base() const { return base_; }
  uint32_t column(uint32_t x) const { return column_[x & (kMaxCoord - 1)]; }
  uint32_t row(uint32_t y) const { return row_[y & (kMaxCoord - 1)]; }
  // The kMaxCoord column and row parts, for loops that keep them in hand.
  const uint32_t* columns() const { return column_; }
  const uint32_t* rows() const { return row_; }
  // Largest and smallest unit over the rectangle [x0, x0 + w) x [y0, y0 + h),
  // w, h > 0.
  uint64_t maxUnit(uint32_t x0, uint32_t w, uint32_t y0, uint32_t h) const;
  uint64_t minUnit(uint32_t x0, uint32_t w, uint32_t y0, uint32_t h) const;
  // Byte just past the last byte the rectangle touches.
  uint64_t endByte(uint32_t x0, uint32_t w, uint32_t y0, uint32_t h) const;

 private:
  uint32_t psm_ = 0xFFFFFFFF, bw_ = 0xFFFFFFFF;
  uint64_t base_ = 0;
  const uint32_t* column_;
  const uint32_t* row_;
};

class LocalMemory {
 public:
  LocalMemory();
  ~LocalMemory();
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;

  // Local memory, then kCopyBytes of the model's copies.
  uint8_t* bytes() { return bytes_; }
  const uint8_t* bytes() const { return bytes_; }
  void clear();

  // Raw pixel value in the mode's stored width (24-bit modes: low 24 bits,
  // PSMT4: one nibble). unit from pixelUnit / AddressTable.
  uint32_t read(uint32_t psm, uint64_t unit) const;
  void write(uint32_t psm, uint64_t unit, uint32_t value);

  // The same without the bounds check, for areas checked beforehand.
  uint32_t readUnchecked(uint32_t psm, uint64_t unit) const { return readAt(bytes_, psm, unit); }
  void write32Unchecked(uint64_t unit, uint32_t v) { std::memcpy(bytes_ + unit, &v, 4); }
  void writeUnchecked(uint32_t psm, uint64_t unit, uint32_t value) { writeAt(bytes_, psm, unit, value); }

  // The unchecked accesses on a copy of bytes().
  static uint32_t readAt(const uint8_t* bytes, uint32_t psm, uint64_t unit) {
    const uint8_t* p = bytes + (psm == PSMT4 ? unit >> 1 : unit);
    switch (psm) {
      case PSMCT32:
      case PSMZ32: return load32(p);
      case PSMCT24:
      case PSMZ24: return load32(p) & 0xFFFFFF;
      case PSMT8: return *p;
      case PSMT4: return (unit & 1) ? *p >> 4 : *p & 0xF;
      default: return uint32_t(p[0]) | uint32_t(p[1]) << 8;
    }
  }
  static void writeAt(uint8_t* bytes, uint32_t psm, uint64_t unit, uint32_t value) {
    uint8_t* p = bytes + (psm == PSMT4 ? unit >> 1 : unit);
    switch (psm) {
      case PSMCT32:
      case PSMZ32: std::memcpy(p, &value, 4); break;
      case PSMCT24:
      case PSMZ24: {
        const uint32_t v = (load32(p) & 0xFF000000u) | (value & 0xFFFFFF);
        std::memcpy(p, &v, 4);
        break;
      }
      case PSMT8: *p = uint8_t(value); break;
      case PSMT4: *p = (unit & 1) ? uint8_t((*p & 0x0F) | (value << 4)) : uint8_t((*p & 0xF0) | (value & 0xF)); break;
      default:
        p[0] = uint8_t(value);
        p[1] = uint8_t(value >> 8);
        break;
    }
  }

 private:
  static uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  uint8_t* bytes_;
};

}  // namespace gs
