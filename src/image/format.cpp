// The format table and the 24-bit and palette formats.
#include "image/formats.h"

#include <new>

namespace Image {

namespace {

// Owns the table of shared true-colour formats and implements the 24-bit and palette formats.
// getFormat() builds the whole table on first need and hands out its entries without a reference,
// while palette formats are made anew for each call because their colours belong to one image.
// resetFormats() empties the table, and a later getFormat() fills it again. The palette classes
// turn a colour into an index through the shared nearestIn() search, which FormatPal8 puts behind
// a small cache.
const int SHARED_COUNT = 12;  // slot 0 stays empty
Format* s_formats[SHARED_COUNT];

// The shared format of an id, null without memory.
Format* makeFormat(int id) {
  // The cases follow the FormatId values; true selects the variant with red and blue exchanged.
  // The new object has no reference yet.
  switch (id) {
    case 1: return new (std::nothrow) Format565(false);
    case 2: return new (std::nothrow) Format5551(false);
    case 3: return new (std::nothrow) Format4444(false);
    case 4: return new (std::nothrow) Format888(false);
    case 5: return new (std::nothrow) Format8888(false);
    case 6: return new (std::nothrow) Format565(true);
    case 7: return new (std::nothrow) Format5551(true);
    case 8: return new (std::nothrow) Format4444(true);
    case 9: return new (std::nothrow) Format888(true);
    case 10: return new (std::nothrow) Format8888(true);
    case 11: return new (std::nothrow) FormatGrey();
    default: return nullptr;
  }
}

// Releases the table at exit, last slot first.
struct FormatTableGuard {
  ~FormatTableGuard() { resetFormats(); }
} s_guard;

// The whole table, on first use: every format or none, so that a table
// that found no memory is built again on the next use.
bool buildFormats() {
  Format* made[SHARED_COUNT - 1];
  bool whole = true;
  for (int id = 1; id < SHARED_COUNT; ++id) {
    made[id - 1] = makeFormat(id);
    whole = whole && made[id - 1];
  }
  for (int id = 1; id < SHARED_COUNT; ++id) {
    // Retaining gives the table its one reference to each format. In an incomplete set nothing has
    // been retained, so the objects are deleted directly, and deleting a null one does nothing.
    if (whole)
      s_formats[id] = Utils::retainObject(made[id - 1]);
    else
      delete made[id - 1];
  }
  return whole;
}

}  // namespace

Format* getFormat(int id) {
  if (id == FORMAT_PAL8) return new (std::nothrow) FormatPal8();
  if (id == FORMAT_PAL4) return new (std::nothrow) FormatPal4();
  if (id < 1 || id >= SHARED_COUNT) return nullptr;
  // Looking at one slot is enough, because buildFormats() fills all of them or none.
  if (!s_formats[id] && !buildFormats()) return nullptr;
  return s_formats[id];
}

void resetFormats() {
  for (int id = SHARED_COUNT - 1; id > 0; --id) {
    Utils::releaseObject(s_formats[id]);
    // A null slot is what makes getFormat() build the table again. Pointers obtained earlier
    // without a reference must not be used after this.
    s_formats[id] = nullptr;
  }
}

// --- 24-bit ---

u8* Format888::rowAddress(int y, const Pixmap* pixmap) const {
  // Widening before the multiplication keeps the offset of a large map from wrapping at 32 bits.
  return pixmap->pixels() + (size_t)(u32)y * pixmap->stride();
}

u32 Format888::getPixel(int x, int y, const Pixmap* pixmap) const {
  const u8* p = rowAddress(y, pixmap) + 3 * (size_t)(u32)x;
  return swapped() ? makeColour(255, p[2], p[1], p[0]) : makeColour(255, p[0], p[1], p[2]);
}

void Format888::setPixel(int x, int y, u32 colour, Pixmap* pixmap) {
  u8* p = rowAddress(y, pixmap) + 3 * (size_t)(u32)x;
  // Alpha has no place in three bytes and is dropped; getPixel() answers 255 for it.
  const u8 r = (u8)channel(colour, 16), g = (u8)channel(colour, 8), b = (u8)channel(colour, 0);
  p[0] = swapped() ? b : r;
  p[1] = g;
  p[2] = swapped() ? r : b;
}

PixelIterator* Format888::createIterator(Pixmap* pixmap, int kind) {
  if (!pixmap || (kind != ITERATOR_SINGLE && kind != ITERATOR_DOUBLE)) return nullptr;
  return new (std::nothrow) PixelIterator888(this, pixmap, kind, swapped());
}

// --- palettes ---

int IdxFormatImpl::nearestIn(const u32* palette, int size, u32 colour) {
  // The distance is the sum of the absolute differences of all four channels, alpha included:
  // 0xFF102030 against 0xFF122033 gives 2 + 3 = 5. It is at most 1020, so the first entry always
  // replaces the starting value.
  int best = 0;
  u32 bestDistance = 0xffffffffu;
  for (int i = 0; i < size; ++i) {
    const u32 e = palette[i];
    u32 d = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const int a = (int)channel(e, shift), b = (int)channel(colour, shift);
      d += (u32)(a > b ? a - b : b - a);
    }
    // The strict comparison keeps the lower index on a tie, and an exact match ends the search.
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
      if (d == 0) break;
    }
  }
  return best;
}

