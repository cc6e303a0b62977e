// BMP reader and writer against netpbm, ImageMagick and Pillow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/formats.h"
#include "imagetest.h"
#include "utils/result.h"

using namespace Image;
using namespace ImageTest;

namespace {

struct BmpCase {
  const char* name;
  const char* make;  // writes out.bmp in the work directory
  const char* picture;
  // Bits per pixel, compared with byte 28 of the file.
  int bits;
  u32 coloursUsed;   // as declared in the file
  // The format id the opened source must report: 13 for 1 and 4 bits, 12 for 8 bits, 4 for 24
  // bits.
  int format;
};

// Palette depths appear both with a declared colour count and with 0, where the full palette of
// the depth applies.
const BmpCase kCases[] = {
    {"bits1Full", "ppmtobmp -bpp=1 c2.ppm", "c2.ppm", 1, 0, 13},
    {"bits1Declared", "/usr/bin/convert c2.ppm -type Palette bmp3:-", "c2.ppm", 1, 2, 13},
    {"bits4Full", "ppmtobmp -bpp=4 c4.ppm", "c4.ppm", 4, 0, 13},
    {"bits4Declared", "/usr/bin/convert c16.ppm -type Palette bmp3:-", "c16.ppm", 4, 16, 13},
    {"bits8Full", "ppmtobmp -bpp=8 c40.ppm", "c40.ppm", 8, 0, 12},
    {"bits8Declared", "/usr/bin/convert c40.ppm -type Palette -compress None bmp3:-", "c40.ppm", 8, 256, 12},
    {"bits8LongHeader", "/usr/bin/convert c40.ppm -type Palette -compress None bmp:-", "c40.ppm", 8, 256, 12},
    {"bits24", "ppmtobmp -bpp=24 rgb.ppm", "rgb.ppm", 24, 0, 4},
    {"bits24LongHeader", "/usr/bin/convert rgb.ppm -compress None bmp:-", "rgb.ppm", 24, 0, 4},
};

u32 field32(const std::vector<unsigned char>& b, size_t at) {
  // Little-endian. The top byte is cast first because a byte promotes to int, and shifting 0x80 or
  // more by 24 would run into the sign bit. The caller makes sure that at + 3 lies inside the
  // file.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (u32)b[at + 3] << 24;
}

// want holds the pixels row by row from the top, w to a row.
void expectPicture(const Pixmap* map, const std::vector<unsigned>& want, unsigned w, unsigned h) {
  ASSERT_EQ(map->width(), w);
  ASSERT_EQ(map->height(), h);
  // Counts every wrong pixel, but only the first four are printed, so a wholly wrong picture does
  // not flood the log.
  int bad = 0;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x)
      if (pixelFromTop(map, x, y) != want[y * w + x] && bad++ < 4)
        ADD_FAILURE() << std::hex << x << "," << y << " want " << want[y * w + x] << " got " << pixelFromTop(map, x, y);
  EXPECT_EQ(bad, 0);
}

}  // namespace

TEST(BmpSource, MatchesTheToolsPictures) {
  const std::string d = workDir();
  writeInputs(d);
  for (const BmpCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run("cd " + d + " && " + c.make + " > out.bmp"));
    const std::vector<unsigned char> bytes = readFile(d + "/out.bmp");
    // Guards the reads of bytes 28 and 46 to 49 below. Those check that the tool really wrote the
    // variant of the file this case is about.
    ASSERT_GT(bytes.size(), 54u);
    EXPECT_EQ(bytes[28], c.bits);
    EXPECT_EQ(field32(bytes, 46), c.coloursUsed);
    unsigned w = 0, h = 0;
    const std::vector<unsigned> want = pillowPixels(d + "/out.bmp", &w, &h);
    const Pnm pnm = readPnm(d + "/" + c.picture);
    // Pillow's reading must agree with the picture the file was made from before it serves as the
    // measure for our reader.
    for (unsigned i = 0; i < w * h; ++i) ASSERT_EQ(pnm.colour(i % w, i / w), want[i]);

    Source* source = open(bytes, "image/bmp");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->format()->id(), c.format);
    Utils::releaseObject(source);
    bool stillOpen = false;
    Pixmap* map = decode(bytes, "image/bmp", 0, 0, nullptr, &stillOpen);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(stillOpen);
    expectPicture(map, want, w, h);
    Utils::releaseObject(map);

    // Into a true-colour map of the caller's choosing.
    source = open(bytes, "image/bmp", 100);
    // The map's format differs from the file's, so read() has to convert palette indices and
    // 24-bit pixels on the way.
    map = Utils::retainObject(new Pixmap(w, h, getFormat(10)));
    // A single call must finish the picture even with a row count of 1.
    EXPECT_TRUE(source->read(map, 1));
    expectPicture(map, want, w, h);
    Utils::releaseObject(map);
    Utils::releaseObject(source);
  }
}

