/*
 * Implements the parts a machine is defined from and the weighted pick that decides which
 * transition answers a mode. Sequences hold actions, transitions join a mode to a sequence with a
 * blend time and a weight, and a state files transitions by mode beside a running total of their
 * weights. findTransition draws against that total with the file's shared random generator, so
 * adding and removing must keep it equal to the sum of the stored weights. Mode and weight are
 * read when a transition is added; a later set on the transition does not reach the state's table
 * by itself.
 */
#include "game/machine/machstate.h"

#include <cstring>

#include "game/machine/machgraph.h"
#include "game/machine/machine.h"
#include "maths/scalar.h"

namespace Zy {

namespace {

struct Registration {
  Registration() {
    registerComponent<SequenceImpl>(CLSID_SequenceImpl);
    registerComponent<StateImpl>(CLSID_StateImpl);
    registerComponent<TransitionImpl>(CLSID_TransitionImpl);
    registerComponent<MachineImpl>(CLSID_MachineImpl);
  }
  ~Registration() {
    Com::revokeClassFactory(CLSID_MachineImpl);
    Com::revokeClassFactory(CLSID_TransitionImpl);
    Com::revokeClassFactory(CLSID_StateImpl);
    Com::revokeClassFactory(CLSID_SequenceImpl);
  }
};
Registration s_registration;

// What a sequence stores for an action argument: a holder around a user
// action, else the object's engine view; null for anything else.
ComRef<ZytAction> wrapAction(Com::Unknown* action) {
  ComRef<UserActionEd> user = queryView<UserActionEd>(action);
  if (!user) return queryView<ZytAction>(action);
  ComRef<ZytUserActionHolder> holder = createView<ZytUserActionHolder>(CLSID_UserActionHolderImpl);
  if (!holder) return ComRef<ZytAction>();
  holder->setUserAction(user.get());
  return ComRef<ZytAction>(holder.get());
}

u32 s_random = 1234567;

}  // namespace

// A linear congruential step whose product wraps modulo 2^32. The state is shared by the whole
// process, so a seed repeats the same picks if the draws come in the same order. From seed 0 the
// first result is 1013904223.
u32 machineRandomNext() {
  s_random = s_random * 1664525u + 1013904223u;
  return s_random;
}

void machineRandomReset(u32 seed) { s_random = seed; }

// Sequences.

ZyResult SequenceImpl::actionAt(u32 index, AnimationActionEd** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_actions.count()) return ZY_E_INVALIDARG;
  // The query's result is not passed on: a null slot or an action without this view still ends in
  // ZY_OK, so callers test *out, as the writer does.
  if (m_actions[index]) m_actions[index]->QueryInterface(AnimationActionEd::IID, reinterpret_cast<void**>(out));
  return ZY_OK;
}

ZyResult SequenceImpl::setAction(u32 index, Com::Unknown* action) {
  if (index >= m_actions.count()) return ZY_E_INVALIDARG;
  ComRef<ZytAction> wrapped = wrapAction(action);
  if (!wrapped) return ZY_E_INVALIDARG;
  m_actions[index] = wrapped;
  return ZY_OK;
}

ZyResult SequenceImpl::appendAction(Com::Unknown* action) {
  ComRef<ZytAction> wrapped = wrapAction(action);
  if (!wrapped) return ZY_E_INVALIDARG;
  return m_actions.append(wrapped) >= 0 ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult SequenceImpl::removeAction(u32 index) { return m_actions.removeAt(index) ? ZY_OK : ZY_E_INVALIDARG; }

ZyResult SequenceImpl::action(u32 index, ZytAction** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_actions.count()) return ZY_E_INVALIDARG;
  return handOut(m_actions[index].get(), out);
}

// Transitions.

ZyResult TransitionImpl::set(AnimationModeEd* mode, SequenceEd* sequence, float blendTime, u32 weight) {
  // A state that holds this transition filed it under its earlier mode and weight. Remove it there
  // before changing the mode, since removeTransition looks under the current one; add it again to
  // make a new weight count.
  m_mode.set(mode);
  m_sequence = queryView<ZytSequence>(sequence);
  m_blendTime = blendTime;
  m_weight = weight;
  return ZY_OK;
}

ZyResult TransitionIteratorImpl::current(TransitionEd** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (m_position >= m_items.count()) return ZY_E_INVALIDARG;
  return handOut(m_items[m_position].get(), out);
}

ZyResult TransitionIteratorImpl::next() {
  ++m_position;
  return ZY_OK;
}

// States.

ZyResult StateImpl::setSequence(SequenceEd* sequence) {
  m_sequence = queryView<ZytSequence>(sequence);
  return ZY_OK;
}

// Hands out a snapshot: the iterator has a list of its own, so transitions can be added or removed
// during a walk. If an append is refused, *out stays null and the half-filled iterator is dropped.
ZyResult StateImpl::transitions(TransitionIteratorEd** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  ComRef<TransitionIteratorImpl> iterator;
  iterator.adopt(new (std::nothrow) TransitionIteratorImpl);
  if (!iterator) return ZY_E_OUTOFMEMORY;
  for (auto* node = m_transitions.first(); node; node = m_transitions.next(node)) {
    for (const Entry& entry : node->value.entries)
      if (iterator->m_items.append(ComRef<TransitionEd>(entry.transition.get())) < 0) return ZY_E_OUTOFMEMORY;
  }
  *out = iterator.detach();
  return ZY_OK;
}

