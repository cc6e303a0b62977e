// Pixel maps: strides, ownership and conversion between formats and sizes.
#include <gtest/gtest.h>

#include <vector>

#include "image/formats.h"

using namespace Image;

namespace {

// Exercises pixel maps from creation to conversion: row strides, sizes that are refused, memory
// owned by the caller, and copies between formats and sizes. The helpers fill a map from a list of
// colours and read it back in the same order, row 0 first, so expected pictures can be written as
// plain vectors. Maps come back retained and each test releases its own. Where a conversion
// averages, the expected value is worked out separately in the test and compared per channel or
// per pixel.
Pixmap* makeMap(u32 w, u32 h, int id, const std::vector<u32>& colours = {}) {
  Pixmap* m = Utils::retainObject(new Pixmap(w, h, getFormat(id)));
  // Runs over the colours, not the map, so pixels without a colour are not set. With an empty list
  // a width of 0 never reaches the division.
  for (u32 i = 0; i < colours.size(); ++i)
    m->format()->setPixel((int)(i % w), (int)(i / w), colours[i], m);
  return m;
}

// A map without pixels has width 0 and gives an empty vector.
std::vector<u32> pixels(const Pixmap* m) {
  std::vector<u32> out;
  for (int y = 0; y < m->height(); ++y)
    for (int x = 0; x < m->width(); ++x) out.push_back(m->format()->getPixel(x, y, m));
  return out;
}

}  // namespace

TEST(Pixmap, StrideFollowsBitsPerPixel) {
  struct {
    int id;
    // Rows are rounded up to whole bytes and not padded further: 3 pixels of 4 bits take 2 bytes,
    // 3 of 24 bits take 9.
    u32 stride;
  } cases[] = {{4, 9}, {13, 2}, {1, 6}, {5, 12}, {11, 3}};
  for (auto c : cases) {
    Pixmap* m = makeMap(3, 5, c.id);
    EXPECT_EQ(m->stride(), c.stride) << c.id;
    EXPECT_TRUE(m->hasPixels());
    EXPECT_TRUE(m->ownsPixels());
    Utils::releaseObject(m);
  }
}

TEST(Pixmap, RefusedSizesLeaveNoPixels) {
  struct {
    // The first two have a side above 65,535; cut to 16 bits, 70000 would pass as 4464 and 65536
    // as 0. The last two have sides that fit but too many bytes: 20000 x 20000 x 4 is 1.6 billion.
    u32 w, h;
  } cases[] = {{70000, 2}, {2, 65536}, {65535, 65535}, {20000, 20000}};
  for (auto c : cases) {
    Pixmap* m = makeMap(c.w, c.h, 5);
    EXPECT_FALSE(m->hasPixels()) << c.w << "x" << c.h;
    EXPECT_EQ(m->width(), 0);
    Pixmap* ok = makeMap(2, 2, 5, {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000});
    ok->convertTo(m);  // a map without pixels is left alone
    m->convertTo(ok);
    EXPECT_EQ(pixels(ok)[0], 0xFF000000u);
    Utils::releaseObject(ok);
    Utils::releaseObject(m);
  }
  Pixmap* empty = makeMap(0, 4, 5);
  Pixmap* dst = makeMap(2, 2, 5, {1, 2, 3, 4});
  // A map with no width must be harmless as source and as target.
  empty->convertTo(dst);
  dst->convertTo(empty);
  EXPECT_EQ(pixels(dst), (std::vector<u32>{1, 2, 3, 4}));
  Utils::releaseObject(empty);
  Utils::releaseObject(dst);
}

TEST(Pixmap, WrappedMemorySurvivesTheMap) {
  std::vector<u8> bytes(16, 0x11);
  Pixmap* m = Utils::retainObject(Pixmap::wrapMemory(2, 2, 8, bytes.data(), getFormat(10)));
  EXPECT_FALSE(m->ownsPixels());
  m->format()->setPixel(1, 1, 0xAABBCCDD, m);
  Utils::releaseObject(m);
  // Pixel (1, 1) starts at 1 * 8 + 1 * 4 = 12, with the lowest byte of the colour first.
  EXPECT_EQ(bytes[12], 0xDD);  // still ours to read
}

