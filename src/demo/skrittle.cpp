/*
 * Runs one surface-crawling creature as a state machine stepped by tick. attach starts it walking;
 * a tick ages the state, lets that state's step propose a move and a turn, and hands both to
 * applyMotion, which sweeps the path and writes the new pose. While walking, feel casts rays
 * around the body, and its code decides between going on, turning, pausing and falling. State
 * changes go through setState, so clock, animation and old ray hits are reset together. The
 * template puppet, message types and scratch hit records sit in one shared record, which
 * createSkrittle makes before the constructor runs.
 */
#include "demo/skrittle.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "api/clip.h"
#include "api/database.h"
#include "demo/creature.h"
#include "demo/gamestate.h"
#include "demo/random.h"
#include "demo/singleton.h"
#include "game/entity/intersection.h"
#include "game/entity/module.h"
#include "game/machine/animfactory.h"
#include "game/machine/machcom.h"
#include "game/schema/schemaif.h"
#include "game/script/message.h"
#include "utils/allocator.h"

namespace {

const float kTickDelay = 0.05f;
const float kWalkSpeed = 1.5f;
const float kRunSpeed = 4.0f;
const float kRunAfter = 3.0f;
const u32 kTurnThreshold = 20;
const float kFacing = 0.95f;
const float kTurnRate = 3.0f;
const float kPauseLength = 2.0f;
const float kLongestFall = 5.0f;
const float kGravity = 9.81f;
const float kStallWindow = 3.0f;
// One hundredth of what walking covers in the stall window: 3 s at 1.5 gives 4.5, so less than
// 0.045 counts as stuck. The factors are written out, so a change to kStallWindow or kWalkSpeed
// must be repeated here.
const float kLeastProgress = 3.0f * 1.5f * 0.01f;
const float kFeelerHeight = 0.25f;
const u32 kRays = 3;
const float kMargin = 0.001f;
// Feeler flags: through portals, face normals; the sweep: through portals.
const u32 kFeelerFlags = Zy::Zone::THROUGH_PORTALS | Zy::Zone::NORMAL_FACE;
const u32 kSweepFlags = Zy::Zone::THROUGH_PORTALS;

struct SkrittleShared {
  Zy::Object type;
  Zy::ComRef<Zy::Puppet> templatePuppet;
  Zy::ComRef<Zy::MessageType> deadType, stepType, hitType;
  // Scratch that feel overwrites for whichever skrittle is ticking, so nothing may be kept here
  // from one call to the next.
  Zy::ZoneHit secondHits[3];
  Zy::ZoneHit sweep;
};

using Shared = DemoShared<SkrittleShared>;

SkrittleShared* sharedRecord() { return Shared::made(SkrittleImpl::releaseShared); }

// A Skrittle's own calls: the record was made before the first Skrittle.
SkrittleShared& shared() { return *Shared::get(); }

bool holdsHit(const Zy::ZoneHit& record) { return record.hit != 0; }

}  // namespace

Zy::Object skrittleType() {
  SkrittleShared* s = sharedRecord();
  return s ? entityTypeNamed("skrittle", &s->type) : Zy::Object();
}

