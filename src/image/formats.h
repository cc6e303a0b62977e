// The concrete pixel formats. Each true-colour class packs and unpacks its
// words inline so that the iterator templates need no virtual call per pixel.
#pragma once

#include <cstring>
#include <new>

#include "image/format.h"
#include "image/iterator.h"
#include "image/pixmap.h"

namespace Image {

// Address of the Word-sized pixel (x, y).
template <typename Word>
inline u8* wordAddress(int x, int y, const Pixmap* pixmap) {
  // Counts the row start in whole words, so the stride must be a multiple of the word size for
  // rows to begin exactly at y * stride. With 2-byte words and stride 6, pixel (1, 2) is word 12 /
  // 2 + 1 = 7, at byte 14. Going through u32 keeps a coordinate with its top bit set from being
  // sign-extended.
  const size_t row = ((size_t)(u32)y * pixmap->stride()) / sizeof(Word);
  return pixmap->pixels() + sizeof(Word) * (row + (size_t)(u32)x);
}

inline u32 channel(u32 colour, int shift) { return (colour >> shift) & 0xff; }
// Each argument must be within 0 to 255; a larger one would spill into the channel above it.
inline u32 makeColour(u32 a, u32 r, u32 g, u32 b) { return a << 24 | r << 16 | g << 8 | b; }

// Base of the formats without a palette. The swapped flag says whether red and blue change places
// in storage; it is fixed at construction, so one class serves two format ids.
class TrueFormatImpl : public Format {
public:
  TrueFormatImpl(int id, bool swapped) : m_id(id), m_swapped(swapped ? 1 : 0) {}
  int id() const override { return m_id; }
  bool swapped() const { return m_swapped != 0; }

private:
  s32 m_id;
  s32 m_swapped;
};

// Base of the palette formats, holding the id and the alpha flag while the derived classes hold
// the colours. swapped() is constantly false and is there so that WordFormat can ask either base
// the same question.
class IdxFormatImpl : public IndexedColorFormat {
public:
  explicit IdxFormatImpl(int id) : m_id(id), m_hasAlpha(0) {}
  int id() const override { return m_id; }
  int hasAlpha() const override { return m_hasAlpha; }
  bool swapped() const { return false; }

protected:
  // The flag is only ever raised: once an entry with alpha below 255 has been set, replacing it
  // with an opaque one does not clear it.
  void noteAlpha(u32 colour) {
    if (!m_hasAlpha && (colour >> 24) < 255) m_hasAlpha = 1;
  }
  // First entry with the smallest channel distance.
  static int nearestIn(const u32* palette, int size, u32 colour);

private:
  s32 m_id;
  s32 m_hasAlpha;
};

// Formats whose pixels are whole 1-, 2- or 4-byte words.
template <class Derived, typename Word, class Base>
class WordFormat : public Base {
public:
  using Base::Base;
  // The storage width follows from Word alone; the meaning of the bits comes from Derived, which
  // supplies static pack and unpack templates that are resolved at compile time.
  int bitsPerPixel() const override { return (int)sizeof(Word) * 8; }
  u8* rowAddress(int y, const Pixmap* pixmap) const override {
    return wordAddress<Word>(0, y, pixmap);
  }
  u32 getPixel(int x, int y, const Pixmap* pixmap) const override {
    Word w;
    // Copying the bytes avoids assuming that the address is aligned for Word.
    std::memcpy(&w, wordAddress<Word>(x, y, pixmap), sizeof(Word));
    return this->swapped() ? Derived::template unpack<true>(self(), w)
                           : Derived::template unpack<false>(self(), w);
  }
  void setPixel(int x, int y, u32 colour, Pixmap* pixmap) override {
    const Word w = this->swapped() ? Derived::template pack<true>(self(), colour)
                                   : Derived::template pack<false>(self(), colour);
    std::memcpy(wordAddress<Word>(x, y, pixmap), &w, sizeof(Word));
  }
  // The swapped flag is tested once here and becomes a template argument of the iterator, so the
  // loops over pixels need not test it. The result is null for an unknown kind, a null map or lack
  // of memory.
  PixelIterator* createIterator(Pixmap* pixmap, int kind) override {
    if (!pixmap) return nullptr;
    Derived* d = self();
    if (kind == ITERATOR_SINGLE) {
      if (this->swapped()) return new (std::nothrow) PixelIteratorSwap<Word, Derived>(d, pixmap);
      return new (std::nothrow) PixelIteratorNoSwap<Word, Derived>(d, pixmap);
    }
    if (kind == ITERATOR_DOUBLE) {
      if (this->swapped()) return new (std::nothrow) DoublePixelIteratorSwap<Word, Derived>(d, pixmap);
      return new (std::nothrow) DoublePixelIteratorNoSwap<Word, Derived>(d, pixmap);
    }
    return nullptr;
  }

private:
  // Valid only because each class passes itself as Derived when it inherits from WordFormat.
  Derived* self() { return static_cast<Derived*>(this); }
  const Derived* self() const { return static_cast<const Derived*>(this); }
};

// 16-bit words with 5, 6 and 5 bits. Unswapped, red is in the low bits and blue in the high ones.
class Format565 : public WordFormat<Format565, u16, TrueFormatImpl> {
public:
  explicit Format565(bool swapped) : WordFormat(swapped ? FORMAT_565_SWAP : FORMAT_565, swapped) {}
  int hasAlpha() const override { return 0; }
  template <bool Swap>
  static u32 unpack(const Format565*, u16 w) {
    // Fields are shifted back up with zero low bits, so full intensity does not return as 255: 31
    // becomes 248 and a green of 63 becomes 252.
    const u32 lo = (w & 31u) << 3, g = ((w >> 5) & 63u) << 2, hi = ((w >> 11) & 31u) << 3;
    return Swap ? makeColour(255, hi, g, lo) : makeColour(255, lo, g, hi);
  }
  template <bool Swap>
  static u16 pack(Format565*, u32 c) {
    // Drops the low bits of each channel. Unswapped, 0xFFFF8040 gives 31, 32 and 8, packed as
    // 0x441F, and unpack() returns 0xFFF88040.
    const u32 r = channel(c, 16) >> 3, g = channel(c, 8) >> 2, b = channel(c, 0) >> 3;
    return (u16)(Swap ? (b | g << 5 | r << 11) : (r | g << 5 | b << 11));
  }
};

// 5 bits for each colour and the top bit for alpha.
class Format5551 : public WordFormat<Format5551, u16, TrueFormatImpl> {
public:
  explicit Format5551(bool swapped)
      : WordFormat(swapped ? FORMAT_5551_SWAP : FORMAT_5551, swapped) {}
  int hasAlpha() const override { return 1; }
  template <bool Swap>
  static u32 unpack(const Format5551*, u16 w) {
    const u32 lo = (w & 31u) << 3, g = ((w >> 5) & 31u) << 3, hi = ((w >> 10) & 31u) << 3;
    // A set alpha bit reads back as 128, not 255.
    const u32 a = (w & 0x8000u) ? 128 : 0;
    return Swap ? makeColour(a, hi, g, lo) : makeColour(a, lo, g, hi);
  }
  template <bool Swap>
  static u16 pack(Format5551*, u32 c) {
    const u32 r = channel(c, 16) >> 3, g = channel(c, 8) >> 3, b = channel(c, 0) >> 3;
    // Alpha from 128 upwards sets the bit; anything lower clears it.
    const u32 a = channel(c, 24) >> 7;
    return (u16)((Swap ? (b | g << 5 | r << 10) : (r | g << 5 | b << 10)) | a << 15);
  }
};

// Four bits for each channel, with alpha in the top nibble whether swapped or not.
class Format4444 : public WordFormat<Format4444, u16, TrueFormatImpl> {
public:
  explicit Format4444(bool swapped)
      : WordFormat(swapped ? FORMAT_4444_SWAP : FORMAT_4444, swapped) {}
  int hasAlpha() const override { return 1; }
  template <bool Swap>
  static u32 unpack(const Format4444*, u16 w) {
    // Each nibble moves to the high half of its channel, so 15 reads back as 240.
    const u32 lo = (w & 15u) << 4, g = ((w >> 4) & 15u) << 4, hi = ((w >> 8) & 15u) << 4;
    const u32 a = ((w >> 12) & 15u) << 4;
    return Swap ? makeColour(a, hi, g, lo) : makeColour(a, lo, g, hi);
  }
  template <bool Swap>
  static u16 pack(Format4444*, u32 c) {
    // Unswapped, 0x80FF8040 gives nibbles 15, 8, 4 and alpha 8, stored as 0x848F.
    const u32 r = channel(c, 16) >> 4, g = channel(c, 8) >> 4, b = channel(c, 0) >> 4;
    const u32 a = channel(c, 24) >> 4;
    return (u16)((Swap ? (b | g << 4 | r << 8) : (r | g << 4 | b << 8)) | a << 12);
  }
};

class Format8888 : public WordFormat<Format8888, u32, TrueFormatImpl> {
public:
  explicit Format8888(bool swapped)
      : WordFormat(swapped ? FORMAT_8888_SWAP : FORMAT_8888, swapped) {}
  int hasAlpha() const override { return 1; }
  // Id 5 stores red first: the word is the colour with red and blue exchanged.
  template <bool Swap>
  static u32 unpack(const Format8888*, u32 w) {
    // Alpha and green stay in place while the outer two channels trade: 0x80112233 becomes
    // 0x80332211. Doing it twice restores the word, which is why pack() uses the same expression.
    return Swap ? w : ((w & 0xff00ff00u) | (w & 0xffu) << 16 | ((w >> 16) & 0xffu));
  }
  template <bool Swap>
  static u32 pack(Format8888*, u32 c) {
    return Swap ? c : ((c & 0xff00ff00u) | (c & 0xffu) << 16 | ((c >> 16) & 0xffu));
  }
};

// One byte per pixel. Swap has no effect, but the parameter must exist because WordFormat names
// both variants.
class FormatGrey : public WordFormat<FormatGrey, u8, TrueFormatImpl> {
public:
  FormatGrey() : WordFormat(FORMAT_GREY, false) {}
  int hasAlpha() const override { return 0; }
  template <bool Swap>
  static u32 unpack(const FormatGrey*, u8 g) {
    // The multiplication copies the byte into all three colour channels: 0x40 becomes 0xFF404040.
    return 0xff000000u | (u32)g * 0x010101u;
  }
  template <bool Swap>
  static u8 pack(FormatGrey*, u32 c) {
    // Takes the red channel as the grey level, with no weighting of green and blue.
    return (u8)channel(c, 16);
  }
};

// Three bytes match no Word type, so this class does its own addressing and has its own iterator
// instead of using WordFormat.
class Format888 : public TrueFormatImpl {
public:
  explicit Format888(bool swapped) : TrueFormatImpl(swapped ? FORMAT_888_SWAP : FORMAT_888, swapped) {}
  int bitsPerPixel() const override { return 24; }
  int hasAlpha() const override { return 0; }
  u32 getPixel(int x, int y, const Pixmap* pixmap) const override;
  u8* rowAddress(int y, const Pixmap* pixmap) const override;
  void setPixel(int x, int y, u32 colour, Pixmap* pixmap) override;
  PixelIterator* createIterator(Pixmap* pixmap, int kind) override;
};

// Fits WordFormat by treating the stored byte as the word: unpacking is a palette lookup and
// packing a search for the nearest entry.
class FormatPal8 : public WordFormat<FormatPal8, u8, IdxFormatImpl> {
public:
  static const int SIZE = 256;
  static const int CACHE_SLOTS = 37;

