/*
 * Evaluates the script language's operators over variants. A numeric code enters through
 * applyBinaryOperator or applyUnaryOperator, which clear the output and pass the operands to the
 * function for that code; that function mostly picks its behaviour from the left operand's kind.
 * Collections are worked through element by element by handing the operator function itself to a
 * helper, so nested collections recurse. Fresh results leave through answer, which turns a null
 * variant into an out-of-memory code. Most operators build a new variant, but the building codes,
 * compound assignment, appendInPlace and map subtraction change the left operand's contents.
 */
#include "game/script/operators.h"

#include <climits>
#include <cmath>

#include "game/entity/comref.h"
#include "game/script/members.h"
#include "game/script/ruleevent.h"
#include "game/script/varimpl.h"
#include "maths/scalar.h"

namespace Zy {

namespace {

// Has the signature of operatorAdd and its siblings, so elementWise can be given the calling
// operator and recurse. [1, [2, 3]] + 1 gives [2, [3, 4]]: the inner collection comes back to
// operatorAdd, which starts another elementWise.
typedef ZyResult (*BinaryOp)(ZytVariant*, ZytVariant*, ZytVariant**);
typedef ZyResult (*UnaryOp)(ZytVariant*, ZytVariant**);

// Reading null as VARIANT_NONE lets heldCollection and terminatedEvent test the kind without a
// null check of their own.
s32 kindOf(const ZytVariant* v) { return v ? v->kind() : VARIANT_NONE; }

// Lets go of the variant; null.
ZytVariant* releaseVariant(ZytVariant* v) {
  if (v) v->Release();
  // The null result lets a caller drop a half-built variant and pass on null in one expression, as
  // answerVector does.
  return nullptr;
}

// The value answered, or out of memory.
ZyResult answer(ZytVariant* value, ZytVariant** out) {
  *out = value;
  // A null value is read as a failed allocation, so a maker passed in here should return null for
  // that reason alone. The output is written in both cases.
  return value ? ZY_OK : ZY_E_OUTOFMEMORY;
}

// Fails in two places with one outcome: no variant, or a variant without vector storage. The
// second is released first, so nothing leaks, and both end as out of memory.
ZyResult answerVector(const Vec3f& v, ZytVariant** out) {
  ZytVariant* r = newVariant();
  Vec3f* held = r ? r->vectorRef() : nullptr;
  if (held) *held = v;
  return answer(held ? r : releaseVariant(r), out);
}

// Follows the same path as answerVector, with quaternion storage.
ZyResult answerQuaternion(const Quat4f& q, ZytVariant** out) {
  ZytVariant* r = newVariant();
  Quat4f* held = r ? r->quaternionRef() : nullptr;
  if (held) *held = q;
  return answer(held ? r : releaseVariant(r), out);
}

// Asks the variant for its collection whatever its kind, and gives a null reference if none comes
// back. Use heldCollection where the kind has to be checked too.
ComRef<ZytVariantCollection> collectionOf(const ZytVariant* v) {
  ComRef<ZytVariantCollection> c;
  if (v) v->getZytCollection(c.out());
  return c;
}

// The held collection of a kind-8 variant (null without storage).
ComRef<ZytVariantCollection> heldCollection(const ZytVariant* v) {
  if (kindOf(v) != VARIANT_COLLECTION) return ComRef<ZytVariantCollection>();
  return collectionOf(v);
}

// Makes no kind check, so callers test for VARIANT_MAP beforehand. A map variant may still hold no
// map, which is why the result is tested for null before use.
ComRef<ZytVariantMap> heldMap(const ZytVariant* v) {
  ComRef<ZytVariantMap> m;
  if (v) v->getZytMap(m.out());
  return m;
}

// The collection must not be null. A slot holding null gives an empty reference, so callers test
// the element before using it.
VariantRef elementAt(const ZytVariantCollection* c, u32 i) {
  VariantRef e;
  c->getVariant(i, e.out());
  return e;
}

// A float turned into an integer toward zero, saturating outside the range.
s32 truncate(float f) { return saturatingCast<s32>(f); }


// Element-wise over the left collection: null elements stay null, failed
// elements become null.
ZyResult elementWise(BinaryOp op, ZytVariant* left, ZytVariant* right, ZytVariant** out) {
  // The right operand goes whole to the operator for each non-null element; it is not paired up by
  // index.
  ComRef<ZytVariantCollection> c = heldCollection(left);
  ComRef<ZytVariantCollection> result;
  result.adopt(newVariantCollection());
  if (!result) return ZY_E_OUTOFMEMORY;
  // A collection variant without storage counts as empty and yields a new empty collection, not an
  // error.
  const u32 n = c ? c->count() : 0;
  for (u32 i = 0; i < n; ++i) {
    VariantRef e = elementAt(c.get(), i);
    VariantRef r;
    // An element's error is dropped so that one bad element does not spoil the rest. [4, "a"] / 2
    // gives [2, null], because operatorDivide refuses a string on the left.
    if (e && op(e.get(), right, r.out()) < 0) r.reset();
    // Nulls are appended as well, which keeps result index i in step with left index i. Skipping
    // them would shift the later elements.
    if (result->appendVariant(r.get()) < 0) return ZY_E_OUTOFMEMORY;
  }
  return answer(newCollectionVariant(result.get()), out);
}

// The one-operand counterpart of elementWise, with the same treatment of nulls and failures.
ZyResult elementWiseUnary(UnaryOp op, ZytVariant* operand, ZytVariant** out) {
  ComRef<ZytVariantCollection> c = heldCollection(operand);
  ComRef<ZytVariantCollection> result;
  result.adopt(newVariantCollection());
  if (!result) return ZY_E_OUTOFMEMORY;
  const u32 n = c ? c->count() : 0;
  for (u32 i = 0; i < n; ++i) {
    VariantRef e = elementAt(c.get(), i);
    VariantRef r;
    if (e && op(e.get(), r.out()) < 0) r.reset();
    if (result->appendVariant(r.get()) < 0) return ZY_E_OUTOFMEMORY;
  }
  return answer(newCollectionVariant(result.get()), out);
}

// The Hamilton product a times b, where order matters. With only a.x = 1 and b.y = 1, r.z is 1 * 1
// - 0 = 1; with the operands swapped it is -1.
Quat4f quaternionProduct(const Quat4f& a, const Quat4f& b) {
  Quat4f r;
  r.w = a.w * b.w - (a.x * b.x + a.y * b.y + a.z * b.z);
  r.x = a.w * b.x + b.w * a.x + (a.y * b.z - a.z * b.y);
  r.y = a.w * b.y + b.w * a.y + (a.z * b.x - a.x * b.z);
  r.z = a.w * b.z + b.w * a.z + (a.x * b.y - a.y * b.x);
  return r;
}

// A new map holding the operand's entries (keys and values shared).
ComRef<ZytVariantMap> copyOfMap(const ZytVariant* v) {
  // Null comes back only for failure: no new map, or entries that could not be put in. A variant
  // holding no map gives an empty copy, so callers can treat null as out of memory.
  ComRef<ZytVariantMap> copy;
  copy.adopt(newVariantMap());
  ComRef<ZytVariantMap> m = heldMap(v);
  // A copy short of an entry is none.
  if (copy && m && copy->putAll(m.get()) < 0) copy.reset();
  return copy;
}

// Accepts the null that copyOfMap gives on failure and reports it, so callers need no check
// between the two.
ZyResult answerMap(ZytVariantMap* map, ZytVariant** out) {
  if (!map) return ZY_E_OUTOFMEMORY;
  ZytVariant* r = newVariant();
  if (r) r->setMap(map);
  return answer(r, out);
}

// -------------------------------------------------------------- events

ComRef<ZytRuleEvent> eventOf(const ZytVariant* v) {
  // The variant must not be null. The references from getScriptObject and queryRuntime are both
  // adopted, so they are released on return. The result is null if the held object is not a rule
  // event.
  ComRef<Com::Unknown> held;
  held.adopt(v->getScriptObject());
  ComRef<ZytRuleEvent> event;
  event.adopt(queryRuntime<ZytRuleEvent>(held.get()));
  return event;
}

// "and" (op 275) or "or" (276) with events treated specially.
ZyResult logical(u32 op, ZytVariant* left, ZytVariant* right, ZytVariant** out) {
  if (!left || !right) return ZY_E_INVALIDARG;
  // Kinds are settled first because events are not reduced to booleans: two events combine into a
  // new event, one event with a plain value depends on that value, and two plain values give a
  // boolean.
  const bool leftEvent = left->kind() == VARIANT_EVENT, rightEvent = right->kind() == VARIANT_EVENT;
  if (leftEvent && rightEvent) {
    ComRef<ZytRuleEvent> both;
    // The code is handed on, so one path builds both the and-event and the or-event.
    const ZyResult r = createEventOperator(op, both.out());
    if (r < 0) return r;
    ComRef<ZytEventOperator> operands;
    // The new event is asked for its operand interface because addOperand belongs to that and not
    // to ZytRuleEvent.
    operands.adopt(queryRuntime<ZytEventOperator>(both.get()));
    if (!operands) return ZY_E_FAIL;
    // An and-event short of an operand would fire too soon.
    if (operands->addOperand(eventOf(left).get()) < 0 || operands->addOperand(eventOf(right).get()) < 0)
      return ZY_E_OUTOFMEMORY;
    return answer(newScriptObjectVariant(both.get(), VARIANT_EVENT), out);
  }
  if (leftEvent || rightEvent) {
    ZytVariant* event = leftEvent ? left : right;
    ZytVariant* other = leftEvent ? right : left;
    // Only the plain operand is read as a boolean. For "event and true", b is true and op is 275,
    // so the test below fails and the event is the answer. For "event or true", op == 275 is false
    // and differs from b, so the answer is plain true.
    const bool b = other->asBoolean();
    // and: false decides; or: true decides.
    if ((op == 275) != b) return answer(newBooleanVariant(b), out);
    // The plain value left the outcome open, so the result rests on the event alone: a new variant
    // around the same event object.
    ComRef<Com::Unknown> held;
    held.adopt(event->getScriptObject());
    return answer(newScriptObjectVariant(held.get(), VARIANT_EVENT), out);
  }
  const bool l = left->asBoolean();
  // The right operand is read only if the left has not decided: a false left settles "and", a true
  // left settles "or".
  const bool value = op == 275 ? (l && right->asBoolean()) : (l || right->asBoolean());
  return answer(newBooleanVariant(value), out);
}

// Builds an event from a running execution. The kind is checked before the object is fetched, and
// a null operand fails there too because kindOf reads it as VARIANT_NONE.
ZyResult terminatedEvent(ZytVariant* operand, ZytVariant** out) {
  if (kindOf(operand) != VARIANT_EXECUTION) return ZY_E_FAIL;
  ComRef<Com::Unknown> held;
  held.adopt(operand->getScriptObject());
  ComRef<ZytExecution> execution;
  // The kind alone does not prove the object's type, so the interface query is checked as well.
  execution.adopt(queryRuntime<ZytExecution>(held.get()));
  if (!execution) return ZY_E_FAIL;
  ComRef<ZytRuleEvent> event;
  const ZyResult r = createExecutionEvent(execution.get(), event.out());
  if (r < 0) return r;
  return answer(newScriptObjectVariant(event.get(), VARIANT_EVENT), out);
}

// ---------------------------------------------------- in-place building

ZyResult appendTo(ZytVariant* left, ZytVariant* value) {
  // A missing target is an error, while a missing value, or a target without a collection, counts
  // as success with nothing appended.
  if (!left) return ZY_E_FAIL;
  if (!value) return ZY_OK;
  ComRef<ZytVariantCollection> c = collectionOf(left);
  if (!c) return ZY_OK;
  // A separate variant is filled from the value and appended, so the element is not the very
  // variant that was passed as operand.
  VariantRef copy;
  copy.adopt(newVariant());
  if (!copy) return ZY_E_OUTOFMEMORY;
  copy->assign(value);
  return c->appendVariant(copy.get());
}

// Adds a captured value to a function or a rule, in place. Other kinds, and objects that fail the
// interface query, are left unchanged and still report success.
ZyResult addClosure(ZytVariant* left, ZytVariant* value) {
  if (!left) return ZY_E_INVALIDARG;
  ComRef<Com::Unknown> held;
  held.adopt(left->getScriptObject());
  // The two kinds need separate queries because ZytFunction and ZytRule are reached as different
  // interfaces, each with its own addClosureValue.
  if (left->kind() == VARIANT_FUNCTION) {
    ComRef<ZytFunction> f;
    f.adopt(queryRuntime<ZytFunction>(held.get()));
    if (f) f->addClosureValue(value);
  } else if (left->kind() == VARIANT_RULE) {
    ComRef<ZytRule> r;
    r.adopt(queryRuntime<ZytRule>(held.get()));
    if (r) r->addClosureValue(value);
  }
  return ZY_OK;
}

// The flag chooses how the value is used: true makes an assigned pattern from the operand itself,
// false an expression pattern from a variant of its own.
ZyResult addPattern(ZytVariant* left, ZytVariant* value, bool binding) {
  if (!left) return ZY_E_FAIL;
  ComRef<Com::Unknown> held;
  held.adopt(left->getScriptObject());
  ComRef<ZytMessageEvent> event;
  event.adopt(queryRuntime<ZytMessageEvent>(held.get()));
  // Only a message event takes patterns.
  if (left->kind() != VARIANT_EVENT || !event) return ZY_E_FAIL;
  ComRef<ZytPattern> pattern;
  if (binding) {
    createAssignedPattern(value, pattern.out());
  } else {
    // The expression pattern is given a new variant filled from the value, not the operand variant
    // itself.
    VariantRef copy;
    copy.adopt(newVariant());
    if (!copy) return ZY_E_OUTOFMEMORY;
    copy->assign(value);
    createExpressionPattern(copy.get(), pattern.out());
  }
  // The results of both create calls are judged here, by whether a pattern was produced.
  if (!pattern) return ZY_E_OUTOFMEMORY;
  return event->addPattern(pattern.get());
}

// --------------------------------------------------------------- orders

// Lexicographic over n components; the last one compared with <= or >=.
bool componentsOrdered(const float* a, const float* b, u32 n, bool lessOrEqual) {
  // Runs over all components but the last, so n must be at least 1: with 0 the unsigned n - 1
  // below would wrap. For (1, 5, 0) <= (2, 0, 0) the first pair, 1 < 2, decides and the 5 is never
  // looked at. Equal components move on to the next.
  for (u32 i = 0; i + 1 < n; ++i) {
    if (a[i] < b[i]) return lessOrEqual;
    if (a[i] > b[i]) return !lessOrEqual;
  }
  return lessOrEqual ? a[n - 1] <= b[n - 1] : a[n - 1] >= b[n - 1];
}

// Declared ahead because collectionsOrdered and ordered call each other for nested collections.
bool ordered(const ZytVariant* a, const ZytVariant* b, bool lessOrEqual);

bool collectionsOrdered(const ZytVariant* a, const ZytVariant* b, bool lessOrEqual) {
  ComRef<ZytVariantCollection> ca = heldCollection(a), cb = heldCollection(b);
  // A collection variant holding none sorts before one that holds one.
  if (!ca || !cb) return (!ca && !cb) || (lessOrEqual ? !ca : !cb);
  const u32 na = ca->count(), nb = cb->count();
  for (u32 i = 0; i < na; ++i) {
    // The left side still has elements while the right has run out, so the left is greater. For
    // [1, 2] against [1], index 1 gives false for <= and true for >=.
    if (i >= nb) return !lessOrEqual;
    VariantRef ea = elementAt(ca.get(), i), eb = elementAt(cb.get(), i);
    // The first unequal pair decides the whole comparison. Equality is tested first because
    // ordered also answers true for equal values and could not tell the two cases apart.
    if (!variantValuesEqual(ea.get(), eb.get())) return ordered(ea.get(), eb.get(), lessOrEqual);
  }
  // The left side ended with no difference found, so it equals the right or is a prefix of it. [1]
  // <= [1, 2] is true, while [1] >= [1, 2] is false because the counts differ.
  return lessOrEqual ? true : na == nb;
}

bool mapsOrdered(const ZytVariant* a, const ZytVariant* b, bool lessOrEqual) {
  ComRef<ZytVariantMap> ma = heldMap(a), mb = heldMap(b);
  if (!ma || !mb) return (!ma && !mb) || (lessOrEqual ? !ma : !mb);
  // One three-way comparison serves both directions: its sign is tested against zero.
  const s32 c = ma->compare(mb.get());
  return lessOrEqual ? c <= 0 : c >= 0;
}

bool ordered(const ZytVariant* a, const ZytVariant* b, bool lessOrEqual) {
  // The same variant, or null on both sides, is ordered in both directions. A single null is
  // ordered in neither.
  if (a == b) return true;
  if (!a || !b) return false;
  const s32 kind = a->kind();
  // Kinds outside this range have no order of their own and answer true both ways. The test relies
  // on the numeric order of the kind constants, so renumbering them changes which kinds reach the
  // switch.
  if (kind < VARIANT_INTEGER || kind > VARIANT_PEER) return true;
  // The left kind picks the comparison. Numbers and strings convert the right operand to that
  // kind, so swapping operands of mixed kinds can compare them differently. Object, vector,
  // quaternion, collection and map demand the same kind on the right and answer false otherwise.
  switch (kind) {
    case VARIANT_INTEGER: {
      const s32 x = a->asInteger(), y = b->asInteger();
      return lessOrEqual ? x <= y : x >= y;
    }
    case VARIANT_FLOAT: {
      const float x = a->asFloat(), y = b->asFloat();
      return lessOrEqual ? x <= y : x >= y;
    }
    case VARIANT_STRING: {
      const Utils::String x = a->toString(), y = b->toString();
      // The >= case is written as y <= x, so only one string comparison is used.
      return lessOrEqual ? x <= y : y <= x;
    }
    case VARIANT_OBJECT: {
      if (b->kind() != VARIANT_OBJECT) return false;
      const Sid x = a->getObject().sid(), y = b->getObject().sid();
      return lessOrEqual ? x <= y : x >= y;
    }
    case VARIANT_VECTOR: {
      if (b->kind() != VARIANT_VECTOR) return false;
      const Vec3f x = a->getVector(), y = b->getVector();
      // The address of x is read as an array of three floats, so the vector's components must lie
      // one after another in memory in comparison order.
      return componentsOrdered(&x.x, &y.x, 3, lessOrEqual);
    }
    case VARIANT_QUATERNION: {
      if (b->kind() != VARIANT_QUATERNION) return false;
      const Quat4f x = a->getQuaternion(), y = b->getQuaternion();
      // As with vectors, but over four floats with w last, so w matters only when x, y and z are
      // equal.
      return componentsOrdered(&x.x, &y.x, 4, lessOrEqual);
    }
    case VARIANT_COLLECTION:
      if (b->kind() != VARIANT_COLLECTION) return false;
      return collectionsOrdered(a, b, lessOrEqual);
    case VARIANT_MAP:
      if (b->kind() != VARIANT_MAP) return false;
      return mapsOrdered(a, b, lessOrEqual);
    // Peers have no value to compare, so their addresses are used. That order holds while the
    // peers live, but it says nothing about them and can differ between runs.
    default: {
      ComRef<MessagePeer> pa, pb;
      a->getPeer(pa.out());
      b->getPeer(pb.out());
      const uintptr_t x = (uintptr_t)pa.get(), y = (uintptr_t)pb.get();
      return lessOrEqual ? x <= y : x >= y;
    }
  }
}

// ------------------------------------------------------------- indexing

ZyResult stringCharAt(const Utils::String& text, ZytVariant* index, s32* outIndex, s32* outCount, char* out) {
  const s32 i = index->asInteger();
  // The index and the count are stored before the range check, so a caller still gets both when
  // the index is refused. The character is written only on success.
  if (outIndex) *outIndex = i;
  if (outCount) *outCount = (s32)text.length();
  u32 position = 0;
  const ZyResult r = normalizeIndex(i, text.length(), &position);
  if (r < 0) return r;
  *out = text.at(position);
  return ZY_OK;
}

// Takes no count output because its caller, indexComponents, has already set it.
ZyResult vectorComponentAt(const float* components, u32 count, ZytVariant* index, s32* outIndex, ZytVariant** out) {
  const s32 i = index->asInteger();
  if (outIndex) *outIndex = i;
  u32 position = 0;
  const ZyResult r = normalizeIndex(i, count, &position);
  if (r < 0) return r;
  return answer(newFloatVariant(components[position]), out);
}

ZyResult indexString(ZytVariant* container, ZytVariant* index, s32* outIndex, s32* outCount, ZytVariant** out) {
  const Utils::String text = container->toString();
  // A collection as index picks several characters and joins them into one string. The index and
  // count outputs are not written on this path.
  if (index->kind() == VARIANT_COLLECTION) {
    ComRef<ZytVariantCollection> indexes = heldCollection(index);
    Utils::String chars;
    const u32 n = indexes ? indexes->count() : 0;
    for (u32 i = 0; i < n; ++i) {
      VariantRef e = elementAt(indexes.get(), i);
      char c = '?';
      // A null index or one that is refused puts '?' in its place, so the result has one character
      // for each index and later ones keep their position.
      if (!e || stringCharAt(text, e.get(), nullptr, nullptr, &c) < 0) c = '?';
      chars.appendChar(c);
    }
    return answer(newStringVariant(chars), out);
  }
  char c = 0;
  const ZyResult r = stringCharAt(text, index, outIndex, outCount, &c);
  if (r < 0) return r;
  // A single character is answered as a string of length one.
  return answer(newStringVariant(Utils::String(c)), out);
}

ZyResult indexComponents(const float* components, u32 count, ZytVariant* index, s32* outIndex, s32* outCount,
                         ZytVariant** out) {
  // Set before the branch, so the count is reported for a collection of indexes too. The index
  // output is set only for a single index.
  if (outCount) *outCount = (s32)count;
  if (index->kind() == VARIANT_COLLECTION) {
    ComRef<ZytVariantCollection> indexes = heldCollection(index);
    ComRef<ZytVariantCollection> result;
    result.adopt(newVariantCollection());
    if (!result) return ZY_E_OUTOFMEMORY;
    const u32 n = indexes ? indexes->count() : 0;
    for (u32 i = 0; i < n; ++i) {
      VariantRef e = elementAt(indexes.get(), i);
      VariantRef component;
      // A refused index gives null at its place instead of failing the whole request. The nested
      // call gets no index output, as one slot could not hold several indexes.
      if (e && vectorComponentAt(components, count, e.get(), nullptr, component.out()) < 0) component.reset();
      if (result->appendVariant(component.get()) < 0) return ZY_E_OUTOFMEMORY;
    }
    return answer(newCollectionVariant(result.get()), out);
  }
  return vectorComponentAt(components, count, index, outIndex, out);
}

ZyResult indexCollection(ZytVariant* container, ZytVariant* index, s32* outIndex, s32* outCount, ZytVariant** out) {
  ComRef<ZytVariantCollection> c = heldCollection(container);
  // An empty collection and a missing one differ here: without storage there is nothing to index,
  // and the call fails.
  if (!c) return ZY_E_INVALIDARG;
  if (index->kind() == VARIANT_COLLECTION) {
    ComRef<ZytVariantCollection> indexes = heldCollection(index);
    // An index variant of collection kind without storage counts as a missing index, whereas
    // indexString and indexComponents treat it as an empty list.
    if (!indexes) return ZY_E_INDEX_MISSING;
    ComRef<ZytVariantCollection> result;
    result.adopt(newVariantCollection());
    if (!result) return ZY_E_OUTOFMEMORY;
    for (u32 i = 0; i < indexes->count(); ++i) {
      VariantRef e = elementAt(indexes.get(), i);
      VariantRef element;
      // Elements are picked in the order of the indexes, and repeated indexes repeat the element.
      // Refused and null indexes leave null in place.
      if (e && collectionElementAt(c.get(), e.get(), nullptr, nullptr, element.out()) < 0) element.reset();
      if (result->appendVariant(element.get()) < 0) return ZY_E_OUTOFMEMORY;
    }
    return answer(newCollectionVariant(result.get()), out);
  }
  return collectionElementAt(c.get(), index, outIndex, outCount, out);
}

// ------------------------------------------------------------ arithmetic

ZyResult binaryIntegerOrFloat(u32 op, ZytVariant* left, ZytVariant* right, ZytVariant** out) {
  // Integer arithmetic needs integers on both sides; one float moves the whole operation to
  // floats. So 7 / 2 is 3, while 7 / 2.0 is 3.5.
  if (left->kind() == VARIANT_INTEGER && right->kind() == VARIANT_INTEGER) {
    const s32 a = left->asInteger(), b = right->asInteger();
    // Sums, differences and products are made unsigned because signed overflow is undefined in
    // C++. Unsigned wraps: 2147483647 + 1 becomes -2147483648.
    const u32 ua = (u32)a, ub = (u32)b;
    switch (op) {
      case OP_ADD: return answer(newIntegerVariant((s32)(ua + ub)), out);
      case OP_SUBTRACT: return answer(newIntegerVariant((s32)(ua - ub)), out);
      case OP_MULTIPLY: return answer(newIntegerVariant((s32)(ua * ub)), out);
      case OP_DIVIDE:
        if (b == 0) return ZY_E_INVALIDARG;
        // The one quotient outside the range wraps.
        return answer(newIntegerVariant(b == -1 ? (s32)(0u - ua) : a / b), out);
      case OP_MODULO:
        if (b == 0) return ZY_E_INVALIDARG;
        // The lowest integer % -1 is undefined in C++ and can trap, so the known answer 0 is given
        // without dividing. Otherwise the sign follows the left operand: -7 % 3 is -1.
        return answer(newIntegerVariant(b == -1 ? 0 : a % b), out);
      // A code without an integer form falls through to the float switch, whose default refuses
      // it.
      default: break;
    }
  }
  const float a = left->asFloat(), b = right->asFloat();
  switch (op) {
    case OP_ADD: return answer(newFloatVariant(a + b), out);
    case OP_SUBTRACT: return answer(newFloatVariant(a - b), out);
    case OP_MULTIPLY: return answer(newFloatVariant(a * b), out);
    case OP_DIVIDE:
      // The comparison also catches negative zero, so a float division here fails just as the
      // integer one does.
      if (b == 0.0f) return ZY_E_INVALIDARG;
      return answer(newFloatVariant(a / b), out);
    case OP_MODULO:
      if (b == 0.0f) return ZY_E_INVALIDARG;
      return answer(newFloatVariant(floatRemainder(a, b)), out);
    default: return ZY_E_FAIL;
  }
}

}  // namespace

// The quotient is cut toward zero, so the result takes the sign of l. For 7.5 and 2 it is 7.5 - 2
// * 3 = 1.5; for -7.5 and 2 it is -7.5 + 6 = -1.5. The quotient passes through s32, so l / r has
// to fit that range for a true remainder.
float floatRemainder(float l, float r) { return l - r * (float)truncate(l / r); }

// ---------------------------------------------------------------- values

ZytVariant* newBooleanVariant(bool value) {
  // The reference from newVariant passes to the caller, who must adopt it, release it or hand it
  // on through answer. Null means the allocation failed. The other makers below follow the same
  // rule.
  ZytVariant* v = newVariant();
  if (v) *v->booleanRef() = value ? 1 : 0;
  return v;
}

ZytVariant* newIntegerVariant(s32 value) {
  ZytVariant* v = newVariant();
  if (v) *v->integerRef() = value;
  return v;
}

ZytVariant* newFloatVariant(float value) {
  ZytVariant* v = newVariant();
  if (v) *v->floatRef() = value;
  return v;
}

ZytVariant* newStringVariant(const Utils::String& value) {
  ZytVariant* v = newVariant();
  Utils::String* held = v ? v->stringRef() : nullptr;
  // A variant that could not provide its string storage is released here, so the caller sees the
  // same null as for a failed allocation.
  if (!held) return releaseVariant(v);
  *held = value;
  return v;
}

// The kind is given by the caller and not derived from the object, so the two must agree: later
// code checks the kind and then queries the object for its interface.
ZytVariant* newScriptObjectVariant(Com::Unknown* object, s32 kind) {
  ZytVariant* v = newVariant();
  if (v) v->setScriptObject(object, kind);
  return v;
}

ZytVariant* newCollectionVariant(ZytVariantCollection* collection) {
  ZytVariant* v = newVariant();
  if (v) v->setCollection(collection);
  return v;
}

// The collection and the index must not be null. The raw index and the count are stored first, so
// they are available even when the index is refused.
ZyResult collectionElementAt(ZytVariantCollection* collection, ZytVariant* index, s32* outIndex, s32* outCount,
                             ZytVariant** out) {
  const s32 i = index->asInteger();
  if (outIndex) *outIndex = i;
  if (outCount) *outCount = (s32)collection->count();
  u32 position = 0;
  const ZyResult r = normalizeIndex(i, collection->count(), &position);
  if (r < 0) return r;
  // Only the index is judged, so a slot holding null answers success with a null output. Callers
  // must test the output as well as the code.
  collection->getVariant(position, out);
  return ZY_OK;
}

// Gives display text only and cannot be turned back into a code: negation and subtraction share
// "-", and unary plus and addition share "+". An unknown code gets a placeholder, so the result is
// never null.
const char* operatorName(u32 code) {
  switch (code) {
    case OP_INDEX: return "index";
    case OP_AND: return "and";
    case OP_OR: return "or";
    case OP_NOT: return "not";
    case OP_EQUAL: return "=";
    case OP_NOT_EQUAL: return "!=";
    case OP_LESS_EQUAL: return "<=";
    case OP_LESS: return "<";
    case OP_GREATER: return ">";
    case OP_GREATER_EQUAL: return ">=";
    case OP_NEGATE: return "-";
    case OP_PLUS: return "+";
    case OP_TERMINATED: return "terminated event";
    case OP_ADD: return "+";
    case OP_SUBTRACT: return "-";
    case OP_MULTIPLY: return "*";
    case OP_DIVIDE: return "/";
    case OP_POWER: return "^";
    case OP_MODULO: return "%";
    case 316: return "+=";
    case 317: return "-=";
    case 318: return "*=";
    case 319: return "/=";
    case 320: return "^=";
    case 321: return "%=";
    case 0x10000000u: return "APPEND";
    case 0x10000001u: return "ADDCLOSURE";
    case 0x10000002u: return "ADD ASSIGNMENT PATTERN";
    case 0x10000003u: return "ADD VALUE PATTERN";
    case 0x10000004u: return "MAP APPEND";
    default: return "<op>";
  }
}

// The two orderings are the base of all four comparison operators; applyBinaryOperator gets > and
// < by negating them.
bool variantLessOrEqual(const ZytVariant* a, const ZytVariant* b) { return ordered(a, b, true); }
bool variantGreaterOrEqual(const ZytVariant* a, const ZytVariant* b) { return ordered(a, b, false); }

ZyResult operatorAnd(ZytVariant* left, ZytVariant* right, ZytVariant** out) { return logical(OP_AND, left, right, out); }
ZyResult operatorOr(ZytVariant* left, ZytVariant* right, ZytVariant** out) { return logical(OP_OR, left, right, out); }

ZyResult operatorAdd(ZytVariant* left, ZytVariant* right, ZytVariant** out) {
  if (!left || !right) return ZY_E_INVALIDARG;
  const s32 lk = left->kind(), rk = right->kind();
  // The order of these tests sets the meaning. Collections come before strings, so [1, 2] + "a"
  // adds the text to each element and does not turn the list into text.
  if (lk == VARIANT_COLLECTION) {
    if (rk != VARIANT_COLLECTION) return elementWise(operatorAdd, left, right, out);
    ComRef<ZytVariantCollection> result;
    result.adopt(newVariantCollection());
    if (!result) return ZY_E_OUTOFMEMORY;
    // Both collections are appended in turn, nulls included, so [1, 2] + [2] is [1, 2, 2]. Neither
    // operand is changed.
    for (const ZytVariant* side : {left, right}) {
      ComRef<ZytVariantCollection> c = heldCollection(side);
      for (u32 i = 0; c && i < c->count(); ++i)
        if (result->appendVariant(elementAt(c.get(), i).get()) < 0) return ZY_E_OUTOFMEMORY;
    }
    return answer(newCollectionVariant(result.get()), out);
  }
  if (lk == VARIANT_MAP && rk == VARIANT_MAP) {
    // The left entries are copied into a new map before the right ones are put in, which leaves
    // the left operand's map as it was. If the copy failed, answerMap reports it.
    ComRef<ZytVariantMap> result = copyOfMap(left);
    ComRef<ZytVariantMap> m = heldMap(right);
    if (result && m && result->putAll(m.get()) < 0) return ZY_E_OUTOFMEMORY;
    return answerMap(result.get(), out);
  }
  // A string on either side makes this a joining of text. It has to come before the number cases,
  // or an integer followed by a string would be added as numbers.
  if (lk == VARIANT_STRING || rk == VARIANT_STRING)
    return answer(newStringVariant(Utils::String::concat(left->toString(), right->toString())), out);
  if (lk == VARIANT_INTEGER) return binaryIntegerOrFloat(OP_ADD, left, right, out);
  if (lk == VARIANT_VECTOR) {
    const Vec3f a = left->getVector(), b = right->getVector();
    return answerVector(Vec3f{a.x + b.x, a.y + b.y, a.z + b.z}, out);
  }
  if (lk == VARIANT_QUATERNION) {
    // The right operand is read, not converted.
    const Quat4f a = left->getQuaternion(), b = right->getQuaternion();
    return answerQuaternion(Quat4f{a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}, out);
  }
  // An integer on the left was dealt with above, so this is a sum such as 2.5 + 1, which gives the
  // float 3.5.
  if (rk == VARIANT_INTEGER) return answer(newFloatVariant(right->asFloat() + left->asFloat()), out);
  if (lk == VARIANT_FLOAT || rk == VARIANT_FLOAT) return answer(newFloatVariant(left->asFloat() + right->asFloat()), out);
  return ZY_E_FAIL;
}

// Adds to the left string's own storage, sparing the new string operatorAdd would make. False
// means nothing was changed and the caller has to take the general path; true means left already
// holds the joined text.
bool appendInPlace(ZytVariant* left, ZytVariant* right) {
  if (!left || !right || implOf(left)->kind() != VARIANT_STRING) return false;
  Utils::String* text = implOf(left)->stringRef();
  // A string is appended as it is held (+= keeps it alive should it be
  // the text itself); other kinds as their text.
  if (const Utils::String* tail = implOf(right)->heldString()) {
    *text += *tail;
    return true;
  }
  *text += right->toString();
  return true;
}

ZyResult operatorSubtract(ZytVariant* left, ZytVariant* right, ZytVariant** out) {
  if (!left || !right) return ZY_E_INVALIDARG;
  switch (left->kind()) {
    case VARIANT_INTEGER:
    case VARIANT_FLOAT: return binaryIntegerOrFloat(OP_SUBTRACT, left, right, out);
    case VARIANT_STRING: {
      Utils::String text = left->toString();
      const Utils::String cut = right->toString();
      // An empty text is not searched for, and -1 marks it as not found. Only the first match is
      // removed: "banana" - "an" finds index 1 and leaves "bana".
      const s32 at = cut.isEmpty() ? -1 : text.findText(cut.cStr());
      if (at >= 0) text.erase((u32)at, cut.length());
      return answer(newStringVariant(text), out);
    }
    case VARIANT_VECTOR: {
      const Vec3f a = left->getVector(), b = right->getVector();
      return answerVector(Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}, out);
    }
    case VARIANT_QUATERNION: {
      const Quat4f a = left->getQuaternion(), b = right->getQuaternion();
      return answerQuaternion(Quat4f{a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}, out);
    }
    case VARIANT_COLLECTION: {
      // A right operand that is no collection is subtracted from each element and not searched
      // for: [5, 3] - 1 is [4, 2].
      if (right->kind() != VARIANT_COLLECTION) return elementWise(operatorSubtract, left, right, out);
      // The multiset difference: each right element takes out the first
      // equal left element.
      ComRef<ZytVariantCollection> result;
      result.adopt(newVariantCollection());
      if (!result) return ZY_E_OUTOFMEMORY;
      ComRef<ZytVariantCollection> a = heldCollection(left), b = heldCollection(right);
      // The left elements are copied to the result first, so the removals below never touch the
      // left operand.
      for (u32 i = 0; a && i < a->count(); ++i)
        if (result->appendVariant(elementAt(a.get(), i).get()) < 0) return ZY_E_OUTOFMEMORY;
      for (u32 j = 0; b && j < b->count(); ++j) {
        VariantRef r = elementAt(b.get(), j);
        // A null on the right takes nothing out.
        if (!r) continue;
        for (u32 i = 0; i < result->count(); ++i) {
          if (variantValuesEqual(elementAt(result.get(), i).get(), r.get())) {
            result->removeAt(i);
            // Stopping after one removal is what counts duplicates: [1, 2, 1] - [1] is [2, 1], and
            // a second 1 on the right would take the other. It also ends the scan once the indexes
            // have shifted.
            break;
          }
        }
      }
      return answer(newCollectionVariant(result.get()), out);
    }
    case VARIANT_MAP: {
      // The key leaves the operand's own map; the answer is a new variant
      // sharing that map.
      ComRef<ZytVariantMap> map = heldMap(left);
      if (map) implOf(map.get())->removeVariant(right);
      ZytVariant* result = newVariant();
      if (result) result->setMap(map.get());
      return answer(result, out);
    }
    default: return ZY_E_FAIL;
  }
}

