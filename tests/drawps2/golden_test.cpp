// Golden frames: the device's pictures of small scenes against Mesa's
// llvmpipe drawing the same scenes with fixed-function OpenGL (same
// vertices, matrices, projection, lights, materials, fog and textures).
// Tolerances are those of the GS model's own comparison (flat interiors
// exact, interpolated and filtered colours within 2, edges within one
// pixel), widened where the microcode approximates, as each test says.
#include "golden_fixture.h"

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>

#include "support/xserver.h"

// The sanitizer build's leak check: Mesa keeps a few allocations of its own
// until process exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libOSMesa.so\n"; }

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

// One light of a scene, for both renderers.
struct LightSpec {
  int kind;  // 0 directional, 1 point, 2 spot
  float colour[3];
  float position[3];
  float direction[3];
  float attenuation[3];
  float range;
  float angle;  // spot: full cone angle, inner and outer alike
};

// A lit sphere under directional, point and spot lights, with and without
// specular, with the viewer at infinity or at the eye. Widened tolerances:
// lit colours reach the GS in its range of 0-128 for 1.0 (the texture
// function multiplies by colour / 128), steps of two levels of the
// reference's 0-255, so 3 in general; 5 for the spot light, whose cone
// ends between vertices with steep gradients; 24 with specular, whose power
// is the microcode's approximation through the float's bits (the material
// packet's power words).
TEST_F(SceneTest, LitModel) {
  const LightSpec sun = {0, {0.9f, 0.8f, 0.6f}, {0, 0, 0}, {0.4f, -0.6f, 0.7f}, {1, 0, 0}, 0, 0};
  const LightSpec lamp = {1, {0.2f, 0.6f, 1.0f}, {-1.5f, 1.0f, -3.0f}, {0, 0, 0}, {0.3f, 0.2f, 0.05f}, 100, 0};
  const LightSpec spot = {2, {1.0f, 0.3f, 0.3f}, {1.5f, 1.2f, -4.0f}, {-1.3f, -1.5f, 4.0f}, {0.8f, 0.05f, 0.0f}, 100,
                          0.4f};
  const struct {
    const char* name;
    std::vector<LightSpec> lights;
    bool specular, local;
    int tol;
  } cases[] = {
      {"directional", {sun}, false, false, 3},
      {"point", {lamp}, false, false, 3},
      {"spot", {spot}, false, false, 5},
      {"directional_specular", {sun}, true, false, 24},
      {"all_specular_local", {sun, lamp, spot}, true, true, 24},
  };
  const Mesh ball = sphere(1.2f, 10, 16);
  Draw::Model* m = model(ball, 0x441);
  Draw::Texture* white = whiteTexture();
  const float emissive[4] = {0.05f, 0.0f, 0.05f, 1}, ambient[4] = {0.3f, 0.3f, 0.3f, 1},
              diffuse[4] = {0.8f, 0.7f, 0.6f, 1}, specular[4] = {0.9f, 0.9f, 0.9f, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera(-7.0f);
    renderer->setFogColour(Vec3f{0.25f, 0.2f, 0.3f});
    renderer->setFogMode(c.local ? 0x10 : 0);
    Draw::LightList* list = keep(renderer->createLightList());
    for (const LightSpec& l : c.lights) {
      Draw::Light* light = keep(renderer->createLight(l.kind));
      light->setColour(Vec3f{l.colour[0], l.colour[1], l.colour[2]});
      light->setPosition(Vec3f{l.position[0], l.position[1], l.position[2]});
      light->setDirection(Vec3f{l.direction[0], l.direction[1], l.direction[2]});
      light->setAttenuation(Vec3f{l.attenuation[0], l.attenuation[1], l.attenuation[2]});
      light->setRange(l.range);
      light->setOuterAngle(l.angle);
      light->setInnerAngle(l.angle);
      list->addLight(light);
    }
    Draw::Shader* s = shader(white, c.specular ? 3 : 1);
    glStart();
    Draw::Material* mat = material(emissive, ambient, diffuse, specular, 12.0f);
    renderer->clear(7);
    renderer->drawModel(m, s, mat, list, 0);
    const std::vector<uint8_t> ours = frame();

    glEnable(GL_LIGHTING);
    glEnable(GL_CULL_FACE);
    glFrontFace(GL_CW);
    const float* scene = device()->fogRecord();
    const float sceneAmbient[4] = {scene[0], scene[1], scene[2], 1};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, sceneAmbient);
    glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, c.local ? 1 : 0);
    glModelView(view());
    for (size_t i = 0; i < c.lights.size(); ++i) {
      const LightSpec& l = c.lights[i];
      const GLenum id = GL_LIGHT0 + (GLenum)i;
      const float black[4] = {0, 0, 0, 1}, colour[4] = {l.colour[0], l.colour[1], l.colour[2], 1};
      glEnable(id);
      glLightfv(id, GL_AMBIENT, black);
      glLightfv(id, GL_DIFFUSE, colour);
      glLightfv(id, GL_SPECULAR, c.specular ? colour : black);
      const float len = std::sqrt(l.direction[0] * l.direction[0] + l.direction[1] * l.direction[1] +
                                  l.direction[2] * l.direction[2]);
      const float towards[4] = {-l.direction[0] / len, -l.direction[1] / len, -l.direction[2] / len, 0};
      const float at[4] = {l.position[0], l.position[1], l.position[2], 1};
      glLightfv(id, GL_POSITION, l.kind == 0 ? towards : at);
      glLightf(id, GL_CONSTANT_ATTENUATION, l.kind == 0 ? 1.0f : l.attenuation[0]);
      glLightf(id, GL_LINEAR_ATTENUATION, l.kind == 0 ? 0.0f : l.attenuation[1]);
      glLightf(id, GL_QUADRATIC_ATTENUATION, l.kind == 0 ? 0.0f : l.attenuation[2]);
      const float down[3] = {l.direction[0] / len, l.direction[1] / len, l.direction[2] / len};
      glLightfv(id, GL_SPOT_DIRECTION, down);
      glLightf(id, GL_SPOT_CUTOFF, l.kind == 2 ? l.angle / 2 * 57.29578f : 180.0f);
      glLightf(id, GL_SPOT_EXPONENT, 0.0f);
    }
    glTexture({{0xFFFFFFFFu}}, 1, GL_NEAREST, GL_NEAREST);
    glModel(Mat::identity());
    glMesh(ball, 0x441);
    for (size_t i = 0; i < c.lights.size(); ++i) glDisable(GL_LIGHT0 + (GLenum)i);
    glDisable(GL_LIGHTING);
    glDisable(GL_CULL_FACE);
    expectMatch(ours, c.tol, c.name);
  }
}

