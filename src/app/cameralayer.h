// The camera layer: a rectangle of the screen through which the world is
// rendered as a camera instance sees it, and the picking that turns a
// point of the layer into a ray, a world point or a drag of the instance
// under the pointer.
#pragma once

#include "api/apicamera.h"
#include "api/apizone.h"
#include "app/layer.h"
#include "draw/draw.h"
#include "maths/bounds.h"

class ZytCameraInstance;
class ZytMover;

namespace Zy {

// What castRay finds, and the drags move: the zone ray query's record.
typedef ZoneHit RayInfo;

class ZytCameraLayer : public ZytLayer {
public:
  enum : u32 { TYPE_ID = 292415 };

  ZytCameraLayer(ZytScreen* screen, const ZytOIDRefBase& camera, const Vec2f& position, const Vec2f& size,
                 const Vec2f& origin);
  ~ZytCameraLayer() override;

  u32 typeId() override { return TYPE_ID; }
  void draw(const Box2f& screenBounds) override;
  void releaseResources() override { ZytLayer::releaseResources(); }

  const ZytOIDRef<>& camera() const { return m_camera; }
  void setCamera(const ZytOIDRefBase& camera) { m_camera = camera; }

  // The renderer set up for the layer's view, and put back.
  bool beginCamera();
  void endCamera();
  // From the near plane under the point, away from the camera.
  Ray rayFromPoint(const Vec2f& local);
  u32 projectPoint(const Vec3f& world, Vec4f& clip, u32& outcode);
  void unprojectPoint(const Vec4f& clip, Vec3f& world);
  // False when the point lies outside the view.
  bool worldToScreen(const Vec3f& world, Vec2f* screen, Vec2f* local);
  Vec3f localToWorld(const Vec2f& local);

  // 0 for a miss (info keeps all but hit); "Invalid ray info" and
  // ZY_E_INVALIDARG for a null record.
  u32 castRay(const Vec2f& local, RayInfo* info);
  // Moves the instance hit by the pointer's displacement on the plane
  // through the hit point.
  ZyResult dragOnPlane(const Vec2f& local, const Vec3f& normal, RayInfo& info);
  // Turns the instance's group like a trackball, in camera space.
  ZyResult dragRotate(const Vec2f& local, RayInfo& info);
  // Turns the instance's group about its origin so that the picked point
  // follows the pointer.
  ZyResult dragTurn(const Vec2f& local, RayInfo& info);
  // The plane point under the pointer; the plane point itself for a ray
  // parallel to the plane.
  Vec3f pointOnPlane(const Vec2f& local, const Vec3f& normal, const Vec3f& planePoint);

  float cacheManagerFactor() const;
  // Clamped into [0, 1].
  void setCacheManagerFactor(float factor);

private:
  ZytCameraInstance* liveCamera(StorablePtr& hold) const;
  ZytMover* cameraGroup(StorablePtr& hold) const;

  ZytOIDRef<> m_camera;
  Draw::Buffer* m_renderTarget;
  bool m_viewPushed;
};

// The codes CameraLayer's calls raise (and those of the layer calls; "the
// handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE
// another class):
// | call                         | codes                                              |
// | create                       | for the screen ZY_E_NULL_HANDLE or                 |
// |                              | ZY_E_WRONG_TYPE; for the camera ZY_E_NULL_HANDLE   |
// |                              | it names nothing (a null layer)                    |
// | cast                         | none                                               |
// | camera, pointOnPlane,        | the handle's (a null camera, zeros, false, world   |
// | worldToScreen, worldToLocal, | left as it was)                                    |
// | localToWorld,                |                                                    |
// | cacheManagerFactor           |                                                    |
// | setCamera                    | the handle's; ZY_E_NULL_HANDLE the camera names    |
// |                              | nothing (an object of another type is taken as it  |
// |                              | is)                                                |
// | castRay                      | the handle's; ZY_E_INVALIDARG a null record; the   |
// |                              | zone query's ZY_E_NULL_HANDLE when the camera is   |
// |                              | in no zone (all answer 0)                          |
// | dragOnPlane                  | the handle's; ZY_E_INVALIDARG a record without a   |
// |                              | hit                                                |
// | dragRotate, dragTurn         | the handle's; ZY_E_INVALIDARG a record without a   |
// |                              | hit; ZY_E_NULL_HANDLE no live camera or group      |
// | setCacheManagerFactor        | the handle's (the factor is clamped)               |
class CameraLayer : public Layer {
public:
  CameraLayer() {}

  // Null when the screen or the camera does not resolve.
  static CameraLayer create(const Screen& screen, const Camera& camera, const Vec2f& position, const Vec2f& size,
                            const Vec2f& origin);
  static CameraLayer cast(const Object& object);
  static u32 typeId() { return ZytCameraLayer::TYPE_ID; }

  Camera camera() const;
  ZyResult setCamera(const Camera& camera) const;
  u32 castRay(const Vec2f& local, RayInfo* info) const;
  ZyResult dragOnPlane(const Vec2f& local, const Vec3f& normal, RayInfo& info) const;
  ZyResult dragRotate(const Vec2f& local, RayInfo& info) const;
  ZyResult dragTurn(const Vec2f& local, RayInfo& info) const;
  Vec3f pointOnPlane(const Vec2f& local, const Vec3f& normal, const Vec3f& planePoint) const;
  bool worldToScreen(const Vec3f& world, Vec2f& screen, Vec2f& local) const;
  bool worldToLocal(const Vec3f& world, Vec2f& local) const;
  void localToWorld(const Vec2f& local, Vec3f& world) const;
  ZyResult setCacheManagerFactor(float factor) const;
  float cacheManagerFactor() const;
};

}  // namespace Zy
