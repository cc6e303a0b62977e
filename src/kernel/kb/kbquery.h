// Client queries: a fact iterator packaged as an engine object, for code
// outside the knowledge base that reads and writes facts by walking them.
#pragma once

#include "kernel/kb/kbfact.h"
#include "kernel/store/storable.h"

namespace Zy {

// The engine API's handle types, defined above the knowledge base.
class Object;

class ZytClientQuery : public ZytStorable<ZytClientQuery> {
public:
  enum : u32 { TYPE_ID = 985 };

  // Over the whole knowledge base; stands on the first fact at once.
  ZytClientQuery(const ZytOIDRefBase& concept, const ZytOIDRefBase& relation);
  // Within one scope only.
  ZytClientQuery(ZytKBScope* scope, const ZytOIDRefBase& concept, const ZytOIDRefBase& relation);
  ~ZytClientQuery() override;

  ::String className() override;
  u32 typeId() override { return TYPE_ID; }

  bool isValid() const { return !m_iterator.atEnd(); }
  // The walk ended because a request was refused (out of memory raised):
  // it may have missed facts. first starts it again.
  bool failed() const { return m_iterator.failed(); }
  void first() { m_iterator.first(); }
  void next() { m_iterator.next(); }
  ZytOIDRef<> key() const { return m_iterator.key(); }
  ZytOIDRef<> value() const { return m_iterator.value(); }
  void remove() { m_iterator.removeCurrent(); }
  // Replaces the value of the current fact; false when there is none or
  // the fact cannot be rewritten.
  bool setCurrent(const ZytOIDRefBase& value);
  bool isInMemory() const;

  const ZytOIDRef<>& concept() const { return m_concept; }
  const ZytOIDRef<>& relation() const { return m_relation; }

  // Checked creation: a null result (and raised error) for a missing or
  // non-concept subject or a relation that is no concept.
  static StorablePtr query(const ZytOIDRefBase& concept, const ZytOIDRefBase& relation);
  // Checked fact test; a null value matches any value under the relation.
  static bool hasFact(const ZytOIDRefBase& concept, const ZytOIDRefBase& relation, const ZytOIDRefBase& value);

  // The same calls by API handle, defined with the API. Concept, relation
  // and value handles may be null; a query handle that does not resolve
  // raises ZY_E_NULL_HANDLE and the call does nothing.
  static Object query(const Object& concept, const Object& relation);
  static Object query(const Object& concept);
  static bool isValid(const Object& query);
  static void first(const Object& query);
  static void next(const Object& query);
  static Object key(const Object& query);
  static Object value(const Object& query);
  static void remove(const Object& query);
  static bool setCurrent(const Object& query, const Object& value);
  static bool isInMemory(const Object& query);
  static bool hasFact(const Object& concept, const Object& relation, const Object& value);
  static Object cast(const Object& object);

private:
  ZytClientQuery(const ZytClientQuery&) = delete;
  ZytClientQuery& operator=(const ZytClientQuery&) = delete;

  ZytOIDRef<> m_scope;
  ZytOIDRef<> m_concept;
  ZytOIDRef<> m_relation;
  KBFactIterator m_iterator;
};

}  // namespace Zy
