#include "api/transfer.h"

#include "api/database.h"
#include "api/handle.h"
#include "api/zyimp.h"
#include "clip/clip.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbscope.h"
#include "kernel/store/dstream.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "residency/clump.h"
#include "utils/allocator.h"

namespace Zy {

namespace {

bool isClip(const ZytOIDRefBase& reference) {
  ObjectStore* store = ObjectStore::instance();
  const ZytOIDRef<> clipClass = store->findNamed(clipClassName(), nullptr);
  return !clipClass.isNull() && reference->classMeta() == clipClass;
}

bool inVolume(const OID& id, VolumeHeader* volume, ZytOIDRef<>& out) {
  VolumeHeader* in = volume;
  ObjectStore::instance()->find(id, out, &in);
  return !out.isNull();
}

// The packets of a clip in offset order, past holes too; false, nothing
// added, without room for them.
bool appendPackets(const ZytClip* clip, Utils::Vector<ZytOIDRef<>>& out) {
  if (!out.reserve(out.count() + clip->packetCount())) return false;
  for (u32 i = 0; i < clip->packetCount(); ++i)
    if (!clip->entryAt(i).packet.isNull()) (void)out.append(clip->entryAt(i).packet);  // room reserved above
  return true;
}

// The concept's facts copied into the target's scope, with the object
// mapped under the new concept there. Once a request has been refused since
// `refused`, nothing more is copied, and a map entry refused memory takes
// the copied facts back (unless the concept was in the scope before): facts
// without their object would name nothing. The new concept, or null.
ZytOIDRef<> copyMappedFacts(ZytKBScope* toScope, const ZytOIDRefBase& concept, VolumeHeader* target,
                            const ZytOIDRefBase& object, u32 refused) {
  const bool existed = toScope && !toScope->localConcept(concept).isNull();
  ZytOIDRef<> made;
  if (!Utils::refusedSince(refused)) made = KnowledgeBase::instance()->copyFacts(concept, target, false);
  if (!made.isNull() && toScope && !toScope->mapObject(made, object) && Utils::refusedSince(refused)) {
    if (!existed) toScope->removeConceptFacts(made);
    made.release();
  }
  return made;
}

ZyResult destroyObject(const ZytOIDRefBase& reference) {
  StorablePtr hold;
  if (ZY_FAILED(reference.deref(hold)) || !hold.get()) return ZY_E_FAIL;
  return hold->destroy();
}

}  // namespace

ZyResult transferObject(const ZytOIDRefBase& reference, Utils::Vector<ZytOIDRef<>>& out, VolumeHeader* target,
                        bool withKnowledge, bool move, bool keepPackets) {
  if (reference.isNull() || !target) return ZY_E_INVALIDARG;
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* source = store->volumeOf(reference);
  if (!source) return ZY_E_INVALIDARG;
  ZytOIDRef<> there;
  if (source == target || inVolume(reference.oid(), target, there)) return TRANSFER_ALREADY_THERE;
  // Held here: a move deletes the source's record from its volume.
  const ZytOIDRef<> from(reference);
  const bool clip = isClip(from);

  ZyResult result = ZY_OK;
  KnowledgeBase* kb = KnowledgeBase::instance();
  ZytOIDRef<> concept;
  ZytKBScope* fromScope = nullptr;
  ZytKBScope* toScope = nullptr;
  if (withKnowledge) {
    // A scope or a name not found for want of memory: nothing moved yet.
    const u32 refused = Utils::Allocator::refusedRequests();
    kb->scopeOfObject(from, concept, &fromScope);
    toScope = concept.isNull() ? nullptr : kb->scopeOfVolume(target);
    if (toScope) {
      const ZytOIDRef<> mapped = toScope->localConcept(concept);
      ZytOIDRef<> named;
      if (!mapped.isNull()) toScope->objectOfConcept(mapped, named);
      if (!named.isNull()) {
        if (clip) return TRANSFER_CLIP_NAME_TAKEN;
        if (move) return TRANSFER_MOVE_NAME_TAKEN;
        result = TRANSFER_FACTS_LEFT;
      }
    }
    if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }

  const bool facts = !concept.isNull() && result != TRANSFER_FACTS_LEFT;
  // A move has its facts copied, what their removal from the source
  // reaches loaded, and the object mapped in the target, before the object
  // leaves: without memory it answers so, nothing moved.
  const bool early = facts && move;
  ZytOIDRef<> newConcept;
  bool existed = false, listed = false, mappedEarly = false;
  // Undoes the early copy when the object does not move.
  auto stay = [&](ZyResult answer) {
    if (mappedEarly) toScope->unmapObject(from, newConcept);
    if (!newConcept.isNull() && !existed && toScope) toScope->removeConceptFacts(newConcept);
    if (listed) ObjectStore::instance()->removeInMemory(concept.record());
    return answer;
  };
  if (early) {
    const u32 refused = Utils::Allocator::refusedRequests();
    existed = toScope && !toScope->localConcept(concept).isNull();
    if (!Utils::refusedSince(refused)) newConcept = kb->copyFacts(concept, target, false);
    if (!Utils::refusedSince(refused) && !clip && !newConcept.isNull() && fromScope)
      fromScope->reachConceptFacts(concept, &listed);
    // The object keeps its id in the target: it is mapped there before it
    // leaves (a refused map entry is taken back by the map itself).
    if (!Utils::refusedSince(refused) && !newConcept.isNull() && toScope)
      mappedEarly = toScope->mapObject(newConcept, from) != 0;
    if (Utils::refusedSince(refused)) return stay(Utils::raiseError(ZY_E_OUTOFMEMORY));
  }
  if (!out.reserve(out.count() + 1)) return stay(Utils::raiseError(ZY_E_OUTOFMEMORY));
  const u32 listedAt = out.count();

  // A clip is copied: its packets must be read into the target first.
  const u32 refused = Utils::Allocator::refusedRequests();
  const ZytOIDRef<> made = store->transferObject(from, target, clip ? false : move);
  if (made.isNull()) return stay(Utils::refusedSince(refused) ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_E_INVALIDARG);
  (void)out.append(made);  // room reserved above
  if (clip) {
    StorablePtr hold;
    ZytClip* copy = ZY_SUCCEEDED(made.deref(hold)) ? dynamic_cast<ZytClip*>(hold.get()) : nullptr;
    if (copy) {
      // Rebuilt from the source's packets whole, or not copied.
      const bool rebuilt = keepPackets || ZY_SUCCEEDED(copy->restoreFromPackets());
      if (rebuilt && !keepPackets) copy->setModified(true);
      if (!rebuilt || !appendPackets(copy, out)) {
        // Listed without its packets, the copy would be left without them.
        hold.release();
        made.record()->destroy(true, false);
        out.removeAt(out.count() - 1);
        return stay(Utils::raiseError(ZY_E_OUTOFMEMORY));
      }
    }
  }

  if (facts && !early) {
    const u32 refused = Utils::Allocator::refusedRequests();
    newConcept = copyMappedFacts(toScope, concept, target, made, refused);
    // Copied, its facts left in the source (out of memory raised).
    if (newConcept.isNull() && Utils::refusedSince(refused)) {
      Utils::raiseError(ZY_E_OUTOFMEMORY);
      result = TRANSFER_FACTS_LEFT;
    }
  }
  if (clip) {
    // Moved means gone from the source, named or not. A source the store
    // cannot let go (no memory) keeps the clip, and the copy goes again.
    const u32 refusedBefore = Utils::Allocator::refusedRequests();
    if (move && ZY_FAILED(destroyObject(from))) {
      const bool lacked = Utils::refusedSince(refusedBefore);
      (void)destroyObject(made);
      (void)out.removeRange(listedAt, out.count());
      return stay(lacked ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_E_INVALIDARG);
    }
  } else if (move && !newConcept.isNull() && fromScope) {
    // What the removal reaches was loaded before the object left.
    fromScope->removeConceptFacts(concept);
    fromScope->unmapObject(from, concept);
  }
  return result;
}

// ------------------------------------------------------------------ commit

namespace {

struct Commit {
  VolumeHeader* target;
  bool rewrite;
  s32 count = 0;
  Utils::Vector<ZytOIDRef<>> sources, copies;
  // The end of the elements written for the clump being committed.
  u32 lastEnd = 0;

