/*
 * Keeps each light's values in the quadword block that VU1 reads, so a setter writes straight into
 * the final slot, and point and spot attenuation fill words the vectors leave free. Each setter
 * that writes also moves the light's version on. The list files lights by kind beside the version
 * it last saw, and emit compares the two to decide whether the shared packet must be rebuilt
 * before its reference enters the chain. The list holds plain pointers and deletes no light, so a
 * light must outlive its membership.
 */
#include "drawps2/lights.h"

#include <cmath>
#include <cstring>

#include "drawps2/device.h"
#include "drawps2/dma.h"
#include "drawps2/packets.h"

namespace Draw {

namespace {

Vec3f xyz(const float* q) { return Vec3f{q[0], q[1], q[2]}; }
void setXyz(float* q, const Vec3f& v) {
  q[0] = v.x;
  q[1] = v.y;
  q[2] = v.z;
}

}  // namespace

Ps2Light::Ps2Light(u32 qwords)
    : m_enabled(1), m_version(0), m_qwords(qwords) {
  std::memset(m_data, 0, sizeof(m_data));
}

Ps2Light::~Ps2Light() {}

void Ps2Light::setEnabled(int flag) {
  m_enabled = (u32)flag;
  touch();
}

Vec3f Ps2DirectionalLight::getDirection() { return xyz(q(0)); }
void Ps2DirectionalLight::setDirection(const Vec3f& v) {
  setXyz(q(0), v);
  touch();
}
Vec3f Ps2DirectionalLight::getColour() { return xyz(q(1)); }
void Ps2DirectionalLight::setColour(const Vec3f& v) {
  setXyz(q(1), v);
  touch();
}

Vec3f Ps2PointLight::getPosition() { return xyz(q(0)); }
void Ps2PointLight::setPosition(const Vec3f& v) {
  setXyz(q(0), v);
  touch();
}
Vec3f Ps2PointLight::getColour() { return xyz(q(1)); }
void Ps2PointLight::setColour(const Vec3f& v) {
  setXyz(q(1), v);
  touch();
}
float Ps2PointLight::getRange() { return q(2)[2]; }
// The square is stored beside the range, so both must change together: a range of 5 stores 5 and
// 25.
void Ps2PointLight::setRange(float r) {
  q(2)[2] = r;
  q(2)[3] = r * r;
  touch();
}
// The terms are scattered: x in the third quadword, y and z in the w words of position and colour,
// which setXyz leaves alone.
Vec3f Ps2PointLight::getAttenuation() { return Vec3f{q(2)[0], q(0)[3], q(1)[3]}; }
void Ps2PointLight::setAttenuation(const Vec3f& c) {
  q(2)[0] = c.x;
  q(0)[3] = c.y;
  q(1)[3] = c.z;
  touch();
}

Vec3f Ps2SpotLight::getPosition() { return xyz(q(0)); }
void Ps2SpotLight::setPosition(const Vec3f& v) {
  setXyz(q(0), v);
  touch();
}
Vec3f Ps2SpotLight::getDirection() { return xyz(q(2)); }
void Ps2SpotLight::setDirection(const Vec3f& v) {
  setXyz(q(2), v);
  touch();
}
Vec3f Ps2SpotLight::getColour() { return xyz(q(1)); }
void Ps2SpotLight::setColour(const Vec3f& v) {
  setXyz(q(1), v);
  touch();
}
void Ps2SpotLight::setRange(float r) {
  m_range = r;
  q(3)[2] = r * r;
  q(3)[3] = -(r * r);
  touch();
}
void Ps2SpotLight::setInnerAngle(float a) {
  m_innerHalf = a / 2.0f;
  q(3)[1] = 1.0f / (std::cos(m_innerHalf) + q(3)[0]);
  touch();
}
// The second word is 1 / (cos inner half - cos outer half), so it changes with either angle. Full
// angles of 60 and 90 degrees, passed in radians, give 1 / (0.866 - 0.707), about 6.3, whichever
// setter is called first.
void Ps2SpotLight::setOuterAngle(float a) {
  m_outerHalf = a / 2.0f;
  q(3)[0] = -std::cos(m_outerHalf);
  q(3)[1] = 1.0f / (std::cos(m_innerHalf) + q(3)[0]);
  touch();
}
Vec3f Ps2SpotLight::getAttenuation() { return Vec3f{q(0)[3], q(1)[3], q(2)[3]}; }
void Ps2SpotLight::setAttenuation(const Vec3f& c) {
  q(0)[3] = c.x;
  q(1)[3] = c.y;
  q(2)[3] = c.z;
  touch();
}

// ---------------------------------------------------------------- light list

Ps2LightList::Ps2LightList()
    : m_count{0, 0, 0},
      m_total(0),
      m_lights{},
      m_membersChanged(false),
      m_packetPools(nullptr),
      m_dmaManager(nullptr),
      m_packet(nullptr),
      m_packetRef{} {
  for (auto& kind : m_versions)
    for (s32& v : kind) v = -1;
}

Ps2LightList::~Ps2LightList() {
  if (m_packetPools) m_packetPools->releaseLightPacket(m_packet);
}

// The full test comes first, so a full list answers 8 even to null. A new slot's kept version is
// already -1, so the next emit sees a change.
int Ps2LightList::addLight(SimpleLight* light) {
  if (m_total == MAX_LIGHTS) return MAX_LIGHTS;
  if (!light) return 1;
  const int kind = light->getKind();
  if (kind < 0) return 1;
  if (kind > 2) return 2;
  m_lights[kind][m_count[kind]++] = static_cast<Ps2Light*>(light);
  m_membersChanged = true;
  return (int)++m_total;
}

int Ps2LightList::removeLight(SimpleLight* light) {
  if (!light) return 0;
  const int kind = light->getKind();
  if (kind < 0 || kind > 2) return 0;
  Ps2Light** lights = m_lights[kind];
  s32* versions = m_versions[kind];
  u32& count = m_count[kind];
  for (u32 i = 0; i < count; ++i) {
    if (lights[i] != light) continue;
    // Versions shift with their lights, or a remaining light would be compared with its
    // neighbour's version.
    for (u32 k = i; k + 1 < count; ++k) {
      lights[k] = lights[k + 1];
      versions[k] = versions[k + 1];
    }
    --count;
    --m_total;
    lights[count] = nullptr;
    versions[count] = -1;
    // The packet still holds the removed light's data.
    m_membersChanged = true;
    return 1;
  }
  return 0;
}

void Ps2LightList::clear() {
  for (u32 kind = 0; kind < 3; ++kind) {
    m_count[kind] = 0;
    for (u32 i = 0; i < MAX_LIGHTS; ++i) {
      m_lights[kind][i] = nullptr;
      m_versions[kind][i] = -1;
    }
  }
  m_total = 0;
  m_membersChanged = true;
}

void Ps2LightList::emit(Ps2DisplayDevice* device, DmaChain& chain) {
  // Membership needs its own flag: after a removal the remaining versions can all still match.
  bool changed = m_packet == nullptr || m_membersChanged;
  for (u32 kind = 0; kind < 3; ++kind) {
    for (u32 i = 0; i < m_count[kind]; ++i) {
      const s32 v = (s32)m_lights[kind][i]->version();
      if (v != m_versions[kind][i]) {
        m_versions[kind][i] = v;
        changed = true;
      }
    }
  }
  if (changed) {
    m_packetPools = device->packetPools();
    m_dmaManager = device->dmaManager();
    Qword* packet = m_packetPools->makeLightPacket(*this, m_packet);
    m_packet = packet;
    // Without a packet nothing is chained, and the null pointer makes the next emit try again.
    if (packet) writeRefTag(m_packetRef, dmaAddress(packet), PACKET_QWORDS);
    m_membersChanged = false;
  }
  if (m_packet) chain.addQword(&m_packetRef);
}

}  // namespace Draw