ZyResult operatorMultiply(ZytVariant* left, ZytVariant* right, ZytVariant** out) {
  if (!left || !right) return ZY_E_INVALIDARG;
  switch (left->kind()) {
    case VARIANT_INTEGER:
    case VARIANT_FLOAT: return binaryIntegerOrFloat(OP_MULTIPLY, left, right, out);
    case VARIANT_STRING: {
      // Repeating needs a number, so a numeric string is refused too. "ab" * 3 is "ababab"; a
      // count of zero or less gives an empty string.
      if (right->kind() != VARIANT_INTEGER && right->kind() != VARIANT_FLOAT) return ZY_E_FAIL;
      const Utils::String text = left->toString();
      const s32 times = right->asInteger();
      Utils::String result;
      if (times > 0 && !text.isEmpty()) {
        // The whole length first: a text the heap cannot hold is refused
        // once, before any of it is made.
        const u64 length = (u64)text.length() * (u64)times;
        if (length >= 0x7fffffffu) return ZY_E_OUTOFMEMORY;
        result.reserve((u32)length);
        // reserve gives no result to check, so the capacity shows whether the memory was obtained.
        // Without this the loop would start on a text that cannot fit.
        if (result.capacity() <= length) return ZY_E_OUTOFMEMORY;
        for (s32 i = 0; i < times; ++i) result += text;
      }
      return answer(newStringVariant(result), out);
    }
    case VARIANT_VECTOR: {
      const Vec3f a = left->getVector();
      // Two vectors give their dot product as a float, not a vector: (1, 2, 3) * (4, 5, 6) is 4 +
      // 10 + 18 = 32. Any other right operand is read as a float and scales the vector.
      if (right->kind() == VARIANT_VECTOR) {
        const Vec3f b = right->getVector();
        return answer(newFloatVariant(a.x * b.x + a.y * b.y + a.z * b.z), out);
      }
      const float f = right->asFloat();
      return answerVector(Vec3f{a.x * f, a.y * f, a.z * f}, out);
    }
    case VARIANT_QUATERNION: {
      const Quat4f a = left->getQuaternion();
      // The left operand stays on the left of the product, since swapping the two would give a
      // different rotation.
      if (right->kind() == VARIANT_QUATERNION) return answerQuaternion(quaternionProduct(a, right->getQuaternion()), out);
      const float f = right->asFloat();
      return answerQuaternion(Quat4f{a.x * f, a.y * f, a.z * f, a.w * f}, out);
    }
    case VARIANT_COLLECTION: return elementWise(operatorMultiply, left, right, out);
    default: return ZY_E_FAIL;
  }
}

