// Terms: compiled class descriptions, their code, the stored class file
// with its big-endian code block (read back by the store and by javap),
// value readers, bindings, copies and refused code blocks.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kernel/kb/kbterm.h"
#include "utils/log.h"
#include "utils/result.h"
#include "support/allocsweep.h"
#include "support/exhaustheap.h"
#include "support/logcapture.h"
#include "support/scratchdir.h"

namespace {

// Compiles small expressions into terms and checks three forms of each: the word code, the printed
// text and the stored class bytes. The helpers copy code, bytes and text into standard containers,
// so a state taken before a call can be compared with the state after it. Round trips give the
// bytes of one term to a second one through setBytes and compare the results. Later tests feed in
// damaged code blocks or run short of memory, and expect a refused call to leave the term as it
// was.
std::vector<u16> codeOf(const ZytKBTerm& term) {
  std::vector<u16> out;
  // code() is null for a term that has no code, as after a syntax error; the result is then empty.
  if (term.code())
    for (u32 i = 0; i < term.code()->count(); ++i) out.push_back((*term.code())[i]);
  return out;
}

// The copy stays valid when the term later rebuilds or replaces its own bytes.
std::vector<u8> bytesOf(const ZytKBTerm& term) { return std::vector<u8>(term.bytes(), term.bytes() + term.byteLength()); }

std::string textOf(ZytKBTerm& term) { return term.text().cStr(); }

const OID* const kNoRecord = nullptr;

using Capture = TestLogger;

// These 24 bytes are the magic number, minor version 3, major version 45 and eight two-byte zeros,
// from the pool count to the attribute count. No code block follows, not even a zero count.
const std::vector<u8> kEmptyClass = {0xCA, 0xFE, 0xBA, 0xBE, 0, 3, 0, 0x2D, 0, 0, 0, 0,
                                     0,    0,    0,    0,    0, 0, 0, 0,    0, 0, 0, 0};

TEST(KBTerm, NewTermIsTheMinimalClassFile) {
  ZytKBTerm term(kNoRecord);
  EXPECT_EQ(bytesOf(term), kEmptyClass);
  EXPECT_EQ(term.code(), nullptr);
  EXPECT_EQ(textOf(term), "");
  EXPECT_EQ(term.toInt(0), 0);
  EXPECT_EQ(term.constantAt(0), nullptr);
}

struct CompiledCase {
  const char* text;
  // A leaf is two words: 1 and a field number, or 3 and a constant pool index. A call is 2, a
  // method number, 0, the argument count, one offset per argument, then the arguments. Offsets
  // count words from the end of the offset list, so the two leaves in f(x, x) are at 0 and 2.
  // Field and method numbers start at 1.
  std::vector<u16> code;
  std::vector<std::string> fields;
  // An inner call gets its method number before the call around it: in g(f(a)), f is method 1 and
  // g is method 2.
  std::vector<std::string> methods;
  const char* printed;
};

TEST(KBTerm, CompiledTermsFillFieldsMethodsAndCode) {
  // In a + b * 2 the words 2, 2, 0, 2, 0, 2 open the call of "+", and 1, 1 is the leaf for a. At
  // offset 2 the call of "*" starts, with 1, 2 for b and 3, 4 for the number. The number is pool
  // entry 4 because "a", the shared descriptor "I" and "b" take entries 1 to 3.
  const CompiledCase cases[] = {
      {"x", {1, 1}, {"x"}, {}, "x"},
      {"f(x, x)", {2, 1, 0, 2, 0, 2, 1, 1, 1, 1}, {"x"}, {"f"}, "f(x, x)"},
      {"a + b", {2, 1, 0, 2, 0, 2, 1, 1, 1, 2}, {"a", "b"}, {"+"}, "+(a, b)"},
      {"a + b * 2", {2, 2, 0, 2, 0, 2, 1, 1, 2, 1, 0, 2, 0, 2, 1, 2, 3, 4}, {"a", "b"}, {"*", "+"},
       "+(a, *(b, 2))"},
      {"g(f(a))", {2, 2, 0, 1, 0, 2, 1, 0, 1, 0, 1, 1}, {"a"}, {"f", "g"}, "g(f(a))"},
      {"f()", {2, 1, 0, 0}, {}, {"f"}, "f"},
      {"-5", {2, 1, 0, 1, 0, 3, 1}, {}, {"-"}, "-(5)"},
      {"h(1, \"a b\", y)", {2, 1, 0, 3, 0, 2, 4, 3, 1, 3, 2, 1, 1}, {"y"}, {"h"}, "h(1, \"a b\", y)"},
  };
  for (const CompiledCase& c : cases) {
    SCOPED_TRACE(c.text);
    ZytKBTerm term(c.text);
    EXPECT_EQ(codeOf(term), c.code);
    ASSERT_EQ(term.fieldCount(), c.fields.size());
    for (u32 i = 0; i < c.fields.size(); ++i) {
      EXPECT_STREQ(term.field(i)->name(), c.fields[i].c_str());
      EXPECT_STREQ(term.field(i)->descriptor().cStr(), "I");
      EXPECT_EQ(term.field(i)->flags(), 0);
    }
    ASSERT_EQ(term.methodCount(), c.methods.size());
    for (u32 i = 0; i < c.methods.size(); ++i) EXPECT_STREQ(term.method(i)->name(), c.methods[i].c_str());
    EXPECT_EQ(textOf(term), c.printed);
    // Compiling leaves the class bytes in step with the description. Adding a field afterwards
    // makes the term stale until toBytes runs.
    EXPECT_FALSE(term.isStale());
  }
}

TEST(KBTerm, ValueTermsHoldOneConstantLeaf) {
  // The readers take a word position in the code, not an argument number. A value term has a
  // single leaf, so its position is 0.
  ZytKBTermValue seven((s32)7);
  EXPECT_EQ(codeOf(seven), (std::vector<u16>{3, 1}));
  EXPECT_EQ(seven.toDouble(0), 7.0);
  EXPECT_EQ(seven.toInt(0), 7);
  EXPECT_EQ(seven.constantAt(0)->tag(), JCF_INTEGER);

  ZytKBTermValue negative(-2.7f);
  // The conversion cuts towards zero: -2.7 gives -2, not -3.
  EXPECT_EQ(negative.toInt(0), -2);
  EXPECT_FLOAT_EQ(negative.toFloat(0), -2.7f);

  ZytKBTermValue fromDouble(1.1);
  EXPECT_EQ(fromDouble.constantAt(0)->tag(), JCF_FLOAT);
  // A double is stored as a float, so the value read back is 1.1f widened again. Comparing with
  // the double 1.1 would fail.
  EXPECT_EQ(fromDouble.toDouble(0), (double)1.1f);

  ZytKBTermValue text("\"hi\"");
  EXPECT_EQ(text.constantAt(0)->tag(), JCF_UTF8);
  EXPECT_EQ(textOf(text), "\"hi\"");
  EXPECT_EQ(text.toInt(0), 0);

  ZytKBTerm call("f(1)");
  // The code is 2, 1, 0, 1, 0, 3, 1. Position 0 is the head of the call and holds no constant, and
  // the leaf starts at position 5. A position past the end, such as 100, reads as 0.
  EXPECT_EQ(call.constantAt(0), nullptr);
  EXPECT_EQ(call.toInt(0), 0);
  EXPECT_EQ(call.toInt(5), 1);  // the leaf inside the call
  EXPECT_EQ(call.toInt(100), 0);
}

// The class bytes end with the code block: a big-endian count and words.
TEST(KBTerm, StoredFormIsClassFileWithBigEndianCodeBlock) {
  ZytKBTerm term("a + b * 2.5");
  const std::vector<u8> bytes = bytesOf(term);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::vector<u8>(bytes.begin(), bytes.begin() + 8),
            (std::vector<u8>{0xCA, 0xFE, 0xBA, 0xBE, 0, 3, 0, 0x2D}));
  const std::vector<u16> code = codeOf(term);
  ASSERT_FALSE(code.empty());
  // The count takes two bytes and each word two more. This term has 18 words, so its block is 38
  // bytes long.
  const size_t block = 2 + 2 * code.size();
  ASSERT_GT(bytes.size(), block);
  std::vector<u8> expected = {(u8)(code.size() >> 8), (u8)code.size()};
  for (u16 w : code) {
    expected.push_back((u8)(w >> 8));
    expected.push_back((u8)w);
  }
  EXPECT_EQ(std::vector<u8>(bytes.end() - block, bytes.end()), expected);

