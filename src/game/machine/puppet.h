// Puppets: an animation state machine playing on one animated thing (a
// cluster instance or an animation bundle), read from a machine text kept in
// a clip, steered by modes, and telling the game every animation event as a
// message whose type is the event's name, sent with the puppet as sender.
#pragma once

#include "game/entity/entityif.h"
#include "game/machine/animiface.h"
#include "game/machine/machcom.h"
#include "game/machine/markupiface.h"
#include "game/script/message.h"
#include "utils/object.h"

namespace Zy {

constexpr Com::Guid CLSID_PuppetImpl = {0xB7472258, 0x59B5, 0x4247, {0x82, 0x35, 0xD4, 0x8B, 0x3C, 0x89, 0xC3, 0x28}};

class ZytPuppetData;

class Puppet : public Com::Unknown {
public:
  static constexpr Com::Guid IID = {0xBAF608DC, 0xC320, 0x4295, {0x96, 0xD5, 0x4A, 0x89, 0x9C, 0xEB, 0x32, 0x53}};
  // Does nothing.
  virtual ZyResult reserved() = 0;
  virtual Object target() = 0;
  virtual Object animation() = 0;
  virtual ZyResult machine(AnimationMachine** out) = 0;
  // The machine of the tree named so in the text; ZY_E_FAIL when none.
  virtual ZyResult findMachine(const char* name, AnimationMachine** out) = 0;
  // 1 applied, 0 refused (or no machine); null clears the mode.
  virtual s32 setMode(AnimationMode* mode) = 0;
  virtual ZyResult setup(const Object& target, const Object& animation, const Object& clip) = 0;
  // A new puppet on another object, sharing the puppet data, with a copy
  // of the machine.
  virtual ZyResult clone(const Object& target, Puppet** out) = 0;
  virtual ZyResult restart() = 0;
  virtual ZyResult stop() = 0;

protected:
  ~Puppet() {}
};

class Puppet2 : public Puppet {
public:
  static constexpr Com::Guid IID = {0x993FFF0A, 0xE6BF, 0x4DBF, {0xA2, 0xBA, 0x21, 0xBA, 0x81, 0x2F, 0xED, 0xE7}};

protected:
  ~Puppet2() {}
};

class ZytPuppet : public Puppet2 {
public:
  static constexpr Com::Guid IID = {0xDFD5785F, 0xDC04, 0x4400, {0x8D, 0xBA, 0x4F, 0xA4, 0x85, 0xB8, 0xF4, 0xFF}};
  virtual ZyResult setTarget(const Object& target) = 0;
  virtual ZyResult setAnimation(const Object& animation) = 0;
  virtual ZyResult setMachine(AnimationMachine* machine) = 0;
  virtual ZyResult setPuppetData(ZytPuppetData* data) = 0;
  // Reads the clip's machine text, binds the machine to the target and
  // starts it. ZY_E_INVALIDARG for an invalid clip or target, ZY_E_FAIL when
  // the text gives no machine.
  virtual ZyResult setupMachine(const Object& target, const Object& animation, const Object& clip,
                                AnimationReaderListenerEd* listener) = 0;

protected:
  ~ZytPuppet() {}
};

// What a puppet and its clones share: the message type of each event and
// the number of each named machine of the tree (pre-order, the root 0).
class ZytPuppetData : public Utils::Object {
public:
  // The event's type (counted), looked up by name once.
  virtual ComRef<MessageType> messageType(AnimationEventEd* event) = 0;
  virtual u32 findMachineNumber(const char* name, s32* number) = 0;
  virtual void setMachineNumber(const char* name, s32 number) = 0;
};

class PuppetDataImpl : public ZytPuppetData {
public:
  ComRef<MessageType> messageType(AnimationEventEd* event) override;
  u32 findMachineNumber(const char* name, s32* number) override;
  void setMachineNumber(const char* name, s32 number) override;

  // Lookups by name in the message manager so far (tests).
  u32 typeLookups() const { return m_lookups; }

private:
  TreeMap<ComRef<AnimationEventEd>, ComRef<MessageType>, AddressOrder> m_types;
  TreeMap<Utils::String, s32, StringOrder> m_numbers;
  u32 m_lookups = 0;
};

// The puppet answers the message peer's view too: it is the sender of its
// events, and peers subscribe to it by that view.
class PuppetImpl : public ComChain<PuppetImpl, ZytPuppet, Also<Puppet2, Puppet>, AnimationEventListenerEd, MessagePeer> {
public:
  PuppetImpl() : m_data(nullptr) {}
  ~PuppetImpl() override;

  ZyResult reserved() override { return ZY_OK; }
  Object target() override { return m_target; }
  Object animation() override { return m_animation; }
  ZyResult machine(AnimationMachine** out) override;
  ZyResult findMachine(const char* name, AnimationMachine** out) override;
  s32 setMode(AnimationMode* mode) override;
  ZyResult setup(const Object& target, const Object& animation, const Object& clip) override;
  ZyResult clone(const Object& target, Puppet** out) override;
  ZyResult restart() override;
  ZyResult stop() override;
  ZyResult setTarget(const Object& target) override;
  ZyResult setAnimation(const Object& animation) override;
  ZyResult setMachine(AnimationMachine* machine) override;
  ZyResult setPuppetData(ZytPuppetData* data) override;
  ZyResult setupMachine(const Object& target, const Object& animation, const Object& clip,
                        AnimationReaderListenerEd* listener) override;

  void onAnimationEvent(AnimationMachine* machine, AnimationEventEd* event) override;
  // Messages to the puppet are not for it.
  ZyResult receiveMessage(MessagePeer*, Message*, Com::Unknown*) override { return ZY_OK; }

  ZytPuppetData* puppetData() const { return m_data; }

private:
  ZyResult readAndStart(const Object& target, const Object& animation, const Object& clip,
                        AnimationReaderListenerEd* listener);

  Object m_target;
  Object m_animation;
  ComRef<AnimationMachine> m_machine;
  ZytPuppetData* m_data;  // counted
};

// An animated thing as a machine tree's target: a bundle's entries or a
// cluster instance's transforms. Null for anything else.
ComRef<AnimationTargetEd> makeAnimationTarget(const Object& object);

}  // namespace Zy
