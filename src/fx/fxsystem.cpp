/*
 * Runs one particle system: advance loads the class sequence, turns the clock into a step, emits
 * the whole particles that have fallen due and then simulates. New records go behind the old ones,
 * and simulate tells them apart by the count taken before emission. It moves, passes on or drops
 * each particle, closes the gaps in place and writes one vertex per survivor for the model. m_step
 * and the resolved classes are valid only within one advance, and after emit or a full simulate
 * the size of the record array matches m_count.
 */
#include "fx/fxsystem.h"

#include <math.h>
#include <string.h>

#include <new>

#include "maths/scalar.h"
#include "utils/vector.h"

// Location is sampled around the emitter's origin and transformed as a point, while velocity is
// only turned, so the emitter's place does not leak into it. The emitter's velocity is added after
// the turn because it is already in world axes.
void fxEmitCuboid(const FxCuboidShape& shape, FxParticle& p, const Matrix4& world, const Vec3f& emitterVelocity) {
  const Vec3f local = fxSampleVec3(Vec3f{0, 0, 0}, shape.locationRange, shape.locationDistribution);
  Matrix4::transformPoint(p.position, local, world);
  const Vec3f velocity = fxSampleVec3(shape.velocity, shape.velocityRange, shape.velocityDistribution);
  Matrix4::rotateVector(p.velocity, velocity, world);
  if (shape.flags & FxCuboidShape::ADD_EMITTER_VELOCITY) {
    p.velocity.x += emitterVelocity.x;
    p.velocity.y += emitterVelocity.y;
    p.velocity.z += emitterVelocity.z;
  }
}

// ---------------------------------------------------------------- records

bool FxParticleArray::reserve(u32 bytes) {
  // Never shrinks. Growth moves the block, so pointers taken from particles() before it are stale;
  // on failure the old block and its contents stay.
  if (bytes <= m_capacity) return true;
  u8* grown = new (std::nothrow) u8[bytes];
  if (!grown) return false;
  // Copies only the used bytes: records written beyond them are lost if the block grows before
  // setSize counts them.
  if (m_used) memcpy(grown, m_data, m_used);
  delete[] m_data;
  m_data = grown;
  m_capacity = bytes;
  return true;
}

bool FxParticleArray::setSize(u32 bytes) {
  if (!reserve(bytes)) return false;
  m_used = bytes;
  return true;
}

// ---------------------------------------------------------------- system

namespace {

// Age stops at 65535, about 128 s, instead of wrapping back to a young particle.
u16 addSaturated(u16 a, u32 b) { return (u16)(a + b > 0xFFFFu ? 0xFFFFu : a + b); }

float fraction(float x) {
  float whole;
  return splitFloat(x, &whole);
}

// A colour channel as a byte: value x 256, truncated, at most 255.
u32 channel(float value) {
  const u32 c = saturatingCast<u32>(value * 256.0f);
  return c > 255 ? 255 : c;
}

}  // namespace

// Resolved classes, held for the step (null: the class cannot be had;
// without room for the list, none can).
struct CacheFxInstanceState::Classes {
  // Plain pointers to the objects that holds keeps loaded. Both lists follow the order of the
  // sequence, so a particle's classIndex is an index into them.
  Utils::Vector<ZytFxClass*> classes;
  Utils::Vector<StorablePtr> holds;

  explicit Classes(const ZytFxClassSequence* sequence) {
    const u32 count = sequence ? sequence->entryCount() : 0;
    // With an empty list advance emits nothing, and simulate drops the living particles at the
    // next step that moves.
    if (!classes.resize(count) || !holds.resize(count)) {
      classes.clear();
      return;
    }
    for (u32 i = 0; i < count; ++i) {
      classes[i] = nullptr;
      const ZytOIDRef<>& ref = sequence->entryAt(i).cls;
      // Type ids of derived classes are multiples of the base's: 43165 is 97 x 445. An entry that
      // fails keeps its null, so the later indexes do not shift.
      if (!ref.isNull() && ZY_SUCCEEDED(ref.deref(holds[i])) && holds[i].get() &&
          holds[i]->typeId() % ZytFxClass::TYPE_ID == 0)
        classes[i] = static_cast<ZytFxClass*>(holds[i].get());
    }
  }
  u32 count() const { return classes.count(); }
  ZytFxClass* at(u32 i) const { return i < classes.count() ? classes[i] : nullptr; }
};

