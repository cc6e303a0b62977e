/*
 * Gives a box-shaped geom its bounds and draws such geoms as solid boxes. A region keeps a box and
 * a sphere, and whichever one is set, the other is derived from it in the same step. The cache
 * reads a geom's bounds once, at construction, and builds a model of eight corners and twelve
 * triangles that render then draws.
 */
#include "world/region.h"

#include <cstring>
#include <new>

#include "world/worldref.h"

ZY_DECLARE_STORED(ZytRegion, "LZytGeom;",
                  ZY_NAMED_FIELD("LBox3f;", "box", m_box),
                  ZY_NAMED_FIELD("LSphere;", "sphere", m_sphere))

ZytRegion::ZytRegion() : ZytGeom(NEW_CAPS), m_box{{0, 0, 0}, {0, 0, 0}}, m_sphere{{0, 0, 0}, 0} {}

ZytRegion::ZytRegion(const Box3f& box) : ZytGeom(NEW_CAPS), m_box(box) { Sphere::fromBox(m_sphere, m_box); }

ZytRegion::ZytRegion(const OID* id) : ZytGeom(id), m_box{{0, 0, 0}, {0, 0, 0}}, m_sphere{{0, 0, 0}, 0} {}

ZytRegion::~ZytRegion() {}

// The given sphere is stored as it is and only the box is computed, the reverse of setBox.
ZytRegion* ZytRegion::ZytRegionFromSphere(const Sphere& sphere) {
  ZytRegion* r = withRecord(new (std::nothrow) ZytRegion());
  if (!r) return nullptr;
  r->m_sphere = sphere;
  Sphere::boundingBox(r->m_box, sphere);
  return r;
}

void ZytRegion::setEnabled(bool enabled, ZytBody* body) {
  if (!body) setDisabled(enabled);
}

CacheGeom* ZytRegion::createCache(World::CacheManager* manager) { return new (std::nothrow) CacheBox(this, manager); }

ZyResult ZytRegion::setBox(const Box3f& box) {
  m_box = box;
  Sphere::fromBox(m_sphere, box);
  setModified(true);
  return ZY_OK;
}

// ---- the box cache --------------------------------------------------------

CacheBox::CacheBox(ZytGeom* geom, World::CacheManager* manager)
    : CacheGeom(manager, geom ? geom->record() : ZytOIDRef<>()), m_model(nullptr) {
  Draw::Renderer* renderer = manager ? manager->renderer() : nullptr;
  // Leaving early keeps m_model null, and render then answers false.
  if (!geom || !renderer) return;
  Box3f b;
  geom->getBounds(b);
  // Positions only.
  Draw::VertexArray* vertices = Utils::retainObject(renderer->createVertexArray(1, 8));
  if (!vertices) return;
  u8* data = static_cast<u8*>(vertices->lock(3));
  if (data) {
    const u32 stride = vertices->getStride();
    for (u32 i = 0; i < 8; ++i) {
      // The bits of i pick the corner: 1 for x, 2 for y, 4 for z. Corner 5 is max x, min y, max z.
      const float p[3] = {(i & 1) ? b.max.x : b.min.x, (i & 2) ? b.max.y : b.min.y, (i & 4) ? b.max.z : b.min.z};
      memcpy(data + (size_t)i * stride, p, sizeof p);
    }
    vertices->unlock();
    m_model = Utils::retainObject(renderer->createModel(vertices, 2, 0));
    // The faces z = min, y = max, z = max, x = max, x = min and y = min.
    static const u16 kTriangles[12][3] = {{0, 2, 1}, {1, 2, 3}, {2, 6, 3}, {3, 6, 7}, {5, 7, 4}, {4, 7, 6},
                                          {1, 3, 5}, {5, 3, 7}, {0, 4, 6}, {0, 6, 2}, {0, 1, 4}, {1, 5, 4}};
    // Each triangle winds so that its right-hand normal points out of the box. For 0, 2, 1 the
    // edges run along +y and +x, whose cross product is -z, outward from the z = min face.
    if (m_model)
      for (const auto& t : kTriangles) m_model->add(t[0], t[1], t[2]);
  }
  Utils::releaseObject(vertices);
}

CacheBox::~CacheBox() { Utils::releaseObject(m_model); }

bool CacheBox::render(CacheObject*, u32, void*) {
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  if (!renderer || !m_model) return false;
  // The model matrix on stack 0 places the box.
  return renderer->drawModel(m_model, nullptr, nullptr, nullptr, 0) >= 0;
}
