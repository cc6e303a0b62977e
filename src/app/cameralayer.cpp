/*
 * Renders the world into a rectangle of the screen as a camera instance sees it, and converts
 * points between that rectangle and the world for picking and dragging. Drawing and the
 * projections run between beginCamera, which loads the view into the screen's renderer, and
 * endCamera, which takes it off again. castRay fills a RayInfo; the drags read the picked point
 * from it and write the new one back, so the same record must be carried from one pointer move to
 * the next. The CameraLayer calls that act on a layer first resolve their handle to the layer
 * object, then pass the call on.
 */
#include "app/cameralayer.h"

#include <cfloat>
#include <cmath>
#include <new>

#include "api/apigroup.h"
#include "api/zyimp.h"
#include "app/screen.h"
#include "app/screenapi.h"
#include "maths/quat.h"
#include "residency/cachemgr.h"
#include "world/camera.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/world.h"

namespace Zy {

namespace {

// Model, camera and projection stacks.
enum : u32 { STACK_MODEL = 0, STACK_CAMERA = 2, STACK_PROJECTION = 3 };
// The zone query's mode: through portals, with the instance and the
// normal.
const u32 kRayMode = Zone::THROUGH_PORTALS | Zone::RETURN_INSTANCE | Zone::NORMAL_CORNER;
// The drag rotation's pixel scale: 300 pixels turn by 1/sqrt(2).
const float kTrackballSquared = 90000.0f;

ZyResult invalidRayInfo() { return argumentError("Invalid ray info"); }

Vec3f sub(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}; }

Vec3f scaled(const Vec3f& v, float s) { return Vec3f{v.x * s, v.y * s, v.z * s}; }

Vec3f normalised(const Vec3f& v) { return scaled(v, invSqrt(Vec3f::dot(v, v))); }

// The translation sits in the fourth row, so points are row vectors and a product applies its left
// matrix first: world times view takes a point to the world and then to the camera.
Vec3f translationOf(const Matrix4& m) { return Vec3f{m.m[3][0], m.m[3][1], m.m[3][2]}; }

// Row i is where the matrix sends axis i. The drags rebuild a rotation from rows 2 and 1, the
// turned z and y axes.
Vec3f row(const Matrix4& m, int i) { return Vec3f{m.m[i][0], m.m[i][1], m.m[i][2]}; }

// The caller passes hold in and must keep it as long as it uses the answer, because the returned
// pointer is a plain one into the object that hold refers to. An object that is no mover gives
// null.
ZytMover* moverOf(const ZytOIDRefBase& ref, StorablePtr& hold) {
  hold = StorablePtr::fromRef(ref);
  return dynamic_cast<ZytMover*>(hold.get());
}

// The group of the instance the ray hit; null when it does not resolve.
ZytMover* hitGroup(const RayInfo& info, StorablePtr& hold) {
  const Instance instance = Instance::cast(info.instance);
  const Group group = instance.group();
  return moverOf(recordOf(group), hold);
}

// The cell a mover is in: the cached one unless unset or dirty.
ZytOIDRef<> cellOf(ZytMover* mover) { return mover ? mover->currentCell() : ZytOIDRef<>(); }

}  // namespace

// The render target is fetched once, here. beginCamera and endCamera test this same pointer, which
// keeps the viewport's push and pop paired when there is no target.
ZytCameraLayer::ZytCameraLayer(ZytScreen* screen, const ZytOIDRefBase& camera, const Vec2f& position,
                               const Vec2f& size, const Vec2f& origin)
    : ZytLayer(screen, position, size, origin, false),
      m_camera(camera),
      m_renderTarget(screen && screen->renderer() ? screen->renderer()->getRenderTarget() : nullptr),
      m_viewPushed(false) {}

ZytCameraLayer::~ZytCameraLayer() { m_camera.release(); }

