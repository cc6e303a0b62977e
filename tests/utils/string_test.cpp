/*
 * Pins down how the counted String handle and its SubString ranges behave, down to the heap blocks
 * beneath them. Handles share one StringRep until one of them is written to, and a null handle has
 * no representation at all yet reads as the empty text. Many cases are tables of an edit or query
 * with its expected answer. Results pass through text() for comparison, and expectWellFormed()
 * checks the representation after edits that may move or resize the buffer. Extreme 32-bit
 * positions and lengths recur, because sums made with them wrap.
 */
#include "utils/zstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "utils/allocator.h"

using Utils::StringRep;

namespace {

// Copies by the recorded length instead of stopping at the terminator, so a wrong length or a
// stray zero byte shows up in the comparison.
std::string text(const String& s) { return std::string(s.cStr(), s.length()); }

// length < capacity, the terminator in place, and the capacity the
// allocator reports for the block (at least what was asked for).
void expectWellFormed(const String& s) {
  // A null handle has no representation, so there is nothing to check and rep() must not be
  // followed.
  if (s.isNull()) return;
  const StringRep* rep = s.rep();
  // A failed ASSERT here returns from this helper only; a caller that must stop as well wraps the
  // call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(rep->chars[rep->length], 0);
  ASSERT_EQ(std::strlen(rep->chars), rep->length);
  // Capacity 0 belongs to the empty text, which owns no heap block, so the block size check below
  // does not apply to it.
  if (rep->capacity == 0) {
    ASSERT_EQ(rep->length, 0u);
    return;
  }
  // Strictly less, because the terminator needs a byte of the capacity too.
  ASSERT_LT(rep->length, rep->capacity);
  ASSERT_GE(rep->capacity, Utils::Allocator::global()->blockSize(rep->chars));
}

}  // namespace

TEST(StringShare, CopiesShareUntilOneChanges) {
  String a("abc");
  String b(a);
  ASSERT_EQ(a.rep(), b.rep());
  EXPECT_EQ(a.rep()->refCount, 2u);
  // The representation has two holders here, so the append must take a copy first; that drops the
  // count of the old one from 2 to 1.
  b.appendChar('d');
  EXPECT_NE(a.rep(), b.rep());
  EXPECT_EQ(a.rep()->refCount, 1u);
  EXPECT_EQ(b.rep()->refCount, 1u);
  EXPECT_EQ(text(a), "abc");
  EXPECT_EQ(text(b), "abcd");

  // Compares the representation, not the character buffer, so the check does not depend on whether
  // the append had to grow the buffer.
  StringRep* own = b.rep();
  b.appendChar('e');  // a sole owner edits in place
  EXPECT_EQ(b.rep(), own);

  String c;
  c = a;
  const String& same = c;
  // Both a and c hold the representation, so the count is 2 before and after; a retain without its
  // matching release would leave 3.
  c = same;  // self-assignment keeps the count
  EXPECT_EQ(a.rep()->refCount, 2u);
  // Assigning a null handle gives up the share, which takes the count from 2 back to 1.
  c = String();
  EXPECT_EQ(a.rep()->refCount, 1u);
  EXPECT_TRUE(c.isNull());

  String d;
  d += a;  // appending to a null handle shares
  EXPECT_EQ(d.rep(), a.rep());
}

