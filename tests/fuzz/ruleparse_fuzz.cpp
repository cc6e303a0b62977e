// Rule parser: the first byte chooses a script or one expression, the rest
// is the text. Reports carry the parser's and the scanner's codes only; a
// syntax error leaves no tree and exactly one report; a tree comes with no
// syntax report and has the shape of its node kinds throughout.
#include <cstdint>
#include <vector>

#include "fuzz.h"
#include "game/script/scriptparse.h"
#include "game/script/scripttree.h"
#include "piece_input.h"

namespace {

class Reports : public Com::ComObject<Zy::ScriptReaderListenerEd, Reports> {
public:
  int syntax = 0;
  ZyResult variable(Zy::ScriptVariableEd*) override {
    fuzz::fail("the parser reported a variable");
  }
  ZyResult error(s32 code, const char* message, s32 line) override {
    fuzz::check(code == 0 || code == 1 || code == 8, "a report with an unknown code");
    fuzz::check(message != nullptr && line >= 1, "a report without its text or line");
    if (code != 8) ++syntax;
    return 0;
  }
};

// Each kind's number of children: exact (min == max) or a range.
void checkShape(const Zy::Node* node, int depth) {
  fuzz::check(depth < 20000, "a tree deeper than the parser's stack");
  fuzz::check(node->kind >= 0 && node->kind <= 23, "a node of an unknown kind");
  fuzz::check(node->slot == 0, "a parsed node with a slot");
  static const struct {
    u32 min, max;
  } shapes[24] = {{0, ~0u}, {0, 0}, {0, 0}, {2, 2}, {1, 1}, {0, ~0u}, {1, 1}, {2, 2},
                  {1, 1},   {1, 2}, {1, 1}, {2, 2}, {1, 1}, {0, ~0u}, {3, 3}, {1, ~0u},
                  {2, 2},   {2, 2}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {2, 2}};
  const u32 n = node->childCount();
  fuzz::check(n >= shapes[node->kind].min && n <= shapes[node->kind].max, "a node with a wrong number of children");
  for (u32 i = 0; i < n; ++i) {
    const Zy::Node* child = node->child(i);
    if (child) checkShape(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const s32 mode = data[0] & 1 ? Zy::PARSE_EXPRESSION : Zy::PARSE_SCRIPT;
  fuzz::PieceInput stream(data + 1, size - 1, 61);
  Reports reports;
  Zy::Node* root = Zy::parseRuleScript(mode, &stream, &reports);
  if (root) {
    fuzz::check(reports.syntax == 0, "a tree after a syntax report");
    if (mode == Zy::PARSE_SCRIPT) fuzz::check(root->kind == Zy::NODE_STATEMENTS, "a script that is no statement list");
    checkShape(root, 0);
    delete root;
  } else {
    fuzz::check(reports.syntax <= 1, "more than one syntax report");
  }
  return 0;
}
