// TGA reader: uncompressed and run-length, colour-mapped, true colour, grey.
#pragma once

#include "image/iterator.h"
#include "image/source.h"

namespace Image {

class TGASource : public Source {
public:
  explicit TGASource(InputStream* stream);
  ~TGASource() override;

  u32 width() const override { return m_open ? m_width : 0; }
  u32 height() const override { return m_open ? m_height : 0; }
  Format* format() const override { return m_format; }
  bool read(Pixmap* pixmap, u32 rowCount) override;
  bool isOpen() const override { return m_open; }

private:
  static const u32 BUFFER_SIZE = 4096;

  void fill();
  u8 readByte();
  u32 readColour(int bits);
  Format* chooseFormat() const;
  // Map row of file row y (the file's rows run bottom-up unless its
  // descriptor says top-down).
  u32 mapRow(u32 y) const { return m_topDown ? m_height - 1 - y : y; }
  u8 checkedIndex(u8 index) const { return index < m_mapLength ? index : 0; }

  bool prepareMapped(Pixmap* pixmap, bool* asIndex);
  void storeIndex(Pixmap* pixmap, bool asIndex, u32 x, u32 y, u8 index);
  void readMapped(Pixmap* pixmap);
  // read() but for a failed input.
  bool readRows(Pixmap* pixmap, u32 rowCount);
  bool readTrue(Pixmap* pixmap, u32 rowCount);
  void readMappedRle(Pixmap* pixmap);
  void readTrueRle(Pixmap* pixmap);

  InputStream* m_stream;  // counted
  u8 m_buffer[BUFFER_SIZE];
  u32 m_held;
  u32 m_position;
  bool m_hasColourMap;
  bool m_open;
  bool m_end;
  bool m_noMemory;  // a read found no memory: the source fails
  bool m_topDown;
  int m_imageType;
  u32 m_width;
  u32 m_height;
  int m_pixelDepth;
  u32 m_mapLength;
  Format* m_format;  // counted
  PixelIterator* m_iterator;
  u32 m_row;     // next file row of an incremental read
  u32 m_column;  // next column in it
};

}  // namespace Image
