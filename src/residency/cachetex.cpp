/*
 * Joins a stored or camera texture to the renderer texture that shows it, and keeps that pair
 * alive and up to date frame by frame. A touch from drawing counts once per frame: it raises the
 * driver's priority and refreshes changed levels, or renders a camera's view. Prefetching is
 * separate: it first gets room for levels from the device, then queues one background load of
 * their data. Both kinds of cache share the state base, whose destructor undoes the links to the
 * manager, the texture and the driver.
 */
#include "residency/cachetex.h"

#include "draw/draw.h"
#include "residency/cachemgr.h"
#include "utils/loggedname.h"
#include "world/camera.h"
#include "world/frametex.h"
#include "world/mover.h"
#include "world/texeffect.h"
#include "world/world.h"
#include "world/worldlog.h"

// ---- residency's state of a texture cache -----------------------------------------

TextureCacheState::TextureCacheState(World::CacheTexture* cache, CacheManager* manager, ZytTextureEffect* texture,
                                     bool hasAlpha)
    : node{{0, nullptr, nullptr}, this},
      inTree(false),
      m_cache(cache),
      m_owner(manager),
      m_texture(texture),
      m_hasAlpha(hasAlpha),
      m_priorityRaised(false),
      m_lastTouched(~0u) {}

// Runs while the World::CacheTexture part still exists, because that base is declared first and so
// destroyed last; m_cache can still be used here. The tree entry goes first, and the unpack is
// dropped before the driver texture is released, since committing a held level needs the driver.
TextureCacheState::~TextureCacheState() {
  CacheManager* manager = CacheManager::live(m_owner);
  if (inTree && manager && !manager->isShuttingDown()) manager->removeTexture(this);
  dropUnpack();
  ZytTextureEffect* texture = m_cache->effect();
  // The texture may have been given another cache meanwhile; only a link to this one is cleared.
  if (texture && texture->cache() == m_cache) texture->setCache(nullptr);
  m_cache->forgetEffect();
  m_texture.release();
  Utils::releaseObject(m_cache->driverTexture());
}

TextureCacheState* TextureCacheState::of(World::CacheTexture* cache) { return dynamic_cast<TextureCacheState*>(cache); }

ZytTextureEffect* TextureCacheState::storedTexture() const { return m_texture.as<ZytTextureEffect>(); }

void TextureCacheState::lowerPriority() {
  if (Draw::Texture* driver = m_cache->driverTexture()) driver->setPriority(0);
  // With the flag cleared, the next counted touch raises the priority again.
  m_priorityRaised = false;
}

bool TextureCacheState::markTouched() {
  CacheManager* manager = CacheManager::live(m_owner);
  // m_lastTouched starts as ~0u, so a cache touched in frame 0 still counts as new. Without a live
  // manager no touch counts.
  if (!manager || m_lastTouched == manager->frameNumber()) return false;
  manager->countTextureTouch();
  m_lastTouched = manager->frameNumber();
  return true;
}

void TextureCacheState::dropUnpack() {
  const World::TextureUnpackState* state = m_cache->unpackState();
  if (!state) return;
  // The device hands a level out until it is committed.
  if (state->level != 0 && m_cache->driverTexture()) m_cache->driverTexture()->commitLevel(state->level);
  m_cache->setUnpackState(nullptr);
}

// ---- stored textures ------------------------------------------------------------------

CacheTexture::CacheTexture(Draw::Texture* driver, bool hasAlpha, CacheManager* manager, ZytTextureEffect* texture,
                           u32 loadedLevels, u32 wantedLevels)
    : World::CacheTexture(manager), TextureCacheState(this, manager, texture, hasAlpha) {
  m_driver = Utils::retainObject(driver);
  if (texture) {
    const s32 first = texture->firstStoredLevel();
    // A negative first stored level is taken as level 0.
    m_firstStored = first < 0 ? 0u : (u32)first;
  }
  m_loadedLevels = loadedLevels;
  m_wantedLevels = wantedLevels;
  attachTo(texture);
  // Comes after the level counts are set, because the manager's tree order depends on them and
  // they may change only outside the tree.
  if (texture && manager) manager->insertTexture(this);
}

CacheTexture::~CacheTexture() {}

void CacheTexture::touch() {
  if (!markTouched()) return;
  if (!m_priorityRaised && m_driver) {
    m_driver->setPriority(1);
    m_priorityRaised = true;
  }
  // A level replaced while the cache was attached is unpacked again.
  ZytTextureEffect* texture = storedTexture();
  if (texture && texture->cache() == this && texture->levelsChanged()) {
    texture->refreshLevels(m_loadedLevels, 1);
    texture->setLevelsChanged(false);
  }
}

