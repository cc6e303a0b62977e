/*
 * Builds and edits trees of machines. State, mode and failure edits go to the definition, which
 * clones share, so an edit through one machine shows in its clones too; children, listeners and
 * playback belong to the single machine. Parents hold children by count, while the link upward is
 * a bare pointer, cleared on removal and in the parent's destructor. A tree shares a controller:
 * addChild spreads the parent's over the joining subtree, while removeChild, clone and the
 * destructor root a new one at the machine that now stands alone.
 */
#include "game/machine/machine.h"

#include "game/machine/targetctl.h"

namespace Zy {

namespace {

// The result is nulled before the index check, so a refused index leaves no stale pointer with the
// caller.
template <class T>
ZyResult itemAt(const Utils::Vector<ComRef<T>>& list, u32 index, T** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= list.count()) return ZY_E_INVALIDARG;
  return handOut(list[index].get(), out);
}

template <class T>
ZyResult removeFirst(Utils::Vector<ComRef<T>>& list, T* item) {
  // appendCounted does not look for duplicates, so a mode added twice needs two removals; an item
  // that is not listed still gives ZY_OK.
  for (u32 i = 0; i < list.count(); ++i) {
    if (list[i].get() != item) continue;
    list.removeAt(i);
    break;
  }
  return ZY_OK;
}

template <class T>
ZyResult appendCounted(Utils::Vector<ComRef<T>>& list, T* item) {
  // The lists hold no empty entries.
  if (!item) return ZY_E_INVALIDARG;
  return list.append(ComRef<T>(item)) >= 0 ? ZY_OK : ZY_E_OUTOFMEMORY;
}

template <class T>
ZyResult addListener(Utils::Vector<T*>& list, T* listener) {
  if (!listener) return ZY_E_INVALIDARG;
  u32 at = 0;
  // A second add keeps the single entry, so one removal is enough. The list stores bare pointers:
  // a listener has to be removed before it is destroyed.
  if (list.find(listener, &at)) return ZY_OK;
  return list.append(listener) >= 0 ? ZY_OK : ZY_E_OUTOFMEMORY;
}

template <class T>
ZyResult removeListener(Utils::Vector<T*>& list, T* listener) {
  u32 at = 0;
  if (list.find(listener, &at)) list.removeAt(at);
  return ZY_OK;
}

// Clears the actions of a sequence that name the state.
void forgetState(ZytSequence* sequence, ZytState* removed) {
  if (!sequence) return;
  for (u32 i = 0; i < sequence->count(); ++i) {
    ComRef<AnimationActionEd> action;
    sequence->actionAt(i, action.out());
    if (ComRef<TransitionActionEd> go = queryView<TransitionActionEd>(action.get())) {
      ComRef<AnimationStateEd> state;
      go->state(state.out());
      if (state && queryView<ZytState>(state.get()).get() == removed) go->setState(nullptr);
    } else if (ComRef<BranchActionEd2> branch = queryView<BranchActionEd2>(action.get())) {
      ComRef<AnimationStateEd> state;
      branch->state(state.out());
      if (state && queryView<ZytState>(state.get()).get() == removed) branch->setState(nullptr);
    }
  }
}

ComRef<ZytSequence> sequenceOf(AnimationStateEd* state) {
  ComRef<SequenceEd> sequence;
  state->sequence(sequence.out());
  return queryView<ZytSequence>(sequence.get());
}

ComRef<ZytSequence> sequenceOf(TransitionEd* transition) {
  ComRef<SequenceEd> sequence;
  transition->sequence(sequence.out());
  return queryView<ZytSequence>(sequence.get());
}

}  // namespace

// A new machine carries one reference for its creator. Failed allocations leave null members and
// are not reported, so the creator has to ask madeWhole first, as copyTree does.
MachineImpl::MachineImpl(ZytGraph* definition)
    : m_active(0),
      m_definition(definition ? definition : new (std::nothrow) ZytGraph),
      m_parent(nullptr),
      m_controller(nullptr),
      m_busy(0),
      m_positions{0, 0},
      m_level(0),
      m_pending(0),
      m_blendTime(0.0f) {
  Utils::retainObject(m_definition);
  m_playback = Playback::create();
  m_listening = m_playback.isValid() && m_playback.addListener(this) >= 0;
  m_controller = Utils::retainObject(new (std::nothrow) ZytTargetController(this));
}

bool MachineImpl::madeWhole() const { return m_definition && m_controller && m_listening; }

