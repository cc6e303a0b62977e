/*
 * Keeps a material's colours, shininess, flags and two map references, together with a link to the
 * shader cache built from them. Setters change the stored value and mark the surface modified;
 * colours and shininess also go to the attached cache at once, while maps and flags are not pushed
 * from here. A surface coming from the store picks up an existing cache in onLoaded, and both
 * destroy and the destructor let go of it through detachShaderCache.
 */
#include "world/surface.h"

#include "image/format.h"
#include "image/pixmap.h"
#include "world/texeffect.h"
#include "world/world.h"
#include "world/worldref.h"

ZY_DECLARE_STORED(ZytSurface, "LZytStorable<LZytSurface;>;",
                  ZY_FIELD("i", m_flags),
                  ZY_NAMED_FIELD("[4F", "emissiveColor", m_emissive),
                  ZY_NAMED_FIELD("[4F", "ambientColor", m_ambient),
                  ZY_NAMED_FIELD("[4F", "diffuseColor", m_diffuse),
                  ZY_NAMED_FIELD("[4F", "specularColor", m_specular),
                  ZY_FIELD("F", m_shininess),
                  ZY_FIELD("@", m_diffuseMap),
                  ZY_FIELD("@", m_specularMap),
                  ZY_TRANSIENT("*B", m_shaderCache))

namespace {

void setFour(float* out, float r, float g, float b, float a) {
  out[0] = r;
  out[1] = g;
  out[2] = b;
  out[3] = a;
}

// The live texture effect a map reference names, or null.
ZytTextureEffect* effectOf(const ZytOIDRefBase& map, StorablePtr& hold) {
  // The returned pointer is good only while the caller keeps hold, which is what keeps the effect
  // in memory.
  if (map.isNull() || ZY_FAILED(map.deref(hold))) return nullptr;
  return ZytTextureEffect::isTextureEffect(hold.get()) ? static_cast<ZytTextureEffect*>(hold.get()) : nullptr;
}

// The cache manager of the world's current client, or null.
World::CacheManager* worldCacheManager() {
  const ZytWorldClient* client = ZytWorld::instance()->currentClient();
  return client ? client->manager : nullptr;
}

}  // namespace

ZytSurface::ZytSurface(const ZytOIDRefBase& diffuseMap) : m_shaderCache(nullptr) {
  setDefaults();
  if (!diffuseMap.isNull()) setDiffuseMap(diffuseMap);
}

ZytSurface::ZytSurface(const OID* id) : ZytKnowable<ZytSurface>(id), m_shaderCache(nullptr) { setDefaults(); }

ZytSurface::~ZytSurface() { detachShaderCache(); }

void ZytSurface::setDefaults() {
  m_flags = UseMaterialAmbient | UseMaterialDiffuse;
  setFour(m_emissive, 0, 0, 0, 1);
  setFour(m_ambient, 1, 1, 1, 1);
  setFour(m_diffuse, 1, 1, 1, 1);
  // One step below the float nearest to 0.3.
  const float specular = floatFromBits(0x3e999999u);
  setFour(m_specular, specular, specular, specular, 1);
  m_shininess = 15.0f;
}

int ZytSurface::onLoaded() {
  World::CacheManager* manager = worldCacheManager();
  // The manager may already have a cache for this record; taking it up lets later colour changes
  // reach it. Without a current client there is no manager to ask.
  m_shaderCache = manager ? manager->lookupShaderCache(record()) : nullptr;
  return 0;
}

ZyResult ZytSurface::destroy() {
  // Comes before the base class destroys the object, because the removal finds the cache by
  // record().
  detachShaderCache();
  return ZytKnowable<ZytSurface>::destroy();
}

void ZytSurface::colourChanged() {
  setModified(true);
  if (m_shaderCache) m_shaderCache->applySurface(record());
}

ZyResult ZytSurface::setColour(float* colour, float r, float g, float b, float a) {
  setFour(colour, r, g, b, a);
  colourChanged();
  return ZY_OK;
}

