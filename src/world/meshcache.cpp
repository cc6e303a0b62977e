/*
 * Turns a geom's stored triangles into drawable elements, draws them, and builds them again after
 * a draw that fails. A build creates a vertex array, makes elements over it by surface, writes
 * vertices under a lock, hands out the triangles and then optimises the models. render goes
 * through the elements in list order; when one is turned down it drops them, runs rebuild on the
 * stored geom and reports failure for that call. A BuildCheck at the head of the builders sets
 * m_whole, which render reads before drawing. Skins take the same path with bone data and a matrix
 * change added.
 */
#include "world/meshcache.h"

#include <cstring>
#include <new>

#include "draw/draw.h"
#include "draw/vformat.h"
#include "kernel/store/oidinfo.h"
#include "utils/allocator.h"
#include "world/body.h"
#include "world/imesh.h"
#include "world/mesh.h"
#include "world/skin.h"
#include "world/surface.h"
#include "world/worldref.h"

namespace {

// A negative offset stands for a field the format does not have, so callers can offer every field
// and let the format decide.
void put(void* vertex, s32 offset, const void* value, size_t bytes) {
  if (vertex && offset >= 0) std::memcpy(static_cast<u8*>(vertex) + offset, value, bytes);
}

// Writes the position, normal and texture coordinates of every wedge in
// use into a locked array; colours too when the format has them.
void writeWedges(const ZytWedgeAllocator& pools, Draw::VertexArray* vertices, const Draw::VertexFormat& format) {
  // Vertex i is wedge i, which lets buildElements use a triangle's wedge numbers as vertex indices
  // unchanged. Free wedges therefore leave their vertices unwritten instead of being closed up.
  for (u32 i = 0; i < pools.wedgeCount() && i < vertices->getCount(); ++i) {
    if (pools.isWedgeFree(i)) continue;
    const ZytWedge& w = pools.wedge(i);
    if (w.position >= pools.positionCount()) continue;
    void* v = vertices->getVertex(i);
    put(v, format.position, &pools.position(w.position), sizeof(Vec3f));
    put(v, format.normal, &w.normal, sizeof(Vec3f));
    put(v, format.colour, &w.colour, sizeof(u32));
    const float uv[2] = {w.u, w.v};
    put(v, format.texCoords[0], uv, sizeof uv);
  }
}

// The weights of all slots but the last and the packed bone indices of
// every wedge in use.
void writeBones(ZytMesh* mesh, Draw::VertexArray* vertices, const Draw::VertexFormat& format) {
  // The cast holds because writeBones is passed on by buildFromSkin alone, and that hands
  // buildElements a ZytSkin.
  const ZytSkin* skin = static_cast<const ZytSkin*>(mesh);
  const ZytWedgeAllocator& pools = *skin->allocator();
  const u32 k = skin->influences();
  for (u32 i = 0; i < pools.wedgeCount() && i < vertices->getCount(); ++i) {
    if (pools.isWedgeFree(i)) continue;
    void* v = vertices->getVertex(i);
    u32 packed = 0;
    for (u32 s = 0; s < k; ++s) {
      const u32 bone = skin->getBone(i, s);
      // With k influences, k - 1 weights are written but all k bone indices are packed, slot 0 in
      // the lowest byte. For k = 3 and bones 5, 9, 2 the word is 0x00020905, and weights go out
      // for slots 0 and 1. The weight is looked up by bone number, not by slot.
      if (s + 1 < k) {
        const float weight = skin->getWeight(i, (s32)bone);
        put(v, format.values[s], &weight, sizeof weight);
      }
      packed |= (bone & 0xFF) << (8 * s);
    }
    put(v, format.word5, &packed, sizeof packed);
  }
}

// Drops a transient object the cache made for itself.
void releaseOwned(StorablePtr& hold) {
  if (hold.isNull()) return;
  // The unload mark has to be set while hold still leads to the record; after the release there is
  // no way to reach it.
  if (!hold->record().isNull()) hold->record()->setUnloadOnRelease();
  hold.release();
}

}  // namespace

