// The generic iterator runs and the 24-bit and 4-bit iterators.
#include "image/iterator.h"

#include "image/formats.h"

namespace Image {

// Walks a pixmap's pixels for 24-bit and 4-bit storage, singly or in 2 x 2 blocks, and supplies
// plain readRun() and writeRun() loops. A null m_current marks the end for both concrete
// iterators, so valid() must hold before get() or set(). next() advances within a row, then to the
// next row, then to the end, and seek() can place the iterator again afterwards. The map is
// retained for the iterator's lifetime, the format is not.
PixelIteratorImpl::PixelIteratorImpl(Format* format, Pixmap* pixmap)
    : m_format(format), m_pixmap(Utils::retainObject(pixmap)), m_current(pixmap->pixels()) {}

PixelIteratorImpl::~PixelIteratorImpl() { Utils::releaseObject(m_pixmap); }

// Returns how many pixels were delivered, fewer than n when the map ends first. The position stays
// after the last one, so a further call continues from there.
u32 PixelIteratorImpl::readRun(u32* out, u32 n) {
  u32 count = 0;
  while (count < n && valid()) {
    out[count++] = get();
    next();
  }
  return count;
}

u32 PixelIteratorImpl::writeRun(const u32* in, u32 n) {
  u32 count = 0;
  while (count < n && valid()) {
    set(in[count++]);
    next();
  }
  return count;
}

// --- 24-bit ---

PixelIterator888::PixelIterator888(Format* format, Pixmap* pixmap, int mode, bool swapped)
    : PixelIteratorImpl(format, pixmap),
      m_mode(mode),
      m_swapped(swapped),
      m_x(0),
      m_y(0),
      m_width(pixmap->width()),
      m_height(pixmap->height()),
      m_stride(pixmap->stride()) {
  const u32 step = mode ? 2 : 1;
  // A map too small for one step has no position to visit, so the iterator starts out ended.
  if (m_width < step || m_height < step) m_current = nullptr;
}

u32 PixelIterator888::load(const u8* p) const {
  return m_swapped ? makeColour(255, p[2], p[1], p[0]) : makeColour(255, p[0], p[1], p[2]);
}

void PixelIterator888::store(u8* p, u32 colour) const {
  const u8 r = (u8)channel(colour, 16), g = (u8)channel(colour, 8), b = (u8)channel(colour, 0);
  p[0] = m_swapped ? b : r;
  p[1] = g;
  p[2] = m_swapped ? r : b;
}

u32 PixelIterator888::get() {
  if (!m_mode) return load(m_current);
  // Reads the pixel to the right and the two below. The bounds tests in the constructor and next()
  // make sure the whole block lies in the map.
  return averageOf4(load(m_current), load(m_current + 3), load(m_current + m_stride),
                    load(m_current + m_stride + 3));
}

void PixelIterator888::set(u32 colour) {
  store(m_current, colour);
  if (!m_mode) return;
  store(m_current + 3, colour);
  store(m_current + m_stride, colour);
  store(m_current + m_stride + 3, colour);
}

bool PixelIterator888::next() {
  if (!m_current) return false;
  const u32 step = m_mode ? 2 : 1;
  m_x += step;
  // Tests that a whole step still fits. In blocks with width 5, x goes 0, 2, then 4 + 2 > 5 ends
  // the row, leaving column 4 out.
  if (m_x + step > m_width) {
    m_x = 0;
    m_y += step;
    if (m_y + step > m_height) {
      m_y = 0;
      m_current = nullptr;
      return false;
    }
    // Computed from the row number so that padding and, in block mode, the second row just covered
    // are skipped.
    m_current = m_pixmap->pixels() + (size_t)m_y * m_stride;
  } else {
    m_current += 3 * step;
  }
  return true;
}

// Does no range check: the caller must pass a position inside the map, and in block mode one with
// room for the whole block.
void PixelIterator888::seek(u32 x, u32 y) {
  m_current = m_pixmap->pixels() + (size_t)y * m_stride + 3 * (size_t)x;
  m_x = x;
  m_y = y;
}

// --- 4-bit palette ---

PixelIteratorPal4::PixelIteratorPal4(Format* format, Pixmap* pixmap, int mode)
    : PixelIteratorImpl(format, pixmap),
      m_mode(mode),
      m_x(0),
      m_y(0),
      m_width(pixmap->width()),
      m_height(pixmap->height()),
      m_stride(pixmap->stride()),
      m_lowNibble(1) {
  const u32 step = mode ? 2 : 1;
  if (m_width < step || m_height < step) m_current = nullptr;
}

u32 PixelIteratorPal4::get() {
  const FormatPal4* f = static_cast<const FormatPal4*>(m_format);
  const u8 b = *m_current;
  // Block mode starts at even x, so one byte holds both pixels of a block row and the byte one
  // stride further holds the other two.
  if (!m_mode) return f->getPaletteEntry(m_lowNibble ? (b & 15) : (b >> 4));
  const u8 c = m_current[m_stride];
  return averageOf4(f->getPaletteEntry(b & 15), f->getPaletteEntry(b >> 4),
                    f->getPaletteEntry(c & 15), f->getPaletteEntry(c >> 4));
}

void PixelIteratorPal4::set(u32 colour) {
  // One palette search serves the whole block.
  const u8 index = static_cast<const FormatPal4*>(m_format)->nearestIndex(colour);
  if (m_mode) {
    // Puts the index in both nibbles: 5 becomes 0x55.
    const u8 both = (u8)(index | index << 4);
    m_current[0] = both;
    m_current[m_stride] = both;
  } else if (m_lowNibble) {
    *m_current = index;
  } else {
    *m_current = (u8)((*m_current & 0x0f) | index << 4);
  }
}

bool PixelIteratorPal4::next() {
  if (!m_current) return false;
  const u32 step = m_mode ? 2 : 1;
  if (m_mode) {
    ++m_current;
  } else {
    // Moves to the next byte only when leaving the high nibble; from the low one, just the nibble
    // changes.
    if (!m_lowNibble) ++m_current;
    m_lowNibble ^= 1;
  }
  m_x += step;
  if (m_x + step > m_width) {
    m_x = 0;
    m_y += step;
    if (m_y + step > m_height) {
      m_y = 0;
      m_current = nullptr;
      return false;
    }
    // Also resets the nibble. After a row of odd width the flag would otherwise point at the high
    // half of the new row's first byte.
    seek(0, m_y);
  }
  return true;
}

void PixelIteratorPal4::seek(u32 x, u32 y) {
  // Counts in nibbles and halves, as FormatPal4 does: with stride 4, (3, 1) is nibble 11, the high
  // half of byte 5.
  m_current = m_pixmap->pixels() + (2 * (size_t)y * m_stride + x) / 2;
  m_lowNibble = (x & 1) ? 0 : 1;
  m_x = x;
  m_y = y;
}

}  // namespace Image