// Linear fog over a floor reaching away from the camera, drawn lit without
// lights (its material's emissive and ambient colours). Widened to 4: the GS
// interpolates the fog value in screen space between vertices, GL its fog
// distance with perspective, and the GS keeps 8 bits of it.
TEST_F(SceneTest, LinearFog) {
  const Mesh floor = floorGrid(-3, 1.5f, 3, 25, -1, 16, 8);
  Draw::Model* m = model(floor, 0x4C1);
  Draw::Texture* t = whiteTexture();
  camera(0);
  const uint32_t fogColour = 0xFF5080C0u;
  renderer->setClearColour(fogColour);
  renderer->setFogColour(Vec3f{0.3f, 0.3f, 0.3f});
  renderer->setFogStart(4.0f);
  renderer->setFogEnd(18.0f);
  renderer->setFogMode(0x80);
  glStart();
  const float zero[4] = {0, 0, 0, 1}, emissive[4] = {0.5f, 0.4f, 0.2f, 1}, ambient[4] = {0.6f, 0.6f, 0.6f, 1};
  Draw::Material* mat = material(emissive, ambient, zero, zero, 1.0f);
  renderer->clear(7);
  renderer->drawModel(m, shader(t), mat, nullptr, 0);
  const std::vector<uint8_t> ours = frame();
  renderer->setFogMode(0);

  glEnable(GL_LIGHTING);
  glEnable(GL_CULL_FACE);
  glFrontFace(GL_CW);
  const float* scene = device()->fogRecord();
  const float sceneAmbient[4] = {scene[0], scene[1], scene[2], 1};
  glLightModelfv(GL_LIGHT_MODEL_AMBIENT, sceneAmbient);
  glEnable(GL_FOG);
  const float fogRgba[4] = {((fogColour >> 16) & 255) / 255.0f, ((fogColour >> 8) & 255) / 255.0f,
                            (fogColour & 255) / 255.0f, 1};
  glFogfv(GL_FOG_COLOR, fogRgba);
  glFogi(GL_FOG_MODE, GL_LINEAR);
  glFogf(GL_FOG_START, 4.0f);
  glFogf(GL_FOG_END, 18.0f);
  glTexture({{0xFFFFFFFFu}}, 1, GL_NEAREST, GL_NEAREST);
  glModel(Mat::identity());
  glMesh(floor, 0x4C1);
  glDisable(GL_FOG);
  glDisable(GL_LIGHTING);
  glDisable(GL_CULL_FACE);
  expectMatch(ours, 4, "fog");
}

