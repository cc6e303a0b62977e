/*
 * Manages the render caches of one renderer: a least-recently-used list for eviction, maps from
 * world objects to geom holders, lights and shaders, a sorted texture tree, and a stack of views.
 * The get functions reuse a known cache or build and record a new one; drawing works on the top
 * view and asks for loads of what is not resident. trim does the per-frame upkeep: it evicts, lets
 * textures change level, then steps the frame number that lights and textures compare with. Dying
 * caches find their manager through live, so it must stay listed until they are gone.
 */
#include "residency/cachemgr.h"

#include <cmath>
#include <cstring>
#include <new>

#include "draw/draw.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "residency/cacheholder.h"
#include "residency/cachelight.h"
#include "residency/cacheshader.h"
#include "residency/cachetex.h"
#include "utils/allocator.h"
#include "utils/result.h"
#include "utils/vector.h"
#include "world/body.h"
#include "world/environ.h"
#include "world/geom.h"
#include "world/mover.h"
#include "world/surface.h"
#include "world/texeffect.h"
#include "world/world.h"

namespace {

// Managers alive, newest last. A screen has one.
Utils::Vector<CacheManager*>& liveManagers() {
  static Utils::Vector<CacheManager*> managers;
  return managers;
}

// Most levels first, then fewest wanted, then the higher address: a
// strict order, so no two caches compare equal.
bool sortsBefore(const TextureCacheState* a, const TextureCacheState* b) {
  const World::CacheTexture* x = a->cache();
  const World::CacheTexture* y = b->cache();
  // Caches with (loaded, wanted) levels of (5, 3), (5, 7) and (4, 1) sort in that order. These
  // values are the tree key, so a cache has to leave the tree before they change.
  if (x->loadedLevels() != y->loadedLevels()) return x->loadedLevels() > y->loadedLevels();
  if (x->wantedLevels() != y->wantedLevels()) return x->wantedLevels() < y->wantedLevels();
  return (uintptr_t)x > (uintptr_t)y;
}

// Positive when the searched cache sorts after the tree's.
int compareTextures(const void* treeKey, const void* searchKey) {
  const TextureCacheState* inTree = *static_cast<TextureCacheState* const*>(treeKey);
  const TextureCacheState* searched = *static_cast<TextureCacheState* const*>(searchKey);
  if (inTree == searched) return 0;
  return sortsBefore(inTree, searched) ? 1 : -1;
}

TextureCacheState* ownerOf(Utils::WTreeNodeBase* link) {
  // The cast works only while link is the first member of TreeNode.
  return link ? reinterpret_cast<TextureCacheState::TreeNode*>(link)->owner : nullptr;
}

// The head test covers a cache that is the list's only entry, whose own links need not show that
// it is listed.
bool inList(const DList& list, const CacheObject* cache) { return cache->isLinked() || list.head() == cache; }

// The background quad's corner.
struct Corner {
  float x, y, z;
};

}  // namespace

// ---- life --------------------------------------------------------------------------

CacheManager::CacheManager(Draw::Renderer* renderer)
    : m_lru(false),
      m_textures(nullptr),
      m_renderer(Utils::retainObject(renderer)),
      m_frameNumber(0),
      m_detailFactor(0),
      m_shuttingDown(false),
      m_background(nullptr),
      m_fogMode(INITIAL_FOG_MODE),
      m_texturesTouched(0),
      m_memoryLimit(DEFAULT_MEMORY_LIMIT),
      m_views{nullptr, nullptr},
      m_viewTop(-1),
      m_viewOverflow(0),
      m_changes(0),
      m_flags(0) {
  // Live first: the default caches check their manager. Its maker tells a
  // refusal here by the refusal count and drops the manager.
  (void)liveManagers().append(this);
  buildDefaults();
}

