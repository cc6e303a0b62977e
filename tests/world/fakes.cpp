/*
 * Implements test doubles for the world's cache, loading, animation and sound interfaces,
 * recording what the world asks of them so that tests can read it back. install() writes the free
 * functions below into the World::Services table, and world code then reaches the seeds, loads,
 * load task and registries through that table. These share function-local statics, chiefly
 * residency(), which lists seeds and loads without counting them, while lifetime follows the
 * reference counts. uninstall() puts the table back and then empties that state, and install()
 * runs it first. Cache managers and playbacks are made by the test itself and are not in the
 * table.
 */
#include "fakes.h"

#include "world/world.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <type_traits>

#include "hw/hostmem.h"
#include "image/format.h"
#include "image/pixmap.h"

namespace WorldFake {

// ---- cache manager ------------------------------------------------------

CacheManager::CacheManager(Draw::Renderer* renderer) : m_renderer(renderer), m_views{}, m_depth(0) {
  Utils::retainObject(m_renderer);
}

// Views go first and the renderer's reference last. The second loop ends because removeObject()
// unlinks the head before deleting it. Each holder loses the one reference getGeomHolder() took
// for the map, so a holder that someone else also counts outlives the manager.
CacheManager::~CacheManager() {
  while (m_depth) popView();
  while (DListRec* rec = m_lru.head()) removeObject(static_cast<CacheObject*>(rec));
  for (auto& h : m_holders) h.second->release();
  Utils::releaseObject(m_renderer);
}

// At most two views are open. A push at depth 2 does nothing, so the pop meant to match it would
// close the second view instead.
void CacheManager::pushView() {
  if (m_depth == 2) return;
  m_views[m_depth++] = new CacheView();
}

void CacheManager::popView() {
  if (!m_depth) return;
  delete m_views[--m_depth];
  m_views[m_depth] = nullptr;
}

// Window width over twice the front clip distance: x0 = -1, x1 = 1 and frontClip = 0.5 give 2 / 1
// = 2. The result is also stored in the view, and without an open view it is 0.
float CacheManager::getViewLodScale() {
  CacheView* view = currentView();
  if (!view) return 0;
  view->lodScale = std::fabs(view->x1 - view->x0) / (2.0f * view->frontClip);
  return view->lodScale;
}

// The return value tells who has the entry afterwards. On false it is untouched and still the
// caller's; on true the caller must not use it again, since it was either linked into the view or
// deleted.
bool CacheManager::renderCell(CacheCellEntry* entry) {
  CacheView* view = currentView();
  if (!view || !entry || !activeCells.count(entry->cell.record())) return false;
  CacheCellEntry* queued = view->find(entry->cell);
  if (!queued) {
    view->cells.pushBack(entry);
    return true;
  }
  // The cell is already queued, for example seen through a second portal, so the queued record's
  // window grows to take in the new one and the new record is dropped. A cell thus has one record
  // per view.
  ZytRect::extend(queued->window, entry->window);
  delete entry;
  return true;
}

void CacheManager::applyEnvironment(const ZytOIDRefBase& environment, const ZytOIDRefBase& cell) {
  environments.emplace_back(environment.record(), cell.record());
}

// A record alone in a list links to itself: membership is asked of the
// list.
void CacheManager::addObject(CacheObject* cache) {
  // Adding an object that is already listed moves it to the tail, which makes it the most recently
  // used.
  if (m_lru.contains(cache)) m_lru.unlink(cache);
  m_lru.pushBack(cache);
}

// Deletes the object as well as unlinking it, so the caller's pointer is dead afterwards. An
// object that was not in the list is deleted too.
void CacheManager::removeObject(CacheObject* cache) {
  if (m_lru.contains(cache)) m_lru.unlink(cache);
  delete cache;
}

std::vector<CacheObject*> CacheManager::lru() const {
  std::vector<CacheObject*> out;
  DListRec* head = m_lru.head();
  // The list is circular, so the walk ends when next comes back to the head. With a single record
  // next is the head at once, and the loop runs once.
  for (DListRec* rec = head; rec; rec = rec->next == head ? nullptr : rec->next)
    out.push_back(static_cast<CacheObject*>(rec));
  return out;
}

CacheGeom* CacheManager::findGeomCache(const ZytOIDRefBase& geom) {
  auto it = geomCaches.find(geom.record());
  return it == geomCaches.end() ? nullptr : it->second;
}

// Creates nothing: a geom that the test did not put in geomCaches gives null here too.
CacheGeom* CacheManager::getGeomCache(const ZytOIDRefBase& geom) { return findGeomCache(geom); }

World::GeomHolder* CacheManager::getGeomHolder(const ZytOIDRefBase& geom) {
  if (geom.isNull()) return nullptr;
  // A reference into the map, so the assignment below fills the slot that operator[] has just
  // made. Later calls for the same geom find that holder again.
  World::GeomHolder*& holder = m_holders[geom.record()];
  if (!holder) {
    holder = new GeomHolder();
    // This reference belongs to the map and is dropped in the destructor. None is added for the
    // caller, who must call addRef() to keep the holder longer than the manager.
    holder->addRef();
  }
  return holder;
}

void CacheManager::detachGeomHolders(CacheObject* cache) {
  for (auto& h : m_holders) {
    GeomHolder* holder = static_cast<GeomHolder*>(h.second);
    // Compares raw addresses, with no base class adjustment. It matches only if the CacheObject
    // part starts at the same address as the CacheGeom.
    if (holder->cache && static_cast<void*>(holder->cache) == static_cast<void*>(cache)) holder->cache = nullptr;
  }
}

World::CacheLight* CacheManager::getLightCache(const ZytOIDRefBase&) { return nullptr; }

World::CacheShader* CacheManager::lookupShaderCache(const ZytOIDRefBase& surface) {
  auto it = shaderCaches.find(surface.record());
  return it == shaderCaches.end() ? nullptr : it->second;
}

// Forgets the map entry only; the shader cache itself is not deleted and stays with whoever made
// it.
void CacheManager::removeShaderCache(const ZytOIDRefBase& surface) { shaderCaches.erase(surface.record()); }

// ---- geom holders, mesh elements, texture and shader caches -------------

u32& GeomHolder::deleted() {
  // One count for the whole process, which uninstall() does not reset. A test should compare it
  // with a value read beforehand.
  static u32 n = 0;
  return n;
}

// The count starts at 0, so a new holder needs an addRef() before its first release(); otherwise
// the unsigned count wraps and the holder is not deleted.
void GeomHolder::release() {
  if (--count == 0) {
    ++deleted();
    delete this;
  }
}

void GeomHolder::cacheDestroyed(CacheGeom* dying) {
  destroyed.push_back(dying);
  // Every report is recorded, but the pointer is cleared only for the current cache, so a late
  // report about an older one leaves its replacement in place.
  if (cache == dying) cache = nullptr;
}

// The blend is noted before the cache is checked, so refused draws appear in blends as well.
// Without a cache the call returns false and counts a request if one was wanted; drawnFor lists
// just the calls that returned true.
bool GeomHolder::render(CacheObject* bodyCache, u32, void* blend, bool request) {
  blends.push_back(blend ? *static_cast<const float*>(blend) : -1.0f);
  if (!cache) {
    if (request) ++requests;
    return false;
  }
  drawnFor.push_back(bodyCache);
  return true;
}

MeshElement::MeshElement(Draw::VertexArray* vertices, World::CacheManager* manager, const ZytOIDRefBase& surface)
    : surface(surface), vertices(Utils::retainObject(vertices)), m_model(nullptr) {
  // Without a manager, a renderer or vertices there is no model, and addTriangle() then returns
  // false.
  Draw::Renderer* r = manager ? manager->renderer() : nullptr;
  // Kind 2: triangles.
  if (r && vertices) m_model = Utils::retainObject(r->createModel(vertices, 2, 0));
}

MeshElement::~MeshElement() {
  Utils::releaseObject(m_model);
  Utils::releaseObject(vertices);
}

bool MeshElement::addTriangle(u16 a, u16 b, u16 c) {
  if (!m_model || m_model->add(a, b, c) < 0) return false;
  // Only triangles the model accepted are recorded. The vector grows in host memory, so the test's
  // own bookkeeping does not count against the engine heap.
  hostmem::Scope host;
  triangles.insert(triangles.end(), {a, b, c});
  return true;
}

TextureCache::TextureCache(World::CacheManager* manager, Draw::Texture* driver, u32 loaded, u32 wanted,
                           ZytTextureEffect* effect, bool hasAlpha)
    : World::CacheTexture(manager), hasAlpha(hasAlpha) {
  m_driver = Utils::retainObject(driver);
  m_loadedLevels = loaded;
  m_wantedLevels = wanted;
  attachTo(effect);
}

CameraTextureCache::CameraTextureCache(World::CacheManager* manager, Draw::Texture* driver,
                                       ZytTextureEffect* effect, Draw::Buffer* buffer)
    : World::CacheCameraTexture(manager), buffer(Utils::retainObject(buffer)) {
  m_driver = Utils::retainObject(driver);
  m_loadedLevels = 1;
  m_wantedLevels = 1;
  attachTo(effect);
}

CameraTextureCache::~CameraTextureCache() {
  Utils::releaseObject(m_driver);
  Utils::releaseObject(buffer);
}

void CameraTextureCache::render() {
  // Counted before the picture is checked, so a call that finds nothing to paint still moves the
  // colour on. The colour is opaque and follows the count: render 1 paints 0xFF010203, render 2
  // paints 0xFF020406.
  ++renders;
  Image::Pixmap* picture = m_driver ? m_driver->lockTopLevel() : nullptr;
  if (!picture || !picture->hasPixels()) return;
  for (u32 y = 0; y < picture->height(); ++y)
    for (u32 x = 0; x < picture->width(); ++x)
      picture->format()->setPixel((int)x, (int)y, 0xFF000000u | renders * 0x010203u, picture);
}

TextureCache::~TextureCache() {
  Utils::releaseObject(m_driver);
  ++deleted();
}

u32& TextureCache::deleted() {
  static u32 n = 0;
  return n;
}

u32& ShaderCache::deleted() {
  static u32 n = 0;
  return n;
}

// ---- loads and seeds ----------------------------------------------------

Residency& residency() {
  static Residency r;
  return r;
}

void Seed::release() {
  // Cancelling only sets a flag, so a seed stays in the list until its last reference goes. It
  // must leave the list before the delete, or later searches would read freed memory.
  if (--count) return;
  auto& seeds = residency().seeds;
  seeds.erase(std::remove(seeds.begin(), seeds.end(), this), seeds.end());
  delete this;
}

LoadObject::LoadObject(u32 sequence, u32 priority, World::ZytActivePathSeed* owner, const ZytOIDRefBase& object,
                       uintptr_t managerOrWord, u32 flags)
    : sequence(sequence), owner(owner), object(object), managerOrWord(managerOrWord), m_priority(priority),
      m_flags(flags) {
  // The load keeps its seed alive with one reference, given back in the destructor.
  if (owner) owner->addRef();
}

LoadObject::~LoadObject() {
  if (owner) owner->release();
}

void LoadObject::release() {
  if (--count) return;
  auto& loads = residency().loads;
  // The slot is set to null, not erased, so the other loads keep their positions in creation
  // order. Code that walks this list must expect nulls.
  std::replace(loads.begin(), loads.end(), this, static_cast<LoadObject*>(nullptr));
  delete this;
}

void LoadTask::queue(World::ZytSimpleLoadObject* load) {
  if (!load) return;
  load->addRef();
  hostmem::Scope host;
  queued.push_back(load);
}

void LoadTask::clearQueue() {
  std::vector<World::ZytSimpleLoadObject*> waiting;
  // The queue is emptied before anything is released, so whatever a release sets off sees an empty
  // queue and cannot disturb this loop.
  waiting.swap(queued);
  for (World::ZytSimpleLoadObject* load : waiting) load->release();
}

namespace {

World::ZytActivePathSeed* createSeed(const ZytOIDRefBase& object, ZytWorldClient* owner) {
  Seed* seed = new (std::nothrow) Seed(residency().nextSeedId++, object, owner);
  if (!seed) return nullptr;
  // This reference is the caller's to release. The residency list takes none of its own.
  seed->addRef();
  hostmem::Scope host;
  residency().seeds.push_back(seed);
  return seed;
}

World::ZytActivePathSeed* findSeed(const ZytOIDRefBase& object) {
  for (Seed* s : residency().seeds)
    if (!s->cancelled && s->object == object) return s;
  return nullptr;
}

// A cancelled seed wants nothing more; its holders still release it.
void cancelWhere(bool (*match)(const Seed*, const void*), const void* key) {
  for (Seed* s : residency().seeds)
    if (match(s, key)) s->cancelled = true;
}

void cancelForObject(const ZytOIDRefBase& object) {
  cancelWhere([](const Seed* s, const void* k) { return s->object == *static_cast<const ZytOIDRefBase*>(k); },
              &object);
}

void cancelForOwner(ZytWorldClient* owner) {
  cancelWhere([](const Seed* s, const void* k) { return s->owner == k; }, owner);
}

u32 seedCount() {
  u32 n = 0;
  for (const Seed* s : residency().seeds)
    if (!s->cancelled) ++n;
  return n;
}

// Counts up before returning, so the first load sequence after a reset is 1.
u32 nextSequence() { return ++residency().sequence; }

World::ZytSimpleLoadObject* createLoad(u32 sequence, u32 priority, World::ZytActivePathSeed* owner,
                                        const ZytOIDRefBase& object, uintptr_t managerOrWord, u32 flags) {
  // Made on the engine heap as a load is; the record of it is the test's.
  LoadObject* load = new (std::nothrow) LoadObject(sequence, priority, owner, object, managerOrWord, flags);
  if (!load) return nullptr;
  load->addRef();
  hostmem::Scope host;
  residency().loads.push_back(load);
  return load;
}

void queueDependency(World::ZytSimpleLoadObject* load, const ZytOIDRefBase& reference) {
  LoadObject* parent = static_cast<LoadObject*>(load);
  // Noted even when the reference is null or no task exists; in those cases no child load is made.
  parent->dependencies.emplace_back(reference);
  if (reference.isNull() || !residency().task) return;
  // The child takes over the parent's sequence, current priority, seed and manager word, but its
  // flags start at 0.
  World::ZytSimpleLoadObject* child =
      createLoad(parent->sequence, parent->priority(), parent->owner, reference, parent->managerOrWord, 0);
  residency().task->queue(child);
  // Drops the reference createLoad() gave. The count goes 1, 2 when queued, then 1, which leaves
  // the task as the only holder.
  child->release();
}

World::ZytLoadTask* createLoadTask() {
  // One task is shared: later calls return the same object until uninstall() deletes it.
  if (!residency().task) residency().task = new LoadTask();
  return residency().task;
}

World::CacheTexture* createTextureCache(Draw::Texture* driver, bool hasAlpha, World::CacheManager* manager,
                                        ZytTextureEffect* effect, u32 loaded, u32 wanted) {
  return new TextureCache(manager, driver, loaded, wanted, effect, hasAlpha);
}

World::CacheCameraTexture* createCameraTextureCache(Draw::Texture* driver, World::CacheManager* manager,
                                                    ZytTextureEffect* effect, Draw::Buffer* buffer) {
  return new CameraTextureCache(manager, driver, effect, buffer);
}

World::MeshElement* createMeshElement(Draw::VertexArray* vertices, World::CacheManager* manager,
                                      const ZytOIDRefBase& surface) {
  return new (std::nothrow) MeshElement(vertices, manager, surface);
}

// Linear between the keys around t; before the first and after the last
// key, that key's value.
void sampleTrack(const ZytAnimationTrack* track, const Vec4f& basis, Vec4f& value, u32& keyIndex) {
  // Without a track or keys, value and keyIndex keep what they held. Keys must be in ascending
  // time order for the search below.
  const Track* t = reinterpret_cast<const Track*>(track);
  if (!t || t->keys.empty()) return;
  // The basis is {1, t, t squared, t cubed} as Playback::update() fills it, so y is the time.
  const float time = basis.y;
  u32 i = 0;
  while (i + 1 < t->keys.size() && t->keys[i + 1].first <= time) ++i;
  keyIndex = i;
  if (i + 1 >= t->keys.size() || time <= t->keys[i].first) {
    value = t->keys[i].second;
    return;
  }
  // Here the next key is later than time and this key earlier, so the divisor is above zero. With
  // keys at 0 and 2 and time 0.5, f is 0.25, a quarter of the way to the second value.
  const float f = (time - t->keys[i].first) / (t->keys[i + 1].first - t->keys[i].first);
  Vec4f::lerp(value, t->keys[i].second, t->keys[i + 1].second, f);
}

World::ZytSoundManager* soundManager() { return &sound(); }

// The record is the test's: host memory, neither counted nor refused.
void hear(const ZytOIDRefBase& microphone, const ZytOIDRefBase& s) {
  hostmem::Scope host;
  sound().hearing.emplace_back(microphone.record(), s.record(), true);
}

void lose(const ZytOIDRefBase& microphone, const ZytOIDRefBase& s) {
  hostmem::Scope host;
  sound().hearing.emplace_back(microphone.record(), s.record(), false);
}

}  // namespace

// ---- playbacks ----------------------------------------------------------

Playback::~Playback() {
  // Frees targets that are still in use too, whatever their use count, so no target may be used
  // after its playback is gone.
  for (auto& t : targets) delete t.second.first;
}

void Playback::update(float seconds) {
  if (!playing) return;
  time += seconds;
  // The time is not clamped to length: from 0.9 with length 1, a step of 0.2 stops the playback at
  // 1.1 and the basis is built from 1.1. Later updates change nothing while playing is false.
  if (time >= length) playing = false;
  m_basis = Vec4f{1, time, time * time, time * time * time};
}

// Targets are shared by id: a repeated call adds a use and returns the same state. The track is
// looked up only when the state is made, so tracks must be filled in before the first call.
World::ZytPlaybackTarget* Playback::acquireTarget(u32 id) {
  auto it = targets.find(id);
  if (it != targets.end()) {
    ++it->second.second;
    return it->second.first;
  }
  World::ZytPlaybackTarget* state = new World::ZytPlaybackTarget{{0, 0, 0, 0}, nullptr, 0};
  auto track = tracks.find(id);
  if (track != tracks.end()) state->track = reinterpret_cast<const ZytAnimationTrack*>(track->second);
  targets[id] = {state, 1};
  return state;
}

// Found by pointer, and a pointer that is not listed is ignored. The state is deleted with its
// last use, and only then does finished go up; the next acquire for that id starts a new state.
void Playback::releaseTarget(World::ZytPlaybackTarget* target) {
  for (auto it = targets.begin(); it != targets.end(); ++it) {
    if (it->second.first != target) continue;
    if (--it->second.second == 0) {
      delete target;
      targets.erase(it);
      ++finished;
    }
    return;
  }
}

// ---- world sound --------------------------------------------------------

Sound& sound() {
  static Sound s;
  return s;
}

void Sound::addActiveMicrophone(const ZytOIDRefBase& microphone) {
  if (std::find(activeMicrophones.begin(), activeMicrophones.end(), microphone.record()) == activeMicrophones.end())
    activeMicrophones.push_back(microphone.record());
}

namespace {

// The entries install() replaced, each with a call that puts back what it
// held before: entries the areas above filled themselves stay theirs.
std::vector<std::function<void()>>& restorers() {
  static std::vector<std::function<void()>> r;
  return r;
}

// The common_type wrapper keeps value out of template deduction, so F comes from the member alone
// and a captureless lambda can convert to the function pointer.
template <typename F>
void put(F World::Services::*member, typename std::common_type<F>::type value) {
  World::Services& s = World::services();
  // Read before the entry is overwritten; the restorer carries this value until uninstall() runs
  // it.
  const F before = s.*member;
  restorers().push_back([member, before] { World::services().*member = before; });
  s.*member = value;
}

}  // namespace

void install() {
  uninstall();
  put(&World::Services::createSeed, &createSeed);
  put(&World::Services::findSeedForObject, &findSeed);
  put(&World::Services::cancelSeedsForObject, &cancelForObject);
  put(&World::Services::cancelSeedsForOwner, &cancelForOwner);
  put(&World::Services::seedCount, &seedCount);
  put(&World::Services::nextLoadSequence, &nextSequence);
  put(&World::Services::createLoad, &createLoad);
  put(&World::Services::queueDependency, &queueDependency);
  put(&World::Services::createLoadTask, &createLoadTask);
  put(&World::Services::createMeshElement, &createMeshElement);
  put(&World::Services::createTextureCache, &createTextureCache);
  put(&World::Services::createCameraTextureCache, &createCameraTextureCache);
  put(&World::Services::sampleTrack, &sampleTrack);
  put(&World::Services::soundManager, &soundManager);
  put(&World::Services::hearSound, &hear);
  put(&World::Services::loseSound, &lose);
  put(&World::Services::ambientSounds, []() -> World::ZytAmbientSoundRegistry* { return &ambient(); });
  put(&World::Services::audioEffects, []() -> World::ZytAudioEffectRegistry* { return &effects(); });
}

void uninstall() {
  // Latest first, so an entry replaced twice gets its first value back.
  while (!restorers().empty()) {
    restorers().back()();
    restorers().pop_back();
  }
  // The world forgets the task this set made.
  ZytWorld::instance()->installLoadTask(nullptr);
  Residency& r = residency();
  // The task must go while the residency lists still stand: its destructor releases the queued
  // loads, which look themselves up in loads, and a seed losing its last reference removes itself
  // from seeds. Only then is everything reset, with numbering starting over.
  delete r.task;
  r.task = nullptr;
  r = Residency();
  sound().activeMicrophones.clear();
  sound().hearing.clear();
  ambient().links.clear();
  ambient().removed.clear();
  effects().links.clear();
  effects().removed.clear();
}

AmbientSounds& ambient() {
  static AmbientSounds a;
  return a;
}

AudioEffects& effects() {
  static AudioEffects e;
  return e;
}

ZytOIDRef<> AmbientSounds::ambientSound(const ZytOIDRefBase& environment) {
  auto it = links.find(environment.record());
  // An environment without a link gives a null reference.
  return it == links.end() ? ZytOIDRef<>() : it->second;
}

void AmbientSounds::remove(const ZytOIDRefBase& environment) {
  links.erase(environment.record());
  // Recorded even if the environment had no link, so a test sees every call, repeats included.
  removed.push_back(environment.record());
}

void AudioEffects::environmentEffect(const ZytOIDRefBase& environment, ZytOIDRefBase& effect) {
  auto it = links.find(environment.record());
  // The output is always assigned, so without a link whatever the caller's reference held before
  // is replaced by null.
  effect = it == links.end() ? ZytOIDRef<>() : it->second;
}

void AudioEffects::removeEnvironment(const ZytOIDRefBase& environment) {
  links.erase(environment.record());
  removed.push_back(environment.record());
}

}  // namespace WorldFake