// A floor far wider than the guard band that also passes behind the
// camera: the clipped build stages send its triangles through the clipper.
// Unlit, with one vertex colour (the GS interpolates colours on the screen,
// GL with perspective, which differ over triangles this deep) and a
// point-sampled checker whose smaller level is the same checker (so that
// the GS's choice of level by depth and GL's by texel rate give one
// picture).
TEST_F(SceneTest, ModelCrossingTheGuardBandAndTheNearPlane) {
  Mesh floor = floorGrid(-200, -40, 200, 12, -1, 4, 20);
  for (Vert& v : floor.v) v.c = 0xFFE0A060u;
  const std::vector<uint32_t> tex = checker(4, 2, 0xFFFFFFFFu, 0xFF606060u);
  Draw::Texture* t = texture(4, tex, 3);
  camera(0);
  // Looking down at the floor.
  renderer->loadMatrix(2, Mat::rotation(1, 0, 0, 0.3f).engine());
  renderer->clear(7);
  renderer->drawModel(model(floor, 0x4C1), shader(t), nullptr, nullptr, 0);
  const std::vector<uint8_t> ours = frame();
  glStart();
  glTexture({tex}, 4, GL_NEAREST, GL_NEAREST);
  glModel(Mat::identity());
  glMesh(floor, 0x4C1);
  expectMatch(ours, 3, "clipped");
}

// Lit geometry is culled by its winding: with the renderer's clipping switch
// off (its default, a left-handed view) clockwise triangles on the screen
// stay, with it on (a right-handed view) counter-clockwise ones. A fan of
// triangles of both windings, drawn in both modes.
TEST_F(SceneTest, BackFaceCullingInBothWindingModes) {
  Mesh fan;
  const float pi = 3.14159265f;
  fan.v.push_back(Vert{{0, 0, 0}, {0, 0, -1}, 0xFFFFFFFFu, {0, 0}});
  for (int k = 0; k <= 8; ++k) {
    const float a = 2 * pi * k / 8;
    fan.v.push_back(Vert{{1.3f * std::cos(a), 1.0f * std::sin(a), 0}, {0, 0, -1}, 0xFFFFFFFFu, {0, 0}});
  }
  // Even triangles one way round, odd ones the other.
  for (uint16_t k = 0; k < 8; ++k) {
    const uint16_t a = (uint16_t)(1 + k), b = (uint16_t)(2 + k);
    fan.idx.push_back(0);
    fan.idx.push_back(k % 2 ? a : b);
    fan.idx.push_back(k % 2 ? b : a);
  }
  Draw::Texture* white = whiteTexture();
  for (int clipping = 0; clipping < 2; ++clipping) {
    SCOPED_TRACE(clipping);
    // Facing the camera, on the -z side of the fan or the +z side.
    for (Vert& v : fan.v) v.n[2] = clipping ? 1.0f : -1.0f;
    Draw::Model* m = model(fan, 0x441);
    renderer->setClipping(clipping);
    camera(clipping ? 5.0f : -5.0f);
    Draw::LightList* list = keep(renderer->createLightList());
    Draw::Light* light = keep(renderer->createLight(0));
    light->setColour(Vec3f{0.8f, 0.9f, 0.7f});
    light->setDirection(Vec3f{0.2f, 0.1f, clipping ? -1.0f : 1.0f});
    list->addLight(light);
    renderer->setFogColour(Vec3f{0.2f, 0.2f, 0.2f});
    glStart();
    const float zero[4] = {0, 0, 0, 1}, grey[4] = {0.5f, 0.5f, 0.5f, 1}, diffuse[4] = {0.9f, 0.6f, 0.3f, 1};
    Draw::Material* mat = material(zero, grey, diffuse, zero, 1.0f);
    renderer->clear(7);
    renderer->drawModel(m, shader(white), mat, list, 0);
    const std::vector<uint8_t> ours = frame();
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    const float colour[4] = {0.8f, 0.9f, 0.7f, 1}, black[4] = {0, 0, 0, 1};
    glLightfv(GL_LIGHT0, GL_DIFFUSE, colour);
    glLightfv(GL_LIGHT0, GL_AMBIENT, black);
    glLightfv(GL_LIGHT0, GL_SPECULAR, black);
    const float* scene = device()->fogRecord();
    const float sceneAmbient[4] = {scene[0], scene[1], scene[2], 1};
    glLightModelfv(GL_LIGHT_MODEL_AMBIENT, sceneAmbient);
    glModelView(view());
    const float d[3] = {0.2f, 0.1f, clipping ? -1.0f : 1.0f}, l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const float towards[4] = {-d[0] / l, -d[1] / l, -d[2] / l, 0};
    glLightfv(GL_LIGHT0, GL_POSITION, towards);
    glEnable(GL_CULL_FACE);
    glFrontFace(clipping ? GL_CCW : GL_CW);
    glTexture({{0xFFFFFFFFu}}, 1, GL_NEAREST, GL_NEAREST);
    glModel(Mat::identity());
    glMesh(fan, 0x441);
    glDisable(GL_CULL_FACE);
    glDisable(GL_LIGHTING);
    glDisable(GL_LIGHT0);
    // Half the fan in each mode.
    const int drawn = covered(ours);
    expectMatch(ours, 3, clipping ? "culled_rh" : "culled");
    EXPECT_LT(drawn, W * H / 5);
  }
  renderer->setClipping(0);
}

