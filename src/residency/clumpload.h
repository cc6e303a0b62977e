// Loading a clump: its objects are read from the volume file in large
// contiguous read-aheads and restored entry by entry from the data already
// in memory. A continuation plans and polls the read-aheads; loaders
// restore the entries the last read-ahead covered. Both give way to more
// urgent loads and stop when the want behind the clump is withdrawn.
#pragma once

#include "kernel/store/oidref.h"
#include "residency/clumpbuild.h"
#include "utils/object.h"
#include "utils/types.h"

class CacheManager;
class ZytActivePathSeed;
class ZytCallbackLoadObject;
class ZytClump;
class ZytClumpTree;
struct ZytClumpSlot;

// One clump load's shared state. Every load object that refers to it
// holds a count, so it lives while any of them is queued; the load itself
// ends once (complete or withdrawn).
class ZytClumpLoadState : public Utils::Object {
public:
  // Starts the clump's load for its slot: marks the slot busy and queues
  // the continuation (priority 0 after a priority-0 load, 4 after 1 to 4,
  // else 7). False when no registered tree has a slot for the clump or
  // its slot is busy, and (out of memory raised, the slot as it was)
  // without memory for the load's state or its continuation.
  static bool start(u32 sequence, s32 priority, ZytActivePathSeed* owner, ZytClump* clump);

  // The continuation's and the loader's work (ZytCallbackLoadObject
  // functions).
  static void continueClumpLoad(ZytCallbackLoadObject* continuation);
  // Queues a loader for the entries read ahead; false without memory for
  // it.
  static bool queueClumpLoadStep(ZytCallbackLoadObject* continuation);
  static void loadClumpEntries(ZytCallbackLoadObject* loader);
  // What either does when the load task unloads it (the owner was
  // cancelled): the load ends, once.
  static void unloadClumpLoad(ZytCallbackLoadObject* object);
  // A step that found no memory (what: for what, in the log line): the
  // load ends as a withdrawn one does (the clump may be asked for again)
  // and says so.
  static void failClumpLoad(ZytCallbackLoadObject* object, const char* what = "for its next step");

  // Setting starts the matching timer; clearing adds the elapsed ticks.
  void setReading(bool on);
  void setLoading(bool on);
  // Stores the statistics in the slot and posts the clump's message; false
  // when the message found no memory and has tries left (report again on
  // a later turn).
  bool report();

  bool isReading() const { return m_reading != 0; }
  bool isLoading() const { return m_loading != 0; }
  bool isEnded() const { return m_ended != 0; }
  // The slot served, looked up again in its tree; null once the tree lost
  // it.
  ZytClumpSlot* slot() const;

  // The read-ahead in flight (the file's handle plus one; 0: none), the
  // entry up to which read-aheads are planned, the next entry to restore,
  // the end of the current load step, the clump's entry count and the
  // bytes read ahead.
  u64 prefetchHandle;
  u32 prefetchPosition;
  u32 loadPosition;
  u32 loadEnd;
  u32 entryCount;
  u32 bytesRead;

  // The one-at-a-time flag of clump read-aheads, process-wide.
  static bool readAheadBusy();
  static void setReadAheadBusy(bool busy);
  // States alive (tests count them).
  static u32 liveCount();
  // The loads started and the times a load ended (tests count them).
  static u32 startCount();
  static u32 endCount();
  static void resetForTesting();

private:
  ZytClumpLoadState(ZytClumpTree* tree, const ZytClumpKey& key);
  ~ZytClumpLoadState() override;

  // The load is over: the read-ahead waited for and let go. False when it
  // was over already.
  bool end();
  enum EntryResult { ENTRY_DONE, ENTRY_CANCELLED, ENTRY_NO_MEMORY };
  // Restores one entry (the loader's body): ENTRY_CANCELLED when the owner
  // was cancelled meanwhile, ENTRY_NO_MEMORY (out of memory raised) when
  // the entry could not be pinned for the destination or interned whole.
  EntryResult loadOne(ZytCallbackLoadObject* loader, ZytClump* clump);
  // The scan for visual needs from the load position.
  void scanVisualNeeds(ZytClump* clump, CacheManager* manager);

  u32 m_reading;
  u32 m_loading;
  u32 m_stepPending;
  u32 m_ended;
  u32 m_reportTries;  // posts of the report that found no memory
  u32 m_visualFound;
  u32 m_scanEnd;
  u32 m_scanned;
  u64 m_readTicks;
  u64 m_loadTicks;
  u64 m_totalTicks;
  u64 m_readStart;
  u64 m_loadStart;
  u64 m_created;
  StorablePtr m_tree;
  ZytClumpKey m_key;
};
