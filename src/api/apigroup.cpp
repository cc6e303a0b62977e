/*
 * Carries out calls on group handles by resolving the handle to its mover, acting on it and
 * turning the result back into a handle, a list or a plain value. Relative calls go through
 * moverAndReference, which settles the group first and the reference second; local setters for
 * placement and motion take the same path with a null reference. Listing and copying recurse over
 * the stored child links, each level linking its Descent to its caller's so that a loop ends the
 * walk with an error. A copied group is entered into the store after its bodies and children, and
 * a failure at any level undoes the whole copy.
 */
#include "api/apigroup.h"

#include <cstring>
#include <new>

#include "anim/animation.h"
#include "anim/playback.h"
#include "api/apianim.h"
#include "api/apiplayback.h"
#include "api/apizone.h"
#include "api/list.h"
#include "api/zyimp.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "world/body.h"
#include "world/mover.h"
#include "world/moverwalk.h"
#include "world/worldref.h"

namespace Zy {

namespace {

// The reference group of a relative operation: null for a null handle; a
// handle of another kind raises 0x80040704.
ZyResult referenceOf(const Group& reference, ZytOIDRef<>& out) {
  // Cleared first, so that a null handle and a failed cast both leave the caller with a null
  // reference, not with an old one.
  out.release();
  if (!reference.sid()) return ZY_OK;
  // Through the entry's loaded object: placement reads it anyway.
  ZytStorableBase* object = nullptr;
  const ZyResult r = implCast(TYPE_MOVER, reference, object);
  if (ZY_SUCCEEDED(r) && object) out = object->record();
  return r;
}

// The loaded mover and the reference record, or the failure.
ZyResult moverAndReference(const Group& group, const Group& reference, ZytMover*& mover, ZytOIDRef<>& ref) {
  // The group is resolved before the reference: when both are bad, the caller gets the group's
  // code.
  const ZyResult r = resolveAs(group, mover);
  if (ZY_FAILED(r)) return r;
  return referenceOf(reference, ref);
}

// The vector getters answer this when the group or its reference does not resolve.
const Vec3f kZero{0, 0, 0};

// The reference mover when it is neither null nor the parent.
ZytMover* frameMover(ZytMover* mover, const ZytOIDRefBase& reference, StorablePtr& hold) {
  // Null means that the vector is already in the space it is stored in, so the caller can skip the
  // conversion. Otherwise the frame stays loaded as long as the caller keeps hold.
  if (reference.isNull() || reference == mover->parentRef()) return nullptr;
  return ZytMover::load(reference, hold);
}

// Velocity and spin axis are stored so that reading them back relative to
// the same reference gives the value set: (v x rot W(R)) x rot W^-1.
ZyResult setMotionVector(const Group& group, const Group& reference, const Vec3f& v, bool velocity) {
  // Shared by setVelocity and setRotationAxis. The vector goes from the reference's space to the
  // world and from there into the mover's own; lengths matter only through the matrices, as
  // nothing is normalised here.
  ZytMover* m = nullptr;
  ZytOIDRef<> ref;
  const ZyResult r = moverAndReference(group, reference, m, ref);
  if (ZY_FAILED(r)) return r;
  Vec3f stored = v;
  StorablePtr hold;
  if (ZytMover* frame = frameMover(m, ref, hold)) {
    // World matrices are brought up to date before they are read below; a stale one would turn the
    // vector by an earlier placement.
    m->updateIfDirty();
    Vec3f world = v;
    // A cell root's frame is the world frame itself, so the vector needs no first rotation. With
    // any other frame, say one whose rotation takes (1,0,0) to (0,1,0), an unrotated mover ends up
    // storing (0,1,0).
    if (!frame->isCellRoot()) {
      frame->updateIfDirty();
      Matrix4::rotateVector(world, v, frame->getWorldMatrix());
    }
    Matrix4::inverseRotateVector(stored, world, m->getWorldMatrix());
  }
  // The null reference makes the mover take the vector as it stands; passing ref here would
  // convert it a second time.
  if (velocity)
    m->setVelocityRelativeTo(ZytOIDRef<>(), stored);
  else
    m->setSpinAxisRelativeTo(ZytOIDRef<>(), stored);
  return ZY_OK;
}

// Scales by the inverse length: (0,0,0,2) has the squared length 4, so k is about 0.5 and the
// result about (0,0,0,1).
Quat4f normalised(const Quat4f& q) {
  const float k = invSqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return Quat4f{q.x * k, q.y * k, q.z * k, q.w * k};
}

// ---- listing ---------------------------------------------------------------

// Stored child and sibling references may close a cycle or list a group in
// two rows: a walk of them ends there and its call fails.
const char* const kCycleMessage = "The group's stored children are no tree";

// ZY_E_OUTOFMEMORY when a child could not be listed; ZY_E_CORRUPT when
// the links are no tree's.
ZyResult appendChildren(ZytMover* mover, s32 depth, Utils::Vector<ZytOIDRef<>>& out, const ZytMover::Descent* up) {
  // Lives on the stack for the length of this call and is handed to the calls below as their up
  // link, so each level can be checked against the groups above it.
  const ZytMover::Descent here(mover, up);
  if (here.ends()) return ZY_E_CORRUPT;
  // Keeps the row's movers loaded until their own children have been listed; the recursion below
  // uses plain pointers to them.
  Utils::Vector<StorablePtr> children;
  ZytMover::ChildWalk walk(mover);
  // A child that cannot be loaded is listed and ends the row.
  while (!walk.upcoming().isNull()) {
    // The reference is listed before next() tries to load it, which is how a child that fails to
    // load still gets into the list.
    if (out.append(walk.upcoming()) < 0) return ZY_E_OUTOFMEMORY;
    ZytMover* c = walk.next();
    if (!c) break;
    if (children.append(StorablePtr(c)) < 0) return ZY_E_OUTOFMEMORY;
  }
  // Asked after the row has ended, since a loop also ends the walk and would otherwise look like a
  // complete row.
  if (walk.looped()) return ZY_E_CORRUPT;
  if (depth == 0) return ZY_OK;
  // A negative depth stays at -1 and so never reaches the stop at 0. The whole row comes before
  // any grandchild: with children A and B, where A holds A1 and B holds B1, depth 1 gives A, B,
  // A1, B1.
  const s32 next = depth < 0 ? -1 : depth - 1;
  for (u32 i = 0; i < children.count(); ++i) {
    const ZyResult r = appendChildren(static_cast<ZytMover*>(children[i].get()), next, out, &here);
    if (ZY_FAILED(r)) return r;
  }
  return ZY_OK;
}

// ---- copying ---------------------------------------------------------------

::String expandTemplate(const char* pattern, const ::String& name) {
  ::String out;
  // The step is made in the body, by two characters for a "%s" and by one otherwise. A '%' at the
  // very end is compared with the terminator and copied as it is. The inserted name is not
  // searched again: "new_%s" with "box" gives "new_box".
  for (const char* p = pattern; *p;) {
    if (p[0] == '%' && p[1] == 's') {
      out += name;
      p += 2;
    } else {
      out.appendChar(*p++);
    }
  }
  return out;
}

struct CopyContext {
  const char* pattern;  // null: transient copies
  // Null leaves the choice of volume to the store.
  VolumeHeader* volume;
};

// Enters a copy into the store, named after its source through the
// pattern; a source without a name gives a copy without one.
bool enterCopy(const CopyContext& context, const ZytOIDRefBase& copy, const ZytOIDRefBase& source,
               const ::String& className) {
  // Transient copies are not entered at all, which counts as success.
  if (!context.pattern) return true;
  const ::String sourceName = knowledgeName(source);
  if (sourceName.isEmpty()) return ZY_SUCCEEDED(internNamed(copy, nullptr, className, context.volume, INTERN_PLAIN));
  const ::String name = expandTemplate(context.pattern, sourceName);
  // A refused name makes this false, and copyGroup then takes the whole copy down.
  return ZY_SUCCEEDED(internNamed(copy, name.cStr(), className, context.volume, INTERN_PLAIN));
}

// A complete copy of the group, or null with everything made for it
// destroyed again.
ZytMover* copyGroup(ZytMover* source, const CopyContext& context, StorablePtr& out, const ZytMover::Descent* up) {
  // Recursive: each call makes one group with its bodies, has its children copied the same way and
  // hangs them under itself. The topmost copy gets no parent, so it is a transform root even when
  // its source is not.
  const ZytMover::Descent here(source, up);
  if (here.ends()) {
    corruptDataAt("apigroup", __LINE__, kCycleMessage);
    return nullptr;
  }
  ZytMover* copy = new (std::nothrow) ZytMover();
  // A mover without a record cannot be referred to by bodies or children, so it counts as not
  // made. It is deleted directly, as no StorablePtr holds it yet.
  if (!copy || copy->record().isNull()) {
    delete copy;
    Utils::raiseError(ZY_E_CREATE_FAILED);
    return nullptr;
  }
  out = StorablePtr(copy);
  copy->setFromMatrix(source->getLocalMatrix());
  bool ok = true;
  for (u32 i = 0; ok && i < source->getBodyCount(); ++i) {
    StorablePtr bodyHold;
    ZytBody* body = loadAs<ZytBody>(source->getBody(i), bodyHold);
    // A body that cannot be loaded is left out; the copy goes on without it.
    if (!body) continue;
    ZytOIDRef<> made;
    if (ZY_FAILED(body->createInstance(made, copy->record())) || made.isNull()) {
      Utils::raiseError(ZY_E_CREATE_FAILED);
      ok = false;
      break;
    }
    // The new body is loaded just to learn its class name for the store entry.
    StorablePtr madeHold;
    made.deref(madeHold);
    ok = enterCopy(context, made, body->record(), madeHold.isNull() ? ::String() : madeHold->className());
  }
  ZytMover::ChildWalk children(source);
  while (ok) {
    ZytMover* c = children.next();
    if (!c) break;
    StorablePtr childCopy;
    // The child arrives complete with its own descendants, and childCopy keeps it loaded until it
    // hangs under this copy. When it fails it has already cleaned up after itself, so only the
    // siblings attached earlier are left for this level to destroy.
    ZytMover* made = copyGroup(c, context, childCopy, &here);
    if (!made) {
      ok = false;
      break;
    }
    made->setParent(copy->record(), false, false);
  }
  // A looped row ends like a full one, so without this test a copy with children missing would
  // pass as complete.
  if (ok && children.looped()) {
    corruptDataAt("apigroup", __LINE__, kCycleMessage);
    ok = false;
  }
  // Last, when bodies and children are in place: a group whose contents failed is never entered
  // under its name.
  if (ok) ok = enterCopy(context, copy->record(), source->record(), classNameOf<ZytMover>());
  if (ok) return copy;
  // The copy takes what hangs under it along.
  copy->destroy();
  // Let go only after destroy(), which still needs the object.
  out.release();
  return nullptr;
}

}  // namespace

// ---- finding and making -----------------------------------------------------

Group::Group(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytMover>())); }

