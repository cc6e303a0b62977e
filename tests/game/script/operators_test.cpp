// Operators over variants: the edge cases of the operator rules as one
// table, integer and float results against Python and numpy, the
// comparisons, indexing failures, events, and the in-place operations.
#include <cmath>
#include <cstring>
#include <functional>

#include "game/script/operator_cases.h"
#include "game/script/ruleevent.h"
#include "rulecode.h"

using namespace rt;

namespace {

// An operand still to be made. Table rows hold these instead of variants, so an operand comes into
// being when its row runs and is not shared with another row.
typedef std::function<VariantRef()> Make;

Make I(s32 v) {
  return [v] { return integer(v); };
}
Make F(float v) {
  return [v] { return real(v); };
}
// Captures the pointer and not the characters, so the text has to outlive the returned function;
// the string literals in the table do.
Make S(const char* v) {
  return [v] { return text(v); };
}
Make B(bool v) {
  return [v] { return boolean(v); };
}
Make V(float x, float y, float z) {
  return [=] { return vector(x, y, z); };
}
Make Q(float x, float y, float z, float w) {
  return [=] { return quaternion(x, y, z, w); };
}
// The elements are made first and kept in held while they are appended, so the raw pointers passed
// to appendVariant stay valid. Order is kept: Col({I(3), I(1)}) gives #(3, 1).
Make Col(std::vector<Make> elements) {
  return [elements] {
    std::vector<VariantRef> held;
    // An empty Make yields a null element, as Null() does. Without the test, calling an empty
    // std::function would throw.
    for (const Make& m : elements) held.push_back(m ? m() : VariantRef());
    ComRef<ZytVariantCollection> c;
    c.adopt(newVariantCollection());
    for (const VariantRef& e : held) c->appendVariant(e.get());
    VariantRef v;
    v.adopt(newCollectionVariant(c.get()));
    return v;
  };
}
// A variant is present here, unlike with Null(), and the operators tell the two apart: None() + 1
// is the float 1.0, while Null() + 1 is refused with ZY_E_INVALIDARG.
Make None() {
  return [] { return var(); };
}
Make Null() {
  return [] { return VariantRef(); };
}

// Copies the bytes because reading a u32 through a float pointer would break the aliasing rules.
// The float tables give operands and results as bit patterns, which no decimal rounding can alter.
float fromBits(u32 b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
u32 bitsOf(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Runs one binary operator and hands back its result, which is empty when there is none. The
// result code is dropped unless the caller passes somewhere to put it, so a test that expects a
// failure has to ask for it.
VariantRef apply(u32 op, ZytVariant* a, ZytVariant* b, ZyResult* code = nullptr, s32* index = nullptr,
                 s32* count = nullptr) {
  VariantRef out;
  // Neither number is an index or a count that the index test expects. Had they started at 0, an
  // operator that never wrote them would still pass the case of index 0.
  s32 i = 12345, c = 12345;
  const ZyResult r = applyBinaryOperator(op, a, b, &i, &c, out.out());
  if (code) *code = r;
  if (index) *index = i;
  if (count) *count = c;
  return out;
}

class Operators : public RuntimeTest {};

// One row of the table. When code is negative the row expects a failure, and kind and text are not
// read; such rows carry 0 and nullptr there.
struct Case {
  Make left;
  u32 op;
  Make right;
  ZyResult code;
  s32 kind;
  // What str() gives for the result. A string at the top level comes without quotes, but one
  // inside a collection has them: ab1 against #(2, "aa").
  const char* text;
};

// Operand order matters in many rows, because a comparison brings the right operand to the kind of
// the left. The integer 2 equals 2.7, which is cut to 2, but 2.7 does not equal 2. In the same way
// "10" is less than 9, since the texts "10" and "9" are compared.
TEST_F(Operators, EdgeCasesOfTheRules) {
  // Integer division cuts toward zero and the remainder takes the sign of the left operand: -7 / 2
  // is -3, remainder -1. Sums and products wrap, so 65536 * 65536 is 0, but a power stops at the
  // limit: 3 ^ 40 gives 2147483647. Subtraction takes out the first match alone: "hello world" -
  // "o" is "hell world", and #(1, 2, 2, 3) - #(2, 5) is #(1, 2, 3). Positions count from 1, or
  // from the end when negative: "abc"[-1] is "c".
  const Case cases[] = {
      {I(7), OP_DIVIDE, I(2), ZY_OK, VARIANT_INTEGER, "3"},
      {I(-7), OP_DIVIDE, I(2), ZY_OK, VARIANT_INTEGER, "-3"},
      {I(-7), OP_MODULO, I(2), ZY_OK, VARIANT_INTEGER, "-1"},
      {I(7), OP_DIVIDE, I(0), ZY_E_INVALIDARG, 0, nullptr},
      {I(7), OP_MODULO, I(0), ZY_E_INVALIDARG, 0, nullptr},
      {I(7), OP_DIVIDE, F(2.0f), ZY_OK, VARIANT_FLOAT, "3.5"},
      {F(7.5f), OP_MODULO, I(2), ZY_OK, VARIANT_FLOAT, "1.5"},
      {F(7.0f), OP_DIVIDE, F(0.0f), ZY_E_INVALIDARG, 0, nullptr},
      {I(2147483647), OP_ADD, I(1), ZY_OK, VARIANT_INTEGER, "-2147483648"},
      {I(65536), OP_MULTIPLY, I(65536), ZY_OK, VARIANT_INTEGER, "0"},
      {I(2), OP_POWER, I(10), ZY_OK, VARIANT_INTEGER, "1024"},
      {I(2), OP_POWER, F(0.5f), ZY_OK, VARIANT_FLOAT, "1.41421"},
      {F(2.0f), OP_POWER, I(0), ZY_OK, VARIANT_FLOAT, "1.0"},
      {I(2), OP_POWER, I(-1), ZY_OK, VARIANT_INTEGER, "0"},
      {I(1), OP_ADD, I(2), ZY_OK, VARIANT_INTEGER, "3"},
      {I(1), OP_ADD, F(2.5f), ZY_OK, VARIANT_FLOAT, "3.5"},
      {F(2.5f), OP_ADD, I(1), ZY_OK, VARIANT_FLOAT, "3.5"},
      {B(true), OP_ADD, I(1), ZY_OK, VARIANT_FLOAT, "2.0"},
      {B(true), OP_ADD, B(true), ZY_E_FAIL, 0, nullptr},
      {S("ab"), OP_ADD, I(1), ZY_OK, VARIANT_STRING, "ab1"},
      {I(1), OP_ADD, S("ab"), ZY_OK, VARIANT_STRING, "1ab"},
      {S("x"), OP_ADD, F(2.0f), ZY_OK, VARIANT_STRING, "x2.0"},
      {V(1, 2, 3), OP_ADD, S("!"), ZY_OK, VARIANT_STRING, "#[ 1, 2, 3 ]!"},
      {S("hello world"), OP_SUBTRACT, S("o"), ZY_OK, VARIANT_STRING, "hell world"},
      {S("abc"), OP_SUBTRACT, S("x"), ZY_OK, VARIANT_STRING, "abc"},
      {S("abc"), OP_SUBTRACT, S(""), ZY_OK, VARIANT_STRING, "abc"},
      {S("ab"), OP_MULTIPLY, I(3), ZY_OK, VARIANT_STRING, "ababab"},
      {S("ab"), OP_MULTIPLY, F(2.9f), ZY_OK, VARIANT_STRING, "abab"},
      {S("ab"), OP_MULTIPLY, I(0), ZY_OK, VARIANT_STRING, ""},
      {S("ab"), OP_MULTIPLY, I(-2), ZY_OK, VARIANT_STRING, ""},
      // A repetition longer than any text, or than the heap holds, is
      // refused before it is made.
      {S("a"), OP_MULTIPLY, I(2147483647), ZY_E_OUTOFMEMORY, 0, nullptr},
      {S("abcdefgh"), OP_MULTIPLY, I(50000000), ZY_E_OUTOFMEMORY, 0, nullptr},
      {S("ab"), OP_MULTIPLY, S("3"), ZY_E_FAIL, 0, nullptr},
      {S("ab"), OP_DIVIDE, I(3), ZY_E_FAIL, 0, nullptr},
      {Col({I(1), I(2)}), OP_ADD, Col({I(3)}), ZY_OK, VARIANT_COLLECTION, "#(1, 2, 3)"},
      {Col({I(1), I(2)}), OP_ADD, I(10), ZY_OK, VARIANT_COLLECTION, "#(11, 12)"},
      {Col({I(1), S("a")}), OP_MULTIPLY, I(2), ZY_OK, VARIANT_COLLECTION, "#(2, \"aa\")"},
      {Col({I(1), Null(), S("a")}), OP_DIVIDE, I(2), ZY_OK, VARIANT_COLLECTION, "#(0, <null>, <null>)"},
      {Col({I(1), I(2), I(2), I(3)}), OP_SUBTRACT, Col({I(2), I(5)}), ZY_OK, VARIANT_COLLECTION, "#(1, 2, 3)"},
      {V(1, 2, 3), OP_MULTIPLY, V(4, 5, 6), ZY_OK, VARIANT_FLOAT, "32.0"},
      {V(1, 2, 3), OP_MULTIPLY, I(2), ZY_OK, VARIANT_VECTOR, "#[ 2, 4, 6 ]"},
      {V(1, 2, 3), OP_ADD, I(1), ZY_OK, VARIANT_VECTOR, "#[ 2, 3, 4 ]"},
      {V(1, 2, 3), OP_ADD, Col({I(1), I(1)}), ZY_OK, VARIANT_VECTOR, "#[ 2, 3, 3 ]"},
      {V(7, -7, 2), OP_MODULO, I(2), ZY_OK, VARIANT_VECTOR, "#[ 1, -1, 0 ]"},
      {V(1, 2, 3), OP_DIVIDE, V(2, 4, 8), ZY_OK, VARIANT_VECTOR, "#[ 0.5, 0.5, 0.375 ]"},
      {F(2.0f), OP_ADD, V(1, 2, 3), ZY_OK, VARIANT_FLOAT, "2.0"},
      {Q(0, 0, 0, 1), OP_MULTIPLY, Q(1, 2, 3, 4), ZY_OK, VARIANT_QUATERNION, "#[ 1, 2, 3, 4 ]"},
      {Q(1, 0, 0, 0), OP_MULTIPLY, Q(0, 1, 0, 0), ZY_OK, VARIANT_QUATERNION, "#[ 0, 0, 1, 0 ]"},
      {Q(1, 0, 0, 0), OP_DIVIDE, Q(0, 1, 0, 0), ZY_OK, VARIANT_QUATERNION, "#[ 0, 0, -1, 0 ]"},
      {Q(1, 2, 3, 4), OP_SUBTRACT, I(1), ZY_OK, VARIANT_QUATERNION, "#[ 0, 1, 2, 3 ]"},
      {Q(1, 2, 3, 4), OP_POWER, I(2), ZY_OK, VARIANT_FLOAT, "0.0"},
      {S("abc"), OP_MODULO, I(2), ZY_OK, VARIANT_FLOAT, "0.0"},
      {I(-2147483647 - 1), OP_DIVIDE, I(-1), ZY_OK, VARIANT_INTEGER, "-2147483648"},
      {I(-2147483647 - 1), OP_MODULO, I(-1), ZY_OK, VARIANT_INTEGER, "0"},
      {I(3), OP_POWER, I(40), ZY_OK, VARIANT_INTEGER, "2147483647"},
      {F(1e20f), OP_MODULO, F(3.0f), ZY_OK, VARIANT_FLOAT, "100000002004087734272.0"},
      {None(), OP_ADD, I(1), ZY_OK, VARIANT_FLOAT, "1.0"},
      {None(), OP_SUBTRACT, I(1), ZY_E_FAIL, 0, nullptr},
      {Null(), OP_ADD, I(1), ZY_E_INVALIDARG, 0, nullptr},
      {I(1), OP_MULTIPLY, Null(), ZY_E_INVALIDARG, 0, nullptr},
      {I(2), OP_EQUAL, F(2.7f), ZY_OK, VARIANT_BOOLEAN, "true"},
      {F(2.7f), OP_EQUAL, I(2), ZY_OK, VARIANT_BOOLEAN, "false"},
      {S("1"), OP_EQUAL, I(1), ZY_OK, VARIANT_BOOLEAN, "true"},
      {I(1), OP_EQUAL, S("1"), ZY_OK, VARIANT_BOOLEAN, "true"},
      {I(1), OP_NOT_EQUAL, S("2"), ZY_OK, VARIANT_BOOLEAN, "true"},
      {I(2), OP_LESS, F(2.5f), ZY_OK, VARIANT_BOOLEAN, "false"},
      {F(2.5f), OP_GREATER, I(2), ZY_OK, VARIANT_BOOLEAN, "true"},
      {B(true), OP_LESS, B(false), ZY_OK, VARIANT_BOOLEAN, "false"},
      {B(false), OP_LESS, B(true), ZY_OK, VARIANT_BOOLEAN, "false"},
      {V(1, 2, 3), OP_LESS, I(5), ZY_OK, VARIANT_BOOLEAN, "true"},
      {V(1, 2, 3), OP_GREATER, I(5), ZY_OK, VARIANT_BOOLEAN, "true"},
      {V(1, 2, 5), OP_LESS, V(1, 3, 0), ZY_OK, VARIANT_BOOLEAN, "true"},
      {V(1, 2, 5), OP_GREATER_EQUAL, V(1, 2, 5), ZY_OK, VARIANT_BOOLEAN, "true"},
      {S("10"), OP_LESS, I(9), ZY_OK, VARIANT_BOOLEAN, "true"},
      {Col({I(1), I(2)}), OP_LESS_EQUAL, Col({I(1), I(2)}), ZY_OK, VARIANT_BOOLEAN, "true"},
      {Col({I(1), I(2)}), OP_GREATER_EQUAL, Col({I(1), I(2)}), ZY_OK, VARIANT_BOOLEAN, "true"},
      {Col({I(1), I(2)}), OP_LESS, Col({I(1), I(2), I(0)}), ZY_OK, VARIANT_BOOLEAN, "true"},
      {Col({I(1), I(3)}), OP_GREATER, Col({I(1), I(2), I(9)}), ZY_OK, VARIANT_BOOLEAN, "true"},
      {S("abc"), OP_GREATER_EQUAL, S("abc"), ZY_OK, VARIANT_BOOLEAN, "true"},
      {S("abc"), OP_LESS, S("abc"), ZY_OK, VARIANT_BOOLEAN, "false"},
      {S("abd"), OP_GREATER, S("abc"), ZY_OK, VARIANT_BOOLEAN, "true"},
      {S("abc"), OP_INDEX, I(1), ZY_OK, VARIANT_STRING, "a"},
      {S("abc"), OP_INDEX, I(-1), ZY_OK, VARIANT_STRING, "c"},
      {S("abc"), OP_INDEX, Col({I(3), I(1), I(9), Null()}), ZY_OK, VARIANT_STRING, "ca??"},
      {Col({I(10), I(20), I(30)}), OP_INDEX, Col({I(3), I(1)}), ZY_OK, VARIANT_COLLECTION, "#(30, 10)"},
      {V(1, 2, 3), OP_INDEX, I(2), ZY_OK, VARIANT_FLOAT, "2.0"},
      {V(1, 2, 3), OP_INDEX, Col({I(3), I(7)}), ZY_OK, VARIANT_COLLECTION, "#(3.0, <null>)"},
      {Q(1, 2, 3, 4), OP_INDEX, I(-1), ZY_OK, VARIANT_FLOAT, "4.0"},
      {I(5), OP_INDEX, I(1), ZY_E_FAIL, 0, nullptr},
      {S("abc"), OP_INDEX, Null(), ZY_E_INDEX_MISSING, 0, nullptr},
      {Null(), OP_INDEX, I(1), ZY_E_INVALIDARG, 0, nullptr},
      {I(1), 999, I(1), ZY_E_FAIL, 0, nullptr},
  };
  // The messages give the position in the table counted from 0, so a row inserted in the middle
  // renumbers those after it.
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    // Made anew for this row, so an operator that writes to its operands cannot disturb a later
    // one. The two references keep the operands alive while raw pointers to them are in use.
    VariantRef a = c.left(), b = c.right();
    ZyResult code = 0;
    VariantRef out = apply(c.op, a.get(), b.get(), &code);
    EXPECT_EQ(code, c.code) << "case " << i;
    // A failure must leave the result empty as well as return the right code. The row ends here
    // because there is no variant to read below and its expected text is null.
    if (c.code < 0) {
      EXPECT_FALSE(out) << "case " << i << ": a failure hands out no result";
      continue;
    }
    // Stops the whole test and not just the row, since the next lines go through the pointer. The
    // code check above has already reported which failure came back.
    ASSERT_TRUE(out) << "case " << i;
    // The text alone would not tell the string "3" from the integer 3.
    EXPECT_EQ(out->kind(), c.kind) << "case " << i;
    EXPECT_EQ(str(out.get()), c.text) << "case " << i;
  }
}

// The quotient and remainder columns must hold results cut toward zero. Python's own // and %
// round down instead: -7 // 2 is -4 and -7 % 2 is 1, where the operators give -3 and -1.
TEST_F(Operators, IntegerResultsMatchPythonWithWrapAround) {
  const struct {
    u32 op;
    // A pointer to member names the column of IntCase that holds the answer for this operator, so
    // one loop serves the five of them. A further operator needs a row here and a column there.
    int IntCase::*expected;
  } ops[] = {{OP_ADD, &IntCase::sum}, {OP_SUBTRACT, &IntCase::difference}, {OP_MULTIPLY, &IntCase::product},
             {OP_DIVIDE, &IntCase::quotient}, {OP_MODULO, &IntCase::remainder}};
  for (const IntCase& c : kIntCases) {
    // The same two variants go through the five operators and the negation, so an operator that
    // changed an operand would spoil the results after it.
    VariantRef a = integer(c.a), b = integer(c.b);
    for (const auto& o : ops) {
      ZyResult code = 0;
      VariantRef out = apply(o.op, a.get(), b.get(), &code);
      const bool division = o.op == OP_DIVIDE || o.op == OP_MODULO;
      // A pair not marked divisible must be refused by both division operators, and its quotient
      // and remainder columns are not read. Its sum, difference and product are still checked.
      if (division && !c.divisible) {
        EXPECT_EQ(code, ZY_E_INVALIDARG) << c.a << " " << operatorName(o.op) << " " << c.b;
        continue;
      }
      ASSERT_TRUE(out) << c.a << " " << operatorName(o.op) << " " << c.b;
      EXPECT_EQ(out->kind(), VARIANT_INTEGER);
      EXPECT_EQ(out->asInteger(), c.*o.expected) << c.a << " " << operatorName(o.op) << " " << c.b;
    }
    // The negation wraps too.
    VariantRef negated;
    ASSERT_EQ(applyUnaryOperator(OP_NEGATE, a.get(), negated.out()), ZY_OK);
    // The expected value is worked out in unsigned arithmetic, where wrapping is defined; negating
    // the lowest s32 directly would overflow. For -2147483648 it gives -2147483648 again.
    EXPECT_EQ(negated->asInteger(), (s32)(0u - (u32)c.a));
  }
}

// Results are compared bit for bit, which is stricter than ==: 0.0 and -0.0 count as different,
// and a NaN can match. A pair with a zero divisor does not belong in kFloatCases, because division
// by 0.0 is refused and a result is required here.
TEST_F(Operators, FloatResultsMatchNumpyFloat32) {
  const struct {
    u32 op;
    unsigned FloatCase::*expected;
  } ops[] = {{OP_ADD, &FloatCase::sum},         {OP_SUBTRACT, &FloatCase::difference},
             {OP_MULTIPLY, &FloatCase::product}, {OP_DIVIDE, &FloatCase::quotient},
             {OP_MODULO, &FloatCase::remainder}};
  for (const FloatCase& c : kFloatCases) {
    VariantRef a = real(fromBits(c.a)), b = real(fromBits(c.b));
    for (const auto& o : ops) {
      VariantRef out = apply(o.op, a.get(), b.get());
      ASSERT_TRUE(out);
      EXPECT_EQ(out->kind(), VARIANT_FLOAT);
      EXPECT_EQ(bitsOf(out->asFloat()), c.*o.expected)
          << fromBits(c.a) << " " << operatorName(o.op) << " " << fromBits(c.b) << " = " << out->asFloat();
    }
  }
  // An integer with a float gives a float. The sum is tried in both orders against one column, the
  // other operators with the integer on the left.
  for (const MixedCase& c : kMixedCases) {
    VariantRef i = integer(c.i), f = real(fromBits(c.f));
    EXPECT_EQ(bitsOf(apply(OP_ADD, i.get(), f.get())->asFloat()), c.sum);
    EXPECT_EQ(bitsOf(apply(OP_ADD, f.get(), i.get())->asFloat()), c.sum);
    EXPECT_EQ(bitsOf(apply(OP_SUBTRACT, i.get(), f.get())->asFloat()), c.difference);
    EXPECT_EQ(bitsOf(apply(OP_MULTIPLY, i.get(), f.get())->asFloat()), c.product);
    EXPECT_EQ(bitsOf(apply(OP_DIVIDE, i.get(), f.get())->asFloat()), c.quotient);
  }
  // "^" within one unit in the last place of numpy's float32 power.
  for (const PowerCase& c : kPowerCases) {
    VariantRef a = real(fromBits(c.a)), b = real(fromBits(c.b));
    VariantRef out = apply(OP_POWER, a.get(), b.get());
    ASSERT_TRUE(out);
    // Neighbouring floats of one sign have neighbouring bit patterns, so the difference counts
    // steps: 1.0 is 0x3F800000 and the next float 0x3F800001, one apart. It is taken in 64 bits
    // because a u32 difference would wrap when the result is the smaller. Across a change of sign
    // the count means nothing.
    const s64 ulps = (s64)bitsOf(out->asFloat()) - (s64)c.power;
    EXPECT_LE(ulps < 0 ? -ulps : ulps, 1) << fromBits(c.a) << " ^ " << fromBits(c.b);
  }
}

// With three elements the valid positions are 1 to 3 and -1 to -3. The cases sit just outside: 0,
// 4 and -4.
TEST_F(Operators, IndexFailuresGiveTheirIndexAndCount) {
  VariantRef abc = text("abc");
  // The element temporaries end with this statement, so the pointers in the list are good for the
  // call alone; the collection has to keep its elements alive itself.
  VariantRef three = collection({integer(10).get(), integer(20).get(), integer(30).get()});
  VariantRef v = vector(1, 2, 3);
  const struct {
    // Borrowed from abc, three and v above, which must outlive the table.
    ZytVariant* container;
    s32 index;
    s32 count;
  } cases[] = {{abc.get(), 0, 3}, {abc.get(), 4, 3}, {abc.get(), -4, 3}, {three.get(), 0, 3},
               {three.get(), 4, 3}, {three.get(), -4, 3}, {v.get(), 4, 3}, {v.get(), -4, 3}};
  for (const auto& c : cases) {
    ZyResult code = 0;
    s32 index = 0, count = 0;
    VariantRef out = apply(OP_INDEX, c.container, integer(c.index).get(), &code, &index, &count);
    EXPECT_EQ(code, ZY_E_INDEX_OUTSIDE) << str(c.container) << "[" << c.index << "]";
    // The index comes back as it was asked for, sign included: -4 is reported as -4 and not as a
    // position counted from the front.
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(count, c.count);
  }
  // Indexing a collection gives the element itself.
  ComRef<ZytVariantCollection> c;
  three->getZytCollection(c.out());
  VariantRef second;
  // getVariant counts from 0 and the index operator from 1, so both reach the element 20.
  // Comparing pointers shows that no copy was made.
  c->getVariant(1, second.out());
  EXPECT_EQ(apply(OP_INDEX, three.get(), integer(2).get()).get(), second.get());

  // A map indexed by a key it does not hold.
  VariantRef m = emptyMap();
  ZyResult code = 0;
  apply(OP_INDEX, m.get(), integer(1).get(), &code);
  // A missing key has a code of its own, not the ZY_E_INDEX_OUTSIDE of a position out of range.
  EXPECT_EQ(code, ZY_E_LISTENER_NOT_REGISTERED);

  // Collection variants that hold no collection.
  VariantRef hollow = var();
  hollow->convertTo(VARIANT_NONE);
  ZytVariant* raw = hollow.get();
  static_cast<ZytVariant*>(raw)->setCollection(nullptr);
  apply(OP_INDEX, hollow.get(), integer(1).get(), &code);
  EXPECT_EQ(code, ZY_E_INVALIDARG) << "no collection to index";
  // The same variant on the right is a missing index, not a bad container, so the code differs
  // from the one above.
  apply(OP_INDEX, three.get(), hollow.get(), &code);
  EXPECT_EQ(code, ZY_E_INDEX_MISSING);
  // For a text or a vector, an index list without a collection picks nothing: the answers read as
  // an empty text and an empty collection.
  EXPECT_EQ(str(apply(OP_INDEX, abc.get(), hollow.get()).get()), "");
  EXPECT_EQ(str(apply(OP_INDEX, v.get(), hollow.get()).get()), "#()");
}

// Whether a result shares its parts with the operands is checked by pointer, since a copy would
// print the same text.
TEST_F(Operators, OperandsStayAsTheyWere) {
  // A quaternion sum or difference reads an integer right operand as
  // (n, n, n, n) and leaves it an integer.
  VariantRef p = quaternion(1, 2, 3, 4), n = integer(2);
  EXPECT_EQ(str(apply(OP_ADD, p.get(), n.get()).get()), "#[ 3, 4, 5, 6 ]");
  EXPECT_EQ(str(apply(OP_SUBTRACT, p.get(), n.get()).get()), "#[ -1, 0, 1, 2 ]");
  EXPECT_EQ(n->kind(), VARIANT_INTEGER);

  VariantRef m = emptyMap();
  ComRef<ZytVariantMap> inner;
  // inner is the map that m itself holds, so what is put through it shows in m.
  m->getZytMap(inner.out());
  inner->putVariant(integer(1).get(), text("a").get());
  inner->putVariant(integer(2).get(), text("b").get());

  // Maps added: the right value wins, keys and values shared.
  VariantRef other = emptyMap();
  ComRef<ZytVariantMap> otherInner;
  other->getZytMap(otherInner.out());
  VariantRef c = text("c");
  otherInner->putVariant(integer(2).get(), c.get());
  otherInner->putVariant(integer(3).get(), text("d").get());
  VariantRef sum = apply(OP_ADD, m.get(), other.get());
  // Keys match by value: the 2 in other is a different variant from the 2 in m, yet the sum has
  // one entry for it.
  EXPECT_EQ(str(sum.get()), "#(1 : \"a\", 2 : \"c\", 3 : \"d\")");
  ComRef<ZytVariantMap> sumInner;
  sum->getZytMap(sumInner.out());
  VariantRef shared;
  sumInner->getVariant(integer(2).get(), shared.out());
  EXPECT_EQ(shared.get(), c.get());

  // A concatenation holds the operands' own elements.
  VariantRef one = integer(1);
  VariantRef left = collection({one.get()});
  // The right collection is a temporary that ends with this statement, so the result has to hold
  // its elements by itself.
  VariantRef joined = apply(OP_ADD, left.get(), collection({integer(2).get()}).get());
  ComRef<ZytVariantCollection> jc;
  joined->getZytCollection(jc.out());
  VariantRef first;
  jc->getVariant(0, first.out());
  EXPECT_EQ(first.get(), one.get());

  // Comparisons of collection variants without a collection: such a
  // variant sorts before one that holds a collection.
  VariantRef hollow = var();
  hollow->setCollection(nullptr);
  VariantRef hollow2 = var();
  hollow2->setCollection(nullptr);
  EXPECT_TRUE(variantLessOrEqual(hollow.get(), left.get()));
  EXPECT_FALSE(variantGreaterOrEqual(hollow.get(), left.get()));
  EXPECT_FALSE(variantLessOrEqual(left.get(), hollow.get()));
  EXPECT_TRUE(variantGreaterOrEqual(left.get(), hollow.get()));
  // Two variants without a collection rank as equal, so both comparisons hold.
  EXPECT_TRUE(variantLessOrEqual(hollow.get(), hollow2.get()));
  EXPECT_TRUE(variantGreaterOrEqual(hollow.get(), hollow2.get()));
}

// A map minus a key takes the key out of the operand's own map; the answer
// is a new variant sharing that map. A missing key is no error.
TEST_F(Operators, MapMinusAKeyTakesItFromTheOperandsOwnMap) {
  VariantRef m = emptyMap();
  ComRef<ZytVariantMap> inner;
  m->getZytMap(inner.out());
  inner->putVariant(integer(1).get(), text("a").get());
  inner->putVariant(integer(2).get(), text("b").get());
  inner->putVariant(integer(3).get(), text("c").get());
  VariantRef less = apply(OP_SUBTRACT, m.get(), integer(3).get());
  ASSERT_TRUE(less);
  EXPECT_NE(less.get(), m.get());
  EXPECT_EQ(str(less.get()), "#(1 : \"a\", 2 : \"b\")");
  // The operand has lost key 3 too, because both variants hold one map; the pointer comparison
  // below confirms it.
  EXPECT_EQ(str(m.get()), "#(1 : \"a\", 2 : \"b\")");
  ComRef<ZytVariantMap> lessInner;
  less->getZytMap(lessInner.out());
  EXPECT_EQ(lessInner.get(), inner.get());
  // Starts as a failure, so ZY_OK below can come only from the call.
  ZyResult missing = ZY_E_FAIL;
  EXPECT_EQ(str(apply(OP_SUBTRACT, m.get(), integer(7).get(), &missing).get()), "#(1 : \"a\", 2 : \"b\")");
  EXPECT_EQ(missing, ZY_OK);
}

TEST_F(Operators, UnaryOperators) {
  // Reused from call to call. Where the code of a call goes unchecked, the expected text differs
  // from the one before, so a result left over from the previous call would show.
  VariantRef out;
  // NOT works element by element on truth values: true and the non-empty text "x" become false, 0
  // becomes true.
  EXPECT_EQ(applyUnaryOperator(OP_NOT, collection({boolean(true).get(), integer(0).get(), text("x").get()}).get(),
                               out.out()),
            ZY_OK);
  EXPECT_EQ(str(out.get()), "#(false, true, false)");
  // Four elements go in and three come out. The null in second place stays because a value follows
  // it, while the last one is dropped.
  applyUnaryOperator(OP_NOT, collection({integer(1).get(), nullptr, integer(0).get(), nullptr}).get(), out.out());
  EXPECT_EQ(str(out.get()), "#(false, <null>, true)") << "trailing nulls are not carried over";
  applyUnaryOperator(OP_NEGATE, collection({integer(1).get(), real(2.5f).get()}).get(), out.out());
  EXPECT_EQ(str(out.get()), "#(-1, -2.5)");
  // The four components change sign, w included; a conjugate would have kept w at -4.
  applyUnaryOperator(OP_NEGATE, quaternion(1, -2, 3, -4).get(), out.out());
  EXPECT_EQ(str(out.get()), "#[ -1, 2, -3, 4 ]");
  EXPECT_EQ(applyUnaryOperator(OP_NEGATE, text("x").get(), out.out()), ZY_E_FAIL);
  EXPECT_EQ(applyUnaryOperator(OP_NEGATE, nullptr, out.out()), ZY_E_INVALIDARG);
  EXPECT_EQ(applyUnaryOperator(OP_NOT, nullptr, out.out()), ZY_E_INVALIDARG);
  VariantRef x = text("x");
  EXPECT_EQ(applyUnaryOperator(OP_PLUS, x.get(), out.out()), ZY_OK);
  EXPECT_EQ(out.get(), x.get()) << "unary plus answers its operand";
  EXPECT_EQ(applyUnaryOperator(OP_PLUS, nullptr, out.out()), ZY_OK);
  // out held x until this call. A null operand is no error for unary plus, and the answer is
  // empty.
  EXPECT_FALSE(out);
  EXPECT_EQ(applyUnaryOperator(OP_TERMINATED, integer(1).get(), out.out()), ZY_E_FAIL);
  // An unknown code is an invalid argument here, whereas the binary operators answer 999 with
  // ZY_E_FAIL.
  EXPECT_EQ(applyUnaryOperator(999, integer(1).get(), out.out()), ZY_E_INVALIDARG);
}

TEST_F(Operators, EventsCombineAndPatternsNeedAMessageEvent) {
  // Makes a new event at each call, so e1 and e2 are distinct operands.
  auto messageEvent = [] {
    ComRef<ZytMessageEvent> e;
    e.adopt(createRuntimeObject<ZytMessageEvent>(CLSID_MessageEventImpl));
    VariantRef v;
    v.adopt(newScriptObjectVariant(e.get(), VARIANT_EVENT));
    return v;
  };
  VariantRef e1 = messageEvent(), e2 = messageEvent();
  VariantRef both = apply(OP_AND, e1.get(), e2.get());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->kind(), VARIANT_EVENT);
  ComRef<Com::Unknown> held;
  held.adopt(both->getScriptObject());
  ComRef<ZytEventOperator> op;
  op.adopt(queryRuntime<ZytEventOperator>(held.get()));
  ASSERT_TRUE(op);
  // The casts are unchecked and hold only because OP_AND made this object; the result of another
  // operator would need another type.
  EXPECT_EQ(static_cast<AndEventImpl*>(static_cast<OperatorEventBase*>(op.get()))->operandCount(), 2u);
  // A constant that settles the outcome replaces the event: false under AND, true under OR. One
  // that settles nothing drops out, so an event OR false is that event.
  EXPECT_EQ(str(apply(OP_AND, e1.get(), boolean(false).get()).get()), "false");
  EXPECT_EQ(str(apply(OP_AND, integer(0).get(), e1.get()).get()), "false");
  EXPECT_EQ(str(apply(OP_OR, e1.get(), boolean(true).get()).get()), "true");
  VariantRef same = apply(OP_OR, e1.get(), boolean(false).get());
  ComRef<Com::Unknown> a, b;
  a.adopt(same->getScriptObject());
  b.adopt(e1->getScriptObject());
  EXPECT_EQ(a.get(), b.get()) << "the event itself";
  // Without an event the operands are read as truth values and the answer is a boolean, not one of
  // the operands: 2 AND "" gives false and not the empty text.
  EXPECT_EQ(str(apply(OP_AND, integer(2).get(), text("").get()).get()), "false");
  EXPECT_EQ(str(apply(OP_OR, integer(0).get(), text("x").get()).get()), "true");
  ZyResult code = 0;
  apply(OP_AND, nullptr, e1.get(), &code);
  EXPECT_EQ(code, ZY_E_INVALIDARG);

  // Patterns: only a message event takes them.
  apply(0x10000003u, integer(1).get(), integer(2).get(), &code);
  EXPECT_EQ(code, ZY_E_FAIL);
  // Being of kind VARIANT_EVENT is not enough: both is an AND of two message events, and it is
  // refused.
  apply(0x10000002u, both.get(), var().get(), &code);
  EXPECT_EQ(code, ZY_E_FAIL);
  VariantRef result = apply(0x10000003u, e1.get(), integer(3).get(), &code);
  EXPECT_EQ(code, ZY_OK);
  // Success answers with the left operand's own variant, not a new one.
  EXPECT_EQ(result.get(), e1.get());
}

TEST_F(Operators, InPlaceOperationsBuildTheirLeftOperand) {
  VariantRef c = collection({});
  VariantRef one = integer(1);
  VariantRef r = apply(0x10000000u, c.get(), one.get());
  EXPECT_EQ(r.get(), c.get());
  // A null right operand appends nothing, not even a null element, so the collection still reads
  // #(1).
  apply(0x10000000u, c.get(), nullptr);
  EXPECT_EQ(str(c.get()), "#(1)");
  ComRef<ZytVariantCollection> inner;
  c->getZytCollection(inner.out());
  VariantRef appended;
  inner->getVariant(0, appended.out());
  // Thanks to the copy, a later change to one does not reach the collection.
  EXPECT_NE(appended.get(), one.get()) << "APPEND takes a copy";
  ZyResult code = 0;
  apply(0x10000000u, nullptr, one.get(), &code);
  EXPECT_EQ(code, ZY_E_FAIL);
  VariantRef n = integer(5);
  // A left operand that is no collection is accepted, but the append goes to a temporary
  // collection and n keeps its value.
  apply(0x10000000u, n.get(), one.get(), &code);
  EXPECT_EQ(code, ZY_OK);
  EXPECT_EQ(str(n.get()), "5") << "a temporary collection changes nothing";
  // The two codes refuse a null left operand differently: ZY_E_FAIL for the append above,
  // ZY_E_INVALIDARG here.
  apply(0x10000001u, nullptr, one.get(), &code);
  EXPECT_EQ(code, ZY_E_INVALIDARG);
  apply(0x10000001u, n.get(), one.get(), &code);
  EXPECT_EQ(code, ZY_OK);

  // Compound codes assign into the left operand.
  VariantRef x = integer(5);
  // The assignment may change the kind as well: x goes from the integer 5 to the float 7.5 in the
  // same variant, so other holders of that variant see the new value.
  VariantRef same = apply(316, x.get(), real(2.5f).get(), &code);
  EXPECT_EQ(same.get(), x.get());
  EXPECT_EQ(str(x.get()), "7.5");
  // With no left operand there is nothing to assign into, and the call fails.
  apply(316, nullptr, x.get(), &code);
  EXPECT_EQ(code, ZY_E_FAIL);
}

}  // namespace
