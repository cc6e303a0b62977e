// What the world calls of residency, animation and particles: one narrow
// interface per class, named as the owning area names the class, in
// namespace World. The owning area's class derives from the interface (a
// stored class keeps its own name: `class ZytScope : public
// ZytStorable<ZytScope>, public World::ZytScope`); calls made as static
// ones go through the service table (world/services.h), filled
// by the owning area at start-up. The world holds no residency type by
// value.
#pragma once

#include "kernel/store/oidref.h"
#include "maths/vec.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"
#include "world/cacheobj.h"

namespace Draw {
class Buffer;
class Light;
class Material;
class Model;
class Renderer;
class Shader;
class Texture;
class VertexArray;
}  // namespace Draw

namespace Image {
class Pixmap;
class Source;
}  // namespace Image

class CacheGeom;
class ZytTextureEffect;
class ZytBody;
class ZytWorldClient;
struct ZytAnimationTrack;

namespace World {

class GeomHolder;
class CacheLight;
class CacheShader;
class CacheTexture;

// The cache manager as the world drives it: the view stack and the cells
// queued in the current view, the environment of a cell, and the caches of
// geoms, lights and surfaces.
class CacheManager {
public:
  virtual ~CacheManager() {}

  virtual Draw::Renderer* renderer() = 0;
  // Bumped when geom values copied into caches must be read again.
  virtual u32 changeCounter() = 0;
  // Bit SCALED: the current model matrix scales.
  virtual u32 flags() = 0;
  virtual void setFlags(u32 flags) = 0;
  // The level-of-detail bias, in [0, 1].
  virtual float detailFactor() = 0;

  // Views nest at most two deep: the screen's camera and one camera
  // texture rendered inside it.
  virtual void pushView() = 0;
  virtual void popView() = 0;
  // Null without a view.
  virtual CacheView* currentView() = 0;
  // Sets and answers the current view's scale: |x1 - x0| / (2 x front clip).
  virtual float getViewLodScale() = 0;
  // Queues the entry in the current view when its cell is active (the view
  // then owns it), or widens the window of the entry already queued for the
  // cell (the given one is deleted); an entry for an inactive cell is left
  // to the caller. True when the view took or merged the entry.
  virtual bool renderCell(CacheCellEntry* entry) = 0;
  // The fog, sky box and background of the cell's environment (none: null).
  virtual void applyEnvironment(const ZytOIDRefBase& environment, const ZytOIDRefBase& cell) = 0;

  // The LRU list: appended (or moved) to the most recently used end;
  // taken out and deleted.
  virtual void addObject(CacheObject* cache) = 0;
  virtual void removeObject(CacheObject* cache) = 0;
  // The geom's cache; null when there is none.
  virtual CacheGeom* findGeomCache(const ZytOIDRefBase& geom) = 0;
  // The geom's cache, made through the geom when missing; null when the
  // geom cannot be had or makes none.
  virtual CacheGeom* getGeomCache(const ZytOIDRefBase& geom) = 0;
  // The geom's counted holder, made on first request.
  virtual GeomHolder* getGeomHolder(const ZytOIDRefBase& geom) = 0;
  // A dying geometry cache: the holder that points at it lets go (nothing
  // while the manager shuts down).
  virtual void detachGeomHolders(CacheObject* cache) = 0;
  // The light body's driver light, made on first use, else brought up to
  // date.
  virtual CacheLight* getLightCache(const ZytOIDRefBase& lightBody) = 0;
  virtual CacheShader* lookupShaderCache(const ZytOIDRefBase& surface) = 0;
  virtual void removeShaderCache(const ZytOIDRefBase& surface) = 0;

  enum : u32 { SCALED = 0x20 };
};

// The counted link between a geom and the caches that draw it.
class GeomUser {
public:
  virtual ~GeomUser() {}
  // The holder's cache is going away.
  virtual void cacheDestroyed(CacheGeom* cache) = 0;
};

class GeomHolder : public GeomUser {
public:
  virtual void addRef() = 0;
  virtual void release() = 0;
  // Makes the geom's render cache when the geom is resident.
  virtual void resolve() = 0;
  // A cache that is not the pending mark.
  virtual bool isLoaded() = 0;
  // The loaded cache's data word (a skin cache's bone count); 0 unloaded.
  virtual u32 getCacheData() = 0;
  // True when the geom's cache drew; when it did not and request is set,
  // the geom's residency is requested.
  virtual bool render(CacheObject* bodyCache, u32 key, void* blend, bool request) = 0;
  virtual void prefetch(u32 argument) = 0;
};

// A surface's shader cache, shared by count (32-bit).
class CacheShader : public CacheObject {
public:
  // Drawing faded: the diffuse alpha is multiplied by factor; a non-zero
  // depthWriteOff stops depth writes meanwhile.
  struct Fade {
    float factor;
    u32 depthWriteOff;
  };

