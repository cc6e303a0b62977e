// Rule compiler: the text is compiled as a whole script (parse, semantic
// pass, code generation). A compile that fails has told the listener why
// (or answered out of memory after a refusal); one that succeeds leaves
// code whose jump targets stay inside it.
#include <cstdint>

#include "fuzz.h"
#include "game/script/ruleif.h"
#include "game/script/scriptmgr.h"
#include "piece_input.h"

namespace {

class Reports : public Com::ComObject<Zy::ScriptReaderListenerEd, Reports> {
public:
  int errors = 0;
  ZyResult variable(Zy::ScriptVariableEd*) override { return 0; }
  ZyResult error(s32, const char* message, s32) override {
    fuzz::check(message != nullptr, "a report without its text");
    ++errors;
    return 0;
  }
};

// JUMP's target, BRANCH's two, MAKE_FUNCTION's and MAKE_RULE's entries.
void checkTargets(Zy::ZytScript* code) {
  const u32 size = code->codeSize();
  auto inside = [&](u32 target) {
    fuzz::check(target == 0xFFFFFFFFu || target <= size, "a jump outside the code");
  };
  for (u32 pc = 0; pc < size;) {
    const u32 word = code->code(pc);
    u32 operands = 0;
    if (word & 0x80000000u) {
      const u32 op = word & 0x7FFFFFFFu;
      operands = op == 278 || op == 290 || op == 291 || op == 304 || (op >= 0x10000000u && op <= 0x10000003u) ? 2 : 3;
    } else {
      static const u32 counts[24] = {1, 3, 0, 2, 3, 0, 1, 1, 2, 2, 3, 4, 4, 3, 1, 3, 3, 3, 2, 3, 2, 4, 1, 1};
      fuzz::check(word < 24, "an unknown instruction");
      operands = counts[word];
      if (word == 0) inside(code->code(pc + 1));
      if (word == 1) {
        inside(code->code(pc + 2));
        inside(code->code(pc + 3));
      }
      if (word == 19) inside(code->code(pc + 2));
      if (word == 21) inside(code->code(pc + 3));
    }
    pc += 1 + operands;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // Short of memory, the manager or the script may not be made.
  const fuzz::Refusals refusals;
  Zy::ComRef<Zy::ZytScriptManager> manager;
  manager.adopt(Zy::obtainScriptManager());
  Zy::ComRef<Zy::ZytScript> code;
  if (manager) code.adopt(Zy::createRuntimeObject<Zy::ZytScript>(Zy::CLSID_ScriptImpl));
  if (!manager || !code) {
    fuzz::check(refusals.seen(), "no script manager or script");
    return 0;
  }
  fuzz::PieceInput stream(data, size, 61);
  Reports reports;
  const ZyResult r = manager->compileInto(0, &stream, &reports, 1, code.get());
  // Without memory the compile answers so and logs it; it may tell the
  // listener nothing.
  if (r < 0)
    fuzz::check(reports.errors > 0 || (r == ZY_E_OUTOFMEMORY && refusals.seen()), "a compile failed unheard");
  else
    checkTargets(code.get());
  return 0;
}
