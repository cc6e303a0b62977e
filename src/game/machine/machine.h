// Animation machines: hierarchical state machines that play segments of one
// animation on a playback of their own. A machine shares its definition
// with its clones, holds its sub-machines, walks its states as modes are
// applied to its tree, and is driven onward by its playback's end notices.
#pragma once

#include "api/apiplayback.h"
#include "game/machine/animiface.h"
#include "game/machine/machcom.h"
#include "game/machine/machgraph.h"
#include "utils/vector.h"

namespace Zy {

class ZytTargetController;

class MachineImpl : public ComChain<MachineImpl, ZytMachine, Also<AnimationMachineEd, AnimationMachine>>,
                    public PlaybackListener {
public:
  // A new empty definition when none is given.
  explicit MachineImpl(ZytGraph* definition = nullptr);
  // The definition, the controller and the playback's listener all made
  // (the factory hands out whole machines only).
  bool madeWhole() const;
  ~MachineImpl() override;

  // The implementation behind a machine view; null for another kind.
  static MachineImpl* of(Com::Unknown* machine);

  // Authoring.
  ZyResult mode(AnimationModeEd** out) override { return currentMode(out); }
  float speed() override { return m_playback.speed(); }
  ZyResult setSpeed(float speed) override { return m_playback.setSpeed(speed); }
  Object animation() override { return m_definition->animation; }
  void setAnimation(const Object& animation) override { m_definition->animation = animation; }
  ZyResult currentState(AnimationStateEd** out) override { return handOut<AnimationStateEd>(m_state.get(), out); }
  ZyResult currentMode(AnimationModeEd** out) override { return handOut(m_mode.get(), out); }
  u32 modeCount() override { return m_definition->modes.count(); }
  ZyResult modeAt(u32 index, AnimationModeEd** out) override;
  u32 failureCount() override { return m_definition->failures.count(); }
  ZyResult failureAt(u32 index, AnimationModeEd** out) override;
  u32 stateCount() override { return m_definition->states.count(); }
  ZyResult stateAt(u32 index, AnimationStateEd** out) override;
  u32 childCount() override { return m_children.count(); }
  ZyResult childAt(u32 index, AnimationMachine** out) override;
  ZyResult binding(IndexNodeEd** out) override { return handOut(m_definition->binding.get(), out); }
  ZyResult startState(AnimationStateEd** out) override {
    return handOut<AnimationStateEd>(m_definition->startState.get(), out);
  }
  ZyResult start(AnimationStateEd* state) override;
  u32 applyMode(AnimationModeEd* mode) override;
  ZyResult setTarget(AnimationTargetEd* target) override;
  ZyResult setBinding(IndexNodeEd* binding) override;
  ZyResult setStartState(AnimationStateEd* state) override;
  ZyResult addState(AnimationStateEd* state) override;
  ZyResult removeState(AnimationStateEd* state) override;
  ZyResult addMode(AnimationModeEd* mode) override;
  ZyResult removeMode(AnimationModeEd* mode) override;
  ZyResult addFailure(AnimationModeEd* mode) override;
  ZyResult removeFailure(AnimationModeEd* mode) override;
  ZyResult addChild(AnimationMachine* child) override;
  ZyResult removeChild(AnimationMachine* child) override;
  ZyResult clone(AnimationMachine** out) override;
  ZyResult addEventListener(AnimationEventListenerEd* listener) override;
  ZyResult removeEventListener(AnimationEventListenerEd* listener) override;
  ZyResult addMachineListener(AnimationMachineListenerEd* listener) override;
  ZyResult removeMachineListener(AnimationMachineListenerEd* listener) override;
  u32 isActive() override { return m_active; }
  Playback playback() override { return m_playback; }
  ZyResult parent(AnimationMachine** out) override { return handOut<AnimationMachine>(m_parent, out); }
  ZytGraph* graph() override { return m_definition; }
  ZyResult findMachine(ZytGraph* definition, AnimationMachine** out) override;

  // The playback's notices: a start is ignored, an end with nothing queued
  // advances the machine.
  void animationStarted(const Playback&, const Object&, float, float) override {}
  void animationEnded(const Playback& playback, const Object& animation, float start, float end) override;

  // Run time.
  // Runs actions until one plays or nothing is left to run.
  void advance();
  void setCurrentMode(AnimationModeEd* mode);
  void setActive(u32 active);
  // Plays [start, end] of the definition's animation; a negative speed
  // plays it backwards. Blend -1 queues it behind what plays.
  ZyResult play(float blend, float speed, float start, float end);
  // Takes the transition at the next step; ZY_E_FAIL when an owned mode's
  // at-end transition has to wait for the running sequence.
  ZyResult setTransition(ZytTransition* transition, u32 owns);
  ZyResult findTransition(AnimationModeEd* mode, ZytTransition** out);

  MachineImpl* parentImpl() const { return m_parent; }
  MachineImpl* childImpl(u32 index) const;
  MachineImpl* root();
  ZytTargetController* controller() const { return m_controller; }
  u32 level() const { return m_level; }
  float blendTime() const { return m_blendTime; }
  void setBlendTime(float time) { m_blendTime = time; }

  // Actions one advance runs at most: a cycle of go-to-state actions
  // without a play ends there as the transition limit does.
  static constexpr u32 kActionLimit = 1024;
  // A fifth transition in one advance is not taken.
  static constexpr u32 kTransitionLimit = 5;

private:
  // Gives the machine and its descendants the controller.
  void shareController(ZytTargetController* controller);
  // A controller of its own, rooted here, for this machine's tree.
  void takeOwnController();
  MachineImpl* copyTree();

  // Steps of an advance.
  void enterPendingState();
  void takeTransition(u32* taken);
  void runNextAction(bool* played);
  void runAction(ZytAction* action, bool* played);
  void branchTo(MachineImpl* target, float blend, ZytState* state);
  void raiseEvent(AnimationEventEd* event);

  // Machine listeners, last added first; the list may change meanwhile.
  template <class Call>
  void tellMachineListeners(Call call);

  u32 m_active;
  ZytGraph* m_definition;  // counted
  MachineImpl* m_parent;   // not counted
  Utils::Vector<ComRef<ZytMachine>> m_children;
  ComRef<ZytState> m_state;
  ComRef<AnimationModeEd> m_mode;
  Playback m_playback;
  ZytTargetController* m_controller;  // counted
  u32 m_busy;
  ComRef<ZytState> m_pendingState;
  ComRef<ZytTransition> m_transition;
  ComRef<ZytSequence> m_sequences[2];
  u32 m_positions[2];
  u32 m_level;
  u32 m_pending;
  float m_blendTime;
  bool m_listening = false;
  Utils::Vector<AnimationEventListenerEd*> m_eventListeners;
  Utils::Vector<AnimationMachineListenerEd*> m_machineListeners;
};

}  // namespace Zy
