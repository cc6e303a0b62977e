#include "kernel/kb/kbfact.h"

#include "kernel/kb/kb.h"

namespace {

bool subjectComplete(const ZytOIDRefBase& concept) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  return c && c->isComplete();
}

}  // namespace

KBFactIterator::KBFactIterator() : m_kb(nullptr), m_nextScope(0), m_stop(0) {}

KBFactIterator::KBFactIterator(KnowledgeBase* kb, const ZytOIDRefBase& subject, const ZytOIDRefBase& relation)
    : m_kb(kb), m_nextScope(0), m_stop(0), m_subject(subject), m_relation(relation) {
  first();
}

const KBFactIterator& KBFactIterator::empty() {
  static const KBFactIterator shared;
  return shared;
}

ZytConcept* KBFactIterator::subjectConcept() {
  if (m_subjectHold.isNull()) return conceptOf(m_subject, m_subjectHold);
  return m_subjectHold.as<ZytConcept>();
}

void KBFactIterator::clearPair() {
  OID::clear(m_key);
  OID::clear(m_value);
}

void KBFactIterator::init(ZytKBScope* scope, const ZytOIDRefBase& subject, const ZytOIDRefBase& relation) {
  reset();
  if (!scope) return;
  m_scope = StorablePtr(scope);
  m_subject = scope->localConcept(subject);
  if (!relation.isNull()) {
    m_relation = scope->localConcept(relation);
    if (m_relation.isNull()) return;
  }
  positionInScope();
}

void KBFactIterator::reset() {
  m_kb = nullptr;
  m_nextScope = 0;
  m_stop = 0;
  m_scope.release();
  m_subject.release();
  m_relation.release();
  m_subjectHold.release();
  clearPair();
}

void KBFactIterator::first() {
  clearPair();
  if (m_subject.isNull()) return;
  if (m_kb) {
    m_nextScope = 0;
    m_stop = 0;
    m_scope.release();
    nextScope();
  } else {
    positionInScope();
  }
}

void KBFactIterator::nextScope() {
  if (!m_kb) return;
  // Go on behind the scope the walk was in, wherever it stands now: a
  // context installed at the front, or a scope removed before it, must not
  // make the walk visit a scope twice or skip one.
  if (!m_scope.isNull()) {
    const s32 at = m_kb->indexOf(scope());
    if (at >= 0) m_nextScope = (u32)at + 1;
  }
  for (;;) {
    clearPair();
    if (m_stop) return;
    if (m_nextScope >= m_kb->scopeCount()) {
      m_scope.release();
      m_subjectHold.release();
      return;
    }
    ZytKBScope* scope = m_kb->scopeAt(m_nextScope++);
    const ZytOIDRef<> local = scope->localConcept(m_subject);
    if (local.isNull()) continue;
    m_scope = StorablePtr(scope);
    m_subject = local;
    m_subjectHold.release();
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
  ZytFactTree::Cursor cursor(*c, true);
  if (!m_relation.isNull()) {
    if (!cursor.seekFirst(OID2(m_relation.oid()))) return;
  }
  if (!cursor.isValid()) return;
  m_key = cursor.currentKey();
  m_value = cursor.currentValue();
}

void KBFactIterator::next() {
  if (!atEnd()) {
    ZytConcept* c = subjectConcept();
    const OID key = m_key, value = m_value;
    clearPair();
    if (c && !c->root().isNull()) {
      ZytFactTree::Cursor cursor(*c, true);
      cursor.seekPair(OID2(key), value);
      while (cursor.isValid() && cursor.currentKey() == key && cursor.currentValue() == value) cursor.step(1);
      if (cursor.isValid() && (m_relation.isNull() || cursor.currentKey() == m_relation.oid())) {
        m_key = cursor.currentKey();
        m_value = cursor.currentValue();
      }
    }
  }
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

bool KBFactIterator::removeCurrent() {
  if (atEnd() || m_scope.isNull()) return false;
  const ZytOIDRef<> value = scope()->resolve(m_value);
  const ZytOIDRef<> key = scope()->resolve(m_key);
  if (!isConcept(key)) return false;
  return scope()->removeFact(m_subject, key, m_value, isConcept(value));
}