MachineImpl::~MachineImpl() {
  // Holders of the handle from playback() can keep the playback alive, so the machine unregisters
  // before its members go and gets no end notice halfway.
  if (m_listening) m_playback.removeListener(this);
  // Sub-machines that outlive their parent stand on their own.
  for (u32 i = 0; i < m_children.count(); ++i) {
    MachineImpl* c = childImpl(i);
    c->m_parent = nullptr;
    c->takeOwnController();
  }
  m_sequences[1].reset();
  m_sequences[0].reset();
  m_transition.reset();
  m_pendingState.reset();
  // Other machines may still hold this controller, so its link to the dying root has to go; a
  // controller rooted elsewhere is just released.
  if (m_controller && m_controller->root() == this) m_controller->forgetRoot();
  Utils::releaseObject(m_controller);
  m_controller = nullptr;
  m_playback = Playback();
  m_mode.reset();
  m_state.reset();
  m_children.clear();
  Utils::releaseObject(m_definition);
  m_definition = nullptr;
  m_eventListeners.clear();
  m_machineListeners.clear();
}

MachineImpl* MachineImpl::of(Com::Unknown* machine) {
  ComRef<ZytMachine> view = queryView<ZytMachine>(machine);
  return dynamic_cast<MachineImpl*>(view.get());
}

MachineImpl* MachineImpl::childImpl(u32 index) const {
  return index < m_children.count() ? static_cast<MachineImpl*>(m_children[index].get()) : nullptr;
}

MachineImpl* MachineImpl::root() {
  MachineImpl* top = this;
  while (top->m_parent) top = top->m_parent;
  return top;
}

ZyResult MachineImpl::modeAt(u32 index, AnimationModeEd** out) { return itemAt(m_definition->modes, index, out); }

ZyResult MachineImpl::failureAt(u32 index, AnimationModeEd** out) {
  return itemAt(m_definition->failures, index, out);
}

ZyResult MachineImpl::stateAt(u32 index, AnimationStateEd** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_definition->states.count()) return ZY_E_INVALIDARG;
  // itemAt takes one type for list and result; here ZytState entries go out as AnimationStateEd,
  // so the check is repeated and the type of handOut is named.
  return handOut<AnimationStateEd>(m_definition->states[index].get(), out);
}

ZyResult MachineImpl::childAt(u32 index, AnimationMachine** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_children.count()) return ZY_E_INVALIDARG;
  return handOut<AnimationMachine>(m_children[index].get(), out);
}

ZyResult MachineImpl::setTarget(AnimationTargetEd* target) { return m_controller->setTarget(target); }

ZyResult MachineImpl::setBinding(IndexNodeEd* binding) {
  m_definition->binding.set(binding);
  return ZY_OK;
}

ZyResult MachineImpl::setStartState(AnimationStateEd* state) {
  m_definition->startState = queryView<ZytState>(state);
  return ZY_OK;
}

ZyResult MachineImpl::addState(AnimationStateEd* state) {
  return appendCounted(m_definition->states, queryView<ZytState>(state).get());
}

ZyResult MachineImpl::removeState(AnimationStateEd* state) {
  // This reference keeps the state alive once the list lets go: the loop still compares against it
  // to clear parent links and the go-to and branch actions of the remaining states and their
  // transitions.
  ComRef<ZytState> removed = queryView<ZytState>(state);
  if (!removed) return ZY_OK;
  removeFirst(m_definition->states, removed.get());
  for (const ComRef<ZytState>& s : m_definition->states) {
    ComRef<AnimationStateEd> parent;
    s->parent(parent.out());
    if (parent && queryView<ZytState>(parent.get()) == removed) s->setParent(nullptr);
    forgetState(sequenceOf(s.get()).get(), removed.get());
    ComRef<TransitionIteratorEd> it;
    if (ZY_FAILED(s->transitions(it.out())) || !it) continue;
    for (; it->hasMore(); it->next()) {
      ComRef<TransitionEd> t;
      it->current(t.out());
      if (t) forgetState(sequenceOf(t.get()).get(), removed.get());
    }
  }
  return ZY_OK;
}

ZyResult MachineImpl::addMode(AnimationModeEd* mode) { return appendCounted(m_definition->modes, mode); }

ZyResult MachineImpl::removeMode(AnimationModeEd* mode) { return removeFirst(m_definition->modes, mode); }

ZyResult MachineImpl::addFailure(AnimationModeEd* mode) { return appendCounted(m_definition->failures, mode); }

ZyResult MachineImpl::removeFailure(AnimationModeEd* mode) { return removeFirst(m_definition->failures, mode); }

void MachineImpl::shareController(ZytTargetController* controller) {
  // Retain comes first: if the machine already holds this controller, releasing it first could
  // destroy it.
  Utils::retainObject(controller);
  Utils::releaseObject(m_controller);
  m_controller = controller;
  for (u32 i = 0; i < m_children.count(); ++i) childImpl(i)->shareController(controller);
}

