// The fact iterator: the pairs of one subject's fact trees, optionally under
// one relation, across the knowledge base's scopes or within one scope.
#pragma once

#include "kernel/kb/concept.h"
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
  // True when the walk ended because a request was refused (a scope's
  // concept or a tree node could not be loaded): it may have missed
  // pairs. Out of memory is raised then; first starts it again.
  bool failed() const { return m_failed; }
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
  // Ends the walk as failed when a request was refused since before.
  void endIfRefused(u32 before);
  void initIn(ZytKBScope* scope, const ZytOIDRefBase& subject, const ZytOIDRefBase& relation);
  void step();
  void positionInScope();
  void clearPair();
  ZytConcept* subjectConcept();
  void dropSubject();
  // The cursor's place holds while the tree has not changed since it was
  // kept there.
  bool cursorHolds(ZytConcept* c) const;
  // Holds the cursor's node and notes the tree's change count.
  void keepCursor(ZytConcept* c);
  void advanceCursor(ZytConcept* c);
  bool cursorOn(const OID& key, const OID& value) const;
  // The pair under the cursor becomes the current one when the walk
  // reports it.
  void takeCursorPair();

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
  // The cursor stays on the current pair between calls, with its node held,
  // so that a step is a move of the cursor; when the tree has changed
  // meanwhile, the pair is sought again.
  ZytFactTree::Cursor m_cursor;
  StorablePtr m_nodeHold;
  u32 m_changes;
  bool m_failed = false;
};
