// Client queries over the knowledge base.
#include "kernel/kb/kbquery.h"

#include "kernel/kb/concept.h"
#include "kernel/kb/kb.h"
#include "kernel/store/storei.h"
#include "utils/log.h"
#include "utils/result.h"

namespace Zy {

namespace {

// Lets callers walk the facts of a concept, test for a fact and replace the value the walk stands
// on. A query keeps its concept, relation and scope references beside a fact iterator; the static
// entry points check their arguments first and raise kQueryError when one is refused. Replacing
// works through the iterator's scope, as a removal followed by an assertion.
const ZyResult kQueryError = (ZyResult)0x80000003u;

// Logs and raises the error but does return, so each caller must leave with its own null or false
// result.
void complain(const char* message) {
  Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "api", -3, "zyimp", 352, "%s", message);
  Utils::raiseError(kQueryError);
}

// With a null relation hasFact stops once it has found the subject and set the flag, so no fact is
// searched for. A subject the scope does not know reads as not complete.
bool subjectComplete(ZytKBScope* scope, const ZytOIDRefBase& subject) {
  bool complete = false;
  scope->hasFact(subject, ZytOIDRef<>(), ZytOIDRef<>(), &complete);
  return complete;
}

}  // namespace

ZytClientQuery::ZytClientQuery(const ZytOIDRefBase& concept, const ZytOIDRefBase& relation)
    : m_concept(concept), m_relation(relation),
      m_iterator(KnowledgeBase::instance(), concept, relation) {}

ZytClientQuery::ZytClientQuery(ZytKBScope* scope, const ZytOIDRefBase& concept, const ZytOIDRefBase& relation)
    : m_concept(concept), m_relation(relation) {
  if (scope) m_scope = scope->record();
  m_iterator.init(scope, concept, relation);
}

ZytClientQuery::~ZytClientQuery() {
  m_iterator.reset();
  m_relation.release();
  m_concept.release();
  m_scope.release();
}

::String ZytClientQuery::className() { return ::String("Zy::ZytClientQuery"); }

bool ZytClientQuery::setCurrent(const ZytOIDRefBase& value) {
  if (m_iterator.atEnd() || value.isNull()) return false;
  ZytKBScope* scope = m_iterator.scope();
  if (!scope) return false;
  // A complete subject refuses new facts: removing first would lose the pair.
  if (subjectComplete(scope, m_concept)) return false;
  // Concepts live in their scopes; other values are made persistent first.
  if (!isConcept(value)) ObjectStore::instance()->intern(value, nullptr);
  // Key and old value are copied out before the removal, because the assertion and the roll-back
  // need them once the pair is gone.
  const ZytOIDRef<> key = m_iterator.key();
  if (!isConcept(key)) return true;
  const ZytOIDRef<> old = m_iterator.value();
  // The inverse of (A, r, B) is stored as (r, B, A). Whether it exists must be learnt before the
  // removal, so that a roll-back restores just what was there.
  const bool oldInverse = isConcept(old) && scope->hasFact(key, old, m_concept, nullptr);
  if (!m_iterator.removeCurrent()) return false;
  // Also refused when the pair exists already: with (A, r, B) and (A, r, C) stored, changing B to
  // C fails and B returns.
  if (scope->assertFact(m_concept, key, value, isConcept(value))) return true;
  // The scope refused the new value: put the old one back.
  scope->assertFact(m_concept, key, old, oldInverse);
  return false;
}

bool ZytClientQuery::isInMemory() const {
  if (m_iterator.atEnd()) return false;
  const ZytKBScope* scope = m_iterator.scope();
  return scope && scope->volume() == nullptr;
}

StorablePtr ZytClientQuery::query(const ZytOIDRefBase& concept, const ZytOIDRefBase& relation) {
  if (concept.isNull()) {
    complain("query, invalid concept, con");
    return StorablePtr();
  }
  if (!isConcept(concept)) {
    complain("query, concept not a value");
    return StorablePtr();
  }
  // A null relation passes here, while hasFact insists on one.
  if (!relation.isNull() && !isConcept(relation)) {
    complain("query, relation can't be a value");
    return StorablePtr();
  }
  ZytClientQuery* made = wholeOrNull(new (std::nothrow) ZytClientQuery(concept, relation));
  if (!made) Utils::raiseError(ZY_E_OUTOFMEMORY);
  return StorablePtr(made);
}

bool ZytClientQuery::hasFact(const ZytOIDRefBase& concept, const ZytOIDRefBase& relation,
                             const ZytOIDRefBase& value) {
  if (concept.isNull()) {
    complain("invalid concept");
    return false;
  }
  if (!isConcept(concept)) {
    complain("concept not a value");
    return false;
  }
  if (relation.isNull()) {
    complain("invalid relation");
    return false;
  }
  if (!isConcept(relation)) {
    complain("relation can't be a value");
    return false;
  }
  // The value goes unchecked, since it may be a constant as well as a concept.
  return KnowledgeBase::instance()->hasFact(concept, relation, value);
}

}  // namespace Zy
