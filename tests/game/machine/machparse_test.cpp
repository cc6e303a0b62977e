// The machine text parser: the trees it builds, its error reports, and a
// comparison with a parser that bison generates from the same productions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "game/machine/machnode.h"
#include "game/machine/machparse.h"
#include "game/machine/machreader.h"
#include "game/machine/machrecord.h"
#include "game/script/machstreams.h"
#include "game/script/tokenstreams.h"

namespace {

using namespace MachineSyntax;

std::string num(float v) {
  char text[64];
  std::snprintf(text, sizeof(text), "%g", (double)v);
  return text;
}

// The quotes make an empty name visible: an unnamed machine prints as (machine "").
std::string q(const Utils::String& s) { return "\"" + std::string(s.cStr()) + "\""; }

// Declared ahead because children() and printed() call each other.
std::string printed(const Node* node);

// The space goes before each child, not after it, so a node without children closes at once, as in
// (file).
std::string children(const MultiNode* node) {
  std::string out;
  for (u32 i = 0; i < node->count(); ++i) out += " " + printed(node->child(i));
  return out;
}

// Turns a tree into one line of text by trying the node types in turn. OpNode, SequenceNode,
// StateDefNode and DefNode are MultiNodes too, so their tests must stay above the MultiNode one;
// below it they would print as "(file".
std::string printed(const Node* node) {
  if (!node) return "null";
  if (const OpNode* op = dynamic_cast<const OpNode*>(node))
    return std::string(op->op == 269 ? "(+" : "(-") + children(op) + ")";
  if (const SequenceNode* seq = dynamic_cast<const SequenceNode*>(node))
    return "(seq " + num(seq->blend) + children(seq) + ")";
  if (const StateDefNode* state = dynamic_cast<const StateDefNode*>(node))
    return "(state " + q(state->name) + " " + q(state->base) + children(state) + ")";
  if (const DefNode* def = dynamic_cast<const DefNode*>(node)) {
    if (def->kind == KIND_MACHINE) return "(machine " + q(def->name) + children(def) + ")";
    return "(binding " + q(def->name) + children(def) + ")";
  }
  if (const MultiNode* multi = dynamic_cast<const MultiNode*>(node)) {
    // Among the plain lists just the transitions are told apart by kind; any other list that gets
    // here prints as the file's root.
    if (multi->kind != KIND_TRANSITIONS) return "(file" + children(multi) + ")";
    // Each transition: its keys and its target.
    std::string out = "(transitions";
    for (u32 i = 0; i < multi->count(); ++i) {
      // The casts are unchecked and rest on the shape the parser builds: child 0 is the list of
      // keys, child 1 the target, which is a sequence or a fail node.
      const MultiNode* transition = static_cast<const MultiNode*>(multi->child(i));
      out += " (tr (keys" + children(static_cast<const MultiNode*>(transition->child(0))) + ") " +
             printed(transition->child(1)) + ")";
    }
    return out + ")";
  }
  if (const WeightStringNode* key = dynamic_cast<const WeightStringNode*>(node))
    return q(key->text) + "[" + std::to_string(key->weight) + "]";
  if (const MultiStringNode* list = dynamic_cast<const MultiStringNode*>(node)) {
    // Modes, failures and the two arguments of a user action share this node type, so the kind
    // picks the label.
    std::string out = list->kind == KIND_MODES ? "(modes" : list->kind == KIND_FAILURES ? "(failures" : "(user";
    for (const Utils::String& s : list->texts) out += " " + q(s);
    return out + ")";
  }
  if (const EditNode* edit = dynamic_cast<const EditNode*>(node)) {
    // A play is the one edit whose speed is printed. A sign before an event therefore leaves no
    // trace: "- event(e)" gives (event "e").
    if (edit->kind == KIND_PLAY) return "(play " + num(edit->speed) + " " + q(edit->name) + ")";
    return std::string(edit->kind == KIND_EVENT ? "(event " : "(mode ") + q(edit->name) + ")";
  }
  if (const BranchNode* branch = dynamic_cast<const BranchNode*>(node))
    return "(branch " + q(branch->machine) + " " + num(branch->blend) + " " + q(branch->state) + ")";
  if (const BindingDefNode* leaf = dynamic_cast<const BindingDefNode*>(node))
    return leaf->bracketed ? "[" + q(leaf->name) + "]" : q(leaf->name);
  if (const StringNode* start = dynamic_cast<const StringNode*>(node)) return "(start " + q(start->text) + ")";
  if (const NumberNode* speed = dynamic_cast<const NumberNode*>(node)) return "(speed " + num(speed->value) + ")";
  if (node->kind == KIND_MERGE) return "merge";
  if (node->kind == KIND_FAIL) return "fail";
  // An unknown node prints as "?", which fails the comparison of trees instead of stopping the
  // test run.
  return "?";
}

struct Parsed {
  std::string tree;  // "ERROR" when the parse failed
  std::vector<machtest::Report> errors;
};

// Runs one parse from start to end and copies out all that the tests look at, so that no node,
// stream or listener outlives the call.
Parsed parse(const std::string& text) {
  machtest::RecordingListener* listener = new machtest::RecordingListener;
  machtest::TextReadStream* stream = new machtest::TextReadStream(text);
  Parsed result;
  {
    // The inner block ends the reader before the stream and the listener it was given are
    // released.
    Zy::MachineReader reader(listener, nullptr);
    MultiNode* root = reader.parse(stream);
    // A null root means the parse failed. The tree is printed first and deleted after, since the
    // caller of parse() on the reader owns it.
    result.tree = root ? printed(root) : "ERROR";
    delete root;
  }
  // Copied before Release(), which may end the listener's life.
  result.errors = listener->errors;
  stream->Release();
  listener->Release();
  return result;
}

// inState() and stateTree() belong together: the first wraps items in a machine and a state, the
// second wraps the tree expected of them. The machine has no name and the state no base, hence the
// empty strings.
std::string inState(const std::string& items) { return "machine { state s { " + items + " } }"; }
std::string stateTree(const std::string& items) { return "(file (machine \"\" (state \"s\" \"\" " + items + ")))"; }

struct TreeCase {
  std::string text;
  std::string tree;
};

TEST(MachineParser, BuildsTheTrees) {
  // The cases fix three rules. In bindings minus binds tighter than plus, and both group to the
  // left: a + b - c becomes a + (b - c), while a - b + c becomes (a - b) + c. In sequences minus
  // is a sign on the play after it, so walk - 2*run plays run at -2. Weights lose their fraction
  // towards zero: 2.9 gives 2 and -1.5 gives -1.
  const TreeCase cases[] = {
      {"", "(file)"},
      {"machine { }", "(file (machine \"\"))"},
      {"machine \"m\" { state { sequence = walk } }",
       "(file (machine \"m\" (state \"\" \"\" (seq 0 (play 1 \"walk\")))))"},
      {inState("transitions { a, b[2] : $ + walk c : fail d : 0.5 + none }"),
       stateTree("(transitions (tr (keys \"a\"[1] \"b\"[2]) (seq -1 (play 1 \"walk\"))) (tr (keys \"c\"[1]) fail) "
                 "(tr (keys \"d\"[1]) (seq 0.5)))")},
      {inState("transitions { a[2.9] : x b[-1.5] : y }"),
       stateTree("(transitions (tr (keys \"a\"[2]) (seq 0 (play 1 \"x\"))) (tr (keys \"b\"[-1]) (seq 0 (play 1 \"y\"))))")},
      {"binding x = a + b - c", "(file (binding \"x\" (+ \"a\" (- \"b\" \"c\"))))"},
      {"binding x = a - b + c", "(file (binding \"x\" (+ (- \"a\" \"b\") \"c\")))"},
      {"binding x = a - b - c", "(file (binding \"x\" (- (- \"a\" \"b\") \"c\")))"},
      {"binding x = a + b + c", "(file (binding \"x\" (+ (+ \"a\" \"b\") \"c\")))"},
      {"binding x = (a + b) - [c]", "(file (binding \"x\" (- (+ \"a\" \"b\") [\"c\"])))"},
      {inState("sequence = - 2*walk"), stateTree("(seq 0 (play -2 \"walk\"))")},
      {inState("sequence = -2*walk"), stateTree("(seq 0 (play -2 \"walk\"))")},
      {inState("sequence = - event(e)"), stateTree("(seq 0 (event \"e\"))")},
      {inState("sequence = walk - 2*run"), stateTree("(seq 0 (play 1 \"walk\") (play -2 \"run\"))")},
      {inState("sequence = walk + -2*run"), stateTree("(seq 0 (play 1 \"walk\") (play -2 \"run\"))")},
      {inState("sequence = transition(default) + branch(m) + branch(m, 0.2) + branch(m, -1, s) + merge + "
               "user-action(a, \"b c\")"),
       stateTree("(seq 0 (mode \"default\") (branch \"m\" 0 \"\") (branch \"m\" 0.2 \"\") (branch \"m\" -1 \"s\") merge "
                 "(user \"a\" \"b c\"))")},
      {"machine a { modes { x \"y\" } failures { } start = s speed = 2 binding = all machine b { } binding n = z }",
       "(file (machine \"a\" (modes \"x\" \"y\") (failures) (start \"s\") (speed 2) (binding \"\" \"all\") "
       "(machine \"b\") (binding \"n\" \"z\")))"},
      {"machine { state b extends \"a\" { } }", "(file (machine \"\" (state \"b\" \"a\")))"},
  };
  for (const TreeCase& c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.tree, c.tree) << c.text;
    EXPECT_TRUE(p.errors.empty()) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  machtest::Report report;
};

TEST(MachineParser, ReportsOneErrorByConstruct) {
  // A report holds a code, a text and a line. The code tells which construct broke: 1 a state's
  // item, 2 a sequence, 3 an index expression, 0 anything else. After "walk", a second name gives
  // 1, but the number in "-2*run" gives 2, as the minus belongs to the number and joins nothing.
  const ErrorCase cases[] = {
      // 'none' ends its sequence at once: the error lies in the state item.
      {"machine {\n  state {\n    sequence = none + walk\n  }\n}", {1, "syntax error", 3}},
      {"machine { state { sequence = walk -2*run } }", {2, "syntax error", 1}},
      {"machine { state {\n sequence = walk run } }", {1, "syntax error", 2}},
      {"machine { state { sequence = } }", {2, "syntax error", 1}},
      {"binding x = a +\n\n }", {3, "syntax error", 3}},
      {"machine { binding = ( a - ) }", {3, "syntax error", 1}},
      {"machine { speed = x }", {0, "syntax error", 1}},
      {"state", {0, "syntax error", 1}},
      {"machine { state { transitions { a b } } }", {1, "syntax error", 1}},
      {"machine { state { modes { } } }", {1, "syntax error", 1}},
      // An open string ends the tokens; the parser then finds the text cut.
      {"machine \"m { }", {0, "syntax error", 1}},
  };
  for (const ErrorCase& c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.tree, "ERROR") << c.text;
    // Stops the test when there is no report, since the next line reads the first one.
    ASSERT_EQ(p.errors.size(), 1u) << c.text;
    EXPECT_EQ(p.errors[0], c.report) << c.text;
  }
}

