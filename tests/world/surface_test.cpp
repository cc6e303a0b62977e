// Surfaces: defaults and flag words, the alpha-mask detection over a
// texture effect's decoded top level, what reaches an attached shader
// cache, dependencies, detaching, and a surface stored and reopened; the
// alpha-mask detection again over stored textures of real pictures.
#include <gtest/gtest.h>

#include <cstring>

#include "geom_fixture.h"
#include "image_fixture.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "world/surface.h"
#include "world/texture.h"
#include "world/world.h"
#include "texeffect_stub.h"

namespace {

// A texture effect whose top level is a pixel map the test makes.
class MapEffect : public StubTextureEffect {
public:
  // Pixels are given row by row, and their count must be a multiple of a width that is not zero,
  // since the height is their quotient: 4 pixels with width 2 make a 2 x 2 map.
  MapEffect(int formatId, std::vector<u32> pixels, u32 width)
      : m_format(formatId), m_pixels(std::move(pixels)), m_width(width) {}
  bool hasAlpha() override { return Image::getFormat(m_format)->hasAlpha() != 0; }
  // Builds a new pixel map on every call and counts the call, so a test can tell whether the
  // surface looked at the pixels or settled the matter from hasAlpha alone.
  Image::Pixmap* decodeLevel(World::CacheManager*) override {
    ++decodes;
    const u32 height = (u32)m_pixels.size() / m_width;
    Image::Pixmap* p = new Image::Pixmap(m_width, height, Image::getFormat(m_format));
    // Index i goes to column i % width and row i / width: with width 2, pixel 3 lands at (1, 1).
    for (u32 i = 0; i < m_pixels.size(); ++i)
      p->format()->setPixel((int)(i % m_width), (int)(i / m_width), m_pixels[i], p);
    // Handed out with a reference taken, which is the caller's to release.
    return Utils::retainObject(p);
  }
  // Answers with its own record alone; a negative index from append means the entry was not added.
  bool collectReferences(Utils::Vector<ZytOIDRef<>>& out) override { return out.append(ZytOIDRef<>(record())) >= 0; }
  u32 typeId() override { return 71755; }

