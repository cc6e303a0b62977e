// TGA reader.
#include "image/tga.h"

#include "image/formats.h"

namespace Image {

namespace {

// Decodes TGA images in one forward pass over the stream. The constructor reads the header, picks
// a format, skips the ID field and loads the colour map, which leaves the input at the first
// pixel; read() then dispatches on the image type. Bytes come through readByte(), which refills
// the buffer by fill() and answers 0 once m_end is set, so the loops test m_end instead of return
// codes. Uncompressed true colour and grey can be read some rows at a time; the other types ignore
// rowCount and finish in one call.
const u32 HEADER_MIN = 17;  // the descriptor byte may be missing
const u8 DESCRIPTOR_TOP_DOWN = 0x20;

}  // namespace

TGASource::TGASource(InputStream* stream)
    : m_stream(Utils::retainObject(stream)),
      m_held(0),
      m_position(0),
      m_hasColourMap(false),
      m_open(false),
      m_end(false),
      m_noMemory(false),
      m_topDown(false),
      m_imageType(0),
      m_width(0),
      m_height(0),
      m_pixelDepth(0),
      m_mapLength(0),
      m_format(nullptr),
      m_iterator(nullptr),
      m_row(0),
      m_column(0) {
  if (!m_stream) {
    m_end = true;
    return;
  }
  u8 header[18] = {};
  u32 got = 0;
  // The break comes before the increment, so got counts bytes really read. A 17-byte header gives
  // got = 17 and header[17] = 0, which means bottom-up.
  for (; got < sizeof header; ++got) {
    header[got] = readByte();
    if (m_end) break;
  }
  if (got < HEADER_MIN) return;
  // A missing descriptor byte is not the end of the pixels yet: look again.
  m_end = false;

  const u32 idLength = header[0];
  m_hasColourMap = header[1] > 0;
  m_imageType = header[2];
  m_mapLength = (u32)header[5] | (u32)header[6] << 8;
  const int entryBits = header[7];
  // Sizes are little-endian: bytes 0x40, 0x01 give 64 + 256 = 320.
  m_width = (u32)header[12] | (u32)header[13] << 8;
  m_height = (u32)header[14] | (u32)header[15] << 8;
  m_pixelDepth = header[16];
  m_topDown = (header[17] & DESCRIPTOR_TOP_DOWN) != 0;
  if (!m_hasColourMap) m_mapLength = 0;
  // chooseFormat() reads the colour map flag, image type, map length and pixel depth, so these
  // must be set by now.
  m_format = Utils::retainObject(chooseFormat());

  for (u32 i = 0; i < idLength && !m_end; ++i) readByte();
  IndexedColorFormat* palette = (m_format && isPaletteFormatId(m_format->id()))
                                    ? static_cast<IndexedColorFormat*>(m_format)
                                    : nullptr;
  // Entries beyond the palette are still read, because the pixels follow the whole map in the
  // stream.
  for (u32 i = 0; i < m_mapLength && !m_end; ++i) {
    const u32 colour = readColour(entryBits == 15 ? 16 : entryBits);
    if (palette && (int)i < palette->paletteSize()) palette->setPaletteEntry((int)i, colour);
  }
  // checkedIndex() tests against m_mapLength, so the clamp keeps indices inside the palette.
  if (palette && m_mapLength > (u32)palette->paletteSize()) m_mapLength = (u32)palette->paletteSize();
  m_open = !m_end && !m_noMemory && m_width > 0 && m_height > 0 && m_format != nullptr;
}

// An incremental read abandoned between two calls leaves its iterator behind for this delete.
TGASource::~TGASource() {
  delete m_iterator;
  Utils::releaseObject(m_format);
  Utils::releaseObject(m_stream);
}

Format* TGASource::chooseFormat() const {
  switch (m_pixelDepth) {
    case 4:
      // Colour-mapped types only: one index byte per pixel.
      return (m_hasColourMap && (m_imageType == 1 || m_imageType == 9)) ? getFormat(FORMAT_PAL4)
                                                                       : nullptr;
    case 8:
      // The limit is 16 entries: a map of 16 gives FORMAT_PAL4, one of 17 gives FORMAT_PAL8.
      if (m_hasColourMap) return getFormat(m_mapLength < 17 ? FORMAT_PAL4 : FORMAT_PAL8);
      // Uncompressed or run-length grey.
      return (m_imageType == 3 || m_imageType == 11) ? getFormat(FORMAT_GREY) : nullptr;
    case 16:
      return getFormat(FORMAT_5551);
    case 24:
      return getFormat(FORMAT_888);
    case 32:
      return getFormat(FORMAT_8888);
    default:
      return nullptr;
  }
}

void TGASource::fill() {
  if (m_end) return;
  m_position = 0;
  m_held = 0;
  bool noMemory = false;
  // After a refusal the stream is not asked again, even though the constructor clears m_end after
  // the header; bytes following a gap would be misplaced.
  const u32 count = m_noMemory ? 0 : readInput(m_stream, m_buffer, BUFFER_SIZE, &noMemory);
  m_noMemory = m_noMemory || noMemory;
  if (count == 0) {
    m_end = true;
    return;
  }
  m_held = count;
}

u8 TGASource::readByte() {
  if (m_position >= m_held) fill();
  if (m_end) return 0;
  return m_buffer[m_position++];
}

u32 TGASource::readColour(int bits) {
  switch (bits) {
    case 8: {
      const u32 g = readByte();
      return 0xff000000u | g * 0x010101u;
    }
    case 15:
    case 16: {
      // The low byte has its own statement because C++ does not fix the order in which the
      // operands of | are evaluated.
      const u32 lo = readByte();
      const u32 v = lo | (u32)readByte() << 8;
      // Five bits per channel, shifted up without filling the low bits: 31 becomes 248. The top
      // bit is ignored and alpha is 255.
      return makeColour(255, ((v >> 10) & 31) << 3, ((v >> 5) & 31) << 3, (v & 31) << 3);
    }
    case 24: {
      const u32 b = readByte(), g = readByte(), r = readByte();
      return makeColour(255, r, g, b);
    }
    case 32: {
      const u32 b = readByte(), g = readByte(), r = readByte(), a = readByte();
      return makeColour(a, r, g, b);
    }
    default:
      return 0;
  }
}

bool TGASource::read(Pixmap* pixmap, u32 rowCount) {
  const bool finished = readRows(pixmap, rowCount);
  // A picture whose input found no memory is not cut short: it fails.
  if (m_noMemory) m_open = false;
  return finished || m_noMemory;
}

bool TGASource::readRows(Pixmap* pixmap, u32 rowCount) {
  if (!m_open) return true;
  // The source closes on any unsuitable map, but an error is raised here only if the map lacked
  // memory.
  if (!acceptsPixmap(pixmap)) {
    pixmapLackedMemory(pixmap, "TGA");
    m_open = false;
    return true;
  }
  switch (m_imageType) {
    case 1:
      readMapped(pixmap);
      return true;
    case 2:
    case 3:
      return readTrue(pixmap, rowCount);
    case 9:
      readMappedRle(pixmap);
      return true;
    case 10:
    case 11:
      readTrueRle(pixmap);
      return true;
    default:
      if (m_end) m_open = false;
      return true;
  }
}

// Whether indices go in as indices (the map shares the palette format id,
// whose palette is copied over) or as colours. False: nothing to look
// indices up in.
bool TGASource::prepareMapped(Pixmap* pixmap, bool* asIndex) {
  if (!isPaletteFormatId(m_format->id())) return false;
  Format* target = pixmap->format();
  *asIndex = target->id() == m_format->id();
  // A map with its own format object of the same id gets the palette copied, since its stored
  // indices would otherwise refer to other colours.
  if (*asIndex && target != m_format) {
    const IndexedColorFormat* from = static_cast<const IndexedColorFormat*>(m_format);
    IndexedColorFormat* to = static_cast<IndexedColorFormat*>(target);
    for (int i = 0; i < from->paletteSize(); ++i) to->setPaletteEntry(i, from->getPaletteEntry(i));
  }
  return true;
}

void TGASource::storeIndex(Pixmap* pixmap, bool asIndex, u32 x, u32 y, u8 index) {
  // An index outside the map falls back to entry 0: with 4 entries, 7 becomes 0.
  const u8 checked = checkedIndex(index);
  const int row = (int)mapRow(y);
  if (asIndex) {
    static_cast<IndexedColorFormat*>(pixmap->format())->setIndex((int)x, row, checked, pixmap);
  } else {
    pixmap->format()->setPixel(
        (int)x, row, static_cast<IndexedColorFormat*>(m_format)->getPaletteEntry(checked), pixmap);
  }
}

void TGASource::readMapped(Pixmap* pixmap) {
  bool asIndex = false;
  if (!prepareMapped(pixmap, &asIndex)) return;
  // The row in which the data runs out is completed with index 0; later rows stay untouched.
  for (u32 y = 0; y < m_height && !m_end; ++y) {
    for (u32 x = 0; x < m_width; ++x) storeIndex(pixmap, asIndex, x, y, readByte());
  }
}

bool TGASource::readTrue(Pixmap* pixmap, u32 rowCount) {
  // The iterator survives between calls and stays bound to the first call's map, so each call of
  // one decode must pass the same map.
  if (!m_iterator) {
    m_iterator = pixmap->format()->createIterator(pixmap, ITERATOR_SINGLE);
    if (!m_iterator) {
      m_open = false;
      return true;
    }
    m_row = 0;
    m_column = 0;
  }
  u32 rowsDone = 0;
  // With 10 rows and rowCount 4, three calls store 4, 4 and 2 rows and answer false, false, true.
  while (m_row < m_height && !m_end && (rowCount == 0 || rowsDone < rowCount)) {
    m_iterator->seek(m_column, mapRow(m_row));
    while (m_column < m_width) {
      // The pixel in which the data ran out is still stored (as read: 0).
      m_iterator->set(readColour(m_pixelDepth));
      m_iterator->next();
      ++m_column;
      if (m_end) break;
    }
    if (m_end) break;
    m_column = 0;
    ++m_row;
    ++rowsDone;
  }
  if (m_row < m_height && !m_end) return false;
  delete m_iterator;
  m_iterator = nullptr;
  return true;
}

void TGASource::readMappedRle(Pixmap* pixmap) {
  bool asIndex = false;
  if (!prepareMapped(pixmap, &asIndex)) return;
  u32 x = 0, y = 0;
  // At the end of the data a started row is still completed: readByte() gives header 0, a literal
  // packet of one pixel with index 0, until x wraps.
  while (y < m_height && !(x == 0 && m_end)) {
    const u8 header = readByte();
    // The low seven bits hold the length less one: 0x83 repeats one index 4 times, 0x03 is
    // followed by 4 separate indices.
    const u32 n = (header & 0x7fu) + 1;
    const bool run = (header & 0x80) != 0;
    u8 index = run ? readByte() : 0;
    // Packets may cross row ends; the test on y stops one that runs beyond the last row.
    for (u32 i = 0; i < n && y < m_height; ++i) {
      if (!run) index = readByte();
      storeIndex(pixmap, asIndex, x, y, index);
      if (++x == m_width) {
        x = 0;
        ++y;
        // Without this a packet cut off by the end of the data would spill into further rows.
        if (m_end) break;
      }
    }
  }
}

void TGASource::readTrueRle(Pixmap* pixmap) {
  PixelIterator* it = pixmap->format()->createIterator(pixmap, ITERATOR_SINGLE);
  if (!it) {
    m_open = false;
    return;
  }
  u32 x = 0, y = 0;
  it->seek(0, mapRow(0));
  while (y < m_height && !(x == 0 && m_end)) {
    const u8 header = readByte();
    const u32 n = (header & 0x7fu) + 1;
    const bool run = (header & 0x80) != 0;
    u32 colour = run ? readColour(m_pixelDepth) : 0;
    for (u32 i = 0; i < n && y < m_height; ++i) {
      if (!run) colour = readColour(m_pixelDepth);
      it->set(colour);
      if (++x == m_width) {
        x = 0;
        ++y;
        // Past the last row mapRow() would wrap around for a top-down file, as m_height - 1 - y
        // goes below 0 in unsigned arithmetic.
        if (y < m_height) it->seek(0, mapRow(y));
        if (m_end) break;
      } else {
        it->next();
      }
    }
  }
  delete it;
}

}  // namespace Image
