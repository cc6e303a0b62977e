// The world object: the one live instance that ties the world together at
// run time (active playbacks, scopes and the cells they keep active, test
// pairs, the reference table that pins loaded objects for their owners,
// the load task, residency clients and clump trees, the pause handshake).
// Declared here with the contracts residency, animation, particles and
// the API rely on; the operations are defined with the world object.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"
#include "world/reslink.h"

class VolumeHeader;

// A residency client record: its first field is the client's cache
// manager (null without a screen).
class ZytWorldClient;

// What the statistics layer reads of the load task.
struct ZytLoadStatistics {
  u32 seedCount;
  u32 queueLength;
  u32 reserved;  // 0
  String trace;
  float loadSeconds;
};

class ZytWorld {
public:
  // The world, made by its unit's static initialiser.
  static ZytWorld* instance();

  // ---- frame entry points --------------------------------------------
  // Counts down; at 0 the scopes are updated and the countdown restarts at
  // 0.1 s (the first tick after construction updates at once).
  void tickResidency(float seconds);
  // The frame update: playbacks, active cells, cell changes, test pairs,
  // store purge, then the pause handshake.
  void update(float seconds);
  // Renders what the camera instance sees through the manager's view
  // stack: the camera's cell and every active cell reached through
  // portals, breadth first, each drawn once.
  void renderView(World::CacheManager* manager, const ZytOIDRefBase& camera);

  // ---- lists -----------------------------------------------------------
  // Counts the playback into the active set unless it is there; the update
  // advances members that play and drops (releases) the others.
  void addPlayback(World::ZytPlayback* playback);
  // A new scope forces an update at the next tick; removing one updates at
  // once and restarts the 0.1 s countdown.
  void addScope(World::ZytScope* scope);
  void removeScope(World::ZytScope* scope);
  // False for a null reference; true when the active set holds the cell.
  bool isCellActive(const ZytOIDRefBase& cell) const;
  // Adds the cell and every cell within depth portal hops to the set (and
  // the new ones to newCells when given).
  void collectCellsThroughPortals(const ZytOIDRefBase& cell, u32 depth, Utils::Vector<ZytOIDRef<>>& set,
                                  Utils::Vector<ZytOIDRef<>>* newCells);
  void addClient(ZytWorldClient* client);
  // Removes the client and cancels every seed it owns.
  void removeClient(ZytWorldClient* client);
  // The first client, owner of new seeds; null without one.
  ZytWorldClient* currentClient() const;

  // ---- load task -------------------------------------------------------
  // The constructor starts the task at priority 4 with a 0x80000-byte
  // memory reserve.
  void queueLoad(World::ZytSimpleLoadObject* load);
  // Priority 9, then queueLoad.
  void queueTextureLoad(World::ZytSimpleLoadObject* load);
  // Priority 2: the world runs.
  void startLoadTask();
  // The queue cleared, priority 4: the world does not run.
  void resumeLoadTask();
  // Clears the queue, stops the task and clears its started flag.
  void stopLoadTask();
  // Cancels every client's seeds and clears the queue.
  void cancelAllSeeds();
  // Seeds, queue length, trace and load time; resets the trace count.
  void getLoadStatistics(ZytLoadStatistics& out);
  // Runs the residency update and waits (at most five 0.1 s sleeps) for
  // outstanding loads; the seeds left.
  u32 flushLoads();

  // ---- residency -------------------------------------------------------
  // Requests newly wanted cells and cancels the seeds of cells that left
  // every scope.
  void updateScopes();
  // Queues a simple load of the clump that holds the object for the source
  // cell (findClump), else of the object itself, with the next sequence
  // number and the world's load flags (1).
  void requestLoad(const ZytOIDRefBase& sourceCell, const ZytOIDRefBase& object, World::ZytActivePathSeed* seed,
                   u32 priority);
  // Cancels the object's seeds, makes a seed for the current client and
  // requests the load at priority 2.
  void requestResident(const ZytOIDRefBase& wanter, const ZytOIDRefBase& object, u32 priority);
  // The first registered clump tree's clump for the pair, or null.
  ZytOIDRef<> findClump(const ZytOIDRefBase& sourceCell, const ZytOIDRefBase& object);
  // Register or forget the clump trees stored in a database.
  void addDatabaseClumps(VolumeHeader* volume);
  void removeDatabaseClumps(VolumeHeader* volume);
  // Clump building from one start cell: everything reachable loaded, the
  // world paused meanwhile by the request and acknowledgement handshake.
  void loadAllReachable(const ZytOIDRefBase& start);
  void setPaused(bool paused);

  // ---- the reference table ---------------------------------------------
  // Pins the object for the wanter.
  void registerResident(const ZytOIDRefBase& object, const ZytOIDRefBase& wanter);
  // For a released clump: its knowledge context leaves the knowledge base
  // and its slot is no longer busy.
  void releaseResident(const ZytOIDRefBase& object);
  // False when the owner had no record (one with count 1 is left), else
  // one more hold on it.
  bool addReferenceCount(const ZytOIDRefBase& owner);
  // One hold less; at none every object pinned for the owner is unpinned.
  bool releaseReference(const ZytOIDRefBase& owner);
  // While a clump load is current, pins each reference for the clump's
  // destination cell; otherwise does nothing.
  void addDependent(const Utils::Vector<ZytOIDRef<>>& references);
  // While a load is in progress, unpins each listed object that is in
  // memory from the loading owner (a geom holder took them over);
  // otherwise does nothing.
  void releaseGeomDependents(const Utils::Vector<ZytOIDRef<>>& references);
  // Updates the scopes, clears the reference table, empties the test pairs
  // and the bounds sources (a database was closed).
  void reset();

private:
  ZytWorld();
  ~ZytWorld();
  ZytWorld(const ZytWorld&) = delete;
  ZytWorld& operator=(const ZytWorld&) = delete;
};