TEST(StringShare, AnyWriteThroughASharedHandleLeavesTheOtherAlone) {
  const String original("hello world");
  struct Edit {
    const char* name;
    void (*apply)(String&);
    const char* expected;
  };
  // Insert and overwrite take text, length and position, so "big " goes in as 4 characters before
  // index 6. Rotate moves the first characters to the end: 6 of them turn "hello world" into
  // "worldhello ". The detach row frees the buffer itself because detach hands it to the caller,
  // and the handle left behind is null and reads as "".
  const Edit edits[] = {
      {"toUpper", [](String& s) { s.toUpper(); }, "HELLO WORLD"},
      {"erase", [](String& s) { s.erase(0, 6); }, "world"},
      {"insert", [](String& s) { s.insert("big ", 4, 6); }, "hello big world"},
      {"overwrite", [](String& s) { s.overwrite("J", 1, 0); }, "Jello world"},
      {"rotate", [](String& s) { s.rotate(6); }, "worldhello "},
      {"charref", [](String& s) { s[0] = 'y'; }, "yello world"},
      {"padTo", [](String& s) { s.padTo(12); }, "hello world "},
      {"detach", [](String& s) { Utils::Allocator::global()->free(s.detach()); }, ""},
  };
  for (const Edit& e : edits) {
    String copy(original);
    e.apply(copy);
    EXPECT_EQ(text(copy), e.expected) << e.name;
    EXPECT_EQ(text(original), "hello world") << e.name;
    // Read while copy is still alive, so a count of 1 proves that the edited handle let go of the
    // shared representation and did not merely leave its text alone.
    EXPECT_EQ(original.rep()->refCount, 1u) << e.name;
  }
}

// The rule is the smallest power of two strictly above the length, and at least 16, which leaves
// room for the terminator: 15 gives 16, but 16 gives 32. An answer of 0 means that no capacity
// exists.
TEST(StringCapacity, CapacityForFollowsPowersOfTwo) {
  const std::pair<u32, u32> table[] = {{0, 16},  {15, 16},  {16, 32},  {31, 32},  {32, 64},
                                       {63, 64}, {64, 128}, {127, 128}, {128, 256}, {1000, 1024},
                                       {(1u << 20) - 1, 1u << 20}, {1u << 20, 1u << 21}, {0x7fffffffu, 0x80000000u},
                                       // no power of two above these fits in 32 bits
                                       {0x80000000u, 0},  {0xffffffffu, 0}};
  for (const auto& row : table) EXPECT_EQ(StringRep::capacityFor(row.first), row.second) << row.first;
}

TEST(StringCapacity, BuffersGrowByTheRuleAndRecordTheBlockSize) {
  String s;
  u32 grows = 0;
  u32 last = 0;
  for (int i = 0; i < 300; ++i) {
    s.appendChar((char)('a' + i % 26));
    expectWellFormed(s);
    // At least, not equal: the recorded capacity follows the block the allocator gave, which may
    // be larger than the rule asks for.
    ASSERT_GE(s.capacity(), StringRep::capacityFor(s.length()));
    // last starts at 0, so the first buffer counts as a growth too.
    if (s.capacity() != last) ++grows;
    last = s.capacity();
  }
  EXPECT_LE(grows, 6u);  // 16, 32, 64, 128, 256, 512 at most
  String empty("");
  EXPECT_FALSE(empty.isNull());  // an empty text still makes a representation
  EXPECT_EQ(empty.capacity(), 0u);
  // Reserving 0 drops the 300 characters together with their buffer; it is not a request that
  // leaves the text alone.
  s.reserve(0);
  EXPECT_EQ(s.length(), 0u);
  EXPECT_EQ(s.capacity(), 0u);
}

TEST(StringCapacity, GrowthKeepsTheMemoryTagOfTheBuffer) {
  Utils::Allocator* heap = Utils::Allocator::global();
  int saved = 0;
  Utils::Allocator::pushTag(saved, 3);
  String s("tagged");
  Utils::Allocator::popTag(saved);
  ASSERT_EQ(heap->tagOf(s.cStr()), 3);
  // The pushed tag is already popped, so the larger block can get tag 3 only from the block it
  // replaces.
  s.appendCString("; grown well past its first block of sixteen bytes");
  EXPECT_EQ(heap->tagOf(s.cStr()), 3);
  EXPECT_EQ(text(s), "tagged; grown well past its first block of sixteen bytes");
}