CacheFxInstanceState::CacheFxInstanceState(Draw::Renderer* renderer, const ZytOIDRefBase& source)
    : m_model(nullptr),
      m_accumulator(0),
      m_lastTime(0),
      m_count(0),
      m_step(nullptr),
      m_source(source),
      m_vertices(nullptr),
      m_vertexCount(0),
      m_vertexRoom(0) {
  // Without a renderer there is no model, and the simulation runs without drawing.
  if (renderer) m_model = Utils::retainObject(renderer->createDynamicModelOfKind(Draw::PRIM_PARTICLES, FX_VERTEX_FORMAT));
}

CacheFxInstanceState::~CacheFxInstanceState() {
  delete[] m_vertices;
  if (m_model) Utils::releaseObject(m_model);
}

bool CacheFxInstanceState::reserveVertices(u32 n) {
  if (n <= m_vertexRoom) return true;
  // Every vertex is written again after this.
  FxVertex* grown = new (std::nothrow) FxVertex[n];
  if (!grown) return false;
  delete[] m_vertices;
  // The old vertices are not copied, so redraw must not hand out the new, unwritten ones.
  m_vertexCount = 0;
  m_vertices = grown;
  m_vertexRoom = n;
  return true;
}

void CacheFxInstanceState::advance(const ZytOIDRefBase& sequence, const FxEmitter& emitter, float rate,
                                   Utils::TimeValue now) {
  m_sequence.release();
  m_step = nullptr;
  if (!sequence.isNull() && ZY_SUCCEEDED(sequence.deref(m_sequence)) && m_sequence.get() &&
      m_sequence->typeId() == ZytFxClassSequence::TYPE_ID)
    m_step = static_cast<ZytFxClassSequence*>(m_sequence.get());

  // The clock counts 65536 to the second: a difference of 32768 is 0.5 s.
  const float elapsed = (float)(now.value - m_lastTime.value) / 65536.0f;
  m_lastTime = now;
  const float longest = m_step ? m_step->longestLife() : 0.0f;
  // No particle outlives the longest life, so a longer pause is cut to that. The first call
  // measures from time 0 and may therefore take a step as long as a whole life. Without a sequence
  // the step is 0.
  float dt = longest < elapsed ? longest : elapsed;
  if (!(dt > 0.0f)) dt = 0;

  Classes classes(m_step);
  const u32 oldCount = m_count;
  // Fractions carry over between calls: 30 a second over 0.05 s makes 1.5, so one particle is
  // emitted and 0.5 stays owed.
  m_accumulator += rate * dt;
  // Negative or meaningless rates emit nothing and leave nothing owed.
  if (!(m_accumulator >= 0.0f)) m_accumulator = 0;
  if (m_accumulator >= 1.0f) {
    u32 n = saturatingCast<u32>(m_accumulator);
    m_accumulator -= (float)n;
    // No more than the system keeps alive; what is over is dropped.
    if (n > MAX_PARTICLES - m_count) {
      n = MAX_PARTICLES - m_count;
      // n saturates for huge counts, so more than a fraction could remain; it is cut off lest the
      // dropped particles be emitted later.
      m_accumulator = fraction(m_accumulator);
    }
    if (n && classes.count()) emit(n, emitter, classes);
  }
  simulate(oldCount, emitter, dt, classes);
  m_sequence.release();
  m_step = nullptr;
}

void CacheFxInstanceState::emit(u32 n, const FxEmitter& emitter, Classes& classes) {
  const u32 kept = m_count * (u32)sizeof(FxParticle);
  if (!m_particles.reserve(kept + n * (u32)sizeof(FxParticle))) return;
  // Must come after reserve, which may move the records.
  FxParticle* records = m_particles.particles();
  const ZytFxParameter& lifetime = m_step->entryAt(0).lifetime;
  ZytFxClass* first = classes.at(0);
  for (u32 i = 0; i < n; ++i) {
    // m_count rises only when the particle is accepted, so a rejected one leaves its slot to the
    // next. The caller has made sure that the sequence has an entry 0.
    FxParticle& p = records[m_count];
    memset(&p, 0, sizeof p);
    p.life = fxSampleQuantised(lifetime);
    if (p.life == 0 || !first) continue;
    fxEmitCuboid(*emitter.shape, p, emitter.world, emitter.velocity);
    if (first->initParticle(p, nullptr)) ++m_count;
  }
  m_particles.setSize(m_count * (u32)sizeof(FxParticle));
}

