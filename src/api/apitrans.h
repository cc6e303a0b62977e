// Transitions and level-of-detail holders: geoms that stand for an ordered
// list of other geoms and show one of them per instance, fading over the
// transition time when the shown one changes. A holder's positions are
// levels of detail that its render cache picks by distance.
#pragma once

#include "api/apigeom.h"
#include "api/apiinst.h"

namespace Zy {

class Database;
class Group;

// The codes the calls raise (each class also those of its geom or
// instance calls; a refused geom, transition or group: ZY_E_NULL_HANDLE null or
// not loadable, ZY_E_WRONG_TYPE another type):
// | call                         | codes                                              |
// | create (Transition,          | ZY_E_NAME_EXISTS the name is empty or taken;       |
// | LodHolder)                   | ZY_E_CREATE_FAILED the object cannot be made or    |
// |                              | stored                                             |
// | TransitionInstance::create   | a refused transition, then group;                  |
// |                              | ZY_E_NAME_EXISTS; ZY_E_CREATE_FAILED               |
// | find, cast, the name         | none (a null handle)                               |
// | constructors                 |                                                    |
// | geomCount, transitionTime,   | ZY_E_NULL_HANDLE the handle names nothing          |
// | level, lodCount, lodRange,   | loadable; ZY_E_WRONG_TYPE another class (they      |
// | lodTransitionTime            | answer 0)                                          |
// | geom, lod                    | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG |
// |                              | a position beyond the list (a null geom)           |
// | addGeom, addLod              | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused geom; |
// |                              | ZY_E_INVALIDARG position 0xFFFFFFFF;               |
// |                              | ZY_E_OUTOFMEMORY no memory to grow                 |
// | setTransitionTime, setLevel, | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (no value is     |
// | setLodRange,                 | checked)                                           |
// | setLodTransitionTime         |                                                    |
class Transition : public Geom {
public:
  Transition() {}
  explicit Transition(const char* name);

  static Transition find(const char* name);
  static Transition cast(const Object& object);
  static u32 typeId() { return TYPE_TRANSITION; }
  static Transition create(const char* name, const Database& database);

  u32 geomCount() const;
  // A null geom for an empty position; a position beyond the list is
  // refused.
  Geom geom(u32 position) const;
  // Puts the geom at the position, growing the list; the geom at position
  // 0 gives the transition its capability word.
  ZyResult addGeom(u32 position, const Geom& geom) const;
  float transitionTime() const;
  ZyResult setTransitionTime(float seconds) const;
};

class TransitionInstance : public Instance {
public:
  TransitionInstance() {}
  explicit TransitionInstance(const char* name);

  static TransitionInstance find(const char* name);
  static TransitionInstance cast(const Object& object);
  static u32 typeId() { return TYPE_TRANSITION_INSTANCE; }
  // The transition and the group are required.
  static TransitionInstance create(const char* name, const Transition& transition, const Group& group,
                                   const Database& database);

  u32 level() const;
  // Shows the position; the render cache fades to it over the time.
  ZyResult setLevel(u32 level) const;
};

class LodHolder : public Geom {
public:
  LodHolder() {}
  explicit LodHolder(const char* name);

  static LodHolder find(const char* name);
  static LodHolder cast(const Object& object);
  static u32 typeId() { return TYPE_LOD_HOLDER; }
  static LodHolder create(const char* name, const Database& database);

  u32 lodCount() const;
  Geom lod(u32 level) const;
  ZyResult addLod(u32 level, const Geom& geom) const;
  // The distance one level covers.
  float lodRange() const;
  ZyResult setLodRange(float range) const;
  float lodTransitionTime() const;
  ZyResult setLodTransitionTime(float seconds) const;
};

}  // namespace Zy
