/*
 * Defines the classes that say how particles look and move, and the sequences that list classes
 * with a lifetime for each. initParticle prepares a particle for a class and integrate steps its
 * motion, growth and spin. The particle's age and life must be set before initParticle, because
 * the animation cycles are worked out from them. Values derived from others, the inverse mass and
 * the frame grid, are recomputed by the setters of their sources, so those members must not be
 * written directly. Setters also mark the object modified.
 */
#include "fx/fxclass.h"

#include <math.h>

#include "kernel/store/storedarray.h"
#include "maths/scalar.h"
#include "utils/result.h"
#include "world/services.h"
#include "world/worldlog.h"

// The type strings have to agree with the members they name: "s" goes with the 16-bit frame
// numbers, "F" with floats, and the sequence's entry block takes its length from the entry count.
// Changing a member's type means changing its string as well.
ZY_DECLARE_EMBEDDED(ZytFxParameter, nullptr,
                    ZY_FIELD("F", mean),
                    ZY_FIELD("F", spread),
                    ZY_FIELD("i", distribution))

ZY_DECLARE_ABSTRACT(ZytFxClass, "LZytStorable<LZytFxClass;>;",
                    ZY_FIELD("i", m_blend),
                    ZY_FIELD("i", m_collide),
                    ZY_FIELD("F", m_restitution),
                    ZY_FIELD("F", m_mass),
                    ZY_FIELD("F", m_inverseMass),
                    ZY_FIELD("[3F", m_frameGrid),
                    ZY_FIELD("F", m_colourLoop),
                    ZY_FIELD("F", m_frameLoop),
                    ZY_FIELD("s", m_startFrame),
                    ZY_FIELD("s", m_endFrame),
                    ZY_FIELD("i", m_rows),
                    ZY_FIELD("i", m_columns),
                    ZY_FIELD("i", m_colourInterpolation),
                    ZY_FIELD("i", m_colourCountType),
                    ZY_FIELD("i", m_frameInterpolation),
                    ZY_FIELD("i", m_frameCountType),
                    ZY_FIELD("LVec4f;", m_startColour),
                    ZY_FIELD("LVec4f;", m_endColour),
                    ZY_FIELD("LVec2f;", m_windowOrigin),
                    ZY_FIELD("LVec2f;", m_windowSize),
                    ZY_FIELD("@", m_texture),
                    ZY_FIELD("F", m_resist1),
                    ZY_FIELD("F", m_resist2),
                    ZY_FIELD("F", m_springStiffness))

ZY_DECLARE_STORED(ZytFxClassParticle, "LZytFxClass;",
                  ZY_FIELD("LZytFxParameter;", m_initialRadius),
                  ZY_FIELD("LZytFxParameter;", m_deltaRadius),
                  ZY_FIELD("LZytFxParameter;", m_initialOrientation),
                  ZY_FIELD("LZytFxParameter;", m_deltaOrientation),
                  ZY_FIELD("F", m_aspectRatio))

ZY_DECLARE_EMBEDDED(ZytFxSequenceEntry, nullptr,
                    ZY_FIELD("@", cls),
                    ZY_FIELD("LZytFxParameter;", lifetime))

ZY_DECLARE_STORED(ZytFxClassSequence, "LZytStorable<LZytFxClassSequence;>;",
                  ZY_FIELD("i", m_entryCount),
                  ZY_FIELD("*(entryCount)LZytFxSequenceEntry;", m_entries),
                  ZY_TRANSIENT("i", m_entryRoom))

