// TGA reader against files made by ImageMagick and netpbm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/formats.h"
#include "imagetest.h"

using namespace Image;
using namespace ImageTest;

namespace {

// One row of the table that MatchesTheToolsPictures walks. Type and depth are compared with bytes
// 2 and 16 of the written file and format with the id the opened source reports, so a tool that
// writes another kind of file fails its row.
struct TgaCase {
  const char* name;
  // Its standard output becomes out.tga. A command that begins with "pamtotga" also has its
  // picture compared with the oracle; for the convert rows the oracle is not read.
  const char* make;    // run in the work directory; writes out.tga
  const char* oracle;  // the picture the file holds (PNM or PNG)
  int type;
  int depth;
  int format;
};

const TgaCase kCases[] = {
    {"mapped8Pal8", "pamtotga -cmap -norle c40.ppm", "c40.ppm", 1, 8, 12},
    {"mapped8Pal4", "pamtotga -cmap -norle c16.ppm", "c16.ppm", 1, 8, 13},
    {"true24", "/usr/bin/convert rgb.ppm -compress None tga:-", "rgb.ppm", 2, 24, 4},
    {"true32", "/usr/bin/convert rgba.png -compress None tga:-", "rgba.png", 2, 32, 5},
    {"true24Netpbm", "pamtotga -rgb -norle rgb.ppm", "rgb.ppm", 2, 24, 4},
    {"grey8", "/usr/bin/convert g255.pgm -compress None tga:-", "g255.pgm", 3, 8, 11},
    {"grey8Netpbm", "pamtotga -mono -norle g255.pgm", "g255.pgm", 3, 8, 11},
    {"rleMapped8Pal8", "pamtotga -cmap c40.ppm", "c40.ppm", 9, 8, 12},
    {"rleMapped8Pal4", "pamtotga -cmap c16.ppm", "c16.ppm", 9, 8, 13},
    {"rleTrue24", "/usr/bin/convert rgb.ppm -compress RLE tga:-", "rgb.ppm", 10, 24, 4},
    {"rleTrue24Runs", "pamtotga -rgb c4.ppm", "c4.ppm", 10, 24, 4},
    {"rleTrue32", "/usr/bin/convert rgba.png -compress RLE tga:-", "rgba.png", 10, 32, 5},
    {"rleGrey8", "/usr/bin/convert g255.pgm -compress RLE tga:-", "g255.pgm", 11, 8, 11},
    {"rleGrey8Netpbm", "pamtotga -mono g255.pgm", "g255.pgm", 11, 8, 11},
    {"topDown", "/usr/bin/convert rgb.ppm -orient TopLeft -compress None tga:-", "rgb.ppm", 2, 24, 4},
};

}  // namespace

TEST(TgaSource, MatchesTheToolsPictures) {
  const std::string d = workDir();
  writeInputs(d);
  // Builds rgba.png, the input of the true32 and rleTrue32 rows, so it has to run before the loop.
  ASSERT_TRUE(run("cd " + d + " && pnmtopng -force -alpha=a.pgm rgb.ppm > rgba.png"));
  for (const TgaCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run("cd " + d + " && " + c.make + " > out.tga"));
    const std::vector<unsigned char> bytes = readFile(d + "/out.tga");
    ASSERT_GT(bytes.size(), 18u);
    EXPECT_EQ(bytes[2], c.type);
    EXPECT_EQ(bytes[16], c.depth);
    Source* source = open(bytes, "image/tga");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->format()->id(), c.format);
    Utils::releaseObject(source);

    unsigned w = 0, h = 0;
    // The expected pixels come from a second reading of the same out.tga, top row first, with
    // pixel x, y at y * w + x.
    const std::vector<unsigned> want = pillowPixels(d + "/out.tga", &w, &h);
    bool stillOpen = false;
    Pixmap* map = decode(bytes, "image/tga", 0, 0, nullptr, &stillOpen);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(stillOpen);
    ASSERT_EQ(map->width(), w);
    ASSERT_EQ(map->height(), h);
    ASSERT_EQ(want.size(), (size_t)w * h);
    int bad = 0;
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) {
        // bad goes up on a mismatch alone, because && skips it when the pixels agree. The first
        // four mismatches are reported, with their coordinates in hexadecimal too.
        if (pixelFromTop(map, x, y) != want[y * w + x] && bad++ < 4)
          ADD_FAILURE() << std::hex << x << "," << y << " want " << want[y * w + x] << " got "
                        << pixelFromTop(map, x, y);
      }
    // netpbm files keep the picture they were made from.
    if (std::string(c.make).find("pamtotga") == 0) {
      const Pnm pnm = readPnm(d + "/" + c.oracle);
      for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) ASSERT_EQ(pnm.colour(x, y), want[y * w + x]);
    }
    // Uncompressed true colour and grey in bands, over a trickling stream.
    int calls = 0;
    Pixmap* banded = decode(bytes, "image/tga", 2, 5, &calls);
    ASSERT_NE(banded, nullptr);
    // Types 2 and 3 are expected to take four calls; mapped and run-length files (1, 9, 10 and 11)
    // take one.
    EXPECT_EQ(calls, (c.type == 2 || c.type == 3) ? 4 : 1);
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) ASSERT_EQ(pixelFromTop(banded, x, y), pixelFromTop(map, x, y));
    Utils::releaseObject(banded);
    Utils::releaseObject(map);
  }
}

