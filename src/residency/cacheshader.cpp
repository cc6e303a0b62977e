/*
 * Turns a world surface and its textures into the renderer's shader and material, and draws mesh
 * elements with them. An element looks its surface up in the manager and makes a shader cache on a
 * miss; the cache registers itself, so later elements with that surface share it. Each draw runs
 * begin, drawModel, end on one cache: begin may push a texture transform, switch to a faded copy
 * of the shader and set a material override, and end undoes the push and the override. Building
 * has an order too: surface, textures, shader, then material, since each step reads or resets what
 * the earlier ones left.
 */
#include "residency/cacheshader.h"

#include <new>

#include "draw/draw.h"
#include "kernel/store/oidinfo.h"
#include "maths/scalar.h"
#include "residency/cachemgr.h"
#include "residency/cachetex.h"
#include "world/body.h"
#include "world/surface.h"
#include "world/texeffect.h"
#include "world/worldref.h"

namespace {

// A colour channel as a byte: scaled by 256, truncated, within 0-255.
u32 channelByte(float c) {
  // The cast saturates, so a huge value still ends at 255. 0.5 gives 128; 1.0 gives 256, cut to
  // 255; 0.003 gives 0.768, which truncates to 0.
  const s32 v = saturatingCast<s32>(c * 256.0f);
  return v < 0 ? 0u : v > 255 ? 255u : (u32)v;
}

void copyFour(float* out, const float* in) {
  for (u32 i = 0; i < 4; ++i) out[i] = in[i];
}

}  // namespace

// ---- surface settings ---------------------------------------------------------------

SurfaceSettings::SurfaceSettings(const ZytSurface* surface) : shininess(0), flags(0), specularMap(false) {
  // Without a surface, those a new surface starts with.
  StorablePtr defaults;
  if (!surface) {
    defaults = StorablePtr(withRecord(new (std::nothrow) ZytSurface()));
    surface = defaults.as<ZytSurface>();
    // Made for its values only: gone with the last reference.
    if (surface) defaults->record()->setUnloadOnRelease();
  }
  const float zero[4] = {0, 0, 0, 0};
  copyFour(emissive, surface ? surface->emissiveColor() : zero);
  copyFour(ambient, surface ? surface->ambientColor() : zero);
  copyFour(diffuse, surface ? surface->diffuseColor() : zero);
  copyFour(specular, surface ? surface->specularColor() : zero);
  if (!surface) return;
  shininess = surface->shininess();
  flags = surface->flags();
  specularMap = !surface->specularMap().isNull();
}

// Black is judged after conversion to bytes, so channels below 1/256 count as none. Either a black
// specular colour or zero shininess turns the highlight off.
bool SurfaceSettings::hasSpecular() const {
  const bool black = channelByte(specular[0]) == 0 && channelByte(specular[1]) == 0 && channelByte(specular[2]) == 0;
  return !black && shininess != 0.0f;
}

// Uses the uncut value: an alpha of 0.99 gives 253 and is translucent, while 0.997 gives 255 and
// is opaque.
bool SurfaceSettings::translucent() const { return saturatingCast<s32>(diffuse[3] * 256.0f) < 255; }

// ---- shader caches ----------------------------------------------------------------------

CacheShader::CacheShader(World::CacheManager* manager, bool additive)
    : World::CacheShader(manager),
      m_shader(nullptr),
      m_material(nullptr),
      m_textureStates{nullptr, nullptr},
      m_transformState(0),
      m_transformPushed(false),
      m_depthWrite(true),
      m_blended(false),
      m_additive(additive) {
  // Owned by counted references only: a surface that goes never deletes it.
  m_holder = 1;
}

// The surface comes first because setSurface empties both texture slots; the shader is built from
// the textures, and the material step then adjusts that shader. Without a manager there are no
// textures, shader or material, so users must accept null for these.
CacheShader::CacheShader(const ZytOIDRefBase& surface, const ZytOIDRefBase& firstTexture,
                         const ZytOIDRefBase& secondTexture, CacheManager* manager, bool additive, bool withMaterial)
    : CacheShader(manager, true) {
  setSurface(surface);
  if (manager) {
    setTexture(0, manager->getTextureCache(firstTexture, 0));
    if (!secondTexture.isNull()) setTexture(1, manager->getTextureCache(secondTexture, 1));
  }
  buildShader(additive);
  if (withMaterial) buildMaterial();
  StorablePtr hold;
  if (ZytSurface* s = liveSurface(hold)) s->setShaderCache(this);
}

