// Pixel iterators: visiting order, runs, stride gaps, 2 x 2 blocks.
#include <gtest/gtest.h>

#include <vector>

#include "image/formats.h"

using namespace Image;

namespace {

// Checks the iterators that formats create over pixel maps: the order and number of pixels a run
// visits, where seek resumes and which bytes stay as they were. A typical test lays a map over
// bytes it owns, writes or reads through an iterator, then judges the outcome by getPixel or by
// the raw bytes. The map helper declares its buffer before the map, so the buffer exists when it
// is wrapped and is still there when the destructor releases the map. Each iterator is deleted by
// the test that created it.
struct Map {
  std::vector<u8> bytes;
  Pixmap* map;
  // Sixteen bytes past the last row keep the fill value, so a write beyond the map shows up:
  // stride 20 by 4 rows gives 96 bytes.
  Map(u32 w, u32 h, u32 stride, int id, u8 fill = 0xA5)
      : bytes(stride * h + 16, fill),
        map(Utils::retainObject(Pixmap::wrapMemory(w, h, stride, bytes.data(), getFormat(id)))) {}
  // Takes a format object the caller has already set up, such as an indexed one with its palette
  // filled in.
  Map(u32 w, u32 h, u32 stride, Format* f, u8 fill = 0xA5)
      : bytes(stride * h + 16, fill),
        map(Utils::retainObject(Pixmap::wrapMemory(w, h, stride, bytes.data(), f))) {}
  ~Map() { Utils::releaseObject(map); }
};

}  // namespace

TEST(Iterator, SingleVisitsRowsInOrder) {
  for (int id : {1, 4, 5, 9, 11, 13}) {
    SCOPED_TRACE(id);
    Format* f = id == 13 ? getFormat(13) : getFormat(id);
    if (id == 13) {
      for (int i = 0; i < 16; ++i) static_cast<IndexedColorFormat*>(f)->setPaletteEntry(i, 0xFF000000u | (u32)i * 0x101010u);
    }
    Map m(3, 2, 16, f);
    PixelIterator* it = f->createIterator(m.map, ITERATOR_SINGLE);
    ASSERT_NE(it, nullptr);
    // Write a distinct value per visit, then read back by coordinates.
    u32 in[6];
    // Each step adds 0x10 to each colour byte, so few bits per channel still keep the values
    // apart: pixel 4 is 0xFF404040 and must sit at (1, 1).
    for (u32 i = 0; i < 6; ++i) in[i] = 0xFF000000u | (i * 0x101010u);
    EXPECT_EQ(it->writeRun(in, 100), 6u);
    EXPECT_FALSE(it->valid());
    delete it;
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(f->getPixel((int)(i % 3), (int)(i / 3), m.map) & 0xF0, i * 0x10);
    it = f->createIterator(m.map, ITERATOR_SINGLE);
    u32 out[100];
    EXPECT_EQ(it->readRun(out, 100), 6u);
    delete it;
  }
  EXPECT_EQ(getFormat(5)->createIterator(nullptr, 0), nullptr);
  Map m(2, 2, 8, 5);
  EXPECT_EQ(getFormat(5)->createIterator(m.map, 2), nullptr);
}

TEST(Iterator, StrideGapsStayUntouched) {
  // Rows of 3 pixels in a stride wider than the row, single and 2 x 2.
  struct Case {
    int id;
    u32 bytesPerRow;
  } cases[] = {{1, 6}, {3, 6}, {4, 9}, {5, 12}, {10, 12}, {11, 3}, {12, 3}, {13, 2}};
  for (const Case& c : cases) {
    for (int kind : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.id << " kind " << kind);
      // The widest row is 4 pixels of 4 bytes, so a stride of 20 leaves a gap in each case.
      const u32 w = kind ? 4 : 3, h = 4, stride = 20;
      Format* f = getFormat(c.id);
      // Rounds up to whole bytes: 3 pixels of 4 bits are 12 bits and take 2 bytes.
      const u32 rowBytes = (w * (u32)f->bitsPerPixel() + 7) / 8;
      (void)c.bytesPerRow;
      Map m(w, h, stride, f, 0x5A);
      PixelIterator* it = f->createIterator(m.map, kind);
      std::vector<u32> colours(64, 0xFF000000);
      u32 written = it->writeRun(colours.data(), 64);
      // The 64 colours outlast the map: 4 x 4 pixels hold four blocks, 3 x 4 hold twelve single
      // pixels.
      EXPECT_EQ(written, kind ? 4u : 12u);
      delete it;
      for (u32 y = 0; y < h; ++y) {
        for (u32 i = rowBytes; i < stride; ++i) EXPECT_EQ(m.bytes[y * stride + i], 0x5A) << y << ":" << i;
      }
      for (size_t i = stride * h; i < m.bytes.size(); ++i) EXPECT_EQ(m.bytes[i], 0x5A);
    }
  }
}

