// Index sets, markers in the knowledge base, and the index nodes that
// bindings are made of.
#pragma once

#include "game/machine/machcom.h"
#include "game/machine/markupiface.h"
#include "utils/vector.h"

namespace Zy {

// The prefix of every marker relation's name.
extern const char* const kMarkupPrefix;

class IndexSetImpl : public Com::ComObject<IndexSetEd, IndexSetImpl> {
public:
  u32 count() override { return m_indices.count(); }
  u32 at(u32 i) override { return i < m_indices.count() ? m_indices[i] : 0xFFFFFFFFu; }
  ZyResult add(u32 index) override;

  // A new empty set (one reference), or null.
  static IndexSetImpl* create() { return new (std::nothrow) IndexSetImpl; }

private:
  Utils::Vector<u32> m_indices;
};

class CompleteIndexNodeImpl
    : public ComChain<CompleteIndexNodeImpl, CompleteIndexNodeEd, Also<IndexNodeEd>> {
public:
  ZyResult evaluate(IndexMarkerEd* target, u32 count, IndexSetEd** out) override;
};

class MarkupIndexNodeImpl : public ComChain<MarkupIndexNodeImpl, MarkupIndexNodeEd, Also<IndexNodeEd>> {
public:
  MarkupIndexNodeImpl() : m_flags(0) {}
  ZyResult evaluate(IndexMarkerEd* target, u32 count, IndexSetEd** out) override;
  String name() override { return m_name; }
  ZyResult setName(const char* name) override;
  s32 isBracketed() override { return m_flags; }
  ZyResult setBracketed(s32 flags) override;

private:
  String m_name;
  s32 m_flags;
};

class OperatorIndexNodeImpl
    : public ComChain<OperatorIndexNodeImpl, OperatorIndexNodeEd, Also<IndexNodeEd>> {
public:
  OperatorIndexNodeImpl() : m_op(0) {}
  ZyResult evaluate(IndexMarkerEd* target, u32 count, IndexSetEd** out) override;
  s32 operatorCode() override { return m_op; }
  ZyResult setOperator(s32 op) override;
  ZyResult child(u32 i, IndexNodeEd** out) override;
  ZyResult setChild(u32 i, IndexNodeEd* node) override;

private:
  s32 m_op;
  ComRef<IndexNodeEd> m_children[2];
};

class IndexMarkupIteratorImpl : public Com::ComObject<IndexMarkupIteratorEd, IndexMarkupIteratorImpl> {
public:
  IndexMarkupIteratorImpl() : m_position(0) {}
  String name() override { return isValid() ? m_entries[m_position].name : String(); }
  u32 index() override { return isValid() ? m_entries[m_position].index : 0; }
  u32 isValid() override { return m_position < m_entries.count(); }
  ZyResult next() override;
  // False when out of memory.
  bool add(const String& name, u32 index);

private:
  struct Entry {
    String name;
    u32 index;
  };
  Utils::Vector<Entry> m_entries;
  u32 m_position;
};

class IndexMarkupImpl : public ComChain<IndexMarkupImpl, IndexMarkupEd, Also<IndexMarkup>> {
public:
  Object object() override { return m_object; }
  ZyResult setObject(const Object& object) override;
  Object database() override { return m_database; }
  ZyResult setDatabase(const Object& database) override;
  u32 findMarker(const char* name, u32* index) override;
  ZyResult setMarker(const char* name, u32 index) override;
  ZyResult markers(IndexMarkupIteratorEd** out) override;

private:
  Object m_object;
  Object m_database;
};

// Finds the indices below an index in a cluster's transform tree or in the
// group tree of a bundle's entries. One instance serves the program.
class IndexMarkupHelperImpl : public Com::ComObject<IndexMarkupHelperEd, IndexMarkupHelperImpl> {
public:
  ZyResult addTransformDescendants(const Object& cluster, u32 start, IndexSetEd* set) override;
  ZyResult addEntryDescendants(const Object& bundle, u32 start, IndexSetEd* set) override;
};

}  // namespace Zy
