// Type ids, casts and the type registry. Every persistent class answers a
// product of primes (5 any persistent object, 2 geometry, 3 a placed
// instance, one further prime per class): an is-a test is divisibility, an
// exact-type test equality. The registry maps the type ids of the classes
// that the knowledge base names to their implementation class names.
#pragma once

#include "api/handle.h"
#include "kernel/store/oidref.h"
#include "utils/types.h"
#include "utils/zstring.h"

class ZytStorableBase;

namespace Zy {

// The type ids of the API's classes.
enum : u32 {
  TYPE_OBJECT = 5,
  TYPE_GEOM = 10,
  TYPE_INSTANCE = 15,
  TYPE_LIGHT = 110,
  TYPE_REGION = 130,
  TYPE_FX_SOURCE = 170,
  TYPE_MOVER = 235,
  TYPE_MESH = 230,
  TYPE_SURFACE = 265,
  TYPE_SKIN = 290,
  TYPE_BITMAP = 305,
  TYPE_TRANSITION = 310,
  TYPE_CELL = 355,
  TYPE_LOD_HOLDER = 370,
  TYPE_PORTAL = 410,
  TYPE_SAMPLE_ITERATOR = 415,
  TYPE_FX_CLASS = 445,
  TYPE_FX_CLASS_SEQUENCE = 515,
  TYPE_CLIP = 535,
  TYPE_ENVIRONMENT = 545,
  TYPE_TEXTURE_EFFECT = 565,
  TYPE_SOUND = 590,
  TYPE_PORTAL_INSTANCE = 645,
  TYPE_SCOPE = 785,
  TYPE_AUDIO_EFFECT = 835,
  TYPE_SIMPLE_SOUND = 905,
  TYPE_CONCEPT = 955,
  TYPE_CONCEPT_ITERATOR = 965,
  TYPE_CLIENT_QUERY = 985,
  TYPE_OBJECT_ITERATOR = 995,
  TYPE_LIST = 1055,
  TYPE_SOUND_INSTANCE = 1095,
  TYPE_DATABASE = 1115,
  TYPE_MICROPHONE = 1185,
  TYPE_FONT = 1355,
  TYPE_ANIMATION = 1405,
  TYPE_PLAYBACK = 1415,
  TYPE_ANIMATION_BUNDLE = 1465,
  TYPE_CLUMP = 1535,
  TYPE_KNOWLEDGE_SLICE = 1565,
  TYPE_FX_INSTANCE = 2085,
  TYPE_CAMERA_INSTANCE = 2235,
  TYPE_TRANSITION_INSTANCE = 2265,
  TYPE_CLUSTER = 2690,
  TYPE_FX_SOURCE_CUBOID = 3230,
  TYPE_INTERSECTION_MESH = 3310,
  TYPE_CLUSTER_INSTANCE = 4155,
  TYPE_FX_CLASS_PARTICLE = 43165,
  TYPE_TEXTURE = 71755,
  TYPE_FRAME_TEXTURE = 74015,
  TYPE_CAMERA_TEXTURE = 77405,
};

// The codes the calls raise:
// | call                       | codes                                             |
// | TypeRegistry's calls,      | none                                              |
// | exactCast, isACast,        |                                                   |
// | isValidName                |                                                   |
// | refCast                    | ZY_E_WRONG_TYPE another type or an object that    |
// |                            | cannot be loaded; ZY_E_NULL_HANDLE a handle that  |
// |                            | names nothing live                                |
// | refCastRequired            | as refCast; ZY_E_NULL_HANDLE the null handle      |
// | implCast                   | ZY_E_WRONG_TYPE another type; ZY_E_NULL_HANDLE a  |
// |                            | handle that names nothing live                    |
// | implCastRequired           | as implCast; ZY_E_NULL_HANDLE nothing loadable    |
class TypeRegistry {
public:
  struct Row {
    u32 typeId;
    const char* className;
  };
  // The registry's rows in the order they are added.
  static const Row* rows(u32* count);

  // The class name of a registered type id; empty otherwise.
  static ::String className(u32 typeId);
  // The type id registered under exactly that name; 0 otherwise.
  static u32 typeIdOf(const char* className);
};

// The handle's record when its object is a kind of base; a wrong type
// raises ZY_E_WRONG_TYPE and answers the null reference. A null handle casts
// to the null reference without error; one that names nothing live raises
// ZY_E_NULL_HANDLE.
ZyResult refCast(u32 base, const SidHandle& handle, ZytOIDRef<>& out);
// The same; an empty result raises ZY_E_NULL_HANDLE.
ZyResult refCastRequired(u32 base, const SidHandle& handle, ZytOIDRef<>& out);
// The loaded object when it is a kind of base.
ZyResult implCast(u32 base, const SidHandle& handle, ZytStorableBase*& out);
ZyResult implCastRequired(u32 base, const SidHandle& handle, ZytStorableBase*& out);
// The handle's SID when its object's type id equals / is a multiple of the
// given one, else 0. Nothing is raised or logged.
Sid exactCast(const SidHandle& handle, u32 typeId);
Sid isACast(const SidHandle& handle, u32 base);

// Whether the text may name an object: not null, not empty, no white space
// (in the C locale) at either end.
bool isValidName(const char* text);

}  // namespace Zy
