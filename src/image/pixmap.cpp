// Pixel maps and their conversion between formats and sizes.
#include "image/pixmap.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "image/iterator.h"
#include "maths/scalar.h"
#include "utils/allocator.h"

namespace Image {

namespace {

const int TEXTURE_TAG = 2;
// The engine heap's largest request.
const size_t MAX_PIXEL_BYTES = 0x3ffffff;
const u32 RUN_LENGTH = 512;

// Expects a channel scaled to 0..1 in 256ths and truncates: 0.5 gives 128, and 1.0 would give 256,
// so it is held at 255.
u32 channelToByte(float value) {
  const u32 v = saturatingCast<u32>(value * 256.0f);
  return v >= 255 ? 255 : v;
}

}  // namespace

Pixmap::Pixmap(u32 width, u32 height, Format* format)
    : m_width(0), m_height(0), m_stride(0), m_format(Utils::retainObject(format)), m_pixels(nullptr),
      m_ownsPixels(0), m_lackedMemory(0) {
  if (!format || width > PIXMAP_MAX_SIDE || height > PIXMAP_MAX_SIDE) return;
  // Rows are packed to whole bytes with no further padding: five pixels of 4 bits make 20 bits and
  // a stride of 3.
  const size_t stride = ((size_t)width * (u32)format->bitsPerPixel() + 7) / 8;
  const size_t bytes = stride * height;
  // A map refused here has zero sides and lackedMemory stays false; only a failed allocation sets
  // it.
  if (bytes > MAX_PIXEL_BYTES) return;
  int saved = 0;
  Utils::Allocator::pushTag(saved, TEXTURE_TAG);
  // A zero side still gets one byte, so the map counts as having pixels.
  u8* pixels = static_cast<u8*>(::operator new[](bytes ? bytes : 1, std::nothrow));
  Utils::Allocator::popTag(saved);
  if (!pixels) {
    m_lackedMemory = 1;
    return;
  }
  m_width = (u16)width;
  m_height = (u16)height;
  m_stride = (u32)stride;
  m_pixels = pixels;
  m_ownsPixels = 1;
}

Pixmap::Pixmap(u32 width, u32 height, u32 stride, void* pixels, Format* format, WrapTag)
    : m_width(0), m_height(0), m_stride(stride), m_format(Utils::retainObject(format)),
      m_pixels(nullptr), m_ownsPixels(0), m_lackedMemory(0) {
  // Refused arguments leave the sides 0 and the pixel pointer null, so hasPixels is false.
  // m_ownsPixels stays 0 either way, and the destructor does not free the caller's memory.
  if (!format || !pixels || width > PIXMAP_MAX_SIDE || height > PIXMAP_MAX_SIDE) return;
  m_width = (u16)width;
  m_height = (u16)height;
  m_pixels = static_cast<u8*>(pixels);
}

Pixmap* Pixmap::wrapMemory(u32 width, u32 height, u32 stride, void* pixels, Format* format) {
  return new (std::nothrow) Pixmap(width, height, stride, pixels, format, WrapTag());
}

Pixmap::~Pixmap() {
  if (m_ownsPixels) ::operator delete[](m_pixels);
  Utils::releaseObject(m_format);
}

int Pixmap::bitsPerPixel() const { return m_format ? m_format->bitsPerPixel() : 0; }

bool Pixmap::convertTo(Pixmap* destination) const {
  if (!destination || !hasPixels() || !destination->hasPixels()) return true;
  const u32 sw = m_width, sh = m_height, dw = destination->m_width, dh = destination->m_height;
  if (!sw || !sh || !dw || !dh) return true;

  Format* const df = destination->m_format;
  const int id = m_format->id();
  // Formats of one palette id may hold different entries, so the destination takes over the
  // source's palette before a pixel is written.
  if (isPaletteFormatId(id) && id == df->id() && m_format != df) {
    const IndexedColorFormat* from = static_cast<const IndexedColorFormat*>(m_format);
    IndexedColorFormat* to = static_cast<IndexedColorFormat*>(df);
    for (int i = 0; i < from->paletteSize(); ++i) to->setPaletteEntry(i, from->getPaletteEntry(i));
  }

  if (sw == dw && sh == dh) return copyByRuns(destination, ITERATOR_SINGLE);
  if (sw == 2 * dw && sh == 2 * dh) return copyByRuns(destination, ITERATOR_DOUBLE);
  // Both ratios must be whole: 90 x 60 into 30 x 30 is averaged in blocks of 3 x 2. Enlarging
  // falls to areaResample, since 2 % 4 is 2 and not 0.
  if (sw % dw == 0 && sh % dh == 0) {
    boxFilter(destination);
  } else {
    areaResample(destination);
  }
  return true;
}

// Passes colours through a small buffer from one iterator to the other, so the formats may differ.
// The source iterator decides the scaling: ITERATOR_DOUBLE yields one colour for each 2 x 2 block,
// which matches the destination pixel for pixel. False means that an iterator could not be made
// and no pixel was written.
bool Pixmap::copyByRuns(Pixmap* destination, int sourceKind) const {
  Pixmap* self = const_cast<Pixmap*>(this);
  PixelIterator* from = m_format->createIterator(self, sourceKind);
  PixelIterator* to = destination->m_format->createIterator(destination, ITERATOR_SINGLE);
  const bool copied = from && to;
  if (copied) {
    u32 buffer[RUN_LENGTH] = {};
    for (;;) {
      const u32 n = from->readRun(buffer, RUN_LENGTH);
      if (!n) break;
      to->writeRun(buffer, n);
    }
  }
  delete from;
  delete to;
  return copied;
}

// Averages each kx x ky block by channel and truncates. Shrinking 8 x 1 to 2 x 1 gives blocks of
// four: red values 10, 20, 30 and 41 sum to 101, and the result is 25.
void Pixmap::boxFilter(Pixmap* destination) const {
  const u32 kx = m_width / destination->m_width;
  const u32 ky = m_height / destination->m_height;
  const float scale = 1.0f / (float)(kx * ky);
  for (u32 dy = 0; dy < destination->m_height; ++dy) {
    for (u32 dx = 0; dx < destination->m_width; ++dx) {
      float sums[4] = {0, 0, 0, 0};  // alpha, red, green, blue
      for (u32 sy = dy * ky; sy < (dy + 1) * ky; ++sy) {
        for (u32 sx = dx * kx; sx < (dx + 1) * kx; ++sx) {
          const u32 c = m_format->getPixel((int)sx, (int)sy, this);
          for (int i = 0; i < 4; ++i) sums[i] += (float)((c >> (24 - 8 * i)) & 0xff) * 0.00390625f;
        }
      }
      u32 out = 0;
      for (int i = 0; i < 4; ++i) out |= channelToByte(sums[i] * scale) << (24 - 8 * i);
      destination->m_format->setPixel((int)dx, (int)dy, out, destination);
    }
  }
}

// Weights a source pixel by the area of it that the destination pixel covers. From 3 columns to 2,
// kx is 1.5: the first column spans 0 to 1.5 and takes pixel 0 with weight 1 and pixel 1 with 0.5.
void Pixmap::areaResample(Pixmap* destination) const {
  const float kx = (float)m_width / (float)destination->m_width;
  const float ky = (float)m_height / (float)destination->m_height;
  const u32 maxX = m_width - 1u, maxY = m_height - 1u;
  for (u32 dy = 0; dy < destination->m_height; ++dy) {
    const float y0 = (float)dy * ky, y1 = (float)(dy + 1) * ky;
    for (u32 dx = 0; dx < destination->m_width; ++dx) {
      const float x0 = (float)dx * kx, x1 = (float)(dx + 1) * kx;
      float sums[4] = {0, 0, 0, 0};
      float total = 0;
      // Steps to the next whole pixel edge; yn cuts the last step short at y1.
      for (float y = y0; y < y1; y = std::floor(y) + 1.0f) {
        const float yn = std::fmin(y1, std::floor(y) + 1.0f);
        // Float rounding can put the last step on the edge: stay inside.
        u32 sy = saturatingCast<u32>(y);
        if (sy > maxY) sy = maxY;
        for (float x = x0; x < x1; x = std::floor(x) + 1.0f) {
          const float xn = std::fmin(x1, std::floor(x) + 1.0f);
          const float w = (xn - x) * (yn - y);
          u32 sx = saturatingCast<u32>(x);
          if (sx > maxX) sx = maxX;
          const u32 c = m_format->getPixel((int)sx, (int)sy, this);
          for (int i = 0; i < 4; ++i) sums[i] += w * (float)((c >> (24 - 8 * i)) & 0xff) / 256.0f;
          total += w;
        }
      }
      u32 out = 0;
      if (total > 0) {
        for (int i = 0; i < 4; ++i) out |= channelToByte(sums[i] / total) << (24 - 8 * i);
      }
      destination->m_format->setPixel((int)dx, (int)dy, out, destination);
    }
  }
}

void Pixmap::copyFrom(const Pixmap* source, int x, int y) {
  if (!source || !hasPixels() || !source->hasPixels() || x < 0 || y < 0) return;
  Format* const sf = source->m_format;
  const int id = sf->id();
  if (isPaletteFormatId(id) && id == m_format->id() && sf != m_format) {
    const IndexedColorFormat* from = static_cast<const IndexedColorFormat*>(sf);
    IndexedColorFormat* to = static_cast<IndexedColorFormat*>(m_format);
    for (int i = 0; i < from->paletteSize(); ++i) to->setPaletteEntry(i, from->getPaletteEntry(i));
  }
  // Tested before the subtractions below, which are unsigned and would wrap for an offset past the
  // edge.
  if ((u32)x >= m_width || (u32)y >= m_height) return;
  // With a map 10 wide, x 7 and a source 5 wide, three columns are copied.
  const u32 columns = std::min<u32>(m_width - (u32)x, source->m_width);
  const u32 rows = std::min<u32>(m_height - (u32)y, source->m_height);
  for (u32 sy = 0; sy < rows; ++sy) {
    for (u32 sx = 0; sx < columns; ++sx) {
      m_format->setPixel((int)(sx + (u32)x), (int)(sy + (u32)y),
                         sf->getPixel((int)sx, (int)sy, source), this);
    }
  }
}

}  // namespace Image
