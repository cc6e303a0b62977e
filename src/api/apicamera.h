// Cameras: instances without a geom that a view is rendered from. The
// group gives the eye; the camera keeps the clip distances and the view
// window, exchanged as (left, bottom, right, top).
#pragma once

#include "api/apiinst.h"
#include "maths/vec.h"

namespace Zy {

// The codes the calls raise:
// | call                          | codes                                              |
// | create                        | ZY_E_NULL_HANDLE the group names nothing loadable; |
// |                               | ZY_E_WRONG_TYPE no group; ZY_E_NAME_EXISTS the     |
// |                               | name is empty or taken; ZY_E_CREATE_FAILED the     |
// |                               | camera cannot be made or stored                    |
// | find, cast, Camera(name)      | none (a null camera)                               |
// | projection, frontClip, farClip| ZY_E_NULL_HANDLE the handle names nothing          |
// |                               | loadable; ZY_E_WRONG_TYPE no camera (they answer   |
// |                               | zeros)                                             |
// | setProjection, setFrontClip,  | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (no value is     |
// | setFarClip                    | checked)                                           |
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