ZyResult createSkrittle(Zy::Entity** out) {
  *out = nullptr;
  // The constructor dereferences the shared record unchecked, so it has to be made first.
  if (!sharedRecord()) return ZY_E_OUTOFMEMORY;
  // One whose making had a request refused is let go of again; the manager
  // asks later.
  if (SkrittleImpl* made = Utils::makeWhole<SkrittleImpl>()) *out = made->entityView();
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

// Lets go of the handles but keeps the record, so a skrittle made afterwards finds empty fields
// and fills them again. Does nothing when no record was made.
void SkrittleImpl::releaseShared() {
  SkrittleShared* record = Shared::get();
  if (!record) return;
  SkrittleShared& s = *record;
  s.type = Zy::Object();
  s.templatePuppet.reset();
  s.deadType.reset();
  s.stepType.reset();
  s.hitType.reset();
  for (Zy::ZoneHit& h : s.secondHits) h = Zy::ZoneHit();
  s.sweep = Zy::ZoneHit();
}

// Builds the creature in a chain: a group, its own instance of the template's cluster, then a
// clone of the template puppet on that instance. Without a cluster instance the box stays empty,
// which ends in a reach of 0 instead of an error.
SkrittleImpl::SkrittleImpl()
    : m_reach(0),
      m_state(SkrittleIdle),
      m_stateTime(0),
      m_lifeTime(0),
      m_running(0),
      m_distanceMoved(0),
      m_stallTime(0),
      m_turnDirection{0, 0, 0},
      m_lastSide(0),
      m_watched(false) {
  ChunkTable* table = ChunkTable::instance();
  SkrittleShared& s = shared();
  if (!s.templatePuppet) s.templatePuppet = makePuppetTemplate("skheart", "skheart", "skrittle_zyam");
  // Each made until it is there: one refused is not missing for good.
  if (!s.deadType) s.deadType = messageTypeNamed("dead");
  if (!s.stepType) s.stepType = messageTypeNamed("step");
  if (!s.hitType) s.hitType = messageTypeNamed("hit");
  const Zy::Database none;
  m_model = Zy::Group::create(nullptr, Zy::Group(), none);
  if (s.templatePuppet) {
    const Zy::Cluster cluster = Zy::Cluster::cast(Zy::ClusterInstance::cast(s.templatePuppet->target()).geom());
    if (cluster.isValid()) m_cluster = Zy::ClusterInstance::create(nullptr, cluster, m_model, none);
    if (m_cluster.isValid()) s.templatePuppet->clone(m_cluster, m_puppet.out());
  }
  const Box3f box = m_cluster.isValid() ? m_cluster.geom().box() : Box3f{Vec3f{0, 0, 0}, Vec3f{0, 0, 0}};
  const float h = kFeelerHeight * (box.max.y - box.min.y);
  const float w = min<float>(box.max.x - box.min.x, box.max.z - box.min.z);
  // A feeler starts h above the creature's origin and slants out by half the narrower side, so the
  // reach is the slanted length that just touches a flat floor. With h 0.3 and w 0.8 it is
  // sqrt(0.09 + 0.16) = 0.5.
  m_reach = std::sqrt(h * h + (w / 2) * (w / 2));
  // A flat or missing model gives no reach: the rings stay empty and the
  // creature stands still rather than turning by acos(0/0).
  if (m_reach > 0 && h > 0) {
    // ConeRing takes the full opening angle, hence the doubling: with h 0.3 and reach 0.5 each ray
    // leans acos(0.6), about 53 degrees, from the axis.
    const float angle = 2 * std::acos(h / m_reach);
    m_downRing = ConeRing(kRays, angle, h);
    m_upRing = ConeRing(kRays, angle, h);
  } else {
    // A flat model still has a reach from its width, 0.4 for a width of 0.8. It is put back to 0
    // because that is what tick tests before moving.
    m_reach = 0;
  }
  if (table) m_voice = soundUnder(table->skrittleSound, m_model, true);
}

// The puppet's target is reached through the puppet, so it is destroyed before the puppet is let
// go.
SkrittleImpl::~SkrittleImpl() {
  if (m_puppet) destroyIfValid(m_puppet->target());
  destroyIfValid(m_voice);
  destroyIfValid(m_model);
  m_chunks.clear();
  m_downRing = ConeRing();
  m_upRing = ConeRing();
  for (Zy::ZoneHit& h : m_feelerHits) h = Zy::ZoneHit();
  m_puppet.reset();
  m_voice = Zy::SoundInstance();
}

Zy::Group SkrittleImpl::modelGroup() const {
  if (m_puppet) {
    const Zy::Group g = Zy::Instance::cast(m_puppet->target()).group();
    if (g.isValid()) return g;
  }
  return m_model;
}

void SkrittleImpl::setPuppetMode(const char* name) { setModeNamed(m_puppet.get(), name); }

// Besides clearing the flag this drops the handles, so an old record holds on to no instance or
// surface. Point and normal stay as they were and mean nothing after a miss.
void SkrittleImpl::markMiss(Zy::ZoneHit& record) {
  record.hit = 0;
  record.instance = Zy::Object();
  record.surface = Zy::Object();
}

bool SkrittleImpl::attach(Zy::EntityInstance* instance) {
  if (!EntityBase::attach(instance)) return false;
  const Zy::Group model = modelGroup();
  model.setLocalOrientation(axisAngle(Vec3f{0, 1, 0}, halfTurn));
  model.setParent(Zy::Group::cast(mover()));
  if (m_puppet) subscribe(Zy::queryView<Zy::MessagePeer>(m_puppet.get()).get());
  setTickDelay(kTickDelay);
  Zy::ComRef<Zy::IntersectionManager> intersections =
      Zy::createView<Zy::IntersectionManager>(Zy::CLSID_IntersectionManagerImpl, Zy::kGameServicesModule);
  // Remembered because detach unregisters only what was registered here.
  m_watched = intersections && m_cluster.isValid() &&
              ZY_SUCCEEDED(intersections->registerInstance(instance, m_cluster, 0));
  m_distanceMoved = 0;
  m_stallTime = kStallWindow;
  m_lifeTime = 300.0f + 300.0f * randomSigned();
  // Comes last, once the model, subscription and timers are ready. The state is still Idle at this
  // point, so the change takes effect and starts the walking animation.
  setState(SkrittleWalk);
  return true;
}

// Going Idle first lets a later attach enter Walk again, as setState ignores a change to the
// current state. mover() and instance() are used before the base class detaches, so that call
// stays last.
void SkrittleImpl::detach(bool destroying) {
  setState(SkrittleIdle);
  if (m_puppet) unsubscribe(Zy::queryView<Zy::MessagePeer>(m_puppet.get()).get());
  for (u32 i = 0; i < m_chunks.count(); ++i) m_chunks[i].destroy();
  m_chunks.clear();
  if (destroying) despawnSkrittle(Zy::Group::cast(mover()));
  Zy::ComRef<Zy::EntityInstance> self;
  self.adopt(EntityBase::instance());
  Zy::ComRef<Zy::IntersectionManager> intersections =
      Zy::createView<Zy::IntersectionManager>(Zy::CLSID_IntersectionManagerImpl, Zy::kGameServicesModule);
  if (intersections && self && m_watched) intersections->unregisterInstance(self.get());
  m_watched = false;
  EntityBase::detach(destroying);
}

// Setting the current state again does nothing: its clock runs on, and a second hit does not run
// die() twice. A fall sets no animation mode, so the earlier one stays.
void SkrittleImpl::setState(s32 s) {
  if (s == m_state) return;
  m_state = s;
  m_stateTime = 0;
  switch (s) {
    case SkrittleWalk:
      m_running = 0;
      setPuppetMode("walkForward");
      break;
    case SkrittleTurn:
      m_lastSide = 0;
      break;
    case SkrittleFall:
      break;
    case SkrittleSplat:
      die();
      break;
    default:
      setPuppetMode(nullptr);
      break;
  }
  // feel reuses older hits only when all three records hold one. Clearing two of them forces fresh
  // rays on the next walk, which may start from another place.
  if (s != SkrittleWalk) {
    markMiss(m_feelerHits[0]);
    markMiss(m_feelerHits[1]);
  }
}

void SkrittleImpl::tick(float dt) {
  const Zy::Group self = Zy::Group::cast(mover());
  const ZoneFrame frame(self);
  m_stateTime += dt;
  // Life time runs down even without a valid frame. It is tested before it is reduced, so the
  // state changes on the tick after it reaches zero; a bursting skrittle is left to finish.
  if (m_lifeTime > 0) {
    m_lifeTime -= dt;
  } else if (m_state != SkrittleSplat && m_state != SkrittleIdle) {
    setState(SkrittleGone);
  }
  Vec3f move{0, 0, 0};
  Quat4f rot = identityQuat();
  if (!frame.valid()) return;
  // Without a model to feel with, the creature only waits out its life.
  const bool canMove = m_reach > 0;
  const Vec3f p = frame.position(self);
  const Quat4f o = frame.orientation(self);
  switch (m_state) {
    case SkrittleWalk:
      if (canMove) walkStep(frame.zone, p, o, dt, &move, &rot);
      break;
    case SkrittleTurn:
      turnStep(o, dt, &rot);
      break;
    case SkrittleFall:
      fallStep(dt, &move, &rot);
      break;
    case SkrittleSplat:
      splatStep(dt, frame.zone, frame.root);
      break;
    case SkrittlePause:
      if (m_stateTime > kPauseLength) setState(SkrittleWalk);
      break;
    case SkrittleGone:
      destroyInstance();
      return;
    default:
      break;
  }
  if (!canMove) return;
  // The step may have changed the state, and the new one counts here: an edge that leads to Turn
  // still gets its offset applied in this tick, while a new Pause moves nothing.
  if (m_state == SkrittleWalk || m_state == SkrittleTurn || m_state == SkrittleFall) {
    applyMotion(frame.zone, frame.root, move, rot);
    // The window runs only in the moving states. The distance counted is the one the step asked
    // for, before applyMotion shortens it, and time spent turning on the spot counts against it.
    m_stallTime -= dt;
    m_distanceMoved += lengthOf(move);
    if (m_stallTime <= 0) {
      if (m_distanceMoved < kLeastProgress) {
        setState(SkrittleSplat);
      } else {
        m_distanceMoved = 0;
        m_stallTime = kStallWindow;
      }
    }
  }
}

// Entering Walk resets m_running, so after a turn or pause the creature walks for 3 s before it
// runs. With a dt of 0.05 that is 0.075 and later 0.2 forward per tick, on top of the offset that
// holds it to the surface.
void SkrittleImpl::walkStep(const Zy::Zone& zone, const Vec3f& p, const Quat4f& o, float dt, Vec3f* move,
                            Quat4f* rot) {
  if (!m_running && m_stateTime >= kRunAfter) {
    m_running = 1;
    setPuppetMode("runForward");
  }
  const FeelResult r = feel(zone, p, o);
  switch (r.code) {
    case 1:
      // The remainder is 0 to 99 and the test is strict: 21 to 99 turn and 0 to 20 pause, so 79 of
      // the 100 values lead to a turn.
      if (randomWord() % 100 > kTurnThreshold) {
        *rot = product(*rot, r.rotation);
        *move = add(*move, r.offset);
        m_turnDirection = r.direction;
        setState(SkrittleTurn);
      } else {
        setState(SkrittlePause);
      }
      break;
    case 2: {
      *rot = product(*rot, r.rotation);
      *move = add(*move, r.offset);
      const float speed = m_running ? kRunSpeed : kWalkSpeed;
      *move = add(*move, scaled(forwardOf(o), speed * dt));
      break;
    }
    // Nothing was felt: this tick moves nothing, and the drop begins on the next one.
    default:
      setState(SkrittleFall);
      break;
  }
}

// Casts three rays down and outwards from a point h above p. A ray that misses is followed by a
// second one from near its end, heading down and back under the body, which can find the far face
// of an outer edge. First or second, the hits are counted: three span a plane to align to, one or
// two mean an edge, none a fall.
FeelResult SkrittleImpl::feel(const Zy::Zone& zone, const Vec3f& p, const Quat4f& o) {
  FeelResult result{0, Vec3f{0, 0, 0}, Vec3f{0, 0, 0}, identityQuat()};
  // A ring that got no memory has too few directions to index.
  if (m_downRing.count() < kRays || m_upRing.count() < kRays) return result;
  const Vec3f u = upOf(o);
  const Vec3f f = forwardOf(o);
  Quat4f down, up;
  lookAt(scaled(u, -1), f, &down);
  lookAt(u, f, &up);
  m_downRing.orient(down);
  m_upRing.orient(up);
  Vec3f d[3], e[3];
  for (u32 i = 0; i < kRays; ++i) {
    d[i] = m_downRing.direction(i);
    e[i] = m_upRing.direction(i);
  }
  const float h = m_downRing.length();
  const Vec3f s = add(p, scaled(u, h));
  const Zy::Group self = Zy::Group::cast(mover());

  zone.intersect(s, d[0], kFeelerFlags, self, m_feelerHits[0], m_reach);
  // When ray 0 hits and records 1 and 2 still hold hits from the last call, those two are used
  // again. They are marked as misses further down, so over steady ground rays 1 and 2 are cast on
  // every other call.
  const bool takenOver = holdsHit(m_feelerHits[0]) && holdsHit(m_feelerHits[1]) && holdsHit(m_feelerHits[2]);
  if (!takenOver) {
    zone.intersect(s, d[1], kFeelerFlags, self, m_feelerHits[1], m_reach);
    zone.intersect(s, d[2], kFeelerFlags, self, m_feelerHits[2], m_reach);
  }
  SkrittleShared& sh = shared();
  const Zy::ZoneHit* results[3];
  // The rings are oriented about opposite axes and so wind opposite ways: directions 1 and 2
  // change places between them, while 0 matches 0.
  static const u32 opposite[3] = {0, 2, 1};
  for (u32 i = 0; i < kRays; ++i) {
    results[i] = &m_feelerHits[i];
    if (holdsHit(m_feelerHits[i])) continue;
    const Vec3f start = add(s, scaled(d[i], m_reach - kMargin));
    zone.intersect(start, scaled(e[opposite[i]], -1), kFeelerFlags, self, sh.secondHits[i], m_reach);
    results[i] = &sh.secondHits[i];
  }
  u32 count = 0;
  for (u32 i = 0; i < kRays; ++i) count += holdsHit(*results[i]) ? 1 : 0;
  // Copies of the hits, since the records may be cleared below.
  Vec3f points[3], normals[3];
  bool hits[3];
  for (u32 i = 0; i < kRays; ++i) {
    hits[i] = holdsHit(*results[i]);
    points[i] = results[i]->point;
    normals[i] = results[i]->normal;
  }
  if (takenOver) {
    markMiss(m_feelerHits[1]);
    markMiss(m_feelerHits[2]);
  }
  if (count == 3) {
    result.code = 2;
    // The plane through the three points gives the new up, and forward less its part along n lies
    // in that plane. The offset runs along n and leaves p kMargin behind the plane: a distance of
    // 0.010 gives a shift of 0.009.
    Vec3f n;
    cross(n, sub(points[1], points[0]), sub(points[2], points[0]));
    // Collinear hit points span no plane: no turn and no offset.
    if (normalised(n, &n)) {
      const Vec3f fp = sub(f, scaled(n, Vec3f::dot(f, n)));
      turnToward(o, fp, n, &result.rotation);
      result.offset = scaled(n, Vec3f::dot(sub(points[0], p), n) - kMargin);
    }
    return result;
  }
  if (count == 0) return result;
  result.code = 1;
  Vec3f c{0, 0, 0}, n{0, 0, 0};
  s32 first = -1;
  for (u32 i = 0; i < kRays; ++i) {
    if (!hits[i]) continue;
    c = add(c, points[i]);
    n = add(n, normals[i]);
    if (first < 0) first = (s32)i;
  }
  c = scaled(c, 1.0f / (float)count);
  // Opposed normals can cancel, as (0, 1, 0) and (0, -1, 0) do. There is then no up to align to,
  // and offset and rotation stay at none.
  if (Vec3f::dot(n, n) - kMargin >= 0) {
    Vec3f nn;
    normalised(n, &nn);
    result.offset = sub(c, p);
    result.rotation = rotationBetween(u, nn);
  }
  // Two hits aim the turn along the first ray that hit; a single hit aims it the opposite way.
  const Vec3f dk = d[first];
  normalised(count == 2 ? dk : scaled(dk, -1), &result.direction);
  return result;
}

void SkrittleImpl::turnStep(const Quat4f& o, float dt, Quat4f* rot) {
  const char* mode;
  if (faceStep(o, m_turnDirection, kFacing, kMargin, kTurnRate, dt, &m_lastSide, &mode, rot)) {
    setState(SkrittleWalk);
  } else if (mode) {
    setPuppetMode(mode);
  }
}

void SkrittleImpl::fallStep(float dt, Vec3f* move, Quat4f* rot) {
  if (m_stateTime > kLongestFall) {
    setState(SkrittleSplat);
    return;
  }
  static const Vec3f down{0, -1, 0};
  // The speed at the middle of the tick makes the steps add up to exactly g t^2 / 2. With dt 0.05
  // the first two drops are 0.0123 and 0.0368, together 0.049, which is 9.81 * 0.1^2 / 2.
  const float v = (m_stateTime - 0.5f * dt) * kGravity;
  *move = add(*move, scaled(down, v * dt));
  const Vec3f y{0, 1, 0};
  const Quat4f lo = Zy::Group::cast(mover()).localOrientation();
  const Vec3f f = forwardOf(lo);
  const Vec3f fp = equalWithin(f, y, kMargin) ? scaled(upOf(lo), -1) : sub(f, scaled(y, Vec3f::dot(f, y)));
  Quat4f upright;
  turnToward(lo, fp, y, &upright);
  *rot = product(*rot, upright);
}

void SkrittleImpl::applyMotion(const Zy::Zone& zone, const Zy::Group& root, const Vec3f& move, const Quat4f& rot) {
  const Zy::Group self = Zy::Group::cast(mover());
  const Vec3f p = self.position(root);
  const Quat4f o = self.orientation(root);
  Vec3f pp = add(p, move);
  const Quat4f oo = product(o, rot);
  const float h = m_downRing.length();
  const Vec3f a = add(p, scaled(upOf(o), h));
  const Vec3f b = add(pp, scaled(upOf(oo), h));
  const Vec3f g = sub(b, a);
  SkrittleShared& sh = shared();
  // Cleared first, because a move of zero length casts nothing and the record may still hold
  // another skrittle's hit.
  sh.sweep = Zy::ZoneHit();
  // g is not normalised and the limit is 1, so the ray ends exactly at b and reaches no further
  // than this tick's move.
  if (Vec3f::dot(g, g) > 0) zone.intersect(a, g, kSweepFlags, self, sh.sweep, 1.0f);
  if (sh.sweep.hit) {
    const float t = sh.sweep.t;
    float tt;
    if (m_state == SkrittleFall) {
      tt = t - 0.5f * h;
      setState(SkrittleWalk);
    } else {
      tt = t > 0.5f * h ? 0.5f * h : 0.5f * t;
    }
    pp = add(a, scaled(g, tt));
  }
  self.setPosition(root, pp);
  self.setOrientation(root, oo);
}

ZyResult SkrittleImpl::receiveMessage(Zy::MessagePeer*, Zy::Message* message, Com::Unknown*) {
  const Zy::ComRef<Zy::MessageType> type = typeOf(message);
  const SkrittleShared& s = shared();
  // Must come before the comparisons: a message type that could not be made is null too, and a
  // null type would match it.
  if (!type) return ZY_OK;
  if (type == s.hitType)
    setState(SkrittleSplat);
  else if (type == s.stepType)
    playSound(m_voice, 0);
  return ZY_OK;
}
