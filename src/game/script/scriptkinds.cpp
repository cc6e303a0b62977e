/*
 * Keeps a small table, filled through setScriptObjectKind, that tells which interface a script
 * object of each kind must answer and how such an object is printed.
 */
#include "game/script/scriptkinds.h"

#include "game/script/variant.h"

namespace Zy {

namespace {

ScriptObjectKind s_kinds[4] = {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};

const char* const kInvalidTexts[4] = {"[invalid event]", "[invalid function]", "[invalid execution]",
                                      "[invalid rule]"};

// The table index is the kind minus VARIANT_EVENT, so this test has to pass before s_kinds or
// kInvalidTexts is read.
bool isScriptKind(s32 kind) { return kind >= VARIANT_EVENT && kind <= VARIANT_RULE; }

}  // namespace

void setScriptObjectKind(s32 kind, const ScriptObjectKind& support) {
  if (isScriptKind(kind)) s_kinds[kind - VARIANT_EVENT] = support;
}

Com::Unknown* queryScriptObject(s32 kind, Com::Unknown* object) {
  if (!object || !isScriptKind(kind)) return nullptr;
  const ScriptObjectKind& k = s_kinds[kind - VARIANT_EVENT];
  if (!k.iid) return nullptr;
  void* view = nullptr;
  if (object->QueryInterface(*k.iid, &view) < 0) return nullptr;
  // The reference from QueryInterface goes to the caller, who has to release it.
  return static_cast<Com::Unknown*>(view);
}

Utils::String scriptObjectText(s32 kind, Com::Unknown* object) {
  if (!isScriptKind(kind)) return Utils::String("none");
  const ScriptObjectKind& k = s_kinds[kind - VARIANT_EVENT];
  Com::Unknown* view = queryScriptObject(kind, object);
  if (!view || !k.text) {
    // The object may answer its interface although no text function is set; its reference still
    // has to go.
    if (view) view->Release();
    return Utils::String(kInvalidTexts[kind - VARIANT_EVENT]);
  }
  Utils::String text = k.text(view);
  view->Release();
  return text;
}

}  // namespace Zy
