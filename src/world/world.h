// The world object: the one live instance that ties the world together at
// run time (active playbacks, scopes and the cells they keep active and
// resident, intersection test pairs, the reference table that pins loaded
// objects for their owners, the load task, residency clients and clump
// trees, the pause handshake with threads that build clumps).
#pragma once

#include "kernel/store/oidref.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/wtree.h"
#include "utils/zstring.h"
#include "world/cacheobj.h"
#include "world/reslink.h"

class VolumeHeader;
class ZytBody;
class ZytCell;
class ZytPortalInstance;

namespace ZyFastMaths {
class MathsManager;
}

// A residency client record: its first word is the client's cache manager
// (null without a screen); the world fills in its name and a back link.
class ZytWorldClient {
public:
  ZytWorldClient() : manager(nullptr), world(nullptr), buffer(nullptr) {}
  ~ZytWorldClient() { clearBuffer(); }
  void clearBuffer() {
    delete[] buffer;
    buffer = nullptr;
  }

  World::CacheManager* manager;
  u32* world;  // the world's client link word
  String name;
  u8* buffer;  // owned

private:
  ZytWorldClient(const ZytWorldClient&) = delete;
  ZytWorldClient& operator=(const ZytWorldClient&) = delete;
};

// What the statistics layer reads of the load task.
struct ZytLoadStatistics {
  u32 seedCount;
  u32 queueLength;
  u32 reserved;  // 0
  String trace;
  float loadSeconds;
};

// Cells as counted instances, each at most once.
typedef Utils::Vector<StorablePtr> ZytCellSet;

// A step from the cell that holds a portal instance to its destination
// cell; also the key of the clump lookups.
struct ZytCellTransition {
  ZytOIDRef<> from;
  ZytOIDRef<> to;
  bool operator==(const ZytCellTransition& o) const { return from == o.from && to == o.to; }
};

// An intersection test pair: two bodies whose boxes the world tests every
// frame under their movers' matrices.
struct ZytTestPair {
  s32 count;  // outstanding add requests; 0: kept only to report its exit
  StorablePtr bodyA;  // the lower instance address
  StorablePtr bodyB;
  StorablePtr moverA;
  StorablePtr moverB;
  u32 state;  // CONTACT while the boxes overlap

  enum : u32 { CONTACT = 0x1 };

  ZytTestPair() : count(0), state(0) {}
  // 1 when a orders before b, -1 after, 0 equal.
  static int compare(const ZytTestPair& a, const ZytTestPair& b);
};

// Pins loaded objects on behalf of owners: an object stays in memory while
// any owner holds it.
class WorldRefTable {
public:
  struct PinNode {
    Utils::WTreeNodeBase link;
    OIDInfo* key;
    s32 count;  // 1 for the tree plus 1 per owner entry
    StorablePtr instance;
    ZytOIDRef<> ref;
  };
  struct Owner {
    Utils::WTreeNodeBase link;
    OIDInfo* key;
    s32 count;
    ZytOIDRef<> owner;
    Utils::Vector<PinNode*> dependents;
  };

  WorldRefTable() : m_owners(nullptr), m_pins(nullptr) {}
  ~WorldRefTable() { clear(); }

  // Pins the object for the owner; false, the table as it was, without
  // memory for it.
  bool add(const ZytOIDRefBase& object, const ZytOIDRefBase& owner);
  // Pins every object for the owner, or (false, without memory) none.
  bool addAll(const Utils::Vector<ZytOIDRef<>>& objects, const ZytOIDRefBase& owner);
  // One hold less; at none the owner's objects are unpinned. True when the
  // owner existed and reached 0.
  bool release(const ZytOIDRefBase& owner);
  // True when made (count 1), false when it existed.
  bool findOrCreateOwner(const ZytOIDRefBase& owner, Owner** out);
  // Unpins, from the owner, each listed object that is in memory.
  void releaseDependents(const ZytOIDRefBase& owner, const Utils::Vector<ZytOIDRef<>>& objects);
  void clear();
  // The first owner in key order that lists the object, or null.
  ZytOIDRef<> findOwnerOf(const ZytOIDRefBase& object) const;
  PinNode* findPin(const ZytOIDRefBase& object) const;
  Owner* findOwner(const ZytOIDRefBase& owner) const;
  void unpin(PinNode* node);
  bool isEmpty() const { return !m_owners && !m_pins; }

private:
  WorldRefTable(const WorldRefTable&) = delete;
  WorldRefTable& operator=(const WorldRefTable&) = delete;

  static void dropPin(PinNode* node);
  void removeOwner(Owner* o);

  Utils::WTreeNodeBase* m_owners;
  Utils::WTreeNodeBase* m_pins;
};

