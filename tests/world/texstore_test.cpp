// Textures, frame and camera textures, bitmaps and fonts written to a
// database through the class files the build writes, opened afresh and
// restored equal.
#include <gtest/gtest.h>

#include "image_fixture.h"
#include "world/font.h"
#include "world/frametex.h"
#include "world/texture.h"

namespace {

using StoredKindsTest = WorldImageTest;

TEST_F(StoredKindsTest, EachKindIsRestoredEqual) {
  // Sides of 8 and 16 suit levels 3 and 4, since level n is 1 << n pixels on a side.
  ZytBitmap* levels[2] = {squareBitmap(8, "s3.png"), squareBitmap(16, "s4.png")};
  ZytTexture* texture = pin(new ZytTexture(9));
  ASSERT_EQ(texture->addMipLevel(3, levels[0]->record()), ZY_OK);
  ASSERT_EQ(texture->addMipLevel(4, levels[1]->record()), ZY_OK);
  // Raised above the first stored level, 3, so that the two values can be told apart after the
  // restore.
  ASSERT_EQ(texture->setLowestLoadLevel(4), ZY_OK);
  // Five levels make level 4 the top one, so this texture has a format to restore, while the
  // nine-level one, with level 8 empty, has none. Both share the same bitmap.
  ZytTexture* top = pin(new ZytTexture(5));
  ASSERT_EQ(top->addMipLevel(4, levels[1]->record()), ZY_OK);
  ZytFrameTexture* frames = pin(new ZytFrameTexture(texture->record(), 4, 3));
  // Stand-ins for a camera and a surface: any stored object.
  const ZytOIDRef<> camera = storeClip({1}, "", "camera"), surface = storeClip({2}, "", "surface");
  ZytCameraTexture* view = pin(new ZytCameraTexture(camera, 7));
  ZytFont* font = pin(new ZytFont());
  font->setShader(surface);
  font->setFamilyName("A010015L");
  font->setStyleName("Regular");
  font->setAscender(11.5f);
  font->setDescender(-3.25f);
  font->setHeight(15.0f);
  const float uv[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  // Added out of order on purpose, as the font keeps its glyphs sorted by code. One rectangle
  // value depends on the code, 73 for code 65, so swapped glyphs would show.
  for (u32 code : {200u, 65u, 32u, 86u})
    font->addGlyph(code, ZytGlyphRect{0, -2, 7, 9, 8 + (float)code, 10}, uv);
  // The same two codes in both orders, with different offsets: the pair is ordered, and a lookup
  // must not confuse them.
  font->setKerning(65, 86, -2, 0);
  font->setKerning(86, 65, -1.5f, 0.5f);
  const ZytOIDRef<> objects[] = {texture->record(), top->record(), frames->record(), view->record(),
                                 font->record()};
  for (const ZytOIDRef<>& o : objects) ASSERT_TRUE(store->intern(o, volume));
  std::vector<OID> ids;
  // Read only after every object has been interned; the ids are what the second half finds the
  // objects by.
  for (const ZytOIDRef<>& o : objects) ids.push_back(o.oid());
  const OID levelIds[2] = {levels[0]->oid(), levels[1]->oid()};
  const OID cameraId = camera.oid(), surfaceId = surface.oid();
  // Copied by value, because the font they come from is not to be used after the reopen.
  std::vector<ZytFontGlyph> glyphs;
  for (u32 i = 0; i < font->glyphCount(); ++i) glyphs.push_back(font->glyphAt(i));

  reopen();
  ZytTexture* t = live<ZytTexture>(find(ids[0]));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->className(), String("ZytTexture"));
  EXPECT_EQ(t->levelCount(), 9u);
  EXPECT_EQ(t->format(), 0u);  // its top level was never set
  EXPECT_EQ(t->lowestLoadLevel(), 4);
  EXPECT_EQ(t->firstStoredLevel(), 3);
  // Checks the empty levels too: each one other than 3 and 4 must come back null.
  for (u32 l = 0; l < 9; ++l)
    EXPECT_EQ(t->getLevel(l).oid(), l == 3 ? levelIds[0] : l == 4 ? levelIds[1] : OID::null()) << l;
  // The link to a driver texture is not part of what is stored.
  EXPECT_EQ(t->cache(), nullptr);
  ZytTexture* t2 = live<ZytTexture>(find(ids[1]));
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(t2->levelCount(), 5u);
  EXPECT_EQ(t2->format(), Image::FORMAT_8888);
  EXPECT_EQ(t2->lowestLoadLevel(), 4);

  ZytFrameTexture* f = live<ZytFrameTexture>(find(ids[2]));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sourceTexture().oid(), ids[0]);
  EXPECT_EQ(f->rows(), 4u);
  EXPECT_EQ(f->columns(), 3u);
  // The frame texture was given only its rows and columns; the nine levels are those of its source
  // texture, reached through the restored reference.
  EXPECT_EQ(f->levelCount(), 9u);

  ZytCameraTexture* c = live<ZytCameraTexture>(find(ids[3]));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->camera().oid(), cameraId);
  EXPECT_EQ(c->sizeExponent(), 7u);

  ZytFont* r = live<ZytFont>(find(ids[4]));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->shader().oid(), surfaceId);
  EXPECT_EQ(r->familyName(), String("A010015L"));
  EXPECT_EQ(r->styleName(), String("Regular"));
  EXPECT_EQ(r->ascender(), 11.5f);
  EXPECT_EQ(r->descender(), -3.25f);
  EXPECT_EQ(r->height(), 15.0f);
  ASSERT_EQ(r->glyphCount(), glyphs.size());
  // Compares bytes, so every float must return bit for bit.
  for (u32 i = 0; i < r->glyphCount(); ++i) EXPECT_EQ(memcmp(&r->glyphAt(i), &glyphs[i], sizeof glyphs[i]), 0) << i;
  ASSERT_EQ(r->kerningCount(), 2u);
  ASSERT_NE(r->findKerning(86, 65), nullptr);
  EXPECT_EQ(r->findKerning(86, 65)->dy, 0.5f);
  EXPECT_NE(r->findGlyph(200), nullptr);
  // Glyphs added after the restore still go in order.
  r->addGlyph(100, ZytGlyphRect{0, 0, 1, 1, 1, 1}, uv);
  // Code 100 belongs between 86 and 200, giving 32, 65, 86, 100, 200; the strict comparison rules
  // out duplicates as well.
  for (u32 i = 1; i < r->glyphCount(); ++i) EXPECT_LT(r->glyphAt(i - 1).code, r->glyphAt(i).code);

  ZytBitmap* b = live<ZytBitmap>(find(levelIds[1]));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->clipName(), String("s4.png"));
  EXPECT_EQ(b->getWidth(), 16u);
}

}  // namespace
