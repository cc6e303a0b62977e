// Worlds as a database holds them: every object of the volume is loaded
// (cells, movers with their bodies and motion, bodies with surface
// overrides, cameras, portals with their polygons, portal instances with
// destinations by reference or by name, regions, lights, environments) and
// used as the world uses it: each cell is stepped once as an inactive cell
// (its mover tree registered, world matrices and boxes computed, its index
// built), asked for its bounds, crossed by rays that go on through portals,
// and purged; portals give their bounds and vertices, bodies their
// overrides, environments their light entries.
#include <cmath>

#include "fuzz.h"
#include "kernel/kb/kb.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "queue/packetqueue.h"
#include "volume_media.h"
#include "world/body.h"
#include "world/cell.h"
#include "world/environ.h"
#include "world/light.h"
#include "world/mover.h"
#include "world/portal.h"
#include "world/world.h"

namespace {

const char kName[] = "fuzz.zy";
constexpr int kMaxObjects = 512;

// The target's lists live outside the engine heap.
using Loaded = hostmem::Vector<StorablePtr>;

template <typename T>
hostmem::Vector<T*> ofClass(const Loaded& loaded) {
  hostmem::Vector<T*> out;
  for (const StorablePtr& p : loaded)
    if (T* t = dynamic_cast<T*>(p.get())) out.push_back(t);
  return out;
}

void useCell(ZytCell* cell) {
  ZytBodyPtrList bodies;
  cell->collectBodies(bodies);
  fuzz::check(cell->pending()->count(0) + cell->pending()->count(1) == 0, "an inactive cell's step left entries");
  for (u32 i = 0; i < bodies.count(); ++i)
    fuzz::check(dynamic_cast<ZytBody*>(bodies[i].get()) != nullptr, "the index gave back something not a body");
  bodies.clear();
  Box3f bounds;
  cell->getBounds(bounds);
  // Rays along each axis through the bounds' centre, on through portals.
  const Vec3f centre = {(bounds.min.x + bounds.max.x) / 2, (bounds.min.y + bounds.max.y) / 2,
                        (bounds.min.z + bounds.max.z) / 2};
  for (const Vec3f& dir : {Vec3f{1, 0, 0}, Vec3f{0, -1, 0}, Vec3f{0, 0, 1}}) {
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(centre.z)) break;
    Ray ray;
    ray.origin = Vec3f{centre.x - 100 * dir.x, centre.y - 100 * dir.y, centre.z - 100 * dir.z};
    ray.direction = dir;
    Ray::init(ray);
    for (u32 detail : {0x1u, 0x5u}) {
      ZytRayHit hit;
      hit.distance = 1000;
      if (cell->query(ray, true, detail, nullptr, &hit)) fuzz::check(hit.distance <= 1000, "a hit past the limit");
    }
  }
  cell->purge();
}

void useObjects(const Loaded& loaded) {
  for (ZytMover* m : ofClass<ZytMover>(loaded)) {
    m->updateIfDirty();
    (void)m->getWorldMatrix();
    for (u32 i = 0; i < m->getBodyCount(); ++i) fuzz::check(!m->getBody(i).isNull(), "a null body entry kept");
  }
  for (ZytBody* b : ofClass<ZytBody>(loaded)) {
    (void)b->findOverride(ZytOIDRef<>());
    for (u32 i = 0; i < b->overrideCount(); ++i) (void)b->findOverride(b->overrideAt(i).surface);
    Box3f box;
    b->getBounds(box);
  }
  for (ZytPortal* p : ofClass<ZytPortal>(loaded)) {
    Box3f box;
    p->getBounds(box);
    Vec3f vertices[16];
    fuzz::check(p->collectVertices(16, vertices, true, 0.001f) <= 16, "more vertices than room");
    (void)p->collectVertices(16, vertices, false, 0.001f);
    (void)p->isInFront(Vec3f{0, 0, 1});
  }
  for (ZytPortalInstance* p : ofClass<ZytPortalInstance>(loaded)) {
    (void)p->getDestinationRef();
    (void)p->getCrossing();
    (void)p->getLoadedDestinationCell();
  }
  for (ZytEnvironment* e : ofClass<ZytEnvironment>(loaded))
    for (u32 i = 0; i < e->entryCount(); ++i) (void)e->entry(i).color;
  for (ZytLight* l : ofClass<ZytLight>(loaded)) {
    Box3f box;
    l->getBounds(box);
  }
  for (ZytCell* c : ofClass<ZytCell>(loaded)) useCell(c);
}

void openAndUse() {
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* volume = nullptr;
  if (store->openVolume(String(kName), VolumeHeader::ACCESS_READ_ONLY, 1, ObjectStore::MODE_READ, &volume) != ZY_OK ||
      !volume)
    return;
  KnowledgeBase* kb = KnowledgeBase::instance();
  const bool scoped = kb->openVolumeScope(volume) == ZY_OK;
  {
    Loaded loaded;
    int n = 0;
    for (ObjectStoreIterator it(volume, OID::null()); it.isValid() && n < kMaxObjects; it.next(), ++n) {
      StorablePtr object;
      if (ZY_SUCCEEDED(it.current().deref(object)) && !object.isNull()) loaded.push_back(object);
    }
    useObjects(loaded);
    for (StorablePtr& p : loaded) p->record()->setUnloadOnRelease();
  }
  // The scope messages of the steps, delivered to nobody.
  ZytPacketQueue::instance()->dispatch((u32)-1);
  ZytWorld::instance()->resetForTesting();
  if (scoped) kb->closeVolumeScope(volume);
  store->closeVolume(volume);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::startVolumeTarget(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::putVolume(kName, data, size);
  openAndUse();
  fuzz::forgetVolume();
  return 0;
}