TEST(BmpSource, TopDownFilesAndRefusals) {
  const std::string d = workDir();
  writeInputs(d);
  ASSERT_TRUE(run("cd " + d + " && ppmtobmp -bpp=24 rgb.ppm > out.bmp"));
  const std::vector<unsigned char> bytes = readFile(d + "/out.bmp");
  // 13 pixels of 3 bytes are 39, padded to a multiple of 4.
  const unsigned w = 13, h = 7, row = 40;
  // Top-down: negative height, rows reversed.
  std::vector<unsigned char> flipped(bytes.begin(), bytes.begin() + 54);
  // -7 as 32 bits is 0xFFFFFFF9, stored lowest byte first.
  const u32 negative = (u32)-(s32)h;
  for (int i = 0; i < 4; ++i) flipped[22 + i] = (unsigned char)(negative >> (8 * i));
  for (unsigned y = 0; y < h; ++y) {
    // The original stores its bottom row first, so the top row, y = 0, is the last one, at 54 + 6
    // * 40 = 294.
    const size_t at = 54 + (size_t)(h - 1 - y) * row;
    flipped.insert(flipped.end(), bytes.begin() + (long)at, bytes.begin() + (long)(at + row));
  }
  Pixmap* a = decode(bytes, "image/bmp");
  Pixmap* b = decode(flipped, "image/bmp");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) EXPECT_EQ(pixelFromTop(a, x, y), pixelFromTop(b, x, y));
  Utils::releaseObject(a);
  Utils::releaseObject(b);

  // Works on a copy, so each refusal below comes from a single changed field in an otherwise good
  // file.
  auto patched = [&](size_t at, u32 value, int width = 4) {
    std::vector<unsigned char> p = bytes;
    for (int i = 0; i < width; ++i) p[at + i] = (unsigned char)(value >> (8 * i));
    return p;
  };
  EXPECT_EQ(open(patched(0, 0x4142, 2), "image/bmp"), nullptr);        // "BA"
  EXPECT_EQ(open(patched(28, 16, 2), "image/bmp"), nullptr);           // 16 bits
  EXPECT_EQ(open(patched(28, 32, 2), "image/bmp"), nullptr);           // 32 bits
  EXPECT_EQ(open(patched(30, 1), "image/bmp"), nullptr);               // RLE
  EXPECT_EQ(open(patched(18, 70000), "image/bmp"), nullptr);           // too wide
  EXPECT_EQ(open(patched(22, 0), "image/bmp"), nullptr);               // no rows
  EXPECT_EQ(open(patched(14, 12), "image/bmp"), nullptr);              // old header
  // A file really compressed by a tool, next to the one above that only claims compression.
  ASSERT_TRUE(run("cd " + d + " && /usr/bin/convert c40.ppm -type Palette -compress RLE bmp3:- > rle.bmp"));
  EXPECT_EQ(open(readFile(d + "/rle.bmp"), "image/bmp"), nullptr);

  // Palettes larger than the depth allows are refused.
  ASSERT_TRUE(run("cd " + d + " && ppmtobmp -bpp=4 c4.ppm > p4.bmp"));
  std::vector<unsigned char> p4 = readFile(d + "/p4.bmp");
  // Four bits can address 16 colours, so 17 is one too many. Only the low byte is set, as the tool
  // leaves the count at 0.
  p4[46] = 17;
  EXPECT_EQ(open(p4, "image/bmp"), nullptr);
  // Declaring fewer colours than the pixels use: indices beyond read as 0.
  p4[46] = 2;
  Pixmap* m = decode(p4, "image/bmp");
  ASSERT_NE(m, nullptr);
  // The cast holds because a 4-bit file decodes into an indexed map when no other map is given.
  IndexedColorFormat* f = static_cast<IndexedColorFormat*>(m->format());
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) EXPECT_LT(f->getIndex((int)x, (int)y, m), 2);
  Utils::releaseObject(m);
}

