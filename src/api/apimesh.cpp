/*
 * Gives handle-based access to meshes and skins, and to the triangles, vertices and wedges inside
 * them, through iterator objects that each keep a position. A triangle's corners name wedges, and
 * a wedge names a vertex position and carries colour, normal and texture coordinates. Triangle
 * calls open a TriangleCursor, which loads the mesh for that call, while vertex and wedge calls
 * reach the mesh's pools through poolsOf. Wedge edits all pass through editWedge, which keeps the
 * use counts of the vertices in step. Adding moves the iterator onto the new element, so it can be
 * read or edited next.
 */
#include "api/apimesh.h"

#include <cstring>
#include <new>

#include "api/detail/iterators.h"
#include "api/zyimp.h"
#include "world/mesh.h"
#include "world/skin.h"
#include "world/valloc.h"

namespace Zy {

namespace {

const char* const kInvalidPosition = "Invalid Iterator position";
const char* const kInvalidIndex = "Invalid index";

// Copies bytes instead of casting pointers, which keeps clear of the aliasing rules. The copy has
// the size of the destination here and in packedOf, so Color4b must be as large as u32 for a
// colour to survive both ways.
Color4b colourOf(u32 packed) {
  Color4b c;
  std::memcpy(&c, &packed, sizeof c);
  return c;
}

u32 packedOf(const Color4b& c) {
  u32 packed;
  std::memcpy(&packed, &c, sizeof packed);
  return packed;
}

// Every change the API makes to a mesh is saved with it.
void changed(ZytMesh* mesh) { mesh->setModified(true); }

// A triangle iterator with its mesh loaded for one call.
struct TriangleCursor {
  ZytTriangleIterator* it = nullptr;
  // Keeps the loaded mesh referenced while the cursor lives, so mesh must not be used beyond the
  // cursor.
  StorablePtr hold;
  ZytMesh* mesh = nullptr;