  // Records where an element of the clump lies, and the clump's first
  // position when it has none yet.
  void place(ZytClump* clump, u32 index, u32 position, u32 size) {
    clump->setEntryRange(index, position, size);
    if (clump->dataStart() == 0) clump->setDataRange(position, clump->dataEnd());
    if (position + size > lastEnd) lastEnd = position + size;
  }

  void placeRecord(ZytClump* clump, u32 index, const ZytOIDRefBase& record) {
    place(clump, index, record->dataPosition(), record->dataSize());
  }

  // A copy of the object's element at the end of the target; false when
  // there is none.
  bool rewriteElement(ZytClump* clump, u32 index, const ZytOIDRefBase& object) {
    object->save();
    DStream* data = object->readElementData();
    const u32 size = data ? data->remaining() : 0;
    const u32 position = size ? target->writeNewElement(*data, 15) : 0;
    delete data;
    if (!position) return false;
    place(clump, index, position, size);
    clump->addEntryFlags(index, ZytClumpEntry::CLIP_DATA);
    ++count;
    return true;
  }

  // Entry i's object into the target; answers the index of the entry after
  // it (packets are entered ahead of their clip).
  u32 commitEntry(ZytClump* clump, u32 i) {
    const ZytClumpEntry entry = clump->entry(i);
    if (entry.flags & ZytClumpEntry::IN_SOURCE) return i + 1;
    ObjectStore* store = ObjectStore::instance();
    ZytOIDRef<> object, there;
    store->find(entry.object, object, nullptr);
    if (object.isNull()) return i + 1;
    if (!inVolume(entry.object, target, there)) return copyEntry(clump, i, object);
    if (!rewrite) return i + 1;
    if (isClip(there)) {
      StorablePtr hold;
      const ZytClip* c = ZY_SUCCEEDED(there.deref(hold)) ? dynamic_cast<ZytClip*>(hold.get()) : nullptr;
      Utils::Vector<ZytOIDRef<>> packets;
      if (c && !appendPackets(c, packets)) {
        // Not rewritten: its packets stay where they are.
        Utils::raiseError(ZY_E_OUTOFMEMORY);
        return i + 1;
      }
      for (u32 k = 0; k < packets.count(); ++k) {
        if (!clump->insertEntry(packets[k], i)) break;
        if (!rewriteElement(clump, i, packets[k])) clump->setEntryRange(i, 0, 0);
        ++i;
      }
      return i + 1;
    }
    rewriteElement(clump, i, there);
    return i + 1;
  }

