// Shaders: up to two texture layers, depth and alpha tests and blending as
// GS register values, and the per-frame planning that fits the shader's
// textures into one half of the GS texture area and prepares the upload
// chains and texture-state packets of both halves.
#pragma once

#include "draw/device.h"
#include "drawps2/gspacket.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Draw {

class DmaChain;
class Ps2DisplayDevice;
class Ps2Texture;
class Ps2TextureStorage;
struct Ps2FrameGroup;

// What the frame's DMA reads of a shader: its packets and upload chains.
class Ps2ShaderGsState {
public:
  enum : u32 { GONE = 0x1, PLANNED = 0x2, DEPTH_TEST = 0x4, DEPTH_TEST_WRITE = 0x8 };
  struct Half {
    s32 gsBase;
    DmaChain* uploadChain;
    Qword* texturePacket;
  };
  explicit Ps2ShaderGsState(Ps2DisplayDevice* device);
  ~Ps2ShaderGsState();

  // a (this, the group's state) against b: 4 same textures, 2 b shares a's
  // (a has a second layer b lacks), 8 a group of a moves to b (b adds a
  // second layer), 1 not compatible.
  u32 compare(const Ps2ShaderGsState* b) const;
  void useInFrame(DmaChain& chain, Utils::Vector<Ps2ShaderGsState*>& frameList);
  void emitUploads(DmaChain& gifChain, DmaChain& vifChain);
  // Use count back down at the end of a frame; true when it is to go.
  bool endFrameUse();

  u32 useCount() const { return m_useCount; }
  u32 flags() const { return m_stateFlags; }
  void setFlags(u32 f) { m_stateFlags = f; }
  Ps2FrameGroup* group() const { return m_group; }
  void setGroup(Ps2FrameGroup* g) { m_group = g; }
  u32 uploadBytes() const { return m_uploadBytes; }
  Ps2TextureStorage* storage(u32 layer) const { return m_storages[layer & 1]; }
  const Qword* registerPacket() const { return m_registerPacket; }
  const Half& half(u32 h) const { return m_halves[h & 1]; }

private:
  friend class Ps2Shader;
  void dropHalves();

  Ps2DisplayDevice* m_device;
  u32 m_useCount;
  u32 m_stateFlags;
  Ps2FrameGroup* m_group;
  u32 m_uploadBytes;
  Ps2TextureStorage* m_storages[2];
  Qword* m_registerPacket;
  Half m_halves[2];
};

class Ps2Shader : public SimpleShader {
public:
  enum { MAX_LAYERS = 2, MAX_TRANSFERS = 32 };
  struct Layer {
    u32 mode;
    u32 flagMask;
    Ps2Texture* texture;
    u32 sourceFactor;
    u32 destinationFactor;
  };

  explicit Ps2Shader(Ps2DisplayDevice* device);
  ~Ps2Shader() override;

  // Layer indexes above 1 are refused.
  void setLayer(u32 index, const DeviceShaderLayer& layer) override;
  void getLayer(u32 index, DeviceShaderLayer& out) override;
  u32 getLayerCount() override { return m_layers.count(); }
  void enableFlag(u32 bit) override;
  void disableFlag(u32 bit) override;
  void setAlphaFunction(u32 code) override;
  void setAlphaReference(u32 value) override;

  // Rebuilds the GS register values when something changed.
  void prepare();
  // Fits the textures into one half and builds both halves' uploads when
  // their levels or the GS area changed; marks their storage used by the
  // frame. Answers the bytes one half's upload transfers.
  u32 planUploads(bool trilinear, Utils::Vector<Ps2TextureStorage*>& frameStorages);

  u32 layerSummary() const { return m_layerSummary; }
  u32 flags() const { return m_flags; }
  u32 alphaFunction() const { return m_alphaFunction; }
  u32 alphaReference() const { return m_alphaReference; }
  u32 textureCount() const { return m_textureCount; }
  Ps2Texture* texture(u32 i) const { return m_textures[i & 1]; }
  u32 uploadBytes() const { return m_uploadBytes; }
  u32 packetCount() const { return m_packetCount; }
  Ps2ShaderGsState* gsState() const { return m_gsState; }
  bool isDirty() const { return m_dirty != 0; }

  // The GS values the register packet carries.
  u64 testValue() const;
  u64 alphaValue(u32 layer) const;
  static u64 alphaFromFactors(u32 source, u32 destination);
  static u64 missingLayerAlpha();

private:
  bool fitHalf();
  bool fitTransfers();
  void printTransferDiagnostic() const;
  // False when its upload chain cannot be had.
  bool buildHalf(u32 h, bool trilinear);
  void releaseTransfers();

  Utils::Vector<Layer> m_layers;
  u32 m_alphaFunction;
  u32 m_alphaReference;
  Ps2Texture* m_textures[MAX_LAYERS];
  u32 m_seenLevels[MAX_LAYERS];
  u32 m_textureCount;
  u32 m_layerSummary;
  u32 m_dirty;
  u32 m_flags;
  Ps2DisplayDevice* m_device;
  u32 m_uploadBytes;
  Qword* m_transferPackets[MAX_TRANSFERS];
  u32 m_packetCount;
  Ps2ShaderGsState* m_gsState;
};

}  // namespace Draw