CacheManager::~CacheManager() {
  while (m_viewTop >= 0 || m_viewOverflow) popView();
  // Each object may take others with it (a cluster its member geoms'
  // holders), so the head is read again every time.
  while (CacheObject* head = leastRecentlyUsed()) removeObject(head);
  // Set only once the list is empty: until here dying lights and geoms still take themselves out
  // of the maps, so no entry is left pointing at a deleted cache. From here on detachGeomHolders
  // does nothing, which keeps the walk over m_geoms below undisturbed.
  m_shuttingDown = true;
  m_defaultTexture.release();
  m_defaultShader.release();
  Utils::releaseObject(m_background);
  m_background = nullptr;
  // Gives back the map's count on each holder; one that is still counted elsewhere lives on. The
  // map doesn't own its values, so this must come before the clear.
  for (CacheRecordMapBase::Node* n = m_geoms.first(); n; n = m_geoms.next(n))
    CacheRecordMap<GeomHolder>::valueOf(n)->release();
  m_geoms.clear();
  m_shaders.clear();
  m_lights.clear();
  // Caches that outlive the manager no longer reach it.
  u32 at = 0;
  // Comes after the caches above are gone, because their destructors look this manager up through
  // live.
  if (liveManagers().find(this, &at)) liveManagers().removeAt(at);
  Utils::releaseObject(m_renderer);
}

void CacheManager::buildDefaults() {
  // Without a renderer there are no defaults, and the default getters return null.
  if (!m_renderer) return;
  Draw::Texture* white = Utils::retainObject(m_renderer->createTexture(1, Image::getFormat(4), 0));
  if (white) {
    paintDefaultTextureOn(white);
    m_defaultTexture.assign(new (std::nothrow) CacheTexture(white, false, this, nullptr, 1, 1));
    Utils::releaseObject(white);
  }
  m_background = Utils::retainObject(m_renderer->createDynamicModelOfKind(3, 1));
  m_defaultShader.assign(new (std::nothrow) CacheShader(ZytOIDRef<>(), ZytOIDRef<>(), ZytOIDRef<>(), this, false, true));
}

void CacheManager::paintDefaultTextureOn(Draw::Texture* texture) {
  Image::Pixmap* level = texture->lockLevel(0);
  if (!level) return;
  // The commit below runs even when the level has no pixels, so a successful lock is always paired
  // with one.
  if (level->hasPixels()) level->format()->setPixel(0, 0, 0xFFFFFFFFu, level);
  texture->commitLevel(0);
}

CacheManager* CacheManager::current() {
  const Utils::Vector<CacheManager*>& managers = liveManagers();
  return managers.count() ? managers[managers.count() - 1] : nullptr;
}

CacheManager* CacheManager::live(World::CacheManager* manager) {
  const Utils::Vector<CacheManager*>& managers = liveManagers();
  // The pointer is only compared, not followed, so it may belong to a manager that was destroyed.
  for (u32 i = 0; i < managers.count(); ++i)
    if (managers[i] == manager) return managers[i];
  return nullptr;
}

CacheShader* CacheManager::defaultShaderCache() const { return static_cast<CacheShader*>(m_defaultShader.get()); }

World::CacheTexture* CacheManager::defaultTextureCache() const { return m_defaultTexture.get(); }

// ---- the list ------------------------------------------------------------------------

void CacheManager::addObject(CacheObject* cache) {
  if (cache) m_lru.pushBack(cache);
}

void CacheManager::removeObject(CacheObject* cache) {
  if (!cache) return;
  // The cache has to leave the list before the delete, or its neighbours would keep links to freed
  // memory.
  if (inList(m_lru, cache)) m_lru.unlink(cache);
  delete cache;
}

// This is the global allocator's total for the tag, so it isn't limited to what this manager's own
// caches hold.
u32 CacheManager::getAllocatedMemory() const { return Utils::Allocator::global()->bytesInUseForTag(RENDER_TAG); }

// Clamps to the range 0 to 1: 1.5 becomes 1, 0.25 stays and -2 becomes 0.
void CacheManager::setDetailFactor(float value) {
  // NaN counts as 0.
  m_detailFactor = value > 1.0f ? 1.0f : value >= 0.0f ? value : 0.0f;
}

// ---- frames ------------------------------------------------------------------------

void CacheManager::trim() {
  // Evicts from the least recently used end until the total fits or the list is empty. A limit of
  // 0 turns eviction off.
  while (m_memoryLimit != 0 && getAllocatedMemory() > m_memoryLimit && !m_lru.isEmpty())
    leastRecentlyUsed()->release();
  updateTextures();
  Draw::Texture* white = m_defaultTexture.isNull() ? nullptr : m_defaultTexture->driverTexture();
  // The default texture has no texture effect to reload from, so when its level is gone it is
  // requested and painted again here.
  if (white && white->getLevelCount() == 0 && white->requestLevels(1) == 0) paintDefaultTextureOn(white);
  // Stepped last: updateTextures treats a texture as in use when its touched frame equals the
  // current number, and an earlier step would make each one look untouched.
  ++m_frameNumber;
}

