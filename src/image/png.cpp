// PNG reader and writer. Every libpng call sits in a small function that
// sets the recovery point and holds only trivially destructible locals, so
// that libpng's longjmp never skips a destructor.
#include "image/png.h"

#include <png.h>

#include <cstring>
#include <new>

#include "image/formats.h"
#include "image/imagelog.h"
#include "utils/result.h"

namespace Image {

namespace {

// Largest whole-image buffer an interlaced file may need (the heap's limit).
const size_t MAX_IMAGE_BYTES = 0x3ffffff;
// Display gamma the reader corrects for; 1 / 2.2 is stamped on written files.
const double SCREEN_GAMMA = 2.2;
// Assumed for files with neither an sRGB nor a gAMA chunk. Times SCREEN_GAMMA it gives 1.00001, so
// their samples pass practically unchanged.
const double DEFAULT_FILE_GAMMA = 0.45455;

png_voidp pngAlloc(png_structp, png_alloc_size_t size) {
  return ::operator new(size ? size : 1, std::nothrow);
}

void pngFree(png_structp, png_voidp p) { ::operator delete(p); }

// libpng requires that an error handler does not return. The jump goes to the recovery point set
// by the member function that called into libpng.
void pngReadError(png_structp png, png_const_charp message) {
  IMAGE_LOG_ERROR("Error unpacking PNG: %s", message);
  png_longjmp(png, 1);
}

void pngWriteError(png_structp png, png_const_charp message) {
  IMAGE_LOG_ERROR("Error packing PNG: %s", message);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp message) {
  IMAGE_LOG_WARNING("PNG warning: %s", message);
}

}  // namespace

// --- reader ---

PNGSource::PNGSource(InputStream* stream)
    : m_stream(Utils::retainObject(stream)),
      m_png(nullptr),
      m_info(nullptr),
      m_endInfo(nullptr),
      m_open(false),
      m_width(0),
      m_height(0),
      m_bitDepth(0),
      m_colourType(0),
      m_passes(1),
      m_layout(ROWS_NATIVE),
      m_rowBytes(0),
      m_format(nullptr),
      m_converting(false),
      m_destination(nullptr),
      m_rowMap(nullptr),
      m_rowIterator(nullptr),
      m_destinationIterator(nullptr),
      m_imageBuffer(nullptr),
      m_rowsRead(0) {
  if (!m_stream) return;
  if (openHeader() && m_width > 0 && m_height > 0 && m_format) {
    m_open = true;
  } else {
    fail();
  }
}

// fail keeps the format and the stream, so they are released here; thus the format outlives a
// finished or failed decode.
PNGSource::~PNGSource() {
  fail();
  Utils::releaseObject(m_format);
  Utils::releaseObject(m_stream);
}

void PNGSource::destroyPng() {
  if (m_png) {
    png_structp png = m_png;
    png_infop info = m_info, endInfo = m_endInfo;
    png_destroy_read_struct(&png, info ? &info : nullptr, endInfo ? &endInfo : nullptr);
  } else if (m_info || m_endInfo) {
    // Info structures are never made without the read structure.
  }
  m_png = nullptr;
  m_info = nullptr;
  m_endInfo = nullptr;
}

// Closes the source for good and drops every decoding resource.
void PNGSource::fail() {
  m_open = false;
  destroyPng();
  delete m_rowIterator;
  m_rowIterator = nullptr;
  delete m_destinationIterator;
  m_destinationIterator = nullptr;
  Utils::releaseObject(m_rowMap);
  m_rowMap = nullptr;
  Utils::releaseObject(m_destination);
  m_destination = nullptr;
  ::operator delete[](m_imageBuffer);
  m_imageBuffer = nullptr;
}

// libpng takes a return from this callback to mean that all length bytes are there, so short reads
// are joined in a loop and a shortfall ends in png_error, which does not return.
void PNGSource::readData(png_structp png, png_bytep data, size_t length) {
  PNGSource* self = static_cast<PNGSource*>(png_get_io_ptr(png));
  size_t done = 0;
  bool noMemory = false;
  while (done < length) {
    const size_t want = length - done > 0x40000000u ? 0x40000000u : length - done;
    const u32 count = readInput(self->m_stream, data + done, (u32)want, &noMemory);
    if (count == 0) break;
    done += count;
  }
  // libpng's own words for a request refused.
  if (done != length) png_error(png, noMemory ? "Out of memory" : "Unexpected end of input");
}

// Reads the chunks before the pixels, registers the transforms that reduce the file to one of the
// supported formats, and checks the resulting row size. The order matters: the transforms,
// including those chooseFormat adds, must be set before png_read_update_info, and the row size is
// right only after it. On false the constructor calls fail, which frees whatever was made.
bool PNGSource::openHeader() {
  m_png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, this, pngReadError, pngWarning, nullptr,
                                   pngAlloc, pngFree);
  if (!m_png) return false;
  m_info = png_create_info_struct(m_png);
  m_endInfo = png_create_info_struct(m_png);
  if (!m_info || !m_endInfo) return false;
  png_structp png = m_png;
  png_infop info = m_info;
  if (setjmp(png_jmpbuf(png))) return false;

