// Axis-aligned boxes, spheres, planes and rays.
#pragma once

#include "maths/vec.h"

struct Matrix4;
struct Ray;

struct Box3f {
  Vec3f min, max;

  // Outcode bits of a point against a box; lower faces strict, upper inclusive.
  enum : u32 {
    OUT_X_MIN = 1,
    OUT_X_MAX = 2,
    OUT_Y_MAX = 4,
    OUT_Y_MIN = 8,
    OUT_Z_MIN = 16,
    OUT_Z_MAX = 32,
  };

  // min = +largest float, max = -largest float: extending yields the argument.
  static void setEmpty(Box3f& box);
  static bool isValid(const Box3f& box);
  static void extend(Box3f& box, const Box3f& other);
  static void extendByPoint(Box3f& box, const Vec3f& p);
  static bool contains(const Box3f& box, const Vec3f& p);
  static bool overlaps(const Box3f& a, const Box3f& b);
  // a becomes the union when they overlap, else all zeros.
  static void unionIfOverlapping(Box3f& a, const Box3f& b);
  static bool nearlyEqual(const Box3f& a, const Box3f& b, float tolerance);
  static void inflate(Box3f& out, const Box3f& box, float margin);
  static bool intersectsSphere(const Box3f& box, const struct Sphere& sphere);
  // Slab test; narrows [tNear, tFar] and answers true on a hit, else leaves
  // them alone. The ray needs Ray::init.
  static bool intersectRay(const Box3f& box, const Ray& ray, float& tNear, float& tFar);
  // Whether the convex polygon crosses or lies in the box.
  static bool intersectsPolygon(const Box3f& box, const Vec3f* vertices, u32 count);
  static u32 outcode(const Box3f& box, const Vec3f& p);

  // The box around the eight transformed corners; out may be box.
  static Box3f& transformBy(Box3f& out, const Box3f& box, const Matrix4& m);
  static Box3f& inverseTransformBy(Box3f& out, const Box3f& box, const Matrix4& m);
};

struct Sphere {
  Vec3f centre;
  float radius;

  static void fromBox(Sphere& sphere, const Box3f& box);
  static bool contains(const Sphere& sphere, const Vec3f& p);
  // True when p is already inside; otherwise the radius grows to reach p.
  static bool growToInclude(Sphere& sphere, const Vec3f& p);
  static void boundingBox(Box3f& box, const Sphere& sphere);
  static bool containsAnyVertex(const Sphere& sphere, const Vec3f* triangle);
  // The segment [t0, t1] of a ray with a unit direction.
  static bool intersectsSegment(const Sphere& sphere, const Ray& ray, float t0, float t1);
  static bool surfacesIntersect(const Sphere& a, const Sphere& b);

  static Sphere& transformBy(Sphere& out, const Sphere& sphere, const Matrix4& m);
  static Sphere& inverseTransformBy(Sphere& out, const Sphere& sphere, const Matrix4& m);
};

// The points p with normal . p + d = 0.
struct Plane {
  Vec3f normal;
  float d;

  static void setFromVectors(Plane& plane, const Vec3f& u, const Vec3f& v, const Vec3f& point);
  // The ray is given in m's outer frame; hit is in the plane's frame.
  // False for a ray parallel to the plane or a matrix with no inverse.
  static bool intersectRay(const Plane& plane, const Vec3f& origin, const Vec3f& direction,
                           Vec3f& hit, const Matrix4& m);
};

struct Ray {
  Vec3f origin;
  Vec3f direction;
  Vec3f reciprocal;
  u64 id;

  // Stamps a fresh id and computes the reciprocal direction.
  static void init(Ray& ray);
};

static_assert(sizeof(Box3f) == 24, "Box3f is two packed vectors");
static_assert(sizeof(Sphere) == 16, "Sphere is a centre and a radius");
static_assert(sizeof(Plane) == 16, "Plane is a normal and d");
