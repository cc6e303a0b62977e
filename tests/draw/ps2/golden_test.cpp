// Golden frames: the device's pictures of small scenes against Mesa's
// llvmpipe drawing the same scenes with fixed-function OpenGL (same
// vertices, matrices, projection, lights, materials, fog and textures).
// Tolerances are those of the GS model's own comparison (flat interiors
// exact, interpolated and filtered colours within 2, edges within one
// pixel), widened where the microcode approximates, as each test says.
#include "golden_fixture.h"

using namespace ps2test;

namespace {

uint32_t mix(uint32_t a, uint32_t b, float t) {
  uint32_t out = 0;
  for (int s = 0; s < 32; s += 8) {
    const float c = ((a >> s) & 255) * (1 - t) + ((b >> s) & 255) * t;
    out |= (uint32_t)(c + 0.5f) << s;
  }
  return out;
}

// A quad of side e facing the camera at (x, y, z), texture coordinates 0-u,
// as two triangles (clockwise on screen, y up).
Mesh facingQuad(float x, float y, float z, float e, float u, uint32_t colour = 0xFFFFFFFFu) {
  Mesh m;
  const float corners[4][2] = {{0, 0}, {e, 0}, {0, e}, {e, e}};
  for (auto& c : corners) m.v.push_back(Vert{{x + c[0], y + c[1], z}, {0, 0, -1}, colour, {c[0] / e * u, c[1] / e * u}});
  m.idx = {0, 2, 1, 1, 2, 3};
  return m;
}

class SceneTest : public GoldenTest {
 protected:
  void camera(float z = -5.0f) {
    perspective(0.5f, 0.25f, 1.0f, 100.0f);
    renderer->loadMatrix(2, Mat::translation(0, 0, z).engine());
    renderer->loadMatrix(0, Mat::identity().engine());
  }
  void glModel(const Mat& model) { glModelView(model * view()); }
  Draw::Material* material(const float emissive[4], const float ambient[4], const float diffuse[4],
                           const float specular[4], float shininess) {
    Draw::Material* m = keep(renderer->createMaterial());
    m->setEmissive(emissive);
    m->setAmbient(ambient);
    m->setDiffuse(diffuse);
    m->setSpecular(specular);
    m->setShininess(shininess);
    glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, emissive);
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, ambient);
    glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, diffuse);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, shininess);
    return m;
  }
};

TEST_F(SceneTest, UntexturedTriangleModel) {
  Mesh mesh;
  mesh.v = {{{-2, -1, 0}, {0, 0, 1}, 0xFFFF0000u, {0, 0}},
            {{2, -1, 0}, {0, 0, 1}, 0xFF00FF00u, {0, 0}},
            {{0, 1.2f, 0}, {0, 0, 1}, 0xFF0000FFu, {0, 0}}};
  mesh.idx = {0, 2, 1};
  camera();
  renderer->clear(7);
  renderer->drawModel(model(mesh, 0x81), shader(whiteTexture()), nullptr, nullptr, 0);
  const std::vector<uint8_t> ours = frame();
  glStart();
  glModel(Mat::identity());
  glMesh(mesh, 0x81);
  expectMatch(ours, 2, "untextured");
}

// A 4 x 4 texture is drawn point sampled (a texture of at most 4 x 4 is not
// filtered); the quad is magnified, so each texel covers many pixels.
TEST_F(SceneTest, TexturedModelPointSampled) {
  std::vector<uint32_t> texels(16);
  for (int i = 0; i < 16; ++i)
    texels[i] = 0xFF000000u | (uint32_t)(i * 16) << 16 | (uint32_t)((15 - i) * 16) << 8 | (i % 3 ? 0xC0 : 0x20);
  Draw::Texture* t = texture(4, texels, 3);
  const Mesh mesh = facingQuad(-1.5f, -0.9f, 0, 1.8f, 2.0f);
  camera();
  renderer->clear(7);
  // Wholly inside the view: drawn without the clip feature, so the texture
  // state keeps its offset of -63 / 16 and the quad is magnified.
  Draw::Model* m = model(mesh, 0x441);
  m->setBounds(Box3f{Vec3f{-1.5f, -0.9f, 0}, Vec3f{0.3f, 0.9f, 0}});
  renderer->drawModel(m, shader(t), nullptr, nullptr, 0);
  const std::vector<uint8_t> ours = frame();
  glStart();
  glTexture({texels}, 4, GL_NEAREST, GL_NEAREST);
  glModel(Mat::identity());
  glMesh(mesh, 0x441);
  expectMatch(ours, 2, "point");
}

// Four levels of a 64 x 64 texture, each a tint of its own, blended
// trilinearly on quads at three depths. The GS takes its level of detail
// from 1 / Q and the model's offset (0 here: the texture and position
// extents are in the ratio 1.3), log2(w); GL would take it from the texel
// rate, so the reference pins its level of detail to log2(w) for each quad.
TEST_F(SceneTest, TexturedModelTrilinear) {
  const int side = 64;
  const uint32_t tints[4] = {0xFFFF4040u, 0xFF40FF40u, 0xFF4040FFu, 0xFFFFFF40u};
  std::vector<std::vector<uint32_t>> levels;
  for (int k = 0; k < 4; ++k) {
    const int n = side >> k;
    std::vector<uint32_t> l((size_t)n * n);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) l[(size_t)y * n + x] = mix(tints[k], 0xFF000000u, 0.5f * x / n);
    levels.push_back(l);
  }
  Draw::Texture* t = texture(side, levels[0], 7);
  // Each smaller level set after the larger, so that it is the one kept.
  for (int k = 1; k < 4; ++k) {
    Image::Format* f = Image::getFormat(Image::FORMAT_8888);
    const int n = side >> k;
    Image::Pixmap* p = new Image::Pixmap(n, n, f);
    p->addRef();
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) f->setPixel(x, y, levels[k][(size_t)y * n + x], p);
    t->setLevel(6 - k, p);
    Utils::releaseObject(p);
  }
  camera(0);
  const float e = 0.5f, u = 0.65f;
  const float depths[3] = {2.5f, 4.5f, 7.0f};
  std::vector<Mesh> quads;
  for (int q = 0; q < 3; ++q) {
    const float z = depths[q];
    quads.push_back(facingQuad(-1.6f * z / 5 + q * 0.2f * z, -e / 2, z, e, u));
    renderer->drawModel(model(quads.back(), 0x441), shader(t), nullptr, nullptr, 0);
  }
  const std::vector<uint8_t> ours = frame();
  glStart();
  glTexture(levels, side, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR);
  glModel(Mat::identity());
  for (int q = 0; q < 3; ++q) {
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_LOD, std::log2(depths[q]));
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_LOD, std::log2(depths[q]));
    glMesh(quads[q], 0x441);
  }
  expectMatch(ours, 2, "trilinear");
}

}  // namespace
