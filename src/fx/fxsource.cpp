/*
 * Keeps the stored settings of particle sources and of the bodies that place them, and works out
 * how far a cuboid source's particles can travel. A source refers to its class sequence by
 * reference and loads it when a method needs it, with a StorablePtr keeping the loaded object for
 * that long. The bounds combine the sequence's longest life and radius with the ranges of start
 * position and velocity. An instance answers with its own rate or its source's, depending on its
 * override flag. Setters that change a stored field also mark the object modified.
 */
#include "fx/fxsource.h"

#include <new>

#include "fx/fxcache.h"
#include "utils/result.h"
#include "world/texeffect.h"
#include "world/worldref.h"

ZY_DECLARE_ABSTRACT(ZytFxSource, "LZytGeom;",
                    ZY_FIELD("F", m_generationRate),
                    ZY_FIELD("LVec3f;", m_gravity),
                    ZY_FIELD("@", m_classSequence))

ZY_DECLARE_STORED(ZytFxSourceCuboid, "LZytFxSource;",
                  ZY_NAMED_FIELD("LVec3f;", "locationRange", m_shape.locationRange),
                  ZY_NAMED_FIELD("[3i", "locationDistribution", m_shape.locationDistribution),
                  ZY_NAMED_FIELD("LVec3f;", "velocity", m_shape.velocity),
                  ZY_NAMED_FIELD("LVec3f;", "velocityRange", m_shape.velocityRange),
                  ZY_NAMED_FIELD("[3i", "velocityDistribution", m_shape.velocityDistribution),
                  ZY_NAMED_FIELD("i", "flags", m_shape.flags))

ZY_DECLARE_STORED(ZytFxInstance, "LZytBody;",
                  ZY_FIELD("F", m_generationRate),
                  ZY_FIELD("i", m_overrideGenerationRate),
                  ZY_FIELD("i", m_reserved))