  // False (0x80040703 raised) when the iterator does not resolve; the mesh
  // may still be null when it cannot be loaded.
  bool open(const SidHandle& handle) {
    it = implOf<ZytTriangleIterator>(handle);
    if (!it) return false;
    mesh = it->load(hold);
    return true;
  }
  // The position counts through the list of triangles in use. It is not a slot in the triangle
  // table, and it may lie past the end after a move or a removal.
  bool valid() const { return mesh && it->position < mesh->usedCount(); }
  // Translates a position into a slot: with the used list 4, 7, 9, position 1 is slot 7. Call
  // valid() first, since neither the mesh nor the range is checked here or in triangle().
  u32 slot() const { return mesh->usedTriangles()[it->position]; }
  const ZytMeshTriangle& triangle() const { return mesh->triangle(slot()); }
};

// A vertex or wedge iterator's pools, and the mesh that holds them.
template <typename T>
ZytWedgeAllocator* poolsOf(const SidHandle& handle, T*& it, ZytMesh** mesh = nullptr) {
  // Both outputs are written even when the answer is null, so a caller may test the result alone.
  // The static_cast relies on the iterators being built from a ZytMesh.
  it = implOf<T>(handle);
  ZytMesh* m = it ? static_cast<ZytMesh*>(it->mesh.get()) : nullptr;
  if (mesh) *mesh = m;
  return m ? m->allocator() : nullptr;
}

// Adds the triangle with the surface; 63000 when it cannot be.
u32 addTriangle(ZytMesh* mesh, const u32 wedges[3], const ZytOIDRefBase& surface) {
  // Corners are stored in 16 bits. Without this test wedge 65536 would be cut to 0 and the
  // triangle would quietly use another wedge.
  for (int k = 0; k < 3; ++k)
    if (wedges[k] > 0xFFFFu) return ZytMesh::NO_TRIANGLE;
  // A triangle keeps a small index into the mesh's own surfaces, not the surface reference, and
  // that index must fit the u8 it is cast to below.
  const u32 index = mesh->getSurfaceIndex(surface);
  if (index == ZytMesh::NO_SURFACE) {
    Utils::raiseError(ZY_E_INVALIDARG);
    return ZytMesh::NO_TRIANGLE;
  }
  changed(mesh);
  return mesh->addTriangle((u16)wedges[0], (u16)wedges[1], (u16)wedges[2], (u8)index);
}

// The new triangle is last in the list; a refused one leaves the iterator
// past every triangle.
u32 moveOnto(ZytTriangleIterator* it, ZytMesh* mesh, u32 slot) {
  // The answer is a position, not the slot passed in: with 12 triangles in use after the add, it
  // is 11.
  it->position = slot == ZytMesh::NO_TRIANGLE ? (u32)ZytMesh::NO_TRIANGLE : mesh->usedCount() - 1;
  return it->position;
}

bool vertexInUse(const ZytWedgeAllocator* pools, s32 vertex) {
  // The order matters: the sign is tested before the cast to u32, and the range before the pool is
  // asked about the entry.
  return vertex >= 0 && (u32)vertex < pools->positionCount() && !pools->isPositionFree((u32)vertex);
}

// The triangle corners that use a wedge move with it to another vertex:
// their uses go over, or nothing changes when the vertex can take no more.
bool moveUses(ZytWedgeAllocator* pools, u32 wedge, u32 from, u32 to) {
  // Each triangle corner on the wedge counts as one use of its vertex, so a wedge with 3 uses
  // needs 3 references on the new vertex.
  const u32 uses = pools->wedgeRefs(wedge);
  for (u32 k = 0; k < uses; ++k) {
    // All new references are taken before an old one is let go. If the third of 3 fails, k is 2,
    // the loop below gives back the two already taken, and the old vertex has lost nothing.
    if (pools->referencePosition(to)) continue;
    while (k--) pools->releasePosition(to);
    return false;
  }
  for (u32 k = 0; k < uses; ++k) pools->releasePosition(from);
  return true;
}

// The current wedge changed through edit; refused while the iterator
// stands on the reserved wedge or on none in use.
template <typename Edit>
void editWedge(const WedgeIterator& handle, Edit edit) {
  ZytWedgeIterator* it = nullptr;
  ZytMesh* mesh = nullptr;
  ZytWedgeAllocator* pools = poolsOf(handle, it, &mesh);
  if (!pools) return;
  const u32 index = it->position;
  // The order guards the pool: isWedgeFree is asked only for an index inside the table.
  if (index == 0 || index >= pools->wedgeCount() || pools->isWedgeFree(index)) {
    argumentError(kInvalidPosition);
    return;
  }
  // The edit works on a copy. The table is written only once the edit and the move of the uses
  // have both succeeded, so a refusal leaves the wedge as it was.
  ZytWedge w = pools->wedge(index);
  const u32 before = w.position;
  // An edit that answers false has already raised its own error.
  if (!edit(pools, w)) return;
  // Edits that keep the vertex skip the use counts. When the vertex differs, the counts must move
  // before the wedge is stored, because this step can still refuse.
  if (w.position != before && !moveUses(pools, index, before, w.position)) {
    Utils::raiseError(ZY_E_INVALIDARG);
    return;
  }
  pools->setWedge(index, w);
  mesh->geometryChanged();
  changed(mesh);
}

ZytWedge wedgeOf(s32 vertex, const Color4b& color, const Vec3f& normal, const Vec2f& texCoord) {
  // The narrowing cast relies on the callers, which pass the vertex through vertexInUse first, so
  // a negative number does not get here.
  return ZytWedge((u16)vertex, normal, packedOf(color), texCoord.x, texCoord.y);
}

}  // namespace

// ------------------------------------------------------------ iterator objects

::String ZytTriangleIterator::className() { return storedClassName<ZytTriangleIterator>(); }

// The iterator holds a reference to the mesh's record and resolves it on each call. A failed load
// and an object of another type both come back as null.
ZytMesh* ZytTriangleIterator::load(StorablePtr& hold) const {
  if (mesh.isNull() || ZY_FAILED(mesh.deref(hold))) return nullptr;
  return dynamic_cast<ZytMesh*>(hold.get());
}

// Starts on wedge 0, the reserved one, which editWedge refuses. A new iterator has to be moved, or
// add a wedge, before it can edit.
ZytWedgeIterator::ZytWedgeIterator(ZytMesh* m) : allocator(m->allocator()), mesh(m), position(0) {}
::String ZytWedgeIterator::className() { return storedClassName<ZytWedgeIterator>(); }

}  // namespace Zy

// Starts on entry 0, which can be read but which setPoint refuses.
ZytVertexIterator::ZytVertexIterator(ZytMesh* m) : mesh(m), allocator(m->allocator()), position(0) {}
String ZytVertexIterator::className() { return storedClassName<ZytVertexIterator>(); }

