// The rule script scanner: token numbers and values for a table of texts
// (numbers from the language's token table), line counting, strings,
// comments, and a stream that fails or a buffer that cannot be had.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "game/script/machstreams.h"
#include "game/script/rulelex.h"
#include "game/script/rulereports.h"
#include "game/script/scriptparse.h"
#include "game/script/scripttree.h"
#include "utils/zstring.h"

namespace {

// The tokens of a text: numbers, with ':value' for identifiers (259),
// floats (260), integers (261) and strings (262).
std::string scanned(const std::string& text, std::vector<s32>* lines = nullptr) {
  machtest::TextReadStream stream(text);
  ruleLexRestart(&stream);
  ruleLexBegin();
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    const int token = ruleLex();
    if (token == 0) break;
    if (!out.empty()) out += " ";
    out += std::to_string(token);
    char value[64];
    switch (token) {
      case 259:
      case 262: out += ":" + std::string(rulelval.str->cStr()); break;
      case 260:
        std::snprintf(value, sizeof value, ":%g", (double)rulelval.number);
        out += value;
        break;
      case 261: out += ":" + std::to_string(rulelval.integer); break;
      default: break;
    }
    if (lines) lines->push_back(ruleLexLine());
  }
  ruleDropStrings();
  ruleLexEnd();
  return out;
}

struct Case {
  const char* text;
  const char* tokens;
};

TEST(RuleScanner, TokensOfATableOfTexts) {
  const Case cases[] = {
      {"", ""},
      {"Rule r := Event hit -> { }", "305 259:r 288 297 259:hit 294 268 269"},
      {"x+=1", "259:x 316 261:1"},
      {"a-b", "259:a 311 259:b"},
      {"1.5E-3", "260:1.5 259:E 311 261:3"},
      // Keywords in any letter case, with their numbers.
      {"THEN fork AND Or iN nOt TRUE false Do aS FUNCTION If ELSE event DECLARE While",
       "263 264 275 276 277 278 279 280 281 289 293 295 296 297 298 299"},
      {"return EXIT for Terminated RULE import ON", "300 301 303 304 305 307 308"},
      // Words that only start with a keyword are identifiers.
      {"foreach ruler true1 _ a1_B2 __x Rule_", "259:foreach 259:ruler 259:true1 259:_ 259:a1_B2 259:__x 259:Rule_"},
      {"( ) { } , ] [ . ? # @", "266 267 268 269 270 271 272 273 274 292 309"},
      {"+ - * / ^ %", "310 311 312 313 314 315"},
      {"+= -= *= /= ^= %=", "316 317 318 319 320 321"},
      {"= != <= < > >= := : -> >> ..", "282 283 284 285 286 287 288 306 294 265 302"},
      // Longest forms, and pairs that are two tokens.
      {"== <> << :: >>= ->-", "282 282 285 286 285 285 306 306 265 282 294 311"},
      {"-1 0x1F 1.5e3", "311 261:1 261:0 259:x1F 260:1.5 259:e3"},
      {".5 0.5 10.25 5. 1..5", "260:0.5 260:0.5 260:10.25 261:5 273 261:1 302 261:5"},
      {"0.5.5 ...", "260:0.5 260:0.5 302 273"},
      // Characters that start no token are skipped.
      {"a $&';`|~! b\t\r", "259:a 259:b"},
      {"x // a comment := 1\ny", "259:x 259:y"},
      {"x /* a comment\n := 1 */ y", "259:x 259:y"},
      {"/**/a/***/b/* * / */c", "259:a 259:b 259:c"},
      // Integers beyond the 32-bit range saturate.
      {"2147483647 2147483648 4294967297 99999999999999999999",
       "261:2147483647 261:2147483647 261:2147483647 261:2147483647"},
      {"00012 0", "261:12 261:0"},
  };
  for (const Case& c : cases) EXPECT_EQ(scanned(c.text), c.tokens) << "text: " << c.text;
}

TEST(RuleScanner, NulAndHighBytesAreSkipped) {
  EXPECT_EQ(scanned(std::string("a\0b\x80\xff" "c", 6)), "259:a 259:b 259:c");
}

