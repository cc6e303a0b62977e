/*
 * Lets a machine choose which indices of an animated object it drives. Markers are named indices
 * stored as facts on the object's concept; index nodes form small trees whose leaves ask a target
 * for a marker's set, or take every index, and whose operators join or subtract those sets. A
 * node's evaluate hands its result out as a new index set owned by the caller. The helper widens a
 * set by what lies below an index, in a cluster's transforms or a bundle's groups. The classes are
 * reached through class factories, registered while a static object lives.
 */
#include "game/machine/markup.h"

#include <cstring>

#include "api/apibundle.h"
#include "api/apicluster.h"
#include "api/apiconcept.h"
#include "api/apigroup.h"
#include "api/list.h"
#include "api/apiquery.h"
#include "api/database.h"
#include "api/zyimp.h"
#include "kernel/kb/kbquery.h"
#include "utils/allocator.h"

namespace Zy {

// Used alone, this names the relation that lists an object's markers. With a marker's name
// appended, as in "_ZY_markup_head", it names the relation whose value is that marker's index.
// Markers already stored are found only while this text stays the same.
const char* const kMarkupPrefix = "_ZY_markup_";

namespace {

struct Registration {
  Registration() {
    registerComponent<IndexSetImpl>(CLSID_IndexSetImpl);
    registerComponent<IndexMarkupImpl>(CLSID_IndexMarkupImpl);
    registerComponent<CompleteIndexNodeImpl>(CLSID_CompleteIndexNodeImpl);
    registerComponent<MarkupIndexNodeImpl>(CLSID_MarkupIndexNodeImpl);
    registerComponent<OperatorIndexNodeImpl>(CLSID_OperatorIndexNodeImpl);
    registerGamedevSingleton<IndexMarkupHelperImpl>(CLSID_IndexMarkupHelperImpl);
  }
  // Revokes in the reverse order of registering. A class added to the constructor needs its line
  // here too.
  ~Registration() {
    Com::revokeClassFactory(CLSID_IndexMarkupHelperImpl);
    Com::revokeClassFactory(CLSID_OperatorIndexNodeImpl);
    Com::revokeClassFactory(CLSID_MarkupIndexNodeImpl);
    Com::revokeClassFactory(CLSID_CompleteIndexNodeImpl);
    Com::revokeClassFactory(CLSID_IndexMarkupImpl);
    Com::revokeClassFactory(CLSID_IndexSetImpl);
  }
};
Registration s_registration;

ZyResult newSet(IndexSetEd** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = IndexSetImpl::create();
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

// The set a child evaluates to; an empty one when it gives none.
ComRef<IndexSetEd> evaluated(IndexNodeEd* node, IndexMarkerEd* target, u32 count) {
  ComRef<IndexSetEd> set;
  // The child's result code is dropped on purpose of the fallback below: a child that fails, such
  // as a markup leaf whose name has no marker, counts as an empty set and does not fail the whole
  // tree. The answer can still be null when the empty set cannot be made, so callers test for it.
  node->evaluate(target, count, set.out());
  if (!set) set.adopt(IndexSetImpl::create());
  return set;
}

bool contains(IndexSetEd* set, u32 index) {
  const u32 n = set ? set->count() : 0;
  for (u32 i = 0; i < n; ++i) {
    if (set->at(i) == index) return true;
  }
  return false;
}

bool hasText(const char* name) { return name && *name; }

String markerRelationName(const char* name) {
  String full(kMarkupPrefix);
  full.append(name);
  return full;
}

// The concept of that name, created in the database when missing.
Concept conceptNamed(const char* name, const Object& database) {
  // Looks before creating, so that one name keeps leading to one concept.
  Concept found = Concept::find(name);
  if (found.isValid()) return found;
  return Concept::create(name, Concept(), Database::cast(database));
}

// The value of the fact (concept, relation) as a concept handle (values
// are constants, which no concept cast accepts), or a null handle.
Concept factValue(const Concept& concept, const Concept& relation) {
  Object query = ZytClientQuery::query(concept, relation);
  if (!ZytClientQuery::isValid(query)) return Concept();
  return handleFor<Concept>(recordOf(ZytClientQuery::value(query)));
}

}  // namespace

// Index sets.

ZyResult IndexSetImpl::add(u32 index) {
  // An index already held is a success and keeps its first place. Callers rely on this to add
  // overlapping sets without checking for duplicates themselves.
  if (m_indices.find(index)) return ZY_OK;
  return m_indices.append(index) >= 0 ? ZY_OK : ZY_E_OUTOFMEMORY;
}

// Index nodes.

ZyResult CompleteIndexNodeImpl::evaluate(IndexMarkerEd*, u32 count, IndexSetEd** out) {
  const ZyResult made = newSet(out);
  if (ZY_FAILED(made)) return made;
  for (u32 i = 0; i < count; ++i) (*out)->add(i);
  return ZY_OK;
}

// The leaf knows no indices itself: the target looks the name up among its markers, and the flags
// tell it whether to add what lies below. The count is not needed for that.
ZyResult MarkupIndexNodeImpl::evaluate(IndexMarkerEd* target, u32, IndexSetEd** out) {
  if (out) *out = nullptr;
  if (!target) return ZY_E_INVALIDARG;
  return target->markupSet(m_name.text(), m_flags, out);
}

ZyResult MarkupIndexNodeImpl::setName(const char* name) {
  m_name.assign(name);
  return ZY_OK;
}

ZyResult MarkupIndexNodeImpl::setBracketed(s32 flags) {
  m_flags = flags;
  return ZY_OK;
}

// With left {2, 5} and right {5, 7}, operator 1 gives {2}, and any other operator gives {2, 5, 7}:
// the left indices come first, and the second 5 is dropped by the set's add. A missing left child
// is an error even when there is a right one.
ZyResult OperatorIndexNodeImpl::evaluate(IndexMarkerEd* target, u32 count, IndexSetEd** out) {
  if (out) *out = nullptr;
  if (!m_children[0]) return ZY_E_INVALIDARG;
  // With one child the operator code has no effect; the left child's set and result code pass
  // through unchanged.
  if (!m_children[1]) return m_children[0]->evaluate(target, count, out);
  ComRef<IndexSetEd> left = evaluated(m_children[0].get(), target, count);
  ComRef<IndexSetEd> right = evaluated(m_children[1].get(), target, count);
  const ZyResult made = newSet(out);
  if (ZY_FAILED(made)) return made;
  const u32 n = left ? left->count() : 0;
  for (u32 i = 0; i < n; ++i) {
    const u32 index = left->at(i);
    if (m_op != 1 || !contains(right.get(), index)) (*out)->add(index);
  }
  if (m_op != 1) {
    const u32 m = right ? right->count() : 0;
    for (u32 i = 0; i < m; ++i) (*out)->add(right->at(i));
  }
  return ZY_OK;
}

ZyResult OperatorIndexNodeImpl::setOperator(s32 op) {
  m_op = op;
  return ZY_OK;
}

ZyResult OperatorIndexNodeImpl::child(u32 i, IndexNodeEd** out) {
  if (out) *out = nullptr;
  if (i > 1) return ZY_E_INVALIDARG;
  return handOut(m_children[i].get(), out);
}

ZyResult OperatorIndexNodeImpl::setChild(u32 i, IndexNodeEd* node) {
  if (i > 1) return ZY_E_INVALIDARG;
  m_children[i].set(node);
  return ZY_OK;
}

// Markers.

ZyResult IndexMarkupIteratorImpl::next() {
  // Steps without a check for the end. Past the last entry isValid answers 0, name an empty string
  // and index 0.
  ++m_position;
  return ZY_OK;
}

bool IndexMarkupIteratorImpl::add(const String& name, u32 index) { return m_entries.append(Entry{name, index}) >= 0; }

ZyResult IndexMarkupImpl::setObject(const Object& object) {
  m_object = object;
  return ZY_OK;
}

ZyResult IndexMarkupImpl::setDatabase(const Object& database) {
  m_database = database;
  return ZY_OK;
}

// Only finds concepts and never creates them, so asking for an unknown marker leaves the knowledge
// base unchanged. When the answer is 0, the caller's index is not written.
u32 IndexMarkupImpl::findMarker(const char* name, u32* index) {
  if (!hasText(name) || !m_object.isValid()) return 0;
  const Concept concept = Concept::of(m_object);
  const Concept relation = Concept::find(markerRelationName(name).text());
  if (!concept.isValid() || !relation.isValid()) return 0;
  const Concept value = factValue(concept, relation);
  if (!value.isValid()) return 0;
  if (index) *index = (u32)value.intValue();
  return 1;
}

// A marker takes two facts on the object's concept: one lists the marker's relation under the bare
// prefix, which markers() walks, and one gives that relation the index, which findMarker reads.
// Both are needed for a marker to be seen by either way.
ZyResult IndexMarkupImpl::setMarker(const char* name, u32 index) {
  if (!hasText(name) || !m_object.isValid()) return ZY_E_FAIL;
  const Concept concept = Concept::of(m_object);
  const Concept markers = conceptNamed(kMarkupPrefix, m_database);
  const Concept relation = conceptNamed(markerRelationName(name).text(), m_database);
  if (!concept.isValid() || !markers.isValid() || !relation.isValid()) return ZY_E_FAIL;
  // A marker already listed keeps its listing and loses its old index before the new one is
  // asserted. Moving "head" from 4 to 9 thus refutes 4 first; otherwise both values would stand,
  // and factValue reads just one.
  if (ZytClientQuery::hasFact(concept, markers, relation)) {
    const Concept old = factValue(concept, relation);
    if (old.isValid()) concept.refute(relation, old);
  } else {
    concept.assertFact(markers, relation);
  }
  return concept.assertFact(relation, Concept((s32)index));
}

ZyResult IndexMarkupImpl::markers(IndexMarkupIteratorEd** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // A look-up or query refused memory finds nothing: any refusal on the way
  // answers out of memory, never a list short of a marker.
  const u32 refused = Utils::Allocator::refusedRequests();
  const Concept markers = Concept::find(kMarkupPrefix);
  if (!m_object.isValid() || !markers.isValid()) return Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : ZY_E_FAIL;
  const Concept concept = Concept::of(m_object);
  ComRef<IndexMarkupIteratorImpl> iterator;
  iterator.adopt(new (std::nothrow) IndexMarkupIteratorImpl);
  if (!iterator) return ZY_E_OUTOFMEMORY;
  const u32 prefixLength = (u32)std::strlen(kMarkupPrefix);
  // The outer query walks the relations listed for the object; the index of each comes from a
  // second query inside the loop. The iterator is filled completely here, so later changes to the
  // markers do not show in it.
  for (Object query = ZytClientQuery::query(concept, markers); ZytClientQuery::isValid(query);
       ZytClientQuery::next(query)) {
    const Concept relation = Concept::cast(ZytClientQuery::value(query));
    const Concept value = factValue(concept, relation);
    // A relation that is listed but has no index is left out.
    if (!value.isValid()) continue;
    const String full = relation.name();
    // Cuts the prefix off again: "_ZY_markup_head" has 15 characters and the prefix 11, which
    // leaves "head".
    const String name(full.length() > prefixLength ? full.text() + prefixLength : "");
    // An iterator short of a marker would pass for the whole list.
    if (name.isNull() || !iterator->add(name, (u32)value.intValue())) return ZY_E_OUTOFMEMORY;
  }
  if (Utils::refusedSince(refused)) return ZY_E_OUTOFMEMORY;
  *out = iterator.detach();
  return ZY_OK;
}

// The markup helper.

ZyResult IndexMarkupHelperImpl::addTransformDescendants(const Object& cluster, u32 start, IndexSetEd* set) {
  const Cluster c = Cluster::cast(cluster);
  if (!set || !c.isValid()) return ZY_E_INVALIDARG;
  const u32 n = c.transformCount();
  // Also keeps n - start, the size of the array below, from wrapping round.
  if (n <= start) return ZY_E_FAIL;
  // Parents come before their children: one pass marks the subtree.
  Utils::Vector<u8> below;
  if (!below.resize(n - start)) return ZY_E_OUTOFMEMORY;
  // The start is marked so that its children are recognised, but it is not added to the set;
  // markupSet has already put it there.
  below[0] = 1;
  const TransformIterator it = c.transforms();
  for (u32 i = start + 1; i < n; ++i) {
    u32 parent = 0;
    // The range tests come before the array access because parent - start would wrap for a parent
    // ahead of the start. For start 2 and the parents 2, 0 and 3 of transforms 3, 4 and 5, the
    // pass adds 3 and 5.
    const bool inside = it.seek(i) && it.parent(parent) && parent >= start && parent < i && below[parent - start];
    below[i - start] = inside ? 1 : 0;
    if (inside) set->add(i);
  }
  return ZY_OK;
}

ZyResult IndexMarkupHelperImpl::addEntryDescendants(const Object& bundle, u32 start, IndexSetEd* set) {
  const AnimationBundle b = AnimationBundle::cast(bundle);
  if (!set || !b.isValid()) return ZY_E_INVALIDARG;
  // Each entry's group, the later entry winning.
  TreeMap<Sid, u32> entries;
  Group top;
  const u32 n = b.animationCount();
  for (u32 i = 0; i < n; ++i) {
    Group group;
    u32 offset = 0;
    // An entry that cannot be read has no group to offer and is passed over. If it is the start
    // itself, top stays invalid and nothing is added.
    if (ZY_FAILED(b.entry(i, group, offset))) continue;
    if (auto* node = entries.insert(group.sid())) node->value = i;
    if (i == start) top = group;
  }
  if (!top.isValid()) return ZY_OK;
  const List below = top.children(32767);
  const u32 count = below.count();
  for (u32 i = 0; i < count; ++i) {
    // The map leads from a group back to the entry that uses it. A group below the start that no
    // entry uses adds nothing.
    if (auto* node = entries.find(below.item(i).sid())) set->add(node->value);
  }
  return ZY_OK;
}

}  // namespace Zy
