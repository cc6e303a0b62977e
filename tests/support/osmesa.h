// An off-screen OpenGL context on Mesa's llvmpipe (OSMesa) over an RGBA
// picture whose first row is the top one; the drawing tests' reference
// renderer. Whoever uses it sets up its own projection.
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/osmesa.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdint>
#include <cstdlib>

namespace testgl {

class OsMesaContext {
 public:
  OsMesaContext(int width, int height) : width_(width), height_(height) {
    setenv("LP_NUM_THREADS", "1", 0);
    ctx_ = OSMesaCreateContextExt(OSMESA_RGBA, 24, 8, 0, nullptr);
    pixels_ = static_cast<uint8_t*>(std::calloc(size_t(width) * height * 4, 1));
    if (!ctx_ || !pixels_ || !OSMesaMakeCurrent(ctx_, pixels_, GL_UNSIGNED_BYTE, width, height)) std::abort();
    OSMesaPixelStore(OSMESA_Y_UP, 0);
    glViewport(0, 0, width, height);
    glDisable(GL_DITHER);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  }
  ~OsMesaContext() {
    OSMesaDestroyContext(ctx_);
    std::free(pixels_);
  }
  OsMesaContext(const OsMesaContext&) = delete;
  OsMesaContext& operator=(const OsMesaContext&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // RGBA, top row first.
  const uint8_t* pixels() {
    glFinish();
    return pixels_;
  }

 private:
  int width_, height_;
  OSMesaContext ctx_ = nullptr;
  uint8_t* pixels_ = nullptr;
};

}  // namespace testgl
