/*
 * Turns a vertex array and an index list into batches, each with its own vertex list and local
 * 16-bit indices. The constructor checks, measures, batches, packs and writes the set-up packet in
 * that order, each step using what earlier ones stored; a failure leaves flags of 0 and a model
 * that draws nothing. Unskinned models are packed once into a fixed DMA list. Skinned ones keep
 * source records that VU0 transforms into an upload chain on each skin() call, which also adjusts
 * the box shared by quantisation and set-up packet.
 */
#include "drawps2/model.h"

#include <cmath>
#include <cstring>
#include <new>

#include "draw/drawlog.h"
#include "draw/vformat.h"
#include "drawps2/device.h"
#include "drawps2/dma.h"
#include "drawps2/framechains.h"
#include "drawps2/lights.h"
#include "drawps2/material.h"
#include "drawps2/packets.h"
#include "drawps2/parray.h"
#include "drawps2/shader.h"
#include "drawps2/varray.h"
#include "drawps2/vucode.h"
#include "drawps2/vupipeline.h"
#include "hw/vu.h"
#include "hw/vu0regs.h"
#include "maths/fastmaths.h"
#include "sys/ps2/systhread.h"

namespace Draw {

namespace {

const char kSource[] = "model";

// Clusters of primitives facing about the same way.
constexpr float CLUSTER_DOT = 0.95f;
// Primitives between two yields of the batching loops.
constexpr u32 YIELD_EVERY = 256;
// The ratio of texture to position extent at which the mipmap offset is 0.
constexpr float LOD_RATIO = 1.3f;
constexpr s32 LOD_UNTEXTURED = -63;
// The VU0 registers of a skinning pass.
constexpr int SKIN_MATRIX_FIRST = 28;
constexpr int SKIN_MIN = 4, SKIN_MAX = 5;
constexpr int SKIN_DISPATCH = 12, SKIN_VERTEX0 = 13, SKIN_VERTEX1 = 14;
constexpr float SKIN_BOUND = 16777215.0f;
// How far in from its old position a side of a skinned model's box may move
// and still be followed (measured from the box centre).
constexpr float SKIN_HYSTERESIS = 0.9f;

float readFloat(const u8* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

void normalise(float v[3]) {
  const float l2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (!(l2 > 0.0f) || !std::isfinite(l2)) {
    v[0] = v[1] = v[2] = 0.0f;
    return;
  }
  const float r = 1.0f / std::sqrt(l2);
  for (int i = 0; i < 3; ++i) v[i] *= r;
}

float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

// ---------------------------------------------------------------- model data

Ps2ModelData::Ps2ModelData(Ps2DisplayDevice* device)
    : m_device(device), m_list(nullptr), m_deleteRequested(false), m_frames(0) {}

Ps2ModelData::~Ps2ModelData() {
  Ps2DmaManager* manager = m_device->dmaManager();
  if (m_list) Ps2DmaManager::deleteFixedChain(m_list);
  for (u32 address : m_blocks) manager->free(address);
}

Qword* Ps2ModelData::addBlock(u32 qwords) {
  const u32 address = m_device->dmaManager()->allocate(qwords * 16, DMA_UNCACHED_ACCELERATED);
  if (!address) return nullptr;
  if (m_blocks.append(address) < 0) {
    m_device->dmaManager()->free(address);
    return nullptr;
  }
  return dmaView<Qword>(address, qwords * 16);
}

bool Ps2ModelData::makeList(u32 tags) {
  m_list = m_device->dmaManager()->newFixedChain(DMA_UNCACHED_ACCELERATED, tags, DMA_CH_VIF1);
  return m_list && !m_list->isBroken();
}

void Ps2ModelData::addRef(const Qword* block, u32 qwords) { m_list->addRef(dmaAddress(block), qwords); }

void Ps2ModelData::closeList() { m_list->addReturn(); }

u32 Ps2ModelData::callAddress() const { return m_list && !m_list->isBroken() ? m_list->first() : 0; }

bool Ps2ModelData::endFrameUse() {
  if (m_frames) --m_frames;
  return m_frames == 0 && m_deleteRequested;
}

// Deletes at once when no frame uses the data, otherwise only marks it. The endFrameUse that ends
// the last use then answers true: with two uses open, the first call answers false and the second
// true.
void Ps2ModelData::release(Ps2ModelData* data) {
  if (!data) return;
  if (data->m_frames == 0)
    delete data;
  else
    data->m_deleteRequested = true;
}

// ---------------------------------------------------------------- model

Ps2Model::Ps2Model(SimpleVertexArray* vertexArray, const u16* indices, u32 kind, u32 primitiveCount,
                   Ps2DisplayDevice* device)
    : m_device(device),
      m_vertexCount(0),
      m_primitiveCount(0),
      m_kind(kind),
      m_format(vertexArray ? vertexArray->getFormat() : 0),
      m_flags(0),
      m_packets(nullptr),
      m_bounds{},
      m_texRange{0, 0, 0, 0},
      m_lodOffset(LOD_UNTEXTURED),
      m_setupPacket(nullptr),
      m_setupRef{} {
  std::memset(m_skin.quantisation, 0, sizeof m_skin.quantisation);
  if (!validate(vertexArray, indices, kind, primitiveCount)) return;
  // The flags must be set before the steps below: computeBounds reads texture coordinates only
  // under MODEL_TEXTURED, and batch chooses its method by normals and skinning.
  m_flags = MODEL_VALID;
  if (m_format & VF_NORMAL) m_flags |= MODEL_NORMALS;
  if (m_format & VF_WORD5) m_flags |= MODEL_SKINNED;
  if (m_format & VF_TEXCOORDS) m_flags |= MODEL_TEXTURED;
  m_flags |= MODEL_INDEXED;
  if (!computeBounds(vertexArray) || ((m_flags & MODEL_SKINNED) && !collectBones(vertexArray))) {
    invalidate();
    return;
  }
  if (!batch(vertexArray, indices, primitiveCount)) {
    invalidate();
    return;
  }
  // Vertices are counted per batch, so one shared by two batches counts twice. buildSkin sizes its
  // records by this total, so the sum has to come first.
  for (const Batch& b : m_batches) {
    m_vertexCount += b.vertices.count();
    m_primitiveCount += b.primitives;
  }
  computeLodOffset();
  const bool built = (m_flags & MODEL_SKINNED) ? buildSkin(vertexArray) : buildPackets(vertexArray);
  if (!built) {
    invalidate();
    return;
  }
  // A skinned model needs the widened box here because writeQuantisation scales to that same box.
  writeSetupPacket((m_flags & MODEL_SKINNED) ? skinBox() : m_bounds);
  if (!m_setupPacket) invalidate();
}

Ps2Model::~Ps2Model() {
  Ps2PacketPools* pools = m_device->packetPools();
  if (m_setupPacket) pools->releaseModelSetupPacket(m_setupPacket);
  Ps2ModelData::release(m_packets);
  if (m_skin.uploadSet) m_device->dmaManager()->releaseUploadSet(m_skin.uploadSet);
  if (m_skin.sourceAddress) m_device->dmaManager()->free(m_skin.sourceAddress);
  Ps2ModelData::release(m_skin.indexParts);
}

// Each pointer is nulled after its release so that the destructor does not release it again. A
// set-up packet is left for the destructor.
void Ps2Model::invalidate() {
  m_flags = 0;
  m_vertexCount = m_primitiveCount = 0;
  m_batches.clear();
  Ps2ModelData::release(m_packets);
  m_packets = nullptr;
  if (m_skin.uploadSet) m_device->dmaManager()->releaseUploadSet(m_skin.uploadSet);
  m_skin.uploadSet = nullptr;
  if (m_skin.sourceAddress) m_device->dmaManager()->free(m_skin.sourceAddress);
  m_skin.sourceAddress = 0;
  m_skin.source = nullptr;
  Ps2ModelData::release(m_skin.indexParts);
  m_skin.indexParts = nullptr;
}

u32 Ps2Model::vertexFormat() const {
  // Skinned vertices reach VU1 without their colours.
  return (m_flags & MODEL_SKINNED) ? m_format & ~(u32)(VF_COLOUR | VF_COLOUR2) : m_format;
}

// The indices are checked here because the later loops use them unchecked to address vertex data.
// Passing also proves that there is at least one vertex.
bool Ps2Model::validate(SimpleVertexArray* vertexArray, const u16* indices, u32 kind, u32 count) {
  if (!vertexArray || !indices || !count || kind < 1 || kind > 3) return false;
  const u32 vertices = vertexArray->getVertexCount();
  const u32 n = count * Ps2PrimitiveArray::indicesPerPrimitive(kind);
  for (u32 i = 0; i < n; ++i) {
    if (indices[i] >= vertices) {
      ZY_DRAW_ERROR(kSource, "Model : vertex index %d out of range (%d vertices)", (int)indices[i], (int)vertices);
      return false;
    }
  }
  if (!(vertexArray->getFormat() & VF_POSITION)) {
    ZY_DRAW_ERROR(kSource, "Model : vertices without positions");
    return false;
  }
  return true;
}

// Measures all vertices, whether indexed or not. A non-finite position fails the model, while a
// non-finite texture coordinate is merely skipped.
bool Ps2Model::computeBounds(SimpleVertexArray* vertexArray) {
  const VertexFormat layout(m_format);
  const u8* data = static_cast<const u8*>(vertexArray->lock(0, 0));
  const u32 count = vertexArray->getVertexCount();
  bool ok = data != nullptr;
  float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (u32 i = 0; ok && i < count; ++i) {
    const u8* p = data + (size_t)i * layout.stride + layout.position;
    for (u32 c = 0; c < 3; ++c) {
      const float v = readFloat(p + 4 * c);
      if (!std::isfinite(v)) {
        ZY_DRAW_ERROR(kSource, "Model : vertex %d has a position that is not a finite number", (int)i);
        ok = false;
        break;
      }
      if (i == 0 || v < lo[c]) lo[c] = v;
      if (i == 0 || v > hi[c]) hi[c] = v;
    }
  }
  m_bounds.min = Vec3f{lo[0], lo[1], lo[2]};
  m_bounds.max = Vec3f{hi[0], hi[1], hi[2]};
  if (ok && (m_flags & MODEL_TEXTURED)) {
    for (u32 i = 0; i < count; ++i) {
      const u8* t = data + (size_t)i * layout.stride + layout.texCoords[0];
      for (u32 c = 0; c < 2; ++c) {
        const float v = readFloat(t + 4 * c);
        if (!std::isfinite(v)) continue;
        if (i == 0 || v < m_texRange[c]) m_texRange[c] = v;
        if (i == 0 || v > m_texRange[2 + c]) m_texRange[2 + c] = v;
      }
    }
  }
  vertexArray->unlock();
  return ok;
}

// ---------------------------------------------------------------- batching

bool Ps2Model::batchGreedy(const u16* indices, const u32* order, u32 count, u32 perPrimitive, u32 maxPrimitives,
                           Utils::Vector<Batch>& out) {
  // Takes primitives in the given order and starts a new batch when the next one would break the
  // vertex limit or the primitive limit is reached. Primitives (10, 11, 12) and (12, 11, 13) give
  // vertices 10, 11, 12, 13 and indices 0, 1, 2, 2, 1, 3.
  Batch current;
  current.primitives = 0;
  // Copies the open batch to out and empties it. An empty batch is not stored, so the final call
  // adds nothing when the last primitive filled its batch. A half-copied batch is taken off again.
  const auto close = [&]() {
    if (current.primitives) {
      const u32 at = out.count();
      if (!out.resize(at + 1)) return false;
      Batch& b = out[at];
      if (!b.vertices.copyFrom(current.vertices) || !b.indices.copyFrom(current.indices)) {
        out.removeAt(at);
        return false;
      }
      b.primitives = current.primitives;
    }
    current.vertices.clear();
    current.indices.clear();
    current.primitives = 0;
    return true;
  };
  for (u32 k = 0; k < count; ++k) {
    const u16* prim = indices + (size_t)order[k] * perPrimitive;
    // Counts the vertices new to the batch, a repeat within the primitive counting once: (7, 7, 9)
    // with 9 already present adds 1. Testing before anything is appended keeps a primitive from
    // being split between batches.
    u32 fresh = 0;
    for (u32 j = 0; j < perPrimitive; ++j) {
      bool seen = current.vertices.find(prim[j]);
      for (u32 e = 0; e < j && !seen; ++e) seen = prim[e] == prim[j];
      if (!seen) ++fresh;
    }
    if (current.vertices.count() + fresh > MAX_BATCH_VERTICES && !close()) return false;
    for (u32 j = 0; j < perPrimitive; ++j) {
      u32 local = 0;
      if (!current.vertices.find(prim[j], &local)) {
        local = current.vertices.count();
        if (current.vertices.append(prim[j]) < 0) return false;
      }
      if (current.indices.append((u16)local) < 0) return false;
    }
    if (++current.primitives == maxPrimitives && !close()) return false;
    if (k % YIELD_EVERY == YIELD_EVERY - 1) sysYield();
  }
  return close();
}

bool Ps2Model::batch(SimpleVertexArray* vertexArray, const u16* indices, u32 count) {
  const u32 perPrimitive = Ps2PrimitiveArray::indicesPerPrimitive(m_kind);
  const u32 maxPrimitives = Ps2PrimitiveArray::maxPerBatch(m_kind);
  const bool clustered = (m_kind == 2 || m_kind == 3) && (m_flags & MODEL_NORMALS) && !(m_flags & MODEL_SKINNED) &&
                         count > 2 * maxPrimitives;
  if (clustered) return batchClustered(vertexArray, indices, count, perPrimitive, maxPrimitives);
  Utils::Vector<u32> order;
  if (!order.resize(count)) return false;
  for (u32 i = 0; i < count; ++i) order[i] = i;
  return batchGreedy(indices, order.data(), count, perPrimitive, maxPrimitives, m_batches);
}

bool Ps2Model::batchClustered(SimpleVertexArray* vertexArray, const u16* indices, u32 count, u32 perPrimitive,
                              u32 maxPrimitives) {
  // Groups primitives by facing, merges groups too small to fill a batch, then batches each group
  // by itself. A cluster keeps the normal of its first primitive; it is not averaged as others
  // join.
  struct Cluster {
    float normal[3];
    Utils::Vector<u32> primitives;
  };
  const VertexFormat layout(m_format);
  const u8* data = static_cast<const u8*>(vertexArray->lock(0, 0));
  Utils::Vector<Cluster> clusters;
  for (u32 p = 0; p < count; ++p) {
    float n[3] = {0, 0, 0};
    for (u32 j = 0; j < perPrimitive; ++j) {
      const u8* v = data + (size_t)indices[p * perPrimitive + j] * layout.stride + layout.normal;
      for (u32 c = 0; c < 3; ++c) n[c] += readFloat(v + 4 * c);
    }
    // A sum of zero stays zero, matches no cluster here and merges with none later, so such a
    // primitive ends up in a batch of its own.
    normalise(n);
    // Takes the first cluster within about 18 degrees (cosine 0.95), not the nearest.
    u32 c = 0;
    while (c < clusters.count() && !(dot3(clusters[c].normal, n) >= CLUSTER_DOT)) ++c;
    if (c == clusters.count()) {
      if (!clusters.resize(c + 1)) {
        vertexArray->unlock();
        return false;
      }
      std::memcpy(clusters[c].normal, n, sizeof n);
    }
    if (clusters[c].primitives.append(p) < 0) {
      vertexArray->unlock();
      return false;
    }
    if (p % YIELD_EVERY == YIELD_EVERY - 1) sysYield();
  }
  vertexArray->unlock();
  // Small clusters join the one facing most nearly their way.
  for (u32 i = 0; i < clusters.count();) {
    if (clusters[i].primitives.count() >= maxPrimitives) {
      ++i;
      continue;
    }
    s32 best = -1;
    float bestDot = 0.0f;
    for (u32 j = 0; j < clusters.count(); ++j) {
      if (j == i) continue;
      const float d = dot3(clusters[i].normal, clusters[j].normal);
      if (d > bestDot) {
        bestDot = d;
        best = (s32)j;
      }
    }
    if (best < 0) {
      ++i;
      continue;
    }
    // The lower index survives with its own normal. i does not advance, as it now names either the
    // grown cluster, which is tested again, or the one that moved into the gap. Each pass advances
    // i or removes a cluster, so the loop ends.
    const u32 keep = (u32)best < i ? (u32)best : i;
    const u32 drop = (u32)best < i ? i : (u32)best;
    const Cluster& gone = clusters[drop];
    if (!clusters[keep].primitives.appendRange(gone.primitives.data(), gone.primitives.count())) return false;
    clusters.removeAt(drop);
  }
  for (const Cluster& c : clusters) {
    if (!batchGreedy(indices, c.primitives.data(), c.primitives.count(), perPrimitive, maxPrimitives, m_batches))
      return false;
    sysYield();
  }
  return true;
}

// ---------------------------------------------------------------- set-up

void Ps2Model::computeLodOffset() {
  if (!(m_flags & MODEL_TEXTURED)) {
    m_lodOffset = LOD_UNTEXTURED;
    return;
  }
  const float dx = m_bounds.max.x - m_bounds.min.x, dy = m_bounds.max.y - m_bounds.min.y,
              dz = m_bounds.max.z - m_bounds.min.z;
  const float du = m_texRange[2] - m_texRange[0], dv = m_texRange[3] - m_texRange[1];
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  const float t = std::sqrt(du * du + dv * dv);
  // A model without extent (or with none that is finite) has no ratio.
  if (!(d > 0.0f) || !std::isfinite(d) || !std::isfinite(t)) {
    m_lodOffset = 0;
    return;
  }
  const float r = t / d;
  if (r == LOD_RATIO) {
    m_lodOffset = 0;
    return;
  }
  // Each unit away from 1.3 counts 0.02, capped at 1 and scaled to 2047. A ratio of 6.3 gives 5 *
  // 0.02 = 0.1 and so 204; a ratio of 0 gives -53. The negated test also caps an infinite ratio.
  float step = std::fabs(r - LOD_RATIO) * 0.02f;
  if (!(step < 1.0f)) step = 1.0f;
  const s32 magnitude = (s32)(step * 2047.0f);
  m_lodOffset = r > LOD_RATIO ? magnitude : -magnitude;
}

void Ps2Model::writeSetupPacket(const Box3f& box) {
  alignas(16) float boxMatrix[16] = {box.max.x - box.min.x, 0, 0, 0, 0, box.max.y - box.min.y, 0, 0,
                                     0, 0, box.max.z - box.min.z, 0, box.min.x, box.min.y, box.min.z, 1};
  // Between 256 and 512 a float's lowest bit is worth 1 / 32768, so 384 + k / 32768 holds a 16-bit
  // k exactly. Subtracting 384 leaves the fraction of the box: for a box from 0 to 10, k = 16384
  // arrives as 384.5 and becomes 5.
  alignas(16) float shift[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -384.0f, -384.0f, -384.0f, 1};
  alignas(16) float m[16];
  // The unpacked values 384 + k / 32768 back to the box: shift, then scale.
  Ps2DisplayDevice::multiplyMatrices(shift, boxMatrix, m);
  Ps2PacketPools* pools = m_device->packetPools();
  if (m_setupPacket) pools->releaseModelSetupPacket(m_setupPacket);
  m_setupPacket = pools->takeModelSetupPacket();
  if (!m_setupPacket) return;
  // p[0] is not written here, though the reference below counts it among its five quadwords.
  Qword* p = m_setupPacket;
  setWords(p[1], floatBits(m[0]), floatBits(m[5]), floatBits(m[10]), floatBits(1.0f));
  setWords(p[2], floatBits(m[12]), floatBits(m[13]), floatBits(m[14]), floatBits(1.0f));
  // Normals unpack as 384 + (n + 1) / 2.
  setWords(p[3], floatBits(2.0f), floatBits(-769.0f), floatBits(127.0f), floatBits(0.0f));
  setWords(p[4], 0, (u32)m_lodOffset, 0, 0);
  writeRefTag(m_setupRef, dmaAddress(p), 5);
}

bool Ps2Model::buildPackets(SimpleVertexArray* vertexArray) {
  m_packets = new (std::nothrow) Ps2ModelData(m_device);
  if (!m_packets || !m_packets->makeList(m_batches.count() + 2)) return false;
  Ps2VertexArray packer(m_format, 0, m_device->vuPipeline());
  // A whole number at or below the lowest coordinate: 3.25 gives 3 and -0.5 gives -1.
  const float texBase[2] = {std::floor(m_texRange[0]), std::floor(m_texRange[1])};
  const u32 perPrimitive = Ps2PrimitiveArray::indicesPerPrimitive(m_kind);
  for (const Batch& b : m_batches) {
    // The index part and the packed vertices share one block, so a single ref covers the batch.
    const u32 indexQwords = Ps2PrimitiveArray::indexPartSize(b.indices.count());
    const u32 qwords = indexQwords + packer.getPackedQwords(b.vertices.count());
    Qword* p = m_packets->addBlock(qwords);
    if (!p) return false;
    m_packets->addRef(p, qwords);
    Ps2PrimitiveArray::writeIndexPart(m_kind, b.indices.count(), b.indices.data(), p);
    packer.packBatch(m_bounds, texBase, vertexArray, b.vertices.data(), b.vertices.count(), b.primitives,
                     p + indexQwords, Ps2PrimitiveArray::INDEX_ADDRESS, perPrimitive);
    sysYield();
  }
  m_packets->closeList();
  return true;
}

// ---------------------------------------------------------------- skinned models

bool Ps2Model::collectBones(SimpleVertexArray* vertexArray) {
  // Marks each bone byte that occurs, without looking at weights, then lists them in ascending
  // order. A bone's place in the list is its matrix slot in VU0: bytes 7 and 3 give the list 3, 7
  // and put bone 7 in slot 1.
  const VertexFormat layout(m_format);
  const u8* data = static_cast<const u8*>(vertexArray->lock(0, 0));
  bool used[256] = {};
  for (u32 i = 0; i < vertexArray->getVertexCount(); ++i) {
    const u8* b = data + (size_t)i * layout.stride + layout.word5;
    for (u32 k = 0; k < 4; ++k) used[b[k]] = true;
  }
  vertexArray->unlock();
  for (u32 b = 0; b < 256; ++b)
    if (used[b] && m_skin.bones.append((u8)b) < 0) return false;
  if (m_skin.bones.count() > MAX_BONES) {
    ZY_DRAW_ERROR(kSource, "Model : %d bones, but VU0 holds %d", (int)m_skin.bones.count(), (int)MAX_BONES);
    return false;
  }
  return true;
}

bool Ps2Model::buildSkin(SimpleVertexArray* vertexArray) {
  Ps2DmaManager* manager = m_device->dmaManager();
  Ps2PacketPools* pools = m_device->packetPools();
  u8 boneMap[256] = {};
  for (u32 s = 0; s < m_skin.bones.count(); ++s) boneMap[m_skin.bones[s]] = (u8)s;
  const u32 batches = m_batches.count();
  u32 indexQwords = 0;
  for (const Batch& b : m_batches) indexQwords += Ps2PrimitiveArray::indexPartSize(b.indices.count());
  // All batches share one source buffer and one index block, filled back to back in batch order,
  // so the running pointers below must advance by exactly the space each batch takes.
  m_skin.sourceAddress = manager->allocate(m_vertexCount * Ps2VertexArray::SKIN_RECORD_BYTES, DMA_CACHED);
  m_skin.indexParts = new (std::nothrow) Ps2ModelData(m_device);
  Qword* parts = m_skin.indexParts ? m_skin.indexParts->addBlock(indexQwords) : nullptr;
  if (!m_skin.sourceAddress || !parts) return false;
  m_skin.source = dmaView<u8>(m_skin.sourceAddress, m_vertexCount * Ps2VertexArray::SKIN_RECORD_BYTES);
  Utils::Vector<u32> sizes, counts, headers;
  Ps2VertexArray packer(m_format, 0, m_device->vuPipeline());
  u8* source = m_skin.source;
  Qword* part = parts;
  for (const Batch& b : m_batches) {
    const u32 q = Ps2PrimitiveArray::writeIndexPart(m_kind, b.indices.count(), b.indices.data(), part);
    const Qword* header = pools->particleStartPacket(b.primitives, b.vertices.count());
    if (!header) return false;
    if (sizes.append(q) < 0 || counts.append(b.vertices.count()) < 0 || headers.append(dmaAddress(header)) < 0)
      return false;
    const u32 bones = packer.packSkinSource(vertexArray, b.vertices.data(), b.vertices.count(), boneMap, source);
    // The largest count over all batches decides in skin() whether the two-bone or the four-bone
    // stages run.
    if (bones > m_skin.maxBones) m_skin.maxBones = (u16)bones;
    source += (size_t)b.vertices.count() * Ps2VertexArray::SKIN_RECORD_BYTES;
    part += q;
    sysYield();
  }
  const Ps2UploadLayout layout{m_vertexCount, batches, dmaAddress(parts), sizes.data(), counts.data(), headers.data()};
  m_skin.uploadSet = manager->newUploadSet(layout);
  if (!m_skin.uploadSet) return false;
  writeQuantisation();
  return true;
}

// Doubles the box about its centre, so 0 to 10 becomes -5 to 15. That leaves half the original
// size free on each side for vertices that move.
Box3f Ps2Model::skinBox() const {
  const float lo[3] = {m_bounds.min.x, m_bounds.min.y, m_bounds.min.z};
  const float hi[3] = {m_bounds.max.x, m_bounds.max.y, m_bounds.max.z};
  float a[3], b[3];
  for (u32 c = 0; c < 3; ++c) {
    const float centre = (lo[c] + hi[c]) * 0.5f, extent = hi[c] - lo[c];
    a[c] = centre - extent;
    b[c] = centre + extent;
  }
  return Box3f{Vec3f{a[0], a[1], a[2]}, Vec3f{b[0], b[1], b[2]}};
}

// Sets the mapping that the set-up packet undoes: k = (x - lo) * 32768 / size. Bounds of 0 to 10
// give a box from -5 to 15, so position 0 becomes 5 * 1638.4 = 8192. An axis without size gets
// scale 0 instead of a division by zero.
void Ps2Model::writeQuantisation() {
  const Box3f box = skinBox();
  const float lo[3] = {box.min.x, box.min.y, box.min.z};
  const float size[3] = {box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z};
  float scale[3];
  for (u32 c = 0; c < 3; ++c) scale[c] = size[c] > 0.0f && std::isfinite(size[c]) ? 32768.0f / size[c] : 0.0f;
  Qword* q = m_skin.quantisation;
  setWords(q[0], floatBits(scale[0]), floatBits(scale[1]), floatBits(scale[2]), floatBits(1.0f));
  // For normals k = (n + 1) * 16384. A component of 0.5 gives 24576, unpacks as 384.75, and the
  // set-up packet's 2 * 384.75 - 769 restores 0.5.
  setWords(q[1], floatBits(16384.0f), floatBits(16384.0f), floatBits(16384.0f), floatBits(1.0f));
  setWords(q[2], floatBits(lo[0]), floatBits(lo[1]), floatBits(lo[2]), 0);
  setWords(q[3], floatBits(-1.0f), floatBits(-1.0f), floatBits(-1.0f), 0);
}

// Adopts the extent measured while skinning and answers whether a side moved. Outward moves are
// taken in full, inward ones only within a tenth of the half-size. With sides at 0 and 10, a new
// minimum of -2 or 0.3 is adopted, while 2 leaves the side at 0, which spares a rewrite of the
// quantisation.
bool Ps2Model::growBounds(const float lo[3], const float hi[3]) {
  float a[3] = {m_bounds.min.x, m_bounds.min.y, m_bounds.min.z};
  float b[3] = {m_bounds.max.x, m_bounds.max.y, m_bounds.max.z};
  bool changed = false;
  for (u32 c = 0; c < 3; ++c) {
    // Fails for NaN, and when no vertex was measured, since the starting minimum lies above the
    // starting maximum.
    if (!(lo[c] <= hi[c])) continue;
    const float centre = (a[c] + b[c]) * 0.5f;
    if (lo[c] - centre < SKIN_HYSTERESIS * (a[c] - centre) && lo[c] != a[c]) {
      a[c] = lo[c];
      changed = true;
    }
    if (hi[c] - centre > SKIN_HYSTERESIS * (b[c] - centre) && hi[c] != b[c]) {
      b[c] = hi[c];
      changed = true;
    }
  }
  m_bounds.min = Vec3f{a[0], a[1], a[2]};
  m_bounds.max = Vec3f{b[0], b[1], b[2]};
  return changed;
}

// Relies on the registers and matrices that skin() loads first. A model may be done in several
// calls, because the minimum and maximum stay in VU0 registers until skin() reads them.
void Ps2Model::skinVertices(const u8* source, Qword* out, u32 count) const {
  static_assert(Ps2VertexArray::SKIN_RECORD_BYTES == 48, "skinning records");
  const u32 dispatch = (u32)m_device->vuPipeline()->vu0()->findStage("transformskin");
  ps2SkinRecords(dispatch, source, reinterpret_cast<u8*>(out), count);
}

// Rotates three scratchpad buffers: while one piece is skinned, the next is being loaded and the
// previous one may still be on its way to outAddress. If a buffer is refused, those obtained are
// given back and the whole model is skinned straight from its source memory.
void Ps2Model::skinThroughScratchpad(u32 outAddress) {
  Ps2DmaManager* manager = m_device->dmaManager();
  const u32 n = m_vertexCount, per = SKIN_PASS_VERTICES;
  u32 spr[3] = {0, 0, 0};
  for (u32& s : spr) s = manager->allocate(4096, DMA_SCRATCHPAD);
  if (!spr[0] || !spr[1] || !spr[2]) {
    for (u32 s : spr)
      if (s) manager->free(s);
    skinVertices(m_skin.source, dmaView<Qword>(outAddress, n * 16), n);
    return;
  }
  const u32 batches = (n + per - 1) / per;
  const auto size = [&](u32 k) { return n - k * per < per ? n - k * per : per; };
  const u32 record = Ps2VertexArray::SKIN_RECORD_BYTES;
  // The first load starts ahead of the loop because each pass begins by waiting for its own input.
  // Three quadwords come in for each vertex and one goes out.
  dmaScratchpadTransfer(DMA_CH_TO_SPR, spr[0], m_skin.sourceAddress, size(0) * 3);
  for (u32 k = 0; k < batches; ++k) {
    dmaWaitChannelPolling(DMA_CH_TO_SPR);
    // The next input goes in while this batch is skinned in place.
    if (k + 1 < batches)
      dmaScratchpadTransfer(DMA_CH_TO_SPR, spr[(k + 1) % 3], m_skin.sourceAddress + (k + 1) * per * record,
                            size(k + 1) * 3);
    u8* buffer = dmaView<u8>(spr[k % 3], 4096);
    // Skinning in place works because each vertex reads 48 bytes and writes 16, so the output
    // trails the input.
    skinVertices(buffer, reinterpret_cast<Qword*>(buffer), size(k));
    dmaScratchpadTransfer(DMA_CH_FROM_SPR, spr[k % 3], outAddress + k * per * 16, size(k));
  }
  // The last output must have left the scratchpad before its buffer is freed.
  dmaWaitChannelPolling(DMA_CH_FROM_SPR);
  for (u32 s : spr) manager->free(s);
}

void Ps2Model::skin(DmaChain& chain) {
  if (!(m_flags & MODEL_SKINNED) || !(m_flags & MODEL_VALID) || !m_skin.uploadSet) return;
  Hw::Vu0Registers& regs = Hw::vu0Registers();
  const Ps2VUPipeline* pipeline = m_device->vuPipeline();
  // VF28 to VF31 are borrowed for the quantisation and put back below, even when no upload chain
  // was available.
  alignas(16) float saved[4][4];
  for (int i = 0; i < 4; ++i) {
    std::memcpy(saved[i], regs.vf(SKIN_MATRIX_FIRST + i), 16);
    std::memcpy(regs.vfMutable(SKIN_MATRIX_FIRST + i), &m_skin.quantisation[i], 16);
  }
  // The minimum starts high and the maximum low, so the first vertex can replace both.
  regs.setVf(SKIN_MIN, SKIN_BOUND, SKIN_BOUND, SKIN_BOUND, 0.0f);
  regs.setVf(SKIN_MAX, -SKIN_BOUND, -SKIN_BOUND, -SKIN_BOUND, 0.0f);
  const bool two = m_skin.maxBones == 2;
  regs.setVi(SKIN_DISPATCH, (u16)pipeline->stageAddress(two ? Ps2VUPipeline::STAGE_SKIN2_INITIALISE
                                                            : Ps2VUPipeline::STAGE_SKIN4_INITIALISE));
  regs.setVi(SKIN_VERTEX0, (u16)pipeline->stageAddress(two ? Ps2VUPipeline::STAGE_SKIN2_VERTEX0
                                                           : Ps2VUPipeline::STAGE_SKIN4_VERTEX0));
  regs.setVi(SKIN_VERTEX1, (u16)pipeline->stageAddress(two ? Ps2VUPipeline::STAGE_SKIN2_VERTEX1
                                                           : Ps2VUPipeline::STAGE_SKIN4_VERTEX1));
  // The bones' matrices, four quadwords each, in bone-list order.
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  hw::Vu& vu0 = hw::vu0();
  vu0.check(0, m_skin.bones.count() * 4, "skinning bones");
  for (u32 s = 0; s < m_skin.bones.count(); ++s) {
    // The bone byte picks a device state whose value is a matrix handle. Where that yields no
    // matrix the slot is zeroed, so whatever VU0 held there before is not used.
    const float* m = maths->matrixHandleAddress(m_device->stateValue(m_skin.bones[s]));
    if (m)
      std::memcpy(vu0.word(4 * s), m, 64);
    else
      std::memset(vu0.word(4 * s), 0, 64);
  }
  Ps2UploadChain* upload = m_skin.uploadSet->acquire();
  if (upload) {
    m_skin.lastOutput = upload->workAddress();
    if (m_vertexCount <= SKIN_PASS_VERTICES)
      skinVertices(m_skin.source, dmaView<Qword>(upload->workAddress(), m_vertexCount * 16), m_vertexCount);
    else
      skinThroughScratchpad(upload->workAddress());
  }
  float lo[3], hi[3];
  std::memcpy(lo, regs.vf(SKIN_MIN), 12);
  std::memcpy(hi, regs.vf(SKIN_MAX), 12);
  for (int i = 0; i < 4; ++i) std::memcpy(regs.vfMutable(SKIN_MATRIX_FIRST + i), saved[i], 16);
  if (!upload) return;
  // Both are rewritten together: if only one followed the new box, positions would unpack at the
  // wrong size and place.
  if (growBounds(lo, hi)) {
    writeQuantisation();
    writeSetupPacket(skinBox());
  }
  Ps2FrameChains* chains = m_device->frameChains();
  (void)chains->drawList().data.append(m_skin.indexParts);  // room reserved by beginDraw
  // The upload set was built on the address of these index parts, so they are marked as in use; a
  // release() during the frame then only requests deletion.
  m_skin.indexParts->beginFrameUse();
  chain.addCall(*upload->chain());
}

// The casts are unchecked, so shader, material and lights must be this device's own types. An
// invalid model is skipped and still answers 0.
ZyResult Ps2Model::draw(SimpleShader* shader, SimpleMaterial* material, SimpleLightList* lights, uintptr_t) {
  if (!(m_flags & MODEL_VALID)) return 0;
  m_device->frameChains()->submitModel(*this, static_cast<Ps2Shader*>(shader), static_cast<Ps2Material*>(material),
                                       static_cast<Ps2LightList*>(lights));
  return 0;
}

}  // namespace Draw
