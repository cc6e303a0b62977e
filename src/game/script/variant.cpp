// Variants (varimpl.h): kind names, the factory functions, reading a
// variant as each kind, its text, setting and converting its value.
#include "game/script/varimpl.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/apiconcept.h"
#include "game/script/repository.h"
#include "game/script/scriptkinds.h"
#include "maths/scalar.h"
#include "utils/format.h"

namespace Zy {

namespace {

// Keeps one tagged value per variant: m_kind says which member of m_value is live, and the value
// lies inline, in an owned heap object or behind a counted reference. The const readings compute a
// value of the wanted kind and leave the variant alone. The Ref accessors, convertTo, the setters
// and assign build the new value first, then call reset to release the old storage and switch the
// kind, and store the new value last. That order matters because the new value is often read from
// the old one. Collections, maps, peers and script objects are shared, while strings, objects,
// vectors and quaternions get their own allocation in each variant.
const char* const kKindWords[VARIANT_KIND_COUNT] = {
    "",           "bool",     "int",        "float",      "string", "zyobject", "vector", "quaternion",
    "collection", "map",      "object",     "event",      "function", "execution", "rule",
};

// Read as a 32-bit strtol would: out-of-range text saturates.
s32 readInteger(const Utils::String& text) {
  // The clamps below matter where long has 64 bits: "3000000000" then parses in full and is cut to
  // 2147483647. Parsing stops at the first character that does not fit, so "12.9" gives 12 and
  // text without a leading number gives 0.
  const long v = std::strtol(text.cStr(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return (s32)v;
}

// Takes the longest numeric prefix, so "1.5x" gives 1.5, and text that does not start with a
// number gives 0.
float readFloat(const Utils::String& text) { return (float)std::strtod(text.cStr(), nullptr); }

Utils::String integerText(s32 v) {
  char buffer[16];
  Utils::formatString(buffer, sizeof buffer, "%d", v);
  return Utils::String(buffer);
}

// Whole numbers print with ".0" and every digit; others as "%g". A NaN
// prints as "nan" whatever its sign: an operation on two NaNs keeps
// either one's, as the compiler orders the operands.
Utils::String floatText(float v) {
  char buffer[64];
  if (std::isnan(v)) return Utils::String("nan");
  if (std::isfinite(v) && v == std::trunc(v)) {
    // 2147483648 is the first float above the s32 range, so the upper bound is exclusive and the
    // cast stays defined. 3 prints as "3.0" and 1e10 takes the other branch as "10000000000.0".
    // Negative zero goes through the integer and prints "0.0". Infinity is not finite and falls to
    // "%g".
    if (v >= -2147483648.0f && v < 2147483648.0f)
      Utils::formatString(buffer, sizeof buffer, "%d.0", (s32)v);
    else
      Utils::formatString(buffer, sizeof buffer, "%.0f.0", (double)v);
  } else {
    Utils::formatString(buffer, sizeof buffer, "%g", (double)v);
  }
  return Utils::String(buffer);
}

// "#[ x, y, z ]" with each component as "%g", a NaN as "nan" whatever its
// sign, as a float alone prints.
Utils::String componentsText(const float* components, u32 n) {
  Utils::String text("#[ ");
  char buffer[32];
  // The components are read as consecutive floats from the first. Unlike floatText, whole numbers
  // get no ".0": 1, 2.5 and 0 print as "#[ 1, 2.5, 0 ]".
  for (u32 i = 0; i < n; ++i) {
    if (i) text += ", ";
    if (std::isnan(components[i]))
      text += "nan";
    else {
      Utils::formatString(buffer, sizeof buffer, "%g", (double)components[i]);
      text += buffer;
    }
  }
  text += " ]";
  return text;
}

Vec3f zeroVector() { return Vec3f{0.0f, 0.0f, 0.0f}; }
// w is zero as well, so this is not the identity rotation, and asBoolean reads it as false.
Quat4f zeroQuaternion() { return Quat4f{0.0f, 0.0f, 0.0f, 0.0f}; }

// Element i of a collection read as a float; missing or null gives 0.
float elementFloat(const ZytVariantCollection* c, u32 i) {
  if (!c || i >= c->count()) return 0.0f;
  ComRef<ZytVariant> e;
  c->getVariant(i, e.out());
  return e ? e->asFloat() : 0.0f;
}

ZytVariant* newFloatVariant(float v) {
  ZytVariant* e = newVariant();
  if (e) *e->floatRef() = v;
  return e;
}

}  // namespace

// ------------------------------------------------------------- creation

ZytVariant* queryVariant(Com::Unknown* object) {
  ZytVariant* v = nullptr;
  // A failing answer forces v back to null, so callers need to test only the pointer.
  if (object && object->QueryInterface(ZytVariant::IID, reinterpret_cast<void**>(&v)) < 0) v = nullptr;
  return v;
}

// Like the two functions below, this builds the object directly, and nothrow turns a failed
// allocation into null, which the caller has to test.
ZytVariant* newVariant() { return new (std::nothrow) VariantImpl; }
ZytVariantCollection* newVariantCollection() { return new (std::nothrow) VariantCollectionImpl; }
ZytVariantMap* newVariantMap() { return new (std::nothrow) VariantMapImpl; }

// Kind 0 and numbers outside the table both give the empty word, so the result is never null.
const char* variantKindWord(s32 kind) {
  return kind >= 0 && kind < VARIANT_KIND_COUNT ? kKindWords[kind] : "";
}

Zy::String variantKindName(s32 kind) { return Zy::String(variantKindWord(kind)); }

// Kind 0 doubles as "not found", so the search starts at 1. The words differ from the enum names:
// "object" gives VARIANT_PEER (10), while "zyobject" gives VARIANT_OBJECT (5).
s32 variantKindByName(const char* text) {
  if (!text) return 0;
  for (s32 k = 1; k < VARIANT_KIND_COUNT; ++k)
    if (std::strcmp(kKindWords[k], text) == 0) return k;
  return 0;
}

// -------------------------------------------------------------- storage

void VariantImpl::releaseStorage() {
  // Emptied first: a release below may reach this variant again (a
  // function whose closure holds it).
  const s32 kind = m_kind;
  // Copies only the pointer or plain value, not what it points to; from here on this local is what
  // the switch must release.
  const Value value = m_value;
  m_kind = VARIANT_NONE;
  m_value.cell = nullptr;
  switch (kind) {
    // Kinds 4 to 7 own their heap object and delete it, while kinds 8 to 14 give back one
    // reference. None, boolean, integer and float lie inline and need nothing.
    case VARIANT_STRING: delete value.string; break;
    case VARIANT_OBJECT: delete value.object; break;
    case VARIANT_VECTOR: delete value.vector; break;
    case VARIANT_QUATERNION: delete value.quaternion; break;
    case VARIANT_COLLECTION:
      if (value.collection) value.collection->Release();
      break;
    case VARIANT_MAP:
      if (value.map) value.map->Release();
      break;
    case VARIANT_PEER: releasePeerRef(value.peer); break;
    case VARIANT_EVENT:
    case VARIANT_FUNCTION:
    case VARIANT_EXECUTION:
    case VARIANT_RULE:
      if (value.script) value.script->Release();
      break;
    default: break;
  }
}

u32 VariantImpl::releaseFunction() {
  // count is tested first below because the variant may no longer exist once it is 0. With 2
  // counts and 1 captured slot, some holder must be outside the closures and the search is
  // skipped; with 1 and 1 it goes ahead. After a successful freeSelfCapture no member is touched,
  // only 0 is returned.
  const u32 count = releaseCore();
  // Still alive: perhaps only the closures of its own function hold it,
  // which needs as many closure slots as counts.
  if (count && count <= m_captured && m_kind == VARIANT_FUNCTION && m_value.script &&
      mayFreeSelfCapture(m_value.script, count) &&
      freeSelfCapture(m_value.script))
    return 0;
  return count;
}

bool g_functionCaptured = false;

// Leaves the new kind with an empty m_value, so the caller must store a matching value at once.
// Whatever is needed from the old value has to be read, or a reference to it taken, before this
// call.
void VariantImpl::reset(s32 kind) {
  releaseStorage();
  m_kind = kind;
  if (kind == VARIANT_FUNCTION && m_captured) g_functionCaptured = true;
}

// ------------------------------------------------------------- readings

bool VariantImpl::asBoolean() const {
  switch (m_kind) {
    case VARIANT_BOOLEAN: return m_value.boolean != 0;
    case VARIANT_INTEGER: return m_value.integer != 0;
    case VARIANT_FLOAT: return m_value.real != 0.0f;
    // Only emptiness counts: the strings "false" and "0" both read as true.
    case VARIANT_STRING: return !m_value.string->isEmpty();
    case VARIANT_VECTOR: {
      // Tests the raw bits, so a component of -0.0, whose sign bit is set, makes the vector true.
      // The quaternion case compares as floats and takes -0.0 for zero. A NaN counts as true in
      // both.
      u32 bits[3];
      std::memcpy(bits, m_value.vector, sizeof bits);
      return (bits[0] | bits[1] | bits[2]) != 0;
    }
    case VARIANT_QUATERNION: {
      const Quat4f& q = *m_value.quaternion;
      return q.x != 0.0f || q.y != 0.0f || q.z != 0.0f || q.w != 0.0f;
    }
    case VARIANT_COLLECTION: return m_value.collection && m_value.collection->count() > 0;
    case VARIANT_PEER: return m_value.peer && m_value.peer->get();
    // Maps, objects and script objects read as false even when they hold something.
    default: return false;
  }
}

// Cannot report failure: kinds without an integer reading give 0, so a caller who must tell that
// from a real 0 has to look at the kind first.
s32 VariantImpl::asInteger() const {
  switch (m_kind) {
    case VARIANT_BOOLEAN: return m_value.boolean != 0 ? 1 : 0;
    case VARIANT_INTEGER: return m_value.integer;
    case VARIANT_FLOAT: return saturatingCast<s32>(m_value.real);
    case VARIANT_STRING: return readInteger(*m_value.string);
    default: return 0;
  }
}

float VariantImpl::asFloat() const {
  switch (m_kind) {
    case VARIANT_BOOLEAN: return m_value.boolean != 0 ? 1.0f : 0.0f;
    // A float holds whole numbers exactly only up to 16777216, so 16777217 comes back as 16777216.
    case VARIANT_INTEGER: return (float)m_value.integer;
    case VARIANT_FLOAT: return m_value.real;
    case VARIANT_STRING: return readFloat(*m_value.string);
    default: return 0.0f;
  }
}

Vec3f VariantImpl::getVector() const {
  // A number fills all three components, so integer 2 gives (2, 2, 2), but the string "2" and a
  // boolean give the zero vector. A short collection is padded: #(1, 2) gives (1, 2, 0), and
  // elements past the third are ignored.
  switch (m_kind) {
    case VARIANT_INTEGER:
    case VARIANT_FLOAT: {
      const float f = asFloat();
      return Vec3f{f, f, f};
    }
    case VARIANT_VECTOR: return *m_value.vector;
    case VARIANT_COLLECTION: {
      const ZytVariantCollection* c = m_value.collection;
      return Vec3f{elementFloat(c, 0), elementFloat(c, 1), elementFloat(c, 2)};
    }
    default: return zeroVector();
  }
}

Quat4f VariantImpl::getQuaternion() const {
  // Follows getVector with four components. A vector is not widened; it gives all zeros.
  switch (m_kind) {
    case VARIANT_INTEGER:
    case VARIANT_FLOAT: {
      const float f = asFloat();
      return Quat4f{f, f, f, f};
    }
    case VARIANT_QUATERNION: return *m_value.quaternion;
    case VARIANT_COLLECTION: {
      const ZytVariantCollection* c = m_value.collection;
      return Quat4f{elementFloat(c, 0), elementFloat(c, 1), elementFloat(c, 2), elementFloat(c, 3)};
    }
    default: return zeroQuaternion();
  }
}

Object VariantImpl::getObject() const { return m_kind == VARIANT_OBJECT ? *m_value.object : Object(); }

ZyResult VariantImpl::getZytCollection(ZytVariantCollection** out) const {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  switch (m_kind) {
    // An empty variant answers ZY_OK with a null collection, so callers must test the pointer too,
    // as convertTo does.
    case VARIANT_NONE: return ZY_OK;
    case VARIANT_COLLECTION: shareOut(m_value.collection, out); return ZY_OK;
    case VARIANT_VECTOR:
    case VARIANT_QUATERNION: {
      ZytVariantCollection* c = newVariantCollection();
      if (!c) return ZY_E_OUTOFMEMORY;
      // Both types are walked as consecutive floats from x, which relies on their members lying in
      // the order x, y, z, w. The elements are copies, so changing the collection does not change
      // this variant.
      const float* f = m_kind == VARIANT_VECTOR ? &m_value.vector->x : &m_value.quaternion->x;
      const u32 n = m_kind == VARIANT_VECTOR ? 3 : 4;
      for (u32 i = 0; i < n; ++i) {
        ComRef<ZytVariant> e;
        e.adopt(newFloatVariant(f[i]));
        c->appendVariant(e.get());
      }
      *out = c;
      return ZY_OK;
    }
    default: {
      ZytVariantCollection* c = newVariantCollection();
      if (!c) return ZY_E_OUTOFMEMORY;
      ComRef<ZytVariant> e;
      // Any other value is wrapped as the single element of a new collection: integer 5 becomes
      // #(5). The element is a copy made by assign, so a map inside it is still the same shared
      // map.
      e.adopt(newVariant());
      if (e) e->assign(this);
      c->appendVariant(e.get());
      *out = c;
      return ZY_OK;
    }
  }
}

ZyResult VariantImpl::getCollection(VariantCollection** out) const {
  if (!out) return ZY_E_INVALIDARG;
  // A pointer to a derived pointer does not convert to a pointer to a base pointer, so the result
  // goes through a local. Its reference passes on to the caller. getMap does the same.
  ZytVariantCollection* c = nullptr;
  const ZyResult r = getZytCollection(&c);
  *out = c;
  return r;
}

ZyResult VariantImpl::getZytMap(ZytVariantMap** out) const {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // Other kinds leave a null map and still answer ZY_OK.
  if (m_kind == VARIANT_MAP) shareOut(m_value.map, out);
  return ZY_OK;
}

ZyResult VariantImpl::getMap(VariantMap** out) const {
  if (!out) return ZY_E_INVALIDARG;
  ZytVariantMap* m = nullptr;
  const ZyResult r = getZytMap(&m);
  *out = m;
  return r;
}

// The caller owns the reference in the result: getPeer releases it, while convertTo and assign
// store it. A string is taken as a peer's name and looked up; kinds other than peer and string
// give null.
PeerPointerRef* VariantImpl::peerReference() const {
  if (m_kind == VARIANT_PEER) return Utils::retainObject(m_value.peer);
  if (m_kind != VARIANT_STRING) return nullptr;
  ComRef<ZytScriptRepository> repository;
  repository.adopt(obtainScriptRepository());
  if (!repository) return nullptr;
  const char* name = m_value.string->cStr();
  if (PeerPointerRef* ref = repository->peerByName(name)) return ref;
  // The script manager may know the peer and register it meanwhile.
  ScriptPeerFinder* finder = nullptr;
  if (Com::createInstance(CLSID_ScriptManagerImpl, nullptr, ScriptPeerFinder::IID,
                          reinterpret_cast<void**>(&finder), kGameServicesModule) >= 0 &&
      finder) {
    // Only the registration that findPeer may cause is wanted, so the peer itself is released at
    // once and the repository is asked a second time below.
    Com::Unknown* found = nullptr;
    finder->findPeer(name, &found);
    if (found) found->Release();
    finder->Release();
  }
  return repository->peerByName(name);
}

ZyResult VariantImpl::getPeer(MessagePeer** out) const {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  PeerPointerRef* ref = peerReference();
  // The peer is shared out while ref is still held, since ref is what leads to it. An unknown name
  // leaves null and still answers ZY_OK.
  if (ref) shareOut(ref->get(), out);
  releasePeerRef(ref);
  return ZY_OK;
}

Com::Unknown* VariantImpl::getScriptObject() const {
  // The range test relies on the four script kinds, 11 to 14, being consecutive in VariantKind.
  if (m_kind < VARIANT_EVENT || m_kind > VARIANT_RULE) return nullptr;
  Com::Unknown* p = nullptr;
  shareOut(m_value.script, &p);
  return p;
}

// ----------------------------------------------------------------- text

Utils::String plainText(s32 kind, u32 bits) {
  // Gives the same text as toString for an inline value known only by its kind and raw 32 bits.
  // The float case reinterprets the bits rather than converting the number: 0x3F800000 prints as
  // "1.0".
  switch (kind) {
    case VARIANT_BOOLEAN: return Utils::String(bits ? "true" : "false");
    case VARIANT_INTEGER: return integerText((s32)bits);
    case VARIANT_FLOAT: {
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return floatText(f);
    }
    default: return Utils::String("none");
  }
}

Utils::String VariantImpl::toString() const {
  switch (m_kind) {
    case VARIANT_BOOLEAN: return Utils::String(m_value.boolean ? "true" : "false");
    case VARIANT_INTEGER: return integerText(m_value.integer);
    case VARIANT_FLOAT: return floatText(m_value.real);
    case VARIANT_STRING: return *m_value.string;
    case VARIANT_OBJECT:
      if (m_value.object->isValid()) {
        const Zy::String name = m_value.object->name();
        return Utils::String(name.isNull() ? "" : name.text());
      }
      return Utils::String("[invalid ZyObject]");
    case VARIANT_VECTOR: return componentsText(&m_value.vector->x, 3);
    case VARIANT_QUATERNION: return componentsText(&m_value.quaternion->x, 4);
    case VARIANT_COLLECTION: {
      const ZytVariantCollection* c = m_value.collection;
      if (!c) return Utils::String("[invalid collection]");
      Utils::String text("#(");
      // Elements are written by variantElementText, which quotes strings and calls toString for
      // nested containers, so integer 1 and string a print as #(1, "a").
      for (u32 i = 0; i < c->count(); ++i) {
        if (i) text += ", ";
        ComRef<ZytVariant> e;
        c->getVariant(i, e.out());
        text += variantElementText(e.get());
      }
      text += ")";
      return text;
    }
    case VARIANT_MAP: {
      const VariantMapImpl* m = implOf(m_value.map);
      if (!m) return Utils::String("[invalid map]");
      // The colon tells an empty map from an empty collection, which prints "#()". A filled map
      // prints as #("a" : 1, "b" : 2), in tree order.
      if (m->tree().isEmpty()) return Utils::String("#(:)");
      Utils::String text("#(");
      for (auto* node = m->tree().first(); node; node = VariantMapImpl::Tree::next(node)) {
        if (node != m->tree().first()) text += ", ";
        text += variantElementText(node->key.get());
        text += " : ";
        text += variantElementText(node->value.get());
      }
      text += ")";
      return text;
    }
    case VARIANT_PEER: {
      MessagePeer* peer = m_value.peer ? m_value.peer->get() : nullptr;
      // The reference can be held while its peer is null; such a variant prints like an empty one.
      if (!peer) return Utils::String("none");
      ComRef<ZytScriptRepository> repository;
      repository.adopt(obtainScriptRepository());
      return repository ? repository->nameOfPeer(peer) : Utils::String("");
    }
    case VARIANT_EVENT:
    case VARIANT_FUNCTION:
    case VARIANT_EXECUTION:
    case VARIANT_RULE: return scriptObjectText(m_kind, m_value.script);
    default: return Utils::String("none");
  }
}

Utils::String variantElementText(const ZytVariant* v) {
  if (!v) return Utils::String("<null>");
  switch (v->kind()) {
    // The quotes tell the string "5" from the integer 5 inside a container.
    case VARIANT_STRING: {
      Utils::String text("\"");
      text += v->toString();
      text += "\"";
      return text;
    }
    case VARIANT_PEER: {
      Utils::String text("<");
      text += v->toString();
      text += ">";
      return text;
    }
    case VARIANT_OBJECT: {
      const Object object = v->getObject();
      if (!object.isValid()) return v->toString();
      // A concept prints its own name as "Concept(name)", while any other object prints the name
      // of its concept. Outside a container, toString gives the object's own name instead.
      if (object.typeId() == Concept::typeId()) {
        const Zy::String name = Concept::cast(object).name();
        Utils::String text("Concept(");
        text += name.isNull() ? "" : name.text();
        text += ")";
        return text;
      }
      const Concept concept = Concept::of(object);
      if (!concept.isValid()) return Utils::String("[ZyObject]");
      const Zy::String name = concept.name();
      return Utils::String(name.isNull() ? "" : name.text());
    }
    default: return v->toString();
  }
}

// ---------------------------------------------------------- accessors

u32* VariantImpl::booleanRef() {
  if (m_kind != VARIANT_BOOLEAN) {
    const bool b = asBoolean();
    reset(VARIANT_BOOLEAN);
    m_value.boolean = b ? 1 : 0;
  }
  return &m_value.boolean;
}

s32* VariantImpl::integerRef() {
  if (m_kind != VARIANT_INTEGER) {
    // Read before reset, which destroys the source: a string "12" must be parsed to 12 before it
    // is deleted.
    const s32 i = asInteger();
    reset(VARIANT_INTEGER);
    m_value.integer = i;
  }
  return &m_value.integer;
}

float* VariantImpl::floatRef() {
  if (m_kind != VARIANT_FLOAT) {
    const float f = asFloat();
    reset(VARIANT_FLOAT);
    m_value.real = f;
  }
  return &m_value.real;
}

Utils::String* VariantImpl::stringRef() {
  if (m_kind != VARIANT_STRING) {
    // Built before reset, both because toString needs the old value and so that a failed
    // allocation returns null with the variant unchanged. objectRef, vectorRef and quaternionRef
    // keep the same order.
    Utils::String* s = new (std::nothrow) Utils::String(toString());
    if (!s) return nullptr;
    reset(VARIANT_STRING);
    m_value.string = s;
  }
  return m_value.string;
}

// Reports no failure: when memory runs out the old value stays. An existing string object is
// reused, so a pointer from stringRef stays good in that case.
void VariantImpl::putString(const Utils::String& text) {
  if (m_kind == VARIANT_STRING) {
    *m_value.string = text;
    return;
  }
  if (!holdsNothing()) {
    // stringRef first turns the old value into text, which is then overwritten; this path is taken
    // for its release of the old storage.
    if (Utils::String* s = stringRef()) *s = text;
    return;
  }
  Utils::String* s = new (std::nothrow) Utils::String(text);
  if (!s) return;
  // There is nothing to release here, so the kind is set without reset.
  m_kind = VARIANT_STRING;
  m_value.string = s;
}

Object* VariantImpl::objectRef() {
  if (m_kind != VARIANT_OBJECT) {
    Object* o = new (std::nothrow) Object(getObject());
    if (!o) return nullptr;
    reset(VARIANT_OBJECT);
    m_value.object = o;
  }
  return m_value.object;
}

Vec3f* VariantImpl::vectorRef() {
  if (m_kind != VARIANT_VECTOR) {
    Vec3f* v = new (std::nothrow) Vec3f(getVector());
    if (!v) return nullptr;
    reset(VARIANT_VECTOR);
    m_value.vector = v;
  }
  return m_value.vector;
}

Quat4f* VariantImpl::quaternionRef() {
  if (m_kind != VARIANT_QUATERNION) {
    Quat4f* q = new (std::nothrow) Quat4f(getQuaternion());
    if (!q) return nullptr;
    reset(VARIANT_QUATERNION);
    m_value.quaternion = q;
  }
  return m_value.quaternion;
}

// ---------------------------------------------------------- conversion

ZyResult VariantImpl::convertTo(s32 kind) {
  // Comes before the switch, so a variant already of this kind keeps its value even when that is a
  // null collection or map.
  if (kind == m_kind) return ZY_OK;
  if (kind < 0 || kind >= VARIANT_KIND_COUNT) return ZY_E_FAIL;
  switch (kind) {
    case VARIANT_NONE: releaseStorage(); return ZY_OK;
    // The three inline kinds always succeed, even without a meaningful reading: a map converted to
    // integer becomes 0 with ZY_OK.
    case VARIANT_BOOLEAN: booleanRef(); return ZY_OK;
    case VARIANT_INTEGER: integerRef(); return ZY_OK;
    case VARIANT_FLOAT: floatRef(); return ZY_OK;
    case VARIANT_STRING: return stringRef() ? ZY_OK : ZY_E_OUTOFMEMORY;
    case VARIANT_OBJECT: return objectRef() ? ZY_OK : ZY_E_OUTOFMEMORY;
    case VARIANT_VECTOR: return vectorRef() ? ZY_OK : ZY_E_OUTOFMEMORY;
    case VARIANT_QUATERNION: return quaternionRef() ? ZY_OK : ZY_E_OUTOFMEMORY;
    case VARIANT_COLLECTION: {
      // c keeps the collection alive while setCollection takes its own reference and drops the old
      // value. Vector (1, 2, 3) becomes #(1.0, 2.0, 3.0). An empty variant fails here and stays as
      // it was.
      ComRef<ZytVariantCollection> c;
      getZytCollection(c.out());
      if (!c) return ZY_E_FAIL;
      return setCollection(c.get());
    }
    case VARIANT_MAP: return ZY_E_FAIL;  // only a map variant holds a map
    case VARIANT_PEER: {
      // Looked up before reset because the name may lie in the string about to be deleted. Unlike
      // a failed collection or map conversion, failure here still loses the old value and leaves a
      // peer variant with a null reference.
      PeerPointerRef* ref = peerReference();
      reset(VARIANT_PEER);
      m_value.peer = ref;
      return ref ? ZY_OK : ZY_E_FAIL;
    }
    default: {
      // This extra reference keeps the object alive while reset drops the variant's own, so it can
      // still be asked for the new kind. On failure the variant has the new kind and a null
      // object.
      Com::Unknown* held = getScriptObject();
      reset(kind);
      m_value.script = queryScriptObject(kind, held);
      if (held) held->Release();
      return m_value.script ? ZY_OK : ZY_E_FAIL;
    }
  }
}

ZyResult VariantImpl::setCollection(Com::Unknown* collection) {
  ZytVariantCollection* c = nullptr;
  // The new reference is taken before reset, since the argument may be the very collection this
  // variant holds, perhaps as its last holder. A null or foreign object still makes a collection
  // variant, holding null. setMap works the same way.
  if (collection) collection->QueryInterface(ZytVariantCollection::IID, reinterpret_cast<void**>(&c));
  reset(VARIANT_COLLECTION);
  m_value.collection = c;
  return ZY_OK;
}

ZyResult VariantImpl::setMap(Com::Unknown* map) {
  ZytVariantMap* m = nullptr;
  if (map) map->QueryInterface(ZytVariantMap::IID, reinterpret_cast<void**>(&m));
  reset(VARIANT_MAP);
  m_value.map = m;
  return ZY_OK;
}

ZyResult VariantImpl::setPeer(MessagePeer* peer) {
  PeerPointerRef* ref = nullptr;
  if (peer) {
    ComRef<ZytScriptRepository> repository;
    repository.adopt(obtainScriptRepository());
    if (repository) ref = repository->peerRef(peer);
  }
  // A null peer, or no repository, leaves a peer variant with a null reference, which reads as
  // false and prints "none".
  reset(VARIANT_PEER);
  m_value.peer = ref;
  return ZY_OK;
}

ZyResult VariantImpl::setScriptObject(Com::Unknown* object, s32 kind) {
  if (kind < VARIANT_EVENT || kind > VARIANT_RULE) return ZY_E_INVALIDARG;
  // Taken before reset, so that setting the object already held cannot drop its last reference in
  // between.
  if (object) object->AddRef();
  reset(kind);
  m_value.script = object;
  return ZY_OK;
}

ZyResult VariantImpl::assign(const Variant* other) {
  if (other == this) return ZY_OK;
  if (!other) {
    releaseStorage();
    return ZY_OK;
  }
  // Each case finishes with other before it calls reset, because other may live inside the value
  // being replaced. If this variant holds #(5) and is assigned that element, the 5 is read first
  // and the collection, perhaps with other in it, goes afterwards.
  switch (other->kind()) {
    case VARIANT_BOOLEAN: {
      const bool b = other->asBoolean();
      reset(VARIANT_BOOLEAN);
      m_value.boolean = b ? 1 : 0;
      return ZY_OK;
    }
    case VARIANT_INTEGER: {
      const s32 i = other->asInteger();
      reset(VARIANT_INTEGER);
      m_value.integer = i;
      return ZY_OK;
    }
    case VARIANT_FLOAT: {
      const float f = other->asFloat();
      reset(VARIANT_FLOAT);
      m_value.real = f;
      return ZY_OK;
    }
    case VARIANT_STRING: {
      Utils::String* s = new (std::nothrow) Utils::String(other->toString());
      if (!s) return ZY_E_OUTOFMEMORY;
      reset(VARIANT_STRING);
      m_value.string = s;
      return ZY_OK;
    }
    case VARIANT_OBJECT: {
      Object* o = new (std::nothrow) Object(other->getObject());
      if (!o) return ZY_E_OUTOFMEMORY;
      reset(VARIANT_OBJECT);
      m_value.object = o;
      return ZY_OK;
    }
    case VARIANT_VECTOR: {
      Vec3f* v = new (std::nothrow) Vec3f(other->getVector());
      if (!v) return ZY_E_OUTOFMEMORY;
      reset(VARIANT_VECTOR);
      m_value.vector = v;
      return ZY_OK;
    }
    case VARIANT_QUATERNION: {
      Quat4f* q = new (std::nothrow) Quat4f(other->getQuaternion());
      if (!q) return ZY_E_OUTOFMEMORY;
      reset(VARIANT_QUATERNION);
      m_value.quaternion = q;
      return ZY_OK;
    }
    case VARIANT_COLLECTION: {
      ComRef<VariantCollection> c;
      // Both variants end up with the same collection, so a change made through one shows in the
      // other. Maps below behave alike.
      other->getCollection(c.out());
      return setCollection(c.get());
    }
    case VARIANT_MAP: {
      ComRef<VariantMap> m;
      other->getMap(m.out());
      return setMap(m.get());
    }
    case VARIANT_PEER: {
      // Unlike convertTo, a null reference is no failure here; it is copied as it is.
      PeerPointerRef* ref = implOf(other)->peerReference();
      reset(VARIANT_PEER);
      m_value.peer = ref;
      return ZY_OK;
    }
    case VARIANT_EVENT:
    case VARIANT_FUNCTION:
    case VARIANT_EXECUTION:
    case VARIANT_RULE: {
      const s32 kind = other->kind();
      // getScriptObject belongs to ZytVariant, not Variant, so a source with one of these kinds
      // must really be a ZytVariant.
      Com::Unknown* held = static_cast<const ZytVariant*>(other)->getScriptObject();
      reset(kind);
      m_value.script = held;  // the reference getScriptObject gave
      return ZY_OK;
    }
    default: releaseStorage(); return ZY_OK;
  }
}

}  // namespace Zy
