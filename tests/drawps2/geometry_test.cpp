// The device's geometry: vertex arrays and the batch packer (checked through
// the VIF model's unpacking into VU1 memory), skin source records,
// primitive arrays and index parts, model batching, validation, bounds and
// the mipmap offset, the lifetime of a model's packets, dynamic models and
// particle batches, and bad input.
#include <cmath>
#include <memory>
#include <utility>
#include <set>

#include "draw/model.h"
#include "drawps2/dynmodel.h"
#include "drawps2/framechains.h"
#include "drawps2/model.h"
#include "drawps2/parray.h"
#include "drawps2/varray.h"
#include "golden_fixture.h"
#include "hw/vif.h"
#include "hw/vu.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"

using namespace ps2test;

namespace {

float asFloat(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
uint32_t bitsOf(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}
// How VU1 sees a 16-bit value unpacked with the row 384.0.
uint32_t fixedWord(uint32_t k) { return bitsOf(384.0f) + k; }
// And an 8-bit or 8.8 value with the row 49152.0.
float byteFloat(uint32_t k) { return 49152.0f + k / 256.0f; }

class GeometryTest : public GoldenTest {
 protected:
  Draw::Ps2VertexArray* deviceArray(uint32_t format, const std::vector<float>& data) {
    const Draw::VertexFormat f(format);
    Draw::SimpleVertexArray* a = nullptr;
    EXPECT_EQ(0, device()->createVertexArray(format, (uint32_t)(data.size() * 4 / f.stride), &a));
    arrays.push_back(a);
    std::memcpy(a->lock(0, 0), data.data(), data.size() * 4);
    a->unlock();
    return static_cast<Draw::Ps2VertexArray*>(a);
  }
  Draw::Ps2Model* deviceModel(Draw::SimpleVertexArray* a, const std::vector<uint16_t>& idx, uint32_t kind) {
    const uint32_t per = Draw::Ps2PrimitiveArray::indicesPerPrimitive(kind);
    Draw::SimpleModel* m = nullptr;
    EXPECT_EQ(0, device()->createModel(a, idx.empty() ? nullptr : idx.data(), kind,
                                       per ? (uint32_t)idx.size() / per : 0, &m));
    models.push_back(m);
    return static_cast<Draw::Ps2Model*>(m);
  }
  void TearDown() override {
    for (Draw::SimpleModel* m : models) delete m;
    models.clear();
    for (Draw::SimpleVertexArray* a : arrays) Utils::releaseObject(a);
    arrays.clear();
    GoldenTest::TearDown();
  }
  // Unpacks a packed block through VIF1 (its closing MSCAL made a NOP)
  // and answers the VU1 address of the buffer it went to.
  uint32_t unpack(std::vector<uint32_t> words) {
    settle();
    size_t n = words.size();
    while (n && words[n - 1] != Draw::vifMscal(0)) --n;
    EXPECT_NE(0u, n);
    if (n) words[n - 1] = 0;
    const uint32_t tops = hw::vif1().tops();
    EXPECT_EQ(words.size(), hw::vif1().feed(words.data(), words.size()));
    return tops;
  }
  std::vector<Draw::SimpleModel*> models;
  std::vector<Draw::SimpleVertexArray*> arrays;
};

// ---------------------------------------------------------------- packer

TEST_F(GeometryTest, PackedBatchUnpacksIntoFourQuadwordsAVertex) {
  // 0x4C1: position, normal, colour, one texture set: stride 36, normal at
  // 12, colour at 24, texture coordinates at 28.
  Mesh m;
  m.v = {{{-1, 2, 0.5f}, {0, 0, 1}, 0x80112233u, {0.25f, 1.5f}},
         {{3, 6, 0.5f}, {1, 0, 0}, 0xFF445566u, {1.75f, 1.25f}},
         {{1, 4, 0.5f}, {0, 0, -1}, 0x00778899u, {1.0f, 2.5f}}};
  Draw::Ps2VertexArray* a = deviceArray(0x4C1, packVertices(m, 0x4C1));
  EXPECT_EQ(36u, a->getStride());
  EXPECT_EQ(12, a->layout().normal);
  EXPECT_EQ(24, a->layout().colour);
  EXPECT_EQ(28, a->layout().texCoords[0]);
  Draw::Ps2VertexArray packer(0x4C1, 0, device()->vuPipeline());
  const Box3f box{Vec3f{-1, 2, 0.5f}, Vec3f{3, 6, 0.5f}};
  const float base[2] = {0, 1};
  const uint16_t list[3] = {0, 1, 2};
  std::vector<uint32_t> words(packer.getPackedSize(3) / 4);
  ASSERT_EQ(0u, packer.getPackedSize(3) % 16);
  packer.packBatch(box, base, a, list, 3, 1, reinterpret_cast<Draw::Qword*>(words.data()), 109, 3);
  const uint32_t buffer = unpack(words);
  hw::Vu& vu = hw::vu1();
  // Header: counts, texture biases, the batch box quantised, the cone.
  const uint32_t* h = vu.word(buffer);
  EXPECT_EQ(1u, h[0]);
  EXPECT_EQ(3u, h[1]);
  EXPECT_EQ(0.0f - 0.0f - 49152.0f, asFloat(vu.word(buffer + 1)[0]));  // base 0, batch min u 0.25
  EXPECT_EQ(1.0f - 1.0f - 49152.0f, asFloat(vu.word(buffer + 1)[1]));  // base 1, batch min v 1.25
  EXPECT_EQ(109u, vu.word(buffer + 1)[3]);
  EXPECT_EQ(fixedWord(0), vu.word(buffer + 2)[0]);
  EXPECT_EQ(fixedWord(32768), vu.word(buffer + 3)[0]);
  EXPECT_EQ(fixedWord(0), vu.word(buffer + 2)[2]) << "a flat axis packs 0";
  EXPECT_EQ(fixedWord(0), vu.word(buffer + 3)[2]);
  EXPECT_EQ(2.0f, asFloat(vu.word(buffer + 2)[3])) << "half the largest side";
  EXPECT_EQ(9u, vu.word(buffer + 3)[3]);
  EXPECT_EQ(1.0f, asFloat(vu.word(buffer + 4)[3])) << "a normal 90 degrees from the average: cone sine 1";
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Vert& v = m.v[i];
    const uint32_t* colour = vu.word(buffer + 5 + 4 * i);
    const uint32_t* normal = vu.word(buffer + 6 + 4 * i);
    const uint32_t* position = vu.word(buffer + 7 + 4 * i);
    // Red, green, blue, alpha from 0xAARRGGBB.
    EXPECT_EQ(byteFloat((v.c >> 16) & 255), asFloat(colour[0]));
    EXPECT_EQ(byteFloat((v.c >> 8) & 255), asFloat(colour[1]));
    EXPECT_EQ(byteFloat(v.c & 255), asFloat(colour[2]));
    EXPECT_EQ(byteFloat(v.c >> 24), asFloat(colour[3]));
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(fixedWord((uint32_t)((v.n[c] + 1) * 16384)), normal[c]);
      const float lo = (&box.min.x)[c], extent = (&box.max.x)[c] - lo;
      EXPECT_EQ(fixedWord(extent > 0 ? (uint32_t)((v.p[c] - lo) * 32768 / extent) : 0), position[c]);
    }
    EXPECT_EQ(byteFloat((uint32_t)((v.uv[1] - base[1]) * 256)), asFloat(normal[3]));
    EXPECT_EQ(byteFloat((uint32_t)((v.uv[0] - base[0]) * 256)), asFloat(position[3]));
  }
  // The box's corners: 384.0 and 385.0.
  EXPECT_EQ(384.0f, asFloat(vu.word(buffer + 7)[0]));
  EXPECT_EQ(385.0f, asFloat(vu.word(buffer + 11)[0]));
  // A normal (0, 0, 1) packs as {16384, 16384, 32768}.
  EXPECT_EQ(fixedWord(16384), vu.word(buffer + 6)[0]);
  EXPECT_EQ(fixedWord(32768), vu.word(buffer + 6)[2]);
}