namespace Zy {

// ----------------------------------------------------------- meshes and skins

u32 MeshGeometry::vertexCount() const {
  // The size of the position table, free entries included, not the number of vertices in use. It
  // is the bound that vertex iteration runs to.
  const ZytMesh* m = implOf<ZytMesh>(*this);
  return m && m->allocator() ? m->allocator()->positionCount() : 0;
}

u32 MeshGeometry::wedgeCount() const {
  // Counts the whole wedge table in the same way, whereas triangleCount below counts only
  // triangles in use.
  const ZytMesh* m = implOf<ZytMesh>(*this);
  return m && m->allocator() ? m->allocator()->wedgeCount() : 0;
}

u32 MeshGeometry::triangleCount() const {
  const ZytMesh* m = implOf<ZytMesh>(*this);
  return m ? m->usedCount() : 0;
}

ZyResult MeshGeometry::setCollideable(bool on) const {
  ZytMesh* m = nullptr;
  const ZyResult r = resolveAs(*this, m);
  if (ZY_FAILED(r)) return r;
  // One switch drives both roles: the mesh as the one that collides and as the one collided with.
  m->setCollidee(on);
  m->setCollider(on);
  changed(m);
  return ZY_OK;
}

TriangleIterator MeshGeometry::triangles() const {
  ZytMesh* m = implOf<ZytMesh>(*this);
  // The iterator needs only the mesh's record. The vertex and wedge iterators take the allocator
  // when they are built, so those calls insist that the mesh has one.
  return m ? handleOfNew<TriangleIterator>(new (std::nothrow) ZytTriangleIterator(m->record())) : TriangleIterator();
}

VertexIterator MeshGeometry::vertices() const {
  ZytMesh* m = implOf<ZytMesh>(*this);
  return m && m->allocator() ? handleOfNew<VertexIterator>(new (std::nothrow) ZytVertexIterator(m)) : VertexIterator();
}

WedgeIterator MeshGeometry::wedges() const {
  ZytMesh* m = implOf<ZytMesh>(*this);
  return m && m->allocator() ? handleOfNew<WedgeIterator>(new (std::nothrow) ZytWedgeIterator(m)) : WedgeIterator();
}

Mesh::Mesh(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytMesh>())); }
Mesh Mesh::find(const char* name) { return findByName<Mesh>(name, classNameOf<ZytMesh>()); }
Mesh Mesh::cast(const Object& object) { return castExact<Mesh>(object, TYPE_MESH); }
Mesh Mesh::create(const char* name, const Database& database) {
  return createObject<Mesh>(name, classNameOf<ZytMesh>(), database, INTERN_WITH_REFERENCES,
                            [] { return new (std::nothrow) ZytMesh(); });
}

bool Mesh::collideable() const {
  const ZytMesh* m = implOf<ZytMesh>(*this);
  return m && m->hasCaps(CapsCollider | CapsCollidee | CapsBoundsEvent);
}

ZyResult Mesh::addBox(const Box3f& box, const Shader& shader) const {
  ZytMesh* m = nullptr;
  ZyResult r = resolveAs(*this, m);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> surface;
  // A null shader is not refused at this point, as refCast is used and not the required form.
  r = refCast(TYPE_SURFACE, shader, surface);
  if (ZY_FAILED(r)) return r;
  // Marked before the attempt, so the mesh counts as modified even when the box is refused.
  changed(m);
  return m->addBox(box, surface) == ZytMesh::NO_TRIANGLE ? Utils::raiseError(ZY_E_INVALIDARG) : ZY_OK;
}

ZyResult Mesh::addRod(const Vec3f& from, const Vec3f& to, float radius, const Shader& shader) const {
  ZytMesh* m = nullptr;
  // Follows the same order as addBox: handle, shader, mark, then the attempt. A bad handle or
  // shader leaves the mesh unmarked.
  ZyResult r = resolveAs(*this, m);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> surface;
  r = refCast(TYPE_SURFACE, shader, surface);
  if (ZY_FAILED(r)) return r;
  changed(m);
  return m->addRod(from, to, surface, radius) == ZytMesh::NO_TRIANGLE ? Utils::raiseError(ZY_E_INVALIDARG) : ZY_OK;
}

Skin::Skin(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytSkin>())); }
Skin Skin::find(const char* name) { return findByName<Skin>(name, classNameOf<ZytSkin>()); }
Skin Skin::cast(const Object& object) { return castExact<Skin>(object, TYPE_SKIN); }
Skin Skin::create(const char* name, const Database& database) {
  return createObject<Skin>(name, classNameOf<ZytSkin>(), database, INTERN_WITH_REFERENCES,
                            [] { return new (std::nothrow) ZytSkin(4); });
}

