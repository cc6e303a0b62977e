// Stand-ins for residency, animation and world sound behind the world's
// interfaces, so world tests run before those areas exist (and the same
// tests can later run on the real ones). Each does the work it reports:
// the cache manager really queues and merges view records, the load task
// really holds the loads it was given, a playback's targets are real
// states sampled from real tracks. Drawing goes to the real renderer on
// the recording display driver.
#pragma once

#include <map>
#include <tuple>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "draw/draw.h"
#include "world/cacheobj.h"
#include "world/reslink.h"
#include "world/services.h"
#include "world/soundlink.h"

namespace WorldFake {

// A cache manager over a real renderer. Cells are active when the test
// says so.
class CacheManager : public World::CacheManager {
public:
  explicit CacheManager(Draw::Renderer* renderer = nullptr);
  ~CacheManager() override;

  Draw::Renderer* renderer() override { return m_renderer; }
  u32 changeCounter() override { return changes; }
  u32 flags() override { return flagWord; }
  void setFlags(u32 f) override { flagWord = f; }
  float detailFactor() override { return detail; }

  void pushView() override;
  void popView() override;
  CacheView* currentView() override { return m_depth ? m_views[m_depth - 1] : nullptr; }
  float getViewLodScale() override;
  bool renderCell(CacheCellEntry* entry) override;
  void applyEnvironment(const ZytOIDRefBase& environment, const ZytOIDRefBase& cell) override;

  void addObject(CacheObject* cache) override;
  void removeObject(CacheObject* cache) override;
  CacheGeom* findGeomCache(const ZytOIDRefBase& geom) override;
  CacheGeom* getGeomCache(const ZytOIDRefBase& geom) override;
  World::GeomHolder* getGeomHolder(const ZytOIDRefBase& geom) override;
  void detachGeomHolders(CacheObject* cache) override;
  World::CacheLight* getLightCache(const ZytOIDRefBase& lightBody) override;
  World::CacheShader* lookupShaderCache(const ZytOIDRefBase& surface) override;
  void removeShaderCache(const ZytOIDRefBase& surface) override;

  // The LRU list, least recently used first.
  std::vector<CacheObject*> lru() const;

  std::set<OIDInfo*> activeCells;
  std::map<OIDInfo*, CacheGeom*> geomCaches;
  std::map<OIDInfo*, World::CacheShader*> shaderCaches;
  std::vector<std::pair<OIDInfo*, OIDInfo*>> environments;  // (environment, cell) applied
  u32 changes = 0;
  u32 flagWord = 0;
  float detail = 0;

private:
  Draw::Renderer* m_renderer;
  CacheView* m_views[2];
  u32 m_depth;
  DList m_lru;
  std::map<OIDInfo*, World::GeomHolder*> m_holders;
};

// A counted geom holder that records what it is asked.
class GeomHolder : public World::GeomHolder {
public:
  void addRef() override { ++count; }
  void release() override;
  void cacheDestroyed(CacheGeom* cache) override;
  void resolve() override { ++resolves; }
  bool isLoaded() override { return cache != nullptr; }
  u32 getCacheData() override { return cache ? cacheData : 0; }
  bool render(CacheObject* bodyCache, u32 key, void* blend, bool request) override;
  void prefetch(u32 argument) override { prefetches.push_back(argument); }

  u32 count = 0;
  CacheGeom* cache = nullptr;
  u32 cacheData = 0;
  u32 resolves = 0;
  u32 requests = 0;
  std::vector<CacheObject*> drawnFor;
  // The blend factor of each render asked for (-1 without a blend), drawn
  // or not.
  std::vector<float> blends;
  std::vector<u32> prefetches;
  std::vector<CacheGeom*> destroyed;
  static u32& deleted();
};

// A mesh element over a real model of the renderer.
class MeshElement : public World::MeshElement {
public:
  MeshElement(Draw::VertexArray* vertices, World::CacheManager* manager, const ZytOIDRefBase& surface);
  ~MeshElement() override;
  bool addTriangle(u16 a, u16 b, u16 c) override;
  Draw::Model* model() override { return m_model; }
  Draw::Shader* shader() override { return nullptr; }
  Draw::Material* material() override { return nullptr; }

  ZytOIDRef<> surface;
  std::vector<u16> triangles;
  // The array the element was made over, kept so tests can read it back.
  Draw::VertexArray* vertices;

private:
  Draw::Model* m_model;
};

// A texture cache over a real driver texture: the pending-load mark and
// the unpack state are the interface's own. Made for an effect, it
// attaches itself to it.
class TextureCache : public World::CacheTexture {
public:
  TextureCache(World::CacheManager* manager, Draw::Texture* driver, u32 loaded, u32 wanted,
               ZytTextureEffect* effect = nullptr, bool hasAlpha = false);
  ~TextureCache() override;
  bool hasAlpha;
  static u32& deleted();
};

// A camera texture's cache over its render buffer. Rendering paints the
// buffer's picture with the next colour of a count, so that each read
// back is told from the last.
class CameraTextureCache : public World::CacheCameraTexture {
public:
  CameraTextureCache(World::CacheManager* manager, Draw::Texture* driver, ZytTextureEffect* effect,
                     Draw::Buffer* buffer);
  ~CameraTextureCache() override;
  void render() override;
  Draw::Buffer* buffer;
  u32 renders = 0;
};

// A shader cache that counts how often a surface was applied.
class ShaderCache : public World::CacheShader {
public:
  explicit ShaderCache(World::CacheManager* manager) : World::CacheShader(manager) {}
  ~ShaderCache() override { ++deleted(); }
  void applySurface(const ZytOIDRefBase& surface) override { applied.push_back(surface.record()); }
  std::vector<OIDInfo*> applied;
  static u32& deleted();
};

// ---- loads and seeds ----------------------------------------------------

class Seed : public World::ZytActivePathSeed {
public:
  Seed(u32 id, const ZytOIDRefBase& object, ZytWorldClient* owner) : object(object), owner(owner), m_id(id) {}
  void addRef() override { ++count; }
  void release() override;
  u32 id() override { return m_id; }

