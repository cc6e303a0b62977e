// PNG reader and writer over libpng.
#pragma once

#include <cstddef>

#include "image/iterator.h"
#include "image/source.h"

// Declares a PNG decoder and a PNG encoder that fit the Source and Destination interfaces, so that
// openSource() and openDestination() can hand them out for "image/png". The two libpng structs are
// merely forward-declared, which spares includers the libpng headers. Both classes keep their
// libpng state behind raw pointers, next to counted references to the stream and the pixel maps
// they work on. For callers m_open gates the decoder: size, format and isOpen() all follow it.
struct png_struct_def;
struct png_info_def;

namespace Image {

class PNGSource : public Source {
public:
  explicit PNGSource(InputStream* stream);
  ~PNGSource() override;

  // A closed source answers 0 by 0, so acceptsPixmap() then refuses a map of the image's real
  // size.
  u32 width() const override { return m_open ? m_width : 0; }
  u32 height() const override { return m_open ? m_height : 0; }
  Format* format() const override { return m_open ? m_format : nullptr; }
  bool read(Pixmap* pixmap, u32 rowCount) override;
  bool isOpen() const override { return m_open; }

  // Static because libpng takes plain function pointers as its I/O callbacks, and those carry no
  // object.
  static void readData(png_struct_def* png, unsigned char* data, size_t length);

private:
  enum RowLayout { ROWS_NATIVE, ROWS_EXPAND_1, ROWS_EXPAND_2 };

  bool openHeader();
  bool chooseFormat();
  bool decodeRows(u32 first, u32 count);
  bool decodeInterlaced();
  bool finishDecode();
  void deliverRow(const u8* row, u32 r);
  u8* rowTarget(u32 r);
  void expandRow(u8* row) const;
  void fail();
  void destroyPng();

  InputStream* m_stream;  // counted
  png_struct_def* m_png;
  png_info_def* m_info;
  png_info_def* m_endInfo;
  bool m_open;
  u32 m_width;
  u32 m_height;
  int m_bitDepth;
  int m_colourType;
  int m_passes;
  RowLayout m_layout;
  size_t m_rowBytes;  // libpng's output row
  Format* m_format;   // counted
  bool m_converting;
  Pixmap* m_destination;  // counted
  Pixmap* m_rowMap;       // counted; one row in the image format when converting
  PixelIterator* m_rowIterator;
  PixelIterator* m_destinationIterator;
  u8* m_imageBuffer;  // whole image, interlaced files only
  u32 m_rowsRead;
};

class PNGDestination : public Destination {
public:
  PNGDestination(OutputStream* stream, Pixmap* pixmap);
  ~PNGDestination() override;
  void write() override;

  static void writeData(png_struct_def* png, unsigned char* data, size_t length);
  static void flushData(png_struct_def* png);

private:
  bool writeHeader();
  bool writeRows(const Pixmap* map);
  void destroyPng();

  OutputStream* m_stream;  // counted
  Pixmap* m_pixmap;        // counted
  png_struct_def* m_png;
  png_info_def* m_info;
  int m_chosenId;
  bool m_shortWrite;
};

}  // namespace Image