class ZytWorld {
public:
  enum : u32 { LOAD_RESERVE = 0x80000, STOPPED_PRIORITY = 4, RUNNING_PRIORITY = 2, RESIDENCY_PRIORITY = 2 };
  enum : s32 { NO_THREAD = -1 };

  // The world, made by its unit's static initialiser.
  static ZytWorld* instance();

  // ---- frame entry points --------------------------------------------
  // Counts down; at 0 the scopes are updated and the countdown restarts at
  // 0.1 s (the first tick after construction updates at once).
  void tickResidency(float seconds);
  // Playbacks, active cells, cell changes, test pairs, store purge, then
  // the pause handshake.
  void update(float seconds);
  // Renders what the camera instance sees, cell by cell through the
  // portals, breadth first.
  void renderView(World::CacheManager* manager, const ZytOIDRefBase& camera);

  // ---- lists -----------------------------------------------------------
  // Lists a playback to step in each update. One the list has no room for
  // is kept aside (OWED_PLAYBACK_ROOM of them), stepped all the same and
  // listed by a later update; past that its loss is logged.
  void addPlayback(World::ZytPlayback* playback);
  u32 playbackCount() const { return m_playbacks.count() + m_owedPlaybackCount; }
  // A new scope forces an update at the next tick; removing one updates at
  // once and restarts the 0.1 s countdown. False, the world unchanged, for
  // a null scope or without room in the list.
  bool addScope(World::ZytScope* scope);
  void removeScope(World::ZytScope* scope);
  const Utils::Vector<World::ZytScope*>& scopes() const { return m_scopes; }
  bool isCellActive(const ZytOIDRefBase& cell) const;
  // A top-level mover that crossed into another cell moves under that
  // cell's root in the update (without room in the list, the update finds
  // it under the root of the cell it left).
  void queueCellChange(const ZytOIDRefBase& mover);
  // Takes the caller's bodies (the vector is left empty).
  void setBoundsSources(Utils::Vector<StorablePtr>& bodies);
  const Utils::Vector<StorablePtr>& boundsSources() const { return m_boundsSources; }
  // False, the world unchanged, for a null client or without room.
  bool addClient(ZytWorldClient* client);
  // Removes the client and cancels every seed it owns.
  void removeClient(ZytWorldClient* client);
  ZytWorldClient* currentClient() const { return m_clients.count() ? m_clients[0] : nullptr; }
  void setClientName(const char* name);
  const ZytCellSet& activeCells() const { return m_activeCells; }
  const ZytCellSet& reachableCells() const { return m_reachableCells; }
  const Utils::Vector<ZytOIDRef<>>& pendingReleases() const { return m_pendingReleases; }

  // ---- load task -------------------------------------------------------
  // The task's start steps run when it is installed (reserve 0x80000,
  // priority 4, started); null forgets the task. Without one installed,
  // the first use asks residency for one. A task that cannot start is not
  // installed (ZY_E_OUTOFMEMORY; the caller keeps it).
  ZyResult installLoadTask(World::ZytLoadTask* task);
  World::ZytLoadTask* loadTask();
  // Makes and installs the task when there is none: ZY_E_OUTOFMEMORY when it
  // could not be made or started, and nothing is kept then.
  ZyResult makeLoadTask();
  void queueLoad(World::ZytSimpleLoadObject* load);
  void queueTextureLoad(World::ZytSimpleLoadObject* load);
  void startLoadTask();
  void resumeLoadTask();
  void stopLoadTask();
  void cancelAllSeeds();
  // In use, free, 0, secondary allocator, heap.
  void getMemoryStatistics(u32 out[5]);
  void getLoadStatistics(ZytLoadStatistics& out);
  u32 loadFlags() const { return m_loadFlags; }
  void setFlushArgument(u32 argument) { m_flushArgument = argument; }
  u32 flushArgument() const { return m_flushArgument; }

  // ---- pause -----------------------------------------------------------
  // A pause requested from another thread is acknowledged by the world
  // thread at the end of its next update, which then suspends itself; one
  // requested on the world thread, or with no world thread recorded, is
  // acknowledged at once and suspends nothing.
  void setPaused(bool paused);
  bool pauseRequested() const { return m_pauseRequested != 0; }
  bool pauseAcknowledged() const { return m_pauseAcknowledged != 0; }
  void setWorldThread(s32 thread) { m_worldThread = thread; }
  s32 worldThread() const { return m_worldThread; }

  // ---- store hooks -----------------------------------------------------
  void installStoreHooks();
  static int loadStartHook();
  static void onObjectCreated(const ZytOIDRefBase& record, u32 word);

