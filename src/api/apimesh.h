// Meshes and skins: triangle geometry read and edited through iterators.
// A triangle names three wedges (the corner data: a vertex, a normal, a
// colour and texture coordinates) and a shader; vertices are points
// snapped to a 0.0001 grid and welded, equal wedges are shared. Skins add
// joint weights per wedge.
#pragma once

#include "api/apigeom.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "kernel/store/storable.h"
#include "maths/bounds.h"
#include "maths/color.h"
#include "maths/vec.h"

class ZytMesh;
class ZytWedgeAllocator;

namespace Zy {

class Database;
class TriangleIterator;
class VertexIterator;
class WedgeIterator;

// The codes the calls answer (raised unless marked "not raised"; "the
// handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE another
// class; a refused shader likewise, null meaning none):
// | call                       | codes                                               |
// | find, cast, the name       | none (a null handle)                                |
// | constructors               |                                                     |
// | create (Mesh, Skin)        | ZY_E_NAME_EXISTS the name is empty or taken;        |
// |                            | ZY_E_CREATE_FAILED the object cannot be made or     |
// |                            | stored                                              |
// | vertexCount ...            | the handle's (0, false, null iterators)             |
// | wedgeCount, triangles,     |                                                     |
// | vertices, wedges,          |                                                     |
// | collideable, jointCount,   |                                                     |
// | weight                     |                                                     |
// | setCollideable             | the handle's                                        |
// | addBox, addRod             | the handle's; a refused shader; ZY_E_INVALIDARG a   |
// |                            | 257th shader or no triangle could be added          |
// | setWeight                  | the handle's; not raised: ZY_E_INVALIDARG a wedge   |
// |                            | beyond the count or a fifth joint, ZY_E_OUTOFMEMORY |
// |                            | no memory                                           |
// | iterators: valid, index,   | the iterator handle's (false, 0; WedgeIterator      |
// | seek, point, vertex,       | index and vertex -1, zero values)                   |
// | color, normal, texCoord,   |                                                     |
// | shader                     |                                                     |
// | TriangleIterator::next     | the iterator handle's                               |
// | Vertex/WedgeIterator::next | the iterator handle's raised, but 0 answered        |
// | TriangleIterator::wedge    | ZY_E_INVALIDARG a corner past 2 (first); the        |
// |                            | handle's                                            |
// | TriangleIterator::setShader| the handle's; ZY_E_INVALIDARG no current triangle   |
// |                            | or a 257th shader; a refused shader                 |
// | TriangleIterator::add      | the handle's, a refused shader (both answer 0);     |
// |                            | ZY_E_INVALIDARG a 257th shader (63000); other       |
// |                            | refusals answer 63000 without a code                |
// | TriangleIterator::addCopy  | the handles' (0); ZY_E_INVALIDARG the other has no  |
// |                            | current triangle or a 257th shader (63000)          |
// | TriangleIterator::remove   | the handle's; ZY_E_INVALIDARG no current triangle   |
// | VertexIterator::setPoint   | the handle's; ZY_E_INVALIDARG the reserved vertex   |
// |                            | 0, or past the count                                |
// | VertexIterator::add        | the handle's; ZY_E_INVALIDARG the vertex pool is    |
// |                            | full (both answer 0)                                |
// | WedgeIterator::set,        | the handle's; ZY_E_INVALIDARG the reserved wedge 0, |
// | setVertex, setColor,       | a free one or past the table, a vertex not in use,  |
// | setNormal, setTexCoord     | or a vertex that can take no more uses              |
// | WedgeIterator::add         | the handle's; ZY_E_INVALIDARG a vertex not in use   |
// |                            | or the wedge pool is full (all answer -1)           |
//
// What meshes and skins share; their handles do not cast to each other.
class MeshGeometry : public Geom {
public:
  // Vertices and wedges count the reserved entry 0 and freed entries.
  u32 vertexCount() const;
  u32 triangleCount() const;
  u32 wedgeCount() const;
  // Sets or clears both collision flags; the bounds-events flag stays.
  ZyResult setCollideable(bool on) const;
  // New iterators at position 0.
  TriangleIterator triangles() const;
  VertexIterator vertices() const;
  WedgeIterator wedges() const;
};

class Mesh : public MeshGeometry {
public:
  Mesh() {}
  explicit Mesh(const char* name);
  static Mesh find(const char* name);
  static Mesh cast(const Object& object);
  static u32 typeId() { return TYPE_MESH; }
  static Mesh create(const char* name, const Database& database);