bool CacheManager::refreshLevelCount(TextureCacheState* texture) {
  World::CacheTexture* cache = texture->cache();
  Draw::Texture* driver = cache->driverTexture();
  u32 levels = driver ? driver->getLevelCount() : cache->loadedLevels();
  // Levels whose load found no memory are asked for again.
  if (levels > cache->levelsLostFrom()) levels = cache->levelsLostFrom();
  if (levels == cache->loadedLevels()) return false;
  // The loaded level count is part of the sort key. Changing it in place would leave the texture
  // where the comparison no longer finds it, so it is taken out, changed and put back.
  removeTexture(texture);
  texture->setLoadedLevels(levels);
  insertTexture(texture);
  return true;
}

bool CacheManager::passTexture(TextureCacheState* texture, bool mayStart) {
  const u32 touched = texture->lastTouchedFrame();
  // A value of ~0u marks a texture that was never touched. The unsigned difference survives a wrap
  // of the frame counter: touched at 0xFFFFFFFE and now at 3 gives 5.
  const bool idle = touched != ~0u && m_frameNumber - touched > IDLE_TEXTURE_FRAMES;
  if (idle && texture->priorityRaised()) {
    texture->lowerPriority();
  } else if (touched == m_frameNumber && mayStart && texture->prefetch() != 0) {
    // A non-zero prefetch uses up the start for this pass; the caller hands the false on, so no
    // later texture in the tree starts one before the next trim.
    return false;
  }
  return mayStart;
}

void CacheManager::updateTextures() {
  bool mayStart = true;
  TextureCacheState* kept = nullptr;
  TextureCacheState* texture = firstTexture();
  while (texture) {
    if (refreshLevelCount(texture)) {
      // The changed texture has moved, so the walk resumes after the last one that kept its place.
      // With A, B, C in order and A kept, a B that moves behind C gives C next and then B; a B
      // that moves ahead of A is not passed until the next trim.
      texture = kept ? nextTexture(kept) : firstTexture();
      continue;
    }
    mayStart = passTexture(texture, mayStart);
    kept = texture;
    texture = nextTexture(texture);
  }
}

// ---- the texture tree ----------------------------------------------------------------

void CacheManager::insertTexture(TextureCacheState* texture) {
  if (!texture || texture->inTree) return;
  texture->inTree = Utils::wbTreeInsert(&texture->node.link, &m_textures, &compareTextures);
}

void CacheManager::removeTexture(TextureCacheState* texture) {
  if (!texture || !texture->inTree) return;
  // Removal is given the comparison too, so the key must still be the one the node was inserted
  // with.
  Utils::wbTreeRemoveNode(&m_textures, &texture->node.link, &compareTextures);
  texture->inTree = false;
}

TextureCacheState* CacheManager::firstTexture() const {
  // A local copy of the root is passed by address, which keeps this method const.
  Utils::WTreeNodeBase* root = m_textures;
  return ownerOf(Utils::wbTreeFirst(&root));
}

TextureCacheState* CacheManager::nextTexture(const TextureCacheState* texture) const {
  return texture ? ownerOf(Utils::wbTreeNext(&texture->node.link, m_textures, &compareTextures)) : nullptr;
}

CacheRef<World::CacheTexture> CacheManager::getTextureCache(const ZytOIDRefBase& texture, u32 channel) {
  StorablePtr hold;
  // A null reference, a failed load or an object of another type falls back to the default
  // texture, so drawing has something to bind while the defaults exist.
  if (texture.isNull() || ZY_FAILED(texture.deref(hold)) || !ZytTextureEffect::isTextureEffect(hold.get()))
    return m_defaultTexture;
  return getTextureCache(static_cast<ZytTextureEffect*>(hold.get()), channel);
}

CacheRef<World::CacheTexture> CacheManager::getTextureCache(ZytTextureEffect* texture, u32 channel) {
  if (!texture) return m_defaultTexture;
  World::CacheTexture* attached = texture->cache();
  // A cache of another manager is not drawn with this renderer.
  if (attached && attached->manager() == this) return CacheRef<World::CacheTexture>(attached);
  CacheRef<World::CacheTexture> made = texture->createDriverTexture(this, channel);
  if (made.isNull()) return m_defaultTexture;
  // Only a cache that has texture state enters the tree and takes part in updateTextures.
  if (TextureCacheState* state = TextureCacheState::of(made.get())) insertTexture(state);
  return made;
}