TEST(MachineParser, OpenCommentIsReportedAndTheParseGoesOn) {
  const Parsed p = parse("machine { }\n/* open\n\n");
  EXPECT_EQ(p.tree, "(file (machine \"\"))");
  ASSERT_EQ(p.errors.size(), 1u);
  // The report's line is where the text ends, the line after the last newline, while its message
  // names the line where the comment began: 4 against 2.
  EXPECT_EQ(p.errors[0], (machtest::Report{14, "/* .. */ comment started at line 2", 4}));
}

TEST(MachineParser, DeepNestingRunsOutOfStackWithoutAReport) {
  // Every open parenthesis keeps a stack entry: 12,000 of them need more
  // than 10,000.
  const std::string text = "binding x = " + std::string(12000, '(') + "a" + std::string(12000, ')');
  // The overflow fails the parse without telling the listener, so the empty error list has to be
  // checked along with the failed tree.
  Parsed p = parse(text);
  EXPECT_EQ(p.tree, "ERROR");
  EXPECT_TRUE(p.errors.empty());
  // The message is read after parse() has ended its reader, so it must be kept outside the reader
  // object.
  EXPECT_STREQ(machineErrorText(), "yacc stack overflow");
  // A depth the stack holds parses.
  const std::string fits = "binding x = " + std::string(9000, '(') + "a" + std::string(9000, ')');
  // Parentheses leave no nodes behind: 9,000 pairs around a name give the bare name.
  EXPECT_EQ(parse(fits).tree, "(file (binding \"x\" \"a\"))");
}

