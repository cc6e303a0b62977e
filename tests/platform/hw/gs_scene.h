// A small scene fixture for the drawing tests: the same primitives drawn by
// the GS model and by the OpenGL reference, and a pixel comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl_reference.h"
#include "gs_test_util.h"
#include "support/picturecompare.h"
#include "hw/gs.h"

namespace gstest {

// Draws a primitive twice, as register writes to the GS model and as OpenGL calls, then reads both
// pictures back and counts the pixels that differ. SetUp gives both GS contexts the same frame,
// depth buffer and scissor; a test then clears, adds its own state, draws and asks for the match.
// Blend functions, depth tests and fog colours are not carried across by the drawing calls, so a
// test keeps both sides in step itself.
struct Vtx {
  double x, y;
  uint32_t z;
  int r, g, b, a;
  // s and t are already multiplied by q: coordinate 0.5 at q = 2 is given as s = 1. Sprites divide
  // by q, so it must not be zero.
  float s = 0, t = 0, q = 1;
  int f = 255;
};

enum Kind { kLine = 1, kLineStrip = 2, kTriangle = 3, kStrip = 4, kFan = 5, kSprite = 6 };

struct Prim {
  Kind kind;
  // blend reaches only the GS side and modulate only the OpenGL side; a test using either sets the
  // matching state on the other side.
  bool gouraud = false, textured = false, fog = false, blend = false, modulate = false;
  int ctx = 0;
  std::vector<Vtx> v;
};

class Scene : public ::testing::Test {
 protected:
  static constexpr int W = 128, H = 96;
  // Depth after the 128 x 96 x 4 frame (pages 0-5), blocks 192-383.
  static constexpr uint32_t kZbp = 6;
  gs::Gs g;
  GlReference gl{W, H};
  const uint32_t ox = 2048 - W / 2, oy = 2048 - H / 2;
  uint8_t bg_[3] = {0, 0, 0};

  void SetUp() override {
    for (int c = 0; c < 2; ++c) {
      g.writeRegister(gs::FRAME_1 + c, frame(0, W / 64, gs::PSMCT32));
      g.writeRegister(gs::ZBUF_1 + c, zbuf(kZbp, gs::PSMZ24, false));
      g.writeRegister(gs::SCISSOR_1 + c, scissor(0, W - 1, 0, H - 1));
      g.writeRegister(gs::XYOFFSET_1 + c, xyoffset(ox * 16, oy * 16));
      g.writeRegister(gs::TEST_1 + c, 0x30000);
      // A and B select the same input, so (A - B) * C + D leaves D, the source colour, until a
      // test writes its own equation.
      g.writeRegister(gs::ALPHA_1 + c, 0x2A);
      g.writeRegister(gs::CLAMP_1 + c, 0);
      g.writeRegister(gs::TEX1_1 + c, 0);
    }
    g.writeRegister(gs::PRMODECONT, 1);
    g.writeRegister(gs::COLCLAMP, 1);
    g.writeRegister(gs::DTHE, 0);
    g.writeRegister(gs::PABE, 0);
  }

