// Intersection meshes: triangle sets for ray and overlap tests, each
// triangle with a material object (any object, or none). Triangles are
// read, added and given materials through an iterator; none is removed,
// so a triangle's index is its place in the mesh.
#pragma once

#include "api/apigeom.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "kernel/store/storable.h"
#include "maths/vec.h"

class ZytIntersectionMesh;

namespace Zy {

class Database;
class FTriangleIterator;

// The codes the calls raise ("the handle": ZY_E_NULL_HANDLE it names nothing
// loadable, ZY_E_WRONG_TYPE another class):
// | call                      | codes                                                |
// | find, cast,               | none (a null mesh)                                   |
// | IntersectionMesh(name)    |                                                      |
// | create                    | ZY_E_NAME_EXISTS the name is empty or taken;         |
// |                           | ZY_E_CREATE_FAILED the mesh cannot be made or stored |
// | triangleCount, triangles  | the handle's (0, a null iterator)                    |
// | valid, seek, index,       | the iterator handle's (false, 0, a null object)      |
// | material                  |                                                      |
// | next                      | the iterator handle's                                |
// | add                       | the iterator handle's; ZY_E_INVALIDARG a 65537th     |
// |                           | material or no room (all answer 0)                   |
// | addAll                    | either handle's (0); ZY_E_INVALIDARG a triangle      |
// |                           | refused (the copy stops there)                       |
// | setMaterial               | the iterator handle's; ZY_E_INVALIDARG no current    |
// |                           | triangle or a 65537th material                       |
class IntersectionMesh : public Geom {
public:
  IntersectionMesh() {}
  explicit IntersectionMesh(const char* name);
  static IntersectionMesh find(const char* name);
  static IntersectionMesh cast(const Object& object);
  static u32 typeId() { return TYPE_INTERSECTION_MESH; }
  // Empty, intersectable.
  static IntersectionMesh create(const char* name, const Database& database);

  u32 triangleCount() const;
  // A new iterator at triangle 0.
  FTriangleIterator triangles() const;
};

class FTriangleIterator : public SidHandle {
public:
  FTriangleIterator() {}
  bool valid() const;
  ZyResult next() const;
  bool seek(u32 index) const;
  u32 index() const;
  // Appends the triangle and moves onto it; 0 with ZY_E_INVALIDARG raised when
  // the mesh can take no 65537th material.
  u32 add(const Vec3f& a, const Vec3f& b, const Vec3f& c, const Object& material) const;
  // Appends every triangle the other's mesh holds now (this one's own
  // included, once), as stored, with their materials; ends on the last.
  u32 addAll(const FTriangleIterator& other) const;
  // The current triangle's material (null for none).
  Object material() const;
  ZyResult setMaterial(const Object& material) const;
};

}  // namespace Zy
