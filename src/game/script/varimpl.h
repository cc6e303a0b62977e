// The implementations of variants, variant collections and variant maps.
#pragma once

#include "game/entity/treemap.h"
#include "game/script/variant.h"

namespace Zy {

// Set for good once a closure's slot holds a function variant (or a
// variant a closure's slot held becomes one): before that no function
// can be held by a ring through its own closures.
extern bool g_functionCaptured;

class VariantImpl final : public Com::ComObjectExtending<Variant, VariantImpl, ZytVariant> {
public:
  VariantImpl() : m_kind(VARIANT_NONE) { m_value.cell = nullptr; }
  ~VariantImpl() override { releaseStorage(); }

  // A function variant that only its function's closures still hold is
  // freed with that function.
  u32 Release() override {
    if (m_kind != VARIANT_FUNCTION) return releaseCore();
    return releaseFunction();
  }
  // A closure's slot came to hold this variant (counted up to a limit,
  // never down: a bound on the closure slots holding it).
  void markCaptured() {
    if (m_captured != 0xFFFF) ++m_captured;
    if (m_kind == VARIANT_FUNCTION) g_functionCaptured = true;
  }
  // Whether a closure's slot ever held it.
  bool everCaptured() const { return m_captured != 0; }
  // Held by its last holder alone, and of kinds 0-3: empty and new again,
  // to serve as another value.
  void becomeSpare() {
    emptyPlain();
    m_captured = 0;
  }

  s32 kind() const override { return m_kind; }
  ZyResult convertTo(s32 kind) override;
  bool asBoolean() const override;
  s32 asInteger() const override;
  float asFloat() const override;
  Utils::String toString() const override;
  ZyResult getCollection(VariantCollection** out) const override;
  ZyResult getMap(VariantMap** out) const override;
  Object getObject() const override;
  Vec3f getVector() const override;
  Quat4f getQuaternion() const override;
  ZyResult getPeer(MessagePeer** out) const override;
  u32* booleanRef() override;
  s32* integerRef() override;
  float* floatRef() override;
  Utils::String* stringRef() override;
  Object* objectRef() override;
  Vec3f* vectorRef() override;
  Quat4f* quaternionRef() override;

  ZyResult setCollection(Com::Unknown* collection) override;
  ZyResult setMap(Com::Unknown* map) override;
  ZyResult setPeer(MessagePeer* peer) override;
  ZyResult assign(const Variant* other) override;
  Com::Unknown* getScriptObject() const override;
  ZyResult setScriptObject(Com::Unknown* object, s32 kind) override;
  ZyResult getZytCollection(ZytVariantCollection** out) const override;
  ZyResult getZytMap(ZytVariantMap** out) const override;

  // The peer reference of the value with a count for the caller: kind 10's
  // own, or for kind 4 the one registered under the text (after asking the
  // script manager to find the peer). Null otherwise.
  PeerPointerRef* peerReference() const;

  // The inline word of kinds 1-3, for the interpreter's arithmetic.
  s32 integerValue() const { return m_value.integer; }
  float floatValue() const { return m_value.real; }
  // As *integerRef() = v (and so on), without a call when the variant
  // already has the kind.
  [[gnu::always_inline]] void putInteger(s32 v) {
    if (holdsNothing()) {
      m_kind = VARIANT_INTEGER;
      m_value.integer = v;
    } else {
      *integerRef() = v;
    }
  }
  [[gnu::always_inline]] void putFloat(float v) {
    if (holdsNothing()) {
      m_kind = VARIANT_FLOAT;
      m_value.real = v;
    } else {
      *floatRef() = v;
    }
  }
  [[gnu::always_inline]] void putBoolean(bool v) {
    if (holdsNothing()) {
      m_kind = VARIANT_BOOLEAN;
      m_value.boolean = v ? 1 : 0;
    } else {
      *booleanRef() = v ? 1 : 0;
    }
  }
  // As *stringRef() = text, without making the text of a plain value that
  // is about to be overwritten.
  void putString(const Utils::String& text);
  // Release where others still hold the variant and, for a function, the
  // self-capture check is known to fail.
  void releaseShared() { releaseCore(); }
  // Kinds 0-3 keep their value inline and own nothing, so another of them
  // can be written over them directly.
  [[gnu::always_inline]] bool holdsNothing() const { return m_kind >= VARIANT_NONE && m_kind <= VARIANT_FLOAT; }
  // assign of a value of kinds 1-3 into a variant of kinds 0-3, without a
  // call; false (nothing changed) for any other pair.
  [[gnu::always_inline]] bool assignPlain(const VariantImpl* other) {
    const s32 kind = other->m_kind;
    if (!holdsNothing() || kind < VARIANT_BOOLEAN || kind > VARIANT_FLOAT) return false;
    if (other == this) return true;
    Value value;
    value.cell = nullptr;
    if (kind == VARIANT_BOOLEAN)
      value.boolean = other->m_value.boolean != 0 ? 1 : 0;
    else if (kind == VARIANT_INTEGER)
      value.integer = other->m_value.integer;
    else
      value.real = other->m_value.real;
    m_kind = kind;
    m_value = value;
    return true;
  }
  // convertTo(VARIANT_NONE) of a variant of kinds 0-3.
  [[gnu::always_inline]] void emptyPlain() {
    if (m_kind == VARIANT_NONE) return;
    m_kind = VARIANT_NONE;
    m_value.cell = nullptr;
  }
  // asBoolean without a call for booleans.
  [[gnu::always_inline]] bool truth() const { return m_kind == VARIANT_BOOLEAN ? m_value.boolean != 0 : asBoolean(); }

