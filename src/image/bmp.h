// BMP reader (1, 4, 8 and 24 bits, uncompressed) and 24-bit writer.
#pragma once

#include "image/iterator.h"
#include "image/source.h"

namespace Image {

class BMPSource : public Source {
public:
  explicit BMPSource(InputStream* stream);
  ~BMPSource() override;

  u32 width() const override { return m_open ? m_width : 0; }
  u32 height() const override { return m_open ? m_height : 0; }
  Format* format() const override { return m_format; }
  // Decodes the whole image in one call whatever the row count.
  bool read(Pixmap* pixmap, u32 rowCount) override;
  bool isOpen() const override { return m_open; }

private:
  static const u32 BUFFER_SIZE = 4096;

  bool parseHeaders();
  void fill();
  u8 readByte();
  u32 read16();
  u32 read32();
  u32 offset() const { return m_base + m_position; }
  u32 paletteColour(u32 index) const { return m_palette[index < m_colours ? index : 0]; }

  InputStream* m_stream;  // counted
  u8 m_buffer[BUFFER_SIZE];
  u32 m_held;
  u32 m_base;  // file offset of m_buffer[0]
  u32 m_position;
  Format* m_format;  // counted
  bool m_open;
  bool m_end;
  bool m_topDown;
  u32 m_dataOffset;
  u32 m_width;
  u32 m_height;
  u32 m_bits;
  u32 m_colours;  // palette entries in use
  u32 m_palette[256];
};

class BMPDestination : public Destination {
public:
  BMPDestination(OutputStream* stream, Pixmap* pixmap);
  ~BMPDestination() override;
  void write() override;

private:
  bool writeAll(const void* data, u32 size);

  OutputStream* m_stream;  // counted
  Pixmap* m_pixmap;        // counted
};

}  // namespace Image
