// Pixel formats: packing, unpacking, the shared table and palettes.
#include <gtest/gtest.h>

#include <cstring>

#include "image/formats.h"

using namespace Image;

namespace {

// A 1 x 1 map over a local word for single-pixel checks.
struct OnePixel {
  u8 bytes[8] = {};
  Pixmap* map;
  explicit OnePixel(Format* f) : map(Utils::retainObject(Pixmap::wrapMemory(1, 1, 8, bytes, f))) {}
  ~OnePixel() { Utils::releaseObject(map); }
  u32 word() const {
    u32 w = 0;
    std::memcpy(&w, bytes, 4);
    return w;
  }
};

struct PackCase {
  int id;
  int bits;
  int hasAlpha;
  u32 colour;     // packed
  u32 stored;     // expected stored bytes as a little-endian word
  u32 unpacked;   // colour read back
};

}  // namespace

TEST(Format, PackAndUnpackEveryTrueFormat) {
  const PackCase cases[] = {
      {1, 16, 0, 0xFFFFFFFF, 0xFFFF, 0xFFF8FCF8},
      {6, 16, 0, 0xFFFFFFFF, 0xFFFF, 0xFFF8FCF8},
      {1, 16, 0, 0x00FF0000, 0x001F, 0xFFF80000},   // red low in id 1
      {6, 16, 0, 0x00FF0000, 0xF800, 0xFFF80000},   // red high in id 6
      {1, 16, 0, 0x000000FF, 0xF800, 0xFF0000F8},
      {2, 16, 1, 0x7FFFFFFF, 0x7FFF, 0x00F8F8F8},   // alpha bit clear below 128
      {2, 16, 1, 0x80000000, 0x8000, 0x80000000},
      {7, 16, 1, 0x80FF0000, 0xFC00, 0x80F80000},
      {3, 16, 1, 0xF0102030, 0xF321, 0xF0102030},
      {8, 16, 1, 0xF0102030, 0xF123, 0xF0102030},
      {3, 16, 1, 0x1F1F2F3F, 0x1321, 0x10102030},   // low bits dropped
      {4, 24, 0, 0x00112233, 0x332211, 0xFF112233}, // red first
      {9, 24, 0, 0x00112233, 0x112233, 0xFF112233}, // blue first
      {5, 32, 1, 0x44112233, 0x44332211, 0x44112233},
      {10, 32, 1, 0x44112233, 0x44112233, 0x44112233},
      {11, 8, 0, 0xFF102030, 0x10, 0xFF101010},     // grey keeps red
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.id);
    Format* f = getFormat(c.id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->id(), c.id);
    EXPECT_EQ(f->bitsPerPixel(), c.bits);
    EXPECT_EQ(f->hasAlpha(), c.hasAlpha);
    OnePixel p(f);
    f->setPixel(0, 0, c.colour, p.map);
    EXPECT_EQ(p.word(), c.stored);
    EXPECT_EQ(f->getPixel(0, 0, p.map), c.unpacked);
  }
}

TEST(Format, TableAnswersSharedAndPaletteFormats) {
  EXPECT_EQ(getFormat(5), getFormat(5));
  EXPECT_EQ(getFormat(0), nullptr);
  EXPECT_EQ(getFormat(14), nullptr);
  EXPECT_EQ(getFormat(-1), nullptr);
  Format* a = Utils::retainObject(getFormat(12));
  Format* b = Utils::retainObject(getFormat(12));
  ASSERT_NE(a, b);
  static_cast<IndexedColorFormat*>(a)->setPaletteEntry(3, 0xFF123456);
  EXPECT_EQ(static_cast<IndexedColorFormat*>(b)->getPaletteEntry(3), 0u);
  EXPECT_EQ(a->refCount(), 1u);
  Utils::releaseObject(a);
  Utils::releaseObject(b);
  resetFormats();
  EXPECT_NE(getFormat(11), nullptr);  // rebuilt after a reset
}

TEST(Format, PaletteNearestColourAndCache) {
  FormatPal8* f = static_cast<FormatPal8*>(Utils::retainObject(getFormat(12)));
  f->setPaletteEntry(0, 0xFF000000);
  f->setPaletteEntry(1, 0xFF000000);
  f->setPaletteEntry(2, 0xFFFF0000);
  f->setPaletteEntry(3, 0xFF00FF00);
  EXPECT_EQ(f->nearestIndex(0xFF000000), 0);  // first of equal entries
  EXPECT_EQ(f->nearestIndex(0xFFF00A00), 2);
  EXPECT_EQ(f->nearestIndex(0xFF10E010), 3);
  // The cache answers a repeated colour even after the palette changed.
  f->setPaletteEntry(4, 0xFFF00A00);
  EXPECT_EQ(f->nearestIndex(0xFFF00A00), 2);
  // A colour sharing the slot (mod 37) replaces it and is searched afresh.
  EXPECT_EQ(f->nearestIndex(0xFFF00A00 + 37), 4);
  EXPECT_EQ(f->nearestIndex(0xFFF00A00), 4);
  Utils::releaseObject(f);
}

TEST(Format, PaletteAlphaFlagAndRanges) {
  IndexedColorFormat* f = static_cast<IndexedColorFormat*>(Utils::retainObject(getFormat(13)));
  EXPECT_EQ(f->paletteSize(), 16);
  EXPECT_EQ(f->hasAlpha(), 0);
  f->setPaletteEntry(2, 0xFEFFFFFF);
  EXPECT_EQ(f->hasAlpha(), 1);
  f->setPaletteEntry(2, 0xFFFFFFFF);
  EXPECT_EQ(f->hasAlpha(), 1);
  f->setPaletteEntry(0, 0xFF0000AA);
  f->setPaletteEntry(16, 0xFF00BB00);  // beyond the palette: ignored
  EXPECT_EQ(f->getPaletteEntry(16), 0xFF0000AAu);
  EXPECT_EQ(f->getPaletteEntry(-1), 0xFF0000AAu);
  Utils::releaseObject(f);
}

TEST(Format, Pal4NibbleOrderAndIndexRange) {
  IndexedColorFormat* f = static_cast<IndexedColorFormat*>(Utils::retainObject(getFormat(13)));
  u8 bytes[4] = {0, 0, 0xEE, 0xEE};
  Pixmap* map = Utils::retainObject(Pixmap::wrapMemory(3, 2, 2, bytes, f));
  f->setIndex(1, 0, 5, map);
  EXPECT_EQ(bytes[0], 0x50);  // odd x: high nibble
  f->setIndex(0, 0, 9, map);
  EXPECT_EQ(bytes[0], 0x59);
  f->setIndex(2, 0, 17, map);  // beyond the palette stores 0, neighbour kept
  EXPECT_EQ(bytes[1], 0x00);
  f->setIndex(1, 1, 200, map);
  EXPECT_EQ(bytes[2], 0x0E);
  EXPECT_EQ(bytes[3], 0xEE);
  EXPECT_EQ(f->getIndex(0, 1, map), 0xE);
  EXPECT_EQ(f->getIndex(1, 0, map), 5);
  Utils::releaseObject(map);
  Utils::releaseObject(f);
}
