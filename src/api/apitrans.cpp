/*
 * Carries calls on transition, transition instance and level-of-detail handles to the world
 * objects they name. Readers resolve the handle with implOf and fall back to zero or a null
 * handle; writers use resolveAs and return its code before touching the object. Transitions and
 * holders share targetAt and putTarget for their geom lists, because a holder's object also serves
 * as a ZytTransition. A transition must exist before an instance of it can be created, and its
 * list is filled separately through addGeom.
 */
#include "api/apitrans.h"

#include <new>

#include "api/apigroup.h"
#include "api/zyimp.h"
#include "world/lod.h"
#include "world/transition.h"

namespace Zy {

namespace {

// The geom at a position of the list, or the check's failure.
Geom targetAt(ZytTransition* t, u32 position, const char* message) {
  // A null t means that the caller's implOf did not resolve the handle, so the position is not
  // judged and no position error is added.
  if (!t) return Geom();
  // With three targets, positions 0 to 2 pass and 3 is refused; an empty list refuses every
  // position.
  if (position >= t->targetCount()) {
    argumentError(message);
    return Geom();
  }
  // An empty slot inside the list also comes back as a null geom, so a caller tells it from a bad
  // position by comparing with the count.
  return handleFor<Geom>(t->target(position));
}

// Puts the geom at the position of the receiver's list.
ZyResult putTarget(const SidHandle& receiver, u32 position, const Geom& geom, const char* message) {
  // The checks run in a fixed order: receiver, geom, position. A call with several bad arguments
  // therefore reports the first of these, and the list is untouched until all three pass. Position
  // 0xFFFFFFFF would need a count of 0x100000000, which wraps to 0 in a u32.
  ZytTransition* t = nullptr;
  ZyResult r = resolveAs(receiver, t);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> ref;
  r = refCastRequired(TYPE_GEOM, geom, ref);
  if (ZY_FAILED(r)) return r;
  // No list reaches a position past the last one it can count.
  if (position == 0xFFFFFFFFu) return argumentError(message);
  const ZyResult set = t->setTarget(position, ref);
  // setTarget reports only through its return value, so its failure is raised here as well as
  // returned.
  return ZY_FAILED(set) ? Utils::raiseError(set) : ZY_OK;
}

}  // namespace

// ---- transitions ----------------------------------------------------------------

Transition::Transition(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytTransition>())); }

Transition Transition::find(const char* name) { return findByName<Transition>(name, classNameOf<ZytTransition>()); }

Transition Transition::cast(const Object& object) { return castExact<Transition>(object, TYPE_TRANSITION); }

Transition Transition::create(const char* name, const Database& database) {
  // The non-throwing new makes a failed allocation a null pointer that the helper receives, not an
  // exception crossing the API.
  return createObject<Transition>(name, classNameOf<ZytTransition>(), database, INTERN_WITH_REFERENCES,
                                  [] { return new (std::nothrow) ZytTransition(); });
}

u32 Transition::geomCount() const {
  ZytTransition* t = implOf<ZytTransition>(*this);
  // Zero stands for both an empty list and a handle that does not resolve; only the raised code
  // tells them apart.
  return t ? t->targetCount() : 0;
}

Geom Transition::geom(u32 position) const {
  return targetAt(implOf<ZytTransition>(*this), position, "Transition: invalid position");
}

ZyResult Transition::addGeom(u32 position, const Geom& geom) const {
  return putTarget(*this, position, geom, "Transition: invalid position");
}

float Transition::transitionTime() const {
  ZytTransition* t = implOf<ZytTransition>(*this);
  return t ? t->transitionTime() : 0.0f;
}

ZyResult Transition::setTransitionTime(float seconds) const {
  ZytTransition* t = nullptr;
  const ZyResult r = resolveAs(*this, t);
  if (ZY_FAILED(r)) return r;
  // The time is stored as given, with no check for negative values.
  t->setTransitionTime(seconds);
  return ZY_OK;
}

// ---- transition instances -------------------------------------------------------

TransitionInstance::TransitionInstance(const char* name) {
  adoptSid(findNamedSid(name, classNameOf<ZytTransitionInstance>()));
}

