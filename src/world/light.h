// Lights: point or spot light geoms with colour, radius, two intensities,
// two cone angles and the attenuation derived from them.
#pragma once

#include "kernel/store/classdecl.h"
#include "world/geom.h"

class ZytLight : public ZytGeom {
public:
  enum : u32 {
    TYPE_ID = 110,
    NEW_CAPS = CapsLightSource,
    POINT = 0x1,
    SPOT = 0x2,
    REVISION_STEP = 4,
  };

  ZytLight();
  explicit ZytLight(const OID* id);
  ~ZytLight() override;

  String className() override { return storedClassName<ZytLight>(); }
  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;

  void queueDependencies(World::ZytSimpleLoadObject*) override {}
  bool collectReferences(Utils::Vector<ZytOIDRef<>>&) override { return true; }
  void getBounds(Box3f& out) override;
  void setEnabled(bool enabled, ZytBody* body) override;
  CacheGeom* createCache(World::CacheManager* manager) override;

  void setDefaults();
  void updateAttenuation();
  void setColor(const Vec3f& c);
  void setRadius(float r);
  // The angle setters also set the kind bits.
  void setMinAngle(float a);
  void setMaxAngle(float a);
  // The kind bits alone (POINT or SPOT), as the public API decides them.
  void setKind(u32 kind) { m_revision = (m_revision & ~(u32)(POINT | SPOT)) | (kind & (POINT | SPOT)); }
  void setIntensityO(float i);
  void setIntensityR(float i);

  u32 revision() const { return m_revision; }
  bool isSpot() const { return (m_revision & SPOT) != 0; }
  const Vec3f& color() const { return m_color; }
  float radius() const { return m_radius; }
  float minAngle() const { return m_minAngle; }
  float maxAngle() const { return m_maxAngle; }
  float intensityO() const { return m_intensityO; }
  float intensityR() const { return m_intensityR; }
  float attenuation() const { return m_attenuation; }

private:
  ZytLight(const ZytLight&) = delete;
  ZytLight& operator=(const ZytLight&) = delete;
  ZY_STORED_CLASS;

  void changed();
  void updateKind();

  u32 m_revision;
  Vec3f m_color;
  float m_radius;
  float m_minAngle;
  float m_maxAngle;
  float m_intensityO;
  float m_intensityR;
  float m_attenuation;
};