// Makes the faded copy that begin draws with. It shares the source's textures but has its own
// shader, so its blend state can change without touching the source. It has no material; the
// source's is used with it.
CacheShader::CacheShader(CacheShader* source) : CacheShader(source->m_manager, source->m_additive) {
  // Not registered: the source is the surface's cache.
  m_surface = source->m_surface;
  setTexture(0, source->m_textures[0]);
  setTexture(1, source->m_textures[1]);
  buildShader(source->m_additive);
  m_depthWrite = false;
  if (!m_shader) return;
  m_shader->disableFlag(FLAG_DEPTH_WRITE);
  m_shader->disableFlag(FLAG_ALPHA);
  // Replaces whatever blend words buildShader chose, so the copy blends with 6 and 7 even where
  // the source is opaque.
  m_shader->setLayerFlag(0, LAYER_FADED);
  setLayerWords(6, 7);
}

CacheShader::~CacheShader() {
  // A surface that isn't loaded is left alone. The comparison with this matters for a faded copy:
  // it holds the same surface, but the surface's pointer belongs to the source and must survive
  // the copy.
  if (!m_surface.isNull() && m_surface->isLoaded()) {
    StorablePtr hold;
    ZytSurface* s = liveSurface(hold);
    if (s && s->shaderCache() == this) s->setShaderCache(nullptr);
  }
  CacheManager* manager = owner();
  if (manager && !manager->isShuttingDown() && !m_surface.isNull()) manager->removeShaderCache(this);
  m_textures[0].release();
  m_textures[1].release();
  m_faded.release();
  Utils::releaseObject(m_material);
  Utils::releaseObject(m_shader);
  m_surface.release();
}

// Looked up afresh on each call, since the stored pointer may outlast the manager. Callers must
// handle null.
CacheManager* CacheShader::owner() const { return CacheManager::live(m_manager); }

// The pointer returned is good only while the caller's hold lives. Null covers no surface, a
// failed dereference and an object of another type.
ZytSurface* CacheShader::liveSurface(StorablePtr& hold) const {
  if (m_surface.isNull() || ZY_FAILED(m_surface.deref(hold))) return nullptr;
  return dynamic_cast<ZytSurface*>(hold.get());
}

// The state pointer is uncounted and belongs to the cache held in the same slot, so the two must
// change together; go through here rather than assigning m_textures directly.
void CacheShader::setTexture(u32 i, const CacheRef<World::CacheTexture>& cache) {
  m_textures[i] = cache;
  m_textureStates[i] = cache.isNull() ? nullptr : TextureCacheState::of(cache.get());
}

// Puts the cache back to its unbuilt defaults for the new surface, dropping textures, faded copy
// and material. The old shader object stays until buildShader replaces it, so a rebuild has to
// follow.
void CacheShader::setSurface(const ZytOIDRefBase& surface) {
  CacheManager* manager = owner();
  if (!surface.isNull()) {
    m_surface.assign(surface);
    if (manager) manager->registerShaderCache(this, surface);
  } else {
    m_surface.release();
  }
  setTexture(0, CacheRef<World::CacheTexture>());
  setTexture(1, CacheRef<World::CacheTexture>());
  m_faded.release();
  Utils::releaseObject(m_material);
  m_material = nullptr;
  m_transformState = 0;
  m_depthWrite = true;
  m_blended = false;
  m_additive = true;
}

// Reads layer 0 back and changes just the two words, so the texture and other layer settings that
// getLayer reports are kept.
void CacheShader::setLayerWords(u32 blend, u32 extra) {
  if (!m_shader) return;
  Draw::ShaderLayer layer;
  Draw::ShaderLayer::initDefault(layer);
  m_shader->getLayer(0, layer);
  layer.blendWord = blend;
  layer.extraWord = extra;
  m_shader->setLayer(0, layer);
}