TransitionInstance TransitionInstance::find(const char* name) {
  return findByName<TransitionInstance>(name, classNameOf<ZytTransitionInstance>());
}

TransitionInstance TransitionInstance::cast(const Object& object) {
  return castExact<TransitionInstance>(object, TYPE_TRANSITION_INSTANCE);
}

TransitionInstance TransitionInstance::create(const char* name, const Transition& transition, const Group& group,
                                              const Database& database) {
  // Both references are checked before anything is built, so a refusal leaves no half-made
  // instance. The group is checked against TYPE_MOVER, the type id that groups go by here.
  ZytOIDRef<> transitionRef, groupRef;
  if (ZY_FAILED(refCastRequired(TYPE_TRANSITION, transition, transitionRef))) return TransitionInstance();
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, group, groupRef))) return TransitionInstance();
  // The first lambda builds the instance with its group and transition; the last one clears its
  // parent reference, which takes back the tie to the group.
  return createLinked<TransitionInstance, ZytTransitionInstance>(
      name, classNameOf<ZytTransitionInstance>(), database, INTERN_WITH_REFERENCES, groupRef,
      [&]() { return new (std::nothrow) ZytTransitionInstance(groupRef, transitionRef); },
      [](ZytTransitionInstance* i) { i->setParent(ZytOIDRef<>()); });
}

u32 TransitionInstance::level() const {
  ZytTransitionInstance* i = implOf<ZytTransitionInstance>(*this);
  // Position 0 is also a real level, so a 0 by itself does not show that the handle failed.
  return i ? i->position() : 0;
}

ZyResult TransitionInstance::setLevel(u32 level) const {
  ZytTransitionInstance* i = nullptr;
  const ZyResult r = resolveAs(*this, i);
  if (ZY_FAILED(r)) return r;
  // The level is not compared with the transition's geomCount, so it may be set before the list is
  // filled that far.
  i->setPosition(level);
  return ZY_OK;
}

// ---- level-of-detail holders ----------------------------------------------------

LodHolder::LodHolder(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytLodHolder>())); }

LodHolder LodHolder::find(const char* name) { return findByName<LodHolder>(name, classNameOf<ZytLodHolder>()); }

LodHolder LodHolder::cast(const Object& object) { return castExact<LodHolder>(object, TYPE_LOD_HOLDER); }

LodHolder LodHolder::create(const char* name, const Database& database) {
  return createObject<LodHolder>(name, classNameOf<ZytLodHolder>(), database, INTERN_WITH_REFERENCES,
                                 [] { return new (std::nothrow) ZytLodHolder(); });
}

u32 LodHolder::lodCount() const {
  ZytLodHolder* h = implOf<ZytLodHolder>(*this);
  return h ? h->targetCount() : 0;
}

// The holder pointer converts to ZytTransition here, which is what lets one bounds check serve
// both classes.
Geom LodHolder::lod(u32 level) const { return targetAt(implOf<ZytLodHolder>(*this), level, "LodHolder: invalid lod"); }

ZyResult LodHolder::addLod(u32 level, const Geom& geom) const {
  return putTarget(*this, level, geom, "LodHolder: invalid lod");
}

float LodHolder::lodRange() const {
  ZytLodHolder* h = implOf<ZytLodHolder>(*this);
  return h ? h->lodRange() : 0.0f;
}

ZyResult LodHolder::setLodRange(float range) const {
  ZytLodHolder* h = nullptr;
  const ZyResult r = resolveAs(*this, h);
  if (ZY_FAILED(r)) return r;
  // Range and transition time are set independently and neither setter looks at the other.
  h->setLodRange(range);
  return ZY_OK;
}

float LodHolder::lodTransitionTime() const {
  ZytLodHolder* h = implOf<ZytLodHolder>(*this);
  return h ? h->transitionTime() : 0.0f;
}

ZyResult LodHolder::setLodTransitionTime(float seconds) const {
  ZytLodHolder* h = nullptr;
  const ZyResult r = resolveAs(*this, h);
  if (ZY_FAILED(r)) return r;
  h->setTransitionTime(seconds);
  return ZY_OK;
}

}  // namespace Zy
