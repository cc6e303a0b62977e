/*
 * Implements the actions of the animation state machine as components that store their settings
 * and report them through one call. Setters fill the fields; describe then writes a kind and up to
 * three untyped pointers, and the kind decides how a reader must take them. Those pointers lead to
 * the action's own fields or to objects it refers to, so nothing is copied. The classes become
 * creatable through class factories registered by a static object.
 */
#include "game/machine/action.h"

namespace Zy {

namespace {

// The state view of an object, not counted; null when it has none.
ZytState* stateOf(Com::Unknown* object) { return queryView<ZytState>(object).get(); }

// The constructor runs during static initialization, so the classes can be created without a setup
// call; the destructor revokes them in reverse order.
struct Registration {
  Registration() {
    registerComponent<PlayActionImpl>(CLSID_PlayActionImpl);
    registerComponent<TransitionActionImpl>(CLSID_TransitionActionImpl);
    registerComponent<EventActionImpl>(CLSID_EventActionImpl);
    registerComponent<ModeActionImpl>(CLSID_ModeActionImpl);
    registerComponent<BranchActionImpl>(CLSID_BranchActionImpl);
    registerComponent<BranchAction2Impl>(CLSID_BranchAction2Impl);
    registerComponent<MergeActionImpl>(CLSID_MergeActionImpl);
    registerComponent<UserActionHolderImpl>(CLSID_UserActionHolderImpl);
  }
  ~Registration() {
    Com::revokeClassFactory(CLSID_UserActionHolderImpl);
    Com::revokeClassFactory(CLSID_MergeActionImpl);
    Com::revokeClassFactory(CLSID_BranchAction2Impl);
    Com::revokeClassFactory(CLSID_BranchActionImpl);
    Com::revokeClassFactory(CLSID_ModeActionImpl);
    Com::revokeClassFactory(CLSID_EventActionImpl);
    Com::revokeClassFactory(CLSID_TransitionActionImpl);
    Com::revokeClassFactory(CLSID_PlayActionImpl);
  }
};
Registration s_registration;

}  // namespace

// Writes only the kind and first; second and third keep whatever the caller had there, so a reader
// must not use them for this kind.
ZyResult TransitionActionImpl::describe(ActionDescription* out) {
  if (!out) return ZY_E_INVALIDARG;
  out->kind = ACTION_GOTO_STATE;
  out->first = m_state;
  return ZY_OK;
}

ZyResult TransitionActionImpl::state(AnimationStateEd** out) { return handOut<AnimationStateEd>(m_state, out); }

// An object without a state view leaves m_state null, and the answer is still ZY_OK.
ZyResult TransitionActionImpl::setState(Com::Unknown* state) {
  m_state = stateOf(state);
  return ZY_OK;
}

ZyResult PlayActionImpl::describe(ActionDescription* out) {
  if (!out) return ZY_E_INVALIDARG;
  out->kind = ACTION_PLAY;
  // Addresses, not values: a later setSpeed, setStart or setEnd shows through an earlier
  // description, which is valid only while this action lives.
  out->first = &m_speed;
  out->second = &m_start;
  out->third = &m_end;
  return ZY_OK;
}

ZyResult PlayActionImpl::setStart(float time) {
  m_start = time;
  return ZY_OK;
}

ZyResult PlayActionImpl::setEnd(float time) {
  m_end = time;
  return ZY_OK;
}

ZyResult PlayActionImpl::setSpeed(float speed) {
  m_speed = speed;
  return ZY_OK;
}

ZyResult EventActionImpl::describe(ActionDescription* out) {
  if (!out) return ZY_E_INVALIDARG;
  out->kind = ACTION_EVENT;
  // No reference is added for the caller here.
  out->first = m_event.get();
  return ZY_OK;
}

ZyResult EventActionImpl::setEvent(AnimationEventEd* event) {
  m_event.set(event);
  return ZY_OK;
}

ZyResult ModeActionImpl::describe(ActionDescription* out) {
  if (!out) return ZY_E_INVALIDARG;
  out->kind = ACTION_MODE;
  out->first = m_mode.get();
  return ZY_OK;
}

ZyResult ModeActionImpl::setMode(AnimationModeEd* mode) {
  m_mode.set(mode);
  return ZY_OK;
}

ZyResult BranchActionImpl::describe(ActionDescription* out) {
  if (!out) return ZY_E_INVALIDARG;
  out->kind = ACTION_BRANCH_INDEX;
  out->first = &m_index;
  out->second = &m_blendTime;
  out->third = nullptr;
  return ZY_OK;
}

ZyResult BranchActionImpl::setIndex(u32 index) {
  m_index = index;
  return ZY_OK;
}

ZyResult BranchActionImpl::setBlendTime(float time) {
  m_blendTime = time;
  return ZY_OK;
}

ZyResult BranchAction2Impl::describe(ActionDescription* out) {
  if (!out) return ZY_E_INVALIDARG;
  out->kind = ACTION_BRANCH_DEFINITION;
  // The definition and the state go out as pointers, but the blend time as the address of a field.
  out->first = m_definition;
  out->second = &m_blendTime;
  out->third = m_state;
  return ZY_OK;
}

// Null clears the definition; an object without a machine view is refused and the earlier
// definition stays. What is kept is the machine's graph, not the machine, so machine() can look
// for it starting from another one.
ZyResult BranchAction2Impl::setMachine(Com::Unknown* machine) {
  if (!machine) {
    m_definition = nullptr;
    return ZY_OK;
  }
  ComRef<ZytMachine> view = queryView<ZytMachine>(machine);
  if (!view) return ZY_E_INVALIDARG;
  m_definition = view->graph();
  return ZY_OK;
}

ZyResult BranchAction2Impl::machine(AnimationMachine* from, AnimationMachine** out) {
  ComRef<ZytMachine> view = queryView<ZytMachine>(from);
  if (!view) return ZY_E_INVALIDARG;
  return view->findMachine(m_definition, out);
}

ZyResult BranchAction2Impl::setBlendTime(float time) {
  m_blendTime = time;
  return ZY_OK;
}

ZyResult BranchAction2Impl::state(AnimationStateEd** out) { return handOut<AnimationStateEd>(m_state, out); }

ZyResult BranchAction2Impl::setState(Com::Unknown* state) {
  m_state = stateOf(state);
  return ZY_OK;
}

ZyResult MergeActionImpl::describe(ActionDescription* out) {
  if (!out) return ZY_E_INVALIDARG;
  out->kind = ACTION_MERGE;
  return ZY_OK;
}

ZyResult MergeActionImpl::setValue(float value) {
  m_value = value;
  return ZY_OK;
}

// The holder answers for its own three interfaces and passes other ids to the held action, whose
// result is returned unchanged. Its own ids are tested first, so asking for ZytAction gives the
// holder even when the held action has that interface too.
ZyResult UserActionHolderImpl::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  if (iid == ZytUserActionHolder::IID || iid == ZytAction::IID || iid == Com::Unknown::IID)
    return ComChain::QueryInterface(iid, out);
  *out = nullptr;
  // A holder that holds nothing has nothing to answer for.
  if (!m_action) return ZY_E_NOINTERFACE;
  return m_action->QueryInterface(iid, out);
}

ZyResult UserActionHolderImpl::describe(ActionDescription* out) {
  if (!out) return ZY_E_INVALIDARG;
  out->kind = ACTION_USER;
  out->first = m_action.get();
  return ZY_OK;
}

ZyResult UserActionHolderImpl::setUserAction(UserActionEd* action) {
  m_action.set(action);
  return ZY_OK;
}

}  // namespace Zy
