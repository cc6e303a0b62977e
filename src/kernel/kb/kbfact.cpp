/*
 * Walks the relation and value pairs in a concept's fact tree, either within one scope or through
 * the knowledge base's scopes in list order. In each scope a tree cursor is placed on the first
 * fitting pair, whose ids are copied into m_key and m_value; when a scope has no more, nextScope
 * goes on to another. An unset m_key marks the end, so clearing the pair is how a walk finishes.
 * The calls that start or move a walk note the allocator's count of refused requests beforehand,
 * and endIfRefused turns the walk into a failed one if it has grown.
 */
#include "kernel/kb/kbfact.h"

#include "kernel/kb/kb.h"
#include "utils/allocator.h"

namespace {

bool subjectComplete(const ZytOIDRefBase& concept) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  return c && c->isComplete();
}

}  // namespace

KBFactIterator::KBFactIterator() : m_kb(nullptr), m_nextScope(0), m_stop(0), m_changes(0) {}

KBFactIterator::KBFactIterator(KnowledgeBase* kb, const ZytOIDRefBase& subject, const ZytOIDRefBase& relation)
    : m_kb(kb), m_nextScope(0), m_stop(0), m_subject(subject), m_relation(relation), m_changes(0) {
  first();
}

const KBFactIterator& KBFactIterator::empty() {
  static const KBFactIterator shared;
  return shared;
}

// Loads the concept on first use and then keeps answering the held one, so dropSubject must run
// whenever m_subject changes to another scope's concept.
ZytConcept* KBFactIterator::subjectConcept() {
  if (m_subjectHold.isNull()) return conceptOf(m_subject, m_subjectHold);
  return m_subjectHold.as<ZytConcept>();
}

// The node and the cursor go before the subject because the cursor refers to the tree, which is
// the concept itself.
void KBFactIterator::dropSubject() {
  m_nodeHold.release();
  m_cursor = ZytFactTree::Cursor();
  m_subjectHold.release();
}

bool KBFactIterator::cursorHolds(ZytConcept* c) const {
  return !m_nodeHold.isNull() && m_cursor.tree() == c && c->changes() == m_changes;
}

void KBFactIterator::keepCursor(ZytConcept* c) {
  btreeNodeOf<ZytFactTree::Node>(m_cursor.nodeRef(), m_nodeHold, true);
  m_changes = c->changes();
}

// While the cursor stays in its leaf, the held node remains right. Otherwise it may enter another
// node, which then has to be held in turn.
void KBFactIterator::advanceCursor(ZytConcept* c) {
  if (m_cursor.stepInLeaf(m_nodeHold.as<ZytFactTree::Node>())) return;
  m_cursor.step(1);
  keepCursor(c);
}

bool KBFactIterator::cursorOn(const OID& key, const OID& value) const {
  const ZytFactTree::Node* n = m_nodeHold.as<ZytFactTree::Node>();
  const u32 i = m_cursor.index();
  return n && i < n->count() && n->keys()[i] == key && n->values()[i] == value;
}

void KBFactIterator::takeCursorPair() {
  clearPair();
  ZytFactTree::Node* n = m_nodeHold.as<ZytFactTree::Node>();
  const u32 i = m_cursor.index();
  if (!n || i >= n->count()) return;
  // Pairs of one relation lie together in the tree, so the first pair with another key ends this
  // scope's share. Without a relation every pair is taken.
  if (!m_relation.isNull() && !(n->keys()[i] == m_relation.oid())) return;
  m_key = n->keys()[i];
  m_value = n->values()[i];
}

void KBFactIterator::clearPair() {
  OID::clear(m_key);
  OID::clear(m_value);
}

// A refused load looks just like a missing concept or the end of a tree. Comparing the counts
// tells them apart, so that a short walk is not taken for a full one.
void KBFactIterator::endIfRefused(u32 before) {
  if (!Utils::refusedSince(before)) return;
  clearPair();
  dropSubject();
  m_scope.release();
  m_failed = true;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
}

// reset leaves m_kb null, which confines the walk to this scope. It also releases m_subject and
// m_relation, so do not pass the iterator's own subject or relation as arguments.
void KBFactIterator::init(ZytKBScope* scope, const ZytOIDRefBase& subject, const ZytOIDRefBase& relation) {
  reset();
  if (!scope) return;
  const u32 refused = Utils::Allocator::refusedRequests();
  initIn(scope, subject, relation);
  endIfRefused(refused);
}

void KBFactIterator::initIn(ZytKBScope* scope, const ZytOIDRefBase& subject, const ZytOIDRefBase& relation) {
  m_scope = StorablePtr(scope);
  m_subject = scope->localConcept(subject);
  if (!relation.isNull()) {
    m_relation = scope->localConcept(relation);
    // Must stop here: going on with a null relation would mean no filter and report all of the
    // subject's facts.
    if (m_relation.isNull()) return;
  }
  positionInScope();
}

