// Particle classes (how a particle looks, grows, turns and reacts to
// forces) and class sequences (classes chained with a lifetime each). A
// particle passes from one class of its sequence to the next as its life in
// each runs out.
#pragma once

#include "fx/fxrandom.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "maths/vec.h"
#include "utils/types.h"

// One particle (52 bytes).
struct FxParticle {
  Vec3f position;  // world space
  Vec3f velocity;  // world space, per second
  u16 age;         // in the current class, 1/512 s
  u16 life;        // remaining, 1/512 s
  u16 colourCycle;  // 0: constant colour
  u16 frameCycle;   // random-frame mode: countdown to the next frame
  u16 classIndex;
  u16 randomFrame;
  float radius;
  float deltaRadius;  // per second
  float orientation;
  float deltaOrientation;  // per second
};
static_assert(sizeof(FxParticle) == 52, "a particle record is 52 bytes");

class ZytFxClass : public ZytKnowable<ZytFxClass> {
public:
  enum : u32 { TYPE_ID = 445 };

  ZytFxClass() { initParameters(); }
  explicit ZytFxClass(const OID* id) : ZytKnowable<ZytFxClass>(id) { initParameters(); }

  u32 typeId() override { return TYPE_ID; }

  // Colour and frame timing of a new particle; true.
  virtual bool initParticle(FxParticle& particle, const FxParticle* parent);
  virtual u32 recordSize() = 0;
  // Moves in by dt under the force into out; false when the radius
  // became negative.
  virtual bool integrate(const FxParticle& in, FxParticle& out, const Vec3f& force, float dt) = 0;

  void initParameters();
  // (1 / columns, window width / columns, window height / rows); a count of
  // 0 counts as 1.
  void updateFrameGrid();

  void setTexture(const ZytOIDRefBase& texture);
  void setStartColour(const Vec4f& c);
  void setEndColour(const Vec4f& c);
  void setColourInterpolation(u32 type);
  void setColourCountType(u32 type);
  void setColourLoop(float loop);
  void setWindowOrigin(const Vec2f& origin);
  void setWindowSize(const Vec2f& size);
  void setRows(u32 rows);
  void setColumns(u32 columns);
  void setStartFrame(u16 frame);
  void setEndFrame(u16 frame);
  void setFrameInterpolation(u32 type);
  void setFrameCountType(u32 type);
  void setFrameLoop(float loop);
  void setRestitution(float r);
  // Also 1 / mass.
  void setMass(float mass);
  void setCollide(u32 flag);
  void setBlend(u32 flag);
  void setResist1(float r);
  void setResist2(float r);
  void setSpringStiffness(float k);

  u32 blend() const { return m_blend; }
  u32 collide() const { return m_collide; }
  float restitution() const { return m_restitution; }
  float mass() const { return m_mass; }
  float inverseMass() const { return m_inverseMass; }
  float springStiffness() const { return m_springStiffness; }
  const float* frameGrid() const { return m_frameGrid; }
  const ZytOIDRef<>& texture() const { return m_texture; }
  float colourLoop() const { return m_colourLoop; }
  float frameLoop() const { return m_frameLoop; }
  u16 startFrame() const { return m_startFrame; }
  u16 endFrame() const { return m_endFrame; }
  u32 rows() const { return m_rows; }
  u32 columns() const { return m_columns; }
  u32 colourInterpolation() const { return m_colourInterpolation; }
  u32 colourCountType() const { return m_colourCountType; }
  u32 frameInterpolation() const { return m_frameInterpolation; }
  u32 frameCountType() const { return m_frameCountType; }
  const Vec4f& startColour() const { return m_startColour; }
  const Vec4f& endColour() const { return m_endColour; }
  const Vec2f& windowOrigin() const { return m_windowOrigin; }
  const Vec2f& windowSize() const { return m_windowSize; }
  float resist1() const { return m_resist1; }
  float resist2() const { return m_resist2; }

protected:
  ZY_STORED_CLASS;
  friend class CacheFxInstanceState;

