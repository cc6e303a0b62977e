// BMP reader and writer. Rows are padded to four bytes and stored bottom
// row first (top row first when the height is negative).
#include "image/bmp.h"

#include <cstring>
#include <new>

#include "image/formats.h"
#include "utils/result.h"

namespace Image {

namespace {

// Decodes uncompressed BMP files into a pixmap and writes pixmaps out as 24-bit files. The
// reader's constructor parses headers and palette through a small refillable buffer, and read()
// then turns the rows into palette indices or colours. The stream is only read forward, so fields,
// palette and rows must be taken in file order. Running out of input sets m_end, after which
// readByte() yields zeros; callers test the flag after a group of reads, and failure shows as
// isOpen() being false. The writer converts to blue-first rows when needed, then sends header,
// rows and padding, reporting errors through fail().
const u32 SIGNATURE = 0x4D42;  // "BM"
const u32 FILE_HEADER_SIZE = 14;
const u32 INFO_HEADER_SIZE = 40;
const u32 COMPRESSION_NONE = 0;

// Rounds the row's bits up to whole 32-bit units. Five pixels of 24 bits: (120 + 31) / 32 = 4
// units, so 16 bytes for 15 bytes of pixels.
u32 paddedRowBytes(u32 width, u32 bits) { return ((width * bits + 31) / 32) * 4; }

// Stores the low byte first by shifting, so the file layout does not depend on the host's byte
// order.
void put16(u8* p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}

void put32(u8* p, u32 v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

}  // namespace

BMPSource::BMPSource(InputStream* stream)
    : m_stream(Utils::retainObject(stream)),
      m_held(0),
      m_base(0),
      m_position(0),
      m_format(nullptr),
      m_open(false),
      m_end(false),
      m_topDown(false),
      m_dataOffset(0),
      m_width(0),
      m_height(0),
      m_bits(0),
      m_colours(0) {
  std::memset(m_palette, 0, sizeof m_palette);
  if (!m_stream) {
    m_end = true;
    return;
  }
  m_open = parseHeaders();
}

BMPSource::~BMPSource() {
  Utils::releaseObject(m_format);
  Utils::releaseObject(m_stream);
}

// Called once the buffer is used up. Adding the old m_held to m_base before clearing it keeps
// offset() equal to the number of bytes consumed so far.
void BMPSource::fill() {
  m_base += m_held;
  m_position = 0;
  m_held = 0;
  if (m_end) return;
  // A read that found no memory ends the picture as a short file does,
  // which fails it: the reader needs not tell the two apart.
  const u32 count = readInput(m_stream, m_buffer, BUFFER_SIZE);
  if (count == 0) {
    m_end = true;
    return;
  }
  m_held = count;
}

// m_end is raised only when a byte past the data is asked for, so a file that stops exactly after
// its last needed byte still succeeds.
u8 BMPSource::readByte() {
  if (m_position >= m_held) fill();
  if (m_end) return 0;
  return m_buffer[m_position++];
}

u32 BMPSource::read16() {
  // The low byte is read in its own statement because the operands of | may be evaluated in either
  // order.
  const u32 lo = readByte();
  return lo | (u32)readByte() << 8;
}

u32 BMPSource::read32() {
  const u32 lo = read16();
  return lo | read16() << 16;
}

bool BMPSource::parseHeaders() {
  fill();
  const u32 signature = read16();
  read32();  // file size
  read16();
  read16();
  m_dataOffset = read32();
  // One test covers all the reads above, since a short file gives zeros and leaves m_end set.
  if (m_end || signature != SIGNATURE) return false;

  const u32 infoSize = read32();
  const s32 width = (s32)read32();
  const s32 height = (s32)read32();
  read16();  // planes
  m_bits = read16();
  const u32 compression = read32();
  read32();  // image bytes
  read32();
  read32();
  const u32 coloursUsed = read32();
  read32();  // colours important
  if (m_end || infoSize < INFO_HEADER_SIZE) return false;
  // Later header versions add fields; the palette follows the whole header.
  for (u32 i = INFO_HEADER_SIZE; i < infoSize && !m_end; ++i) readByte();
  if (m_end || compression != COMPRESSION_NONE) return false;
  // The lower bound on height comes before the negation below, so the most negative 32-bit value
  // is never negated.
  if (width <= 0 || height == 0 || height < -(s32)SOURCE_MAX_SIDE) return false;
  m_topDown = height < 0;
  m_width = (u32)width;
  m_height = m_topDown ? (u32)-height : (u32)height;
  if (m_width > SOURCE_MAX_SIDE || m_height > SOURCE_MAX_SIDE) return false;

  // 1-bit images are widened to the 4-bit palette format; 24-bit ones are offered as FORMAT_888.
  int formatId = 0;
  switch (m_bits) {
    case 1:
    case 4:
      formatId = FORMAT_PAL4;
      break;
    case 8:
      formatId = FORMAT_PAL8;
      break;
    case 24:
      formatId = FORMAT_888;
      break;
    default:
      return false;
  }
  if (m_bits <= 8) {
    const u32 full = 1u << m_bits;
    if (coloursUsed > full) return false;
    // A stored count of zero means a full palette: 16 entries at 4 bits, 256 at 8.
    m_colours = coloursUsed ? coloursUsed : full;
    // A palette never reaches into the pixels.
    const u32 paletteStart = FILE_HEADER_SIZE + infoSize;
    // Entries take four bytes. With a 40-byte info header the palette starts at 54, so a data
    // offset of 118 leaves room for (118 - 54) / 4 = 16 colours, even if the header asks for more.
    if (m_dataOffset >= paletteStart && (m_dataOffset - paletteStart) / 4 < m_colours) {
      m_colours = (m_dataOffset - paletteStart) / 4;
    }
    if (m_colours == 0) return false;
    for (u32 i = 0; i < m_colours && !m_end; ++i) {
      // Declarators in one declaration are evaluated left to right, so this takes blue, green and
      // red in file order; the fourth byte is dropped.
      const u32 b = readByte(), g = readByte(), r = readByte();
      readByte();
      m_palette[i] = makeColour(255, r, g, b);
    }
    if (m_end) return false;
  }
  while (offset() < m_dataOffset && !m_end) readByte();
  if (m_end) return false;

  // A palette format arrives with a count of 0 and a shared one without a reference for the
  // caller, so retaining is right for both; the destructor releases it.
  m_format = Utils::retainObject(getFormat(formatId));
  if (!m_format) return false;
  if (m_bits <= 8) {
    IndexedColorFormat* palette = static_cast<IndexedColorFormat*>(m_format);
    for (u32 i = 0; i < m_colours; ++i) palette->setPaletteEntry((int)i, m_palette[i]);
  }
  return true;
}

// Returns true on every path; a caller learns of failure from isOpen().
bool BMPSource::read(Pixmap* pixmap, u32) {
  if (!m_open) return true;
  if (!acceptsPixmap(pixmap)) {
    pixmapLackedMemory(pixmap, "BMP");
    m_open = false;
    return true;
  }
  Format* target = pixmap->format();
  // Indices can be stored directly only if the target has the same palette format; otherwise each
  // pixel is looked up and written as a colour through the iterator.
  const bool asIndex = m_bits <= 8 && target->id() == m_format->id();
  IndexedColorFormat* indexed = asIndex ? static_cast<IndexedColorFormat*>(target) : nullptr;
  // A separate format object of the same id has its own palette, which must match the indices
  // about to be stored.
  if (indexed && target != m_format) {
    for (u32 i = 0; i < m_colours; ++i) indexed->setPaletteEntry((int)i, m_palette[i]);
  }
  PixelIterator* it = asIndex ? nullptr : target->createIterator(pixmap, ITERATOR_SINGLE);
  if (!asIndex && !it) {
    m_open = false;
    return true;
  }

  const u32 rowBytes = paddedRowBytes(m_width, m_bits);
  for (u32 k = 0; k < m_height && !m_end; ++k) {
    // Pixmap row 0 is the bottom of the picture. A top-down file of height 3 therefore fills rows
    // 2, 1, 0.
    const u32 y = m_topDown ? m_height - 1 - k : k;
    // Needed for each row: going top-down, the first row written is the pixmap's last, and next()
    // ends the iterator there until seek() places it again.
    if (it) it->seek(0, y);
    u32 used = 0;
    u8 byte = 0;
    for (u32 x = 0; x < m_width; ++x) {
      u32 index = 0;
      u32 colour = 0;
      switch (m_bits) {
        case 1:
          if ((x & 7) == 0) byte = readByte(), ++used;
          // The leftmost pixel is in the highest bit: x = 3 shifts by 4.
          index = (byte >> (7 - (x & 7))) & 1;
          break;
        case 4:
          if ((x & 1) == 0) byte = readByte(), ++used;
          // The file keeps even x in the high nibble, the opposite of FormatPal4; setIndex() puts
          // it in the right place.
          index = (byte >> (4 * (1 - (x & 1)))) & 15;
          break;
        case 8:
          index = readByte();
          ++used;
          break;
        default: {
          const u32 b = readByte(), g = readByte(), r = readByte();
          used += 3;
          colour = makeColour(255, r, g, b);
        }
      }
      if (m_bits <= 8) {
        if (index >= m_colours) index = 0;
        if (indexed) {
          indexed->setIndex((int)x, (int)y, (int)index, pixmap);
          continue;
        }
        colour = m_palette[index];
      }
      it->set(colour);
      it->next();
    }
    // Skips the padding so that the next row starts on its own first byte. A 1-bit row of 10
    // pixels uses 2 bytes and skips 2.
    for (; used < rowBytes; ++used) readByte();
  }
  delete it;
  if (m_end) m_open = false;
  return true;
}

// --- writer ---

BMPDestination::BMPDestination(OutputStream* stream, Pixmap* pixmap)
    : m_stream(Utils::retainObject(stream)), m_pixmap(Utils::retainObject(pixmap)) {}

BMPDestination::~BMPDestination() {
  Utils::releaseObject(m_pixmap);
  Utils::releaseObject(m_stream);
}

// A write that succeeds but takes fewer bytes than asked also counts as failure.
bool BMPDestination::writeAll(const void* data, u32 size) {
  u32 count = 0;
  if (!m_stream->write(data, size, &count) || count != size) {
    fail(ZY_E_SHORT_WRITE, "short write of a BMP file");
    return false;
  }
  return true;
}

void BMPDestination::write() {
  if (!m_stream || !m_pixmap || !m_pixmap->hasPixels() || !m_pixmap->width() ||
      !m_pixmap->height()) {
    fail(ZY_E_INVALIDARG, "no stream or no pixels to write");
    return;
  }
  Pixmap* map = m_pixmap;
  Pixmap* converted = nullptr;
  // FORMAT_888_SWAP keeps blue first, as the file does, so its rows can be written without
  // touching the pixels.
  if (map->format()->id() != FORMAT_888_SWAP) {
    converted = Utils::retainObject(new (std::nothrow) Pixmap(map->width(), map->height(), getFormat(FORMAT_888_SWAP)));
    if (!converted || !converted->hasPixels()) {
      Utils::releaseObject(converted);
      fail(ZY_E_OUTOFMEMORY, "no memory for the converted BMP rows");
      return;
    }
    if (!map->convertTo(converted)) {
      Utils::releaseObject(converted);
      fail(ZY_E_OUTOFMEMORY, "no memory for the converted BMP rows");
      return;
    }
    map = converted;
  }
  const u32 width = map->width(), height = map->height();
  const u32 rowBytes = paddedRowBytes(width, 24);
  const u32 imageBytes = rowBytes * height;
  // Fields not set below stay zero, among them the compression, where zero is COMPRESSION_NONE.
  u8 header[FILE_HEADER_SIZE + INFO_HEADER_SIZE] = {};
  put16(header + 0, SIGNATURE);
  put32(header + 2, sizeof header + imageBytes);
  put32(header + 10, sizeof header);
  put32(header + 14, INFO_HEADER_SIZE);
  put32(header + 18, width);
  // A positive height declares bottom row first, which matches writing pixmap rows from 0 upwards.
  put32(header + 22, height);
  put16(header + 26, 1);
  put16(header + 28, 24);
  put32(header + 34, imageBytes);
  static const u8 padding[4] = {0, 0, 0, 0};
  bool ok = writeAll(header, sizeof header);
  for (u32 y = 0; ok && y < height; ++y) {
    ok = writeAll(map->format()->rowAddress((int)y, map), width * 3);
    if (ok && rowBytes > width * 3) ok = writeAll(padding, rowBytes - width * 3);
  }
  Utils::releaseObject(converted);
}

}  // namespace Image
