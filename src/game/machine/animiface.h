// The component interfaces of the animation state machines: events and
// modes, the factory, machines with their states, sequences, transitions
// and actions, listeners, and the reader's and writer's partners.
// Interfaces named ...Ed are the authoring views; Zyt... views extend them
// for the engine's own use and share their tables.
#pragma once

#include "api/apistring.h"
#include "api/handle.h"
#include "com/com.h"
#include "game/entity/module.h"
#include "utils/types.h"

namespace Net {
class ReadStream;
class WriteStream;
}  // namespace Net

namespace Zy {

class Playback;
class ZytGraph;
class AnimationMachine;
class AnimationStateEd;
class ZytState;
class SequenceEd;
class TransitionEd;
class ZytTransition;
class IndexNodeEd;
class AnimationTargetEd;

constexpr Com::Guid CLSID_AnimationFactoryImpl = {0xCB115364, 0xA3B1, 0x40B2, {0xAC, 0xEF, 0xB2, 0x1E, 0x1A, 0x89, 0x65, 0xA1}};
constexpr Com::Guid CLSID_SimpleWriterContextImpl = {0x39E3AA7B, 0x1046, 0x4C1E, {0x9B, 0xED, 0xDB, 0x91, 0x9E, 0x7E, 0x91, 0x36}};
constexpr Com::Guid CLSID_SequenceImpl = {0xBFA182B6, 0x0C6F, 0x48CA, {0x96, 0xC8, 0xDE, 0x09, 0xE0, 0x8A, 0xF2, 0xA7}};
constexpr Com::Guid CLSID_StateImpl = {0x2518CFE0, 0xDE48, 0x4BA1, {0xB6, 0xE4, 0x1C, 0xA5, 0x32, 0x29, 0xEB, 0xD2}};
constexpr Com::Guid CLSID_TransitionImpl = {0x9FB5D32E, 0x6FA4, 0x4AB0, {0x9F, 0x8C, 0xD9, 0xDE, 0xD4, 0xFF, 0xC4, 0x9D}};
constexpr Com::Guid CLSID_MachineImpl = {0x3D2A15EB, 0xF069, 0x493F, {0xB2, 0xBB, 0x3D, 0x57, 0xA6, 0x0D, 0x15, 0xF1}};
constexpr Com::Guid CLSID_PlayActionImpl = {0xD6AE013B, 0xA76F, 0x45F4, {0x92, 0xB5, 0x01, 0x2E, 0xA4, 0x9C, 0x24, 0x2F}};
constexpr Com::Guid CLSID_TransitionActionImpl = {0x0828F13F, 0x04C1, 0x49A0, {0x97, 0x4D, 0x30, 0x6E, 0x68, 0x20, 0x3E, 0x21}};
constexpr Com::Guid CLSID_EventActionImpl = {0x16B2ACB5, 0xE0C4, 0x4F2F, {0x97, 0xB8, 0x05, 0x75, 0xD7, 0x94, 0xE9, 0x2B}};
constexpr Com::Guid CLSID_ModeActionImpl = {0x6773792E, 0x41A6, 0x40F7, {0xA4, 0x2E, 0xA9, 0xC3, 0xBB, 0x6B, 0xC3, 0xF1}};
constexpr Com::Guid CLSID_BranchActionImpl = {0x453D0C6F, 0x9DA5, 0x47DF, {0x8E, 0x96, 0x23, 0x5B, 0xAC, 0xA3, 0xA4, 0x17}};
constexpr Com::Guid CLSID_BranchAction2Impl = {0x390E9771, 0x0A26, 0x41ED, {0x91, 0xE4, 0x66, 0xE7, 0x5E, 0x19, 0xC8, 0x8B}};
constexpr Com::Guid CLSID_MergeActionImpl = {0x8B7254DE, 0xCA6E, 0x433D, {0xB9, 0xFC, 0x39, 0xCD, 0xB5, 0x34, 0xD1, 0x32}};
constexpr Com::Guid CLSID_UserActionHolderImpl = {0xB0835432, 0x12E5, 0x4DC5, {0xAA, 0x7C, 0xA6, 0xFD, 0x5A, 0xDC, 0x7A, 0x97}};

// Events and modes: names interned by the factory, compared by identity.

class AnimationEventEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x12B242F9, 0xF95C, 0x490D, {0xA3, 0xB5, 0x73, 0x0C, 0x99, 0xE6, 0x87, 0xA2}};
  virtual String name() = 0;
  // ZY_E_NAME_EXISTS (name unchanged) when a live event has the name already.
  virtual ZyResult setName(const char* name) = 0;

