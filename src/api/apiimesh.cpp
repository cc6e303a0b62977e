/*
 * Gives access to the triangles of an intersection mesh through iterators that keep a reference to
 * the mesh and a position, not a pointer into its arrays. Each iterator call that touches
 * triangles opens a Cursor, which resolves the handle and loads the mesh for that call alone. New
 * triangles go through addRaised, which turns a refusal into a raised error, and the iterator then
 * moves onto what was added.
 */
#include "api/apiimesh.h"

#include <new>

#include "api/detail/iterators.h"
#include "api/zyimp.h"
#include "utils/allocator.h"
#include "world/imesh.h"

namespace Zy {

namespace {

// An iterator with its mesh loaded for one call.
struct Cursor {
  ZytFTriangleIterator* it = nullptr;
  StorablePtr hold;
  // Stays null when the iterator resolves but its mesh does not load. open() is true even then, so
  // callers test mesh or valid() before using it.
  ZytIntersectionMesh* mesh = nullptr;

  // False (0x80040703 raised) when the iterator does not resolve.
  bool open(const SidHandle& handle) {
    it = implOf<ZytFTriangleIterator>(handle);
    if (!it) return false;
    mesh = it->load(hold);
    return true;
  }
  // With 3 triangles the positions 0 to 2 are valid and 3 is not; an empty mesh has no valid
  // position.
  bool valid() const { return mesh && it->position < mesh->triangleCount(); }
};

// The new triangle's number; NO_TRIANGLE when refused, with the reason
// raised: 0x80000002 when memory was refused meanwhile, else 0x80000003 (a
// 65537th material).
u32 addRaised(ZytIntersectionMesh* mesh, const Vec3f& a, const Vec3f& b, const Vec3f& p,
              const ZytOIDRefBase& material) {
  // Read before the add, so that a refusal during it can be told from earlier ones.
  const u32 refused = Utils::Allocator::refusedRequests();
  const u32 index = mesh->addTriangle(a, b, p, material);
  if (index == ZytIntersectionMesh::NO_TRIANGLE)
    Utils::raiseError(Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : ZY_E_INVALIDARG);
  return index;
}

// The new triangle becomes current; 0 with the reason raised when refused.
u32 append(Cursor& c, const Vec3f& a, const Vec3f& b, const Vec3f& p, const ZytOIDRefBase& material) {
  const u32 index = addRaised(c.mesh, a, b, p, material);
  // The iterator keeps its position on a refusal. As 0 is also the number of the first triangle in
  // an empty mesh, the raised error is what marks the failure.
  if (index == ZytIntersectionMesh::NO_TRIANGLE) return 0;
  c.it->position = index;
  return index;
}

}  // namespace

::String ZytFTriangleIterator::className() { return storedClassName<ZytFTriangleIterator>(); }

ZytIntersectionMesh* ZytFTriangleIterator::load(StorablePtr& hold) const {
  if (mesh.isNull() || ZY_FAILED(mesh.deref(hold))) return nullptr;
  ZytIntersectionMesh* m = dynamic_cast<ZytIntersectionMesh*>(hold.get());
  // Counts and triangles are read from the arrays, so they are made ready before the mesh is
  // handed out.
  if (m) m->ensureArrays();
  return m;
}

bool ZytFTriangleIterator::vertices(Vec3f out[3]) const {
  StorablePtr hold;
  ZytIntersectionMesh* m = load(hold);
  // Required by getTriangle and not used further.
  u32 material = 0;
  return m && m->getTriangle(position, out[0], out[1], out[2], material);
}

IntersectionMesh::IntersectionMesh(const char* name) {
  adoptSid(findNamedSid(name, classNameOf<ZytIntersectionMesh>()));
}
IntersectionMesh IntersectionMesh::find(const char* name) {
  return findByName<IntersectionMesh>(name, classNameOf<ZytIntersectionMesh>());
}
IntersectionMesh IntersectionMesh::cast(const Object& object) {
  return castExact<IntersectionMesh>(object, TYPE_INTERSECTION_MESH);
}
IntersectionMesh IntersectionMesh::create(const char* name, const Database& database) {
  return createObject<IntersectionMesh>(name, classNameOf<ZytIntersectionMesh>(), database, INTERN_WITH_REFERENCES,
                                        [] { return new (std::nothrow) ZytIntersectionMesh(); });
}

u32 IntersectionMesh::triangleCount() const {
  ZytIntersectionMesh* m = implOf<ZytIntersectionMesh>(*this);
  if (!m) return 0;
  m->ensureArrays();
  return m->triangleCount();
}

FTriangleIterator IntersectionMesh::triangles() const {
  const ZytIntersectionMesh* m = implOf<ZytIntersectionMesh>(*this);
  return m ? handleOfNew<FTriangleIterator>(new (std::nothrow) ZytFTriangleIterator(m->record())) : FTriangleIterator();
}

bool FTriangleIterator::valid() const {
  Cursor c;
  return c.open(*this) && c.valid();
}

ZyResult FTriangleIterator::next() const {
  return advance<ZytFTriangleIterator>(*this);
}

// True needs both the move and a triangle at the new position: index 3 in a mesh of 3 gives false.
bool FTriangleIterator::seek(u32 index) const { return moveTo<ZytFTriangleIterator>(*this, index) && valid(); }
u32 FTriangleIterator::index() const { return positionOf<ZytFTriangleIterator>(*this, 0); }

u32 FTriangleIterator::add(const Vec3f& a, const Vec3f& b, const Vec3f& p, const Object& material) const {
  Cursor c;
  // A null material is allowed and adds a triangle without one.
  if (!c.open(*this) || !c.mesh || ZY_FAILED(optionalArgument(material))) return 0;
  return append(c, a, b, p, recordOf(material));
}

u32 FTriangleIterator::addAll(const FTriangleIterator& other) const {
  Cursor c, from;
  if (!c.open(*this) || !c.mesh || !from.open(other) || !from.mesh) return 0;
  // Taken now: a copy into the same mesh must not chase its own end.
  const u32 count = from.mesh->triangleCount();
  for (u32 i = 0; i < count; ++i) {
    Vec3f corner[3];
    u32 material = 0;
    if (!from.mesh->getTriangle(i, corner[0], corner[1], corner[2], material)) break;
    // The material number counts in the source mesh's own table, so it is turned into the object's
    // reference, which the target can enter in its table.
    const ZytOIDRef<> m = from.mesh->surface(material);
    if (addRaised(c.mesh, corner[0], corner[1], corner[2], m) == ZytIntersectionMesh::NO_TRIANGLE) break;
    // Moved in each round, so a copy that stops early leaves the iterator on the last triangle
    // added. When nothing is added, the old position stays and is returned.
    c.it->position = c.mesh->triangleCount() - 1;
  }
  return c.it->position;
}

Object FTriangleIterator::material() const {
  Cursor c;
  if (!c.open(*this) || !c.valid()) return Object();
  return handleFor<Object>(c.mesh->surface(c.mesh->triangleSurface(c.it->position)));
}

ZyResult FTriangleIterator::setMaterial(const Object& material) const {
  Cursor c;
  if (!c.open(*this)) return Utils::lastError();
  // Also covers a mesh that did not load, so c.mesh can be used below.
  if (!c.valid()) return argumentError("Invalid Iterator position");
  const ZytOIDRefBase* m = nullptr;
  ZyResult r = SidTable::instance().resolveRef(material.sid(), m, false);
  if (ZY_FAILED(r)) return r;
  r = c.mesh->setTriangleMaterial(c.it->position, *m);
  // setTriangleMaterial only returns its refusal; the raise happens here.
  return ZY_FAILED(r) ? Utils::raiseError(r) : ZY_OK;
}

}  // namespace Zy
