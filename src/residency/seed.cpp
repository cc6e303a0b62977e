/*
 * Keeps the standing wants of residency clients in one registry of plain pointers. create() and
 * createLike() both go through make(), which registers the seed before handing it out, and
 * cancel() takes it off the list again. The destructor cancels too, so the list does not keep a
 * pointer to a dead seed. The walked set at the end remembers which objects a spread has visited,
 * which is what stops it on cyclic references.
 */
#include "residency/seed.h"

#include <new>

#include "kernel/store/storable.h"
#include "residency/cachemgr.h"
#include "world/world.h"

namespace {

// The live seeds that are not cancelled, in creation order (not counted).
Utils::Vector<ZytActivePathSeed*>& registry() {
  static Utils::Vector<ZytActivePathSeed*> seeds;
  return seeds;
}

u32 g_lastSeedId = 0;

const OIDInfo* recordOf(const ZytStorableBase* object) { return object ? object->record().record() : nullptr; }

}  // namespace

ZytActivePathSeed::ZytActivePathSeed(u32 id, ZytStorableBase* object, ZytWorldClient* owner)
    : m_id(id), m_owner(owner), m_cancelled(0) {
  m_object.construct(object);
}

ZytActivePathSeed::~ZytActivePathSeed() {
  // First of all, since the registry holds an uncounted pointer to this seed.
  cancel();
  m_pinned.release();
  m_object.release();
}

ZytActivePathSeed* ZytActivePathSeed::make(u32 id, ZytStorableBase* object, ZytWorldClient* owner) {
  ZytActivePathSeed* seed = new (std::nothrow) ZytActivePathSeed(id, object, owner);
  if (!seed) return nullptr;
  if (registry().append(seed) < 0) {
    // Marked by hand so that the destructor's cancel() does not search the registry for a seed
    // that never got in.
    seed->m_cancelled = 1;
    delete seed;
    return nullptr;
  }
  seed->addRef();
  return seed;
}

ZytActivePathSeed* ZytActivePathSeed::create(ZytStorableBase* object, ZytWorldClient* owner) {
  return make(++g_lastSeedId, object, owner);
}

ZytActivePathSeed* ZytActivePathSeed::createLike(ZytActivePathSeed* like, ZytStorableBase* object) {
  // The new seed shares the id of the old one, so an id may stand for several seeds.
  return like ? make(like->m_id, object, like->m_owner) : nullptr;
}

void ZytActivePathSeed::cancel() {
  if (!m_cancelled) {
    Utils::Vector<ZytActivePathSeed*>& seeds = registry();
    u32 at = 0;
    if (seeds.find(this, &at)) seeds.removeAt(at);
  }
  m_cancelled = 1;
}

// Compares instances. A null argument finds a seed made without an object, whereas findForRecord()
// answers null for null.
ZytActivePathSeed* ZytActivePathSeed::findForObject(const ZytStorableBase* object) {
  const Utils::Vector<ZytActivePathSeed*>& seeds = registry();
  for (u32 i = 0; i < seeds.count(); ++i)
    if (seeds[i]->m_object.get() == object) return seeds[i];
  return nullptr;
}

ZytActivePathSeed* ZytActivePathSeed::findForRecord(const OIDInfo* record) {
  if (!record) return nullptr;
  const Utils::Vector<ZytActivePathSeed*>& seeds = registry();
  for (u32 i = 0; i < seeds.count(); ++i)
    if (recordOf(seeds[i]->m_object.get()) == record) return seeds[i];
  return nullptr;
}

// A cancelled seed leaves its place to the next, which is looked at next.
void ZytActivePathSeed::cancelForObject(const ZytStorableBase* object) {
  Utils::Vector<ZytActivePathSeed*>& seeds = registry();
  for (u32 i = 0; i < seeds.count();) {
    if (seeds[i]->m_object.get() == object)
      seeds[i]->cancel();
    else
      ++i;
  }
}

void ZytActivePathSeed::cancelForRecord(const OIDInfo* record) {
  // recordOf() gives null for a seed without an object, so a null record would cancel every such
  // seed.
  if (!record) return;
  Utils::Vector<ZytActivePathSeed*>& seeds = registry();
  for (u32 i = 0; i < seeds.count();) {
    if (recordOf(seeds[i]->m_object.get()) == record)
      seeds[i]->cancel();
    else
      ++i;
  }
}

void ZytActivePathSeed::cancelForOwner(const ZytWorldClient* owner) {
  Utils::Vector<ZytActivePathSeed*>& seeds = registry();
  for (u32 i = 0; i < seeds.count();) {
    if (seeds[i]->m_owner == owner)
      seeds[i]->cancel();
    else
      ++i;
  }
}

u32 ZytActivePathSeed::getCount() { return registry().count(); }

ZytActivePathSeed* ZytActivePathSeed::registered(u32 index) {
  return index < registry().count() ? registry()[index] : nullptr;
}

void ZytActivePathSeed::resetForTesting() {
  Utils::Vector<ZytActivePathSeed*>& seeds = registry();
  while (seeds.count()) seeds[0]->cancel();
  // The first seed made after this gets id 1, as create() increments before use.
  g_lastSeedId = 0;
}

ZytOIDRef<> ZytActivePathSeed::getObjectRef() const {
  return m_object.isNull() ? ZytOIDRef<>() : ZytOIDRef<>(m_object->record());
}

CacheManager* ZytActivePathSeed::cacheManager() const { return m_owner ? CacheManager::live(m_owner->manager) : nullptr; }

bool ZytWalkedSet::mark(const ZytOIDRefBase& object, uintptr_t extra) {
  const uintptr_t key = (uintptr_t)object.record();
  // Binary search for the first pair not below the new one, which is also where it goes in. With
  // (A,0), (A,5), (B,0) and A before B, marking (A,3) looks at index 1, then at index 0, and
  // inserts at 1.
  u32 lo = 0, hi = m_walked.count();
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    const Walked& w = m_walked[mid];
    const uintptr_t k = (uintptr_t)w.object.record();
    if (k == key && w.extra == extra) return false;
    if (k < key || (k == key && w.extra < extra))
      lo = mid + 1;
    else
      hi = mid;
  }
  Walked w;
  w.object = object;
  w.extra = extra;
  // Without room the walk is not bounded for this object: it is queued
  // again, as it would be without the note.
  (void)m_walked.insertAt(w, lo);
  return true;
}
