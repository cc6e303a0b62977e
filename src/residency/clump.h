// Clumps: the precomputed list of everything that must be resident when
// the viewer is in a cell (an initial clump) or moves into it from a
// neighbour (a transition clump, marking what the source already brought).
// A database keeps its clumps in a clump tree, a map from (source cell,
// destination cell) to the clump and its run-time state.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/oid.h"
#include "kernel/store/storable.h"
#include "residency/clumpbuild.h"
#include "utils/types.h"
#include "utils/zstring.h"
#include "world/reslink.h"

class ZytClumpLoadState;

struct ZytClumpEntry {
  enum : u32 {
    // Already resident through the source cell.
    IN_SOURCE = 0x1,
    // A data packet of a clip (set by the commit).
    CLIP_DATA = 0x2,
    // The geom of a body that is only drawn.
    VISUAL_ONLY = 0x4,
    // Named by the knowledge base.
    KNOWLEDGE_ASSET = 0x8,
  };

  u32 flags = 0;
  OID object;
  u32 position = 0;  // of the object's element in the volume file
  u32 size = 0;
  u32 classIndex = 0;  // into the clump's class table
};

class ZytClump : public ZytStorable<ZytClump> {
public:
  enum : u32 { TYPE_ID = 1535 };

  // A new transient clump for the pair, empty, never committed.
  ZytClump(const ZytOIDRefBase& source, const ZytOIDRefBase& destination);
  // The restore form and the registry's prototype.
  explicit ZytClump(const OID* id);
  ~ZytClump() override;

  String className() override;
  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;
  void prepareSave(int flag) override;

  // Adds an entry for the asset: the index of the entry (an existing one
  // for the same object keeps its place, and its visual-only flag only
  // when this mode asks for it too); -1 when it cannot be added.
  s32 addEntry(const ZytClumpAsset& asset, bool inSource);
  // Inserts an entry with no flags for the object at the index; false when
  // the index lies past the end or without memory.
  bool insertEntry(const ZytOIDRefBase& reference, u32 index);
  // Where the entry's element lies; marks the clump modified.
  void setEntryRange(u32 index, u32 position, u32 size);
  // Adds flag bits to an entry; marks the clump modified.
  void addEntryFlags(u32 index, u32 flags);
  // The position of the class description in the class table, appended
  // when missing; -1 without memory.
  s32 classIndex(const ZytOIDRefBase& classReference);
  // Makes the clump's knowledge slice from its entries' concepts and
  // facts. ZY_E_OUTOFMEMORY (raised) when it could not be made whole: the
  // clump is left without a slice.
  ZyResult buildSlice();
  // Adds a concept and its facts to the clump's slice. ZY_E_OUTOFMEMORY
  // (raised) when a request was refused: the slice as it was.
  ZyResult addConceptToSlice(const ZytOIDRefBase& concept);
  // The clump and its slice go with their last holder (made by a build
  // that stores nothing).
  void unloadWithSliceOnRelease() const;
  // "source->destination" by the cells' names ("0->" without a source).
  String describe();

  // Restores the entry's object from its element into the object's own
  // record; false (nothing restored) when the entry's class index or its
  // element lies outside the clump or the volume file.
  bool loadEntry(u32 index, const ZytOIDRefBase& reference, StorablePtr& instance);
  // A new in-memory knowledge scope from the clump's slice, added to the
  // knowledge base; null without a slice. ZY_E_OUTOFMEMORY (raised), no
  // context made or added, when a request was refused.
  ZyResult createKBContext(StorablePtr& context);

  // Whether an entry's element can be restored from a file of that length:
  // its class index lies in the table and its element in the file.
  bool isRestorable(u32 index, u64 fileEnd) const;
  // The next read-ahead from the entry at position on, in a file of that
  // length: [start, start + length) and position moved past the entries it
  // covers; length 0 when there is nothing to read ahead (every remaining
  // entry resident through the source, or the first element too large to
  // read ahead).
  void planReadAhead(u32& position, u64 fileEnd, u32& start, u32& length) const;
  // Nine tenths of half the read-ahead ring.
  static u32 largestReadAhead();
  // Plans and starts the next read-ahead: false when one is now in flight,
  // true when there is nothing to wait for.
  bool startPrefetch(ZytClumpLoadState& state);
  // True when there is no read-ahead or it has finished (its handle is
  // then released); with wait set, waits for it.
  bool prefetchFinished(ZytClumpLoadState& state, bool wait);