// ---- geoms ---------------------------------------------------------------------------

GeomHolder* CacheManager::findGeomHolder(const ZytOIDRefBase& geom) const {
  return geom.isNull() ? nullptr : m_geoms.find(geom);
}

World::GeomHolder* CacheManager::getGeomHolder(const ZytOIDRefBase& geom) {
  if (geom.isNull()) return nullptr;
  if (GeomHolder* holder = m_geoms.find(geom)) return holder;
  GeomHolder* holder = new (std::nothrow) GeomHolder(this, geom);
  if (!holder) return nullptr;
  // This count belongs to the map. If the map has no memory for a node, the release below drops it
  // and deletes the holder; on success the caller gets a pointer without a count of its own.
  holder->addRef();
  if (!m_geoms.set(geom, holder)) {
    holder->release();
    return nullptr;
  }
  return holder;
}

void CacheManager::setGeomCache(const ZytOIDRefBase& geom, CacheGeom* cache) {
  if (GeomHolder* holder = static_cast<GeomHolder*>(getGeomHolder(geom))) holder->setCache(cache);
}

CacheGeom* CacheManager::findGeomCache(const ZytOIDRefBase& geom) {
  const GeomHolder* holder = findGeomHolder(geom);
  // The requested mark is filtered out here, whereas hasGeomEntry counts it, so a geom waiting for
  // its load has an entry but no cache.
  return holder && isRealCache(holder->cache()) ? holder->cache() : nullptr;
}

bool CacheManager::hasGeomEntry(const ZytOIDRefBase& geom) const {
  const GeomHolder* holder = findGeomHolder(geom);
  return holder && holder->cache();
}

void CacheManager::unlinkGeomCache(const ZytOIDRefBase& geom) {
  if (GeomHolder* holder = findGeomHolder(geom)) holder->setCache(nullptr);
}

CacheGeom* CacheManager::getGeomCache(const ZytOIDRefBase& geom) {
  if (geom.isNull()) return nullptr;
  if (CacheGeom* cache = findGeomCache(geom)) {
    (void)settleGeomDependents(geom);  // owed ones stay owed
    return cache;
  }
  StorablePtr hold;
  if (ZY_FAILED(geom.deref(hold)) || !ZytGeom::isGeom(hold.get())) return nullptr;
  ZytGeom* g = static_cast<ZytGeom*>(hold.get());
  CacheGeom* cache = g->createCache(this);
  if (!cache) return nullptr;
  setGeomCache(geom, cache);
  // setGeomCache has just made the holder if there was none, so it can be looked up now to store
  // the owed flag. It is null when memory ran out, which noteGeomDependents accepts.
  noteGeomDependents(findGeomHolder(geom), g);
  addObject(cache);
  return cache;
}

void CacheManager::detachGeomHolders(CacheObject* cache) {
  if (m_shuttingDown || !cache) return;
  // The holder of the cache's own geom first; the walk finds one that
  // holds it under another geom.
  const CacheGeom* geomCache = dynamic_cast<const CacheGeom*>(cache);
  CacheRecordMapBase::Node* node = geomCache ? m_geoms.findNode(geomCache->geom()) : nullptr;
  if (!node || CacheRecordMap<GeomHolder>::valueOf(node)->cache() != cache) {
    node = nullptr;
    for (CacheRecordMapBase::Node* n = m_geoms.first(); n && !node; n = m_geoms.next(n))
      if (CacheRecordMap<GeomHolder>::valueOf(n)->cache() == cache) node = n;
  }
  if (!node) return;
  GeomHolder* holder = CacheRecordMap<GeomHolder>::valueOf(node);
  holder->clearCache();
  // A count of 1 means only the map still refers to the holder, so it is dropped. With other users
  // it stays, empty, and their next draw can request the geom again.
  if (holder->refCount() != 1) return;
  // The dying cache must not tell a holder that is gone.
  if (geomCache && geomCache->holder() == holder) const_cast<CacheGeom*>(geomCache)->setHolder(nullptr);
  // The node goes first, since the release deletes the holder it points at.
  m_geoms.removeNode(node);
  holder->release();
}

