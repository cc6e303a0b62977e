/*
 * Sorts a frame's draws by texture state and VU program, then sends them to the hardware as two
 * DMA chains. A submitted draw finds its group through the shader's GS state and its sub-chain
 * through the program key, and its set-up and geometry are appended there. flush moves the pending
 * groups into the VIF1 chain, and endFrame flushes, starts the chains and changes frame. Two draw
 * lists, swapped by parity, hold the textures, states and model data that a started frame may
 * still read.
 */
#include "drawps2/framechains.h"

#include <new>

#include "drawps2/device.h"
#include "drawps2/dma.h"
#include "drawps2/lights.h"
#include "drawps2/packets.h"
#include "drawps2/shader.h"
#include "drawps2/texmem.h"
#include "drawps2/texture.h"
#include "drawps2/vupipeline.h"
#include "utils/allocator.h"

namespace Draw {

Ps2FrameChains::Ps2FrameChains(Ps2DisplayDevice* device)
    : m_device(device), m_parity(0), m_frameNumber(0), m_lastProgramKey(0), m_gifChain(nullptr), m_vifChain(nullptr),
      m_defaultShader(nullptr) {
  // Room ahead only: each draw reserves what it adds.
  for (Ps2DrawList& list : m_drawLists) {
    (void)list.storages.reserve(10);
    (void)list.states.reserve(10);
    (void)list.data.reserve(100);
  }
  openChains();
  device->packetPools()->sendGateNops();
}

Ps2FrameChains::~Ps2FrameChains() {
  // Nothing is started while the device closes: pending groups are dropped.
  for (Ps2FrameGroup* g : m_groups) deleteGroup(g);
  m_groups.clear();
  // Must come before the draw lists are reset, since that may delete some of these states.
  for (Ps2ShaderGsState* s : m_groupStates) {
    s->setGroup(nullptr);
    s->setFlags(s->flags() & ~(u32)Ps2ShaderGsState::PLANNED);
  }
  m_groupStates.clear();
  resetDrawList(m_drawLists[m_parity]);
  resetDrawList(m_drawLists[m_parity ^ 1]);
  delete m_defaultShader;
  m_device->packetPools()->sendGateHead();
}

void Ps2FrameChains::openChains() {
  Ps2DmaManager* manager = m_device->dmaManager();
  m_gifChain = manager->newChain(DMA_UNCACHED_ACCELERATED, DMA_CH_GIF);
  m_vifChain = manager->newChain(DMA_UNCACHED_ACCELERATED, DMA_CH_VIF1);
  if (m_vifChain) m_device->packetPools()->appendGate(*m_vifChain);
}

// Made at first need. A failed attempt is repeated on the next call, so callers must handle null.
Ps2Shader* Ps2FrameChains::defaultShader() {
  if (!m_defaultShader) {
    m_defaultShader = Utils::makeWhole<Ps2Shader>(m_device);
    if (m_defaultShader) {
      m_defaultShader->enableFlag(0);
      m_defaultShader->enableFlag(1);
    }
  }
  return m_defaultShader;
}

// Preparation comes before the program key is computed and before the GS state is compared with
// that of a pending group.
Ps2Shader* Ps2FrameChains::shaderFor(Ps2Shader* shader) {
  if (!shader) shader = defaultShader();
  if (shader) shader->prepare();
  return shader;
}

// Frees only the records; the DMA chains they point to stay with the manager.
void Ps2FrameChains::deleteGroup(Ps2FrameGroup* group) {
  for (Ps2SubChain* s = group->subChains; s;) {
    Ps2SubChain* next = s->next;
    delete s;
    s = next;
  }
  delete group;
}

// Only the newest group is a candidate for sharing, so a state never joins an older group here.
// Null means memory ran out, and the draw is then dropped.
Ps2FrameGroup* Ps2FrameChains::groupFor(Ps2Shader* shader, u64 key, u32 planFlag) {
  (void)key;
  Ps2ShaderGsState* s = shader->gsState();
  // Room first: a state left out of the frame's list would keep its group
  // after the flush, and the frame holds the storages it uploads.
  if (!m_groupStates.find(s) && m_groupStates.append(s) < 0) return nullptr;
  Utils::Vector<Ps2TextureStorage*>& storages = drawList().storages;
  if (!storages.reserve(storages.count() + Ps2Shader::MAX_LAYERS)) return nullptr;
  Ps2FrameGroup* group = nullptr;
  if (!m_groups.isEmpty()) {
    Ps2FrameGroup* last = m_groups[m_groups.count() - 1];
    // Results 4 and 2 share the group as it stands. With 8 the new state takes over as the one
    // whose uploads flush will emit, so its uploads are planned first. Other results open a new
    // group.
    switch (last->state->compare(s)) {
      case 4:
      case 2:
        group = last;
        break;
      case 8:
        last->state = s;
        shader->planUploads(planFlag != 0, drawList().storages);
        group = last;
        break;
      default:
        break;
    }
  }
  if (!group) {
    shader->planUploads(planFlag != 0, drawList().storages);
    group = new (std::nothrow) Ps2FrameGroup{s, nullptr};
    if (!group) return nullptr;
    if (m_groups.append(group) < 0) {
      delete group;
      return nullptr;
    }
  }
  // Until the next flush, further draws with this state go straight to this group, even when newer
  // groups have been opened since.
  s->setGroup(group);
  return group;
}

// New sub-chains go to the head of the list, so keys first seen as A, B, C are listed as C, B, A.
// Draws with different keys can therefore run in another order than they were submitted.
DmaChain* Ps2FrameChains::findOrMakeSubChain(Ps2FrameGroup* group, u64 key) {
  for (Ps2SubChain* s = group->subChains; s; s = s->next)
    if (s->key == key) return s->chain;
  DmaChain* chain = m_device->dmaManager()->newChain(DMA_UNCACHED_ACCELERATED, DMA_CH_VIF1);
  Ps2SubChain* sub = chain ? new (std::nothrow) Ps2SubChain{group->subChains, key, chain} : nullptr;
  if (!sub) return nullptr;
  group->subChains = sub;
  return chain;
}

// Falls back to the main VIF1 chain when memory runs out, where beginDraw drops the draw instead.
DmaChain& Ps2FrameChains::subChainFor(Ps2FrameGroup* group, u64 key) {
  DmaChain* chain = findOrMakeSubChain(group, key);
  return chain ? *chain : *m_vifChain;
}

// Everything that can fail here comes before the first append, so a refused draw leaves no partial
// data in the sub-chain. The reserved entry in the data list is what lets submitModel append
// without a check.
bool Ps2FrameChains::beginDraw(Ps2Shader* shader, u64 key, u32 planFlag, DmaChain*& sub) {
  Ps2ShaderGsState* state = shader->gsState();
  Ps2FrameGroup* group = state->group() ? state->group() : groupFor(shader, key, planFlag);
  // A draw outside a sub-chain would run without its programs uploaded.
  sub = group ? findOrMakeSubChain(group, key) : nullptr;
  // The frame holds the state and the draw's data: room for both first.
  Ps2DrawList& list = drawList();
  if (!sub || !list.states.reserve(list.states.count() + 1) || !list.data.reserve(list.data.count() + 1)) return false;
  m_device->packetPools()->appendEnvPacket(*sub);
  state->useInFrame(*sub, drawList().states);
  return true;
}

void Ps2FrameChains::submitModel(Ps2ModelSource& draw, Ps2Shader* shader, Ps2Material* material,
                                 Ps2LightList* lights) {
  shader = shaderFor(shader);
  if (!shader) return;
  const u64 key = m_device->vuPipeline()->modelFlags(draw, shader, lights, m_device->fogMode());
  DmaChain* sub = nullptr;
  if (!beginDraw(shader, key, 1, sub)) return;
  const u32 flags = draw.modelFlags();
  // An untextured model gets no second layer, even if its shader has one.
  const u32 secondLayer = (shader->layerSummary() & 0x10) && (flags & MODEL_TEXTURED) ? 1 : 0;
  Ps2PacketPools* pools = m_device->packetPools();
  // Without memory for its matrix or the scene's data the draw is dropped.
  Qword* matrix = pools->takeModelMatrixPacket();
  if (!matrix || !pools->appendDrawSetup(draw.primitiveKind(), lights, material, *sub, secondLayer)) return;
  pools->appendModelMatrix(matrix, draw.setupRef(), lights, *sub);
  if (lights && lights->total()) lights->emit(m_device, *sub);
  if (flags & MODEL_SKINNED) {
    draw.skin(*sub);
    return;
  }
  Ps2FrameData* data = draw.frameData();
  // A list that could not be had for lack of memory is not called.
  if (!data || !data->callAddress()) return;
  (void)drawList().data.append(data);  // room reserved by beginDraw
  // Pairs with endFrameUse in resetDrawList. A block drawn twice in a frame is listed twice and
  // counted twice, so its uses balance when the list is released.
  data->beginFrameUse();
  sub->addCall(data->callAddress());
}

void Ps2FrameChains::submitPrimitives(Ps2DynamicSource& model, Ps2Shader* shader, Ps2Material* material,
                                      Ps2LightList* lights) {
  shader = shaderFor(shader);
  if (!shader) return;
  const u32 kind = model.primitiveKind();
  const u64 key = m_device->vuPipeline()->dynamicModelFlags(model, shader, lights, m_device->fogMode());
  DmaChain* sub = nullptr;
  // Particle batches, kind 8, pass 0 as plan flag. They also take their own matrix set-up and emit
  // no lights.
  if (!beginDraw(shader, key, kind != 8 ? 1 : 0, sub)) return;
  Ps2PacketPools* pools = m_device->packetPools();
  // Without memory for its matrix or the scene's data the draw is dropped.
  Qword* matrix = pools->takeModelMatrixPacket();
  if (!matrix || !pools->appendDrawSetup(kind, lights, material, *sub, (shader->layerSummary() & 0x10) ? 1 : 0))
    return;
  if (kind == 8) {
    pools->appendParticleMatrix(matrix, *sub);
  } else {
    pools->appendModelMatrix(matrix, pools->defaultModelSetupRef(), lights, *sub);
    if (lights && lights->total()) lights->emit(m_device, *sub);
  }
  // The packets are referenced, not copied, so they must stay unchanged until the DMA has read
  // them.
  for (u32 i = 0; i < model.packetCount(); ++i)
    if (const Qword* p = model.packet(i)) sub->addRef(dmaAddress(p), model.packetQwords());
}

// The sub-chain whose key matches the last upload goes first and saves that upload. With B loaded
// and the list C, B, A, the order is B, then C and A with an upload each, which leaves A for the
// next group to match. The key is kept across groups and frames.
void Ps2FrameChains::emitGroup(Ps2FrameGroup* group, DmaChain& chain) {
  // Walking the links rather than the nodes lets the match be unhooked the same way at the head or
  // further on.
  Ps2SubChain** link = &group->subChains;
  for (; *link; link = &(*link)->next) {
    if ((*link)->key != m_lastProgramKey) continue;
    // The programs of the last key are still in micro memory.
    Ps2SubChain* same = *link;
    *link = same->next;
    chain.splice(*same->chain);
    delete same;
    break;
  }
  for (Ps2SubChain* s = group->subChains; s;) {
    Ps2SubChain* next = s->next;
    // Draws whose programs could not be built are dropped, not run on
    // whatever micro memory holds (no key: the next group uploads again);
    // the manager recycles their chain.
    if (m_device->vuPipeline()->uploadPrograms(s->key, chain)) {
      m_lastProgramKey = s->key;
      chain.splice(*s->chain);
    } else {
      m_lastProgramKey = 0;
    }
    delete s;
    s = next;
  }
  group->subChains = nullptr;
}

// For each group the gate comes first, then the texture uploads, then the draws that use them.
// emitGroup empties the group's list, so deleteGroup has only the group itself left to free.
void Ps2FrameChains::flush() {
  if (m_groups.isEmpty()) return;
  Ps2PacketPools* pools = m_device->packetPools();
  for (Ps2FrameGroup* g : m_groups) {
    pools->appendGate(*m_vifChain);
    g->state->emitUploads(*m_gifChain, *m_vifChain);
    emitGroup(g, *m_vifChain);
    deleteGroup(g);
  }
  m_groups.clear();
  // The groups are deleted by now; a state that kept its pointer would lead beginDraw to freed
  // memory.
  for (Ps2ShaderGsState* s : m_groupStates) {
    s->setGroup(nullptr);
    s->setFlags(s->flags() & ~(u32)Ps2ShaderGsState::PLANNED);
  }
  m_groupStates.clear();
}

void Ps2FrameChains::endFrame() {
  flush();
  for (DmaChain* c : {m_gifChain, m_vifChain}) {
    if (c->isEmpty()) continue;
    c->terminate();
    c->kick();
  }
  // The list that becomes current was filled one frame before the one just started. What frame 0
  // used is thus released at the end of frame 1, when list 0 comes round again.
  m_parity ^= 1;
  // From here on, dynamic models filled in the finished frame refuse to draw until they are reset
  // and refilled.
  ++m_frameNumber;
  resetDrawList(m_drawLists[m_parity]);
  m_device->dmaManager()->frameSwitch();
  m_device->imageUploadPool()->frameSwitch();
  m_device->packetPools()->frameSwitch();
  // Comes after the switches, so that the new chains belong to the new frame.
  openChains();
}

// Gives back one use per entry and deletes the objects that report no further need. The lists are
// then cleared, so that no entry is released twice.
void Ps2FrameChains::resetDrawList(Ps2DrawList& list) {
  for (Ps2TextureStorage* s : list.storages) {
    s->unuse();
    if (s->mayDelete()) delete s;
  }
  for (Ps2ShaderGsState* s : list.states)
    if (s->endFrameUse()) delete s;
  for (Ps2FrameData* d : list.data)
    if (d->endFrameUse()) delete d;
  list.storages.clear();
  list.states.clear();
  list.data.clear();
  // Room ahead only: each draw reserves what it adds.
  (void)list.storages.reserve(10);
  (void)list.states.reserve(10);
  (void)list.data.reserve(100);
}

}  // namespace Draw