// Chooses among three looks from the first texture. Without alpha it is opaque, words 1 and 0.
// With alpha and the AlphaMask flag it is alpha tested, still writing depth with words 1 and 0.
// With alpha and no mask it is blended: depth writing off, word 6 with 1 when additive or 7 when
// not.
void CacheShader::buildShader(bool additive) {
  CacheManager* manager = owner();
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  Utils::releaseObject(m_shader);
  m_shader = renderer ? Utils::retainObject(renderer->createShader()) : nullptr;
  if (!m_shader) return;
  StorablePtr hold;
  const ZytSurface* surface = liveSurface(hold);
  const u32 surfaceFlags = surface ? surface->flags() : 0;
  const TextureCacheState* first = m_textureStates[0];
  const TextureCacheState* second = m_textureStates[1];
  // A cache can be present without a stored texture. Its driver texture still goes into the layer,
  // but it counts as absent when the blend is chosen.
  const bool firstPresent = first && first->storedTexture();
  const bool firstAlpha = firstPresent && first->hasAlpha();
  const bool secondPresent = second && second->storedTexture();
  Draw::Texture* firstDriver = m_textures[0].isNull() ? nullptr : m_textures[0]->driverTexture();

  Draw::ShaderLayer layer;
  if (!firstPresent || (!firstAlpha && !secondPresent)) {
    Draw::ShaderLayer::init(layer, 0, firstDriver, 1, 0);
  } else {
    if (firstAlpha) m_blended = (surfaceFlags & ZytSurface::AlphaMask) == 0;
    u32 blend = 1, extra = 0;
    if (!m_blended) {
      if (firstAlpha) {
        m_shader->disableFlag(FLAG_ALPHA);
        m_shader->setAlphaTest(ALPHA_GREATER);
        m_shader->setAlphaReference(ALPHA_REFERENCE);
      }
      m_depthWrite = true;
    } else {
      m_shader->disableFlag(FLAG_DEPTH_WRITE);
      m_depthWrite = false;
      blend = 6;
      extra = additive ? 1 : 7;
    }
    Draw::ShaderLayer::init(layer, 0, firstDriver, blend, extra);
  }
  m_shader->setLayer(0, layer);

  // A second texture takes layer 1, and the specular flag on layer 0 is considered only when there
  // is none.
  if (secondPresent) {
    Draw::ShaderLayer::init(layer, 1, m_textures[1]->driverTexture(), 1, 1);
    m_shader->setLayer(1, layer);
  } else if (surface && SurfaceSettings(surface).hasSpecular()) {
    m_shader->setLayerFlag(0, LAYER_SPECULAR);
  }
  // Comes last so that the surface's flag overrides the choice above. Clearing m_depthWrite as
  // well keeps applySettings from turning depth writing on again for an opaque material.
  if (surfaceFlags & ZytSurface::DepthWriteDisable) {
    m_shader->disableFlag(FLAG_DEPTH_WRITE);
    m_depthWrite = false;
  }
}

// Needs the shader built beforehand, as applySettings also sets layer flags on it. A surface that
// can't be reached gives the settings of a new surface.
void CacheShader::buildMaterial() {
  CacheManager* manager = owner();
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  Utils::releaseObject(m_material);
  m_material = renderer ? Utils::retainObject(renderer->createMaterial()) : nullptr;
  if (!m_material) return;
  StorablePtr hold;
  applySettings(SurfaceSettings(liveSurface(hold)));
}

// Unlike buildMaterial, a null or unreachable surface leaves the present material as it is.
void CacheShader::applySurface(const ZytOIDRefBase& surface) {
  if (!m_material) return;
  StorablePtr hold;
  if (surface.isNull() || ZY_FAILED(surface.deref(hold))) return;
  if (const ZytSurface* s = dynamic_cast<ZytSurface*>(hold.get())) applySettings(SurfaceSettings(s));
}