TEST(Pixmap, SameSizeConversionKeepsPaletteIndices) {
  Pixmap* src = makeMap(4, 2, 12);
  IndexedColorFormat* sf = static_cast<IndexedColorFormat*>(src->format());
  for (int i = 0; i < 256; ++i) sf->setPaletteEntry(i, 0xFF000000u | (u32)i * 0x010203u);
  // Indices run from 250 down to 201, so a copy that renumbered the colours would show.
  for (int i = 0; i < 8; ++i) sf->setIndex(i % 4, i / 4, 250 - i * 7, src);
  Pixmap* dst = makeMap(4, 2, 12);
  src->convertTo(dst);
  IndexedColorFormat* df = static_cast<IndexedColorFormat*>(dst->format());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(df->getIndex(i % 4, i / 4, dst), 250 - i * 7);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(df->getPaletteEntry(i), sf->getPaletteEntry(i));
  Utils::releaseObject(src);
  Utils::releaseObject(dst);
}

TEST(Pixmap, ReductionsAverageByExactHalfAndBox) {
  // 4 x 4 to 2 x 2: floor of each 2 x 2 block.
  std::vector<u32> c16;
  for (u32 i = 0; i < 16; ++i) c16.push_back(0xFF000000u | (i * 17) << 16 | (i * 3));
  Pixmap* src = makeMap(4, 4, 10, c16);
  Pixmap* half = makeMap(2, 2, 10);
  src->convertTo(half);
  for (u32 by = 0; by < 2; ++by) {
    for (u32 bx = 0; bx < 2; ++bx) {
      u32 r = 0, b = 0;
      for (u32 k = 0; k < 4; ++k) {
        // Source index of cell k in the block. Block (1, 0) takes 2, 3, 6 and 7: red is 18 * 17 =
        // 306, and 306 / 4 floors to 76.
        const u32 i = (by * 2 + k / 2) * 4 + bx * 2 + k % 2;
        r += i * 17;
        b += i * 3;
      }
      EXPECT_EQ(pixels(half)[by * 2 + bx], 0xFF000000u | (r / 4) << 16 | (b / 4));
    }
  }
  // 6 x 6 to 2 x 2: 3 x 3 box averages.
  std::vector<u32> c36;
  for (u32 i = 0; i < 36; ++i) c36.push_back(0xFF000000u | (i * 7) << 8);
  Pixmap* big = makeMap(6, 6, 10, c36);
  Pixmap* box = makeMap(2, 2, 5);
  big->convertTo(box);
  for (u32 by = 0; by < 2; ++by) {
    for (u32 bx = 0; bx < 2; ++bx) {
      u32 g = 0;
      for (u32 y = 0; y < 3; ++y)
        for (u32 x = 0; x < 3; ++x) g += ((by * 3 + y) * 6 + bx * 3 + x) * 7;
      // The mean of a 3 x 3 block equals its centre cell, so the division is exact: the first
      // block sums to 441, and 441 / 9 = 49 = 7 * 7.
      EXPECT_EQ(pixels(box)[by * 2 + bx], 0xFF000000u | (g / 9) << 8);
    }
  }
  Utils::releaseObject(src);
  Utils::releaseObject(half);
  Utils::releaseObject(big);
  Utils::releaseObject(box);
}