namespace {

// False for another object, or (out of memory raised) a list cut short.
bool fxDependencies(ZytStorableBase* object, Utils::Vector<ZytOIDRef<>>& out) {
  // Lists what an object refers to directly: a sequence gives its entries' classes, a class gives
  // its texture. Null references are left out, and a sequence's classes are not followed on to
  // their textures.
  if (!object) return false;
  bool whole = true;
  if (object->typeId() == ZytFxClassSequence::TYPE_ID) {
    const ZytFxClassSequence* s = static_cast<ZytFxClassSequence*>(object);
    for (u32 i = 0; i < s->entryCount() && whole; ++i)
      if (!s->entryAt(i).cls.isNull()) whole = out.append(s->entryAt(i).cls) >= 0;
  } else if (object->typeId() % ZytFxClass::TYPE_ID == 0) {
    // The cast rests on the numbering of types: an id divisible by ZytFxClass's id must belong to
    // a class derived from it.
    const ZytFxClass* c = static_cast<ZytFxClass*>(object);
    if (!c->texture().isNull()) whole = out.append(c->texture()) >= 0;
  } else {
    return false;
  }
  if (!whole) Utils::raiseError(ZY_E_OUTOFMEMORY);
  return whole;
}

// Runs during static initialisation, so World::services() has to be usable before main.
struct InstallDependencies {
  InstallDependencies() { World::services().fxDependencies = &fxDependencies; }
} s_installDependencies;

// Compares exactly, without a tolerance; a NaN component always counts as a difference.
bool differs(const Vec4f& a, const Vec4f& b) { return a.x != b.x || a.y != b.y || a.z != b.z || a.w != b.w; }

// trunc(T / loop) in 1/512 s, T the particle's whole life in its class or
// 128 by the count type.
u16 cycleOf(const FxParticle& p, u32 countType, float loop) {
  // With count type 0, age 0, life 1024 and loop 4 the cycle is 256, half a second. With any other
  // count type the life plays no part: loop 3 gives 128 / 3, cut to 42.
  const float total = countType == 0 ? (float)((u32)p.age + p.life) : 128.0f;
  return saturatingCast<u16>(total / loop);
}

}  // namespace

// ---------------------------------------------------------------- classes

void ZytFxClass::initParameters() {
  m_blend = 0;
  m_collide = 0;
  m_restitution = 0.39999998f;  // the bits 0x3ECCCCCC, just below 0.4
  m_mass = 1.0f;
  m_inverseMass = 1.0f;
  m_colourLoop = 1.0f;
  m_frameLoop = 1.0f;
  // Equal frames here and equal colours below mean that initParticle sets no cycles for a class
  // left at its defaults.
  m_startFrame = 0;
  m_endFrame = 0;
  m_rows = 1;
  m_columns = 1;
  m_colourInterpolation = 0;
  m_colourCountType = 0;
  m_frameInterpolation = 0;
  m_frameCountType = 0;
  m_startColour = Vec4f{1, 1, 1, 1};
  m_endColour = Vec4f{1, 1, 1, 1};
  m_windowOrigin = Vec2f{0, 0};
  m_windowSize = Vec2f{1, 1};
  m_texture.release();
  m_resist1 = 0;
  m_resist2 = 0;
  m_springStiffness = 0;
  m_frameGrid[0] = m_frameGrid[1] = m_frameGrid[2] = 0;
  // Has to follow the rows, columns and window size, which it reads. With the defaults all three
  // grid values become 1.
  updateFrameGrid();
}

// Four columns, two rows and a window of 0.5 x 1 give 0.25, 0.125 and 0.5: the first value ignores
// the window. A count of 0 is divided as 1, though the member keeps the 0.
void ZytFxClass::updateFrameGrid() {
  const float columns = (float)(m_columns ? m_columns : 1u);
  const float rows = (float)(m_rows ? m_rows : 1u);
  m_frameGrid[0] = 1.0f / columns;
  m_frameGrid[1] = m_windowSize.x / columns;
  m_frameGrid[2] = m_windowSize.y / rows;
  setModified(true);
}

// Only for members from which nothing else is computed; mass, window, rows and columns need the
// longer setters below.
#define ZY_FX_SETTER(NAME, TYPE, MEMBER) \
  void ZytFxClass::NAME(TYPE value) {    \
    MEMBER = value;                      \
    setModified(true);                   \
  }

ZY_FX_SETTER(setStartColour, const Vec4f&, m_startColour)
ZY_FX_SETTER(setEndColour, const Vec4f&, m_endColour)
ZY_FX_SETTER(setColourInterpolation, u32, m_colourInterpolation)
ZY_FX_SETTER(setColourCountType, u32, m_colourCountType)
ZY_FX_SETTER(setColourLoop, float, m_colourLoop)
ZY_FX_SETTER(setStartFrame, u16, m_startFrame)
ZY_FX_SETTER(setEndFrame, u16, m_endFrame)
ZY_FX_SETTER(setFrameInterpolation, u32, m_frameInterpolation)
ZY_FX_SETTER(setFrameCountType, u32, m_frameCountType)
ZY_FX_SETTER(setFrameLoop, float, m_frameLoop)
ZY_FX_SETTER(setRestitution, float, m_restitution)
ZY_FX_SETTER(setCollide, u32, m_collide)
ZY_FX_SETTER(setBlend, u32, m_blend)
ZY_FX_SETTER(setResist1, float, m_resist1)
ZY_FX_SETTER(setResist2, float, m_resist2)
ZY_FX_SETTER(setSpringStiffness, float, m_springStiffness)

