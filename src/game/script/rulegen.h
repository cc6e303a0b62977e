// The code generator: one pass over a checked syntax tree that appends the
// tree's instruction words to a code unit, turning names into stack
// operands through the scopes' environments, literals, message types and
// texts into pool entries, and patching forward jumps in place.
#pragma once

#include "game/script/scriptenvif.h"
#include "game/script/scriptmgrif.h"

namespace Zy {

struct GeneratorContext {
  // 0: no line instructions at all.
  s32 lineFlag = 0;
  // Asked for names no scope holds; may be null.
  ComRef<ZytScriptManager> manager;
};

// 0, ZY_E_INVALIDARG (null node or code unit, a name that resolves
// nowhere, an unknown target, operator or kind) or ZY_E_FAIL (an aggregate
// of an unknown literal kind). A failure below the node does not stop the
// rest from being generated.
ZyResult generateCode(GeneratorContext* context, Node* node, ZytScriptEnvironment* environment, ZytScript* code);

ZyResult generateOperator(GeneratorContext* context, Node* node, ZytScriptEnvironment* environment, ZytScript* code);
ZyResult generateAggregate(GeneratorContext* context, Node* node, ZytScriptEnvironment* environment,
                           ZytScript* code);
ZyResult generateMessageEvent(GeneratorContext* context, Node* node, ZytScriptEnvironment* environment,
                              ZytScript* code);
ZyResult generateCall(GeneratorContext* context, Node* node, ZytScriptEnvironment* environment, ZytScript* code);
ZyResult generateFor(GeneratorContext* context, Node* node, ZytScriptEnvironment* environment, ZytScript* code);

// MOVE destination, source unless the destination is 0 or the source.
void emitMove(u32 destination, u32 source, ZytScript* code);
// LINE line with the line flag set, for lines other than -1.
void emitLine(GeneratorContext* context, ZytScript* code, s32 line);
// FRAME n for n other than 0.
void emitFrameEnter(GeneratorContext* context, ZytScript* code, u32 n);
// FRAME -n, also for 0.
void emitFrameLeave(GeneratorContext* context, ZytScript* code, u32 n);
// A global by name: the context's manager's names, then the manager's own
// globals. 0 or ZY_E_INVALIDARG.
ZyResult lookupGlobal(GeneratorContext* context, const char* name, ZytVariant** out);

}  // namespace Zy
