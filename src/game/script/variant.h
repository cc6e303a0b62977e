// The dynamic value of scripts and messages (Zy::Variant), its indexed
// collection (Zy::VariantCollection) and its sorted map (Zy::VariantMap).
#pragma once

#include "api/handle.h"
#include "com/com.h"
#include "game/entity/comref.h"
#include "game/entity/module.h"
#include "maths/quat.h"
#include "maths/vec.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace Zy {

class MessagePeer;
class PeerPointerRef;
class VariantCollection;
class VariantMap;
class ZytVariantCollection;
class ZytVariantMap;

// An index of 0 or one outside its container.
constexpr ZyResult ZY_E_INDEX_OUTSIDE = (ZyResult)0x80040015;

enum VariantKind : s32 {
  VARIANT_NONE = 0,
  VARIANT_BOOLEAN = 1,
  VARIANT_INTEGER = 2,
  VARIANT_FLOAT = 3,
  VARIANT_STRING = 4,
  VARIANT_OBJECT = 5,
  VARIANT_VECTOR = 6,
  VARIANT_QUATERNION = 7,
  VARIANT_COLLECTION = 8,
  VARIANT_MAP = 9,
  VARIANT_PEER = 10,
  VARIANT_EVENT = 11,
  VARIANT_FUNCTION = 12,
  VARIANT_EXECUTION = 13,
  VARIANT_RULE = 14,
  VARIANT_KIND_COUNT = 15,
};

class Variant : public Com::Unknown {
public:
  // {9849D499-A502-4A36-9C1A-FAEF9F82FCFA}
  static constexpr Com::Guid IID = {0x9849D499, 0xA502, 0x4A36, {0x9C, 0x1A, 0xFA, 0xEF, 0x9F, 0x82, 0xFC, 0xFA}};

  virtual s32 kind() const = 0;
  // In place; ZY_E_FAIL when the kind has no reading of this value.
  virtual ZyResult convertTo(s32 kind) = 0;
  virtual bool asBoolean() const = 0;
  virtual s32 asInteger() const = 0;
  virtual float asFloat() const = 0;
  virtual Utils::String toString() const = 0;
  virtual ZyResult getCollection(VariantCollection** out) const = 0;
  virtual ZyResult getMap(VariantMap** out) const = 0;
  virtual Object getObject() const = 0;
  virtual Vec3f getVector() const = 0;
  virtual Quat4f getQuaternion() const = 0;
  virtual ZyResult getPeer(MessagePeer** out) const = 0;
  // Each turns the variant into its kind (1 to 7) keeping the value as read
  // and answers where the value lies.
  virtual u32* booleanRef() = 0;
  virtual s32* integerRef() = 0;
  virtual float* floatRef() = 0;
  virtual Utils::String* stringRef() = 0;
  virtual Object* objectRef() = 0;
  virtual Vec3f* vectorRef() = 0;
  virtual Quat4f* quaternionRef() = 0;

protected:
  ~Variant() {}
};

class ZytVariant : public Variant {
public:
  // {879A4BD4-5071-4A43-91FD-22B844CC6E72}
  static constexpr Com::Guid IID = {0x879A4BD4, 0x5071, 0x4A43, {0x91, 0xFD, 0x22, 0xB8, 0x44, 0xCC, 0x6E, 0x72}};

  // Share the object (null when it is null or not a collection / map).
  virtual ZyResult setCollection(Com::Unknown* collection) = 0;
  virtual ZyResult setMap(Com::Unknown* map) = 0;
  // Refers to the peer through the script repository.
  virtual ZyResult setPeer(MessagePeer* peer) = 0;
  // Kind and value of other; shared kinds share the object.
  virtual ZyResult assign(const Variant* other) = 0;
  // The held object of kinds 11-14 with a reference, else null.
  virtual Com::Unknown* getScriptObject() const = 0;
  // kind 11-14; the object is held as given.
  virtual ZyResult setScriptObject(Com::Unknown* object, s32 kind) = 0;
  virtual ZyResult getZytCollection(ZytVariantCollection** out) const = 0;
  virtual ZyResult getZytMap(ZytVariantMap** out) const = 0;

protected:
  ~ZytVariant() {}
};

typedef ComRef<ZytVariant> VariantRef;

class VariantCollection : public Com::Unknown {
public:
  // {67628BBE-2764-4C99-B542-08A581B762C8}
  static constexpr Com::Guid IID = {0x67628BBE, 0x2764, 0x4C99, {0xB5, 0x42, 0x08, 0xA5, 0x81, 0xB7, 0x62, 0xC8}};

  virtual u32 count() const = 0;
  // The element with a reference (may be null); an index at or beyond the
  // count gives null and ZY_E_INDEX_OUTSIDE.
  virtual ZyResult get(u32 index, Variant** out) const = 0;
  // element: any component; one that is not a variant is stored as null.
  virtual ZyResult set(u32 index, Com::Unknown* element) = 0;
  virtual ZyResult append(Com::Unknown* element) = 0;
  virtual ZyResult removeAt(u32 index) = 0;

protected:
  ~VariantCollection() {}
};