TEST_F(GeometryTest, ConeSineAndTheHeaderWithoutNormals) {
  const struct {
    uint32_t format;
    float n1[3];
    uint32_t cone;
  } cases[] = {
      {0x41, {0, 0, 1}, bitsOf(0.0f)},          // every normal the average: sin(acos(1))
      {0x41, {0, 0.6f, 0.8f}, bitsOf((float)std::sin(std::acos((0.8 + 1) / std::sqrt(0.36 + 1.8 * 1.8))))},
      {0x01, {0, 0, 1}, bitsOf(1.0f)},          // no normals: {0, 0, 0, 1.0}
  };
  for (const auto& c : cases) {
    Mesh m;
    m.v = {{{0, 0, 0}, {0, 0, 1}, 0, {0, 0}}, {{1, 0, 0}, {c.n1[0], c.n1[1], c.n1[2]}, 0, {0, 0}}};
    Draw::Ps2VertexArray* a = deviceArray(c.format, packVertices(m, c.format));
    Draw::Ps2VertexArray packer(c.format, 0, device()->vuPipeline());
    std::vector<uint32_t> words(packer.getPackedSize(2) / 4);
    const uint16_t list[2] = {0, 1};
    const float base[2] = {0, 0};
    packer.packBatch(Box3f{Vec3f{0, 0, 0}, Vec3f{1, 1, 1}}, base, a, list, 2, 1,
                     reinterpret_cast<Draw::Qword*>(words.data()), 109, 2);
    const uint32_t* q4 = &words[3 + 16];
    EXPECT_NEAR(asFloat(c.cone), asFloat(q4[3]), 1e-6f);
    if (c.format == 0x01) {
      EXPECT_EQ(0u, q4[0] | q4[1] | q4[2]);
    }
  }
}

