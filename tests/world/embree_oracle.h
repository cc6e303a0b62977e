// A reference for ray queries: the same triangles in Embree, front faces
// only (counter-clockwise seen from the front, as the engine's meshes),
// in world space.
#pragma once

#include <array>
#include <vector>

#include "maths/vec.h"

class EmbreeOracle {
public:
  struct Triangle {
    std::array<Vec3f, 3> p;
    unsigned tag;  // the caller's name for it
  };
  struct Hit {
    bool hit = false;
    float t = 0;
    unsigned tag = 0;
    Vec3f point{0, 0, 0};
    // Distance of the hit from the nearest edge in barycentric terms and
    // the cosine between the ray and the face; small values are where
    // single-precision tests may disagree.
    double edgeMargin = 1;
    double cosine = 1;
  };

  explicit EmbreeOracle(const std::vector<Triangle>& triangles);
  ~EmbreeOracle();

  // The nearest front-face hit in [tNear, tFar].
  Hit nearest(const Vec3f& origin, const Vec3f& direction, float tNear, float tFar) const;
  // Whether any front face is hit in [tNear, tFar].
  bool any(const Vec3f& origin, const Vec3f& direction, float tNear, float tFar) const;

  const std::vector<Triangle>& triangles() const { return m_triangles; }
  // The barycentric edge margin and face cosine of a point on a triangle.
  // planeDistance, when given, is the point's distance from the plane.
  static void measure(const Triangle& t, const Vec3f& point, const Vec3f& direction, double& margin, double& cosine,
                      double* planeDistance = nullptr);

private:
  EmbreeOracle(const EmbreeOracle&) = delete;
  EmbreeOracle& operator=(const EmbreeOracle&) = delete;

  std::vector<Triangle> m_triangles;
  void* m_device;
  void* m_scene;
};