  const ZytOIDRef<>& source() const { return m_source; }
  const ZytOIDRef<>& destination() const { return m_destination; }
  u32 dataStart() const { return m_dataStart; }
  u32 dataEnd() const { return m_dataEnd; }
  void setDataRange(u32 start, u32 end);
  u32 entryCount() const { return m_entryCount; }
  const ZytClumpEntry& entry(u32 i) const { return m_entries[i]; }
  u32 classCount() const { return m_classCount; }
  const OID& classAt(u32 i) const { return m_classes[i]; }
  const ZytOIDRef<>& slice() const { return m_slice; }

  // The name part of a cell's concept label; empty without one.
  static String cellName(const ZytOIDRefBase& cell);

  // Sees every read-ahead planned (tests); null: none.
  typedef void (*PrefetchObserver)(const ZytClump* clump, u32 position, u32 length);
  static void setPrefetchObserver(PrefetchObserver observer);

private:
  ZytClump(const ZytClump&) = delete;
  ZytClump& operator=(const ZytClump&) = delete;
  ZY_STORED_CLASS;

  void initFields();
  s32 findEntry(const OID& object) const;
  // The volume that holds the clump; null for a transient one.
  class VolumeHeader* volume() const;

  ZytOIDRef<> m_source;
  ZytOIDRef<> m_destination;
  u32 m_dataStart;
  u32 m_dataEnd;
  u32 m_entryCount;
  ZytClumpEntry* m_entries;
  u32 m_entryRoom;  // runtime
  u32 m_classCount;
  OID* m_classes;
  u32 m_classRoom;  // runtime
  ZytOIDRef<> m_slice;
};

namespace World {
// The world's view of a clump slot: what its tree answers for a key.
struct ZytClumpInterval {};
}  // namespace World

// A clump tree's value: the clump with its key, its run-time state and the
// statistics of its last load.
struct ZytClumpSlot : public World::ZytClumpInterval {
  ZytOIDRef<> source;
  ZytOIDRef<> destination;
  ZytOIDRef<> clump;
  u32 bytesRead = 0;
  float totalSeconds = 0;
  float readSeconds = 0;
  float loadSeconds = 0;
  u32 busy = 0;         // runtime: loaded or being loaded
  StorablePtr context;  // runtime: the knowledge scope of the loaded clump

  ZytClumpKey key() const;
  // Lets the knowledge context go: out of the knowledge base, released.
  void dropContext();
  // The previous context dropped first.
  void setContext(const StorablePtr& made);
};

class ZytClumpTree : public ZytStorable<ZytClumpTree>, public World::ZytClumpTree {
public:
  enum : u32 { TYPE_ID = 1555 };

  // A new transient tree with an empty map (also the registry's
  // prototype).
  ZytClumpTree();
  explicit ZytClumpTree(const OID* id);
  ~ZytClumpTree() override;

  String className() override;
  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;
  void prepareSave(int flag) override;

  // The slot of the pair, or null.
  ZytClumpSlot* findSlot(const ZytOIDRefBase& source, const ZytOIDRefBase& destination);
  // Takes the slots over (the previous map is discarded) and marks the
  // tree modified; false without memory (nothing changed).
  bool takeSlots(const Utils::Vector<ZytClumpSlot*>& slots);
  u32 slotCount() const { return m_slotCount; }
  ZytClumpSlot& slotAt(u32 i) { return m_slots[i]; }

  // The whole build over every open database: 0, ZY_E_CREATE_FAILED (a volume
  // of an old format), ZY_E_FAIL (no stored cell class), ZY_E_OUTOFMEMORY (a
  // request refused on any thread during the build) or ZY_E_SHORT_WRITE (the
  // tree or a clump was not made persistent). Only a whole tree is stored.
  static ZyResult buildForAllCells();

  // World::ZytClumpTree
  ZytOIDRef<> findClump(const ZytOIDRefBase& wanting, const ZytOIDRefBase& object) override;
  bool releaseClump(const ZytOIDRefBase& key) override;
  World::ZytClumpInterval* findInterval(const ZytOIDRefBase& key) override;

private:
  ZytClumpTree(const ZytClumpTree&) = delete;
  ZytClumpTree& operator=(const ZytClumpTree&) = delete;
  ZY_STORED_CLASS;

  void sortSlots();
  void dropContexts();

  u32 m_slotCount;
  ZytClumpSlot* m_slots;  // ordered by key
  u32 m_slotRoom;         // runtime
  u32 m_sorted;           // runtime: the order is this run's
};
