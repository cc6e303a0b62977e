/*
 * Turns a shader's layers, flags and alpha settings into GS register packets and prebuilt texture
 * upload chains. Setters only mark the shader dirty; prepare() then collects the active textures
 * and builds the register packet, and planUploads() fits the textures into half of texture memory
 * and builds one chain per half. The GS state object carries the results into the frame, where
 * emitUploads() picks the chain of the half taken. It counts its uses and can outlive the shader,
 * so either the shader's destructor or the end of the last use finds it unowned.
 */
#include "drawps2/shader.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "drawps2/device.h"
#include "drawps2/display.h"
#include "drawps2/dma.h"
#include "drawps2/packets.h"
#include "drawps2/texmem.h"
#include "drawps2/texture.h"

namespace Draw {

namespace {

// Alpha-function codes of the renderer to GS ATST.
const u32 kAtst[8] = {0, 2, 4, 3, 6, 7, 5, 1};
constexpr u32 ATST_ALWAYS = 1;
constexpr u32 TEXTURE_SET_QWORDS = 15;
// Every upload transfers at least this much (short ones are padded with NOPs).
constexpr u32 MIN_UPLOAD_BYTES = 8192;
constexpr u32 UNSEEN = 0xFFFFFFFFu;

u64 alphaWord(u32 a, u32 b, u32 c, u32 d, u32 fix) {
  // Packs the GS blend (A - B) * C + D. For A, B and D, 0 is source colour, 1 destination colour
  // and 2 zero; for C, 0 is source alpha, 1 destination alpha and 2 the fixed value, where 0x80
  // means 1.0.
  return (u64)(a & 3) | (u64)(b & 3) << 2 | (u64)(c & 3) << 4 | (u64)(d & 3) << 6 | (u64)(fix & 0xFF) << 32;
}

}  // namespace

// ---------------------------------------------------------------- GS state

Ps2ShaderGsState::Ps2ShaderGsState(Ps2DisplayDevice* device)
    : m_device(device),
      m_useCount(0),
      m_stateFlags(0),
      m_group(nullptr),
      m_uploadBytes(0),
      m_storages{nullptr, nullptr},
      m_registerPacket(nullptr),
      m_halves{{-1, nullptr, nullptr}, {-1, nullptr, nullptr}} {}

Ps2ShaderGsState::~Ps2ShaderGsState() {
  dropHalves();
  m_device->packetPools()->releaseShaderPacket(m_registerPacket);
}

void Ps2ShaderGsState::dropHalves() {
  for (Half& h : m_halves) {
    m_device->dmaManager()->releaseAtFrameEnd(h.uploadChain);
    m_device->packetPools()->releaseTextureSetPacket(h.texturePacket);
    h.uploadChain = nullptr;
    h.texturePacket = nullptr;
  }
}

// Tells whose uploads can serve both states: 4 either, 2 this one's, 8 the other's, 1 neither.
// With storages {A, B} here and {A, null} in b the answer is 2; swapped, it is 8.
u32 Ps2ShaderGsState::compare(const Ps2ShaderGsState* b) const {
  if (m_storages[0] != b->m_storages[0]) return 1;
  if (m_storages[1] == b->m_storages[1]) return 4;
  // The group's uploads must cover every draw of the group.
  if (!m_storages[1]) return 8;
  if (!b->m_storages[1]) return 2;
  return 1;
}

void Ps2ShaderGsState::useInFrame(DmaChain& chain, Utils::Vector<Ps2ShaderGsState*>& frameList) {
  ++m_useCount;
  (void)frameList.append(this);  // room reserved by beginDraw
  m_device->displayState()->appendTargetZbuf(chain, (m_stateFlags & DEPTH_TEST) ? 1 : 0);
  if (m_registerPacket) m_device->packetPools()->appendShaderPacket(m_registerPacket, chain);
}

void Ps2ShaderGsState::emitUploads(DmaChain& gifChain, DmaChain& vifChain) {
  const Half& h = m_halves[m_device->textureMemory()->takeHalf()];
  // After a failed plan there is no chain, and a NOP block takes its place.
  if (h.uploadChain)
    gifChain.addCall(*h.uploadChain);
  else
    m_device->imageUploadPool()->appendNopBlock(gifChain);
  if (h.texturePacket) vifChain.addRef(dmaAddress(h.texturePacket), TEXTURE_SET_QWORDS);
}

// True when the last use has ended and the shader is already destroyed; ~Ps2Shader left the object
// alive for those uses, so the caller is its only holder.
bool Ps2ShaderGsState::endFrameUse() {
  if (m_useCount) --m_useCount;
  return m_useCount == 0 && (m_stateFlags & GONE);
}

// ---------------------------------------------------------------- shader

Ps2Shader::Ps2Shader(Ps2DisplayDevice* device)
    : m_alphaFunction(ATST_ALWAYS),
      m_alphaReference(0),
      m_textures{nullptr, nullptr},
      m_seenLevels{UNSEEN, UNSEEN},
      m_textureCount(0),
      m_layerSummary(0),
      m_dirty(1),
      m_flags(0),
      m_device(device),
      m_uploadBytes(0),
      m_transferPackets{},
      m_packetCount(0),
      m_gsState(new (std::nothrow) Ps2ShaderGsState(device)) {}

Ps2Shader::~Ps2Shader() {
  releaseTransfers();
  m_layers.clear();
  if (!m_gsState) return;  // memory ran out while it was made
  m_gsState->m_stateFlags |= Ps2ShaderGsState::GONE;
  if (m_gsState->m_useCount == 0) delete m_gsState;
}

void Ps2Shader::releaseTransfers() {
  m_device->imageUploadPool()->releasePackets(m_transferPackets, m_packetCount);
  m_packetCount = 0;
}

void Ps2Shader::setLayer(u32 index, const DeviceShaderLayer& layer) {
  if (index >= MAX_LAYERS) return;
  // Without memory for the slot the layer is not set (the loop never ended).
  while (m_layers.count() <= index)
    if (m_layers.append(Layer{0, 0, nullptr, 0, 0}) < 0) return;
  Ps2Texture* texture = static_cast<Ps2Texture*>(layer.texture);
  m_layers[index] = Layer{layer.mode, layer.flagMask, texture, layer.blendWord, layer.extraWord};
  // Mirrored into the GS state because compare() works on storages alone.
  m_gsState->m_storages[index] = texture ? texture->storage() : nullptr;
  m_dirty = 1;
}

void Ps2Shader::getLayer(u32 index, DeviceShaderLayer& out) {
  if (index >= m_layers.count()) return;
  const Layer& l = m_layers[index];
  out = DeviceShaderLayer{l.mode, l.flagMask, l.texture, l.sourceFactor, l.destinationFactor};
}

void Ps2Shader::enableFlag(u32 bit) {
  // The argument is a bit number, not a mask. Setting a bit that is already set does not make the
  // shader dirty.
  if (bit >= 32 || (m_flags & (1u << bit))) return;
  m_flags |= 1u << bit;
  m_dirty = 1;
}

void Ps2Shader::disableFlag(u32 bit) {
  if (bit >= 32 || !(m_flags & (1u << bit))) return;
  m_flags &= ~(1u << bit);
  m_dirty = 1;
}

void Ps2Shader::setAlphaFunction(u32 code) {
  if (code > 7 || kAtst[code] == m_alphaFunction) return;
  m_alphaFunction = kAtst[code];
  m_dirty = 1;
}

void Ps2Shader::setAlphaReference(u32 value) {
  // Halved because GS alpha counts 0x80 as 1.0: 255 becomes 127, and 200 and 201 both become 100.
  const u32 r = (value & 255) >> 1;
  if (r == m_alphaReference) return;
  m_alphaReference = r;
  m_dirty = 1;
}

u64 Ps2Shader::testValue() const {
  // The depth test stays enabled and flag bit 0 only picks its method, 2 (greater or equal) or 1
  // (always). With both low flags set and no alpha test the value is 0x50000.
  u64 test = 1ull << 16 | (u64)((m_flags & 1) ? 2 : 1) << 17;  // ZTE, ZTST
  if (m_flags & 2) {
    if (m_alphaFunction != ATST_ALWAYS) test |= 1 | (u64)m_alphaFunction << 1 | (u64)m_alphaReference << 4;
  } else {
    // Without flag bit 1 depth must not be written, so this uses up the alpha test, and the alpha
    // function and reference have no effect.
    test |= 1 | 1ull << 12;  // alpha never passes; colour only (no depth)
  }
  return test;
}

// Fits source * factor + destination * factor into the single GS formula. All selectors start at
// zero colour; the source case fills in its term, then the destination case adds its own and wins
// where both set a field. Factors 6 and 7 give A = 0, B = 1, C = 0, D = 1, that is (Cs - Cd) * As
// + Cd, or 0x44.
u64 Ps2Shader::alphaFromFactors(u32 source, u32 destination) {
  u32 a = 2, b = 2, c = 2, d = 2, fix = 0;
  switch (source) {
    case 1: d = 0; break;
    case 6: a = 0; c = 0; break;
    case 7: b = 0; c = 0; d = 0; break;
    case 8: a = 0; c = 1; break;
    case 9: b = 0; c = 1; d = 0; break;
    default: break;
  }
  const bool sourceAlpha = source == 6;
  switch (destination) {
    case 1:
      if (sourceAlpha) {
        d = 1;
      } else {
        // Source alpha leaves D free for the destination; other sources may already hold D, so the
        // destination goes through A times the fixed 1.0.
        a = 1;
        c = 2;
        fix = 0x80;
      }
      break;
    case 6: a = 1; c = 0; break;
    case 7: b = 1; c = 0; d = 1; break;
    case 8:
      if (sourceAlpha) {
        d = 1;
      } else {
        a = 1;
        c = 1;
      }
      break;
    case 9: b = 1; c = 1; d = 1; break;
    default: break;
  }
  return alphaWord(a, b, c, d, fix);
}

// Adds source to destination, the same word that factors 1 and 1 give.
u64 Ps2Shader::missingLayerAlpha() { return alphaWord(1, 2, 2, 0, 0x80); }

u64 Ps2Shader::alphaValue(u32 layer) const {
  if (layer >= m_layers.count()) return missingLayerAlpha();
  return alphaFromFactors(m_layers[layer].sourceFactor, m_layers[layer].destinationFactor);
}

void Ps2Shader::prepare() {
  if (!m_dirty) return;
  m_textureCount = 0;
  m_layerSummary = 0;
  for (u32 i = 0; i < m_layers.count(); ++i) {
    const Layer& l = m_layers[i];
    // Skipped layers leave no gap: m_textures is packed, so its index need not be the layer's.
    if (l.mode != 0 || !l.texture) continue;
    m_textures[m_textureCount++] = l.texture;
    // Bits 0 to 2 merge the layers' flags; 8 and 16 tell which layer has a texture. Masks 1 and 2
    // on two textured layers give 1 + 8 + 2 + 16 = 27.
    m_layerSummary |= (l.flagMask & 7) | (i == 0 ? 8u : 16u);
  }
  // Only the depth bits are recomputed; PLANNED and GONE must survive.
  u32 state = m_gsState->m_stateFlags & ~(u32)(Ps2ShaderGsState::DEPTH_TEST | Ps2ShaderGsState::DEPTH_TEST_WRITE);
  if ((m_flags & 3) == 3) state |= Ps2ShaderGsState::DEPTH_TEST_WRITE;
  if (m_flags & 1) state |= Ps2ShaderGsState::DEPTH_TEST;
  m_gsState->m_stateFlags = state;
  const u64 test = testValue();
  m_gsState->m_registerPacket = m_device->packetPools()->makeShaderPacket(test, test, alphaValue(0), alphaValue(1),
                                                                        m_gsState->m_registerPacket);
  // Other textures need planning again even at the same level counts.
  m_seenLevels[0] = m_seenLevels[1] = UNSEEN;
  m_dirty = 0;
}

// Shrinks the largest upload, the later one on a tie, until all textures together fit one half of
// texture memory. False when the largest cannot shrink further.
bool Ps2Shader::fitHalf() {
  const u32 half = m_device->textureMemory()->halfBlocks();
  for (;;) {
    u32 total = 0, largest = 0;
    for (u32 i = 0; i < m_textureCount; ++i) {
      total += m_textures[i]->getUploadBlocks();
      if (m_textures[i]->getUploadBlocks() >= m_textures[largest]->getUploadBlocks()) largest = i;
    }
    // With no textures the total is 0 and this returns before m_textures[largest] is touched.
    if (total <= half) return true;
    if (!m_textures[largest]->shrinkUpload()) return false;
  }
}

bool Ps2Shader::fitTransfers() {
  bool reported = false;
  for (;;) {
    u32 transfers = 0, most = 0;
    for (u32 i = 0; i < m_textureCount; ++i) {
      transfers += m_textures[i]->getTransferCount();
      if (m_textures[i]->getTransferCount() >= m_textures[most]->getTransferCount()) most = i;
    }
    // Each half has its own packet per transfer: 6 transfers need 12, the first half using 0 to 5
    // and the second 6 to 11.
    m_packetCount = 2 * transfers;
    if (m_packetCount <= MAX_TRANSFERS) return true;
    if (!reported) printTransferDiagnostic();
    reported = true;
    // Fewer levels, fewer transfers: never more packets than the table holds.
    if (!m_textures[most]->shrinkUpload()) {
      // No packets have been taken yet, so a later releaseTransfers() must find none to give back.
      m_packetCount = 0;
      return false;
    }
  }
}

void Ps2Shader::printTransferDiagnostic() const {
  // The console's own lines, kept word for word (spelling and spaces too).
  std::printf("shader 0x%08x is fuct\n", (u32)(uintptr_t)this);
  std::printf("need more than the max load images %d max = %d\n", (int)m_packetCount, (int)MAX_TRANSFERS);
  for (u32 i = 0; i < m_textureCount; ++i) {
    std::printf("texture %d 0x%08x \n", (int)i, (u32)(uintptr_t)m_textures[i]);
    std::printf("needs %d loadimages\n", (int)m_textures[i]->getTransferCount());
  }
}

bool Ps2Shader::buildHalf(u32 h, bool trilinear) {
  Ps2ShaderGsState::Half& half = m_gsState->m_halves[h];
  Ps2DmaManager* manager = m_device->dmaManager();
  Ps2LoadImagePool* images = m_device->imageUploadPool();
  const u32 transfers = m_packetCount / 2;
  manager->releaseAtFrameEnd(half.uploadChain);
  half.uploadChain = manager->newFixedChain(DMA_UNCACHED_ACCELERATED, 2 * transfers + 2, DMA_CH_GIF);
  if (!half.uploadChain) return false;
  // Textures are laid end to end from the half's base: with base 8000 and a first texture of 500
  // blocks, the second starts at 8500. The packet index starts at 0 or at the transfer count.
  u32 gsBlock = (u32)half.gsBase, bytes = 0, next = h * transfers;
  for (u32 i = 0; i < m_textureCount; ++i) {
    bytes += m_textures[i]->writeUploads(*half.uploadChain, gsBlock, m_transferPackets + next);
    next += m_textures[i]->getTransferCount();
    gsBlock += m_textures[i]->getUploadBlocks();
  }
  // A short upload gets the NOP block, counted as a full 8192 bytes: 5000 becomes 13192. Longer
  // ones only need their end.
  if (bytes < MIN_UPLOAD_BYTES) {
    images->appendNopBlock(*half.uploadChain);
    bytes += MIN_UPLOAD_BYTES;
  } else {
    images->appendEnd(*half.uploadChain);
  }
  // The GIF chain calls it.
  half.uploadChain->addReturn();
  // A chain without its block (no memory) ends nowhere: the GIF chain must
  // not call it.
  if (half.uploadChain->isBroken()) return false;
  half.texturePacket =
      m_device->packetPools()->makeTextureSetPacket(m_textures, m_textureCount, trilinear, half.texturePacket);
  m_uploadBytes = bytes;
  return true;
}

u32 Ps2Shader::planUploads(bool trilinear, Utils::Vector<Ps2TextureStorage*>& frameStorages) {
  if (!(m_gsState->m_stateFlags & Ps2ShaderGsState::PLANNED)) {
    bool changed = false;
    for (u32 i = 0; i < m_textureCount; ++i) {
      const u32 levels = m_textures[i]->top() - m_textures[i]->bottom();
      // The chains depend on the level counts and the half bases, so they are rebuilt only when
      // one of these changed or prepare() reset the seen counts.
      if (levels != m_seenLevels[i]) {
        m_seenLevels[i] = levels;
        changed = true;
      }
    }
    const Ps2TextureMemory* memory = m_device->textureMemory();
    for (u32 h = 0; h < 2; ++h) {
      if ((s32)memory->halfBase(h) != m_gsState->m_halves[h].gsBase) {
        m_gsState->m_halves[h].gsBase = (s32)memory->halfBase(h);
        changed = true;
      }
    }
    if (changed) {
      // Set before the attempt, so a plan that fails is not tried again while the flag stays set.
      m_gsState->m_stateFlags |= Ps2ShaderGsState::PLANNED;
      releaseTransfers();
      // Shrinking done for an earlier plan is reset first, then blocks are fitted before transfers
      // are counted.
      for (u32 i = 0; i < m_textureCount; ++i) m_textures[i]->resetUpload();
      if (!fitHalf()) {
        std::printf("couldn't shrink texture uploads!\n");
        m_gsState->dropHalves();
        m_uploadBytes = m_gsState->m_uploadBytes = 0;
        return 0;
      }
      if (!fitTransfers() || !m_device->imageUploadPool()->takePackets(m_packetCount, m_transferPackets)) {
        m_packetCount = 0;
        m_gsState->dropHalves();
        m_uploadBytes = m_gsState->m_uploadBytes = 0;
        return 0;
      }
      if (!buildHalf(0, trilinear) || !buildHalf(1, trilinear)) {
        // Here the packets were already taken, so they go back to the pool, unlike in the failures
        // above.
        releaseTransfers();
        m_gsState->dropHalves();
        m_uploadBytes = m_gsState->m_uploadBytes = 0;
        return 0;
      }
      m_gsState->m_uploadBytes = m_uploadBytes;
    }
  }
  // Runs for a reused plan too, because each call has to mark the storages used and list them for
  // the frame.
  for (u32 i = 0; i < m_textureCount; ++i) {
    Ps2TextureStorage* storage = m_textures[i]->storage();
    if (!storage) continue;
    storage->use();
    (void)frameStorages.append(storage);  // room for every layer reserved by groupFor
  }
  return m_uploadBytes;
}

}  // namespace Draw
