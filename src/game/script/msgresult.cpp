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

MessageResultImpl::MessageResultImpl(s32 state, ZytVariant* value) : m_state(state) {
  if (value) {
    value->AddRef();
    m_cell = Cell{CELL_REF, reinterpret_cast<u64>(static_cast<VariantImpl*>(value))};
  }
}

MessageResultImpl::~MessageResultImpl() {
  if (m_owner)
    m_owner->clear(&m_cell);
  else
    releaseAlone(&m_cell);
}

ZytVariant* MessageResultImpl::value() const {
  if (m_owner) return m_owner->box(&m_cell, kResultId);
  return boxAlone(&m_cell);
}

ZyResult MessageResultImpl::getValue(ZytVariant** out) const {
  if (!out) return ZY_E_INVALIDARG;
  ZytVariant* v = value();
  shareOut(v, out);
  // A value the cell holds itself needs a variant to be handed out.
  return v || !isInline(m_cell) ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult MessageResultImpl::setValue(ZytVariant* value) {
  if (m_owner) {
    m_owner->holdVariant(&m_cell, value);
    return ZY_OK;
  }
  Cell old = m_cell;
  if (value) {
    value->AddRef();
    m_cell = Cell{CELL_REF, reinterpret_cast<u64>(static_cast<VariantImpl*>(value))};
  } else {
    m_cell = Cell{CELL_NULL, 0};
  }
  releaseAlone(&old);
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
