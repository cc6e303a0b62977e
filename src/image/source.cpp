// Choosing a codec by content type; the memory stream.
#include "image/source.h"

#include <cstring>
#include <new>

#include "image/bmp.h"
#include "image/imagelog.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "image/tga.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace Image {

// Picks a decoder or encoder by exact content type and holds helpers for the codecs: bounded
// stream reads, the check of a target map, and error reporting. A decoder pulls its input through
// readInput(), which folds a failed read into a count of 0. MemoryInputStream can serve as that
// input: it hands out its block piece by piece and signals the end by a count of 0, not by
// answering false.
bool MemoryInputStream::read(void* buffer, u32 size, u32* count) {
  u32 n = m_size - m_position;
  if (n > size) n = size;
  if (m_chunk && n > m_chunk) n = m_chunk;
  if (n) std::memcpy(buffer, m_data + m_position, n);
  m_position += n;
  *count = n;
  return true;
}

u32 readInput(InputStream* stream, void* buffer, u32 size, bool* noMemory) {
  // Taken before the read, so that the check below covers just the requests made during it.
  const u32 refused = Utils::Allocator::refusedRequests();
  u32 count = 0;
  // A count above size would let the caller index past its buffer, so it is treated like a failed
  // read: no data.
  if (!stream->read(buffer, size, &count) || count > size) count = 0;
  if (noMemory) *noMemory = count == 0 && Utils::refusedSince(refused);
  return count;
}

bool Source::acceptsPixmap(const Pixmap* pixmap) const {
  return pixmap && pixmap->hasPixels() && pixmap->width() == width() &&
         pixmap->height() == height();
}

bool Source::pixmapLackedMemory(const Pixmap* pixmap, const char* reader) {
  if (!pixmap || !pixmap->lackedMemory()) return false;
  IMAGE_LOG_ERROR("%s read refused: out of memory for the pixel map", reader);
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return true;
}

ZyResult Destination::fail(ZyResult code, const char* what) {
  IMAGE_LOG_ERROR("Image write failed: %s", what);
  m_status = code;
  return Utils::raiseError(code);
}

Source* openSource(InputStream* stream, const char* contentType) {
  if (!stream || !contentType) return nullptr;
  Source* source = nullptr;
  if (std::strcmp(contentType, "image/jpeg") == 0) {
    source = new (std::nothrow) JPEGSource(stream);
  } else if (std::strcmp(contentType, "image/tga") == 0) {
    source = new (std::nothrow) TGASource(stream);
  } else if (std::strcmp(contentType, "image/bmp") == 0) {
    source = new (std::nothrow) BMPSource(stream);
  } else if (std::strcmp(contentType, "image/png") == 0) {
    source = new (std::nothrow) PNGSource(stream);
  }
  // A constructor cannot return failure, so a codec that rejected its input shows it through
  // isOpen(); it is deleted here and the caller gets null.
  if (source && !source->isOpen()) {
    delete source;
    source = nullptr;
  }
  return source;
}

Destination* openDestination(OutputStream* stream, const char* contentType, Pixmap* pixmap) {
  if (!stream || !contentType || !pixmap) return nullptr;
  if (std::strcmp(contentType, "image/bmp") == 0) return new (std::nothrow) BMPDestination(stream, pixmap);
  if (std::strcmp(contentType, "image/png") == 0) return new (std::nothrow) PNGDestination(stream, pixmap);
  return nullptr;
}

}  // namespace Image