// Random token streams, valid and damaged, rendered as text for the parser
// and as token names for the oracle.
class RandomStreams : public parsertest::TokenStreams {
public:
  explicit RandomStreams(unsigned seed) : TokenStreams(seed) {}

private:
  void generate() override {
    // Zero definitions are possible too, so the empty file is among the streams.
    const int n = pick(4);
    for (int i = 0; i < n; ++i) definition(3);
  }
  void name() {
    static const char* names[] = {"a", "b", "walk", "run", "s1", "x-y", "default", "all", "Walk2"};
    static const char* strings[] = {"machine", "m", "two_words", "", "x-y"};
    // One name in four is a string. Both kinds fit wherever the grammar takes a name, and the
    // empty string counts as a name that is present.
    if (pick(4) == 0)
      put("STRING", strings[pick(5)]);
    else
      put("NAME", names[pick(9)]);
  }
  void number() {
    // A negative number is a single token here, so a MINUS in front of one negates it a second
    // time.
    static const char* numbers[] = {"0", "1", "2", "0.5", "1.25", "3", "-1", "-2.5", "10", ".75"};
    put("NUMBER", numbers[pick(10)]);
  }
  void optName() {
    if (pick(3)) name();
  }
  void definition(int depth) {
    // A binding made here has a name, as the file level needs one; the form without a name comes
    // from machineItem().
    if (pick(10) < 3) {
      put("BINDING");
      name();
      put("EQUALS");
      indexExpr(3);
      return;
    }
    put("MACHINE");
    optName();
    put("LBRACE");
    const int n = pick(5);
    // Items are drawn independently, so a machine may hold several starts, speeds or bindings.
    // That is valid for the parser, which builds a tree without judging its meaning.
    for (int i = 0; i < n; ++i) machineItem(depth);
    put("RBRACE");
  }
  void machineItem(int depth) {
    switch (pick(8)) {
      case 0:
      case 1:
        state();
        return;
      case 2:
        put("BINDING");
        put("EQUALS");
        indexExpr(3);
        return;
      case 3:
      case 4: {
        put(pick(2) ? "MODES" : "FAILURES");
        put("LBRACE");
        const int n = pick(4);
        for (int i = 0; i < n; ++i) name();
        put("RBRACE");
        return;
      }
      case 5:
        put("START");
        put("EQUALS");
        name();
        return;
      case 6:
        put("SPEED");
        put("EQUALS");
        number();
        return;
      default:
        // Nested machines end here: at depth 0 the item is left out. Starting from 3, machines
        // nest at most four deep.
        if (depth > 0) definition(depth - 1);
    }
  }
  void state() {
    put("STATE");
    optName();
    if (pick(3) == 0) {
      put("EXTENDS");
      name();
    }
    put("LBRACE");
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      if (pick(2)) {
        put("SEQUENCE");
        put("EQUALS");
        sequence();
      } else {
        put("TRANSITIONS");
        put("LBRACE");
        const int m = pick(4);
        for (int j = 0; j < m; ++j) transition();
        put("RBRACE");
      }
    }
    put("RBRACE");
  }
  void sequence() {
    // "none" stands alone. An action after it would be an error, as the case "none + walk" shows.
    if (pick(7) == 0) {
      put("NONE");
      return;
    }
    // The first action may carry a sign of its own; between later actions a sign is required, as
    // it is also what joins them.
    if (pick(3) == 0) put(pick(2) ? "PLUS" : "MINUS");
    action();
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      put(pick(2) ? "PLUS" : "MINUS");
      action();
    }
  }
  void action() {
    switch (pick(9)) {
      case 0:
        number();
        put("STAR");
        name();
        return;
      case 1:
      case 2:
        put(pick(2) ? "EVENT" : "TRANSITION");
        put("LPAREN");
        name();
        put("RPAREN");
        return;
      case 3: {
        put("BRANCH");
        put("LPAREN");
        name();
        // The arguments build on each other: 0 gives the machine alone, 1 adds the blend, 2 adds
        // the blend and the state. A state without a blend is not made.
        const int extra = pick(3);
        if (extra > 0) {
          put("COMMA");
          number();
        }
        if (extra > 1) {
          put("COMMA");
          name();
        }
        put("RPAREN");
        return;
      }
      case 4:
        put("MERGE");
        return;
      case 5:
        put("USER_ACTION");
        put("LPAREN");
        name();
        put("COMMA");
        name();
        put("RPAREN");
        return;
      default:
        name();
    }
  }
  void transition() {
    const int keys = 1 + pick(2);
    // One or two keys, and a weight in brackets after about a third of them. A key without one
    // gets the weight 1 in the tree.
    for (int i = 0; i < keys; ++i) {
      if (i) put("COMMA");
      name();
      if (pick(3) == 0) {
        put("LBRACKET");
        number();
        put("RBRACKET");
      }
    }
    put("COLON");
    switch (pick(5)) {
      case 0:
        put("DOLLAR");
        put("PLUS");
        sequence();
        return;
      case 1:
        // A number can open a target in two ways, and the token after it decides: "0.5 + walk" is
        // a blend time before a sequence, "2*walk" a play with a speed. Both forms are drawn, the
        // second through sequence().
        number();
        put("PLUS");
        sequence();
        return;
      case 2:
        put("FAIL");
        return;
      default:
        sequence();
    }
  }
  void indexExpr(int depth) {
    // At depth 0 just the two leaf forms remain, which ends the recursion. Each operator has two
    // operands one level down, so depth 3 gives at most 8 names.
    const int k = depth > 0 ? pick(6) : pick(2);
    if (k == 0) {
      name();
    } else if (k == 1) {
      put("LBRACKET");
      name();
      put("RBRACKET");
    } else if (k == 2) {
      put("LPAREN");
      indexExpr(depth - 1);
      put("RPAREN");
    } else {
      indexExpr(depth - 1);
      put(k == 3 ? "MINUS" : "PLUS");
      indexExpr(depth - 1);
    }
  }
  Tok anyToken() override {
    static const char* kinds[] = {"STATE", "SEQUENCE", "TRANSITIONS", "MODES", "LBRACE", "RBRACE", "LPAREN",
                                  "RPAREN", "PLUS", "MINUS", "DOLLAR", "COLON", "EQUALS", "STAR", "COMMA",
                                  "EVENT", "MACHINE", "BINDING", "BRANCH", "MERGE", "USER_ACTION", "SPEED",
                                  "START", "EXTENDS", "FAILURES", "LBRACKET", "RBRACKET", "TRANSITION", "FAIL",
                                  "NONE", "NAME", "NUMBER"};
    // The 32 must equal the length of the list above. Names and numbers get a fixed text, as their
    // kind alone can't be rendered.
    const std::string kind = kinds[pick(32)];
    if (kind == "NAME") return {kind, "z"};
    if (kind == "NUMBER") return {kind, "4"};
    return {kind, ""};
  }
  std::string spelling(const std::string& kind) override {
    static const std::pair<const char*, const char*> punct[] = {
        {"LBRACE", "{"}, {"RBRACE", "}"}, {"LPAREN", "("}, {"RPAREN", ")"}, {"PLUS", "+"},
        {"MINUS", "-"}, {"DOLLAR", "$"}, {"COLON", ":"}, {"EQUALS", "="}, {"STAR", "*"},
        {"COMMA", ","}, {"LBRACKET", "["}, {"RBRACKET", "]"}};
    for (const auto& p : punct) {
      if (kind == p.first) return p.second;
    }
    // These need their own spellings. The loop below would keep the underscore or turn it into
    // another character, while the language writes a hyphen.
    if (kind == "USER_ACTION") return pick(2) ? "user-action" : "User-Action";
    if (kind == "BINDING" && pick(3) == 0) return "target";
    std::string word = kind;
    // Keywords in any letter case.
    for (char& c : word) {
      // Setting bit 0x20 makes an ASCII capital small: 'S' is 0x53 and becomes 0x73, 's'.
      if (pick(2)) c = (char)(c | 0x20);
    }
    return word;
  }
};

