/*
 * Runs a walking, shooting creature as a state machine. Once attached, it starts in
 * BadtractChoose; every tick reads the mover's pose, lets the current state's step method work out
 * a move and a turn, then writes the pose back. Choosing picks a target or a route, walking and
 * turning alternate along that route, and chooseRest ends walks and attacks alike. Animation
 * messages let the walk move, fire the shots and end the pauses, while contact callbacks can cut a
 * walk short with an attack. One shared record holds the template puppet, sounds and message
 * types, and must exist before the first constructor runs.
 */
#include "demo/badtract.h"

#include <cstdlib>
#include <new>

#include "api/apiregion.h"
#include "api/clip.h"
#include "api/database.h"
#include "demo/cameras.h"
#include "demo/creature.h"
#include "demo/projectile.h"
#include "demo/random.h"
#include "demo/singleton.h"
#include "demo/vecmath.h"
#include "demo/waypoints.h"
#include "game/entity/entitymanager.h"
#include "game/entity/intersection.h"
#include "game/entity/module.h"
#include "game/machine/animfactory.h"
#include "game/machine/machcom.h"
#include "game/machine/markupiface.h"
#include "game/schema/schemaif.h"
#include "game/script/message.h"
#include "utils/allocator.h"

namespace {

const float kWalkSpeed = 2.0f;
const float kRunSpeed = 6.0f;
const float kRunAfter = 3.0f;
const float kRestThreshold = 0.25f;
const float kTurnRate = 3.0f;
// Least cosine, with kMargin added, at which something counts as ahead: a dot product of 0.901, or
// about 26 degrees off the forward axis. Walking, turning and target choice share the pair so that
// they agree on what facing means.
const float kFacing = 0.9f;
const float kMargin = 0.001f;
const float kArrival = 1.0f;
const float kSteering = 0.3f;
const u32 kShotsPerAttack = 5;
const float kFlashTime = 0.1f;
const float kCameraHold = 20.0f;
const u32 kIgnorePercent = 31;

// Every Badtract uses this one record. A constructor fills whichever fields are still empty, and
// the template puppet serves only as the source that each creature's own puppet is cloned from.
struct BadtractShared {
  Zy::Object type;
  Zy::ComRef<Zy::Puppet> templatePuppet;
  Zy::Sound fire, steps;
  Zy::ComRef<Zy::MessageType> fireType, startMoveType, stepType, endPauseType;
};

using Shared = DemoShared<BadtractShared>;

// Null when there is no memory for the record, so both callers test the result before using it.
BadtractShared* sharedRecord() { return Shared::made(BadtractImpl::releaseShared); }

// A Badtract's own calls: the record was made before the first Badtract.
BadtractShared& shared() { return *Shared::get(); }

}  // namespace

Zy::Object badtractType() {
  BadtractShared* s = sharedRecord();
  return s ? entityTypeNamed("badtract", &s->type) : Zy::Object();
}