  u32 copyEntry(ZytClump* clump, u32 i, const ZytOIDRefBase& object) {
    // A copy not listed would get no knowledge: not copied without room.
    if (!sources.reserve(sources.count() + 1) || !copies.reserve(copies.count() + 1)) {
      Utils::raiseError(ZY_E_OUTOFMEMORY);
      return i + 1;
    }
    Utils::Vector<ZytOIDRef<>> made;
    if (transferObject(object, made, target, false, false, true) != ZY_OK || !made.count()) return i + 1;
    ++count;
    for (u32 k = 1; k < made.count(); ++k) {
      Utils::Vector<ZytOIDRef<>> packet;
      if (transferObject(made[k], packet, target, false, false, true) != ZY_OK || !packet.count()) break;
      packet[0].save();
      if (!clump->insertEntry(packet[0], i)) break;
      placeRecord(clump, i, packet[0]);
      ++count;
      ++i;
    }
    made[0].save();
    placeRecord(clump, i, made[0]);
    (void)sources.append(ZytOIDRef<>(object));  // room reserved above
    (void)copies.append(made[0]);
    return i + 1;
  }

  void commitClump(const ZytOIDRefBase& found) {
    ZytOIDRef<> inTarget;
    if (!inVolume(found.oid(), target, inTarget)) {
      Utils::Vector<ZytOIDRef<>> made;
      if (transferObject(found, made, target, false, false, false) != ZY_OK || !made.count()) return;
      inTarget = made[0];
    }
    StorablePtr hold;
    ZytClump* clump = ZY_SUCCEEDED(inTarget.deref(hold)) ? dynamic_cast<ZytClump*>(hold.get()) : nullptr;
    if (!clump) return;
    lastEnd = 0;
    for (u32 i = 0; i < clump->entryCount();) i = commitEntry(clump, i);
    // The knowledge slice comes last in the clump's range.
    if (!clump->slice().isNull()) {
      const ZytOIDRef<> slice = ObjectStore::instance()->transferObject(clump->slice(), target, false);
      if (!slice.isNull()) {
        slice.save();
        if (slice->dataSize() && slice->dataPosition() + slice->dataSize() > lastEnd)
          lastEnd = slice->dataPosition() + slice->dataSize();
      }
    }
    if (lastEnd) clump->setDataRange(clump->dataStart(), lastEnd);
  }