protected:
  ~AnimationEventEd() {}
};

class AnimationMode : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x721C7F7C, 0xB206, 0x4DCC, {0xBE, 0x3A, 0xC9, 0xE5, 0xB4, 0x23, 0xF6, 0x40}};

protected:
  ~AnimationMode() {}
};

class AnimationModeEd : public AnimationMode {
public:
  static constexpr Com::Guid IID = {0x6A216EF2, 0xFE0D, 0x420E, {0x86, 0x4D, 0xB5, 0xFD, 0xB7, 0x73, 0xA1, 0x52}};
  virtual String name() = 0;
  virtual ZyResult setName(const char* name) = 0;

protected:
  ~AnimationModeEd() {}
};

// Listeners of a machine, called from the most recently added to the first.

class AnimationEventListenerEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x951478B2, 0x2C5C, 0x4538, {0xBB, 0xD5, 0xFE, 0x79, 0xEE, 0x5E, 0xC5, 0x56}};
  // machine: the machine the listener is registered on.
  virtual void onAnimationEvent(AnimationMachine* machine, AnimationEventEd* event) = 0;

protected:
  ~AnimationEventListenerEd() {}
};

class AnimationMachineListenerEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x92B48B17, 0x500A, 0x420F, {0xBB, 0x13, 0x59, 0x1F, 0xD9, 0x50, 0x57, 0x39}};
  virtual void onModeApplied(AnimationMachine* machine, AnimationModeEd* mode, u32 applied) = 0;
  virtual void onStateChanged(AnimationMachine* machine, AnimationStateEd* state, AnimationStateEd* old) = 0;
  virtual void onModeChanged(AnimationMachine* machine, AnimationModeEd* mode, AnimationModeEd* old) = 0;
  virtual void onTransitionTaken(AnimationMachine* machine, TransitionEd* transition) = 0;
  // Never called by a machine.
  virtual void onReserved(AnimationMachine* machine) = 0;
  virtual void onTransitionLimit(AnimationMachine* machine) = 0;

protected:
  ~AnimationMachineListenerEd() {}
};

// Actions: one step of a sequence each.

enum ActionKind : u32 {
  ACTION_GOTO_STATE = 1,
  ACTION_PLAY = 2,
  ACTION_EVENT = 3,
  ACTION_MODE = 4,
  ACTION_BRANCH_INDEX = 5,
  ACTION_BRANCH_DEFINITION = 6,
  ACTION_MERGE = 7,
  ACTION_USER = 8,
};

// What an action is, as the runtime reads it. Values given by address are
// read when they are used, so later edits of the action are seen. Nothing
// in it is counted.
struct ActionDescription {
  u32 kind;
  // go to state: the state; play: &speed; event: the event; mode: the
  // mode; branch by index: &index; branch by definition: the definition;
  // user action: the user action
  void* first;
  // play: &start; branches: &blend time
  void* second;
  // play: &end; branch by index: null; branch by definition: the state
  void* third;
};

class ZytAction : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0xB8A5F2E5, 0x532B, 0x442C, {0xA0, 0x5B, 0xC5, 0xE0, 0xD1, 0xCD, 0x96, 0x14}};
  // Words the kind does not use are left as they were.
  virtual ZyResult describe(ActionDescription* out) = 0;

protected:
  ~ZytAction() {}
};

class AnimationActionEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0xDDC721BC, 0x9B2B, 0x4B20, {0xB5, 0xC6, 0xCC, 0xB4, 0xBB, 0x75, 0x47, 0x84}};

protected:
  ~AnimationActionEd() {}
};

class PlayActionEd : public AnimationActionEd {
public:
  static constexpr Com::Guid IID = {0xCCDC4AFC, 0xF20F, 0x4F32, {0xA3, 0x30, 0x4D, 0x1D, 0x79, 0xEE, 0x90, 0xBE}};
  virtual float start() = 0;
  virtual float end() = 0;
  virtual ZyResult setStart(float time) = 0;
  virtual ZyResult setEnd(float time) = 0;
  virtual float speed() = 0;
  virtual ZyResult setSpeed(float speed) = 0;

protected:
  ~PlayActionEd() {}
};

