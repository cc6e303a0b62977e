// Pixel iterators: walk a pixel map in memory order, one pixel at a time or
// in 2 x 2 blocks (reading averages a block, writing fills it).
#pragma once

#include "image/format.h"
#include "image/pixmap.h"
#include "utils/types.h"

namespace Image {

class PixelIterator {
public:
  virtual ~PixelIterator() {}
  virtual u32 get() = 0;
  virtual void set(u32 colour) = 0;
  virtual u32 readRun(u32* out, u32 n) = 0;
  virtual u32 writeRun(const u32* in, u32 n) = 0;
  virtual bool next() = 0;
  virtual bool valid() const = 0;
  virtual void seek(u32 x, u32 y) = 0;
};

// Base of every iterator: holds the format (plain) and the map (counted).
// Positions, sides and strides are 32-bit so that any map can be walked.
class PixelIteratorImpl : public PixelIterator {
public:
  PixelIteratorImpl(Format* format, Pixmap* pixmap);
  ~PixelIteratorImpl() override;
  u32 readRun(u32* out, u32 n) override;
  u32 writeRun(const u32* in, u32 n) override;

protected:
  Format* m_format;
  Pixmap* m_pixmap;
  u8* m_current;
};

// Channel-by-channel floor average of four colour words.
inline u32 averageOf4(u32 a, u32 b, u32 c, u32 d) {
  u32 out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const u32 sum = ((a >> shift) & 0xff) + ((b >> shift) & 0xff) + ((c >> shift) & 0xff) +
                    ((d >> shift) & 0xff);
    out |= (sum >> 2) << shift;
  }
  return out;
}

// Single-step iterator over 1-, 2- or 4-byte words; Fmt supplies
// `static u32 unpack(const Fmt*, Word)` and `static Word pack(Fmt*, u32)`
// for the variant selected by Swap.
template <typename Word, typename Fmt, bool Swap>
class SinglePixelIterator : public PixelIteratorImpl {
public:
  SinglePixelIterator(Fmt* format, Pixmap* pixmap)
      : PixelIteratorImpl(format, pixmap),
        m_end(pixmap->pixels() + (size_t)pixmap->stride() * pixmap->height()),
        m_width(pixmap->width()),
        m_stride(pixmap->stride()),
        m_column(0) {
    if (m_width == 0) m_current = m_end;
  }

  u32 get() override { return Fmt::template unpack<Swap>(fmt(), load()); }
  void set(u32 colour) override { store(Fmt::template pack<Swap>(fmt(), colour)); }
  bool valid() const override { return m_current < m_end; }
  bool next() override {
    advance();
    return valid();
  }
  void seek(u32 x, u32 y) override {
    m_current = m_pixmap->format()->rowAddress((int)y, m_pixmap) + (size_t)x * sizeof(Word);
    m_column = x;
  }
  u32 readRun(u32* out, u32 n) override {
    const Fmt* f = fmt();
    u32 count = 0;
    while (m_current < m_end && count < n) {
      out[count++] = Fmt::template unpack<Swap>(f, load());
      advance();
    }
    return count;
  }
  u32 writeRun(const u32* in, u32 n) override {
    Fmt* f = fmt();
    u32 count = 0;
    while (m_current < m_end && count < n) {
      store(Fmt::template pack<Swap>(f, in[count++]));
      advance();
    }
    return count;
  }

private:
  Fmt* fmt() const { return static_cast<Fmt*>(m_format); }
  Word load() const {
    Word w;
    __builtin_memcpy(&w, m_current, sizeof(Word));
    return w;
  }
  void store(Word w) { __builtin_memcpy(m_current, &w, sizeof(Word)); }
  void advance() {
    if (++m_column == m_width) {
      m_current += sizeof(Word) + m_stride - (size_t)m_width * sizeof(Word);
      m_column = 0;
    } else {
      m_current += sizeof(Word);
    }
  }

  u8* m_end;
  u32 m_width;
  u32 m_stride;
  u32 m_column;
};