TEST_F(GeometryTest, SkinSourceRecordsSortTheWeightsAndKeepTheirBoneSlots) {
  // Position, three weights, the bone bytes, normal, one texture set.
  const uint32_t format = 0x1 | 3 << 2 | 0x20 | 0x40 | 0x400;
  const Draw::VertexFormat f(format);
  std::vector<float> data(f.stride / 4);
  uint8_t* v = reinterpret_cast<uint8_t*>(data.data());
  const float p[3] = {1, 2, 3}, n[3] = {0, 1, 0}, uv[2] = {0.5f, -0.25f}, w[3] = {0.1f, 0.6f, 0.25f};
  const uint8_t bones[4] = {7, 9, 11, 40};
  std::memcpy(v + f.position, p, 12);
  std::memcpy(v + f.normal, n, 12);
  std::memcpy(v + f.texCoords[0], uv, 8);
  for (int k = 0; k < 3; ++k) std::memcpy(v + f.values[k], &w[k], 4);
  std::memcpy(v + f.word5, bones, 4);
  Draw::Ps2VertexArray* a = deviceArray(format, data);
  Draw::Ps2VertexArray packer(format, 0, device()->vuPipeline());
  uint8_t map[256] = {};
  map[7] = 0, map[9] = 1, map[11] = 2, map[40] = 3;
  uint8_t record[48];
  const uint16_t list[1] = {0};
  EXPECT_EQ(4u, packer.packSkinSource(a, list, 1, map, record));
  float got[3];
  std::memcpy(got, record, 12);
  EXPECT_EQ(std::vector<float>(p, p + 3), std::vector<float>(got, got + 3));
  int32_t su, sv;
  std::memcpy(&su, record + 12, 4);
  std::memcpy(&sv, record + 28, 4);
  EXPECT_EQ((int)((0.5f + 8) * 256), su);
  EXPECT_EQ((int)((-0.25f + 8) * 256), sv);
  std::memcpy(got, record + 32, 12);
  // 0.6 (bone 9), 0.25 (bone 11), 0.1 (bone 7), and 0.05 left for bone 40.
  EXPECT_EQ(0.6f, got[0]);
  EXPECT_EQ(0.25f, got[1]);
  EXPECT_EQ(0.1f, got[2]);
  EXPECT_EQ(4 * 1, record[44]);
  EXPECT_EQ(4 * 2, record[45]);
  EXPECT_EQ(4 * 0, record[46]);
  EXPECT_EQ(4 * 3, record[47]);
}

// ---------------------------------------------------------------- primitive arrays