TEST(Iterator, DoubleAveragesFloorAndSkipsOddEdges) {
  // Column 4 and row 2 are not set and keep the 0xA5 fill, which would spoil an average that
  // included them.
  Map m(5, 3, 20, 10);
  Format* f = getFormat(10);
  // Blue sums to 3, and 3 / 4 floors to 0. In the second block blue is (0x10 + 3) / 4 = 4, hence
  // 0x01020304.
  const u32 block[4] = {0xFF000000, 0xFF000001, 0xFF000001, 0xFF000001};
  f->setPixel(0, 0, block[0], m.map);
  f->setPixel(1, 0, block[1], m.map);
  f->setPixel(0, 1, block[2], m.map);
  f->setPixel(1, 1, block[3], m.map);
  f->setPixel(2, 0, 0x04080C10, m.map);
  f->setPixel(3, 0, 0x00000000, m.map);
  f->setPixel(2, 1, 0x00000000, m.map);
  f->setPixel(3, 1, 0x00000003, m.map);
  for (int id : {5, 10}) {
    Format* g = getFormat(id);
    Map n(5, 3, 20, id);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) g->setPixel(x, y, f->getPixel(x, y, m.map), n.map);
    PixelIterator* it = g->createIterator(n.map, ITERATOR_DOUBLE);
    u32 out[8];
    ASSERT_EQ(it->readRun(out, 8), 2u);
    EXPECT_EQ(out[0], 0xFF000000u);
    EXPECT_EQ(out[1], 0x01020304u);
    EXPECT_FALSE(it->valid());
    delete it;
  }
  // Too narrow for a block: nothing to visit.
  Map thin(1, 4, 4, 5);
  PixelIterator* it = getFormat(5)->createIterator(thin.map, ITERATOR_DOUBLE);
  EXPECT_FALSE(it->valid());
  delete it;
}

TEST(Iterator, Double888And565StartSecondBlockRowAtRowTwo) {
  for (int id : {4, 1, 13}) {
    SCOPED_TRACE(id);
    Format* f = getFormat(id);
    if (id == 13) {
      for (int i = 0; i < 16; ++i) static_cast<IndexedColorFormat*>(f)->setPaletteEntry(i, 0xFF000000u | (u32)i << 20);
    }
    Map m(5, 4, 16, f, 0);
    PixelIterator* it = f->createIterator(m.map, ITERATOR_DOUBLE);
    const u32 c = id == 13 ? 0xFF300000 : 0xFF808080;
    // Five columns hold two blocks, so the third colour opens the second block row and covers (0,
    // 2) to (1, 3).
    u32 in[4] = {0, 0, c, 0};
    EXPECT_EQ(it->writeRun(in, 4), 4u);
    delete it;
    EXPECT_EQ(f->getPixel(0, 2, m.map), c);
    EXPECT_EQ(f->getPixel(1, 3, m.map), c);
    EXPECT_NE(f->getPixel(2, 2, m.map), c);
  }
}

TEST(Iterator, Pal4WritesNibblesInOrderAndSeeks) {
  IndexedColorFormat* f = static_cast<IndexedColorFormat*>(Utils::retainObject(getFormat(13)));
  for (int i = 0; i < 16; ++i) f->setPaletteEntry(i, 0xFF000000u | (u32)i * 0x111111u);
  Map m(4, 2, 2, f, 0xFF);
  PixelIterator* it = f->createIterator(m.map, ITERATOR_SINGLE);
  const u32 in[4] = {f->getPaletteEntry(1), f->getPaletteEntry(2), f->getPaletteEntry(3),
                     f->getPaletteEntry(4)};
  EXPECT_EQ(it->writeRun(in, 4), 4u);
  // The left pixel goes into the low nibble: entries 1 and 2 make 0x21.
  EXPECT_EQ(m.bytes[0], 0x21);
  EXPECT_EQ(m.bytes[1], 0x43);
  EXPECT_EQ(m.bytes[2], 0xFF);  // row 1 not reached yet
  it->seek(0, 1);
  EXPECT_EQ(it->writeRun(in, 4), 4u);
  EXPECT_EQ(m.bytes[2], 0x21);
  EXPECT_EQ(m.bytes[3], 0x43);
  EXPECT_FALSE(it->valid());
  // A seek also revives an iterator that has run off the end.
  it->seek(1, 0);
  EXPECT_EQ(it->get(), f->getPaletteEntry(2));
  delete it;
  Utils::releaseObject(f);
}

TEST(Iterator, SeekContinuesAtRow) {
  Map m(2, 3, 8, 5, 0);
  PixelIterator* it = getFormat(5)->createIterator(m.map, ITERATOR_SINGLE);
  it->seek(0, 2);
  const u32 in[2] = {0xFF0000FF, 0xFF00FF00};
  // Five are asked for, but the last row has just two pixels left.
  EXPECT_EQ(it->writeRun(in, 5), 2u);
  EXPECT_EQ(getFormat(5)->getPixel(1, 2, m.map), 0xFF00FF00u);
  EXPECT_EQ(getFormat(5)->getPixel(0, 0, m.map), 0u);
  delete it;
}

TEST(Iterator, HoldsItsMapAlive) {
  Pixmap* map = Utils::retainObject(new Pixmap(4, 4, getFormat(5)));
  PixelIterator* it = getFormat(5)->createIterator(map, ITERATOR_SINGLE);
  // One reference is the test's, the other the iterator's, which alone keeps the map for set and
  // get after the release below.
  EXPECT_EQ(map->refCount(), 2u);
  Utils::releaseObject(map);
  it->set(0x12345678);
  EXPECT_EQ(it->get(), 0x12345678u);
  delete it;
}