  png_set_user_limits(png, SOURCE_MAX_SIDE, SOURCE_MAX_SIDE);
  png_set_read_fn(png, this, readData);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colourType = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
  m_width = width;
  m_height = height;
  m_colourType = colourType;
  if (width > SOURCE_MAX_SIDE || height > SOURCE_MAX_SIDE) return false;

  if (depth == 16) {
    png_set_strip_16(png);
    depth = 8;
  }
  m_bitDepth = depth;
  const bool hasTRNS = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Palette files are left out: their transparency goes into the palette entries in chooseFormat,
  // while this transform would expand the indices to full colours.
  if (colourType != PNG_COLOR_TYPE_PALETTE && hasTRNS) png_set_tRNS_to_alpha(png);

  int intent = 0;
  double fileGamma = 0;
  if (png_get_sRGB(png, info, &intent)) {
    png_set_sRGB(png, info, 0);
  } else if (png_get_gAMA(png, info, &fileGamma)) {
    png_set_gamma(png, SCREEN_GAMMA, fileGamma);
  } else {
    png_set_gamma(png, SCREEN_GAMMA, DEFAULT_FILE_GAMMA);
  }
  // Gives 7 for Adam7 files and 1 for files without interlacing; read chooses the decoding path by
  // it.
  m_passes = png_set_interlace_handling(png);

  // chooseFormat has no grey format with alpha to offer, so such files are widened to RGBA.
  if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA || (colourType == PNG_COLOR_TYPE_GRAY && hasTRNS)) {
    png_set_gray_to_rgb(png);
  } else if (colourType == PNG_COLOR_TYPE_GRAY && depth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);  // one byte per pixel
  }
  if (!chooseFormat()) return false;
  png_read_update_info(png, info);
  m_rowBytes = png_get_rowbytes(png, info);

  // libpng's rows must be exactly what the chosen layout expects.
  size_t expected = 0;
  switch (m_format->id()) {
    // Packed bytes per row before expandRow: a width of 10 takes 2 bytes at 1 bit, 3 at 2 bits and
    // 5 at 4 bits.
    case FORMAT_PAL4:
      expected = m_layout == ROWS_EXPAND_1   ? (m_width + 7) / 8
                 : m_layout == ROWS_EXPAND_2 ? (m_width + 3) / 4
                                             : (m_width + 1) / 2;
      break;
    case FORMAT_PAL8:
    case FORMAT_GREY:
      expected = m_width;
      break;
    case FORMAT_888:
      expected = (size_t)m_width * 3;
      break;
    case FORMAT_8888:
      expected = (size_t)m_width * 4;
      break;
    default:
      return false;
  }
  // deliverRow copies m_rowBytes into rows laid out for m_format, so a mismatch would overrun them
  // or leave them incomplete.
  return m_rowBytes == expected;
}