namespace {

// An axis other than 0 or 1 reads z, so callers must keep to 0..2.
float component(const Vec3f& v, u32 axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
float& component(Vec3f& v, u32 axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// The smallest (side -1) or largest (side 1) of start + v t + g t^2 / 2
// over t in [0, T]: at an end, or where the motion turns.
float reach(float start, float v, float g, float T, float side) {
  // Multiplying by side lets one comparison serve both searches. With start 0, v 2, g -1, T 4 and
  // side 1, the end gives 0 again, but the turn at t = 2 gives 2, which is the answer. Without g
  // there is no turn, and the test also avoids dividing by zero.
  float best = start;
  const auto consider = [&](float t) {
    const float f = start + v * t + g * t * t / 2.0f;
    if (side * (f - best) > 0.0f) best = f;
  };
  consider(T);
  if (g != 0.0f) {
    const float turn = -v / g;
    if (turn >= 0.0f && turn <= T) consider(turn);
  }
  return best;
}

}  // namespace

// ---- sources ------------------------------------------------------------

ZytFxSource::ZytFxSource() : ZytGeom(CapsVisible), m_generationRate(1.0f), m_gravity{0, 0, 0} {}

ZytFxSource::ZytFxSource(const OID* id) : ZytGeom(id), m_generationRate(1.0f), m_gravity{0, 0, 0} {}

ZytFxSource::~ZytFxSource() {}

void ZytFxSource::queueDependencies(World::ZytSimpleLoadObject* load) {
  World::ZytSimpleLoadObject::queueDependency(load, m_classSequence);
}

// The returned class is kept loaded by hold, so the pointer is good only while the caller keeps
// hold. The sequence itself is held just for this call. hold is emptied first, so a missing or
// empty sequence does not leave an earlier object in it.
ZytFxClass* ZytFxSource::firstClass(StorablePtr& hold) {
  StorablePtr sequenceHold;
  const ZytFxClassSequence* s = loadAs<ZytFxClassSequence>(m_classSequence, sequenceHold);
  hold.release();
  if (!s || s->entryCount() == 0) return nullptr;
  return loadAs<ZytFxClass>(s->entryAt(0).cls, hold);
}

// A missing sequence, class or texture is not a failure: out stays as it was and the result is
// true. False can come only from the texture's own collecting.
bool ZytFxSource::collectReferences(Utils::Vector<ZytOIDRef<>>& out) {
  StorablePtr classHold;
  const ZytFxClass* c = firstClass(classHold);
  if (!c) return true;
  StorablePtr textureHold;
  ZytTextureEffect* t = loadAs<ZytTextureEffect>(c->texture(), textureHold);
  return !t || t->collectReferences(out);
}

// Takes the disabled state, so true switches the source off. A call that names a body changes
// nothing here, not even the modified mark.
void ZytFxSource::setEnabled(bool disabled, ZytBody* body) {
  if (body) return;
  setCapsBit(CapsDisabled, disabled);
  setCapsBit(CapsVisible, !disabled);
  setModified(true);
}

void ZytFxSource::setGenerationRate(float rate) {
  m_generationRate = rate;
  setModified(true);
}

void ZytFxSource::setGravity(const Vec3f& gravity) {
  m_gravity = gravity;
  setModified(true);
}

void ZytFxSource::setClassSequence(const ZytOIDRefBase& sequence) {
  m_classSequence.assign(sequence);
  setModified(true);
}

// Entries whose class cannot be loaded as a ZytFxClassParticle add no radius, though their
// lifetimes still count in longestLife. An entry's radius is taken at mean + spread throughout:
// initial 0.5 + 0.1, life 2 + 1 and growth 0.2 + 0.1 a second give 0.6 + 3 x 0.3 = 1.5.
void ZytFxSource::sequenceReach(float& longestLife, float& largestRadius) {
  longestLife = 0;
  largestRadius = 0;
  StorablePtr hold;
  const ZytFxClassSequence* s = loadAs<ZytFxClassSequence>(m_classSequence, hold);
  if (!s) return;
  longestLife = s->longestLife();
  for (u32 i = 0; i < s->entryCount(); ++i) {
    const ZytFxSequenceEntry& e = s->entryAt(i);
    StorablePtr classHold;
    const ZytFxClassParticle* c = loadAs<ZytFxClassParticle>(e.cls, classHold);
    if (!c) continue;
    const float life = e.lifetime.mean + e.lifetime.spread;
    const float r = c->initialRadius().mean + c->initialRadius().spread +
                    life * (c->deltaRadius().mean + c->deltaRadius().spread);
    if (r > largestRadius) largestRadius = r;
  }
}

// ---- the cuboid -----------------------------------------------------------

ZytFxSourceCuboid::ZytFxSourceCuboid() { initParameters(); }

ZytFxSourceCuboid::ZytFxSourceCuboid(const OID* id) : ZytFxSource(id) { initParameters(); }

ZytFxSourceCuboid::~ZytFxSourceCuboid() {}

// With zero ranges and no flags, a new particle starts at the emitter's origin and at rest. Both
// constructors call this, so a new field of the shape needs its default here.
void ZytFxSourceCuboid::initParameters() {
  m_shape.locationRange = Vec3f{0, 0, 0};
  m_shape.velocity = Vec3f{0, 0, 0};
  m_shape.velocityRange = Vec3f{0, 0, 0};
  for (u32 i = 0; i < 3; ++i) m_shape.locationDistribution[i] = m_shape.velocityDistribution[i] = FX_UNIFORM;
  m_shape.flags = 0;
}

void ZytFxSourceCuboid::getBounds(Box3f& out) {
  float T, R;
  sequenceReach(T, R);
  const float margin = R + 0.01f;
  const Vec3f& g = gravity();
  for (u32 i = 0; i < 3; ++i) {
    const float L = component(m_shape.locationRange, i);
    const float m = component(m_shape.velocity, i);
    const float s = component(m_shape.velocityRange, i);
    const float gi = component(g, i);
    component(out.min, i) = reach(-L, m - s, gi, T, -1.0f) - margin;
    component(out.max, i) = reach(L, m + s, gi, T, 1.0f) + margin;
  }
}

// Null when there is no memory.
CacheGeom* ZytFxSourceCuboid::createCache(World::CacheManager* manager) {
  return new (std::nothrow) CacheFxSourceCuboid(this, manager);
}

// CacheFxInstanceState::emit calls the same function, so both ways of emitting place particles
// alike.
void ZytFxSourceCuboid::emitParticle(FxParticle& particle, const Matrix4& world, const Vec3f& emitterVelocity) const {
  fxEmitCuboid(m_shape, particle, world, emitterVelocity);
}

// The 0 for a bad axis is also FX_UNIFORM, so the result alone does not tell the two apart.
u32 ZytFxSourceCuboid::getLocationDistribution(u32 axis) const {
  return axis < 3 ? m_shape.locationDistribution[axis] : 0;
}

u32 ZytFxSourceCuboid::getVelocityDistribution(u32 axis) const {
  return axis < 3 ? m_shape.velocityDistribution[axis] : 0;
}

void ZytFxSourceCuboid::setLocationRange(const Vec3f& range) {
  m_shape.locationRange = range;
  setModified(true);
}

void ZytFxSourceCuboid::setVelocity(const Vec3f& velocity) {
  m_shape.velocity = velocity;
  setModified(true);
}

void ZytFxSourceCuboid::setVelocityRange(const Vec3f& range) {
  m_shape.velocityRange = range;
  setModified(true);
}

// The axis is checked before the write, which would otherwise run past the array. The distribution
// is stored unchecked: a value other than FX_UNIFORM or FX_GAUSSIAN makes that axis constant at
// its mean.
ZyResult ZytFxSourceCuboid::setLocationDistribution(u32 axis, u32 distribution) {
  if (axis > 2) return Utils::raiseError(ZY_E_INVALIDARG);
  m_shape.locationDistribution[axis] = distribution;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytFxSourceCuboid::setVelocityDistribution(u32 axis, u32 distribution) {
  if (axis > 2) return Utils::raiseError(ZY_E_INVALIDARG);
  m_shape.velocityDistribution[axis] = distribution;
  setModified(true);
  return ZY_OK;
}

// Touches just the given bit, so the two switches can be set in either order.
void ZytFxSourceCuboid::setFlag(u32 bit, bool on) {
  m_shape.flags = on ? (m_shape.flags | bit) : (m_shape.flags & ~bit);
  setModified(true);
}

void ZytFxSourceCuboid::setWorldVelocity(bool on) { setFlag(FxCuboidShape::WORLD_VELOCITY, on); }
void ZytFxSourceCuboid::setAddEmitterVelocity(bool on) { setFlag(FxCuboidShape::ADD_EMITTER_VELOCITY, on); }

// ---- instances -------------------------------------------------------------

ZytFxInstance::ZytFxInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& source)
    : ZytBody(parent, source), m_generationRate(0), m_overrideGenerationRate(0), m_reserved(0) {
  // Copied once: later changes of the source's rate do not reach this field, but getGenerationRate
  // still follows the source while the override flag is 0.
  StorablePtr hold;
  if (const ZytFxSource* s = loadAs<ZytFxSource>(source, hold)) m_generationRate = s->generationRate();
}

ZytFxInstance::ZytFxInstance(const OID* id)
    : ZytBody(id), m_generationRate(1.0f), m_overrideGenerationRate(0), m_reserved(0) {}

ZytFxInstance::~ZytFxInstance() {}

ZyResult ZytFxInstance::createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) {
  ZytFxInstance* i = new (std::nothrow) ZytFxInstance(parent, geomRef());
  // i may be null here, so nothing uses it before this check. On failure out is left as it was.
  if (!madeWhole(i, parent)) return ZY_E_OUTOFMEMORY;
  // The constructor took the source's rate and a cleared override flag, so this instance's values
  // must be written after it.
  i->m_generationRate = m_generationRate;
  i->m_overrideGenerationRate = m_overrideGenerationRate;
  i->setAllFlags(capsFlags());
  out = i->record();
  return ZY_OK;
}

// Loads the source at each call unless overriding, so a new source rate shows at the next call.
float ZytFxInstance::getGenerationRate() {
  if (m_overrideGenerationRate) return m_generationRate;
  StorablePtr hold;
  const ZytFxSource* s = loadAs<ZytFxSource>(geomRef(), hold);
  return s ? s->generationRate() : 0.0f;
}

// Has no effect on getGenerationRate until the override flag is non-zero.
void ZytFxInstance::setGenerationRate(float rate) {
  m_generationRate = rate;
  setModified(true);
}

void ZytFxInstance::setOverrideGenerationRate(u32 flag) {
  m_overrideGenerationRate = flag;
  setModified(true);
}
