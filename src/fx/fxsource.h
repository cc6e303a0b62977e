// Particle sources and instances. A source is a geom that emits the
// particles of one class sequence at a rate, under a gravity; the cuboid
// source emits from a box around its origin with a randomised velocity. An
// instance is a body that places a source in the world and may override
// its rate. The particles themselves live in the source's render cache,
// one system per instance drawn.
#pragma once

#include "fx/fxsystem.h"
#include "kernel/store/classdecl.h"
#include "maths/vec.h"
#include "utils/types.h"
#include "world/body.h"
#include "world/geom.h"

class ZytFxSource : public ZytGeom {
public:
  enum : u32 { TYPE_ID = 170 };

  // Visible, rate 1 a second, no gravity, no sequence.
  ZytFxSource();
  explicit ZytFxSource(const OID* id);
  ~ZytFxSource() override;

  u32 typeId() override { return TYPE_ID; }
  static bool isSource(ZytStorableBase* object) { return object && object->typeId() % TYPE_ID == 0; }

  // The class sequence.
  void queueDependencies(World::ZytSimpleLoadObject* load) override;
  // What the texture of the first class of the sequence holds.
  bool collectReferences(Utils::Vector<ZytOIDRef<>>& out) override;
  // The source's own switch (body null): disabled as given, visible the
  // opposite.
  void setEnabled(bool disabled, ZytBody* body) override;

  float generationRate() const { return m_generationRate; }
  const Vec3f& gravity() const { return m_gravity; }
  const ZytOIDRef<>& classSequence() const { return m_classSequence; }
  void setGenerationRate(float rate);
  void setGravity(const Vec3f& gravity);
  void setClassSequence(const ZytOIDRefBase& sequence);

  // The sequence's first class, loaded into hold; null when there is none.
  ZytFxClass* firstClass(StorablePtr& hold);

protected:
  // Bounds of the particles of the sequence: the longest life through it,
  // and the largest radius a particle reaches in any of its classes.
  void sequenceReach(float& longestLife, float& largestRadius);

private:
  ZytFxSource(const ZytFxSource&) = delete;
  ZytFxSource& operator=(const ZytFxSource&) = delete;
  ZY_STORED_CLASS;

  float m_generationRate;
  Vec3f m_gravity;
  ZytOIDRef<> m_classSequence;
};

class ZytFxSourceCuboid : public ZytFxSource {
public:
  enum : u32 { TYPE_ID = 3230 };

  ZytFxSourceCuboid();
  explicit ZytFxSourceCuboid(const OID* id);
  ~ZytFxSourceCuboid() override;

  String className() override { return storedClassName<ZytFxSourceCuboid>(); }
  u32 typeId() override { return TYPE_ID; }

  // A box in the source's own axes that holds every particle position the
  // source can produce.
  void getBounds(Box3f& out) override;
  CacheGeom* createCache(World::CacheManager* manager) override;

  // Position and velocity of a new particle under the emitter's world
  // matrix and velocity.
  void emitParticle(FxParticle& particle, const Matrix4& world, const Vec3f& emitterVelocity) const;

  // Every field at its default.
  void initParameters();
  const FxCuboidShape& shape() const { return m_shape; }
  // The distribution word of an axis 0..2; 0 for any other axis.
  u32 getLocationDistribution(u32 axis) const;
  u32 getVelocityDistribution(u32 axis) const;
  void setLocationRange(const Vec3f& range);
  void setVelocity(const Vec3f& velocity);
  void setVelocityRange(const Vec3f& range);
  // ZY_E_INVALIDARG and nothing changed for an axis above 2.
  ZyResult setLocationDistribution(u32 axis, u32 distribution);
  ZyResult setVelocityDistribution(u32 axis, u32 distribution);
  void setWorldVelocity(bool on);
  void setAddEmitterVelocity(bool on);

private:
  ZytFxSourceCuboid(const ZytFxSourceCuboid&) = delete;
  ZytFxSourceCuboid& operator=(const ZytFxSourceCuboid&) = delete;
  ZY_STORED_CLASS;

  void setFlag(u32 bit, bool on);

  // Stored flat, field by field.
  FxCuboidShape m_shape;
};

class ZytFxInstance : public ZytBody {
public:
  enum : u32 { TYPE_ID = 2085 };

  // Under the parent mover with the source as its geom, at the source's
  // rate (0 without one), not overriding it.
  ZytFxInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& source);
  // The restore form: rate 1 a second.
  explicit ZytFxInstance(const OID* id);
  ~ZytFxInstance() override;

  String className() override { return storedClassName<ZytFxInstance>(); }
  u32 typeId() override { return TYPE_ID; }
  // Another instance of the source under the parent, with this one's rate,
  // override flag and body flags.
  ZyResult createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) override;

  // The instance's own rate when it overrides, else its source's (0 when
  // the source cannot be had).
  float getGenerationRate();
  float ownGenerationRate() const { return m_generationRate; }
  u32 overridesGenerationRate() const { return m_overrideGenerationRate; }
  void setGenerationRate(float rate);
  void setOverrideGenerationRate(u32 flag);

private:
  ZytFxInstance(const ZytFxInstance&) = delete;
  ZytFxInstance& operator=(const ZytFxInstance&) = delete;
  ZY_STORED_CLASS;

  float m_generationRate;
  u32 m_overrideGenerationRate;
  u32 m_reserved;
};
