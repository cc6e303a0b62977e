// The device's packet pools and prebuilt packets: register packets in their
// PATH2 and VU forms, the PATH3 gate, the draw start, the scene data,
// lights, materials, texture state and primitive descriptors, and the
// emitters that reference them from the frame's chains.
#pragma once

#include "drawps2/gspacket.h"
#include "drawps2/packetpool.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Draw {

class DmaChain;
class Ps2DisplayDevice;
class Ps2DmaManager;
class Ps2GpuSampler;
class Ps2LightList;
class Ps2Material;
class Ps2Texture;

class Ps2PacketPools {
public:
  enum Pool {
    POOL_TEX_SET,
    POOL_GS_ENV,
    POOL_SHADER,
    POOL_MATERIAL,
    POOL_CODE_ADDRESS,
    POOL_MODEL_MATRIX,
    POOL_SCENE_DATA,
    POOL_LIGHT,
    POOL_MODEL_SETUP,
    POOL_PARTICLE,
    POOL_DYNAMIC_VERTEX,
    POOL_COUNT
  };
  enum {
    GATE_QWORDS = 53,
    DRAW_START_QWORDS = 2,
    PRIMITIVE_QWORDS = 5,
    PARTICLE_START_QWORDS = 8,
    MAX_VU_REGISTERS = 128,
    PRIMITIVE_KINDS = 9,
    PRIMITIVE_VARIANTS = 4,
  };

  explicit Ps2PacketPools(Ps2DisplayDevice* device);
  ~Ps2PacketPools();

  // Register packet headers for n A+D writes.
  static void writeDirectHeader(Qword* packet, u32 n);
  static void writeVuHeader(Qword* packet, u32 n);

  void appendGate(DmaChain& chain) const { appendQword(m_gateRef, chain); }
  // A ref to the packet, then the start of the VU register program.
  void appendRegisterPacket(const Qword* packet, u32 qwords, DmaChain& chain) const;
  void appendShaderPacket(const Qword* packet, DmaChain& chain) const;
  Qword* makeShaderPacket(u64 test1, u64 test2, u64 alpha1, u64 alpha2, Qword* releaseFirst);
  // Null for count 0.
  Qword* makeTextureSetPacket(Ps2Texture* const* textures, u32 count, bool trilinear, Qword* releaseFirst);
  void appendEnvPacket(DmaChain& chain);
  // False (nothing appended) without memory for the scene's data.
  bool appendDrawSetup(u32 kind, const Ps2LightList* lights, Ps2Material* material, DmaChain& chain,
                       u32 secondLayer);
  // A matrix packet of this frame: taken before the draw is begun, so that a
  // draw is appended whole or not at all. Null without memory.
  Qword* takeModelMatrixPacket();
  void appendModelMatrix(Qword* packet, const Qword& setupRef, const Ps2LightList* lights, DmaChain& chain);
  void appendParticleMatrix(Qword* packet, DmaChain& chain);
  void rebuildSceneData();
  Qword* makeLightPacket(const Ps2LightList& lights, Qword* releaseFirst);
  Qword* particleStartPacket(u32 a, u32 b);

  Qword* takeMaterialPacket(Qword* releaseFirst) { return pool(POOL_MATERIAL).take(releaseFirst); }
  void releaseMaterialPacket(Qword* p) { pool(POOL_MATERIAL).release(p); }
  Qword* takeCodeAddressPacket(Qword* releaseFirst) { return pool(POOL_CODE_ADDRESS).take(releaseFirst); }
  void releaseCodeAddressPacket(Qword* p) { pool(POOL_CODE_ADDRESS).release(p); }
  Qword* takeModelSetupPacket() { return pool(POOL_MODEL_SETUP).take(nullptr); }
  void releaseModelSetupPacket(Qword* p) { pool(POOL_MODEL_SETUP).release(p); }
  void releaseLightPacket(Qword* p) { pool(POOL_LIGHT).release(p); }
  void releaseTextureSetPacket(Qword* p) { pool(POOL_TEX_SET).release(p); }
  void releaseShaderPacket(Qword* p) { pool(POOL_SHADER).release(p); }
  // Per-frame packets with their count words cleared.
  Qword* takeParticlePacket();
  Qword* takeDynamicVertexPacket();