class ZytVariantCollection : public VariantCollection {
public:
  // {3482B4CC-91FA-4188-ABB6-C4F6C53E9386}
  static constexpr Com::Guid IID = {0x3482B4CC, 0x91FA, 0x4188, {0xAB, 0xB6, 0xC4, 0xF6, 0xC5, 0x3E, 0x93, 0x86}};

  virtual ZyResult getVariant(u32 index, ZytVariant** out) const = 0;
  // Grows with null elements up to the index.
  virtual ZyResult setVariant(u32 index, ZytVariant* element) = 0;
  virtual ZyResult appendVariant(ZytVariant* element) = 0;

protected:
  ~ZytVariantCollection() {}
};

class VariantMap : public Com::Unknown {
public:
  // {53EF469D-BB3C-4F85-9D4C-5967F1342018}
  static constexpr Com::Guid IID = {0x53EF469D, 0xBB3C, 0x4F85, {0x9D, 0x4C, 0x59, 0x67, 0xF1, 0x34, 0x20, 0x18}};

  virtual u32 count() const = 0;
  virtual ZyResult clear() = 0;
  virtual ZyResult put(Com::Unknown* key, Com::Unknown* value) = 0;
  virtual ZyResult get(Com::Unknown* key, Variant** out) const = 0;
  virtual ZyResult remove(Com::Unknown* key) = 0;
  // Appends every key (a copy) and value (shared), in key order, to the
  // collections given.
  virtual ZyResult getKeysAndValues(VariantCollection* keys, VariantCollection* values) const = 0;

protected:
  ~VariantMap() {}
};

class ZytVariantMap : public VariantMap {
public:
  // {15A16D27-860B-4722-95EB-07A88E8A1CF5}
  static constexpr Com::Guid IID = {0x15A16D27, 0x860B, 0x4722, {0x95, 0xEB, 0x07, 0xA8, 0x8E, 0x8A, 0x1C, 0xF5}};

  virtual ZyResult getVariant(const ZytVariant* key, ZytVariant** out) const = 0;
  virtual ZyResult toPairs(ZytVariantCollection* out) const = 0;
  // The map keeps a copy of a new key (shared kinds share the object).
  virtual ZyResult putVariant(const ZytVariant* key, ZytVariant* value) = 0;
  virtual ZyResult putAll(const ZytVariantMap* other) = 0;
  // -1, 0 or 1 walking both maps in key order; a prefix compares 0.
  virtual s32 compare(const ZytVariantMap* other) const = 0;

protected:
  ~ZytVariantMap() {}
};

// Class ids of the three components (module "zuvadodid").
// {3719334D-F289-4099-91BC-B4104E4F38A6}
constexpr Com::Guid CLSID_VariantImpl = {0x3719334D, 0xF289, 0x4099, {0x91, 0xBC, 0xB4, 0x10, 0x4E, 0x4F, 0x38, 0xA6}};
// {33619920-1E12-4887-A86E-26302CEA563A}
constexpr Com::Guid CLSID_VariantCollectionImpl = {0x33619920, 0x1E12, 0x4887, {0xA8, 0x6E, 0x26, 0x30, 0x2C, 0xEA, 0x56, 0x3A}};
// {54CA28A7-8B5A-4FEE-83D4-BA7151C88EF2}
constexpr Com::Guid CLSID_VariantMapImpl = {0x54CA28A7, 0x8B5A, 0x4FEE, {0x83, 0xD4, 0xBA, 0x71, 0x51, 0xC8, 0x8E, 0xF2}};

// The variant view of any component (with a reference), or null.
ZytVariant* queryVariant(Com::Unknown* object);

// New objects through the component model; null when the class is not
// registered or out of memory.
ZytVariant* newVariant();
ZytVariantCollection* newVariantCollection();
ZytVariantMap* newVariantMap();

// Kind 0 reads as "none" everywhere.
const char* variantKindWord(s32 kind);
Zy::String variantKindName(s32 kind);
// Exact, case-sensitive; 0 when no kind has the word.
s32 variantKindByName(const char* text);

// Same kind and equal values (or the same object).
bool variantEquals(const ZytVariant* a, const ZytVariant* b);
// The left operand's kind decides; the right is read as that kind.
bool variantValuesEqual(const ZytVariant* a, const ZytVariant* b);
// The total order of map keys: -1, 0 (variantEquals) or 1. Null comes
// before every kind; kinds by number; values as the variant order says,
// NaN after every number; values that are never equal to another variant
// (kind 0, NaN) are told apart by the variant's identity.
int variantCompare(const ZytVariant* a, const ZytVariant* b);
// a sorts before b or equals it.
inline bool variantLess(const ZytVariant* a, const ZytVariant* b) { return variantCompare(a, b) <= 0; }
Utils::String variantElementText(const ZytVariant* v);

}  // namespace Zy
