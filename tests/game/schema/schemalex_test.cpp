// The schema text scanner: tokens and their values, line counting, the
// characters it skips, and reading in chunks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/schema/schemalex.h"
#include "game/schema/schemaparse.h"
#include "game/script/machstreams.h"

namespace {

// Equality looks at the number for code 258 alone, so other tokens can leave it at 0. Floats are
// compared exactly: the text 1.2 has to come out as the same float as 1.2f.
struct Token {
  int code;
  std::string text;  // identifiers and strings
  float number;      // numbers
  bool operator==(const Token& o) const {
    return code == o.code && text == o.text && (code != 258 || number == o.number);
  }
};

std::ostream& operator<<(std::ostream& out, const Token& t) {
  return out << "{" << t.code << " '" << t.text << "' " << t.number << "}";
}

Token id(const char* text) { return {257, text, 0}; }
Token num(float v) { return {258, "", v}; }
Token str(const std::string& text) { return {260, text, 0}; }
Token tok(int code) { return {code, "", 0}; }

// Runs the global scanner over one text until it returns code 0. Values are copied out of
// schemalval straight after each token, so the result depends neither on a later call nor on the
// texts dropped at the end. chunk sets how much the stream hands over at a time.
std::vector<Token> scan(const std::string& text, size_t chunk = 1 << 20, s32* endLine = nullptr) {
  machtest::TextReadStream* stream = new machtest::TextReadStream(text, chunk);
  schemaLexRestart(stream);
  std::vector<Token> out;
  for (int code; (code = schemaLex()) != 0;) {
    Token t{code, "", 0};
    if (code == 257 || code == 260) t.text = schemalval.text;
    if (code == 258) t.number = schemalval.num;
    out.push_back(t);
  }
  if (endLine) *endLine = schemaLexLine();
  schemaDropTexts();
  // The scanner is global and outlives this call. It must be detached before the stream is
  // released, or it would keep a pointer to a stream that may be gone.
  schemaLexRestart(nullptr);
  stream->Release();
  return out;
}

struct Case {
  std::string text;
  std::vector<Token> tokens;
};

// Keywords match in any letter case, but as whole words: Entity1 and entity-x are identifiers. The
// longest match also decides numbers, so 1.2.3 splits into 1.2 and .3, and a minus inside x-1
// belongs to the name.
TEST(SchemaScanner, TokensByTheTable) {
  const Case cases[] = {
      {"Entity ENTITY entity eNtItY", {tok(271), tok(271), tok(271), tok(271)}},
      {"Entity1 entity-x entity_x", {id("Entity1"), id("entity-x"), id("entity_x")}},
      {"preloadAssets lifetimeAssets LIFETIMEASSETS loadAssets", {tok(300), tok(300), tok(300), tok(301)}},
      {"placement extends normalMesh activeMesh normalSkin activeSkin",
       {tok(272), tok(273), tok(276), tok(277), tok(278), tok(279)}},
      {"normalMeshTrans normalMeshRot activeMeshTrans activeMeshRot normalMeshScale activeMeshScale",
       {tok(280), tok(281), tok(282), tok(283), tok(284), tok(285)}},
      {"canMove cannotMove moveOnDisembody moveBackOnDisembody persistent notPersistent",
       {tok(286), tok(287), tok(288), tok(289), tok(290), tok(291)}},
      {"ticking notTicking tickDelay tickPriority abstract true false transform",
       {tok(292), tok(293), tok(294), tok(295), tok(296), tok(297), tok(298), tok(299)}},
      {"zyobject translation rotation scale markerGeom markerModel markerAnim markerZYAM markerAnimMode",
       {tok(302), tok(303), tok(304), tok(305), tok(306), tok(307), tok(308), tok(309), tok(310)}},
      {"instanceDef namePrefix nameSuffix markerPuppet description templateGeom useGeom",
       {tok(311), tok(312), tok(313), tok(314), tok(315), tok(316), tok(317)}},
      {"vec3f vec2f quat4f color4b vec4f VEC3F Color4B markerzyam",
       {tok(318), tok(319), tok(320), tok(321), tok(322), tok(318), tok(321), tok(309)}},
      {"{ } ( ) + - : = * , [ ]",
       {tok(261), tok(262), tok(263), tok(264), tok(265), tok(266), tok(267), tok(268), tok(269), tok(270), tok(274),
        tok(275)}},
      // Numbers: a sign directly before digits belongs to them.
      {"-3 - 3 +0.25 .5 -.5 7", {num(-3), tok(266), num(3), num(0.25f), num(0.5f), num(-0.5f), num(7)}},
      {"1e5", {num(1), id("e5")}},
      {"1.", {num(1)}},
      {"1.2.3", {num(1.2f), num(0.3f)}},
      {"x-1", {id("x-1")}},
      {"-x", {tok(266), id("x")}},
      // Skipped: an underscore, backslashes, marks and bytes above 127.
      {"_name", {id("name")}},
      {"a\\b!#;<>'c / . \xC3\xA9", {id("a"), id("b"), id("c")}},
      // Literals: nothing is translated; a backslash keeps a quote inside.
      {"\"a b\" \"\"", {str("a b"), str("")}},
      {"\"a\\\"b\"", {str("a\\\"b")}},
      {"\"x\\\" y\" z", {str("x\\\" y"), id("z")}},
      {"\"a\\nb\\t\"", {str("a\\nb\\t")}},
      {"\"entity\"", {str("entity")}},
      // An open literal ends the tokens.
      {"a \"open", {id("a")}},
      // Comments.
      {"a // b c\nd /* e\n f */ g", {id("a"), id("d"), id("g")}},
      {"a /*** b ***/ c", {id("a"), id("c")}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.text), c.tokens) << c.text;
}

TEST(SchemaScanner, LinesAndInvalidStrings) {
  s32 line = 0;
  // Three newlines inside a comment, one directly after a star.
  scan("/* a\n*\n b*\n*/ x", 1 << 20, &line);
  EXPECT_EQ(line, 4);
  scan("a\r\nb\n\n", 1 << 20, &line);
  EXPECT_EQ(line, 4);

  // Emptying the recorded error first makes sure that the message checked below comes from this
  // scan.
  recordSchemaError("");
  // A newline inside a literal doesn't stop the token: the string is still delivered with the
  // newline in it, and the scan goes on to x, but an error is recorded.
  EXPECT_EQ(scan("\"one\ntwo\" x", 1 << 20, &line), (std::vector<Token>{str("one\ntwo"), id("x")}));
  EXPECT_EQ(line, 2);
  EXPECT_STREQ(lastSchemaError(), "invalid string");
}

TEST(SchemaScanner, ReadsInChunksOfAtMost8192Bytes) {
  // One identifier longer than the buffer, between other tokens, arriving a
  // few bytes at a time.
  const std::string longName = "n" + std::string(40000, 'x');
  const std::string text = "entity " + longName + " { -2.5 \"s\" }";
  const std::vector<Token> expected = {tok(271), id(longName.c_str()), tok(261), num(-2.5f), str("s"), tok(262)};
  // A chunk of 1 splits tokens at each character, and 7 cuts them at uneven places. The last size
  // is larger than the whole text, so there the limit on a read can come from the scanner alone.
  for (size_t chunk : {size_t(1), size_t(7), size_t(8192), size_t(1) << 20}) {
    machtest::TextReadStream* stream = new machtest::TextReadStream(text, chunk);
    schemaLexRestart(stream);
    std::vector<Token> got;
    for (int code; (code = schemaLex()) != 0;) {
      Token t{code, "", 0};
      if (code == 257 || code == 260) t.text = schemalval.text;
      if (code == 258) t.number = schemalval.num;
      got.push_back(t);
    }
    schemaDropTexts();
    schemaLexRestart(nullptr);
    // The loop of scan() is repeated here because scan() releases its stream before returning, and
    // biggestRead has to be read while the stream is alive.
    EXPECT_LE(stream->biggestRead, 8192u);
    stream->Release();
    EXPECT_EQ(got, expected) << "chunk " << chunk;
  }
}

}  // namespace