ZyResult operatorDivide(ZytVariant* left, ZytVariant* right, ZytVariant** out) {
  if (!left || !right) return ZY_E_INVALIDARG;
  switch (left->kind()) {
    case VARIANT_INTEGER:
    case VARIANT_FLOAT: return binaryIntegerOrFloat(OP_DIVIDE, left, right, out);
    case VARIANT_VECTOR: {
      const Vec3f a = left->getVector();
      // Two vectors are divided by component: (4, 6, 8) / (2, 3, 4) is (2, 2, 2). As multiplying
      // gives a dot product, division does not undo it.
      if (right->kind() == VARIANT_VECTOR) {
        const Vec3f b = right->getVector();
        return answerVector(Vec3f{a.x / b.x, a.y / b.y, a.z / b.z}, out);
      }
      const float f = right->asFloat();
      return answerVector(Vec3f{a.x / f, a.y / f, a.z / f}, out);
    }
    case VARIANT_QUATERNION: {
      const Quat4f a = left->getQuaternion();
      if (right->kind() == VARIANT_QUATERNION) return answerQuaternion(quaternionProduct(right->getQuaternion(), a), out);
      const float f = right->asFloat();
      return answerQuaternion(Quat4f{a.x / f, a.y / f, a.z / f, a.w / f}, out);
    }
    case VARIANT_COLLECTION: return elementWise(operatorDivide, left, right, out);
    default: return ZY_E_FAIL;
  }
}