void ZytFxClass::setTexture(const ZytOIDRefBase& texture) {
  m_texture.assign(texture);
  setModified(true);
}

// The mass must not be 0, since integrate multiplies by the inverse: a mass of 2 stores 0.5, a
// mass of 0 stores infinity.
void ZytFxClass::setMass(float mass) {
  m_mass = mass;
  m_inverseMass = 1.0f / mass;
  setModified(true);
}

void ZytFxClass::setWindowOrigin(const Vec2f& origin) {
  m_windowOrigin = origin;
  // The grid does not depend on the origin; this call serves to mark the object modified.
  updateFrameGrid();
}

void ZytFxClass::setWindowSize(const Vec2f& size) {
  m_windowSize = size;
  updateFrameGrid();
}

void ZytFxClass::setRows(u32 rows) {
  m_rows = rows;
  updateFrameGrid();
}

void ZytFxClass::setColumns(u32 columns) {
  m_columns = columns;
  updateFrameGrid();
}

// A cycle is written only where there is something to animate. With equal colours or equal frames
// the matching fields keep what the caller left in them.
bool ZytFxClass::initParticle(FxParticle& p, const FxParticle*) {
  if (differs(m_startColour, m_endColour)) p.colourCycle = cycleOf(p, m_colourCountType, m_colourLoop);
  if (m_startFrame == m_endFrame) return true;
  // The random frame is picked once, here, and the frame cycle is still set after it.
  if (m_frameInterpolation == 2) p.randomFrame = fxRandomInRange(m_startFrame, m_endFrame);
  p.frameCycle = cycleOf(p, m_frameCountType, m_frameLoop);
  return true;
}

void ZytFxClassParticle::initParticleParameters() {
  // The one parameter that cannot rest at 0, because initParticle refuses a particle whose radius
  // is not above 0.
  m_initialRadius = ZytFxParameter{1.0f, 0.0f, FX_UNIFORM};
  m_deltaRadius = ZytFxParameter{0, 0, FX_UNIFORM};
  m_initialOrientation = ZytFxParameter{0, 0, FX_UNIFORM};
  m_deltaOrientation = ZytFxParameter{0, 0, FX_UNIFORM};
  m_aspectRatio = 1.0f;
}

void ZytFxClassParticle::setInitialRadius(const ZytFxParameter& p) {
  m_initialRadius = p;
  setModified(true);
}
void ZytFxClassParticle::setDeltaRadius(const ZytFxParameter& p) {
  m_deltaRadius = p;
  setModified(true);
}
void ZytFxClassParticle::setInitialOrientation(const ZytFxParameter& p) {
  m_initialOrientation = p;
  setModified(true);
}
void ZytFxClassParticle::setDeltaOrientation(const ZytFxParameter& p) {
  m_deltaOrientation = p;
  setModified(true);
}
void ZytFxClassParticle::setAspectRatio(float ratio) {
  m_aspectRatio = ratio;
  setModified(true);
}

bool ZytFxClassParticle::initParticle(FxParticle& p, const FxParticle* parent) {
  ZytFxClass::initParticle(p, parent);
  // A particle with a parent carries on with the parent's size and angle, so the initial
  // parameters are not sampled and the radius is not tested. Its rates of change still come from
  // this class.
  if (parent) {
    p.radius = parent->radius;
    p.deltaRadius = fxSample(m_deltaRadius);
    p.orientation = parent->orientation;
  } else {
    // On the false return below, the remaining fields have not been set, so the caller has to drop
    // the particle.
    p.radius = fxSample(m_initialRadius);
    // Not a number is no radius either.
    if (!(p.radius > 0.0f)) return false;
    p.deltaRadius = fxSample(m_deltaRadius);
    p.orientation = fxSample(m_initialOrientation);
  }
  p.deltaOrientation = fxSample(m_deltaOrientation);
  return true;
}