TEST_F(GeometryTest, PrimitiveArrayCapacitiesAndIndexParts) {
  const struct {
    uint32_t kind, count, capacity, perBatch;
  } cases[] = {{5, 5, 8, 18}, {2, 18, 54, 18}, {3, 4, 16, 13}, {1, 3, 6, 18}, {2, 0, 0, 18}, {7, 2, 6, 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Draw::SimplePrimitiveArray* a = nullptr;
    ASSERT_EQ(0, device()->createPrimitiveArray(c.kind, c.count, &a));
    EXPECT_EQ(c.capacity, a->indexCapacity());
    EXPECT_EQ(c.kind, a->primitiveKind());
    EXPECT_EQ(c.count, a->primitiveCount());
    EXPECT_EQ(c.perBatch, a->maxPrimitivesPerBatch());
    EXPECT_EQ(c.capacity == 0, a->lockIndices() == nullptr);
    delete a;
  }
  // 18 triangles: UNPACK V3-16 of 18 elements to TOPS + 109, 54 indices
  // times four, in (108 + 27) / 16 = 8 quadwords.
  std::vector<uint16_t> idx(54);
  for (int i = 0; i < 54; ++i) idx[i] = (uint16_t)(i % 26);
  std::vector<uint32_t> part(32, 0xEEEEEEEEu);
  EXPECT_EQ(8u, Draw::Ps2PrimitiveArray::writeIndexPart(2, 54, idx.data(), reinterpret_cast<Draw::Qword*>(part.data())));
  EXPECT_EQ(0x05000000u, part[0]);
  EXPECT_EQ(0x01000101u, part[1]);
  EXPECT_EQ(0x6912C06Du, part[2]);
  const uint16_t* h = reinterpret_cast<const uint16_t*>(part.data()) + 6;
  for (int i = 0; i < 54; ++i) EXPECT_EQ(4 * idx[i], h[i]);
  EXPECT_EQ(0u, part[30] | part[31]) << "zero words up to the quadword";
}

// ---------------------------------------------------------------- models

TEST_F(GeometryTest, GreedyBatchesByVerticesAndPrimitives) {
  // 19 triangles over 3 shared vertices: 18 and 1.
  Draw::Ps2VertexArray* three = deviceArray(0x1, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  std::vector<uint16_t> idx;
  for (int t = 0; t < 19; ++t) idx.insert(idx.end(), {0, 1, 2});
  Draw::Ps2Model* m = deviceModel(three, idx, 2);
  ASSERT_TRUE(m->isValid());
  ASSERT_EQ(2u, m->batches().count());
  EXPECT_EQ(18u, m->batches()[0].primitives);
  EXPECT_EQ(1u, m->batches()[1].primitives);
  EXPECT_EQ(19u, m->primitiveCount());
  EXPECT_EQ(6u, m->vertexCount()) << "shared vertices count once a batch";
  // Eight triangles of fresh vertices (24), then two taking one fresh vertex
  // each (25, 26): the next one's fresh vertex would be the 27th.
  std::vector<float> xyz;
  for (int v = 0; v < 40; ++v) xyz.insert(xyz.end(), {(float)v, (float)(v % 3), 0});
  Draw::Ps2VertexArray* many = deviceArray(0x1, xyz);
  idx.clear();
  for (uint16_t t = 0; t < 8; ++t) idx.insert(idx.end(), {(uint16_t)(3 * t), (uint16_t)(3 * t + 1), (uint16_t)(3 * t + 2)});
  idx.insert(idx.end(), {0, 1, 24, 0, 2, 25, 3, 4, 26});
  m = deviceModel(many, idx, 2);
  ASSERT_EQ(2u, m->batches().count());
  EXPECT_EQ(10u, m->batches()[0].primitives);
  EXPECT_EQ(26u, m->batches()[0].vertices.count());
  EXPECT_EQ(1u, m->batches()[1].primitives);
  EXPECT_EQ(3u, m->batches()[1].vertices.count());
  // Batch-local indices name the batch's own vertices.
  const Draw::Ps2Model::Batch& last = m->batches()[1];
  EXPECT_EQ(3u, last.vertices[last.indices[0]]);
  EXPECT_EQ(26u, last.vertices[last.indices[2]]);
}

TEST_F(GeometryTest, ClusteredBatchesStayWithinTheLimitsAndKeepEveryPrimitive) {
  for (uint32_t kind : {2u, 3u}) {
    SCOPED_TRACE(kind);
    const Mesh ball = sphere(1.0f, 12, 16);
    std::vector<uint16_t> idx = ball.idx;
    if (kind == 3) {
      idx.clear();
      for (size_t t = 0; t < ball.idx.size(); t += 6)
        idx.insert(idx.end(), {ball.idx[t], ball.idx[t + 1], ball.idx[t + 4], ball.idx[t + 2]});
    }
    Draw::Ps2Model* m = deviceModel(deviceArray(0x41, packVertices(ball, 0x41)), idx, kind);
    ASSERT_TRUE(m->isValid());
    const uint32_t per = kind == 2 ? 3 : 4, limit = kind == 2 ? 18 : 13;
    std::multiset<std::vector<uint16_t>> want, got;
    for (size_t p = 0; p < idx.size(); p += per) want.insert(std::vector<uint16_t>(&idx[p], &idx[p] + per));
    for (const Draw::Ps2Model::Batch& b : m->batches()) {
      EXPECT_LE(b.vertices.count(), 26u);
      EXPECT_LE(b.primitives, limit);
      for (uint32_t p = 0; p < b.primitives; ++p) {
        std::vector<uint16_t> prim;
        for (uint32_t k = 0; k < per; ++k) prim.push_back(b.vertices[b.indices[p * per + k]]);
        got.insert(prim);
      }
    }
    EXPECT_EQ(want, got);
    EXPECT_EQ(idx.size() / per, m->primitiveCount());
  }
}

// A ball's model made with each request refused in turn, batched greedily
// (positions only) and by clusters of faces (with normals): out of memory
// and no model, or a model whose batches hold every primitive once.
TEST_F(GeometryTest, AModelMadeShortOfMemoryHoldsEveryPrimitiveOrIsNotMade) {
  const Mesh ball = sphere(1.0f, 12, 16);
  std::multiset<std::vector<uint16_t>> want;
  for (size_t p = 0; p < ball.idx.size(); p += 3) want.insert(std::vector<uint16_t>(&ball.idx[p], &ball.idx[p] + 3));
  const uint32_t count = (uint32_t)ball.idx.size() / 3;
  for (uint32_t format : {0x1u, 0x41u}) {
    SCOPED_TRACE(format);
    Draw::Ps2VertexArray* array = deviceArray(format, packVertices(ball, format));
    allocsweep::sweep(format == 0x1 ? "greedy model" : "clustered model", [&](const allocsweep::Run& run) {
      Draw::SimpleModel* made = nullptr;
      const ZyResult r = device()->createModel(array, ball.idx.data(), 2, count, &made);
      run.recover();
      std::unique_ptr<Draw::SimpleModel> hold(made);
      if (!made) {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        EXPECT_TRUE(run.reached());
        return;
      }
      const Draw::Ps2Model* m = static_cast<const Draw::Ps2Model*>(made);
      ASSERT_TRUE(m->isValid());
      std::multiset<std::vector<uint16_t>> got;
      for (const Draw::Ps2Model::Batch& b : m->batches()) {
        ASSERT_EQ(b.indices.count(), 3 * b.primitives) << "a batch lost its indices";
        for (uint32_t p = 0; p < b.primitives; ++p) {
          std::vector<uint16_t> prim;
          for (uint32_t k = 0; k < 3; ++k) {
            const uint16_t local = b.indices[3 * p + k];
            ASSERT_LT(local, b.vertices.count()) << "a batch lost its vertices";
            prim.push_back(b.vertices[local]);
          }
          got.insert(prim);
        }
      }
      EXPECT_EQ(want, got);
      EXPECT_EQ(count, made->primitiveCount());
    });
  }
}

TEST_F(GeometryTest, InvalidModelsDrawNothing) {
  TestLogger* log = captureChannel(Utils::LOG_ERROR);
  Draw::Ps2VertexArray* a = deviceArray(0x1, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  const std::vector<uint16_t> tri = {0, 1, 2};
  EXPECT_FALSE(deviceModel(a, {0, 1, 2}, 0)->isValid()) << "points";
  EXPECT_FALSE(deviceModel(a, {0, 1, 2}, 5)->isValid()) << "triangle strips";
  Draw::SimpleModel* m = nullptr;
  device()->createModel(nullptr, tri.data(), 2, 1, &m);
  models.push_back(m);
  EXPECT_FALSE(static_cast<Draw::Ps2Model*>(m)->isValid()) << "no vertex array";
  device()->createModel(a, tri.data(), 2, 0, &m);
  models.push_back(m);
  EXPECT_FALSE(static_cast<Draw::Ps2Model*>(m)->isValid()) << "no primitives";
  device()->createModel(a, nullptr, 2, 1, &m);
  models.push_back(m);
  EXPECT_FALSE(static_cast<Draw::Ps2Model*>(m)->isValid()) << "no index data";
  EXPECT_FALSE(deviceModel(a, {0, 1, 3}, 2)->isValid()) << "an index past the vertex array";
  EXPECT_TRUE(log->saw("vertex index 3 out of range"));
  Draw::Ps2VertexArray* nan = deviceArray(0x1, {0, 0, 0, std::nanf(""), 0, 0, 0, 1, 0});
  EXPECT_FALSE(deviceModel(nan, {0, 1, 2}, 2)->isValid()) << "a position that is no number";
  // Through the renderer, an invalid model draws nothing.
  Draw::Model* points = model(vertices(0x1, {0, 0, 0, 1, 0, 0, 0, 1, 0}), 0, {0, 1, 2});
  camera(-5);
  renderer->clear(7);
  renderer->drawModel(points, shader(whiteTexture()), nullptr, nullptr, 0);
  EXPECT_EQ(0, covered(frame()));
}

TEST_F(GeometryTest, BoundsTextureRangeAndTheMipmapOffset) {
  // Texture extent / position extent r: 0 at 1.3, else sign(r - 1.3) x
  // trunc(min(|r - 1.3| x 0.02, 1) x 2047); -63 untextured.
  const struct {
    float uvExtent;
    bool textured;
    int32_t offset;
  } cases[] = {{1.3f, true, 0}, {2.3f, true, 40}, {0.3f, true, -40}, {100.0f, true, 2047}, {1.0f, false, -63}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uvExtent);
    // A 1 x 1 square at z 5: position extent sqrt 2, texture extent c x sqrt 2.
    Mesh m;
    for (int k = 0; k < 4; ++k)
      m.v.push_back(Vert{{(float)(k & 1), (float)(k >> 1), 5}, {0, 0, 1}, 0, {(float)(k & 1) * c.uvExtent, (float)(k >> 1) * c.uvExtent}});
    const uint32_t format = c.textured ? 0x401 : 0x1;
    Draw::Ps2Model* d = deviceModel(deviceArray(format, packVertices(m, format)), {0, 1, 2, 1, 3, 2}, 2);
    ASSERT_TRUE(d->isValid());
    EXPECT_EQ(c.offset, d->lodOffset());
    EXPECT_EQ(0.0f, d->bounds().min.x);
    EXPECT_EQ(1.0f, d->bounds().max.y);
    EXPECT_EQ(5.0f, d->bounds().max.z);
    if (c.textured) {
      EXPECT_EQ(c.uvExtent, d->textureRange()[3]);
    }
    // The set-up packet: scale, translation (the box minimum less 384 x the
    // extent), the normals' decoding, and the two per-model words.
    const uint32_t* q = d->setupPacket()[1].w;
    EXPECT_EQ(1.0f, asFloat(q[0]));
    EXPECT_EQ(0.0f, asFloat(q[2])) << "a flat axis";
    EXPECT_EQ(-384.0f, asFloat(d->setupPacket()[2].w[0]));
    EXPECT_EQ(5.0f, asFloat(d->setupPacket()[2].w[2]));
    EXPECT_EQ((uint32_t)c.offset, d->setupPacket()[4].w[1]);
  }
  // A textured model without extent has no ratio (t / 0): offset 0.
  Mesh point;
  for (int k = 0; k < 3; ++k) point.v.push_back(Vert{{2, 3, 4}, {0, 0, 1}, 0, {0.5f * k, 0.25f * k}});
  Draw::Ps2Model* d = deviceModel(deviceArray(0x401, packVertices(point, 0x401)), {0, 1, 2}, 2);
  ASSERT_TRUE(d->isValid());
  EXPECT_EQ(0, d->lodOffset());
}

TEST_F(GeometryTest, AModelDestroyedInTheFrameThatDrewItKeepsItsPacketsUntilItsDmaIsDone) {
  // Checking mode (on in these tests) fails loudly if a started transfer's
  // data is rewritten before it is read.
  const Mesh ball = sphere(1.0f, 8, 8);
  Draw::Shader* s = shader(whiteTexture());
  Draw::Model* other = model(vertices(0x41, packVertices(ball, 0x41)), 2, ball.idx);
  camera(-5);
  auto drawFrame = [&](Draw::Model* m) {
    renderer->clear(7);
    renderer->drawModel(other, s, nullptr, nullptr, 0);
    if (m) renderer->drawModel(m, s, nullptr, nullptr, 0);
    return frame();
  };
  // Pools and chains settle to their working size first.
  for (int k = 0; k < 4; ++k) drawFrame(nullptr);
  Draw::Model* m = renderer->createModel(vertices(0x41, packVertices(ball, 0x41)), 2, (uint32_t)ball.idx.size() / 3);
  m->addRef();
  uint16_t* p = m->lockIndices();
  std::copy(ball.idx.begin(), ball.idx.end(), p);
  m->unlockIndices();
  renderer->clear(7);
  renderer->drawModel(other, s, nullptr, nullptr, 0);
  renderer->drawModel(m, s, nullptr, nullptr, 0);
  Draw::Ps2Model* d = static_cast<Draw::Ps2Model*>(static_cast<Draw::ModelImpl*>(m)->deviceModel());
  Draw::Ps2ModelData* data = d->packets();
  EXPECT_EQ(1u, data->frames());
  const uint32_t blocks = data->blockCount();
  const uint32_t before = device()->dmaManager()->bytesInUse();
  Utils::releaseObject(m);  // the model and its device model go now
  EXPECT_EQ(before, device()->dmaManager()->bytesInUse()) << "its packets stay for the frame";
  EXPECT_TRUE(data->deleteRequested());
  EXPECT_GT(covered(frame()), 0);
  EXPECT_EQ(before, device()->dmaManager()->bytesInUse()) << "still there while its frame's DMA may run";
  // The end of the next frame ends the first frame's use: the packets go.
  drawFrame(nullptr);
  EXPECT_LE(device()->dmaManager()->bytesInUse() + 64 * blocks, before);
}

// ---------------------------------------------------------------- dynamic models

uint32_t word(const Draw::Qword* packet, uint32_t byte) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const uint8_t*>(packet) + byte, 4);
  return w;
}

