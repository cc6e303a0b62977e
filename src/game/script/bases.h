// Ready bases for the game's message peers, entities and entity factories:
// the plumbing of the framework's interfaces, reaching its services through
// the component model.
#pragma once

#include "game/entity/instanceif.h"
#include "game/script/message.h"

namespace Zy {

// A game class supplies receiveMessage. The count starts at 1.
class MessagePeerBase : public MessagePeer, public Com::ComObjectBase {
public:
  // MessagePeer and Com::Unknown.
  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override;
  u32 Release() override;

  // Each passes this peer first and the arguments on to the message
  // manager and answers its answer (ZY_E_FAIL without a manager).
  virtual ZyResult sendMessage(MessagePeer* target, Message* message, Com::Unknown* result);
  virtual ZyResult postMessage(MessagePeer* target, Message* message, Com::Unknown* result, float delay);
  ZyResult subscribe(MessagePeer* source);
  ZyResult subscribeType(MessagePeer* source, MessageType* type);
  ZyResult subscribeMasked(MessagePeer* source, u32 mask);
  ZyResult unsubscribe(MessagePeer* source);
  ZyResult unsubscribeAll();

  // This object as a peer (no reference).
  MessagePeer* peer() { return this; }
};

// A game class supplies tick, receiveMessage and the intersection
// notifications.
class EntityBase : public Entity, public MessagePeerBase {
public:
  EntityBase() : m_instance(nullptr) {}
  ~EntityBase() override;

  // Entity and Com::Unknown answer the entity view, MessagePeer the peer
  // view; both share one count.
  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override;
  u32 Release() override;

  bool attach(EntityInstance* instance) override;
  // Leaves every message link, then lets the instance go.
  void detach(bool destroying) override;

  // Forwarded to the attached instance; without one, empty answers and
  // ZY_E_FAIL.
  Zy::String instanceName() const;
  Object mover() const;
  Object entityType() const;
  // With a reference, or null.
  EntityInstance* instance() const;
  bool isPersistent() const;
  ZyResult setPersistent(bool persistent);
  bool isTicking() const;
  ZyResult setTicking(bool ticking);
  float tickDelay() const;
  ZyResult setTickDelay(float seconds);
  ZyResult destroyInstance();

  Entity* entityView() { return this; }

private:
  EntityInstance* m_instance;
};

// A game class supplies createEntity and releaseEntity. The count starts
// at 1.
class EntityFactoryBase : public EntityFactory, public Com::ComObjectBase {
public:
  // EntityFactory and Com::Unknown.
  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override;
  u32 Release() override;
};

}  // namespace Zy