class TransitionActionEd : public AnimationActionEd {
public:
  static constexpr Com::Guid IID = {0xD190254B, 0x9446, 0x4DC3, {0x9D, 0x79, 0x84, 0xE6, 0x24, 0x0C, 0xFF, 0xEE}};
  virtual ZyResult state(AnimationStateEd** out) = 0;
  // An object without the state view, or null, clears the state. The state
  // is not counted.
  virtual ZyResult setState(Com::Unknown* state) = 0;

protected:
  ~TransitionActionEd() {}
};

class EventActionEd : public AnimationActionEd {
public:
  static constexpr Com::Guid IID = {0x3BCFE6D0, 0x7041, 0x42E4, {0xAC, 0x73, 0xD9, 0xC6, 0xEB, 0x51, 0x2B, 0x95}};
  virtual ZyResult event(AnimationEventEd** out) = 0;
  virtual ZyResult setEvent(AnimationEventEd* event) = 0;

protected:
  ~EventActionEd() {}
};

class ModeActionEd : public AnimationActionEd {
public:
  static constexpr Com::Guid IID = {0x4ECEFECB, 0xF6DE, 0x4B2F, {0xAC, 0xB5, 0xA8, 0x7D, 0x9C, 0xC4, 0xEA, 0xE3}};
  virtual ZyResult mode(AnimationModeEd** out) = 0;
  // Null: the default mode.
  virtual ZyResult setMode(AnimationModeEd* mode) = 0;

protected:
  ~ModeActionEd() {}
};

// Starts a sub-machine by its place among the machine's children.
class BranchActionEd : public AnimationActionEd {
public:
  static constexpr Com::Guid IID = {0x5109AA6C, 0x63F2, 0x4747, {0x99, 0x0F, 0x4D, 0xCB, 0xBF, 0x16, 0xF0, 0x0C}};
  virtual u32 index() = 0;
  virtual ZyResult setIndex(u32 index) = 0;
  virtual float blendTime() = 0;
  virtual ZyResult setBlendTime(float time) = 0;

protected:
  ~BranchActionEd() {}
};

// Starts the machine of the tree that has a given definition.
class BranchActionEd2 : public AnimationActionEd {
public:
  static constexpr Com::Guid IID = {0x8587C881, 0x2094, 0x4412, {0x8E, 0xA2, 0x16, 0xD5, 0x64, 0x62, 0xF4, 0x8C}};
  // Keeps the machine's definition; null keeps none, an object that is no
  // machine ZY_E_INVALIDARG.
  virtual ZyResult setMachine(Com::Unknown* machine) = 0;
  // The machine of from's tree with the kept definition.
  virtual ZyResult machine(AnimationMachine* from, AnimationMachine** out) = 0;
  virtual float blendTime() = 0;
  virtual ZyResult setBlendTime(float time) = 0;
  virtual ZyResult state(AnimationStateEd** out) = 0;
  virtual ZyResult setState(Com::Unknown* state) = 0;

protected:
  ~BranchActionEd2() {}
};

class MergeActionEd : public AnimationActionEd {
public:
  static constexpr Com::Guid IID = {0x6492EE68, 0x2E23, 0x4B4F, {0x96, 0xB8, 0x64, 0xF6, 0x0B, 0x22, 0xE9, 0x6D}};
  virtual float value() = 0;
  virtual ZyResult setValue(float value) = 0;

protected:
  ~MergeActionEd() {}
};

// What a game object implements to run its own code as a step of a
// sequence.
class UserActionEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x9F3DDA58, 0x9D87, 0x4AFE, {0xA4, 0x42, 0xBD, 0x0C, 0xD6, 0xCA, 0x4D, 0xD7}};
  virtual ZyResult run(AnimationMachine* machine) = 0;

protected:
  ~UserActionEd() {}
};

class ZytUserActionHolder : public ZytAction {
public:
  static constexpr Com::Guid IID = {0x942C1E4C, 0x793C, 0x4AD0, {0xB1, 0x32, 0x00, 0xBA, 0xA8, 0xBA, 0x5D, 0xB6}};
  virtual ZyResult userAction(UserActionEd** out) = 0;
  virtual ZyResult setUserAction(UserActionEd* action) = 0;

protected:
  ~ZytUserActionHolder() {}
};

