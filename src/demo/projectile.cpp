/*
 * Makes projectiles and runs them from launch to impact. createProjectile first makes sure of the
 * shared record, since the constructor and tick reach it through statics() without a null check.
 * The constructor hangs a small box and a flare under a group of its own; attach puts that group
 * under the mover and sets it flying. Each tick then searches the stretch ahead, and a hit or an
 * expired life ends in destroyInstance. The shared mesh, message type and flare source are made
 * once and reused.
 */
#include "demo/projectile.h"

#include <cstdlib>
#include <new>

#include "api/apishader.h"
#include "api/apitexture.h"
#include "api/apizone.h"
#include "api/database.h"
#include "demo/creature.h"
#include "demo/effects.h"
#include "demo/random.h"
#include "demo/singleton.h"
#include "game/entity/entitymanager.h"
#include "game/entity/module.h"
#include "game/machine/machcom.h"
#include "game/schema/schemaif.h"
#include "game/script/message.h"
#include "utils/allocator.h"

namespace {

// Shared by every projectile.
struct ProjectileStatics {
  Zy::ComRef<Zy::MessageType> hitType;
  Zy::Mesh box;
  Zy::FxSourceCuboid flareSource;
  Zy::Object type;
  Zy::ZoneHit hit;
};

using Shared = DemoShared<ProjectileStatics>;

ProjectileStatics* staticsRecord() { return Shared::made(ProjectileImpl::releaseStatics); }

// A projectile's own calls: the record was made before the first projectile.
ProjectileStatics& statics() { return *Shared::get(); }


}  // namespace

Zy::Object projectileType() {
  ProjectileStatics* s = staticsRecord();
  return s ? entityTypeNamed("projectile", &s->type) : Zy::Object();
}