TEST(Pixmap, AreaWeightsAndEnlargement) {
  Pixmap* two = makeMap(2, 1, 10, {0xFF000000, 0xFFFFFFFF});
  Pixmap* four = makeMap(4, 1, 10);
  // Each source pixel becomes two equal ones; nothing is blended at the border.
  two->convertTo(four);
  EXPECT_EQ(pixels(four), (std::vector<u32>{0xFF000000, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF}));

  // 3 x 3 to 2 x 2: (0,0) weighs 1, (1,0) and (0,1) 0.5, (1,1) 0.25.
  Pixmap* three = makeMap(3, 3, 10, {0xFF000000 | 90, 0xFF000000 | 180, 0xFF000000, 0xFF000000 | 36,
                                      0xFF000000 | 9, 0, 0, 0, 0});
  Pixmap* out = makeMap(2, 2, 10);
  three->convertTo(out);
  // Each target pixel spans 1.5 source pixels a side, an area of 2.25. The sum is 90 + 90 + 18 +
  // 2.25 = 200.25, which gives 89.
  const float blue = (90 * 1.0f + 180 * 0.5f + 36 * 0.5f + 9 * 0.25f) / 2.25f;
  EXPECT_NEAR((float)(pixels(out)[0] & 0xFF), blue, 1.0f);
  // The four weighted pixels are opaque; a lower alpha would mean that a transparent neighbour
  // leaked in.
  EXPECT_EQ(pixels(out)[0] >> 24, 255u);

  // Odd ratios stay inside the source (float edges); a flat picture stays
  // flat to the last unit of float rounding.
  Pixmap* src = makeMap(7, 3, 5, std::vector<u32>(21, 0xFF102030));
  Pixmap* dst = makeMap(10, 11, 5);
  src->convertTo(dst);
  for (u32 c : pixels(dst)) {
    for (int shift = 0; shift < 32; shift += 8)
      EXPECT_NEAR((int)((c >> shift) & 255), (int)((0xFF102030u >> shift) & 255), 1);
  }
  Utils::releaseObject(two);
  Utils::releaseObject(four);
  Utils::releaseObject(three);
  Utils::releaseObject(out);
  Utils::releaseObject(src);
  Utils::releaseObject(dst);
}

TEST(Pixmap, CopyFromClipsToBothMaps) {
  Pixmap* dst = makeMap(3, 3, 5, std::vector<u32>(9, 0));
  Pixmap* src = makeMap(3, 3, 5, std::vector<u32>(9, 0xFFFFFFFF));
  dst->copyFrom(src, 2, 1);
  const std::vector<u32> p = pixels(dst);
  // Placed at (2, 1), the source overlaps in column 2 of rows 1 and 2, which are indices 5 and 8.
  for (u32 i = 0; i < 9; ++i) EXPECT_EQ(p[i], (i % 3 == 2 && i / 3 >= 1) ? 0xFFFFFFFFu : 0u) << i;
  dst->copyFrom(src, 5, 5);  // wholly outside: nothing
  EXPECT_EQ(dst->bitsPerPixel(), 32);
  Utils::releaseObject(dst);
  Utils::releaseObject(src);
}

TEST(Pixmap, RowsOfMoreThan64KiBAreWalked) {
  // 17,000 pixels of 4 bytes: rows of 68,000 bytes.
  const u32 w = 17000;
  Pixmap* src = makeMap(w, 2, 5);
  // The value x * 2 + y differs for each pixel and peaks at 33,999, so it fits in green and blue.
  for (u32 y = 0; y < 2; ++y)
    for (u32 x = 0; x < w; ++x) src->format()->setPixel((int)x, (int)y, 0xFF000000u | (x * 2 + y), src);
  Pixmap* copy = makeMap(w, 2, 4);
  src->convertTo(copy);
  EXPECT_EQ(copy->format()->getPixel((int)w - 1, 1, copy), 0xFF000000u | ((w - 1) * 2 + 1));
  Pixmap* half = makeMap(w / 2, 1, 10);
  src->convertTo(half);
  // The last column reads source pixel 16,998, at byte 67,992 of its row, beyond what a 16-bit
  // offset reaches.
  for (u32 x : {0u, 7000u, w / 2 - 1}) {
    u32 want = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      u32 total = 0;
      // Averages each byte by itself. At x = 7000 the four values are 28000 to 28003, whose low
      // bytes 0x60 to 0x63 give 0x61.
      for (u32 k = 0; k < 4; ++k) total += ((0xFF000000u | ((2 * x + k % 2) * 2 + k / 2)) >> shift) & 0xFF;
      want |= (total / 4) << shift;
    }
    EXPECT_EQ(half->format()->getPixel((int)x, 0, half), want) << x;
  }
  Utils::releaseObject(src);
  Utils::releaseObject(copy);
  Utils::releaseObject(half);
}