// Sequences, transitions, states.

class SequenceEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x754D1ECD, 0xED4B, 0x4F44, {0x8A, 0x09, 0xDC, 0x55, 0xBD, 0x93, 0x3B, 0x94}};
  virtual u32 count() = 0;
  virtual ZyResult actionAt(u32 index, AnimationActionEd** out) = 0;
  // An object answering the user-action view is stored in a holder; any
  // other needs the engine's action view (else ZY_E_INVALIDARG).
  virtual ZyResult setAction(u32 index, Com::Unknown* action) = 0;
  virtual ZyResult appendAction(Com::Unknown* action) = 0;
  virtual ZyResult removeAction(u32 index) = 0;

protected:
  ~SequenceEd() {}
};

class ZytSequence : public SequenceEd {
public:
  static constexpr Com::Guid IID = {0x83B1F345, 0x6627, 0x4E50, {0x9A, 0xCD, 0xE7, 0xA3, 0x58, 0x4D, 0xC8, 0x77}};
  virtual ZyResult action(u32 index, ZytAction** out) = 0;

protected:
  ~ZytSequence() {}
};

class TransitionEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x833696AE, 0x5D8B, 0x4325, {0xAB, 0x2E, 0x03, 0x5C, 0xF0, 0x58, 0x17, 0x6C}};
  // Null for a default transition.
  virtual ZyResult mode(AnimationModeEd** out) = 0;
  // Null for a fail transition.
  virtual ZyResult sequence(SequenceEd** out) = 0;
  virtual u32 weight() = 0;
  // -1: at the end of the running sequence, without blending.
  virtual float blendTime() = 0;

protected:
  ~TransitionEd() {}
};

class ZytTransition : public TransitionEd {
public:
  static constexpr Com::Guid IID = {0x28EBD821, 0x0DA6, 0x4797, {0x91, 0x17, 0x1F, 0xEC, 0xC7, 0x79, 0x64, 0x18}};
  // Not to be called while a state holds the transition.
  virtual ZyResult set(AnimationModeEd* mode, SequenceEd* sequence, float blendTime, u32 weight) = 0;

protected:
  ~ZytTransition() {}
};

class TransitionIteratorEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0xD9C39979, 0xACDB, 0x4863, {0x9E, 0xC2, 0x83, 0x56, 0xCD, 0x1C, 0x3A, 0x31}};
  virtual ZyResult current(TransitionEd** out) = 0;
  virtual ZyResult next() = 0;
  virtual u32 hasMore() = 0;

protected:
  ~TransitionIteratorEd() {}
};

class AnimationStateEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x726F4652, 0x73BC, 0x43DF, {0xA8, 0xF6, 0x69, 0x5D, 0xF9, 0xAA, 0x6A, 0xC6}};
  virtual ZyResult sequence(SequenceEd** out) = 0;
  virtual ZyResult setSequence(SequenceEd* sequence) = 0;
  // A snapshot: the default transitions first, then by mode.
  virtual ZyResult transitions(TransitionIteratorEd** out) = 0;
  virtual ZyResult addTransition(Com::Unknown* transition) = 0;
  virtual ZyResult removeTransition(Com::Unknown* transition) = 0;
  virtual ZyResult removeTransitions(AnimationModeEd* mode) = 0;
  virtual ZyResult parent(AnimationStateEd** out) = 0;
  // Not counted; ZY_E_INVALIDARG when the state would become its own
  // ancestor.
  virtual ZyResult setParent(AnimationStateEd* parent) = 0;

protected:
  ~AnimationStateEd() {}
};

class ZytState : public AnimationStateEd {
public:
  static constexpr Com::Guid IID = {0x576FB4CE, 0xAA43, 0x4761, {0xB8, 0x84, 0xFD, 0x96, 0xF1, 0xB4, 0x80, 0x3D}};
  // Weighted random choice among the transitions of exactly this mode;
  // ZY_E_FAIL when none can be chosen.
  virtual ZyResult findTransition(AnimationModeEd* mode, ZytTransition** out) = 0;

protected:
  ~ZytState() {}
};