// Picks the format and the row transforms; fills a palette format.
bool PNGSource::chooseFormat() {
  png_structp png = m_png;
  png_infop info = m_info;
  if (m_colourType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp entries = nullptr;
    int count = 0;
    if (!png_get_PLTE(png, info, &entries, &count) || count <= 0) return false;
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_get_tRNS(png, info, &alphas, &alphaCount, nullptr);
    if (!alphas) alphaCount = 0;
    // The entry count alone does not decide: an 8-bit file with 10 entries stays PAL8, because its
    // rows hold one index per byte.
    const bool pal4 = count <= 16 && m_bitDepth < 8;
    if (pal4) {
      // PNG puts the left pixel in the high nibble, PAL4 in the low one. Narrower indices keep
      // PNG's order, which expandRow reads from the top bit down.
      if (m_bitDepth == 4) png_set_packswap(png);
      m_layout = m_bitDepth == 1 ? ROWS_EXPAND_1 : m_bitDepth == 2 ? ROWS_EXPAND_2 : ROWS_NATIVE;
    } else if (m_bitDepth < 8) {
      png_set_packing(png);  // one index per byte
    }
    IndexedColorFormat* format =
        static_cast<IndexedColorFormat*>(getFormat(pal4 ? FORMAT_PAL4 : FORMAT_PAL8));
    if (!format) return false;
    m_format = Utils::retainObject(format);
    const int limit = count < format->paletteSize() ? count : format->paletteSize();
    for (int i = 0; i < limit; ++i) {
      // tRNS may be shorter than the palette; the entries past its end are opaque.
      const u32 alpha = i < alphaCount ? alphas[i] : 255;
      format->setPaletteEntry(i, makeColour(alpha, entries[i].red, entries[i].green, entries[i].blue));
    }
    return true;
  }
  // Grey with alpha arrives as RGBA; the channel count after the transforms
  // decides.
  int channels = 0;
  const bool hasTRNS = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  switch (m_colourType) {
    case PNG_COLOR_TYPE_GRAY:
      channels = hasTRNS ? 4 : 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      channels = 4;
      break;
    case PNG_COLOR_TYPE_RGB:
      channels = hasTRNS ? 4 : 3;
      break;
    default:
      return false;
  }
  const int id = channels == 1 ? FORMAT_GREY : channels == 3 ? FORMAT_888 : FORMAT_8888;
  m_format = Utils::retainObject(getFormat(id));
  return m_format != nullptr;
}

// File rows run from the top, map rows from the bottom: with height 100, file row 0 lands in map
// row 99.
u8* PNGSource::rowTarget(u32 r) {
  return m_destination->format()->rowAddress((int)(m_height - 1 - r), m_destination);
}

// Spreads 1- or 2-bit indices into nibbles, from the end backwards so that
// no packed byte is overwritten before it is read.
void PNGSource::expandRow(u8* row) const {
  if (m_layout == ROWS_NATIVE) return;
  const u32 perByte = m_layout == ROWS_EXPAND_1 ? 8 : 4;
  const u32 bits = 8 / perByte;
  const u32 mask = (1u << bits) - 1;
  // g is the first pixel of a packed byte: width 10 at 1 bit starts with g 8 and then takes 0. It
  // is signed so that the step below 0 ends the loop.
  for (s64 g = (s64)((m_width - 1) / perByte * perByte); g >= 0; g -= perByte) {
    // Copied first, because the group at g 0 writes its nibbles over this same byte.
    const u8 packed = row[g / perByte];
    const u32 end = (u32)g + perByte < m_width ? (u32)g + perByte : m_width;
    for (u32 x = (u32)g; x < end; ++x) {
      // The leftmost index sits in the top bits: at 2 bits per index the shifts are 6, 4, 2 and 0.
      const u32 index = (packed >> (8 - bits * (x - (u32)g + 1))) & mask;
      u8& b = row[x / 2];
      b = (x & 1) ? (u8)((b & 0x0f) | index << 4) : (u8)((b & 0xf0) | index);
    }
  }
}