// Large texts grow where they lie when the heap has room after them, else
// in a new block; either way every byte and the capacity rule hold. Other
// texts made between the appends take the room after some of them.
TEST(StringCapacity, LargeTextsKeepTheirBytesAsTheyGrow) {
  String grown;
  std::string model;
  std::vector<String> between;
  u32 seed = 12345;
  while (model.size() < (1u << 20)) {
    // A linear congruential step in wrapping unsigned arithmetic. The fixed seed gives the same
    // pieces, and so the same growth points, on each run.
    seed = seed * 1103515245u + 12345u;
    // The remainder runs from 0 to 8999, so a piece has 1 to 9000 characters and is never empty.
    const u32 n = 1 + (seed >> 16) % 9000;
    std::string piece(n, 'a');
    // Neighbouring characters differ and the pattern shifts with the seed, so bytes lost or moved
    // during a growth do not match the model by chance.
    for (u32 i = 0; i < n; ++i) piece[i] = (char)('a' + (seed + i * 7) % 26);
    const u32 capacity = grown.capacity();
    grown.appendChars(piece.data(), n);
    model += piece;
    ASSERT_EQ(grown.length(), model.size());
    // The whole text is compared only when the capacity changed, since that is when bytes may have
    // moved; comparing a text of up to a megabyte after each append would be slow.
    if (grown.capacity() != capacity) {
      ASSERT_EQ(text(grown), model) << "after growing to " << grown.capacity();
      ASSERT_NO_FATAL_FAILURE(expectWellFormed(grown));
      ASSERT_GE(grown.capacity(), StringRep::capacityFor(grown.length()));
      // The vector keeps these strings alive, so their blocks stay occupied while later growths
      // look for room.
      if ((seed >> 8) % 2) between.push_back(String(piece.c_str()));
    }
  }
  EXPECT_EQ(text(grown), model);
}

TEST(StringBuild, ConstructionAndAppending) {
  EXPECT_EQ(text(String('x')), "x");
  EXPECT_EQ(text(String("abcdef", 3)), "abc");
  EXPECT_EQ(text(String(4u, '-')), "----");
  // The cast picks the constructor from a C string; a null pointer there makes the empty text.
  EXPECT_EQ(text(String((const char*)nullptr)), "");
  EXPECT_EQ(text(String("hello").left(3)), "hel");
  EXPECT_EQ(text(String("hello").left(30)), "hello");

  String s("n=");
  // ULONG_MAX prints as 18446744073709551615 only where unsigned long has 64 bits. In the next
  // chain the null C string adds nothing but still answers the string, and only 2 characters of
  // "xyz" are taken.
  s.appendLong(-42).appendChar(' ').appendUnsignedLong(ULONG_MAX).appendChar(' ');
  s.appendDouble(1.5).appendCString(nullptr).appendChars("xyz", 2);
  EXPECT_EQ(text(s), "n=-42 18446744073709551615 1.500000xy");
  s += String("!");
  s += "?";
  EXPECT_EQ(text(s), "n=-42 18446744073709551615 1.500000xy!?");

  String big;
  // Written out in full with six decimals the number would take 308 characters: 301 digits, the
  // point and 6 zeros. Only the first 47 are kept.
  big.appendDouble(1e300);  // formatted into a bounded buffer
  EXPECT_EQ(big.length(), 47u);
  EXPECT_EQ(big.cStr()[0], '1');

  EXPECT_EQ(text(String::concat(String("ab"), String("cd"))), "abcd");
  EXPECT_EQ(text(String::concat(String(), String())), "");
  EXPECT_EQ(text(String::concatCString(String("ab"), "cd")), "abcd");
  EXPECT_EQ(text(String::concatCStringLeft("ab", String("cd"))), "abcd");
  EXPECT_EQ(text(String("abc").reversed()), "cba");
  EXPECT_TRUE(String().reversed().isNull());
}

