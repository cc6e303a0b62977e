// The in-memory scope: concepts sorted by label, held objects sorted by id,
// and object links in two reference maps.
#include <string.h>

#include "kernel/kb/kbscope.h"
#include "kernel/store/oidinfo.h"
#include "utils/result.h"

namespace {

// An empty slot reads as "", which sorts before other labels, so the binary search can compare it
// like any entry.
const char* conceptLabel(const StorablePtr& p) { return p.isNull() ? "" : p.as<ZytConcept>()->label(); }

// The label is copied into a String because the hold on the concept ends with this function. A
// concept that cannot be loaded gives an empty label.
String labelOfRef(const ZytOIDRefBase& concept) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  return String(c ? c->label() : "");
}

}  // namespace

ZytKBContext::ZytKBContext() : ZytKBScope(New()), m_homeIndex(nullptr) {}

ZytKBContext::~ZytKBContext() {
  m_conceptToObject.clear();
  m_objectToConcept.clear();
  m_byLabel.clear();
  m_held.clear();
}

// Finds the first position whose id is not below the given one. With ids 10, 20, 30, a search for
// 25 tries 20, moves lo to 2, then tries 30 and returns 2. The result may equal the count, so
// callers check it before indexing.
u32 ZytKBContext::heldLowerBound(const OID& oid) const {
  u32 lo = 0, hi = m_held.count();
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (m_held[mid].oid() < oid)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The same search in strcmp order; the label must not be null. Of several equal labels it gives
// the first position, so a concept inserted there goes in front of its namesakes.
u32 ZytKBContext::labelLowerBound(const char* label) {
  u32 lo = 0, hi = m_byLabel.count();
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (strcmp(conceptLabel(m_byLabel[mid]), label) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Searches in sequence by record identity, so the maps need no order and removals can be made
// anywhere. When nothing matches, at is left equal to the count.
bool ZytKBContext::findPair(const Utils::Vector<RefPair>& map, const ZytOIDRefBase& key, u32& at) {
  for (at = 0; at < map.count(); ++at)
    if (map[at].key.record() == key.record()) return true;
  return false;
}

// A null out means that memory ran out. A reference that yields no concept is passed back without
// being listed. Since out is released first, it must not be the same object as concept.
void ZytKBContext::addConcept(const ZytOIDRefBase& concept, ZytOIDRef<>& out) {
  out.release();
  StorablePtr live;
  if (!conceptOf(concept, live)) {
    out = concept;
    return;
  }
  // Found by its label and held, or neither.
  if (!m_held.reserve(m_held.count() + 1) ||
      !m_byLabel.insertAt(live, labelLowerBound(live.as<ZytConcept>()->label()))) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return;
  }
  // Cannot run short of memory, because room for one more held reference was reserved before the
  // label was inserted.
  holdObject(concept);
  out = concept;
}

void ZytKBContext::findConcept(const char* label, ZytOIDRef<>& out) {
  out.release();
  if (m_byLabel.count() == 0 || !label) return;
  const u32 at = labelLowerBound(label);
  // The position found is merely a candidate: among "apple" and "pear", a search for "fig" lands
  // on "pear" and is rejected here.
  if (at < m_byLabel.count() && strcmp(conceptLabel(m_byLabel[at]), label) == 0)
    out = m_byLabel[at]->record();
}

void ZytKBContext::findOrCreateConcept(const char* label, ZytOIDRef<>& out) {
  findConcept(label, out);
  if (out.isNull()) createConcept(label, out);
}

void ZytKBContext::conceptOfObject(const ZytOIDRefBase& object, ZytOIDRef<>& out) {
  out.release();
  u32 at = 0;
  if (!object.isNull() && findPair(m_objectToConcept, object, at) && isConcept(m_objectToConcept[at].value))
    out = m_objectToConcept[at].value;
}

ZyResult ZytKBContext::removeConceptFacts(const ZytOIDRefBase&) { return ZY_OK; }

int ZytKBContext::unmapObject(const ZytOIDRefBase&, const ZytOIDRefBase&) { return 1; }

// Links are one to one: when either side already has a partner the call returns 0, even for the
// same pair again. Returning 0 with out of memory raised means neither map was changed.
int ZytKBContext::mapObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object) {
  u32 at = 0;
  if (concept.isNull() || object.isNull() || findPair(m_conceptToObject, concept, at) ||
      findPair(m_objectToConcept, object, at))
    return 0;
  RefPair forward;
  forward.key = concept;
  forward.value = object;
  RefPair backward;
  backward.key = object;
  backward.value = concept;
  // Both ways or neither.
  if (!m_conceptToObject.reserve(m_conceptToObject.count() + 1) ||
      !m_objectToConcept.reserve(m_objectToConcept.count() + 1)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return 0;
  }
  (void)m_conceptToObject.append(forward);  // room reserved above
  (void)m_objectToConcept.append(backward);
  return 1;
}

bool ZytKBContext::mapNewObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object) {
  return mapObject(concept, object) != 0;
}