  explicit CacheShader(CacheManager* manager) : CacheObject(manager), m_useCount(0), m_holder(0) {}

  // Reads the surface's colours, shininess, diffuse alpha and specular
  // settings into the driver material again.
  virtual void applySurface(const ZytOIDRefBase& surface) = 0;
  // The driver shader; null when the cache has none.
  virtual Draw::Shader* shader() { return nullptr; }
  // Binds the textures (with the first texture's effect for the body, when
  // one is given) and answers the shader to draw with, or null when there
  // is none to draw with.
  virtual Draw::Shader* begin(ZytBody* /*body*/, const Fade* /*fade*/) { return nullptr; }
  // Undoes what begin set.
  virtual void end(const Fade* /*fade*/) {}

  // A new shader cache for a surface (null: none) with a first and second
  // texture (null: none), additive blending or not, and a material when
  // asked; no count is taken. Null on failure.
  static CacheShader* create(const ZytOIDRefBase& surface, const ZytOIDRefBase& firstTexture,
                             const ZytOIDRefBase& secondTexture, CacheManager* manager, bool additive,
                             bool withMaterial);

  u32& useCount() { return m_useCount; }
  // Non-zero: a surface must not delete the cache.
  u32 holder() const { return m_holder; }

protected:
  u32 m_useCount;
  u32 m_holder;
};

// A texture effect's half-done progressive unpack, owned by its cache.
struct TextureUnpackState {
  Image::Source* reader;  // counted
  Image::Pixmap* pixmap;  // counted: the driver's level or one in memory
  u32 level;              // the level the driver handed out; 0 for none
  u32 mipChain;           // the driver's level count when the unpack began

  TextureUnpackState() : reader(nullptr), pixmap(nullptr), level(0), mipChain(0) {}
  ~TextureUnpackState();

private:
  TextureUnpackState(const TextureUnpackState&) = delete;
  TextureUnpackState& operator=(const TextureUnpackState&) = delete;
};

// A texture effect's driver-side cache, shared by count (16-bit). The
// texture reads and writes its levels, its pending-load mark and its
// unpack state; residency decides when levels load. A cache made for an
// effect attaches itself to it (the effect's setCache) and, when it goes,
// detaches itself from an effect that still points at it.
class CacheTexture : public CacheObject {
public:
  explicit CacheTexture(CacheManager* manager)
      : CacheObject(manager),
        m_driver(nullptr),
        m_useCount(0),
        m_lostFrom(NO_LOSS),
        m_firstStored(0),
        m_loadedLevels(0),
        m_wantedLevels(0),
        m_pendingLoad(false),
        m_unpack(nullptr),
        m_effect(nullptr) {}
  ~CacheTexture() override;

  // A new cache over the driver texture for the effect, attached to it
  // (counts of 0 for the caller); null when none can be made.
  static CacheTexture* create(Draw::Texture* driver, bool hasAlpha, CacheManager* manager, ZytTextureEffect* effect,
                              u32 loadedLevels, u32 wantedLevels);

  Draw::Texture* driverTexture() const { return m_driver; }
  u16& useCount() { return m_useCount; }
  u32 loadedLevels() const { return m_loadedLevels; }
  u32 wantedLevels() const { return m_wantedLevels; }
  bool pendingLoad() const { return m_pendingLoad; }
  void setPendingLoad(bool pending) { m_pendingLoad = pending; }
  TextureUnpackState* unpackState() const { return m_unpack; }
  // The lowest level of a load given up for memory: the driver may hold
  // it, but it is not loaded until a load of it completes.
  u32 levelsLostFrom() const { return m_lostFrom; }
  void setLevelsLost(u32 low) {
    if (low < m_lostFrom) m_lostFrom = (u16)low;
  }
  void clearLevelsLost() { m_lostFrom = NO_LOSS; }
  static const u16 NO_LOSS = 0xFFFF;
  // Takes the state (null drops the one held).
  void setUnpackState(TextureUnpackState* state) {
    if (state != m_unpack) delete m_unpack;
    m_unpack = state;
  }
  // The effect the cache was made for (not counted); null once the effect
  // is gone.
  ZytTextureEffect* effect() const { return m_effect; }
  void forgetEffect() { m_effect = nullptr; }

protected:
  // Records the effect and attaches the cache to it.
  void attachTo(ZytTextureEffect* effect);