TEST(StringBuild, AppendingItsOwnText) {
  String s("abcdefghijklmno");  // 15 characters: the next append grows the buffer
  // The source lies in the buffer that is about to be outgrown: 30 characters and a terminator do
  // not fit in 16 bytes. The bytes must be read before the old block goes away.
  s.appendChars(s.cStr(), s.length());
  EXPECT_EQ(text(s), "abcdefghijklmnoabcdefghijklmno");
  s += s;
  EXPECT_EQ(text(s), "abcdefghijklmnoabcdefghijklmnoabcdefghijklmnoabcdefghijklmno");
  String t("abcdefgh");
  // Making room at index 1 moves the source as well. The characters wanted are "cde" as they stood
  // before the move, giving "a" + "cde" + "bcdefgh".
  t.insert(t.cStr() + 2, 3, 1);
  EXPECT_EQ(text(t), "acdebcdefgh");
  // Copies "acde" from the front over index 9 onward, which runs 2 characters past the old length
  // of 11 and makes it 13.
  t.overwrite(t.cStr(), 4, 9);
  EXPECT_EQ(text(t), "acdebcdefacde");
  t = t.cStr() + 4;
  EXPECT_EQ(text(t), "bcdefacde");
  expectWellFormed(t);
}

TEST(StringEdit, ReplaceAll) {
  struct Row {
    const char* source;
    const char* from;
    const char* to;
    const char* expected;
  };
  // Inserted text is not searched again, or "a" to "aa" would never end; "aaa" gives exactly six.
  // An empty pattern matches nothing, and a null replacement deletes like an empty one.
  const Row rows[] = {
      {"a.b.c", ".", "::", "a::b::c"}, {"aaa", "a", "aa", "aaaaaa"}, {"abcabc", "bc", "", "aa"},
      {"abc", "", "x", "abc"},         {"xyx", "x", "xyx", "xyxyxyx"}, {"abcd", "bc", "X", "aXd"},
      {"abab", "ab", "ba", "baba"},    {"none", "z", "y", "none"},     {"abc", "b", nullptr, "ac"},
  };
  for (const Row& r : rows) {
    const String source(r.source);
    const String result = source.replaceAll(r.from, r.to);
    EXPECT_EQ(text(result), r.expected) << r.source << " " << r.from;
    EXPECT_EQ(text(source), r.source);
    expectWellFormed(result);
  }
  EXPECT_TRUE(String().replaceAll("a", "b").isNull());
}

TEST(StringEdit, InPlaceEdits) {
  struct Row {
    const char* start;
    void (*apply)(String&);
    const char* expected;
  };
  // Counts are clamped to what remains: 1 + 0xffffffff wraps to 0 in 32 bits, so a check on the
  // plain sum would miss it. Rotation is taken modulo the length, so 5 on "abcd" acts as 1.
  // Overwriting or inserting past the end first pads with spaces: position 5 in "ab" puts three
  // blanks before "XYZ".
  const Row rows[] = {
      {"abcd", [](String& s) { s.erase(10, 5); }, "abcd"},
      {"abcd", [](String& s) { s.erase(1, 100); }, "a"},
      {"abcd", [](String& s) { s.erase(1, 0xffffffffu); }, "a"},
      {"abcd", [](String& s) { s.erase(1, 2); }, "ad"},
      {"abcd", [](String& s) { s.rotate(5); }, "bcda"},
      {"abcd", [](String& s) { s.rotate(4); }, "abcd"},
      {"abcd", [](String& s) { s.rotate(1); }, "bcda"},
      {"abcd", [](String& s) { s.rotate(2); }, "cdab"},
      {"a", [](String& s) { s.rotate(3); }, "a"},
      {" x ", [](String& s) { s.trim(); }, "x"},
      {"\tab c\n", [](String& s) { s.trim(); }, "ab c"},
      {"   ", [](String& s) { s.trim(); }, ""},
      {"abcd", [](String& s) { s.overwrite("XYZ", 3, 1); }, "aXYZ"},
      {"abcdef", [](String& s) { s.overwrite("XY", 2, 1); }, "aXYdef"},
      {"ab", [](String& s) { s.overwrite("XYZ", 3, 2); }, "abXYZ"},
      {"ab", [](String& s) { s.overwrite("XYZ", 3, 5); }, "ab   XYZ"},
      {"abc", [](String& s) { s.insert("XY", 2, 1); }, "aXYbc"},
      {"abc", [](String& s) { s.insert("XY", 2, 3); }, "abcXY"},
      {"abc", [](String& s) { s.insert("XY", 2, 5); }, "abc  XY"},
      {"abc", [](String& s) { s.insert(nullptr, 2, 1); }, "abc"},
      {"ab", [](String& s) { EXPECT_TRUE(s.padTo(5)); }, "ab   "},
      {"ab", [](String& s) { EXPECT_TRUE(s.padTo(1)); }, "ab"},
      {"aB1z", [](String& s) { s.toUpper(); }, "AB1Z"},
      {"aB1Z", [](String& s) { s.toLower(); }, "ab1z"},
  };
  for (const Row& r : rows) {
    String s(r.start);
    r.apply(s);
    EXPECT_EQ(text(s), r.expected) << "from '" << r.start << "'";
    expectWellFormed(s);
  }
  String blanks("   ");
  blanks.trim();
  EXPECT_EQ(blanks.capacity(), 0u);  // the buffer is freed
}