bool World::MeshElement::draw(CacheObject* bodyCache, void*) {
  Draw::Model* m = model();
  Draw::Renderer* renderer = m ? m->getRenderer() : nullptr;
  if (!renderer) return false;
  // A cache object that is not a CacheBody, or a null one, gives a null body here and the model is
  // drawn without a light list.
  CacheBody* body = dynamic_cast<CacheBody*>(bodyCache);
  return renderer->drawModel(m, shader(), material(), body ? body->lightList() : nullptr, (uintptr_t)bodyCache) >= 0;
}

// ---- meshes ------------------------------------------------------------------------

CacheMesh::CacheMesh(World::CacheManager* manager, const ZytOIDRefBase& geom) : CacheGeom(manager, geom) {}

CacheMesh::CacheMesh(ZytMesh* mesh, World::CacheManager* manager) : CacheGeom(manager, mesh->record()) {
  buildFromMesh(mesh);
}

CacheMesh::CacheMesh(ZytIntersectionMesh* mesh, World::CacheManager* manager) : CacheGeom(manager, mesh->record()) {
  buildFromIntersectionMesh(mesh);
}

// Notes the allocator's count of refused requests at the start of a build, for the destructor to
// compare with.
CacheMesh::BuildCheck::BuildCheck(CacheMesh* cache)
    : m_cache(cache), m_refused(Utils::Allocator::refusedRequests()) {}

// Runs on every way out of a builder, early returns included. Builders declare the check first so
// that it is destroyed last, once their other locals are gone. A build that ends early with no
// refusal, for want of a renderer say, still counts as whole and simply has no elements.
CacheMesh::BuildCheck::~BuildCheck() {
  m_cache->m_whole = !Utils::refusedSince(m_refused);
  if (!m_cache->m_whole) m_cache->clearElements();
}

CacheMesh::~CacheMesh() {
  clearElements();
  releaseOwned(m_debugSurface);
}

void CacheMesh::clearElements() {
  for (World::MeshElement* e : m_elements) delete e;
  m_elements.clear();
}

bool CacheMesh::draw(World::MeshElement* element, CacheObject* bodyCache, void* blend) {
  return element && element->draw(bodyCache, blend);
}

void CacheMesh::buildElements(ZytMesh* mesh, Draw::VertexArray* vertices, const Draw::VertexFormat& format,
                              void (*extra)(ZytMesh*, Draw::VertexArray*, const Draw::VertexFormat&)) {
  // Elements by surface index; the list holds them last surface first.
  Utils::Vector<World::MeshElement*> bySurface;
  bool listed = true;
  for (u32 i = 0; i < mesh->surfaceCount() && listed; ++i) {
    World::MeshElement* e = World::MeshElement::create(vertices, m_manager, mesh->surface(i));
    // The element goes into bySurface even when it is null, because the position in that list is
    // the surface index. Once appended it is owned there, so a failed insertAt leaves the deleting
    // to the clean-up below, while a failed append must delete it here.
    if (bySurface.append(e) < 0) {
      delete e;
      listed = false;
    } else if (e && !m_elements.insertAt(e, 0)) {
      listed = false;
    }
  }
  if (!listed) {
    // A list cut short would draw a surface's triangles with another's
    // element: none is kept.
    for (World::MeshElement* e : bySurface) {
      u32 at = 0;
      // The element whose insertion failed is in bySurface but not in m_elements, hence the
      // search. Entries are taken out before the delete, or clearElements would delete them a
      // second time.
      if (e && m_elements.find(e, &at)) m_elements.removeAt(at);
      delete e;
    }
    return;
  }
  if (vertices->lock(3)) {
    writeWedges(*mesh->allocator(), vertices, format);
    if (extra) extra(mesh, vertices, format);
    vertices->unlock();
  }
  for (u32 i = 0; i < mesh->usedCount(); ++i) {
    const ZytMesh::Triangle& t = mesh->triangle(mesh->usedTriangles()[i]);
    // A triangle whose surface index is past the list, or whose element could not be made, is left
    // out.
    World::MeshElement* e = t.surface < bySurface.count() ? bySurface[t.surface] : nullptr;
    if (e) e->addTriangle(t.wedge[0], t.wedge[1], t.wedge[2]);
  }
  // Committed in surface order.
  for (u32 i = m_elements.count(); i-- > 0;)
    if (Draw::Model* model = m_elements[i]->model()) model->optimize();
}

