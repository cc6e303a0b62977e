// The frame's two chains and the draws queued into them: each draw lands in
// a sub-chain of a texture group (draws that share one set of uploaded
// textures) and of a VU program key; at a flush the groups go into the VIF1
// chain one after another, each behind the PATH3 gate that lets its
// textures' upload through, with a program upload only where the key
// changes.
#pragma once

#include "drawps2/drawsource.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Draw {

class DmaChain;
class Ps2DisplayDevice;
class Ps2LightList;
class Ps2Material;
class Ps2Shader;
class Ps2ShaderGsState;
class Ps2TextureStorage;

struct Ps2SubChain {
  Ps2SubChain* next;
  u64 key;
  DmaChain* chain;
};

struct Ps2FrameGroup {
  Ps2ShaderGsState* state;
  Ps2SubChain* subChains;  // newest first
};

// What a frame's DMA may still read: kept until the frame after next.
struct Ps2DrawList {
  Utils::Vector<Ps2TextureStorage*> storages;
  Utils::Vector<Ps2ShaderGsState*> states;
  Utils::Vector<Ps2FrameData*> data;
};

class Ps2FrameChains {
public:
  explicit Ps2FrameChains(Ps2DisplayDevice* device);
  ~Ps2FrameChains();

  // Queues one model draw, and one draw of a dynamic model. A null shader
  // draws with the device's default shader.
  void submitModel(Ps2ModelSource& draw, Ps2Shader* shader, Ps2Material* material, Ps2LightList* lights);
  void submitPrimitives(Ps2DynamicSource& model, Ps2Shader* shader, Ps2Material* material, Ps2LightList* lights);
  // Emits every pending group into the VIF1 chain.
  void flush();
  // Flush, close and start both chains, switch the frame, open new chains.
  void endFrame();

  // The texture group of a shader (found or made) and its sub-chain of a key.
  Ps2FrameGroup* groupFor(Ps2Shader* shader, u64 key, u32 planFlag);
  DmaChain& subChainFor(Ps2FrameGroup* group, u64 key);
  void emitGroup(Ps2FrameGroup* group, DmaChain& chain);
  void resetDrawList(Ps2DrawList& list);

  DmaChain& vifChain() { return *m_vifChain; }
  DmaChain& gifChain() { return *m_gifChain; }
  Ps2DrawList& drawList() { return m_drawLists[m_parity]; }
  u32 parity() const { return m_parity; }
  // Counts the ends of frame: what was taken for a frame carries its number.
  u32 frameNumber() const { return m_frameNumber; }
  u32 pendingGroups() const { return m_groups.count(); }
  u64 lastProgramKey() const { return m_lastProgramKey; }
  Ps2Shader* defaultShader();

private:
  void openChains();
  // The shader to group by, prepared.
  Ps2Shader* shaderFor(Ps2Shader* shader);
  // False, and nothing appended, when the draw has no sub-chain to go to.
  bool beginDraw(Ps2Shader* shader, u64 key, u32 planFlag, DmaChain*& sub);
  // The group's sub-chain of a key, found or made; null without memory.
  DmaChain* findOrMakeSubChain(Ps2FrameGroup* group, u64 key);
  void deleteGroup(Ps2FrameGroup* group);

  Ps2DisplayDevice* m_device;
  Ps2DrawList m_drawLists[2];
  u32 m_parity;
  u32 m_frameNumber;
  Utils::Vector<Ps2FrameGroup*> m_groups;
  Utils::Vector<Ps2ShaderGsState*> m_groupStates;
  u64 m_lastProgramKey;
  DmaChain* m_gifChain;
  DmaChain* m_vifChain;
  Ps2Shader* m_defaultShader;
};

}  // namespace Draw