TEST(StringEdit, PositionsFarBeyondTheTextChangeNothing) {
  String s("abc");
  // A nearby position past the end would pad, but this one needs 0x80000000 characters, for which
  // capacityFor answers 0. The edit is dropped and the text stays whole. The insert below is
  // harsher still, since 0xffffffff + 1 wraps to 0.
  s.overwrite("X", 1, 0x7fffffffu);
  s.insert("X", 1, 0xffffffffu);
  EXPECT_FALSE(s.padTo(0x80000000u));
  s[0xfffffff0u] = 'x';
  s.reserve(0xffffffffu);
  EXPECT_EQ(text(s), "abc");
  expectWellFormed(s);
}

// Null and empty are distinct states. Edits that find nothing to change must not build a
// representation, or isNull() would change its answer after a mere trim.
TEST(StringEdit, ReadOnlyEditsLeaveANullHandleNull) {
  String s;
  s.toUpper();
  s.toLower();
  s.rotate(2);
  s.trim();
  EXPECT_TRUE(s.isNull());
  s.erase(0, 1);  // other edits make a representation
  EXPECT_FALSE(s.isNull());
  EXPECT_EQ(s.length(), 0u);
}

TEST(StringBuffer, DetachAndAdopt) {
  Utils::Allocator* heap = Utils::Allocator::global();
  String s("abc");
  // The buffer now belongs to the caller, who must free it through the allocator or hand it to
  // adopt().
  char* buffer = s.detach();
  EXPECT_TRUE(s.isNull());
  ASSERT_NE(buffer, nullptr);
  EXPECT_STREQ(buffer, "abc");
  String t;
  t.adopt(buffer);
  EXPECT_EQ(t.cStr(), buffer);
  EXPECT_EQ(t.length(), 3u);
  // The 3 characters and their terminator, not the 16 that capacityFor(3) would give, so the next
  // append has to grow.
  EXPECT_EQ(t.capacity(), 4u);
  t.appendCString("defghijklmnopqrstuvwxyz");  // grows out of the adopted block
  EXPECT_EQ(text(t), "abcdefghijklmnopqrstuvwxyz");

  EXPECT_EQ(String().detach(), nullptr);
  String empty("");
  // The empty text is shared and is not a heap block, so detach must allocate one here; the caller
  // is going to free what it gets.
  char* nothing = empty.detach();  // never the shared empty text
  ASSERT_NE(nothing, nullptr);
  EXPECT_EQ(nothing[0], 0);
  EXPECT_NE(nothing, StringRep::emptyText());
  heap->free(nothing);

  char* blank = static_cast<char*>(heap->alloc(4));
  blank[0] = 0;
  String u("x");
  // Ownership passes even though the buffer is not kept, so the test must not free blank again.
  u.adopt(blank);  // an empty buffer is freed, not kept
  EXPECT_EQ(u.length(), 0u);
  EXPECT_EQ(u.capacity(), 0u);
  u.adopt(nullptr);
  EXPECT_EQ(u.length(), 0u);
}