u32 Skin::jointCount() const {
  const ZytSkin* s = implOf<ZytSkin>(*this);
  return s ? s->getBoneCount() : 0;
}

float Skin::weight(u32 wedge, u32 joint) const {
  const ZytSkin* s = implOf<ZytSkin>(*this);
  return s ? s->getWeight(wedge, (s32)joint) : 0.0f;
}

ZyResult Skin::setWeight(u32 wedge, u32 joint, float weight) const {
  ZytSkin* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  if (ZY_FAILED(r)) return r;
  const ZyResult answer = s->setWeight(wedge, (s32)joint, weight);
  if (ZY_SUCCEEDED(answer) && weight != 0.0f) changed(s);
  return answer;
}

// ---------------------------------------------------------- triangle iterator

bool TriangleIterator::valid() const {
  TriangleCursor c;
  // The handle must resolve, the mesh must load and the position must lie within the used
  // triangles. A failure of any of them answers false.
  return c.open(*this) && c.valid();
}

ZyResult TriangleIterator::next() const {
  return advance<ZytTriangleIterator>(*this);
}

// The position is judged after the move, so the answer tells whether index names a triangle in
// use.
bool TriangleIterator::seek(u32 index) const { return moveTo<ZytTriangleIterator>(*this, index) && valid(); }
// The fallback 0 is also the position of the first triangle, so valid() is what tells the two
// apart.
u32 TriangleIterator::index() const { return positionOf<ZytTriangleIterator>(*this, 0); }

u32 TriangleIterator::wedge(u32 corner) const {
  // Checked before the iterator is opened, because corner indexes an array of three. The failure
  // answer 0 is the number of the reserved wedge.
  if (corner >= 3) {
    argumentError(kInvalidIndex);
    return 0;
  }
  TriangleCursor c;
  return c.open(*this) && c.valid() ? c.triangle().wedge[corner] : 0;
}

Shader TriangleIterator::shader() const {
  TriangleCursor c;
  if (!c.open(*this) || !c.valid()) return Shader();
  // The stored surface index has meaning only within this mesh, so the mesh turns it back into a
  // reference.
  return handleFor<Shader>(c.mesh->surface(c.triangle().surface));
}

ZyResult TriangleIterator::setShader(const Shader& shader) const {
  TriangleCursor c;
  if (!c.open(*this)) return Utils::lastError();
  // The position is settled before the shader is looked at, so an iterator past the end reports
  // its position whatever shader was passed.
  if (!c.valid()) return argumentError(kInvalidPosition);
  ZytOIDRef<> surface;
  const ZyResult r = refCast(TYPE_SURFACE, shader, surface);
  if (ZY_FAILED(r)) return r;
  // The surface needs an index in this mesh before the triangle can name it. If there is none to
  // give, the triangle keeps its old shader.
  const u32 index = c.mesh->getSurfaceIndex(surface);
  if (index == ZytMesh::NO_SURFACE) return Utils::raiseError(ZY_E_INVALIDARG);
  c.mesh->setTriangleSurface(c.slot(), (u8)index);
  changed(c.mesh);
  return ZY_OK;
}

u32 TriangleIterator::add(u32 wedge0, u32 wedge1, u32 wedge2, const Shader& shader) const {
  TriangleCursor c;
  // Only the mesh is required, not a valid position. Adding therefore works on a mesh without
  // triangles and from an iterator that has run past the end.
  if (!c.open(*this) || !c.mesh) return 0;
  ZytOIDRef<> surface;
  // A failure up to this point answers 0 and leaves the iterator in place, while a triangle
  // refused later moves it past the end.
  if (ZY_FAILED(refCast(TYPE_SURFACE, shader, surface))) return 0;
  const u32 wedges[3] = {wedge0, wedge1, wedge2};
  return moveOnto(c.it, c.mesh, addTriangle(c.mesh, wedges, surface));
}