ZyResult StateImpl::addTransition(Com::Unknown* object) {
  ComRef<ZytTransition> transition = queryView<ZytTransition>(object);
  if (!transition) return ZY_E_INVALIDARG;
  ComRef<AnimationModeEd> mode;
  transition->mode(mode.out());
  const u32 weight = transition->weight();
  ModeMap::Node* node = m_transitions.insert(mode);
  if (!node) return ZY_E_OUTOFMEMORY;
  ModeEntries* list = &node->value;
  // Entries stay in address order.
  u32 at = 0;
  while (at < list->entries.count() && AddressOrder::compare(list->entries[at].transition, transition) < 0) ++at;
  if (at < list->entries.count() && list->entries[at].transition == transition) {
    // Adding a transition again updates its weight in place: with a total of 5, an old weight of 2
    // and a new one of 7, the total becomes 10.
    list->total = list->total - list->entries[at].weight + weight;
    list->entries[at].weight = weight;
    return ZY_OK;
  }
  if (!list->entries.insertAt(Entry{transition, weight}, at)) {
    // A node made by this call would otherwise stay behind with no entries.
    if (list->entries.isEmpty()) m_transitions.erase(node);
    return ZY_E_OUTOFMEMORY;
  }
  list->total += weight;
  return ZY_OK;
}

ZyResult StateImpl::removeTransition(Com::Unknown* object) {
  ComRef<ZytTransition> transition = queryView<ZytTransition>(object);
  if (!transition) return ZY_E_INVALIDARG;
  ComRef<AnimationModeEd> mode;
  transition->mode(mode.out());
  ModeMap::Node* node = modeNode(mode.get());
  if (!node) return ZY_OK;
  ModeEntries* list = &node->value;
  for (u32 i = 0; i < list->entries.count(); ++i) {
    if (!(list->entries[i].transition == transition)) continue;
    // Takes off the weight stored at adding; the transition's present weight may differ and would
    // leave the total wrong.
    list->total -= list->entries[i].weight;
    list->entries.removeAt(i);
    break;
  }
  if (list->entries.isEmpty()) m_transitions.erase(node);
  return ZY_OK;
}

ZyResult StateImpl::removeTransitions(AnimationModeEd* mode) {
  m_transitions.erase(modeNode(mode));
  return ZY_OK;
}

StateImpl::ModeMap::Node* StateImpl::modeNode(AnimationModeEd* mode) const {
  return m_transitions.findWith(
      mode, [](AnimationModeEd* m, const ComRef<AnimationModeEd>& key) { return AddressOrder::compare(m, key); });
}

ZyResult StateImpl::setParent(AnimationStateEd* parent) {
  ComRef<ZytState> view = queryView<ZytState>(parent);
  // A state may not become its own ancestor: finding a transition would
  // walk up for ever.
  if (visitStateChain(view.get(), [this](ZytState* up) { return up == this; })) return ZY_E_INVALIDARG;
  // The counted view ends with this call while the bare pointer stays, so the parent must outlive
  // its use here. A refused parent leaves the previous one in place.
  m_parent = view.get();
  return ZY_OK;
}

ZyResult StateImpl::findTransition(AnimationModeEd* mode, ZytTransition** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  const ModeMap::Node* node = modeNode(mode);
  if (!node || node->value.entries.isEmpty()) return ZY_E_FAIL;
  const ModeEntries* list = &node->value;
  // A lone entry answers without a draw, whatever its weight, even 0, and the random sequence does
  // not advance.
  if (list->entries.count() == 1) return handOut(list->entries[0].transition.get(), out);
  // u in [0, 1) from the mantissa bits; r in [0, total).
  const u32 x = machineRandomNext();
  // The fixed exponent puts the float in [2, 4); halving and subtracting 1 brings it to [0, 1).
  // Low bits 0x400000 give 3.0, hence u = 0.5; with a total of 4, r is 2.
  const u32 bits = (x & 0x7FFFFFu) | 0x40000000u;
  float u;
  static_assert(sizeof(u) == sizeof(bits), "single precision");
  std::memcpy(&u, &bits, sizeof(u));
  u = u * 0.5f - 1.0f;
  const u32 r = saturatingCast<u32>(u * (float)list->total);
  u32 sum = 0;
  for (const Entry& entry : list->entries) {
    if (entry.weight == 0) continue;
    // An entry owns the part of [0, total) that ends at the running sum. For weights 1 and 3, r =
    // 0 picks the first; r = 2 fails 2 < 1, then passes 2 < 4 and picks the second.
    sum += entry.weight;
    if (r < sum) return handOut(entry.transition.get(), out);
  }
  // Every weight 0 (or a sum that wrapped): nothing answers.
  return ZY_E_FAIL;
}

}  // namespace Zy