TEST(MachineParser, MatchesTheGeneratedParserOnRandomStreams) {
  RandomStreams random(20261213);
  std::vector<std::vector<RandomStreams::Tok>> streams;
  // All streams are drawn before any is rendered, as spelling() takes random numbers from the same
  // object.
  for (int i = 0; i < 1200; ++i) streams.push_back(random.valid());
  for (int i = 0; i < 800; ++i) streams.push_back(random.damaged());
  std::vector<std::string> expected;
  std::string log;
  // The oracle takes all streams in one run and answers with one line for each, in the same order.
  // The sizes are checked next because the loop pairs them by index.
  ASSERT_TRUE(parsertest::runOracle("game/machine/machgram_oracle.y", streams, &expected, &log)) << log;
  ASSERT_EQ(expected.size(), streams.size());
  int accepted = 0;
  int refused[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::string& line = expected[i];
    // Rendered once and kept: a second call could choose other letter cases, and the messages
    // would then show a text that was not parsed.
    const std::string text = random.text(streams[i]);
    const Parsed mine = parse(text);
    // A refused stream gives "ERROR " and its code, and an accepted one gives its tree. The two
    // can't be confused, as a tree begins with "(file".
    if (line.compare(0, 6, "ERROR ") == 0) {
      const int code = std::atoi(line.c_str() + 6);
      EXPECT_EQ(mine.tree, "ERROR") << text;
      ASSERT_EQ(mine.errors.size(), 1u) << text;
      EXPECT_EQ(mine.errors[0].code, code) << text;
      if (code >= 0 && code < 4) ++refused[code];
    } else {
      EXPECT_EQ(mine.tree, line) << text;
      EXPECT_TRUE(mine.errors.empty()) << text;
      ++accepted;
    }
  }
  // Agreement alone would prove little if nearly everything were refused, or if one error code
  // hardly came up. These bounds make sure that both outcomes and all four codes were really
  // compared.
  EXPECT_GT(accepted, 1000);
  for (int code = 0; code < 4; ++code) EXPECT_GT(refused[code], 10) << "code " << code;
}

}  // namespace
