// Where an imported script's text comes from: a file along the script
// manager's import paths, else the stored clip of that name.
#pragma once

#include "game/script/scriptmgrif.h"

namespace Zy {

// For each non-empty import path in order: path + "/" + name, then the
// same with ".zysc"; then the clip named name. A name that could leave the
// import paths (a ".." part, an absolute path, a device prefix, a
// backslash) is looked up only as a clip. ZY_E_INVALIDARG for a null out,
// ZY_E_LISTENER_NOT_REGISTERED when nothing is found.
ZyResult findScriptImport(ZytScriptManager* manager, const char* name, Net::ReadStream** out);

// Whether the import name stays inside the directory it is appended to.
bool isContainedImportName(const char* name);

}  // namespace Zy