TEST(StringChars, AtAndCharRef) {
  // On a const string the index answers a plain character, and 0 past the end. On a mutable one it
  // answers a reference object, which lets a store unshare or pad the text first.
  const String s("ab");
  EXPECT_EQ(s.at(1), 'b');
  EXPECT_EQ(s.at(2), 0);
  EXPECT_EQ(s[7], 0);
  EXPECT_EQ(String().at(0), 0);

  String one("a");
  one[2] = 'z';  // pads to the index and stores nothing
  EXPECT_EQ(text(one), "a ");
  // The padding above made the text two characters long, so index 1 now lies inside it and the
  // store takes effect.
  one[1] = 'b';
  EXPECT_EQ(text(one), "ab");
  EXPECT_EQ(one[1].get(), 'b');
  const char c = one[5];
  EXPECT_EQ(c, 0);
  EXPECT_EQ(text(one), "ab");  // reading does not pad

  String null;
  // Index 0 equals the length, so there is nothing to pad and the character is dropped; only the
  // representation is made.
  null[0] = 'q';
  EXPECT_FALSE(null.isNull());
  EXPECT_EQ(null.length(), 0u);
}

TEST(StringSearch, Finds) {
  const String s("a/b/c");
  EXPECT_EQ(s.findNth(1, '/'), 1);
  EXPECT_EQ(s.findNth(2, '/'), 3);
  EXPECT_EQ(s.findNth(3, '/'), -1);
  // Occurrences count from 1; asking for none answers 0, although the character at index 0 is 'a'.
  EXPECT_EQ(s.findNth(0, '/'), 0);
  EXPECT_EQ(s.findLastChar('/'), 3);
  EXPECT_EQ(s.findLastChar('x'), -1);
  EXPECT_EQ(s.findCharFrom('/'), 1);
  EXPECT_EQ(s.findCharFrom('/', 2), 3);
  EXPECT_EQ(s.findCharFrom('/', 5), -1);
  EXPECT_EQ(s.findCharFrom('/', 0xffffffffu), -1);
  EXPECT_EQ(s.findText("b/"), 2);
  EXPECT_EQ(s.findText("b/", 3), -1);
  // An empty pattern matches right at the starting position.
  EXPECT_EQ(s.findText("", 2), 2);
  EXPECT_EQ(s.findText("a", 9), -1);
  EXPECT_EQ(s.findText(nullptr), -1);
  EXPECT_EQ(s.findAnyOf("/c", 2), 3);
  EXPECT_EQ(s.findAnyOf("xyz"), -1);
  EXPECT_EQ(s.findLastAnyOf("ab"), 2);
  // Here the number is the last index looked at, not the first: from index 1 backward, 'b' at 2 is
  // out of reach and 'a' at 0 is found.
  EXPECT_EQ(s.findLastAnyOf("ab", 1), 0);
  EXPECT_EQ(s.findLastAnyOf("ab", 100), 2);
  EXPECT_EQ(s.findLastAnyOf("", -1), -1);

  const String null;
  EXPECT_EQ(null.findCharFrom('a'), -1);
  EXPECT_EQ(null.findLastChar('a'), -1);
  EXPECT_EQ(null.findNth(1, 'a'), -1);
  EXPECT_EQ(null.findText("a"), -1);
  EXPECT_EQ(null.findAnyOf("a"), -1);
  EXPECT_EQ(null.findLastAnyOf("a"), -1);
}

TEST(StringSearch, NextToken) {
  const String s("  ab  cd ");
  // No correct answer below is 99, so the checks fail if the call leaves an output unwritten.
  u32 start = 99, end = 99;
  ASSERT_TRUE(s.nextToken(" ", 0, start, end));
  EXPECT_EQ(start, 2u);
  EXPECT_EQ(end, 4u);
  // The end of one token is where the next search begins. The same variable is also an output, so
  // the starting position must not be lost when end is written.
  ASSERT_TRUE(s.nextToken(" ", end, start, end));
  EXPECT_EQ(start, 6u);
  EXPECT_EQ(end, 8u);
  EXPECT_FALSE(s.nextToken(" ", end, start, end));
  EXPECT_FALSE(s.nextToken(" ", 100, start, end));
  // The second argument is a set of separators, not a sequence: the '.' at index 1 is skipped
  // alone and the token is "y", from 2 up to but not including 3.
  ASSERT_TRUE(String("x.y").nextToken(".,", 1, start, end));
  EXPECT_EQ(start, 2u);
  EXPECT_EQ(end, 3u);
  EXPECT_FALSE(String().nextToken(" ", 0, start, end));
}

