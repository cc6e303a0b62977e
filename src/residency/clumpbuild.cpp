/*
 * Gathers assets per cell and pairs of cells, then turns them into clumps. addAsset and
 * addTransition fill arrays kept sorted by record address, so lookups are binary searches and a
 * failed search yields the insertion point. buildClumps makes the initial clumps first, then the
 * transition clumps, entering each under its key in m_slots and passing the slots to the tree.
 * Recording has to come before building, because a transition is only built from the asset lists
 * of both its cells.
 */
#include "residency/clumpbuild.h"

#include <stdio.h>

#include <new>

#include "kernel/kb/concept.h"
#include "kernel/kb/kb.h"
#include "kernel/store/storei.h"
#include "residency/clump.h"
#include "residency/residency.h"
#include "world/geom.h"
#include "world/world.h"
#include "world/worldref.h"

namespace {

// Compared as an integer because < on unrelated pointers has no order guaranteed by the language.
uintptr_t identity(const ZytOIDRefBase& ref) { return (uintptr_t)ref.record(); }

// Mode bit 0x4 marks geometry that is only drawn: not animations, lights,
// particle classes and sources, sounds, nor geoms that take part in tests.
u32 recordedMode(ZytStorableBase* asset, u32 mode) {
  // Families are told by divisibility: a class id that is a multiple of a family's factor counts
  // as a member. A class matched by no test keeps its mode as passed.
  const u32 id = asset->typeId();
  bool keepVisual = true;
  if (id == Residency::ANIMATION_CLASS_ID || id % Residency::LIGHT_FACTOR == 0 ||
      id == Residency::FX_SEQUENCE_CLASS_ID || id % Residency::FX_CLASS_FACTOR == 0 ||
      id % Residency::FX_SOURCE_FACTOR == 0 || id % Residency::SOUND_FACTOR == 0) {
    keepVisual = false;
  } else if (Residency::isGeomClass(id)) {
    const ZytGeom* geom = dynamic_cast<ZytGeom*>(asset);
    if (geom && geom->hasCaps(CapsIntersectable | CapsCollider | CapsCollidee | CapsBoundsEvent)) keepVisual = false;
  }
  // Only bit 0x4 is cleared: mode 0xC becomes 0x8, so the knowledge mark survives.
  return keepVisual ? mode : (mode & ~(u32)World::ZytClumpBuildState::MODE_VISUAL);
}

bool isConceptRef(const ZytOIDRefBase& ref) { return isConcept(ref); }

}  // namespace

// The sign is the reverse of strcmp's: records at 0x10 and 0x20 give 1, as the lower address comes
// first. Every search using it must therefore go right on a positive result.
int ZytClumpKey::compare(const ZytClumpKey& a, const ZytClumpKey& b) {
  const bool aNull = a.source.isNull(), bNull = b.source.isNull();
  if (aNull != bNull) return aNull ? 1 : -1;
  if (identity(a.source) != identity(b.source)) return identity(a.source) < identity(b.source) ? 1 : -1;
  if (identity(a.destination) != identity(b.destination))
    return identity(a.destination) < identity(b.destination) ? 1 : -1;
  return 0;
}

namespace World {

// The state still owns its slots after a build, since takeSlots receives the list as const. A tree
// must not keep these pointers beyond the state's life.
ZytClumpBuildState::~ZytClumpBuildState() {
  for (u32 i = 0; i < m_cells.count(); ++i) delete m_cells[i];
  for (u32 i = 0; i < m_slots.count(); ++i) delete m_slots[i];
}

bool ZytClumpBuildState::findCell(const OIDInfo* cell, u32& at) const {
  // The answer stays within [lo, hi]. Looking for 25 among 10, 20, 30: mid 1 moves lo to 2, mid 2
  // moves hi to 2, and at becomes 2, where 25 belongs.
  u32 lo = 0, hi = m_cells.count();
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    const uintptr_t k = identity(m_cells[mid]->cell);
    if (k == (uintptr_t)cell) {
      at = mid;
      return true;
    }
    if (k < (uintptr_t)cell)
      lo = mid + 1;
    else
      hi = mid;
  }
  at = lo;
  return false;
}