Group Group::find(const char* name) { return findByName<Group>(name, classNameOf<ZytMover>()); }

Group Group::cast(const Object& object) { return castExact<Group>(object, TYPE_MOVER); }

Group Group::create(const char* name, const Group& parent, const Database& database) {
  ZytOIDRef<> parentRef;
  // A null parent passes and leaves parentRef null, which makes a transform root; a parent of
  // another type ends the call before anything is made.
  if (ZY_FAILED(refCast(TYPE_MOVER, parent, parentRef))) return Group();
  return createLinked<Group, ZytMover>(
      name, classNameOf<ZytMover>(), database, INTERN_PLAIN, parentRef,
      [&]() -> ZytMover* {
        // Makes the mover and hangs it under the parent in one step; a refused parent deletes it
        // again, so createLinked gets either a finished group or null. The second function takes
        // the group off its parent again.
        ZytMover* m = new (std::nothrow) ZytMover();
        if (m && !parentRef.isNull() && ZY_FAILED(m->setParent(parentRef, true, false))) {
          delete m;
          return static_cast<ZytMover*>(nullptr);
        }
        return m;
      },
      [](ZytMover* m) { m->setParent(ZytOIDRef<>(), false, false); });
}

// ---- hierarchy --------------------------------------------------------------

Group Group::parent() const {
  ZytMover* m = implOf<ZytMover>(*this);
  return m ? handleFor<Group>(m->parentRef()) : Group();
}

