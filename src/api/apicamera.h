// Cameras: instances without a geom that a view is rendered from. The
// group gives the eye; the camera keeps the clip distances and the view
// window, exchanged as (left, bottom, right, top).
#pragma once

#include "api/apiinst.h"
#include "maths/vec.h"

namespace Zy {

class Camera : public Instance {
public:
  Camera() {}
  explicit Camera(const char* name);

  static Camera find(const char* name);
  static Camera cast(const Object& object);
  static u32 typeId() { return TYPE_CAMERA_INSTANCE; }
  // The group is required.
  static Camera create(const char* name, const Group& group, const Database& database);

  // (left, bottom, right, top); zeros when unresolved.
  Vec4f projection() const;
  ZyResult setProjection(float left, float bottom, float right, float top) const;
  float frontClip() const;
  ZyResult setFrontClip(float distance) const;
  float farClip() const;
  ZyResult setFarClip(float distance) const;
};

}  // namespace Zy