  u32 m_blend;
  u32 m_collide;
  float m_restitution;
  float m_mass;
  float m_inverseMass;
  float m_frameGrid[3];
  float m_colourLoop;
  float m_frameLoop;
  u16 m_startFrame;
  u16 m_endFrame;
  u32 m_rows;
  u32 m_columns;
  u32 m_colourInterpolation;
  u32 m_colourCountType;
  u32 m_frameInterpolation;
  u32 m_frameCountType;
  Vec4f m_startColour;
  Vec4f m_endColour;
  Vec2f m_windowOrigin;
  Vec2f m_windowSize;
  ZytOIDRef<> m_texture;
  float m_resist1;
  float m_resist2;
  float m_springStiffness;
};

class ZytFxClassParticle : public ZytFxClass {
public:
  enum : u32 { TYPE_ID = 43165, RECORD_SIZE = 52 };

  ZytFxClassParticle() { initParticleParameters(); }
  explicit ZytFxClassParticle(const OID* id) : ZytFxClass(id) { initParticleParameters(); }

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytFxClassParticle>(); }

  bool initParticle(FxParticle& particle, const FxParticle* parent) override;
  u32 recordSize() override { return RECORD_SIZE; }
  bool integrate(const FxParticle& in, FxParticle& out, const Vec3f& force, float dt) override;

  void initParticleParameters();
  void setInitialRadius(const ZytFxParameter& p);
  void setDeltaRadius(const ZytFxParameter& p);
  void setInitialOrientation(const ZytFxParameter& p);
  void setDeltaOrientation(const ZytFxParameter& p);
  void setAspectRatio(float ratio);

  const ZytFxParameter& initialRadius() const { return m_initialRadius; }
  const ZytFxParameter& deltaRadius() const { return m_deltaRadius; }
  const ZytFxParameter& initialOrientation() const { return m_initialOrientation; }
  const ZytFxParameter& deltaOrientation() const { return m_deltaOrientation; }
  float aspectRatio() const { return m_aspectRatio; }

private:
  ZY_STORED_CLASS;

  ZytFxParameter m_initialRadius;
  ZytFxParameter m_deltaRadius;
  ZytFxParameter m_initialOrientation;
  ZytFxParameter m_deltaOrientation;
  float m_aspectRatio;
};

struct ZytFxSequenceEntry {
  ZytOIDRef<> cls;  // a ZytFxClass
  ZytFxParameter lifetime;  // seconds in that class

  bool equals(const ZytFxSequenceEntry& other) const;
};

class ZytFxClassSequence : public ZytKnowable<ZytFxClassSequence> {
public:
  enum : u32 { TYPE_ID = 515 };

  ZytFxClassSequence() { initFields(); }
  explicit ZytFxClassSequence(const OID* id) : ZytKnowable<ZytFxClassSequence>(id) { initFields(); }
  ~ZytFxClassSequence() override;

  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;

  // "Vector bounds error" past the end.
  void setEntry(u32 index, const ZytFxSequenceEntry& entry);
  // False (nothing changed) without memory.
  bool insertEntry(const ZytFxSequenceEntry& entry);
  void clear();
  u32 entryCount() const { return m_entryCount; }
  const ZytFxSequenceEntry& entryAt(u32 i) const { return m_entries[i]; }
  // The sum over the entries of lifetime mean + spread: the longest life
  // through the sequence (0 when negative or not a number).
  float longestLife() const;

private:
  ZY_STORED_CLASS;
  ZytFxClassSequence(const ZytFxClassSequence&) = delete;
  ZytFxClassSequence& operator=(const ZytFxClassSequence&) = delete;
  void initFields();

  u32 m_entryCount;
  ZytFxSequenceEntry* m_entries;
  u32 m_entryRoom;
};
