// JPEG reader. libjpeg reports fatal errors by longjmp to the recovery point
// set in the calling function; those functions hold only trivially
// destructible locals.
#include "image/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>

#include "image/formats.h"
#include "image/imagelog.h"

namespace Image {

namespace {

const u32 INPUT_BUFFER_SIZE = 4096;
// libjpeg may not take more than this (the heap's limit): larger requests
// fail instead of asking the system for gigabytes.
const long MAX_JPEG_MEMORY = 0x3ffffff;
const JOCTET END_OF_IMAGE[2] = {0xFF, 0xD9};

}  // namespace

// pub must stay the first member: libjpeg keeps only a jpeg_source_mgr pointer, and ownerOf casts
// it back to the whole structure to find the reader.
struct JPEGSourceManager {
  jpeg_source_mgr pub;
  JPEGSource* owner;
  InputStream* stream;  // counted
  JOCTET buffer[INPUT_BUFFER_SIZE];
};

// created is set once jpeg_CreateDecompress has returned; destroyState looks at it so as not to
// destroy a decompressor that was not made. recovery is set afresh by openHeader, startDecode and
// decodeRows, because a jump into a function that has returned is undefined.
struct JPEGState {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  jmp_buf recovery;
  bool created;
  JPEGSourceManager source;
};

namespace {

JPEGSource* ownerOf(j_decompress_ptr info) {
  return reinterpret_cast<JPEGSourceManager*>(info->src)->owner;
}

void initSource(j_decompress_ptr) {}

// Answers TRUE in every case, so libjpeg does not suspend: fillInputBuffer either leaves at least
// one byte in the buffer or jumps away.
boolean fillInputBufferHook(j_decompress_ptr info) {
  ownerOf(info)->fillInputBuffer();
  return TRUE;
}

void skipInputDataHook(j_decompress_ptr info, long count) { ownerOf(info)->skipInputData(count); }

void termSource(j_decompress_ptr) {}

// libjpeg requires that this does not return. The jump lands in whichever of openHeader,
// startDecode or decodeRows set recovery last, and that function then returns false.
void errorExit(j_common_ptr info) {
  char message[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, message);
  IMAGE_LOG_ERROR("Error unpacking JPEG: %s", message);
  JPEGState* state = static_cast<JPEGState*>(info->client_data);
  longjmp(state->recovery, 1);
}

}  // namespace

JPEGSource::JPEGSource(InputStream* stream)
    : m_state(nullptr),
      m_open(false),
      m_failed(false),
      m_grey(false),
      m_width(0),
      m_height(0),
      m_rowBuffer(nullptr),
      m_iterator(nullptr),
      m_target(nullptr),
      m_nextRow(0) {
  if (!stream) return;
  m_state = new (std::nothrow) JPEGState;
  if (!m_state) return;
  std::memset(m_state, 0, sizeof *m_state);
  m_state->source.owner = this;
  m_state->source.stream = Utils::retainObject(stream);
  // Running out of input during the header sets m_failed even if libjpeg went on with the
  // substitute end marker, so both results count.
  if (!openHeader()) m_failed = true;
  if (m_failed) {
    destroyState();
    return;
  }
  m_width = m_state->info.image_width;
  m_height = m_state->info.image_height;
  m_grey = m_state->info.jpeg_color_space == JCS_GRAYSCALE;
  m_open = m_width > 0 && m_height > 0 && m_width <= SOURCE_MAX_SIDE && m_height <= SOURCE_MAX_SIDE;
  if (!m_open) destroyState();
}

JPEGSource::~JPEGSource() { close(); }

Format* JPEGSource::format() const {
  if (!m_open) return nullptr;
  return getFormat(m_grey ? FORMAT_GREY : FORMAT_888);
}

bool JPEGSource::openHeader() {
  JPEGState* s = m_state;
  s->info.err = jpeg_std_error(&s->errors);
  s->errors.error_exit = errorExit;
  s->info.client_data = s;
  if (setjmp(s->recovery)) return false;
  jpeg_CreateDecompress(&s->info, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
  s->created = true;
  s->info.mem->max_memory_to_use = MAX_JPEG_MEMORY;
  jpeg_source_mgr& src = s->source.pub;
  src.next_input_byte = nullptr;
  src.bytes_in_buffer = 0;
  src.init_source = initSource;
  src.fill_input_buffer = fillInputBufferHook;
  src.skip_input_data = skipInputDataHook;
  src.resync_to_restart = jpeg_resync_to_restart;
  src.term_source = termSource;
  s->info.src = &src;
  jpeg_read_header(&s->info, TRUE);
  return true;
}

// Refills the whole buffer from the stream. When the input ends, it supplies an end marker and
// sets m_failed; libjpeg carries on, and the callers test m_failed to tell a cut-off file from a
// whole one.
void JPEGSource::fillInputBuffer() {
  JPEGSourceManager& m = m_state->source;
  m.pub.next_input_byte = m.buffer;
  u32 count = 0;
  bool noMemory = false;
  if (!m_failed && m.stream) count = readInput(m.stream, m.buffer, INPUT_BUFFER_SIZE, &noMemory);
  if (noMemory) {
    // The input goes on: no end of the image, the decode fails.
    m_failed = true;
    IMAGE_LOG_ERROR("Error unpacking JPEG: Out of memory");
    longjmp(m_state->recovery, 1);
  }
  if (count == 0) {
    // Out of data: let libjpeg see the end of the image.
    m_failed = true;
    std::memcpy(m.buffer, END_OF_IMAGE, sizeof END_OF_IMAGE);
    count = sizeof END_OF_IMAGE;
  }
  m.pub.bytes_in_buffer = count;
}

// Drops what is buffered and refills until the rest of the skip lies inside the buffer. With 1000
// bytes buffered and 5000 to skip, 4000 remain after the first round; a full refill of 4096 then
// leaves 96 bytes to read.
void JPEGSource::skipInputData(long count) {
  if (count <= 0) return;
  JPEGSourceManager& m = m_state->source;
  size_t n = (size_t)count;
  while (!m_failed && n > m.pub.bytes_in_buffer) {
    n -= m.pub.bytes_in_buffer;
    fillInputBuffer();
  }
  if (m_failed) {
    std::memcpy(m.buffer, END_OF_IMAGE, sizeof END_OF_IMAGE);
    m.pub.next_input_byte = m.buffer;
    m.pub.bytes_in_buffer = sizeof END_OF_IMAGE;
    return;
  }
  m.pub.next_input_byte += n;
  m.pub.bytes_in_buffer -= n;
}

bool JPEGSource::startDecode() {
  JPEGState* s = m_state;
  if (setjmp(s->recovery)) return false;
  // Grey files are expanded to RGB as well, so that a decoded row has three bytes per pixel; read
  // checks this through output_components.
  s->info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&s->info);
  return true;
}

bool JPEGSource::decodeRows(u32 count, bool* finished) {
  JPEGState* s = m_state;
  if (setjmp(s->recovery)) return false;
  const u32 rows = s->info.output_height, width = s->info.output_width;
  Format* format = m_target->format();
  const bool direct = format->id() == FORMAT_888;
  JSAMPROW row = m_rowBuffer;
  for (u32 done = 0; done < count && m_nextRow <= rows; ++done) {
    if (jpeg_read_scanlines(&s->info, &row, 1) != 1) return false;
    // Rows come from the top while row 0 of the map is the bottom: with 100 rows, m_nextRow 1 goes
    // to y 99 and m_nextRow 100 to y 0.
    const u32 y = rows - m_nextRow;
    if (direct) {
      std::memcpy(format->rowAddress((int)y, m_target), m_rowBuffer, (size_t)width * 3);
    } else {
      m_iterator->seek(0, y);
      const u8* p = m_rowBuffer;
      for (u32 x = 0; x < width; ++x, p += 3) {
        m_iterator->set(makeColour(255, p[0], p[1], p[2]));
        m_iterator->next();
      }
    }
    ++m_nextRow;
    // The row just decoded may rest on the substitute end marker, so the decode counts as failed
    // even though libjpeg raised no error.
    if (m_failed) return false;
  }
  if (m_nextRow <= rows) {
    *finished = false;
    return true;
  }
  jpeg_finish_decompress(&s->info);
  *finished = true;
  return true;
}

// Returns true when there is nothing more to read, after success and failure alike; isOpen tells
// the two apart, since a failure closes the source. The first call prepares the decoder and adopts
// the map, and later calls go on writing to that map whatever they are passed.
bool JPEGSource::read(Pixmap* pixmap, u32 rowCount) {
  if (!m_open || !m_state) return true;
  if (m_nextRow == 0) {
    if (pixmapLackedMemory(pixmap, "JPEG") || !acceptsPixmap(pixmap) || !startDecode() || m_failed ||
        m_state->info.output_width != m_width || m_state->info.output_height != m_height ||
        m_state->info.output_components != 3) {
      close();
      return true;
    }
    m_rowBuffer = static_cast<u8*>(::operator new[]((size_t)m_width * 3, std::nothrow));
    m_target = Utils::retainObject(pixmap);
    m_iterator = pixmap->format()->createIterator(pixmap, ITERATOR_SINGLE);
    if (!m_rowBuffer || !m_iterator) {
      close();
      return true;
    }
    m_nextRow = 1;
  }
  const u32 count = rowCount ? rowCount : m_height;
  bool finished = false;
  if (!decodeRows(count, &finished)) {
    close();
    return true;
  }
  if (!finished) return false;
  // Done: the source stays open, the decoder goes.
  destroyState();
  return true;
}

// Frees the decoder, the stream reference, the row buffer, the iterator and the map reference, and
// nulls the pointers so that a second call does nothing. m_open is left alone, which lets read
// keep the source open after a complete decode.
void JPEGSource::destroyState() {
  if (m_state) {
    if (m_state->created) jpeg_destroy_decompress(&m_state->info);
    Utils::releaseObject(m_state->source.stream);
    ::operator delete(m_state);
    m_state = nullptr;
  }
  ::operator delete[](m_rowBuffer);
  m_rowBuffer = nullptr;
  delete m_iterator;
  m_iterator = nullptr;
  Utils::releaseObject(m_target);
  m_target = nullptr;
}

void JPEGSource::close() {
  m_open = false;
  destroyState();
}

}  // namespace Image