ZyResult createProjectile(Zy::Entity** out) {
  *out = nullptr;
  // Must come before the projectile is made, because its constructor dereferences the record.
  if (!staticsRecord()) return ZY_E_OUTOFMEMORY;
  // One whose making had a request refused is let go of again; the manager
  // asks later.
  if (ProjectileImpl* made = Utils::makeWhole<ProjectileImpl>()) *out = made->entityView();
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

Zy::Mesh makeBoxGeom(float edge) {
  const Zy::Mesh mesh = Zy::Mesh::create(nullptr, Zy::Database());
  mesh.setIntersectable(false);
  mesh.setLightable(false);
  const Zy::Shader shader = Zy::Shader::create(nullptr, Zy::TextureEffect(), Zy::Database());
  // Half the edge on each side centres the box on the origin: an edge of 0.01 gives corners at
  // -0.005 and 0.005.
  const float h = edge / 2;
  mesh.addBox(Box3f{Vec3f{-h, -h, -h}, Vec3f{h, h, h}}, shader);
  return mesh;
}

ZyResult findInstanceForGroup(const Zy::Group& group, Zy::EntityInstance** out) {
  *out = nullptr;
  // Climbs the parents until a group moves an instance; a loop in a
  // damaged hierarchy cannot hold it for ever.
  Zy::Group g = group;
  for (u32 depth = 0; depth < 1024; ++depth) {
    if (!g.isValid()) return ZY_E_FAIL;
    Zy::ComRef<Zy::EntityManager> manager =
        Zy::createView<Zy::EntityManager>(Zy::CLSID_EntityManagerImpl, Zy::kGameServicesModule);
    if (!manager) return ZY_E_FAIL;
    Zy::ComRef<Zy::EntityIterator> it;
    manager->createRelatedIterator(g, it.out());
    // The nearest group with an instance decides, so an instance nested under another is found
    // before the outer one.
    if (it && it->isValid()) return it->current(out);
    g = g.parent();
  }
  return ZY_E_FAIL;
}

void ProjectileImpl::initStatics() {
  ProjectileStatics& s = statics();
  // Each made until it is there: one refused is not missing for good.
  if (!s.hitType) s.hitType = messageTypeNamed("hit");
  if (!s.box.isValid()) s.box = makeBoxGeom(0.01f);
  if (!s.flareSource.isValid()) s.flareSource = Zy::FxSourceCuboid::find("flareflicker");
}

// Empties the fields but does not free the record here; a later constructor finds them empty and
// calls initStatics again.
void ProjectileImpl::releaseStatics() {
  ProjectileStatics* record = Shared::get();
  if (!record) return;
  ProjectileStatics& s = *record;
  s.hitType.reset();
  s.box = Zy::Mesh();
  s.flareSource = Zy::FxSourceCuboid();
  s.type = Zy::Object();
  s.hit = Zy::ZoneHit();
}

ProjectileImpl::ProjectileImpl() : m_lastPosition{0, 0, 0}, m_life(0) {
  const ProjectileStatics& made = statics();
  // Any one missing value is enough to call initStatics, which leaves those already present alone.
  // While flareflicker cannot be found, each new projectile looks for it again.
  if (!made.hitType || !made.box.isValid() || !made.flareSource.isValid()) initStatics();
  const ProjectileStatics& s = statics();
  m_visual = Zy::Group::create(nullptr, Zy::Group(), Zy::Database());
  m_body = instanceUnder(s.box, m_visual);
  m_flare = effectUnder(s.flareSource, m_visual);
}

ProjectileImpl::~ProjectileImpl() { m_visual.destroy(); }

bool ProjectileImpl::attach(Zy::EntityInstance* instance) {
  if (!EntityBase::attach(instance)) return false;
  const Zy::Group mover = Zy::Group::cast(EntityBase::mover());
  const Vec3f forward = forwardOf(mover.localOrientation());
  // Velocity is set once and tick never changes it: 40 units a second make 2 units per 0.05 second
  // tick, and about 120 over the 3 seconds of life.
  mover.setLocalVelocity(scaled(forward, 40.0f));
  // The starting point for the first tick's step; without it that step would be measured from the
  // origin.
  m_lastPosition = ZoneFrame(mover).position(mover);
  m_visual.setParent(mover);
  setTickDelay(0.05f);
  m_life = 3.0f;
  return true;
}

void ProjectileImpl::tick(float seconds) {
  m_life -= seconds;
  if (m_life < 0.0f) {
    destroyInstance();
    return;
  }
  const Zy::Group mover = Zy::Group::cast(EntityBase::mover());
  const ZoneFrame frame(mover);
  const Vec3f p = frame.position(mover);
  // The step since the last tick serves as the forecast for the next: the search starts at p and
  // reaches as far again in the same direction. After moving from 10 to 12 it covers 12 to 14, and
  // the next tick at 14 carries on from there.
  const Vec3f d = sub(p, m_lastPosition);
  const float d2 = Vec3f::dot(d, d);
  const float distance = d2 > 0.0f ? std::sqrt(d2) : 0.0f;
  const Vec3f direction = scaled(d, invSqrt(d2));
  ProjectileStatics& s = statics();
  // All projectiles share this hit record, so it is emptied first; otherwise an earlier hit would
  // still stand when the mover has no zone to search.
  s.hit = Zy::ZoneHit();
  if (frame.zone.isValid())
    frame.zone.intersect(p, direction, Zy::Zone::THROUGH_PORTALS | Zy::Zone::RETURN_INSTANCE, mover, s.hit, distance);
  if (!s.hit.hit) {
    m_lastPosition = p;
    return;
  }
  const Zy::Instance struck = Zy::Instance::cast(s.hit.instance);
  Zy::ComRef<Zy::EntityInstance> target;
  // The result is not checked: a failed search leaves target null, which selects the wall-hit
  // branch.
  findInstanceForGroup(struck.group(), target.out());
  if (target) {
    Zy::ComRef<Zy::Entity> entity;
    target->entity(entity.out());
    Zy::ComRef<Zy::MessagePeer> peer;
    if (entity) peer = Zy::queryView<Zy::MessagePeer>(entity.get());
    Zy::ComRef<Zy::Message> message =
        Zy::createView<Zy::Message>(Zy::CLSID_MessageImpl, Zy::kGameServicesModule);
    if (message) {
      message->setType(s.hitType.get());
      sendMessage(peer.get(), message.get(), nullptr);
    }
  } else {
    WallHitPool* pool = WallHitPool::instance();
    // The effect is optional: without a pool or a free effect the projectile still ends below.
    WallHit* effect = pool ? pool->acquire() : nullptr;
    if (effect) {
      effect->place(p, frame.orientation(mover), frame.root);
      effect->start(randomWord() % 2, 0.5f);
    }
  }
  destroyInstance();
}

void ProjectileImpl::detach(bool destroying) {
  // The visual belongs to this object, whose destructor destroys it, so it leaves the mover before
  // the mover is destroyed. The base call comes last because mover() is still needed.
  m_visual.setParent(Zy::Group());
  Zy::Group::cast(EntityBase::mover()).destroy();
  EntityBase::detach(destroying);
}
