// Particles: classes (how a particle looks and moves), class sequences
// (the classes a source emits, each with a lifetime), sources (the shared
// geometry that emits, the box-shaped one the only kind made here) and
// effect instances that place a source under a group.
#pragma once

#include "api/apigeom.h"
#include "api/apiinst.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "maths/vec.h"

namespace Zy {

class Database;
class Group;
class Texture;

// A random parameter: mean + r x range, r uniform in [-1, 1) for
// distribution 0, Gaussian for 1, none for any other code.
struct FxRandomValue {
  float mean;
  float range;
  s32 distribution;
};

struct FxInitialAndDelta {
  FxRandomValue initial;
  FxRandomValue delta;
};

// The codes the calls answer (raised unless marked "not raised"; "the
// handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE another
// class; a refused argument likewise, ZY_E_NULL_HANDLE also for a null one
// where it is required):
// | call                          | codes                                             |
// | find, cast, the name          | none (a null handle)                              |
// | constructors                  |                                                   |
// | create (FxClassParticle,      | ZY_E_NAME_EXISTS the name is empty or taken;      |
// | FxClassSequence)              | ZY_E_CREATE_FAILED the object cannot be made or   |
// |                               | stored                                            |
// | FxClassSequence::create(entry)| a refused or null entry class; ZY_E_NAME_EXISTS;  |
// |                               | ZY_E_CREATE_FAILED                                |
// | FxSourceCuboid::create        | a refused sequence (null: none);                  |
// |                               | ZY_E_NAME_EXISTS; ZY_E_CREATE_FAILED              |
// | FxInstance::create            | a refused source (null: none), then a refused or  |
// |                               | null group; ZY_E_NAME_EXISTS; ZY_E_CREATE_FAILED  |
// | every getter                  | the handle's (zero values, null handles, an entry |
// |                               | with a null class)                                |
// | setStartColor, setEndColor    | ZY_E_INVALIDARG a component outside 0 to 1        |
// |                               | (checked first); the handle's                     |
// | setColorLoop, setFrameLoop,   | ZY_E_INVALIDARG not above 0 (checked first); the  |
// | setMass                       | handle's                                          |
// | setRestitution                | ZY_E_INVALIDARG outside 0 to 1 (first); the       |
// |                               | handle's                                          |
// | setResist1, setResist2,       | ZY_E_INVALIDARG below 0 or NaN (first); the       |
// | setSpringStiffness            | handle's                                          |
// | setRows, setColumns           | ZY_E_INVALIDARG zero (first); the handle's        |
// | setStartFrame, setEndFrame    | ZY_E_INVALIDARG not below rows x columns (checked |
// |                               | first: an unresolved handle raises its code and   |
// |                               | answers this one)                                 |
// | setTexture                    | the handle's; a refused texture (null clears)     |
// | the other FxClass setters     | the handle's (no value is checked)                |
// | setAspectRatio                | ZY_E_INVALIDARG below 0 (first); the handle's     |
// | setRadius                     | the handle's; ZY_E_INVALIDARG an initial mean not |
// |                               | above 0, or a range below 0                       |
// | setOrientation                | the handle's; ZY_E_INVALIDARG a range below 0     |
// | setEntry                      | the handle's; a refused or null class;            |
// |                               | ZY_E_INVALIDARG an index past the end             |
// | addEntry                      | the handle's; a refused or null class;            |
// |                               | ZY_E_OUTOFMEMORY no memory                        |
// | clear, setGenerationRate,     | the handle's                                      |
// | setGravity, setVelocity,      |                                                   |
// | setWorldVelocity,             |                                                   |
// | setAddEmitterVelocity,        |                                                   |
// | setOverrideGenRate            |                                                   |
// | setFxClassSequence            | the handle's; a refused or null sequence          |
// | setLocationRange,             | ZY_E_INVALIDARG a component below 0 (first); the  |
// | setVelocityRange              | handle's                                          |
// | setLocationDist,              | the handle's; ZY_E_INVALIDARG (not raised) an     |
// | setVelocityDist               | axis past 2                                       |
class FxClass : public Object {
public:
  FxClass() {}
  // Any particle class.
  static FxClass cast(const Object& object);
  static u32 typeId() { return TYPE_FX_CLASS; }

  // Colours red, green, blue, alpha, each 0 to 1.
  Vec4f startColor() const;
  ZyResult setStartColor(const Vec4f& color) const;
  Vec4f endColor() const;
  ZyResult setEndColor(const Vec4f& color) const;
  s32 colorInterpType() const;
  ZyResult setColorInterpType(s32 type) const;
  s32 colorCountType() const;
  ZyResult setColorCountType(s32 type) const;
  float colorLoop() const;
  ZyResult setColorLoop(float loop) const;
  Texture texture() const;
  // A null texture clears it.
  ZyResult setTexture(const Texture& texture) const;
  Vec2f textureOrigin() const;
  ZyResult setTextureOrigin(const Vec2f& origin) const;
  Vec2f textureExtent() const;
  ZyResult setTextureExtent(const Vec2f& extent) const;
  // A grid that shrinks below the start or end frame pulls them in.
  u32 rows() const;
  ZyResult setRows(u32 rows) const;
  u32 columns() const;
  ZyResult setColumns(u32 columns) const;
  // Below rows x columns.
  u32 startFrame() const;
  ZyResult setStartFrame(u32 frame) const;
  u32 endFrame() const;
  ZyResult setEndFrame(u32 frame) const;
  s32 frameInterpType() const;
  ZyResult setFrameInterpType(s32 type) const;
  s32 frameCountType() const;
  ZyResult setFrameCountType(s32 type) const;
  float frameLoop() const;
  ZyResult setFrameLoop(float loop) const;
  float restitution() const;
  ZyResult setRestitution(float restitution) const;
  float mass() const;
  // Also keeps 1 / mass.
  ZyResult setMass(float mass) const;
  float resist1() const;
  ZyResult setResist1(float resist) const;
  float resist2() const;
  ZyResult setResist2(float resist) const;
  float springStiffness() const;
  ZyResult setSpringStiffness(float stiffness) const;
  s32 collide() const;
  ZyResult setCollide(s32 collide) const;
  s32 blend() const;
  ZyResult setBlend(s32 blend) const;
};

class FxClassParticle : public FxClass {
public:
  FxClassParticle() {}
  explicit FxClassParticle(const char* name);
  static FxClassParticle find(const char* name);
  static FxClassParticle cast(const Object& object);
  static u32 typeId() { return TYPE_FX_CLASS_PARTICLE; }
  static FxClassParticle create(const char* name, const Database& database);

