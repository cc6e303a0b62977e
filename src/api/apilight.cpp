/*
 * Reads and writes a light's colour, radius, intensities and cone angles through its handle.
 * Getters answer zeros when the handle does not resolve, and most setters share a helper that
 * checks the value and passes it on through a member pointer. The two angle setters meet in
 * setAngle, which also decides whether the light is a point or a spot light.
 */
#include "api/apilight.h"

#include <cmath>
#include <new>

#include "api/zyimp.h"
#include "world/light.h"
#include "world/worldref.h"

namespace Zy {

namespace {

const char* const kAngleMessage = "Light maxAngle must be 0 <= a <= PI";

// Single precision throughout: the bounds are the floats just below 0.001
// and just below pi.
bool angleInRange(float a) {
  const float e = positiveTolerance();
  const float pi = floatFromBits(0x40490FDAu);
  // The tolerance widens the range at both ends. With e near 0.001, an angle of -0.0005 gives
  // -0.0005 and passes, while -0.002 gives 0.001 and fails. NaN fails both comparisons and is
  // refused.
  const float below = -a - e;
  const float above = (a - pi) - e;
  return below < 0.0f && above < 0.0f;
}

ZyResult setPositive(const Light& light, float value, const char* message, void (ZytLight::*setter)(float)) {
  // The value is judged before the handle, so a bad value on a null light reports the value.
  // setAngle checks in the opposite order.
  if (!isPositive(value)) return argumentError(message);
  ZytLight* l = nullptr;
  const ZyResult r = resolveAs(light, l);
  if (ZY_FAILED(r)) return r;
  (l->*setter)(value);
  return ZY_OK;
}

// The kind follows the angle just stored: a cone past the tolerance makes
// a spot light; both angles within it a point light; otherwise it stays.
void updateKind(ZytLight* light, float stored, float other) {
  // With 0.5 stored the light becomes a spot; with 0 stored and 0 in the other angle, a point;
  // with 0 stored and 0.5 in the other, it keeps its kind.
  const float e = positiveTolerance();
  if (std::fabs(stored) > e)
    light->setKind(ZytLight::SPOT);
  else if (!(std::fabs(other) > e))
    light->setKind(ZytLight::POINT);
}

ZyResult setAngle(const Light& light, float angle, bool maximum) {
  ZytLight* l = nullptr;
  const ZyResult r = resolveAs(light, l);
  if (ZY_FAILED(r)) return r;
  if (!angleInRange(angle)) return argumentError(kAngleMessage);
  // The kind is saved before the angle setter runs and put back after it. The result then depends
  // only on the old kind and on updateKind, whatever the setter does to the kind.
  const u32 kind = l->revision() & (ZytLight::POINT | ZytLight::SPOT);
  if (maximum)
    l->setMaxAngle(angle);
  else
    l->setMinAngle(angle);
  l->setKind(kind);
  updateKind(l, angle, maximum ? l->minAngle() : l->maxAngle());
  return ZY_OK;
}

float ofLight(const Light& light, float (ZytLight::*getter)() const) {
  ZytLight* l = implOf<ZytLight>(light);
  return l ? (l->*getter)() : 0.0f;
}

}  // namespace

Light::Light(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytLight>())); }

Light Light::find(const char* name) { return findByName<Light>(name, classNameOf<ZytLight>()); }

Light Light::cast(const Object& object) { return castExact<Light>(object, TYPE_LIGHT); }

Light Light::create(const char* name, const Database& database) {
  return createObject<Light>(name, classNameOf<ZytLight>(), database, INTERN_WITH_REFERENCES,
                             [] { return new (std::nothrow) ZytLight(); });
}

Vec3f Light::color() const {
  ZytLight* l = implOf<ZytLight>(*this);
  // A disabled light gives black here and radius 0 below, the same values as an unresolved handle.
  return l && !l->hasCaps(CapsDisabled) ? l->color() : Vec3f{0, 0, 0};
}

float Light::radius() const {
  ZytLight* l = implOf<ZytLight>(*this);
  return l && !l->hasCaps(CapsDisabled) ? l->radius() : 0.0f;
}

// Unlike colour and radius, the intensities and angles are answered for a disabled light too.
float Light::intensityR() const { return ofLight(*this, &ZytLight::intensityR); }
float Light::intensityO() const { return ofLight(*this, &ZytLight::intensityO); }
float Light::minAngle() const { return ofLight(*this, &ZytLight::minAngle); }
float Light::maxAngle() const { return ofLight(*this, &ZytLight::maxAngle); }

ZyResult Light::setColor(const Vec3f& color) const {
  ZytLight* l = nullptr;
  const ZyResult r = resolveAs(*this, l);
  if (ZY_FAILED(r)) return r;
  l->setColor(color);
  return ZY_OK;
}

ZyResult Light::setRadius(float radius) const {
  return setPositive(*this, radius, "Light radius must be > 0", &ZytLight::setRadius);
}

ZyResult Light::setIntensityR(float intensity) const {
  return setPositive(*this, intensity, "Light IntensityR must be > 0", &ZytLight::setIntensityR);
}

ZyResult Light::setIntensityO(float intensity) const {
  return setPositive(*this, intensity, "Light IntensityO must be > 0", &ZytLight::setIntensityO);
}

ZyResult Light::setMinAngle(float angle) const { return setAngle(*this, angle, false); }
ZyResult Light::setMaxAngle(float angle) const { return setAngle(*this, angle, true); }

}  // namespace Zy
