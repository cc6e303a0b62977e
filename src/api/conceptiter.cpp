/*
 * Walks concepts in one of two ways, chosen by the constructor: with a root, a stack of fact
 * cursors goes down the "isa" facts; without one, a store walk steps through what is stored under
 * "ZytConcept". Both keep their position in m_current. m_cursors and m_parents are parallel stacks
 * that push() and pop() keep equally long. The handle methods resolve to this object and pass the
 * call on.
 */
#include "api/conceptiter.h"

#include <new>

#include "api/zyimp.h"
#include "kernel/kb/kb.h"
#include "kernel/store/storei.h"
#include "utils/result.h"

namespace Zy {

ZytConceptIterator::ZytConceptIterator(const ZytOIDRefBase& root, u32 depthLimit)
    : m_depthLimit(depthLimit), m_store(nullptr) {
  KnowledgeBase* kb = KnowledgeBase::instance();
  if (!root.isNull()) {
    m_isa = kb->standardConcept(KnowledgeBase::STD_ISA);
    if (!push(root)) {
      m_failed = true;
      return;
    }
    if (m_cursors[0]->failed()) {
      fail();
      return;
    }
    if (!m_cursors[0]->atEnd()) {
      descend();
    } else {
      // Dropping the exhausted level leaves no cursor, so a childless root is given once, at depth
      // 0, and next() then ends the walk.
      pop();
      // A root without children is its own only leaf, unless levels count.
      if (m_depthLimit == 0) m_current = root;
    }
    return;
  }
  VolumeHeader* anywhere = nullptr;
  const ZytOIDRef<> conceptClass = ObjectStore::instance()->findNamed(::String("ZytConcept"), &anywhere);
  // The walk is then empty, not failed: no cursor, no store walk, and the handle is still made.
  if (conceptClass.isNull()) return;
  m_store = new (std::nothrow) StoreWalk(nullptr, conceptClass.oid());
  if (m_store)
    m_current = m_store->current();
  else
    Utils::raiseError(ZY_E_OUTOFMEMORY);
}

ZytConceptIterator::~ZytConceptIterator() {
  delete m_store;
  m_current.release();
  while (m_cursors.count()) pop();
}

::String ZytConceptIterator::className() { return storedClassName<ZytConceptIterator>(); }

// Both stacks grow or neither does: when the parent cannot be appended, the cursor comes off
// m_cursors before it is deleted.
bool ZytConceptIterator::push(const ZytOIDRefBase& parent) {
  KBFactIterator* cursor = new (std::nothrow) KBFactIterator(KnowledgeBase::instance(), m_isa, parent);
  if (cursor && m_cursors.append(cursor) >= 0) {
    if (m_parents.append(ZytOIDRef<>(parent)) >= 0) return true;
    m_cursors.removeAt(m_cursors.count() - 1);
  }
  delete cursor;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return false;
}

// Needs an open level: with none, the unsigned count() - 1 would wrap around.
void ZytConceptIterator::pop() {
  const u32 top = m_cursors.count() - 1;
  delete m_cursors[top];
  m_cursors.removeAt(top);
  m_parents.removeAt(top);
}

void ZytConceptIterator::fail() {
  m_failed = true;
  endWalk();
}

void ZytConceptIterator::takeTop() {
  m_current.release();
  const KBFactIterator* top = m_cursors[m_cursors.count() - 1];
  if (top->atEnd()) return;
  const ZytOIDRef<> value = top->value();
  if (isConcept(value)) m_current = value;
}

// Compares identifiers first, then labels; an empty label matches nothing.
bool ZytConceptIterator::onStack(const ZytOIDRefBase& concept) const {
  const ::String label = KnowledgeBase::conceptLabel(concept);
  for (u32 i = 0; i < m_parents.count(); ++i) {
    if (m_parents[i].oid() == concept.oid()) return true;
    // Scopes know one concept under one label.
    if (!label.isEmpty() && KnowledgeBase::conceptLabel(m_parents[i]) == label) return true;
  }
  return false;
}

// Expects a fresh position on the top cursor. Example with limit 2 and a chain R, A, B, C: R's
// level is open and gives A; 1 < 2 opens A's level, which gives B; 2 < 2 is false, so B is current
// at depth 2 though it has a child.
void ZytConceptIterator::descend() {
  takeTop();
  while (!m_current.isNull() && (m_depthLimit == 0 || m_cursors.count() < m_depthLimit)) {
    // An "isa" cycle: a concept already walked counts as a leaf.
    if (onStack(m_current)) return;
    // Without memory the walk ends, failed: a short walk is no whole one.
    if (!push(m_current) || m_cursors[m_cursors.count() - 1]->failed()) {
      fail();
      return;
    }
    if (m_cursors[m_cursors.count() - 1]->atEnd()) {
      // The current concept is a leaf. Its empty level goes, so the top cursor is again the one
      // that gave it and next() moves to its sibling.
      pop();
      return;
    }
    takeTop();
  }
}

void ZytConceptIterator::next() {
  if (m_store) {
    m_store->next();
    m_current = m_store->current();
    return;
  }
  m_current.release();
  if (!m_cursors.count() || m_cursors[m_cursors.count() - 1]->atEnd()) return;
  // Moves the deepest cursor on; a level that runs out is popped and the one above moves instead.
  // With R over A and D, and A over B and C, the order is B, C, D.
  while (m_cursors.count()) {
    KBFactIterator* top = m_cursors[m_cursors.count() - 1];
    top->next();
    // Asked before atEnd(), so a failed step is not taken for the end of a level.
    if (top->failed()) {
      fail();
      return;
    }
    if (!top->atEnd()) {
      descend();
      return;
    }
    pop();
  }
}

void ZytConceptIterator::endWalk() {
  m_current.release();
  while (m_cursors.count()) pop();
}

// One cursor in the closing volume ends the whole walk, since the levels below it hang on it.
// failed() stays as it was.
void ZytConceptIterator::volumeClosing(VolumeHeader* volume) {
  if (m_store) {
    m_store->volumeClosing(volume);
    if (!m_store->isValid()) m_current.release();
    return;
  }
  for (u32 i = 0; i < m_cursors.count(); ++i) {
    ZytKBScope* scope = m_cursors[i]->scope();
    if (scope && scope->volume() == volume) {
      endWalk();
      return;
    }
  }
}

// ------------------------------------------------------------------ handles

ConceptIterator::ConceptIterator(const Concept& root, u32 depthLimit) {
  if (ZY_FAILED(optionalArgument(root))) return;
  ZytConceptIterator* iterator = new (std::nothrow) ZytConceptIterator(recordOf(root), depthLimit);
  if (!iterator || iterator->record().isNull() || iterator->failed()) {
    delete iterator;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return;
  }
  adoptSid(SidTable::instance().countedSid(ZytOIDRef<>(iterator->record())));
}

bool ConceptIterator::valid() const {
  ZytConceptIterator* iterator = implOf<ZytConceptIterator>(*this);
  return iterator && iterator->valid();
}

Concept ConceptIterator::current() const {
  ZytConceptIterator* iterator = implOf<ZytConceptIterator>(*this);
  return iterator ? handleFor<Concept>(iterator->value()) : Concept();
}

ZyResult ConceptIterator::next() const {
  ZytConceptIterator* iterator = nullptr;
  const ZyResult r = resolveAs(*this, iterator);
  if (ZY_FAILED(r)) return r;
  // Only the step that fails answers the code; later calls find the flag already set and answer
  // ZY_OK.
  const bool failedBefore = iterator->failed();
  iterator->next();
  return iterator->failed() && !failedBefore ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_OK;
}

u32 ConceptIterator::depth() const {
  ZytConceptIterator* iterator = implOf<ZytConceptIterator>(*this);
  return iterator ? iterator->depth() : 0;
}

ConceptIterator ConceptIterator::cast(const Object& object) {
  return castIsA<ConceptIterator>(object, TYPE_CONCEPT_ITERATOR);
}

}  // namespace Zy
