// The fact iterator: the pairs of one subject's fact trees, optionally under
// one relation, across the knowledge base's scopes or within one scope.
#pragma once

#include "kernel/kb/kbscope.h"

class KnowledgeBase;
class ZytConcept;

class KBFactIterator {
public:
  KBFactIterator();
  // Over the whole knowledge base.
  KBFactIterator(KnowledgeBase* kb, const ZytOIDRefBase& subject, const ZytOIDRefBase& relation);

  // Within one scope only.
  void init(ZytKBScope* scope, const ZytOIDRefBase& subject, const ZytOIDRefBase& relation);
  void reset();
  void first();
  void next();
  bool atEnd() const { return !OID::isSet(m_key); }
  ZytOIDRef<> key() const;
  ZytOIDRef<> value() const;
  const OID& keyOid() const { return m_key; }
  const OID& valueOid() const { return m_value; }
  ZytKBScope* scope() const { return m_scope.as<ZytKBScope>(); }
  // The subject and relation as the current scope knows them.
  const ZytOIDRef<>& subject() const { return m_subject; }
  const ZytOIDRef<>& relation() const { return m_relation; }
  bool removeCurrent();

  // The iterator that has nothing to walk.
  static const KBFactIterator& empty();

private:
  void nextScope();
  void positionInScope();
  void clearPair();
  ZytConcept* subjectConcept();

  KnowledgeBase* m_kb;
  u32 m_nextScope;
  u32 m_stop;
  StorablePtr m_scope;
  ZytOIDRef<> m_subject;
  ZytOIDRef<> m_relation;
  OID m_key;
  OID m_value;
  // The subject's concept stays loaded while the walk is in one scope, so
  // each step does not park it in the purge list and take it out again.
  StorablePtr m_subjectHold;
};
