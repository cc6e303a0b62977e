// The badtract: the level's armed creature. It patrols between the level's
// waypoints, turns toward the next one, and fires bursts of projectiles at
// an entity that stands in its box in front of it. Its puppet's animation
// events ("fire", "startMove", "step", "endPause") drive its shots, walks,
// footsteps and pauses.
#pragma once

#include "api/apicamera.h"
#include "api/apicluster.h"
#include "api/apigroup.h"
#include "api/apilight.h"
#include "game/entity/comref.h"
#include "game/machine/puppet.h"
#include "game/script/bases.h"
#include "maths/quat.h"
#include "sound/soundapi.h"
#include "utils/vector.h"

enum BadtractState { BadtractIdle = 0, BadtractWalk, BadtractTurn, BadtractAttack, BadtractChoose, BadtractPause };

class Badtract : public Zy::EntityBase {};

class BadtractImpl : public Badtract {
public:
  BadtractImpl();
  ~BadtractImpl() override;

  void tick(float dt) override;
  bool attach(Zy::EntityInstance* instance) override;
  void detach(bool destroying) override;
  void intersectionBegin(u32 ownTag, Zy::EntityInstance* other, u32 otherTag) override;
  void intersectionEnd(u32 ownTag, Zy::EntityInstance* other, u32 otherTag) override;
  ZyResult receiveMessage(Zy::MessagePeer* sender, Zy::Message* message, Com::Unknown* result) override;

  void setState(s32 s);
  void chooseRest();
  void walkTo(const Zy::Group& group);

  // Test views.
  s32 state() const { return m_state; }
  float stateTime() const { return m_stateTime; }
  bool isRunning() const { return m_running != 0; }
  u32 shotsFired() const { return m_shotsFired; }
  bool hasGun() const { return m_gunIndex >= 0; }
  Zy::Puppet* puppet() const { return m_puppet.get(); }
  Zy::Group waypoint() const { return m_waypoint; }
  Zy::Group goal() const { return m_goal; }
  Zy::EntityInstance* target() const { return m_target.get(); }
  Zy::Object flash() const { return m_flash; }
  Zy::Camera camera() const { return m_camera; }
  u32 contactCount() const { return m_contacts.count(); }
  u32 attackedCount() const { return m_attacked.count(); }
  s32 nextStepSound() const { return m_nextStepSound; }
  void setIgnoreContacts(bool on) { m_ignoreContacts = on ? 1 : 0; }

  // Drops the shared template, sounds, types and modes (tests, exit).
  static void releaseShared();

private:
  void setPuppetMode(const char* name);
  void walkStep(const Vec3f& p, const Quat4f& o, float dt, Vec3f* move, Quat4f* rot);
  void turnStep(const Vec3f& p, const Quat4f& o, float dt, Quat4f* rot);
  void chooseStep(const Vec3f& p, const Quat4f& o);
  void attackStep(const Vec3f& p, const Quat4f& o, Quat4f* rot);
  void shoot();
  // The group of the puppet's target: the model group.
  Zy::Group modelGroup() const;
  bool inFront(Zy::EntityInstance* other, const Vec3f& p, const Quat4f& o) const;

  Zy::SoundInstance m_fireSound;
  Zy::SoundInstance m_stepSound;
  s32 m_nextStepSound;
  Zy::ComRef<Zy::Puppet> m_puppet;
  Zy::Instance m_body;
  Utils::Vector<Zy::ComRef<Zy::EntityInstance>> m_contacts;
  Utils::Vector<Zy::ComRef<Zy::EntityInstance>> m_attacked;
  Zy::ComRef<Zy::EntityInstance> m_target;
  Zy::Camera m_camera;
  s32 m_gunIndex;  // -1 when the model has no "gun" marker
  s32 m_state;
  float m_stateTime;
  s32 m_running;
  s32 m_ignoreContacts;
  s32 m_moveStarted;
  Zy::Group m_waypoint;
  Zy::Group m_goal;
  float m_lastSide;
  u32 m_shotsFired;
  Zy::Light m_flashLight;
  Zy::Instance m_flash;
  float m_flashTime;
  // The model group made by the constructor (also reached through the
  // puppet's target while there is a puppet).
  Zy::Group m_model;
  Zy::ClusterInstance m_cluster;
  // Registered with the intersection manager.
  bool m_watched;
};

Zy::Object badtractType();
ZyResult createBadtract(Zy::Entity** out);
