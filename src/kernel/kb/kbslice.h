// Knowledge slices: a self-contained extract of the knowledge base (the
// concepts a group of objects needs, their facts and ancestry, the constants
// used as values and the object links) that is installed into a fresh
// in-memory context when the group becomes resident.
#pragma once

#include "kernel/kb/kbconst.h"
#include "kernel/kb/kbfact.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "utils/dlist.h"
#include "utils/vector.h"

class ZytKBSlice : public ZytStorable<ZytKBSlice> {
public:
  enum : u32 { TYPE_ID = 1565 };
  enum : u32 { CONCEPT_OBJECT = 1 };
  enum : u16 { FACT_INVERSE = 1, FACT_CONSTANT = 2 };

  struct ConceptEntry {
    OwnedCString label;
    OID concept;
    OID object;
    u32 flags = 0;
    // Trades entries without copying the label (a copy can find no memory).
    void swap(ConceptEntry& other);
  };
  struct FactEntry {
    u32 subject = 0;
    u32 relation = 0;
    u32 value = 0;
    u16 flags = 0;
  };

  ZytKBSlice();
  // A restored slice, or the registry's prototype: empty tables, no record.
  explicit ZytKBSlice(const OID* id);
  ~ZytKBSlice() override;

  const ZytOIDRefBase& nativeClass() override;
  String className() override;
  u32 typeId() override { return TYPE_ID; }

  // An index of no entry: the addition found no memory, nothing changed.
  enum : u32 { NO_INDEX = 0xFFFFFFFFu };
  // Success, with some fact's value recorded neither as a concept nor as a
  // constant (the other facts recorded).
  enum : ZyResult { S_UNRECORDED = 1 };

  // The entry's index, or NO_INDEX (nothing changed) when a request was
  // refused (the label not had whole, or no room).
  u32 addConcept(const ZytOIDRefBase& concept, const ZytOIDRefBase& object, bool flag);
  // The value's index (0 for a null reference), or NO_INDEX.
  u32 addValue(const ZytOIDRefBase& constant);
  // False, nothing changed, without room for a new entry.
  bool addFact(const FactEntry& record);
  // The concept and its is-a ancestry: ZY_OK, or ZY_E_OUTOFMEMORY (raised)
  // with the slice as it was when a request was refused on the way.
  ZyResult addAncestry(const ZytOIDRefBase& concept);
  // The concept as the object's, and every fact of it over the knowledge
  // base: ZY_OK, S_UNRECORDED, or ZY_E_OUTOFMEMORY (raised) with the slice
  // as it was when a request was refused on the way.
  ZyResult addObjectFacts(const ZytOIDRefBase& subject, const ZytOIDRefBase& object);
  // ZY_E_OUTOFMEMORY (raised) when a request was refused: the scope may
  // hold part of the slice and is not to be used.
  ZyResult install(ZytKBScope* scope);

  // No bounds check: callers check against conceptCount().
  const char* label(u32 index) const { return m_concepts[index].label.cStr(); }
  static bool isRecordedLabel(const char* label);

  u32 conceptCount() const { return m_conceptCount; }
  u32 factCount() const { return m_factCount; }
  u32 valueCount() const { return m_valueCount; }
  const ConceptEntry& conceptAt(u32 i) const { return m_concepts[i]; }
  const FactEntry& factAt(u32 i) const { return m_facts[i]; }
  const ZytKBConstValueBase* valueAt(u32 i) const { return i < m_valueCount ? m_values[i] : nullptr; }

private:
  ZY_STORED_CLASS;

  ZytKBSlice(const ZytKBSlice&) = delete;
  ZytKBSlice& operator=(const ZytKBSlice&) = delete;

  // What a write changed in existing entries, and the counts before it, so
  // that a write that cannot finish puts the slice back as it was.
  struct Change {
    u32 index;
    u32 flags;
    OID object;
    bool concept;
  };
  struct Undo {
    u32 concepts, facts, values;
    Utils::Vector<Change> changes;
  };
  void mark(Undo& undo) const;
  void rollBack(const Undo& undo);
  u32 addConcept(const ZytOIDRefBase& concept, const ZytOIDRefBase& object, bool flag, Undo* undo);
  bool addFact(const FactEntry& record, Undo* undo);

  bool recordableConcept(const ZytOIDRefBase& reference) const;
  // False when the list could not take an entry's reference.
  bool installConcepts(ZytKBScope* scope, Utils::Vector<ZytOIDRef<>>& installed);
  void installFacts(ZytKBScope* scope, const Utils::Vector<ZytOIDRef<>>& installed);
  void installConstantFact(ZytKBScope* scope, const FactEntry& fact, const ZytOIDRef<>& subject,
                           const ZytOIDRef<>& relation);
  void installFlags(const Utils::Vector<ZytOIDRef<>>& installed);
  void installObjects(ZytKBScope* scope, const Utils::Vector<ZytOIDRef<>>& installed);

  void initTables();

  // The three tables, each a count and an owned block (the room is runtime
  // state).
  u32 m_conceptCount;
  ConceptEntry* m_concepts;
  u32 m_conceptRoom;
  u32 m_factCount;
  FactEntry* m_facts;
  u32 m_factRoom;
  u32 m_valueCount;
  ZytKBConstValueBase** m_values;  // each holder owned
  u32 m_valueRoom;
};

// A concept entry copied into a stored table is whole with its label.
inline bool storedCopyWhole(const ZytKBSlice::ConceptEntry& copy, const ZytKBSlice::ConceptEntry& original) {
  return copy.label.size() == original.label.size();
}
