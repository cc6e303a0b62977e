/*
 * Keeps one placed instance of an entity type: its mover and markers, its scopes, the record clip
 * holding its settings, and the live entity while it is embodied. readRecord fills the fields from
 * the clip; the setters change a field and patch only its bytes there, once the manager has
 * accepted the change where it has a say. scopeChanged answers whether the instance should be
 * live, embody makes and attaches the entity, and releaseEntityObject takes that back.
 * Intersections are counted in a map keyed by the other instance, and both sides' maps are cleaned
 * when pairs are ended here. Calls into an entity may come back into the instance, so state is
 * settled and references are held before them.
 */
#include "game/entity/entity.h"

#include <cstring>
#include <utility>

#include "api/apiconcept.h"
#include "api/apigroup.h"
#include "api/apiinst.h"
#include "api/apiregion.h"
#include "api/apizone.h"
#include "api/clip.h"
#include "api/database.h"
#include "api/objiter.h"
#include "game/entity/entitymanager.h"
#include "game/entity/entityrecord.h"
#include "game/entity/gamedevlog.h"
#include "game/entity/module.h"
#include "utils/allocator.h"
#include "utils/loggedname.h"

namespace Zy {

const char* const kEntityRecordType = "application/x-zy-entityinstance";
const char* const kEntityConceptPrefix = "ZytEntityInstance$";
const char* const kEntityRootConcept = "ZytEntityInstance";
// Facts of this relation run from a scope's concept to the instance's concept; those of
// kPlacementRelation run from the start mover's concept.
const char* const kScopeRelation = "__zygdk_EI_scope";
const char* const kPlacementRelation = "__zygdk_EI_instance";

namespace {

// Put before the name of the instance's concept to name its clip: a concept ZytEntityInstance$door
// has the record __zygdk_ZytEntityInstance$door.
const char kRecordPrefix[] = "__zygdk_";
const char kStartPositionPrefix[] = "__zygdk_EI_startpos_";
// Names made from an instance name are formatted into 250 bytes.
const u32 kLongestMadeName = 249;

typedef Com::ScopedInstance<ZytEntityManager> ManagerRef;

// The relation concept of that name, made (without parent) when missing
// and asked to.
Concept relationConcept(const char* name, const Database& database, bool make) {
  // With make false the result may be invalid, which a caller that only wants to refute a fact
  // takes as nothing to refute.
  Concept relation = Concept::find(name);
  if (!relation.isValid() && make) relation = Concept::create(name, Concept(), database);
  return relation;
}

Zy::String conceptName(const Object& concept) { return Concept::cast(concept).name(); }

// The name is all that leads readRecord back to the marker, since the record holds no id of it.
Zy::String startPositionName(const Zy::String& name) { return joinedText(kStartPositionPrefix, name.text()); }

// A marker and the region it places: the placed instance goes first.
void destroyMarker(const Object& marker) {
  // The region is fetched while the marker still exists to be asked. A handle that is no Instance
  // gives an empty Geom, and then only the object itself is destroyed.
  const Instance placed = Instance::cast(marker);
  const Geom geom = placed.isValid() ? placed.geom() : Geom();
  marker.destroy();
  if (Region::cast(geom).isValid()) geom.destroy();
}

bool containsHandle(const Utils::Vector<Object>& list, const Object& object) { return list.find(object); }

void removeHandle(Utils::Vector<Object>& list, const Object& object) {
  u32 index = 0;
  if (list.find(object, &index)) list.removeAt(index);
}

bool inActiveScope(const Object& object) {
  // An object that is not a placed instance counts as closed.
  const Instance placed = Instance::cast(object);
  return placed.isValid() && placed.inScope();
}

}  // namespace

bool entityNameFits(const char* name) {
  if (!name) return true;
  const u32 length = (u32)std::strlen(name);
  // sizeof counts the closing zero, hence the - 1. The record's name adds 8 + 18 = 26 characters
  // and the marker's 20, so the record sets the limit: a name of 223 characters fits and one of
  // 224 does not.
  const u32 record = (u32)(sizeof kRecordPrefix - 1 + std::strlen(kEntityConceptPrefix));
  const u32 marker = (u32)(sizeof kStartPositionPrefix - 1);
  return length + record <= kLongestMadeName && length + marker <= kLongestMadeName;
}

// ------------------------------------------------------------ construction

EntityInstanceImpl::EntityInstanceImpl(const Object& concept, const char* name, const Object& entityType,
                                       const Object& startMover, const OID& uniqueId, bool transient,
                                       MoveMode mode)
    : m_concept(concept),
      m_name(name),
      m_mover(startMover),
      m_startMover(startMover),
      m_entityType(entityType),
      m_uniqueId(uniqueId),
      m_persistent(false),
      m_ticking(true),
      m_tickDelay(1.0f),
      m_tickPriority(0),
      m_flags(REGISTERED),
      m_transient(transient),
      m_moveMode(EntityInstance2::MOVE_WITH_START_MOVER),
      m_savedTime(0.0f),
      m_recordDamaged(false) {
  // applyMoveMode reads m_moveMode as the mode being left, so the instance starts out moving with
  // its start mover and is then switched. Were the wanted mode set at once, the own-group case
  // would take the group as already made.
  if (mode != EntityInstance2::MOVE_WITH_START_MOVER) {
    applyMoveMode(mode);
    m_moveMode = mode;
  }
}

// For an instance whose settings come from its record. These defaults are what remains when
// readRecord finds no clip or a damaged one.
EntityInstanceImpl::EntityInstanceImpl(const Object& concept, const char* name)
    : m_concept(concept),
      m_name(name),
      m_persistent(false),
      m_ticking(true),
      m_tickDelay(1.0f),
      m_tickPriority(0),
      m_flags(REGISTERED),
      m_transient(false),
      m_moveMode(EntityInstance2::MOVE_WITH_START_MOVER),
      m_savedTime(0.0f),
      m_recordDamaged(false) {}

EntityInstanceImpl::~EntityInstanceImpl() {
  // destroy clears the flag once it has unregistered the instance, so the manager is not told
  // twice.
  if (m_flags & REGISTERED) {
    if (EntityManagerImpl* manager = EntityManagerImpl::existing())
      manager->unregisterInstance(view(), m_name.text(), m_mover, m_uniqueId, m_startPosition, m_region, m_scopes);
  }
  // Neither excluded mode has a region or a group of its own. destroy leaves both standing, so
  // they go here; the start position is not touched.
  if (m_startMover.sid() && m_moveMode != EntityInstance2::MOVE_WITH_START_MOVER &&
      m_moveMode != EntityInstance2::MOVE_WITH_MARKER) {
    if (m_region.isValid()) destroyMarker(m_region);
    destroyOwnGroup();
  }
  setEntity(nullptr);
  // Others keep counts under this instance only while it lives.
  for (Intersections::Node* n = m_intersections.first(); n; n = Intersections::next(n))
    if (n->key != this) n->key->forgetIntersectionsWith(this);
  // The instance can be listed under itself, for pairs of its own tags. The loop skips that node,
  // since erasing it would pull it from under the walk, and it goes here.
  m_intersections.clear();
}

// ------------------------------------------------------------ the record

Object EntityInstanceImpl::recordClip() const {
  if (!m_concept.isValid()) return Object();
  // Looked up by name at each use instead of being held, so a clip that is gone gives an invalid
  // object and not a stale handle.
  const Zy::String name = joinedText(kRecordPrefix, conceptName(m_concept).text());
  return Clip::find(name.text(), kEntityRecordType);
}

ZyResult EntityInstanceImpl::readRecord() {
  if (!m_concept.isValid()) return ZY_OK;
  // A look-up or read the allocator refused says nothing of the record:
  // the instance is then no instance, and its caller answers so.
  const u32 refused = Utils::Allocator::refusedRequests();
  // The count was taken before the first look-up, so this is true if an allocation was refused
  // anywhere since then.
  const auto lacked = [refused] { return Utils::refusedSince(refused); };
  const Clip clip = Clip::cast(recordClip());
  // An instance without a clip is no error: it keeps the defaults of its constructor.
  if (!clip.isValid()) return lacked() ? ZY_E_OUTOFMEMORY : ZY_OK;
  // Read by itself first, because the header gives the length n of the type name and the number c
  // of scopes, and with them the size of the whole record. The second read starts at 0 again and
  // takes everything in one piece.
  u8 header[kRecordHeaderSize];
  u32 got = 0;
  u32 n = 0, c = 0;
  Utils::Vector<u8> bytes;
  EntityRecord record;
  // The record must fit its clip before anything of it is believed.
  const bool decoded = clip.read(0, header, kRecordHeaderSize, &got) >= 0 && got == kRecordHeaderSize &&
                       recordScopeArea(header, clip.size(), &n, &c) &&
                       bytes.resize(kRecordHeaderSize + n + kRecordIdSize * c) &&
                       clip.read(0, bytes.data(), bytes.count(), &got) >= 0 && got == bytes.count() &&
                       decodeRecord(bytes.data(), bytes.count(), &record);
  if (lacked()) return ZY_E_OUTOFMEMORY;
  // A damaged record leaves the defaults in place and still answers ZY_OK. The mark keeps later
  // setters from patching bytes at offsets that mean nothing in it.
  if (!decoded) {
    m_recordDamaged = true;
    return ZY_OK;
  }

  // What the record names is looked up before any field is set.
  const Object startMover = OID::isSet(record.startMover) ? Group::cast(Object::fromOid(record.startMover)) : Group();
  Utils::Vector<Object> scopes;
  if (!scopes.resize(record.scopes.count())) return ZY_E_OUTOFMEMORY;
  const Object entityType = n > 0 ? Object(Concept::find(record.typeName.cStr())) : Object();
  for (u32 i = 0; i < record.scopes.count(); ++i) {
    // A scope that is unset, gone or not persistent leaves an empty entry instead of being
    // dropped. The indices then still match those in the clip, on which rewriteScopeIds relies.
    if (!OID::isSet(record.scopes[i])) continue;
    const Object scope = Object::fromOid(record.scopes[i]);
    if (scope.isValid() && scope.isPersistent()) scopes[i] = scope;
  }
  // The last exit with all fields untouched: a mover, type or scope missed for want of memory must
  // not pass for one that does not exist.
  if (lacked()) return ZY_E_OUTOFMEMORY;

  m_startMover = startMover;
  m_uniqueId = record.uniqueId;
  m_persistent = record.persistent;
  m_ticking = record.ticking;
  m_tickDelay = decodeTickDelay(record.tickDelay);
  m_moveMode = (MoveMode)record.moveMode;
  m_tickPriority = record.priority;
  m_scopes = std::move(scopes);
  m_entityType = entityType;
  // Without a start mover the settings stand, but there is no mover, marker or group to set up.
  if (!m_startMover.isValid()) return ZY_OK;
  switch (m_moveMode) {
    case EntityInstance2::MOVE_WITH_START_MOVER:
      m_mover = m_startMover;
      break;
    case EntityInstance2::MOVE_WITH_MARKER:
      m_mover = m_startMover;
      m_startPosition = Instance::find(startPositionName(m_name).text());
      break;
    // The own group is not in the record and is made anew with its region; only the start position
    // is found again by its name.
    case EntityInstance2::MOVE_OWN_GROUP:
      makeOwnGroup();
      m_startPosition = Instance::find(startPositionName(m_name).text());
      break;
    default:
      break;
  }
  // The markers and the own group as far as they were had go with the
  // instance.
  return lacked() ? ZY_E_OUTOFMEMORY : ZY_OK;
}

ZyResult EntityInstanceImpl::writeRecord(const Database& database) {
  if (!m_concept.isValid()) return ZY_E_INVALIDARG;
  EntityRecord record;
  record.startMover = m_startMover.oid();
  record.uniqueId = m_uniqueId;
  record.persistent = m_persistent;
  record.ticking = m_ticking;
  record.tickDelay = encodeTickDelay(m_tickDelay);
  record.moveMode = (u32)m_moveMode;
  record.priority = m_tickPriority;
  if (m_entityType.isValid()) {
    const Zy::String typeName = conceptName(m_entityType);
    record.typeName = Utils::String(typeName.text());
    // readRecord finds the type by this name alone, so an empty or shortened copy must fail here:
    // it would name no type, or a different one.
    if (typeName.length() == 0 || !holdsAll(record.typeName, typeName.text())) return ZY_E_OUTOFMEMORY;
  }
  if (!record.scopes.resize(m_scopes.count())) return ZY_E_OUTOFMEMORY;
  // Empty entries are written too, so that a position in the record equals the position in
  // m_scopes.
  for (u32 i = 0; i < m_scopes.count(); ++i) record.scopes[i] = m_scopes[i].oid();
  Utils::Vector<u8> bytes;
  if (!encodeRecord(record, bytes)) return ZY_E_OUTOFMEMORY;

  const Zy::String own = conceptName(m_concept);
  const Zy::String name = joinedText(kRecordPrefix, own.text());
  // The concept's name is never empty unless it found no memory.
  if (own.length() == 0 || !name.text()) return ZY_E_OUTOFMEMORY;
  const Clip clip = Clip::create(name.text(), kEntityRecordType, bytes.data(), bytes.count(), database);
  if (!clip.isValid()) {
    // The name was free with the concept new: a clip of it now is a
    // half-made one of ours.
    const Clip halfMade = Clip::find(name.text(), kEntityRecordType);
    if (halfMade.isValid()) halfMade.destroy();
    return ZY_E_FAIL;
  }
  // A clip its name and type do not find (its type short of memory) is
  // no record.
  if (!(Clip::find(name.text(), kEntityRecordType) == clip)) {
    clip.destroy();
    return ZY_E_OUTOFMEMORY;
  }
  // The clip is complete and can be found again, so the setters may patch it from here on.
  m_recordDamaged = false;
  // The links run from the start mover to the concept, and from the concept to the clip and the
  // entity type. destroy undoes them one by one, so a link added here needs its counterpart there.
  if (m_startMover.isValid()) m_startMover.addAsset(m_concept);
  m_concept.addAsset(clip);
  if (m_entityType.isValid()) m_concept.addAsset(m_entityType);
  const Concept moverConcept(m_startMover);
  if (moverConcept.isValid())
    moverConcept.assertFact(relationConcept(kPlacementRelation, database, true), Concept::cast(m_concept));
  return ZY_OK;
}

Object EntityInstanceImpl::writableRecord(u32* nameLength) const {
  // Checked before the look-up: the mark set by readRecord holds until writeRecord has stored a
  // whole new record.
  if (m_recordDamaged) return Object();
  const Clip clip = Clip::cast(recordClip());
  if (!clip.isValid()) return Object();
  // A record that does not fit its clip is not written into.
  u8 header[kRecordHeaderSize];
  u32 got = 0, c = 0;
  if (clip.read(0, header, kRecordHeaderSize, &got) < 0 || got != kRecordHeaderSize) return Object();
  // Besides checking the sizes this gives the length of the type name, which rewriteScopeIds needs
  // to find the first scope id.
  if (!recordScopeArea(header, clip.size(), nameLength, &c)) return Object();
  return clip;
}

void EntityInstanceImpl::patchRecord(u32 offset, const void* bytes, u32 size) const {
  // The offsets passed in lie in the header, so n is asked for but not used. Without a writable
  // clip nothing is written and the setting lives in memory only.
  u32 n = 0, written = 0;
  const Clip clip = Clip::cast(writableRecord(&n));
  if (clip.isValid()) clip.write(offset, bytes, size, &written);
}

void EntityInstanceImpl::rewriteScopeIds(u32 first, u32 last, u32 newCount, bool writeCount) const {
  u32 n = 0, written = 0;
  const Clip clip = Clip::cast(writableRecord(&n));
  if (!clip.isValid()) return;
  // The count is written when the number of entries has changed; replacing an entry leaves it
  // alone.
  if (writeCount) {
    u8 count[4];
    writeU32(count, newCount);
    clip.write(kRecordScopeCountOffset, count, 4, &written);
  }
  // first and last are both inclusive, so first > last is the empty range, with which removeScope
  // has the count alone written.
  if (first > last) return;
  Utils::Vector<u8> ids;
  if (!ids.resize(kRecordIdSize * (last - first + 1))) return;
  for (u32 i = first; i <= last; ++i)
    if (!encodeRecordId(m_scopes[i].oid(), ids.data() + kRecordIdSize * (i - first))) return;
  // The ids follow the header and the type name: with a name of 5 bytes, entry 2 starts at
  // kRecordHeaderSize + 5 + 2 * kRecordIdSize.
  clip.write(kRecordHeaderSize + n + kRecordIdSize * first, ids.data(), ids.count(), &written);
}

// ------------------------------------------------------------ accessors

Zy::String EntityInstanceImpl::name() const { return m_name; }

// An index past the end answers the same as an empty entry.
Object EntityInstanceImpl::scope(u32 index) const { return index < m_scopes.count() ? m_scopes[index] : Object(); }

ZyResult EntityInstanceImpl::entity(Entity** out) const {
  // On success the caller gets a reference of its own to release, or null while there is no
  // entity; that too is ZY_OK.
  if (!out) return ZY_E_INVALIDARG;
  *out = m_entity.share();
  return ZY_OK;
}

void EntityInstanceImpl::setEntity(Entity* entity) { m_entity.set(entity); }

// Only sets the flag. onTick looks at it and saves up the time that passes meanwhile, so a pause
// delays time and does not lose it.
void EntityInstanceImpl::setPaused(bool paused) {
  if (paused)
    m_flags |= PAUSED;
  else
    m_flags &= (u8)~PAUSED;
}

void EntityInstanceImpl::setEmbodimentOwed(bool owed) {
  m_flags = owed ? (u8)(m_flags | EMBODIMENT_OWED) : (u8)(m_flags & ~EMBODIMENT_OWED);
}

// ------------------------------------------------------------ scopes

ZyResult EntityInstanceImpl::addScope(u32 index, const Object& scope) {
  // The record must still say where the entry lies.
  const u64 recordEnd = (u64)kRecordHeaderSize + kRecordIdSize * ((u64)index + 1);
  // Offsets in the clip are 32 bits wide. The end is worked out in 64 bits, where index + 1 cannot
  // wrap: for index 0xFFFFFFFF it would be 0 in 32 bits, and the test would pass.
  if (recordEnd > 0xFFFFFFFFull) return ZY_E_INVALIDARG;
  ManagerRef manager(CLSID_EntityManagerImpl);
  const u32 oldCount = m_scopes.count();
  const Object old = index < oldCount ? m_scopes[index] : Object();
  // The manager lists the instance under the new scope first: without
  // memory for that or for the entry, nothing changes.
  const bool relisted = manager && old.sid() != scope.sid();
  // An open scope's entry in the active list has its room before anything
  // changes.
  const bool active = scope.isValid() && inActiveScope(scope);
  const bool opens = active && !containsHandle(m_activeScopes, scope);
  if (opens && !m_activeScopes.reserve(m_activeScopes.count() + 1)) return ZY_E_OUTOFMEMORY;
  // An entry given the scope it already has is not relisted. An empty scope is allowed and clears
  // the entry, so there is nothing to add then.
  if (relisted && scope.isValid() && !manager->addToScope(scope, view())) return ZY_E_OUTOFMEMORY;
  u32 first = index;
  if (index >= oldCount) {
    if (!m_scopes.resize(index + 1)) {
      // Takes back the listing made above, so that the manager and m_scopes agree after the
      // failure.
      if (relisted && scope.isValid()) manager->removeFromScope(scope, view());
      return ZY_E_OUTOFMEMORY;
    }
    // Growth past the end fills the gap with empty entries, and their ids have to be written as
    // well. With 2 scopes and index 4, entries 2 to 4 and the count 5 go into the record.
    first = oldCount;
  } else if (relisted && old.isValid()) {
    // The old scope is let go only now, when nothing that can fail for memory stands between the
    // new listing and the new entry.
    manager->removeFromScope(old, view());
  }
  m_scopes[index] = scope;
  // Only an instance with a concept has links and a record. One without is known to its scope
  // through the manager alone.
  if (scope.isValid() && m_concept.isValid()) {
    scope.addAsset(m_concept);
    const Concept scopeConcept(scope);
    if (scopeConcept.isValid())
      scopeConcept.assertFact(relationConcept(kScopeRelation, Database(), true), Concept::cast(m_concept));
  }
  if (m_concept.isValid()) rewriteScopeIds(first, index, index + 1, index >= oldCount);
  if (opens) (void)m_activeScopes.append(scope);  // room reserved above
  // A scope that is already open is not waited for: the embodiment is asked for at once.
  if (active && manager) manager->requestEmbody(view());
  return ZY_OK;
}

ZyResult EntityInstanceImpl::removeScope(u32 index) {
  // Nothing to remove is a success, not an error.
  if (index >= m_scopes.count()) return ZY_OK;
  const Object removed = m_scopes[index];
  if (removed.isValid()) {
    ManagerRef manager(CLSID_EntityManagerImpl);
    if (manager) manager->removeFromScope(removed, view());
  }
  m_scopes.removeAt(index);
  if (!m_concept.isValid()) return ZY_OK;
  if (removed.isValid()) removed.removeAsset(m_concept);
  const u32 count = m_scopes.count();
  // The entries behind the removed one have moved down by one and are written again. Removing
  // entry 1 of 4 leaves 3, so ids 1 and 2 and the count 3 are written; after removing the last
  // entry the count is enough.
  if (count > index)
    rewriteScopeIds(index, count - 1, count, true);
  else
    rewriteScopeIds(1, 0, count, true);
  return ZY_OK;
}

bool EntityInstanceImpl::scopeChanged(const Object& scope, bool opened) {
  // The answer is whether the instance should be live after this event. Its own markers act as
  // scopes but are never put into m_activeScopes, so they are dealt with first; when one of them
  // closes, an ordinary open scope still keeps the instance live.
  const bool anyActive = !m_activeScopes.isEmpty();
  if (m_moveMode == EntityInstance2::MOVE_WITH_MARKER && scope == m_startPosition && m_startPosition.sid())
    return opened || anyActive;
  if (m_moveMode != EntityInstance2::MOVE_WITH_START_MOVER && m_region.sid() && scope == m_region)
    return opened || anyActive;
  // With its own group the entity may have moved away from where it started. The start position
  // closing therefore does not end it while the region, which travels with the group, is in an
  // active scope.
  if (m_moveMode != EntityInstance2::MOVE_WITH_START_MOVER && m_moveMode != EntityInstance2::MOVE_WITH_MARKER &&
      m_startPosition.sid() && scope == m_startPosition)
    return opened || inActiveScope(m_region) || anyActive;
  if (scope.isValid()) {
    if (opened) {
      // A refusal is counted: the manager works the scope's event again.
      if (!containsHandle(m_activeScopes, scope)) (void)m_activeScopes.append(scope);
      return true;
    }
    // Removed before the list is looked at below, so the closing scope does not count for itself.
    // With A and B open, A closing leaves B and the answer is true.
    removeHandle(m_activeScopes, scope);
  }
  if (!m_activeScopes.isEmpty()) return true;
  // With no ordinary scope left, the marker of the mode decides: the start position, or the region
  // that moves with the own group.
  if (m_moveMode == EntityInstance2::MOVE_WITH_MARKER) return inActiveScope(m_startPosition);
  if (m_moveMode == EntityInstance2::MOVE_OWN_GROUP) return inActiveScope(m_region);
  return false;
}

// ------------------------------------------------------------ setters

ZyResult EntityInstanceImpl::setPersistent(bool persistent) {
  if (persistent == m_persistent) return ZY_OK;
  // Listed by the manager first: without memory nothing changes.
  ManagerRef manager(CLSID_EntityManagerImpl);
  // The field is still the old value here, so a refusal leaves the manager, the field and the
  // record in agreement.
  if (manager && !manager->setPersistent(view(), persistent)) return ZY_E_OUTOFMEMORY;
  m_persistent = persistent;
  const u8 byte = persistent ? 1 : 0;
  patchRecord(kRecordPersistentOffset, &byte, 1);
  return ZY_OK;
}

ZyResult EntityInstanceImpl::rescheduleTicks(bool ticking, s16 priority, float delay) {
  // Only an embodied instance has ticks to change. For the others the new setting is enough, as
  // embody hands all three to the manager when it succeeds.
  if (!(m_flags & EMBODIED)) return ZY_OK;
  ManagerRef manager(CLSID_EntityManagerImpl);
  return manager ? manager->setTicking(view(), ticking, priority, delay) : ZY_OK;
}

// Each setting changes only once the ticks follow it.
ZyResult EntityInstanceImpl::setTicking(bool ticking) {
  if (ticking == m_ticking) return ZY_OK;
  // The manager gets all three settings at a time: the new one as passed in and the other two as
  // they stand.
  const ZyResult scheduled = rescheduleTicks(ticking, m_tickPriority, m_tickDelay);
  if (scheduled < 0) return scheduled;
  m_ticking = ticking;
  const u8 byte = ticking ? 1 : 0;
  patchRecord(kRecordTickingOffset, &byte, 1);
  return ZY_OK;
}

ZyResult EntityInstanceImpl::setTickDelay(float seconds) {
  if (seconds == m_tickDelay) return ZY_OK;
  const ZyResult scheduled = rescheduleTicks(m_ticking, m_tickPriority, seconds);
  if (scheduled < 0) return scheduled;
  m_tickDelay = seconds;
  u8 bytes[4];
  // The record holds the delay in an encoded form; readRecord turns it back with decodeTickDelay.
  writeU32(bytes, (u32)encodeTickDelay(seconds));
  patchRecord(kRecordTickDelayOffset, bytes, 4);
  return ZY_OK;
}

ZyResult EntityInstanceImpl::setTickPriority(s16 priority) {
  if (priority == m_tickPriority) return ZY_OK;
  const ZyResult scheduled = rescheduleTicks(m_ticking, priority, m_tickDelay);
  if (scheduled < 0) return scheduled;
  m_tickPriority = priority;
  u8 bytes[2];
  // The cast keeps the bits: a priority of -1 is written as 0xFFFF.
  writeU16(bytes, (u16)priority);
  patchRecord(kRecordPriorityOffset, bytes, 2);
  return ZY_OK;
}

ZyResult EntityInstanceImpl::setMoveMode(MoveMode mode) {
  if (mode == m_moveMode) return ZY_OK;
  // Must come before the assignment, because the mode being left tells which markers and group
  // exist now.
  applyMoveMode(mode);
  m_moveMode = mode;
  u8 bytes[2];
  writeU16(bytes, (u16)mode);
  patchRecord(kRecordMoveModeOffset, bytes, 2);
  return ZY_OK;
}

// ------------------------------------------------------------ move modes

void EntityInstanceImpl::makeOwnGroup() {
  // Made without a parent, so it is in no zone until embody hangs it under the root of the start
  // mover's zone. The region is an empty box placed in the group, which makes it follow the group
  // wherever it goes.
  m_mover = Group::create(nullptr, Group(), Database());
  const Box3f zero{{0, 0, 0}, {0, 0, 0}};
  const Region region = Region::create(nullptr, zero, Database());
  m_region = Instance::create(nullptr, region, Group::cast(m_mover), Database());
}

void EntityInstanceImpl::returnOwnGroup() {
  // The counterpart of the own-group part of embody. The group only leaves its parent and is kept
  // for the next embodiment; destroyOwnGroup is what ends it.
  Group::cast(m_mover).setParent(Group());
  for (const Object& asset : m_advisedAssets) asset.adviseResidency(1, 1, nullptr);
  m_advisedAssets.clear();
}

void EntityInstanceImpl::destroyOwnGroup() {
  // The start mover belongs to the level, never to the instance.
  if (m_mover.sid() && m_mover != m_startMover) Group::cast(m_mover).destroy();
}

void EntityInstanceImpl::applyMoveMode(u32 mode) {
  if (!m_startMover.isValid()) return;
  const u32 current = (u32)m_moveMode;
  // Moving with the start mover needs no marker, moving with a marker needs the start position,
  // and the own group needs the start position, a region and the group. Each case makes or
  // destroys only the difference, so the start position survives a change between the last two.
  switch (mode) {
    case EntityInstance2::MOVE_WITH_START_MOVER:
      if (m_startPosition.sid()) destroyMarker(m_startPosition);
      m_startPosition = Object();
      if (current == EntityInstance2::MOVE_OWN_GROUP) {
        if (m_region.sid()) destroyMarker(m_region);
        m_region = Object();
        destroyOwnGroup();
      }
      // Set after destroyOwnGroup, which finds the group to destroy in m_mover.
      m_mover = m_startMover;
      break;
    case EntityInstance2::MOVE_WITH_MARKER:
      if (current == EntityInstance2::MOVE_OWN_GROUP) {
        destroyOwnGroup();
        if (m_region.sid()) destroyMarker(m_region);
        m_region = Object();
      }
      m_mover = m_startMover;
      // Coming from the own group there is a start position already; a second one would take the
      // same name.
      if (current == EntityInstance2::MOVE_WITH_START_MOVER) createStartPosition(m_name.text());
      break;
    case EntityInstance2::MOVE_OWN_GROUP:
      // The group exists already; making another would lose the handle of the first.
      if (current >= EntityInstance2::MOVE_OWN_GROUP) break;
      makeOwnGroup();
      if (current == EntityInstance2::MOVE_WITH_START_MOVER) createStartPosition(m_name.text());
      break;
    default:
      break;
  }
}

void EntityInstanceImpl::createStartPosition(const char* name) {
  const Box3f zero{{0, 0, 0}, {0, 0, 0}};
  // The region and the placed instance carry the same label. A null name gives an unlabelled pair,
  // and no fact is asserted for it.
  const Zy::String label = name ? joinedText(kStartPositionPrefix, name) : Zy::String();
  const Region region = Region::create(label.text(), zero, Database());
  m_startPosition = Instance::create(label.text(), region, Group::cast(m_startMover), Database());
  if (!name) return;
  // The start position opens the instance like a scope does, so it gets the same fact as the
  // scopes added by addScope.
  const Concept positionConcept(m_startPosition);
  if (positionConcept.isValid() && m_concept.isValid())
    positionConcept.assertFact(relationConcept(kScopeRelation, Database(), true), Concept::cast(m_concept));
}

// ------------------------------------------------------------ life cycle

ZyResult EntityInstanceImpl::embody() {
  // Asking again while there is an entity changes nothing and succeeds.
  if (m_entity) return ZY_OK;
  ManagerRef manager(CLSID_EntityManagerImpl);
  if (!manager) return ZY_E_FAIL;
  // A request refused on the way is no fault of the type or the entity: the
  // embodiment can be asked for again.
  const u32 refused = Utils::Allocator::refusedRequests();
  const auto lacked = [refused] { return Utils::refusedSince(refused); };
  // An instance without a name is called so in the warnings, not by an
  // empty name; the name is read when written (a factory may rename it).
  const auto named = [this] { return m_name.text() && *m_name.text(); };
  const auto who = [this, named] { return named() ? m_name.text() : "an unnamed instance"; };
  const auto outOfMemory = [&who] {
    ZY_GAMEDEV_WARNING("entity", 536, "failed to embody %s, out of memory", who());
    return ZY_E_OUTOFMEMORY;
  };
  ComRef<Entity> made;
  ComRef<EntityFactory> factory;
  manager->createEntity(m_entityType, made.out(), factory.out());
  if (!made) {
    // Asked before the type is blamed: a creation that failed for memory can succeed later.
    if (lacked()) return outOfMemory();
    // The type's name is a copy, which may find no memory either.
    const Zy::String type = m_entityType.isValid() ? conceptName(m_entityType) : Zy::String();
    if (m_entityType.isValid())
      ZY_GAMEDEV_WARNING("entity", 536, "failed to embody %s, failed to create an entity with the type %s", who(),
                         Utils::loggedName(type.text()));
    else
      ZY_GAMEDEV_WARNING("entity", 540, "failed to embody %s, failed to create an entity with an invalid type", who());
    return ZY_E_FAIL;
  }
  // The entity is in place before attach is called, so anything attach asks of the instance
  // already finds it.
  setEntity(made.get());
  m_factory = factory;

  if (m_moveMode == EntityInstance2::MOVE_OWN_GROUP && m_mover.isValid()) {
    const Group mover = Group::cast(m_mover);
    const Group start = Group::cast(m_startMover);
    // The own group takes over the start mover's place, expressed relative to the zone's root, and
    // moves by itself from there. A start mover outside any zone gives an empty target.
    const Zone zone = start.zone();
    const Group target = zone.isValid() ? zone.root() : Group();
    mover.setParent(target);
    mover.setLocalPosition(start.position(target));
    mover.setLocalOrientation(start.orientation(target));
    // Each advice is listed first, so that the release takes back exactly
    // the advices given.
    for (ObjectIterator it = m_startMover.assets(); it.valid(); it.next()) {
      const Object asset = it.current();
      if (!asset.isValid()) continue;
      // Leaving the loop is enough here: the refused request shows in lacked() below, and the
      // whole embodiment is undone there.
      if (m_advisedAssets.append(asset) < 0) break;
      if (asset.adviseResidency(2, 3, nullptr) < 0) m_advisedAssets.removeAt(m_advisedAssets.count() - 1);
    }
    if (lacked()) {
      // Not embodied: the group and the advices go back, and the
      // embodiment is asked for again.
      returnOwnGroup();
      // The factory gets the entity back while made and m_entity still hold references, so the
      // pointer is good throughout the call.
      if (m_factory) m_factory->releaseEntity(made.get());
      setEntity(nullptr);
      m_factory.reset();
      return outOfMemory();
    }
  }

  // Raised before attach, so that a tick setting changed from within it reaches the manager
  // through rescheduleTicks.
  m_flags |= EMBODIED;
  if (made->attach(view())) {
    // Listed live and ticking, or not embodied at all: an entity the
    // manager does not list is never released, one without its ticks stands
    // still.
    if (manager->setEmbodied(view(), true) &&
        manager->setTicking(view(), m_ticking, m_tickPriority, m_tickDelay) >= 0)
      return ZY_OK;
    // The entity has been attached by now, so the way back is releaseEntityObject, which detaches
    // it and returns the own group.
    manager->setEmbodied(view(), false);
    releaseEntityObject(false);
    return outOfMemory();
  }
  // Read once, before the warnings and the release below can make requests of their own and change
  // the answer.
  const bool refusedOnTheWay = lacked();
  if (!refusedOnTheWay && named())
    ZY_GAMEDEV_WARNING("entity", 577, "failed to embody entity %s", who());
  else if (!refusedOnTheWay)
    ZY_GAMEDEV_WARNING("entity", 577, "failed to embody an unnamed instance");
  // attach did not succeed, so there is no detach to call: the flag is lowered and the entity
  // returned directly.
  m_flags &= (u8)~EMBODIED;
  if (m_factory) m_factory->releaseEntity(made.get());
  setEntity(nullptr);
  return refusedOnTheWay ? outOfMemory() : ZY_E_FAIL;
}

void EntityInstanceImpl::releaseEntityObject(bool destroying) {
  if (!(m_flags & EMBODIED)) return;
  // Lowered before detach, so that a second release coming from within it returns at once.
  m_flags &= (u8) ~(EMBODIED | PAUSED);
  // Time saved during a pause belongs to the entity that is leaving and must not reach the next
  // one.
  m_savedTime = 0.0f;
  // Keeps the entity alive through detach, even if m_entity is emptied during the call.
  const ComRef<Entity> entity = m_entity;
  if (entity) entity->detach(destroying);
  // If the flag is up again, the instance was embodied anew during detach; its group, entity and
  // factory are in use and stay.
  if (m_flags & EMBODIED) return;
  if (m_moveMode == EntityInstance2::MOVE_OWN_GROUP) returnOwnGroup();
  // Looked at afresh, since detach may already have emptied it.
  if (m_entity) {
    if (m_factory) m_factory->releaseEntity(m_entity.get());
    setEntity(nullptr);
  }
  m_factory.reset();
}

ZyResult EntityInstanceImpl::destroy() {
  // Unregistering and removing may drop the last outside reference, and the members are still used
  // until the return.
  const ComRef<EntityInstance> self(view());
  ManagerRef manager(CLSID_EntityManagerImpl);
  if (m_entity) {
    // The entity is released right here, so a release still waiting in the manager must not come
    // to it later.
    if (manager) manager->cancelPendingRelease(m_entity.get());
    releaseEntityObject(true);
  }
  if (m_concept.isValid()) {
    const Concept concept = Concept::cast(m_concept);
    // The clip's name is made from the concept's, so it has to be found while the concept exists.
    const Object clip = recordClip();
    if (clip.isValid()) {
      m_concept.removeAsset(clip);
      Clip::cast(clip).destroy();
    }
    if (m_startMover.isValid()) {
      m_startMover.removeAsset(m_concept);
      const Concept moverConcept(m_startMover);
      const Concept placement = relationConcept(kPlacementRelation, Database(), false);
      if (moverConcept.isValid() && placement.isValid()) moverConcept.refute(placement, concept);
    }
    if (m_entityType.isValid()) m_concept.removeAsset(m_entityType);
    Concept scopeRelation;
    // Remembers the look-up and not its success, so that a missing relation is not searched for
    // again with every scope.
    bool lookedUp = false;
    for (const Object& scope : m_scopes) {
      if (!scope.isValid()) continue;
      const Concept scopeConcept(scope);
      if (scopeConcept.isValid()) {
        if (!lookedUp) {
          scopeRelation = relationConcept(kScopeRelation, Database(), false);
          lookedUp = true;
        }
        if (scopeRelation.isValid()) scopeConcept.refute(scopeRelation, concept);
      }
      scope.removeAsset(m_concept);
    }
    // Goes after the links, because taking them off needs the concept. With m_concept empty,
    // setters called later find no record to write.
    concept.destroy();
    m_concept = Object();
  }
  if (m_flags & REGISTERED) {
    if (manager)
      manager->unregisterInstance(view(), m_name.text(), m_mover, m_uniqueId, m_startPosition, m_region, m_scopes);
    m_flags &= (u8)~REGISTERED;
  }
  // After the unregistering, which is still given the marker's handle.
  if (m_startPosition.isValid()) destroyMarker(m_startPosition);
  // Without a manager the record, links and marker are gone all the same, but the caller learns
  // that the instance was not taken off its list.
  if (!manager) return ZY_E_FAIL;
  // The second argument is true only for a transient instance that has a name.
  return manager->removeInstance(view(), m_name.length() > 0 && m_transient);
}

void EntityInstanceImpl::onTick(float seconds) {
  if (!m_entity) return;
  if (m_flags & PAUSED) {
    // Adds up over all paused ticks until the first tick after the pause.
    m_savedTime += seconds;
    return;
  }
  // The entity may have itself released during its tick; this reference keeps it until the call
  // returns.
  const ComRef<Entity> entity = m_entity;
  if (m_savedTime == 0.0f) {
    entity->tick(seconds);
    return;
  }
  // Pauses of 0.5 and 0.25 seconds followed by a tick of 0.1 give the entity one tick of 0.85
  // seconds.
  const float total = seconds + m_savedTime;
  // Emptied before the call, so that a pause or release from within the tick starts from zero and
  // no time is handed out twice.
  m_savedTime = 0.0f;
  entity->tick(total);
}

// ------------------------------------------------------------ intersections

u32 EntityInstanceImpl::trackIntersection(bool begin, u32 ownTag, EntityInstanceImpl* other, u32 otherTag) {
  // The result is 1 when the entity should be told: at the first begin of a tag pair and at its
  // last end. Two begins and then two ends answer 1, 0, 0, 1, so overlapping contacts of the same
  // tags look like a single intersection.
  if (begin) {
    Intersections::Node* node = m_intersections.insert(other);
    if (!node) return 0;
    for (PairCount& p : node->value) {
      if (p.ownTag == ownTag && p.otherTag == otherTag) {
        ++p.count;
        return 0;
      }
    }
    if (node->value.append(PairCount{ownTag, otherTag, 1}) >= 0) return 1;
    // Not counted without memory, and so not told.
    if (node->value.isEmpty()) m_intersections.erase(node);
    return 0;
  }
  Intersections::Node* node = m_intersections.find(other);
  // An end whose begin was not counted is dropped silently, so the entity gets no end without a
  // begin.
  if (!node) return 0;
  Utils::Vector<PairCount>& pairs = node->value;
  for (u32 i = 0; i < pairs.count(); ++i) {
    PairCount& p = pairs[i];
    if (p.ownTag != ownTag || p.otherTag != otherTag) continue;
    if (--p.count > 0) return 0;
    pairs.removeAt(i);
    // hasIntersectionsWith takes the mere presence of a node for an intersection, so an empty one
    // must not stay.
    if (pairs.isEmpty()) m_intersections.erase(node);
    return 1;
  }
  return 0;
}

void EntityInstanceImpl::forgetIntersectionsWith(EntityInstanceImpl* other) { m_intersections.erase(other); }

void EntityInstanceImpl::forgetIntersectionsWithTag(EntityInstanceImpl* other, u32 otherTag) {
  Intersections::Node* node = m_intersections.find(other);
  if (!node) return;
  Utils::Vector<PairCount>& pairs = node->value;
  // Goes from the back, because removeAt moves the later entries down and a forward walk would
  // skip one.
  for (u32 i = pairs.count(); i-- > 0;)
    if (pairs[i].otherTag == otherTag) pairs.removeAt(i);
  if (pairs.isEmpty()) m_intersections.erase(node);
}

u32 EntityInstanceImpl::intersectionCount(u32 ownTag, const EntityInstanceImpl* other, u32 otherTag) const {
  // The cast serves the map's key type only; the other instance is not changed.
  const Intersections::Node* node = m_intersections.find(const_cast<EntityInstanceImpl*>(other));
  if (!node) return 0;
  for (const PairCount& p : node->value)
    if (p.ownTag == ownTag && p.otherTag == otherTag) return p.count;
  return 0;
}

bool EntityInstanceImpl::hasIntersectionsWith(const EntityInstanceImpl* other) const {
  return m_intersections.find(const_cast<EntityInstanceImpl*>(other)) != nullptr;
}

void EntityInstanceImpl::endAllIntersections() {
  // Works in three steps: note what ends, clear both sides' maps, then tell. The entities told are
  // free to begin or end intersections, as no walk over a map is under way by then.
  Utils::Vector<EndNote> notes;
  bool noted = true;
  for (Intersections::Node* n = m_intersections.first(); n; n = Intersections::next(n)) {
    EntityInstanceImpl* other = n->key;
    for (const PairCount& p : n->value) {
      // A pair within the instance can stand in its own map both ways, as (3, 5) and (5, 3). Only
      // (3, 5) is noted, since deliverEnd tells both sides from a single note.
      if (other == this && !(p.ownTag < p.otherTag)) continue;
      if (notes.append(EndNote{p.ownTag, ComRef<EntityInstance>(other->view()), p.otherTag}) < 0) noted = false;
    }
  }
  // Nothing has been removed or told so far, so the other way starts from the full map and no pair
  // is told twice.
  if (!noted) {
    endIntersectionsInTurn();
    return;
  }
  for (Intersections::Node* n = m_intersections.first(); n; n = Intersections::next(n))
    if (n->key != this) n->key->forgetIntersectionsWith(this);
  m_intersections.clear();
  deliverEnds(notes);
}

// Without memory for the notes each pair is taken out and told in turn,
// from the start again each time: the entities told may change the map.
void EntityInstanceImpl::endIntersectionsInTurn() {
  const ComRef<EntityInstance> self(view());
  while (Intersections::Node* n = m_intersections.first()) {
    EntityInstanceImpl* other = n->key;
    // The node with its key may be erased before the entities are told, and they may drop the
    // other instance.
    const ComRef<EntityInstance> hold(other->view());
    Utils::Vector<PairCount>& pairs = n->value;
    const bool any = !pairs.isEmpty();
    // A copy, because the entry is gone by the time it is told. An empty node gives a dummy that
    // is never delivered.
    const PairCount p = any ? pairs[pairs.count() - 1] : PairCount{0, 0, 0};
    if (any) pairs.removeAt(pairs.count() - 1);
    if (pairs.isEmpty()) {
      m_intersections.erase(n);
      // Once the last pair is out, the other side drops its counts too, before the entities hear
      // of this end.
      if (other != this) other->forgetIntersectionsWith(this);
    }
    if (any && (other != this || p.ownTag < p.otherTag)) deliverEnd(EndNote{p.ownTag, hold, p.otherTag});
  }
}

void EntityInstanceImpl::endIntersectionsOfTag(u32 tag) {
  Utils::Vector<EndNote> notes;
  // Who had pairs with the tag has to be remembered, as their entries no longer show it after the
  // removal below.
  Utils::Vector<EntityInstanceImpl*> touched;
  bool noted = true;
  for (Intersections::Node* n = m_intersections.first(); n; n = Intersections::next(n)) {
    bool any = false;
    for (const PairCount& p : n->value) {
      // For a pair within the instance, the mirrored entry has the tag on its other side and is
      // not noted here. forgetTagWith removes it, so the pair is told once.
      if (p.ownTag != tag) continue;
      if (notes.append(EndNote{tag, ComRef<EntityInstance>(n->key->view()), p.otherTag}) < 0) noted = false;
      any = true;
    }
    if (any && touched.append(n->key) < 0) noted = false;
  }
  if (!noted) {
    endIntersectionsOfTagInTurn(tag);
    return;
  }
  for (Intersections::Node* n = m_intersections.first(); n; n = Intersections::next(n)) {
    Utils::Vector<PairCount>& pairs = n->value;
    for (u32 i = pairs.count(); i-- > 0;)
      if (pairs[i].ownTag == tag) pairs.removeAt(i);
  }
  // Done after the walk, because forgetTagWith may erase nodes of this map.
  for (EntityInstanceImpl* other : touched) forgetTagWith(other, tag);
  deliverEnds(notes);
}

// The other side forgets the pairs with the tag, and an entry left empty
// goes.
void EntityInstanceImpl::forgetTagWith(EntityInstanceImpl* other, u32 tag) {
  other->forgetIntersectionsWithTag(this, tag);
  // When other is this instance, the call above worked on this very map and has already erased an
  // emptied node.
  if (other == this) return;
  Intersections::Node* node = m_intersections.find(other);
  if (node && node->value.isEmpty()) m_intersections.erase(node);
}

// Without memory for the notes each pair of the tag is taken out and told
// in turn, looked for from the start each time.
void EntityInstanceImpl::endIntersectionsOfTagInTurn(u32 tag) {
  const ComRef<EntityInstance> self(view());
  for (;;) {
    Intersections::Node* n = m_intersections.first();
    u32 at = 0;
    for (; n; n = Intersections::next(n)) {
      // Stops at the first pair with the tag, or at the count when the node has none.
      for (at = 0; at < n->value.count() && n->value[at].ownTag != tag; ++at) {
      }
      if (at < n->value.count()) break;
    }
    if (!n) return;
    EntityInstanceImpl* other = n->key;
    const ComRef<EntityInstance> hold(other->view());
    const u32 otherTag = n->value[at].otherTag;
    n->value.removeAt(at);
    // forgetTagWith drops every pair with the tag on the other side at once, so it waits until the
    // last of them has been taken out here.
    bool more = false;
    for (const PairCount& p : n->value) more = more || p.ownTag == tag;
    if (!more) forgetTagWith(other, tag);
    deliverEnd(EndNote{tag, hold, otherTag});
  }
}

void EntityInstanceImpl::deliverEnds(Utils::Vector<EndNote>& notes) {
  // An entity told may destroy this instance while notes are still waiting; the other instances
  // are held by the notes themselves.
  const ComRef<EntityInstance> self(view());
  for (const EndNote& note : notes) deliverEnd(note);
  notes.clear();
}

void EntityInstanceImpl::deliverEnd(const EndNote& note) {
  EntityInstanceImpl* other = of(note.other.get());
  const ComRef<Entity> mine = m_entity;
  if (mine) mine->intersectionEnd(note.ownTag, note.other.get(), note.otherTag);
  // Fetched only after the first side was told, since that call may release or replace it. A side
  // without an entity is not told, and the tags are swapped so that each side gets its own first.
  const ComRef<Entity> theirs = other->m_entity;
  if (theirs) theirs->intersectionEnd(note.otherTag, view(), note.ownTag);
}

}  // namespace Zy
