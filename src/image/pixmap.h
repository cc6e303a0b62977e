// Pixel maps: a rectangle of pixels in one format, owning its memory or laid
// over memory owned elsewhere. Row 0 is the bottom row of the picture.
#pragma once

#include "image/format.h"
#include "utils/object.h"
#include "utils/types.h"

namespace Image {

// Largest side a map can have.
constexpr u32 PIXMAP_MAX_SIDE = 65535;

class Pixmap : public Utils::Object {
public:
  // Allocates height x stride bytes (allocator tag 2), stride =
  // (width x bits + 7) / 8. Sides above PIXMAP_MAX_SIDE, a null format or a
  // failed allocation leave a map without pixels (hasPixels false) whose
  // width and height are 0; lackedMemory tells the last from the others.
  Pixmap(u32 width, u32 height, Format* format);
  ~Pixmap() override;

  // A new map (count 0) over caller-owned memory, which must outlive it.
  static Pixmap* wrapMemory(u32 width, u32 height, u32 stride, void* pixels, Format* format);

  u16 width() const { return m_width; }
  u16 height() const { return m_height; }
  u32 stride() const { return m_stride; }
  Format* format() const { return m_format; }
  u8* pixels() const { return m_pixels; }
  bool ownsPixels() const { return m_ownsPixels != 0; }
  bool hasPixels() const { return m_pixels != nullptr && m_format != nullptr; }
  bool lackedMemory() const { return m_lackedMemory != 0; }
  int bitsPerPixel() const;

  // Copies this map into destination, converting format and size: plain
  // copy, exact half (2 x 2 floor average), box filter for whole ratios,
  // area-weighted resampling otherwise. Maps without pixels or with a zero
  // side are left alone. False, destination untouched, when memory for the
  // copy is wanting.
  bool convertTo(Pixmap* destination) const;

  // Copies source into this map with source (0, 0) at (x, y); only the part
  // that lies inside both maps is copied.
  void copyFrom(const Pixmap* source, int x, int y);

private:
  struct WrapTag {};
  Pixmap(u32 width, u32 height, u32 stride, void* pixels, Format* format, WrapTag);

  void boxFilter(Pixmap* destination) const;
  void areaResample(Pixmap* destination) const;
  bool copyByRuns(Pixmap* destination, int sourceKind) const;

  u16 m_width;
  u16 m_height;
  u32 m_stride;
  Format* m_format;  // counted
  u8* m_pixels;
  u32 m_ownsPixels : 1;
  u32 m_lackedMemory : 1;
};

}  // namespace Image
