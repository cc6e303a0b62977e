// The device's vertex arrays: vertices in main memory, laid out by the
// vertex format. The same class packs vertices for the models: a batch of at
// most 26 vertices becomes the VIF1 data that unpacks them into VU1 memory
// (four quadwords a vertex, positions and normals quantised to 16 bits,
// colours and texture coordinates to 8 and 16), and skinned vertices become
// the 48-byte records the VU0 skinning pass reads.
#pragma once

#include "draw/device.h"
#include "draw/vformat.h"
#include "drawps2/gspacket.h"
#include "maths/bounds.h"
#include "utils/types.h"

namespace Draw {

class Ps2VUPipeline;

class Ps2VertexArray : public SimpleVertexArray {
public:
  enum {
    BATCH_VERTICES = 26,
    HEADER_QWORDS = 5,
    SKIN_RECORD_BYTES = 48,
    // VU addresses of a vertex's quadwords, relative to the input buffer.
    VU_COLOUR = 5,
    VU_NORMAL = 6,
    VU_POSITION = 7,
  };
  // Header quadword 0 w: the batch carries vertex colours.
  enum { HEADER_HAS_COLOURS = 1 };

  Ps2VertexArray(u32 format, u32 count, Ps2VUPipeline* owner);
  ~Ps2VertexArray() override;

  u32 getVertexCount() override { return m_count; }
  u32 getFormat() override { return m_format; }
  u32 getStride() override { return m_layout.stride; }
  void* lock(u32, u32) override { return m_data; }
  void unlock() override {}
  void reserved() override {}
  u32 getBatchLimit() override { return batchLimit(2); }

  // The packer's vertex limit of a primitive kind: 26 for lines, triangles
  // and quads, 0 for the rest.
  static u32 batchLimit(u32 kind);
  const VertexFormat& layout() const { return m_layout; }

  // Bytes and quadwords of the packed block of n vertices.
  u32 getPackedSize(u32 n) const;
  u32 getPackedQwords(u32 n) const { return getPackedSize(n) / 16; }
  // Writes the block of the n vertices source[list[i]]. texBase is
  // {floor(model texMin u), floor(model texMin v)}.
  void packBatch(const Box3f& modelBox, const float texBase[2], SimpleVertexArray* source, const u16* list, u32 n,
                 u32 primitiveCount, Qword* destination, u32 indexAddress, u32 indicesPerPrimitive);
  // Writes n skin source records; boneMap maps a bone index to its place in
  // the model's bone list. Answers 4 when any vertex needs more than two
  // weights, else 2.
  u32 packSkinSource(SimpleVertexArray* source, const u16* list, u32 n, const u8* boneMap, u8* destination);

  // What the last packed batch covered.
  const float* texMin() const { return m_texMin; }
  const float* texMax() const { return m_texMax; }
  const Box3f& batchBox() const { return m_batchBox; }

  // 16-bit quantisation of a coordinate inside [lo, lo + extent]: 0 on a
  // zero-extent axis, clamped to 0..65535, NaN as 0.
  static u32 quantise(float value, float lo, float extent);
  // A normal component as (c + 1) x 16384.
  static u32 quantiseNormal(float c);

private:
  Ps2VertexArray(const Ps2VertexArray&) = delete;
  Ps2VertexArray& operator=(const Ps2VertexArray&) = delete;

  u32 colourOffset() const;
  u8* writeSection(u8* at, u32 mask, const float row[4], u32 cycle, u32 unpack) const;

  // The pipeline it was made for: kept (the object keeps its size), not used.
  [[maybe_unused]] Ps2VUPipeline* m_owner;
  u32 m_format;
  u32 m_count;
  VertexFormat m_layout;
  u8* m_data;
  float m_texMin[2], m_texMax[2];
  Box3f m_batchBox;
};

}  // namespace Draw