// Row r (from the top) sits in `row`: either already in place in the
// destination, or in the one-row map when converting.
void PNGSource::deliverRow(const u8* row, u32 r) {
  if (!m_converting) {
    u8* target = rowTarget(r);
    // decodeRows has libpng write straight into the target, so only rows from the interlace buffer
    // need the copy.
    if (row != target) std::memcpy(target, row, m_rowBytes);
    expandRow(target);
    return;
  }
  u8* staging = m_rowMap->pixels();
  if (row != staging) std::memcpy(staging, row, m_rowBytes);
  expandRow(staging);
  m_rowIterator->seek(0, 0);
  m_destinationIterator->seek(0, m_height - 1 - r);
  u32 colours[512];
  for (;;) {
    const u32 n = m_rowIterator->readRun(colours, 512);
    if (!n) break;
    m_destinationIterator->writeRun(colours, n);
  }
}

// Each row is delivered before the next is read, as the map used for converting holds a single
// row. m_rowsRead is raised row by row, and the next call goes on from there.
bool PNGSource::decodeRows(u32 first, u32 count) {
  png_structp png = m_png;
  if (setjmp(png_jmpbuf(png))) return false;
  for (u32 r = first; r < first + count; ++r) {
    u8* row = m_converting ? m_rowMap->pixels() : rowTarget(r);
    png_read_row(png, row, nullptr);
    deliverRow(row, r);
    m_rowsRead = r + 1;
  }
  return true;
}

// Decodes the whole image in one call, whatever number of rows was asked for. A pass fills in some
// of the pixels and leaves the others, so the buffer has to keep its content between passes; rows
// are delivered only after the last one.
bool PNGSource::decodeInterlaced() {
  png_structp png = m_png;
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < m_passes; ++pass) {
    for (u32 r = 0; r < m_height; ++r) png_read_row(png, m_imageBuffer + r * m_rowBytes, nullptr);
  }
  for (u32 r = 0; r < m_height; ++r) {
    deliverRow(m_imageBuffer + r * m_rowBytes, r);
    m_rowsRead = r + 1;
  }
  return true;
}

// Reads the chunks after the pixels. An error there makes the whole read a failure, although the
// rows have been delivered by then.
bool PNGSource::finishDecode() {
  png_structp png = m_png;
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, m_endInfo);
  return true;
}

