/*
 * Does the orientation arithmetic and the engine look-ups that the creatures share. A turn on the
 * spot goes from faceStep() through turnToward() to lookAt(), which gives the identity in place of
 * a degenerate result; the turn handed back is relative to the current orientation. No state is
 * kept here: the side of the last step and the looked-up entity types live in variables the caller
 * passes in. The helpers that make instances test both asset and group first and hand back an
 * empty handle when either is missing.
 */
#include "demo/creature.h"

#include <cmath>

#include "api/apicluster.h"
#include "api/clip.h"
#include "api/database.h"
#include "game/entity/module.h"
#include "game/machine/animfactory.h"
#include "game/machine/machcom.h"
#include "game/schema/schemaif.h"

const float halfTurn = 3.1415925f;

// For a unit quaternion this is the third column of its rotation matrix; upOf() and sideOf() are
// the second and the first. The identity gives (0, 0, 1), (0, 1, 0) and (1, 0, 0).
Vec3f forwardOf(const Quat4f& o) {
  return Vec3f{2 * (o.x * o.z + o.w * o.y), 2 * (o.y * o.z - o.w * o.x), 1 - 2 * (o.x * o.x + o.y * o.y)};
}

Vec3f upOf(const Quat4f& o) {
  return Vec3f{2 * (o.x * o.y - o.w * o.z), 1 - 2 * (o.x * o.x + o.z * o.z), 2 * (o.y * o.z + o.w * o.x)};
}

Vec3f sideOf(const Quat4f& o) {
  return Vec3f{1 - 2 * (o.y * o.y + o.z * o.z), 2 * (o.x * o.y + o.w * o.z), 2 * (o.x * o.z - o.w * o.y)};
}