  // The copies' names and facts, once every clump is in. A copy that finds
  // no memory for them is left without them (none of its facts copied).
  void copyKnowledge() {
    KnowledgeBase* kb = KnowledgeBase::instance();
    // Without the target's scope no copy would be named.
    const u32 refused = Utils::Allocator::refusedRequests();
    ZytKBScope* toScope = kb->scopeOfVolume(target);
    if (Utils::refusedSince(refused)) return;
    for (u32 i = 0; i < sources.count(); ++i) {
      const u32 before = Utils::Allocator::refusedRequests();
      ZytOIDRef<> concept;
      kb->conceptOfObject(sources[i], concept);
      if (!concept.isNull()) (void)copyMappedFacts(toScope, concept, target, copies[i], before);
    }
  }
};

}  // namespace

s32 commitClumps(VolumeHeader* target, bool rewrite) {
  // The walk stops at nothing, but a commit that found no memory for some
  // of it (a copy, its element, its name and facts) is not answered whole.
  const u32 refused = Utils::Allocator::refusedRequests();
  ObjectStore* store = ObjectStore::instance();
  const ZytOIDRef<> clumpClass = store->findNamed(::String("ZytClump"), nullptr);
  if (clumpClass.isNull() || !target || !(target->storeMode() & ObjectStore::MODE_TARGET)) {
    // The class not found for want of memory.
    if (Utils::refusedSince(refused)) Utils::raiseError(ZY_E_OUTOFMEMORY);
    return -1;
  }
  // The clumps are listed before anything is copied: the walk must not
  // meet the copies it makes.
  Utils::Vector<ZytOIDRef<>> clumps;
  for (ObjectStoreIterator it(store, clumpClass.oid()); it.isValid(); it.next())
    if (clumps.append(it.current()) < 0) {
      Utils::raiseError(ZY_E_OUTOFMEMORY);
      return -1;
    }
  target->setAppendOnly(true);
  Commit commit;
  commit.target = target;
  commit.rewrite = rewrite;
  for (u32 i = 0; i < clumps.count(); ++i) commit.commitClump(clumps[i]);
  commit.copyKnowledge();
  target->setAppendOnly(false);
  if (Utils::refusedSince(refused)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return -1;
  }
  return commit.count;
}

// ------------------------------------------------------------ the object base

namespace {

ZyResult transferTo(const Object& object, const Database& database, bool move) {
  const ZyResult found = optionalArgument(object);
  if (ZY_FAILED(found)) return found;
  const ZytOIDRef<> record(recordOf(object));
  if (recordOf(database, true).isNull()) return ZY_E_NULL_HANDLE;
  VolumeHeader* volume = databaseVolume(database);
  if (!volume) return ZY_E_INVALIDARG;
  Utils::Vector<ZytOIDRef<>> out;
  const ZyResult r = transferObject(record, out, volume, true, move, false);
  // Handles name the object by its id: after a move they follow it.
  if (move && out.count() && !out[0].isNull()) SidTable::instance().rebind(record, out[0]);
  return r;
}

}  // namespace

ZyResult Object::copyToDatabase(const Database& database) const { return transferTo(*this, database, false); }
ZyResult Object::moveToDatabase(const Database& database) const { return transferTo(*this, database, true); }

}  // namespace Zy
