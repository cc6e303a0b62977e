/*
 * Forwards camera handle calls to the ZytCameraInstance behind the handle. Each getter resolves
 * with implOf and falls back to zeros; each setter resolves with resolveAs and hands a failure
 * code back before the camera is touched. Creation settles the group first, then leaves the rest
 * to createLinked.
 */
#include "api/apicamera.h"

#include <new>

#include "api/apigroup.h"
#include "api/zyimp.h"
#include "world/camera.h"

namespace Zy {

Camera::Camera(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytCameraInstance>())); }

Camera Camera::find(const char* name) { return findByName<Camera>(name, classNameOf<ZytCameraInstance>()); }

Camera Camera::cast(const Object& object) { return castExact<Camera>(object, TYPE_CAMERA_INSTANCE); }

Camera Camera::create(const char* name, const Group& group, const Database& database) {
  ZytOIDRef<> groupRef;
  // Checked before anything is made, so a refused group ends the call with no camera to undo.
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, group, groupRef))) return Camera();
  return createLinked<Camera, ZytCameraInstance>(
      name, classNameOf<ZytCameraInstance>(), database, INTERN_WITH_REFERENCES, groupRef,
      [&]() { return new (std::nothrow) ZytCameraInstance(groupRef); },
      [](ZytCameraInstance* c) { c->setParent(ZytOIDRef<>()); });
}

Vec4f Camera::projection() const {
  ZytCameraInstance* c = implOf<ZytCameraInstance>(*this);
  float p[4] = {0, 0, 0, 0};
  if (c) c->getProjection(p);
  return Vec4f{p[0], p[1], p[2], p[3]};
}

ZyResult Camera::setProjection(float left, float bottom, float right, float top) const {
  ZytCameraInstance* c = nullptr;
  const ZyResult r = resolveAs(*this, c);
  if (ZY_FAILED(r)) return r;
  // The same order as projection() returns, so a window read as (-1, -0.75, 1, 0.75) goes back in
  // component by component.
  const float p[4] = {left, bottom, right, top};
  c->setProjection(p);
  return ZY_OK;
}

float Camera::frontClip() const {
  ZytCameraInstance* c = implOf<ZytCameraInstance>(*this);
  // A stored distance of 0 and an unresolved handle give the same answer; the value alone does not
  // tell them apart.
  return c ? c->frontClip() : 0.0f;
}

ZyResult Camera::setFrontClip(float distance) const {
  ZytCameraInstance* c = nullptr;
  const ZyResult r = resolveAs(*this, c);
  if (ZY_FAILED(r)) return r;
  c->setFrontClip(distance);
  return ZY_OK;
}

float Camera::farClip() const {
  ZytCameraInstance* c = implOf<ZytCameraInstance>(*this);
  return c ? c->farClip() : 0.0f;
}

ZyResult Camera::setFarClip(float distance) const {
  ZytCameraInstance* c = nullptr;
  const ZyResult r = resolveAs(*this, c);
  if (ZY_FAILED(r)) return r;
  c->setFarClip(distance);
  return ZY_OK;
}

}  // namespace Zy
