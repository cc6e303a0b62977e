// The device's models: indexed lines, triangles or quads over a vertex
// array, converted once into VU1-ready batches (at most 26 vertices and 18
// primitives, or 13 quads, each) that a draw calls with one DMA tag. Models
// whose vertices carry bone weights keep 48-byte source records instead and
// are skinned on VU0 at every draw.
#pragma once

#include "draw/device.h"
#include "drawps2/drawsource.h"
#include "drawps2/gspacket.h"
#include "maths/bounds.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Draw {

class DmaChain;
class Ps2DisplayDevice;
class Ps2UploadSet;

// DMA blocks that frames may still read: kept until no frame uses them.
class Ps2ModelData : public Ps2FrameData {
public:
  explicit Ps2ModelData(Ps2DisplayDevice* device);
  ~Ps2ModelData() override;

  // A block of qwords quadwords of DMA memory, owned; null when out of memory.
  Qword* addBlock(u32 qwords);
  // The call list: one ref per block added after it is made, then a return.
  bool makeList(u32 tags);
  void addRef(const Qword* block, u32 qwords);
  void closeList();

  u32 callAddress() const override;
  void beginFrameUse() override { ++m_frames; }
  bool endFrameUse() override;
  // Deletes the data now when no frame uses it, else once the last frame
  // that does has ended.
  static void release(Ps2ModelData* data);

  u32 frames() const { return m_frames; }
  bool deleteRequested() const { return m_deleteRequested; }
  u32 blockCount() const { return m_blocks.count(); }
  const DmaChain* list() const { return m_list; }

private:
  Ps2ModelData(const Ps2ModelData&) = delete;
  Ps2ModelData& operator=(const Ps2ModelData&) = delete;

  Ps2DisplayDevice* m_device;
  DmaChain* m_list;
  Utils::Vector<u32> m_blocks;
  bool m_deleteRequested;
  u32 m_frames;
};

class Ps2Model : public SimpleModel, public Ps2ModelSource {
public:
  enum {
    MAX_BATCH_VERTICES = 26,
    // Models of fewer vertices are skinned in one pass.
    SKIN_PASS_VERTICES = 85,
    // Bones VU0 data memory holds: four quadwords each.
    MAX_BONES = 64,
  };
  // A batch: its vertices (numbers in the vertex array) and its primitives'
  // batch-local indices.
  struct Batch {
    Utils::Vector<u16> vertices;
    Utils::Vector<u16> indices;
    u32 primitives;
  };

  Ps2Model(SimpleVertexArray* vertexArray, const u16* indices, u32 kind, u32 primitiveCount,
           Ps2DisplayDevice* device);
  ~Ps2Model() override;

  // SimpleModel
  u32 primitiveCount() override { return m_primitiveCount; }
  void finalise() override {}
  ZyResult draw(SimpleShader* shader, SimpleMaterial* material, SimpleLightList* lights, uintptr_t userArg) override;
  ZyResult prepare() override { return 0; }

  // Ps2ModelSource
  u32 primitiveKind() const override { return m_kind; }
  u32 modelFlags() const override { return m_flags; }
  u32 vertexFormat() const override;
  const Qword& setupRef() const override { return m_setupRef; }
  Ps2FrameData* frameData() override { return m_packets; }
  void skin(DmaChain& chain) override;

  bool isValid() const { return (m_flags & MODEL_VALID) != 0; }
  u32 vertexCount() const { return m_vertexCount; }
  const Utils::Vector<Batch>& batches() const { return m_batches; }
  const Box3f& bounds() const { return m_bounds; }
  // Minimum u, v, maximum u, v of the first texture coordinate set.
  const float* textureRange() const { return m_texRange; }
  s32 lodOffset() const { return m_lodOffset; }
  const Qword* setupPacket() const { return m_setupPacket; }
  Ps2ModelData* packets() const { return m_packets; }
  // Skinned models.
  const Qword* quantisation() const { return m_skin.quantisation; }
  u32 boneCount() const { return m_skin.bones.count(); }
  const u8* boneList() const { return m_skin.bones.data(); }
  u32 maxBonesPerVertex() const { return m_skin.maxBones; }
  const u8* skinSource() const { return m_skin.source; }
  Ps2UploadSet* uploadSet() const { return m_skin.uploadSet; }
  // The work block the last skinning pass wrote (16 bytes a vertex), 0
  // before the first.
  u32 lastSkinOutput() const { return m_skin.lastOutput; }

  // Greedy batching of primitives in index order (exposed for the tests of
  // the batching rules). False when a batch found no memory: out is then
  // part-filled, and the model is dropped.
  static bool batchGreedy(const u16* indices, const u32* order, u32 count, u32 perPrimitive, u32 maxPrimitives,
                          Utils::Vector<Batch>& out);

private:
  Ps2Model(const Ps2Model&) = delete;
  Ps2Model& operator=(const Ps2Model&) = delete;

  struct SkinRecord {
    alignas(16) Qword quantisation[4];
    Ps2UploadSet* uploadSet = nullptr;
    u8* source = nullptr;
    u32 sourceAddress = 0;
    Utils::Vector<u8> bones;
    u16 maxBones = 2;
    u32 lastOutput = 0;
    // Index parts, which the upload chains read.
    Ps2ModelData* indexParts = nullptr;
  };

  bool validate(SimpleVertexArray* vertexArray, const u16* indices, u32 kind, u32 count);
  bool computeBounds(SimpleVertexArray* vertexArray);
  // False when memory ran out (the batches are then incomplete).
  bool batch(SimpleVertexArray* vertexArray, const u16* indices, u32 count);
  bool batchClustered(SimpleVertexArray* vertexArray, const u16* indices, u32 count, u32 perPrimitive,
                      u32 maxPrimitives);
  void computeLodOffset();
  void writeSetupPacket(const Box3f& box);
  bool buildPackets(SimpleVertexArray* vertexArray);
  bool collectBones(SimpleVertexArray* vertexArray);
  bool buildSkin(SimpleVertexArray* vertexArray);
  // The box the skinned positions are quantised over: the bounds doubled
  // about their centre.
  Box3f skinBox() const;
  void writeQuantisation();
  void skinVertices(const u8* source, Qword* out, u32 count) const;
  void skinThroughScratchpad(u32 outAddress);
  bool growBounds(const float lo[3], const float hi[3]);
  void invalidate();

  Ps2DisplayDevice* m_device;
  u32 m_vertexCount;
  u32 m_primitiveCount;
  u32 m_kind;
  u32 m_format;
  u32 m_flags;
  Ps2ModelData* m_packets;
  SkinRecord m_skin;
  Box3f m_bounds;
  float m_texRange[4];
  s32 m_lodOffset;
  Qword* m_setupPacket;
  Qword m_setupRef;
  Utils::Vector<Batch> m_batches;
};

}  // namespace Draw