  // ---- test pairs ------------------------------------------------------
  void addTestPair(ZytBody* a, ZytBody* b);
  // Adds the pair unless it is tested already.
  void addTestPairOnce(ZytBody* a, ZytBody* b);
  // Tests the pairs a new bounds source already overlaps in its cell, so
  // that the reactors hear their start now and their end when it comes.
  void seedTestPairs(ZytBody* source);
  void removeTestPair(ZytBody* a, ZytBody* b);
  void updateTestPairs();
  const Utils::Vector<ZytTestPair>& testPairs() const { return m_testPairs; }

  // ---- scope messages ----------------------------------------------------
  enum : u32 { OWED_SCOPE_ROOM = 16, SCOPE_MESSAGE_TRIES = 8, OWED_PLAYBACK_ROOM = 8 };
  // Posts a body's scope message (1 entered the world's cells, 0 left). One
  // that finds no memory is kept and posted by the next updates, tried
  // SCOPE_MESSAGE_TRIES times in all before its loss is logged; a later
  // message about the same body cancels it, as the queue cancels a queued
  // one. False when it could not be queued now.
  bool postScopeMessage(const ZytOIDRefBase& body, float value);
  u32 owedScopeMessages() const { return m_owedScopeCount; }

  // ---- the reference table ---------------------------------------------
  // Pins the object for its owner; false (out of memory raised, the table
  // as it was) without memory for it.
  bool registerResident(const ZytOIDRefBase& object, const ZytOIDRefBase& owner);
  bool addReferenceCount(const ZytOIDRefBase& owner);
  bool releaseReference(const ZytOIDRefBase& owner);
  // While a clump load is current, pins each reference for the clump's
  // destination cell: all, or (false, without memory) none. Otherwise does
  // nothing.
  bool addDependent(const Utils::Vector<ZytOIDRef<>>& references);
  // While a load is in progress, unpins each listed object that is in
  // memory from the loading owner; otherwise does nothing.
  void releaseGeomDependents(const Utils::Vector<ZytOIDRef<>>& references);
  // Set and cleared by the load object around each load.
  void setCurrentLoad(World::ZytCurrentLoad* load) { m_currentLoad = load; }
  World::ZytCurrentLoad* currentLoad() const { return m_currentLoad; }
  WorldRefTable& references() { return m_references; }

  // ---- residency scopes ------------------------------------------------
  void updateScopes();
  void collectCellsThroughPortals(ZytCell* cell, u32 depth, ZytCellSet& set,
                                  Utils::Vector<ZytCellTransition>* transitions);
  void visitPortal(ZytPortalInstance* portal, ZytCellSet& set, Utils::Vector<ZytCellTransition>* transitions);
  // False when a request for memory was refused on the way (the cell
  // perhaps not asked for).
  bool requestResident(const ZytOIDRefBase& wanter, const ZytOIDRefBase& cell, u32 priority = RESIDENCY_PRIORITY);
  void requestLoad(const ZytOIDRefBase& wanter, const ZytOIDRefBase& object, World::ZytActivePathSeed* seed,
                   u32 priority);
  void releaseResident(const ZytOIDRefBase& cell);
  void loadAllReachable(World::ZytScope* scope);
  void collectAllReachable(World::ZytScope* scope, ZytCellSet& out);
  void collectReachableCells(ZytPortalInstance* portal, u32 depth, ZytCellSet& out);
  // Meant to be called until count is 0; answers 0.
  ZyResult flushLoads(u32& count, u32 argument);
  // Registers the database's first stored clump tree: ZY_E_OUTOFMEMORY,
  // nothing registered, when the look-up, the tree's load or its entry
  // found no memory.
  ZyResult addDatabaseClumps(VolumeHeader* volume);
  // Takes it back; without memory for the look-up, every tree of the
  // volume goes.
  void removeDatabaseClumps(VolumeHeader* volume);
  // ZY_E_OUTOFMEMORY, nothing registered, when the tree's load or its
  // entry found no memory; ZY_OK otherwise (a null reference, a tree
  // already there or an object that is no tree adds nothing).
  ZyResult addClumpTree(const ZytOIDRefBase& tree);
  void removeClumpTree(const ZytOIDRefBase& tree);
  u32 clumpTreeCount() const { return m_clumpTrees.count(); }
  World::ZytClumpTree* clumpTreeAt(u32 i) const { return i < m_clumpTrees.count() ? m_clumpTrees[i].tree : nullptr; }
  ZytOIDRef<> findClump(const ZytOIDRefBase& wanting, const ZytOIDRefBase& object);
  World::ZytClumpInterval* findClumpInterval(const ZytOIDRefBase& object);
  World::ZytClumpBuildState* getClumpBuildState();
  // The record while a build runs, else null (never makes one).
  World::ZytClumpBuildState* clumpBuildState() const { return m_clumpBuildState; }
  void clearClumpBuildState() { m_clumpBuildState = nullptr; }
  bool isCellUnwanted(ZytCell* cell) const;

