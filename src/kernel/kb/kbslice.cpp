// Knowledge slices: building the extract and installing it into a scope.
#include "kernel/kb/kbslice.h"

#include <utility>

#include <new>

#include <string.h>

#include "kernel/kb/concept.h"
#include "kernel/kb/kb.h"
#include "kernel/store/classreg.h"
#include "kernel/store/storedarray.h"
#include "kernel/store/storei.h"
#include "sys/ps2/systhread.h"
#include "utils/allocator.h"
#include "utils/result.h"

// Copies concepts, facts and constants out of the knowledge base into three tables, and replays
// those tables into a scope. Concepts are entered once per label, and facts name their parts by
// table position, so entries must not be reordered or taken out from the middle. Operations that
// enter several records mark the tables first and roll back to the mark on failure. Installing
// goes through concepts, facts, flags and objects in that order, because the later passes use the
// references gathered by the first. Refused memory is noticed by comparing the allocator's refusal
// count before and after the work.
ZY_DECLARE_EMBEDDED(ZytKBSlice::ConceptEntry, nullptr,
                    ZY_FIELD("LOwnedCString;", label),
                    ZY_FIELD("LOID;", concept),
                    ZY_FIELD("LOID;", object),
                    ZY_FIELD("i", flags))

ZY_DECLARE_EMBEDDED(ZytKBSlice::FactEntry, nullptr,
                    ZY_FIELD("i", subject),
                    ZY_FIELD("i", relation),
                    ZY_FIELD("i", value),
                    ZY_FIELD("s", flags))

ZY_DECLARE_STORED(ZytKBSlice, "LZytStorable<LZytKBSlice;>;",
                  ZY_FIELD("I", m_conceptCount),
                  ZY_FIELD("*(conceptCount)LZytKBSlice_ConceptEntry;", m_concepts),
                  ZY_TRANSIENT("I", m_conceptRoom),
                  ZY_FIELD("I", m_factCount),
                  ZY_FIELD("*(factCount)LZytKBSlice_FactEntry;", m_facts),
                  ZY_TRANSIENT("I", m_factRoom),
                  ZY_FIELD("I", m_valueCount),
                  ZY_FIELD("*(valueCount)*LZytKBConstValueBase;", m_values),
                  ZY_TRANSIENT("I", m_valueRoom))

namespace {

const int kSliceMemoryTag = 4;

// The result is borrowed from hold and is good only while hold keeps the object. Null covers a
// null reference, a concept, a failed load and an object of another type alike, so callers that
// must tell refused memory apart check the refusal count themselves.
ZytKBConstValue* constantOf(const ZytOIDRefBase& reference, StorablePtr& hold) {
  hold.release();
  if (reference.isNull() || isConcept(reference) || reference.deref(hold) != ZY_OK) return nullptr;
  return dynamic_cast<ZytKBConstValue*>(hold.get());
}

// Restores the allocator tag however the install leaves.
class TagScope {
public:
  explicit TagScope(int tag) { Utils::Allocator::pushTag(m_saved, tag); }
  ~TagScope() { Utils::Allocator::popTag(m_saved); }

private:
  int m_saved = 0;
};

}  // namespace

ZytKBSlice::ZytKBSlice() { initTables(); }

ZytKBSlice::ZytKBSlice(const OID* id) : ZytStorable<ZytKBSlice>(id) { initTables(); }

// The value table holds owning pointers, so each holder is deleted before its array is cleared.
// Entries may be null, which delete accepts.
ZytKBSlice::~ZytKBSlice() {
  for (u32 i = 0; i < m_valueCount; ++i) delete m_values[i];
  storedArray(m_values, m_valueCount, m_valueRoom).clear();
  storedArray(m_facts, m_factCount, m_factRoom).clear();
  storedArray(m_concepts, m_conceptCount, m_conceptRoom).clear();
}

void ZytKBSlice::initTables() {
  m_conceptCount = m_conceptRoom = 0;
  m_concepts = nullptr;
  m_factCount = m_factRoom = 0;
  m_facts = nullptr;
  m_valueCount = m_valueRoom = 0;
  m_values = nullptr;
}

const ZytOIDRefBase& ZytKBSlice::nativeClass() { return nativeClassRefOf<ZytKBSlice>(); }
String ZytKBSlice::className() { return storedClassName<ZytKBSlice>(); }

