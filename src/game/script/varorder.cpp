// Equality and the total order of variants.
#include <cmath>
#include <cstring>

#include "game/script/repository.h"
#include "game/script/varimpl.h"

namespace Zy {

namespace {

int sign(bool less, bool greater) { return less ? -1 : (greater ? 1 : 0); }

// NaN after every other float; equal values (and two NaNs) give 0.
int compareFloat(float a, float b) {
  // NaN makes both < and > false, which would tie it with every number and break the order, so it
  // is settled first: (1, NaN) gives -1, (NaN, 1) gives 1.
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return sign(nb && !na, na && !nb);
  return sign(a < b, a > b);
}

// The first component that differs decides: (1, 5, 0) against (1, 2, 9) gives 1 at the second, and
// the third is not read.
int compareFloats(const float* a, const float* b, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (int c = compareFloat(a[i], b[i])) return c;
  return 0;
}

// Every component of a - b is zero.
bool floatsEqual(const float* a, const float* b, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (a[i] - b[i] != 0.0f) return false;
  return true;
}

template <class T>
int compareAddress(const T* a, const T* b) {
  // Compared as integers because < on pointers to unrelated objects has no specified result. The
  // order follows where the objects happen to lie, so it can differ between runs.
  return sign((uintptr_t)a < (uintptr_t)b, (uintptr_t)a > (uintptr_t)b);
}

// The peer a variant reaches (without a reference), for kinds 4 and 10.
MessagePeer* peerOf(const ZytVariant* v) {
  ComRef<MessagePeer> peer;
  v->getPeer(peer.out());
  return peer.get();  // still held by the reference the variant keeps
}

ComRef<ZytVariantCollection> collectionOf(const ZytVariant* v) {
  ComRef<ZytVariantCollection> c;
  v->getZytCollection(c.out());
  return c;
}

ComRef<ZytVariantMap> mapOf(const ZytVariant* v) {
  ComRef<ZytVariantMap> m;
  v->getZytMap(m.out());
  return m;
}

ComRef<Com::Unknown> scriptObjectOf(const ZytVariant* v) {
  ComRef<Com::Unknown> o;
  o.adopt(v->getScriptObject());
  return o;
}

int compareCollections(const ZytVariantCollection* a, const ZytVariantCollection* b) {
  if (a == b) return 0;
  if (!a || !b) return a ? 1 : -1;
  const u32 na = a->count(), nb = b->count();
  // The shorter collection comes first whatever it holds: [9] sorts before [1, 2]. Elements are
  // read only when the counts match, so one index is valid in both.
  if (na != nb) return na < nb ? -1 : 1;
  for (u32 i = 0; i < na; ++i) {
    ComRef<ZytVariant> ea, eb;
    a->getVariant(i, ea.out());
    b->getVariant(i, eb.out());
    if (int c = variantCompare(ea.get(), eb.get())) return c;
  }
  return 0;
}

int compareMaps(const ZytVariantMap* a, const ZytVariantMap* b) {
  if (a == b) return 0;
  if (!a || !b) return a ? 1 : -1;
  // A 0 does not yet mean equal, as it is also the answer when a runs out first, so the counts
  // settle it: 2 entries against 3 that begin the same way give -1.
  const int c = a->compare(b);
  if (c != 0) return c;
  // a is b or a prefix of it.
  return a->count() < b->count() ? -1 : 0;
}

// Same kind: the values' order, 0 for the same value.
int compareValues(const ZytVariant* a, const ZytVariant* b) {
  switch (a->kind()) {
    case VARIANT_BOOLEAN: return sign(!a->asBoolean() && b->asBoolean(), a->asBoolean() && !b->asBoolean());
    case VARIANT_INTEGER: return sign(a->asInteger() < b->asInteger(), a->asInteger() > b->asInteger());
    case VARIANT_FLOAT: return compareFloat(a->asFloat(), b->asFloat());
    case VARIANT_STRING: {
      const int c = a->toString().compare(b->toString());
      return sign(c < 0, c > 0);
    }
    case VARIANT_OBJECT: {
      const Sid sa = a->getObject().sid(), sb = b->getObject().sid();
      return sign(sa < sb, sa > sb);
    }
    case VARIANT_VECTOR: {
      const Vec3f va = a->getVector(), vb = b->getVector();
      return compareFloats(&va.x, &vb.x, 3);
    }
    case VARIANT_QUATERNION: {
      const Quat4f qa = a->getQuaternion(), qb = b->getQuaternion();
      return compareFloats(&qa.x, &qb.x, 4);
    }
    // The counted references are temporaries that last until the call has returned, so the bare
    // pointers stay valid through the comparison.
    case VARIANT_COLLECTION: return compareCollections(collectionOf(a).get(), collectionOf(b).get());
    case VARIANT_MAP: return compareMaps(mapOf(a).get(), mapOf(b).get());
    case VARIANT_PEER: return compareAddress(peerOf(a), peerOf(b));
    case VARIANT_EVENT:
    case VARIANT_FUNCTION:
    case VARIANT_EXECUTION:
    case VARIANT_RULE: return compareAddress(scriptObjectOf(a).get(), scriptObjectOf(b).get());
    // Kind 0 has no value to order, so two empty variants tie here and compareOthers separates
    // them.
    default: return 0;
  }
}

}  // namespace

// Only a's kind is looked at and b is read through the matching getter, so a caller that needs
// equal kinds checks them first, as variantEquals does. Elements of collections come straight back
// here, so their kinds are not compared.
bool variantValuesEqual(const ZytVariant* a, const ZytVariant* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  switch (a->kind()) {
    case VARIANT_BOOLEAN: return a->asBoolean() == b->asBoolean();
    case VARIANT_INTEGER: return a->asInteger() == b->asInteger();
    // Two NaNs are unequal here although compareFloat ties them; compareOthers needs that
    // difference to tell them apart.
    case VARIANT_FLOAT: return a->asFloat() == b->asFloat();
    case VARIANT_STRING: return a->toString() == b->toString();
    case VARIANT_OBJECT: return a->getObject() == b->getObject();
    case VARIANT_VECTOR: {
      const Vec3f va = a->getVector(), vb = b->getVector();
      return floatsEqual(&va.x, &vb.x, 3);
    }
    case VARIANT_QUATERNION: {
      const Quat4f qa = a->getQuaternion(), qb = b->getQuaternion();
      return floatsEqual(&qa.x, &qb.x, 4);
    }
    case VARIANT_COLLECTION: {
      const ComRef<ZytVariantCollection> ca = collectionOf(a), cb = collectionOf(b);
      if (!ca || !cb || ca->count() != cb->count()) return false;
      for (u32 i = 0; i < ca->count(); ++i) {
        ComRef<ZytVariant> ea, eb;
        ca->getVariant(i, ea.out());
        cb->getVariant(i, eb.out());
        if (!variantValuesEqual(ea.get(), eb.get())) return false;
      }
      return true;
    }
    case VARIANT_MAP: {
      const ComRef<ZytVariantMap> ma = mapOf(a), mb = mapOf(b);
      // The counts must be compared too, because compare also gives 0 when ma is a prefix of mb.
      return ma && mb && ma->count() == mb->count() && ma->compare(mb.get()) == 0;
    }
    case VARIANT_PEER: return peerOf(a) == peerOf(b);
    case VARIANT_EVENT:
    case VARIANT_FUNCTION:
    case VARIANT_EXECUTION:
    case VARIANT_RULE: return scriptObjectOf(a).get() == scriptObjectOf(b).get();
    default: return false;
  }
}

bool variantEquals(const ZytVariant* a, const ZytVariant* b) {
  if (a == b) return true;
  if (!a || !b || a->kind() != b->kind()) return false;
  return variantValuesEqual(a, b);
}

namespace {

// Kinds past integers and strings, apart so that the usual keys' compare
// keeps a light frame.
[[gnu::noinline]] int compareOthers(const ZytVariant* a, const ZytVariant* b) {
  // Two separate NaN variants tie here, then fail variantValuesEqual and fall to the address
  // order, so a map keeps them as two keys.
  if (int c = compareValues(a, b)) return c;
  if (variantValuesEqual(a, b)) return 0;
  // The same value that is never equal to another variant (kind 0, NaN):
  // the variants themselves decide.
  return compareAddress(a, b);
}

}  // namespace

// Orders the keys of VariantMapImpl's tree: null first, then by kind, then by value. Differing
// kinds are never converted, so the integer 900 (kind 2) sorts before the text "1" (kind 4). Both
// arguments must be VariantImpl objects, since the casts below do not check.
int variantCompare(const ZytVariant* a, const ZytVariant* b) {
  if (a == b) return 0;
  if (!a || !b) return a ? 1 : -1;
  const VariantImpl* va = implOf(a);
  const VariantImpl* vb = implOf(b);
  const s32 ka = va->kind(), kb = vb->kind();
  if (ka != kb) return ka < kb ? -1 : 1;
  // Integers and strings, the usual map keys, are read in place; each is
  // equal exactly when it compares 0.
  if (ka == VARIANT_INTEGER) return sign(va->integerValue() < vb->integerValue(), va->integerValue() > vb->integerValue());
  if (ka == VARIANT_STRING) {
    const int c = va->heldString()->compare(*vb->heldString());
    return sign(c < 0, c > 0);
  }
  return compareOthers(a, b);
}

}  // namespace Zy