ZyResult operatorModulo(ZytVariant* left, ZytVariant* right, ZytVariant** out) {
  if (!left || !right) return ZY_E_INVALIDARG;
  switch (left->kind()) {
    case VARIANT_INTEGER: return binaryIntegerOrFloat(OP_MODULO, left, right, out);
    case VARIANT_VECTOR: {
      const Vec3f a = left->getVector();
      const float r = right->asFloat();
      return answerVector(Vec3f{floatRemainder(a.x, r), floatRemainder(a.y, r), floatRemainder(a.z, r)}, out);
    }
    case VARIANT_COLLECTION: return elementWise(operatorModulo, left, right, out);
    // Kinds not named above are read as floats instead of being refused, unlike the default of the
    // other arithmetic switches.
    default: {
      const float r = right->asFloat();
      if (r == 0.0f) return ZY_E_INVALIDARG;
      return answer(newFloatVariant(floatRemainder(left->asFloat(), r)), out);
    }
  }
}

ZyResult operatorPower(ZytVariant* left, ZytVariant* right, ZytVariant** out) {
  if (!left || !right) return ZY_E_INVALIDARG;
  if (left->kind() == VARIANT_COLLECTION) return elementWise(operatorPower, left, right, out);
  if (left->kind() == VARIANT_VECTOR) {
    const Vec3f a = left->getVector();
    const float p = right->asFloat();
    return answerVector(Vec3f{powf(a.x, p), powf(a.y, p), powf(a.z, p)}, out);
  }
  // Two integers keep an integer result, made in float and cut toward zero: 2 ^ -1 is 0.5 and
  // becomes 0, and 10 ^ 20 saturates at 2147483647. Floats hold whole numbers exactly only up to
  // 2^24, so larger results can be rounded.
  if (left->kind() == VARIANT_INTEGER && right->kind() == VARIANT_INTEGER)
    return answer(newIntegerVariant(truncate(powf(left->asFloat(), right->asFloat()))), out);
  const float r = right->asFloat();
  // Anything to the power of zero is 1, so the left operand is not even read as a number.
  if (r == 0.0f) return answer(newFloatVariant(1.0f), out);
  return answer(newFloatVariant(powf(left->asFloat(), r)), out);
}