void CacheMesh::buildFromMesh(ZytMesh* mesh) {
  const BuildCheck check(this);
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  const ZytWedgeAllocator* pools = mesh->allocator();
  if (!renderer || !pools) return;
  const u32 n = pools->wedgeCount();
  // An empty mesh still asks for one vertex, as the count is n + 1.
  Draw::VertexArray* vertices = Utils::retainObject(renderer->createVertexArray(MESH_FORMAT, n + 1));
  if (!vertices) return;
  buildElements(mesh, vertices, Draw::VertexFormat(MESH_FORMAT), nullptr);
  Box3f bounds;
  mesh->getBounds(bounds);
  for (u32 i = m_elements.count(); i-- > 0;)
    if (Draw::Model* model = m_elements[i]->model()) model->setBounds(bounds);
  Utils::releaseObject(vertices);
}

void CacheMesh::buildFromIntersectionMesh(ZytIntersectionMesh* mesh) {
  const BuildCheck check(this);
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  if (!renderer) return;
  // The arrays must be in place before triangleCount and getTriangle are read below.
  mesh->ensureArrays();
  // Three vertices a triangle, each addressed by 16 bits.
  const u32 count = mesh->triangleCount() < 21845 ? mesh->triangleCount() : 21845;
  // At the cap of 21845 triangles there are 65535 vertices, so the highest index is 65534 and the
  // u16 casts below lose nothing.
  Draw::VertexArray* vertices = Utils::retainObject(renderer->createVertexArray(DEBUG_FORMAT, 3 * count));
  if (!vertices) return;
  // Made on the first build and kept for later ones; the destructor lets go of it after the
  // elements drawn with it.
  if (m_debugSurface.isNull()) {
    ZytSurface* red = withRecord(new (std::nothrow) ZytSurface());
    if (!red) {
      Utils::releaseObject(vertices);
      return;
    }
    m_debugSurface = StorablePtr(red);
    red->setAmbientColor(1.0f, 0.0f, 0.0f, 0.5f);
    red->setDiffuseColor(1.0f, 0.0f, 0.0f, 0.5f);
  }
  World::MeshElement* e = World::MeshElement::create(vertices, m_manager, m_debugSurface->record());
  const Draw::VertexFormat format(DEBUG_FORMAT);
  if (e && vertices->lock(3)) {
    for (u32 t = 0; t < count; ++t) {
      Vec3f p[3];
      u32 surface;
      if (!mesh->getTriangle(t, p[0], p[1], p[2], surface)) break;
      Vec3f n;
      // The cross product of two edges serves as the normal of all three corners, so shading is
      // constant over a triangle.
      cross(n, Vec3f{p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z},
            Vec3f{p[2].x - p[0].x, p[2].y - p[0].y, p[2].z - p[0].z});
      for (u32 k = 0; k < 3; ++k) {
        void* v = vertices->getVertex(3 * t + k);
        put(v, format.position, &p[k], sizeof(Vec3f));
        put(v, format.normal, &n, sizeof(Vec3f));
      }
      e->addTriangle((u16)(3 * t), (u16)(3 * t + 1), (u16)(3 * t + 2));
    }
    vertices->unlock();
  }
  if (e) {
    if (Draw::Model* model = e->model()) {
      Box3f bounds;
      mesh->getBounds(bounds);
      model->optimize();
      model->setBounds(bounds);
    }
    // Not listed, it is not drawn nor kept: the build is not whole.
    if (!m_elements.insertAt(e, 0)) delete e;
  }
  Utils::releaseObject(vertices);
}