u32 TriangleIterator::addCopy(const TriangleIterator& other) const {
  TriangleCursor c, from;
  if (!c.open(*this) || !c.mesh || !from.open(other)) return 0;
  // The source must stand on a real triangle, since its corners are read below. The target may
  // stand anywhere. from.valid() also covers a source mesh that could not be loaded.
  if (!from.valid()) {
    argumentError(kInvalidPosition);
    return ZytMesh::NO_TRIANGLE;
  }
  // Held by value, so the corner indices stay the same while the target mesh, which may be the
  // source mesh too, is being changed.
  const ZytMeshTriangle source = from.triangle();
  // The source's surface index means nothing in another mesh. The reference is carried over
  // instead, and addTriangle finds the target's own index for it.
  const ZytOIDRef<> surface = from.mesh->surface(source.surface);
  const ZytWedgeAllocator& pools = *from.mesh->allocator();
  u32 positions[3], wedges[3];
  // Wedge and vertex numbers also belong to one mesh, so each corner's point is added to the
  // target first and a wedge is then built on the number it was given.
  for (int k = 0; k < 3; ++k) positions[k] = c.mesh->addPosition(pools.position(pools.wedge(source.wedge[k]).position));
  for (int k = 0; k < 3; ++k) {
    const ZytWedge& w = pools.wedge(source.wedge[k]);
    // A position that could not be added is passed on as NONE. The 16-bit cast below would
    // otherwise turn it into some other vertex number.
    wedges[k] = positions[k] == ZytWedgeAllocator::NONE
                    ? ZytWedgeAllocator::NONE
                    : c.mesh->allocWedge(ZytWedge((u16)positions[k], w.normal, w.colour, w.u, w.v));
  }
  return moveOnto(c.it, c.mesh, addTriangle(c.mesh, wedges, surface));
}

ZyResult TriangleIterator::remove() const {
  TriangleCursor c;
  if (!c.open(*this)) return Utils::lastError();
  if (!c.valid()) return argumentError(kInvalidPosition);
  changed(c.mesh);
  // The iterator's position is left alone, so check valid() before using it again: it may now name
  // another triangle or none.
  return c.mesh->removeTriangle(c.slot());
}

// ------------------------------------------------------------ vertex iterator

bool VertexIterator::valid() const {
  ZytVertexIterator* it = nullptr;
  const ZytWedgeAllocator* pools = poolsOf(*this, it);
  // Only the range is tested. Entry 0 and free entries count as valid, so a walk over the vertices
  // passes through them.
  return pools && it->position < pools->positionCount();
}

ZyResult VertexIterator::next() const {
  // The result of advance is dropped and ZY_OK is answered regardless, so a loop must test valid()
  // to find the end. TriangleIterator::next hands the result on.
  advance<ZytVertexIterator>(*this);
  return ZY_OK;
}

void VertexIterator::seek(u32 index) const { moveTo<ZytVertexIterator>(*this, index); }
u32 VertexIterator::index() const { return positionOf<ZytVertexIterator>(*this, 0); }

Vec3f VertexIterator::point() const {
  ZytVertexIterator* it = nullptr;
  const ZytWedgeAllocator* pools = poolsOf(*this, it);
  // The origin is the answer past the end, which cannot be told from a vertex that really lies
  // there.
  return pools && it->position < pools->positionCount() ? pools->position(it->position) : Vec3f{0, 0, 0};
}

void VertexIterator::setPoint(const Vec3f& point) const {
  ZytVertexIterator* it = nullptr;
  ZytMesh* mesh = nullptr;
  ZytWedgeAllocator* pools = poolsOf(*this, it, &mesh);
  if (!pools) return;
  // setPosition runs only for an entry inside the table and not 0. Its own refusal is reported as
  // a bad position as well.
  if (it->position == 0 || it->position >= pools->positionCount() || !pools->setPosition(it->position, point)) {
    argumentError(kInvalidPosition);
    return;
  }
  // Only reached once the point is stored, so a refused edit neither signals new geometry nor
  // marks the mesh.
  mesh->geometryChanged();
  changed(mesh);
}

u32 VertexIterator::add(const Vec3f& point) const {
  ZytVertexIterator* it = nullptr;
  ZytMesh* mesh = nullptr;
  if (!poolsOf(*this, it, &mesh)) return 0;
  const u32 index = mesh->addPosition(point);
  if (index == ZytWedgeAllocator::NONE) {
    Utils::raiseError(ZY_E_INVALIDARG);
    return 0;
  }
  // Moves only on success. A failed add answers 0 and leaves the iterator where it was.
  it->position = index;
  return index;
}

// ------------------------------------------------------------- wedge iterator

bool WedgeIterator::valid() const {
  ZytWedgeIterator* it = nullptr;
  const ZytWedgeAllocator* pools = poolsOf(*this, it);
  // Again a range test alone: the reserved wedge and free ones pass here, though editWedge refuses
  // to change them.
  return pools && it->position < pools->wedgeCount();
}

ZyResult WedgeIterator::next() const {
  advance<ZytWedgeIterator>(*this);
  return ZY_OK;
}