// Returns true when there is nothing more to do, after success and failure alike; isOpen tells
// them apart. The first call adopts the map and sets up conversion, and later calls continue into
// that map. Only the call that finishes looks at its own argument again.
bool PNGSource::read(Pixmap* pixmap, u32 rowCount) {
  if (!m_open || !m_png) return true;
  if (!m_destination) {
    if (!acceptsPixmap(pixmap)) {
      if (!pixmapLackedMemory(pixmap, "PNG")) IMAGE_LOG_ERROR("PNG read refused: the pixel map does not fit the image");
      fail();
      return true;
    }
    m_destination = Utils::retainObject(pixmap);
    Format* target = pixmap->format();
    // Equal ids mean equal row layout, so libpng can write into the map directly; otherwise rows
    // go through m_rowMap and the two iterators.
    m_converting = target->id() != m_format->id();
    if (!m_converting && target != m_format && isPaletteFormatId(target->id())) {
      const IndexedColorFormat* from = static_cast<const IndexedColorFormat*>(m_format);
      IndexedColorFormat* to = static_cast<IndexedColorFormat*>(target);
      for (int i = 0; i < from->paletteSize(); ++i) to->setPaletteEntry(i, from->getPaletteEntry(i));
    }
    if (m_converting) {
      m_rowMap = Utils::retainObject(new (std::nothrow) Pixmap(m_width, 1, m_format));
      if (!m_rowMap || !m_rowMap->hasPixels()) {
        fail();
        return true;
      }
      m_rowIterator = m_format->createIterator(m_rowMap, ITERATOR_SINGLE);
      m_destinationIterator = target->createIterator(pixmap, ITERATOR_SINGLE);
      if (!m_rowIterator || !m_destinationIterator) {
        fail();
        return true;
      }
    }
    if (m_passes > 1) {
      const size_t bytes = m_rowBytes * m_height;
      if (bytes > MAX_IMAGE_BYTES) {
        fail();
        return true;
      }
      m_imageBuffer = static_cast<u8*>(::operator new[](bytes, std::nothrow));
      if (!m_imageBuffer) {
        fail();
        return true;
      }
      std::memset(m_imageBuffer, 0, bytes);
    }
  }

  const u32 remaining = m_height - m_rowsRead;
  const u32 count = (rowCount == 0 || rowCount > remaining) ? remaining : rowCount;
  const bool decoded = m_passes > 1 ? decodeInterlaced() : decodeRows(m_rowsRead, count);
  if (!decoded) {
    fail();
    return true;
  }
  if (m_rowsRead < m_height) return false;

  const bool finished = finishDecode();
  // Held across fail, which drops the source's own reference.
  Pixmap* decodedMap = Utils::retainObject(m_destination);
  fail();  // drops libpng and the decoding state
  // fail closed the source; a complete image opens it again, while the null m_png makes further
  // reads return at once.
  m_open = finished;
  // If the last call names another map than the first, it gets a converted copy of the whole
  // image.
  if (finished && pixmap != decodedMap && acceptsPixmap(pixmap) && !decodedMap->convertTo(pixmap)) m_open = false;
  Utils::releaseObject(decodedMap);
  return true;
}

// --- writer ---

PNGDestination::PNGDestination(OutputStream* stream, Pixmap* pixmap)
    : m_stream(Utils::retainObject(stream)),
      m_pixmap(Utils::retainObject(pixmap)),
      m_png(nullptr),
      m_info(nullptr),
      m_chosenId(0),
      m_shortWrite(false) {
  if (!m_stream || !m_pixmap || !m_pixmap->hasPixels()) {
    fail(ZY_E_INVALIDARG, "no stream or no pixels to write");
    return;
  }
  // The header is written on construction; after a failure m_png is null, and write does nothing
  // more.
  if (!writeHeader()) {
    destroyPng();
    fail(m_shortWrite ? ZY_E_SHORT_WRITE : ZY_E_FAIL, "PNG header");
  }
}

PNGDestination::~PNGDestination() {
  destroyPng();
  Utils::releaseObject(m_pixmap);
  Utils::releaseObject(m_stream);
}

void PNGDestination::destroyPng() {
  if (m_png) {
    png_structp png = m_png;
    png_infop info = m_info;
    png_destroy_write_struct(&png, info ? &info : nullptr);
  }
  m_png = nullptr;
  m_info = nullptr;
}

// A short write is remembered in m_shortWrite, so that after the jump the caller can report it
// apart from other errors. Further writes are refused, since the output is already incomplete.
void PNGDestination::writeData(png_structp png, png_bytep data, size_t length) {
  PNGDestination* self = static_cast<PNGDestination*>(png_get_io_ptr(png));
  if (self->m_shortWrite) png_error(png, "Write after a short write");
  u32 count = 0;
  const bool ok = length <= 0xffffffffu && self->m_stream->write(data, (u32)length, &count);
  if (!ok || count != length) {
    self->m_shortWrite = true;
    png_error(png, "Short write");
  }
}

// Must exist though it does nothing: given null, libpng falls back to flushing the I/O pointer as
// a stdio file, and that pointer is this object.
void PNGDestination::flushData(png_structp) {}