ZyResult createBadtract(Zy::Entity** out) {
  *out = nullptr;
  // The constructor dereferences the record without a test, so it has to be there before makeWhole
  // runs.
  if (!sharedRecord()) return ZY_E_OUTOFMEMORY;
  // One whose making had a request refused is let go of again; the manager
  // asks later.
  if (BadtractImpl* made = Utils::makeWhole<BadtractImpl>()) *out = made->entityView();
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

// Empties the fields but leaves the record in place, so a later constructor can fill them again.
// Until one does, a living Badtract matches no animation message, because the types it compares
// with are null.
void BadtractImpl::releaseShared() {
  BadtractShared* record = Shared::get();
  if (!record) return;
  BadtractShared& s = *record;
  s.type = Zy::Object();
  s.templatePuppet.reset();
  s.fire = s.steps = Zy::Sound();
  s.fireType.reset();
  s.startMoveType.reset();
  s.stepType.reset();
  s.endPauseType.reset();
}

BadtractImpl::BadtractImpl()
    : m_nextStepSound(0),
      m_gunIndex(-1),
      m_state(BadtractIdle),
      m_stateTime(0),
      m_running(0),
      m_ignoreContacts(0),
      m_moveStarted(0),
      m_lastSide(0),
      m_shotsFired(0),
      m_flashTime(0),
      m_watched(false) {
  BadtractShared& s = shared();
  if (!s.templatePuppet) s.templatePuppet = makePuppetTemplate("ptheart", "ptheart", "psychotract_zyam");
  // Each made until it is there: one refused is not missing for good.
  if (!s.fireType) s.fireType = messageTypeNamed("fire");
  if (!s.startMoveType) s.startMoveType = messageTypeNamed("startMove");
  if (!s.stepType) s.stepType = messageTypeNamed("step");
  if (!s.endPauseType) s.endPauseType = messageTypeNamed("endPause");
  if (!s.fire.isValid()) s.fire = Zy::Sound::find("fire");
  if (!s.steps.isValid()) s.steps = Zy::Sound::find("steps");

  const Zy::Database none;
  m_model = Zy::Group::create(nullptr, Zy::Group(), none);
  Zy::Cluster cluster;
  // The order matters: the template's target yields the cluster, an instance of that cluster is
  // made under the model group, and only then can the puppet be cloned onto the instance. If a
  // step fails, the creature goes on with a null puppet, which later code tests for.
  if (s.templatePuppet) {
    cluster = Zy::Cluster::cast(Zy::ClusterInstance::cast(s.templatePuppet->target()).geom());
    if (cluster.isValid()) m_cluster = Zy::ClusterInstance::create(nullptr, cluster, m_model, none);
    if (m_cluster.isValid()) s.templatePuppet->clone(m_cluster, m_puppet.out());
  }

  // The contact volume that attach registers: 10 by 10 on the ground and 5 high, centred on the
  // model's origin.
  const Zy::Region region = Zy::Region::create(nullptr, Box3f{Vec3f{-5, 0, -5}, Vec3f{5, 5, 5}}, none);
  m_body = Zy::Instance::create(nullptr, region, m_model, none);

  if (cluster.isValid()) {
    Zy::ComRef<Zy::IndexMarkup> markup =
        Zy::createView<Zy::IndexMarkup>(Zy::CLSID_IndexMarkupImpl, Zy::kGameServicesModule);
    u32 index = 0;
    if (markup) {
      markup->setObject(cluster);
      markup->setDatabase(Zy::Object());
      // The index is checked against this instance's transforms here because shoot uses it without
      // a further check; otherwise m_gunIndex stays -1.
      if (markup->findMarker("gun", &index) && index < m_cluster.transformCount()) m_gunIndex = (s32)index;
    }
  }

  m_flashLight = Zy::Light::create(nullptr, none);
  m_flashLight.setRadius(10.0f);
  m_flashLight.setIntensityO(1.5f);
  m_flashLight.setIntensityR(0.1f);

  const Box3f box = cluster.isValid() ? cluster.box() : Box3f{Vec3f{0, 0, 0}, Vec3f{0, 0, 0}};
  const Zy::Group cameraGroup = Zy::Group::create(nullptr, m_model, none);
  // Placed from the model's box: a box maximum of (2, 3, 1) puts the camera at (1, 3, 4). Without
  // a cluster the box is all zero and the camera sits at the model's origin.
  cameraGroup.setLocalPosition(Vec3f{0.5f * box.max.x, box.max.y, 4 * box.max.z});
  cameraGroup.setLocalOrientation(axisAngle(upVector(), halfTurn));
  m_camera = Zy::Camera::create(nullptr, cameraGroup, none);

  m_fireSound = soundUnder(s.fire, m_model, true);
  m_stepSound = soundUnder(s.steps, m_model, true);
}

// After a detach the model group is already destroyed, so the handles go through destroyIfValid.
// The puppet's target is destroyed while m_puppet still gives access to it; the reference itself
// is dropped at the end.
BadtractImpl::~BadtractImpl() {
  destroyIfValid(m_fireSound);
  destroyIfValid(m_stepSound);
  destroyIfValid(m_flashLight);
  if (m_flash.isValid()) {
    destroyIfValid(m_flash.group());
    m_flash = Zy::Instance();
  }
  if (m_puppet) destroyIfValid(m_puppet->target());
  destroyIfValid(m_camera);
  destroyIfValid(m_model);
  m_contacts.clear();
  m_attacked.clear();
  m_target.reset();
  m_puppet.reset();
}

Zy::Group BadtractImpl::modelGroup() const {
  if (m_puppet) {
    const Zy::Group g = Zy::Instance::cast(m_puppet->target()).group();
    if (g.isValid()) return g;
  }
  return m_model;
}

void BadtractImpl::setPuppetMode(const char* name) { setModeNamed(m_puppet.get(), name); }

// The model hangs under the mover, the group that tick moves, so it follows without further work.
// BadtractChoose is entered last, when messages, contacts and camera are set up.
bool BadtractImpl::attach(Zy::EntityInstance* instance) {
  if (!EntityBase::attach(instance)) return false;
  if (m_puppet) subscribe(Zy::queryView<Zy::MessagePeer>(m_puppet.get()).get());
  const Zy::Group model = modelGroup();
  model.setParent(Zy::Group::cast(mover()));
  model.setLocalOrientation(axisAngle(upVector(), halfTurn));
  Zy::ComRef<Zy::IntersectionManager> intersections =
      Zy::createView<Zy::IntersectionManager>(Zy::CLSID_IntersectionManagerImpl, Zy::kGameServicesModule);
  // Remembers whether registration succeeded, so that detach unregisters only what was registered.
  m_watched = intersections && ZY_SUCCEEDED(intersections->registerInstance(instance, m_body, 0));
  if (CameraManager* cameras = CameraManager::instance()) cameras->addCamera(m_camera, kCameraHold);
  setState(BadtractChoose);
  return true;
}

// Undoes attach. The camera leaves the manager's list before the model group it hangs under is
// destroyed, and the base class detaches last because its instance is still needed for
// unregistering.
void BadtractImpl::detach(bool destroying) {
  setState(BadtractIdle);
  if (CameraManager* cameras = CameraManager::instance()) cameras->removeCamera(m_camera);
  destroyIfValid(modelGroup());
  Zy::ComRef<Zy::EntityInstance> self;
  self.adopt(EntityBase::instance());
  Zy::ComRef<Zy::IntersectionManager> intersections =
      Zy::createView<Zy::IntersectionManager>(Zy::CLSID_IntersectionManagerImpl, Zy::kGameServicesModule);
  if (intersections && self && m_watched) intersections->unregisterInstance(self.get());
  m_watched = false;
  if (m_puppet) unsubscribe(Zy::queryView<Zy::MessagePeer>(m_puppet.get()).get());
  EntityBase::detach(destroying);
}

// Entering the state already held does nothing: the timer, counters and animation run on. A real
// change restarts m_stateTime and resets what the new state counts, so a walk resumed after a turn
// begins at walking speed again.
void BadtractImpl::setState(s32 s) {
  if (s == m_state) return;
  m_state = s;
  m_stateTime = 0;
  switch (s) {
    case BadtractWalk:
      m_running = 0;
      m_moveStarted = 0;
      // Drawn anew for each walk: remainders 0 to 30 of 100 make the creature ignore new contacts,
      // so about 31 walks in 100 are not interrupted.
      m_ignoreContacts = randomWord() % 100 < kIgnorePercent ? 1 : 0;
      setPuppetMode("walkForward");
      break;
    case BadtractTurn:
      m_lastSide = 0;
      break;
    case BadtractAttack:
      m_shotsFired = 0;
      setPuppetMode("fire");
      break;
    case BadtractChoose:
      m_target.reset();
      setPuppetMode(nullptr);
      break;
    case BadtractPause:
      setPuppetMode("pause");
      break;
    default:
      setPuppetMode(nullptr);
      break;
  }
}

// Maps the random value from -1..1 to 0..1. A draw of -0.5 gives 0.25, which is not above the
// threshold, so the creature pauses; a draw of 0 gives 0.5 and it chooses again at once.
void BadtractImpl::chooseRest() {
  const float u = randomSigned() * 0.5f + 0.5f;
  setState(kRestThreshold < u ? BadtractChoose : BadtractPause);
}

// The route starts at the waypoint nearest the creature, not at the goal; walkStep then asks the
// graph for one leg after another. With no waypoint the state is unchanged, and a creature still
// choosing tries again next tick.
void BadtractImpl::walkTo(const Zy::Group& group) {
  m_goal = group;
  const Zy::Group self = Zy::Group::cast(mover());
  WaypointGraph* graph = WaypointGraph::instance();
  m_waypoint = graph ? graph->nearestWaypoint(ZoneFrame(self).position(self)) : Zy::Group();
  if (m_waypoint.isValid()) setState(BadtractWalk);
}

void BadtractImpl::tick(float dt) {
  m_stateTime += dt;
  // The flash is timed here, outside the states, so it goes out on time even if the attack that
  // lit it has ended.
  if (m_flash.isValid()) {
    m_flashTime -= dt;
    if (m_flashTime <= 0) {
      m_flash.group().destroy();
      m_flash = Zy::Instance();
    }
  }
  const Zy::Group self = Zy::Group::cast(mover());
  const ZoneFrame frame(self);
  const Vec3f p = frame.position(self);
  const Quat4f o = frame.orientation(self);
  Vec3f move{0, 0, 0};
  Quat4f rot = identityQuat();
  switch (m_state) {
    case BadtractWalk:
      walkStep(p, o, dt, &move, &rot);
      break;
    case BadtractTurn:
      turnStep(p, o, dt, &rot);
      break;
    case BadtractAttack:
      attackStep(p, o, &rot);
      break;
    case BadtractChoose:
      chooseStep(p, o);
      break;
    default:
      break;
  }
  // The move is added in the zone root's frame, while the turn is multiplied on the right of the
  // old orientation. States that set neither write the same pose back.
  self.setPosition(frame.root, add(p, move));
  self.setOrientation(frame.root, product(o, rot));
}

void BadtractImpl::walkStep(const Vec3f& p, const Quat4f& o, float dt, Vec3f* move, Quat4f* rot) {
  if (!m_running && m_stateTime >= kRunAfter) {
    m_running = 1;
    setPuppetMode("runForward");
  }
  // No ground is covered until the animation sends "startMove", which sets m_moveStarted. Each
  // entry into BadtractWalk clears the flag, so the wait is repeated after every turn.
  if (!m_waypoint.isValid() || !m_moveStarted) return;
  const Zy::Group self = Zy::Group::cast(mover());
  const Vec3f d = sub(ZoneFrame(self).position(m_waypoint), p);
  const float length = lengthOf(d);
  if (length <= kArrival) {
    WaypointGraph* graph = WaypointGraph::instance();
    // Reaching the goal itself, or getting no next waypoint from the graph, ends the route. The
    // attacked list is then cleared, so earlier targets may be picked again.
    if (graph && m_goal.isValid() && m_goal != m_waypoint)
      m_waypoint = graph->nextWaypoint(m_waypoint, m_goal);
    else
      m_waypoint = Zy::Group();
    if (!m_waypoint.isValid()) {
      m_attacked.clear();
      chooseRest();
    }
    return;
  }
  // The arrival test above has returned for short distances, so length is greater than 1 and the
  // division is sound.
  const Vec3f u = scaled(d, 1.0f / length);
  const Vec3f f = forwardOf(o);
  if (Vec3f::dot(u, f) - kFacing - kMargin < 0) {
    setState(BadtractTurn);
    return;
  }
  const float speed = m_running ? kRunSpeed : kWalkSpeed;
  // The blend weight and the step both scale with dt: at 0.05 seconds the weight is 0.015 and a
  // walking step is 2 * 0.05 = 0.1 units, a running one 0.3.
  const Vec3f n = lerp(u, f, kSteering * dt);
  turnToward(o, n, upOf(o), rot);
  *move = scaled(n, speed * dt);
}

void BadtractImpl::turnStep(const Vec3f& p, const Quat4f& o, float dt, Quat4f* rot) {
  if (!m_waypoint.isValid()) {
    setState(BadtractWalk);
    return;
  }
  const Zy::Group self = Zy::Group::cast(mover());
  Vec3f u;
  // Standing on the waypoint: there is nothing to turn to; the walk notes
  // the arrival.
  if (!normalised(sub(ZoneFrame(self).position(m_waypoint), p), &u)) {
    setState(BadtractWalk);
    return;
  }
  const char* mode;
  // m_lastSide carries over from tick to tick and is zeroed when the state is entered. The
  // animation changes only when faceStep names a mode; once it reports facing, the walk takes
  // over.
  if (faceStep(o, u, kFacing, kMargin, kTurnRate, dt, &m_lastSide, &mode, rot)) {
    setState(BadtractWalk);
  } else if (mode) {
    setPuppetMode(mode);
  }
}

// An instance can outlive its entity, so holding a reference is not enough: this asks whether it
// has an entity now.
static bool embodied(Zy::EntityInstance* instance) {
  if (!instance) return false;
  Zy::ComRef<Zy::Entity> entity;
  instance->entity(entity.out());
  return entity.get() != nullptr;
}

static void pruneGone(Utils::Vector<Zy::ComRef<Zy::EntityInstance>>& list) {
  // Runs from the end so that a removal does not disturb the entries still to be visited; an empty
  // list ends the loop at once.
  for (u32 i = list.count(); i-- > 0;)
    if (!embodied(list[i].get())) list.removeAt(i);
}

static bool listed(const Utils::Vector<Zy::ComRef<Zy::EntityInstance>>& list, Zy::EntityInstance* instance) {
  for (u32 i = 0; i < list.count(); ++i)
    if (list[i].get() == instance) return true;
  return false;
}

// False also when both stand at the same position, since no direction can be formed then.
bool BadtractImpl::inFront(Zy::EntityInstance* other, const Vec3f& p, const Quat4f& o) const {
  const Zy::Group self = Zy::Group::cast(mover());
  Vec3f u;
  if (!normalised(sub(ZoneFrame(self).position(Zy::Group::cast(other->mover())), p), &u)) return false;
  return Vec3f::dot(u, forwardOf(o)) - kFacing - kMargin >= 0;
}

// Entities that are gone are dropped first, because inFront calls each contact's mover. The first
// contact in front that has not yet been attacked becomes the target; otherwise a random waypoint
// becomes the goal. With no waypoints the state stays and the search repeats next tick.
void BadtractImpl::chooseStep(const Vec3f& p, const Quat4f& o) {
  pruneGone(m_contacts);
  pruneGone(m_attacked);
  for (u32 i = 0; i < m_contacts.count() && !m_target; ++i) {
    Zy::EntityInstance* contact = m_contacts[i].get();
    if (listed(m_attacked, contact)) continue;
    if (inFront(contact, p, o)) m_target.set(contact);
  }
  if (m_target) {
    setState(BadtractAttack);
    return;
  }
  WaypointGraph* graph = WaypointGraph::instance();
  if (!graph) return;
  const Utils::Vector<Zy::Group>& nodes = graph->nodes();
  if (nodes.count() > 0) walkTo(nodes[randomWord() % nodes.count()]);
}

// Only aims and decides when to stop; the shots come from "fire" messages, which shoot counts.
// After five, the target joins m_attacked so that chooseStep passes over it. A target that
// vanishes earlier ends the attack without being listed.
void BadtractImpl::attackStep(const Vec3f& p, const Quat4f& o, Quat4f* rot) {
  if (m_shotsFired >= kShotsPerAttack) {
    if (m_target) addUnique(m_attacked, m_target.get());
    playSound(m_fireSound, 2);
    chooseRest();
    return;
  }
  if (!embodied(m_target.get())) {
    chooseRest();
    return;
  }
  const Zy::Group self = Zy::Group::cast(mover());
  Vec3f u;
  if (!normalised(sub(ZoneFrame(self).position(Zy::Group::cast(m_target->mover())), p), &u)) return;
  // Dropping the height keeps the creature upright: it turns toward a higher or lower target
  // without tilting.
  u.y = 0;
  turnToward(o, u, Vec3f{0, 1, 0}, rot);
}

ZyResult BadtractImpl::receiveMessage(Zy::MessagePeer*, Zy::Message* message, Com::Unknown*) {
  const Zy::ComRef<Zy::MessageType> type = typeOf(message);
  const BadtractShared& s = shared();
  // A shared type that could not be made is null, so a null message type must leave here or it
  // could match one.
  if (!type) return ZY_OK;
  if (type == s.fireType) {
    shoot();
  } else if (type == s.startMoveType) {
    m_moveStarted = 1;
  } else if (type == s.endPauseType) {
    setState(BadtractChoose);
  } else if (type == s.stepType) {
    playSound(m_stepSound, m_nextStepSound);
    // Alternates between sounds 0 and 1 from one footstep to the next.
    m_nextStepSound = (m_nextStepSound + 1) % 2;
  }
  return ZY_OK;
}

void BadtractImpl::shoot() {
  const Zy::Group self = Zy::Group::cast(mover());
  const ZoneFrame frame(self);
  const Zy::Database none;
  // Without a "gun" marker there is nowhere to fire from: the shot is
  // counted, heard and nothing more.
  if (m_gunIndex >= 0) {
    Vec3f gun{0, 0, 0}, scale;
    Quat4f unused;
    bool overridden = false;
    m_cluster.getTransform(frame.root, (u32)m_gunIndex, gun, scale, unused, overridden);
    const Quat4f facing = frame.orientation(self);
    // A shot fired while a flash is still lit neither adds a second one nor prolongs the first.
    if (!m_flash.isValid()) {
      const Zy::Group g = Zy::Group::create(nullptr, frame.root, none);
      g.setLocalPosition(gun);
      g.setLocalOrientation(facing);
      m_flash = instanceUnder(m_flashLight, g);
      m_flashTime = kFlashTime;
    }
    // The projectile flies where the creature faces unless a living target gives a usable
    // direction from the gun, height included.
    Quat4f aim = facing;
    Vec3f toward;
    if (embodied(m_target.get()) &&
        normalised(sub(frame.position(Zy::Group::cast(m_target->mover())), gun), &toward)) {
      Quat4f look;
      if (lookAt(toward, Vec3f{0, 1, 0}, &look)) aim = look;
    }
    const Zy::Group shot = Zy::Group::create(nullptr, frame.root, none);
    shot.setLocalPosition(gun);
    shot.setLocalOrientation(aim);
    Zy::ComRef<Zy::EntityManager2> manager =
        Zy::createView<Zy::EntityManager2>(Zy::CLSID_EntityManagerImpl, Zy::kGameServicesModule);
    Zy::ComRef<Zy::EntityInstance> projectile;
    if (manager)
      manager->createInstance(nullptr, shot, projectileType(), Zy::EntityInstance2::MOVE_WITH_MARKER, none,
                              projectile.out());
    // If no projectile was made, nothing uses the marker group, so it is destroyed here rather
    // than left in the zone.
    if (projectile)
      projectile->embody();
    else
      shot.destroy();
  }
  playSound(m_fireSound, (s32)(randomWord() % 2));
  // Counted whether or not a projectile was made, so a refused one cannot keep the attack from
  // ending.
  m_shotsFired += 1;
}

void BadtractImpl::intersectionBegin(u32, Zy::EntityInstance* other, u32) {
  if (!other) return;
  addUnique(m_contacts, other);
  // The contact is recorded above in any state, so chooseStep can find it later. Only choosing, or
  // a walk or turn that does not ignore contacts, is interrupted at once; an attack or pause runs
  // on.
  const bool watching = m_state == BadtractChoose ||
                        ((m_state == BadtractWalk || m_state == BadtractTurn) && m_ignoreContacts == 0);
  if (!watching) return;
  const Zy::Group self = Zy::Group::cast(mover());
  const ZoneFrame frame(self);
  if (!inFront(other, frame.position(self), frame.orientation(self))) return;
  m_target.set(other);
  // Forgetting earlier victims here means that an entity already shot at can be attacked again
  // when it re-enters the box.
  m_attacked.clear();
  setState(BadtractAttack);
}

// m_target is left alone: an attack under way continues even after its target has left the box.
void BadtractImpl::intersectionEnd(u32, Zy::EntityInstance* other, u32) {
  if (other) removeIfPresent(m_contacts, other);
}
