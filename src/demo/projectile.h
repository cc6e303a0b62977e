// Projectiles: the entities a badtract fires. Each flies straight along its
// mover's forward axis for at most three seconds, looks one step ahead
// every twentieth of a second, sends "hit" to an entity it meets or leaves
// a wall-hit effect on anything else, and then gives up its instance.
#pragma once

#include "api/apifx.h"
#include "api/apigroup.h"
#include "api/apiinst.h"
#include "api/apimesh.h"
#include "game/script/bases.h"

class Projectile : public Zy::EntityBase {};

class ProjectileImpl : public Projectile {
public:
  ProjectileImpl();
  ~ProjectileImpl() override;

  void tick(float seconds) override;
  bool attach(Zy::EntityInstance* instance) override;
  void detach(bool destroying) override;
  void intersectionBegin(u32, Zy::EntityInstance*, u32) override {}
  void intersectionEnd(u32, Zy::EntityInstance*, u32) override {}
  ZyResult receiveMessage(Zy::MessagePeer*, Zy::Message*, Com::Unknown*) override { return ZY_OK; }

  // Test views.
  Zy::Group visualGroup() const { return m_visual; }
  Zy::Instance body() const { return m_body; }
  float life() const { return m_life; }

  // Makes the values all projectiles share.
  static void initStatics();
  // Releases them (tests, program exit).
  static void releaseStatics();

private:
  Zy::Group m_visual;
  Zy::Instance m_body;
  Zy::FxInstance m_flare;
  Vec3f m_lastPosition;
  float m_life;
};

// The projectile entity type, looked up again while not valid.
Zy::Object projectileType();
ZyResult createProjectile(Zy::Entity** out);
// An unnamed mesh holding one box of the edge, neither intersectable nor
// lightable.
Zy::Mesh makeBoxGeom(float edge);
// The entity instance whose mover is the group or one of its ancestors:
// 0 with the instance (counted), or a failure with *out null.
ZyResult findInstanceForGroup(const Zy::Group& group, Zy::EntityInstance** out);