// 2 x 2 iterator over 1-, 2- or 4-byte words. A last odd column or row is
// never visited; a map narrower or lower than 2 has no blocks.
template <typename Word, typename Fmt, bool Swap>
class DoublePixelIterator : public PixelIteratorImpl {
public:
  DoublePixelIterator(Fmt* format, Pixmap* pixmap)
      : PixelIteratorImpl(format, pixmap),
        m_x(0),
        m_y(0),
        m_width(pixmap->width()),
        m_height(pixmap->height()),
        m_stride(pixmap->stride()) {
    if (m_width < 2 || m_height < 2) m_current = nullptr;
  }

  u32 get() override { return average(fmt()); }
  void set(u32 colour) override {
    const Word w = Fmt::template pack<Swap>(fmt(), colour);
    store(m_current, w);
    store(m_current + sizeof(Word), w);
    store(m_current + m_stride, w);
    store(m_current + m_stride + sizeof(Word), w);
  }
  bool valid() const override { return m_current != nullptr; }
  bool next() override {
    advance();
    return m_current != nullptr;
  }
  void seek(u32 x, u32 y) override {
    m_current = m_pixmap->format()->rowAddress((int)y, m_pixmap) + (size_t)x * sizeof(Word);
    m_x = x;
    m_y = y;
  }
  u32 readRun(u32* out, u32 n) override {
    const Fmt* f = fmt();
    u32 count = 0;
    while (m_current && count < n) {
      out[count++] = average(f);
      advance();
    }
    return count;
  }

private:
  Fmt* fmt() const { return static_cast<Fmt*>(m_format); }
  static Word load(const u8* p) {
    Word w;
    __builtin_memcpy(&w, p, sizeof(Word));
    return w;
  }
  static void store(u8* p, Word w) { __builtin_memcpy(p, &w, sizeof(Word)); }
  u32 average(const Fmt* f) const {
    const u8* p = m_current;
    return averageOf4(Fmt::template unpack<Swap>(f, load(p)),
                      Fmt::template unpack<Swap>(f, load(p + sizeof(Word))),
                      Fmt::template unpack<Swap>(f, load(p + m_stride)),
                      Fmt::template unpack<Swap>(f, load(p + m_stride + sizeof(Word))));
  }
  void advance() {
    m_x += 2;
    if (m_x + 2 > m_width) {
      m_x = 0;
      m_y += 2;
      if (m_y + 2 > m_height) {
        m_y = 0;
        m_current = nullptr;
        return;
      }
      m_current = m_pixmap->format()->rowAddress((int)m_y, m_pixmap);
    } else {
      m_current += 2 * sizeof(Word);
    }
  }

  u32 m_x;
  u32 m_y;
  u32 m_width;
  u32 m_height;
  u32 m_stride;
};

template <typename Word, typename Fmt>
using PixelIteratorNoSwap = SinglePixelIterator<Word, Fmt, false>;
template <typename Word, typename Fmt>
using PixelIteratorSwap = SinglePixelIterator<Word, Fmt, true>;
template <typename Word, typename Fmt>
using DoublePixelIteratorNoSwap = DoublePixelIterator<Word, Fmt, false>;
template <typename Word, typename Fmt>
using DoublePixelIteratorSwap = DoublePixelIterator<Word, Fmt, true>;

// 24-bit pixels, both modes (mode 0 single, 1 2 x 2).
class PixelIterator888 : public PixelIteratorImpl {
public:
  PixelIterator888(Format* format, Pixmap* pixmap, int mode, bool swapped);
  u32 get() override;
  void set(u32 colour) override;
  bool next() override;
  bool valid() const override { return m_current != nullptr; }
  void seek(u32 x, u32 y) override;

private:
  u32 load(const u8* p) const;
  void store(u8* p, u32 colour) const;

  int m_mode;
  bool m_swapped;
  u32 m_x, m_y, m_width, m_height, m_stride;
};

// 4-bit palette indices, both modes; even x in the low nibble.
class PixelIteratorPal4 : public PixelIteratorImpl {
public:
  PixelIteratorPal4(Format* format, Pixmap* pixmap, int mode);
  u32 get() override;
  void set(u32 colour) override;
  bool next() override;
  bool valid() const override { return m_current != nullptr; }
  void seek(u32 x, u32 y) override;

private:
  int m_mode;
  u32 m_x, m_y, m_width, m_height, m_stride;
  int m_lowNibble;  // 1: the current pixel is in the low nibble
};

}  // namespace Image