  // Updates the scopes, clears the reference table, empties the test
  // pairs and the bounds sources (a database was closed).
  void reset();

  // ---- frame counters --------------------------------------------------
  u32 frameNumber() const { return m_frameNumber; }
  u32 frameCounter(u32 i) const { return m_frameCounters[i % 3]; }
  void countFrame(u32 i) { ++m_frameCounters[i % 3]; }
  float residencyCountdown() const { return m_residencyCountdown; }

  // Back to the state after construction, every list emptied (tests).
  void resetForTesting();

private:
  ZytWorld();
  ~ZytWorld();
  ZytWorld(const ZytWorld&) = delete;
  ZytWorld& operator=(const ZytWorld&) = delete;
  friend struct ZytWorldHolder;

  struct PlaybackEntry {
    StorablePtr hold;
    World::ZytPlayback* playback;
  };
  struct ClumpTreeEntry {
    StorablePtr hold;
    World::ZytClumpTree* tree;
  };

  void clearLists();
  void forgetPendingRelease(const ZytOIDRefBase& cell);
  // Asks for a cell just added to the cells asked for (the last of asked);
  // without memory for the request it leaves them again.
  void askFor(ZytCellSet& asked, const ZytOIDRefBase& wanter, const ZytOIDRefBase& cell);
  static bool isBoundsSource(const Utils::Vector<StorablePtr>& sources, ZytBody* body);
  // False (out of memory raised) when the message could not be queued.
  bool postPairMessage(u32 kind, const ZytOIDRefBase& a, const ZytOIDRefBase& b);
  // The pairs the bounds sources overlap, tested again after a pair could
  // not be listed for want of memory.
  void seedOwedTestPairs();
  // Moves each top-level mover of the active cells whose own cell is
  // another under that cell's root: the crossings the list had no room for.
  void moveOwedCellChanges();

  struct OwedScopeMessage {
    ZytOIDRef<> body;
    float value;
    u32 tries;
  };
  // False (out of memory raised) when the message could not be queued.
  static bool queueScopeMessage(const ZytOIDRefBase& body, float value);
  void dropOwedScopeMessage(u32 at);
  void postOwedScopeMessages();
  // True when this loss is the first since the last update began (and so
  // logged); later ones are counted and said in one line by the next
  // update (or when the lists are cleared).
  bool firstScopeLoss();
  void sayScopeLosses();
  void clearOwed();
  s32 owedPlaybackIndex(const World::ZytPlayback* playback) const;
  void dropOwedPlayback(u32 at);
  // The playbacks kept aside listed where the list has room now.
  void listOwedPlaybacks();

  ZyFastMaths::MathsManager* m_maths;
  Utils::Vector<PlaybackEntry> m_playbacks;
  Utils::Vector<World::ZytScope*> m_scopes;
  ZytCellSet m_activeCells;
  ZytCellSet m_reachableCells;
  Utils::Vector<ZytOIDRef<>> m_pendingReleases;
  Utils::Vector<ZytTestPair> m_testPairs;
  Utils::Vector<ZytOIDRef<>> m_cellChanges;
  float m_residencyCountdown;
  Utils::Vector<StorablePtr> m_boundsSources;
  World::ZytLoadTask* m_loadTask;
  s32 m_worldThread;
  u32 m_flushArgument;
  u32 m_shuttingDown;
  u32 m_pauseRequested;
  u32 m_pauseAcknowledged;
  Utils::Vector<ZytWorldClient*> m_clients;
  u32 m_clientLink;
  u32 m_frameCounters[3];
  World::ZytClumpBuildState* m_clumpBuildState;
  Utils::Vector<ClumpTreeEntry> m_clumpTrees;
  u32 m_loadFlags;
  u32 m_frameNumber;
  WorldRefTable m_references;
  World::ZytCurrentLoad* m_currentLoad;
  OwedScopeMessage m_owedScope[OWED_SCOPE_ROOM];
  u16 m_owedScopeCount;
  u16 m_scopeLosses;  // 0: none; 1: one logged; n: n - 1 more not yet said
  u32 m_pairsOwed;  // a pair the body index found could not be listed
  u32 m_cellChangesOwed;  // a crossing the list of cell changes had no room for
  PlaybackEntry m_owedPlaybacks[OWED_PLAYBACK_ROOM];
  u32 m_owedPlaybackCount;
};
