// The world's intersection test pairs and its reference table.
#include <new>

#include "kernel/store/budget.h"
#include "kernel/store/oidinfo.h"
#include "maths/fastmaths.h"
#include "queue/apimsg.h"
#include "utils/result.h"
#include "world/body.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/world.h"
#include "world/worldlog.h"
#include "world/worldref.h"

namespace {

const char kSource[] = "world";

// Keys are record identities, just behind each tree node.
int compareRecords(const void* treeKey, const void* searchKey) {
  // The sign steers the walk: 1 when the searched address is higher than the node's, -1 when it is
  // lower. Lower addresses therefore lie to the left, and findNode must branch the same way as the
  // tree functions given this comparison.
  const uintptr_t t = (uintptr_t)*static_cast<OIDInfo* const*>(treeKey);
  const uintptr_t s = (uintptr_t)*static_cast<OIDInfo* const*>(searchKey);
  return s > t ? 1 : (s < t ? -1 : 0);
}

// Plain descent without recursion. n + 1 is the address just past the link, where the key is
// stored, and the cast back to Node needs the link to be the node's first member.
template <typename Node>
Node* findNode(Utils::WTreeNodeBase* root, OIDInfo* key) {
  Utils::WTreeNodeBase* n = root;
  while (n) {
    const int c = compareRecords(n + 1, &key);
    if (c == 0) return reinterpret_cast<Node*>(n);
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

}  // namespace

// compareRecords and findNode read the key at n + 1 without knowing the node type, so a member
// placed between link and key would make them compare the wrong bytes.
static_assert(offsetof(WorldRefTable::PinNode, key) == sizeof(Utils::WTreeNodeBase), "key behind the node");
static_assert(offsetof(WorldRefTable::Owner, key) == sizeof(Utils::WTreeNodeBase), "key behind the node");

// ---- the reference table ----------------------------------------------------

WorldRefTable::PinNode* WorldRefTable::findPin(const ZytOIDRefBase& object) const {
  return object.isNull() ? nullptr : findNode<PinNode>(m_pins, object.record());
}

WorldRefTable::Owner* WorldRefTable::findOwner(const ZytOIDRefBase& owner) const {
  return owner.isNull() ? nullptr : findNode<Owner>(m_owners, owner.record());
}

// Gives up one count and frees the node at zero. It doesn't touch the pin tree, so a node still
// linked there must keep the tree's own count.
void WorldRefTable::dropPin(PinNode* node) {
  if (node && --node->count == 0) delete node;
}

// Returns true only when the owner was made here. On false, out tells the two cases apart: an
// existing owner, or null when memory ran out. An existing owner's count is left as it was;
// raising it is the caller's business.
bool WorldRefTable::findOrCreateOwner(const ZytOIDRefBase& owner, Owner** out) {
  Owner* o = findOwner(owner);
  if (o) {
    if (out) *out = o;
    return false;
  }
  o = new (std::nothrow) Owner();
  if (!o) {
    if (out) *out = nullptr;
    return false;
  }
  o->key = owner.record();
  o->count = 1;
  o->owner = owner;
  Utils::wbTreeInsert(&o->link, &m_owners, &compareRecords);
  if (out) *out = o;
  return true;
}

// Files the object under the owner, and a null on either side counts as success with nothing
// filed. A pin has one count for the tree and one for each entry in an owner's list, so an object
// filed under two owners stands at 3. Filing it twice under one owner makes two entries.
bool WorldRefTable::add(const ZytOIDRefBase& object, const ZytOIDRefBase& owner) {
  if (object.isNull() || owner.isNull()) return true;
  PinNode* pin = findPin(object);
  const bool madePin = !pin;
  if (!pin) {
    pin = new (std::nothrow) PinNode();
    if (!pin) return false;
    pin->key = object.record();
    // This first count belongs to the tree; the one for the owner's entry is added only after the
    // append succeeds.
    pin->count = 1;
    object.deref(pin->instance);
    pin->ref = object;
    Utils::wbTreeInsert(&pin->link, &m_pins, &compareRecords);
  }
  Owner* o = nullptr;
  const bool madeOwner = findOrCreateOwner(owner, &o);
  if (o && o->dependents.append(pin) >= 0) {
    ++pin->count;
    return true;
  }
  // Refused: neither a pin nor an owner made here stays.
  if (madeOwner) removeOwner(o);
  // The pin made above still has its single count here, which is the state unpin needs to free it.
  if (madePin) unpin(pin);
  return false;
}

// All or nothing. When one add fails, the entries appended by this call are taken off the end
// until the list is back to its former length, and an owner that didn't exist before goes too.
// With 4 entries before and a failure on the third object, entries 5 and 4 are removed.
bool WorldRefTable::addAll(const Utils::Vector<ZytOIDRef<>>& objects, const ZytOIDRefBase& owner) {
  Owner* before = findOwner(owner);
  const u32 listed = before ? before->dependents.count() : 0;
  for (u32 i = 0; i < objects.count(); ++i) {
    if (add(objects[i], owner)) continue;
    Owner* o = findOwner(owner);
    while (o && o->dependents.count() > listed) {
      const u32 last = o->dependents.count() - 1;
      PinNode* pin = o->dependents[last];
      o->dependents.removeAt(last);
      --pin->count;
      unpin(pin);
    }
    if (o && !before) removeOwner(o);
    return false;
  }
  return true;
}

// Frees the owner without giving back the counts its dependents hold, so the list must be empty by
// now.
void WorldRefTable::removeOwner(Owner* o) {
  Utils::wbTreeRemoveNode(&m_owners, &o->link, &compareRecords);
  delete o;
}

// Acts only when the tree's own count is the last one left; a pin that some owner still lists is
// untouched. Callers therefore take off their entry's count first.
void WorldRefTable::unpin(PinNode* node) {
  if (!node || node->count != 1) return;
  ++node->count;
  Utils::wbTreeRemoveNode(&m_pins, &node->link, &compareRecords);
  --node->count;
  dropPin(node);
}

// Returns true only when the last count went and the owner with it. An owner starts at 1, so after
// one addReferenceCount on an existing owner it takes two releases. Filing more objects under it
// doesn't raise this count.
bool WorldRefTable::release(const ZytOIDRefBase& owner) {
  Owner* o = findOwner(owner);
  if (!o) return false;
  if (--o->count > 0) return false;
  while (o->dependents.count()) {
    const u32 last = o->dependents.count() - 1;
    PinNode* pin = o->dependents[last];
    o->dependents.removeAt(last);
    --pin->count;
    unpin(pin);
  }
  removeOwner(o);
  return true;
}

// Takes off at most one entry for each listed object, so an object filed twice keeps its other
// entry. The owner stays even when its list becomes empty, since its count is separate from its
// entries.
void WorldRefTable::releaseDependents(const ZytOIDRefBase& owner, const Utils::Vector<ZytOIDRef<>>& objects) {
  Owner* o = findOwner(owner);
  if (!o) return;
  for (u32 i = 0; i < objects.count(); ++i) {
    const ZytOIDRef<>& x = objects[i];
    if (x.isNull() || !x->isLoaded()) continue;
    for (u32 j = 0; j < o->dependents.count(); ++j) {
      PinNode* pin = o->dependents[j];
      if (pin->ref != x) continue;
      o->dependents.removeAt(j);
      --pin->count;
      unpin(pin);
      break;
    }
  }
}

// Owners go first, whatever their counts. The tree's own count keeps each pin alive through that
// loop, so a pin listed by two owners falls from 3 to 1 and is freed by the second loop.
void WorldRefTable::clear() {
  while (m_owners) {
    Owner* o = reinterpret_cast<Owner*>(m_owners);
    Utils::wbTreeRemoveNode(&m_owners, &o->link, &compareRecords);
    for (u32 i = 0; i < o->dependents.count(); ++i) dropPin(o->dependents[i]);
    delete o;
  }
  while (m_pins) {
    PinNode* p = reinterpret_cast<PinNode*>(m_pins);
    Utils::wbTreeRemoveNode(&m_pins, &p->link, &compareRecords);
    dropPin(p);
  }
}

// The tree is keyed by owner, so this looks through the owners' lists one by one. If several
// owners list the object, the one with the lowest record address is answered.
ZytOIDRef<> WorldRefTable::findOwnerOf(const ZytOIDRefBase& object) const {
  if (object.isNull()) return ZytOIDRef<>();
  Utils::WTreeNodeBase* root = m_owners;
  for (Utils::WTreeNodeBase* n = Utils::wbTreeFirst(&root); n; n = Utils::wbTreeNext(n, root, &compareRecords)) {
    const Owner* o = reinterpret_cast<const Owner*>(n);
    for (u32 i = 0; i < o->dependents.count(); ++i)
      if (o->dependents[i]->ref == object) return o->owner;
  }
  return ZytOIDRef<>();
}

// ---- the world's use of it -----------------------------------------------------

bool ZytWorld::registerResident(const ZytOIDRefBase& object, const ZytOIDRefBase& owner) {
  if (!m_references.add(object, owner)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  // A null object passes add as a success, so it has to be ruled out again before its record is
  // used.
  if (!object.isNull()) MemoryBudget::instance().retake(object.record());
  return true;
}

// Making the owner already gives it its first count, so only an owner that was there before is
// raised. False therefore means either newly made or out of memory.
bool ZytWorld::addReferenceCount(const ZytOIDRefBase& owner) {
  WorldRefTable::Owner* o = nullptr;
  if (m_references.findOrCreateOwner(owner, &o)) return false;
  if (!o) return false;
  ++o->count;
  return true;
}

bool ZytWorld::releaseReference(const ZytOIDRefBase& owner) { return m_references.release(owner); }

// With no load under way, or no destination, there is nothing to file and the answer is success.
// Unlike registerResident, a refusal raises no error here.
bool ZytWorld::addDependent(const Utils::Vector<ZytOIDRef<>>& references) {
  if (!m_currentLoad) return true;
  const ZytOIDRef<> destination = m_currentLoad->clumpDestination();
  if (destination.isNull()) return true;
  return m_references.addAll(references, destination);
}

void ZytWorld::releaseGeomDependents(const Utils::Vector<ZytOIDRef<>>& references) {
  if (!m_currentLoad) return;
  m_references.releaseDependents(m_currentLoad->owner(), references);
}

// ---- test pairs ------------------------------------------------------------------

int ZytTestPair::compare(const ZytTestPair& a, const ZytTestPair& b) {
  // Answers 1 when a has the lower address, the reverse of the usual sign. searchPair moves right
  // on a positive result, so the list is in ascending order of bodyA, then bodyB.
  const uintptr_t a0 = (uintptr_t)a.bodyA.get(), b0 = (uintptr_t)b.bodyA.get();
  if (a0 != b0) return a0 < b0 ? 1 : -1;
  const uintptr_t a1 = (uintptr_t)a.bodyB.get(), b1 = (uintptr_t)b.bodyB.get();
  if (a1 != b1) return a1 < b1 ? 1 : -1;
  return 0;
}

namespace {

// The position of the pair (found) or where it belongs.
bool searchPair(const Utils::Vector<ZytTestPair>& pairs, const ZytTestPair& key, u32* at) {
  // The range [lo, hi) narrows to the insertion place. With bodyA addresses 10, 20, 30 and a key
  // of 25, mid 1 moves lo to 2, mid 2 moves hi to 2, and the answer is 2.
  u32 lo = 0, hi = pairs.count();
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    const int c = ZytTestPair::compare(pairs[mid], key);
    if (c == 0) {
      *at = mid;
      return true;
    }
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *at = lo;
  return false;
}

// Puts the lower address first, so (x, y) and (y, x) give the same key and share one entry.
void orderPair(ZytBody* b1, ZytBody* b2, ZytTestPair& pair) {
  ZytBody* a = b1;
  ZytBody* b = b2;
  if ((uintptr_t)b2 < (uintptr_t)b1) {
    a = b2;
    b = b1;
  }
  pair.bodyA.construct(a);
  pair.bodyB.construct(b);
}

struct PairSeed {
  ZytWorld* world;
  ZytBody* source;
};

// Called for items the box query meets. Items that aren't bodies, and the source itself, are
// passed over.
int seedPairWith(const NBTreeItem& item, void* argument, int testFlag) {
  const PairSeed* seed = static_cast<const PairSeed*>(argument);
  ZytBody* other = dynamic_cast<ZytBody*>(item.body.get());
  if (testFlag && other && other != seed->source) seed->world->addTestPairOnce(seed->source, other);
  return 1;
}

}  // namespace

bool ZytWorld::isBoundsSource(const Utils::Vector<StorablePtr>& sources, ZytBody* body) {
  for (u32 i = 0; i < sources.count(); ++i)
    if (sources[i].get() == body) return true;
  return false;
}

bool ZytWorld::postPairMessage(u32 kind, const ZytOIDRefBase& a, const ZytOIDRefBase& b) {
  ZytAPIMessage* m = new (std::nothrow) ZytAPIMessage(kind, a, b);
  if (!m) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  return ZytPacketQueue::instance()->post(m, 0, nullptr);
}

// Counts one more wish for the pair, listing it first if it's new. Pairs without a bounds source
// on either side are ignored. Each call that gets through needs its own removeTestPair.
void ZytWorld::addTestPair(ZytBody* b1, ZytBody* b2) {
  if (!b1 || !b2) return;
  if (!isBoundsSource(m_boundsSources, b1) && !isBoundsSource(m_boundsSources, b2)) return;
  ZytTestPair pair;
  orderPair(b1, b2, pair);
  u32 at = 0;
  if (!searchPair(m_testPairs, pair, &at)) {
    ZytMover::load(pair.bodyA.as<ZytBody>()->parentRef(), pair.moverA);
    ZytMover::load(pair.bodyB.as<ZytBody>()->parentRef(), pair.moverB);
    if (!m_testPairs.insertAt(pair, at)) {
      // Listed by the next update, which seeks the bounds sources' pairs.
      m_pairsOwed = 1;
      return;
    }
  }
  // at is valid on both paths: the place where the pair was found or the one where it was just
  // inserted.
  ++m_testPairs[at].count;
}

// A pair already wanted keeps its count, so seeding repeatedly doesn't pile up wishes. One revived
// while its exit is owed keeps its CONTACT bit, so if the bodies still overlap neither an exit nor
// a second enter is posted.
void ZytWorld::addTestPairOnce(ZytBody* a, ZytBody* b) {
  if (!a || !b) return;
  ZytTestPair key;
  orderPair(a, b, key);
  u32 at = 0;
  // A pair that waits only to report its exit is wanted again.
  if (!searchPair(m_testPairs, key, &at) || m_testPairs[at].count <= 0) addTestPair(a, b);
}

void ZytWorld::seedTestPairs(ZytBody* source) {
  if (!source || !source->takesPartInTests() || !Box3f::isValid(source->worldBox())) return;
  StorablePtr hold;
  // Only a cell already in memory is used; seeding doesn't load one.
  ZytCell* cell = liveAs<ZytCell>(source->cellRef(), hold);
  if (!cell || !cell->index()) return;
  PairSeed seed{this, source};
  cell->index()->queryBox(source->worldBox(), &seedPairWith, &seed);
}

void ZytWorld::seedOwedTestPairs() {
  // Cleared before the seeding, because addTestPair sets it again if an insertion fails. Clearing
  // it afterwards would lose that request.
  m_pairsOwed = 0;
  for (u32 i = 0; i < m_boundsSources.count(); ++i)
    if (ZytBody* source = dynamic_cast<ZytBody*>(m_boundsSources[i].get())) seedTestPairs(source);
}

void ZytWorld::removeTestPair(ZytBody* b1, ZytBody* b2) {
  if (!b1 || !b2) return;
  ZytTestPair key;
  orderPair(b1, b2, key);
  u32 at = 0;
  if (!searchPair(m_testPairs, key, &at)) return;
  ZytTestPair& pair = m_testPairs[at];
  // A pair already at zero is only waiting for its exit report, so a further removal neither
  // lowers the count nor posts again.
  if (pair.count <= 0 || --pair.count > 0) return;
  // Without memory for its exit report the pair stays, unwanted, and the
  // next update reports it.
  if ((pair.state & ZytTestPair::CONTACT) && !postPairMessage(PACKET_EXIT_BOUNDS, b1->record(), b2->record()))
    return;
  m_testPairs.removeAt(at);
}

// Tests each wanted pair and reports only changes: bodies that overlap through three updates and
// then part give one enter and one exit. The index moves on only when the pair stays, since
// removeAt brings the next pair to the same place.
void ZytWorld::updateTestPairs() {
  for (u32 i = 0; i < m_testPairs.count();) {
    ZytTestPair& pair = m_testPairs[i];
    ZytMover* ma = pair.moverA.as<ZytMover>();
    ZytMover* mb = pair.moverB.as<ZytMover>();
    if (!ma || !mb) {
      ZY_WORLD_ERROR(kSource, "Invalid test pair detected");
      m_testPairs.removeAt(i);
      continue;
    }
    ZytBody* a = pair.bodyA.as<ZytBody>();
    ZytBody* b = pair.bodyB.as<ZytBody>();
    if (pair.count <= 0) {
      // Unwanted, its exit report still owed.
      if ((pair.state & ZytTestPair::CONTACT) && !postPairMessage(PACKET_EXIT_BOUNDS, a->record(), b->record())) {
        ++i;
        continue;
      }
      m_testPairs.removeAt(i);
      continue;
    }
    Box3f boxA, boxB;
    // The maths object works on the matrix loaded last, so each load must come directly before the
    // transform of its own body's box.
    m_maths->loadMatrixHandle(mb->matrixHandle());
    m_maths->transformBox(b->localBox(), boxB);
    m_maths->loadMatrixHandle(ma->matrixHandle());
    m_maths->transformBox(a->localBox(), boxA);
    m_maths->loadBox(boxA);
    const bool overlap = m_maths->boxOverlaps(boxB);
    const bool contact = (pair.state & ZytTestPair::CONTACT) != 0;
    // A change whose report finds no memory waits for the next update.
    if (!overlap && contact) {
      if (postPairMessage(PACKET_EXIT_BOUNDS, a->record(), b->record())) pair.state &= ~(u32)ZytTestPair::CONTACT;
    } else if (overlap && !contact) {
      if (postPairMessage(PACKET_ENTER_BOUNDS, a->record(), b->record())) pair.state |= ZytTestPair::CONTACT;
    }
    ++i;
  }
}

// ---- scope messages --------------------------------------------------------------

bool ZytWorld::queueScopeMessage(const ZytOIDRefBase& body, float value) {
  ZytAPIMessage* m = new (std::nothrow) ZytAPIMessage(PACKET_SCOPE, body, ZytOIDRef<>(), value);
  if (!m) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  return ZytPacketQueue::instance()->post(m, 0, &ZytAPIMessage::cancelsSameObject);
}

// An owed message for the same body and the new one cancel out: both go, whatever their values,
// and the answer is true. Otherwise false means the message isn't queued now, whether it was kept
// as owed or lost for want of room.
bool ZytWorld::postScopeMessage(const ZytOIDRefBase& body, float value) {
  for (u32 i = 0; i < m_owedScopeCount; ++i) {
    if (m_owedScope[i].body != body) continue;
    dropOwedScopeMessage(i);
    return true;
  }
  if (queueScopeMessage(body, value)) return true;
  if (m_owedScopeCount == OWED_SCOPE_ROOM) {
    if (firstScopeLoss())
      ZY_WORLD_ERROR(kSource, "Scope message lost: out of memory for it, and %u more owed", (u32)m_owedScopeCount);
    return false;
  }
  OwedScopeMessage& owed = m_owedScope[m_owedScopeCount++];
  owed.body.assign(body);
  owed.value = value;
  owed.tries = 1;
  return false;
}

// Moves the later entries down one so that the owed messages keep their order, then releases the
// body reference left in the last slot. at must be below the count.
void ZytWorld::dropOwedScopeMessage(u32 at) {
  for (u32 i = at; i + 1 < m_owedScopeCount; ++i) {
    m_owedScope[i].body.assign(m_owedScope[i + 1].body);
    m_owedScope[i].value = m_owedScope[i + 1].value;
    m_owedScope[i].tries = m_owedScope[i + 1].tries;
  }
  m_owedScope[--m_owedScopeCount].body.release();
}

void ZytWorld::postOwedScopeMessages() {
  for (u32 i = 0; i < m_owedScopeCount;) {
    OwedScopeMessage& owed = m_owedScope[i];
    // tries is raised only when queueing fails. It began at 1 for the failure in postScopeMessage,
    // so the limit includes that first attempt.
    if (!queueScopeMessage(owed.body, owed.value) && ++owed.tries < SCOPE_MESSAGE_TRIES) {
      ++i;
      continue;
    }
    // Reached after success or after the last try; a queued entry is still below the limit, so
    // it's dropped without counting as a loss. The line must be written before the drop, which
    // overwrites the slot owed refers to.
    if (owed.tries >= SCOPE_MESSAGE_TRIES && firstScopeLoss())
      ZY_WORLD_ERROR(kSource, "Scope message lost: out of memory for it %u times", owed.tries);
    dropOwedScopeMessage(i);
  }
}

// True only for the first loss since sayScopeLosses last ran, so a shortage of memory gives one
// line instead of a flood.
bool ZytWorld::firstScopeLoss() {
  if (m_scopeLosses == 0) {
    m_scopeLosses = 1;
    return true;
  }
  // Stops at the top, since wrapping round to 0 would make a later loss look like the first.
  if (m_scopeLosses < 0xFFFF) ++m_scopeLosses;
  return false;
}

// The first loss had its own line, so five losses are told here as 4 more. The reset lets the next
// loss be logged at once.
void ZytWorld::sayScopeLosses() {
  if (m_scopeLosses > 1) ZY_WORLD_ERROR(kSource, "%u more scope messages lost: out of memory for them", m_scopeLosses - 1u);
  m_scopeLosses = 0;
}