// The remaining classes are not searched: a next class that is missing or gives a life of 0 ends
// the particle. On false, out may be partly written and must be discarded. Position and velocity
// carry over, while age restarts and life is drawn anew.
bool CacheFxInstanceState::passOn(const FxParticle& in, FxParticle& out, Classes& classes) {
  const u32 next = (u32)in.classIndex + 1;
  if (next >= classes.count()) return false;
  ZytFxClass* cls = classes.at(next);
  // A copy, so initParticle sees the former state even if in and out are the same record.
  const FxParticle parent = in;
  out = parent;
  out.life = fxSampleQuantised(m_step->entryAt(next).lifetime);
  if (out.life == 0 || !cls) return false;
  out.age = 0;
  out.classIndex = (u16)next;
  cls->initParticle(out, &parent);
  return true;
}

void CacheFxInstanceState::simulate(u32 oldCount, const FxEmitter& emitter, float dt, Classes& classes) {
  if (!m_step) {
    redraw();
    return;
  }
  // In the particles' unit of 1/512 s: a step of 0.05 s is 25.
  const u16 dq = saturatingCast<u16>(dt * 512.0f);
  // A clock that does not move freezes the effect: the same particles are
  // given to the model again, unmoved.
  if (dq == 0) {
    redraw();
    return;
  }
  if (m_model) m_model->clear();
  m_vertexCount = 0;
  if (m_count == 0) return;
  if (!reserveVertices(m_count)) {
    m_count = 0;
    m_particles.setSize(0);
    return;
  }
  // The translation row of the matrix: the emitter's position, towards which the springs pull.
  const Vec3f e = {emitter.world.m[3][0], emitter.world.m[3][1], emitter.world.m[3][2]};
  const Vec3f& g = emitter.gravity;
  FxParticle* records = m_particles.particles();
  u32 kept = 0;
  for (u32 i = 0; i < m_count; ++i) {
    // Copied because out may be the same record. kept never passes i, so closing the gaps does not
    // overwrite a record still to be read.
    const FxParticle in = records[i];
    FxParticle& out = records[kept];
    ZytFxClass* cls = classes.at(in.classIndex);
    u32 s = dq;
    float h = dt;
    // Particles born in this step get a random part of it, between 0 and dt, as if emitted at
    // different moments. With the full step they would all move on in one clump.
    if (i >= oldCount) {
      h = fxSample(dt * 0.5f, dt * 0.5f, FX_UNIFORM);
      s = saturatingCast<u16>(h * 512.0f);
    }
    bool alive = false;
    // Strictly less, so a surviving particle keeps a life of at least 1. One whose life ends
    // exactly with this step goes to passOn, as does one for which integrate reports a negative
    // radius.
    if (cls && s < in.life) {
      // integrate takes a force, so gravity is multiplied by the mass; the spring term grows with
      // the distance from the emitter.
      const Vec3f f = {cls->m_mass * g.x + cls->m_springStiffness * (e.x - in.position.x),
                       cls->m_mass * g.y + cls->m_springStiffness * (e.y - in.position.y),
                       cls->m_mass * g.z + cls->m_springStiffness * (e.z - in.position.z)};
      FxParticle moved = in;
      if (cls->integrate(in, moved, f, h)) {
        moved.life = (u16)(in.life - s);
        moved.age = addSaturated(in.age, s);
        // The countdown stops at 0 rather than wrapping, and 0 makes writeVertex pick the next
        // random frame.
        if (cls->m_frameInterpolation == 2) moved.frameCycle = in.frameCycle < dq || in.frameCycle < s ? 0 : (u16)(in.frameCycle - s);
        out = moved;
        alive = true;
      }
    }
    if (!alive) {
      FxParticle passed;
      if (!passOn(in, passed, classes)) continue;
      out = passed;
      // The vertex must be drawn with the new class. It is not null, since passOn refuses a
      // missing one.
      cls = classes.at(out.classIndex);
    }
    writeVertex(out, cls, m_vertices[kept]);
    if (m_model) m_model->addVertices(&m_vertices[kept], 1);
    ++kept;
  }
  m_count = kept;
  m_vertexCount = kept;
  m_particles.setSize(kept * (u32)sizeof(FxParticle));
}