void WedgeIterator::seek(u32 index) const { moveTo<ZytWedgeIterator>(*this, index); }
// The fallback wraps to the largest u32 and comes back as -1, which keeps a dead iterator apart
// from one on wedge 0.
s32 WedgeIterator::index() const { return (s32)positionOf<ZytWedgeIterator>(*this, (u32)-1); }

namespace {

// The current wedge, or null past the table.
const ZytWedge* currentWedge(const WedgeIterator& handle) {
  ZytWedgeIterator* it = nullptr;
  const ZytWedgeAllocator* pools = poolsOf(handle, it);
  // The pointer leads into the pool's table, so read from it at once and do not keep it across
  // calls that add or change wedges.
  return pools && it->position < pools->wedgeCount() ? &pools->wedge(it->position) : nullptr;
}

}  // namespace

s32 WedgeIterator::vertex() const {
  const ZytWedge* w = currentWedge(*this);
  // -1 stands for no wedge. Passed back to setVertex or add, it is refused by vertexInUse.
  return w ? (s32)w->position : -1;
}

Color4b WedgeIterator::color() const {
  const ZytWedge* w = currentWedge(*this);
  return w ? colourOf(w->colour) : Color4b{0, 0, 0, 0};
}

Vec3f WedgeIterator::normal() const {
  const ZytWedge* w = currentWedge(*this);
  return w ? w->normal : Vec3f{0, 0, 0};
}

Vec2f WedgeIterator::texCoord() const {
  const ZytWedge* w = currentWedge(*this);
  return w ? Vec2f{w->u, w->v} : Vec2f{0, 0};
}

void WedgeIterator::set(s32 vertex, const Color4b& color, const Vec3f& normal, const Vec2f& texCoord) const {
  // The vertex is checked inside the edit, after editWedge has accepted the position, so a bad
  // position is the error reported when both are wrong.
  editWedge(*this, [&](const ZytWedgeAllocator* pools, ZytWedge& w) {
    if (!vertexInUse(pools, vertex)) {
      argumentError(kInvalidIndex);
      return false;
    }
    w = wedgeOf(vertex, color, normal, texCoord);
    return true;
  });
}

void WedgeIterator::setVertex(s32 vertex) const {
  editWedge(*this, [&](const ZytWedgeAllocator* pools, ZytWedge& w) {
    if (!vertexInUse(pools, vertex)) {
      argumentError(kInvalidIndex);
      return false;
    }
    // Only the copy changes here. editWedge sees that the vertex differs and moves the triangles'
    // uses over to the new one.
    w.position = (u16)vertex;
    return true;
  });
}

void WedgeIterator::setColor(const Color4b& color) const {
  editWedge(*this, [&](const ZytWedgeAllocator*, ZytWedge& w) {
    // The vertex stays the same, so no use counts move, yet editWedge still reports changed
    // geometry and marks the mesh.
    w.colour = packedOf(color);
    return true;
  });
}

void WedgeIterator::setNormal(const Vec3f& normal) const {
  editWedge(*this, [&](const ZytWedgeAllocator*, ZytWedge& w) {
    w.normal = normal;
    return true;
  });
}

void WedgeIterator::setTexCoord(const Vec2f& texCoord) const {
  editWedge(*this, [&](const ZytWedgeAllocator*, ZytWedge& w) {
    // Both coordinates go into one copy and are stored together by a single setWedge.
    w.u = texCoord.x;
    w.v = texCoord.y;
    return true;
  });
}

s32 WedgeIterator::add(s32 vertex, const Color4b& color, const Vec3f& normal, const Vec2f& texCoord) const {
  ZytWedgeIterator* it = nullptr;
  ZytMesh* mesh = nullptr;
  const ZytWedgeAllocator* pools = poolsOf(*this, it, &mesh);
  if (!pools) return -1;
  // Checked before the allocation, so no wedge is built on a free or out-of-range vertex. The
  // iterator's own position does not matter for adding.
  if (!vertexInUse(pools, vertex)) {
    argumentError(kInvalidIndex);
    return -1;
  }
  const u32 index = mesh->allocWedge(wedgeOf(vertex, color, normal, texCoord));
  if (index == ZytWedgeAllocator::NONE) {
    Utils::raiseError(ZY_E_INVALIDARG);
    return -1;
  }
  // Moves only after the wedge exists, so a failed add leaves the iterator on its old wedge.
  it->position = index;
  return (s32)index;
}

}  // namespace Zy
