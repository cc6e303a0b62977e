// The machine text scanner against its token table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/machine/machlex.h"
#include "game/machine/machparse.h"
#include "game/script/machstreams.h"
#include "utils/zstring.h"

namespace {

// Token numbers as the language defines them.
const char* tokenName(int token) {
  // Punctuation is named by its own sign, so the expected strings read much like the scanned text.
  // A number without an entry, such as 259, gives "?", which would show up as a mismatch.
  switch (token) {
    case 257: return "NAME";
    case 258: return "NUMBER";
    case 260: return "STRING";
    case 261: return "STATE";
    case 262: return "SEQUENCE";
    case 263: return "TRANSITIONS";
    case 264: return "MODES";
    case 265: return "{";
    case 266: return "}";
    case 267: return "(";
    case 268: return ")";
    case 269: return "+";
    case 270: return "-";
    case 271: return "$";
    case 272: return ":";
    case 273: return "=";
    case 274: return "*";
    case 275: return ",";
    case 276: return "EVENT";
    case 277: return "MACHINE";
    // The words target and binding both scan to this token, in upper or lower case.
    case 278: return "BINDING";
    case 279: return "BRANCH";
    case 280: return "MERGE";
    case 281: return "USER_ACTION";
    case 282: return "SPEED";
    case 283: return "START";
    case 284: return "EXTENDS";
    case 285: return "FAILURES";
    case 286: return "[";
    case 287: return "]";
    case 288: return "TRANSITION";
    case 289: return "FAIL";
    case 290: return "NONE";
    default: return "?";
  }
}

// The two vectors run in parallel: lines[i] belongs to tokens[i].
struct Scan {
  std::vector<std::string> tokens;  // with values: NAME(x), NUMBER(1.5), STRING(x)
  std::vector<int> lines;           // the line counter after each token
};

// The text is a std::string and not a C string so that it can hold zero bytes. The default chunk
// is larger than any text scanned here, and the default failAfter stands for no failure.
Scan scan(const std::string& text, size_t chunk = 1 << 20, size_t failAfter = std::string::npos) {
  machtest::TextReadStream* stream = new machtest::TextReadStream(text, chunk);
  stream->failAfter = failAfter;
  Scan result;
  // The scanner works on process-wide state, so scans cannot overlap. Restart attaches the stream
  // before begin, and the stream is released only after the scanner has ended.
  machineLexRestart(stream);
  machineLexBegin();
  // Token 0 marks the end of the input.
  for (int token = machineLex(); token != 0; token = machineLex()) {
    std::string item = tokenName(token);
    // The text is copied out now, because the scanner's strings are dropped after the loop and
    // machinelval holds only the latest value.
    if (token == 257 || token == 260) item += "(" + std::string(machinelval.str->cStr()) + ")";
    if (token == 258) {
      char value[32];
      // %g writes six significant digits without trailing zeros, so "1." reads 1 and ".5" reads
      // 0.5 in the expected strings.
      std::snprintf(value, sizeof(value), "(%g)", (double)machinelval.num);
      item += value;
    }
    result.tokens.push_back(item);
    result.lines.push_back(machineLexLine());
  }
  machineDropStrings();
  machineLexEnd();
  stream->Release();
  return result;
}

std::string joined(const std::vector<std::string>& tokens) {
  std::string out;
  // The separator is added only when something is already there, so a scan without tokens gives
  // the empty string.
  for (const std::string& t : tokens) out += (out.empty() ? "" : " ") + t;
  return out;
}

// The text is a C string and would end at a zero byte, so such input has a test of its own.
struct Case {
  const char* text;
  const char* tokens;
};

// The token table's examples and the consequences its rules spell out.
const Case kCases[] = {
    {"MACHINE Machine machine", "MACHINE MACHINE MACHINE"},
    {"machines machine1 machine-x", "NAME(machines) NAME(machine1) NAME(machine-x)"},
    {"target binding TARGET", "BINDING BINDING BINDING"},
    {"transition transitions", "TRANSITION TRANSITIONS"},
    {"fail failures failure", "FAIL FAILURES NAME(failure)"},
    {"user_action user-action UsEr-AcTiOn user-actions", "NAME(user_action) USER_ACTION USER_ACTION NAME(user-actions)"},
    {"state sequence modes event branch merge speed start extends none",
     "STATE SEQUENCE MODES EVENT BRANCH MERGE SPEED START EXTENDS NONE"},
    {"default all root", "NAME(default) NAME(all) NAME(root)"},
    {"{ } ( ) [ ] + - $ : = * ,", "{ } ( ) [ ] + - $ : = * ,"},
    {"-1 +1 --1", "NUMBER(-1) NUMBER(1) - NUMBER(-1)"},
    {"1.2.3", "NUMBER(1.2) NUMBER(0.3)"},
    {"1e5", "NUMBER(1) NAME(e5)"},
    {"1. x", "NUMBER(1) NAME(x)"},
    {".5 -.5 -. +", "NUMBER(0.5) NUMBER(-0.5) - +"},
    {"2walk", "NUMBER(2) NAME(walk)"},
    {"2*walk", "NUMBER(2) * NAME(walk)"},
    {"a + -2*b", "NAME(a) + NUMBER(-2) * NAME(b)"},
    {"+ b - b", "+ NAME(b) - NAME(b)"},
    {"_x x? !;# ~", "NAME(x) NAME(x)"},
    {"a/b", "NAME(a) NAME(b)"},
    {"a // machine { \nb", "NAME(a) NAME(b)"},
    {"a /* machine * / **/ b", "NAME(a) NAME(b)"},
    {"\"a\\kb\"", "STRING(a\\kb)"},
    {"\"x\\ty\\\"z\"", "STRING(x\ty\"z)"},
    {"\"line\\n\" \"\"", "STRING(line\n) STRING()"},
    {"\"machine\" state", "STRING(machine) STATE"},
    // A backslash before the closing quote escapes it: the string stays open.
    {"\"\\\\\" x", ""},
    {"a \"open", "NAME(a)"},
    {"\xC3\xA9t\xC3\xA9", "NAME(t)"},
};

// The less obvious rows: a number takes one point, so "1.2.3" splits into 1.2 and .3. A sign joins
// a number that follows directly, so "--1" is a lone minus and then -1, while "+ b" keeps its
// plus. An underscore may stand inside a name but not begin one. An unknown escape such as \k
// keeps its backslash, and a string that is never closed gives no token.
TEST(MachineScanner, TokenTable) {
  for (const Case& c : kCases) {
    EXPECT_EQ(joined(scan(c.text).tokens), c.tokens) << "text: " << c.text;
  }
}

TEST(MachineScanner, ZeroBytesAreSkipped) {
  // The length is passed because a string built from the literal alone would stop at the zero
  // byte. Between names the zero separates them; inside a string it just disappears.
  EXPECT_EQ(joined(scan(std::string("a\0b", 3)).tokens), "NAME(a) NAME(b)");
  EXPECT_EQ(joined(scan(std::string("\"a\0b\"", 5)).tokens), "STRING(ab)");
}

TEST(MachineScanner, CountsLines) {
  // Carriage returns before newlines count once per newline.
  Scan s = scan("a\r\nb\r\n\r\nc\nd");
  // The empty third line yields no token but still counts, which is why c stands at 4 right after
  // b at 2.
  EXPECT_EQ(joined(s.tokens), "NAME(a) NAME(b) NAME(c) NAME(d)");
  // The counter stands after the lookahead the name needed.
  EXPECT_EQ(s.lines, (std::vector<int>{1, 2, 4, 5}));
  // A newline right after a '*' inside a block comment is counted.
  s = scan("/* x *\n*/ a /**\n\n*/ b");
  EXPECT_EQ(s.lines, (std::vector<int>{2, 4}));
  // A line comment's newline is counted once.
  s = scan("// c\na");
  EXPECT_EQ(s.lines, (std::vector<int>{2}));
}

TEST(MachineScanner, NewlineInStringIsAnErrorAndNotCounted) {
  // The error text outlasts a scan, so it is emptied first; otherwise the check below could pass
  // on an older message.
  machineError("");
  Scan s = scan("\"a\nb\" c\nd");
  EXPECT_EQ(joined(s.tokens), "STRING(ab) NAME(c) NAME(d)");
  EXPECT_STREQ(machineErrorText(), "invalid string");
  // d is on the third line of the text but is reported at 2, because the newline inside the string
  // was left out of the count.
  EXPECT_EQ(s.lines, (std::vector<int>{1, 1, 2}));
}

TEST(MachineScanner, ChunkedInputGivesTheSameTokens) {
  // Holds signed decimals, both comment forms and an escaped quote, since these need more than one
  // character to be recognised.
  const std::string text =
      "machine \"m\" { state a extends b { sequence = 2*walk + -1.5*run - event(e) } }\n"
      "binding x = [arm] - (leg + all) // done\n/* c */ \"q\\\"\"";
  const std::string whole = joined(scan(text).tokens);
  // Small chunks make reads end in the middle of tokens: with size 1, every token longer than one
  // character is spread over several reads.
  for (size_t chunk : {1, 2, 3, 7, 64}) EXPECT_EQ(joined(scan(text, chunk).tokens), whole) << chunk;
}

TEST(MachineScanner, LongTokensGrowTheBufferAndReadsStaySmall) {
  const std::string longName = "n" + std::string(70000, 'x');
  // Only its kind is checked; a value with 20000 digits before the point is far beyond what a
  // float can hold.
  const std::string longNumber = std::string(20000, '1') + "." + std::string(20000, '2');
  const std::string text = "a " + longName + " " + longNumber + " " + std::string(50000, ' ') + "b";
  // scan() would release the stream before returning, so the loop is written out here to read
  // biggestRead afterwards.
  machtest::TextReadStream* stream = new machtest::TextReadStream(text);
  machineLexRestart(stream);
  machineLexBegin();
  std::vector<int> tokens;
  std::string name;
  for (int t = machineLex(); t; t = machineLex()) {
    tokens.push_back(t);
    // The one-letter names a and b are passed over, which leaves the long name in the variable.
    if (t == 257 && machinelval.str->length() > 1) name = machinelval.str->cStr();
  }
  machineDropStrings();
  machineLexEnd();
  EXPECT_EQ(tokens, (std::vector<int>{257, 257, 258, 257}));
  EXPECT_EQ(name, longName);
  // The name alone is 70001 characters, so the buffer has to grow over several reads while no
  // single request goes above 8192 bytes.
  EXPECT_LE(stream->biggestRead, 8192u);
  stream->Release();
}

TEST(MachineScanner, FailedReadEndsTheInput) {
  // Failing without a count: the bytes before the failure are all there is.
  EXPECT_EQ(joined(scan("alpha beta gamma", 4, 8).tokens), "NAME(alpha) NAME(be)");
  // Failing before the first byte behaves like an empty text.
  EXPECT_EQ(joined(scan("alpha beta", 4, 0).tokens), "");
  // A read that fails is taken as the end of the input and does not set the scanner's own failure
  // flag.
  EXPECT_FALSE(machineLexFailed());
}

}  // namespace