bool CacheManager::recordGeomDependents(ZytGeom* geom) {
  if (!geom) return true;
  Utils::Vector<ZytOIDRef<>> references;
  // A walk refused memory anywhere (a surface or texture not loaded) may
  // have skipped what it could not reach: not whole, so nothing short is
  // pinned and the holder asks again.
  const u32 refused = Utils::Allocator::refusedRequests();
  const bool whole = geom->collectReferences(references) && !Utils::refusedSince(refused);
  ZytWorld* world = ZytWorld::instance();
  World::ZytCurrentLoad* load = world->currentLoad();
  // Only a clump load keeps the list: elsewhere a short one costs nothing.
  if (!load || load->clumpDestination().isNull()) return true;
  // An empty list counts as recorded. An incomplete walk is not added even in part; it raises out
  // of memory and answers false, which noteGeomDependents turns into the owed flag.
  if (whole && (!references.count() || world->addDependent(references))) return true;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return false;
}

bool CacheManager::noteGeomDependents(GeomHolder* holder, ZytGeom* geom) {
  const bool recorded = recordGeomDependents(geom);
  if (holder) holder->setDependentsOwed(!recorded);
  return recorded;
}

bool CacheManager::settleGeomDependents(const ZytOIDRefBase& geom) {
  GeomHolder* holder = findGeomHolder(geom);
  if (!holder || !holder->dependentsOwed()) return true;
  StorablePtr hold;
  // A geom that can't be reached now leaves the owed flag set, so the next use tries again.
  if (ZY_FAILED(geom.deref(hold)) || !ZytGeom::isGeom(hold.get())) return false;
  return noteGeomDependents(holder, static_cast<ZytGeom*>(hold.get()));
}

// ---- lights --------------------------------------------------------------------------

World::CacheLight* CacheManager::getLightCache(const ZytOIDRefBase& lightBody) {
  if (lightBody.isNull()) return nullptr;
  if (CacheLight* known = m_lights.find(lightBody)) {
    known->update();
    return known;
  }
  StorablePtr hold;
  if (ZY_FAILED(lightBody.deref(hold)) || !ZytBody::isBody(hold.get())) return nullptr;
  CacheLight* made = new (std::nothrow) CacheLight(static_cast<ZytBody*>(hold.get()), this);
  if (made && !m_lights.set(lightBody, made)) {
    // The constructor has already put the light in the manager's list, so it must go through
    // removeObject, which unlinks it before the delete.
    removeObject(made);
    return nullptr;
  }
  return made;
}

void CacheManager::forgetLightCache(const ZytOIDRefBase& lightBody, CacheLight* cache) {
  CacheRecordMapBase::Node* node = m_lights.findNode(lightBody);
  // Comparing the value keeps a dying cache from removing the entry of another one made for the
  // same body.
  if (node && node->value == cache) m_lights.removeNode(node);
}

// ---- shaders -------------------------------------------------------------------------

CacheShader* CacheManager::createShaderForSurface(const ZytOIDRefBase& surface) {
  StorablePtr hold;
  const ZytSurface* s =
      surface.isNull() || ZY_FAILED(surface.deref(hold)) ? nullptr : dynamic_cast<ZytSurface*>(hold.get());
  // Both results carry a null surface reference and are not registered here; only the diffuse map
  // and the additive flag come from the surface.
  if (!s) return new (std::nothrow) CacheShader(ZytOIDRef<>(), ZytOIDRef<>(), ZytOIDRef<>(), this, false, false);
  return new (std::nothrow) CacheShader(ZytOIDRef<>(), s->diffuseMap(), ZytOIDRef<>(), this,
                                        (s->flags() & ZytSurface::AdditiveBlend) != 0, false);
}

void CacheManager::registerShaderCache(CacheShader* cache, const ZytOIDRefBase& surface) {
  if (!surface.isNull()) m_shaders.set(surface, cache);
}

World::CacheShader* CacheManager::lookupShaderCache(const ZytOIDRefBase& surface) {
  return surface.isNull() ? nullptr : m_shaders.find(surface);
}

void CacheManager::removeShaderCache(const ZytOIDRefBase& surface) {
  if (CacheRecordMapBase::Node* node = surface.isNull() ? nullptr : m_shaders.findNode(surface))
    m_shaders.removeNode(node);
}

void CacheManager::removeShaderCache(CacheShader* cache) {
  // A cache is registered under its own surface only.
  CacheRecordMapBase::Node* node = cache ? m_shaders.findNode(cache->surface()) : nullptr;
  // If another cache has since been registered for the surface, its entry stays.
  if (node && node->value == static_cast<World::CacheShader*>(cache)) m_shaders.removeNode(node);
}

