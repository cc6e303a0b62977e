// Static kinds of operator results: the "+" rule laid out by left kind,
// and the listed cases of every operator, including those where the
// prediction differs from the run time.
#include <gtest/gtest.h>

#include "game/script/optyping.h"

using namespace Zy;

namespace {

enum : s32 { NOT = 278, NEG = 290, POS = 291, IDX = 272, AND = 275, OR = 276 };
enum : s32 { ADD = 310, SUB = 311, MUL = 312, DIV = 313, POW = 314, MOD = 315 };

// Rows of the "+" table by left kind; columns: right 2, 3, 4, 9, any other.
struct AddRow {
  std::vector<s32> lefts;
  s32 r2, r3, r4, r9, other;
};

// Crosses the left kinds of the rows with 2, 3, 4, 9 and thirteen other right kinds. The last row
// shows why 9 has its own column: 9 with 9 gives 9, 9 with 2 gives 3, and 9 with 5 gives 0.
TEST(OperatorTyping, AddFollowsTheTableForEveryLeftAndRightKind) {
  const AddRow rows[] = {
      {{0, 1, 5, 10, 11, 12, 13, 14, 15, 99}, 3, 3, 4, 0, 0},
      {{2}, 2, 3, 4, 3, 3},
      {{3}, 3, 3, 4, 3, 3},
      {{4}, 4, 4, 4, 4, 4},
      {{6}, 6, 6, 4, 6, 6},
      {{7}, 7, 7, 4, 7, 7},
      {{8}, 8, 8, 8, 8, 8},
      {{9}, 3, 3, 4, 9, 0},
  };
  // Kinds 2, 3, 4 and 9 are left out because they have columns of their own. 1000 stands for a
  // right kind far beyond those used in the rows.
  const s32 others[] = {0, 1, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 1000};
  for (const AddRow& row : rows) {
    for (s32 left : row.lefts) {
      // The expectations print the right kind at most, so the trace supplies the left kind of a
      // failing row.
      SCOPED_TRACE(left);
      EXPECT_EQ(row.r2, binaryOperatorKind(ADD, left, 2));
      EXPECT_EQ(row.r3, binaryOperatorKind(ADD, left, 3));
      EXPECT_EQ(row.r4, binaryOperatorKind(ADD, left, 4));
      EXPECT_EQ(row.r9, binaryOperatorKind(ADD, left, 9));
      for (s32 right : others) EXPECT_EQ(row.other, binaryOperatorKind(ADD, left, right)) << right;
    }
  }
}

// The unary test reuses this struct; there right stays 0 and is not passed on.
struct BinaryCase {
  s32 op, left, right, expected;
};

// Operand order matters: SUB of 2 and 0 expects 3, while 0 and 2 expects 0. NOT and NEG given two
// operands expect 0, as do the codes 288 and 300.
TEST(OperatorTyping, BinaryCases) {
  const BinaryCase cases[] = {
      {ADD, 2, 2, 2}, {ADD, 2, 3, 3}, {ADD, 3, 2, 3}, {ADD, 5, 2, 3}, {ADD, 5, 5, 0},
      {ADD, 0, 0, 0}, {ADD, 6, 4, 4}, {ADD, 8, 4, 8}, {ADD, 9, 9, 9}, {ADD, 9, 2, 3},
      {MUL, 6, 6, 3}, {MUL, 6, 3, 6}, {MUL, 4, 2, 4}, {MUL, 4, 3, 4}, {MUL, 4, 4, 0},
      {MUL, 9, 2, 0}, {MUL, 2, 2, 2}, {MUL, 2, 6, 3}, {MUL, 3, 0, 3}, {MUL, 7, 2, 7},
      {MUL, 8, 0, 8}, {SUB, 4, 8, 4}, {SUB, 9, 4, 9}, {SUB, 5, 2, 0}, {SUB, 2, 2, 2},
      {SUB, 2, 0, 3}, {SUB, 3, 2, 3}, {SUB, 6, 6, 6}, {SUB, 7, 1, 7}, {SUB, 8, 2, 8},
      {SUB, 0, 2, 0}, {DIV, 6, 3, 0}, {POW, 6, 3, 0}, {MOD, 7, 3, 0}, {DIV, 2, 2, 2},
      {DIV, 2, 3, 3}, {POW, 2, 2, 2}, {MOD, 3, 2, 3}, {MOD, 8, 2, 8}, {POW, 4, 2, 0},
      {IDX, 6, 8, 3}, {IDX, 7, 2, 3}, {IDX, 8, 2, 0}, {IDX, 9, 4, 0}, {IDX, 4, 0, 4},
      {IDX, 8, 8, 8}, {IDX, 0, 8, 0}, {AND, 11, 11, 11}, {AND, 11, 1, 1}, {OR, 1, 11, 1},
      {OR, 11, 11, 11}, {AND, 0, 0, 1}, {NOT, 1, 1, 0}, {NEG, 2, 2, 0}, {300, 2, 2, 0},
      {288, 2, 2, 0},
  };
  for (const BinaryCase& c : cases)
    EXPECT_EQ(c.expected, binaryOperatorKind(c.op, c.left, c.right)) << c.op << " " << c.left << " " << c.right;
  // Codes 282 to 287 expect 1 for all these operand pairs, kind 0 included; 288, just past the
  // range, expects 0 in the table above.
  for (s32 op = 282; op <= 287; ++op)
    for (s32 l : {0, 2, 6, 14})
      for (s32 r : {0, 4, 9}) EXPECT_EQ(1, binaryOperatorKind(op, l, r)) << op;
}

// POS hands back its operand's kind, even 77, while NEG keeps 2, 3 and 8 but gives 0 for 4 and 6.
TEST(OperatorTyping, UnaryCases) {
  const BinaryCase cases[] = {
      {NOT, 8, 0, 8}, {NOT, 0, 0, 1}, {NOT, 2, 0, 1}, {NEG, 4, 0, 0}, {NEG, 6, 0, 0},
      {NEG, 2, 0, 2}, {NEG, 3, 0, 3}, {NEG, 8, 0, 8}, {NEG, 0, 0, 0}, {POS, 13, 0, 13},
      {POS, 0, 0, 0}, {POS, 77, 0, 77}, {IDX, 4, 0, 0}, {ADD, 2, 0, 0}, {300, 2, 0, 0},
  };
  for (const BinaryCase& c : cases) EXPECT_EQ(c.expected, unaryOperatorKind(c.op, c.left)) << c.op << " " << c.left;
}

}  // namespace