// Takes back what mapNewObject did. Each map is searched by its own key, without checking that the
// two are partners, so pass the pair that was mapped.
void ZytKBContext::unmapNewObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object) {
  u32 at = 0;
  if (findPair(m_conceptToObject, concept, at)) m_conceptToObject.removeAt(at);
  if (findPair(m_objectToConcept, object, at)) m_objectToConcept.removeAt(at);
}

void ZytKBContext::forgetObject(const ZytOIDRefBase& object) {
  ZytOIDRef<> concept;
  conceptOfObject(object, concept);
  if (concept.isNull()) return;
  // The base class is named explicitly because this class's own removeConceptFacts returns ZY_OK
  // without doing anything.
  ZytKBScope::removeConceptFacts(concept);
}

// Compares records one by one instead of searching by label, as several concepts may share a label
// and the wrong one could be dropped.
void ZytKBContext::dropLabel(const ZytOIDRefBase& concept) {
  for (u32 i = 0; i < m_byLabel.count(); ++i) {
    if (m_byLabel[i]->record().record() == concept.record()) {
      m_byLabel.removeAt(i);
      return;
    }
  }
}

void ZytKBContext::objectOfConcept(const ZytOIDRefBase& concept, ZytOIDRef<>& out) {
  out.release();
  u32 at = 0;
  if (!concept.isNull() && findPair(m_conceptToObject, concept, at)) out = m_conceptToObject[at].value;
}

ZytOIDRef<> ZytKBContext::resolve(const OID& oid) {
  const u32 at = heldLowerBound(oid);
  if (at < m_held.count() && m_held[at].oid() == oid) return m_held[at];
  return ZytOIDRef<>();
}

// Removes one entry per call. holdObject does not look for duplicates, so an id held twice must be
// released twice.
int ZytKBContext::releaseHeld(const OID& oid) {
  const u32 at = heldLowerBound(oid);
  if (at >= m_held.count() || m_held[at].oid() != oid) return 0;
  m_held.removeAt(at);
  return 1;
}

// Inserting at the lower bound keeps m_held sorted by id, which resolve and releaseHeld depend on.
int ZytKBContext::holdObject(const ZytOIDRefBase& reference) {
  if (reference.isNull()) return 0;
  return m_held.insertAt(ZytOIDRef<>(reference), heldLowerBound(reference.oid())) ? 1 : 0;
}

// A concept owned by another index is matched by its label; one without an owner, or from the home
// index, is looked up by its id among the held references.
ZytOIDRef<> ZytKBContext::localConcept(const ZytOIDRefBase& concept) {
  ZytOIDRef<> out;
  if (concept.isNull()) return out;
  OIDIndex* owner = concept->owner();
  if (owner && owner != m_homeIndex) {
    findConcept(labelOfRef(concept).cStr(), out);
    return out;
  }
  out = resolve(concept.oid());
  // The held list also contains plain objects, so an id found there still has to prove to be a
  // concept.
  if (!isConcept(out)) out.release();
  return out;
}

// Values are matched by id alone, without the search by label that localConcept makes for foreign
// concepts.
ZytOIDRef<> ZytKBContext::localValue(const ZytOIDRefBase& value) { return resolve(value.oid()); }

ZytOIDRef<> ZytKBContext::importConcept(const ZytOIDRefBase& concept) {
  if (concept.isNull()) return ZytOIDRef<>();
  ZytOIDRef<> out = localConcept(concept);
  if (out.isNull()) createConcept(labelOfRef(concept).cStr(), out);
  return out;
}

// Looks the id up first so that a value imported again does not get a second entry. A new value is
// held and returned as the same reference, not as a copy.
ZytOIDRef<> ZytKBContext::importValue(const ZytOIDRefBase& value) {
  if (value.isNull()) return ZytOIDRef<>();
  ZytOIDRef<> out = resolve(value.oid());
  if (!out.isNull()) return out;
  holdObject(value);
  return ZytOIDRef<>(value);
}

// Refuses every request. The binary search over m_byLabel relies on labels that stay as they were
// when inserted.
bool ZytKBContext::relabelConcept(const ZytOIDRefBase&, const char*) { return false; }

void ZytKBContext::trimStorage() {
  // Only an aid: a trim refused memory keeps the room it had.
  (void)m_byLabel.setCapacity(m_byLabel.count());
  (void)m_held.setCapacity(m_held.count());
}
