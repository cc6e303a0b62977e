#include "game/script/msgresult.h"

#include "game/entity/module.h"

namespace Zy {

namespace {

struct Registrar {
  Registrar() {
    registerGamedevClass<MessageResultImpl>(CLSID_MessageResultImpl);
  }
  ~Registrar() { Com::revokeClassFactory(CLSID_MessageResultImpl); }
} s_registrar;

}  // namespace

ZyResult MessageResultImpl::setState(s32 state) {
  if (state == m_state) return ZY_OK;
  m_state = state;
  if (state == 0) return ZY_OK;
  // A listener may run an execution that lets go of this result, or take
  // itself off the list: the count is taken once, the items read afresh.
  AddRef();
  for (u32 i = observerCount(); i-- > 0;) {
    if (ZytResultListener* listener = observerAt(i)) listener->resultReady(this);
  }
  Release();
  return ZY_OK;
}

ZyResult MessageResultImpl::getValue(ZytVariant** out) const {
  if (!out) return ZY_E_INVALIDARG;
  shareOut(m_value.get(), out);
  return ZY_OK;
}

ZyResult MessageResultImpl::setValue(ZytVariant* value) {
  m_value.set(value);
  return ZY_OK;
}

ZyResult MessageResultImpl::addListener(ZytResultListener* listener) {
  if (!listener) return ZY_E_INVALIDARG;
  addObserver(listener);
  return ZY_OK;
}

ZyResult MessageResultImpl::removeListener(ZytResultListener* listener) {
  if (!listener) return ZY_E_INVALIDARG;
  removeObserver(listener);
  return ZY_OK;
}

}  // namespace Zy
