// Message results: a state word and a value through which an execution
// waits for an answer, a delay or an event, and resumes when it is ready.
#pragma once

#include "game/entity/comref.h"
#include "game/script/cells.h"
#include "game/script/ruleif.h"
#include "utils/observable.h"

namespace Zy {

class CellStore;

class MessageResultImpl final : public Com::ComObjectExtending<MessageResult, MessageResultImpl, ZytMessageResult>,
                          public Utils::Observable<ZytResultListener> {
public:
  // Ready, without a value.
  MessageResultImpl() : m_state(1) {}
  MessageResultImpl(s32 state, ZytVariant* value);
  ~MessageResultImpl() override;

  s32 state() const override { return m_state; }
  ZyResult setState(s32 state) override;
  ZyResult getValue(ZytVariant** out) const override;
  ZyResult setValue(ZytVariant* value) override;
  ZyResult addListener(ZytResultListener* listener) override;
  ZyResult removeListener(ZytResultListener* listener) override;

  // The value without a reference (a variant made for a value the cell
  // holds itself); null without one or when out of memory.
  ZytVariant* value() const;
  // Where the value lies: the result location of the execution whose
  // cells own it.
  Cell* cell() { return &m_cell; }
  // The cells whose registers may share the value (not counted; they let
  // go before they end).
  void setOwner(CellStore* owner) { m_owner = owner; }

private:
  s32 m_state;
  mutable Cell m_cell = Cell{CELL_NULL, 0};
  CellStore* m_owner = nullptr;
};

}  // namespace Zy