  Draw::Texture* m_driver;
  u16 m_useCount;
  u16 m_lostFrom;
  u32 m_firstStored;
  u32 m_loadedLevels;
  u32 m_wantedLevels;
  bool m_pendingLoad;
  TextureUnpackState* m_unpack;
  ZytTextureEffect* m_effect;
};

// A camera texture's cache: its buffer takes the camera's view.
class CacheCameraTexture : public CacheTexture {
public:
  explicit CacheCameraTexture(CacheManager* manager) : CacheTexture(manager) {}

  // A new cache over the buffer and its texture for the camera texture,
  // attached to it, with one loaded and one wanted level; null when none
  // can be made.
  static CacheCameraTexture* create(Draw::Texture* driver, CacheManager* manager, ZytTextureEffect* effect,
                                    Draw::Buffer* buffer);

  // Renders the world from the camera into the buffer now.
  virtual void render() = 0;
};

// A light body's driver light.
class CacheLight : public CacheObject {
public:
  explicit CacheLight(CacheManager* manager) : CacheObject(manager) {}
  // Copies the light's colour, radius, attenuation and transform into the
  // driver light when the light changed.
  virtual void update() = 0;
  virtual Draw::Light* driverLight() = 0;
};

// One surface's triangles of a mesh cache: a model over the mesh's vertex
// array and the surface's shader and material, owned by the element.
class MeshElement {
public:
  virtual ~MeshElement() {}
  // A triangle of three vertex indices; false when the model takes no more.
  virtual bool addTriangle(u16 a, u16 b, u16 c) = 0;
  virtual Draw::Model* model() = 0;
  virtual Draw::Shader* shader() = 0;
  virtual Draw::Material* material() = 0;
  // Draws the model for a body cache (fade null or a {factor, depth-write}
  // pair); true when the renderer accepted the draw. By default the model
  // with the element's shader and material and the body's lights.
  virtual bool draw(CacheObject* bodyCache, void* fade);

  // A new element for the surface (a null one: the default shader), or
  // null when the renderer makes none.
  static MeshElement* create(Draw::VertexArray* vertices, CacheManager* manager, const ZytOIDRefBase& surface);
};

// A counted residency request for an object on behalf of a client.
class ZytActivePathSeed {
public:
  virtual ~ZytActivePathSeed() {}
  virtual void addRef() = 0;
  virtual void release() = 0;
  virtual u32 id() = 0;

  // A new seed with a new id (one count for the caller); null on failure.
  static ZytActivePathSeed* create(const ZytOIDRefBase& object, ZytWorldClient* owner);
  // The live seed that wants the object, or null.
  static ZytActivePathSeed* findForObject(const ZytOIDRefBase& object);
  static void cancelForObject(const ZytOIDRefBase& object);
  static void cancelForOwner(ZytWorldClient* owner);
  // Live seeds.
  static u32 getCount();
};

// A counted load request of one object, run by the load task.
class ZytSimpleLoadObject {
public:
  enum : u32 { TEXTURE_PRIORITY = 9 };

  virtual ~ZytSimpleLoadObject() {}
  virtual void addRef() = 0;
  virtual void release() = 0;
  virtual u32 priority() = 0;
  virtual void setPriority(u32 priority) = 0;
  virtual u32 flags() = 0;

