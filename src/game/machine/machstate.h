// States, sequences, transitions and the transition iterator: the parts a
// machine's definition is made of.
#pragma once

#include "game/entity/treemap.h"
#include "game/machine/animiface.h"
#include "game/machine/machcom.h"
#include "utils/vector.h"

namespace Zy {

// Actions are stored as ZytAction views, with user actions inside a holder, so what actionOf
// yields may be the holder and not the object that was passed in.
class SequenceImpl : public ComChain<SequenceImpl, ZytSequence, Also<SequenceEd>> {
public:
  u32 count() override { return m_actions.count(); }
  ZyResult actionAt(u32 index, AnimationActionEd** out) override;
  ZyResult setAction(u32 index, Com::Unknown* action) override;
  ZyResult appendAction(Com::Unknown* action) override;
  ZyResult removeAction(u32 index) override;
  ZyResult action(u32 index, ZytAction** out) override;

  // Not counted; null past the end.
  ZytAction* actionOf(u32 index) const { return index < m_actions.count() ? m_actions[index].get() : nullptr; }

private:
  Utils::Vector<ComRef<ZytAction>> m_actions;
};

class TransitionImpl : public ComChain<TransitionImpl, ZytTransition, Also<TransitionEd>> {
public:
  // A new transition has no mode and no sequence, which the writer renders as default and fail;
  // weight 1 is the value it leaves unwritten.
  TransitionImpl() : m_blendTime(0.0f), m_weight(1) {}
  ZyResult mode(AnimationModeEd** out) override { return handOut(m_mode.get(), out); }
  ZyResult sequence(SequenceEd** out) override { return handOut<SequenceEd>(m_sequence.get(), out); }
  u32 weight() override { return m_weight; }
  float blendTime() override { return m_blendTime; }
  ZyResult set(AnimationModeEd* mode, SequenceEd* sequence, float blendTime, u32 weight) override;

private:
  ComRef<AnimationModeEd> m_mode;
  ComRef<ZytSequence> m_sequence;
  float m_blendTime;
  u32 m_weight;
};

class TransitionIteratorImpl : public Com::ComObject<TransitionIteratorEd, TransitionIteratorImpl> {
public:
  TransitionIteratorImpl() : m_position(0) {}
  ZyResult current(TransitionEd** out) override;
  ZyResult next() override;
  u32 hasMore() override { return m_position < m_items.count(); }

  // Public so that StateImpl::transitions can fill it, in the state's order: by mode address, then
  // by transition address.
  Utils::Vector<ComRef<TransitionEd>> m_items;

private:
  // Not bounded by next; at or past the count there is nothing more.
  u32 m_position;
};

// Keeps transitions in two levels: a tree by mode, and in its nodes a list sorted by transition
// address. A mode whose last transition is removed loses its node.
class StateImpl : public ComChain<StateImpl, ZytState, Also<AnimationStateEd>> {
public:
  StateImpl() : m_parent(nullptr) {}

  ZyResult sequence(SequenceEd** out) override { return handOut<SequenceEd>(m_sequence.get(), out); }
  ZyResult setSequence(SequenceEd* sequence) override;
  ZyResult transitions(TransitionIteratorEd** out) override;
  ZyResult addTransition(Com::Unknown* transition) override;
  ZyResult removeTransition(Com::Unknown* transition) override;
  ZyResult removeTransitions(AnimationModeEd* mode) override;
  ZyResult parent(AnimationStateEd** out) override { return handOut<AnimationStateEd>(m_parent, out); }
  ZyResult setParent(AnimationStateEd* parent) override;
  ZyResult findTransition(AnimationModeEd* mode, ZytTransition** out) override;

private:
  struct Entry {
    ComRef<ZytTransition> transition;
    // Copied at addTransition, so the amount later subtracted from total is the amount that was
    // added.
    u32 weight;
  };
  // The transitions of one mode, by address, and their summed weight.
  struct ModeEntries {
    ModeEntries() : total(0) {}
    Utils::Vector<Entry> entries;
    // Equals the sum of the entries' weights, modulo 2^32; findTransition scales its draw by it.
    u32 total;
  };

  typedef TreeMap<ComRef<AnimationModeEd>, ModeEntries, AddressOrder> ModeMap;
  // The node of a mode, or null.
  ModeMap::Node* modeNode(AnimationModeEd* mode) const;

  ComRef<ZytSequence> m_sequence;
  // setParent refuses a parent that would close a cycle, so a walk up the chain ends.
  ZytState* m_parent;  // not counted
  // By mode address; the null mode (the default transitions) first.
  ModeMap m_transitions;
};

}  // namespace Zy