ZyResult Group::setParent(const Group& parent) const {
  ZytMover* m = nullptr;
  ZytOIDRef<> ref;
  ZyResult r = moverAndReference(*this, parent, m, ref);
  if (ZY_FAILED(r)) return r;
  r = m->setParent(ref, true, false);
  // The mover only returns its refusal, so it is raised here; failures from the lookup above are
  // passed on as they came.
  return ZY_FAILED(r) ? Utils::raiseError(r) : r;
}

List Group::children(s32 depth) const {
  ZytMover* m = implOf<ZytMover>(*this);
  if (!m) return List();
  Utils::Vector<ZytOIDRef<>> out;
  // A failed listing may have filled part of out; it is dropped and the caller gets an empty list,
  // not a partial one.
  const ZyResult r = appendChildren(m, depth, out, nullptr);
  if (ZY_SUCCEEDED(r)) return makeList(out);
  if (r == ZY_E_CORRUPT)
    corruptDataAt("apigroup", __LINE__, kCycleMessage);
  else
    Utils::raiseError(r);
  return List();
}

List Group::instances() const {
  ZytMover* m = implOf<ZytMover>(*this);
  if (!m) return List();
  Utils::Vector<ZytOIDRef<>> out;
  // References are gathered without loading the bodies, so one that cannot be loaded does not stop
  // the listing here.
  for (u32 i = 0; i < m->getBodyCount(); ++i)
    if (out.append(m->getBody(i)) < 0) {
      Utils::raiseError(ZY_E_OUTOFMEMORY);
      return List();
    }
  return makeList(out);
}