  // The next value of the process-wide load sequence, taken before each
  // creation.
  static u32 nextSequence();
  // A new load (one count for the caller) whose flags start as given;
  // managerOrWord is the cache manager or an extra word. Null on failure.
  static ZytSimpleLoadObject* create(u32 sequence, u32 priority, ZytActivePathSeed* owner,
                                     const ZytOIDRefBase& object, uintptr_t managerOrWord, u32 flags);
  // Queues a load of the reference with the load's sequence, priority and
  // owner (a null reference loads nothing).
  static void queueDependency(ZytSimpleLoadObject* load, const ZytOIDRefBase& reference);
};

// The cooperative task that runs the loads.
class ZytLoadTask {
public:
  virtual ~ZytLoadTask() {}
  // Pushes a load (the queue takes a count) and wakes the task.
  virtual void queue(ZytSimpleLoadObject* load) = 0;
  // Releases every waiting load.
  virtual void clearQueue() = 0;
  virtual u32 getQueueLength() = 0;
  // The letters of the objects loaded since the last read.
  virtual String getTrace() = 0;
  // The store's free memory plus the reserve is negative.
  virtual bool isStoreMemoryLow() = 0;
  virtual void setMemoryReserve(u32 bytes) = 0;
  virtual void setPriority(u32 priority) = 0;
  virtual u32 priority() = 0;
  // False when the task could not start (no thread or event for it).
  virtual bool start() = 0;
  // Requests the stop and waits for the task to end.
  virtual void stop() = 0;
  virtual bool started() = 0;
  virtual void setStarted(bool started) = 0;
  virtual void setStopRequested(bool stop) = 0;
  // Seconds spent loading.
  virtual float loadTime() = 0;
  virtual void resetPeriodCount() = 0;
  virtual u32 threadId() = 0;

  // The world's task (the world owns it); null on failure.
  static ZytLoadTask* create();
};

// A clump-tree entry with its load statistics; residency's record.
struct ZytClumpInterval;
// The clump planner's record; residency's, made through the service table.
struct ZytClumpBuildState;

// The clump trees of an open database.
class ZytClumpTree {
public:
  virtual ~ZytClumpTree() {}
  // The clump that groups the object for the wanting cell (or cell
  // transition), or null.
  virtual ZytOIDRef<> findClump(const ZytOIDRefBase& wanting, const ZytOIDRefBase& object) = 0;
  // A released cell: the knowledge contexts of the entries keyed by it
  // leave the knowledge base and their slots are no longer busy. False when
  // the tree has no such entry.
  virtual bool releaseClump(const ZytOIDRefBase& key) = 0;
  // The first entry keyed by the object, or null.
  virtual ZytClumpInterval* findInterval(const ZytOIDRefBase& key) = 0;
};

// A new zeroed clump-build record (null without residency).
ZytClumpBuildState* createClumpBuildState();

// The load the load task is running, as the world reads it: the object,
// its owner, and the destination cell when it loads a clump.
class ZytCurrentLoad {
public:
  virtual ~ZytCurrentLoad() {}
  virtual ZytOIDRef<> object() = 0;
  virtual ZytOIDRef<> owner() = 0;
  // Null unless the load is a clump's.
  virtual ZytOIDRef<> clumpDestination() = 0;
};

// A residency scope: cells within depth portal hops of its target mover
// are kept active.
class ZytScope {
public:
  virtual ~ZytScope() {}
  virtual ZytOIDRef<> target() = 0;
  virtual u32 depth() = 0;
};

// A value a playback drives: the world reads and writes value and hands
// track and keyIndex to the track sampling.
struct ZytPlaybackTarget {
  Vec4f value;
  const ZytAnimationTrack* track;  // null: the value stays as set
  u32 keyIndex;
};

class ZytPlayback {
public:
  virtual ~ZytPlayback() {}
  // Advances a playing playback.
  virtual void update(float seconds) = 0;
  virtual bool isPlaying() = 0;
  // {1, t, t^2, t^3} of the current time.
  virtual const Vec4f& timeBasis() = 0;
  // The state of a target id, made with one use or given one more; null
  // when it cannot be made.
  virtual ZytPlaybackTarget* acquireTarget(u32 id) = 0;
  // One use less; at none the state is finished and freed.
  virtual void releaseTarget(ZytPlaybackTarget* target) = 0;
};

// Track sampling of the animations.
struct ZytAnimation {
  // The track's value at the playback's time basis, by linear
  // interpolation between keys; keyIndex caches the key found.
  static void sampleTrack(const ZytAnimationTrack* track, const Vec4f& basis, Vec4f& value, u32& keyIndex);
};

}  // namespace World