ZyResult operatorNegate(ZytVariant* operand, ZytVariant** out) {
  if (!operand) return ZY_E_INVALIDARG;
  switch (operand->kind()) {
    // Negated as unsigned so that the lowest integer wraps to itself, -2147483648, instead of
    // overflowing.
    case VARIANT_INTEGER: return answer(newIntegerVariant((s32)(0u - (u32)operand->asInteger())), out);
    case VARIANT_FLOAT: return answer(newFloatVariant(-operand->asFloat()), out);
    case VARIANT_VECTOR: {
      const Vec3f a = operand->getVector();
      return answerVector(Vec3f{-a.x, -a.y, -a.z}, out);
    }
    case VARIANT_QUATERNION: {
      const Quat4f a = operand->getQuaternion();
      return answerQuaternion(Quat4f{-a.x, -a.y, -a.z, -a.w}, out);
    }
    case VARIANT_COLLECTION: return elementWiseUnary(operatorNegate, operand, out);
    default: return ZY_E_FAIL;
  }
}

// Answers the operand itself with one more reference, not a copy, so a change through the result
// shows in the operand. Null is accepted and answered as null with success, unlike in operatorNot
// and operatorNegate.
ZyResult operatorPlus(ZytVariant* operand, ZytVariant** out) {
  if (operand) operand->AddRef();
  *out = operand;
  return ZY_OK;
}

