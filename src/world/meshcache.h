// The render caches of meshes, skins and (as a debugging view) intersection
// meshes: one shared vertex array per geom and one mesh element per
// surface, built when the geom is first drawn and rebuilt when a draw
// fails.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/geom.h"
#include "world/reslink.h"

class ZytMesh;
class ZytSkin;
class ZytIntersectionMesh;
namespace Draw {
class VertexFormat;
}

class CacheMesh : public CacheGeom {
public:
  // Vertex formats.
  enum : u32 { MESH_FORMAT = 0x4C1, SKIN_FORMAT = 0x461, DEBUG_FORMAT = 0x41 };

  CacheMesh(ZytMesh* mesh, World::CacheManager* manager);
  // The flat-shaded view of an intersection mesh.
  CacheMesh(ZytIntersectionMesh* mesh, World::CacheManager* manager);
  ~CacheMesh() override;

  // Draws every element; a failed one makes the cache rebuild from its
  // geom and draw nothing more this time. A cache whose last build found
  // no memory builds again first.
  bool render(CacheObject* user, u32 key, void* blend) override;
  void releaseUser(CacheObject*) override {}

  void clearElements();
  // One element through the renderer; true when the draw was accepted.
  static bool draw(World::MeshElement* element, CacheObject* bodyCache, void* blend);

  // Elements in reverse surface order.
  u32 elementCount() const { return m_elements.count(); }
  World::MeshElement* element(u32 i) const { return m_elements[i]; }

protected:
  // For skins: the base without building.
  CacheMesh(World::CacheManager* manager, const ZytOIDRefBase& geom);

  void buildFromMesh(ZytMesh* mesh);
  void buildFromIntersectionMesh(ZytIntersectionMesh* mesh);
  // One element per surface of the mesh over the vertex array, pushed at
  // the front; the wedges written (extra adds what the format has more);
  // the triangles in use added to their surface's element; the models
  // committed.
  void buildElements(ZytMesh* mesh, Draw::VertexArray* vertices, const Draw::VertexFormat& format,
                     void (*extra)(ZytMesh*, Draw::VertexArray*, const Draw::VertexFormat&));
  // The geom built again after a failed draw.
  virtual void rebuild();

  // Around a build: one that had a request refused holds no element and is
  // made again by the next draw.
  class BuildCheck {
  public:
    explicit BuildCheck(CacheMesh* cache);
    ~BuildCheck();

  private:
    CacheMesh* m_cache;
    u32 m_refused;
  };

  Utils::Vector<World::MeshElement*> m_elements;
  StorablePtr m_debugSurface;  // the intersection-mesh view's material
  bool m_whole = true;         // the last build found all the memory it asked for
};

class CacheSkin : public CacheMesh {
public:
  CacheSkin(ZytSkin* skin, World::CacheManager* manager);

  // Draws under the matrix below the model's own: the bones carry it.
  bool render(CacheObject* user, u32 key, void* blend) override;

  void buildFromSkin(ZytSkin* skin);

protected:
  void rebuild() override;
};
