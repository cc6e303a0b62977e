// Bodies: a geom placed under a mover. A body keeps the geom's bounds in
// its mover's frame, a loose world box recomputed as the mover moves (and
// the cell whose index holds it), the light contacts the index finds,
// surface overrides and its render cache.
#pragma once

#include "draw/draw.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "maths/bounds.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/cacheobj.h"
#include "world/geom.h"
#include "world/pending.h"
#include "world/rayhit.h"
#include "world/reslink.h"

class CacheBody;
class ZytMover;

class ZytBody : public ZytKnowable<ZytBody>, public ZytGeomCaps {
public:
  enum : u32 { TYPE_ID = 15, SOUND_INSTANCE_TYPE_ID = 1095, MICROPHONE_TYPE_ID = 1185, LIGHT_GEOM_TYPE_ID = 110 };

  // A surface and what it is drawn with instead; a null surface matches
  // every surface.
  struct Override {
    ZytOIDRef<> surface;
    ZytOIDRef<> replacement;
    bool operator==(const Override& o) const { return surface == o.surface; }
  };

  // A light body touching this one, counted per report.
  struct Contact {
    StorablePtr other;
    u32 count;
    Contact() : count(0) {}
    bool operator==(const Contact& o) const { return other.get() == o.other.get(); }
  };

  // The render cache field's mark of a residency request in flight.
  static CacheBody* pendingCache() { return reinterpret_cast<CacheBody*>(~(uintptr_t)0); }

  ZytBody(const ZytOIDRefBase& parent, const ZytOIDRefBase& geom);
  // The restore form.
  explicit ZytBody(const OID* id);
  ~ZytBody() override;

  u32 typeId() override { return TYPE_ID; }
  static bool isBody(ZytStorableBase* object) { return object && object->typeId() % TYPE_ID == 0; }
  int onLoaded() override;
  ZyResult destroy() override;
  void purge() override;

  // The ray in world space; bodies under exclude are never hit.
  virtual bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit,
                            float tNear, float tFar);
  // The sphere in world space.
  virtual bool overlapsShape(const Sphere& sphere, u32 extra);
  // Renders the body now, or asks for its residency.
  virtual void requestResident(World::CacheManager* manager, bool cull);
  // Recomputes and re-indexes the world box after the mover stepped. When
  // the index has no memory for the move, the body keeps what the index
  // holds and owes the move to a later step.
  virtual void updateWorldBox(u16 parentHandle, ZytCellPendingLists* lists, MoverStepContext& context, float dt);
  // The owed move tried again, from its mover's last step.
  void stepAgain(float dt);
  // An entry behind a portal of the body's cell that was refused memory
  // outside the body's own step: a later step makes it (one is queued
  // unless the body's mover steps it anyway). Deeper: an entry further on,
  // behind the portals of the cells reached through the body's own cell's
  // portals, as far as its box lies in their regions.
  void owePortalEntries(bool deeper = false);
  bool indexOwed() const { return m_indexOwed != INDEX_CURRENT; }
  // Whether the owed move needs a step of its own in the next pass (its
  // mover will not step it); the caller queues one.
  bool takeStepRequest() {
    if (m_indexOwed != INDEX_OWED_UNQUEUED) return false;
    m_indexOwed = INDEX_OWED;
    return true;
  }
  virtual CacheBody* getCache(World::CacheManager* manager);
  virtual void getBounds(Box3f& out);
  // A new body of the same geom under the parent, with this body's word;
  // ZY_E_OUTOFMEMORY, nothing made, without memory.
  virtual ZyResult createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent);
  // Whether a body just made under the parent came out whole (a record and
  // its place under the parent); one that did not is taken away again.
  static bool madeWhole(ZytBody* made, const ZytOIDRefBase& parent);

  ZyResult setVisible(bool on) override;
  ZyResult setIntersectable(bool on) override;
  ZyResult setCollider(bool on) override;
  ZyResult setCollidee(bool on) override;
  ZyResult setBoundsEvent(bool on) override;
  ZyResult setLightable(bool on) override;
  ZyResult setDisabled(bool on) override;
  ZyResult setAllFlags(u32 flags) override;

  // ZY_E_OUTOFMEMORY, the body left where it was, when the new parent
  // has no room for it.
  ZyResult setParent(const ZytOIDRefBase& parent);
  void setLocalBox(const Box3f& box, bool notify);
  void leaveIndex();
  void leaveIndexAndNotify();

  // The first step of the ray test, shared with cluster instances: the
  // slab test of the world box (narrowing the range) and the exclusion of
  // the excluded mover's subtree.
  bool rayPreTest(const Ray& ray, ZytMover* exclude, float& tNear, float& tFar);
  void transformHitToWorld(const Matrix4& world, u32 detail, ZytRayHit* hit);

  // Light contacts. An index takes the room for the entries a move adds
  // before it changes anything: adding finds it there.
  void addContact(ZytBody* other);
  bool reserveContacts(u32 entries);
  // The reports counted for the contact with other; 0 when there is none.
  u32 contactReports(const ZytBody* other) const;
  bool hasContactRoom(u32 entries) const { return m_contacts && m_contacts->capacity() >= entries; }
  void removeContact(ZytBody* other);
  u32 getContactCount() const { return m_contacts ? m_contacts->count() : 0; }
  const Contact& getContact(u32 i) const { return (*m_contacts)[i]; }
  u32 contactVersion() const { return m_contactVersion; }

  // Surface overrides. Adding answers false (nothing changed) without memory.
  bool addOverride(const ZytOIDRefBase& surface, const ZytOIDRefBase& replacement);
  void removeOverride(const ZytOIDRefBase& surface);
  void clearOverrides();
  ZytOIDRef<> findOverride(const ZytOIDRefBase& surface) const;
  u32 overrideCount() const { return m_overrideCount; }
  const Override& overrideAt(u32 i) const { return m_overrides[i]; }

  // The body's own generator: the next value in [-1, 1).
  static float randomSigned();
  static u32 randomSeed();
  static void setRandomSeed(u32 seed);

  // Posts the scope message: 1.0 entered the world's cells, 0.0 left.
  // False (out of memory raised) when it could not be queued now: the
  // world posts it on a later update.
  bool postScopeMessage(float value);

  u32 geomTypeId() const { return m_geomTypeId; }
  const ZytOIDRef<>& parentRef() const { return m_parent; }
  const ZytOIDRef<>& geomRef() const { return m_geom; }
  const Box3f& localBox() const { return m_localBox; }
  const Box3f& worldBox() const { return m_worldBox; }
  const ZytOIDRef<>& cellRef() const { return m_cell; }
  CacheBody* cache() const { return m_cache; }
  void setCache(CacheBody* cache) { m_cache = cache; }
  bool hasLoadedCache() const { return m_cache && m_cache != pendingCache(); }