// The class is checked at each use because setCamera takes an object of another type. Such a
// reference gives null here, and beginCamera then refuses, so that nothing is drawn.
ZytCameraInstance* ZytCameraLayer::liveCamera(StorablePtr& hold) const {
  hold = StorablePtr::fromRef(m_camera);
  return dynamic_cast<ZytCameraInstance*>(hold.get());
}

// The camera instance is held only during the look-up; on return hold refers to its group, which
// is what places the camera in the world.
ZytMover* ZytCameraLayer::cameraGroup(StorablePtr& hold) const {
  StorablePtr cameraHold;
  ZytCameraInstance* camera = liveCamera(cameraHold);
  return camera ? moverOf(camera->parentRef(), hold) : nullptr;
}

// Each call that answers true needs one endCamera. Pairs must not nest: there is a single
// m_viewPushed flag, so after two begins only the first endCamera would pop. All three objects are
// checked before anything is pushed, so a false answer leaves the renderer's stacks as they were.
bool ZytCameraLayer::beginCamera() {
  Draw::Renderer* renderer = screen() ? screen()->renderer() : nullptr;
  StorablePtr cameraHold, groupHold;
  ZytCameraInstance* camera = liveCamera(cameraHold);
  ZytMover* group = cameraGroup(groupHold);
  m_viewPushed = false;
  if (!renderer || !camera || !group) return false;
  prepare();
  // The box starts inside out so that the first corner sets all four sides. Extending it by both
  // corners sorts them even if the pixel mapping flips an axis: corners at (10, 200) and (110, 50)
  // give minimum (10, 50) and maximum (110, 200).
  Box2f view = {FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
  Box2f::extendByPoint(view, localToPixel(Vec2f{localRect().minX, localRect().minY}));
  Box2f::extendByPoint(view, localToPixel(Vec2f{localRect().maxX, localRect().maxY}));
  Matrix4 identity;
  Matrix4::setIdentity(identity);
  renderer->pushLoadMatrix(STACK_MODEL, identity);
  if (m_renderTarget) {
    const float rect[4] = {view.minX, view.minY, view.maxX, view.maxY};
    m_renderTarget->pushViewport(rect, 0);
  }
  // setPerspective replaces the projection in place, so the current one is saved first for
  // endCamera to bring back.
  renderer->pushMatrix(STACK_PROJECTION);
  const ZytCameraInstance::ViewParameters& v = camera->viewParameters();
  const float window[4] = {v.windowLeft, v.windowBottom, v.windowRight, v.windowTop};
  renderer->setPerspective(window, v.frontClip, v.farClip);
  renderer->pushLoadMatrix(STACK_CAMERA, group->getWorldMatrix());
  m_viewPushed = true;
  return true;
}

// Does nothing after a beginCamera that failed, or when called a second time, since the flag is
// cleared before the pops. The pops must match beginCamera's pushes one for one; a new push there
// needs its pop here.
void ZytCameraLayer::endCamera() {
  Draw::Renderer* renderer = screen() ? screen()->renderer() : nullptr;
  if (!m_viewPushed || !renderer) return;
  m_viewPushed = false;
  if (m_renderTarget) m_renderTarget->popViewport();
  renderer->popMatrix(STACK_PROJECTION);
  renderer->popMatrix(STACK_CAMERA);
  renderer->popMatrix(STACK_MODEL);
}

// The screen and its renderer need no further test once beginCamera has answered true. The cache
// manager is optional, and renderView is called without one as well.
void ZytCameraLayer::draw(const Box2f&) {
  if (!beginCamera()) return;
  Draw::Renderer* renderer = screen()->renderer();
  CacheManager* manager = screen()->cacheManager();
  renderer->clear(2);
  if (manager) manager->beginRender();
  ZytWorld::instance()->renderView(manager, m_camera);
  // The deferred work is flushed while the layer's viewport and matrices are still in place and
  // before the manager's endRender.
  renderer->flushDeferred();
  if (manager) manager->endRender();
  endCamera();
}

// The origin is the point unprojected at depth 0, and the direction runs from the camera's
// position through it. With the camera at (0, 0, 10) and the near point at (0, 3, 6) the
// difference is (0, 3, -4), of length 5, and the direction is (0, 0.6, -0.8).
Ray ZytCameraLayer::rayFromPoint(const Vec2f& local) {
  Ray ray = {};
  Vec3f near = {0.0f, 0.0f, 0.0f};
  if (beginCamera()) {
    const Vec2f u = localToPixel(local);
    screen()->renderer()->unprojectPoint(Vec4f{u.x, u.y, 0.0f, 1.0f}, near);
    endCamera();
  }
  StorablePtr hold;
  ZytMover* group = cameraGroup(hold);
  const Vec3f eye = group ? translationOf(group->getWorldMatrix()) : Vec3f{0.0f, 0.0f, 0.0f};
  ray.origin = near;
  ray.direction = normalised(sub(near, eye));
  Ray::init(ray);
  return ray;
}

// clip comes back homogeneous: x / w and y / w are pixels. When the view cannot be set up, the
// outcode has all bits set, so a caller that tests it also rejects the zeroed clip before dividing
// by w.
u32 ZytCameraLayer::projectPoint(const Vec3f& world, Vec4f& clip, u32& outcode) {
  clip = Vec4f{0.0f, 0.0f, 0.0f, 0.0f};
  outcode = ~0u;
  if (!beginCamera()) return 0;
  const u32 r = screen()->renderer()->getPointOutcode(world, clip, outcode);
  endCamera();
  return r;
}

void ZytCameraLayer::unprojectPoint(const Vec4f& clip, Vec3f& world) {
  world = Vec3f{0.0f, 0.0f, 0.0f};
  if (!beginCamera()) return;
  screen()->renderer()->unprojectPoint(clip, world);
  endCamera();
}

// The outcode is tested before the division, and for a point outside the view neither output is
// written. Either pointer may be null when the caller does not want that result.
bool ZytCameraLayer::worldToScreen(const Vec3f& world, Vec2f* screenPoint, Vec2f* local) {
  Vec4f c;
  u32 outcode = 0;
  projectPoint(world, c, outcode);
  if (outcode != 0) return false;
  const Vec2f l = pixelToLocal(Vec2f{c.x / c.w, c.y / c.w});
  if (local) *local = l;
  if (screenPoint) *screenPoint = localToScreen(l);
  return true;
}

Vec3f ZytCameraLayer::localToWorld(const Vec2f& local) {
  const Vec2f u = localToPixel(local);
  Vec3f out;
  unprojectPoint(Vec4f{u.x, u.y, 0.0f, 1.0f}, out);
  return out;
}

// The search starts in the cell that holds the camera's group, with the camera's far clip passed
// along. The query writes to a record of its own, so a miss can clear the caller's hit flag and
// leave the last picked point and instance readable.
u32 ZytCameraLayer::castRay(const Vec2f& local, RayInfo* info) {
  if (!info) {
    invalidRayInfo();
    return 0;
  }
  const Ray ray = rayFromPoint(local);
  StorablePtr cameraHold, groupHold;
  ZytCameraInstance* camera = liveCamera(cameraHold);
  const Zone zone = handleFor<Zone>(cellOf(cameraGroup(groupHold)));
  ZoneHit hit;
  zone.intersect(ray.origin, ray.direction, kRayMode, Group(), hit, camera ? camera->farClip() : 0.0f);
  if (hit.hit)
    *info = hit;
  else
    info->hit = 0;
  return hit.hit;
}

ZyResult ZytCameraLayer::dragOnPlane(const Vec2f& local, const Vec3f& n, RayInfo& info) {
  if (!info.hit) return invalidRayInfo();
  const Vec3f p = info.point;
  // The plane is n·x + d = 0 with d = -(p·n). For n = (0, 1, 0) and p = (3, 2, 5), d is -2, the
  // plane y = 2. A pointer that meets it at (4, 2, 7) moves the group by (1, 0, 2).
  const Plane plane = {n, -(p.x * n.x + p.y * n.y + p.z * n.z)};
  const Ray ray = rayFromPoint(local);
  Matrix4 identity;
  Matrix4::setIdentity(identity);
  Vec3f h;
  // A ray that does not meet the plane is no error: the group and the record stay as they are, and
  // the drag can go on with the next pointer position.
  if (!Plane::intersectRay(plane, ray.origin, ray.direction, h, identity)) return ZY_OK;
  const Instance instance = Instance::cast(info.instance);
  if (instance.isValid()) {
    const Group group = instance.group();
    const Group root = group.zone().root();
    const Vec3f at = group.position(root);
    const Vec3f moved = sub(h, p);
    group.setPosition(root, Vec3f{at.x + moved.x, at.y + moved.y, at.z + moved.z});
  }
  // The new point becomes the start of the next drag, so each call adds only the movement since
  // the one before.
  info.point = h;
  return ZY_OK;
}

// The pointer's offset from the projected pick point gives both axis and angle. The axis lies in
// the camera's xy plane, at right angles to its viewing axis, so a purely horizontal offset turns
// about the camera's y axis. The turn is applied after world times view, that is in camera space,
// and the result is set relative to the camera's group.
ZyResult ZytCameraLayer::dragRotate(const Vec2f& local, RayInfo& info) {
  if (!info.hit) return invalidRayInfo();
  StorablePtr cameraHold, instanceHold;
  ZytMover* camera = cameraGroup(cameraHold);
  ZytMover* group = hitGroup(info, instanceHold);
  if (!camera || !group) return Utils::raiseError(ZY_E_NULL_HANDLE);
  Vec4f c;
  u32 outcode = 0;
  projectPoint(info.point, c, outcode);
  const Vec2f u = localToPixel(local);
  const Vec2f d = {u.x - c.x / c.w, u.y - c.y / c.w};
  const float len = Vec2f::length(d);
  const float root = std::sqrt(len * len + kTrackballSquared);
  if (len == 0.0f || root == 0.0f) return ZY_OK;
  // s approaches 1 but never exceeds it, however far the pointer is. An offset of 400 pixels gives
  // root = sqrt(160000 + 90000) = 500 and s = 0.8.
  const float s = len / root;
  Matrix4 turn;
  Matrix4::setIdentity(turn);
  Matrix4::setRotationAxisAngle(turn, Vec3f{d.y / len, d.x / len, 0.0f}, -s);
  // Both groups are brought up to date before their world matrices are read; otherwise the turn
  // could start from an outdated pose.
  camera->updateIfDirty();
  group->updateIfDirty();
  const Matrix4 world = group->getWorldMatrix();
  Matrix4 view;
  if (!Matrix4::invert(view, camera->getWorldMatrix())) return ZY_OK;
  Matrix4 t;
  Matrix4::multiply(t, world, view);
  Matrix4::multiply(t, t, turn);
  Quat4f q;
  Quat4f::setLookAt(q, row(t, 2), row(t, 1));
  group->setRotationRelativeTo(camera->record(), q);
  Vec3f picked;
  // The pixel position is multiplied by w again because unprojectPoint takes homogeneous input: at
  // w = 10, pixel 200 goes in as 2000. Keeping the old z and w puts the new point under the
  // pointer at the depth of the old one.
  unprojectPoint(Vec4f{u.x * c.w, u.y * c.w, c.z, c.w}, picked);
  info.point = picked;
  return ZY_OK;
}

// The old and the new point, the latter taken at the old one's depth, are seen as unit directions
// from the group's origin. Their cross product gives the axis, and its length is the sine of the
// angle between them.
ZyResult ZytCameraLayer::dragTurn(const Vec2f& local, RayInfo& info) {
  if (!info.hit) return invalidRayInfo();
  StorablePtr instanceHold;
  ZytMover* group = hitGroup(info, instanceHold);
  if (!group) return Utils::raiseError(ZY_E_NULL_HANDLE);
  Vec4f c;
  u32 outcode = 0;
  projectPoint(info.point, c, outcode);
  const Vec2f u = localToPixel(local);
  Vec3f target;
  unprojectPoint(Vec4f{u.x * c.w, u.y * c.w, c.z, c.w}, target);
  group->updateIfDirty();
  const Matrix4 world = group->getWorldMatrix();
  const Vec3f o = translationOf(world);
  const Vec3f a = normalised(sub(info.point, o));
  const Vec3f b = normalised(sub(target, o));
  Vec3f axis;
  cross(axis, a, b);
  const float sine = std::sqrt(Vec3f::dot(axis, axis));
  // Rounding can push the sine just above 1, where asin has no answer, hence the cap. For a = (1,
  // 0, 0) and b = (0.8, 0.6, 0) the sine is 0.6 and the angle about 0.644 radians.
  const float angle = sine > 0.0f ? std::asin(sine < 1.0f ? sine : 1.0f) : 0.0f;
  Matrix4 turn;
  Matrix4::setIdentity(turn);
  Matrix4::setRotationAxisAngle(turn, normalised(axis), angle);
  Matrix4 turned;
  Matrix4::multiply(turned, world, turn);
  Quat4f q;
  // The product also swings the translation row about the world's origin, but only the two axis
  // rows are used, so the group turns on the spot.
  Quat4f::setLookAt(q, row(turned, 2), row(turned, 1));
  StorablePtr cellHold;
  const ZytOIDRef<> cell = cellOf(group);
  cellHold = StorablePtr::fromRef(cell);
  const ZytCell* zone = dynamic_cast<ZytCell*>(cellHold.get());
  // The rotation was worked out in world axes and is therefore set relative to the root of the
  // group's cell, or to an empty reference when no cell is found.
  group->setRotationRelativeTo(zone ? zone->rootMover() : ZytOIDRef<>(), q);
  info.point = target;
  return ZY_OK;
}

Vec3f ZytCameraLayer::pointOnPlane(const Vec2f& local, const Vec3f& n, const Vec3f& a) {
  const Plane plane = {n, -Vec3f::dot(n, a)};
  const Ray ray = rayFromPoint(local);
  Matrix4 identity;
  Matrix4::setIdentity(identity);
  Vec3f h;
  return Plane::intersectRay(plane, ray.origin, ray.direction, h, identity) ? h : a;
}

// The factor is kept in the screen's cache manager and not in the layer, so layers that share the
// manager share the factor. Without a manager it reads 0 and setting it does nothing.
float ZytCameraLayer::cacheManagerFactor() const {
  CacheManager* manager = screen() ? screen()->cacheManager() : nullptr;
  return manager ? manager->detailFactor() : 0.0f;
}

void ZytCameraLayer::setCacheManagerFactor(float factor) {
  CacheManager* manager = screen() ? screen()->cacheManager() : nullptr;
  if (manager) manager->setDetailFactor(clamp(factor, 0.0f, 1.0f));
}

// ---- the handle family ---------------------------------------------------------------

namespace {

// Runs op on the layer behind the handle and returns its code; a handle that does not resolve
// returns its own code and op is not run. The pin holds the layer until op has finished.
template <class Op>
ZyResult withCameraLayer(const CameraLayer& handle, Op op) {
  ZytCameraLayer* l = nullptr;
  const ZyResult r = resolveAs(handle, l);
  if (ZY_FAILED(r)) return r;
  const StorablePtr pin(l);
  return op(l);
}

}  // namespace

CameraLayer CameraLayer::create(const Screen& screen, const Camera& camera, const Vec2f& position, const Vec2f& size,
                                const Vec2f& origin) {
  ZytScreen* s = implOf<ZytScreen>(screen);
  if (!s) return CameraLayer();
  const StorablePtr pin(s);
  const ZytOIDRefBase& c = recordOf(camera, true);
  if (c.isNull()) return CameraLayer();
  // The allocation gives null instead of throwing when memory runs out, and that null goes on to
  // sidOfNewLayer.
  ZytCameraLayer* layer = new (std::nothrow) ZytCameraLayer(s, c, position, size, origin);
  CameraLayer out;
  out.adoptSid(sidOfNewLayer(layer));
  return out;
}

CameraLayer CameraLayer::cast(const Object& object) { return castExact<CameraLayer>(object, typeId()); }

Camera CameraLayer::camera() const {
  ZytCameraLayer* l = implOf<ZytCameraLayer>(*this);
  return l ? handleFor<Camera>(l->camera()) : Camera();
}

ZyResult CameraLayer::setCamera(const Camera& camera) const {
  return withCameraLayer(*this, [&](ZytCameraLayer* l) -> ZyResult {
    const ZytOIDRefBase* ref = nullptr;
    const ZyResult r = SidTable::instance().resolveRef(camera.sid(), ref, true);
    if (ZY_FAILED(r)) return r;
    l->setCamera(*ref);
    return ZY_OK;
  });
}

u32 CameraLayer::castRay(const Vec2f& local, RayInfo* info) const {
  ZytCameraLayer* l = implOf<ZytCameraLayer>(*this);
  if (!l) return 0;
  const StorablePtr pin(l);
  return l->castRay(local, info);
}

ZyResult CameraLayer::dragOnPlane(const Vec2f& local, const Vec3f& normal, RayInfo& info) const {
  return withCameraLayer(*this, [&](ZytCameraLayer* l) -> ZyResult { return l->dragOnPlane(local, normal, info); });
}

ZyResult CameraLayer::dragRotate(const Vec2f& local, RayInfo& info) const {
  return withCameraLayer(*this, [&](ZytCameraLayer* l) -> ZyResult { return l->dragRotate(local, info); });
}

ZyResult CameraLayer::dragTurn(const Vec2f& local, RayInfo& info) const {
  return withCameraLayer(*this, [&](ZytCameraLayer* l) -> ZyResult { return l->dragTurn(local, info); });
}

Vec3f CameraLayer::pointOnPlane(const Vec2f& local, const Vec3f& normal, const Vec3f& planePoint) const {
  ZytCameraLayer* l = implOf<ZytCameraLayer>(*this);
  if (!l) return Vec3f{0.0f, 0.0f, 0.0f};
  const StorablePtr pin(l);
  return l->pointOnPlane(local, normal, planePoint);
}

bool CameraLayer::worldToScreen(const Vec3f& world, Vec2f& screen, Vec2f& local) const {
  ZytCameraLayer* l = implOf<ZytCameraLayer>(*this);
  if (!l) return false;
  const StorablePtr pin(l);
  return l->worldToScreen(world, &screen, &local);
}

bool CameraLayer::worldToLocal(const Vec3f& world, Vec2f& local) const {
  ZytCameraLayer* l = implOf<ZytCameraLayer>(*this);
  if (!l) return false;
  const StorablePtr pin(l);
  return l->worldToScreen(world, nullptr, &local);
}

// world stays untouched only when the handle does not resolve. A layer whose view cannot be set up
// writes zeros.
void CameraLayer::localToWorld(const Vec2f& local, Vec3f& world) const {
  ZytCameraLayer* l = implOf<ZytCameraLayer>(*this);
  if (!l) return;
  const StorablePtr pin(l);
  world = l->localToWorld(local);
}

ZyResult CameraLayer::setCacheManagerFactor(float factor) const {
  return withCameraLayer(*this, [&](ZytCameraLayer* l) -> ZyResult {
    l->setCacheManagerFactor(factor);
    return ZY_OK;
  });
}

float CameraLayer::cacheManagerFactor() const {
  ZytCameraLayer* l = implOf<ZytCameraLayer>(*this);
  return l ? l->cacheManagerFactor() : 0.0f;
}

}  // namespace Zy