  float aspectRatio() const;
  ZyResult setAspectRatio(float ratio) const;
  FxInitialAndDelta radius() const;
  ZyResult setRadius(const FxInitialAndDelta& radius) const;
  FxInitialAndDelta orientation() const;
  ZyResult setOrientation(const FxInitialAndDelta& orientation) const;
};

// One class of a sequence and the lifetime of its particles, in seconds.
struct FxSequenceEntry {
  FxClass fxClass;
  float lifetimeMean;
  float lifetimeRange;
  s32 lifetimeDistribution;

  FxSequenceEntry() : lifetimeMean(0), lifetimeRange(0), lifetimeDistribution(0) {}
  FxSequenceEntry(const FxClass& c, float lifetime)
      : fxClass(c), lifetimeMean(lifetime), lifetimeRange(0), lifetimeDistribution(0) {}
  FxSequenceEntry(const FxClass& c, float mean, float range, s32 distribution)
      : fxClass(c), lifetimeMean(mean), lifetimeRange(range), lifetimeDistribution(distribution) {}
  bool operator==(const FxSequenceEntry& o) const {
    return fxClass == o.fxClass && lifetimeMean == o.lifetimeMean && lifetimeRange == o.lifetimeRange &&
           lifetimeDistribution == o.lifetimeDistribution;
  }
};

class FxClassSequence : public Object {
public:
  FxClassSequence() {}
  explicit FxClassSequence(const char* name);
  static FxClassSequence find(const char* name);
  static FxClassSequence cast(const Object& object);
  static u32 typeId() { return TYPE_FX_CLASS_SEQUENCE; }
  static FxClassSequence create(const char* name, const Database& database);
  // The entry's class must resolve, else nothing is made.
  static FxClassSequence create(const char* name, const FxSequenceEntry& entry, const Database& database);

  s32 size() const;
  // Past the end: an entry with a null class.
  FxSequenceEntry entry(u32 index) const;
  ZyResult setEntry(u32 index, const FxSequenceEntry& entry) const;
  ZyResult addEntry(const FxSequenceEntry& entry) const;
  ZyResult clear() const;
};

class FxSource : public Geom {
public:
  FxSource() {}
  // Any particle source.
  static FxSource cast(const Object& object);
  static u32 typeId() { return TYPE_FX_SOURCE; }

  // Particles a second.
  float generationRate() const;
  ZyResult setGenerationRate(float rate) const;
  Vec3f gravity() const;
  ZyResult setGravity(const Vec3f& gravity) const;
  FxClassSequence fxClassSequence() const;
  // The sequence must resolve: it can be replaced, not removed.
  ZyResult setFxClassSequence(const FxClassSequence& sequence) const;
};

// A source that emits from a box around itself.
class FxSourceCuboid : public FxSource {
public:
  FxSourceCuboid() {}
  explicit FxSourceCuboid(const char* name);
  static FxSourceCuboid find(const char* name);
  static FxSourceCuboid cast(const Object& object);
  static u32 typeId() { return TYPE_FX_SOURCE_CUBOID; }
  // A null sequence makes a source without one.
  static FxSourceCuboid create(const char* name, const FxClassSequence& sequence, const Database& database);
  static FxSourceCuboid create(const char* name, const Database& database);

  Vec3f locationRange() const;
  // Every component 0 or more (within the tolerance).
  ZyResult setLocationRange(const Vec3f& range) const;
  Vec3f velocity() const;
  ZyResult setVelocity(const Vec3f& velocity) const;
  Vec3f velocityRange() const;
  ZyResult setVelocityRange(const Vec3f& range) const;
  // Axes 0 to 2; another axis answers 0, and is refused with ZY_E_INVALIDARG
  // (neither logged nor raised).
  s32 locationDist(u32 axis) const;
  ZyResult setLocationDist(u32 axis, s32 code) const;
  s32 velocityDist(u32 axis) const;
  ZyResult setVelocityDist(u32 axis, s32 code) const;
  bool worldVelocity() const;
  ZyResult setWorldVelocity(bool on) const;
  // Each new particle also takes the emitting instance's velocity.
  bool addEmitterVelocity() const;
  ZyResult setAddEmitterVelocity(bool on) const;
};

class FxInstance : public Instance {
public:
  FxInstance() {}
  explicit FxInstance(const char* name);
  static FxInstance find(const char* name);
  static FxInstance cast(const Object& object);
  static u32 typeId() { return TYPE_FX_INSTANCE; }
  // The source may be null, the group must resolve; the instance starts at
  // the source's rate, not overriding it.
  static FxInstance create(const char* name, const FxSource& source, const Group& group, const Database& database);

  FxSource fxSource() const;
  // The instance's own rate while it overrides, else its source's now.
  float generationRate() const;
  ZyResult setGenerationRate(float rate) const;
  bool overrideGenRate() const;
  ZyResult setOverrideGenRate(bool on) const;
};

}  // namespace Zy