int CacheTexture::prefetch() {
  ZytTextureEffect* texture = storedTexture();
  // A pending load blocks further requests, so a texture has at most one load queued from here at
  // a time.
  if (m_loadedLevels >= m_wantedLevels || m_pendingLoad || !texture || !m_driver) return 0;
  // Levels before the first stored one have no data of their own, so they are fetched together
  // with it. With 0 loaded and first stored level 3, count is 4 (levels 0 to 3); with 4 loaded, it
  // is 1.
  const u32 count = m_loadedLevels < m_firstStored ? m_firstStored - m_loadedLevels + 1 : 1;
  // A level whose load found no memory may be the driver's already.
  const u32 held = m_driver->getLevelCount();
  // Only levels the driver lacks are requested: with 0 loaded, count 4 and 2 held, it asks for 2;
  // with 4 held it asks for none and goes straight to the load.
  const int answer = held < m_loadedLevels + count ? m_driver->requestLevels(m_loadedLevels + count - held) : 0;
  if (answer == 1) return 1;
  if (answer != 0) return 0;
  // The load unpacks level L and derives the levels below it down to the
  // first one missing.
  const u32 level = count != 1 ? m_firstStored : m_loadedLevels;
  // Packs the loaded count above the low byte and the level to unpack into it: 0 loaded and level
  // 3 give 3, 4 loaded and level 4 give 0x404. The level must stay below 256.
  const uintptr_t request = (uintptr_t)((m_loadedLevels << 8) | level);
  const u32 sequence = World::ZytSimpleLoadObject::nextSequence();
  World::ZytSimpleLoadObject* load =
      World::ZytSimpleLoadObject::create(sequence, 2, nullptr, texture->record(), request, 0);
  if (!load) {
    // Asked for again on the next frame the texture is drawn; told once
    // until a load is queued again.
    if (!m_loadRefused) {
      const String name = texture->record().name();
      ZY_WORLD_ERROR("residency", "Texture %s: out of memory to load its level %u; asked for again",
                     Utils::loggedName(name.cStr()), level);
    }
    m_loadRefused = true;
    setLevelsLost(m_loadedLevels);
    return 0;
  }
  m_loadRefused = false;
  ZytWorld::instance()->queueTextureLoad(load);
  // Gives up this method's own reference once the load is queued.
  load->release();
  m_pendingLoad = true;
  return 0;
}

// ---- camera textures ------------------------------------------------------------------

CacheCameraTexture::CacheCameraTexture(Draw::Texture* driver, CacheManager* manager, ZytTextureEffect* cameraTexture,
                                       Draw::Buffer* buffer)
    : World::CacheCameraTexture(manager),
      TextureCacheState(this, manager, cameraTexture, false),
      m_buffer(Utils::retainObject(buffer)),
      m_renders(0) {
  m_driver = Utils::retainObject(driver);
  // Loaded equals wanted, as the picture is rendered and no levels are ever fetched.
  m_loadedLevels = 1;
  m_wantedLevels = 1;
  attachTo(cameraTexture);
  if (cameraTexture && manager) manager->insertTexture(this);
}

CacheCameraTexture::~CacheCameraTexture() {
  Utils::releaseObject(m_buffer);
  m_buffer = nullptr;
}

void CacheCameraTexture::touch() {
  // Seen from another camera texture's view: that view has the second and
  // last slot of the view stack. The touch does not count, so a later one
  // from the screen's view in this frame still renders.
  CacheManager* manager = CacheManager::live(m_owner);
  if (!manager || manager->viewDepth() >= CacheManager::MAX_VIEWS) return;
  if (markTouched()) render();
}

void CacheCameraTexture::render() {
  CacheManager* manager = CacheManager::live(m_owner);
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  if (!renderer || !m_buffer || manager->viewDepth() >= CacheManager::MAX_VIEWS) return;
  ZytCameraTexture* texture = dynamic_cast<ZytCameraTexture*>(storedTexture());
  StorablePtr cameraHold;
  if (!texture || ZY_FAILED(texture->camera().deref(cameraHold))) return;
  ZytCameraInstance* camera = dynamic_cast<ZytCameraInstance*>(cameraHold.get());
  if (!camera) return;
  ++m_renders;

  // The renderer's own target: not counted here.
  Draw::Buffer* previous = renderer->getRenderTarget();
  renderer->setRenderTarget(m_buffer);
  renderer->clear(7);
  Matrix4 identity;
  Matrix4::setIdentity(identity);
  // Each push result is kept so that only a push that succeeded is popped at the end; an extra pop
  // would take a matrix belonging to the caller.
  const bool model = ZY_SUCCEEDED(renderer->pushLoadMatrix(0, identity));
  const bool projection = ZY_SUCCEEDED(renderer->pushMatrix(3));
  float window[4];
  camera->getProjection(window);
  renderer->setPerspective(window, camera->frontClip(), camera->farClip());
  StorablePtr moverHold;
  ZytMover* mover = ZytMover::load(camera->parentRef(), moverHold);
  // A camera without a mover is placed with the identity matrix.
  const bool placed = ZY_SUCCEEDED(renderer->pushLoadMatrix(2, mover ? mover->getWorldMatrix() : identity));

  ZytWorld::instance()->renderView(manager, camera->record());

  renderer->swapBuffers();
  if (projection) renderer->popMatrix(3);
  if (placed) renderer->popMatrix(2);
  if (model) renderer->popMatrix(0);
  if (previous) renderer->setRenderTarget(previous);
}
