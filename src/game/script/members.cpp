/*
 * Reads and changes the values of the rule language by index, by member and by assignment
 * operator. A member word names either an entry of the shared member table or a message type of
 * the script passed along. memberGet and memberSet switch on the receiver's kind: strings and
 * peers go to peer properties, and collections send their elements back through the same function.
 * Writes to engine objects end in a property of a concept. Operator codes travel down to
 * applyAssignmentToFloat for single components and to assignVariant for whole variants.
 */
#include "game/script/members.h"

#include <cmath>
#include <cstring>

#include "api/apiconcept.h"
#include "game/entity/comref.h"
#include "game/script/operators.h"
#include "game/script/property.h"
#include "maths/scalar.h"

namespace Zy {

namespace {

// Codes 316 to 321 are the compound assignments in the order add, subtract, multiply, divide,
// power, remainder. applyAssignmentToFloat switches on the same numbers and assignVariant takes 6
// off them, so all three places must change together.
constexpr u32 kCompoundFirst = 316;
constexpr u32 kCompoundLast = 321;

bool isCompound(u32 code) { return code >= kCompoundFirst && code <= kCompoundLast; }

// The member index a word carries, or -1.
s32 memberIndexOf(u32 word) {
  // The top byte 0x10 marks a table word and the low 24 bits hold the index: 0x10000005 gives 5,
  // while 0x1000016D gives 365, one past the last name, and so -1.
  if ((word >> 24) != 0x10) return -1;
  const u32 index = word & 0xFFFFFFu;
  return index < kMemberCount ? (s32)index : -1;
}

// Each element of a collection of indexes (null elements included).
template <class Each>
void forEachIndex(ZytVariant* indexes, Each each) {
  ComRef<ZytVariantCollection> c;
  indexes->getZytCollection(c.out());
  // When no collection comes back, c is null and the loop does not run. The count is read again on
  // each pass and the element is held during the call, so the callback may change the collection.
  for (u32 i = 0; c && i < c->count(); ++i) {
    VariantRef e;
    c->getVariant(i, e.out());
    each(e.get());
  }
}

// Hands a freshly made variant and its reference to the caller. A null means that making it
// failed, so callers can pass the result of a new...Variant call straight in.
ZyResult answer(ZytVariant* value, ZytVariant** out) {
  *out = value;
  return value ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ComRef<Com::Unknown> scriptObjectOf(const ZytVariant* v) {
  ComRef<Com::Unknown> held;
  // The returned reference is adopted, not counted again; the holder releases it once.
  held.adopt(v->getScriptObject());
  return held;
}

template <class I>
ComRef<I> scriptInterfaceOf(const ZytVariant* v) {
  ComRef<I> i;
  // The temporary holder lives to the end of this statement, so the object cannot go while it is
  // asked for the interface. Callers must test the result for null.
  i.adopt(queryRuntime<I>(scriptObjectOf(v).get()));
  return i;
}

ComRef<PeerProperties> peerPropertiesOf(const ZytVariant* v) {
  ComRef<MessagePeer> peer;
  v->getPeer(peer.out());
  ComRef<PeerProperties> properties;
  properties.adopt(queryRuntime<PeerProperties>(peer.get()));
  return properties;
}

ZyResult peerPropertyRead(ZytVariant* receiver, u32 word, ZytScript* code, ZytVariant** out) {
  ComRef<MessageType> key;
  // The key is settled before the receiver's peer is looked up, and a failure here becomes
  // ZY_E_FAIL whatever status memberKeyOf gave.
  if (memberKeyOf(word, code, key.out()) < 0) return ZY_E_FAIL;
  ComRef<PeerProperties> properties = peerPropertiesOf(receiver);
  if (!properties) return ZY_E_FAIL;
  return properties->get(key.get(), out);
}

ZyResult componentsGet(const float* components, u32 count, s32 member, ZytVariant** out) {
  if (member == MEMBER_COUNT) return answer(newIntegerVariant((s32)count), out);
  // The components lie one after another from x on, so the distance from MEMBER_X is the position:
  // z is 3 - 1 = 2. With a count of 3, w (4) falls outside and fails. The comparison is signed so
  // that -1 fails too.
  if (member >= (s32)MEMBER_X && member < (s32)MEMBER_X + (s32)count)
    return answer(newFloatVariant(components[member - MEMBER_X]), out);
  return ZY_E_FAIL;
}

ZyResult componentSet(float* components, u32 count, s32 member, u32 code, ZytVariant* value) {
  // Both -1 and the index of count (0) lie below MEMBER_X, so the number of components can be read
  // but not assigned.
  if (member < (s32)MEMBER_X || member >= (s32)MEMBER_X + (s32)count) return ZY_E_FAIL;
  if (!value) return ZY_E_INVALIDARG;
  return applyAssignmentToFloat(code, &components[member - MEMBER_X], value->asFloat());
}

ZyResult mapGet(ZytVariant* receiver, s32 member, ZytVariant** out) {
  ComRef<ZytVariantMap> m;
  receiver->getZytMap(m.out());
  if (!m) return ZY_E_FAIL;
  if (member == MEMBER_COUNT) return answer(newIntegerVariant((s32)m->count()), out);
  // Refused before the collection is made, so an unsuitable member costs no allocation.
  if (member != MEMBER_KEYS && member != MEMBER_VALUES && member != MEMBER_ITEMS) return ZY_E_FAIL;
  ComRef<ZytVariantCollection> c;
  c.adopt(newVariantCollection());
  if (!c) return ZY_E_OUTOFMEMORY;
  // Items come as pairs; for keys or values alone, the half that is not wanted is passed as null.
  if (member == MEMBER_ITEMS)
    m->toPairs(c.get());
  else
    m->getKeysAndValues(member == MEMBER_KEYS ? c.get() : nullptr, member == MEMBER_VALUES ? c.get() : nullptr);
  return answer(newCollectionVariant(c.get()), out);
}

ZyResult eventGet(ZytVariant* receiver, s32 member, ZytVariant** out) {
  ComRef<ZytRuleEvent> event = scriptInterfaceOf<ZytRuleEvent>(receiver);
  if (!event) return ZY_E_FAIL;
  switch (member) {
    // Both names give the same moment, the last time of the event.
    case MEMBER_TIME:
    case MEMBER_END_TIME: return answer(newFloatVariant(event->lastTime().toSeconds()), out);
    case MEMBER_START_TIME: return answer(newFloatVariant(event->firstTime().toSeconds()), out);
    case MEMBER_DURATION: {
      // The stored time values are subtracted first and converted once, rather than subtracting
      // two values already turned into seconds.
      const Utils::TimeValue d(event->lastTime().value - event->firstTime().value);
      return answer(newFloatVariant(d.toSeconds()), out);
    }
    default: return ZY_E_FAIL;
  }
}

ZyResult ruleGet(ZytVariant* receiver, s32 member, ZytVariant** out) {
  ComRef<ZytRule> rule = scriptInterfaceOf<ZytRule>(receiver);
  if (!rule) return ZY_E_FAIL;
  switch (member) {
    case MEMBER_ENABLED: return answer(newBooleanVariant(rule->enabled() != 0), out);
    case MEMBER_EXECUTION: return answer(newIntegerVariant(rule->executionCount()), out);
    case MEMBER_EXECUTION_MAXIMUM:
      // A maximum of -1 is not handed to the script as a number; the read fails instead.
      if (rule->executionMaximum() == -1) return ZY_E_FAIL;
      return answer(newIntegerVariant(rule->executionMaximum()), out);
    default: return ZY_E_FAIL;
  }
}

ZyResult ruleSet(ZytVariant* receiver, s32 member, u32 code, ZytVariant* value) {
  if (!value) return ZY_E_INVALIDARG;
  // Rule members take plain values, so a compound code fails before the rule is even looked up.
  if (member < 0 || isCompound(code)) return ZY_E_FAIL;
  ComRef<ZytRule> rule = scriptInterfaceOf<ZytRule>(receiver);
  if (!rule) return ZY_E_FAIL;
  switch (member) {
    case MEMBER_ENABLED: return rule->setEnabled(value->asBoolean() ? 1 : 0);
    case MEMBER_EXECUTION: return rule->setExecutionCount(value->asInteger());
    case MEMBER_EXECUTION_MAXIMUM: return rule->setExecutionMaximum(value->asInteger());
    default: return ZY_E_FAIL;
  }
}

// A member write on an engine object: the property of the object's concept
// named after the member takes the value.
ZyResult knowledgeWrite(ZytVariant* receiver, u32 word, ZytScript* code, ZytVariant* value) {
  // Subject, relation and property are settled in that order, and a step that fails returns before
  // anything is written.
  const Object object = receiver->getObject();
  if (!object.isValid()) return ZY_E_INVALIDARG;
  // An object that is itself a concept is the subject; for another object the subject is its
  // concept.
  const Concept subject = object.typeId() == Concept::typeId() ? Concept::cast(object) : Concept::of(object);
  if (!subject.isValid()) return ZY_E_INVALIDARG;
  ComRef<MessageType> key;
  if (memberKeyOf(word, code, key.out()) < 0) return ZY_E_FAIL;
  const Zy::String name = key->name();
  const Concept relation = Concept::find(name.isNull() ? "" : name.text());
  if (!relation.isValid()) return ZY_E_INVALIDARG;
  ComRef<PropertyFactory> factory;
  factory.adopt(obtainPropertyFactory());
  ComRef<Property> property;
  if (!factory || factory->property(subject, relation, property.out()) < 0 || !property) return ZY_E_FAIL;
  // A null value succeeds without writing, but only after subject, relation and property have all
  // been found.
  if (!value) return ZY_OK;
  switch (value->kind()) {
    case VARIANT_BOOLEAN: return property->setBoolValue(value->asBoolean());
    case VARIANT_INTEGER: return property->setIntValue(value->asInteger());
    case VARIANT_FLOAT: return property->setFloatValue(value->asFloat());
    case VARIANT_STRING: return property->setStringValue(value->toString().cStr());
    case VARIANT_OBJECT: {
      const Object o = value->getObject();
      // An invalid object is stored as an empty Object, a concept as itself and another object as
      // its concept, the same choice as for the subject above.
      if (!o.isValid()) return property->setConceptValue(Object());
      if (o.typeId() == Concept::typeId()) return property->setConceptValue(Concept::cast(o));
      return property->setConceptValue(Concept::of(o));
    }
    default: return ZY_E_FAIL;  // no property holds such a value
  }
}

}  // namespace

// ---------------------------------------------------------- member names

ZyResult nativeIndexByName(const char* name, u32* out) {
  if (!name) return ZY_E_INVALIDARG;
  for (u32 i = 0; i < kMemberCount; ++i) {
    if (std::strcmp(memberTable[i], name) == 0) {
      // With a null out the call just tells whether the name exists. An unknown name leaves out
      // untouched.
      if (out) *out = i;
      return ZY_OK;
    }
  }
  return ZY_E_INVALIDARG;
}

ZyResult messageTypeOfMember(u32 index, MessageType** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // Index 365 holds the table's closing null, which must not be passed on as a name.
  if (index >= kMemberCount) return ZY_E_INVALIDARG;
  ComRef<MessageManager> manager;
  manager.adopt(obtainMessageManager());
  if (!manager) return ZY_E_FAIL;
  // Types are interned by name, so while one is alive the same member gives the same object again.
  // The registry does not count them; the caller's reference is what keeps a new type alive.
  return manager->messageType(memberTable[index], out);
}

ZyResult memberKeyOf(u32 word, ZytScript* code, MessageType** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  const u32 top = word >> 24;
  // 0x10000001 stands for "x" in the member table, whereas 0x00000001 stands for message type 1 of
  // the given script, which is why that form needs a script.
  if (top == 0x10) return messageTypeOfMember(word & 0xFFFFFFu, out);
  if (top != 0 || !code) return ZY_E_FAIL;
  code->messageType(word & 0xFFFFFFu, out);
  // The status of the script's lookup is not used; whether a type arrived in out decides.
  return *out ? ZY_OK : ZY_E_FAIL;
}

// ------------------------------------------------------------ assignment

ZyResult applyAssignmentToFloat(u32 code, float* c, float v) {
  switch (code) {
    case 316: *c = v + *c; break;
    case 317: *c = *c - v; break;
    case 318: *c = v * *c; break;
    // Dividing by zero stores 0 instead of an infinity or NaN.
    case 319: *c = v == 0.0f ? 0.0f : *c / v; break;
    case 320: *c = powf(*c, v); break;
    // The remainder after whole quotients: for 7.5 and 2 the quotient 3.75 is cut to 3, leaving
    // 7.5 - 6 = 1.5. The cast saturates because converting a float beyond the s32 range is
    // undefined in C++.
    case 321: *c = *c - v * (float)saturatingCast<s32>(*c / v); break;
    // Plain assignment lands here, as does a code outside 316 to 321.
    default: *c = v; break;
  }
  return ZY_OK;
}

ZyResult assignVariant(u32 code, ZytVariant* target, ZytVariant* value) {
  if (!target) return ZY_E_INVALIDARG;
  if (target->kind() == VARIANT_FUNCTION) {
    // A function target stays as it is for a null value or a compound code, and the call still
    // succeeds. A plain value that is not a function falls through to the ordinary assign at the
    // end.
    if (!value || code != OP_ASSIGN) return ZY_OK;
    if (value->kind() == VARIANT_FUNCTION) {
      ComRef<ZytFunction> to = scriptInterfaceOf<ZytFunction>(target);
      ComRef<ZytFunction> from = scriptInterfaceOf<ZytFunction>(value);
      if (to && from) from->forEachBranch(to.get());
      return ZY_OK;
    }
  }
  // Appending in place is tried first; when appendInPlace declines, the addition goes through the
  // binary operator below.
  if (code == OP_ADD_ASSIGN && appendInPlace(target, value)) return ZY_OK;
  if (isCompound(code)) {
    VariantRef result;
    // Each compound code lies 6 above its binary operator, so 316 becomes 310 and 321 becomes 315.
    // The result is built in a variant of its own because the target is also the left operand.
    applyBinaryOperator(code - 6, target, value, nullptr, nullptr, result.out());
    return target->assign(result.get());
  }
  return target->assign(value);
}

ZyResult setStringChar(Utils::String* string, char c, ZytVariant* index, s32* outIndex) {
  if (!index) return ZY_E_INVALIDARG;
  const s32 i = index->asInteger();
  // Reports the index as the script gave it, before normalizeIndex, so it is set even when the
  // index is then refused.
  if (outIndex) *outIndex = i;
  u32 position = 0;
  const ZyResult r = normalizeIndex(i, string->length(), &position);
  if (r < 0) return r;
  (*string)[position] = c;
  return ZY_OK;
}

ZyResult setVectorComponent(float* components, u32 count, u32 code, ZytVariant* index, s32* outIndex, float value) {
  if (!index) return ZY_E_INVALIDARG;
  const s32 i = index->asInteger();
  if (outIndex) *outIndex = i;
  u32 position = 0;
  // The count must be the true number of floats behind components: this check is all that stands
  // before the direct write into them.
  const ZyResult r = normalizeIndex(i, count, &position);
  if (r < 0) return r;
  return applyAssignmentToFloat(code, &components[position], value);
}

ZyResult indexSet(u32 code, ZytVariant* container, ZytVariant* index, ZytVariant* value, s32* outIndex,
                  s32* outCount) {
  if (!container || !index) return ZY_E_INVALIDARG;
  switch (container->kind()) {
    case VARIANT_COLLECTION: {
      ComRef<ZytVariantCollection> c;
      container->getZytCollection(c.out());
      if (!c) return ZY_E_INVALIDARG;
      if (index->kind() == VARIANT_COLLECTION) {
        forEachIndex(index, [&](ZytVariant* e) {
          u32 position = 0;
          // In a list of indexes, a null or out-of-range one is skipped and the others still take
          // the value; the call reports ZY_OK either way.
          if (!e || normalizeIndex(e->asInteger(), c->count(), &position) < 0) return;
          VariantRef element;
          c->getVariant(position, element.out());
          if (element) assignVariant(code, element.get(), value);
        });
        return ZY_OK;
      }
      VariantRef element;
      const ZyResult r = collectionElementAt(c.get(), index, outIndex, outCount, element.out());
      if (r < 0) return r;
      if (!element) return ZY_E_INVALIDARG;
      // The element itself is changed rather than replaced in the collection, so compound codes
      // find their left operand there.
      return assignVariant(code, element.get(), value);
    }
    case VARIANT_MAP: {
      ComRef<ZytVariantMap> m;
      container->getZytMap(m.out());
      if (!m) return ZY_E_INVALIDARG;
      if (code == OP_ASSIGN) {
        // The map gets a variant of its own, so a later in-place change to the source variant does
        // not replace the one stored here.
        VariantRef copy;
        copy.adopt(newVariant());
        if (!copy) return ZY_E_OUTOFMEMORY;
        copy->assign(value);
        // The map keeps a copy of the key, not the index variant itself.
        return m->putVariant(index, copy.get());
      }
      VariantRef stored;
      // A compound code needs a stored value to work on, so a missing key fails here, whereas
      // plain assignment above can add it.
      if (m->getVariant(index, stored.out()) < 0 || !stored) return ZY_E_FAIL;
      return assignVariant(code, stored.get(), value);
    }
    case VARIANT_STRING: {
      Utils::String* s = container->stringRef();
      if (!s) return ZY_E_OUTOFMEMORY;
      if (outCount) *outCount = (s32)s->length();
      // Just the first character of the value's text is used: "abc" writes 'a'. For a null value
      // or a compound code '?' is written, and a single index then reports ZY_E_INVALIDARG.
      char c = '?';
      ZyResult status = ZY_E_INVALIDARG;
      if (value && code == OP_ASSIGN) {
        c = value->toString().at(0);
        status = ZY_OK;
      }
      if (index->kind() == VARIANT_COLLECTION) {
        forEachIndex(index, [&](ZytVariant* e) { setStringChar(s, c, e, nullptr); });
        return ZY_OK;
      }
      const ZyResult r = setStringChar(s, c, index, outIndex);
      return r < 0 ? r : status;
    }
    case VARIANT_VECTOR:
    case VARIANT_QUATERNION: {
      const bool vector = container->kind() == VARIANT_VECTOR;
      // Points at x inside the container itself, so the components are changed in place and must
      // follow x without gaps.
      float* components = vector ? &container->vectorRef()->x : &container->quaternionRef()->x;
      const u32 count = vector ? 3 : 4;
      if (outCount) *outCount = (s32)count;
      // A null value counts as 0: adding it changes nothing, and dividing by it stores 0.
      const float number = value ? value->asFloat() : 0.0f;
      if (index->kind() == VARIANT_COLLECTION) {
        forEachIndex(index, [&](ZytVariant* e) { setVectorComponent(components, count, code, e, nullptr, number); });
        return ZY_OK;
      }
      return setVectorComponent(components, count, code, index, outIndex, number);
    }
    // Other kinds cannot be indexed for writing; they are left alone and the call succeeds.
    default: return ZY_OK;
  }
}

ZyResult assignPeerMember(PeerProperties* properties, MessageType* key, u32 code, ZytVariant* value) {
  if (!properties) return ZY_E_INVALIDARG;
  if (!isCompound(code)) return properties->set(key, value);
  // A compound code reads the property, changes the variant and sets it again. A property without
  // a current value has no left operand and fails.
  VariantRef current;
  if (properties->get(key, current.out()) < 0 || !current) return ZY_E_FAIL;
  assignVariant(code, current.get(), value);
  return properties->set(key, current.get());
}

// --------------------------------------------------------------- members

ZyResult memberGet(ZytVariant* receiver, u32 word, ZytScript* code, ZytVariant** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!receiver) return ZY_E_INVALIDARG;
  // This is -1 for a word of the script's own, which can still name a peer property, so it is no
  // error yet.
  const s32 member = memberIndexOf(word);
  switch (receiver->kind()) {
    case VARIANT_STRING:
      // A string answers count with its own length; other members are looked up on the peer it
      // leads to.
      if (member == MEMBER_COUNT) return answer(newIntegerVariant((s32)receiver->toString().length()), out);
      return peerPropertyRead(receiver, word, code, out);
    case VARIANT_PEER: return peerPropertyRead(receiver, word, code, out);
    case VARIANT_VECTOR: {
      // The local copy must outlive the call, which reads the components through a pointer to x.
      const Vec3f v = receiver->getVector();
      return componentsGet(&v.x, 3, member, out);
    }
    case VARIANT_QUATERNION: {
      const Quat4f q = receiver->getQuaternion();
      return componentsGet(&q.x, 4, member, out);
    }
    case VARIANT_COLLECTION: {
      ComRef<ZytVariantCollection> c;
      receiver->getZytCollection(c.out());
      if (!c) return ZY_E_FAIL;
      // count belongs to the collection itself; other members are read from the elements.
      if (word == 0x10000000u) return answer(newIntegerVariant((s32)c->count()), out);
      ComRef<ZytVariantCollection> result;
      result.adopt(newVariantCollection());
      if (!result) return ZY_E_OUTOFMEMORY;
      for (u32 i = 0; i < c->count(); ++i) {
        VariantRef e;
        c->getVariant(i, e.out());
        VariantRef read;
        // An element that is null or fails the read leaves a null in its place, so results stay in
        // step with the elements: x of a vector, a boolean and a vector gives a number, a null and
        // a number.
        if (e && memberGet(e.get(), word, code, read.out()) < 0) read.reset();
        if (result->appendVariant(read.get()) < 0) return ZY_E_OUTOFMEMORY;
      }
      return answer(newCollectionVariant(result.get()), out);
    }
    case VARIANT_MAP: return mapGet(receiver, member, out);
    case VARIANT_EVENT: return eventGet(receiver, member, out);
    case VARIANT_EXECUTION: {
      ComRef<ZytExecution> execution = scriptInterfaceOf<ZytExecution>(receiver);
      if (!execution || member != MEMBER_TERMINATED) return ZY_E_FAIL;
      return answer(newBooleanVariant(!execution->isRunning()), out);
    }
    case VARIANT_RULE: return ruleGet(receiver, member, out);
    default: return ZY_E_FAIL;
  }
}

ZyResult memberSet(ZytVariant* receiver, u32 word, ZytScript* code, u32 opCode, ZytVariant* value) {
  if (!receiver) return ZY_E_INVALIDARG;
  const s32 member = memberIndexOf(word);
  switch (receiver->kind()) {
    case VARIANT_STRING: {
      // The length of a string is read-only, and this keeps count from being set as a peer
      // property instead.
      if (member == MEMBER_COUNT) return ZY_E_FAIL;
      ComRef<MessageType> key;
      if (memberKeyOf(word, code, key.out()) < 0) return ZY_E_FAIL;
      // The temporary holder lasts until the call returns, so the bare pointer stays valid; a null
      // one is refused inside with ZY_E_INVALIDARG.
      return assignPeerMember(peerPropertiesOf(receiver).get(), key.get(), opCode, value);
    }
    case VARIANT_PEER: {
      ComRef<MessageType> key;
      if (memberKeyOf(word, code, key.out()) < 0) return ZY_E_FAIL;
      ComRef<PeerProperties> properties = peerPropertiesOf(receiver);
      if (!properties) return ZY_E_FAIL;
      return assignPeerMember(properties.get(), key.get(), opCode, value);
    }
    case VARIANT_COLLECTION: {
      ComRef<ZytVariantCollection> c;
      receiver->getZytCollection(c.out());
      if (!c || word == 0x10000000u) return ZY_E_FAIL;
      for (u32 i = 0; i < c->count(); ++i) {
        VariantRef e;
        c->getVariant(i, e.out());
        // Null elements are skipped and a failed write to one element does not stop the rest or
        // change the result. Nested collections are reached by the recursion.
        if (e) memberSet(e.get(), word, code, opCode, value);
      }
      return ZY_OK;
    }
    // Written through a reference into the receiver; a copy, as memberGet uses, would lose the
    // change.
    case VARIANT_VECTOR: return componentSet(&receiver->vectorRef()->x, 3, member, opCode, value);
    case VARIANT_QUATERNION: return componentSet(&receiver->quaternionRef()->x, 4, member, opCode, value);
    case VARIANT_RULE: return ruleSet(receiver, member, opCode, value);
    case VARIANT_OBJECT: return knowledgeWrite(receiver, word, code, value);
    // Values that name no engine object have no properties.
    default: return ZY_E_FAIL;
  }
}

}  // namespace Zy