Zone Group::zone() const {
  ZytMover* m = implOf<ZytMover>(*this);
  return m ? handleFor<Zone>(m->currentCell()) : Zone();
}

bool Group::hasAncestor(const Group& group) const {
  ZytMover* m = implOf<ZytMover>(*this);
  if (!m) return false;
  ZytOIDRef<> ref;
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, group, ref))) return false;
  return m->isAncestorOf(ref);
}

// ---- placement --------------------------------------------------------------

Vec3f Group::position(const Group& reference) const {
  ZytMover* m = nullptr;
  ZytOIDRef<> ref;
  if (ZY_FAILED(moverAndReference(*this, reference, m, ref))) return kZero;
  return m->getPositionRelativeTo(ref);
}

Vec3f Group::localPosition() const {
  ZytMover* m = implOf<ZytMover>(*this);
  return m ? m->translation() : kZero;
}

ZyResult Group::setPosition(const Group& reference, const Vec3f& position) const {
  ZytMover* m = nullptr;
  ZytOIDRef<> ref;
  const ZyResult r = moverAndReference(*this, reference, m, ref);
  if (ZY_FAILED(r)) return r;
  m->setPositionRelativeTo(ref, position);
  return ZY_OK;
}

ZyResult Group::setLocalPosition(const Vec3f& position) const { return setPosition(Group(), position); }

