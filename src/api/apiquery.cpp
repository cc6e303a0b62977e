/*
 * Serves client queries and knowledge slices to callers that hold only object handles. The static
 * query calls check their handles, turn them into records and pass those to the overloads that
 * take records. The calls on an existing query resolve its handle to a ZytClientQuery and forward
 * to the member of the same name; without one they answer false or a null object, or do nothing.
 * The slice calls go through sliceOf and compare an index with the slice's count before they read
 * an entry.
 */
#include "api/apiquery.h"

#include "api/zyimp.h"
#include "kernel/kb/kbslice.h"
#include "utils/result.h"

namespace Zy {

// ------------------------------------------------------------ client queries

Object ZytClientQuery::query(const Object& concept, const Object& relation) {
  // Both handles are checked before either is turned into a record, so the record overload never
  // sees a refused argument.
  if (ZY_FAILED(optionalArgument(concept)) || ZY_FAILED(optionalArgument(relation))) return Object();
  const StorablePtr made = query(recordOf(concept), recordOf(relation));
  return made.isNull() ? Object() : handleFor<Object>(made->record());
}

Object ZytClientQuery::query(const Object& concept) { return query(concept, Object()); }

bool ZytClientQuery::isValid(const Object& query) {
  const ZytClientQuery* q = implOf<ZytClientQuery>(query);
  return q && q->isValid();
}

void ZytClientQuery::first(const Object& query) {
  ZytClientQuery* q = implOf<ZytClientQuery>(query);
  if (q) q->first();
}

void ZytClientQuery::next(const Object& query) {
  ZytClientQuery* q = implOf<ZytClientQuery>(query);
  if (q) q->next();
}

Object ZytClientQuery::key(const Object& query) {
  const ZytClientQuery* q = implOf<ZytClientQuery>(query);
  return q ? handleFor<Object>(q->key()) : Object();
}

Object ZytClientQuery::value(const Object& query) {
  const ZytClientQuery* q = implOf<ZytClientQuery>(query);
  return q ? handleFor<Object>(q->value()) : Object();
}

void ZytClientQuery::remove(const Object& query) {
  ZytClientQuery* q = implOf<ZytClientQuery>(query);
  if (q) q->remove();
}

bool ZytClientQuery::setCurrent(const Object& query, const Object& value) {
  ZytClientQuery* q = implOf<ZytClientQuery>(query);
  if (!q) return false;
  // A null value is refused here, so the query's own setCurrent gets only non-null records from
  // this call.
  const ZytOIDRefBase& record = recordOf(value);
  if (record.isNull()) {
    argumentError("setCurrent, invalid concept");
    return false;
  }
  return q->setCurrent(record);
}

bool ZytClientQuery::isInMemory(const Object& query) {
  const ZytClientQuery* q = implOf<ZytClientQuery>(query);
  return q && q->isInMemory();
}

bool ZytClientQuery::hasFact(const Object& concept, const Object& relation, const Object& value) {
  // The loop walks pointers to check the three handles without copying them; the first refused one
  // ends the call.
  for (const Object* h : {&concept, &relation, &value})
    if (ZY_FAILED(optionalArgument(*h))) return false;
  return hasFact(recordOf(concept), recordOf(relation), recordOf(value));
}

Object ZytClientQuery::cast(const Object& object) { return castIsA<Object>(object, TYPE_CLIENT_QUERY); }

// ------------------------------------------------------------------- slices

namespace {

// The null test comes first, so peekImpl is reached only with a handle that has a record. Callers
// read a null result as no slice.
const ZytKBSlice* sliceOf(const Object& slice) {
  return recordOf(slice).isNull() ? nullptr : peekImpl<ZytKBSlice>(slice);
}

}  // namespace

u32 KnowledgeSlice::nameCount(const Object& slice) {
  const ZytKBSlice* s = sliceOf(slice);
  return s ? s->conceptCount() : 0;
}

String KnowledgeSlice::name(const Object& slice, u32 index) {
  const ZytKBSlice* s = sliceOf(slice);
  // Indexes count from 0: with 3 concepts, index 2 is read and index 3 gives the empty text.
  if (!s || index >= s->conceptCount()) return String("");
  const char* label = s->label(index);
  return String(label ? label : "");
}

u32 KnowledgeSlice::factCount(const Object& slice) {
  const ZytKBSlice* s = sliceOf(slice);
  return s ? s->factCount() : 0;
}

ZyResult KnowledgeSlice::fact(const Object& slice, u32 index, u32* subject, u32* relation, u32* value, u32* flags) {
  const ZytKBSlice* s = sliceOf(slice);
  // On this path none of the outputs is written.
  if (!s || index >= s->factCount()) return Utils::raiseError(ZY_E_INVALIDARG);
  const ZytKBSlice::FactEntry& entry = s->factAt(index);
  // Each output is optional: a caller passes null for those it does not need.
  if (subject) *subject = entry.subject;
  if (relation) *relation = entry.relation;
  if (value) *value = entry.value;
  if (flags) *flags = entry.flags;
  return ZY_OK;
}

KnowledgeSlice KnowledgeSlice::fromObject(const Object& object) {
  return castExact<KnowledgeSlice>(object, TYPE_KNOWLEDGE_SLICE);
}

}  // namespace Zy
