// The semantic pass over a parsed rule script: resolves names through the
// scopes' environments (declaring implicit variables and capturing outer
// ones into rules and functions), predicts static kinds, allocates the
// temporaries that hold values, rewrites every rule into its waiting loop
// and checks and loads imports. Errors go to the reader listener.
#pragma once

#include "game/script/scriptenvif.h"
#include "game/script/scriptmgrif.h"

namespace Zy {

struct CheckerContext {
  ScriptReaderListenerEd* listener = nullptr;
  ZytScriptManager* manager = nullptr;
  // Temporaries in use in the current frame, and the most reached.
  u32 temporaryCount = 0;
  u32 temporaryMaximum = 0;
  // Imported trees entered into environments.
  u32 importCount = 0;
  // Nodes being analysed, one inside the other.
  u32 depth = 0;
};

// Trees nested deeper than this are refused (the passes over them recurse).
constexpr u32 kMaxScriptNesting = 3000;

// Error codes the pass reports.
enum ScriptErrorCode : s32 {
  SCRIPT_ERROR_BAD_TARGET = 0,
  SCRIPT_ERROR_TOO_DEEP = 0,
  SCRIPT_ERROR_BAD_TYPE_WORD = 2,
  SCRIPT_ERROR_VECTOR_SIZE = 3,
  SCRIPT_ERROR_UNKNOWN_NAME = 5,
  SCRIPT_ERROR_NAME_EXISTS = 6,
  SCRIPT_ERROR_NEEDLESS_CAST = 9,
  SCRIPT_ERROR_NOT_CALLABLE = 10,
  SCRIPT_ERROR_IMPORT_NOT_FOUND = 11,
  SCRIPT_ERROR_MIXED_AGGREGATE = 18,
};

// The node's static kind (0 when only the run time knows it), or -1 when
// the subtree was rejected. scriptName is null or empty for the script
// being compiled, the import path inside an imported script. A null node
// gives 0.
s32 checkScript(CheckerContext* context, Node* node, ZytScriptEnvironment* environment, const char* scriptName,
                s32 valueNeeded);

// Whether the name resolves; out receives the environment that holds it
// (counted) and its index, or null for a global. Frames passed on the way
// out capture the name.
bool findVariableInScope(CheckerContext* context, const Utils::String& name, ZytScriptEnvironment* environment,
                         ZytScriptEnvironment** out, u32* index);

s32 allocateTemporary(CheckerContext* context);
void releaseTemporary(CheckerContext* context, s32 slot);
void reportScriptError(CheckerContext* context, s32 code, const char* scriptName, const char* detail, s32 line);

// Deletes every imported tree still waiting in the tree's environments (and
// in the root environment); imported trees refer back to the environments
// that hold them, so they have to go before the tree and environment do.
void dropPendingImports(Node* tree, ZytScriptEnvironment* root);

}  // namespace Zy
