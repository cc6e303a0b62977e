/*
 * Keeps one-shot sounds until they end, flickers lights and recycles wall-hit effects. Sounds are
 * swept by a delayed message the manager posts to itself, and the chain of messages stops once its
 * list is empty. Wall hits move between the pool's free and active lists: acquire() takes one, the
 * caller places and starts it, and update() steps it until it can be reused. The asset handles
 * shared by the wall hits are made by the first constructor that needs them and deleted with the
 * pool.
 */
#include "demo/effects.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "demo/random.h"
#include "demo/singleton.h"
#include "demo/vecmath.h"
#include "game/entity/module.h"
#include "game/machine/machcom.h"

namespace {


SoundManager* g_soundManager = nullptr;

// Shared by every wall hit, looked up when the first is built.
struct WallHitAssets {
  Zy::Sound sound;
  Zy::FxSourceCuboid impact;
  Zy::FxSourceCuboid smoke;
};
WallHitAssets* g_wallHitAssets = nullptr;

// Registered after the manager is made, so that it runs before the exit of
// whatever its construction brought up first.
void releaseSoundManagerAtExit() { SoundManager::release(); }

}  // namespace

void SoundManager::instance(SoundManager** out) {
  *out = nullptr;
  if (!g_soundManager) {
    g_soundManager = new (std::nothrow) SoundManager();
    if (!g_soundManager) return;
    // The local static registers the handler once, even if a manager is made again after
    // release().
    static const bool registered = (std::atexit(releaseSoundManagerAtExit), true);
    (void)registered;
  }
  g_soundManager->AddRef();
  *out = g_soundManager;
}

void SoundManager::release() {
  if (!g_soundManager) return;
  SoundManager* manager = g_soundManager;
  // Cleared before the calls below, so that code they run does not find the outgoing manager.
  // References held by callers can keep the object alive past this.
  g_soundManager = nullptr;
  manager->unsubscribeAll();
  manager->Release();
}

void SoundManager::postCheck() {
  Zy::ComRef<Zy::Message> message =
      Zy::createView<Zy::Message>(Zy::CLSID_MessageImpl, Zy::kGameServicesModule);
  if (!message) return;
  message->setType(nullptr);
  postMessage(this, message.get(), nullptr, 1.0f);
}

void SoundManager::play(const Zy::SoundInstance& sound) {
  // Must come before the append: an empty list means no check is under way. Three sounds started
  // within the same second share one check.
  if (m_sounds.count() == 0) postCheck();
  // Not followed: a refusal ends the run after this frame.
  (void)m_sounds.append(sound);
}

ZyResult SoundManager::receiveMessage(Zy::MessagePeer*, Zy::Message*, Com::Unknown*) {
  u32 i = 0;
  // After a removal i stays put, because a sound not yet looked at may now be in that slot. The
  // message itself is not read, so its type does not matter.
  while (i < m_sounds.count()) {
    if (m_sounds[i].isPlaying()) {
      ++i;
      continue;
    }
    m_sounds[i].destroy();
    m_sounds.removeAt(i);
  }
  if (m_sounds.count() > 0) postCheck();
  return 0;
}

void LightFlicker::init() {
  // A draw of 0 gives a period of 0.35 seconds, a draw of 1 gives 0.5 and a draw of -1 gives 0.2.
  period = randomSigned() * 0.15f + 0.35f;
  baseColor = light.color();
  dimColor = baseColor;
  // Each channel has its own draw, so the dimmed colour can differ in tint as well as brightness.
  // A draw of 1 takes off 0.15, a draw of -1 nothing.
  dimColor.x -= randomSigned() * 0.075f + 0.075f;
  dimColor.y -= randomSigned() * 0.075f + 0.075f;
  dimColor.z -= randomSigned() * 0.075f + 0.075f;
  phase = 0.0f;
  countdown = randomSigned() * 0.5f + 0.5f;
}

void LightFlicker::update(float seconds) {
  countdown -= seconds;
  if (countdown <= 0.0f) {
    // With a period of 0.4 a draw of 0.5 lands at 0.2 + 0.1 = 0.3, three quarters through the
    // cycle.
    phase = period / 2.0f + randomSigned() * period / 2.0f;
    countdown = randomSigned() * 0.5f + 0.5f;
  }
  float t = seconds + phase;
  while (t > period) t -= period;
  // No time has passed, so the colour is left alone.
  if (t == phase) return;
  phase = t;
  const float f = t / period;
  if (f > 1.0f) phase = t - period;
  // The weight is 0 at the start of the period, 1 at half and close to 0 at the end. The constant
  // lies just below pi, which keeps the sine from going negative at f = 1.
  light.setColor(lerp(baseColor, dimColor, std::sin(f * 3.1415925f)));
}