void KBFactIterator::reset() {
  m_kb = nullptr;
  m_nextScope = 0;
  m_stop = 0;
  dropSubject();
  m_scope.release();
  m_subject.release();
  m_relation.release();
  clearPair();
  m_failed = false;
}

void KBFactIterator::first() {
  clearPair();
  m_failed = false;
  if (m_subject.isNull()) return;
  const u32 refused = Utils::Allocator::refusedRequests();
  if (m_kb) {
    m_nextScope = 0;
    m_stop = 0;
    // With the scope forgotten, nextScope begins at index 0 instead of behind the place where the
    // last walk stood.
    m_scope.release();
    nextScope();
  } else {
    positionInScope();
  }
  endIfRefused(refused);
}

void KBFactIterator::nextScope() {
  if (!m_kb) return;
  // Go on behind the scope the walk was in, wherever it stands now: a
  // context installed at the front, or a scope removed before it, must not
  // make the walk visit a scope twice or skip one.
  if (!m_scope.isNull()) {
    // If the walk was in scope 1 and a context is put in front, that scope is now at 2 and the
    // walk goes on at 3. A scope no longer listed gives -1, and the old m_nextScope stands.
    const s32 at = m_kb->indexOf(scope());
    if (at >= 0) m_nextScope = (u32)at + 1;
  }
  for (;;) {
    clearPair();
    if (m_stop) return;
    if (m_nextScope >= m_kb->scopeCount()) {
      dropSubject();
      m_scope.release();
      return;
    }
    ZytKBScope* scope = m_kb->scopeAt(m_nextScope++);
    const ZytOIDRef<> local = scope->localConcept(m_subject);
    if (local.isNull()) continue;
    m_scope = StorablePtr(scope);
    m_subject = local;
    dropSubject();
    // Set before the relation is looked up, so a complete subject ends the walk after this scope
    // even when the scope does not know the relation or has no fitting pair.
    m_stop = subjectComplete(local) ? 1 : 0;
    if (!m_relation.isNull()) {
      const ZytOIDRef<> relation = scope->localConcept(m_relation);
      if (relation.isNull()) continue;
      m_relation = relation;
    }
    positionInScope();
    if (!atEnd()) return;
  }
}

void KBFactIterator::positionInScope() {
  clearPair();
  if (m_subject.isNull() || m_scope.isNull()) return;
  ZytConcept* c = subjectConcept();
  if (!c || c->root().isNull()) return;
  m_cursor = ZytFactTree::Cursor(*c, true);
  // Without a pair under the relation the current pair stays cleared, which reads as the end of
  // this scope.
  if (!m_relation.isNull() && !m_cursor.seekFirst(OID2(m_relation.oid()))) return;
  keepCursor(c);
  takeCursorPair();
}

void KBFactIterator::next() {
  if (m_failed) return;
  const u32 refused = Utils::Allocator::refusedRequests();
  step();
  endIfRefused(refused);
}

// Passes every entry equal to the current pair, so for A, A, B it goes from A straight to B. If A
// was removed meanwhile, the cursor is already on what followed and does not move, so B is not
// skipped.
void KBFactIterator::step() {
  if (!atEnd()) {
    ZytConcept* c = subjectConcept();
    // Copied first because clearPair wipes the members, while the search and the loop below still
    // need the old pair.
    const OID key = m_key, value = m_value;
    clearPair();
    if (c && !c->root().isNull()) {
      if (!cursorHolds(c)) {
        // The tree changed: find the pair again, or what followed it.
        m_cursor = ZytFactTree::Cursor(*c, true);
        if (!m_cursor.seekPair(OID2(key), value)) m_cursor.settle();
        keepCursor(c);
      }
      while (cursorOn(key, value)) advanceCursor(c);
      takeCursorPair();
    }
  }
  // In a walk confined to one scope nextScope returns at once, and the iterator stays at its end.
  if (atEnd()) nextScope();
}

ZytOIDRef<> KBFactIterator::key() const {
  if (atEnd() || m_scope.isNull()) return ZytOIDRef<>::nullRef();
  return scope()->resolve(m_key);
}

ZytOIDRef<> KBFactIterator::value() const {
  if (atEnd() || m_scope.isNull()) return ZytOIDRef<>::nullRef();
  return scope()->resolve(m_value);
}

// The iterator keeps its copy of the removed pair, so next can still go on from there. False comes
// back at the end of the walk or when the key does not resolve to a concept.
bool KBFactIterator::removeCurrent() {
  if (atEnd() || m_scope.isNull()) return false;
  const ZytOIDRef<> value = scope()->resolve(m_value);
  const ZytOIDRef<> key = scope()->resolve(m_key);
  if (!isConcept(key)) return false;
  return scope()->removeFact(m_subject, key, m_value, isConcept(value));
}
