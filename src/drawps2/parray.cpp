/*
 * Holds zero-filled 16-bit indices for one primitive kind and turns a run of them into the VIF
 * codes and data that unpack them into VU1 memory. The kind table drives both halves: the
 * constructor sizes the buffer with it, and the static writeIndexPart derives the UNPACK count
 * from it.
 */
#include "drawps2/parray.h"

#include <cstring>
#include <new>

namespace Draw {

namespace {

struct KindRow {
  u32 perPrimitive;
  u32 extra;
};
// Kinds 0-7: indices per primitive and extra indices.
const KindRow kKinds[8] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {1, 1}, {1, 2}, {1, 2}, {2, 2}};

// The UNPACK command of a batch's indices: V2-16, V3-16, V4-16.
u32 unpackCommand(u32 kind) {
  switch (kind) {
    case 1: return 0x05;
    case 2: return 0x09;
    case 3: return 0x0D;
    default: return 0;
  }
}

}  // namespace

u32 Ps2PrimitiveArray::indicesPerPrimitive(u32 kind) { return kind < 8 ? kKinds[kind].perPrimitive : 1; }
u32 Ps2PrimitiveArray::extraIndices(u32 kind) { return kind < 8 ? kKinds[kind].extra : 0; }

u32 Ps2PrimitiveArray::maxPerBatch(u32 kind) {
  // Limits a batch to 54 indices and 18 primitives, a strip's extra indices not counted: kind 3
  // gives 54 / 4 = 13, while kind 1 is capped from 27 to 18.
  const u32 n = 54 / indicesPerPrimitive(kind);
  return n < 18 ? n : 18;
}

Ps2PrimitiveArray::Ps2PrimitiveArray(u32 kind, u32 count, Ps2VUPipeline* pipeline)
    : m_pipeline(pipeline), m_kind(kind), m_count(count), m_capacity(0), m_indices(nullptr) {
  // Computed in 64 bits so that a large count cannot wrap into a small buffer; a total beyond 32
  // bits becomes capacity 0.
  const u64 wanted = (u64)count * indicesPerPrimitive(kind) + extraIndices(kind);
  m_capacity = wanted > 0xFFFFFFFFull ? 0 : (u32)wanted;
  if (kind == 5) m_capacity = (m_capacity + 3) & ~3u;
  if (m_capacity) {
    m_indices = new (std::nothrow) u16[m_capacity];
    if (m_indices)
      std::memset(m_indices, 0, (size_t)m_capacity * 2);
    else
      m_capacity = 0;
  }
}

Ps2PrimitiveArray::~Ps2PrimitiveArray() { delete[] m_indices; }

u32 Ps2PrimitiveArray::writeIndexPart(u32 indexCount, const u16* indices, Qword* destination) const {
  return writeIndexPart(m_kind, indexCount, indices, destination);
}

u32 Ps2PrimitiveArray::writeIndexPart(u32 kind, u32 indexCount, const u16* indices, Qword* destination) {
  const u32 command = unpackCommand(kind);
  if (!command || !destination) return 0;
  const u32 qwords = indexPartSize(indexCount);
  // Also clears the padding after the last index, where zero words read as VIF NOPs.
  std::memset(destination, 0, (size_t)qwords * 16);
  const u32 primitives = (indexCount - extraIndices(kind)) / indicesPerPrimitive(kind);
  u32* w = destination[0].w;
  w[0] = vifCode(VIF_STMOD, 0, 0);
  w[1] = vifStcycl(1, 1);
  // NUM counts vectors, one per primitive: six indices of kind 2 unpack as two V3-16 vectors.
  w[2] = 0x60000000u | command << 24 | (primitives & 0xFF) << 16 | UNPACK_TOPS | UNPACK_UNSIGNED | INDEX_ADDRESS;
  u8* bytes = reinterpret_cast<u8*>(destination) + 12;
  for (u32 i = 0; i < indexCount; ++i) {
    const u16 v = (u16)(indices[i] * 4);
    std::memcpy(bytes + 2 * i, &v, 2);
  }
  return qwords;
}

}  // namespace Draw
