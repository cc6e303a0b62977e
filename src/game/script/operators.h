// The rule language's operators over variants: logic, arithmetic, string,
// vector, collection and map operators, comparisons, indexing, the
// terminated event, and the in-place operations that build collections,
// closures and message patterns.
#pragma once

#include "game/script/ruleif.h"

namespace Zy {

// Operator codes (the grammar's terminal codes).
enum OperatorCode : u32 {
  OP_INDEX = 272,
  OP_AND = 275,
  OP_OR = 276,
  OP_NOT = 278,
  OP_EQUAL = 282,
  OP_NOT_EQUAL = 283,
  OP_LESS_EQUAL = 284,
  OP_LESS = 285,
  OP_GREATER = 286,
  OP_GREATER_EQUAL = 287,
  OP_ASSIGN = 288,
  OP_NEGATE = 290,
  OP_PLUS = 291,
  OP_DECLARE = 298,
  OP_TERMINATED = 304,
  OP_ADD = 310,
  OP_SUBTRACT = 311,
  OP_MULTIPLY = 312,
  OP_DIVIDE = 313,
  OP_POWER = 314,
  OP_MODULO = 315,
  OP_ADD_ASSIGN = 316,
  OP_MODULO_ASSIGN = 321,
};

// "%" of two floats: l - r * the quotient turned into an integer toward
// zero (saturating).
float floatRemainder(float l, float r);

// The operators that take a left and a right operand: the checker, the
// code generator and the interpreter (two source words after the
// destination) all go by this one list.
constexpr bool isBinaryOperator(u32 code) {
  switch (code) {
    case OP_INDEX:
    case OP_AND:
    case OP_OR:
    case OP_EQUAL:
    case OP_NOT_EQUAL:
    case OP_LESS_EQUAL:
    case OP_LESS:
    case OP_GREATER:
    case OP_GREATER_EQUAL:
    case OP_ADD:
    case OP_SUBTRACT:
    case OP_MULTIPLY:
    case OP_DIVIDE:
    case OP_POWER:
    case OP_MODULO: return true;
    default: return false;
  }
}

// The error result codes of indexing.
constexpr ZyResult ZY_E_INDEX_MISSING = (ZyResult)0x80040014;

// out index and out count are written by indexing only.
ZyResult applyBinaryOperator(u32 code, ZytVariant* left, ZytVariant* right, s32* outIndex, s32* outCount,
                             ZytVariant** out);
ZyResult applyUnaryOperator(u32 code, ZytVariant* operand, ZytVariant** out);

ZyResult operatorAnd(ZytVariant* left, ZytVariant* right, ZytVariant** out);
ZyResult operatorOr(ZytVariant* left, ZytVariant* right, ZytVariant** out);
ZyResult operatorAdd(ZytVariant* left, ZytVariant* right, ZytVariant** out);
// left + right written into left itself when left is a string: the text
// operatorAdd answers, the characters copied only when another handle
// shares them. False (nothing done) for any other left operand.
bool appendInPlace(ZytVariant* left, ZytVariant* right);
ZyResult operatorSubtract(ZytVariant* left, ZytVariant* right, ZytVariant** out);
ZyResult operatorMultiply(ZytVariant* left, ZytVariant* right, ZytVariant** out);
ZyResult operatorDivide(ZytVariant* left, ZytVariant* right, ZytVariant** out);
ZyResult operatorPower(ZytVariant* left, ZytVariant* right, ZytVariant** out);
ZyResult operatorModulo(ZytVariant* left, ZytVariant* right, ZytVariant** out);
ZyResult operatorNot(ZytVariant* operand, ZytVariant** out);
ZyResult operatorNegate(ZytVariant* operand, ZytVariant** out);
ZyResult operatorPlus(ZytVariant* operand, ZytVariant** out);
ZyResult operatorIndex(ZytVariant* container, ZytVariant* index, s32* outIndex, s32* outCount, ZytVariant** out);

// a <= b and a >= b; the left operand's kind decides.
bool variantLessOrEqual(const ZytVariant* a, const ZytVariant* b);
bool variantGreaterOrEqual(const ZytVariant* a, const ZytVariant* b);

// A 1-based script index (negative from the end) as a 0-based position.
inline ZyResult normalizeIndex(s32 index, u32 count, u32* position) {
  if (index == 0) return ZY_E_INDEX_OUTSIDE;
  const s64 p = index > 0 ? (s64)index - 1 : (s64)count + index;
  if (p < 0 || p >= (s64)count) return ZY_E_INDEX_OUTSIDE;
  *position = (u32)p;
  return ZY_OK;
}
// The element at the index (the collection's own variant, with a
// reference; null for a null element).
ZyResult collectionElementAt(ZytVariantCollection* collection, ZytVariant* index, s32* outIndex, s32* outCount,
                             ZytVariant** out);

// The text of an operator code for error reports ("<op>" when unknown).
const char* operatorName(u32 code);

// New variants of the plain kinds (null when out of memory).
ZytVariant* newBooleanVariant(bool value);
ZytVariant* newIntegerVariant(s32 value);
ZytVariant* newFloatVariant(float value);
ZytVariant* newStringVariant(const Utils::String& value);
// A variant of kind 11-14 holding the object.
ZytVariant* newScriptObjectVariant(Com::Unknown* object, s32 kind);
// A variant holding the collection or map.
ZytVariant* newCollectionVariant(ZytVariantCollection* collection);

}  // namespace Zy