// Indexed quads (drawn as strips of 0, 1, 3, 2) and lines, unlit. The
// quads' texture is a smooth ramp (every level of it the same ramp, so that
// the GS's choice of level by depth and GL's by texel rate agree), their
// coordinates within the texture so that no filter reaches round the edge.
TEST_F(SceneTest, IndexedQuadsAndLines) {
  Mesh quads;
  for (int q = 0; q < 3; ++q) {
    const float x = -2.4f + 1.7f * q;
    const uint32_t colours[4] = {0xFFE06060u, 0xFF60E060u, 0xFF6060E0u, 0xFFE0E060u};
    const float corners[4][2] = {{0, 0}, {1.3f, 0.2f * q}, {1.4f, 1.3f}, {-0.1f, 1.1f}};
    for (int k = 0; k < 4; ++k) {
      const Vert v = {{x + corners[k][0], -1 + corners[k][1], 0.3f * q}, {0, 0, -1}, colours[(k + q) % 4],
                      {0.1f + corners[k][0] * 0.5f, 0.1f + corners[k][1] * 0.55f}};
      quads.v.push_back(v);
    }
    for (int k : {0, 3, 2, 1}) quads.idx.push_back((uint16_t)(4 * q + k));
  }
  quads.kind = 3;
  Mesh lines;
  for (int k = 0; k < 12; ++k) {
    const float a = 6.2831853f * k / 12;
    lines.v.push_back(Vert{{0.35f * std::cos(a), 1.0f + 0.3f * std::sin(a), -0.5f}, {0, 0, -1}, 0xFFFFFFFFu, {0, 0}});
    lines.v.push_back(Vert{{0.9f * std::cos(a), 1.0f + 0.7f * std::sin(a), -0.5f}, {0, 0, -1},
                           0xFF000000u | (uint32_t)(20 * k) << 16 | 0x80C0, {0, 0}});
    lines.idx.push_back((uint16_t)(2 * k));
    lines.idx.push_back((uint16_t)(2 * k + 1));
  }
  lines.kind = 1;
  std::vector<uint32_t> ramp(16 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ramp[y * 16 + x] = 0xFF000000u | (uint32_t)(40 + 13 * x) << 16 | 0xC000 | (uint32_t)(30 + 14 * y);
  Draw::Shader* s = shader(texture(16, ramp, 5));
  Draw::Shader* plain = shader(whiteTexture());
  camera(-6.0f);
  renderer->clear(7);
  renderer->drawModel(model(quads, 0x4C1), s, nullptr, nullptr, 0);
  renderer->drawModel(model(lines, 0xC1), plain, nullptr, nullptr, 0);
  const std::vector<uint8_t> ours = frame();
  glStart();
  glModel(Mat::identity());
  glTexture({ramp}, 16, GL_LINEAR, GL_LINEAR);
  glMesh(quads, 0x4C1);
  glTexture({{0xFFFFFFFFu}}, 1, GL_NEAREST, GL_NEAREST);
  glMesh(lines, 0xC1);
  expectMatch(ours, 2, "quads_lines");
}

// A 2D overlay: textured quads with vertex colours written into a dynamic
// model each frame, under an orthographic projection in pixels.
TEST_F(SceneTest, OverlayOfTexturedQuads) {
  std::vector<uint32_t> ramp(16 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ramp[y * 16 + x] = 0xFF000000u | (uint32_t)(60 + 12 * x) << 16 | (uint32_t)(200 - 9 * y) << 8 | 0x90;
  Draw::Shader* s = shader(texture(16, ramp, 5));
  Draw::DynamicModel* overlay = keep(renderer->createDynamicModelOfKind(3, 0x481));
  struct V2 {
    float p[3];
    uint32_t c;
    float uv[2];
  };
  std::vector<V2> v;
  Mesh mesh;
  mesh.kind = 3;
  for (int q = 0; q < 4; ++q) {
    const float x = 30.0f + 150.0f * q, y = 40.0f + 20.0f * q, w = 120.0f, h = 90.0f + 20.0f * q;
    const uint32_t tint = 0xFF000000u | (uint32_t)(255 - 40 * q) << 16 | (uint32_t)(160 + 30 * q) << 8 | 0xFF;
    const float corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    for (int k = 0; k < 4; ++k) {
      const V2 vertex = {{x + corners[k][0], y + corners[k][1], 0.5f}, k == 2 ? 0xFFFFFFFFu : tint,
                         {0.05f + 0.9f * corners[k][0] / w, 0.05f + 0.9f * corners[k][1] / h}};
      v.push_back(vertex);
      mesh.v.push_back(Vert{{vertex.p[0], vertex.p[1], vertex.p[2]}, {0, 0, 1}, vertex.c, {vertex.uv[0], vertex.uv[1]}});
      mesh.idx.push_back((uint16_t)(4 * q + k));
    }
  }
  const float rect[4] = {0, 0, (float)W, (float)H};
  renderer->setOrthographic(rect, 0.0f, 1.0f);
  renderer->loadMatrix(2, Mat::identity().engine());
  renderer->loadMatrix(0, Mat::identity().engine());
  renderer->clear(7);
  overlay->clear();
  EXPECT_EQ((int)v.size(), overlay->addVertices(v.data(), (uint32_t)v.size()));
  renderer->drawPrimitives(overlay->asRenderable(), s, nullptr, nullptr, 0);
  const std::vector<uint8_t> ours = frame();
  glStart();
  glModel(Mat::identity());
  glTexture({ramp}, 16, GL_LINEAR, GL_LINEAR);
  glMesh(mesh, 0x481);
  expectMatch(ours, 2, "overlay");
}

// A particle batch: each particle a square facing the camera, its half side
// the particle's radius, turned by the table angle of its rotation, with its
// texture rectangle and its colour halved to GS units.
TEST_F(SceneTest, ParticleBatch) {
  std::vector<uint32_t> ramp(16 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ramp[y * 16 + x] = 0xFF000000u | (uint32_t)(80 + 10 * x) << 16 | (uint32_t)(230 - 8 * y) << 8 | 0x70;
  Draw::Shader* s = shader(texture(16, ramp, 5));
  Draw::DynamicModel* particles = keep(renderer->createDynamicModelOfKind(8, 0x909));
  struct Particle {
    float p[3], radius, angle;
    uint32_t colour;
    float rect[4];
  };
  std::vector<Particle> batch;
  for (int i = 0; i < 30; ++i) {
    const float x = -2.6f + 0.9f * (i % 7), y = -0.75f + 0.75f * (float)(i / 7) * 0.6f, z = 0.5f * (i % 3);
    const uint32_t c = 0xFF000000u | (uint32_t)(255 - 6 * i) << 16 | (uint32_t)(100 + 5 * i) << 8 | (uint32_t)(8 * i);
    batch.push_back(Particle{{x, y, z}, 0.15f + 0.01f * i, -3.0f + 0.37f * i, c,
                             {0.1f + 0.02f * i, 0.1f, 0.6f + 0.01f * i, 0.8f}});
  }
  camera(-6.0f);
  renderer->loadMatrix(0, Mat::translation(0.1f, 0.2f, 0).engine());
  renderer->clear(7);
  particles->clear();
  EXPECT_EQ(30, particles->addVertices(batch.data(), (uint32_t)batch.size()));
  renderer->drawPrimitives(particles->asRenderable(), s, nullptr, nullptr, 0);
  const Mat modelView = modelMatrix() * view();
  const std::vector<uint8_t> ours = frame();
  glStart();
  glModelView(Mat::identity());
  glTexture({ramp}, 16, GL_LINEAR, GL_LINEAR);
  const double pi2 = 6.283185307179586;
  for (const Particle& p : batch) {
    float e[3];
    for (int k = 0; k < 3; ++k)
      e[k] = p.p[0] * modelView.m[k] + p.p[1] * modelView.m[4 + k] + p.p[2] * modelView.m[8 + k] + modelView.m[12 + k];
    const int step = (int)(p.angle * 40.5845f);
    const double a = -pi2 + (((unsigned)step & 255) + 255) * pi2 / 256;
    const float sn = (float)std::sin(a), cs = (float)std::cos(a), r = p.radius;
    const float corners[4][2] = {{-r, r}, {r, r}, {-r, -r}, {r, -r}};
    const float uv[4][2] = {{p.rect[0], p.rect[1]}, {p.rect[2], p.rect[1]}, {p.rect[0], p.rect[3]}, {p.rect[2], p.rect[3]}};
    glColor4ub((GLubyte)(((p.colour >> 16) & 255) >> 1 << 1), (GLubyte)(((p.colour >> 8) & 255) >> 1 << 1),
               (GLubyte)((p.colour & 255) >> 1 << 1), 255);
    glBegin(GL_TRIANGLE_STRIP);
    for (int k = 0; k < 4; ++k) {
      glTexCoord2fv(uv[k]);
      glVertex3f(e[0] + cs * corners[k][0] - sn * corners[k][1], e[1] + sn * corners[k][0] + cs * corners[k][1], e[2]);
    }
    glEnd();
  }
  expectMatch(ours, 2, "particles");
}

// Fog whose start equals its end: 1 / 0 in the scene data. The fog stage's
// saturating arithmetic keeps the factor finite: unfogged before the end,
// fully fogged from it on. GL's own answer to an empty fog range is its
// implementation's choice, so the reference draws a step of a hundredth
// and the two pictures are compared away from the band where the GS blends
// across the triangles that straddle the step.
TEST_F(SceneTest, FogStartingWhereItEnds) {
  const Mesh floor = floorGrid(-3, 1.5f, 3, 25, -1, 16, 8);
  Draw::Model* m = model(floor, 0x4C1);
  camera(0);
  renderer->setClearColour(0xFF5080C0u);
  renderer->setFogColour(Vec3f{0.3f, 0.3f, 0.3f});
  renderer->setFogStart(9.0f);
  renderer->setFogEnd(9.0f);
  renderer->setFogMode(0x80);
  glStart();
  const float zero[4] = {0, 0, 0, 1}, emissive[4] = {0.5f, 0.4f, 0.2f, 1}, ambient[4] = {0.6f, 0.6f, 0.6f, 1};
  Draw::Material* mat = material(emissive, ambient, zero, zero, 1.0f);
  renderer->clear(7);
  renderer->drawModel(m, shader(whiteTexture()), mat, nullptr, 0);
  const std::vector<uint8_t> ours = frame();
  renderer->setFogMode(0);
  glEnable(GL_LIGHTING);
  glEnable(GL_CULL_FACE);
  glFrontFace(GL_CW);
  const float* scene = device()->fogRecord();
  const float sceneAmbient[4] = {scene[0], scene[1], scene[2], 1};
  glLightModelfv(GL_LIGHT_MODEL_AMBIENT, sceneAmbient);
  glEnable(GL_FOG);
  const float fogRgba[4] = {0x50 / 255.0f, 0x80 / 255.0f, 0xC0 / 255.0f, 1};
  glFogfv(GL_FOG_COLOR, fogRgba);
  glFogi(GL_FOG_MODE, GL_LINEAR);
  glFogf(GL_FOG_START, 8.99f);
  glFogf(GL_FOG_END, 9.0f);
  glTexture({{0xFFFFFFFFu}}, 1, GL_NEAREST, GL_NEAREST);
  glModel(Mat::identity());
  glMesh(floor, 0x4C1);
  glDisable(GL_FOG);
  glDisable(GL_LIGHTING);
  glDisable(GL_CULL_FACE);
  const uint8_t* ref = gl->pixels();
  int fogged = 0, clear = 0, bad = 0;
  for (int y = 2; y < H - 2; ++y)
    for (int x = 2; x < W - 2; ++x) {
      const uint8_t* q = ref + 4 * (y * W + x);
      // Only where the reference is uniform over the rows around.
      bool uniform = true;
      for (int dy = -12; dy <= 12 && uniform; ++dy) {
        const int yy = std::min(H - 1, std::max(0, y + dy));
        uniform = std::memcmp(q, ref + 4 * (yy * W + x), 3) == 0;
      }
      if (!uniform || (q[0] == background[0] && q[1] == background[1] && q[2] == background[2])) continue;
      const uint8_t* p = ours.data() + 4 * (y * W + x);
      const bool isFog = q[0] == 0x50 && q[1] == 0x80 && q[2] == 0xC0;
      (isFog ? fogged : clear)++;
      for (int c = 0; c < 3; ++c) bad += std::abs((int)p[c] - (int)q[c]) > 2;
    }
  EXPECT_GT(fogged, 1000);
  EXPECT_GT(clear, 1000);
  EXPECT_EQ(0, bad);
}

// Vertices far apart (1e30) and near the float limit give a clamped picture,
// not a failure (quantised over so wide a box, the model's small triangle
// collapses); so do dynamic vertices and particles that are no numbers or
// infinite, which reach the stages unchecked. A sound model drawn with them
// is still drawn.
TEST_F(SceneTest, HugeVertexValuesAreClamped) {
  const float big = 1e30f, limit = 3.0e38f, inf = INFINITY, nan = NAN;
  Draw::VertexArray* va = vertices(0x1, {-1, -1, 0, 1, -1, 0, 0, 1, 0, -big, 0, big, big, 0, big, 0, limit, -limit});
  Draw::Model* m = model(va, 2, {0, 2, 1, 3, 4, 5});
  Draw::Model* sound = model(vertices(0x1, {-1, -1, 0, 1, -1, 0, 0, 1, 0}), 2, {0, 2, 1});
  Draw::Shader* s = shader(whiteTexture());
  Draw::DynamicModel* tris = keep(renderer->createDynamicModelOfKind(2, 0x81));
  const float white = [] {
    const uint32_t c = 0xFFFFFFFFu;
    float f;
    std::memcpy(&f, &c, 4);
    return f;
  }();
  const float bad[] = {nan, 0, 0, white, 1, inf, 0, white, 0, 1, -inf, white,
                       -big, nan, big, white, inf, -inf, nan, white, limit, 0, 1, white};
  Draw::DynamicModel* sprites = keep(renderer->createDynamicModelOfKind(8, 0x909));
  struct Particle {
    float p[3], radius, angle;
    uint32_t colour;
    float rect[4];
  };
  const Particle particles[] = {{{nan, 0, 0}, 0.2f, 0, 0xFFFFFFFFu, {0, 0, 1, 1}},
                                {{0, inf, 0}, nan, nan, 0xFFFFFFFFu, {nan, 0, inf, 1}},
                                {{0, 0, -inf}, inf, inf, 0xFFFFFFFFu, {0, 0, 1, 1}},
                                {{big, -big, big}, limit, -limit, 0xFFFFFFFFu, {0, 0, 1, 1}}};
  camera(-5);
  // Fogged, so lit: no lights, the scene's ambient colour on the material's
  // ambient (1 in a new material).
  renderer->setFogColour(Vec3f{0.8f, 0.8f, 0.8f});
  Draw::Material* mat = keep(renderer->createMaterial());
  renderer->setFogMode(0x80);
  renderer->setFogStart(1.0f);
  renderer->setFogEnd(50.0f);
  renderer->clear(7);
  renderer->drawModel(m, s, nullptr, nullptr, 0);
  renderer->drawModel(sound, s, mat, nullptr, 0);
  tris->clear();
  tris->addVertices(bad, 6);
  renderer->drawPrimitives(tris->asRenderable(), s, mat, nullptr, 0);
  sprites->clear();
  sprites->addVertices(particles, 4);
  renderer->drawPrimitives(sprites->asRenderable(), s, nullptr, nullptr, 0);
  const std::vector<uint8_t> ours = frame();
  renderer->setFogMode(0);
  ASSERT_EQ(W * H * 4, (int)ours.size());
  EXPECT_GT(covered(ours), 0);
}

// The same scene drawn twice in deterministic mode gives byte-identical
// PNG frames.
class DeterministicFrames : public DeviceTest {};

TEST_F(DeterministicFrames, TheSameSceneGivesTheSamePngFiles) {
  std::vector<std::string> dirs;
  for (int run = 0; run < 2; ++run) {
    const std::string dir = testx::freshDir("ps2", "deterministic" + std::to_string(run));
    dirs.push_back(dir);
    setenv("ZY_FRAMES_DIR", dir.c_str(), 1);
    run::displayOutputReset();
    resetHost();
    setenv("ZY_FRAMES_DIR", dir.c_str(), 1);
    run::displayOutputReset();
    ASSERT_NE(nullptr, openRenderer(640, 224, 32));
    {
      const Mesh ball = sphere(1.2f, 10, 16);
      Draw::VertexArray* va = renderer->createVertexArray(0x4C1, (uint32_t)ball.v.size());
      va->addRef();
      const std::vector<float> data = packVertices(ball, 0x4C1);
      std::memcpy(va->lock(2), data.data(), data.size() * 4);
      va->unlock();
      Draw::Model* m = renderer->createModel(va, 2, (uint32_t)ball.idx.size() / 3);
      m->addRef();
      std::copy(ball.idx.begin(), ball.idx.end(), m->lockIndices());
      m->unlockIndices();
      Draw::LightList* list = renderer->createLightList();
      list->addRef();
      Draw::Light* light = renderer->createLight(1);
      light->addRef();
      light->setColour(Vec3f{1, 0.8f, 0.5f});
      light->setPosition(Vec3f{-2, 1, -3});
      light->setAttenuation(Vec3f{1, 0, 0});
      light->setRange(100);
      list->addLight(light);
      Draw::Shader* s = renderer->createShader();
      s->addRef();
      const float r[4] = {-0.5f, -0.25f, 0.5f, 0.25f};
      renderer->setPerspective(r, 1, 100);
      for (int f = 0; f < 4; ++f) {
        renderer->loadMatrix(2, Mat::translation(0.1f * f, 0, -6).engine());
        renderer->loadMatrix(0, Mat::rotation(0, 1, 0, 0.2f * f).engine());
        renderer->clear(7);
        renderer->drawModel(m, s, nullptr, list, 0);
        renderer->swapBuffers();
      }
      settle();
      for (Utils::Object* o : std::initializer_list<Utils::Object*>{m, va, list, light, s}) Utils::releaseObject(o);
    }
    closeRenderer();
    settle();
  }
  unsetenv("ZY_FRAMES_DIR");
  run::displayOutputReset();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dirs[0])) names.push_back(e.path().filename().string());
  ASSERT_GE(names.size(), 3u);
  for (const std::string& n : names) {
    std::ifstream a(dirs[0] + "/" + n, std::ios::binary), b(dirs[1] + "/" + n, std::ios::binary);
    const std::string x((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    const std::string y((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(x.empty()) << n;
    EXPECT_TRUE(x == y) << n;
  }
}

}  // namespace
