// The OSMesa reference context set up so that window coordinates match the
// GS model's: x right, y down, a GS sample point (x, y) at the centre of GL
// pixel (x, y).
#pragma once

#include "support/osmesa.h"

namespace gstest {

class GlReference : public testgl::OsMesaContext {
 public:
  GlReference(int width, int height) : OsMesaContext(width, height) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, width, height, 0, 1, -1);  // depth: window z = (ndc + 1) / 2
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // GL applies its fill convention with y pointing up; a nudge of one
    // sub-pixel step upwards makes pixel centres on a horizontal edge fall
    // as the GS's top-left rule has them.
    glTranslatef(0.5f, 0.5f - 1.0f / 256.0f, 0.0f);
  }
  // GS depth (24-bit range) to the ndc z that glOrtho above maps to it.
  static float depth(uint32_t z) { return float(double(z) / double(1 << 24) * 2.0 - 1.0); }
};

}  // namespace gstest