TEST(RuleScanner, StringsResolveTheirEscapes) {
  const Case cases[] = {
      {"\"plain text\"", "262:plain text"},
      {"\"\"", "262:"},
      {"\"a\\nb\\tc\\\"d\\\\e\"", "262:a\nb\tc\"d\\e"},
      // A backslash before any other character stays, and so does that
      // character.
      {"\"a\\kb\"", "262:a\\kb"},
      {"\"\\N\\x\"", "262:\\N\\x"},
      // Keywords and comments mean nothing inside a string.
      {"\"rule // x /* y\" z", "262:rule // x /* y 259:z"},
      // The end of input inside a string ends the tokens.
      {"a \"open", "259:a"},
  };
  for (const Case& c : cases) EXPECT_EQ(scanned(c.text), c.tokens) << "text: " << c.text;
  // Four characters: a, backslash, k, b.
  machtest::TextReadStream stream("\"a\\kb\"");
  ruleLexRestart(&stream);
  ASSERT_EQ(ruleLex(), 262);
  EXPECT_EQ(rulelval.str->length(), 4u);
  ruleDropStrings();
  ruleLexEnd();
}

TEST(RuleScanner, CountsLinesButNotABreakInsideAString) {
  std::vector<s32> lines;
  EXPECT_EQ(scanned("a\nb\n\n\"x\ny\" c\n/* one *\n two\n*/ d // e\nf", &lines),
            "259:a 259:b 262:xy 259:c 259:d 259:f");
  // The break inside the string is not counted; the one right after an
  // asterisk in a comment is.
  EXPECT_EQ(lines, (std::vector<s32>{1, 2, 4, 4, 7, 8}));
}

using ruletest::Reports;

TEST(RuleScanner, ABreakInsideAStringLeavesOnlyTheErrorText) {
  Reports reports;
  machtest::TextReadStream stream("x := \"a\nb\"");
  Zy::Node* root = Zy::parseRuleScript(Zy::PARSE_SCRIPT, &stream, &reports);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(reports.reports.empty());
  EXPECT_STREQ(ruleErrorText(), "invalid string");
  delete root;
}

TEST(RuleScanner, AnOpenCommentIsReportedWithTheLineItStartedOn) {
  Reports reports;
  machtest::TextReadStream stream("x := 1\n\n/* open\nand on\n");
  Zy::Node* root = Zy::parseRuleScript(Zy::PARSE_SCRIPT, &stream, &reports);
  ASSERT_EQ(reports.reports.size(), 1u);
  EXPECT_EQ(reports.reports[0].code, 8);
  EXPECT_EQ(reports.reports[0].message, "/* .. */ comment started at line 3");
  EXPECT_EQ(reports.reports[0].line, 5);
  delete root;
}

TEST(RuleScanner, AFailedReadEndsTheParseWithOneReport) {
  // A read that fails and raises its error, after a valid beginning.
  Reports reports;
  machtest::TextReadStream stream("x := 1\ny := 2\n", 4);
  stream.failAfter = 8;
  stream.raiseOnFailure = true;
  EXPECT_EQ(Zy::parseRuleScript(Zy::PARSE_SCRIPT, &stream, &reports), nullptr);
  ASSERT_EQ(reports.reports.size(), 1u);
  EXPECT_EQ(reports.reports[0].code, 8);
  EXPECT_EQ(reports.reports[0].line, 2);
}

// "x := " and then one identifier without end.
class EndlessName : public Com::ComObject<Net::ReadStream, EndlessName> {
public:
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int read(void* buffer, u32 n, u32* count) override {
    char* out = static_cast<char*>(buffer);
    for (u32 i = 0; i < n; ++i, ++m_at) out[i] = m_at < 5 ? "x := "[m_at] : 'a';
    *count = n;
    return 1;
  }
  void setReader(Net::StreamReader*) override {}

private:
  u64 m_at = 0;
};

TEST(RuleScanner, ABufferThatCannotGrowEndsTheParseWithOneReport) {
  Reports reports;
  EndlessName stream;
  EXPECT_EQ(Zy::parseRuleScript(Zy::PARSE_SCRIPT, &stream, &reports), nullptr);
  ASSERT_EQ(reports.reports.size(), 1u);
  EXPECT_EQ(reports.reports[0].code, 8);
  EXPECT_EQ(reports.reports[0].message, "fatal error - scanner input buffer overflow");
}

TEST(RuleScanner, ALongTokenGrowsTheBuffer) {
  const std::string name(100000, 'q');
  EXPECT_EQ(scanned("a " + name + " b"), "259:a 259:" + name + " 259:b");
}

}  // namespace
