// The skrittle: the level's swarm creature. It crawls over floors, walls
// and ceilings alike, feeling the surface with three rays every tick; at an
// edge it turns aside or pauses, over nothing it falls. A "hit", a long fall
// or a stall kills it: it bursts into chunks and a blood effect. When its
// life time runs out it goes quietly.
#pragma once

#include "api/apicluster.h"
#include "api/apigroup.h"
#include "api/apizone.h"
#include "demo/vecmath.h"
#include "game/entity/comref.h"
#include "game/machine/puppet.h"
#include "game/script/bases.h"
#include "maths/quat.h"
#include "sound/soundapi.h"
#include "utils/vector.h"

enum SkrittleState {
  SkrittleIdle = 0,
  SkrittleWalk,
  SkrittleTurn,
  SkrittleFall,
  SkrittleSplat,
  SkrittlePause,
  SkrittleGone
};

class Skrittle : public Zy::EntityBase {};

// What feeling the surface found: 0 nothing under the creature, 1 an edge,
// 2 a surface under all three feelers.
struct FeelResult {
  s32 code;
  Vec3f direction;
  Vec3f offset;
  Quat4f rotation;
};

class SkrittleImpl : public Skrittle {
public:
  SkrittleImpl();
  ~SkrittleImpl() override;

  void tick(float dt) override;
  bool attach(Zy::EntityInstance* instance) override;
  void detach(bool destroying) override;
  void intersectionBegin(u32, Zy::EntityInstance*, u32) override {}
  void intersectionEnd(u32, Zy::EntityInstance*, u32) override {}
  ZyResult receiveMessage(Zy::MessagePeer* sender, Zy::Message* message, Com::Unknown* result) override;

  void setState(s32 s);
  FeelResult feel(const Zy::Zone& zone, const Vec3f& p, const Quat4f& o);
  void splatStep(float dt, const Zy::Zone& zone, const Zy::Group& root);
  void chunkStep(float dt, const Zy::Group& chunk, s32* finished, const Zy::Zone& zone, const Zy::Group& root);

  // Test views.
  s32 state() const { return m_state; }
  float stateTime() const { return m_stateTime; }
  float lifeTime() const { return m_lifeTime; }
  void setLifeTime(float seconds) { m_lifeTime = seconds; }
  float reach() const { return m_reach; }
  float feelerHeight() const { return m_downRing.length(); }
  bool isRunning() const { return m_running != 0; }
  Zy::Puppet* puppet() const { return m_puppet.get(); }
  const Utils::Vector<Zy::Group>& chunks() const { return m_chunks; }
  const Zy::ZoneHit& feelerHit(u32 i) const { return m_feelerHits[i]; }
  Vec3f turnDirection() const { return m_turnDirection; }
  Zy::SoundInstance voice() const { return m_voice; }

  // Drops the shared template, types and records (tests, exit).
  static void releaseShared();

private:
  void setPuppetMode(const char* name);
  void walkStep(const Zy::Zone& zone, const Vec3f& p, const Quat4f& o, float dt, Vec3f* move, Quat4f* rot);
  void turnStep(const Quat4f& o, float dt, Quat4f* rot);
  void fallStep(float dt, Vec3f* move, Quat4f* rot);
  void applyMotion(const Zy::Zone& zone, const Zy::Group& root, const Vec3f& move, const Quat4f& rot);
  void die();
  Zy::Group modelGroup() const;
  static void markMiss(Zy::ZoneHit& record);

  Zy::SoundInstance m_voice;
  Zy::ComRef<Zy::Puppet> m_puppet;
  Zy::ZoneHit m_feelerHits[3];
  ConeRing m_downRing;
  ConeRing m_upRing;
  float m_reach;
  s32 m_state;
  float m_stateTime;
  float m_lifeTime;
  s32 m_running;
  float m_distanceMoved;
  float m_stallTime;
  Vec3f m_turnDirection;
  float m_lastSide;
  Utils::Vector<Zy::Group> m_chunks;
  // The model group made by the constructor, and its cluster instance.
  Zy::Group m_model;
  Zy::ClusterInstance m_cluster;
  // Registered with the intersection manager.
  bool m_watched;
};

Zy::Object skrittleType();
ZyResult createSkrittle(Zy::Entity** out);

// The assets of a skrittle's death and its voice, looked up once.
struct ChunkPiece {
  Zy::Object mesh;
  Vec3f offset;
  bool operator==(const ChunkPiece& o) const {
    return mesh == o.mesh && offset.x == o.offset.x && offset.y == o.offset.y && offset.z == o.offset.z;
  }
};

class ChunkTable {
public:
  static ChunkTable* instance();
  // Drops the table; the next use looks the assets up again (tests).
  static void resetForTests();

  Utils::Vector<ChunkPiece> pieces;
  Zy::Object splatSound;
  Zy::Object bloodSource;
  Zy::Object skrittleSound;

private:
  ChunkTable();
};