TEST(BmpDestination, WritesPaddedFilesOthersRead) {
  const std::string d = workDir();
  const std::vector<unsigned> pic = testPicture(13, 5, 4);
  for (int id : {1, 4, 5, 9, 11, 12}) {
    SCOPED_TRACE(id);
    Format* f = getFormat(id);
    if (id == 12) {
      // The palette must be filled before setPixel() can look for colours in it. The picture's
      // pixels are repeated until all 256 entries are set, so its colours are on offer.
      for (int i = 0; i < 256; ++i) static_cast<IndexedColorFormat*>(f)->setPaletteEntry(i, pic[(unsigned)i % pic.size()]);
    }
    Pixmap* map = Utils::retainObject(new Pixmap(13, 5, f));
    // i runs along the rows: 14 is x = 1, y = 1.
    for (unsigned i = 0; i < pic.size(); ++i) f->setPixel((int)(i % 13), (int)(i / 13), pic[i], map);
    std::vector<unsigned char> bytes;
    ASSERT_EQ(encode(map, "image/bmp", &bytes), ZY_OK);
    // Each format comes out as 24 bits: a 54-byte header and five rows of 39 bytes plus one of
    // padding.
    EXPECT_EQ(bytes.size(), 54u + 40u * 5u);
    EXPECT_EQ(field32(bytes, 2), bytes.size());
    writeFile(d + "/w.bmp", bytes);
    unsigned w = 0, h = 0;
    const std::vector<unsigned> back = pillowPixels(d + "/w.bmp", &w, &h);
    ASSERT_EQ(w, 13u);
    ASSERT_EQ(h, 5u);
    ASSERT_TRUE(run("bmptopnm " + d + "/w.bmp > " + d + "/w.ppm"));
    const Pnm pnm = readPnm(d + "/w.ppm");
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) {
        // Taken from the map and not from pic, since a format may store a colour less exactly than
        // it was given. Alpha is forced to full because the 24-bit file carries none.
        const unsigned want = pixelFromTop(map, x, y) | 0xFF000000u;
        EXPECT_EQ(back[y * w + x], want);
        EXPECT_EQ(pnm.colour(x, y), want);
      }
    Utils::releaseObject(map);
  }
}

TEST(BmpDestination, ShortWriteIsReported) {
  Pixmap* map = Utils::retainObject(new Pixmap(9, 9, getFormat(4)));
  std::vector<unsigned char> whole;
  ASSERT_EQ(encode(map, "image/bmp", &whole), ZY_OK);
  // Stops before the first byte, one byte short of the 54-byte header, inside the first row, and
  // just before the last byte.
  for (size_t limit : {(size_t)0, (size_t)53, (size_t)60, whole.size() - 1}) {
    // Clears what the previous turn left, so the error seen below belongs to this write.
    Utils::clearLastError();
    std::vector<unsigned char> bytes;
    EXPECT_EQ(encode(map, "image/bmp", &bytes, limit), ZY_E_SHORT_WRITE) << limit;
    EXPECT_EQ(Utils::lastError(), ZY_E_SHORT_WRITE);
  }
  Utils::releaseObject(map);
}
