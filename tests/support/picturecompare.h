// Two RGBA pictures (top row first) compared as the drawing tests do:
// pixels may differ by tol in red, green and blue; where they differ more,
// either picture may have the other's pixel within one pixel (edges may
// move by one), and a pixel covered in one picture and not in the other is
// an edge when both have a background pixel within one pixel of it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace testgl {

inline int pictureMismatches(const uint8_t* a, const uint8_t* b, int width, int height, int tol,
                             const uint8_t background[3], std::string* first = nullptr) {
  auto near = [&](const uint8_t* p, const uint8_t* q) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(int(p[i]) - int(q[i])) > tol) return false;
    return true;
  };
  auto matchAround = [&](const uint8_t* img, int x, int y, const uint8_t* want) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int xx = x + dx, yy = y + dy;
        if (xx < 0 || yy < 0 || xx >= width || yy >= height) continue;
        if (near(img + (yy * width + xx) * 4, want)) return true;
      }
    return false;
  };
  int bad = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = a + (y * width + x) * 4;
      const uint8_t* q = b + (y * width + x) * 4;
      if (near(p, q)) continue;
      if (matchAround(b, x, y, p) && matchAround(a, x, y, q)) continue;
      if ((near(p, background) || near(q, background)) && matchAround(b, x, y, background) &&
          matchAround(a, x, y, background))
        continue;
      if (bad++ == 0 && first)
        *first = "at " + std::to_string(x) + "," + std::to_string(y) + " ours " + std::to_string(p[0]) + "," +
                 std::to_string(p[1]) + "," + std::to_string(p[2]) + " reference " + std::to_string(q[0]) + "," +
                 std::to_string(q[1]) + "," + std::to_string(q[2]);
    }
  return bad;
}

}  // namespace testgl
