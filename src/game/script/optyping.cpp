/*
 * Predicts the kind of an operator's result from the operator code and the operand kinds alone,
 * without any values. The two public functions switch on the code and pass arithmetic and indexing
 * to helpers that each hold one rule, while comparisons come out boolean whatever their operands.
 * Nothing is stored between calls, and a combination without a rule yields VARIANT_NONE.
 */
#include "game/script/optyping.h"

#include "game/script/operators.h"
#include "game/script/variant.h"

namespace Zy {

namespace {

// The arithmetic rule shared by "-", "*", "/", "^" and "%" for an integer
// on the left.
s32 integerLeft(s32 right) { return right == VARIANT_INTEGER ? VARIANT_INTEGER : VARIANT_FLOAT; }

// The order of the tests is the rule. A collection on the left wins over a string on the right,
// and a string on either side wins over numbers: integer + string is a string. Vector + integer
// stays a vector because the left side is tested before a right-hand integer.
s32 addKind(s32 left, s32 right) {
  if (left == VARIANT_COLLECTION) return VARIANT_COLLECTION;
  if (left == VARIANT_MAP && right == VARIANT_MAP) return VARIANT_MAP;
  if (left == VARIANT_STRING || right == VARIANT_STRING) return VARIANT_STRING;
  if (left == VARIANT_INTEGER) return integerLeft(right);
  if (left == VARIANT_VECTOR || left == VARIANT_QUATERNION) return left;
  if (right == VARIANT_INTEGER) return VARIANT_FLOAT;
  if (left == VARIANT_FLOAT || right == VARIANT_FLOAT) return VARIANT_FLOAT;
  return VARIANT_NONE;
}

// The right operand counts only when the left is an integer: integer - integer is integer, integer
// - float is float.
s32 subtractKind(s32 left, s32 right) {
  switch (left) {
    case VARIANT_INTEGER:
      return integerLeft(right);
    case VARIANT_FLOAT:
    case VARIANT_STRING:
    case VARIANT_VECTOR:
    case VARIANT_QUATERNION:
    case VARIANT_COLLECTION:
    case VARIANT_MAP:
      return left;
    default:
      return VARIANT_NONE;
  }
}

s32 multiplyKind(s32 left, s32 right) {
  switch (left) {
    case VARIANT_INTEGER:
      return integerLeft(right);
    case VARIANT_FLOAT:
      return VARIANT_FLOAT;
    case VARIANT_STRING:
      return right == VARIANT_INTEGER || right == VARIANT_FLOAT ? VARIANT_STRING : VARIANT_NONE;
    case VARIANT_VECTOR:
      // Vector times vector is a single number; with another right operand the vector kind stays.
      return right == VARIANT_VECTOR ? VARIANT_FLOAT : VARIANT_VECTOR;
    case VARIANT_QUATERNION:
    case VARIANT_COLLECTION:
      return left;
    default:
      return VARIANT_NONE;
  }
}

// Also serves power and modulo, so 7 / 2 is predicted as integer and 7 / 2.0 as float.
s32 divideKind(s32 left, s32 right) {
  switch (left) {
    case VARIANT_INTEGER:
      return integerLeft(right);
    case VARIANT_FLOAT:
    case VARIANT_COLLECTION:
      return left;
    default:
      return VARIANT_NONE;
  }
}

s32 indexKind(s32 left, s32 right) {
  if (left == VARIANT_STRING) return VARIANT_STRING;
  if (left == VARIANT_VECTOR || left == VARIANT_QUATERNION) return VARIANT_FLOAT;
  if (left == VARIANT_COLLECTION && right == VARIANT_COLLECTION) return VARIANT_COLLECTION;
  // A collection indexed by a plain number ends here, since its elements may be of different
  // kinds.
  return VARIANT_NONE;
}

}  // namespace

s32 unaryOperatorKind(s32 op, s32 operand) {
  switch (op) {
    case OP_NOT:
      return operand == VARIANT_COLLECTION ? VARIANT_COLLECTION : VARIANT_BOOLEAN;
    case OP_NEGATE:
      return operand == VARIANT_INTEGER || operand == VARIANT_FLOAT || operand == VARIANT_COLLECTION ? operand
                                                                                                   : VARIANT_NONE;
    case OP_PLUS:
      return operand;
    default:
      return VARIANT_NONE;
  }
}

s32 binaryOperatorKind(s32 op, s32 left, s32 right) {
  switch (op) {
    case OP_INDEX:
      return indexKind(left, right);
    case OP_AND:
    case OP_OR:
      return left == VARIANT_EVENT && right == VARIANT_EVENT ? VARIANT_EVENT : VARIANT_BOOLEAN;
    case OP_EQUAL:
    case OP_NOT_EQUAL:
    case OP_LESS_EQUAL:
    case OP_LESS:
    case OP_GREATER:
    case OP_GREATER_EQUAL:
      return VARIANT_BOOLEAN;
    case OP_ADD:
      return addKind(left, right);
    case OP_SUBTRACT:
      return subtractKind(left, right);
    case OP_MULTIPLY:
      return multiplyKind(left, right);
    case OP_DIVIDE:
    case OP_POWER:
    case OP_MODULO:
      return divideKind(left, right);
    default:
      return VARIANT_NONE;
  }
}

}  // namespace Zy
