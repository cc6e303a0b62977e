// One particle system: the particles of one instance of a source, advanced
// each time the instance is drawn by the time since its last draw, and the
// particle model the renderer draws them from (one camera-facing sprite
// per vertex).
#pragma once

#include "draw/draw.h"
#include "fx/fxclass.h"
#include "kernel/store/oidref.h"
#include "maths/matrix.h"
#include "maths/vec.h"
#include "utils/int64.h"
#include "utils/types.h"

// The vertex of a particle model (format 0x909).
struct FxVertex {
  Vec3f position;
  float radius;
  float orientation;
  u32 colour;  // 0xAARRGGBB
  float uMin, vMin, uMax, vMax;
};
static_assert(sizeof(FxVertex) == 40, "position, radius, orientation, colour, texture rectangle");

enum : u32 { FX_VERTEX_FORMAT = 0x909 };

// Where a cuboid source emits: a box of half extents around its origin
// and a randomised velocity, both in the source's axes (each axis one
// random parameter split across the triples).
struct FxCuboidShape {
  Vec3f locationRange;
  u32 locationDistribution[3];
  Vec3f velocity;
  Vec3f velocityRange;
  u32 velocityDistribution[3];
  u32 flags;  // bit 0 world velocity, bit 1 add the emitter's velocity

  enum : u32 { WORLD_VELOCITY = 0x1, ADD_EMITTER_VELOCITY = 0x2 };
};

// Position and velocity of a new particle: a point of the box through the
// emitter's world matrix, a velocity rotated by it (and the emitter's own
// velocity when the flag says so).
void fxEmitCuboid(const FxCuboidShape& shape, FxParticle& particle, const Matrix4& world,
                  const Vec3f& emitterVelocity);

// What one advance needs of the instance and its source.
struct FxEmitter {
  Matrix4 world;          // the instance's parent mover
  Vec3f velocity;         // the mover's, relative to the world
  Vec3f gravity;          // the source's
  const FxCuboidShape* shape;
};

// A growable buffer of particle records.
class FxParticleArray {
public:
  FxParticleArray() : m_used(0), m_capacity(0), m_data(nullptr) {}
  ~FxParticleArray() { delete[] m_data; }

  // Room for bytes; exactly that much is allocated when it grows. False
  // (nothing changed) without memory.
  bool reserve(u32 bytes);
  bool setSize(u32 bytes);
  u32 size() const { return m_used; }
  FxParticle* particles() const { return reinterpret_cast<FxParticle*>(m_data); }

private:
  FxParticleArray(const FxParticleArray&) = delete;
  FxParticleArray& operator=(const FxParticleArray&) = delete;

  u32 m_used;
  u32 m_capacity;
  u8* m_data;
};

class CacheFxInstanceState {
public:
  // Particles one system keeps alive at most, whatever the rates; an
  // advance emits no more than the room left.
  enum : u32 { MAX_PARTICLES = 16384 };

  // The model is made on the renderer (null: the vertices are only kept).
  CacheFxInstanceState(Draw::Renderer* renderer, const ZytOIDRefBase& source);
  ~CacheFxInstanceState();

  // One draw's step: the sequence re-resolved, the time since the last
  // advance (at most the longest life through the sequence), emission at
  // the rate, then the simulation.
  void advance(const ZytOIDRefBase& sequence, const FxEmitter& emitter, float rate, Utils::TimeValue now);

  u32 count() const { return m_count; }
  const FxParticle* particles() const { return m_particles.particles(); }
  // The vertices given to the model by the last advance that moved the
  // particles, one per particle then.
  const FxVertex* vertices() const { return m_vertices; }
  u32 vertexCount() const { return m_vertexCount; }
  Draw::DynamicModel* model() const { return m_model; }
  const ZytOIDRef<>& source() const { return m_source; }
  float accumulator() const { return m_accumulator; }

private:
  CacheFxInstanceState(const CacheFxInstanceState&) = delete;
  CacheFxInstanceState& operator=(const CacheFxInstanceState&) = delete;

  // The classes of the sequence's entries, loaded for one advance.
  struct Classes;

  void emit(u32 n, const FxEmitter& emitter, Classes& classes);
  void simulate(u32 oldCount, const FxEmitter& emitter, float dt, Classes& classes);
  // Ends a particle's life in its class: into the next class (true) or
  // gone.
  bool passOn(const FxParticle& in, FxParticle& out, Classes& classes);
  void writeVertex(FxParticle& p, ZytFxClass* cls, FxVertex& v);
  // The vertices of the kept particles into the cleared model again.
  void redraw();
  bool reserveVertices(u32 n);

  Draw::DynamicModel* m_model;  // counted
  float m_accumulator;
  Utils::TimeValue m_lastTime;
  u32 m_count;
  StorablePtr m_sequence;
  ZytFxClassSequence* m_step;
  ZytOIDRef<> m_source;
  FxParticleArray m_particles;
  FxVertex* m_vertices;
  u32 m_vertexCount;
  u32 m_vertexRoom;
};
