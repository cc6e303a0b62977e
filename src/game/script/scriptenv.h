// The script environment component, and the free helpers that turn names
// into stack operands and type words into engine type ids.
#pragma once

#include "game/entity/comref.h"
#include "game/entity/treemap.h"
#include "game/script/indextable.h"
#include "game/script/scriptenvif.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace Zy {

class ScriptEnvironmentImpl final : public Com::ComObject<ZytScriptEnvironment, ScriptEnvironmentImpl> {
public:
  ~ScriptEnvironmentImpl() override;

  ZyResult parent(ZytScriptEnvironment** out) const override;
  s32 isFunction() const override { return m_function; }
  u32 nameCount() const override { return m_names.count(); }
  NameRecord* nameAt(u32 index) override { return &m_names[index]; }
  s32 captureStart() const override { return m_captureStart; }
  s32 captureCount() const override { return m_captureCount; }
  s32 registerCount() const override { return m_registerCount; }
  s32 restoreEntry() const override { return m_restoreEntry; }
  ZyResult setParent(ZytScriptEnvironment* parent) override;
  ZyResult setFunction(s32 flag) override;
  ZyResult setRegisterCount(s32 n) override;
  ZyResult setCaptureStart(s32 n) override;
  ZyResult setNameCount(u32 n) override;
  ZyResult setRestoreEntry(s32 entry) override;
  ZyResult addName(const NameRecord& record) override;
  ZyResult addCapture(const NameRecord& record) override;
  bool findName(const Utils::String& name, u32* index) const override;
  ZyResult setPending(const Utils::String& name, Node* tree) override;
  bool getPending(const Utils::String& name, Node** out) const override;

  // Hands every pending tree to the caller, leaving null entries; null
  // when nothing is pending.
  Node* takePending();

private:
  // From this many names on, lookups go through an index of each name's
  // first record, built as records are appended (names are not renamed
  // through nameAt).
  static constexpr u32 kIndexedFrom = 16;
  void forgetIndexFrom(u32 n);

  static u32 hashOf(const Utils::String& name) { return IndexTable::hashBytes(name.cStr(), name.length()); }
  bool sameName(u32 index, const Utils::String& name) const;

  Utils::Vector<NameRecord> m_names;
  mutable IndexTable m_index;
  mutable u32 m_indexed = 0;
  TreeMap<Utils::String, Node*, StringOrder> m_pending;
  ComRef<ZytScriptEnvironment> m_parent;
  s32 m_function = 0;
  s32 m_captureStart = 0;
  s32 m_captureCount = 0;
  s32 m_registerCount = 0;
  s32 m_restoreEntry = -1;
};

typedef ComRef<ZytScriptEnvironment> EnvironmentRef;

// A new environment through the component model, or null.
ZytScriptEnvironment* newScriptEnvironment();

// LOCAL for an index of 0 or more, OUTER (by the magnitude) for a negative
// one.
u32 encodeStackOperand(s32 index);
// The operand of the nearest defined name of that text, seen from the
// environment's base. ZY_E_INVALIDARG for null arguments,
// ZY_E_LISTENER_NOT_REGISTERED when no scope has it (out unchanged).
ZyResult resolveName(ZytScriptEnvironment* environment, const char* name, u32* out);
ZyResult resolveName(ZytScriptEnvironment* environment, const Utils::String& name, u32* out);
// Between a slot counted from the outermost scope and one counted from
// this scope's base; -1 converts to 0x80000000 and back.
s32 toRelativeIndex(ZytScriptEnvironment* environment, s32 absolute);
s32 toAbsoluteIndex(ZytScriptEnvironment* environment, s32 relative);
// The engine type id a type word names (exact case), else 0.
u32 typeWordToTypeId(const char* text);

}  // namespace Zy