void CacheShader::applySettings(const SurfaceSettings& settings) {
  if (!m_material) return;
  m_material->setEmissive(settings.emissive);
  m_material->setAmbient(settings.ambient);
  m_material->setDiffuse(settings.diffuse);
  m_material->setSpecular(settings.specular);
  m_material->setShininess(settings.shininess);
  if (!m_shader) return;
  // Follows the diffuse alpha both ways. At 0.5 an unblended shader gets words 6 and 7 and stops
  // writing depth; back at 1.0 it gets 1 and 0 again. m_depthWrite is not changed here, because it
  // records whether depth writing may return. A shader already blended for its texture keeps its
  // words.
  if (settings.translucent()) {
    m_shader->setLayerFlag(0, LAYER_FADED);
    if (!m_blended) {
      setLayerWords(6, 7);
      m_shader->disableFlag(FLAG_DEPTH_WRITE);
    }
  } else {
    m_shader->clearLayerFlag(0, LAYER_FADED);
    if (!m_blended) {
      setLayerWords(1, 0);
      if (m_depthWrite) m_shader->enableFlag(FLAG_DEPTH_WRITE);
    }
  }
  // With a specular map, the layer's specular flag stays as buildShader left it.
  if (settings.specularMap) return;
  if (settings.hasSpecular())
    m_shader->setLayerFlag(0, LAYER_SPECULAR);
  else
    m_shader->clearLayerFlag(0, LAYER_SPECULAR);
}

// The answer depends on the body as well as the texture, and one cache serves many bodies, so it
// is asked at each begin. Shader flags are touched only when the answer differs from the last one.
// The body must not be null.
void CacheShader::updateTransformState(ZytBody* body) {
  ZytTextureEffect* texture = m_textureStates[0] ? m_textureStates[0]->storedTexture() : nullptr;
  if (!texture) return;
  const u32 state = texture->hasTextureTransform(body->record(), m_surface) ? 1u : 0u;
  if (state == m_transformState) return;
  m_transformState = state;
  for (CacheShader* s : {this, fadedCopy()}) {
    if (!s || !s->m_shader) continue;
    if (state)
      s->m_shader->setLayerFlag(0, LAYER_TEXTURE_TRANSFORM);
    else
      s->m_shader->clearLayerFlag(0, LAYER_TEXTURE_TRANSFORM);
  }
}

// Each call needs a matching end with the same fade, even if the draw fails. Returns the shader to
// draw with, which may be null. When the faded copy can't be made, the plain shader is returned
// and the object draws unfaded.
Draw::Shader* CacheShader::begin(ZytBody* body, const Fade* fade) {
  if (TextureCacheState* first = m_textureStates[0]) {
    ZytTextureEffect* texture = first->storedTexture();
    if (texture && body) {
      updateTransformState(body);
      if (m_transformState) {
        texture->pushTextureTransform(m_manager, body->record(), m_surface);
        // Remembered separately from m_transformState so that end pops exactly when a push was
        // made.
        m_transformPushed = true;
      }
    }
    first->touch();
  }
  if (m_textureStates[1]) m_textureStates[1]->touch();
  if (!fade) return m_shader;
  // Made at the first faded draw and kept for later ones; setSurface drops it.
  if (m_faded.isNull()) m_faded.assign(new (std::nothrow) CacheShader(this));
  CacheShader* faded = fadedCopy();
  if (!faded || !faded->m_shader) return m_shader;
  if (m_depthWrite && fade->depthWriteOff) faded->m_shader->disableFlag(FLAG_DEPTH_WRITE);
  CacheManager* manager = owner();
  if (m_material && manager && manager->renderer()) {
    float diffuse[4];
    m_material->getDiffuse(diffuse);
    // Scales the surface's own alpha instead of replacing it: a factor of 0.5 on an alpha of 0.8
    // draws at 0.4. The override sits on the renderer, not on this material, so it would leak into
    // later draws if end didn't clear it.
    manager->renderer()->setMaterialOverride(DIFFUSE_ALPHA, fade->factor * diffuse[3]);
  }
  return faded->m_shader;
}

// Tests the same depth conditions as begin, which is why it must be given the same fade.
void CacheShader::end(const Fade* fade) {
  if (m_transformPushed) {
    m_transformPushed = false;
    if (ZytTextureEffect* texture = m_textureStates[0] ? m_textureStates[0]->storedTexture() : nullptr)
      texture->popTextureTransform(m_manager);
  }
  if (!fade) return;
  CacheShader* faded = fadedCopy();
  if (faded && faded->m_shader && m_depthWrite && fade->depthWriteOff) faded->m_shader->enableFlag(FLAG_DEPTH_WRITE);
  CacheManager* manager = owner();
  if (manager && manager->renderer()) manager->renderer()->clearMaterialOverrides();
}

// ---- mesh elements -------------------------------------------------------------------