// ---- views ---------------------------------------------------------------------------

void CacheManager::pushView() {
  // Two slots: a third view is refused and counted, so that its pop
  // leaves the views below alone.
  CacheView* view = m_viewTop + 1 < (s32)MAX_VIEWS && !m_viewOverflow ? new (std::nothrow) CacheView() : nullptr;
  // A failed allocation is counted like a view too many, so pushes and pops stay paired either
  // way.
  if (!view) {
    ++m_viewOverflow;
    return;
  }
  view->cameraPosition = m_renderer ? m_renderer->getCameraPosition() : Vec3f{0, 0, 0};
  m_views[++m_viewTop] = view;
}

void CacheManager::popView() {
  if (m_viewOverflow) {
    --m_viewOverflow;
    return;
  }
  if (m_viewTop < 0) return;
  delete m_views[m_viewTop];
  m_views[m_viewTop--] = nullptr;
}

// While refused views are open there is no current view, so drawing meant for them is dropped
// instead of landing in the view below. After three pushes this is null; one pop brings the second
// view back.
CacheView* CacheManager::currentView() { return m_viewTop >= 0 && !m_viewOverflow ? m_views[m_viewTop] : nullptr; }

float CacheManager::getViewLodScale() {
  CacheView* view = currentView();
  if (!view) return 0;
  // Half the window's width over the near distance: a window from -0.1 to 0.1 at 0.1 gives 0.2 /
  // 0.2 = 1.
  view->lodScale = std::fabs(view->x1 - view->x0) / (2.0f * view->frontClip);
  return view->lodScale;
}

bool CacheManager::renderCell(CacheCellEntry* entry) {
  CacheView* view = currentView();
  // False leaves the entry with the caller. True means it was taken over, either queued in the
  // view or merged and deleted, so the caller must not touch it again.
  if (!view || !entry || !ZytWorld::instance()->isCellActive(entry->cell)) return false;
  CacheCellEntry* queued = view->find(entry->cell);
  if (!queued) {
    view->cells.pushBack(entry);
    return true;
  }
  // A cell reached a second time is not queued twice; its window grows to take in the new one.
  ZytRect::extend(queued->window, entry->window);
  delete entry;
  return true;
}

void CacheManager::applyEnvironment(const ZytOIDRefBase& environment, const ZytOIDRefBase& cell) {
  CacheView* view = currentView();
  if (!view || !m_renderer) return;
  StorablePtr hold;
  const ZytEnvironment* env = environment.isNull() || ZY_FAILED(environment.deref(hold))
                                  ? nullptr
                                  : dynamic_cast<ZytEnvironment*>(hold.get());
  if (!env) {
    m_fogMode &= ~(u32)FOG_ON;
    m_renderer->setFogColour(Vec3f{0.6f, 0.6f, 0.6f});
    // Only the first environment applied to a view decides about the background, because the
    // pending flag is cleared at each way out. Later ones change just the fog settings.
    if (view->environmentPending) view->backgroundNeeded = 1;
    view->environmentPending = 0;
    return;
  }
  m_renderer->setFogColour(env->sceneAmbient());
  if (view->environmentPending) {
    if (!env->skyBox().isNull()) {
      m_fogMode &= ~(u32)FOG_ON;
      view->backgroundNeeded = 0;
      drawSkyBox(view, env, cell);
    } else {
      view->backgroundNeeded = 1;
    }
  }
  if (env->flags() & ZytEnvironment::FOGGING) {
    m_fogMode |= FOG_ON;
    m_renderer->setFogMode(m_fogMode);
    m_renderer->setFogEnd(env->fogEnd());
    m_renderer->setFogStart(env->fogStart());
    u32 packed;
    // Copies the colour's bytes unchanged into one word, without reading the object through a
    // pointer of another type.
    std::memcpy(&packed, &env->fogColor(), sizeof(packed));
    m_renderer->setClearColour(packed);
    // Drawn after the fog settings are sent, so they apply to it. Without fogging nothing is drawn
    // here and the flag is left as it is on the view.
    if (view->backgroundNeeded) drawBackground(view);
  } else {
    m_fogMode &= ~(u32)FOG_ON;
  }
  view->environmentPending = 0;
}