// Machines.

class AnimationMachine : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0xE845EB43, 0x5121, 0x4F07, {0x9F, 0xFC, 0x85, 0x84, 0x5A, 0x72, 0x56, 0x23}};
  virtual ZyResult mode(AnimationModeEd** out) = 0;
  virtual float speed() = 0;
  virtual ZyResult setSpeed(float speed) = 0;
  virtual Object animation() = 0;
  virtual void setAnimation(const Object& animation) = 0;
  virtual ZyResult currentState(AnimationStateEd** out) = 0;
  virtual ZyResult currentMode(AnimationModeEd** out) = 0;
  virtual u32 modeCount() = 0;
  virtual ZyResult modeAt(u32 index, AnimationModeEd** out) = 0;
  virtual u32 failureCount() = 0;
  virtual ZyResult failureAt(u32 index, AnimationModeEd** out) = 0;
  virtual u32 stateCount() = 0;
  virtual ZyResult stateAt(u32 index, AnimationStateEd** out) = 0;
  virtual u32 childCount() = 0;
  virtual ZyResult childAt(u32 index, AnimationMachine** out) = 0;
  virtual ZyResult binding(IndexNodeEd** out) = 0;
  virtual ZyResult startState(AnimationStateEd** out) = 0;
  // Enters the state; null leaves the current one.
  virtual ZyResult start(AnimationStateEd* state) = 0;
  // 1 when the mode was applied to the tree, 0 when refused.
  virtual u32 applyMode(AnimationModeEd* mode) = 0;
  virtual ZyResult setTarget(AnimationTargetEd* target) = 0;

protected:
  ~AnimationMachine() {}
};

class AnimationMachineEd : public AnimationMachine {
public:
  static constexpr Com::Guid IID = {0x163606B3, 0x475F, 0x4C24, {0xAF, 0xA3, 0x55, 0x9E, 0x18, 0x77, 0xBC, 0x71}};
  virtual ZyResult setBinding(IndexNodeEd* binding) = 0;
  virtual ZyResult setStartState(AnimationStateEd* state) = 0;
  virtual ZyResult addState(AnimationStateEd* state) = 0;
  virtual ZyResult removeState(AnimationStateEd* state) = 0;
  virtual ZyResult addMode(AnimationModeEd* mode) = 0;
  virtual ZyResult removeMode(AnimationModeEd* mode) = 0;
  virtual ZyResult addFailure(AnimationModeEd* mode) = 0;
  virtual ZyResult removeFailure(AnimationModeEd* mode) = 0;
  virtual ZyResult addChild(AnimationMachine* child) = 0;
  virtual ZyResult removeChild(AnimationMachine* child) = 0;
  virtual ZyResult clone(AnimationMachine** out) = 0;
  virtual ZyResult addEventListener(AnimationEventListenerEd* listener) = 0;
  virtual ZyResult removeEventListener(AnimationEventListenerEd* listener) = 0;
  virtual ZyResult addMachineListener(AnimationMachineListenerEd* listener) = 0;
  virtual ZyResult removeMachineListener(AnimationMachineListenerEd* listener) = 0;

protected:
  ~AnimationMachineEd() {}
};

class ZytMachine : public AnimationMachineEd {
public:
  static constexpr Com::Guid IID = {0xC39A97F0, 0xADE5, 0x4FA0, {0x9E, 0xE2, 0x94, 0xF2, 0xD2, 0x0E, 0x66, 0xF8}};
  virtual u32 isActive() = 0;
  virtual Playback playback() = 0;
  virtual ZyResult parent(AnimationMachine** out) = 0;
  // Not counted.
  virtual ZytGraph* graph() = 0;
  // The first machine of the whole tree, breadth first from the root, with
  // that definition; ZY_E_FAIL (out untouched) when none.
  virtual ZyResult findMachine(ZytGraph* definition, AnimationMachine** out) = 0;

protected:
  ~ZytMachine() {}
};

// The reader's and the writer's partners.

