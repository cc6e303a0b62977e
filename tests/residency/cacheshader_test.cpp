// Shader caches and mesh elements on the real renderer over the recording
// driver: the shader flags, layer words and alpha test a table of surfaces
// gives, the material, the faded copy, the texture-transform flag, and the
// draws of a mesh element (fog word, substitute surfaces, the view's lit
// flag).
#include <gtest/gtest.h>

#include "../draw/recording_device.h"
#include "cache_fixture.h"
#include "draw/objects.h"
#include "residency/cacheshader.h"
#include "world/surface.h"

namespace {

using namespace CacheTest;

class ShaderCacheTest : public CacheFixture {
protected:
  void TearDown() override {
    for (Draw::Texture* t : drivers) Utils::releaseObject(t);
    drivers.clear();
    CacheFixture::TearDown();
  }
  // A map over a real renderer texture of format 8888 (alpha) or 888.
  TestTexture* map(bool alpha) {
    TestTexture* t = keep(new TestTexture());
    t->alpha = alpha;
    Draw::Texture* d = Utils::retainObject(renderer->createTexture(1, Image::getFormat(alpha ? 5 : 4), 0));
    drivers.push_back(d);
    t->driver = d;
    return t;
  }
  ZytSurface* surface() { return keep(new ZytSurface()); }
  static u32 flagsOf(Draw::Shader* s) { return static_cast<Draw::ShaderImpl*>(s)->flags(); }
  static Draw::ShaderLayer layer(Draw::Shader* s, u32 i) {
    Draw::ShaderLayer l;
    Draw::ShaderLayer::init(l, 0, nullptr, 0, 0);
    s->getLayer(i, l);
    return l;
  }