  void frameSwitch();
  // Four VIF NOPs, or the gate's TEXFLUSH packet, sent on VIF1 and waited for.
  void sendGateNops();
  void sendGateHead();
  void installVif1Handler(Ps2GpuSampler* sampler);
  void removeVif1Handler();

  Ps2PacketPool& pool(Pool p) { return *m_pools[p]; }
  u32 poolQwords(Pool p) const { return m_poolQwords[p]; }
  const Qword* gatePacket() const { return m_gatePacket; }
  const Qword* drawStartPacket() const { return m_drawStartPacket; }
  const Qword* flushPacket() const { return m_flushPacket; }
  const Qword* registerStartPacket() const { return m_registerStartPacket; }
  const Qword* mscalZeroPacket() const { return m_mscalZeroPacket; }
  const Qword* defaultMaterialPacket() const { return m_defaultMaterialPacket; }
  const Qword* defaultModelSetupPacket() const { return m_defaultModelSetupPacket; }
  const Qword& defaultModelSetupRef() const { return m_defaultModelSetupRef; }
  const Qword& registerStartRef() const { return m_registerStartRef; }
  const Qword& drawStartRef() const { return m_drawStartRef; }
  const Qword& defaultMaterialRef() const { return m_defaultMaterialRef; }
  const Qword& flushRef() const { return m_flushRef; }
  const Qword& mscalZeroRef() const { return m_mscalZeroRef; }
  const Qword* primitivePacket(u32 variant, u32 kind) const { return m_primitivePackets[variant][kind]; }
  const Qword& primitiveRef(u32 variant, u32 kind) const { return m_primitiveRefs[variant][kind]; }
  const Qword* currentSceneDataPacket() const { return m_currentSceneDataPacket; }
  const Qword* currentEnvPacket() const { return m_currentEnvPacket; }
  u32 registerProgram() const { return m_registerProgram; }
  u32 texProgram() const { return m_texProgram; }
  u32 lightProgram() const { return m_lightProgram; }
  int vif1Handler() const { return m_vif1Handler; }

private:
  Ps2PacketPools(const Ps2PacketPools&) = delete;
  Ps2PacketPools& operator=(const Ps2PacketPools&) = delete;

  static void appendQword(const Qword& q, DmaChain& chain);
  Qword* allocatePacket(u32 qwords, Qword& ref);
  void buildPrebuilt();
  void buildPrimitivePackets();
  void sendOnVif1(const Qword* packet, u32 qwords);
  static void fillTexSet(Qword* p, void* pools);
  static void fillLights(Qword* p, void* pools);

  struct ParticleStart {
    u32 a, b;
    Qword* packet;
    bool operator==(const ParticleStart& o) const { return a == o.a && b == o.b; }
  };

  Ps2DisplayDevice* m_device;
  u32 m_litMatrixProgram, m_unlitMatrixProgram, m_particleMatrixProgram;
  u32 m_registerProgram, m_drawProgram, m_texProgram, m_lightProgram;
  Ps2DmaManager* m_manager;
  Qword* m_flushPacket;
  Qword* m_gatePacket;
  Qword* m_mscalZeroPacket;
  Qword* m_registerStartPacket;
  Qword* m_drawStartPacket;
  Qword* m_defaultMaterialPacket;
  Qword m_flushRef, m_gateRef, m_mscalZeroRef, m_registerStartRef, m_drawStartRef, m_defaultMaterialRef;
  Ps2PacketPool* m_pools[POOL_COUNT];
  u32 m_poolQwords[POOL_COUNT];
  Qword* m_currentEnvPacket;
  Qword m_envRef;
  Qword* m_currentSceneDataPacket;
  Qword m_sceneDataRef;
  Qword* m_defaultModelSetupPacket;
  Qword m_defaultModelSetupRef;
  Utils::Vector<ParticleStart> m_particleStarts;
  Qword* m_primitivePackets[PRIMITIVE_VARIANTS][PRIMITIVE_KINDS];
  Qword m_primitiveRefs[PRIMITIVE_VARIANTS][PRIMITIVE_KINDS];
  int m_vif1Handler;
};

}  // namespace Draw
