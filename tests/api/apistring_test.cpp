// The API's text value: null distinct from empty, deep copies, and text
// taken from inside the string's own buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "api/apistring.h"

namespace {

using Zy::String;

// Null matches only null and the empty string only the empty string; a longer or shorter text with
// a common start does not match. Both have length 0, so isNull() is what tells them apart.
TEST(ApiString, NullEmptyAndComparisons) {
  const String null(nullptr);
  const String empty("");
  const String word("door");
  struct Case {
    const String& s;
    const char* other;
    bool equal;
  } cases[] = {
      {null, nullptr, true},  {null, "", false},      {empty, nullptr, false}, {empty, "", true},
      {word, "door", true},   {word, "doors", false}, {word, "doo", false},    {word, nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.s == c.other, c.equal) << (c.other ? c.other : "(null)");
  EXPECT_EQ(null.length(), 0u);
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_TRUE(null.isNull());
  EXPECT_FALSE(empty.isNull());
  EXPECT_EQ(word.length(), 4u);
}

TEST(ApiString, CopiesOwnTheirCharacters) {
  char source[] = "lamp";
  String a(source);
  source[0] = 'd';
  EXPECT_TRUE(a == "lamp");
  String b(a);
  // Different addresses prove that the copy has its own buffer, so cutting b to "la" cannot reach
  // a.
  EXPECT_NE(a.text(), b.text());
  b.truncate(2);
  EXPECT_TRUE(a == "lamp");
  EXPECT_TRUE(b == "la");
  String c;
  c = b;
  EXPECT_TRUE(c == "la");
  EXPECT_NE(c.text(), b.text());
}

TEST(ApiString, AssignAppendAndTruncate) {
  String s;
  s.append(nullptr);
  EXPECT_TRUE(s.isNull());
  s.append("abc");
  EXPECT_TRUE(s == "abc");
  s.append("de");
  EXPECT_TRUE(s == "abcde");
  s.truncate(5).truncate(9);  // at or past the length: nothing
  EXPECT_TRUE(s == "abcde");
  // Cutting to nothing leaves an empty string, not null, while a null string stays null at the end
  // of this test.
  s.truncate(0);
  EXPECT_FALSE(s.isNull());
  EXPECT_TRUE(s == "");
  s.assign(nullptr);
  EXPECT_TRUE(s.isNull());
  s.truncate(0);
  EXPECT_TRUE(s.isNull());
}

// The argument points into the buffer being replaced, so the characters have to be taken before
// that buffer is freed or overwritten.
TEST(ApiString, TextFromItsOwnBuffer) {
  String s("front-back");
  s.assign(s.text());  // the whole buffer
  EXPECT_TRUE(s == "front-back");
  s.assign(s.text() + 6);  // a tail of it
  EXPECT_TRUE(s == "back");
  String t("ping");
  t.append(t.text());  // itself
  EXPECT_TRUE(t == "pingping");
  // Offset 6 in "pingping" is the final "ng".
  t.append(t.text() + 6);
  EXPECT_TRUE(t == "pingpingng");
  String u("xyz");
  String& alias = u;
  u = alias;
  EXPECT_TRUE(u == "xyz");
}

}  // namespace