// Failure gives four zeros, not the identity (0,0,0,1), so a caller can tell it from an unrotated
// group.
Quat4f Group::orientation(const Group& reference) const {
  ZytMover* m = nullptr;
  ZytOIDRef<> ref;
  if (ZY_FAILED(moverAndReference(*this, reference, m, ref))) return Quat4f{0, 0, 0, 0};
  return m->getRotationRelativeTo(ref);
}

Quat4f Group::localOrientation() const {
  ZytMover* m = implOf<ZytMover>(*this);
  return m ? m->rotation() : Quat4f{0, 0, 0, 0};
}

ZyResult Group::setOrientation(const Group& reference, const Quat4f& orientation) const {
  ZytMover* m = nullptr;
  ZytOIDRef<> ref;
  const ZyResult r = moverAndReference(*this, reference, m, ref);
  if (ZY_FAILED(r)) return r;
  m->setRotationRelativeTo(ref, normalised(orientation));
  return ZY_OK;
}

ZyResult Group::setLocalOrientation(const Quat4f& orientation) const { return setOrientation(Group(), orientation); }

Vec3f Group::velocity(const Group& reference) const {
  ZytMover* m = nullptr;
  ZytOIDRef<> ref;
  if (ZY_FAILED(moverAndReference(*this, reference, m, ref))) return kZero;
  return m->getVelocityRelativeTo(ref);
}

Vec3f Group::localVelocity() const {
  ZytMover* m = implOf<ZytMover>(*this);
  // A mover has a motion record only once it needs one; without it the group stands still.
  return m && m->motion() ? m->motion()->velocity : kZero;
}

ZyResult Group::setVelocity(const Group& reference, const Vec3f& velocity) const {
  return setMotionVector(*this, reference, velocity, true);
}

ZyResult Group::setLocalVelocity(const Vec3f& velocity) const { return setVelocity(Group(), velocity); }

// Two different defaults: the zero vector when a handle does not resolve, (0,0,1) when the group
// is there but has no motion record.
Vec3f Group::rotationAxis(const Group& reference) const {
  ZytMover* m = nullptr;
  ZytOIDRef<> ref;
  if (ZY_FAILED(moverAndReference(*this, reference, m, ref))) return kZero;
  // Without a motion record the axis is the record's default.
  if (!m->motion()) return Vec3f{0, 0, 1};
  return m->getSpinAxisRelativeTo(ref);
}

Vec3f Group::localRotationAxis() const {
  ZytMover* m = implOf<ZytMover>(*this);
  if (!m) return kZero;
  return m->motion() ? m->motion()->spinAxis : Vec3f{0, 0, 1};
}

ZyResult Group::setRotationAxis(const Group& reference, const Vec3f& axis) const {
  return setMotionVector(*this, reference, axis, false);
}

ZyResult Group::setLocalRotationAxis(const Vec3f& axis) const { return setRotationAxis(Group(), axis); }

float Group::rotation() const {
  ZytMover* m = implOf<ZytMover>(*this);
  return m ? m->getSpinRate() : 0.0f;
}

ZyResult Group::setRotation(float rate) const {
  ZytMover* m = nullptr;
  const ZyResult r = resolveAs(*this, m);
  if (ZY_FAILED(r)) return r;
  m->setSpinRate(rate);
  return ZY_OK;
}

float Group::scale() const {
  ZytMover* m = implOf<ZytMover>(*this);
  return m ? m->getUniformScale() : 0.0f;
}

Vec3f Group::scaleVec() const {
  ZytMover* m = implOf<ZytMover>(*this);
  return m ? m->getScale() : kZero;
}

ZyResult Group::setScale(float scale) const {
  ZytMover* m = nullptr;
  const ZyResult r = resolveAs(*this, m);
  if (ZY_FAILED(r)) return r;
  m->setUniformScale(scale);
  return ZY_OK;
}