void MachineImpl::takeOwnController() {
  ZytTargetController* own = new (std::nothrow) ZytTargetController(this);
  // Without memory the machine keeps the controller it has; its records
  // are collected again below by the tree it left.
  if (own) shareController(own);
}

ZyResult MachineImpl::addChild(AnimationMachine* child) {
  MachineImpl* c = of(child);
  // Requiring no parent keeps a machine at one place in one tree, so adding the same child twice
  // is refused.
  if (!c || c->m_parent) return ZY_E_INVALIDARG;
  // A machine may not become its own descendant.
  for (MachineImpl* up = this; up; up = up->m_parent) {
    // With A over B over C, C.addChild(A) climbs C, B, A and is refused at A; adding a machine to
    // itself fails at the first step. Such a loop would keep root() climbing forever.
    if (up == c) return ZY_E_INVALIDARG;
  }
  // The append can fail, so it precedes the changes to the child, which then keeps its old
  // controller and no parent.
  if (m_children.append(ComRef<ZytMachine>(c)) < 0) return ZY_E_OUTOFMEMORY;
  c->m_parent = this;
  c->shareController(m_controller);
  return ZY_OK;
}

ZyResult MachineImpl::removeChild(AnimationMachine* child) {
  MachineImpl* c = of(child);
  if (!c) return ZY_E_INVALIDARG;
  for (u32 i = 0; i < m_children.count(); ++i) {
    if (childImpl(i) != c) continue;
    // removeAt drops the list's count, which may be the last; hold keeps the child alive for the
    // steps after it.
    ComRef<ZytMachine> hold(c);
    m_children.removeAt(i);
    c->m_parent = nullptr;
    ZytTargetController* tree = m_controller;
    Utils::retainObject(tree);
    c->takeOwnController();
    // The records may not name a machine that left the tree.
    tree->rebuild();
    Utils::releaseObject(tree);
    break;
  }
  return ZY_OK;
}

// Each copy shares its source's definition and starts without a current state, mode or listeners.
// The caller owns the one reference of the result.
MachineImpl* MachineImpl::copyTree() {
  MachineImpl* copy = new (std::nothrow) MachineImpl(m_definition);
  if (copy && !copy->madeWhole()) {
    copy->Release();
    copy = nullptr;
  }
  if (!copy) return nullptr;
  // The speed lives in the playback: the copy's new one plays as fast.
  copy->setSpeed(speed());
  for (u32 i = 0; i < m_children.count(); ++i) {
    MachineImpl* child = childImpl(i)->copyTree();
    if (!child) {
      copy->Release();
      return nullptr;
    }
    if (copy->m_children.append(ComRef<ZytMachine>(child)) < 0) {
      child->Release();
      copy->Release();
      return nullptr;
    }
    child->m_parent = copy;
    // The parent's list counts the child now, so the creator's reference is given back.
    child->Release();
  }
  return copy;
}

ZyResult MachineImpl::clone(AnimationMachine** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  MachineImpl* copy = copyTree();
  if (!copy) return ZY_E_OUTOFMEMORY;
  // Each copied machine was constructed with a controller rooted at itself; this call is what puts
  // the copied tree on a single one. The creator's reference then passes to the caller without an
  // extra count.
  copy->takeOwnController();
  *out = copy;
  return ZY_OK;
}

ZyResult MachineImpl::addEventListener(AnimationEventListenerEd* listener) {
  return addListener(m_eventListeners, listener);
}

ZyResult MachineImpl::removeEventListener(AnimationEventListenerEd* listener) {
  return removeListener(m_eventListeners, listener);
}

ZyResult MachineImpl::addMachineListener(AnimationMachineListenerEd* listener) {
  return addListener(m_machineListeners, listener);
}

ZyResult MachineImpl::removeMachineListener(AnimationMachineListenerEd* listener) {
  return removeListener(m_machineListeners, listener);
}

ZyResult MachineImpl::findMachine(ZytGraph* definition, AnimationMachine** out) {
  if (!out) return ZY_E_INVALIDARG;
  // Breadth first from the root.
  Utils::Vector<MachineImpl*> queue;
  // The queue grows while it is read: a root R with children A and B, and C under A, is visited as
  // R, A, B, C. If several machines share the definition, the one nearest the root wins, even when
  // C is asked.
  if (queue.append(root()) < 0) return ZY_E_OUTOFMEMORY;
  for (u32 at = 0; at < queue.count(); ++at) {
    MachineImpl* m = queue[at];
    if (m->m_definition == definition) return handOut<AnimationMachine>(m, out);
    for (u32 i = 0; i < m->m_children.count(); ++i)
      if (queue.append(m->childImpl(i)) < 0) return ZY_E_OUTOFMEMORY;
  }
  return ZY_E_FAIL;
}

}  // namespace Zy
