// Scenes drawn through the renderer onto the PS2 device and, with the same
// vertices, matrices, lights, materials, fog and textures, by Mesa's
// llvmpipe with fixed-function OpenGL; the two pictures are compared.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "draw/objects.h"
#include "draw/vformat.h"
#include "drawps2/buffers.h"
#include "drawps2/device.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "platform/hw/gs_test_util.h"
#include "ps2_fixture.h"
#include "support/osmesa.h"
#include "support/picturecompare.h"

namespace ps2test {

// 4 x 4 matrices in the engine's row-vector convention.
struct Mat {
  float m[16];
  static Mat identity() { return Mat{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}; }
  static Mat translation(float x, float y, float z) {
    Mat r = identity();
    r.m[12] = x, r.m[13] = y, r.m[14] = z;
    return r;
  }
  static Mat scale(float x, float y, float z) {
    Mat r = identity();
    r.m[0] = x, r.m[5] = y, r.m[10] = z;
    return r;
  }
  // Rotation about an axis through the origin by a radians.
  static Mat rotation(float ax, float ay, float az, float a) {
    const float l = std::sqrt(ax * ax + ay * ay + az * az);
    const float x = ax / l, y = ay / l, z = az / l, c = std::cos(a), s = std::sin(a), t = 1 - c;
    return Mat{{t * x * x + c, t * x * y + s * z, t * x * z - s * y, 0, t * x * y - s * z, t * y * y + c,
                t * y * z + s * x, 0, t * x * z + s * y, t * y * z - s * x, t * z * z + c, 0, 0, 0, 0, 1}};
  }
  Mat operator*(const Mat& b) const {
    Mat r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        double s = 0;
        for (int k = 0; k < 4; ++k) s += double(m[4 * i + k]) * b.m[4 * k + j];
        r.m[4 * i + j] = float(s);
      }
    return r;
  }
  Matrix4 engine() const {
    Matrix4 out;
    out.kind = 0;
    std::memcpy(out.m, m, sizeof m);
    return out;
  }
  static Mat of(const float* f) {
    Mat r;
    std::memcpy(r.m, f, sizeof r.m);
    return r;
  }
};


// A vertex with every component a scene may use, and a mesh of them.
struct Vert {
  float p[3];
  float n[3];
  uint32_t c;  // 0xAARRGGBB
  float uv[2];
};
struct Mesh {
  std::vector<Vert> v;
  std::vector<uint16_t> idx;
  uint32_t kind = 2;
  uint32_t perPrimitive() const { return kind == 1 ? 2 : kind == 2 ? 3 : 4; }
};

// Vertex data in the layout of a vertex format.
inline std::vector<float> packVertices(const Mesh& mesh, uint32_t format) {
  const Draw::VertexFormat f(format);
  std::vector<float> out(mesh.v.size() * f.stride / 4, 0.0f);
  uint8_t* base = reinterpret_cast<uint8_t*>(out.data());
  for (size_t i = 0; i < mesh.v.size(); ++i) {
    uint8_t* d = base + i * f.stride;
    const Vert& v = mesh.v[i];
    if (f.position >= 0) std::memcpy(d + f.position, v.p, 12);
    if (f.normal >= 0) std::memcpy(d + f.normal, v.n, 12);
    if (f.colour >= 0) std::memcpy(d + f.colour, &v.c, 4);
    if (f.texCoordCount) std::memcpy(d + f.texCoords[0], v.uv, 8);
  }
  return out;
}

// A sphere of rings x segments quads cut into triangles (counter-clockwise
// seen from outside with y up), colours across it, texture coordinates
// around it.
inline Mesh sphere(float radius, int rings, int segments) {
  Mesh m;
  const float pi = 3.14159265f;
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s <= segments; ++s) {
      const float a = pi * r / rings, b = 2 * pi * s / segments;
      Vert v;
      v.n[0] = std::sin(a) * std::cos(b);
      v.n[1] = std::cos(a);
      v.n[2] = std::sin(a) * std::sin(b);
      for (int k = 0; k < 3; ++k) v.p[k] = radius * v.n[k];
      v.c = 0xFF000000u | (uint32_t)(255 * r / rings) << 16 | (uint32_t)(255 * s / segments) << 8 | 0x80;
      v.uv[0] = 2.0f * s / segments;
      v.uv[1] = 1.0f * r / rings;
      m.v.push_back(v);
    }
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      const uint16_t a = (uint16_t)(r * (segments + 1) + s), b = (uint16_t)(a + 1), c = (uint16_t)(a + segments + 1),
                     d = (uint16_t)(c + 1);
      for (uint16_t i : {a, b, c, b, d, c}) m.idx.push_back(i);
    }
  return m;
}