// Maps the pixel format to one of four whose rows PNG can carry and notes it in m_chosenId; write
// converts the map when its format differs. A 16-bit format without alpha, for example, would be
// written as FORMAT_888.
bool PNGDestination::writeHeader() {
  m_png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, this, pngWriteError, pngWarning, nullptr,
                                    pngAlloc, pngFree);
  if (!m_png) return false;
  m_info = png_create_info_struct(m_png);
  if (!m_info) return false;
  png_structp png = m_png;
  png_infop info = m_info;
  if (setjmp(png_jmpbuf(png))) return false;

  png_set_write_fn(png, this, writeData, flushData);
  Format* format = m_pixmap->format();
  const int bits = format->bitsPerPixel();
  int colourType = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  if (bits == 4 || (bits == 8 && format->id() == FORMAT_PAL8)) {
    const IndexedColorFormat* palette = static_cast<const IndexedColorFormat*>(format);
    const int size = palette->paletteSize();
    png_color entries[256];
    png_byte alphas[256];
    for (int i = 0; i < size; ++i) {
      const u32 c = palette->getPaletteEntry(i);
      entries[i].red = (png_byte)channel(c, 16);
      entries[i].green = (png_byte)channel(c, 8);
      entries[i].blue = (png_byte)channel(c, 0);
      alphas[i] = (png_byte)channel(c, 24);
    }
    colourType = PNG_COLOR_TYPE_PALETTE;
    depth = bits;
    m_chosenId = bits == 4 ? FORMAT_PAL4 : FORMAT_PAL8;
    png_set_PLTE(png, info, entries, size);
    png_set_tRNS(png, info, alphas, size, nullptr);
  } else if (bits == 8) {
    colourType = PNG_COLOR_TYPE_GRAY;
    m_chosenId = FORMAT_GREY;
  } else if (format->hasAlpha()) {
    colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    m_chosenId = FORMAT_8888;
  } else {
    m_chosenId = FORMAT_888;
  }
  png_set_IHDR(png, info, m_pixmap->width(), m_pixmap->height(), depth, colourType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Pixels are display-referred: 1 / 2.2, which the reader takes as it is.
  png_set_gAMA(png, info, 1.0 / SCREEN_GAMMA);
  // The counterpart of the reader's swap: libpng puts the nibbles into PNG's order.
  if (m_chosenId == FORMAT_PAL4) png_set_packswap(png);
  png_write_info(png, info);
  return true;
}

// PNG wants the top row first, which is the map's last: with height 100, r 0 writes map row 99.
bool PNGDestination::writeRows(const Pixmap* map) {
  png_structp png = m_png;
  if (setjmp(png_jmpbuf(png))) return false;
  const u32 height = map->height();
  for (u32 r = 0; r < height; ++r) {
    png_write_row(png, map->format()->rowAddress((int)(height - 1 - r), map));
  }
  png_write_end(png, m_info);
  return true;
}

// Does its work once: destroyPng is called on each path that gets past this test, so a second call
// finds m_png null and returns.
void PNGDestination::write() {
  if (!m_png || !m_info) return;
  Pixmap* map = m_pixmap;
  Pixmap* converted = nullptr;
  if (map->format()->id() != m_chosenId) {
    converted = Utils::retainObject(new (std::nothrow) Pixmap(map->width(), map->height(), getFormat(m_chosenId)));
    if (!converted || !converted->hasPixels()) {
      Utils::releaseObject(converted);
      destroyPng();
      fail(ZY_E_OUTOFMEMORY, "no memory for the converted PNG rows");
      return;
    }
    if (!map->convertTo(converted)) {
      Utils::releaseObject(converted);
      destroyPng();
      fail(ZY_E_OUTOFMEMORY, "no memory for the converted PNG rows");
      return;
    }
    map = converted;
  }
  const bool written = writeRows(map);
  destroyPng();
  Utils::releaseObject(converted);
  if (!written) fail(m_shortWrite ? ZY_E_SHORT_WRITE : ZY_E_FAIL, "PNG rows");
}

}  // namespace Image
