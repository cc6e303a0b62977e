// Message results: a state word and a value through which an execution
// waits for an answer, a delay or an event, and resumes when it is ready.
#pragma once

#include "game/entity/comref.h"
#include "game/script/ruleif.h"
#include "utils/observable.h"

namespace Zy {

class MessageResultImpl final : public Com::ComObjectExtending<MessageResult, MessageResultImpl, ZytMessageResult>,
                          public Utils::Observable<ZytResultListener> {
public:
  // Ready, without a value.
  MessageResultImpl() : m_state(1) {}
  MessageResultImpl(s32 state, ZytVariant* value) : m_state(state), m_value(value) {}

  s32 state() const override { return m_state; }
  ZyResult setState(s32 state) override;
  ZyResult getValue(ZytVariant** out) const override;
  ZyResult setValue(ZytVariant* value) override;
  ZyResult addListener(ZytResultListener* listener) override;
  ZyResult removeListener(ZytResultListener* listener) override;

  // The value without a reference.
  ZytVariant* value() const { return m_value.get(); }
  // The value becomes the one given (its reference taken over); old
  // receives the one held before, with its reference.
  void exchangeValue(VariantRef& value, VariantRef& old) {
    old = std::move(m_value);
    m_value = std::move(value);
  }
  // The value and the one other holds change places, their references
  // with them.
  void swapValue(VariantRef& other) {
    ZytVariant* mine = m_value.detach();
    m_value.adopt(other.detach());
    other.adopt(mine);
  }

private:
  s32 m_state;
  VariantRef m_value;
};

}  // namespace Zy
