// Knowledge slices: building the extract and installing it into a scope.
#include "kernel/kb/kbslice.h"

#include <new>

#include <string.h>

#include "kernel/kb/concept.h"
#include "kernel/kb/kb.h"
#include "kernel/store/classreg.h"
#include "kernel/store/storedarray.h"
#include "kernel/store/storei.h"
#include "sys/ps2/systhread.h"
#include "utils/allocator.h"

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

bool ZytKBSlice::isRecordedLabel(const char* label) {
  if (!label) return true;
  return strcmp(label, "__zygd_PreloadAsset") != 0 && strcmp(label, "__zygd_PreloadEntityDef") != 0;
}

u32 ZytKBSlice::addConcept(const ZytOIDRefBase& concept, const ZytOIDRefBase& object, bool flag) {
  ConceptEntry entry;
  if (!concept.isNull()) entry.label.assign(KnowledgeBase::conceptLabel(concept).cStr());
  entry.concept = concept.oid();
  if (!object.isNull()) entry.object = object.oid();
  entry.flags = flag ? (u32)CONCEPT_OBJECT : 0u;
  for (u32 i = 0; i < m_conceptCount; ++i) {
    ConceptEntry& existing = m_concepts[i];
    if (strcmp(existing.label.cStr(), entry.label.cStr()) != 0) continue;
    existing.flags |= entry.flags;
    if (!object.isNull()) existing.object = entry.object;
    return i;
  }
  storedArray(m_concepts, m_conceptCount, m_conceptRoom).append(entry);
  setModified(true);
  return m_conceptCount - 1;
}

u32 ZytKBSlice::addValue(const ZytOIDRefBase& constant) {
  if (constant.isNull()) return 0;
  StorablePtr hold;
  const ZytKBConstValue* value = constantOf(constant, hold);
  ZytKBConstValueBase* copy = value ? ZytKBConstValue::cloneHolder(value->holder()) : nullptr;
  if (!storedArray(m_values, m_valueCount, m_valueRoom).append(copy)) delete copy;
  setModified(true);
  return m_valueCount - 1;
}

void ZytKBSlice::addFact(const FactEntry& record) {
  for (u32 i = 0; i < m_factCount; ++i) {
    FactEntry& existing = m_facts[i];
    if (existing.subject == record.subject && existing.relation == record.relation &&
        existing.value == record.value) {
      existing.flags |= record.flags;
      return;
    }
  }
  storedArray(m_facts, m_factCount, m_factRoom).append(record);
  setModified(true);
}

void ZytKBSlice::addAncestry(const ZytOIDRefBase& concept) {
  KnowledgeBase* kb = KnowledgeBase::instance();
  const ZytOIDRef<> isa = kb->standardConcept(KnowledgeBase::STD_ISA);
  const ZytOIDRef<> none;
  Utils::Vector<ZytOIDRef<>> list;
  list.append(ZytOIDRef<>(concept));
  // The list grows while it is walked.
  for (u32 i = 0; i < list.count(); ++i) {
    const ZytOIDRef<> element = list[i];
    u32 subject = 0;
    bool first = true;
    for (KBFactIterator it(kb, element, isa); !it.atEnd(); it.next()) {
      if (first) {
        subject = addConcept(element, none, false);
        first = false;
      }
      const ZytOIDRef<> value = it.value();
      if (!isConcept(value)) continue;
      FactEntry fact;
      fact.subject = subject;
      fact.relation = addConcept(it.key(), none, false);
      fact.value = addConcept(value, none, false);
      fact.flags = FACT_INVERSE;
      addFact(fact);
      bool known = false;
      for (u32 j = 0; j < list.count() && !known; ++j) known = list[j] == value;
      if (!known) list.append(value);
    }
  }
}

bool ZytKBSlice::recordableConcept(const ZytOIDRefBase& reference) const {
  return isConcept(reference) && isRecordedLabel(KnowledgeBase::conceptLabel(reference).cStr());
}

