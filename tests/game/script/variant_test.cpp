// Variants: kinds, readings, conversions, text forms, equality and
// collections, with expected values taken from the variant tables.
#include <cmath>
#include <cstring>
#include <limits>

#include "game/script/varimpl.h"
#include "gamedev_fixture.h"

using namespace Zy;

namespace {

// The empty subclass gives these tests a suite name of their own while they run on the setup
// inherited from GamedevTest.
class VariantTest : public GamedevTest {};

// Starts each helper from an empty variant. newVariant() hands over a reference the caller owns,
// so it is adopted rather than counted a second time, which would keep the variant alive for good.
VariantRef make() {
  VariantRef v;
  v.adopt(newVariant());
  return v;
}
// Like the scalar, vector and quaternion helpers below, this never sets a kind itself: asking for
// the reference is what switches the empty variant to that kind, and the write then fills in the
// value.
VariantRef makeBool(bool b) {
  VariantRef v = make();
  *v->booleanRef() = b ? 1 : 0;
  return v;
}
VariantRef makeInt(s32 i) {
  VariantRef v = make();
  *v->integerRef() = i;
  return v;
}
VariantRef makeFloat(float f) {
  VariantRef v = make();
  *v->floatRef() = f;
  return v;
}
VariantRef makeString(const char* s) {
  VariantRef v = make();
  *v->stringRef() = s;
  return v;
}
VariantRef makeVector(float x, float y, float z) {
  VariantRef v = make();
  *v->vectorRef() = Vec3f{x, y, z};
  return v;
}
VariantRef makeQuat(float x, float y, float z, float w) {
  VariantRef v = make();
  *v->quaternionRef() = Quat4f{x, y, z, w};
  return v;
}
// Elements are raw pointers that may be null, so the caller must keep the variants behind them
// alive until the call returns. The local reference to the collection ends here, which leaves the
// returned variant to keep it alive.
VariantRef makeCollection(std::initializer_list<ZytVariant*> elements) {
  ComRef<ZytVariantCollection> c;
  c.adopt(newVariantCollection());
  for (ZytVariant* e : elements) c->appendVariant(e);
  VariantRef v = make();
  v->setCollection(c.get());
  return v;
}

// Copies the characters into a std::string before the result of toString() goes away, and makes
// EXPECT_EQ compare contents instead of pointers.
std::string text(const VariantRef& v) { return v->toString().cStr(); }

// Compares with ==, so -0 matches 0 and a NaN matches nothing. ReadingsTable compares bytes
// instead, because there the sign of zero matters.
bool sameVector(const Vec3f& a, float x, float y, float z) { return a.x == x && a.y == y && a.z == z; }
bool sameQuat(const Quat4f& a, float x, float y, float z, float w) {
  return a.x == x && a.y == y && a.z == z && a.w == w;
}

TEST_F(VariantTest, NewVariantIsEmpty) {
  VariantRef v = make();
  EXPECT_EQ(0, v->kind());
  EXPECT_EQ("none", text(v));
  EXPECT_FALSE(v->asBoolean());
  EXPECT_EQ(0, v->asInteger());
  EXPECT_EQ(0.0f, v->asFloat());
  EXPECT_TRUE(sameVector(v->getVector(), 0, 0, 0));
  EXPECT_TRUE(sameQuat(v->getQuaternion(), 0, 0, 0, 0));
  ComRef<VariantCollection> c;
  // Asking an empty variant for its collection succeeds and yields null, so a caller has to test
  // the pointer and not just the result code.
  EXPECT_EQ(ZY_OK, v->getCollection(c.out()));
  EXPECT_FALSE(c);
}

TEST_F(VariantTest, KindWords) {
  // Kind 0 has no word, so kind k sits at index k - 1: "bool" is kind 1 at index 0 and "rule" is
  // kind 14 at index 13.
  const char* const words[] = {"bool",       "int", "float",  "string", "zyobject", "vector",   "quaternion",
                               "collection", "map", "object", "event",  "function", "execution", "rule"};
  EXPECT_STREQ("", variantKindName(0).text());
  EXPECT_STREQ("", variantKindName(15).text());
  EXPECT_STREQ("", variantKindName(-1).text());
  for (s32 k = 1; k <= 14; ++k) {
    SCOPED_TRACE(k);
    EXPECT_STREQ(words[k - 1], variantKindName(k).text());
    EXPECT_EQ(k, variantKindByName(words[k - 1]));
  }
  // The lookup is case-sensitive. Unknown, empty and null names all give 0, which is also the kind
  // of an empty variant, so 0 doubles as "no such kind".
  EXPECT_EQ(5, variantKindByName("zyobject"));
  EXPECT_EQ(0, variantKindByName("Zyobject"));
  EXPECT_EQ(0, variantKindByName(""));
  EXPECT_EQ(0, variantKindByName(nullptr));
}

// Each row: a value and how it reads as the plain kinds and as vectors.
TEST_F(VariantTest, ReadingsTable) {
  struct Row {
    const char* name;
    VariantRef v;
    bool b;
    s32 i;
    float f;
    Vec3f vec;
    Quat4f quat;
  };
  const Vec3f z3 = {0, 0, 0};
  const Quat4f z4 = {0, 0, 0, 0};
  // Named variables, because makeCollection takes raw pointers and these two are used while the
  // rows are built.
  VariantRef one = makeInt(1), twoHalf = makeFloat(2.5f);
  // A number fills all components of a vector or quaternion; a bool or a string gives zeros.
  // Strings are read from their leading part, and each reading parses for itself: "-3.5e1x" is -3
  // as an integer, stopping at the point, but -35 as a float. A string is true when it has
  // characters, even "abc", which reads as 0. Collections supply components in order, with 0 for
  // null or missing elements. A vector holding -0 is true while such a quaternion is false.
  std::vector<Row> rows = {
      {"false", makeBool(false), false, 0, 0.0f, z3, z4},
      {"true", makeBool(true), true, 1, 1.0f, z3, z4},
      {"int -7", makeInt(-7), true, -7, -7.0f, {-7, -7, -7}, {-7, -7, -7, -7}},
      {"int 0", makeInt(0), false, 0, 0.0f, z3, z4},
      {"float -2.7", makeFloat(-2.7f), true, -2, -2.7f, {-2.7f, -2.7f, -2.7f}, {-2.7f, -2.7f, -2.7f, -2.7f}},
      {"float 0", makeFloat(0.0f), false, 0, 0.0f, z3, z4},
      {"string 12abc", makeString("12abc"), true, 12, 12.0f, z3, z4},
      {"string blanks", makeString("  42"), true, 42, 42.0f, z3, z4},
      {"string -3.5e1x", makeString("-3.5e1x"), true, -3, -35.0f, z3, z4},
      {"string empty", makeString(""), false, 0, 0.0f, z3, z4},
      {"string word", makeString("abc"), true, 0, 0.0f, z3, z4},
      {"vector", makeVector(1, 2, 3), true, 0, 0.0f, {1, 2, 3}, z4},
      {"vector -0", makeVector(-0.0f, 0, 0), true, 0, 0.0f, {-0.0f, 0, 0}, z4},
      {"vector 0", makeVector(0, 0, 0), false, 0, 0.0f, z3, z4},
      {"quaternion", makeQuat(1, 2, 3, 4), true, 0, 0.0f, z3, {1, 2, 3, 4}},
      {"quaternion -0", makeQuat(-0.0f, 0, 0, 0), false, 0, 0.0f, z3, {-0.0f, 0, 0, 0}},
      {"collection 2", makeCollection({one.get(), twoHalf.get()}), true, 0, 0.0f, {1, 2.5f, 0}, {1, 2.5f, 0, 0}},
      {"collection with null", makeCollection({nullptr, one.get()}), true, 0, 0.0f, {0, 1, 0}, {0, 1, 0, 0}},
      {"collection empty", makeCollection({}), false, 0, 0.0f, z3, z4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.b, r.v->asBoolean());
    EXPECT_EQ(r.i, r.v->asInteger());
    EXPECT_EQ(r.f, r.v->asFloat());
    // The byte comparison tells -0.0f from 0.0f, which the rows with negative zero depend on; ==
    // would accept either.
    const Vec3f vec = r.v->getVector();
    EXPECT_EQ(0, std::memcmp(&vec, &r.vec, sizeof vec));
    const Quat4f quat = r.v->getQuaternion();
    EXPECT_EQ(0, std::memcmp(&quat, &r.quat, sizeof quat));
  }
}

// Whole numbers out of the 32-bit range saturate instead of wrapping.
TEST_F(VariantTest, IntegerReadingsSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 3e9 lies above 2147483647 and is clamped to it, and the long digit strings clamp the same way
  // at both ends. -2147483648.0f is exactly INT32_MIN, so it is still in range. NaN has no nearest
  // integer and reads as 0.
  struct Row {
    VariantRef v;
    s32 expected;
  } rows[] = {
      {makeFloat(3e9f), INT32_MAX},           {makeFloat(-3e9f), INT32_MIN},
      {makeFloat(nan), 0},                    {makeFloat(-2147483648.0f), INT32_MIN},
      {makeString("99999999999"), INT32_MAX}, {makeString("-99999999999"), INT32_MIN},
      {makeString("2147483647"), INT32_MAX},  {makeFloat(1e38f), INT32_MAX},
  };
  for (const Row& r : rows) EXPECT_EQ(r.expected, r.v->asInteger()) << text(r.v);
}

TEST_F(VariantTest, TextForms) {
  VariantRef one = makeInt(1), twoHalf = makeFloat(2.5f), word = makeString("hi");
  ComRef<ZytVariantMap> empty, single;
  empty.adopt(newVariantMap());
  single.adopt(newVariantMap());
  VariantRef two = makeInt(2);
  single->putVariant(one.get(), two.get());
  // noCollection has the collection kind but a null pointer, which prints differently from a
  // collection with no elements. noPeer comes from converting an empty variant, and its text is
  // the same "none" as that of an empty one.
  VariantRef emptyMap = make(), singleMap = make(), noCollection = make(), noPeer = make();
  emptyMap->setMap(empty.get());
  singleMap->setMap(single.get());
  noCollection->setCollection(nullptr);
  noPeer->convertTo(VARIANT_PEER);
  // A whole float on its own gets ".0", but vector and quaternion components do not: 2.0f prints
  // "2.0", while a component of 2 prints "2". Negative zero loses its sign. Strings are bare by
  // themselves and quoted inside a collection, where a null element shows as <null>.
  struct Row {
    VariantRef v;
    const char* expected;
  } rows[] = {
      {makeBool(true), "true"},
      {makeBool(false), "false"},
      {makeInt(7), "7"},
      {makeInt(INT32_MIN), "-2147483648"},
      {makeInt(INT32_MAX), "2147483647"},
      {makeFloat(2.0f), "2.0"},
      {makeFloat(-3.0f), "-3.0"},
      {makeFloat(2.5f), "2.5"},
      {makeFloat(-0.0f), "0.0"},
      {makeFloat(0.1f), "0.1"},
      {makeFloat(1e10f), "10000000000.0"},
      {makeFloat(-2147483648.0f), "-2147483648.0"},
      {makeFloat(1.5e-7f), "1.5e-07"},
      // A NaN of either sign: which one an operation keeps is the compiler's.
      {makeFloat(std::nanf("")), "nan"},
      {makeFloat(-std::nanf("")), "nan"},
      {makeFloat(-INFINITY), "-inf"},
      {makeString("text"), "text"},
      {makeVector(1, 2, 3), "#[ 1, 2, 3 ]"},
      {makeQuat(1, 2.5f, -3, 0), "#[ 1, 2.5, -3, 0 ]"},
      {makeVector(-std::nanf(""), std::nanf(""), 1), "#[ nan, nan, 1 ]"},
      {makeQuat(0, -std::nanf(""), 2, std::nanf("")), "#[ 0, nan, 2, nan ]"},
      {makeCollection({one.get(), twoHalf.get(), nullptr}), "#(1, 2.5, <null>)"},
      {makeCollection({word.get()}), "#(\"hi\")"},
      {makeCollection({}), "#()"},
      {noCollection, "[invalid collection]"},
      {emptyMap, "#(:)"},
      {singleMap, "#(1 : 2)"},
      {noPeer, "none"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.expected, text(r.v));
  // Objects of kinds 11-14 print as invalid until the rule runtime tells
  // variants about them.
  ComRef<ScriptThing> thing;
  thing.adopt(new ScriptThing);
  const char* const invalid[] = {"[invalid event]", "[invalid function]", "[invalid execution]",
                                 "[invalid rule]"};
  // Indexing by k - VARIANT_EVENT needs the four kinds to be consecutive and in the order of the
  // array. The caller passes the kind along with the object, so one ScriptThing can stand in for
  // all four.
  for (s32 k = VARIANT_EVENT; k <= VARIANT_RULE; ++k) {
    VariantRef v = make();
    v->setScriptObject(thing.get(), k);
    EXPECT_EQ(invalid[k - VARIANT_EVENT], text(v));
  }
}

TEST_F(VariantTest, Conversions) {
  // A string cannot become a map, and this refusal leaves both kind and value as they were. The
  // peer conversion further down fails too, yet changes the kind.
  VariantRef s = makeString("abc");
  EXPECT_EQ(ZY_E_FAIL, s->convertTo(VARIANT_MAP));
  EXPECT_EQ(VARIANT_STRING, s->kind());
  EXPECT_EQ("abc", text(s));

  // A single value becomes a collection of one. The element has to be another variant carrying the
  // old kind and value, since the converted one now holds the collection itself.
  VariantRef five = makeInt(5);
  EXPECT_EQ(ZY_OK, five->convertTo(VARIANT_COLLECTION));
  ComRef<ZytVariantCollection> c;
  five->getZytCollection(c.out());
  // ASSERT rather than EXPECT, because the lines below dereference c and read element 0.
  ASSERT_TRUE(c);
  ASSERT_EQ(1u, c->count());
  VariantRef e;
  c->getVariant(0, e.out());
  EXPECT_EQ(VARIANT_INTEGER, e->kind());
  EXPECT_EQ(5, e->asInteger());

  VariantRef f = makeFloat(2.5f);
  EXPECT_EQ(ZY_OK, f->convertTo(VARIANT_STRING));
  EXPECT_EQ(VARIANT_STRING, f->kind());
  EXPECT_EQ("2.5", text(f));

  // The components become three float elements, so they print with ".0", unlike the components of
  // the vector itself.
  VariantRef vec = makeVector(1, 2, 3);
  EXPECT_EQ(ZY_OK, vec->convertTo(VARIANT_COLLECTION));
  EXPECT_EQ("#(1.0, 2.0, 3.0)", text(vec));

  // An empty variant has nothing to wrap, so it does not turn into a collection. 15 and -1 lie
  // just outside the kinds 0 to 14, and converting to the kind it already has succeeds.
  VariantRef none = make();
  EXPECT_EQ(ZY_E_FAIL, none->convertTo(VARIANT_COLLECTION));
  EXPECT_EQ(VARIANT_NONE, none->kind());
  EXPECT_EQ(ZY_E_FAIL, none->convertTo(15));
  EXPECT_EQ(ZY_E_FAIL, none->convertTo(-1));
  EXPECT_EQ(ZY_OK, none->convertTo(VARIANT_NONE));

  // A number names no peer: the kind changes all the same.
  VariantRef n = makeInt(3);
  EXPECT_EQ(ZY_E_FAIL, n->convertTo(VARIANT_PEER));
  EXPECT_EQ(VARIANT_PEER, n->kind());
  EXPECT_FALSE(n->asBoolean());

  // Each step converts the result of the one before, so values can be lost on the way. 2 spreads
  // to four 2s, a quaternion reads as a zero vector, and a zero vector is false, although the
  // number at the start would have read as true.
  VariantRef q = makeInt(2);
  EXPECT_EQ(ZY_OK, q->convertTo(VARIANT_QUATERNION));
  EXPECT_EQ("#[ 2, 2, 2, 2 ]", text(q));
  EXPECT_EQ(ZY_OK, q->convertTo(VARIANT_VECTOR));
  EXPECT_EQ("#[ 0, 0, 0 ]", text(q));
  EXPECT_EQ(ZY_OK, q->convertTo(VARIANT_BOOLEAN));
  EXPECT_EQ("false", text(q));
}

TEST_F(VariantTest, AssignCopiesValuesAndSharesObjects) {
  VariantRef s = makeString("abc"), copy = make();
  // The source is changed after the assignment, so the copy keeps "abc" only if it has its own
  // string value.
  copy->assign(s.get());
  *s->stringRef() = "changed";
  EXPECT_EQ("abc", text(copy));

  VariantRef one = makeInt(1);
  VariantRef coll = makeCollection({one.get()}), shared = make();
  // Collections are shared, not cloned: both variants return the same pointer, so a change made
  // through one shows through the other.
  shared->assign(coll.get());
  ComRef<ZytVariantCollection> a, b;
  coll->getZytCollection(a.out());
  shared->getZytCollection(b.out());
  EXPECT_EQ(a.get(), b.get());

  ComRef<ScriptThing> thing;
  thing.adopt(new ScriptThing);
  VariantRef event = make(), other = make();
  event->setScriptObject(thing.get(), VARIANT_EVENT);
  other->assign(event.get());
  ComRef<Com::Unknown> held;
  // getScriptObject() returns a reference the caller owns, so it is adopted and released along
  // with held.
  held.adopt(other->getScriptObject());
  EXPECT_EQ(static_cast<Com::Unknown*>(thing.get()), held.get());
  EXPECT_EQ(VARIANT_EVENT, other->kind());
  // setScriptObject takes kinds such as event, rule or function, but refuses the map kind.
  EXPECT_EQ(ZY_E_INVALIDARG, other->setScriptObject(thing.get(), VARIANT_MAP));

  // Assigning null empties the variant, and assigning a variant to itself is accepted.
  other->assign(nullptr);
  EXPECT_EQ(VARIANT_NONE, other->kind());
  EXPECT_EQ(ZY_OK, other->assign(other.get()));
}

// Equality reads the right operand as the left one's kind.
TEST_F(VariantTest, EqualityAcrossKinds) {
  VariantRef i2 = makeInt(2), f27 = makeFloat(2.7f), i1 = makeInt(1), s1 = makeString("1");
  VariantRef i3 = makeInt(3), f3 = makeFloat(3.0f), n1 = make(), n2 = make();
  // The order of operands matters. With 2 on the left, 2.7 is read as the integer 2 and they
  // match; with 2.7 on the left, 2 is read as 2.0 and they do not.
  EXPECT_TRUE(variantValuesEqual(i2.get(), f27.get()));
  EXPECT_FALSE(variantValuesEqual(f27.get(), i2.get()));
  EXPECT_TRUE(variantValuesEqual(i1.get(), s1.get()));
  EXPECT_TRUE(variantValuesEqual(s1.get(), i1.get()));
  // Two separate empty variants are unequal, but an empty one equals itself, and two null pointers
  // are equal.
  EXPECT_FALSE(variantValuesEqual(n1.get(), n2.get()));
  EXPECT_TRUE(variantValuesEqual(n1.get(), n1.get()));
  EXPECT_FALSE(variantValuesEqual(n1.get(), nullptr));
  EXPECT_TRUE(variantValuesEqual(nullptr, nullptr));

  // variantEquals keeps integer 3 and float 3.0 apart, and variantLess puts the integer first.
  // variantLess also holds for a variant against itself, so it acts as "less or equal" and does
  // not meet the strict ordering std::sort and std::map expect.
  EXPECT_FALSE(variantEquals(i3.get(), f3.get()));
  EXPECT_TRUE(variantLess(i3.get(), f3.get()));
  EXPECT_FALSE(variantLess(f3.get(), i3.get()));
  EXPECT_TRUE(variantLess(i3.get(), i3.get()));

  // Collections compare element by element with the same reading.
  VariantRef c1 = makeCollection({i2.get()}), c2 = makeCollection({f27.get()});
  // Within collections 2 and 2.7 match when the 2 is on the left, so the result depends on the
  // operand order here as well.
  EXPECT_TRUE(variantEquals(c1.get(), c2.get()));
  EXPECT_FALSE(variantEquals(c2.get(), c1.get()));

  VariantRef v1 = makeVector(1, 2, 3), v2 = makeVector(1, 2, 3), inf = makeVector(INFINITY, 0, 0);
  EXPECT_TRUE(variantEquals(v1.get(), v2.get()));
  VariantRef inf2 = makeVector(INFINITY, 0, 0);
  EXPECT_FALSE(variantEquals(inf.get(), inf2.get()));  // inf - inf is not zero
}

TEST_F(VariantTest, CollectionIndexing) {
  ComRef<ZytVariantCollection> c;
  c.adopt(newVariantCollection());
  VariantRef v = makeInt(9);
  // Setting past the end grows the collection: index 5 on an empty one gives a count of 6, with
  // nulls at 0 to 4.
  EXPECT_EQ(ZY_OK, c->setVariant(5, v.get()));
  ASSERT_EQ(6u, c->count());
  for (u32 i = 0; i < 5; ++i) {
    // e starts out non-null, so the check below shows that getVariant really writes null for a gap
    // instead of leaving the pointer alone.
    VariantRef e = makeInt(1);
    EXPECT_EQ(ZY_OK, c->getVariant(i, e.out()));
    EXPECT_FALSE(e);
  }
  VariantRef got;
  EXPECT_EQ(ZY_OK, c->getVariant(5, got.out()));
  // The same pointer comes back, so the collection holds the variant itself and not a copy.
  EXPECT_EQ(v.get(), got.get());

  // Past the end: refused with a null element.
  Variant* out = reinterpret_cast<Variant*>(1);
  EXPECT_EQ(ZY_E_INDEX_OUTSIDE, c->get(6, &out));
  EXPECT_EQ(nullptr, out);
  // The largest u32 index guards the bounds check against arithmetic such as index + 1, which
  // would wrap to 0 and look valid.
  EXPECT_EQ(ZY_E_INDEX_OUTSIDE, c->get(0xFFFFFFFFu, &out));
  EXPECT_EQ(ZY_E_INDEX_OUTSIDE, c->removeAt(6));

  // A component that is not a variant goes in as null.
  ComRef<ScriptThing> thing;
  thing.adopt(new ScriptThing);
  EXPECT_EQ(ZY_OK, c->append(thing.get()));
  EXPECT_EQ(7u, c->count());
  // got still refers to v from the earlier read, so a null afterwards proves the slot itself is
  // null.
  c->getVariant(6, got.out());
  EXPECT_FALSE(got);

  // Removing index 0 moves later elements down by one, so v goes from index 5 to 4.
  EXPECT_EQ(ZY_OK, c->removeAt(0));
  EXPECT_EQ(6u, c->count());
  c->getVariant(4, got.out());
  EXPECT_EQ(v.get(), got.get());
}

// The values a variant holds die with their last holder.
TEST_F(VariantTest, HeldObjectsAreReleased) {
  ComRef<ScriptThing> thing;
  thing.adopt(new ScriptThing);
  {
    VariantRef v = make();
    v->setScriptObject(thing.get(), VARIANT_RULE);
    // One reference belongs to thing and one to the variant.
    EXPECT_EQ(2u, thing->refCount());
    // Changing to another kind drops the object at once, without waiting for the variant to be
    // destroyed.
    v->convertTo(VARIANT_INTEGER);
    EXPECT_EQ(1u, thing->refCount());
    // The object is put back so that the end of this scope checks release by destruction, as the
    // line above checked release by conversion.
    v->setScriptObject(thing.get(), VARIANT_FUNCTION);
  }
  EXPECT_EQ(1u, thing->refCount());
}

TEST_F(VariantTest, FactoriesAnswerBothInterfaces) {
  const struct {
    Com::Guid clsid, iid, zytIid;
  } rows[] = {
      {CLSID_VariantImpl, Variant::IID, ZytVariant::IID},
      {CLSID_VariantCollectionImpl, VariantCollection::IID, ZytVariantCollection::IID},
      {CLSID_VariantMapImpl, VariantMap::IID, ZytVariantMap::IID},
  };
  for (const auto& r : rows) {
    Com::Unknown* a = nullptr;
    // ASSERT, because a is dereferenced next. The new instance arrives with one reference.
    ASSERT_EQ(ZY_OK, Com::createInstance(r.clsid, nullptr, r.iid, reinterpret_cast<void**>(&a), kGameServicesModule));
    void* b = nullptr;
    void* u = nullptr;
    EXPECT_EQ(ZY_OK, a->QueryInterface(r.zytIid, &b));
    EXPECT_EQ(ZY_OK, a->QueryInterface(Com::Unknown::IID, &u));
    // Both interfaces and Unknown must sit at the same address. The casts from void* to
    // Com::Unknown* below rely on it.
    EXPECT_EQ(static_cast<void*>(a), b);
    EXPECT_EQ(static_cast<void*>(a), u);
    void* none = nullptr;
    EXPECT_EQ(ZY_E_NOINTERFACE, a->QueryInterface(Message::IID, &none));
    static_cast<Com::Unknown*>(b)->Release();
    static_cast<Com::Unknown*>(u)->Release();
    // Creation and the two successful queries make three references. Two were released above, so
    // this last one must bring the count to 0.
    EXPECT_EQ(0u, a->Release());
    // A non-null outer object asks for aggregation, which these factories refuse. a serves only as
    // the output slot here.
    ComRef<ScriptThing> outer;
    outer.adopt(new ScriptThing);
    EXPECT_EQ(ZY_E_NOAGGREGATION,
              Com::createInstance(r.clsid, outer.get(), r.iid, reinterpret_cast<void**>(&a), kGameServicesModule));
  }
}

}  // namespace