ZyResult operatorNot(ZytVariant* operand, ZytVariant** out) {
  if (!operand) return ZY_E_INVALIDARG;
  // A collection is not judged as one truth value; its elements are inverted one by one, nested
  // ones by recursion, so [true, [false]] becomes [false, [true]].
  if (operand->kind() != VARIANT_COLLECTION) return answer(newBooleanVariant(!operand->asBoolean()), out);
  ComRef<ZytVariantCollection> c = heldCollection(operand);
  ComRef<ZytVariantCollection> result;
  result.adopt(newVariantCollection());
  if (!result) return ZY_E_OUTOFMEMORY;
  for (u32 i = 0; c && i < c->count(); ++i) {
    VariantRef e = elementAt(c.get(), i);
    if (!e) continue;  // a null element is skipped, not carried over
    VariantRef r;
    if (operatorNot(e.get(), r.out()) < 0) r.reset();
    result->setVariant(i, r.get());
  }
  return answer(newCollectionVariant(result.get()), out);
}

ZyResult operatorIndex(ZytVariant* container, ZytVariant* index, s32* outIndex, s32* outCount, ZytVariant** out) {
  // Tested before the container, so a missing index gets its own code even if the container is
  // missing too.
  if (!index) return ZY_E_INDEX_MISSING;
  if (!container) return ZY_E_INVALIDARG;
  switch (container->kind()) {
    case VARIANT_STRING: return indexString(container, index, outIndex, outCount, out);
    case VARIANT_VECTOR: {
      // The local copy keeps the components alive while indexComponents reads them through a
      // pointer to the first.
      const Vec3f v = container->getVector();
      return indexComponents(&v.x, 3, index, outIndex, outCount, out);
    }
    case VARIANT_QUATERNION: {
      const Quat4f q = container->getQuaternion();
      return indexComponents(&q.x, 4, index, outIndex, outCount, out);
    }
    case VARIANT_COLLECTION: return indexCollection(container, index, outIndex, outCount, out);
    case VARIANT_MAP: {
      ComRef<ZytVariantMap> m = heldMap(container);
      if (!m) return ZY_E_INVALIDARG;
      // For a map the index is the key, of whatever kind, so no range applies and the index and
      // count outputs are left untouched.
      return m->getVariant(index, out);
    }
    default: return ZY_E_FAIL;
  }
}