WallHit::WallHit() : m_remaining(0.0f) {
  if (!g_wallHitAssets) g_wallHitAssets = new (std::nothrow) WallHitAssets();
  if (!g_wallHitAssets) return;
  WallHitAssets& shared = *g_wallHitAssets;
  // The sound stands for all three handles: while it is not valid, each new effect looks them all
  // up again.
  if (!shared.sound.isValid()) {
    shared.sound = Zy::Sound::find("wall_hit");
    shared.impact = Zy::FxSourceCuboid::find("wallhit");
    shared.smoke = Zy::FxSourceCuboid::find("wallsmoke");
  }
  m_group = Zy::Group::create(nullptr, Zy::Group(), Zy::Database());
  // A level without these assets gets a silent effect.
  if (shared.sound.isValid()) m_sound = Zy::SoundInstance::create(nullptr, shared.sound, m_group, Zy::Database());
  if (shared.impact.isValid()) m_impact = Zy::FxInstance::create(nullptr, shared.impact, m_group, Zy::Database());
  if (shared.smoke.isValid()) m_smoke = Zy::FxInstance::create(nullptr, shared.smoke, m_group, Zy::Database());
}

WallHit::~WallHit() { m_group.destroy(); }

void WallHit::place(const Vec3f& position, const Quat4f& orientation, const Zy::Group& parent) {
  m_group.setParent(parent);
  m_group.setLocalPosition(position);
  m_group.setLocalOrientation(orientation);
}

void WallHit::start(s32 sound, float seconds) {
  if (m_sound.isValid()) m_sound.play(sound, 0);
  m_remaining = seconds;
}

bool WallHit::step(float seconds) {
  m_remaining -= seconds;
  // The time is a minimum and a longer sound extends it. Started with 1.0 and stepped by 0.5, the
  // effect reaches 0 on the second step and can end on the third.
  if (m_remaining >= 0.0f || (m_sound.isValid() && m_sound.isPlaying())) return false;
  m_group.setParent(Zy::Group());
  return true;
}

WallHitPool* WallHitPool::instance() {
  return DemoSingleton<WallHitPool>::get([] { return new (std::nothrow) WallHitPool(); });
}

void WallHitPool::release() { DemoSingleton<WallHitPool>::release(); }

// The effects go with the pool, and the assets they shared with them.
WallHitPool::~WallHitPool() {
  for (WallHit* e : m_free) delete e;
  for (WallHit* e : m_active) delete e;
  delete g_wallHitAssets;
  g_wallHitAssets = nullptr;
}

// A new effect, or null when memory ran out for it or its group.
WallHit* WallHitPool::make() {
  WallHit* effect = new (std::nothrow) WallHit();
  // An invalid group also covers the case where the shared assets could not be allocated, since
  // the constructor then returns before making one.
  if (effect && !effect->group().isValid()) {
    delete effect;
    effect = nullptr;
  }
  return effect;
}

void WallHitPool::preallocate(u32 n) {
  for (u32 i = 0; i < n; ++i) {
    WallHit* effect = make();
    if (!effect) return;
    if (m_free.append(effect) < 0) {
      delete effect;
      return;
    }
  }
}

// The pool still owns the effect, so the caller must not delete it. It needs start() before the
// next update(), which would otherwise take its time below zero and retire it.
WallHit* WallHitPool::acquire() {
  // Room in the active list first: an effect taken must be found there.
  if (!m_active.reserve(m_active.count() + 1)) return nullptr;
  WallHit* effect;
  if (m_free.count() > 0) {
    effect = m_free[m_free.count() - 1];
    m_free.removeAt(m_free.count() - 1);
  } else {
    effect = make();
    if (!effect) return nullptr;
  }
  (void)m_active.append(effect);  // room reserved above
  return effect;
}

void WallHitPool::update(float seconds) {
  // Going backwards means a removal only disturbs slots already visited. The test comes before the
  // decrement, so an empty list does not wrap the unsigned index.
  for (u32 i = m_active.count(); i-- > 0;) {
    WallHit* effect = m_active[i];
    if (!effect->step(seconds)) continue;
    m_active.removeAt(i);
    // The effect is already off the active list, so when the free list cannot grow nothing else in
    // the pool refers to it.
    if (m_free.append(effect) < 0) delete effect;
  }
}
