// The eight kinds of animation action. An action only holds its data; the
// machine runtime asks it for its description and carries the step out.
#pragma once

#include "game/machine/animiface.h"
#include "game/machine/machcom.h"

namespace Zy {

class ZytGraph;

// The authoring view of a kind answers also for AnimationActionEd; the
// engine view ZytAction is a second view.
template <class Impl, class Ed>
using ActionBase = ComChain<Impl, Ed, Also<AnimationActionEd>, ZytAction>;

class TransitionActionImpl : public ActionBase<TransitionActionImpl, TransitionActionEd> {
public:
  TransitionActionImpl() : m_state(nullptr) {}
  ZyResult describe(ActionDescription* out) override;
  ZyResult state(AnimationStateEd** out) override;
  ZyResult setState(Com::Unknown* state) override;

private:
  ZytState* m_state;  // not counted
};

class PlayActionImpl : public ActionBase<PlayActionImpl, PlayActionEd> {
public:
  PlayActionImpl() : m_start(0.0f), m_end(0.0f), m_speed(1.0f) {}
  ZyResult describe(ActionDescription* out) override;
  float start() override { return m_start; }
  float end() override { return m_end; }
  ZyResult setStart(float time) override;
  ZyResult setEnd(float time) override;
  float speed() override { return m_speed; }
  ZyResult setSpeed(float speed) override;

private:
  float m_start;
  float m_end;
  float m_speed;
};

class EventActionImpl : public ActionBase<EventActionImpl, EventActionEd> {
public:
  ZyResult describe(ActionDescription* out) override;
  ZyResult event(AnimationEventEd** out) override { return handOut(m_event.get(), out); }
  ZyResult setEvent(AnimationEventEd* event) override;

private:
  ComRef<AnimationEventEd> m_event;
};

class ModeActionImpl : public ActionBase<ModeActionImpl, ModeActionEd> {
public:
  ZyResult describe(ActionDescription* out) override;
  ZyResult mode(AnimationModeEd** out) override { return handOut(m_mode.get(), out); }
  ZyResult setMode(AnimationModeEd* mode) override;

private:
  ComRef<AnimationModeEd> m_mode;
};

class BranchActionImpl : public ActionBase<BranchActionImpl, BranchActionEd> {
public:
  BranchActionImpl() : m_index(0), m_blendTime(0.0f) {}
  ZyResult describe(ActionDescription* out) override;
  u32 index() override { return m_index; }
  ZyResult setIndex(u32 index) override;
  float blendTime() override { return m_blendTime; }
  ZyResult setBlendTime(float time) override;

private:
  u32 m_index;
  float m_blendTime;
};

class BranchAction2Impl : public ActionBase<BranchAction2Impl, BranchActionEd2> {
public:
  BranchAction2Impl() : m_definition(nullptr), m_blendTime(0.0f), m_state(nullptr) {}
  ZyResult describe(ActionDescription* out) override;
  ZyResult setMachine(Com::Unknown* machine) override;
  ZyResult machine(AnimationMachine* from, AnimationMachine** out) override;
  float blendTime() override { return m_blendTime; }
  ZyResult setBlendTime(float time) override;
  ZyResult state(AnimationStateEd** out) override;
  ZyResult setState(Com::Unknown* state) override;
  ZytGraph* definition() const { return m_definition; }

private:
  ZytGraph* m_definition;  // not counted
  float m_blendTime;
  ZytState* m_state;  // not counted
};

class MergeActionImpl : public ActionBase<MergeActionImpl, MergeActionEd> {
public:
  MergeActionImpl() : m_value(0.0f) {}
  ZyResult describe(ActionDescription* out) override;
  float value() override { return m_value; }
  ZyResult setValue(float value) override;

private:
  float m_value;
};

// Wraps a game object's user action. Interface ids it does not answer
// itself go to the held object, so the holder answers for it.
class UserActionHolderImpl : public ComChain<UserActionHolderImpl, ZytUserActionHolder, Also<ZytAction>> {
public:
  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  ZyResult describe(ActionDescription* out) override;
  ZyResult userAction(UserActionEd** out) override { return handOut(m_action.get(), out); }
  ZyResult setUserAction(UserActionEd* action) override;

private:
  ComRef<UserActionEd> m_action;
};

}  // namespace Zy