// A null label counts as recorded. The two preload labels are matched whole and case-sensitively.
bool ZytKBSlice::isRecordedLabel(const char* label) {
  if (!label) return true;
  return strcmp(label, "__zygd_PreloadAsset") != 0 && strcmp(label, "__zygd_PreloadEntityDef") != 0;
}

void ZytKBSlice::ConceptEntry::swap(ConceptEntry& other) {
  label.swap(other.label);
  std::swap(concept, other.concept);
  std::swap(object, other.object);
  std::swap(flags, other.flags);
}

// Added entries need only the old counts, since rollBack cuts the tables back to them. Changes to
// entries that stay are logged one by one, so the log must start empty.
void ZytKBSlice::mark(Undo& undo) const {
  undo.concepts = m_conceptCount;
  undo.facts = m_factCount;
  undo.values = m_valueCount;
  undo.changes.clear();
}

// Takes no memory: the entries added are dropped, the changed ones put back.
void ZytKBSlice::rollBack(const Undo& undo) {
  // Newest first, because an entry changed twice is logged twice: an object going from A to B to C
  // logs A, then B, and walking backwards puts back B, then A. This runs before the tables are
  // cut, so logged positions of entries added since the mark are still in range.
  for (u32 i = undo.changes.count(); i-- > 0;) {
    const Change& change = undo.changes[i];
    if (change.concept) {
      m_concepts[change.index].flags = change.flags;
      m_concepts[change.index].object = change.object;
    } else {
      m_facts[change.index].flags = (u16)change.flags;
    }
  }
  // The counts shrink but the arrays keep their room. Holders are deleted here because the table
  // owns them.
  while (m_valueCount > undo.values) {
    --m_valueCount;
    delete m_values[m_valueCount];
    m_values[m_valueCount] = nullptr;
  }
  while (m_factCount > undo.facts) m_facts[--m_factCount] = FactEntry();
  while (m_conceptCount > undo.concepts) m_concepts[--m_conceptCount] = ConceptEntry();
}

// Without an undo, a merge into an existing entry keeps no trace of its former flags and object,
// so the caller cannot roll it back.
u32 ZytKBSlice::addConcept(const ZytOIDRefBase& concept, const ZytOIDRefBase& object, bool flag) {
  return addConcept(concept, object, flag, nullptr);
}

// Returns the position of the entry with the concept's label, adding one if there is none, or
// NO_INDEX on failure. A match keeps its position and first concept id, gains the new flags and
// takes the new object if one is given. For example, if entry 3 has no flags and no object, adding
// the same label with both still returns 3.
u32 ZytKBSlice::addConcept(const ZytOIDRefBase& concept, const ZytOIDRefBase& object, bool flag, Undo* undo) {
  const u32 refused = Utils::Allocator::refusedRequests();
  ConceptEntry entry;
  if (!concept.isNull()) entry.label.assign(KnowledgeBase::conceptLabel(concept).cStr());
  // A label not had whole would name another entry.
  if (Utils::refusedSince(refused)) return NO_INDEX;
  // The id is kept beside the label so that installing can look the concept up by it or make it
  // again under the same id.
  entry.concept = concept.oid();
  if (!object.isNull()) entry.object = object.oid();
  entry.flags = flag ? (u32)CONCEPT_OBJECT : 0u;
  for (u32 i = 0; i < m_conceptCount; ++i) {
    ConceptEntry& existing = m_concepts[i];
    if (strcmp(existing.label.cStr(), entry.label.cStr()) != 0) continue;
    const u32 flags = existing.flags | entry.flags;
    if (flags == existing.flags && (object.isNull() || existing.object == entry.object)) return i;
    // Logged before the entry is touched: if the log cannot grow, the entry is still as it was and
    // nothing is left that rollBack would miss.
    if (undo && undo->changes.append(Change{i, existing.flags, existing.object, true}) < 0) return NO_INDEX;
    existing.flags = flags;
    if (!object.isNull()) existing.object = entry.object;
    return i;
  }
  if (!storedArray(m_concepts, m_conceptCount, m_conceptRoom).append(entry)) return NO_INDEX;
  setModified(true);
  return m_conceptCount - 1;
}

