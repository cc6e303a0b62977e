// What variants need to know of the script objects they hold in kinds 11
// to 14 (events, functions, executions, rules): the interface each kind's
// object answers and its text form. The rule runtime tells them; until it
// does, such objects print as invalid and conversions to those kinds find
// no object.
#pragma once

#include "com/com.h"
#include "utils/zstring.h"

namespace Zy {

struct ScriptObjectKind {
  // The interface an object of the kind answers (null: none known).
  const Com::Guid* iid;
  // The text of an object that answers it.
  Utils::String (*text)(Com::Unknown* object);
};

// kind 11 to 14; others are ignored.
void setScriptObjectKind(s32 kind, const ScriptObjectKind& support);

// The object queried for the kind's interface (with a reference), or null.
Com::Unknown* queryScriptObject(s32 kind, Com::Unknown* object);
// The kind's text, or its invalid text ("[invalid event]", ...) when the
// object is missing or does not answer the kind's interface.
Utils::String scriptObjectText(s32 kind, Com::Unknown* object);

}  // namespace Zy