  FormatPal8();
  int paletteSize() const override { return SIZE; }
  void setPaletteEntry(int i, u32 colour) override;
  u32 getPaletteEntry(int i) const override { return (i >= 0 && i < SIZE) ? m_palette[i] : m_palette[0]; }
  int getIndex(int x, int y, const Pixmap* pixmap) const override;
  void setIndex(int x, int y, int index, Pixmap* pixmap) override;
  // Nearest palette index, through the cache.
  u8 nearestIndex(u32 colour);

  template <bool Swap>
  static u32 unpack(const FormatPal8* f, u8 index) {
    // A byte cannot exceed 255 and the palette has 256 entries, so no range check is needed.
    return f->m_palette[index];
  }
  // pack() takes a non-const format because the search may update the cache.
  template <bool Swap>
  static u8 pack(FormatPal8* f, u32 c) {
    return f->nearestIndex(c);
  }

private:
  struct CacheSlot {
    u32 colour;
    // Palette index found for the colour, or -1 while the slot is unused.
    s32 index;
  };
  u32 m_palette[SIZE];
  CacheSlot m_cache[CACHE_SLOTS];
};

// Two pixels share a byte, with even x in the low nibble. WordFormat handles only whole-byte
// pixels, so addressing, access and iteration are written separately.
class FormatPal4 : public IdxFormatImpl {
public:
  static const int SIZE = 16;

  FormatPal4();
  int bitsPerPixel() const override { return 4; }
  u32 getPixel(int x, int y, const Pixmap* pixmap) const override;
  u8* rowAddress(int y, const Pixmap* pixmap) const override;
  void setPixel(int x, int y, u32 colour, Pixmap* pixmap) override;
  PixelIterator* createIterator(Pixmap* pixmap, int kind) override;
  int paletteSize() const override { return SIZE; }
  void setPaletteEntry(int i, u32 colour) override;
  u32 getPaletteEntry(int i) const override { return (i >= 0 && i < SIZE) ? m_palette[i] : m_palette[0]; }
  int getIndex(int x, int y, const Pixmap* pixmap) const override;
  void setIndex(int x, int y, int index, Pixmap* pixmap) override;
  // Searches the 16 entries on each call and keeps no cache, so it can be const.
  u8 nearestIndex(u32 colour) const { return (u8)nearestIn(m_palette, SIZE, colour); }

private:
  static u8* byteAddress(int x, int y, const Pixmap* pixmap);
  u32 m_palette[SIZE];
};

}  // namespace Image
