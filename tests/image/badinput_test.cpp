// Damaged files: every prefix and flipped bytes of each codec's fixtures.
// Nothing may crash, hang or write outside the map.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "image/formats.h"
#include "imagetest.h"

using namespace Image;
using namespace ImageTest;

namespace {

// Bytes kept behind the last row of the map; a change in them betrays a write past its end.
const size_t kGuard = 64;
const u8 kGuardByte = 0xC3;

// Opens and decodes bytes into a guarded map; answers whether it opened.
bool decodeGuarded(const std::vector<unsigned char>& bytes, const char* type, unsigned rowCount) {
  Source* source = open(bytes, type, 61);
  if (!source) return false;
  const u32 w = source->width(), h = source->height();
  EXPECT_GT(w, 0u);
  EXPECT_GT(h, 0u);
  Format* format = source->format();
  EXPECT_NE(format, nullptr);
  // Widening to 64 bits comes first, because the product of two 32-bit sizes can wrap to a small
  // number. Damaged headers may claim huge pictures; above 16,777,216 pixels the source is
  // released undecoded but still counts as opened.
  if (!format || (u64)w * h > 4096 * 4096) {
    Utils::releaseObject(source);
    return true;
  }
  // Row bits rounded up to whole bytes: 13 pixels at 24 bits give (312 + 7) / 8 = 39, at 1 bit (13
  // + 7) / 8 = 2. Rows are packed without further padding, so the guard starts right after the
  // last pixel byte.
  const u32 stride = (w * (u32)format->bitsPerPixel() + 7) / 8;
  std::vector<u8> memory((size_t)stride * h + kGuard, kGuardByte);
  // The map works on the vector's memory, so it has to be released before memory goes out of
  // scope.
  Pixmap* map = Utils::retainObject(Pixmap::wrapMemory(w, h, stride, memory.data(), format));
  int calls = 0;
  while (!source->read(map, rowCount)) {
    // read() answers false until it is done. The limit turns a decoder that keeps asking for
    // another call into a failure instead of an endless loop.
    if (++calls > 100000) {
      ADD_FAILURE() << "read never finishes";
      break;
    }
  }
  for (size_t i = memory.size() - kGuard; i < memory.size(); ++i) {
    if (memory[i] != kGuardByte) {
      ADD_FAILURE() << "written past the map at " << i;
      break;
    }
  }
  Utils::releaseObject(map);
  Utils::releaseObject(source);
  return true;
}

void damage(const std::vector<unsigned char>& bytes, const char* type) {
  // The undamaged file must open, otherwise the damaged copies below would prove nothing.
  ASSERT_TRUE(decodeGuarded(bytes, type, 0));
  const size_t n = bytes.size();
  // Every length below 160 is tried, where headers lie, then about 60 more spread over the rest.
  // For n = 6000 the step is 101; the + 1 keeps it above zero for short files.
  for (size_t len = 0; len < n; len += (len < 160 ? 1 : n / 60 + 1)) {
    // The answer is ignored: a cut file may be refused or opened. The row count varies over 0, 1
    // and 2.
    decodeGuarded(std::vector<unsigned char>(bytes.begin(), bytes.begin() + (long)len), type, len % 3);
  }
  std::vector<size_t> places;
  for (size_t i = 0; i < n && i < 80; ++i) places.push_back(i);
  // After the first 80 bytes, at most 24 further places: n = 2400 gives a step of 101 and 23
  // places.
  for (size_t i = 80; i < n; i += n / 24 + 1) places.push_back(i);
  for (size_t at : places) {
    // Inverts the whole byte, then only its top bit, then only its lowest bit, which turns sizes
    // into very different, much larger or barely changed ones.
    for (unsigned char mask : {0xFF, 0x80, 0x01}) {
      std::vector<unsigned char> flipped = bytes;
      flipped[at] ^= mask;
      decodeGuarded(flipped, type, at % 4);
    }
  }
}

struct Fixture {
  const char* type;
  const char* make;  // writes f in the work directory
};

// The commands write to standard output and the test redirects them. They read the pictures from
// writeInputs(), apart from rgba.png, which the test makes beforehand.
const Fixture kFixtures[] = {
    {"image/png", "pnmtopng c2.ppm"},
    {"image/png", "pnmtopng -interlace g3.pgm"},
    {"image/png", "pnmtopng -force -alpha=a16.pgm rgb16.ppm"},
    {"image/png", "pnmtopng -force -transparent=rgb:ff/00/00 c4.ppm"},
    {"image/png", "pnmtopng c40.ppm"},
    {"image/tga", "pamtotga -cmap -norle c16.ppm"},
    {"image/tga", "pamtotga -cmap c40.ppm"},
    {"image/tga", "/usr/bin/convert rgb.ppm -compress None tga:-"},
    {"image/tga", "/usr/bin/convert rgba.png -compress RLE tga:-"},
    {"image/tga", "pamtotga -mono -norle g255.pgm"},
    {"image/tga", "pamtotga -mono g255.pgm"},
    {"image/bmp", "ppmtobmp -bpp=1 c2.ppm"},
    {"image/bmp", "/usr/bin/convert c16.ppm -type Palette bmp3:-"},
    {"image/bmp", "ppmtobmp -bpp=8 c40.ppm"},
    {"image/bmp", "ppmtobmp -bpp=24 rgb.ppm"},
    {"image/jpeg", "cjpeg rgb.ppm"},
    {"image/jpeg", "cjpeg -progressive -restart 1 rgb.ppm"},
    {"image/jpeg", "cjpeg -grayscale g255.pgm"},
};

}  // namespace