// Uses the vertices of the last simulated step, so a frozen effect or one without a sequence stays
// visible.
void CacheFxInstanceState::redraw() {
  if (!m_model) return;
  m_model->clear();
  for (u32 i = 0; i < m_vertexCount; ++i) m_model->addVertices(&m_vertices[i], 1);
}

// In random-frame mode this also changes p, so it must be given the stored record, not a copy.
void CacheFxInstanceState::writeVertex(FxParticle& p, ZytFxClass* c, FxVertex& v) {
  v.position = p.position;
  v.radius = p.radius;
  v.orientation = p.orientation;

  const u32 start = c->m_startFrame, end = c->m_endFrame;
  u32 frame = start;
  if (start != end) {
    if (c->m_frameInterpolation == 2) {
      if (p.frameCycle != 0) {
        frame = p.randomFrame;
      } else {
        p.randomFrame = fxRandomInRange(start, end);
        frame = p.randomFrame;
        // Age plus life is the whole time in this class, in 1/512 s. With 1024 and a frame loop of
        // 4 a frame is held for 256, half a second.
        const float span = c->m_frameCountType == 0 ? (float)((u32)p.age + p.life) : 100.0f;
        p.frameCycle = saturatingCast<u16>(span / c->m_frameLoop);
      }
    } else if (c->m_frameInterpolation <= 1 && p.frameCycle != 0) {
      const s32 count = end >= start ? (s32)(end - start + 1) : (s32)end - (s32)start - 1;
      float f = fraction((float)p.age / (float)p.frameCycle);
      if (c->m_frameInterpolation == 1 && f > 0.5f) f = 1.0f - f;
      // Eight fraction bits are shifted away. For frames 2 to 5 the count is 4, and halfway
      // through the cycle 0.5 x 4 x 256 = 512 gives step 2, frame 4.
      const s32 step = saturatingCast<s32>(f * (float)count * 256.0f) >> 8;
      frame = (u32)((s32)start + step);
    }
  }
  // A column count of 0 is taken as 1, as in the frame grid, and so cannot divide by zero. Frame 5
  // of 4 columns is column 1, row 1.
  const u32 columns = c->m_columns ? c->m_columns : 1;
  const u32 column = frame % columns, row = frame / columns;
  v.uMin = (float)column * c->m_frameGrid[1] + c->m_windowOrigin.x;
  // Stops just short of the neighbouring cell.
  v.uMax = v.uMin + c->m_frameGrid[1] - 0.001f;
  v.vMin = (float)row * c->m_frameGrid[2] + c->m_windowOrigin.y;
  v.vMax = v.vMin + c->m_frameGrid[2] - 0.001f;

  Vec4f colour = c->m_startColour;
  const Vec4f& a = c->m_startColour;
  const Vec4f& b = c->m_endColour;
  // Equal colours or a cycle of 0 keep the start colour. Otherwise an age of 128 in a cycle of 512
  // lies a quarter of the way to the end colour.
  if ((a.x != b.x || a.y != b.y || a.z != b.z || a.w != b.w) && p.colourCycle != 0) {
    float t = fraction((float)p.age / (float)p.colourCycle);
    if (c->m_colourInterpolation == 1 && t > 0.5f) t = 1.0f - t;
    colour = Vec4f{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t};
  }
  // w goes into the top byte, then x, y and z: (1, 0.5, 0, 1) packs to 0xFFFF8000.
  v.colour = channel(colour.w) << 24 | channel(colour.x) << 16 | channel(colour.y) << 8 | channel(colour.z);
}