u32 ZytKBSlice::addValue(const ZytOIDRefBase& constant) {
  if (constant.isNull()) return 0;
  const u32 refused = Utils::Allocator::refusedRequests();
  StorablePtr hold;
  // The hold keeps the loaded constant in memory while its holder is copied. Equal constants are
  // not merged; each successful call appends its own copy.
  const ZytKBConstValue* value = constantOf(constant, hold);
  ZytKBConstValueBase* copy = value ? ZytKBConstValue::cloneHolder(value->holder()) : nullptr;
  // A constant not loaded or a holder not copied would be recorded as none.
  if (Utils::refusedSince(refused) || !storedArray(m_values, m_valueCount, m_valueRoom).append(copy)) {
    // The refusal test comes first and skips the append, so on either failure the table has not
    // taken the copy and it must be freed here.
    delete copy;
    return NO_INDEX;
  }
  setModified(true);
  return m_valueCount - 1;
}

bool ZytKBSlice::addFact(const FactEntry& record) { return addFact(record, nullptr); }

// A fact already present is not added again; its flags are merged with the new ones. False means
// that the undo log or the table could not grow.
bool ZytKBSlice::addFact(const FactEntry& record, Undo* undo) {
  for (u32 i = 0; i < m_factCount; ++i) {
    FactEntry& existing = m_facts[i];
    if (existing.subject == record.subject && existing.relation == record.relation &&
        existing.value == record.value) {
      const u16 flags = existing.flags | record.flags;
      if (flags == existing.flags) return true;
      if (undo && undo->changes.append(Change{i, existing.flags, OID(), false}) < 0) return false;
      existing.flags = flags;
      return true;
    }
  }
  if (!storedArray(m_facts, m_factCount, m_factRoom).append(record)) return false;
  setModified(true);
  return true;
}