TEST(BadInput, PrefixesAndFlippedBytesAreSafe) {
  const std::string d = workDir();
  writeInputs(d);
  ASSERT_TRUE(run("cd " + d + " && pnmtopng -force -alpha=a.pgm rgb.ppm > rgba.png"));
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.make);
    ASSERT_TRUE(run("cd " + d + " && " + f.make + " > f"));
    // f is overwritten by the next fixture, so it is read at once. An ASSERT failing in damage()
    // leaves only that call, and the remaining fixtures still run.
    damage(readFile(d + "/f"), f.type);
  }
}

TEST(BadInput, HugeHeadersAreRefused) {
  const std::string d = workDir();
  writeInputs(d);
  // PNG: IHDR claims 70,000 x 70,000 (CRC made right).
  ASSERT_TRUE(run("cd " + d + " && pnmtopng -force rgb.ppm > f.png && ppmtobmp -bpp=24 rgb.ppm > f.bmp"));
  std::vector<unsigned char> png = readFile(d + "/f.png");
  for (int i = 0; i < 2; ++i) {
    const u32 v = 70000;
    // Big-endian: 70000 is 0x00011170, stored as 00 01 11 70. The width is at byte 16, the height
    // at byte 20.
    for (int k = 0; k < 4; ++k) png[16 + 4 * i + k] = (unsigned char)(v >> (24 - 8 * k));
  }
  // The checksum covers the 4 bytes of chunk type from byte 12 and the 13 bytes of data, and is
  // stored behind them at 29. Without the new value the file could be refused for its checksum and
  // not for its size.
  const u32 crc = (u32)crc32(0, png.data() + 12, 17);
  for (int k = 0; k < 4; ++k) png[29 + k] = (unsigned char)(crc >> (24 - 8 * k));
  EXPECT_EQ(open(png, "image/png"), nullptr);

  std::vector<unsigned char> bmp = readFile(d + "/f.bmp");
  for (int at : {18, 22})
    for (int k = 0; k < 4; ++k) bmp[at + k] = (unsigned char)(70000u >> (8 * k));
  EXPECT_EQ(open(bmp, "image/bmp"), nullptr);

  // The largest TGA opens, but no map of its size can be made, and a map of
  // another size is refused.
  std::vector<unsigned char> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 32, 0, 1, 2, 3, 4};
  Source* source = open(tga, "image/tga");
  ASSERT_NE(source, nullptr);
  Pixmap* map = Utils::retainObject(new Pixmap(source->width(), source->height(), source->format()));
  // 65535 x 65535 pixels of 4 bytes would take about 17 GB.
  EXPECT_FALSE(map->hasPixels());
  // True means that no further call is needed, not that pixels were read; isOpen() being false
  // afterwards tells of the failure.
  EXPECT_TRUE(source->read(map, 0));
  EXPECT_FALSE(source->isOpen());
  Utils::releaseObject(map);
  Utils::releaseObject(source);
}