// Goes back to the stored reference, since the cache does not hold the geom between builds. If it
// cannot be loaded, nothing is built and m_whole keeps its value, so a cache that was not whole
// tries again at the next render.
void CacheMesh::rebuild() {
  StorablePtr hold;
  if (m_geom.isNull() || ZY_FAILED(m_geom.deref(hold)) || hold.isNull()) return;
  if (hold->typeId() == ZytMesh::TYPE_ID)
    buildFromMesh(static_cast<ZytMesh*>(hold.get()));
  else if (hold->typeId() == ZytIntersectionMesh::TYPE_ID)
    buildFromIntersectionMesh(static_cast<ZytIntersectionMesh*>(hold.get()));
}

bool CacheMesh::render(CacheObject* user, u32, void* blend) {
  if (!m_whole) {
    clearElements();
    rebuild();
    if (!m_whole) return false;
  }
  for (World::MeshElement* e : m_elements) {
    if (draw(e, user, blend)) continue;
    // Clearing empties the list this loop is walking, so the method has to return here and must
    // not go on to another element.
    clearElements();
    rebuild();
    return false;
  }
  return true;
}

// ---- skins ---------------------------------------------------------------------------

CacheSkin::CacheSkin(ZytSkin* skin, World::CacheManager* manager) : CacheMesh(manager, skin->record()) {
  buildFromSkin(skin);
}

void CacheSkin::buildFromSkin(ZytSkin* skin) {
  const BuildCheck check(this);
  // The bone count is stored ahead of the checks, so it is set even when no elements get built.
  m_boneCount = skin->getBoneCount();
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  const ZytWedgeAllocator* pools = skin->allocator();
  const u32 k = skin->influences();
  // Four bone indices of 8 bits pack into one word.
  if (!renderer || !pools || k == 0 || k > 4) return;
  // The influence count goes into the format from bit 2 up: k = 1, 2, 3, 4 give 0x461, 0x465,
  // 0x469 and 0x46D. The range check above keeps k - 1 within those two bits.
  const u32 flags = SKIN_FORMAT | (k - 1) * 4;
  const u32 n = pools->wedgeCount();
  Draw::VertexArray* vertices = Utils::retainObject(renderer->createVertexArray(flags, n));
  if (!vertices) return;
  buildElements(skin, vertices, Draw::VertexFormat(flags), &writeBones);
  Utils::releaseObject(vertices);
}

void CacheSkin::rebuild() {
  StorablePtr hold;
  if (m_geom.isNull() || ZY_FAILED(m_geom.deref(hold)) || hold.isNull()) return;
  if (hold->typeId() == ZytSkin::TYPE_ID) buildFromSkin(static_cast<ZytSkin*>(hold.get()));
}

bool CacheSkin::render(CacheObject* user, u32, void* blend) {
  if (!m_whole) {
    clearElements();
    rebuild();
    if (!m_whole) return false;
  }
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  // The pop is undone by the push after the loop. That is why a refused draw breaks out instead of
  // returning, and why the rebuild waits until the matrix stack is as the caller left it.
  if (renderer) renderer->popMatrix(0);
  bool drawn = true;
  for (World::MeshElement* e : m_elements) {
    if (draw(e, user, blend)) continue;
    drawn = false;
    break;
  }
  if (renderer) renderer->pushMatrix(0);
  if (!drawn) {
    clearElements();
    rebuild();
  }
  return drawn;
}

// ---- the geoms' caches ------------------------------------------------------------------

CacheGeom* ZytMesh::createCache(World::CacheManager* manager) { return new (std::nothrow) CacheMesh(this, manager); }
// The nothrow new gives null when the cache object itself cannot be had. Memory refused during the
// build inside the constructor shows up in m_whole instead.
CacheGeom* ZytSkin::createCache(World::CacheManager* manager) { return new (std::nothrow) CacheSkin(this, manager); }
CacheGeom* ZytIntersectionMesh::createCache(World::CacheManager* manager) {
  return new (std::nothrow) CacheMesh(this, manager);
}