  int decodes = 0;

private:
  int m_format;
  std::vector<u32> m_pixels;
  u32 m_width;
};

class SurfaceTest : public GeometryTest {
protected:
  // The fixture's held list keeps the surface alive, so the raw pointer is good only until the
  // test ends or clears that list.
  ZytSurface* newSurface() {
    ZytSurface* s = new ZytSurface();
    held.emplace_back(s);
    return s;
  }
  MapEffect* newMap(int format, std::vector<u32> pixels, u32 width) {
    MapEffect* e = new MapEffect(format, std::move(pixels), width);
    held.emplace_back(e);
    return e;
  }
};

// Compares exactly, without a tolerance: the components are expected back just as they were set,
// not as the result of arithmetic.
bool same4(const float* a, float r, float g, float b, float alpha) {
  return a[0] == r && a[1] == g && a[2] == b && a[3] == alpha;
}

// The words add up bit by bit: 0x3 is material ambient (0x1) with material diffuse (0x2). Additive
// blending adds 0x10 for 0x13, clearing ambient leaves 0x12, and depth-write disable (0x20) with
// the alpha mask (0x40) gives 0x72.
TEST_F(SurfaceTest, DefaultsAndFlagWords) {
  ZytSurface* s = newSurface();
  EXPECT_EQ(s->flags(), 0x3u);
  EXPECT_TRUE(same4(s->emissiveColor(), 0, 0, 0, 1));
  EXPECT_TRUE(same4(s->ambientColor(), 1, 1, 1, 1));
  EXPECT_TRUE(same4(s->diffuseColor(), 1, 1, 1, 1));
  // One float step below 0.3f, whose bits are 0x3e99999a; with the exact comparison, writing 0.3f
  // here would fail.
  const float specular = 0.29999998f;  // the bits 0x3e999999
  EXPECT_TRUE(same4(s->specularColor(), specular, specular, specular, 1));
  EXPECT_EQ(s->shininess(), 15.0f);
  EXPECT_TRUE(s->diffuseMap().isNull());
  EXPECT_EQ(s->typeId(), 265u);
  EXPECT_EQ(s->setAdditiveBlend(true), ZY_OK);
  EXPECT_EQ(s->flags(), 0x13u);
  s->setUseMaterialAmbient(false);
  EXPECT_EQ(s->flags(), 0x12u);
  s->setDepthWriteDisable(true);
  s->setAlphaMask(true);
  EXPECT_EQ(s->flags(), 0x72u);
  EXPECT_TRUE(s->depthWriteDisable() && s->alphaMask() && s->additiveBlend() && s->useMaterialDiffuse());
  EXPECT_FALSE(s->useMaterialAmbient());
}

TEST_F(SurfaceTest, OptimizeMasksOnlyMapsWhoseAlphasAreAllOpaqueOrClear) {
  struct Case {
    int format;
    std::vector<u32> pixels;
    u32 flags;
    const char* what;
  };
  // A mask is expected only in the first case, where 0x3 gains 0x40 and becomes 0x43. The second
  // differs from it in a single alpha, 0x80, which is enough to leave the flags alone.
  const Case cases[] = {
      {Image::FORMAT_8888, {0xFF102030u, 0x00000000u, 0xFFFFFFFFu, 0x00FF00FFu}, 0x43, "8888, alphas 0 and 255"},
      {Image::FORMAT_8888, {0xFF102030u, 0x80000000u, 0xFFFFFFFFu, 0x00FF00FFu}, 0x03, "8888, one alpha 128"},
      {Image::FORMAT_565, {0xFF102030u, 0xFF000000u, 0xFFFFFFFFu, 0xFF00FF00u}, 0x03, "565"},
  };
  // Each case needs its own surface and map, because a mask once set stays set and the decode
  // count would carry over.
  for (const Case& c : cases) {
    ZytSurface* s = newSurface();
    MapEffect* map = newMap(c.format, c.pixels, 2);
    s->setDiffuseMap(map->record());
    EXPECT_EQ(s->optimize(), ZY_OK);
    EXPECT_EQ(s->flags(), c.flags) << c.what;
    // A map without alpha is not decoded at all.
    EXPECT_EQ(map->decodes, c.format == Image::FORMAT_565 ? 0 : 1) << c.what;
  }
  // Without a diffuse map nothing happens; the mask is never cleared.
  ZytSurface* s = newSurface();
  // The mask is set by hand, then a map is attached whose one pixel has alpha 128 and would not
  // earn it. The flags must still read 0x43 after optimize.
  s->setAlphaMask(true);
  s->setDiffuseMap(newMap(Image::FORMAT_8888, {0x80000000u}, 1)->record());
  s->optimize();
  EXPECT_EQ(s->flags(), 0x43u);
}

// The same through stored textures: pictures made by ImageMagick, decoded
// by the texture's own top level.
class SurfaceTextureTest : public WorldImageTest {};

TEST_F(SurfaceTextureTest, OptimizeReadsTheTopLevelOfAStoredTexture) {
  struct Case {
    const char* file;
    const char* picture;
    u32 flags;
  };
  // In the first picture the left half is fully clear and the rest opaque. The second also sets
  // one pixel of the opaque half, at (6, 6), to half alpha, which rules the mask out. The third is
  // written without an alpha channel.
  const Case cases[] = {
      {"PNG32:clear.png", "-size 8x8 xc:red -alpha set -region 4x8+0+0 -alpha transparent +region", 0x43},
      {"PNG32:half.png",
       "-size 8x8 xc:red -alpha set -region 4x8+0+0 -alpha transparent +region "
       "-region 1x1+6+6 -channel A -evaluate set 50% +channel +region",
       0x03},
      {"PNG24:opaque.png", "-size 8x8 xc:red", 0x03},
  };
  for (const Case& c : cases) {
    // Drops the six characters of the format prefix, so "PNG32:clear.png" becomes "clear.png"; a
    // prefix of another length would cut the name wrongly.
    const std::string name = std::string(c.file).substr(6);
    // Four levels are numbered 0 to 3, and level 3 is 1 << 3 = 8 pixels on a side, the size of the
    // pictures.
    ZytTexture* texture = pin(new ZytTexture(4));
    ASSERT_EQ(texture->addMipLevel(3, storeBitmap(convert(c.picture, c.file), "image/png", name)->record()), ZY_OK);
    ZytSurface* s = pin(new ZytSurface(texture->record()));
    EXPECT_EQ(s->optimize(), ZY_OK);
    EXPECT_EQ(s->flags(), c.flags) << c.file;
  }
}

TEST_F(SurfaceTest, ColoursReachTheShaderCacheAtOnceFlagsAndMapsDoNot) {
  WorldFake::CacheManager manager;
  ZytSurface* s = newSurface();
  auto* cache = new WorldFake::ShaderCache(&manager);
  // Entered under the surface's record, the key by which the end of the test checks that detaching
  // took the cache out again.
  manager.shaderCaches[s->record().record()] = cache;
  s->setShaderCache(cache);
  s->setDiffuseColor(0.5f, 0.5f, 0.5f, 0.25f);
  s->setShininess(3);
  s->setEmissiveColor(1, 0, 0, 1);
  // One entry for each of the three setters above, shininess included. The blend flag and the
  // specular map set below must leave the count at 3.
  EXPECT_EQ(cache->applied.size(), 3u);
  EXPECT_EQ(cache->applied[0], s->record().record());
  s->setAdditiveBlend(true);
  s->setSpecularMap(s->record());
  EXPECT_EQ(cache->applied.size(), 3u);
  // Detaching removes the cache from its manager and deletes it.
  const u32 deleted = WorldFake::ShaderCache::deleted();
  s->detachShaderCache();
  EXPECT_EQ(s->shaderCache(), nullptr);
  EXPECT_EQ(WorldFake::ShaderCache::deleted(), deleted + 1);
  EXPECT_EQ(manager.shaderCaches.count(s->record().record()), 0u);
}

TEST_F(SurfaceTest, AHeldShaderCacheIsOnlyForgotten) {
  WorldFake::CacheManager manager;
  ZytSurface* s = newSurface();
  struct Held : public WorldFake::ShaderCache {
    // A holder count that is not zero marks the cache as in use elsewhere, which is what makes
    // detaching spare it.
    explicit Held(World::CacheManager* m) : WorldFake::ShaderCache(m) { m_holder = 1; }
  };
  Held* cache = new Held(&manager);
  manager.shaderCaches[s->record().record()] = cache;
  s->setShaderCache(cache);
  // The count is shared by all caches of the class, so only its change across the detach means
  // anything.
  const u32 deleted = WorldFake::ShaderCache::deleted();
  s->detachShaderCache();
  EXPECT_EQ(s->shaderCache(), nullptr);
  EXPECT_EQ(WorldFake::ShaderCache::deleted(), deleted);
  EXPECT_EQ(manager.shaderCaches.count(s->record().record()), 1u);
  // Detaching left the cache alive and still listed, so the test has to delete it.
  delete cache;
}

TEST_F(SurfaceTest, DependenciesAndReferencesFollowTheMapsThatAreSet) {
  ZytSurface* s = newSurface();
  MapEffect* specular = newMap(Image::FORMAT_8888, {0}, 1);
  s->setSpecularMap(specular->record());
  World::ZytSimpleLoadObject* load =
      World::ZytSimpleLoadObject::create(1, 3, nullptr, s->record(), 0, 0);
  ASSERT_NE(load, nullptr);
  s->queueDependencies(load);
  // The cast holds because the create function linked into these tests makes the fake load object,
  // which records what is queued on it.
  auto* fake = static_cast<WorldFake::LoadObject*>(load);
  // Only the specular map is set so far; the null diffuse map must not be queued.
  ASSERT_EQ(fake->dependencies.size(), 1u);
  EXPECT_EQ(fake->dependencies[0], specular->record());
  load->release();
  MapEffect* diffuse = newMap(Image::FORMAT_8888, {0}, 1);
  s->setDiffuseMap(diffuse->record());
  Utils::Vector<ZytOIDRef<>> refs;
  s->collectReferences(refs);
  // The order is fixed by the kind of map and not by when it was set: diffuse comes first although
  // it was set last, and the surface itself ends the list.
  ASSERT_EQ(refs.count(), 3u);
  EXPECT_EQ(refs[0], diffuse->record());
  EXPECT_EQ(refs[1], specular->record());
  EXPECT_EQ(refs[2], s->record());
}

TEST_F(SurfaceTest, AStoredSurfaceComesBackEqual) {
  VolumeHeader* v = openVolume("surfaces.zy");
  OID id, otherId;
  {
    ZytSurface* other = newSurface();
    ZytSurface* s = newSurface();
    s->setEmissiveColor(0.1f, 0.2f, 0.3f, 0.4f);
    s->setAmbientColor(0.5f, 0.6f, 0.7f, 0.8f);
    s->setDiffuseColor(0.9f, 1.0f, 0.25f, 0.75f);
    s->setSpecularColor(0, 0.125f, 1, 0.5f);
    s->setShininess(42.5f);
    s->setAdditiveBlend(true);
    s->setUseMaterialDiffuse(false);
    s->setDiffuseMap(other->record());
    ASSERT_TRUE(store->intern(other->record(), v));
    ASSERT_TRUE(store->intern(s->record(), v));
    id = s->oid();
    otherId = other->oid();
    // Ids are copied out before this, since the surfaces may go once the list lets them go; from
    // here on they are known by id only.
    held.clear();
  }
  closeVolume(v);
  v = openVolume("surfaces.zy");
  // A shader cache the world's cache manager already holds for the
  // surface is attached again when the surface is loaded.
  WorldFake::CacheManager manager;
  ZytWorldClient client;
  client.manager = &manager;
  // The world must know the client, and through it the manager, before the surface is loaded, or
  // the load has no way to reach the waiting cache.
  ZytWorld::instance()->addClient(&client);
  ZytOIDRef<> ref;
  store->find(id, ref, nullptr);
  ASSERT_FALSE(ref.isNull());
  auto* cache = new WorldFake::ShaderCache(&manager);
  // The map is keyed by record, so the reference is looked up first and the cache entered under it
  // before find loads the surface.
  manager.shaderCaches[ref.record()] = cache;
  StorablePtr hold;
  ZytSurface* s = find<ZytSurface>(id, hold);
  // Taken off before the assertion below can return from the test, as the client is a local and
  // the world outlives it.
  ZytWorld::instance()->removeClient(&client);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->shaderCache(), cache);
  // Clears the surface's pointer before the cache is deleted, so it is not left pointing at freed
  // memory.
  s->setShaderCache(nullptr);
  delete cache;
  // The default 0x3 plus additive blending (0x10) less material diffuse (0x2) is 0x11.
  EXPECT_EQ(s->flags(), 0x11u);
  EXPECT_TRUE(same4(s->emissiveColor(), 0.1f, 0.2f, 0.3f, 0.4f));
  EXPECT_TRUE(same4(s->ambientColor(), 0.5f, 0.6f, 0.7f, 0.8f));
  EXPECT_TRUE(same4(s->diffuseColor(), 0.9f, 1.0f, 0.25f, 0.75f));
  EXPECT_TRUE(same4(s->specularColor(), 0, 0.125f, 1, 0.5f));
  EXPECT_EQ(s->shininess(), 42.5f);
  EXPECT_EQ(s->diffuseMap().oid(), otherId);
  EXPECT_TRUE(s->specularMap().isNull());
}

}  // namespace
