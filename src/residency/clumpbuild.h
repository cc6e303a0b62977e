// The clump-building record: while it exists every load records what it
// restores as an asset of the cell it was loaded for, and portal loads
// record the transitions between cells. From the record the build makes
// one initial clump per cell and one transition clump per pair of cells
// joined by a portal.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/types.h"
#include "utils/vector.h"

class ZytClumpTree;
struct ZytClumpSlot;

// A (source cell, destination cell) pair; a null source keys an initial
// clump.
struct ZytClumpKey {
  ZytOIDRef<> source;
  ZytOIDRef<> destination;

  // 1 when a comes first, -1 when b does, 0 when equal: a null source
  // first, then by the identity of the records of the sources, then of the
  // destinations. The order holds within one run only.
  static int compare(const ZytClumpKey& a, const ZytClumpKey& b);
  bool operator==(const ZytClumpKey& o) const { return source == o.source && destination == o.destination; }
};

// An asset recorded for a cell, with its recording mode (0x4 drawn
// geometry, 0x8 named by the knowledge base).
struct ZytClumpAsset {
  ZytOIDRef<> reference;
  u32 mode;

  bool operator==(const ZytClumpAsset& o) const { return reference == o.reference && mode == o.mode; }
};

namespace World {

struct ZytClumpBuildState {
  enum : u32 { MODE_VISUAL = 0x4, MODE_KNOWLEDGE = 0x8 };

  struct CellAssets {
    ZytOIDRef<> cell;
    Utils::Vector<ZytClumpAsset> assets;  // in recording order
  };

  ZytClumpBuildState() {}
  ~ZytClumpBuildState();

  // Records the asset for the cell; only objects stored in a volume are
  // recorded (false otherwise). Mode bit 0x4 survives only on geometry
  // that is drawn and nothing else.
  bool addAsset(const ZytOIDRefBase& cell, const ZytOIDRefBase& asset, u32 mode);
  // Inserts the pair unless present.
  void addTransition(const ZytOIDRefBase& source, const ZytOIDRefBase& destination);

  // Builds every clump from the record, appends each new clump's
  // reference to the list and, with a tree, hands the slots to it.
  void buildClumps(Utils::Vector<ZytOIDRef<>>& clumps, ::ZytClumpTree* tree);

  // The cell's recorded assets; null when it recorded none.
  const Utils::Vector<ZytClumpAsset>* assetsOf(const ZytOIDRefBase& cell) const;
  u32 cellCount() const { return m_cells.count(); }
  const CellAssets& cellAt(u32 i) const { return *m_cells[i]; }
  const Utils::Vector<ZytClumpKey>& transitions() const { return m_transitions; }
  u32 slotCount() const { return m_slots.count(); }
  const ZytClumpSlot& slotAt(u32 i) const { return *m_slots[i]; }

private:
  ZytClumpBuildState(const ZytClumpBuildState&) = delete;
  ZytClumpBuildState& operator=(const ZytClumpBuildState&) = delete;

  // The position of the cell (found) or where it belongs.
  bool findCell(const OIDInfo* cell, u32& at) const;
  bool findSlot(const ZytClumpKey& key, u32& at) const;
  // Enters the slot under its key (the clump's own).
  void addSlot(const ZytClumpKey& key, const ZytOIDRefBase& clump);
  void buildInitial(const CellAssets& cell, Utils::Vector<ZytOIDRef<>>& clumps);
  void buildTransition(const ZytClumpKey& key, Utils::Vector<ZytOIDRef<>>& clumps);

  Utils::Vector<CellAssets*> m_cells;       // ordered by the cell's record
  Utils::Vector<ZytClumpKey> m_transitions;  // ordered by ZytClumpKey::compare
  Utils::Vector<ZytClumpSlot*> m_slots;      // ordered by key
};

}  // namespace World

// The world's clump-building record taken from the world and deleted (a
// build is over).
void discardClumpBuildState();