bool ZytClumpBuildState::addAsset(const ZytOIDRefBase& cell, const ZytOIDRefBase& asset, u32 mode) {
  ObjectStore* store = ObjectStore::instance();
  if (asset.isNull() || cell.isNull() || !store || !store->volumeOf(asset)) return false;
  StorablePtr hold;
  // The object itself is needed, not just its reference, because the mode kept depends on its
  // class and caps; hold keeps it alive until then.
  if (ZY_FAILED(asset.deref(hold)) || hold.isNull()) return false;
  u32 at = 0;
  // Found or freshly inserted, the cell's entry is at index at afterwards, which the append below
  // relies on.
  if (!findCell(cell.record(), at)) {
    CellAssets* entry = new (std::nothrow) CellAssets;
    if (!entry) return false;
    entry->cell = cell;
    if (!m_cells.insertAt(entry, at)) {
      delete entry;
      return false;
    }
  }
  ZytClumpAsset recorded;
  recorded.reference = asset;
  recorded.mode = recordedMode(hold.get(), mode);
  // Repeats are not filtered here; addEntry merges them when the clump is built. If the append
  // fails, a new cell stays with an empty list, so users of assetsOf must test the count as well
  // as null.
  return m_cells[at]->assets.append(recorded) >= 0;
}

void ZytClumpBuildState::addTransition(const ZytOIDRefBase& source, const ZytOIDRefBase& destination) {
  ZytClumpKey key;
  key.source = source;
  key.destination = destination;
  u32 lo = 0, hi = m_transitions.count();
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    const int c = ZytClumpKey::compare(m_transitions[mid], key);
    if (c == 0) return;
    // A positive result means the element at mid sorts before the key, so the place lies to its
    // right.
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  // The build tells a refusal by the refusal count (ZytClumpTree::buildForAllCells).
  (void)m_transitions.insertAt(key, lo);
}

// The list lives in a separately allocated CellAssets, so the pointer survives insertions of other
// cells and lasts as long as the state.
const Utils::Vector<ZytClumpAsset>* ZytClumpBuildState::assetsOf(const ZytOIDRefBase& cell) const {
  u32 at = 0;
  return findCell(cell.record(), at) ? &m_cells[at]->assets : nullptr;
}

bool ZytClumpBuildState::findSlot(const ZytClumpKey& key, u32& at) const {
  u32 lo = 0, hi = m_slots.count();
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    const int c = ZytClumpKey::compare(m_slots[mid]->key(), key);
    if (c == 0) {
      at = mid;
      return true;
    }
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  at = lo;
  return false;
}

void ZytClumpBuildState::addSlot(const ZytClumpKey& key, const ZytOIDRefBase& clump) {
  u32 at = 0;
  // The first clump entered for a key wins; a later one leaves the slot untouched.
  if (findSlot(key, at)) return;
  ZytClumpSlot* slot = new (std::nothrow) ZytClumpSlot;
  if (!slot) return;
  slot->source = key.source;
  slot->destination = key.destination;
  slot->clump = clump;
  if (!m_slots.insertAt(slot, at)) delete slot;
}

// ---- building -------------------------------------------------------------------

namespace {

// The clump's entries from the destination's assets, last recorded first;
// concepts go to the list (each once) instead.
void addEntries(ZytClump* clump, const Utils::Vector<ZytClumpAsset>& assets,
                const Utils::Vector<ZytClumpAsset>* sourceAssets, Utils::Vector<ZytOIDRef<>>& concepts) {
  // The decrement sits in the test so the unsigned index never wraps inside the body: count 3
  // visits 2, 1, 0 and count 0 visits nothing.
  for (u32 i = assets.count(); i-- > 0;) {
    const ZytClumpAsset& asset = assets[i];
    if (isConceptRef(asset.reference)) {
      if (!concepts.find(asset.reference)) (void)concepts.append(asset.reference);  // refusal counted
      continue;
    }
    bool inSource = false;
    // Only references are compared; the == of ZytClumpAsset would also demand equal modes and miss
    // an asset recorded differently in the two cells.
    if (sourceAssets)
      for (u32 j = 0; j < sourceAssets->count() && !inSource; ++j)
        inSource = (*sourceAssets)[j].reference == asset.reference;
    clump->addEntry(asset, inSource);
  }
}

// False when the slice could not be made whole (out of memory raised).
bool finishClump(ZytClump* clump, const Utils::Vector<ZytOIDRef<>>& concepts) {
  // Needs the entries in place, since the slice is made from them; the separately listed concepts
  // are then added to it.
  if (ZY_FAILED(clump->buildSlice())) return false;
  for (u32 i = 0; i < concepts.count(); ++i)
    if (ZY_FAILED(clump->addConceptToSlice(concepts[i]))) return false;
  return true;
}

}  // namespace