  ZytKBTerm back(kNoRecord);
  ASSERT_EQ(back.setBytes(bytes.data(), (u32)bytes.size()), ZY_OK);
  EXPECT_EQ(codeOf(back), code);
  EXPECT_EQ(textOf(back), "+(a, *(b, 2.500000))");
  EXPECT_EQ(back.fieldCount(), 2u);
  EXPECT_EQ(back.methodCount(), 2u);
  EXPECT_EQ(back.majorVersion(), 45);
  EXPECT_EQ(back.minorVersion(), 3);
}

// Returns what the command writes to standard output. It gives an empty string if the pipe cannot
// be opened and ignores the exit status, so callers must judge by the text.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// javap reads the pool, the fields and the methods of a term's class file.
TEST(KBTerm, JavapReadsTheTermClassFile) {
  // The expression puts an integer, a float and a string into the pool, next to the field and
  // method names, so each kind can be looked for in the listing.
  ZytKBTerm term("speed * 3 + limit(\"x y\", 1.5)");
  const scratch::Dir scratchDir("kbterm");
  const std::string& dir = scratchDir.path;
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/Term.class";
  {
    // The stream lives in its own block so that it is flushed and closed before javap opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(term.bytes()), term.byteLength());
  }
  // Error output is merged into the listing, so a failed check below also prints what javap
  // complained about.
  const std::string listing = run("javap -v -p " + path + " 2>&1");
  EXPECT_NE(listing.find("major version: 45"), std::string::npos) << listing;
  EXPECT_NE(listing.find("minor version: 3"), std::string::npos) << listing;
  // The spaces are part of the match, so this check and the next depend on the column layout javap
  // uses.
  EXPECT_NE(listing.find("Integer            3"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Float              1.5f"), std::string::npos) << listing;
  EXPECT_NE(listing.find("x y"), std::string::npos) << listing;
  EXPECT_NE(listing.find("speed"), std::string::npos) << listing;
  EXPECT_NE(listing.find("limit"), std::string::npos) << listing;
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(KBTerm, SyntaxErrorLogsAndLeavesTheEmptyClassFile) {
  Capture* warnings = new Capture();
  // The capture must be in place before the term is built, because the syntax error is logged
  // during construction.
  Utils::Log::global()->setChannelLogger(Utils::LOG_WARNING, warnings);
  ZytKBTerm term("a b");
  EXPECT_TRUE(warnings->saw("Syntax Error: a b")) << (warnings->lines.empty() ? "" : warnings->lines[0]);
  EXPECT_EQ(bytesOf(term), kEmptyClass);
  EXPECT_EQ(term.code(), nullptr);
  // The field compiled before the error stays in the description.
  EXPECT_EQ(term.fieldCount(), 1u);
  Utils::Log::global()->setChannelLogger(Utils::LOG_WARNING, nullptr);
}

TEST(KBTerm, BindingsLiveInMemoryOnly) {
  ZytKBTerm term("x + y");
  const u32 y = term.fieldIndex("y");
  EXPECT_EQ(y, 2u);
  term.bind(y, (s32)41);
  term.bind(term.fieldIndex("x"), "\"s\"");
  // Asking for the index of an unknown name adds a field, so z becomes field 3. valueOf below only
  // looks up, and gives 0 for a name that has no value.
  const u32 z = term.fieldIndex("z");
  EXPECT_EQ(z, 3u);
  term.bind(z, 0.5);
  EXPECT_EQ(term.toInt(term.valueOf("y")), 41);
  EXPECT_EQ(term.toDouble(term.valueOf("z")), 0.5);
  EXPECT_EQ(term.constantAt(term.valueOf("x"))->tag(), JCF_UTF8);
  EXPECT_EQ(term.valueOf("nope"), 0u);
  // Each bind appended a constant leaf after the expression, but the printed text still covers the
  // expression alone.
  EXPECT_EQ(textOf(term), "+(x, y)");

  ZytKBTerm back(kNoRecord);
  ASSERT_EQ(back.setBytes(term.bytes(), term.byteLength()), ZY_OK);
  EXPECT_EQ(codeOf(back), codeOf(term));
  EXPECT_EQ(back.valueOf("y"), 0u);
  // The expression takes 10 words and the three bound leaves 6 more, in the order y, x, z.
  // Position 16 - 6 = 10 is therefore the leaf for y: the value is stored, but its link to the
  // field is not.
  EXPECT_EQ(back.toInt(codeOf(term).size() - 6), 41);

  ZytKBTerm* copy = ZytKBTerm::copy(&term, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(codeOf(*copy), codeOf(term));
  EXPECT_EQ(textOf(*copy), "+(x, y)");
  // A copy behaves like the stored form: it has the value leaves in its code but no bindings.
  EXPECT_EQ(copy->bindings(), nullptr);
  delete copy;
}

// A binding whose slot cannot be had is refused with its cause, and the
// term keeps neither the binding nor its constant leaf; field 0 names no
// field.
TEST(KBTerm, ABindingThatCannotBeStoredIsRefusedAndLeavesTheTermAsItWas) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  ZytKBTerm term("x + y");
  const u32 y = term.fieldIndex("y");
  ASSERT_EQ(term.bind(y, (s32)41), ZY_OK);
  // Room in the code for one more leaf, so that only the bindings need
  // memory below.
  while (term.code()->capacity() < term.code()->count() + 2) ASSERT_EQ(term.bind(y, (s32)41), ZY_OK);
  const std::vector<u16> code = codeOf(term);
  // Field 40 lies far past the two fields of the term, so the bindings would have to grow to 40
  // slots. With the code already roomy enough, this is the step that runs out of memory.
  const u32 far = 40;
  ZyResult refused = ZY_OK;
  {
    ExhaustedHeap dry;
    // The result is checked only after the block, when memory can be had again.
    refused = term.bind(far, (s32)41);
  }
  EXPECT_EQ(refused, ZY_E_OUTOFMEMORY);
  EXPECT_EQ(codeOf(term), code);
  // The value of field n sits in slot n - 1. Binding only y, field 2, therefore made two slots.
  EXPECT_EQ(term.bindings()->count(), 2u);
  EXPECT_EQ(term.toInt(term.valueOf("y")), 41);

  EXPECT_EQ(term.bind(0, (s32)5), ZY_E_INVALIDARG);
  EXPECT_EQ(codeOf(term), code);
  EXPECT_EQ(term.setBinding(0, 2), ZY_E_INVALIDARG);

  ASSERT_EQ(term.bind(far, (s32)7), ZY_OK);
  ASSERT_EQ(term.bindings()->count(), far);
  EXPECT_EQ(term.toInt((*term.bindings())[far - 1]), 7);
  // The accepted binding adds one leaf of two words to the code, while the refused ones above
  // added none.
  EXPECT_EQ(codeOf(term).size(), code.size() + 2);
}

// The store rebuilds a stale description with the plain class-file
// rebuild, which drops pool entries nothing holds.
TEST(KBTerm, PlainRebuildKeepsTheCodeConstants) {
  ZytKBTerm term("f(1, 2.5, \"s\")");
  // The new field makes the description stale, so that toBytes has something to rebuild.
  term.fieldIndex("extra");
  ASSERT_TRUE(term.isStale());
  term.toBytes();
  ZytKBTerm back(kNoRecord);
  ASSERT_EQ(back.setBytes(term.bytes(), term.byteLength()), ZY_OK);
  EXPECT_EQ(textOf(back), "f(1, 2.500000, \"s\")");
  // This second round starts from a term that was read, not compiled. Its constants must also
  // survive a rebuild, or the code would point at missing or wrong pool entries.
  back.fieldIndex("more");
  back.toBytes();
  ZytKBTerm again(kNoRecord);
  ASSERT_EQ(again.setBytes(back.bytes(), back.byteLength()), ZY_OK);
  EXPECT_EQ(textOf(again), "f(1, 2.500000, \"s\")");
  EXPECT_EQ(again.fieldCount(), 2u);
}

TEST(KBTerm, EqualConstantsComparesPoolEntries) {
  // Seven arguments make a call header of 4 + 7 = 11 words, so the first leaf is at 11 and the
  // others follow two words apart. Adding or removing an argument moves every position used below.
  ZytKBTerm a("f(1, 1, 2, 1.5, \"t\", 1.5, x)");
  ZytKBTerm b("\"t\"");
  // Leaf positions in a: 11, 13, 15, 17, 19, 21; x at 23.
  EXPECT_TRUE(ZytKBTerm::equalConstants(&a, 11, &a, 11));
  EXPECT_TRUE(ZytKBTerm::equalConstants(&a, 11, &a, 13));
  EXPECT_FALSE(ZytKBTerm::equalConstants(&a, 11, &a, 15));
  EXPECT_TRUE(ZytKBTerm::equalConstants(&a, 17, &a, 21));
  EXPECT_FALSE(ZytKBTerm::equalConstants(&a, 11, &a, 17));
  EXPECT_TRUE(ZytKBTerm::equalConstants(&a, 19, &b, 0));
  // A field leaf and the head of a call hold no constant, so they do not even equal themselves.
  EXPECT_FALSE(ZytKBTerm::equalConstants(&a, 23, &a, 23));
  EXPECT_FALSE(ZytKBTerm::equalConstants(&a, 0, &a, 0));
  ZytKBTermValue nan(std::numeric_limits<float>::quiet_NaN());
  ZytKBTermValue nan2(std::numeric_limits<float>::quiet_NaN());
  // A NaN equals itself when both sides are the same pool entry. Two entries in different terms
  // are compared by value, and NaN differs from NaN.
  EXPECT_TRUE(ZytKBTerm::equalConstants(&nan, 0, &nan, 0));
  EXPECT_FALSE(ZytKBTerm::equalConstants(&nan, 0, &nan2, 0));
}

// Bytes of a class file with the given code block replacing the term's.
std::vector<u8> withBlock(const ZytKBTerm& term, const std::vector<u8>& block) {
  std::vector<u8> bytes = bytesOf(term);
  const size_t codeBytes = 2 + 2 * term.code()->count();
  bytes.resize(bytes.size() - codeBytes);
  bytes.insert(bytes.end(), block.begin(), block.end());
  return bytes;
}

// The adjustment changes only the stored count, never the words: {1, 1} with +1 claims three words
// but holds two.
std::vector<u8> blockOf(const std::vector<u16>& words, int countAdjust = 0) {
  std::vector<u8> out = {(u8)((words.size() + countAdjust) >> 8), (u8)(words.size() + countAdjust)};
  for (u16 w : words) {
    out.push_back((u8)(w >> 8));
    out.push_back((u8)w);
  }
  return out;
}

TEST(KBTerm, CorruptCodeBlocksAreRefusedAndTheCodeKept) {
  // f(x, 1): one field, one method; pool: "x", "I", 1, "f".
  ZytKBTerm source("f(x, 1)");
  // The cases below rely on this layout: one field, one method and the number at pool entry 3. If
  // the source expression changes, their blocks must change too.
  ASSERT_EQ(codeOf(source), (std::vector<u16>{2, 1, 0, 2, 0, 2, 1, 1, 3, 3}));
  struct Case {
    const char* what;
    std::vector<u8> block;
  };
  std::vector<u8> oddTail = blockOf({1, 1});
  oddTail.push_back(0);
  // A block may hold several trees in a row, as bound values need, so every tree has to be checked
  // up to the end of the block. In the wrong offset case the second argument claims to start at 3,
  // although the first one takes only two words.
  const Case cases[] = {
      {"count beyond the bytes", blockOf({1, 1}, +1)},
      {"count short of the bytes", blockOf({1, 1, 1, 1}, -1)},
      {"odd trailing byte", oddTail},
      {"only half a count", {0}},
      {"unknown head word", blockOf({7, 1})},
      {"field 0", blockOf({1, 0})},
      {"field beyond the fields", blockOf({1, 2})},
      {"method beyond the methods", blockOf({2, 2, 0, 1, 0, 1, 1})},
      {"non-zero third word", blockOf({2, 1, 5, 1, 0, 1, 1})},
      {"pool index beyond the pool", blockOf({3, 40})},
      {"pool slot 0", blockOf({3, 0})},
      {"wrong child offset", blockOf({2, 1, 0, 2, 0, 3, 1, 1, 3, 3})},
      {"two trees, the second cut short", blockOf({1, 1, 3})},
      {"first offset not 0", blockOf({2, 1, 0, 1, 1, 1, 1})},
      {"call cut short", blockOf({2, 1, 0, 2, 0, 2, 1, 1})},
      {"argument count past the end", blockOf({2, 1, 0, 0xFFFF})},
      {"leaf cut short", blockOf({1})},
  };
  Capture* errors = new Capture();
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, errors);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh target with a bound value, so a partial overwrite would show in its
    // code, bytes, text or binding.
    ZytKBTerm target("g(y)");
    target.bind(target.fieldIndex("y"), (s32)9);
    const std::vector<u16> before = codeOf(target);
    const std::vector<u8> beforeBytes = bytesOf(target);
    const std::vector<u8> bytes = withBlock(source, c.block);
    // Lines from earlier cases are dropped, so that the message must come from this refusal.
    errors->lines.clear();
    EXPECT_TRUE(ZY_FAILED(target.setBytes(bytes.data(), (u32)bytes.size())));
    EXPECT_TRUE(errors->saw("term code block")) << (errors->lines.empty() ? "" : errors->lines[0]);
    EXPECT_EQ(codeOf(target), before);
    EXPECT_EQ(bytesOf(target), beforeBytes);
    EXPECT_EQ(textOf(target), "g(y)");
    EXPECT_EQ(target.toInt(target.valueOf("y")), 9);
  }
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
  // The untouched block and an empty one are accepted.
  ZytKBTerm target(kNoRecord);
  const std::vector<u8> good = withBlock(source, blockOf({2, 1, 0, 2, 0, 2, 1, 1, 3, 3}));
  EXPECT_EQ(target.setBytes(good.data(), (u32)good.size()), ZY_OK);
  EXPECT_EQ(textOf(target), "f(x, 1)");
  // A stored count of zero is valid and replaces the code read just before with none at all.
  const std::vector<u8> none = withBlock(source, blockOf({}));
  EXPECT_EQ(target.setBytes(none.data(), (u32)none.size()), ZY_OK);
  EXPECT_EQ(target.code(), nullptr);
}

// New bytes read short of memory: the term holds them whole, or is as it
// was (its bytes, code, text and bound values), and keeps nothing once
// deleted.
TEST(KBTerm, BytesReadShortOfMemoryLeaveTheTermAsItWas) {
  std::vector<u8> bytes;
  std::vector<u16> code;
  {
    ZytKBTerm source("f(x, 1)");
    bytes = bytesOf(source);
    code = codeOf(source);
  }
  // The thread's last error is made once, before counting.
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  allocsweep::sweep("term bytes read", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      ZytKBTerm* target = nullptr;
      std::vector<u8> oldBytes;
      std::vector<u16> oldCode;
      {
        // The old term is made under this guard, so that the sweep bears on setBytes and not on
        // the setup.
        allocsweep::Unrefused making;
        target = new ZytKBTerm("g(y)");
        ASSERT_EQ(target->bind(target->fieldIndex("y"), (s32)9), ZY_OK);
        oldBytes = bytesOf(*target);
        oldCode = codeOf(*target);
      }
      const ZyResult r = target->setBytes(bytes.data(), (u32)bytes.size());
      // This comes before the comparisons because they allocate vectors and strings themselves.
      run.recover();
      if (r == ZY_OK) {
        EXPECT_EQ(bytesOf(*target), bytes);
        EXPECT_EQ(codeOf(*target), code);
        EXPECT_EQ(textOf(*target), "f(x, 1)");
      } else {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        // A failure counts only if the run got as far as its refused allocation; otherwise
        // setBytes failed for another reason.
        EXPECT_TRUE(run.reached());
        EXPECT_EQ(bytesOf(*target), oldBytes);
        EXPECT_EQ(codeOf(*target), oldCode);
        EXPECT_EQ(textOf(*target), "g(y)");
        EXPECT_EQ(target->toInt(target->valueOf("y")), 9);
        EXPECT_EQ(target->fieldCount(), 1u);
      }
      delete target;
    }
    // The inner block has ended by now, so the saved copies are gone along with the term and
    // cannot be counted as kept.
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the term was deleted";
  });
}

}  // namespace