  // Any of collider, collidee and bounds events.
  bool collideable() const;
  // 12 triangles on 24 wedges of their own, each face with its outward
  // normal. A shader that would be the 257th is refused with ZY_E_INVALIDARG.
  ZyResult addBox(const Box3f& box, const Shader& shader) const;
  // A closed rod of square section, sized by radius.
  ZyResult addRod(const Vec3f& from, const Vec3f& to, float radius, const Shader& shader) const;
};

class Skin : public MeshGeometry {
public:
  Skin() {}
  explicit Skin(const char* name);
  static Skin find(const char* name);
  static Skin cast(const Object& object);
  static u32 typeId() { return TYPE_SKIN; }
  // Four weight slots per wedge.
  static Skin create(const char* name, const Database& database);

  // 1 + the highest joint of any wedge's slots (1 without weights).
  u32 jointCount() const;
  // 0.0 when the wedge has no slot for the joint.
  float weight(u32 wedge, u32 joint) const;
  // 0.0 changes nothing; a wedge beyond the wedge count, or a fifth joint
  // on one wedge, is refused with ZY_E_INVALIDARG.
  ZyResult setWeight(u32 wedge, u32 joint, float weight) const;
};

// ------------------------------------------------------------ iterators

// Position: an index into the mesh's list of live triangles.
class TriangleIterator : public SidHandle {
public:
  enum : u32 { NO_TRIANGLE = 63000 };

  TriangleIterator() {}
  bool valid() const;
  ZyResult next() const;
  bool seek(u32 index) const;
  u32 index() const;
  // The wedge of corner 0, 1 or 2.
  u32 wedge(u32 corner) const;
  Shader shader() const;
  ZyResult setShader(const Shader& shader) const;
  // The new triangle, last in the list, becomes current; 63000 (invalid)
  // when two wedges are equal or a wedge or its vertex is not in use.
  u32 add(u32 wedge0, u32 wedge1, u32 wedge2, const Shader& shader) const;
  // The other iterator's current triangle, copied into this mesh.
  u32 addCopy(const TriangleIterator& other) const;
  // The last triangle takes the current one's place.
  ZyResult remove() const;
};

// Position: a vertex index.
class VertexIterator : public SidHandle {
public:
  VertexIterator() {}
  bool valid() const;
  ZyResult next() const;
  void seek(u32 index) const;
  u32 index() const;
  Vec3f point() const;
  // Not snapped; whatever uses the vertex moves with it.
  void setPoint(const Vec3f& point) const;
  // Snapped and welded to a vertex already at the snapped point; becomes
  // current.
  u32 add(const Vec3f& point) const;
};

// Position: a wedge index. Changes reach every triangle that shares the
// wedge.
class WedgeIterator : public SidHandle {
public:
  WedgeIterator() {}
  bool valid() const;
  ZyResult next() const;
  void seek(u32 index) const;
  s32 index() const;
  s32 vertex() const;
  Color4b color() const;
  Vec3f normal() const;
  Vec2f texCoord() const;
  // The vertex must be one in use.
  void set(s32 vertex, const Color4b& color, const Vec3f& normal, const Vec2f& texCoord) const;
  void setVertex(s32 vertex) const;
  void setColor(const Color4b& color) const;
  void setNormal(const Vec3f& normal) const;
  void setTexCoord(const Vec2f& texCoord) const;
  // An equal wedge is shared; becomes current.
  s32 add(s32 vertex, const Color4b& color, const Vec3f& normal, const Vec2f& texCoord) const;
};

}  // namespace Zy
