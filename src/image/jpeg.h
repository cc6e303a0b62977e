// JPEG reader over libjpeg: the whole image or a band of rows per call.
#pragma once

#include "image/iterator.h"
#include "image/source.h"

namespace Image {

struct JPEGState;

class JPEGSource : public Source {
public:
  explicit JPEGSource(InputStream* stream);
  ~JPEGSource() override;

  u32 width() const override { return m_open ? m_width : 0; }
  u32 height() const override { return m_open ? m_height : 0; }
  // Grey for greyscale files, 888 (id 4) for every other colour space.
  Format* format() const override;
  // rowCount 0: every remaining row; otherwise exactly rowCount rows (fewer
  // at the end of the image).
  bool read(Pixmap* pixmap, u32 rowCount) override;
  bool isOpen() const override { return m_open; }

  // Called from libjpeg's source manager hooks.
  void fillInputBuffer();
  void skipInputData(long count);

private:
  bool openHeader();
  bool startDecode();
  bool decodeRows(u32 count, bool* finished);
  void close();
  void destroyState();

  JPEGState* m_state;
  bool m_open;
  bool m_failed;
  bool m_grey;
  u32 m_width;
  u32 m_height;
  u8* m_rowBuffer;
  PixelIterator* m_iterator;
  Pixmap* m_target;  // counted: the map of the first read
  u32 m_nextRow;     // 1-based from the top; 0 before decoding starts
};

}  // namespace Image
