// The machine at run time: applying a mode to a tree, advancing through
// sequences, running actions and hearing the playback's end notices.
#include "api/apianim.h"
#include "game/machine/machine.h"
#include "game/machine/targetctl.h"

namespace Zy {

namespace {

// The run loop steps through the ZytSequence view, so the public sequence is asked for it here.
ComRef<ZytSequence> sequenceOf(ZytState* state) {
  ComRef<SequenceEd> sequence;
  if (state) state->sequence(sequence.out());
  return queryView<ZytSequence>(sequence.get());
}

ComRef<ZytSequence> sequenceOf(ZytTransition* transition) {
  ComRef<SequenceEd> sequence;
  if (transition) transition->sequence(sequence.out());
  return queryView<ZytSequence>(sequence.get());
}

// An action's description carries its numbers as untyped pointers; a missing one reads as 0.
float valueAt(void* p) { return p ? *static_cast<float*>(p) : 0.0f; }

}  // namespace

template <class Call>
void MachineImpl::tellMachineListeners(Call call) {
  // Last added first; a listener may change the list meanwhile.
  for (u32 i = m_machineListeners.count(); i-- > 0;) {
    // Checked again at each step: with three listeners, if the one at index 2 removes two, index 1
    // is past the end and is skipped, and index 0 is still told.
    if (i < m_machineListeners.count()) call(m_machineListeners[i]);
  }
}

// Only notes the state; advance enters it. While the machine is busy the request waits for the
// loop, or for the next advance if a play ends this one. m_pending is kept apart from the pointer
// because null is a valid request: it makes the machine inactive.
ZyResult MachineImpl::start(AnimationStateEd* state) {
  m_pendingState = queryView<ZytState>(state);
  m_pending = 1;
  if (!m_busy) advance();
  return ZY_OK;
}

// Supplies the next play when the playback has nothing at index 1. A busy machine is already in
// advance, which must not be entered twice.
void MachineImpl::animationEnded(const Playback&, const Object&, float, float) {
  Animation queued;
  float rate, blend, time, end;
  // The playback goes on by itself while something is queued.
  if (m_playback.animation(1, queued, rate, blend, time, end) == ZY_E_INDEX_RANGE && !m_busy) advance();
}

ZyResult MachineImpl::findTransition(AnimationModeEd* mode, ZytTransition** out) {
  return ZytGraph::findTransition(m_definition, m_state.get(), mode, out);
}

// Gathers the tree, lets each machine decide, then commits and advances; returns 1 when the mode
// is taken and 0 when it is refused. An active machine refuses when its definition does, when the
// transition found has no sequence, or when it owns the mode but finds no transition for it.
u32 MachineImpl::applyMode(AnimationModeEd* mode) {
  struct Record {
    // Counted, so a machine that a listener lets go of stays alive until the call returns.
    ComRef<ZytMachine> machine;
    // 1 when the machine is to make the mode its current one: its definition owns it, or the mode
    // is null.
    u32 owns;
    ComRef<ZytTransition> transition;
    MachineImpl* impl() const { return static_cast<MachineImpl*>(machine.get()); }
  };
  // This machine, then its descendants breadth first. Without memory for
  // the list the mode is refused, every machine as it was.
  Utils::Vector<Record> records;
  if (records.append(Record{ComRef<ZytMachine>(this), 0, ComRef<ZytTransition>()}) < 0) return 0;
  // The count grows while the loop runs: a root with children A and B, and C under A, gives root,
  // A, B, C. Committing backwards then takes C first and the root last.
  for (u32 at = 0; at < records.count(); ++at) {
    MachineImpl* m = records[at].impl();
    for (u32 i = 0; i < m->m_children.count(); ++i)
      if (records.append(Record{m->m_children[i], 0, ComRef<ZytTransition>()}) < 0) return 0;
  }

  // Decide first: one refusal leaves every machine as it was.
  for (Record& r : records) {
    MachineImpl* m = r.impl();
    if (m->m_mode.get() == mode) continue;
    r.owns = (!mode || m->m_definition->ownsMode(mode)) ? 1 : 0;
    // An inactive machine still receives a mode it owns, for use when it is started, but takes no
    // transition now.
    if (!m->m_active) continue;
    if (mode && m->m_definition->refusesMode(mode)) return 0;
    ComRef<ZytTransition> t;
    if (m->findTransition(mode, t.out()) == ZY_OK && t) {
      if (!sequenceOf(t.get())) return 0;
      r.transition = t;
    } else if (mode && r.owns) {
      return 0;
    }
  }

  // Deepest machines first.
  for (u32 i = records.count(); i-- > 0;) {
    Record& r = records[i];
    if (r.owns) r.impl()->setCurrentMode(mode);
    // A failure here is no refusal: the mode stays set, and clearing the record keeps the last
    // loop from advancing this machine.
    if (r.transition && ZY_FAILED(r.impl()->setTransition(r.transition.get(), r.owns))) r.transition.reset();
  }
  tellMachineListeners([&](AnimationMachineListenerEd* l) { l->onModeApplied(this, mode, 1); });
  for (u32 i = records.count(); i-- > 0;) {
    Record& r = records[i];
    if (r.transition && !r.impl()->m_busy) r.impl()->advance();
  }
  return 1;
}

// Level 0 is the machine's main sequence. A machine that does not own the mode runs the transition
// on level 1, so the main sequence keeps its place. On level 0 a running sequence is replaced at
// once by a blend time of 0.2, say, while -1 is turned away.
ZyResult MachineImpl::setTransition(ZytTransition* transition, u32 owns) {
  if (!owns) {
    m_level = 1;
  } else if (!m_sequences[0]) {
    m_level = 0;
  } else if (transition->blendTime() == -1.0f) {
    // Found again when the running sequence ends.
    return ZY_E_FAIL;
  } else {
    m_level = 0;
  }
  m_transition.set(transition);
  return ZY_OK;
}

void MachineImpl::setCurrentMode(AnimationModeEd* mode) {
  // Kept so that the old mode is still alive when the listeners hear of it.
  ComRef<AnimationModeEd> old = m_mode;
  m_mode.set(mode);
  tellMachineListeners([&](AnimationMachineListenerEd* l) { l->onModeChanged(this, mode, old.get()); });
}

void MachineImpl::setActive(u32 active) {
  active = active ? 1 : 0;
  if (active == m_active) return;
  m_active = active;
  if (m_controller) m_controller->arbitrate();
}

ZyResult MachineImpl::play(float blend, float speed, float start, float end) {
  const Animation animation = Animation::cast(m_definition->animation);
  if (!animation.isValid()) return ZY_E_INVALIDARG;
  const s32 queue = blend == -1.0f ? 1 : 0;
  // Speed -2 from 10 to 50 becomes speed 2 from 50 to 10.
  if (speed < 0.0f) {
    speed = -speed;
    const float t = start;
    start = end;
    end = t;
  }
  return m_playback.play(queue, animation, speed, blend, start, end);
}

// Each turn does the first thing due: enter a pending state, take a transition, or run the next
// action. The loop ends at the first play or merge, when the level has no sequence left, or at the
// action limit. Calls that arrive meanwhile see m_busy and only leave work behind.
void MachineImpl::advance() {
  // Listeners and user actions may let go of the machine meanwhile.
  ComRef<ZytMachine> self(this);
  m_busy = 1;
  bool played = false;
  // Both counts span the whole call, so a cycle that runs through several sequences is caught too.
  u32 taken = 0;
  u32 actions = 0;
  for (;;) {
    if (m_pending) {
      enterPendingState();
      continue;
    }
    if (m_transition) {
      takeTransition(&taken);
      continue;
    }
    if (!m_sequences[m_level]) break;
    // A sequence's end is no action: only the actions run count.
    const bool running = m_positions[m_level] < m_sequences[m_level]->count();
    if (running && ++actions > kActionLimit) {
      // Actions that never play (a cycle of go-to-state actions): the
      // machine stays where it is, as after too many transitions.
      m_pendingState.reset();
      m_pending = 0;
      m_transition.reset();
      m_sequences[m_level].reset();
      tellMachineListeners([&](AnimationMachineListenerEd* l) { l->onTransitionLimit(this); });
      break;
    }
    runNextAction(&played);
    if (played) break;
  }
  // Level 1 lasts for one advance: what follows its first play is dropped, and the next advance
  // goes on with the main sequence.
  if (m_level == 1) {
    if (played) m_sequences[1].reset();
    m_level = 0;
  }
  m_blendTime = 0.0f;
  m_busy = 0;
}

void MachineImpl::enterPendingState() {
  setActive(m_pendingState ? 1 : 0);
  ComRef<ZytState> old = m_state;
  // Set before the search, since findTransition starts from m_state.
  m_state = m_pendingState;
  if (m_state) {
    ComRef<ZytTransition> t;
    findTransition(m_mode.get(), t.out());
    // A transition with -1 waits: the state's own sequence runs first, and the transition is
    // looked up again when it has run out.
    if (!t || t->blendTime() == -1.0f) {
      m_sequences[m_level] = sequenceOf(m_state.get());
      m_positions[m_level] = 0;
      m_transition.reset();
    } else {
      // The transition answers at once: the state's own sequence is
      // skipped.
      m_transition = t;
    }
  }
  // Cleared before the listeners are told, so that a start made from a callback is not lost.
  m_pendingState.reset();
  m_pending = 0;
  ComRef<ZytState> now = m_state;
  tellMachineListeners([&](AnimationMachineListenerEd* l) { l->onStateChanged(this, now.get(), old.get()); });
}

void MachineImpl::takeTransition(u32* taken) {
  // The transition that reaches the limit is not taken: with a limit of 10, nine are taken and the
  // tenth is dropped.
  if (++*taken >= kTransitionLimit) {
    m_transition.reset();
    m_sequences[m_level].reset();
    tellMachineListeners([&](AnimationMachineListenerEd* l) { l->onTransitionLimit(this); });
    return;
  }
  ComRef<ZytTransition> t = m_transition;
  // Emptied before the listeners hear of it, so a transition set from a callback is kept for the
  // next turn.
  m_transition.reset();
  const float blend = t->blendTime();
  m_blendTime = blend == -1.0f ? 0.0f : blend;
  m_sequences[m_level] = sequenceOf(t.get());
  m_positions[m_level] = 0;
  tellMachineListeners([&](AnimationMachineListenerEd* l) { l->onTransitionTaken(this, t.get()); });
}

void MachineImpl::runNextAction(bool* played) {
  const u32 level = m_level;
  ComRef<ZytSequence> sequence = m_sequences[level];
  // Running out takes a turn of its own: the loop then takes the transition found here, or stops
  // because the level has no sequence.
  if (m_positions[level] >= sequence->count()) {
    m_sequences[level].reset();
    m_transition.reset();
    // A state's sequence ran out: the current mode may lead on.
    if (level == 0 && m_state) findTransition(m_mode.get(), m_transition.out());
    return;
  }
  ComRef<ZytAction> action;
  // The position moves on first, because the action may drop this sequence or lead to another one.
  sequence->action(m_positions[level]++, action.out());
  if (action) runAction(action.get(), played);
}

// Setting *played makes advance stop. A play that fails leaves it false, so the loop tries the
// next action.
void MachineImpl::runAction(ZytAction* action, bool* played) {
  ActionDescription d = {0, nullptr, nullptr, nullptr};
  if (ZY_FAILED(action->describe(&d))) return;
  switch (d.kind) {
    case ACTION_GOTO_STATE:
      m_pendingState.set(static_cast<ZytState*>(d.first));
      m_pending = 1;
      // The rest of the sequence is given up; the loop enters the state on its next turn.
      m_sequences[m_level].reset();
      break;
    case ACTION_PLAY:
      if (play(m_blendTime, valueAt(d.first), valueAt(d.second), valueAt(d.third)) == ZY_OK) *played = true;
      break;
    case ACTION_EVENT:
      raiseEvent(static_cast<AnimationEventEd*>(d.first));
      break;
    case ACTION_MODE:
      // Looks for no transition; on level 0 that happens when the sequence runs out.
      setCurrentMode(static_cast<AnimationModeEd*>(d.first));
      break;
    case ACTION_BRANCH_INDEX:
      if (d.first) {
        if (MachineImpl* child = childImpl(*static_cast<u32*>(d.first)))
          branchTo(child, valueAt(d.second), static_cast<ZytState*>(d.third));
      }
      break;
    case ACTION_BRANCH_DEFINITION: {
      ComRef<AnimationMachine> found;
      if (findMachine(static_cast<ZytGraph*>(d.first), found.out()) == ZY_OK)
        branchTo(of(found.get()), valueAt(d.second), static_cast<ZytState*>(d.third));
      break;
    }
    case ACTION_MERGE: {
      // The machine goes inactive and loses its state; *played is set though nothing plays, to end
      // the loop.
      setActive(0);
      ComRef<ZytState> old = m_state;
      m_state.reset();
      *played = true;
      tellMachineListeners([&](AnimationMachineListenerEd* l) { l->onStateChanged(this, nullptr, old.get()); });
      break;
    }
    case ACTION_USER:
      if (d.first) static_cast<UserActionEd*>(d.first)->run(this);
      break;
    default:
      break;
  }
}

// A target that is already active is left as it is. Without a state the branch begins at the
// target's start state.
void MachineImpl::branchTo(MachineImpl* target, float blend, ZytState* state) {
  if (!target || target->m_active) return;
  ComRef<ZytMachine> hold(target);
  // Must precede start, which may advance at once and play with this blend time.
  target->m_blendTime = blend;
  target->start(state ? state : target->m_definition->startState.get());
}

void MachineImpl::raiseEvent(AnimationEventEd* event) {
  // Keeps the event alive while listeners run, whatever they let go of.
  ComRef<AnimationEventEd> hold(event);
  // This machine's listeners, then each ancestor's, each told its own
  // machine.
  for (MachineImpl* m = this; m; m = m->m_parent) {
    ComRef<ZytMachine> keep(m);
    for (u32 i = m->m_eventListeners.count(); i-- > 0;) {
      if (i < m->m_eventListeners.count()) m->m_eventListeners[i]->onAnimationEvent(m, event);
    }
  }
}

}  // namespace Zy