void ZytClumpBuildState::buildInitial(const CellAssets& cell, Utils::Vector<ZytOIDRef<>>& clumps) {
  ZytClump* clump = withRecord(new (std::nothrow) ZytClump(ZytOIDRef<>(), cell.cell));
  if (!clump) return;
  // Holds the clump through every return below, so no path deletes it by hand.
  const StorablePtr hold(clump);
  Utils::Vector<ZytOIDRef<>> concepts;
  addEntries(clump, cell.assets, nullptr, concepts);
  // A clump without its whole knowledge is not built.
  if (!finishClump(clump, concepts)) {
    clump->unloadWithSliceOnRelease();
    return;
  }
  ZytClumpKey key;
  // The source stays null, which makes this the key of an initial clump.
  key.destination = cell.cell;
  addSlot(key, clump->record());
  // The refusal is counted by the build.
  if (clumps.append(ZytOIDRef<>(clump->record())) < 0) clump->unloadWithSliceOnRelease();
}

void ZytClumpBuildState::buildTransition(const ZytClumpKey& key, Utils::Vector<ZytOIDRef<>>& clumps) {
  u32 at = 0;
  if (findSlot(key, at)) return;
  const Utils::Vector<ZytClumpAsset>* from = assetsOf(key.source);
  const Utils::Vector<ZytClumpAsset>* to = assetsOf(key.destination);
  // A missing list and an empty one count alike; a pair lacking assets on either side is reported
  // and gets no clump.
  const bool noFrom = !from || from->count() == 0, noTo = !to || to->count() == 0;
  if (noFrom || noTo) {
    const String a = ZytClump::cellName(key.source), b = ZytClump::cellName(key.destination);
    if (noFrom && noTo)
      printf("%s -> %s, no source or destination assets!\n", a.cStr(), b.cStr());
    else if (noTo)
      printf("%s -> %s, no destination assets?\n", a.cStr(), b.cStr());
    else
      printf("%s -> %s, no source assets?\n", a.cStr(), b.cStr());
    return;
  }
  ZytClump* clump = withRecord(new (std::nothrow) ZytClump(key.source, key.destination));
  if (!clump) return;
  const StorablePtr hold(clump);
  Utils::Vector<ZytOIDRef<>> concepts;
  // The destination supplies the entries and the source only marks them: with source {A, B} and
  // destination {B, C}, none a concept, the entries are C, then B marked as in the source; A is
  // left out.
  addEntries(clump, *to, from, concepts);
  // A clump without its whole knowledge is not built.
  if (!finishClump(clump, concepts)) {
    clump->unloadWithSliceOnRelease();
    return;
  }
  addSlot(key, clump->record());
  // The refusal is counted by the build.
  if (clumps.append(ZytOIDRef<>(clump->record())) < 0) clump->unloadWithSliceOnRelease();
}

void ZytClumpBuildState::buildClumps(Utils::Vector<ZytOIDRef<>>& clumps, ::ZytClumpTree* tree) {
  u32 initial = 0;
  for (u32 i = 0; i < m_cells.count(); ++i) {
    const u32 before = clumps.count();
    buildInitial(*m_cells[i], clumps);
    // Counted by the growth of the list, so a cell whose clump was dropped adds 0.
    initial += clumps.count() - before;
  }
  printf("built %d initial clumps\n", (int)initial);
  printf("building clumps for %d cell transitions\n", (int)m_transitions.count());
  for (u32 i = 0; i < m_transitions.count(); ++i) buildTransition(m_transitions[i], clumps);
  if (tree) tree->takeSlots(m_slots);
}

}  // namespace World

void discardClumpBuildState() {
  ZytWorld* world = ZytWorld::instance();
  World::ZytClumpBuildState* state = world->clumpBuildState();
  // Detached before the delete, so the world never points at a freed state. A world must exist; a
  // null state is harmless to delete.
  world->clearClumpBuildState();
  delete state;
}
