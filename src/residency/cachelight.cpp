/*
 * Mirrors a placed light body into a renderer light. The constructor creates the driver light,
 * joins the manager's list and runs update, which later callers repeat. A changed light revision
 * leads to setUp, which sends all settings; otherwise position and spot direction are compared
 * with the last values sent. Those stored values must change together with the driver calls, or a
 * later change would go unnoticed.
 */
#include "residency/cachelight.h"

#include <cstring>

#include "draw/draw.h"
#include "maths/fastmaths.h"
#include "maths/matrix.h"
#include "maths/quat.h"
#include "residency/cachemgr.h"
#include "world/body.h"
#include "world/light.h"
#include "world/mover.h"

namespace {

// The light geom of the body, or null.
ZytLight* lightOf(const ZytBody* body, StorablePtr& hold) {
  // The caller's hold keeps the geom referenced, so it has to outlive the returned pointer.
  if (!body || body->geomRef().isNull() || ZY_FAILED(body->geomRef().deref(hold))) return nullptr;
  return dynamic_cast<ZytLight*>(hold.get());
}

bool differs(const Vec3f& a, const Vec3f& b) { return a.x != b.x || a.y != b.y || a.z != b.z; }

}  // namespace

// The starting m_lastFlags of ~0u can't equal a revision whose low two bits are masked off, so the
// first update that finds a light runs the full setUp.
CacheLight::CacheLight(ZytBody* body, CacheManager* manager)
    : World::CacheLight(manager),
      m_body(body),
      m_light(nullptr),
      m_lastFlags(~0u),
      m_position{0, 0, 0},
      m_direction{0, 0, 0},
      m_lastFrame(~0u),
      m_slot(ZY_NO_MATRIX_HANDLE) {
  if (body) m_bodyRef = body->record();
  StorablePtr geomHold;
  const ZytLight* light = lightOf(body, geomHold);
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  // A body without a light geom gets a point light.
  if (renderer) m_light = Utils::retainObject(renderer->createLight(light && light->isSpot() ? KIND_SPOT : KIND_POINT));
  StorablePtr moverHold;
  if (ZytMover* mover = body ? ZytMover::load(body->parentRef(), moverHold) : nullptr) m_slot = mover->matrixHandle();
  if (manager) manager->addObject(this);
  update();
}

CacheLight::~CacheLight() {
  CacheManager* manager = CacheManager::live(m_manager);
  // During shutdown the manager clears its light map itself, so the entry is removed here only
  // before that.
  if (manager && !manager->isShuttingDown()) manager->forgetLightCache(m_bodyRef, this);
  Utils::releaseObject(m_light);
  m_body.release();
  m_bodyRef.release();
}

void CacheLight::readTransform(Vec3f& position, Vec3f& direction) const {
  // Without a matrix slot the identity stays, which gives position (0, 0, 0) and, from q = (0, 0,
  // 0, 1), direction (0, 0, 1).
  Matrix4 world;
  Matrix4::setIdentity(world);
  const float* slot =
      m_slot == ZY_NO_MATRIX_HANDLE ? nullptr : ZyFastMaths::MathsManager::instance()->matrixHandleAddress(m_slot);
  if (slot) {
    world.kind = Matrix4::PROJECTIVE;
    std::memcpy(world.m, slot, sizeof(world.m));
  }
  position = Vec3f{world.m[3][0], world.m[3][1], world.m[3][2]};
  Quat4f q;
  Quat4f::fromMatrix4(q, world, true);
  // The rotation applied to the z axis.
  direction = Vec3f{2 * (q.x * q.z + q.w * q.y), 2 * (q.y * q.z - q.w * q.x), 1 - 2 * (q.x * q.x + q.y * q.y)};
}

void CacheLight::update() {
  markUsed();
  CacheManager* manager = CacheManager::live(m_manager);
  if (!manager || m_lastFrame == manager->frameNumber()) return;
  // The frame is stamped before the light is looked up, so a geom that can't be reached is tried
  // once a frame, not at each call.
  m_lastFrame = manager->frameNumber();
  ZytBody* body = m_body.as<ZytBody>();
  StorablePtr geomHold;
  const ZytLight* light = lightOf(body, geomHold);
  if (!light || !m_light) return;
  if (body->hasCaps(CapsDisabled)) {
    m_light->setEnabled(0);
    return;
  }
  Vec3f position, direction;
  readTransform(position, direction);
  // Changes in the low two bits alone are ignored: revisions 13 and 15 both give 12, while 16
  // counts as new.
  const u32 flags = light->revision() & ~3u;
  if (flags != m_lastFlags) {
    setUp(light, position, direction);
    m_lastFlags = flags;
    return;
  }
  if (differs(position, m_position)) {
    m_light->setPosition(position);
    m_position = position;
  }
  if (light->isSpot() && differs(direction, m_direction)) {
    m_light->setDirection(direction);
    m_direction = direction;
  }
}

void CacheLight::setUp(const ZytLight* light, const Vec3f& position, const Vec3f& direction) {
  if (light->isSpot()) {
    m_light->setInnerAngle(light->minAngle());
    m_light->setOuterAngle(light->maxAngle());
    m_light->setDirection(direction);
    m_direction = direction;
  }
  m_position = position;
  m_light->setEnabled(1);
  m_light->setPosition(position);
  const bool off = light->hasCaps(CapsDisabled);
  // A disabled light geom stays enabled in the renderer but gets no range and a black colour.
  m_light->setRange(off ? 0.0f : light->radius());
  m_light->setColour(off ? Vec3f{0, 0, 0} : light->color());
  m_light->setAttenuation(Vec3f{1.0f / light->intensityO(), 0.0f, light->attenuation()});
}
