// The device's index arrays: 16-bit vertex indices for primitives of one
// kind, and the index part of a model batch (the indices VU1 reads, each
// times four, unpacked to the batch's index address).
#pragma once

#include "draw/device.h"
#include "drawps2/gspacket.h"
#include "utils/types.h"

namespace Draw {

class Ps2VUPipeline;

class Ps2PrimitiveArray : public SimplePrimitiveArray {
public:
  // VU1 address, relative to the input buffer, of a batch's indices.
  enum { INDEX_ADDRESS = 109 };

  Ps2PrimitiveArray(u32 kind, u32 count, Ps2VUPipeline* pipeline);
  ~Ps2PrimitiveArray() override;

  u32 primitiveCount() override { return m_count; }
  u32 primitiveKind() override { return m_kind; }
  u32 indexCapacity() override { return m_capacity; }
  u16* lockIndices() override { return m_indices; }
  void unlockIndices() override {}
  u32 maxPrimitivesPerBatch() override { return maxPerBatch(m_kind); }

  // Indices of one primitive, and the indices a kind adds once (strips).
  static u32 indicesPerPrimitive(u32 kind);
  static u32 extraIndices(u32 kind);
  static u32 maxPerBatch(u32 kind);
  // Quadwords of the index part of a batch of indexCount indices.
  static u32 indexPartSize(u32 indexCount) { return (2 * indexCount + 27) / 16; }
  // Writes the index part (lines, triangles and quads; nothing for other
  // kinds). Answers the quadwords written.
  u32 writeIndexPart(u32 indexCount, const u16* indices, Qword* destination) const;
  static u32 writeIndexPart(u32 kind, u32 indexCount, const u16* indices, Qword* destination);

private:
  Ps2PrimitiveArray(const Ps2PrimitiveArray&) = delete;
  Ps2PrimitiveArray& operator=(const Ps2PrimitiveArray&) = delete;

  // The pipeline it was made for: kept (the object keeps its size), not used.
  [[maybe_unused]] Ps2VUPipeline* m_pipeline;
  u32 m_kind;
  u32 m_count;
  u32 m_capacity;
  u16* m_indices;
};

}  // namespace Draw