// Takes the acceleration as constant over the step. Each field of in is last read before the same
// field of out is written, so both may be one particle. Fields other than position, velocity,
// radius, orientation and the two deltas are not copied.
bool ZytFxClassParticle::integrate(const FxParticle& in, FxParticle& out, const Vec3f& f, float dt) {
  const Vec3f& v = in.velocity;
  const float speed = sqrtf(v.x * v.x + v.y * v.y + v.z * v.z);
  const float r = in.radius;
  // Drag grows with radius and speed. Radius 2, resistances 0.5 and 0.25 and speed 3 give k = 2 *
  // (0.5 + 1.5) = 4. With no force and inverse mass 0.5 the acceleration is -6 along the motion,
  // so a step of 0.1 moves the particle 0.27 and slows it to 2.4.
  const float k = r * (m_resist1 + r * m_resist2 * speed);
  const Vec3f a = {(f.x - k * v.x) * m_inverseMass, (f.y - k * v.y) * m_inverseMass, (f.z - k * v.z) * m_inverseMass};
  const float half = dt * dt * 0.5f;
  out.position = Vec3f{in.position.x + v.x * dt + a.x * half, in.position.y + v.y * dt + a.y * half,
                       in.position.z + v.z * dt + a.z * half};
  out.velocity = Vec3f{v.x + a.x * dt, v.y + a.y * dt, v.z + a.z * dt};
  out.radius = r + in.deltaRadius * dt;
  out.orientation = in.orientation + in.deltaOrientation * dt;
  out.deltaRadius = in.deltaRadius;
  out.deltaOrientation = in.deltaOrientation;
  // False once the radius has shrunk below 0, with out already filled in. A radius of exactly 0 or
  // NaN passes here, unlike in initParticle.
  return !(out.radius < 0.0f);
}

// ---------------------------------------------------------------- sequences

bool ZytFxSequenceEntry::equals(const ZytFxSequenceEntry& o) const {
  return cls == o.cls && lifetime.mean == o.lifetime.mean && lifetime.spread == o.lifetime.spread &&
         lifetime.distribution == o.lifetime.distribution;
}

void ZytFxClassSequence::initFields() {
  m_entryCount = 0;
  m_entries = nullptr;
  m_entryRoom = 0;
}

// The block is freed with delete[], so whatever fills m_entries must allocate it with new[].
ZytFxClassSequence::~ZytFxClassSequence() { delete[] m_entries; }

int ZytFxClassSequence::onLoaded() {
  // A stored count without its block counts nothing.
  if (!m_entries) m_entryCount = 0;
  return ZytKnowable<ZytFxClassSequence>::onLoaded();
}

// Replaces an existing entry only; an index at or past the count is logged and ignored.
// insertEntry is the way to grow the list.
void ZytFxClassSequence::setEntry(u32 index, const ZytFxSequenceEntry& entry) {
  if (index >= m_entryCount) {
    ZY_WORLD_ERROR("fxclass", "Vector bounds error");
    return;
  }
  m_entries[index] = entry;
  setModified(true);
}

bool ZytFxClassSequence::insertEntry(const ZytFxSequenceEntry& entry) {
  if (!storedArray(m_entries, m_entryCount, m_entryRoom).append(entry)) return false;
  setModified(true);
  return true;
}

// The room is raised to at least the count, as the block holds that many entries even where
// m_entryRoom is still the 0 from initFields.
void ZytFxClassSequence::clear() {
  // The block stays for the next entries.
  const u32 room = m_entryRoom > m_entryCount ? m_entryRoom : m_entryCount;
  // Resets the entries while the count still covers them, so that the kept block holds no old
  // class references.
  for (u32 i = 0; i < m_entryCount; ++i) m_entries[i] = ZytFxSequenceEntry();
  m_entryCount = 0;
  m_entryRoom = room;
  setModified(true);
}

// Adds mean plus spread over the entries, whatever their distribution: 1 with spread 0.5 and 2
// with spread 0 give 3.5. An empty sequence and a negative or NaN total give 0.
float ZytFxClassSequence::longestLife() const {
  float total = 0;
  for (u32 i = 0; i < m_entryCount; ++i) total += m_entries[i].lifetime.mean + m_entries[i].lifetime.spread;
  return total > 0.0f ? total : 0.0f;
}