FormatPal8::FormatPal8() : WordFormat(FORMAT_PAL8) {
  for (int i = 0; i < SIZE; ++i) m_palette[i] = 0;
  // Index -1 marks an unused slot; without it a fresh slot would look like a hit for colour 0.
  for (int i = 0; i < CACHE_SLOTS; ++i) m_cache[i] = CacheSlot{0, -1};
}

void FormatPal8::setPaletteEntry(int i, u32 colour) {
  // An entry out of range is ignored without a report.
  if (i < 0 || i >= SIZE) return;
  m_palette[i] = colour;
  noteAlpha(colour);
}

u8 FormatPal8::nearestIndex(u32 colour) {
  // Each colour has one possible slot, its value modulo CACHE_SLOTS. A different colour falling on
  // the same slot replaces what was there.
  CacheSlot& slot = m_cache[colour % CACHE_SLOTS];
  if (slot.index >= 0 && slot.index < SIZE && slot.colour == colour) return (u8)slot.index;
  const int index = nearestIn(m_palette, SIZE, colour);
  slot.colour = colour;
  slot.index = index;
  return (u8)index;
}

int FormatPal8::getIndex(int x, int y, const Pixmap* pixmap) const {
  return *wordAddress<u8>(x, y, pixmap);
}

void FormatPal8::setIndex(int x, int y, int index, Pixmap* pixmap) {
  *wordAddress<u8>(x, y, pixmap) = (u8)((index >= 0 && index < SIZE) ? index : 0);
}

FormatPal4::FormatPal4() : IdxFormatImpl(FORMAT_PAL4) {
  // Written directly, not through setPaletteEntry(), so these zero-alpha entries do not make
  // hasAlpha() answer 1.
  for (int i = 0; i < SIZE; ++i) m_palette[i] = 0;
}

u8* FormatPal4::byteAddress(int x, int y, const Pixmap* pixmap) {
  // Counts in nibbles, then halves. With stride 4, pixel (5, 2) is nibble 2 * 2 * 4 + 5 = 21,
  // which lies in byte 10. The caller picks the nibble from x & 1.
  return pixmap->pixels() + (2 * (size_t)(u32)y * pixmap->stride() + (size_t)(u32)x) / 2;
}

u8* FormatPal4::rowAddress(int y, const Pixmap* pixmap) const { return byteAddress(0, y, pixmap); }

void FormatPal4::setPaletteEntry(int i, u32 colour) {
  if (i < 0 || i >= SIZE) return;
  m_palette[i] = colour;
  noteAlpha(colour);
}

int FormatPal4::getIndex(int x, int y, const Pixmap* pixmap) const {
  const u8 b = *byteAddress(x, y, pixmap);
  return (x & 1) ? b >> 4 : b & 15;
}

void FormatPal4::setIndex(int x, int y, int index, Pixmap* pixmap) {
  const u8 v = (u8)((index >= 0 && index < SIZE) ? index : 0);
  // The byte is shared with a neighbouring pixel, so only this pixel's nibble is replaced.
  u8* p = byteAddress(x, y, pixmap);
  *p = (x & 1) ? (u8)((*p & 0x0f) | v << 4) : (u8)((*p & 0xf0) | v);
}

u32 FormatPal4::getPixel(int x, int y, const Pixmap* pixmap) const {
  // getIndex() yields 0 to 15 here, so the palette needs no range check.
  return m_palette[getIndex(x, y, pixmap)];
}

void FormatPal4::setPixel(int x, int y, u32 colour, Pixmap* pixmap) {
  setIndex(x, y, nearestIndex(colour), pixmap);
}

PixelIterator* FormatPal4::createIterator(Pixmap* pixmap, int kind) {
  if (!pixmap || (kind != ITERATOR_SINGLE && kind != ITERATOR_DOUBLE)) return nullptr;
  return new (std::nothrow) PixelIteratorPal4(this, pixmap, kind);
}

}  // namespace Image