  ZytOIDRef<> object;
  ZytWorldClient* owner;
  u32 count = 0;
  bool cancelled = false;

private:
  u32 m_id;
};

class LoadObject : public World::ZytSimpleLoadObject {
public:
  LoadObject(u32 sequence, u32 priority, World::ZytActivePathSeed* owner, const ZytOIDRefBase& object,
             uintptr_t managerOrWord, u32 flags);
  ~LoadObject() override;
  void addRef() override { ++count; }
  void release() override;
  u32 priority() override { return m_priority; }
  void setPriority(u32 p) override { m_priority = p; }
  u32 flags() override { return m_flags; }

  u32 sequence;
  World::ZytActivePathSeed* owner;
  ZytOIDRef<> object;
  uintptr_t managerOrWord;
  u32 count = 0;
  std::vector<ZytOIDRef<>> dependencies;

private:
  u32 m_priority;
  u32 m_flags;
};

// A load task that holds what it is given; it loads nothing itself.
class LoadTask : public World::ZytLoadTask {
public:
  ~LoadTask() override { clearQueue(); }
  void queue(World::ZytSimpleLoadObject* load) override;
  void clearQueue() override;
  u32 getQueueLength() override { return (u32)queued.size(); }
  String getTrace() override { return String(); }
  bool isStoreMemoryLow() override { return false; }
  void setMemoryReserve(u32 bytes) override { reserve = bytes; }
  void setPriority(u32 p) override { m_priority = p; }
  u32 priority() override { return m_priority; }
  bool start() override {
    running = !refuseStart;
    return running;
  }
  void stop() override { running = false; }
  bool started() override { return m_started; }
  void setStarted(bool s) override { m_started = s; }
  void setStopRequested(bool s) override { stopRequested = s; }
  float loadTime() override { return 0; }
  void resetPeriodCount() override {}
  u32 threadId() override { return 0; }

  std::vector<World::ZytSimpleLoadObject*> queued;
  u32 reserve = 0;
  bool running = false;
  bool refuseStart = false;
  bool stopRequested = false;

private:
  u32 m_priority = 0;
  bool m_started = false;
};

// The seeds and loads made through the service table, and the task.
struct Residency {
  std::vector<Seed*> seeds;  // live ones
  std::vector<LoadObject*> loads;  // every one made, in order
  LoadTask* task = nullptr;
  u32 sequence = 0;
  u32 nextSeedId = 1;
};
Residency& residency();

// ---- playbacks ----------------------------------------------------------

// A track of keys {time, value}, sampled linearly at the basis's t.
struct Track {
  std::vector<std::pair<float, Vec4f>> keys;
};

class Playback : public World::ZytPlayback {
public:
  ~Playback() override;
  void update(float seconds) override;
  bool isPlaying() override { return playing; }
  const Vec4f& timeBasis() override { return m_basis; }
  World::ZytPlaybackTarget* acquireTarget(u32 id) override;
  void releaseTarget(World::ZytPlaybackTarget* target) override;

  // Each target id's track (none: the value stays).
  std::map<u32, const Track*> tracks;
  bool playing = true;
  float time = 0;
  float length = 1e30f;
  // Live target states by id, with their uses.
  std::map<u32, std::pair<World::ZytPlaybackTarget*, u32>> targets;
  u32 finished = 0;

private:
  Vec4f m_basis = {1, 0, 0, 0};
};

// ---- world sound --------------------------------------------------------

struct Sound : public World::ZytSoundManager {
  void addActiveMicrophone(const ZytOIDRefBase& microphone) override;
  std::vector<OIDInfo*> activeMicrophones;
  // (microphone, sound, true for hear / false for lose), in order.
  std::vector<std::tuple<OIDInfo*, OIDInfo*, bool>> hearing;
};
Sound& sound();

// The registries of an environment's ambient sound and audio effect: what
// each links, and every environment dropped.
struct AmbientSounds : public World::ZytAmbientSoundRegistry {
  ZytOIDRef<> ambientSound(const ZytOIDRefBase& environment) override;
  void remove(const ZytOIDRefBase& environment) override;
  std::map<OIDInfo*, ZytOIDRef<>> links;
  std::vector<OIDInfo*> removed;
};
AmbientSounds& ambient();

struct AudioEffects : public World::ZytAudioEffectRegistry {
  void environmentEffect(const ZytOIDRefBase& environment, ZytOIDRefBase& effect) override;
  void removeEnvironment(const ZytOIDRefBase& environment) override;
  std::map<OIDInfo*, ZytOIDRef<>> links;
  std::vector<OIDInfo*> removed;
};
AudioEffects& effects();

// Puts these stand-ins into the service table (a fresh set of each).
void install();
// Gives the entries install() replaced their earlier values back (the
// table's other entries are left alone) and frees what the stand-ins made.
void uninstall();

}  // namespace WorldFake
