// Fonts: the glyph and kerning tables stay sorted without duplicates and
// their binary search agrees with a plain map under random insertions;
// strings measure as the pen walks them (kerning, newlines, glyph-less
// characters, unsigned codes).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "world/font.h"

namespace {

class FontTest : public ::testing::Test {
protected:
  void SetUp() override {
    delete ObjectStore::instance();
    font = new ZytFont();
    pin = StorablePtr(font);
  }
  void TearDown() override {
    font->record()->setUnloadOnRelease();
    pin.release();
    delete ObjectStore::instance();
  }
  // A glyph of box (0, 0)-(w, h), advancing by `advance`, of extent h.
  void glyph(u32 code, float w, float h, float advance) {
    const float uv[4] = {0, 0, 1, 1};
    ASSERT_EQ(font->addGlyph(code, ZytGlyphRect{0, 0, w, h, advance, h}, uv), ZY_OK);
  }
  static void expectRect(const ZytGlyphRect& r, float minX, float minY, float maxX, float maxY, float width,
                         float depth) {
    EXPECT_FLOAT_EQ(r.minX, minX);
    EXPECT_FLOAT_EQ(r.minY, minY);
    EXPECT_FLOAT_EQ(r.maxX, maxX);
    EXPECT_FLOAT_EQ(r.maxY, maxY);
    EXPECT_FLOAT_EQ(r.advance, width);
    EXPECT_FLOAT_EQ(r.extent, depth);
  }

  ZytFont* font = nullptr;
  StorablePtr pin;
};

TEST_F(FontTest, ANewFontIsEmptyWithZeroMetrics) {
  EXPECT_TRUE(font->shader().isNull());
  EXPECT_TRUE(font->familyName().isEmpty());
  EXPECT_TRUE(font->styleName().isEmpty());
  EXPECT_EQ(font->ascender(), 0.0f);
  EXPECT_EQ(font->descender(), 0.0f);
  EXPECT_EQ(font->height(), 0.0f);
  EXPECT_EQ(font->glyphCount(), 0u);
  EXPECT_EQ(font->findGlyph(65), nullptr);
  EXPECT_EQ(font->findKerning(65, 86), nullptr);
  ZytGlyphRect r{9, 9, 9, 9, 9, 9};
  font->measureString("", r);
  expectRect(r, 0, 0, 0, 0, 0, 0);
  font->getGlyphRect(65, r);
  expectRect(r, 0, 0, 0, 0, 0, 0);
}

TEST_F(FontTest, MeasuringFollowsThePen) {
  font->setHeight(12);
  glyph('A', 8, 10, 9);
  glyph('V', 7, 10, 8);
  glyph('B', 6, 10, 7);
  ASSERT_EQ(font->setKerning('A', 'V', -2, 0), ZY_OK);
  ASSERT_EQ(font->setKerning('A', 'B', -3, 1), ZY_OK);
  ZytGlyphRect r;

  // V is placed 2 left of A's advance; the width shrinks by as much.
  font->measureString("AV", r);
  expectRect(r, 0, 0, 9 - 2 + 7, 10, 9 - 2 + 8, 10);
  font->measureString("VA", r);
  expectRect(r, 0, 0, 8 + 8, 10, 8 + 9, 10);

  // A newline: B at x 0, one height lower; no kerning across it.
  font->measureString("A\nB", r);
  expectRect(r, 0, -12, 8, 10, 9, 10 + 12);

  // A character without a glyph adds the pen position and does not move
  // it; it stands between A and V, so their pair is not applied.
  font->measureString("A#V", r);
  expectRect(r, 0, 0, 9 + 7, 10, 9 + 8, 10);
  font->measureString("AB", r);
  expectRect(r, 0, 0, 9 - 3 + 6, 11, 9 - 3 + 7, 10);
}

TEST_F(FontTest, AGlyphOrPairAlreadyThereIsKept) {
  glyph(65, 8, 10, 9);
  glyph(65, 1, 1, 1);
  ASSERT_EQ(font->glyphCount(), 1u);
  ASSERT_NE(font->findGlyph(65), nullptr);
  EXPECT_EQ(font->findGlyph(65)->advance, 9.0f);
  font->setKerning(1, 2, 5, 6);
  font->setKerning(1, 2, 7, 8);
  ASSERT_EQ(font->kerningCount(), 1u);
  EXPECT_EQ(font->findKerning(1, 2)->dx, 5.0f);
  EXPECT_EQ(font->findKerning(2, 1), nullptr);
}

TEST_F(FontTest, CodesAboveOneHundredAndTwentySevenAreUnsigned) {
  glyph(100, 1, 1, 1);
  glyph(200, 2, 2, 2);
  ASSERT_NE(font->findGlyph(200), nullptr);
  EXPECT_EQ(font->glyphAt(1).code, 200u);
  const char text[] = {(char)200, 0};
  ZytGlyphRect r;
  font->measureString(text, r);
  expectRect(r, 0, 0, 2, 2, 2, 2);
}

TEST_F(FontTest, TheSearchAgreesWithAMapUnderRandomInsertions) {
  std::mt19937 random(11);
  std::map<u32, float> glyphs;
  std::map<u32, float> pairs;
  const float uv[4] = {0, 0, 0, 0};
  for (int i = 0; i < 600; ++i) {
    const u32 code = random() % 256;
    const float advance = (float)(random() % 1000);
    ASSERT_EQ(font->addGlyph(code, ZytGlyphRect{0, 0, 0, 0, advance, 0}, uv), ZY_OK);
    glyphs.emplace(code, advance);
    const u32 a = random() % 256, b = random() % 256;
    ASSERT_EQ(font->setKerning(a, b, advance, 0), ZY_OK);
    pairs.emplace(a << 16 | b, advance);
  }
  ASSERT_EQ(font->glyphCount(), glyphs.size());
  ASSERT_EQ(font->kerningCount(), pairs.size());
  for (u32 code = 0; code < 300; ++code) {
    const ZytFontGlyph* g = font->findGlyph(code);
    const auto it = glyphs.find(code);
    ASSERT_EQ(g != nullptr, it != glyphs.end()) << code;
    if (g) {
      EXPECT_EQ(g->advance, it->second);
    }
  }
  for (u32 a = 0; a < 256; a += 3)
    for (u32 b = 0; b < 256; b += 5) {
      const ZytFontKerning* k = font->findKerning(a, b);
      const auto it = pairs.find(a << 16 | b);
      ASSERT_EQ(k != nullptr, it != pairs.end()) << a << "," << b;
      if (k) {
        EXPECT_EQ(k->dx, it->second);
      }
    }
  for (const auto& p : pairs) EXPECT_NE(font->findKerning(p.first >> 16, p.first & 0xFFFF), nullptr);
}

}  // namespace