TEST_F(GeometryTest, DynamicVerticesFillPacketsOfWholePrimitives) {
  Draw::SimpleDynamicModel* raw = nullptr;
  ASSERT_EQ(0, device()->createDynamicModel(2, 0x481, &raw));
  std::unique_ptr<Draw::Ps2DynamicModel> m(static_cast<Draw::Ps2DynamicModel*>(raw));
  ASSERT_TRUE(m->isValid());
  // 93 triangle vertices (position, colour, one texture set).
  std::vector<float> v(93 * 6);
  for (int i = 0; i < 93; ++i) {
    const float f[6] = {(float)i, 2.0f * i, 3.0f * i, 0, 0.5f * i, 0.25f * i};
    std::memcpy(&v[6 * i], f, sizeof f);
    const uint32_t c = 0xFF000000u | (uint32_t)i;
    std::memcpy(&v[6 * i + 3], &c, 4);
  }
  EXPECT_EQ(93, m->addVertices(v.data(), 93));
  ASSERT_EQ(4u, m->packetCount());
  m->draw(nullptr, nullptr, nullptr, 0);
  const uint32_t primitives[4] = {10, 10, 10, 1}, counts[4] = {30, 30, 30, 3};
  for (uint32_t p = 0; p < 4; ++p) {
    EXPECT_EQ(primitives[p], word(m->packet(p), 12));
    EXPECT_EQ(counts[p], word(m->packet(p), 16));
  }
  // Vertex 31 is the second packet's vertex 1: position and u, normal (none)
  // and v, and the colour word.
  const Draw::Qword* second = m->packet(1);
  EXPECT_EQ(31.0f, asFloat(word(second, 728 + 16)));
  EXPECT_EQ(93.0f, asFloat(word(second, 728 + 16 + 8)));
  EXPECT_EQ(15.5f, asFloat(word(second, 728 + 16 + 12)));
  EXPECT_EQ(7.75f, asFloat(word(second, 100 + 16 + 12)));
  EXPECT_EQ(0xFF00001Fu, word(second, 600 + 4));
  // After the draw, vertices wait for the next reset.
  EXPECT_EQ(93, m->addVertices(v.data(), 3));
  EXPECT_EQ(4u, m->packetCount());
  m->reset();
  EXPECT_EQ(3, m->addVertices(v.data(), 3));
  EXPECT_EQ(1u, m->packetCount());
}

