// Shared helpers of the image tests: temporary files, outside tools, PNM
// oracles and memory streams.
#pragma once

#include <string>
#include <vector>

#include "image/pixmap.h"
#include "image/source.h"
#include "image/stream.h"

namespace ImageTest {

// A fresh directory for one test's files.
std::string workDir();
// Runs a shell command; fails the test (and answers false) on non-zero exit.
bool run(const std::string& command);
std::vector<unsigned char> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<unsigned char>& bytes);

// A decoded PNM: samples row by row from the top, `channels` per pixel.
struct Pnm {
  unsigned width = 0, height = 0, maxval = 0, channels = 0;
  std::vector<unsigned> samples;
  // Colour word of pixel (x, y), y from the top, samples scaled to 8 bits
  // by taking the high byte of 16-bit samples and scaling smaller maxvals.
  unsigned colour(unsigned x, unsigned y, const Pnm* alpha = nullptr) const;
};
bool parsePnm(const std::vector<unsigned char>& bytes, Pnm* out);
Pnm readPnm(const std::string& path);

// Pixels of an image file as Pillow decodes them: colour words, rows from
// the top.
std::vector<unsigned> pillowPixels(const std::string& path, unsigned* width, unsigned* height);

// Writes a binary PPM (or PGM when grey) of the given pixel words.
void writePpm(const std::string& path, unsigned width, unsigned height,
              const std::vector<unsigned>& colours, bool grey = false);
// Writes the shared 13 x 7 inputs into d: c2/c4/c16/c40.ppm (exactly that
// many colours, colour 0 red), rgb.ppm, rgb16.ppm, g1/g3/g15/g255/g65535.pgm,
// a.pgm and a16.pgm (alpha masks).
void writeInputs(const std::string& d);
// Deterministic test picture: colourful, some repeated colours.
std::vector<unsigned> testPicture(unsigned width, unsigned height, unsigned seed);

// Opens a source on bytes (chunked reads when chunk > 0). The stream stays
// alive inside the source.
Image::Source* open(const std::vector<unsigned char>& bytes, const char* type, unsigned chunk = 0);
// Decodes bytes into a map of the source's own format (rowCount per call),
// counting the calls; null when the source does not open.
Image::Pixmap* decode(const std::vector<unsigned char>& bytes, const char* type,
                      unsigned rowCount = 0, unsigned chunk = 0, int* calls = nullptr,
                      bool* stillOpen = nullptr);
// Colour word of map pixel (x, y) with y from the top of the picture.
unsigned pixelFromTop(const Image::Pixmap* map, unsigned x, unsigned y);

// Collects written bytes; fails every write after `limit` bytes.
class MemoryOutput : public Image::OutputStream {
public:
  explicit MemoryOutput(size_t limit = (size_t)-1) : m_limit(limit) {}
  bool write(const void* buffer, u32 size, u32* count) override;
  std::vector<unsigned char> bytes;

private:
  size_t m_limit;
};

// Encodes map by content type into bytes; answers the destination status.
ZyResult encode(Image::Pixmap* map, const char* type, std::vector<unsigned char>* bytes,
                size_t limit = (size_t)-1);

}  // namespace ImageTest