ZyResult applyBinaryOperator(u32 code, ZytVariant* left, ZytVariant* right, s32* outIndex, s32* outCount,
                             ZytVariant** out) {
  // The output is checked once here because the operators write through it without a test. It is
  // then cleared, so an operator that fails early leaves null.
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  switch (code) {
    case OP_AND: return operatorAnd(left, right, out);
    case OP_OR: return operatorOr(left, right, out);
    case OP_ADD: return operatorAdd(left, right, out);
    case OP_SUBTRACT: return operatorSubtract(left, right, out);
    case OP_MULTIPLY: return operatorMultiply(left, right, out);
    case OP_DIVIDE: return operatorDivide(left, right, out);
    case OP_POWER: return operatorPower(left, right, out);
    case OP_MODULO: return operatorModulo(left, right, out);
    case OP_INDEX: return operatorIndex(left, right, outIndex, outCount, out);
    case OP_EQUAL: return answer(newBooleanVariant(variantValuesEqual(left, right)), out);
    case OP_NOT_EQUAL: return answer(newBooleanVariant(!variantValuesEqual(left, right)), out);
    case OP_LESS_EQUAL: return answer(newBooleanVariant(variantLessOrEqual(left, right)), out);
    // Answered as the opposite of <=, so exactly one of the two is true for a given pair: 3 <= 3
    // is true, hence 3 > 3 is false. OP_LESS mirrors this with >=.
    case OP_GREATER: return answer(newBooleanVariant(!variantLessOrEqual(left, right)), out);
    case OP_GREATER_EQUAL: return answer(newBooleanVariant(variantGreaterOrEqual(left, right)), out);
    case OP_LESS: return answer(newBooleanVariant(!variantGreaterOrEqual(left, right)), out);
    // These codes build up the left operand in place and answer that same variant with an added
    // reference, so the result of one step can be the left operand of the next.
    case 0x10000000u:
    case 0x10000001u:
    case 0x10000002u:
    case 0x10000003u: {
      ZyResult r;
      if (code == 0x10000000u)
        r = appendTo(left, right);
      else if (code == 0x10000001u)
        r = addClosure(left, right);
      else
        r = addPattern(left, right, code == 0x10000002u);
      if (r < 0) return r;
      if (left) left->AddRef();
      *out = left;
      return ZY_OK;
    }
    default:
      // The range test needs the compound assignment codes to be consecutive between these two
      // constants.
      if (code >= OP_ADD_ASSIGN && code <= OP_MODULO_ASSIGN) {
        if (!left) return ZY_E_FAIL;
        // The result handed out below is left itself, not a new variant, so it needs a reference
        // of its own for the caller to release.
        assignVariant(code, left, right);
        left->AddRef();
        *out = left;
        return ZY_OK;
      }
      return ZY_E_FAIL;
  }
}

// Follows the same contract as the binary entry: the output must exist and is cleared first. An
// unknown code gives ZY_E_INVALIDARG here, whereas applyBinaryOperator answers ZY_E_FAIL.
ZyResult applyUnaryOperator(u32 code, ZytVariant* operand, ZytVariant** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  switch (code) {
    case OP_NOT: return operatorNot(operand, out);
    case OP_NEGATE: return operatorNegate(operand, out);
    case OP_PLUS: return operatorPlus(operand, out);
    case OP_TERMINATED: return terminatedEvent(operand, out);
    default: return ZY_E_INVALIDARG;
  }
}

}  // namespace Zy