TEST_F(GeometryTest, ParticlePacketsHoldTwentySevenWithHalvedColoursAndTheTableRotation) {
  // The tables: sine and cosine of -2 pi + k x 2 pi / 256.
  for (uint32_t k : {0u, 100u, 255u, 256u, 511u}) {
    const double a = -6.283185307179586 + k * 6.283185307179586 / 256;
    EXPECT_NEAR(std::sin(a), Draw::Ps2DynamicModel::sineTable()[k], 1e-6);
    EXPECT_NEAR(std::cos(a), Draw::Ps2DynamicModel::cosineTable()[k], 1e-6);
  }
  // Index (trunc(a x 40.5845) AND 255) + 255.
  EXPECT_EQ(255u, Draw::Ps2DynamicModel::rotationIndex(0.0f));
  EXPECT_EQ((uint32_t)(40 + 255), Draw::Ps2DynamicModel::rotationIndex(1.0f));
  EXPECT_EQ((uint32_t)((-40 & 255) + 255), Draw::Ps2DynamicModel::rotationIndex(-1.0f)) << "truncated towards 0";
  EXPECT_EQ(255u, Draw::Ps2DynamicModel::rotationIndex(std::nanf(""))) << "no conversion of NaN";
  Draw::SimpleDynamicModel* raw = nullptr;
  ASSERT_EQ(0, device()->createDynamicModel(8, 0x909, &raw));
  std::unique_ptr<Draw::Ps2DynamicModel> m(static_cast<Draw::Ps2DynamicModel*>(raw));
  struct P {
    float p[3], radius, angle;
    uint32_t colour;
    float uv[4];
  };
  std::vector<P> ps;
  for (int i = 0; i < 30; ++i)
    ps.push_back(P{{(float)i, 1, 2}, 0.5f, 0.0f, 0x80FF4001u + (uint32_t)i, {0.1f, 0.2f, 0.3f, 0.4f}});
  EXPECT_EQ(30, m->addVertices(ps.data(), 30));
  ASSERT_EQ(2u, m->packetCount());
  EXPECT_EQ(78u, m->packetQwords());
  m->draw(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(27u | 27u << 16, word(m->packet(0), 12)) << "the count twice";
  EXPECT_EQ(3u | 3u << 16, word(m->packet(1), 12));
  // Particle 28 = the second packet's 1: position and radius, texture sets,
  // colour bytes halved, rotation pair of angle 0 (index 255).
  const Draw::Qword* q = m->packet(1);
  EXPECT_EQ(28.0f, asFloat(word(q, 32 + 32)));
  EXPECT_EQ(0.5f, asFloat(word(q, 32 + 32 + 12)));
  EXPECT_EQ(0.3f, asFloat(word(q, 48 + 32 + 8)));
  const uint32_t c = 0x80FF4001u + 28;
  EXPECT_EQ((c & 0xFEFEFEFEu) >> 1, word(q, 904 + 4));
  EXPECT_NEAR(std::sin(-6.283185307179586 / 256), asFloat(word(q, 1020 + 8)), 1e-6);
  EXPECT_NEAR(std::cos(-6.283185307179586 / 256), asFloat(word(q, 1020 + 12)), 1e-6);
}

TEST_F(GeometryTest, UnsupportedDynamicKindsAndFormatsWriteAndDrawNothing) {
  for (const auto& c : {std::make_pair(4u, 0x481u), std::make_pair(0u, 0x481u), std::make_pair(8u, 0x481u),
                        std::make_pair(6u, 0x481u)}) {
    Draw::SimpleDynamicModel* raw = nullptr;
    ASSERT_EQ(0, device()->createDynamicModel(c.first, c.second, &raw));
    std::unique_ptr<Draw::Ps2DynamicModel> m(static_cast<Draw::Ps2DynamicModel*>(raw));
    EXPECT_FALSE(m->isValid()) << c.first;
    const float v[24] = {};
    EXPECT_EQ(0, m->addVertices(v, 4));
    EXPECT_EQ(0u, m->packetCount());
  }
}

// A dynamic model draws its packets each time it is drawn in a frame; drawn
// again in a later frame without a reset, its packets (taken for the earlier
// frame, which the pool may have given to someone else) are not sent.
TEST_F(GeometryTest, DynamicModelsDrawOnlyTheirOwnFramesPackets) {
  Draw::Shader* s = shader(whiteTexture());
  Draw::DynamicModel* m = keep(renderer->createDynamicModelOfKind(2, 0x81));
  const float colour = asFloat(0xFFFFFFFFu);
  const float tri[12] = {-1, -1, 0, colour, 1, -1, 0, colour, 0, 1, 0, colour};
  camera(-5);
  tap.record = true;
  auto kicked = [&]() {
    const size_t n = tap.count(gs::XYZF2);
    tap.writes.clear();
    return n;
  };
  renderer->clear(7);
  m->clear();
  m->addVertices(tri, 3);
  renderer->drawPrimitives(m->asRenderable(), s, nullptr, nullptr, 0);
  renderer->drawPrimitives(m->asRenderable(), s, nullptr, nullptr, 0);
  frame();
  EXPECT_EQ(6u, kicked()) << "twice in its frame";
  renderer->clear(7);
  renderer->drawPrimitives(m->asRenderable(), s, nullptr, nullptr, 0);
  frame();
  EXPECT_EQ(0u, kicked()) << "a later frame without a reset";
  renderer->clear(7);
  m->clear();
  m->addVertices(tri, 3);
  renderer->drawPrimitives(m->asRenderable(), s, nullptr, nullptr, 0);
  frame();
  EXPECT_EQ(3u, kicked());
}

}  // namespace
