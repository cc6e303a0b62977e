// Ready-made solids added to a mesh through its own editing operations:
// adjacent faces share welded positions but have wedges of their own.
#include "world/mesh.h"

namespace {

Vec3f add(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3f scaled(const Vec3f& v, float s) { return Vec3f{v.x * s, v.y * s, v.z * s}; }
Vec3f negated(const Vec3f& v) { return Vec3f{-v.x, -v.y, -v.z}; }
// Scales by the reciprocal of the length, so (3, 0, 4), whose dot product with itself is 25,
// becomes about (0.6, 0, 0.8).
Vec3f normalised(const Vec3f& v) { return scaled(v, invSqrt(Vec3f::dot(v, v))); }

// corner holds indices into the eight corner points addRod computes, in the order addFace expects
// them: once round the face.
struct Face {
  int corner[4];
  Vec3f normal;
  u32 colour;
};

}  // namespace

// Builds the quad as triangles 0-1-2 and 0-2-3, which share the diagonal from corner 0 to corner
// 2, and returns the second one's index. Corners must run round the face in order, since the
// texture coordinates (0,0), (1,0), (1,1), (0,1) are given out in that order too.
u32 ZytMesh::addFace(const Vec3f* corners, const Vec3f& normal, u32 colour, u8 surface) {
  static const float kU[4] = {0, 1, 1, 0};
  static const float kV[4] = {0, 0, 1, 1};
  u32 positions[4], wedges[4];
  for (int i = 0; i < 4; ++i) positions[i] = addPosition(corners[i]);
  for (int i = 0; i < 4; ++i) {
    // NONE is tested on the full 32-bit index, before the cast to u16 could hide it. Both
    // triangles are added after this loop, so a failure here leaves no half-built face.
    if (positions[i] == ZytWedgeAllocator::NONE) return NO_TRIANGLE;
    wedges[i] = allocWedge(ZytWedge((u16)positions[i], normal, colour, kU[i], kV[i]));
    if (wedges[i] == ZytWedgeAllocator::NONE) return NO_TRIANGLE;
  }
  addTriangle((u16)wedges[0], (u16)wedges[1], (u16)wedges[2], surface);
  return addTriangle((u16)wedges[0], (u16)wedges[2], (u16)wedges[3], surface);
}

u32 ZytMesh::addBox(const Box3f& box, const ZytOIDRefBase& surfaceRef) {
  const u32 surface = getSurfaceIndex(surfaceRef);
  // The surface is resolved before the first corner goes in, so a box refused here has added no
  // positions or wedges.
  if (surface == NO_SURFACE) return NO_TRIANGLE;
  const float x0 = box.min.x, y0 = box.min.y, z0 = box.min.z;
  const float x1 = box.max.x, y1 = box.max.y, z1 = box.max.z;
  // The corner order of each row matches its entry in normals: the cross product of the first two
  // edges points outwards. For the top face the edges run along +x and then -z, giving +y.
  // Reordering corners would turn a face inside out.
  const Vec3f faces[6][4] = {
      {{x0, y1, z1}, {x1, y1, z1}, {x1, y1, z0}, {x0, y1, z0}},  // top
      {{x0, y0, z1}, {x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}},  // bottom
      {{x0, y1, z1}, {x0, y1, z0}, {x0, y0, z0}, {x0, y0, z1}},  // left
      {{x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1}, {x1, y0, z0}},  // right
      {{x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0}, {x0, y0, z0}},  // back
      {{x1, y1, z1}, {x0, y1, z1}, {x0, y0, z1}, {x1, y0, z1}},  // front
  };
  const Vec3f normals[6] = {{0, 1, 0}, {0, -1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
  u32 last = NO_TRIANGLE;
  for (int f = 0; f < 6; ++f) last = addFace(faces[f], normals[f], 0xFFFFFFFFu, (u8)surface);
  return last;
}

u32 ZytMesh::addRod(const Vec3f& from, const Vec3f& to, const ZytOIDRefBase& surfaceRef, float r) {
  const u32 surface = getSurfaceIndex(surfaceRef);
  if (surface == NO_SURFACE) return NO_TRIANGLE;
  const Vec3f d = normalised(Vec3f{to.x - from.x, to.y - from.y, to.z - from.z});
  const Vec3f reference = d.y > 0.9f ? Vec3f{0, 0, 1} : Vec3f{0, 1, 0};
  Vec3f s1, s2;
  cross(s1, reference, d);
  s1 = normalised(s1);
  // d and s1 are perpendicular unit vectors, so s2 has unit length without normalising.
  cross(s2, d, s1);
  // The corners lie at plus or minus r along both s1 and s2, so r is half the side of the square
  // section: r = 1 gives sides of 2 and corners about 1.41 from the axis.
  const Vec3f offsets[4] = {scaled(add(s1, s2), r), scaled(add(s2, negated(s1)), r),
                            scaled(add(negated(s1), negated(s2)), r), scaled(add(s1, negated(s2)), r)};
  // A1..A4 around the start, B1..B4 around the end.
  Vec3f c[8];
  for (int i = 0; i < 4; ++i) {
    c[i] = add(from, offsets[i]);
    c[4 + i] = add(to, offsets[i]);
  }
  // The order must match the layout of c: A1 to A4 are indices 0 to 3, B1 to B4 are 4 to 7, and
  // equal digits share an offset.
  enum { A1, A2, A3, A4, B1, B2, B3, B4 };
  const Face faces[6] = {
      {{A1, A4, A3, A2}, negated(d), 0xFFFF0000u},   // start cap
      {{B1, B2, B3, B4}, d, 0xFF00FF00u},            // end cap
      {{A1, B1, B4, A4}, s1, 0xFF0000FFu},           // side +s1
      {{B2, A2, A3, B3}, negated(s1), 0xFFFFFF00u},  // side -s1
      {{A1, A2, B2, B1}, s2, 0xFFFF00FFu},           // side +s2
      {{A3, A4, B4, B3}, negated(s2), 0xFF00FFFFu},  // side -s2
  };
  u32 last = NO_TRIANGLE;
  for (const Face& f : faces) {
    const Vec3f corners[4] = {c[f.corner[0]], c[f.corner[1]], c[f.corner[2]], c[f.corner[3]]};
    last = addFace(corners, f.normal, f.colour, (u8)surface);
  }
  return last;
}