void CacheManager::drawSkyBox(CacheView* view, const ZytEnvironment* environment, const ZytOIDRefBase& cell) {
  StorablePtr moverHold;
  ZytMover* sky = ZytMover::load(environment->skyBox(), moverHold);
  if (!sky) return;
  // The sky box is drawn around the eye: its own narrow projection, the
  // camera without its translation.
  const float window[4] = {-0.075f, -0.075f, 0.075f, 0.075f};
  // Keeps the view's horizontal opening for the smaller window: with frontClip 0.2 and x1 0.15 the
  // near distance is 0.1, and 0.075 / 0.1 equals 0.15 / 0.2. An x1 of 0 would divide by zero, so
  // frontClip is used as it is.
  const float nearDistance = view->x1 != 0.0f ? view->frontClip * 0.075f / view->x1 : view->frontClip;
  m_renderer->setPerspective(window, nearDistance, 1.0f);
  Matrix4 camera;
  if (ZY_FAILED(m_renderer->getMatrix(2, camera))) Matrix4::setIdentity(camera);
  camera.m[3][0] = camera.m[3][1] = camera.m[3][2] = 0.0f;
  // Each push is remembered, because popping one that failed would take a matrix that belongs to
  // the caller.
  const bool cameraPushed = ZY_SUCCEEDED(m_renderer->pushLoadMatrix(2, camera));
  const bool modelPushed = ZY_SUCCEEDED(m_renderer->pushLoadMatrix(0, sky->getLocalMatrix()));
  view->lit = (environment->flags() & ZytEnvironment::SKY_LIGHTING) ? 1 : 0;
  for (u32 i = 0; i < sky->getBodyCount(); ++i) {
    StorablePtr bodyHold;
    const ZytOIDRef<>& body = sky->getBody(i);
    if (body.isNull() || ZY_FAILED(body.deref(bodyHold)) || !ZytBody::isBody(bodyHold.get())) continue;
    // A sky body without a cache is only requested here and appears on a later draw.
    touchBody(static_cast<ZytBody*>(bodyHold.get()), cell);
  }
  view->lit = 1;
  if (modelPushed) m_renderer->popMatrix(0);
  if (cameraPushed) m_renderer->popMatrix(2);
  // The narrow projection replaced the view's own, so that is set again before the cells are
  // drawn.
  const float own[4] = {view->x0, view->y0, view->x1, view->y1};
  m_renderer->setPerspective(own, view->frontClip, view->farClip);
}

void CacheManager::drawBackground(CacheView* view) {
  if (!m_background) return;
  Matrix4 camera;
  if (ZY_FAILED(m_renderer->getMatrix(2, camera))) Matrix4::setIdentity(camera);
  // The camera matrix becomes the model matrix, so the corners can be given relative to the eye.
  const bool pushed = ZY_SUCCEEDED(m_renderer->pushLoadMatrix(0, camera));
  const float f = view->farClip - 0.01f;
  // The corners are the near window scaled out to depth f, just inside the far plane so that they
  // aren't clipped. With frontClip 1 and farClip 100.01, f and k are 100, and a window edge at 0.5
  // lands at 50.
  const float k = f / view->frontClip;
  const Corner corners[4] = {
      {k * view->x0, k * view->y0, f}, {k * view->x0, k * view->y1, f},
      {k * view->x1, k * view->y1, f}, {k * view->x1, k * view->y0, f}};
  m_background->clear();
  m_background->addVertices(corners, 4);
  CacheShader* shader = defaultShaderCache();
  m_renderer->drawPrimitives(m_background->asRenderable(), shader ? shader->shader() : nullptr, nullptr, nullptr, 0);
  if (pushed) m_renderer->popMatrix(0);
}

void CacheManager::touchBody(ZytBody* body, const ZytOIDRefBase& cell) {
  if (!body) return;
  CacheBody* cache = body->cache();
  // The pending mark is no real cache and must not be rendered; it means a request has already
  // been made for this body.
  if (cache == ZytBody::pendingCache()) return;
  if (cache) {
    cache->render(false);
    return;
  }
  // Marked before the request, so further draws don't ask again; only a refusal for lack of memory
  // takes the mark back.
  body->setCache(ZytBody::pendingCache());
  // Without memory for the load, asked for again on a later draw.
  if (!Residency::requestForCell(cell, body->record(), 1, (uintptr_t)this, false)) body->setCache(nullptr);
}