TEST(StringCompare, NullHandlesReadAsTheEmptyText) {
  const String null, empty(""), a("a"), b("b"), upper("A");
  struct Row {
    const String* x;
    const String* y;
    s32 compare;
    bool lessEqual;
    bool bothSet;
  };
  // lessEqualBothSet also demands that neither handle is null, so two nulls are less-or-equal by
  // the operator but not by it. 'A' sorts before 'a' because the comparison goes by character
  // code.
  const Row rows[] = {
      {&null, &null, 0, true, false}, {&null, &empty, 0, true, false}, {&empty, &null, 0, true, false},
      {&null, &a, -1, true, false},   {&a, &null, 1, false, false},    {&a, &b, -1, true, true},
      {&b, &a, 1, false, false},      {&a, &a, 0, true, true},         {&upper, &a, -1, true, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.x->compare(*r.y), r.compare) << text(*r.x) << " vs " << text(*r.y);
    EXPECT_EQ(*r.x == *r.y, r.compare == 0);
    EXPECT_EQ(*r.x <= *r.y, r.lessEqual);
    EXPECT_EQ(r.x->lessEqualBothSet(*r.y), r.bothSet);
  }
  EXPECT_EQ(upper.compareNoCase(a), 0);
  EXPECT_EQ(String("ABC").compareNoCase(String("abd")), -1);
  EXPECT_EQ(null.compareNoCase(empty), 0);
  // A null handle answers -1 even against the empty text here, unlike compareNoCase with a String
  // just above and equalsCString below.
  EXPECT_EQ(null.compareNoCaseCString(""), -1);
  EXPECT_EQ(null.compareNoCaseCString(nullptr), -1);
  EXPECT_EQ(upper.compareNoCaseCString("a"), 0);
  EXPECT_EQ(upper.compareNoCaseCString("B"), -1);
  EXPECT_TRUE(null.equalsCString(""));
  EXPECT_TRUE(null.equalsCString(nullptr));
  EXPECT_TRUE(a.equalsCString("a"));
  EXPECT_FALSE(a.equalsCString("ab"));
  EXPECT_FALSE(a.equalsCString(nullptr));
}

TEST(StringCompare, Prefixes) {
  const String s("prefix"), null;
  EXPECT_TRUE(s.startsWith(String("pre")));
  // A null or empty prefix matches any text, including that of a null handle.
  EXPECT_TRUE(s.startsWith(String()));
  EXPECT_TRUE(s.startsWith(String("prefix")));
  EXPECT_FALSE(s.startsWith(String("prefixes")));
  EXPECT_FALSE(s.startsWith(String("x")));
  EXPECT_TRUE(null.startsWith(String("")));
  EXPECT_FALSE(null.startsWith(String("a")));
  EXPECT_TRUE(s.startsWithChars("pref"));
  EXPECT_TRUE(s.startsWithChars(""));
  EXPECT_TRUE(s.startsWithChars(nullptr));
  EXPECT_FALSE(null.startsWithChars("p"));
}

TEST(SubString, RangesAreClampedToTheText) {
  const String s("hello");
  struct Row {
    u32 offset;
    u32 length;
    u32 expectOffset;
    u32 expectLength;
  };
  // A length is cut to what remains: offset 3 of "hello" leaves 2. An offset at or past the end
  // gives 0 and 0 instead of keeping the offset. With offset 2 and length 0xffffffff the sum wraps
  // to 1, so the clamp cannot rely on it.
  const Row rows[] = {{3, 10, 3, 2}, {9, 2, 0, 0},           {5, 1, 0, 0},
                      {1, 3, 1, 3}, {2, 0xffffffffu, 2, 3}, {0xffffffffu, 0xffffffffu, 0, 0}};
  for (const Row& r : rows) {
    const SubString v = s.subString(r.offset, r.length);
    EXPECT_EQ(v.offset(), r.expectOffset) << r.offset << "+" << r.length;
    EXPECT_EQ(v.length(), r.expectLength) << r.offset << "+" << r.length;
  }
  EXPECT_EQ(text(String(s.subStringFrom(3))), "lo");
  EXPECT_EQ(s.subStringFrom(7).length(), 0u);
  EXPECT_TRUE(String(String().subString(0, 3)).isNull());
  EXPECT_TRUE(String(SubString()).isNull());
}