Vec3f add(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3f sub(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3f scaled(const Vec3f& v, float s) { return Vec3f{v.x * s, v.y * s, v.z * s}; }

float lengthOf(const Vec3f& v) {
  const float l2 = Vec3f::dot(v, v);
  // The comparison is also false for NaN, so a vector with a NaN component gets length 0 and is
  // refused by normalised() and lookAt().
  return l2 > 0.0f ? std::sqrt(l2) : 0.0f;
}

bool normalised(const Vec3f& v, Vec3f* out) {
  const float l = lengthOf(v);
  // The finite test catches a squared length that overflowed: a component of 1e20 squares to more
  // than a float holds, l becomes infinite, and scaling by 1 / l would give zeros instead of a
  // unit vector.
  if (!(l > 0.0f) || !std::isfinite(l)) {
    *out = Vec3f{0, 0, 0};
    return false;
  }
  *out = scaled(v, 1.0f / l);
  return true;
}

Quat4f identityQuat() { return Quat4f{0, 0, 0, 1}; }

Quat4f product(const Quat4f& a, const Quat4f& b) {
  Quat4f out;
  Quat4f::multiply(out, a, b);
  return out;
}

Quat4f conj(const Quat4f& q) {
  Quat4f out;
  Quat4f::conjugate(out, q);
  return out;
}

Quat4f axisAngle(const Vec3f& axis, float angle) {
  Quat4f out;
  Quat4f::setAxisAngle(out, axis, angle);
  return out;
}

static bool finite(const Quat4f& q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

bool lookAt(const Vec3f& direction, const Vec3f& up, Quat4f* out) {
  *out = identityQuat();
  if (!(lengthOf(direction) > 0.0f)) return false;
  Quat4f q;
  Quat4f::setLookAt(q, direction, up);
  // A direction with a length can still give a non-finite look-at; *out then keeps the identity
  // set at the start.
  if (!finite(q)) return false;
  *out = q;
  return true;
}

bool faceStep(const Quat4f& o, const Vec3f& direction, float facing, float margin, float rate, float dt,
              float* lastSide, const char** mode, Quat4f* rot) {
  *mode = nullptr;
  // Both values are subtracted: with facing 0.9 and margin 0.05 the dot product must reach 0.95.
  // The thresholds are cosines only if direction has unit length.
  if (Vec3f::dot(direction, forwardOf(o)) - facing - margin >= 0) return true;
  // Positive when the direction lies toward the side axis. Exactly 0, as for a direction straight
  // behind, falls through to the left turn.
  const float c = Vec3f::dot(direction, sideOf(o));
  // The direction now lies on the other side, so turning on at the fixed rate could swing back and
  // forth around it. A stored side of 0 does not count as a crossing.
  if ((c > 0 && *lastSide < 0) || (c < 0 && *lastSide > 0)) {
    turnToward(o, direction, upOf(o), rot);
  } else if (c > 0) {
    *mode = "turnRight";
    *rot = axisAngle(Vec3f{0, 1, 0}, rate * dt);
  } else {
    *mode = "turnLeft";
    *rot = axisAngle(Vec3f{0, -1, 0}, rate * dt);
  }
  *lastSide = c;
  return false;
}

// A unit quaternion times its conjugate is the identity, so product(o, *rot) gives the look-at
// orientation again.
bool turnToward(const Quat4f& o, const Vec3f& direction, const Vec3f& up, Quat4f* rot) {
  Quat4f look;
  if (!lookAt(direction, up, &look)) {
    *rot = identityQuat();
    return false;
  }
  *rot = product(conj(o), look);
  return true;
}

ZoneFrame::ZoneFrame(const Zy::Group& mover) : zone(mover.zone()) {
  if (zone.isValid()) root = zone.root();
}


Zy::Object entityTypeNamed(const char* name, Zy::Object* cache) {
  // The cache does not record the name it was filled for, so each name needs a cache of its own.
  if (!cache->isValid()) {
    Zy::ComRef<Zy::SchemaFactory> schema =
        Zy::createView<Zy::SchemaFactory>(Zy::CLSID_SchemaFactoryImpl, Zy::kGameServicesModule);
    Zy::Object found;
    if (schema) schema->findEntityType(name, &found);
    *cache = found;
  }
  return *cache;
}

Zy::ComRef<Zy::MessageType> messageTypeNamed(const char* name) {
  Zy::ComRef<Zy::MessageType> type;
  Zy::ComRef<Zy::MessageManager> messages =
      Zy::createView<Zy::MessageManager>(Zy::CLSID_MessageManagerImpl, Zy::kGameServicesModule);
  if (messages) messages->messageType(name, type.out());
  return type;
}

Zy::ComRef<Zy::Puppet> makePuppetTemplate(const char* instanceName, const char* animationName, const char* clipName) {
  Zy::ComRef<Zy::Puppet> puppet;
  const Zy::ClusterInstance target = Zy::ClusterInstance::find(instanceName);
  const Zy::Clip clip(clipName, nullptr);
  const Zy::Animation animation = Zy::Animation::find(animationName);
  // The animation is not tested here; it goes to setup() as found, and a failure there empties the
  // reference.
  if (!target.isValid() || !clip.isValid()) return puppet;
  puppet = Zy::createView<Zy::Puppet>(Zy::CLSID_PuppetImpl, Zy::kGameServicesModule);
  if (puppet && ZY_FAILED(puppet->setup(target, animation, clip))) puppet.reset();
  return puppet;
}

void setModeNamed(Zy::Puppet* puppet, const char* name) {
  if (!puppet) return;
  Zy::ComRef<Zy::AnimationModeEd> mode;
  if (name) Zy::AnimationFactoryImpl::instance()->findMode(name, mode.out());
  puppet->setMode(mode.get());
}

Zy::ComRef<Zy::MessageType> typeOf(Zy::Message* message) {
  Zy::ComRef<Zy::MessageType> type;
  if (message) message->getType(type.out());
  return type;
}

Zy::SoundInstance soundUnder(const Zy::Object& sound, const Zy::Group& group, bool polyphonic) {
  const Zy::Sound s = Zy::Sound::cast(sound);
  if (!s.isValid() || !group.isValid()) return Zy::SoundInstance();
  const Zy::SoundInstance instance = Zy::SoundInstance::create(nullptr, s, group, Zy::Database());
  // Without the flag the instance keeps the setting create() gave it.
  if (polyphonic && instance.isValid()) instance.setPolyphonic(true);
  return instance;
}

void playSound(const Zy::SoundInstance& instance, s32 number) {
  if (instance.isValid()) instance.play(number, 0, 0);
}

Zy::Instance instanceUnder(const Zy::Object& geom, const Zy::Group& group) {
  const Zy::Geom g = Zy::Geom::cast(geom);
  if (!g.isValid() || !group.isValid()) return Zy::Instance();
  return Zy::Instance::create(nullptr, g, group, Zy::Database());
}

Zy::FxInstance effectUnder(const Zy::Object& source, const Zy::Group& group) {
  const Zy::FxSource s = Zy::FxSource::cast(source);
  if (!s.isValid() || !group.isValid()) return Zy::FxInstance();
  return Zy::FxInstance::create(nullptr, s, group, Zy::Database());
}
