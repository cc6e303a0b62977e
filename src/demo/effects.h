// Shared effects of the demo: the one-shot sound keeper, the flickering of
// the level's lights and the pool of wall-hit effects.
#pragma once

#include "api/apifx.h"
#include "api/apigroup.h"
#include "api/apilight.h"
#include "demo/singleton.h"
#include "game/script/bases.h"
#include "maths/quat.h"
#include "maths/vec.h"
#include "sound/soundapi.h"
#include "utils/vector.h"

// Keeps started one-shot sound instances until they have finished, then
// destroys them; checks once a second while it holds any.
class SoundManager : public Zy::MessagePeerBase {
public:
  // The singleton with one added reference.
  static void instance(SoundManager** out);
  // Drops the singleton's own reference (the exit handler).
  static void release();

  // The caller has started the sound.
  void play(const Zy::SoundInstance& sound);
  ZyResult receiveMessage(Zy::MessagePeer* sender, Zy::Message* message, Com::Unknown* result) override;

  u32 count() const { return m_sounds.count(); }

private:
  void postCheck();

  Utils::Vector<Zy::SoundInstance> m_sounds;
};

// The flicker of one light: it dims once a period along half a sine wave
// and jumps to a random point of its cycle at random intervals.
struct LightFlicker {
  Zy::Light light;
  float period = 0.0f;
  Vec3f baseColor{0, 0, 0};
  Vec3f dimColor{0, 0, 0};
  u32 spare[2] = {0, 0};
  float phase = 0.0f;
  float countdown = 0.0f;

  // The light already set; draws five random values in a fixed order.
  void init();
  void update(float seconds);

  bool operator==(const LightFlicker&) const { return false; }
};

// A sound and two particle effects left where a shot met a wall.
class WallHit {
public:
  WallHit();
  ~WallHit();

  void place(const Vec3f& position, const Quat4f& orientation, const Zy::Group& parent);
  void start(s32 sound, float seconds);
  // True once the time is over and the sound has ended; the effect has then
  // left the world.
  bool step(float seconds);

  const Zy::Group& group() const { return m_group; }
  const Zy::SoundInstance& sound() const { return m_sound; }

private:
  float m_remaining;
  Zy::Group m_group;
  Zy::SoundInstance m_sound;
  Zy::FxInstance m_impact;
  Zy::FxInstance m_smoke;
};

// Effects are recycled through the free list and never shrink the pool.
class WallHitPool {
public:
  static WallHitPool* instance();
  // Frees every effect and the shared handles (the exit handler).
  static void release();

  // Stops early when memory runs out.
  void preallocate(u32 n);
  // Null when memory ran out for a new effect.
  WallHit* acquire();
  void update(float seconds);

  u32 freeCount() const { return m_free.count(); }
  u32 activeCount() const { return m_active.count(); }

private:
  friend class DemoSingleton<WallHitPool>;
  WallHitPool() {}
  ~WallHitPool();
  static WallHit* make();

  Utils::Vector<WallHit*> m_free;
  Utils::Vector<WallHit*> m_active;
};