// Told what a read finds: errors, and the names of machines, states and
// bindings.
class AnimationReaderListenerEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0xB15C67E3, 0x76EB, 0x478A, {0x8E, 0x21, 0xFF, 0x8C, 0x3C, 0x0E, 0xA2, 0x98}};
  virtual void error(s32 code, const char* text, s32 line) = 0;
  virtual void machine(AnimationMachine* machine, const char* name) = 0;
  virtual void state(AnimationStateEd* state, AnimationMachine* machine, const char* name) = 0;
  virtual void userAction(Com::Unknown* action, const char* first, const char* second) = 0;
  virtual void binding(IndexNodeEd* binding, const char* name) = 0;
  virtual void markupName(const char* name) = 0;

protected:
  ~AnimationReaderListenerEd() {}
};

// Answers the reader's questions about the target the machines will drive.
class AnimationReaderContextEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x1CF47FE8, 0x526E, 0x4497, {0xBD, 0xB2, 0xB0, 0x4A, 0xEE, 0xCA, 0xFC, 0x5D}};
  virtual u32 isMarkupName(const char* name) = 0;
  virtual ZyResult createUserAction(const char* first, const char* second, AnimationActionEd** out) = 0;

protected:
  ~AnimationReaderContextEd() {}
};

// The names a writer gives what it writes.
class AnimationWriterContextEd : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x5841C7F1, 0x13E8, 0x474E, {0xAF, 0x9A, 0xD7, 0x02, 0x23, 0x94, 0x4A, 0x42}};
  virtual String stateName(AnimationStateEd* state) = 0;
  virtual String machineName(AnimationMachine* machine) = 0;
  virtual String bindingName(IndexNodeEd* binding) = 0;
  // ZY_E_INVALIDARG when the action has no names.
  virtual ZyResult userActionNames(Com::Unknown* action, String* first, String* second) = 0;
  virtual u32 bindingCount() = 0;
  virtual ZyResult binding(u32 index, IndexNodeEd** out) = 0;

protected:
  ~AnimationWriterContextEd() {}
};

// The same table under the same id.
class SimpleAnimationWriterContextEd : public AnimationWriterContextEd {
protected:
  ~SimpleAnimationWriterContextEd() {}
};

// The factory.

class AnimationFactory : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0xA54A5818, 0xC00C, 0x46C5, {0x91, 0x44, 0x93, 0xE2, 0x22, 0x9E, 0x0E, 0x77}};
  virtual ZyResult findMode(const char* name, AnimationModeEd** out) = 0;

protected:
  ~AnimationFactory() {}
};

class AnimationFactoryEd : public AnimationFactory {
public:
  static constexpr Com::Guid IID = {0x98CD8950, 0x82F7, 0x4353, {0xAE, 0x5F, 0x4C, 0xA6, 0x73, 0xD3, 0x06, 0xC0}};
  // The live event of that name (ZY_E_NAME_EXISTS) or a new one (0).
  virtual ZyResult event(const char* name, AnimationEventEd** out) = 0;
  // ZY_E_LISTENER_NOT_REGISTERED and null when no live event has the name.
  virtual ZyResult findEvent(const char* name, AnimationEventEd** out) = 0;
  virtual ZyResult mode(const char* name, AnimationModeEd** out) = 0;
  virtual ZyResult findModeByName(const char* name, AnimationModeEd** out) = 0;
  virtual ZyResult createTransition(AnimationModeEd* mode, SequenceEd* sequence, float blendTime, u32 weight,
                                    ZytTransition** out) = 0;
  // Answers 0 whenever a stream is given; *out is what the reader built
  // (null when the text did not parse).
  virtual ZyResult readMachine(Net::ReadStream* stream, const Object& animation, AnimationReaderContextEd* context,
                               AnimationReaderListenerEd* listener, AnimationMachineEd** out) = 0;
  virtual ZyResult writeMachine(Net::WriteStream* stream, AnimationWriterContextEd* context,
                                AnimationMachine* machine) = 0;
  virtual ZyResult setupPuppet(Com::Unknown* puppet, const Object& target, const Object& animation,
                               const Object& clip, AnimationReaderListenerEd* listener) = 0;

protected:
  ~AnimationFactoryEd() {}
};

class AnimationFactory2 : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0x7765DCDE, 0xE267, 0x4ECD, {0xBB, 0x42, 0xD5, 0xCF, 0x93, 0x10, 0x76, 0xBE}};
  virtual ZyResult mode(const char* name, AnimationModeEd** out) = 0;

protected:
  ~AnimationFactory2() {}
};

}  // namespace Zy