  // Fills colour and depth in both (GS: a sprite with the test always passing).
  void clear(int r, int gg, int b, int a, uint32_t z = 0) {
    bg_[0] = uint8_t(r);
    bg_[1] = uint8_t(gg);
    bg_[2] = uint8_t(b);
    // This test stays in force after the clear, so a test that wants another depth comparison
    // writes TEST_1 afterwards.
    g.writeRegister(gs::TEST_1, 0x30000);
    g.writeRegister(gs::PRIM, 6);
    g.writeRegister(gs::RGBAQ, rgbaq(r, gg, b, a));
    g.writeRegister(gs::XYZ2, xyz(0, 0, z, ox, oy));
    g.writeRegister(gs::XYZ2, xyz(W, H, z, ox, oy));
    glClearColor(r / 255.0f, gg / 255.0f, b / 255.0f, std::min(255, 2 * a) / 255.0f);
    glClearDepth(double(z) / double(1 << 24));
    glDepthMask(GL_TRUE);
    glColorMask(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }

  void drawGs(const Prim& p) {
    g.writeRegister(gs::PRIM, uint64_t(p.kind) | p.gouraud << 3 | p.textured << 4 | p.fog << 5 | p.blend << 6 |
                                  uint64_t(p.ctx) << 9);
    for (const Vtx& v : p.v) {
      g.writeRegister(gs::RGBAQ, rgbaq(v.r, v.g, v.b, v.a, v.q));
      if (p.textured) g.writeRegister(gs::ST, st(v.s, v.t));
      if (p.fog) g.writeRegister(gs::FOG, uint64_t(v.f) << 56);
      // XYZ2 goes last because writing it kicks the vertex, which takes the colour, ST and fog
      // values latched by then.
      g.writeRegister(gs::XYZ2, xyz(v.x, v.y, v.z, ox, oy));
    }
  }

  static int twice(int c) { return std::min(255, 2 * c); }

  void glVertex(const Prim& p, const Vtx& v, const Vtx& colour, double x, double y, float s, float t, float q) {
    // GS modulation takes 128 as 1.0 where OpenGL takes 255, hence the doubling: 64 becomes 128,
    // about a half. Values above 127 saturate, so the reference cannot brighten a texture.
    const int k = p.textured && p.modulate ? 2 : 1;
    glColor4ub(GLubyte(std::min(255, colour.r * k)), GLubyte(std::min(255, colour.g * k)),
               GLubyte(std::min(255, colour.b * k)), GLubyte(twice(colour.a)));
    // Linear fog from 0 to 1 has the factor 1 - coordinate, which is f / 255 again: f = 255 is
    // unfogged, f = 51 keeps a fifth of the colour.
    if (p.fog) glFogCoordf(1.0f - colour.f / 255.0f);
    if (p.textured) glTexCoord4f(s, t, 0, q);
    glVertex3f(float(x), float(y), GlReference::depth(v.z));
  }

  void drawGl(const Prim& p) {
    glShadeModel(p.gouraud ? GL_SMOOTH : GL_FLAT);
    if (p.fog) {
      glEnable(GL_FOG);
      glFogi(GL_FOG_MODE, GL_LINEAR);
      glFogf(GL_FOG_START, 0.0f);
      glFogf(GL_FOG_END, 1.0f);
      glFogi(GL_FOG_COORD_SRC, GL_FOG_COORD);
    } else {
      glDisable(GL_FOG);
    }
    if (p.textured)
      glEnable(GL_TEXTURE_2D);
    else
      glDisable(GL_TEXTURE_2D);
    if (p.kind == kSprite) {
      glBegin(GL_QUADS);
      for (size_t i = 0; i + 1 < p.v.size(); i += 2) {
        const Vtx &a = p.v[i], &b = p.v[i + 1];
        // The quad's mixed corners take s from one vertex and t from the other, whose q may
        // differ, so each is divided first. Colour, fog and depth come from the second vertex, as
        // in a GS sprite.
        const float sa = a.s / a.q, ta = a.t / a.q, sb = b.s / b.q, tb = b.t / b.q;
        glVertex(p, b, b, a.x, a.y, sa, ta, 1);
        glVertex(p, b, b, b.x, a.y, sb, ta, 1);
        glVertex(p, b, b, b.x, b.y, sb, tb, 1);
        glVertex(p, b, b, a.x, b.y, sa, tb, 1);
      }
      glEnd();
      return;
    }
    const GLenum mode[] = {0, GL_LINES, GL_LINE_STRIP, GL_TRIANGLES, GL_TRIANGLE_STRIP, GL_TRIANGLE_FAN};
    glBegin(mode[p.kind]);
    for (const Vtx& v : p.v) glVertex(p, v, v, v.x, v.y, v.s, v.t, v.q);
    glEnd();
  }

  void draw(const Prim& p) {
    drawGs(p);
    drawGl(p);
  }

  // A 32-bit texture for the reference; rgba rows top first, GS alpha range.
  static void glTexture(int w, int h, const std::vector<uint8_t>& rgba, bool linear, bool clampEdge = false,
                        bool useAlpha = true) {
    std::vector<uint8_t> t(rgba);
    for (size_t i = 3; i < t.size(); i += 4) t[i] = uint8_t(twice(t[i]));
    GLuint id;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // Without alpha in the internal format the texture samples alpha as 1, so modulation keeps the
    // vertex alpha, like TCC 0 on the GS.
    glTexImage2D(GL_TEXTURE_2D, 0, useAlpha ? GL_RGBA : GL_RGB, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, t.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, linear ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, clampEdge ? GL_CLAMP_TO_EDGE : GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, clampEdge ? GL_CLAMP_TO_EDGE : GL_REPEAT);
  }

  // Frame pointers count pages and transfer pointers count blocks, 32 to a page: page 6 is block
  // 192.
  std::vector<uint8_t> gsFrame(uint32_t fbp = 0) { return download(g, gs::PSMCT32, fbp * 32, W / 64, 0, 0, W, H); }

  int mismatches(int tol, std::string* first = nullptr, uint32_t fbp = 0) {
    const std::vector<uint8_t> a = gsFrame(fbp);
    return testgl::pictureMismatches(a.data(), gl.pixels(), W, H, tol, bg_, first);
  }

  void expectMatch(int tol) {
    std::string first;
    EXPECT_EQ(mismatches(tol, &first), 0) << first;
  }
};

}  // namespace gstest