bool ZytKBSlice::addObjectFacts(const ZytOIDRefBase& subject, const ZytOIDRefBase& object) {
  const ZytOIDRef<> none;
  KBFactIterator iterator(KnowledgeBase::instance(), subject, none);
  const u32 s = addConcept(subject, object, true);
  bool result = true;
  for (; !iterator.atEnd(); iterator.next()) {
    const ZytOIDRef<> key = iterator.key();
    const ZytOIDRef<> value = iterator.value();
    FactEntry fact;
    if (recordableConcept(value)) {
      if (!recordableConcept(key)) continue;
      fact.subject = s;
      fact.relation = addConcept(key, none, false);
      fact.value = addConcept(value, none, false);
      ZytKBScope* scope = iterator.scope();
      // The inverse entry lives in the relation's tree: (value, subject).
      if (scope && scope->hasFact(key, value, subject, nullptr)) fact.flags |= FACT_INVERSE;
      addFact(fact);
      continue;
    }
    StorablePtr hold;
    if (constantOf(value, hold)) {
      if (!isConcept(key)) continue;
      fact.subject = s;
      fact.relation = addConcept(key, none, false);
      fact.value = addValue(value);
      fact.flags = FACT_CONSTANT;
      addFact(fact);
      continue;
    }
    result = false;
  }
  return result;
}

void ZytKBSlice::install(ZytKBScope* scope) {
  if (!scope) return;
  TagScope tag(kSliceMemoryTag);
  Utils::Vector<ZytOIDRef<>> installed;
  installConcepts(scope, installed);
  installFacts(scope, installed);
  installFlags(installed);
  installObjects(scope, installed);
}

void ZytKBSlice::installConcepts(ZytKBScope* scope, Utils::Vector<ZytOIDRef<>>& installed) {
  KnowledgeBase* kb = KnowledgeBase::instance();
  for (u32 i = 0; i < m_conceptCount; ++i) {
    const ConceptEntry& entry = m_concepts[i];
    ZytOIDRef<> existing;
    if (entry.flags & CONCEPT_OBJECT) kb->findConceptByOid(entry.concept, existing);
    ZytOIDRef<> added;
    if (!existing.isNull()) {
      scope->addConcept(existing, added);
    } else {
      ZytConcept* made = ZytConcept::make(entry.label.cStr(), &entry.concept);
      if (made) {
        const ZytOIDRef<> record(made->record());
        StorablePtr pin(made);
        scope->addConcept(made->record(), added);
      }
    }
    installed.append(added);
    sysYieldIfPreempted();
  }
}

void ZytKBSlice::installFacts(ZytKBScope* scope, const Utils::Vector<ZytOIDRef<>>& installed) {
  for (u32 i = 0; i < m_factCount; ++i) {
    const FactEntry& fact = m_facts[i];
    if (fact.subject >= installed.count() || fact.relation >= installed.count()) continue;
    const ZytOIDRef<>& subject = installed[fact.subject];
    const ZytOIDRef<>& relation = installed[fact.relation];
    if (fact.flags & FACT_CONSTANT) {
      installConstantFact(scope, fact, subject, relation);
    } else if (fact.value < installed.count()) {
      scope->assertValueFact(subject, relation, installed[fact.value], (fact.flags & FACT_INVERSE) != 0);
    }
    sysYieldIfPreempted();
  }
}

void ZytKBSlice::installConstantFact(ZytKBScope* scope, const FactEntry& fact, const ZytOIDRef<>& subject,
                                     const ZytOIDRef<>& relation) {
  const ZytKBConstValueBase* holder = valueAt(fact.value);
  if (!holder) return;
  StorablePtr hold;
  ZytConcept* concept = conceptOf(subject, hold);
  if (!concept) return;
  if (!concept->isComplete()) {
    ZytKBConstValueBase* copy = ZytKBConstValue::cloneHolder(holder);
    if (!copy) return;
    ZytKBConstValue* value = new (std::nothrow) ZytKBConstValue(copy);
    if (!value) {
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
    if (found && ZytKBConstValue::equals(found, &probe)) {
      scope->importValue(it.value());
      return;
    }
  }
}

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
