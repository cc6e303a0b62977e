/*
 * Keeps a light's settings in step with what is derived from them: the attenuation, the kind bits
 * and the bounding box. m_revision serves two ends, its two lowest bits holding the kind and the
 * rest a change count. The value setters store their input, refresh what depends on it and then
 * call changed, which marks the light modified and steps the count.
 */
#include "world/light.h"

#include <cmath>
#include <new>

#include "world/region.h"

ZY_DECLARE_STORED(ZytLight, "LZytGeom;",
                  ZY_FIELD("I", m_revision),
                  ZY_FIELD("LVec3f;", m_color),
                  ZY_FIELD("F", m_radius),
                  ZY_FIELD("F", m_minAngle),
                  ZY_FIELD("F", m_maxAngle),
                  ZY_FIELD("F", m_intensityO),
                  ZY_FIELD("F", m_intensityR),
                  ZY_TRANSIENT("F", m_attenuation))

namespace {

// An angle above this is a cone.
const float kAngleTolerance = 0.001f;

}  // namespace

ZytLight::ZytLight() : ZytGeom(NEW_CAPS) {
  setDefaults();
  updateAttenuation();
}

ZytLight::ZytLight(const OID* id) : ZytGeom(id) {
  setDefaults();
  updateAttenuation();
}

ZytLight::~ZytLight() {}

void ZytLight::setDefaults() {
  m_revision = POINT;
  m_color = Vec3f{1, 1, 1};
  m_radius = 10.0f;
  m_minAngle = 0.0f;
  m_maxAngle = 0.0f;
  m_intensityO = 2.5f;
  m_intensityR = 0.5f;
  m_attenuation = 0.016f;
}

int ZytLight::onLoaded() {
  updateAttenuation();
  return 0;
}

void ZytLight::updateAttenuation() {
  // With this value, 1 / (1 / m_intensityO + m_attenuation * d * d) falls from m_intensityO at
  // distance 0 to m_intensityR at the radius. The defaults give (2.5 - 0.5) / (2.5 * 0.5 * 100) =
  // 0.016.
  m_attenuation = (m_intensityO - m_intensityR) / (m_intensityO * m_intensityR * m_radius * m_radius);
}

void ZytLight::changed() {
  setModified(true);
  // A step of 4 leaves the two kind bits as they are, even when the count wraps.
  m_revision += REVISION_STEP;
}

void ZytLight::updateKind() {
  if (std::fabs(m_minAngle) > kAngleTolerance || std::fabs(m_maxAngle) > kAngleTolerance)
    m_revision = (m_revision & ~(u32)POINT) | SPOT;
  else
    m_revision = (m_revision & ~(u32)SPOT) | POINT;
}

void ZytLight::setColor(const Vec3f& c) {
  m_color = c;
  changed();
}

void ZytLight::setRadius(float r) {
  m_radius = r;
  updateAttenuation();
  changed();
}

void ZytLight::setMinAngle(float a) {
  m_minAngle = a;
  updateKind();
  changed();
}

void ZytLight::setMaxAngle(float a) {
  m_maxAngle = a;
  updateKind();
  changed();
}

void ZytLight::setIntensityO(float i) {
  m_intensityO = i;
  updateAttenuation();
  changed();
}

void ZytLight::setIntensityR(float i) {
  m_intensityR = i;
  updateAttenuation();
  changed();
}

void ZytLight::getBounds(Box3f& out) {
  const float r = m_radius;
  if (isSpot()) {
    // The cone's half-angle is maxAngle / 2; the box of atan(maxAngle)
    // holds it while that is at least tan(maxAngle / 2), up to about 1.57.
    const double a = m_maxAngle;
    // Just past pi the tangent turns negative and the comparison would pass, hence the upper
    // limit. At angle 1, atan gives 0.785 against 0.546 and the narrow box is used; at 2 it is
    // 1.107 against 1.557 and the full cube is.
    if (a >= 0.0 && a < 3.14159265358979 && std::atan(a) >= std::tan(a / 2.0)) {
      const float h = (float)std::atan(a) * r;
      out = Box3f{{-h, -h, 0.0f}, {h, h, r}};
      return;
    }
  }
  out = Box3f{{-r, -r, -r}, {r, r, r}};
}

void ZytLight::setEnabled(bool enabled, ZytBody* body) {
  if (!body) ZytGeomCaps::setDisabled(enabled);
  changed();
}

CacheGeom* ZytLight::createCache(World::CacheManager* manager) { return new (std::nothrow) CacheBox(this, manager); }
