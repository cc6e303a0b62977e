// Constant values: conversions, equality, copies, text; the classifiers
// and the text of any value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kernel/kb/kbconst.h"
#include "kernel/kb/kbterm.h"

namespace {

// Typed null for the constructor's OID argument, used by the tests that put values on the stack.
// Values made with new for their record use the constructor without it.
const OID* const kNoRecord = nullptr;

// Each row carries a function instead of a finished holder, so the holder is made only when its
// row runs. The casts in the lambdas matter: a lambda returning the derived pointer would not
// convert to the type of make.
struct ConversionCase {
  const char* what;
  ZytKBConstValueBase* (*make)();
  s32 asInt;
  float asFloat;
  // The comparison is exact, so a float row must expect the widened float: (double)-2.7f is not
  // the same number as -2.7.
  double asDouble;
  const char* text;
};

TEST(KBConstValue, ConversionsAndText) {
  const ConversionCase cases[] = {
      {"int", [] { return (ZytKBConstValueBase*)new ZytKBConstValueInt(-7); }, -7, -7.0f, -7.0, "-7"},
      {"float", [] { return (ZytKBConstValueBase*)new ZytKBConstValueFloat(-2.7f); }, -2, -2.7f, (double)-2.7f,
       "-2.700000"},
      {"float half", [] { return (ZytKBConstValueBase*)new ZytKBConstValueFloat(0.5f); }, 0, 0.5f, 0.5, "0.500000"},
      {"double", [] { return (ZytKBConstValueBase*)new ZytKBConstValueDouble(3.99); }, 3, 3.99f, 3.99, "3.990000"},
      {"double 2.5", [] { return (ZytKBConstValueBase*)new ZytKBConstValueDouble(2.5); }, 2, 2.5f, 2.5, "2.500000"},
      {"text", [] { return (ZytKBConstValueBase*)new ZytKBConstValueString("12 apples"); }, 0, 0.0f, 0.0,
       "12 apples"},
      {"empty text", [] { return (ZytKBConstValueBase*)new ZytKBConstValueString(""); }, 0, 0.0f, 0.0, ""},
      {"no holder", [] { return (ZytKBConstValueBase*)nullptr; }, 0, 0.0f, 0.0, ""},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The new holder is handed to the value; the test keeps no pointer to it and does not delete
    // it.
    ZytKBConstValue value(kNoRecord, c.make());
    EXPECT_EQ(value.intValue(), c.asInt);
    EXPECT_EQ(value.floatValue(), c.asFloat);
    EXPECT_EQ(value.doubleValue(), c.asDouble);
    EXPECT_STREQ(value.text().cStr(), c.text);
  }
}

// Kinds must match before values count, so int 1 and float 1.0 differ. A null string equals an
// empty one, but a missing holder equals nothing, not even another missing holder.
TEST(KBConstValue, EqualityByKindAndValue) {
  // NaN compares unequal to itself, so this row shows that floats are compared as numbers and not
  // by their bits.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The holders are created once with the table, and each is passed to just one value in the loop
  // below.
  struct Case {
    ZytKBConstValueBase* a;
    ZytKBConstValueBase* b;
    bool equal;
  } cases[] = {
      {new ZytKBConstValueInt(1), new ZytKBConstValueInt(1), true},
      {new ZytKBConstValueInt(1), new ZytKBConstValueInt(2), false},
      {new ZytKBConstValueInt(1), new ZytKBConstValueFloat(1.0f), false},
      {new ZytKBConstValueFloat(nan), new ZytKBConstValueFloat(nan), false},
      {new ZytKBConstValueDouble(0.25), new ZytKBConstValueDouble(0.25), true},
      {new ZytKBConstValueDouble(1.0), new ZytKBConstValueFloat(1.0f), false},
      {new ZytKBConstValueString("a"), new ZytKBConstValueString("a"), true},
      {new ZytKBConstValueString("a"), new ZytKBConstValueString("b"), false},
      {new ZytKBConstValueString(""), new ZytKBConstValueString(nullptr), true},
      {nullptr, new ZytKBConstValueInt(0), false},
      {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    ZytKBConstValue a(kNoRecord, c.a), b(kNoRecord, c.b);
    EXPECT_EQ(ZytKBConstValue::equals(&a, &b), c.equal) << a.text().cStr() << " / " << b.text().cStr();
    EXPECT_FALSE(ZytKBConstValue::equals(&a, nullptr));
  }
}

TEST(KBConstValue, CopiesAreNewObjectsWithEqualHolders) {
  ZytKBConstValue d(kNoRecord, new ZytKBConstValueDouble(1.25));
  ZytKBConstValue* copy = ZytKBConstValue::copy(&d);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->holder(), nullptr);
  EXPECT_EQ(copy->holder()->kind(), KBCONST_DOUBLE);
  EXPECT_EQ(copy->doubleValue(), 1.25);
  // The copy has a record although its source was built with a null OID.
  EXPECT_FALSE(copy->record().isNull());
  // The caller owns the copy and has to delete it.
  delete copy;

  ZytKBConstValue s(kNoRecord, new ZytKBConstValueString("text"));
  copy = ZytKBConstValue::copy(&s);
  ASSERT_NE(copy, nullptr);
  // The cast is valid because s was built with a string holder and a copy keeps the kind of its
  // source.
  const auto* original = static_cast<const ZytKBConstValueString*>(s.holder());
  const auto* copied = static_cast<const ZytKBConstValueString*>(copy->holder());
  EXPECT_STREQ(copied->value.cStr(), "text");
  // Different buffer addresses show that the characters were duplicated, so the copy does not
  // share storage with the original.
  EXPECT_NE(copied->value.chars(), original->value.chars());
  EXPECT_TRUE(ZytKBConstValue::equals(&s, copy));
  delete copy;

  ZytKBConstValue empty(kNoRecord, nullptr);
  // A value without a holder yields no copy at all, so callers must expect null even for a
  // non-null argument.
  EXPECT_EQ(ZytKBConstValue::copy(&empty), nullptr);
  EXPECT_EQ(ZytKBConstValue::copy(nullptr), nullptr);
  EXPECT_EQ(ZytKBConstValue::cloneHolder(nullptr), nullptr);
  EXPECT_STREQ(ZytKBConstValueFloat().className().cStr(), "ZytKBConstValueFloat");
  EXPECT_STREQ(empty.className().cStr(), "ZytKBConstValue");
}

TEST(KBConstValue, ClassifiersAndValueText) {
  ZytKBConstValue* half = new ZytKBConstValue(new ZytKBConstValueFloat(0.5f));
  // The StorablePtr holds the heap object for the length of the test, which has no delete of its
  // own.
  StorablePtr holdHalf(half);
  ZytKBTerm* term = new ZytKBTerm("a + 1");
  StorablePtr holdTerm(term);
  ZytKBTermValue* leaf = new ZytKBTermValue((s32)3);
  StorablePtr holdLeaf(leaf);

  const ZytOIDRefBase& halfRef = half->record();
  const ZytOIDRefBase& termRef = term->record();
  const ZytOIDRefBase& leafRef = leaf->record();
  const ZytOIDRefBase& none = ZytOIDRef<>::nullRef();

  // A classifier returns the reference it was given when the kind fits and a null reference
  // otherwise. Terms, including a leaf with a single value, are kept apart from objects, and a
  // null reference fits none of the three.
  EXPECT_EQ(asObject(halfRef), halfRef);
  EXPECT_TRUE(asTerm(halfRef).isNull());
  EXPECT_TRUE(asConcept(halfRef).isNull());
  EXPECT_EQ(asTerm(termRef), termRef);
  EXPECT_EQ(asTerm(leafRef), leafRef);
  EXPECT_TRUE(asObject(termRef).isNull());
  EXPECT_TRUE(asObject(none).isNull());
  EXPECT_TRUE(asTerm(none).isNull());
  EXPECT_TRUE(asConcept(none).isNull());

  // A null reference has a visible text of its own, unlike the empty text of a value without a
  // holder.
  EXPECT_STREQ(valueText(none).cStr(), "NULL reference");
  EXPECT_STREQ(valueText(halfRef).cStr(), "0.500000");
  // The infix source "a + 1" comes back with the operator first and its operands in parentheses,
  // inside an outer pair that a lone leaf gets as well.
  EXPECT_STREQ(valueText(termRef).cStr(), "(+(a, 1))");
  EXPECT_STREQ(valueText(leafRef).cStr(), "(3)");
  EXPECT_STREQ(term->className().cStr(), "ZytKBTerm");
  // A leaf reports the same class name as a full term, so the name cannot tell them apart.
  EXPECT_STREQ(leaf->className().cStr(), "ZytKBTerm");
}

// Another kind of object among fact values has no constant text.
TEST(KBConstValue, ValueTextOfAnotherObjectIsEmpty) {
  JavaClass* other = new JavaClass();
  StorablePtr hold(other);
  // asObject accepts more than constants, so a non-null result does not prove that the object is a
  // ZytKBConstValue.
  EXPECT_EQ(asObject(other->record()), other->record());
  EXPECT_STREQ(valueText(other->record()).cStr(), "");
}

}  // namespace
