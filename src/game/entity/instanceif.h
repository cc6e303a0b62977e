// The interfaces of entity instances: placed game objects of an entity type
// that the entity manager brings to life.
#pragma once

#include "api/handle.h"
#include "com/com.h"
#include "game/entity/entityif.h"
#include "kernel/store/oid.h"

namespace Zy {

class EntityInstance : public Com::Unknown {
public:
  // {C21D0ABA-15B8-416A-BBCF-9D7B27AC3EA8}
  static constexpr Com::Guid IID = {0xC21D0ABA, 0x15B8, 0x416A, {0xBB, 0xCF, 0x9D, 0x7B, 0x27, 0xAC, 0x3E, 0xA8}};

  // A copy of the name (a null string for an unnamed instance).
  virtual Zy::String name() const = 0;
  virtual Object mover() const = 0;
  virtual Object entityType() const = 0;
  virtual u32 scopeCount() const = 0;
  // Null past the end.
  virtual Object scope(u32 index) const = 0;
  virtual ZyResult addScope(u32 index, const Object& scope) = 0;
  virtual ZyResult removeScope(u32 index) = 0;
  virtual Object concept() const = 0;
  virtual OID uniqueId() const = 0;
  // With a reference, or null.
  virtual ZyResult entity(Entity** out) const = 0;
  virtual bool isPersistent() const = 0;
  virtual ZyResult setPersistent(bool persistent) = 0;
  virtual bool isTicking() const = 0;
  virtual ZyResult setTicking(bool ticking) = 0;
  virtual float tickDelay() const = 0;
  virtual ZyResult setTickDelay(float seconds) = 0;
  virtual ZyResult embody() = 0;
  // Releases the entity object and deletes the stored form.
  virtual ZyResult destroy() = 0;

protected:
  ~EntityInstance() {}
};

class EntityInstance2 : public EntityInstance {
public:
  // {D32ECC39-45A7-40F6-BCD9-CD97064A09DD}
  static constexpr Com::Guid IID = {0xD32ECC39, 0x45A7, 0x40F6, {0xBC, 0xD9, 0xCD, 0x97, 0x06, 0x4A, 0x09, 0xDD}};

  // 0: the start mover moves the entity; 1: it does, with a start-position
  // marker; 2: a group of the instance's own, placed at the start mover.
  enum MoveMode : u32 { MOVE_WITH_START_MOVER = 0, MOVE_WITH_MARKER = 1, MOVE_OWN_GROUP = 2 };

  virtual Object startMover() const = 0;
  virtual MoveMode moveMode() const = 0;
  virtual ZyResult setMoveMode(MoveMode mode) = 0;
  virtual s16 tickPriority() const = 0;
  virtual ZyResult setTickPriority(s16 priority) = 0;

protected:
  ~EntityInstance2() {}
};

}  // namespace Zy