protected:
  // The word of the geom, or of nothing (a camera).
  void refreshFromGeom();
  // The mover the body hangs under (the cache's when it has one).
  ZytMover* mover(StorablePtr& hold) const;

private:
  ZytBody(const ZytBody&) = delete;
  ZytBody& operator=(const ZytBody&) = delete;
  ZY_STORED_CLASS;
  friend class CacheBody;

  enum : u8 { INDEX_CURRENT, INDEX_OWED, INDEX_OWED_UNQUEUED };

  ZyResult setAndLeave(u32 bit, bool on);
  ZyResult setMarked(u32 bit, bool on);
  void forgetMoverCell();
  // Takes the body out of its cell's index; false when it was in none.
  bool dropIndexEntry();
  // Tries the owed entries behind portals again (when not just refused)
  // and notes what is still owed for a later step.
  void settleOwed(bool stepped, bool retry);

  u32 m_geomTypeId = 0;
  ZytOIDRef<> m_parent;
  ZytOIDRef<> m_geom;
  Box3f m_localBox{{0, 0, 0}, {0, 0, 0}};
  u32 m_overrideCount = 0;
  Override* m_overrides = nullptr;
  u32 m_overrideRoom = 0;                        // runtime
  Box3f m_worldBox{{3.4028235e38f, 3.4028235e38f, 3.4028235e38f},
                   {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f}};  // runtime, empty
  u8 m_indexOwed = INDEX_CURRENT;                // runtime
  // Entries behind portals that found no memory (PORTALS_ bits).
  enum : u8 { PORTALS_OWED = 1, PORTALS_SPREAD = 2, PORTALS_DEEPER = 4 };
  u8 m_portalsOwed = 0;                          // runtime
  ZytOIDRef<> m_cell;                            // runtime
  Utils::Vector<Contact>* m_contacts = nullptr;  // runtime
  u32 m_contactVersion = 0;                      // runtime
  CacheBody* m_cache = nullptr;                  // runtime
};

// A body's render cache: the body, its mover's matrix handle, the light
// caches of its contacts and the geom's cache.
class CacheBody : public CacheObject {
public:
  CacheBody(ZytBody* body, World::CacheManager* manager);
  ~CacheBody() override;

  // Pushes the body's matrix and culls; false (matrix popped) when the body
  // lies outside the view.
  bool prepare(bool cull);
  void render(bool pop);

  const StorablePtr& getBody() const { return m_body; }
  const StorablePtr& getMover() const { return m_mover; }
  CacheGeom* geomCache() const { return m_geomCache; }
  u16 lightCount() const { return m_lightCount; }
  Draw::LightList* lightList() const { return m_lightList; }

private:
  // A contact's light cache and its driver light when the list was made.
  // Only compared: the manager may have evicted the cache since.
  struct LitBy {
    World::CacheLight* cache;
    Draw::Light* driver;
  };
  // The contacts' light caches, asked for again (which brings them up to
  // date): true when they are still those the list was made of.
  bool lightsCurrent(ZytBody* body);

  StorablePtr m_body;
  StorablePtr m_mover;
  LitBy* m_lights;
  Draw::LightList* m_lightList;
  CacheGeom* m_geomCache;
  s32 m_seenContactVersion;
  u16 m_lightCount;
  u16 m_matrixHandle;
};
