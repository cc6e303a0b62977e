// An off-screen OpenGL context on Mesa's llvmpipe (OSMesa), set up so that
// window coordinates match the GS model's: x right, y down, a GS sample point
// (x, y) at the centre of GL pixel (x, y).
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/osmesa.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace gstest {

class GlReference {
 public:
  GlReference(int width, int height) : width_(width), height_(height) {
    setenv("LP_NUM_THREADS", "1", 0);
    ctx_ = OSMesaCreateContextExt(OSMESA_RGBA, 24, 8, 0, nullptr);
    pixels_ = static_cast<uint8_t*>(std::calloc(size_t(width) * height * 4, 1));
    if (!ctx_ || !pixels_ || !OSMesaMakeCurrent(ctx_, pixels_, GL_UNSIGNED_BYTE, width, height)) std::abort();
    OSMesaPixelStore(OSMESA_Y_UP, 0);
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, width, height, 0, 1, -1);  // depth: window z = (ndc + 1) / 2
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // GL applies its fill convention with y pointing up; a nudge of one
    // sub-pixel step upwards makes pixel centres on a horizontal edge fall
    // as the GS's top-left rule has them.
    glTranslatef(0.5f, 0.5f - 1.0f / 256.0f, 0.0f);
    glDisable(GL_DITHER);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  }
  ~GlReference() {
    OSMesaDestroyContext(ctx_);
    std::free(pixels_);
  }
  GlReference(const GlReference&) = delete;
  GlReference& operator=(const GlReference&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // RGBA, top row first.
  const uint8_t* pixels() {
    glFinish();
    return pixels_;
  }
  // GS depth (24-bit range) to the ndc z that glOrtho above maps to it.
  static float depth(uint32_t z) { return float(double(z) / double(1 << 24) * 2.0 - 1.0); }

 private:
  int width_, height_;
  OSMesaContext ctx_ = nullptr;
  uint8_t* pixels_ = nullptr;
};

}  // namespace gstest
