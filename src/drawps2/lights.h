// The device's lights (directional, point, spot: data blocks in the form
// VU1 reads them) and its light list, whose packet carries up to eight
// lights and is rebuilt only when a light changed.
#pragma once

#include "draw/device.h"
#include "drawps2/gspacket.h"
#include "utils/types.h"

namespace Draw {

class DmaChain;
class Ps2DisplayDevice;
class Ps2DmaManager;
class Ps2PacketPools;

class Ps2Light : public SimpleLight {
public:
  ~Ps2Light() override;
  int isEnabled() override { return (int)m_enabled; }
  void setEnabled(int flag) override;

  // Moves on at every setter that writes.
  u32 version() const { return m_version; }
  const Qword* data() const { return m_data; }
  u32 qwords() const { return m_qwords; }

protected:
  explicit Ps2Light(u32 qwords);
  float* q(u32 i) { return reinterpret_cast<float*>(&m_data[i]); }
  const float* q(u32 i) const { return reinterpret_cast<const float*>(&m_data[i]); }
  void touch() { ++m_version; }

private:
  u32 m_enabled;
  u32 m_version;
  Qword m_data[4];
  u32 m_qwords;
};

class Ps2DirectionalLight : public Ps2Light {
public:
  Ps2DirectionalLight() : Ps2Light(2) {}
  int getKind() override { return 0; }
  Vec3f getPosition() override { return Vec3f{0, 0, 0}; }
  void setPosition(const Vec3f&) override {}
  Vec3f getDirection() override;
  void setDirection(const Vec3f& v) override;
  Vec3f getColour() override;
  void setColour(const Vec3f& v) override;
  float getRange() override { return 0.0f; }
  void setRange(float) override {}
  float getInnerAngle() override { return 0.0f; }
  void setInnerAngle(float) override {}
  float getOuterAngle() override { return 0.0f; }
  void setOuterAngle(float) override {}
  Vec3f getAttenuation() override { return Vec3f{0, 0, 0}; }
  void setAttenuation(const Vec3f&) override {}
};

class Ps2PointLight : public Ps2Light {
public:
  Ps2PointLight() : Ps2Light(3) {}
  int getKind() override { return 1; }
  Vec3f getPosition() override;
  void setPosition(const Vec3f& v) override;
  Vec3f getDirection() override { return Vec3f{0, 0, 0}; }
  void setDirection(const Vec3f&) override {}
  Vec3f getColour() override;
  void setColour(const Vec3f& v) override;
  float getRange() override;
  void setRange(float r) override;
  float getInnerAngle() override { return 0.0f; }
  void setInnerAngle(float) override {}
  float getOuterAngle() override { return 0.0f; }
  void setOuterAngle(float) override {}
  Vec3f getAttenuation() override;
  void setAttenuation(const Vec3f& c) override;
};

class Ps2SpotLight : public Ps2Light {
public:
  Ps2SpotLight()
      : Ps2Light(4), m_range(0.0f), m_innerHalf(0.0f), m_outerHalf(0.0f) {}
  int getKind() override { return 2; }
  Vec3f getPosition() override;
  void setPosition(const Vec3f& v) override;
  Vec3f getDirection() override;
  void setDirection(const Vec3f& v) override;
  Vec3f getColour() override;
  void setColour(const Vec3f& v) override;
  float getRange() override { return m_range; }
  void setRange(float r) override;
  float getInnerAngle() override { return m_innerHalf; }
  void setInnerAngle(float a) override;
  float getOuterAngle() override { return m_outerHalf; }
  void setOuterAngle(float a) override;
  Vec3f getAttenuation() override;
  void setAttenuation(const Vec3f& c) override;

private:
  float m_range, m_innerHalf, m_outerHalf;
};

class Ps2LightList : public SimpleLightList {
public:
  enum { MAX_LIGHTS = 8, PACKET_QWORDS = 34 };
  Ps2LightList();
  ~Ps2LightList() override;

  // Answers the new total, 8 when the list is full, 1 and 2 for a kind
  // below 0 or above 2 (nothing added).
  int addLight(SimpleLight* light) override;
  int removeLight(SimpleLight* light) override;
  void clear() override;

  // Appends the light packet's reference, rebuilding the packet first when
  // a light changed.
  void emit(Ps2DisplayDevice* device, DmaChain& chain);

  u32 total() const { return m_total; }
  u32 directionalCount() const { return m_count[0]; }
  u32 pointCount() const { return m_count[1]; }
  u32 spotCount() const { return m_count[2]; }
  // Lights of a kind (0 directional, 1 point, 2 spot), in list order.
  Ps2Light* light(u32 kind, u32 index) const { return m_lights[kind][index]; }
  s32 keptVersion(u32 kind, u32 index) const { return m_versions[kind][index]; }
  const Qword* packet() const { return m_packet; }

private:
  u32 m_count[3];
  u32 m_total;
  Ps2Light* m_lights[3][MAX_LIGHTS];
  s32 m_versions[3][MAX_LIGHTS];
  bool m_membersChanged;
  Ps2PacketPools* m_packetPools;
  Ps2DmaManager* m_dmaManager;
  Qword* m_packet;
  Qword m_packetRef;
};

}  // namespace Draw