ZyResult Group::setScaleVec(const Vec3f& scale) const {
  ZytMover* m = nullptr;
  const ZyResult r = resolveAs(*this, m);
  if (ZY_FAILED(r)) return r;
  m->setScale(scale);
  return ZY_OK;
}

// ---- copy and destroy -------------------------------------------------------

Group Group::createCopy(const String& nameTemplate) const {
  ZytMover* m = implOf<ZytMover>(*this);
  if (!m) return Group();
  // A null template gives a null pattern, which copyGroup and enterCopy read as transient. A
  // template without "%s" names every named object alike: "b" for a named group with a named child
  // asks for "b" twice, and the refusal of the second undoes the copy.
  CopyContext context{nameTemplate.text(), nullptr};
  // Named copies go where their source is stored, when that volume takes
  // new objects; else where the store puts new objects.
  if (context.pattern) {
    VolumeHeader* volume = ObjectStore::instance()->volumeOf(m->record());
    if (volume && (volume->storeMode() & ObjectStore::MODE_TARGET)) context.volume = volume;
  }
  // Must outlive the handleFor call below, since it is what holds the new group until a handle
  // refers to it.
  StorablePtr hold;
  ZytMover* copy = copyGroup(m, context, hold, nullptr);
  return copy ? handleFor<Group>(copy->record()) : Group();
}

ZyResult Group::destroy() const {
  ZytMover* m = nullptr;
  ZyResult r = resolveAs(*this, m);
  if (ZY_FAILED(r)) return r;
  // Keeps the mover's memory alive while destroy() runs on it.
  StorablePtr hold(m);
  r = m->destroy();
  // Done after the destruction and without looking at r, so the handle is cut off even when the
  // store refuses.
  SidTable::instance().detach(m_sid);
  return r;
}

// ---- playback ---------------------------------------------------------------

Playback Group::playback() const {
  ZytMover* m = implOf<ZytMover>(*this);
  return m ? handleFor<Playback>(m->getPlayback()) : Playback();
}

s32 Group::playbackTrackOffset() const {
  ZytMover* m = implOf<ZytMover>(*this);
  // The binding keeps its offset when it lets its playback go.
  return m && !m->getPlayback().isNull() ? (s32)m->getPlaybackTarget() : 0;
}

ZyResult Group::setPlayback(const Playback& playback, u32 trackOffset) const {
  ZytMover* m = nullptr;
  ZyResult r = resolveAs(*this, m);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> ref;
  // A null playback is accepted and binds the null reference, which is how a group is unbound.
  r = refCast(TYPE_PLAYBACK, playback, ref);
  if (ZY_FAILED(r)) return r;
  r = m->bindPlayback(ref, trackOffset);
  return ZY_FAILED(r) ? Utils::raiseError(r) : r;
}

ZyResult Group::play(const Animation& animation, u32 trackOffset, float time) const {
  ZytMover* m = nullptr;
  ZyResult r = resolveAs(*this, m);
  if (ZY_FAILED(r)) return r;
  ::ZytAnimation* a = nullptr;
  r = resolveAs(animation, a);
  if (ZY_FAILED(r)) return r;
  // A stopped playback of its own poses the group and goes again; the
  // unbinding leaves the pose in the group.
  ::ZytPlayback* p = new (std::nothrow)::ZytPlayback();
  // Both arguments are resolved by now, so a bad handle costs no playback and leaves the present
  // binding alone.
  if (!p || p->record().isNull()) {
    delete p;
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  StorablePtr hold(p);
  r = m->bindPlayback(p->record(), trackOffset);
  if (ZY_FAILED(r)) return Utils::raiseError(r);
  // Must come between the two bindings: the playback reaches the group only while it is bound. The
  // binding it replaced is not restored afterwards.
  p->seek(a, time);
  m->bindPlayback(ZytOIDRef<>(), 0);
  // The pose changed the group's stored state without going through one of the setters.
  m->setModified(true);
  return ZY_OK;
}

}  // namespace Zy