ZyResult ZytSurface::setEmissiveColor(float r, float g, float b, float a) { return setColour(m_emissive, r, g, b, a); }
ZyResult ZytSurface::setAmbientColor(float r, float g, float b, float a) { return setColour(m_ambient, r, g, b, a); }
ZyResult ZytSurface::setDiffuseColor(float r, float g, float b, float a) { return setColour(m_diffuse, r, g, b, a); }
ZyResult ZytSurface::setSpecularColor(float r, float g, float b, float a) { return setColour(m_specular, r, g, b, a); }

ZyResult ZytSurface::setShininess(float shininess) {
  m_shininess = shininess;
  colourChanged();
  return ZY_OK;
}

ZyResult ZytSurface::setDiffuseMap(const ZytOIDRefBase& map) {
  m_diffuseMap.assign(map);
  setModified(true);
  return ZY_OK;
}

ZyResult ZytSurface::setSpecularMap(const ZytOIDRefBase& map) {
  m_specularMap.assign(map);
  setModified(true);
  return ZY_OK;
}

ZyResult ZytSurface::setFlag(u32 bit, bool on) {
  m_flags = on ? (m_flags | bit) : (m_flags & ~bit);
  setModified(true);
  return ZY_OK;
}

// Decodes the diffuse map and looks for a texel that is neither clear nor opaque. With no map, a
// map without alpha or a failed decode the flags stay as they are, and the answer is still ZY_OK.
ZyResult ZytSurface::optimize() {
  StorablePtr hold;
  ZytTextureEffect* map = effectOf(m_diffuseMap, hold);
  if (!map || !map->hasAlpha()) return ZY_OK;
  Image::Pixmap* pixmap = map->decodeLevel(worldCacheManager());
  if (!pixmap) return ZY_OK;
  bool mask = false;
  const Image::Format* format = pixmap->format();
  // A one-bit alpha is all or nothing whatever it reads as (set, it reads
  // 128): every texel is opaque or clear.
  const bool oneBitAlpha = format && (format->id() == Image::FORMAT_5551 || format->id() == Image::FORMAT_5551_SWAP);
  if (pixmap->hasPixels() && oneBitAlpha) {
    mask = true;
  } else if (pixmap->hasPixels() && format->hasAlpha()) {
    mask = true;
    // One alpha in between settles it: 0, 255, 255 keeps the mask, a 128 clears it, and the test
    // on mask then ends the outer loop too.
    for (int y = 0; mask && y < pixmap->height(); ++y) {
      for (int x = 0; x < pixmap->width(); ++x) {
        const u32 alpha = format->getPixel(x, y, pixmap) >> 24;
        if (alpha != 0 && alpha != 255) {
          mask = false;
          break;
        }
      }
    }
  }
  Utils::releaseObject(pixmap);
  if (mask) setAlphaMask(true);
  return ZY_OK;
}

void ZytSurface::queueDependencies(World::ZytSimpleLoadObject* load) {
  if (!m_diffuseMap.isNull()) World::ZytSimpleLoadObject::queueDependency(load, m_diffuseMap);
  if (!m_specularMap.isNull()) World::ZytSimpleLoadObject::queueDependency(load, m_specularMap);
}

bool ZytSurface::collectReferences(Utils::Vector<ZytOIDRef<>>& out) {
  for (const ZytOIDRef<>* map : {&m_diffuseMap, &m_specularMap}) {
    StorablePtr hold;
    ZytTextureEffect* effect = effectOf(*map, hold);
    // A map that is null, cannot be reached or is no texture effect is passed over; that does not
    // make the list incomplete.
    if (effect && !effect->collectReferences(out)) return false;
  }
  return out.append(ZytOIDRef<>(record())) >= 0;
}

void ZytSurface::detachShaderCache() {
  World::CacheShader* cache = m_shaderCache;
  // Cleared before the early returns below, so the surface forgets the cache even when it is not
  // deleted.
  m_shaderCache = nullptr;
  if (!cache) return;
  World::CacheManager* manager = cache->manager();
  if (!manager || cache->holder() != 0) return;
  // The cache must leave the manager before the delete, or the manager would go on listing a freed
  // object.
  manager->removeShaderCache(record());
  delete cache;
}
