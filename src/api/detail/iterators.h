// The API iterators' objects behind the handles of the mesh, intersection
// mesh and cluster families: transient, of the storable's own type id 1.
// For the families' implementations only; a game never sees them.
#pragma once

#include "api/apicluster.h"
#include "api/apiimesh.h"
#include "api/apimesh.h"
#include "kernel/store/storable.h"

class ZytIntersectionMesh;
class ZytMesh;
class ZytWedgeAllocator;

namespace Zy {

class ZytTriangleIterator : public ZytStorable<ZytTriangleIterator> {
public:
  explicit ZytTriangleIterator(const ZytOIDRefBase& mesh) : mesh(mesh), position(0) {}
  ::String className() override;
  // The mesh, loaded into hold; null when it cannot be.
  ZytMesh* load(StorablePtr& hold) const;
  ZytOIDRef<> mesh;
  u32 position;
};

class ZytWedgeIterator : public ZytStorable<ZytWedgeIterator> {
public:
  explicit ZytWedgeIterator(ZytMesh* mesh);
  ::String className() override;
  ZytWedgeAllocator* allocator;
  StorablePtr mesh;  // keeps it loaded
  u32 position;
};

class ZytFTriangleIterator : public ZytStorable<ZytFTriangleIterator> {
public:
  explicit ZytFTriangleIterator(const ZytOIDRefBase& mesh) : mesh(mesh), position(0) {}
  ::String className() override;
  // The mesh, loaded into hold, with its triangle list built; null when it
  // cannot be loaded.
  ZytIntersectionMesh* load(StorablePtr& hold) const;
  // The current triangle's corners as stored; false past the end.
  bool vertices(Vec3f out[3]) const;
  ZytOIDRef<> mesh;
  u32 position;
};

class ZytTransformIterator : public ZytStorable<ZytTransformIterator> {
public:
  explicit ZytTransformIterator(const ZytOIDRefBase& cluster) : cluster(cluster), position(0) {}
  ::String className() override;
  ZytOIDRef<> cluster;
  u32 position;
};

}  // namespace Zy

class ZytVertexIterator : public ZytStorable<ZytVertexIterator> {
public:
  explicit ZytVertexIterator(ZytMesh* mesh);
  String className() override;
  StorablePtr mesh;  // keeps it loaded
  ZytWedgeAllocator* allocator;
  u32 position;
};
