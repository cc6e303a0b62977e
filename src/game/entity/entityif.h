// The interfaces through which game code takes part in the entity
// framework: entity objects, the factories that make them, and message
// peers, the receivers of messages.
#pragma once

#include "api/handle.h"
#include "com/com.h"

namespace Zy {

class EntityInstance;
class Message;

class Entity : public Com::Unknown {
public:
  // {30CC2D65-FB43-4F73-B1F8-0CBC60A9D6F5}
  static constexpr Com::Guid IID = {0x30CC2D65, 0xFB43, 0x4F73, {0xB1, 0xF8, 0x0C, 0xBC, 0x60, 0xA9, 0xD6, 0xF5}};

  // Seconds since the previous tick, time kept back while paused included.
  virtual void tick(float seconds) = 0;
  // False refuses the instance: the embodiment fails.
  virtual bool attach(EntityInstance* instance) = 0;
  // Once before the entity leaves its instance; destroying when the
  // instance itself goes.
  virtual void detach(bool destroying) = 0;
  // Seen from this entity's side: its own tag first.
  virtual void intersectionBegin(u32 ownTag, EntityInstance* other, u32 otherTag) = 0;
  virtual void intersectionEnd(u32 ownTag, EntityInstance* other, u32 otherTag) = 0;

protected:
  ~Entity() {}
};

class EntityFactory : public Com::Unknown {
public:
  // {1AF31823-8B88-4D8A-BA46-46400A996365}
  static constexpr Com::Guid IID = {0x1AF31823, 0x8B88, 0x4D8A, {0xBA, 0x46, 0x46, 0x40, 0x0A, 0x99, 0x63, 0x65}};

  // A factory that knows the type stores a new or pooled entity (with a
  // reference) and answers 0; one that does not leaves out null and
  // answers ZY_E_FAIL.
  virtual ZyResult createEntity(const Object& entityType, Entity** out) = 0;
  // Takes an entity back (frees or pools it).
  virtual void releaseEntity(Entity* entity) = 0;

protected:
  ~EntityFactory() {}
};

class MessagePeer : public Com::Unknown {
public:
  // {8EE8F88A-D4C7-46D7-9C20-EA873644EF4D}
  static constexpr Com::Guid IID = {0x8EE8F88A, 0xD4C7, 0x46D7, {0x9C, 0x20, 0xEA, 0x87, 0x36, 0x44, 0xEF, 0x4D}};

  // result: the reply object of a script's send, or null; passed on
  // unchanged. The answer is not looked at.
  virtual ZyResult receiveMessage(MessagePeer* sender, Message* message, Com::Unknown* result) = 0;

protected:
  ~MessagePeer() {}
};

}  // namespace Zy
