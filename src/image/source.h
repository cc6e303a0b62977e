// Image sources (decoders) and destinations (encoders), chosen by content
// type: "image/png", "image/tga", "image/bmp", "image/jpeg".
#pragma once

#include "image/format.h"
#include "image/pixmap.h"
#include "image/stream.h"
#include "utils/object.h"
#include "utils/types.h"

namespace Net {
class ReadStream;
class WriteStream;
}  // namespace Net

namespace Image {

class Source : public Utils::Object {
public:
  // 0 while the source is not open.
  virtual u32 width() const = 0;
  virtual u32 height() const = 0;
  // The format the image decodes to most directly; no reference for the
  // caller.
  virtual Format* format() const = 0;
  // Decodes into pixmap, which must have pixels and the image's size.
  // rowCount 0 asks for every remaining row. Answers true when decoding is
  // finished (completed or failed), false when rows remain.
  virtual bool read(Pixmap* pixmap, u32 rowCount) = 0;
  virtual bool isOpen() const = 0;

protected:
  // A map decoding may write into: pixels present, size equal to the image.
  bool acceptsPixmap(const Pixmap* pixmap) const;
  // Whether the map's pixels were refused memory; if so, logged for the
  // reader named and out of memory raised.
  static bool pixmapLackedMemory(const Pixmap* pixmap, const char* reader);
};

class Destination : public Utils::Object {
public:
  // Encodes the map given at construction into the stream. A failed write
  // is logged and raised (Utils::lastError), and status() answers it.
  virtual void write() = 0;
  ZyResult status() const { return m_status; }

protected:
  Destination() : m_status(ZY_OK) {}
  // Logs and raises code; answers it.
  ZyResult fail(ZyResult code, const char* what);
  ZyResult m_status;
};

// Decoder for the content type, or null (unknown type, or not open). The
// answer has a count of 0.
Source* openSource(InputStream* stream, const char* contentType);
// Encoder for "image/png" and "image/bmp", or null. Count 0.
Destination* openDestination(OutputStream* stream, const char* contentType, Pixmap* pixmap);

// The same on streams of the stream layer, by their "Content-Type" header.
Source* openSource(Net::ReadStream* stream);
Destination* openDestination(Net::WriteStream* stream, Pixmap* pixmap);
// Opens a file stream on path (null for a path without '.', or when the
// file does not open) and answers the matching codec.
Source* openSourceFile(const char* path);
Destination* openDestinationFile(const char* path, Pixmap* pixmap);

// Largest image side any source accepts.
constexpr u32 SOURCE_MAX_SIDE = PIXMAP_MAX_SIDE;

}  // namespace Image
