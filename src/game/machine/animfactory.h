// The animation factory: the one service object of the animation state
// machines. It interns events and modes by exact name, creates transitions,
// hands machine text to the reader and machines to the writer, and sets
// puppets up.
#pragma once

#include "game/machine/animiface.h"
#include "game/machine/machcom.h"
#include "utils/vector.h"

namespace Zy {

class EventImpl;
class ModeImpl;

class AnimationFactoryImpl
    : public ComChain<AnimationFactoryImpl, AnimationFactoryEd, Also<AnimationFactory>, AnimationFactory2> {
public:
  AnimationFactoryImpl();
  ~AnimationFactoryImpl() override;

  // The singleton, without a reference of the caller's (its class factory
  // keeps it); null when the class is not registered.
  static AnimationFactoryImpl* instance();

  ZyResult findMode(const char* name, AnimationModeEd** out) override;
  ZyResult event(const char* name, AnimationEventEd** out) override;
  ZyResult findEvent(const char* name, AnimationEventEd** out) override;
  // Also AnimationFactory2's one operation.
  ZyResult mode(const char* name, AnimationModeEd** out) override;
  ZyResult findModeByName(const char* name, AnimationModeEd** out) override;
  ZyResult createTransition(AnimationModeEd* mode, SequenceEd* sequence, float blendTime, u32 weight,
                            ZytTransition** out) override;
  ZyResult readMachine(Net::ReadStream* stream, const Object& animation, AnimationReaderContextEd* context,
                       AnimationReaderListenerEd* listener, AnimationMachineEd** out) override;
  ZyResult writeMachine(Net::WriteStream* stream, AnimationWriterContextEd* context,
                        AnimationMachine* machine) override;
  ZyResult setupPuppet(Com::Unknown* puppet, const Object& target, const Object& animation, const Object& clip,
                       AnimationReaderListenerEd* listener) override;

  // Events and modes enter and leave the lists as they are built and
  // destroyed; the lists hold no references.
  // False when out of memory.
  bool addEvent(EventImpl* event) { return m_events.append(event) >= 0; }
  void removeEvent(EventImpl* event);
  bool addMode(ModeImpl* mode) { return m_modes.append(mode) >= 0; }
  void removeMode(ModeImpl* mode);
  u32 liveEventCount() const { return m_events.count(); }
  u32 liveModeCount() const { return m_modes.count(); }

private:
  Utils::Vector<ModeImpl*> m_modes;
  Utils::Vector<EventImpl*> m_events;
};

class EventImpl : public Com::ComObject<AnimationEventEd, EventImpl> {
public:
  // Enters the factory's list.
  explicit EventImpl(const char* name);
  ~EventImpl() override;

  String name() override { return m_name; }
  ZyResult setName(const char* name) override;
  const String& nameRef() const { return m_name; }
  // Named and in the factory's list (neither fails but for want of memory).
  bool madeWhole() const { return m_listed; }

private:
  String m_name;
  bool m_listed = false;
};

class ModeImpl : public ComChain<ModeImpl, AnimationModeEd, Also<AnimationMode>> {
public:
  explicit ModeImpl(const char* name);
  ~ModeImpl() override;

  String name() override { return m_name; }
  ZyResult setName(const char* name) override;
  const String& nameRef() const { return m_name; }
  // Named and in the factory's list (neither fails but for want of memory).
  bool madeWhole() const { return m_listed; }

private:
  String m_name;
  bool m_listed = false;
};

}  // namespace Zy
