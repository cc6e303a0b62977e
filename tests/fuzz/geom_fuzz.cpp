// World geometry from a volume: the input is a volume file holding meshes,
// skins, clusters with their instances and intersection meshes. Every
// object is loaded and every geom is asked what a running world asks of
// it (bounds, rays in both modes with every detail, sphere overlaps, the
// working triangles, a rebuilt tree) and then prepared for saving again.
// Stored indices outside their tables must be refused or skipped: a read
// outside an array or a walk that does not end is a fault.
#include "fuzz.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "maths/fastmaths.h"
#include "volume_media.h"
#include "world/clusterinst.h"
#include "world/imesh.h"
#include "world/lod.h"
#include "world/mesh.h"
#include "world/skin.h"
#include "world/world.h"

namespace {

const char kName[] = "geom.zy";
constexpr int kMaxObjects = 256;

// Rays from the corners of the box grown by half its size towards its
// centre and across it.
void castRays(ZytGeom* g, const Box3f& b) {
  const Vec3f c{(b.min.x + b.max.x) * 0.5f, (b.min.y + b.max.y) * 0.5f, (b.min.z + b.max.z) * 0.5f};
  const Vec3f h{(b.max.x - b.min.x) + 1, (b.max.y - b.min.y) + 1, (b.max.z - b.min.z) + 1};
  for (int corner = 0; corner < 8; ++corner) {
    Ray r;
    r.origin = Vec3f{c.x + (corner & 1 ? h.x : -h.x), c.y + (corner & 2 ? h.y : -h.y), c.z + (corner & 4 ? h.z : -h.z)};
    r.direction = Vec3f{c.x - r.origin.x + 0.1f * corner, c.y - r.origin.y, c.z - r.origin.z};
    Ray::init(r);
    for (u32 detail : {0u, 0x1u, 0x2u, 0x8u, 0xBu}) {
      ZytRayHit hit;
      hit.distance = 1e30f;
      g->intersectRay(r, corner & 1, detail, &hit, 0, 1e30f);
    }
  }
}

void exercise(ZytStorableBase* object) {
  if (ZytGeom::isGeom(object)) {
    ZytGeom* g = dynamic_cast<ZytGeom*>(object);
    if (!g) return;
    Box3f box;
    g->getBounds(box);
    if (!Box3f::isValid(box) || !(box.max.x - box.min.x < 1e6f && box.max.y - box.min.y < 1e6f &&
                                  box.max.z - box.min.z < 1e6f))
      box = Box3f{{-1, -1, -1}, {1, 1, 1}};
    castRays(g, box);
    g->overlapsShape(Sphere{{(box.min.x + box.max.x) / 2, box.min.y, box.min.z}, 1}, 0);
    Utils::Vector<ZytOIDRef<>> refs;
    g->collectReferences(refs);
    if (ZytIntersectionMesh* im = dynamic_cast<ZytIntersectionMesh*>(g)) {
      im->ensureArrays();
      Vec3f p[3];
      u32 s;
      for (u32 i = 0; i < im->triangleCount() && i < 4096; ++i) im->getTriangle(i, p[0], p[1], p[2], s);
    }
    if (ZytSkin* skin = dynamic_cast<ZytSkin*>(g)) {
      skin->getBoneCount();
      for (u32 w = 0; w < 64; ++w) skin->getWeight(w, skin->getBone(w, 0));
    }
    if (ZytCluster* c = dynamic_cast<ZytCluster*>(g)) ZytCluster::maxBoneCount(c->record());
    object->prepareSave(0);
    castRays(g, box);
    return;
  }
  if (ZytClusterInstance* i = dynamic_cast<ZytClusterInstance*>(object)) {
    Box3f box;
    i->getBounds(box);
    i->updateTransforms();
    for (u32 t = 0; t < i->stateCount() && t < 64; ++t) i->updateTransform(t);
    Ray r{{0, 0, 10}, {0.1f, 0.2f, -1}, {0, 0, 0}, 0};
    Ray::init(r);
    ZytRayHit hit;
    hit.distance = 1e30f;
    i->intersectRay(r, true, 0xB, nullptr, &hit, 0, 1e30f);
    i->prepareSave(0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::startVolumeTarget(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A matrix slot held throughout, as a live object's: nothing the input
  // loads or drops may give it back.
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  ZyFastMaths::MatrixHandle held = 0, fresh = 0;
  const bool holding = ZY_SUCCEEDED(maths->allocMatrixHandle(held));
  fuzz::putVolume(kName, data, size);
  for (bool writable : {false, true})
    fuzz::visitVolume(kName, writable, kMaxObjects, [](ZytStorableBase* object, VolumeHeader*) { exercise(object); });
  fuzz::forgetVolume();
  if (holding && ZY_SUCCEEDED(maths->allocMatrixHandle(fresh))) {
    fuzz::check(fresh != held, "a matrix slot still held was handed out again");
    maths->freeMatrixHandle(fresh);
  }
  if (holding) maths->freeMatrixHandle(held);
  return 0;
}
