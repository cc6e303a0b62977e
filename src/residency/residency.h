// What the residency code shares: the class ids it dispatches on, the
// world's load task as residency's own, the clump build in progress, and
// the start-up installation of residency behind the world's interfaces.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/types.h"

class ZytLoadObject;
class ZytLoadTask;

namespace World {
class ZytCurrentLoad;
struct ZytClumpBuildState;
}  // namespace World

namespace Residency {

// Class ids are products of primes: a multiple of a factor is of that
// family.
enum : u32 {
  GEOM_FACTOR = 10,
  BODY_FACTOR = 15,
  TEXTURE_FACTOR = 565,
  FX_CLASS_FACTOR = 445,
  LIGHT_FACTOR = 110,
  FX_SOURCE_FACTOR = 170,
  SOUND_FACTOR = 590,
  CELL_CLASS_ID = 355,
  MOVER_CLASS_ID = 235,
  SURFACE_CLASS_ID = 265,
  BITMAP_CLASS_ID = 305,
  TEXTURE_CLASS_ID = 71755,
  FRAME_TEXTURE_CLASS_ID = 74015,
  ENVIRONMENT_CLASS_ID = 545,
  CLIP_CLASS_ID = 535,
  CLUMP_CLASS_ID = 1535,
  CLUMP_TREE_CLASS_ID = 1555,
  SCOPE_CLASS_ID = 785,
  PORTAL_INSTANCE_CLASS_ID = 645,
  FX_SEQUENCE_CLASS_ID = 515,
  CONCEPT_CLASS_ID = 955,
  SIMPLE_SOUND_CLASS_ID = 905,
  SOUND_CLASS_ID = 590,
  ANIMATION_CLASS_ID = 1405,
  LIGHT_CLASS_ID = 110,
};

inline bool isGeomClass(u32 id) { return id % GEOM_FACTOR == 0; }
inline bool isBodyClass(u32 id) { return id % BODY_FACTOR == 0; }
inline bool isTextureClass(u32 id) { return id % TEXTURE_FACTOR == 0; }

// The world's load task when it is residency's; null otherwise.
ZytLoadTask* loadTask();
// Queues on the world's load task (nothing without one).
void queueLoadObject(ZytLoadObject* object);

// Turns of the load task a residency report may take to find memory for
// its message.
enum : u32 { REPORT_TRIES = 8 };
// Posts the residency message of the kind about the object. False when it
// found no memory and has tries left (counted in tries): the caller tries
// again on a later turn. After the last try the loss is logged, once.
bool postReport(u32 kind, const ZytOIDRefBase& object, u32& tries);

// The world's clump-building record, or null when no build runs.
World::ZytClumpBuildState* buildState();

// Names the world's current load while it lives, then the previous one
// again.
class CurrentLoadScope {
public:
  explicit CurrentLoadScope(World::ZytCurrentLoad* load);
  ~CurrentLoadScope();

private:
  CurrentLoadScope(const CurrentLoadScope&) = delete;
  CurrentLoadScope& operator=(const CurrentLoadScope&) = delete;
  World::ZytCurrentLoad* m_previous;
};

// Fills the world's service table with residency's entries, the render
// caches' makers included. Runs once at start-up; tests run it again after
// resetting the table.
void install();

}  // namespace Residency