// A grid of (n x n) quads over the rectangle from (x0, z0) to (x1, z1) at
// height y, cut into triangles clockwise seen from above (+y); texture
// coordinates 0-uvScale across it, colours from a corner to the other.
inline Mesh floorGrid(float x0, float z0, float x1, float z1, float y, int n, float uvScale) {
  Mesh m;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const float fx = float(i) / n, fz = float(j) / n;
      Vert v{{x0 + (x1 - x0) * fx, y, z0 + (z1 - z0) * fz}, {0, 1, 0},
             0xFF000000u | (uint32_t)(255 * fx) << 16 | (uint32_t)(255 * (1 - fz)) << 8 | 0xA0, {fx * uvScale, fz * uvScale}};
      m.v.push_back(v);
    }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const uint16_t a = (uint16_t)(j * (n + 1) + i), b = (uint16_t)(a + 1), c = (uint16_t)(a + n + 1), d = (uint16_t)(c + 1);
      for (uint16_t k : {a, c, b, b, c, d}) m.idx.push_back(k);
    }
  return m;
}

// A checker of two colours, cells of cell texels.
inline std::vector<uint32_t> checker(int side, int cell, uint32_t a, uint32_t b) {
  std::vector<uint32_t> t((size_t)side * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) t[(size_t)y * side + x] = ((x / cell + y / cell) & 1) ? a : b;
  return t;
}

class GoldenTest : public DeviceTest {
 protected:
  static constexpr uint32_t kWidth = 640, kHeight = 224;

  void SetUp() override {
    DeviceTest::SetUp();
    tap.record = false;
    ASSERT_NE(nullptr, openRenderer(kWidth, kHeight, 32));
    settle();
    W = (int)screen()->width();
    H = (int)screen()->height();
    gl = new testgl::OsMesaContext(W, H);
    setClear(0, 0, 0);
  }
  void TearDown() override {
    for (Utils::Object* o : objects) Utils::releaseObject(o);
    objects.clear();
    delete gl;
    gl = nullptr;
    DeviceTest::TearDown();
  }

  template <class T>
  T* keep(T* object) {
    if (object) {
      object->addRef();
      objects.push_back(object);
    }
    return object;
  }

  Draw::Ps2Buffer* screen() const { return device()->renderTarget(); }

  void setClear(uint8_t r, uint8_t g, uint8_t b) {
    background[0] = r, background[1] = g, background[2] = b;
    renderer->getScreenBuffer()->setClearColour(0xFF000000u | r << 16 | g << 8 | b);
    glClearColor(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f);
  }

