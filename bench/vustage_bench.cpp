// The VU microcode stages on the host: transforming, lighting (three
// directional lights) and building the GIF packets of 100,000 vertices in
// batches of 26 through the lighting and primitive programs, against the
// same transform, lighting and packet writing in Eigen; and the skinning
// pass of a model of 98,666 four-weight vertices (after batching) through VU0,
// against an Eigen blend of the same bones.
#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "draw/draw.h"
#include "draw/model.h"
#include "draw/rendererimpl.h"
#include "draw/vformat.h"
#include "drawps2/device.h"
#include "drawps2/dma.h"
#include "drawps2/model.h"
#include "ee/eeclock.h"
#include "ee/intc.h"
#include "ee/kernel.h"
#include "ee/libdma.h"
#include "hw/gif.h"
#include "hw/regbus.h"
#include "hw/vif.h"
#include "hw/vu.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "maths/fastmaths.h"

namespace {

// Each timing here has two sides, the engine's microcode run on the emulated vector units and an
// Eigen loop over the same source data. Stage brings up the hardware model and a PS2 renderer, and
// Grid and SkinMesh supply the vertices. The lighting benchmark draws one real frame so that VU1
// holds its programs and constants, then replays a single batch from a snapshot. The skinning
// benchmark instead has the device model build a DMA chain on each pass. Items are vertices on
// both sides, so the rates can be compared directly.
constexpr uint32_t kVertices = 100000;
// Used by the Eigen side; the VU side reads its count from the batch header. Rounding up gives
// 100,000 / 26 = 3,847 batches, so 100,022 vertices are processed.
constexpr uint32_t kBatch = 26;

struct NullSink : hw::GifSink {
  uint64_t writes = 0;
  void gsWrite(uint32_t, uint64_t) override { ++writes; }
  void gsImage(const void*, size_t) override {}
};

// A PS2 renderer over the host models, GIF output dropped.
struct Stage {
  // The GIF keeps a pointer to this member, so it must stay alive until the destructor takes the
  // pointer back.
  NullSink sink;
  Draw::Renderer* renderer = nullptr;
  // The resets come first, so the renderer starts on clean hardware state, and the sink goes in
  // before the renderer exists so that GIF output from its setup already lands there.
  Stage() {
    GetThreadId();
    eeClockSetDeterministic(true);
    eeCooperativePoint();
    hw::resetHardware();
    eeDmaReset(1);
    hw::gifSetSink(&sink);
    renderer = Draw::createRenderer(nullptr, 0, "PS2", 640, 224, 32, 0);
    renderer->addRef();
  }
  // The renderer is closed and released while the sink is still installed; the pointer is cleared
  // last, before the sink member itself is destroyed.
  ~Stage() {
    renderer->close();
    Utils::releaseObject(renderer);
    hw::gifSetSink(nullptr);
  }
  // Both casts are unchecked and hold because the constructor asks for the "PS2" renderer.
  Draw::Ps2DisplayDevice* device() const {
    return static_cast<Draw::Ps2DisplayDevice*>(Draw::RendererImpl::fromFace(renderer)->device());
  }
  // The status value is dropped; the reads are made for their effect on the emulated hardware.
  void settle() {
    for (int i = 0; i < 4; ++i) hw::regRead32(hw::VIF1_STAT);
  }
};

// One full batch: 26 vertices over z = 4 (position, normal, one texture
// set), 18 triangles: eight of fresh vertices, ten more that take the two
// left over and reuse the rest.
struct Grid {
  // Eight floats a vertex: position at 0, normal at 3, texture coordinates at 6. Both lighting
  // benchmarks rely on this layout.
  std::vector<float> data;
  std::vector<uint16_t> idx;
  Grid() {
    // A spiral just short of one turn: at i = 25 the angle is 6.0, the radius 1.05 and z 4.25. The
    // normals are about 1.02 long, not unit length.
    for (int i = 0; i < 26; ++i) {
      const float a = 0.24f * i;
      const float v[8] = {std::cos(a) * (0.3f + 0.03f * i), std::sin(a) * (0.3f + 0.03f * i), 4 + 0.01f * i,
                          0.2f * std::cos(a), 0.2f * std::sin(a), -1, 0.03f * i, 0.5f};
      data.insert(data.end(), v, v + 8);
    }
    for (uint16_t t = 0; t < 8; ++t) idx.insert(idx.end(), {(uint16_t)(3 * t), (uint16_t)(3 * t + 1), (uint16_t)(3 * t + 2)});
    // t = 0 and 1 give (0, 1, 24) and (1, 2, 25); from t = 2 the third corner is t + 10, so (2, 3,
    // 12) up to (9, 10, 19).
    for (uint16_t t = 0; t < 10; ++t)
      idx.insert(idx.end(), {(uint16_t)t, (uint16_t)(t + 1), (uint16_t)(t < 2 ? 24 + t : t + 10)});
  }
};

// Renders once through the normal path, lifts the first batch out of the model's packet list, and
// then times only the restoring and running of that batch. DMA and VIF unpacking stay outside the
// measurement.
void BM_VuLightAndBuild(benchmark::State& state) {
  Stage stage;
  Draw::Renderer* r = stage.renderer;
  const Grid grid;
  Draw::VertexArray* va = r->createVertexArray(0x441, (uint32_t)grid.data.size() / 8);
  va->addRef();
  // A raw copy of 832 bytes: the vertex format must be 32 bytes wide with its fields in Grid's
  // order.
  std::memcpy(va->lock(2), grid.data.data(), grid.data.size() * 4);
  va->unlock();
  Draw::Model* m = r->createModel(va, 2, (uint32_t)grid.idx.size() / 3);
  m->addRef();
  std::copy(grid.idx.begin(), grid.idx.end(), m->lockIndices());
  m->unlockIndices();
  Draw::LightList* list = r->createLightList();
  list->addRef();
  std::vector<Draw::Light*> lights;
  // Colours run from (0.3, 0.5, 0.7) to (0.7, 0.5, 0.3) and the x direction from -0.3 to 0.3. The
  // Eigen side repeats these numbers, so change both together.
  for (int k = 0; k < 3; ++k) {
    Draw::Light* l = r->createLight(0);
    l->addRef();
    l->setColour(Vec3f{0.3f + 0.2f * k, 0.5f, 0.7f - 0.2f * k});
    l->setDirection(Vec3f{0.3f * (k - 1), -0.4f, 1.0f});
    list->addLight(l);
    lights.push_back(l);
  }
  Image::Format* f = Image::getFormat(Image::FORMAT_8888);
  Draw::Texture* t = r->createTexture(1, f, 0);
  t->addRef();
  Image::Pixmap* p = new Image::Pixmap(1, 1, f);
  p->addRef();
  f->setPixel(0, 0, 0xFFFFFFFFu, p);
  t->setLevel(0, p);
  Draw::Shader* s = r->createShader();
  s->addRef();
  Draw::ShaderLayer layer;
  Draw::ShaderLayer::initTextured(layer, t);
  layer.flagMask = 1;
  s->setLayer(0, layer);
  Draw::Material* mat = r->createMaterial();
  mat->addRef();
  const float rect[4] = {-0.5f, -0.25f, 0.5f, 0.25f};
  r->setPerspective(rect, 1, 100);
  // This frame is what loads VU1 and creates the device model fetched below; without it there
  // would be no packet list to read.
  r->clear(7);
  r->drawModel(m, s, mat, list, 0);
  r->swapBuffers();
  stage.settle();
  // The model's first batch, unpacked into VU1 as its packet does.
  Draw::Ps2Model* d = static_cast<Draw::Ps2Model*>(static_cast<Draw::ModelImpl*>(m)->deviceModel());
  // The DMA tag holds the quadword count in the low 16 bits of word 0 and the data address in word
  // 1. A count of 10 means 160 bytes, or 40 words.
  const Draw::Qword* tag = Draw::dmaView<Draw::Qword>(d->packets()->list()->first(), 16);
  const uint32_t qwc = tag->w[0] & 0xFFFF;
  std::vector<uint32_t> words(qwc * 4);
  std::memcpy(words.data(), Draw::dmaView<uint8_t>(tag->w[1], qwc * 16), qwc * 16);
  // Searches backwards for the last command that starts the program at address 0 and turns it into
  // a VIF no-op. Feeding the packet then only unpacks; otherwise the program would run before the
  // snapshot is taken.
  for (size_t i = words.size(); i-- > 0;)
    if (words[i] == Draw::vifMscal(0)) {
      words[i] = 0;
      break;
    }
  hw::Vu& vu = hw::vu1();
  // TOPS is the base for double-buffered unpacks, read before the feed so that it names the buffer
  // this batch lands in.
  const uint32_t buffer = hw::vif1().tops();
  hw::vif1().feed(words.data(), words.size());
  // 130 quadwords, 2,080 bytes, copied back before each run so that no run sees what an earlier
  // one left in the buffer.
  std::vector<uint32_t> pristine(130 * 4);
  std::memcpy(pristine.data(), vu.word(buffer), pristine.size() * 4);
  const uint32_t perBatch = vu.word(buffer)[1];
  const uint32_t batches = (kVertices + perBatch - 1) / perBatch;
  for (auto _ : state) {
    for (uint32_t b = 0; b < batches; ++b) {
      std::memcpy(vu.word(buffer), pristine.data(), pristine.size() * 4);
      // The program finds its batch through TOP, so this must be set before run(0), which stands
      // in for the command removed above.
      vu.setTop(buffer, buffer);
      vu.run(0);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * batches * perBatch);
  state.counters["vertices/batch"] = perBatch;
  // These references are dropped before the function ends, and stage was declared first, so the
  // renderer is closed after them.
  for (Utils::Object* o : {(Utils::Object*)m, (Utils::Object*)va, (Utils::Object*)list, (Utils::Object*)t,
                           (Utils::Object*)p, (Utils::Object*)s, (Utils::Object*)mat})
    Utils::releaseObject(o);
  for (Draw::Light* l : lights) Utils::releaseObject(l);
}
BENCHMARK(BM_VuLightAndBuild)->Unit(benchmark::kMillisecond);

// The same work in Eigen: model-view-projection and normals, three
// directional lights with ambient and emissive terms, and the GS words of
// the triangles' vertices (ST, RGBAQ, XYZF2) written out.
void BM_EigenLightAndBuild(benchmark::State& state) {
  const Grid grid;
  const uint32_t n = kBatch;
  std::vector<Eigen::Vector4f> pos(n), nrm(n);
  std::vector<Eigen::Vector2f> uv(n);
  for (uint32_t i = 0; i < n; ++i) {
    const float* v = &grid.data[8 * i];
    pos[i] = Eigen::Vector4f(v[0], v[1], v[2], 1);
    // Normalised once here, outside the timed loop, because Grid's normals are slightly too long.
    nrm[i] = Eigen::Vector4f(v[3], v[4], v[5], 0).normalized();
    uv[i] = Eigen::Vector2f(v[6], v[7]);
  }
  std::vector<uint16_t> idx;
  for (uint32_t k = 0; k < 54; ++k) idx.push_back(grid.idx[k]);
  Eigen::Matrix4f mvp;
  // Written for row vectors: z = 4 gives clip z 1.02 * 4 - 2.02 = 2.06 and w = 4. The scales 2 and
  // 4 follow from the rectangle 1 wide and 0.5 high at near distance 1 in the VU benchmark.
  mvp << 2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1.02f, 1, 0, 0, -2.02f, 0;
  Eigen::Matrix4f viewport = Eigen::Matrix4f::Identity();
  // Half of 640 by 224 with y flipped, centred on 2048: x / w = 0.5 becomes 2048 + 160 = 2208.
  viewport(0, 0) = 320, viewport(1, 1) = -112, viewport(3, 0) = 2048, viewport(3, 1) = 2048;
  const Eigen::Matrix4f normal = Eigen::Matrix4f::Identity();
  Eigen::Vector4f dir[3], col[3];
  for (int k = 0; k < 3; ++k) {
    // The VU benchmark's directions negated, so that the dot product is positive for a normal
    // facing the light.
    dir[k] = Eigen::Vector4f(-0.3f * (k - 1), 0.4f, -1, 0).normalized();
    col[k] = Eigen::Vector4f(0.3f + 0.2f * k, 0.5f, 0.7f - 0.2f * k, 0);
  }
  const Eigen::Vector4f emissive(0, 0, 0, 0), ambient(0.2f, 0.2f, 0.2f, 0), diffuse(1, 1, 1, 0);
  const uint32_t batches = (kVertices + n - 1) / n;
  std::vector<uint32_t> out(12 * 54 + 4);
  std::vector<Eigen::Vector4f> clip(n);
  std::vector<Eigen::Vector4f> colour(n);
  for (auto _ : state) {
    for (uint32_t b = 0; b < batches; ++b) {
      for (uint32_t i = 0; i < n; ++i) {
        clip[i] = (pos[i].transpose() * mvp).transpose();
        const Eigen::Vector4f e = normal * nrm[i];
        Eigen::Vector4f sum = Eigen::Vector4f::Zero();
        for (int k = 0; k < 3; ++k) sum += std::max(0.0f, e.dot(dir[k])) * col[k];
        // Clamped to 0..1 before scaling to 128: a light sum of 0.3 with ambient 0.2 gives 64.
        Eigen::Vector4f c = (emissive + ambient + diffuse.cwiseProduct(sum)).cwiseMin(1.0f).cwiseMax(0.0f) * 128.0f;
        c[3] = 128.0f;
        colour[i] = c;
      }
      uint32_t* q = out.data();
      for (uint16_t i : idx) {
        // Done per index, not per vertex, so a batch makes 54 divisions for its 26 vertices.
        const float w = 1.0f / clip[i][3];
        const Eigen::Vector4f s = (Eigen::Vector4f(clip[i][0] * w, clip[i][1] * w, clip[i][2] * w, 1).transpose() * viewport).transpose();
        // S and T are divided by w and Q is 1 / w, which lets the GS restore perspective for each
        // pixel.
        const float st[3] = {uv[i][0] * w, uv[i][1] * w, w};
        std::memcpy(q, st, 12);
        q[3] = 0;
        for (int c = 0; c < 4; ++c) q[4 + c] = (uint32_t)(int)(colour[i][c] + 0.5f);
        // X and Y are fixed point with four fraction bits, so 2208 becomes 35328; Z sits four bits
        // up in its word.
        q[8] = (uint32_t)(int)(s[0] * 16), q[9] = (uint32_t)(int)(s[1] * 16), q[10] = (uint32_t)(int)s[2] << 4, q[11] = 0;
        q += 12;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * batches * n);
}
BENCHMARK(BM_EigenLightAndBuild)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- skinning

typedef Eigen::Matrix<float, 4, 4, Eigen::RowMajor> Bone;

// A tube of four-weight vertices (three stored weights and the rest).
struct SkinMesh {
  std::vector<float> data;
  std::vector<uint16_t> idx;
  uint32_t count = 0;
  // The constructor and BM_EigenSkinning take their offsets from a VertexFormat of this value, and
  // createVertexArray gets the same value, so the layouts agree.
  static constexpr uint32_t kFormat = 0x1 | 3 << 2 | 0x20 | 0x40 | 0x400;
  // Makes rings + 1 circles of vertices. With 1000 and 44 that is 44,044 vertices and 88,000
  // triangles; the vertex count must stay within 65,536 for the 16-bit indices.
  SkinMesh(int rings, int segments) {
    const Draw::VertexFormat f(kFormat);
    for (int r = 0; r <= rings; ++r)
      for (int s = 0; s < segments; ++s) {
        const float a = 6.2831853f * s / segments, x = -1.5f + 3.0f * r / rings;
        std::vector<float> v(f.stride / 4, 0.0f);
        uint8_t* b = reinterpret_cast<uint8_t*>(v.data());
        const float p[3] = {x, 0.5f * std::cos(a), 0.5f * std::sin(a)}, n[3] = {0, std::cos(a), std::sin(a)};
        // The stored weights add up to 0.9, which leaves 0.1 for the fourth bone.
        const float w[3] = {0.4f, 0.3f, 0.2f}, uv[2] = {0.1f, 0.2f};
        // Four consecutive bones that wrap at 16: ring 14 uses 14, 15, 0 and 1.
        const uint8_t bones[4] = {(uint8_t)(r % 16), (uint8_t)((r + 1) % 16), (uint8_t)((r + 2) % 16),
                                  (uint8_t)((r + 3) % 16)};
        std::memcpy(b + f.position, p, 12);
        std::memcpy(b + f.normal, n, 12);
        for (int k = 0; k < 3; ++k) std::memcpy(b + f.values[k], &w[k], 4);
        std::memcpy(b + f.word5, bones, 4);
        std::memcpy(b + f.texCoords[0], uv, 8);
        data.insert(data.end(), v.begin(), v.end());
        ++count;
      }
    for (int r = 0; r < rings; ++r)
      for (int s = 0; s < segments; ++s) {
        // The modulo closes the tube: in the last segment b and d return to the first vertex of
        // their rings.
        const uint16_t a = (uint16_t)(r * segments + s), b = (uint16_t)(r * segments + (s + 1) % segments),
                       c = (uint16_t)(a + segments), d = (uint16_t)(b + segments);
        for (uint16_t k : {a, b, c, b, d, c}) idx.push_back(k);
      }
  }
};

// Row-vector form: a turn of 0.05 * k radians about z with the move along x in the last row. Bone
// 0 is the identity.
Bone bone(int k) {
  Bone b = Bone::Identity();
  const float a = 0.05f * k;
  b(0, 0) = std::cos(a), b(0, 1) = std::sin(a), b(1, 0) = -std::sin(a), b(1, 1) = std::cos(a);
  b(3, 0) = 0.01f * k;
  return b;
}

void BM_VuSkinningPass(benchmark::State& state) {
  Stage stage;
  Draw::Renderer* r = stage.renderer;
  const SkinMesh mesh(1000, 44);
  Draw::VertexArray* va = r->createVertexArray(SkinMesh::kFormat, mesh.count);
  va->addRef();
  std::memcpy(va->lock(2), mesh.data.data(), mesh.data.size() * 4);
  va->unlock();
  Draw::Model* m = r->createModel(va, 2, (uint32_t)mesh.idx.size() / 3);
  m->addRef();
  std::copy(mesh.idx.begin(), mesh.idx.end(), m->lockIndices());
  m->unlockIndices();
  // Nothing is drawn in this benchmark, so the model is prepared by hand before its device model
  // is fetched.
  static_cast<Draw::ModelImpl*>(m)->prepare();
  Draw::Ps2Model* d = static_cast<Draw::Ps2Model*>(static_cast<Draw::ModelImpl*>(m)->deviceModel());
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  std::vector<ZyFastMaths::MatrixHandle> handles(16);
  for (int k = 0; k < 16; ++k) {
    maths->allocMatrixHandle(handles[k]);
    Matrix4 mm;
    mm.kind = 0;
    const Bone b = bone(k);
    std::memcpy(mm.m, b.data(), 64);
    // storeMatrixHandle() is given no matrix and takes the loaded one, so the pair must stay
    // together in this order.
    maths->loadMatrix(mm);
    maths->storeMatrixHandle(handles[k]);
    r->setStateValue(k, handles[k]);
  }
  Draw::Ps2DmaManager* manager = stage.device()->dmaManager();
  // Building the chain, skinning and switching the frame are all timed; each pass gets a new
  // chain.
  for (auto _ : state) {
    Draw::DmaChain* chain = manager->newChain(Draw::DMA_UNCACHED_ACCELERATED, Draw::DMA_CH_VIF1);
    d->skin(*chain);
    manager->frameSwitch();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * d->vertexCount());
  state.counters["vertices"] = d->vertexCount();
  for (ZyFastMaths::MatrixHandle h : handles) maths->freeMatrixHandle(h);
  Utils::releaseObject(m);
  Utils::releaseObject(va);
}
BENCHMARK(BM_VuSkinningPass)->Unit(benchmark::kMillisecond);

// Eigen: the same records blended, moved, normalised and quantised.
void BM_EigenSkinning(benchmark::State& state) {
  const SkinMesh mesh(1000, 44);
  // The VU pass's count: the mesh's vertices after batching, 98,666.
  const uint32_t n = 98666;
  std::vector<Bone> bones(16);
  for (int k = 0; k < 16; ++k) bones[k] = bone(k);
  struct Record {
    float p[3], n[3], w[3];
    uint8_t b[4];
  };
  std::vector<Record> records(n);
  const Draw::VertexFormat f(SkinMesh::kFormat);
  // Walks the mesh twice and 10,578 vertices into a third time (2 * 44,044 + 10,578 = 98,666) to
  // match the VU pass's count.
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* v = reinterpret_cast<const uint8_t*>(mesh.data.data()) + (i % mesh.count) * f.stride;
    std::memcpy(records[i].p, v + f.position, 12);
    std::memcpy(records[i].n, v + f.normal, 12);
    for (int k = 0; k < 3; ++k) std::memcpy(&records[i].w[k], v + f.values[k], 4);
    std::memcpy(records[i].b, v + f.word5, 4);
  }
  std::vector<uint16_t> out(8 * n);
  // Positions are stored as (p + 2) * 10000, so 1.5 becomes 35000 and the 16-bit range covers -2
  // to about 4.55.
  const Eigen::Array4f scale(10000, 10000, 10000, 1), low(-2, -2, -2, 0);
  for (auto _ : state) {
    // The bounds start inverted so that the first vertex sets both.
    Eigen::Array4f lo = Eigen::Array4f::Constant(1e30f), hi = Eigen::Array4f::Constant(-1e30f);
    for (uint32_t i = 0; i < n; ++i) {
      const Record& rec = records[i];
      const float w3 = std::max(0.0f, 1 - rec.w[0] - rec.w[1] - rec.w[2]);
      // The matrices are blended first, so position and normal each need one transform.
      const Bone blend = rec.w[0] * bones[rec.b[0]] + rec.w[1] * bones[rec.b[1]] + rec.w[2] * bones[rec.b[2]] +
                         w3 * bones[rec.b[3]];
      const Eigen::RowVector4f p = Eigen::RowVector4f(rec.p[0], rec.p[1], rec.p[2], 1) * blend;
      Eigen::RowVector4f nn = Eigen::RowVector4f(rec.n[0], rec.n[1], rec.n[2], 0) * blend;
      // A blend of different rotations shortens the normal, so its length is restored before it is
      // mapped from -1..1 to 0..32768.
      nn.head<3>().normalize();
      lo = lo.min(p.transpose().array());
      hi = hi.max(p.transpose().array());
      const Eigen::Array4f kp = (p.transpose().array() - low) * scale;
      const Eigen::Array4f kn = (nn.transpose().array() + 1) * 16384;
      uint16_t* o = &out[8 * i];
      for (int c = 0; c < 3; ++c) {
        // Clamped first, because converting an out-of-range float to a 16-bit integer is
        // undefined.
        o[c] = (uint16_t)std::min(65535.0f, std::max(0.0f, kn[c]));
        o[4 + c] = (uint16_t)std::min(65535.0f, std::max(0.0f, kp[c]));
      }
      o[3] = 2048, o[7] = 2048;
    }
    benchmark::DoNotOptimize(out.data());
    // Nothing else reads the bounds, so without this their computation could be dropped.
    benchmark::DoNotOptimize(lo);
    benchmark::DoNotOptimize(hi);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_EigenSkinning)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