CacheShader* MeshElement::shaderCacheFor(CacheManager* manager, const ZytOIDRefBase& surface) {
  if (!manager) return nullptr;
  if (surface.isNull()) return manager->defaultShaderCache();
  if (World::CacheShader* known = manager->lookupShaderCache(surface)) return static_cast<CacheShader*>(known);
  StorablePtr hold;
  const ZytSurface* s = ZY_SUCCEEDED(surface.deref(hold)) ? dynamic_cast<ZytSurface*>(hold.get()) : nullptr;
  if (!s) return manager->defaultShaderCache();
  return new (std::nothrow) CacheShader(surface, s->diffuseMap(), s->specularMap(), manager,
                                        (s->flags() & ZytSurface::AdditiveBlend) != 0, true);
}

MeshElement::MeshElement(Draw::VertexArray* vertices, CacheManager* manager, const ZytOIDRefBase& surface)
    : m_manager(manager), m_model(nullptr), m_state(STATE_BASE) {
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  // Without a renderer or vertices the model stays null, and addTriangle and draw then answer
  // false.
  if (renderer && vertices) m_model = Utils::retainObject(renderer->createModel(vertices, Draw::PRIM_TRIANGLES, 0));
  StorablePtr hold;
  if (!surface.isNull() && ZY_SUCCEEDED(surface.deref(hold))) {
    if (const ZytSurface* s = dynamic_cast<ZytSurface*>(hold.get())) {
      // These bits are fixed at construction and joined to the fog mode at each draw; a later
      // change of the surface's settings doesn't reach them.
      if (!s->useMaterialAmbient()) m_state |= STATE_OWN_AMBIENT;
      if (!s->useMaterialDiffuse()) m_state |= STATE_OWN_DIFFUSE;
    }
  }
  m_shaderCache.assign(shaderCacheFor(manager, surface));
}

MeshElement::~MeshElement() {
  m_substitute.release();
  m_shaderCache.release();
  Utils::releaseObject(m_model);
}

bool MeshElement::addTriangle(u16 a, u16 b, u16 c) { return m_model && m_model->add(a, b, c) >= 0; }

Draw::Shader* MeshElement::shader() { return m_shaderCache.isNull() ? nullptr : m_shaderCache->shader(); }

Draw::Material* MeshElement::material() { return shaderCache() ? shaderCache()->material() : nullptr; }

bool MeshElement::draw(CacheObject* bodyCache, void* fade) {
  CacheManager* manager = CacheManager::live(m_manager);
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  if (!renderer || !m_model) return false;
  // Set per draw because the manager's fog mode follows the cell being drawn, while the state bits
  // belong to this element.
  renderer->setFogMode(manager->fogMode() | m_state);
  CacheBody* body = dynamic_cast<CacheBody*>(bodyCache);
  ZytBody* drawn = body ? body->getBody().as<ZytBody>() : nullptr;
  CacheShader* cache = shaderCache();
  // A body may replace this element's surface with another. The search key is the surface of the
  // element's own cache, or the null reference when it has none.
  if (drawn && drawn->overrideCount()) {
    const ZytOIDRef<> replacement = drawn->findOverride(cache ? cache->surface() : ZytOIDRef<>::nullRef());
    if (!replacement.isNull()) {
      CacheShader* substitute = shaderCacheFor(manager, replacement);
      // Holding the substitute keeps it alive through this draw and for the next one with the same
      // override, avoiding a rebuild each time. If none could be made, the element's own cache is
      // used.
      if (substitute != m_substitute.get()) m_substitute.assign(substitute);
      if (substitute) cache = substitute;
    }
  }
  if (!cache) return false;
  const World::CacheShader::Fade* f = static_cast<const World::CacheShader::Fade*>(fade);
  // Nothing between here and the call to end may return early, or a pushed texture transform and
  // the material override would stay in force.
  Draw::Shader* shader = cache->begin(drawn, f);
  const CacheView* view = manager->currentView();
  // No current view counts as lit. An unlit view draws with neither material nor lights, so the
  // shader alone decides the look.
  const bool lit = !view || view->lit;
  const ZyResult result =
      lit ? renderer->drawModel(m_model, shader, cache->material(), body ? body->lightList() : nullptr,
                                (uintptr_t)bodyCache)
          : renderer->drawModel(m_model, shader, nullptr, nullptr, (uintptr_t)bodyCache);
  cache->end(f);
  return result >= 0;
}