namespace {

// Builds the 18 header bytes, with 16-bit fields low byte first: a map length of 16 becomes 16, 0
// at bytes 5 and 6, and a width of 7 becomes 7, 0 at bytes 12 and 13.
std::vector<unsigned char> header(int mapType, int type, int mapLength, int entryBits, int w, int h, int depth,
                                  int descriptor = 0) {
  return {0, (unsigned char)mapType, (unsigned char)type, 0, 0, (unsigned char)mapLength,
          (unsigned char)(mapLength >> 8), (unsigned char)entryBits, 0, 0, 0, 0, (unsigned char)w,
          (unsigned char)(w >> 8), (unsigned char)h, (unsigned char)(h >> 8), (unsigned char)depth,
          (unsigned char)descriptor};
}

}  // namespace

TEST(TgaSource, HandMadeEdgeCases) {
  // 2 x 2, 24-bit: file rows bottom-up.
  std::vector<unsigned char> f = header(0, 2, 0, 0, 2, 2, 24);
  // Pixels are stored blue, green, red, so the triples are red, green, blue and white.
  for (int b : {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255}) f.push_back((unsigned char)b);
  Pixmap* m = decode(f, "image/tga");
  ASSERT_NE(m, nullptr);
  // getPixel counts rows from the bottom here: its row 0 is the first row in the file.
  EXPECT_EQ(m->format()->getPixel(0, 0, m), 0xFFFF0000u);
  EXPECT_EQ(m->format()->getPixel(1, 0, m), 0xFF00FF00u);
  EXPECT_EQ(m->format()->getPixel(0, 1, m), 0xFF0000FFu);
  EXPECT_EQ(m->format()->getPixel(1, 1, m), 0xFFFFFFFFu);
  Utils::releaseObject(m);

  // 16-bit pixels ignore bit 15; run and raw packets.
  f = header(0, 10, 0, 0, 7, 1, 16);
  // 0x83 is a run of four pixels of 0x7C00, stored low byte first. 0x02 starts three raw pixels,
  // 0xFC00, 0x001F and 0x03E0, which completes the seven. 0xFC00 differs from the run's colour in
  // bit 15 alone and must give the same red.
  for (int b : {0x83, 0x00, 0x7C, 0x02, 0x00, 0xFC, 0x1F, 0x00, 0xE0, 0x03}) f.push_back((unsigned char)b);
  m = Utils::retainObject(new Pixmap(7, 1, getFormat(10)));
  Source* s = open(f, "image/tga");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->format()->id(), 2);
  EXPECT_TRUE(s->read(m, 0));
  // A full five-bit channel, 31, becomes 31 << 3 = 0xF8, not 0xFF.
  const u32 want[7] = {0xFFF80000, 0xFFF80000, 0xFFF80000, 0xFFF80000, 0xFFF80000, 0xFF0000F8, 0xFF00F800};
  for (int x = 0; x < 7; ++x) EXPECT_EQ(m->format()->getPixel(x, 0, m), want[x]) << x;
  Utils::releaseObject(s);
  Utils::releaseObject(m);

  // An 8-bit image whose map has 16 entries: indices beyond it read as 0.
  f = header(1, 1, 16, 24, 4, 1, 8);
  for (int i = 0; i < 16; ++i) {
    f.push_back((unsigned char)i);
    f.push_back(0);
    f.push_back(0);
  }
  // 15 is the last entry of the map and 16 the first index past it. 200 tells a reset to 0 from a
  // cut to four bits, which would give 8.
  for (int b : {3, 200, 15, 16}) f.push_back((unsigned char)b);
  m = decode(f, "image/tga");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->format()->id(), 13);
  IndexedColorFormat* pal = static_cast<IndexedColorFormat*>(m->format());
  EXPECT_EQ(pal->getIndex(0, 0, m), 3);
  EXPECT_EQ(pal->getIndex(1, 0, m), 0);
  EXPECT_EQ(pal->getIndex(2, 0, m), 15);
  EXPECT_EQ(pal->getIndex(3, 0, m), 0);
  Utils::releaseObject(m);

  // Exactly 17 bytes: opens; one black pixel, the rest untouched.
  f = header(0, 2, 0, 0, 2, 1, 24);
  f.pop_back();
  s = open(f, "image/tga");
  ASSERT_NE(s, nullptr);
  // The nines mark bytes that read leaves alone; 3 to 5 belong to the second pixel. The pixmap
  // wraps this array, so the array must outlive it.
  u8 bytes[6] = {9, 9, 9, 9, 9, 9};
  m = Utils::retainObject(Pixmap::wrapMemory(2, 1, 6, bytes, getFormat(4)));
  EXPECT_TRUE(s->read(m, 0));
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[3], 9);
  Utils::releaseObject(m);
  Utils::releaseObject(s);

  // Refused headers.
  const std::vector<unsigned char> refused[] = {
      header(0, 2, 0, 0, 0, 4, 24),  header(0, 2, 0, 0, 4, 4, 15), header(0, 1, 0, 0, 4, 4, 8),
      header(0, 2, 0, 0, 4, 4, 8),   header(1, 2, 16, 24, 4, 4, 4), std::vector<unsigned char>(16, 0),
  };
  // In order: width 0, depth 15, a mapped type without a map, true colour at 8 bits, true colour
  // at 4 bits with a map, and 16 bytes in all.
  for (const auto& r : refused) EXPECT_EQ(open(r, "image/tga"), nullptr);
}