  // Direct views for the comparisons.
  ZytVariantCollection* heldCollection() const {
    return m_kind == VARIANT_COLLECTION ? m_value.collection : nullptr;
  }
  ZytVariantMap* heldMap() const { return m_kind == VARIANT_MAP ? m_value.map : nullptr; }
  // setCollection of a collection of this module, taking over the
  // caller's reference to it.
  void adoptCollection(ZytVariantCollection* c) {
    reset(VARIANT_COLLECTION);
    m_value.collection = c;
  }
  PeerPointerRef* heldPeerRef() const { return m_kind == VARIANT_PEER ? m_value.peer : nullptr; }
  const Utils::String* heldString() const { return m_kind == VARIANT_STRING ? m_value.string : nullptr; }

  // The script object of a function, event, execution or rule variant.
  Com::Unknown* heldScript() const {
    return m_kind >= VARIANT_EVENT && m_kind <= VARIANT_RULE ? m_value.script : nullptr;
  }

private:
  u32 releaseFunction();
  void releaseStorage();
  // Releases the old value and takes the new kind with an empty value.
  void reset(s32 kind);

  s16 m_kind;
  u16 m_captured = 0;
  // Kinds 1-3 inline; the others own what the word points to.
  union Value {
    u32 boolean;
    s32 integer;
    float real;
    Utils::String* string;
    Object* object;
    Vec3f* vector;
    Quat4f* quaternion;
    ZytVariantCollection* collection;  // counted
    ZytVariantMap* map;                // counted
    PeerPointerRef* peer;              // counted
    Com::Unknown* script;              // counted
    void* cell;
  };
  Value m_value;
};

// The text a value of kinds 0-3 prints as (its bits as a cell holds them),
// as toString gives it.
Utils::String plainText(s32 kind, u32 bits);

// Frees a function (the script object of a function variant) that nothing
// holds any more but variants its own closures captured: a function that
// calls itself through the variable holding it. True when it was freed,
// those variants with it.
bool freeSelfCapture(Com::Unknown* function);
// False when freeSelfCapture cannot free the function while one of the
// variants holding it still has the count: the function's closures have
// fewer slots than that between them.
bool mayFreeSelfCapture(const Com::Unknown* function, u32 count);

class VariantCollectionImpl
    : public Com::ComObjectExtending<VariantCollection, VariantCollectionImpl, ZytVariantCollection> {
public:
  u32 count() const override { return m_elements.count(); }
  ZyResult get(u32 index, Variant** out) const override;
  ZyResult set(u32 index, Com::Unknown* element) override;
  ZyResult append(Com::Unknown* element) override;
  ZyResult removeAt(u32 index) override;
  ZyResult getVariant(u32 index, ZytVariant** out) const override;
  ZyResult setVariant(u32 index, ZytVariant* element) override;
  ZyResult appendVariant(ZytVariant* element) override;

  // other's elements (the same variants) after these; all of them or, out
  // of memory, none.
  bool appendAll(const VariantCollectionImpl& other);

  // The element without a reference; null past the end.
  ZytVariant* at(u32 index) const { return index < m_elements.count() ? m_elements[index].get() : nullptr; }

private:
  Utils::Vector<VariantRef> m_elements;
};

// Keys in the variant order.
struct VariantKeyOrder {
  static int compare(const VariantRef& a, const VariantRef& b) { return variantCompare(a.get(), b.get()); }
};

class VariantMapImpl : public Com::ComObjectExtending<VariantMap, VariantMapImpl, ZytVariantMap> {
public:
  typedef TreeMap<VariantRef, VariantRef, VariantKeyOrder> Tree;

  u32 count() const override { return m_tree.count(); }
  ZyResult clear() override;
  ZyResult put(Com::Unknown* key, Com::Unknown* value) override;
  ZyResult get(Com::Unknown* key, Variant** out) const override;
  ZyResult remove(Com::Unknown* key) override;
  ZyResult getKeysAndValues(VariantCollection* keys, VariantCollection* values) const override;
  ZyResult getVariant(const ZytVariant* key, ZytVariant** out) const override;
  ZyResult toPairs(ZytVariantCollection* out) const override;
  ZyResult putVariant(const ZytVariant* key, ZytVariant* value) override;
  ZyResult putAll(const ZytVariantMap* other) override;
  s32 compare(const ZytVariantMap* other) const override;
  // ZY_E_LISTENER_NOT_REGISTERED (not found) when the key is absent.
  ZyResult removeVariant(const ZytVariant* key);
  // The value under the key without a reference; null when absent.
  ZytVariant* valueOf(const ZytVariant* key) const;
  // valueOf for a key of kind 2 or 4, without a variant made for it.
  ZytVariant* valueOfInteger(s32 key) const;
  ZytVariant* valueOfText(const Utils::String& key) const;

  const Tree& tree() const { return m_tree; }

private:
  Tree::Node* findKey(const ZytVariant* key) const;
  // The value under the key order finds equal to probe, the node it last
  // found read first; null when absent.
  template <class Q, class Order>
  ZytVariant* valueFound(const Q& probe, Order order) const;

  Tree m_tree;
  // The node an integer or text look-up found last: the next look-up of
  // that key reads it first. Null once a node may have gone.
  mutable const Tree::Node* m_lastFound = nullptr;
};

// The implementation behind an interface of this module (all three answer
// with the object's one view).
inline VariantImpl* implOf(const Variant* v) { return static_cast<VariantImpl*>(const_cast<Variant*>(v)); }
inline VariantCollectionImpl* implOf(const VariantCollection* c) {
  return static_cast<VariantCollectionImpl*>(const_cast<VariantCollection*>(c));
}
inline VariantMapImpl* implOf(const VariantMap* m) { return static_cast<VariantMapImpl*>(const_cast<VariantMap*>(m)); }

}  // namespace Zy
