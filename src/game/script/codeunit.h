// Compiled scripts: the code words that executions run and the three pools
// the code refers to by index (constants, message types, strings). Also the
// byte form of a variant: a kind word and its value, numbers 32-bit
// little-endian.
#pragma once

#include "game/entity/comref.h"
#include "game/entity/treemap.h"
#include "game/script/indextable.h"
#include "game/script/ruleif.h"
#include "net/stream.h"
#include "utils/vector.h"

namespace Zy {

class FunctionBranchImpl;
struct CellSteps;
void freeCellSteps(CellSteps* steps);
// The decoded steps' copy of a pooled constant reads the variant itself
// from now on: a holder may change it in place.
void handOutConstant(CellSteps* steps, u32 index, ZytVariant* pooled);

// What a CALL instruction last found: the branch its function has for the
// arity, good while the function epoch stands where it was.
struct CallSite {
  u32 pc = 0xFFFFFFFFu;
  u32 arity = 0;
  u32 epoch = 0;
  // The branch is one of the built-ins' markers.
  bool marker = false;
  const Com::Unknown* function = nullptr;
  FunctionBranchImpl* branch = nullptr;
};

class ScriptImpl final : public Com::ComObjectExtending<ScriptEd, ScriptImpl, ZytScript> {
public:
  ~ScriptImpl() override;

  ZyResult reserved0() override;
  ZyResult reserved1() override;
  u32 codeSize() const override { return m_code.count(); }
  u32 code(u32 index) const override { return index < m_code.count() ? m_code[index] : 0xFFFFFFFFu; }
  ZyResult constant(u32 index, ZytVariant** out) const override;
  ZyResult messageType(u32 index, MessageType** out) const override;
  ZyResult string(u32 index, Utils::String* out) const override;
  ZyResult setCode(u32 index, u32 word) override;
  ZyResult appendCode(u32 word) override;
  s32 addConstant(ZytVariant* value) override;
  s32 addMessageType(MessageType* type) override;
  s32 addString(const Utils::String& text) override;
  ZyResult compactCode() override;

  // How far the code and the pools reach; rollBack cuts them back there
  // (a compile that failed leaves the unit as it found it).
  struct Marks {
    u32 code = 0, constants = 0, types = 0, strings = 0;
  };
  Marks marks() const { return {m_code.count(), m_constants.count(), m_types.count(), m_strings.count()}; }
  void rollBack(const Marks& marks);

  u32 codeCapacity() const { return m_code.capacity(); }
  const u32* words() const { return m_code.data(); }
  // The pooled constant without a reference (null outside the pool).
  ZytVariant* constantAt(u32 index) const {
    if (index >= m_constants.count()) return nullptr;
    if (m_cellSteps) handOutConstant(m_cellSteps, index, m_constants[index].get());
    return m_constants[index].get();
  }
  u32 constantCount() const { return m_constants.count(); }
  u32 messageTypeCount() const { return m_types.count(); }
  u32 stringCount() const { return m_strings.count(); }
  // The cache entry of the call at pc (shared with the calls whose pc
  // falls on the same entry); null when out of memory.
  CallSite* callSite(u32 pc) {
    if (m_callSites.isEmpty() && !m_callSites.resize(kCallSites)) return nullptr;
    return &m_callSites[pc % kCallSites];
  }

  // The steps the run on cells decodes the code into, forgotten when a
  // word changes (null until kept, or while the code differs from what
  // they were decoded from).
  CellSteps* cellSteps() const { return m_cellSteps && m_cellCount == m_code.count() ? m_cellSteps : nullptr; }
  // The steps kept, without the check: a change of the code lets them go.
  CellSteps* keptSteps() const { return m_cellSteps; }
  void keepCellSteps(CellSteps* steps) {
    freeCellSteps(m_cellSteps);
    m_cellSteps = steps;
    m_cellCount = m_code.count();
  }

private:
  static constexpr u32 kCallSites = 64;

  void forgetDecodedForm();

  Utils::Vector<CallSite> m_callSites;
  CellSteps* m_cellSteps = nullptr;
  u32 m_cellCount = 0;
  Utils::Vector<u32> m_code;
  Utils::Vector<VariantRef> m_constants;
  // Where each pooled constant lies, so that adding one stays cheap in a
  // large script.
  IndexTable m_constantIndex;
  Utils::Vector<ComRef<MessageType>> m_types;
  Utils::Vector<Utils::String> m_strings;
};

// Kind words of the byte form.
enum VariantByteKind : s32 {
  BYTE_KIND_BACK_REFERENCE = -1,
  BYTE_KIND_NOT_WRITTEN = 0,
};

// Values written before, by the variant object, with their index.
typedef TreeMap<const ZytVariant*, s32> WrittenVariants;

// Kinds 1-4 as their value; any other kind as a back-reference when
// written holds it, else as not written. byteCount (may be null) grows by
// every byte written. ZY_E_INVALIDARG for a null value, ZY_E_FAIL when a
// write fails.
ZyResult writeVariantBinary(Net::WriteStream* stream, const ZytVariant* value, const WrittenVariants* written,
                            u32* byteCount);
// One value: a new variant of kind 1-4, or (kind -1) the table's entry at
// the index read. ZY_E_FAIL for a kind outside -1..4, kind 0, a
// back-reference without a table or beyond it, and a stream that fails or
// ends early; nothing is read past the value.
ZyResult readVariantBinary(Net::ReadStream* stream, const Utils::Vector<VariantRef>* table, ZytVariant** out,
                           u32* byteCount);

}  // namespace Zy