// Walks the "isa" facts upwards breadth first, with one list serving as both queue and set of
// concepts seen. If Cat isa Animal and Animal isa Thing, the list grows to Cat, Animal, Thing and
// two facts are entered. Thing has no "isa" fact of its own and is entered only as a value.
ZyResult ZytKBSlice::addAncestry(const ZytOIDRefBase& concept) {
  const u32 refused = Utils::Allocator::refusedRequests();
  Undo undo;
  mark(undo);
  KnowledgeBase* kb = KnowledgeBase::instance();
  const ZytOIDRef<> isa = kb ? kb->standardConcept(KnowledgeBase::STD_ISA) : ZytOIDRef<>();
  const ZytOIDRef<> none;
  Utils::Vector<ZytOIDRef<>> list;
  // Without the relation there is no ancestry to walk (a null relation
  // would walk every fact).
  bool whole = !isa.isNull() && list.append(ZytOIDRef<>(concept)) >= 0;
  // The list grows while it is walked.
  for (u32 i = 0; whole && i < list.count(); ++i) {
    // Copied rather than referred to, since appending to the list below may move its storage.
    const ZytOIDRef<> element = list[i];
    u32 subject = 0;
    bool first = true;
    KBFactIterator it(kb, element, isa);
    for (; whole && !it.atEnd(); it.next()) {
      // The subject is entered at its first fact, so a concept without ancestry adds nothing of
      // its own.
      if (first) {
        subject = addConcept(element, none, false, &undo);
        first = false;
        if (subject == NO_INDEX) whole = false;
      }
      const ZytOIDRef<> value = it.value();
      if (!whole || !isConcept(value)) continue;
      FactEntry fact;
      fact.subject = subject;
      fact.relation = addConcept(it.key(), none, false, &undo);
      fact.value = addConcept(value, none, false, &undo);
      fact.flags = FACT_INVERSE;
      whole = fact.relation != NO_INDEX && fact.value != NO_INDEX && addFact(fact, &undo);
      bool known = false;
      // Keeps a concept reached by two paths from being walked twice, and ends the walk when the
      // facts form a cycle.
      for (u32 j = 0; j < list.count() && !known; ++j) known = list[j] == value;
      if (whole && !known) whole = list.append(value) >= 0;
    }
    // A walk cut short by a failure also ends its loop, so it has to be told apart from a complete
    // one.
    if (it.failed()) whole = false;
  }
  // A missing "isa" relation counts as success with nothing entered, provided no request was
  // refused.
  if (!Utils::refusedSince(refused) && (whole || isa.isNull())) return ZY_OK;
  rollBack(undo);
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

bool ZytKBSlice::recordableConcept(const ZytOIDRefBase& reference) const {
  return isConcept(reference) && isRecordedLabel(KnowledgeBase::conceptLabel(reference).cStr());
}

// Enters the subject as an object concept, then sorts its facts by value: a recordable concept, a
// constant, or neither. The last kind is left out and turns the result into S_UNRECORDED, while
// the other facts are still entered.
ZyResult ZytKBSlice::addObjectFacts(const ZytOIDRefBase& subject, const ZytOIDRefBase& object) {
  const u32 refused = Utils::Allocator::refusedRequests();
  Undo undo;
  mark(undo);
  const ZytOIDRef<> none;
  KnowledgeBase* kb = KnowledgeBase::instance();
  KBFactIterator iterator(kb, subject, none);
  const u32 s = kb ? addConcept(subject, object, true, &undo) : NO_INDEX;
  bool whole = s != NO_INDEX;
  ZyResult result = ZY_OK;
  for (; whole && !iterator.atEnd(); iterator.next()) {
    const ZytOIDRef<> key = iterator.key();
    const ZytOIDRef<> value = iterator.value();
    FactEntry fact;
    // A concept value with one of the preload labels fails this test and the constant test below,
    // which rejects concepts, so it ends as S_UNRECORDED. A preload label on the relation only
    // skips the fact and leaves the result alone.
    if (recordableConcept(value)) {
      if (!recordableConcept(key)) continue;
      fact.subject = s;
      fact.relation = addConcept(key, none, false, &undo);
      fact.value = addConcept(value, none, false, &undo);
      ZytKBScope* scope = iterator.scope();
      // The inverse entry lives in the relation's tree: (value, subject).
      if (scope && scope->hasFact(key, value, subject, nullptr)) fact.flags |= FACT_INVERSE;
      whole = fact.relation != NO_INDEX && fact.value != NO_INDEX && addFact(fact, &undo);
      continue;
    }
    StorablePtr hold;
    if (constantOf(value, hold)) {
      if (!isConcept(key)) continue;
      fact.subject = s;
      fact.relation = addConcept(key, none, false, &undo);
      // Here the value is a position in the value table, not the concept table; FACT_CONSTANT is
      // what tells installFacts which one to read. The constant is not copied when the relation
      // already failed.
      fact.value = fact.relation == NO_INDEX ? NO_INDEX : addValue(value);
      fact.flags = FACT_CONSTANT;
      whole = fact.value != NO_INDEX && addFact(fact, &undo);
      continue;
    }
    result = S_UNRECORDED;
  }
  // A label, a constant or a tree not had may have made a fact look
  // unrecordable, or lost its inverse flag: the slice goes back as it was.
  if (whole && !iterator.failed() && !Utils::refusedSince(refused)) return result;
  rollBack(undo);
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

// A refusal skips the passes that remain, but what the scope has already taken is not withdrawn.
ZyResult ZytKBSlice::install(ZytKBScope* scope) {
  if (!scope) return ZY_E_INVALIDARG;
  TagScope tag(kSliceMemoryTag);
  const u32 refused = Utils::Allocator::refusedRequests();
  // One reference per entry, in entry order: facts name concepts by place.
  Utils::Vector<ZytOIDRef<>> installed;
  if (installConcepts(scope, installed) && !Utils::refusedSince(refused)) installFacts(scope, installed);
  if (!Utils::refusedSince(refused)) installFlags(installed);
  if (!Utils::refusedSince(refused)) installObjects(scope, installed);
  // A concept, fact or link the scope could not take leaves it short.
  if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return ZY_OK;
}

bool ZytKBSlice::installConcepts(ZytKBScope* scope, Utils::Vector<ZytOIDRef<>>& installed) {
  KnowledgeBase* kb = KnowledgeBase::instance();
  for (u32 i = 0; i < m_conceptCount; ++i) {
    const ConceptEntry& entry = m_concepts[i];
    ZytOIDRef<> existing;
    // Only object concepts are looked up by id for reuse; the others are made anew from label and
    // id and handed to the scope.
    if (entry.flags & CONCEPT_OBJECT) kb->findConceptByOid(entry.concept, existing);
    // Stays null when the concept could not be made, and is appended all the same: if entry 2
    // fails, a fact naming entry 3 must still find it at installed[3].
    ZytOIDRef<> added;
    if (!existing.isNull()) {
      scope->addConcept(existing, added);
    } else {
      ZytConcept* made = ZytConcept::make(entry.label.cStr(), &entry.concept);
      if (made) {
        // The record reference and the pin hold the new concept until the scope has been given it.
        const ZytOIDRef<> record(made->record());
        StorablePtr pin(made);
        scope->addConcept(made->record(), added);
      }
    }
    // A reference left out would put every later fact on the wrong concept.
    if (installed.append(added) < 0) return false;
    sysYieldIfPreempted();
  }
  return true;
}

void ZytKBSlice::installFacts(ZytKBScope* scope, const Utils::Vector<ZytOIDRef<>>& installed) {
  for (u32 i = 0; i < m_factCount; ++i) {
    const FactEntry& fact = m_facts[i];
    // A fact whose positions lie outside the list is passed over. The value is checked further
    // down, because its range depends on which table it points into.
    if (fact.subject >= installed.count() || fact.relation >= installed.count()) continue;
    const ZytOIDRef<>& subject = installed[fact.subject];
    const ZytOIDRef<>& relation = installed[fact.relation];
    if (fact.flags & FACT_CONSTANT) {
      installConstantFact(scope, fact, subject, relation);
    } else if (fact.value < installed.count()) {
      // The answer is not looked at here; install finds refused memory through the refusal count.
      scope->assertValueFact(subject, relation, installed[fact.value], (fact.flags & FACT_INVERSE) != 0);
    }
    sysYieldIfPreempted();
  }
}

// An incomplete subject gets a new constant value and a fact for it. A complete one gets no new
// fact; its equal value is looked up and imported into the scope instead.
void ZytKBSlice::installConstantFact(ZytKBScope* scope, const FactEntry& fact, const ZytOIDRef<>& subject,
                                     const ZytOIDRef<>& relation) {
  const ZytKBConstValueBase* holder = valueAt(fact.value);
  if (!holder) return;
  StorablePtr hold;
  ZytConcept* concept = conceptOf(subject, hold);
  if (!concept) return;
  if (!concept->isComplete()) {
    // The slice goes on owning its holder and deletes it in its destructor, so the new value needs
    // a copy of its own.
    ZytKBConstValueBase* copy = ZytKBConstValue::cloneHolder(holder);
    if (!copy) return;
    ZytKBConstValue* value = new (std::nothrow) ZytKBConstValue(copy);
    if (!value) {
      // The constructor did not run, so nothing else owns the copy yet.
      delete copy;
      return;
    }
    value = wholeOrNull(value);
    if (!value) return;
    const ZytOIDRef<> record(value->record());
    StorablePtr pin(value);
    scope->assertValueFact(subject, relation, value->record(), false);
    return;
  }
  // A reused complete concept already has its facts: hold the equal one.
  ZytKBConstValue probe(ZytKBConstValue::cloneHolder(holder));
  for (KBFactIterator it(KnowledgeBase::instance(), subject, relation); !it.atEnd(); it.next()) {
    StorablePtr valueHold;
    const ZytKBConstValue* found = constantOf(it.value(), valueHold);
    // Compared by content, because the slice stores constants without their ids.
    if (found && ZytKBConstValue::equals(found, &probe)) {
      scope->importValue(it.value());
      return;
    }
  }
}

// Flags are added to those the concept has, never taken away: 4 on the concept and 1 in the entry
// give 5. Entries without flags are skipped before their concept is loaded or marked modified.
void ZytKBSlice::installFlags(const Utils::Vector<ZytOIDRef<>>& installed) {
  for (u32 i = 0; i < m_conceptCount && i < installed.count(); ++i) {
    if (!m_concepts[i].flags) continue;
    StorablePtr hold;
    ZytConcept* concept = conceptOf(installed[i], hold);
    if (!concept) continue;
    concept->setFlags(concept->flags() | m_concepts[i].flags);
    concept->setModified(true);
  }
}

// Objects are found by their recorded id. One that the store does not resolve is left unmapped
// without an error, as is an entry with no object or no installed concept.
void ZytKBSlice::installObjects(ZytKBScope* scope, const Utils::Vector<ZytOIDRef<>>& installed) {
  ObjectStore* store = ObjectStore::instance();
  for (u32 i = 0; i < m_conceptCount && i < installed.count(); ++i) {
    const ConceptEntry& entry = m_concepts[i];
    if (!OID::isSet(entry.object) || installed[i].isNull()) continue;
    ZytOIDRef<> object;
    store->resolve(entry.object, object);
    if (!object.isNull()) scope->mapObject(installed[i], object);
    sysYieldIfPreempted();
  }
}