TEST(SubString, RecordsAreCountedAndHoldTheirText) {
  SubString v;
  {
    String s("temporary text");
    // v outlives s, so after the block the text is kept alive by the record alone.
    v = s.subString(10, 4);
    EXPECT_EQ(s.rep()->refCount, 2u);  // the record holds the string
  }
  EXPECT_TRUE(v.equalsCString("text"));
  SubString w(v);
  // This count belongs to the range record that v and w share, and is separate from the count of
  // the string underneath.
  EXPECT_EQ(v.refCount(), 2u);
  w = v;
  const SubString& alias = w;
  w = alias;
  EXPECT_EQ(v.refCount(), 2u);
  // Assigning a String gives w a new record over the whole text, so v is left as the only holder
  // of the old one.
  w = String("whole");
  EXPECT_EQ(v.refCount(), 1u);
  EXPECT_EQ(w.offset(), 0u);
  EXPECT_TRUE(w.equalsString(String("whole")));
  // The source is the text that w itself holds, so it must stay alive through the assignment.
  w = w.string();  // assigning its own text
  EXPECT_TRUE(w.equalsCString("whole"));
}

TEST(SubString, EqualityAndComparison) {
  const String s("abcabd");
  // The ranges read "abc", "abd" and "ab", all over the same representation, so equality has to
  // look at characters and not at the shared string.
  const SubString first = s.subString(0, 3), second = s.subString(3, 3), prefix = s.subString(0, 2);
  const SubString null, emptyRange = s.subString(9, 1);
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(first == s.subString(0, 3));
  EXPECT_TRUE(null == emptyRange);
  EXPECT_TRUE(first.equalsCString("abc"));
  EXPECT_FALSE(first.equalsCString("ab"));
  EXPECT_FALSE(first.equalsCString("abcd"));
  EXPECT_TRUE(null.equalsCString(""));
  EXPECT_TRUE(null.equalsCString(nullptr));
  EXPECT_FALSE(null.equalsCString("a"));
  EXPECT_TRUE(null.equalsString(String()));
  EXPECT_FALSE(prefix.equalsString(String("abc")));

  // Positive when the other text is greater, over the range's length only.
  EXPECT_GT(first.compare("abd"), 0);
  EXPECT_LT(first.compare("abb"), 0);
  // Only the 3 characters of the range count, so a longer text with the same start compares as 0,
  // though equalsCString would refuse it. A shorter one, as below, ends where the range still has
  // 'c' and so is the lesser.
  EXPECT_EQ(first.compare("abcdef"), 0);
  EXPECT_LT(first.compare("ab"), 0);
  EXPECT_GT(first.compare(second), 0);
  EXPECT_LT(second.compare(first), 0);
  EXPECT_EQ(prefix.compare(first), 0);
  EXPECT_GT(first.compare(String("b")), 0);
  EXPECT_EQ(first.compareNoCase("ABC"), 0);
  EXPECT_GT(first.compareNoCase(String("ABD")), 0);
  EXPECT_EQ(first.compareNoCase(s.subString(0, 3)), 0);
  // A null range answers -1 whatever it is compared with, even the empty text that equalsCString
  // accepts as equal, so a 0 from compare cannot stand in for an equality test.
  EXPECT_EQ(null.compare("a"), -1);
  EXPECT_EQ(null.compare(""), -1);
  EXPECT_EQ(null.compareNoCase(String()), -1);
  EXPECT_EQ(Utils::g_stringStatistics, 0u);
}
