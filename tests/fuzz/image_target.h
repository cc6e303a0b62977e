// The image sources: the input is opened as a file of one content type and
// decoded in bands into a map with guard bytes after it, which must stay
// untouched.
#pragma once

#include "fuzz.h"
#include "image/formats.h"
#include "image/source.h"
#include "image/stream.h"

namespace fuzz {

inline void decodeImage(const uint8_t* data, size_t size, const char* contentType) {
  static const size_t kGuard = 64;
  static const u8 kGuardByte = 0xC3;
  // Streams hand out small pieces, as a file stream does near its end.
  Image::MemoryInputStream* stream =
      Utils::retainObject(new (std::nothrow) Image::MemoryInputStream(data, u32(size), 1 + u32(size % 4093)));
  if (!stream) return;
  Image::Source* source = Image::openSource(stream, contentType);
  if (source) {
    Utils::retainObject(source);
    const u32 w = source->width(), h = source->height();
    Image::Format* format = source->format();
    check(w > 0 && h > 0 && format, "open source without a size or format");
    // Decoding a huge picture proves nothing more and takes long.
    if (u64(w) * h <= 512 * 512) {
      const u32 stride = (w * u32(format->bitsPerPixel()) + 7) / 8;
      // The map's memory is the target's own, outside the engine heap.
      hostmem::Vector<u8> memory(size_t(stride) * h + kGuard, kGuardByte);
      Image::Pixmap* map = Utils::retainObject(Image::Pixmap::wrapMemory(w, h, stride, memory.data(), format));
      if (map) {
        const u32 band = 1 + u32(size % 7);
        for (u32 calls = 0; !source->read(map, band); ++calls) check(calls <= h, "decoding never finishes");
        for (size_t i = memory.size() - kGuard; i < memory.size(); ++i)
          check(memory[i] == kGuardByte, "decoder wrote past the map");
        Utils::releaseObject(map);
      }
    }
    Utils::releaseObject(source);
  }
  Utils::releaseObject(stream);
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}
