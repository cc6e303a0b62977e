// Pixel formats: how a pixel map stores its pixels and how a stored pixel
// turns into the 32-bit colour word (alpha 24-31, red 16-23, green 8-15,
// blue 0-7) and back.
#pragma once

#include "utils/object.h"
#include "utils/types.h"

namespace Image {

class Pixmap;
class PixelIterator;

// Format ids.
enum FormatId {
  FORMAT_565 = 1,
  FORMAT_5551 = 2,
  FORMAT_4444 = 3,
  FORMAT_888 = 4,
  FORMAT_8888 = 5,
  FORMAT_565_SWAP = 6,
  FORMAT_5551_SWAP = 7,
  FORMAT_4444_SWAP = 8,
  FORMAT_888_SWAP = 9,
  FORMAT_8888_SWAP = 10,
  FORMAT_GREY = 11,
  FORMAT_PAL8 = 12,
  FORMAT_PAL4 = 13,
};

// Iterator kinds of createIterator.
enum IteratorKind {
  ITERATOR_SINGLE = 0,
  ITERATOR_DOUBLE = 1,  // 2 x 2 blocks
};

class Format : public Utils::Object {
public:
  virtual int bitsPerPixel() const = 0;
  virtual int hasAlpha() const = 0;
  virtual int id() const = 0;
  virtual u32 getPixel(int x, int y, const Pixmap* pixmap) const = 0;
  virtual u8* rowAddress(int y, const Pixmap* pixmap) const = 0;
  virtual void setPixel(int x, int y, u32 colour, Pixmap* pixmap) = 0;
  // Kind 0 single, kind 1 2 x 2; null for other kinds. The caller deletes it.
  virtual PixelIterator* createIterator(Pixmap* pixmap, int kind) = 0;
};

// Formats with a palette: Pal8 (256 entries) and Pal4 (16).
class IndexedColorFormat : public Format {
public:
  virtual int paletteSize() const = 0;
  virtual void setPaletteEntry(int i, u32 colour) = 0;
  // An index beyond the palette answers entry 0.
  virtual u32 getPaletteEntry(int i) const = 0;
  virtual int getIndex(int x, int y, const Pixmap* pixmap) const = 0;
  // An index beyond the palette stores index 0.
  virtual void setIndex(int x, int y, int index, Pixmap* pixmap) = 0;
};

// Ids 1-11: the shared format (no reference for the caller). Ids 12 and 13:
// a new palette format with a count of 0. Anything else: null.
Format* getFormat(int id);

// Releases the shared formats (tests).
void resetFormats();

// True for ids 12 and 13.
inline bool isPaletteFormatId(int id) { return id == FORMAT_PAL8 || id == FORMAT_PAL4; }

}  // namespace Image