  // A texture of side x side texels, texel (x, y) at s = x / side and
  // t = y / side (a pixmap's row 0 is t = 0); the smaller levels are made
  // from it by the renderer.
  Draw::Texture* texture(int side, const std::vector<uint32_t>& argb, uint32_t levels = 1) {
    Image::Format* f = Image::getFormat(Image::FORMAT_8888);
    Draw::Texture* t = keep(renderer->createTexture(levels, f, 0));
    Image::Pixmap* p = new Image::Pixmap(side, side, f);
    p->addRef();
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) f->setPixel(x, y, argb[y * side + x], p);
    t->setLevel(levels - 1, p);
    Utils::releaseObject(p);
    return t;
  }
  Draw::Texture* whiteTexture() { return texture(1, {0xFFFFFFFFu}); }

  // A shader of one texture layer; its flag mask's bit 0 draws, bit 1 adds
  // specular light.
  Draw::Shader* shader(Draw::Texture* t, uint32_t flagMask = 3) {
    Draw::Shader* s = keep(renderer->createShader());
    Draw::ShaderLayer layer;
    Draw::ShaderLayer::initTextured(layer, t);
    layer.flagMask = flagMask;
    s->setLayer(0, layer);
    return s;
  }

  Draw::VertexArray* vertices(uint32_t format, const std::vector<float>& data) {
    const Draw::VertexFormat layout(format);
    const uint32_t count = (uint32_t)(data.size() * 4 / layout.stride);
    Draw::VertexArray* va = keep(renderer->createVertexArray(format, count));
    void* p = va->lock(2);
    std::memcpy(p, data.data(), data.size() * 4);
    va->unlock();
    return va;
  }

  Draw::Model* model(Draw::VertexArray* va, uint32_t kind, const std::vector<uint16_t>& indices) {
    const uint32_t per = kind == 0 ? 1 : kind == 1 ? 2 : kind == 2 ? 3 : 4;
    Draw::Model* m = keep(renderer->createModel(va, kind, (uint32_t)indices.size() / per));
    uint16_t* p = m->lockIndices();
    if (p) std::copy(indices.begin(), indices.end(), p);
    m->unlockIndices();
    return m;
  }


  Draw::Model* model(const Mesh& mesh, uint32_t format) {
    return model(vertices(format, packVertices(mesh, format)), mesh.kind, mesh.idx);
  }

  // The mesh through GL: normals, colours and texture coordinates when the
  // format has them; quads as the GS draws them, strips of 0, 1, 3, 2.
  void glMesh(const Mesh& mesh, uint32_t format) {
    const Draw::VertexFormat f(format);
    auto put = [&](const Vert& v) {
      if (f.normal >= 0) glNormal3fv(v.n);
      if (f.colour >= 0)
        glColor4ub((GLubyte)(v.c >> 16), (GLubyte)(v.c >> 8), (GLubyte)v.c, (GLubyte)(v.c >> 24));
      else
        glColor4ub(255, 255, 255, 255);
      if (f.texCoordCount) glTexCoord2fv(v.uv);
      glVertex3fv(v.p);
    };
    const uint32_t per = mesh.perPrimitive();
    for (size_t p = 0; p + per <= mesh.idx.size(); p += per) {
      const uint16_t* i = &mesh.idx[p];
      if (per == 4) {
        glBegin(GL_TRIANGLE_STRIP);
        for (int k : {0, 1, 3, 2}) put(mesh.v[i[k]]);
      } else {
        glBegin(per == 2 ? GL_LINES : GL_TRIANGLES);
        for (uint32_t k = 0; k < per; ++k) put(mesh.v[i[k]]);
      }
      glEnd();
    }
  }

  // The same texture for the reference, its levels as given.
  void glTexture(const std::vector<std::vector<uint32_t>>& levels, int side, GLenum minFilter, GLenum magFilter) {
    GLuint id;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    for (size_t k = 0; k < levels.size(); ++k) {
      const int n = std::max(1, side >> k);
      std::vector<uint8_t> rgba((size_t)n * n * 4);
      for (int i = 0; i < n * n; ++i) {
        const uint32_t c = levels[k][i];
        rgba[4 * i] = (uint8_t)(c >> 16), rgba[4 * i + 1] = (uint8_t)(c >> 8), rgba[4 * i + 2] = (uint8_t)c;
        rgba[4 * i + 3] = (uint8_t)(c >> 24);
      }
      glTexImage2D(GL_TEXTURE_2D, (GLint)k, GL_RGBA, n, n, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, (GLint)levels.size() - 1);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, (GLint)minFilter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, (GLint)magFilter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glEnable(GL_TEXTURE_2D);
  }

  void perspective(float halfWidth, float halfHeight, float nearZ, float farZ) {
    const float r[4] = {-halfWidth, -halfHeight, halfWidth, halfHeight};
    renderer->setPerspective(r, nearZ, farZ);
  }
  // The camera at (0, 0, z), looking along +z (or, with the renderer's
  // clipping switch on, -z); the model matrix the identity.
  void camera(float z = -5.0f) {
    perspective(0.5f, 0.25f, 1.0f, 100.0f);
    renderer->loadMatrix(2, Mat::translation(0, 0, z).engine());
    renderer->loadMatrix(0, Mat::identity().engine());
  }

  // The frame drawn so far: presented, and read from its frame buffer.
  std::vector<uint8_t> frame() {
    EXPECT_EQ(0, renderer->swapBuffers());
    settle();
    const uint32_t block = (uint32_t)(low(screen()->drawPacket()[7]) & 0x1FF) * 32;
    return gstest::download(hw::gsModel(), gs::PSMCT32, block, W / 64, 0, 0, W, H);
  }

  // The reference's projection: the device's combined projection, moved
  // half a pixel so that GS sample points fall on GL pixel centres.
  void glProjection() {
    Mat p = Mat::of(device()->transformMatrixAddress(Draw::Ps2DisplayDevice::KIND_COMBINED));
    Mat shift = Mat::identity();
    shift.m[12] = 1.0f / W;
    shift.m[13] = -1.0f / H + 2.0f / (256.0f * H);
    // GL's eye looks down -z; the engine's, left-handed while clipping is
    // off, down +z: then the reference's eye space is the mirror image.
    mirrored = p.m[11] > 0.0f;
    p = mirror() * p * shift;
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(p.m);
    glMatrixMode(GL_MODELVIEW);
  }
  // The model view in the reference's mirrored eye space.
  void glModelView(const Mat& modelView) {
    const Mat m = modelView * mirror();
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(m.m);
  }
  Mat mirror() const { return mirrored ? Mat::scale(1, 1, -1) : Mat::identity(); }
  Mat view() const { return Mat::of(device()->transformMatrixAddress(Draw::Ps2DisplayDevice::KIND_2)); }
  Mat modelMatrix() const { return Mat::of(device()->transformMatrixAddress(Draw::Ps2DisplayDevice::KIND_MODEL)); }

  void glStart() {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glProjection();
  }

  // Pixels that differ from the background: a scene that drew nothing in
  // both pictures would match.
  int covered(const std::vector<uint8_t>& picture) const {
    int n = 0;
    for (int i = 0; i < W * H; ++i)
      n += picture[4 * i] != background[0] || picture[4 * i + 1] != background[1] || picture[4 * i + 2] != background[2];
    return n;
  }

  void expectMatch(const std::vector<uint8_t>& ours, int tol, const char* what = "") {
    EXPECT_GT(covered(ours), W * H / 50) << what << ": the scene drew almost nothing";
    std::string first;
    const int bad = testgl::pictureMismatches(ours.data(), gl->pixels(), W, H, tol, background, &first);
    EXPECT_EQ(0, bad) << what << " " << first;
    if (getenv("ZY_GOLDEN_TOLERANCE")) {
      int t = 0;
      while (t < 255 && testgl::pictureMismatches(ours.data(), gl->pixels(), W, H, t, background, nullptr)) ++t;
      printf("%s: passes at %d\n", what, t);
    }
    const char* wanted = getenv("ZY_GOLDEN_DUMP");
    if (wanted && (bad || std::string(wanted) == "all")) dump(ours, what);
  }
  void dump(const std::vector<uint8_t>& ours, const char* what) {
    const std::string base = std::string("/tmp/golden_") + what;
    for (int k = 0; k < 2; ++k) {
      const uint8_t* p = k == 0 ? ours.data() : gl->pixels();
      FILE* f = fopen((base + (k == 0 ? "_ours.ppm" : "_gl.ppm")).c_str(), "wb");
      fprintf(f, "P6 %d %d 255\n", W, H);
      for (int i = 0; i < W * H; ++i) fwrite(p + 4 * i, 1, 3, f);
      fclose(f);
    }
  }

  int W = 0, H = 0;
  bool mirrored = true;
  testgl::OsMesaContext* gl = nullptr;
  uint8_t background[3] = {0, 0, 0};
  std::vector<Utils::Object*> objects;
};

}  // namespace ps2test