  std::vector<Draw::Texture*> drivers;
};

// What each surface gives: the shader flags (bit 31 the renderer's
// blended mark), layer 0's flag mask and words, the alpha test, and layer
// 1 when there is a second map.
TEST_F(ShaderCacheTest, SurfacesGiveTheirShaderFlagsLayersAndAlphaTest) {
  struct Case {
    const char* name;
    int first;  // -1 none, 0 without alpha, 1 with alpha
    bool second;
    u32 flags;  // surface flags set besides the defaults
    float diffuseAlpha;
    float specular;
    float shininess;
    // Expected.
    u32 shaderFlags;
    u32 layerMask;
    u32 blend, extra;
    bool alphaTest;
  };
  const float opaque = 255.0f / 256.0f, translucent = 254.98f / 256.0f;
  const Case cases[] = {
      {"no map", -1, false, 0, 1, 0.3f, 15, 0x7, 0x3, 1, 0, false},
      {"map without alpha", 0, false, 0, 1, 0.3f, 15, 0x7, 0x3, 1, 0, false},
      {"alpha, masked", 1, false, ZytSurface::AlphaMask, 1, 0.3f, 15, 0x3, 0x3, 1, 0, true},
      {"alpha, blended", 1, false, 0, 1, 0.3f, 15, 0x80000005, 0x3, 6, 7, false},
      {"alpha, additive", 1, false, ZytSurface::AdditiveBlend, 1, 0.3f, 15, 0x80000005, 0x3, 6, 1, false},
      {"specular map", 0, true, 0, 1, 0.3f, 15, 0x7, 0x1, 1, 0, false},
      {"depth write off", 0, false, ZytSurface::DepthWriteDisable, 1, 0.3f, 15, 0x5, 0x3, 1, 0, false},
      {"diffuse alpha 255/256", 0, false, 0, opaque, 0.3f, 15, 0x7, 0x3, 1, 0, false},
      {"diffuse alpha 254.98/256", 0, false, 0, translucent, 0.3f, 15, 0x80000005, 0xB, 6, 7, false},
      {"black specular", 0, false, 0, 1, 0.001f, 15, 0x7, 0x1, 1, 0, false},
      {"no shininess", 0, false, 0, 1, 0.3f, 0, 0x7, 0x1, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZytSurface* s = surface();
    TestTexture* first = c.first < 0 ? nullptr : map(c.first == 1);
    TestTexture* second = c.second ? map(false) : nullptr;
    if (first) s->setDiffuseMap(first->record());
    if (second) s->setSpecularMap(second->record());
    s->setAlphaMask((c.flags & ZytSurface::AlphaMask) != 0);
    s->setAdditiveBlend((c.flags & ZytSurface::AdditiveBlend) != 0);
    s->setDepthWriteDisable((c.flags & ZytSurface::DepthWriteDisable) != 0);
    s->setDiffuseColor(1, 1, 1, c.diffuseAlpha);
    s->setSpecularColor(c.specular, c.specular, c.specular, 1);
    s->setShininess(c.shininess);
    DrawTest::callLog().clear();
    CacheRef<World::CacheShader> cache(MeshElement::shaderCacheFor(manager, s->record()));
    ASSERT_FALSE(cache.isNull());
    EXPECT_EQ(s->shaderCache(), cache.get());
    EXPECT_EQ(manager->lookupShaderCache(s->record()), cache.get());
    Draw::Shader* shader = cache->shader();
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(flagsOf(shader), c.shaderFlags);
    const Draw::ShaderLayer l0 = layer(shader, 0);
    EXPECT_EQ(l0.mode, 0u);
    EXPECT_EQ(l0.flagMask, c.layerMask);
    EXPECT_EQ(l0.blendWord, c.blend);
    EXPECT_EQ(l0.extraWord, c.extra);
    EXPECT_EQ(l0.texture, first ? first->driver : manager->defaultTextureCache()->driverTexture());
    const std::vector<std::string> alpha = DrawTest::callLog().filtered({"alphaFunction", "alphaReference"});
    EXPECT_EQ(alpha, c.alphaTest ? (std::vector<std::string>{"alphaFunction 4", "alphaReference 127"})
                                 : std::vector<std::string>());
    if (second) {
      const Draw::ShaderLayer l1 = layer(shader, 1);
      EXPECT_EQ(l1.flagMask, 0x2u);
      EXPECT_EQ(l1.texture, second->driver);
      EXPECT_EQ(l1.blendWord, 1u);
      EXPECT_EQ(l1.extraWord, 1u);
    }
    // The material carries the surface's colours.
    float diffuse[4];
    static_cast<CacheShader*>(cache.get())->material()->getDiffuse(diffuse);
    EXPECT_EQ(diffuse[3], c.diffuseAlpha);
    cache.release();
    EXPECT_EQ(s->shaderCache(), nullptr);
    EXPECT_EQ(manager->lookupShaderCache(s->record()), nullptr);
  }
}

// Colours set later reach the material and layer 0 at once.
TEST_F(ShaderCacheTest, ASurfaceChangeIsAppliedToItsCache) {
  ZytSurface* s = surface();
  CacheRef<World::CacheShader> cache(MeshElement::shaderCacheFor(manager, s->record()));
  Draw::Shader* shader = cache->shader();
  ASSERT_EQ(flagsOf(shader), 0x7u);
  s->setDiffuseColor(1, 1, 1, 0.5f);
  EXPECT_EQ(flagsOf(shader), 0x80000005u);
  EXPECT_EQ(layer(shader, 0).flagMask, 0xBu);
  s->setDiffuseColor(1, 1, 1, 1);
  EXPECT_EQ(flagsOf(shader), 0x7u);
  EXPECT_EQ(layer(shader, 0).blendWord, 1u);
  s->setSpecularColor(0, 0, 0, 1);
  EXPECT_EQ(layer(shader, 0).flagMask, 0x1u);
  s->setEmissiveColor(0.5f, 0.25f, 0.125f, 1);
  float emissive[4];
  static_cast<CacheShader*>(cache.get())->material()->getEmissive(emissive);
  EXPECT_EQ(emissive[1], 0.25f);
}

// A faded draw uses a copy made once: blended, no depth writes, flag 3
// on layer 0, words 6 and 7; the depth-write switch is undone at the end.
TEST_F(ShaderCacheTest, AFadedDrawUsesTheFadedCopy) {
  ZytSurface* s = surface();
  CacheRef<World::CacheShader> cache(MeshElement::shaderCacheFor(manager, s->record()));
  const World::CacheShader::Fade fade{0.5f, 1};
  Draw::Shader* faded = cache->begin(nullptr, &fade);
  ASSERT_NE(faded, nullptr);
  EXPECT_NE(faded, cache->shader());
  EXPECT_EQ(flagsOf(faded), 0x80000001u);
  EXPECT_EQ(layer(faded, 0).flagMask & 0x8u, 0x8u);
  EXPECT_EQ(layer(faded, 0).blendWord, 6u);
  EXPECT_EQ(layer(faded, 0).extraWord, 7u);
  cache->end(&fade);
  EXPECT_EQ(flagsOf(faded), 0x80000003u) << "depth writes back on after the faded draw";
  EXPECT_EQ(cache->begin(nullptr, &fade), faded) << "made once";
  cache->end(&fade);
  EXPECT_EQ(cache->begin(nullptr, nullptr), cache->shader());
  cache->end(nullptr);
}

// The first map's transform for the body drawn: flag 2 of layer 0 while it
// has one, pushed around the draw.
TEST_F(ShaderCacheTest, ATextureTransformIsPushedForTheBodyThatHasOne) {
  ZytSurface* s = surface();
  TestTexture* m = map(false);
  s->setDiffuseMap(m->record());
  CacheRef<World::CacheShader> cache(MeshElement::shaderCacheFor(manager, s->record()));
  ZytCell* c = newCell();
  ZytBody* moving = newBody(newMover(c), nullptr);
  ZytBody* still = newBody(newMover(c), nullptr);
  m->transformFor = moving->record();
  Draw::Shader* shader = cache->begin(moving, nullptr);
  EXPECT_EQ(layer(shader, 0).flagMask & 0x4u, 0x4u);
  EXPECT_EQ(m->pushes, 1u);
  EXPECT_EQ(m->pops, 0u);
  cache->end(nullptr);
  EXPECT_EQ(m->pops, 1u);
  cache->begin(still, nullptr);
  EXPECT_EQ(layer(shader, 0).flagMask & 0x4u, 0u);
  cache->end(nullptr);
  // Without a body nothing is pushed, so nothing is popped.
  cache->begin(nullptr, nullptr);
  cache->end(nullptr);
  EXPECT_EQ(m->pushes, 1u);
  EXPECT_EQ(m->pops, 1u);
}

// Flat drawing: the surface's first map and blend, no material, and the
// surface's own shader cache left alone.
TEST_F(ShaderCacheTest, AShaderForFlatDrawingIsTheCallersOwn) {
  ZytSurface* s = surface();
  TestTexture* m = map(true);
  s->setDiffuseMap(m->record());
  s->setAdditiveBlend(true);
  CacheShader* flat = manager->createShaderForSurface(s->record());
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->material(), nullptr);
  EXPECT_EQ(layer(flat->shader(), 0).texture, m->driver);
  EXPECT_EQ(layer(flat->shader(), 0).blendWord, 6u);
  EXPECT_EQ(layer(flat->shader(), 0).extraWord, 1u) << "additive";
  EXPECT_EQ(s->shaderCache(), nullptr);
  EXPECT_EQ(manager->lookupShaderCache(s->record()), nullptr);
  delete flat;
  CacheShader* plain = manager->createShaderForSurface(ZytOIDRef<>());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(layer(plain->shader(), 0).texture, manager->defaultTextureCache()->driverTexture());
  delete plain;
}

// ---- mesh elements -------------------------------------------------------------------

class MeshElementTest : public ShaderCacheTest {
protected:
  MeshElement* element(const ZytOIDRefBase& surface) {
    Draw::VertexArray* vertices = Utils::retainObject(renderer->createVertexArray(0x4C1, 3));
    MeshElement* e = new MeshElement(vertices, manager, surface);
    Utils::releaseObject(vertices);
    e->addTriangle(0, 1, 2);
    e->model()->optimize();
    elements.push_back(e);
    return e;
  }
  void TearDown() override {
    for (MeshElement* e : elements) delete e;
    ShaderCacheTest::TearDown();
  }
  std::vector<MeshElement*> elements;
};

TEST_F(MeshElementTest, TheFogWordCarriesTheElementsMaterialFlags) {
  struct Case {
    bool ambient, diffuse;
    u32 state;
  };
  for (const Case& c : {Case{true, true, 0x10}, Case{false, true, 0x12}, Case{true, false, 0x14},
                        Case{false, false, 0x16}}) {
    ZytSurface* s = surface();
    s->setUseMaterialAmbient(c.ambient);
    s->setUseMaterialDiffuse(c.diffuse);
    MeshElement* e = element(s->record());
    EXPECT_EQ(e->stateFlags(), c.state);
    DrawTest::callLog().clear();
    EXPECT_TRUE(e->draw(nullptr, nullptr));
    EXPECT_EQ(DrawTest::callLog().filtered({"setFogMode"}),
              (std::vector<std::string>{"setFogMode " + std::to_string(CacheManager::INITIAL_FOG_MODE | c.state)}));
  }
  // Without a surface: the default shader cache.
  EXPECT_EQ(element(ZytOIDRef<>())->shaderCache(), manager->defaultShaderCache());
}

// Elements of one surface share its shader cache; a body's substitute
// surface (a pair without surface stands for every surface) draws instead.
TEST_F(MeshElementTest, ElementsShareTheSurfacesCacheAndBodiesSubstitute) {
  ZytSurface* own = surface();
  TestTexture* ownMap = map(false);
  own->setDiffuseMap(ownMap->record());
  ZytSurface* other = surface();
  TestTexture* otherMap = map(false);
  other->setDiffuseMap(otherMap->record());
  MeshElement* a = element(own->record());
  MeshElement* b = element(own->record());
  EXPECT_EQ(a->shaderCache(), b->shaderCache());

  ZytCell* c = newCell();
  ZytBody* body = newBody(newMover(c), newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible));
  CacheBody* bodyCache = body->getCache(manager);
  body->addOverride(ZytOIDRef<>(), other->record());
  EXPECT_TRUE(a->draw(bodyCache, nullptr));
  // The substitute's map was bound, the element's own was not.
  EXPECT_EQ(TextureCacheState::of(otherMap->cache())->lastTouchedFrame(), manager->frameNumber());
  EXPECT_EQ(TextureCacheState::of(ownMap->cache())->lastTouchedFrame(), ~0u);
  EXPECT_NE(other->shaderCache(), nullptr);
  body->clearOverrides();
  EXPECT_TRUE(a->draw(bodyCache, nullptr));
  EXPECT_EQ(TextureCacheState::of(ownMap->cache())->lastTouchedFrame(), manager->frameNumber());
}

// Lights and material only while the view is lit (a sky box without sky
// lighting is drawn unlit).
TEST_F(MeshElementTest, AnUnlitViewDrawsWithoutLights) {
  ZytCell* c = newCell();
  ZytLight* light = keep(new ZytLight());
  ZytBody* lamp = newBody(newMover(c), light);
  ZytBody* body = newBody(newMover(c), newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible));
  body->addContact(lamp);
  CacheBody* bodyCache = body->getCache(manager);
  ASSERT_TRUE(bodyCache->prepare(false));
  renderer->popMatrix(0);
  MeshElement* e = element(surface()->record());
  manager->pushView();
  DrawTest::callLog().clear();
  e->draw(bodyCache, nullptr);
  manager->currentView()->lit = 0;
  e->draw(bodyCache, nullptr);
  manager->popView();
  const std::vector<std::string> draws = DrawTest::callLog().filtered({"draw "});
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_NE(draws[0].find("lights=1"), std::string::npos) << draws[0];
  EXPECT_NE(draws[1].find("lights=0"), std::string::npos) << draws[1];
}

}  // namespace
