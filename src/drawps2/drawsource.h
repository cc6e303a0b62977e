// What the frame chains need of the draws they queue. The device's models
// and dynamic models implement these faces.
#pragma once

#include "drawps2/gspacket.h"
#include "utils/types.h"

namespace Draw {

class DmaChain;

// A block of prebuilt DMA data that frames call (a model's batch packets
// with their chain). The frame that calls it keeps it alive until its DMA
// has been waited for.
class Ps2FrameData {
public:
  virtual ~Ps2FrameData() {}
  // The chain a frame calls (it ends with a return tag); 0 when there is
  // none.
  virtual u32 callAddress() const = 0;
  // One more frame uses the block.
  virtual void beginFrameUse() = 0;
  // A frame that used it ended; true when the block is to be deleted now.
  virtual bool endFrameUse() = 0;
};

// Model flag bits.
enum : u32 {
  MODEL_VALID = 0x1,
  MODEL_NORMALS = 0x2,
  MODEL_SKINNED = 0x4,
  MODEL_TEXTURED = 0x8,
  MODEL_INDEXED = 0x10,
};

// A model draw.
class Ps2ModelSource {
public:
  virtual ~Ps2ModelSource() {}
  virtual u32 primitiveKind() const = 0;
  virtual u32 modelFlags() const = 0;
  virtual u32 vertexFormat() const = 0;
  // The 16-byte ref tag of the model's set-up packet.
  virtual const Qword& setupRef() const = 0;
  // Unskinned models: the data block called from the frame.
  virtual Ps2FrameData* frameData() = 0;
  // Skinned models: the skinning pass, writing the draw's batches into chain.
  virtual void skin(DmaChain& chain) = 0;
};

// A dynamic model draw: per-frame packets of packetQwords() quadwords.
class Ps2DynamicSource {
public:
  virtual ~Ps2DynamicSource() {}
  virtual u32 primitiveKind() const = 0;
  virtual u32 vertexFormat() const = 0;
  virtual u32 packetCount() const = 0;
  virtual const Qword* packet(u32 index) const = 0;
  // 77, or 78 for particle batches.
  virtual u32 packetQwords() const = 0;
};

}  // namespace Draw
