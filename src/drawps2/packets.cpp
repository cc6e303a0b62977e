/*
 * Builds the VIF1 packets that feed VU1 and the GS, and appends DMA refs to them to a draw's
 * chain. Fixed packets are allocated once. Changing ones come from pools whose fill functions
 * write the VIF codes in advance, so that later calls patch the data and, in places, the program
 * to start. When state changes, a fresh packet is taken and the old one goes back to its pool,
 * because DMA may still be reading it. Several packets just unpack data at fixed offsets from TOPS
 * and leave the start of the VU program to a later MSCAL, so the order of refs in a chain matters.
 */
#include "drawps2/packets.h"

#include <cstdio>
#include <cstring>

#include "drawps2/device.h"
#include "drawps2/display.h"
#include "drawps2/dma.h"
#include "drawps2/lights.h"
#include "drawps2/material.h"
#include "drawps2/sampler.h"
#include "drawps2/shader.h"
#include "drawps2/texmem.h"
#include "drawps2/texture.h"
#include "drawps2/vupipeline.h"
#include "ee/kernel.h"

namespace Draw {

namespace {

constexpr u32 NOP = 0;
constexpr u32 STMOD0 = vifCode(VIF_STMOD, 0, 0);
constexpr u32 STCYCL44 = vifStcycl(4, 4);
constexpr u32 STCYCL11 = vifStcycl(1, 1);

// The address is an offset from TOPS, so one packet serves whichever VU1 input buffer is current.
u32 unpackV4_32(u32 n, u32 address) { return vifCode(VIF_UNPACK_V4_32, n, UNPACK_TOPS | address); }

void zero(Qword* p, u32 qwords) { std::memset(p, 0, (size_t)qwords * 16); }

// Packets whose first quadword is {NOP, STMOD 0, STCYCL 4/4, UNPACK V4-32 n to TOPS + a}.
template <u32 Qwords, u32 N, u32 Address>
void fillUnpackHeader(Qword* p) {
  zero(p, Qwords);
  setWords(p[0], NOP, STMOD0, STCYCL44, vifCode(VIF_UNPACK_V4_32, N, UNPACK_TOPS | Address));
}

// The header takes p[0] to p[2], so register i sits in p[3 + i]. The code that patches values
// later relies on that offset.
void fillRegisterPacket(Qword* p, u32 qwords, const u32* registers, u32 n) {
  zero(p, qwords);
  Ps2PacketPools::writeVuHeader(p, n);
  for (u32 i = 0; i < n; ++i) setAd(p[3 + i], registers[i], 0);
}

void fillEnv(Qword* p) {
  static const u32 kRegs[] = {GS_SCISSOR_1, GS_SCISSOR_2, GS_FOGCOL};
  fillRegisterPacket(p, 6, kRegs, 3);
}

void fillShader(Qword* p) {
  static const u32 kRegs[] = {GS_TEST_1, GS_TEST_2, GS_PABE, GS_ALPHA_1, GS_ALPHA_2};
  fillRegisterPacket(p, 8, kRegs, 5);
  setAd(p[7], GS_ALPHA_2, Ps2Shader::missingLayerAlpha());
}

// Four matrix quadwords follow the header. The sixth quadword is left over for the MSCAL, which
// the append methods write because lit, unlit and particle draws start different programs.
void fillModelMatrix(Qword* p) { fillUnpackHeader<6, 4, 0>(p); }

// 78 quadwords: a particle batch of at most 27 particles.
void fillParticles(Qword* p) {
  // Word offsets follow from the UNPACK sizes: 54 V4-32 vectors fill w[8] to w[223], 27 V4-8 fill
  // w[226] to w[252], and 27 V2-32 fill w[255] to w[308]. With a cycle of 4, each particle gets
  // four quadwords of VU memory: the first at offsets 1 to 4, the next at 5 to 8. Changing the
  // batch size moves every later code word.
  zero(p, 78);
  u32* w = p[0].w;
  w[0] = STMOD0;
  w[1] = STCYCL11;
  w[2] = vifCode(VIF_UNPACK_V4_16, 1, UNPACK_TOPS | UNPACK_UNSIGNED);
  w[5] = NOP;
  w[6] = vifStcycl(4, 2);
  w[7] = unpackV4_32(54, 1);
  w[224] = vifStcycl(4, 1);
  w[225] = vifCode(VIF_UNPACK_V4_8, 27, UNPACK_TOPS | UNPACK_UNSIGNED | 3);
  w[253] = vifStcycl(4, 1);
  w[254] = vifCode(VIF_UNPACK_V2_32, 27, UNPACK_TOPS | 4);
  w[309] = vifMscal(0);
}

// 77 quadwords: at most 31 dynamic vertices.
void fillDynamicVertices(Qword* p) {
  // Five header quadwords (w[3] to w[22]) go to offsets 0 to 4. Then three arrays of 31 are
  // interleaved with a stride of four: V4-8 data at 5, V4-32 data at 6 and 7, so the second vertex
  // starts at 9. The arrays begin at w[25], w[150] and w[182].
  zero(p, 77);
  u32* w = p[0].w;
  w[0] = STMOD0;
  w[1] = STCYCL11;
  w[2] = unpackV4_32(5, 0);
  w[11] = w[12] = w[13] = 0xCD7FFFFF;  // -268435440.0
  w[14] = w[15] = w[16] = w[17] = 0x4D7FFFFF;  // 268435440.0
  w[22] = floatBits(1.0f);
  w[23] = vifStcycl(4, 1);
  w[24] = unpackV4_32(31, 6);
  w[149] = vifCode(VIF_UNPACK_V4_8, 31, UNPACK_TOPS | UNPACK_UNSIGNED | 5);
  w[181] = unpackV4_32(31, 7);
  w[306] = vifMscal(0);
}

// The primitive descriptor table: per kind, variant A and B {PRIM, NREG, REGS}.
struct Descriptor {
  u32 prim, nreg;
  u64 regs;
};
// A zero prim marks a variant with no descriptor, whose tags stay zero. REGS is read from the low
// nibble up, so 0x412 is ST, RGBAQ, XYZF2 for one vertex; an NREG of 6 or 9 repeats that for two
// or three vertices in a loop.
const Descriptor kDescriptors[9][2] = {
    {{0, 0, 0}, {0, 0, 0}},
    {{0x49, 6, 0x412412}, {0x49, 6, 0x412412}},
    {{0x4B, 9, 0x412412412ull}, {0x4D, 3, 0x412}},
    {{0x4C, 3, 0x412}, {0x4D, 3, 0x412}},
    {{0x4A, 9, 0x412412412ull}, {0x4A, 3, 0x412}},
    {{0x4C, 3, 0x412}, {0x4D, 3, 0x412}},
    {{0, 0, 0}, {0, 0, 0}},
    {{0, 0, 0}, {0, 0, 0}},
    {{0x44, 3, 0x412}, {0, 0, 0}},
};

const Ps2PacketPool::Fill kFills[Ps2PacketPools::POOL_COUNT] = {
    nullptr, fillEnv, fillShader, fillUnpackHeader<6, 5, 6>, fillUnpackHeader<4, 3, 11>,
    fillModelMatrix, fillUnpackHeader<20, 19, 14>, nullptr, fillUnpackHeader<5, 4, 4>,
    fillParticles, fillDynamicVertices,
};
const char* const kNames[Ps2PacketPools::POOL_COUNT] = {
    "vuTexSetPkts", "gsEnvSetPkts", "shaderPkts", "materialPkts", "codeAddrPkts", "modelMatrixPkts",
    "sceneDataPkts", "lightPkts", "modelSetupPkts", "particlePkts", "dyVertPkts",
};
const u32 kQwords[Ps2PacketPools::POOL_COUNT] = {15, 6, 8, 6, 4, 6, 20, 34, 5, 78, 77};

}  // namespace

// DIRECT counts the GIF tag as well as the n registers, hence n + 1. A wrong count would make VIF1
// take the codes that follow as GS data, or GS data as codes.
void Ps2PacketPools::writeDirectHeader(Qword* packet, u32 n) {
  setWords(packet[0], NOP, NOP, vifCode(VIF_FLUSH, 0, 0), vifCode(VIF_DIRECT, 0, (n + 1) & 0xFFFF));
  setQword(packet[1], gifTag(n, 1, 0, 0, GIF_PACKED, 1), GIF_REG_AD);
}

// The first UNPACK passes the size of the block, tag included, as groups of four quadwords and a
// rest: five registers make 6 quadwords, so 1 group and 2 over. The second UNPACK puts the block
// itself at offset 1. The check on n just prints, so callers must keep within the maximum.
void Ps2PacketPools::writeVuHeader(Qword* packet, u32 n) {
  if (n > MAX_VU_REGISTERS) std::printf("reg count too high %d, max is %d\n", (int)n, (int)MAX_VU_REGISTERS);
  const u32 groups = (n + 1) / 4, rest = (n + 1) % 4;
  setWords(packet[0], STCYCL44, STMOD0, unpackV4_32(1, 0), groups);
  setWords(packet[1], rest, 0, 0, unpackV4_32(n + 1, 1));
  setQword(packet[2], gifTag(n, 1, 0, 0, GIF_PACKED, 1), GIF_REG_AD);
}

// The texture count goes in p[0].w[3], as data of the first UNPACK. Each GS context then has six
// quadwords, a tag and five registers: p[2] to p[7] and p[8] to p[13]. The context pointer is the
// owning object, whose program address must be set before the pool makes its first packet.
void Ps2PacketPools::fillTexSet(Qword* p, void* context) {
  const Ps2PacketPools* pools = static_cast<const Ps2PacketPools*>(context);
  zero(p, 15);
  setWords(p[0], STMOD0, STCYCL44, vifCode(VIF_UNPACK_S32, 1, UNPACK_TOPS), 0);
  setWords(p[1], 0, 0, 0, unpackV4_32(12, 1));
  static const u32 kRegs[2][5] = {{GS_TEXFLUSH, GS_TEX0_1, GS_TEX1_1, GS_MIPTBP1_1, GS_MIPTBP2_1},
                                  {GS_TEXFLUSH, GS_TEX0_2, GS_TEX1_2, GS_MIPTBP1_2, GS_MIPTBP2_2}};
  for (u32 c = 0; c < 2; ++c) {
    setQword(p[2 + 6 * c], gifTag(5, 1, 0, 0, GIF_PACKED, 1), GIF_REG_AD);
    for (u32 i = 0; i < 5; ++i) setAd(p[3 + 6 * c + i], kRegs[c][i], 0);
  }
  setWords(p[14], vifMscal(pools->m_texProgram), 0, 0, 0);
}

// Words 1 and 2 of p[0] are the four halfwords of the first UNPACK, patched with the light counts
// later. p[1] to p[32] take the light records, and the MSCAL in p[33] runs once they are in.
void Ps2PacketPools::fillLights(Qword* p, void* context) {
  const Ps2PacketPools* pools = static_cast<const Ps2PacketPools*>(context);
  zero(p, 34);
  setWords(p[0], vifCode(VIF_UNPACK_V4_16, 1, UNPACK_TOPS), 0, 0, unpackV4_32(32, 1));
  setWords(p[33], vifMscal(pools->m_lightProgram), 0, 0, 0);
}

Ps2PacketPools::Ps2PacketPools(Ps2DisplayDevice* device)
    : m_device(device),
      m_manager(device->dmaManager()),
      m_flushPacket(nullptr),
      m_gatePacket(nullptr),
      m_mscalZeroPacket(nullptr),
      m_registerStartPacket(nullptr),
      m_drawStartPacket(nullptr),
      m_defaultMaterialPacket(nullptr),
      m_flushRef{},
      m_gateRef{},
      m_mscalZeroRef{},
      m_registerStartRef{},
      m_drawStartRef{},
      m_defaultMaterialRef{},
      m_pools{},
      m_poolQwords{},
      m_currentEnvPacket(nullptr),
      m_envRef{},
      m_currentSceneDataPacket(nullptr),
      m_sceneDataRef{},
      m_defaultModelSetupPacket(nullptr),
      m_defaultModelSetupRef{},
      m_primitivePackets{},
      m_primitiveRefs{},
      m_vif1Handler(-1) {
  const Ps2VUPipeline* vu = device->vuPipeline();
  const auto address = [vu](Ps2VUPipeline::Stage s) { return (u32)vu->stageAddress(s); };
  // The program addresses are read before anything is built, because the prebuilt packets and the
  // pool fills embed them in MSCAL codes.
  m_litMatrixProgram = address(Ps2VUPipeline::STAGE_SET_MODEL_MATRIX);
  m_unlitMatrixProgram = address(Ps2VUPipeline::STAGE_SET_NONLIT_MODEL_MATRIX);
  m_particleMatrixProgram = address(Ps2VUPipeline::STAGE_SET_PARTICLE_MATRICES);
  m_registerProgram = address(Ps2VUPipeline::STAGE_SET_GS_REGISTERS);
  m_drawProgram = address(Ps2VUPipeline::STAGE_COPY_STATIC_DATA);
  m_texProgram = address(Ps2VUPipeline::STAGE_SETUP_TEXSTATE);
  m_lightProgram = address(Ps2VUPipeline::STAGE_SETUP_VU_LIGHTS);
  buildPrebuilt();
  for (u32 i = 0; i < POOL_COUNT; ++i) {
    m_poolQwords[i] = kQwords[i];
    const u32 bytes = kQwords[i] * 16;
    if (i == POOL_TEX_SET)
      m_pools[i] = new (std::nothrow) Ps2PacketPool(kNames[i], m_manager, DMA_UNCACHED_ACCELERATED, bytes, this, fillTexSet);
    else if (i == POOL_LIGHT)
      m_pools[i] = new (std::nothrow) Ps2PacketPool(kNames[i], m_manager, DMA_UNCACHED_ACCELERATED, bytes, this, fillLights);
    else
      m_pools[i] = new (std::nothrow) Ps2PacketPool(kNames[i], m_manager, DMA_UNCACHED_ACCELERATED, bytes, kFills[i]);
    if (!m_pools[i]) return;  // the device stays closed
  }
  // This one is held for the object's whole life but comes from a pool, so it can be taken only
  // after the loop above and goes back through release in the destructor.
  m_defaultModelSetupPacket = takeModelSetupPacket();
  if (Qword* p = m_defaultModelSetupPacket) {
    setWords(p[1], floatBits(1.0f), floatBits(1.0f), floatBits(1.0f), floatBits(1.0f));
    setWords(p[2], floatBits(0.0f), floatBits(0.0f), floatBits(0.0f), floatBits(1.0f));
    setWords(p[3], floatBits(1.0f), floatBits(0.0f), floatBits(127.0f), floatBits(0.0f));
    setWords(p[4], 0, (u32)-63, 0, 0);
    writeRefTag(m_defaultModelSetupRef, dmaAddress(p), 5);
  }
  buildPrimitivePackets();
  m_defaultMaterialPacket = allocatePacket(6, m_defaultMaterialRef);
  if (m_defaultMaterialPacket) fillUnpackHeader<6, 5, 6>(m_defaultMaterialPacket);
}

// The packet belongs to the caller, who frees it through the manager and not through a pool. It
// starts zeroed, and a zero word is a VIF NOP, so unwritten words do nothing. On failure ref is
// left as it was.
Qword* Ps2PacketPools::allocatePacket(u32 qwords, Qword& ref) {
  const u32 address = m_manager->allocate(qwords * 16, DMA_UNCACHED_ACCELERATED);
  if (!address) return nullptr;
  Qword* p = dmaView<Qword>(address, qwords * 16);
  zero(p, qwords);
  writeRefTag(ref, address, qwords);
  return p;
}

void Ps2PacketPools::buildPrebuilt() {
  if ((m_flushPacket = allocatePacket(1, m_flushRef)))
    setWords(m_flushPacket[0], vifCode(VIF_FLUSH, 0, 0), NOP, vifCode(VIF_FLUSHA, 0, 0), NOP);
  // The order is TEXFLUSH, then FLUSHA to let running transfers end, then MSKPATH3 with 0 to open
  // PATH3. Quadwords 5 to 51 stay zero and are NOPs that VIF1 steps through while the path is
  // open, until g[52] masks it again with 0x8000.
  if ((m_gatePacket = allocatePacket(GATE_QWORDS, m_gateRef))) {
    Qword* g = m_gatePacket;
    writeDirectHeader(g, 1);
    setAd(g[2], GS_TEXFLUSH, 0);
    setWords(g[3], NOP, NOP, vifCode(VIF_FLUSHA, 0, 0), NOP);
    setWords(g[4], vifCode(VIF_MSKPATH3, 0, 0), NOP, NOP, NOP);
    setWords(g[52], NOP, vifCode(VIF_MSKPATH3, 0, 0x8000), NOP, NOP);
  }
  if ((m_mscalZeroPacket = allocatePacket(1, m_mscalZeroRef))) setWords(m_mscalZeroPacket[0], vifMscal(0), NOP, NOP, NOP);
  if ((m_registerStartPacket = allocatePacket(1, m_registerStartRef)))
    setWords(m_registerStartPacket[0], vifMscal(m_registerProgram), NOP, NOP, NOP);
  // Writes the input's offsets 0 and 1, the two that the other draw setup packets leave free, then
  // starts the draw program. The V4-16 data is the halfwords 0, 7, 3, 0.
  if ((m_drawStartPacket = allocatePacket(DRAW_START_QWORDS, m_drawStartRef))) {
    setWords(m_drawStartPacket[0], STMOD0, STCYCL11, vifCode(VIF_UNPACK_S32, 1, UNPACK_TOPS), 1);
    setWords(m_drawStartPacket[1], vifCode(VIF_UNPACK_V4_16, 1, UNPACK_TOPS | 1), 0 | 7u << 16, 3 | 0u << 16,
             vifMscal(m_drawProgram));
  }
}

void Ps2PacketPools::buildPrimitivePackets() {
  for (u32 variant = 0; variant < PRIMITIVE_VARIANTS; ++variant) {
    const u32 secondLayer = variant & 1, fog = variant >> 1;
    for (u32 kind = 0; kind < PRIMITIVE_KINDS; ++kind) {
      Qword* p = allocatePacket(PRIMITIVE_QWORDS, m_primitiveRefs[variant][kind]);
      m_primitivePackets[variant][kind] = p;
      if (!p) continue;
      setWords(p[0], NOP, STMOD0, STCYCL44, unpackV4_32(4, 2));
      for (u32 v = 0; v < 2; ++v) {
        const Descriptor& d = kDescriptors[kind][v];
        if (!d.prim) continue;
        // In the GS PRIM layout 0x10 enables texturing, 0x20 fog, and 0x200 selects context 2. For
        // kind 2, variant A, with fog and a second layer, the first tag gets 0x4B | 0x30 = 0x7B
        // and the second 0x4B | 0x210 = 0x25B.
        const u32 first = d.prim | 0x10 | (fog ? 0x20 : 0);
        const u32 second = d.prim | (secondLayer ? 0x10 : 0) | 0x200;
        setQword(p[1 + 2 * v], gifTag(0, 1, 1, first, GIF_PACKED, d.nreg), d.regs);
        setQword(p[2 + 2 * v], gifTag(0, 1, 1, second, GIF_PACKED, d.nreg), d.regs);
      }
    }
  }
}

Ps2PacketPools::~Ps2PacketPools() {
  // The gate packet is sent here, so this has to come before it is freed below.
  sendGateHead();
  for (Qword* p : {m_flushPacket, m_gatePacket, m_mscalZeroPacket, m_registerStartPacket, m_drawStartPacket,
                   m_defaultMaterialPacket})
    if (p) m_manager->free(dmaAddress(p));
  // The pools exist unless memory ran out while they were made, before any
  // packet was taken.
  if (m_pools[POOL_GS_ENV]) pool(POOL_GS_ENV).release(m_currentEnvPacket);
  if (m_pools[POOL_SCENE_DATA]) pool(POOL_SCENE_DATA).release(m_currentSceneDataPacket);
  if (m_pools[POOL_MODEL_SETUP]) pool(POOL_MODEL_SETUP).release(m_defaultModelSetupPacket);
  for (Ps2PacketPool*& p : m_pools) {
    delete p;
    p = nullptr;
  }
  for (const ParticleStart& s : m_particleStarts) m_manager->free(dmaAddress(s.packet));
  m_particleStarts.clear();
  for (auto& variant : m_primitivePackets)
    for (Qword* p : variant)
      if (p) m_manager->free(dmaAddress(p));
  removeVif1Handler();
}

void Ps2PacketPools::appendQword(const Qword& q, DmaChain& chain) { chain.addQword(&q); }

// The packet only loads the register block; the start ref behind it runs the program that uses it.
// A null packet adds neither, so the program is not run on old input.
void Ps2PacketPools::appendRegisterPacket(const Qword* packet, u32 qwords, DmaChain& chain) const {
  if (!packet) return;
  chain.addRef(dmaAddress(packet), qwords);
  chain.addQword(&m_registerStartRef);
}

void Ps2PacketPools::appendShaderPacket(const Qword* packet, DmaChain& chain) const {
  appendRegisterPacket(packet, m_poolQwords[POOL_SHADER], chain);
}

// p[5], GS_PABE, is not patched and keeps the zero from the fill. releaseFirst is given up even
// when null is returned, so the caller must not use it again.
Qword* Ps2PacketPools::makeShaderPacket(u64 test1, u64 test2, u64 alpha1, u64 alpha2, Qword* releaseFirst) {
  Qword* p = pool(POOL_SHADER).take(releaseFirst);
  if (!p) return nullptr;
  setAd(p[3], GS_TEST_1, test1);
  setAd(p[4], GS_TEST_2, test2);
  setAd(p[6], GS_ALPHA_1, alpha1);
  setAd(p[7], GS_ALPHA_2, alpha2);
  return p;
}

namespace {

// Blocks and widths of levels k of a texture, for TEX0 and MIPTBP.
u64 levelField(const Ps2Texture* t, s32 k) {
  // k can be negative when the caller steps below a small top level. The signed compare returns 0
  // before the shift would see it.
  if (k < (s32)t->bottom()) return 0;
  // Width in units of 64 texels, rounded up: level 8 gives (256 + 63) / 64 = 4, and level 3 gives
  // 71 / 64 = 1. Block and width take 20 bits, the spacing of the levels in MIPTBP.
  const u64 width = ((1u << k) + 63) / 64;
  return (u64)(t->getLevelGsBlock((u32)k) & 0x3FFF) | (width & 0x3F) << 14;
}

}  // namespace

Qword* Ps2PacketPools::makeTextureSetPacket(Ps2Texture* const* textures, u32 count, bool trilinear,
                                            Qword* releaseFirst) {
  // Null is returned both for no textures and for no memory. Either way releaseFirst has gone back
  // to the pool.
  if (count == 0) {
    releaseTextureSetPacket(releaseFirst);
    return nullptr;
  }
  Qword* p = pool(POOL_TEX_SET).take(releaseFirst);
  if (!p) return nullptr;
  p[0].w[3] = count;
  for (u32 i = 0; i < count && i < 2; ++i) {
    const Ps2Texture* t = textures[i];
    // n is the largest level and m the number of smaller ones below it: an upload top of 9 with
    // bottom 3 gives n = 8, a 256-texel side, and m = 5.
    const s32 n = (s32)t->getUploadTop() - 1;
    const s32 m = n - (s32)t->bottom();
    const Image::Format* f = t->storageFormat();
    const u64 tcc = f && f->hasAlpha() && f->id() != 2 ? 1 : 0;
    // TW and TH both get n, so textures are square here. With a palette, CLD is set to 1 so that
    // writing TEX0 also loads the CLUT.
    u64 tex0 = levelField(t, n) | (u64)t->psm() << 20 | (u64)(n & 0xF) << 26 | (u64)(n & 0xF) << 30 | tcc << 34;
    if (t->clut()) tex0 |= (u64)(t->clut()->gsBlock() & 0x3FFF) << 37 | (u64)PSM_CT32 << 51 | 1ull << 61;
    u64 tex1 = (u64)(m & 7) << 2 | (u64)0xFFFFFFC1u << 32;
    // Bit 5 is the magnification filter and bits 6 to 8 the minification filter: 5 blends between
    // mip levels, 4 picks the nearest one, and 2 samples without filtering. Unfiltered textures
    // ignore trilinear.
    if (t->filtered())
      tex1 |= 1u << 5 | (u64)(trilinear ? 5 : 4) << 6;
    else
      tex1 |= (u64)2 << 6;
    const u64 mip1 = levelField(t, n - 1) | levelField(t, n - 2) << 20 | levelField(t, n - 3) << 40;
    const u64 mip2 = levelField(t, n - 4) | levelField(t, n - 5) << 20 | levelField(t, n - 6) << 40;
    // Skips the tag and TEXFLUSH, landing on TEX0 in p[4] or p[10]. Just the low 64 bits are
    // written, since the fill has put the register addresses in the upper half. With one texture
    // the second group keeps its earlier content.
    Qword* q = p + 4 + 6 * i;
    q[0].w[0] = (u32)tex0;
    q[0].w[1] = (u32)(tex0 >> 32);
    q[1].w[0] = (u32)tex1;
    q[1].w[1] = (u32)(tex1 >> 32);
    q[2].w[0] = (u32)mip1;
    q[2].w[1] = (u32)(mip1 >> 32);
    q[3].w[0] = (u32)mip2;
    q[3].w[1] = (u32)(mip2 >> 32);
  }
  return p;
}

void Ps2PacketPools::appendEnvPacket(DmaChain& chain) {
  Ps2DisplayState* state = m_device->displayState();
  // A packet that could not be had leaves the pointer null, so the next call tries again although
  // the dirty flag has been cleared.
  if (state->envDirty() || !m_currentEnvPacket) {
    Qword* p = pool(POOL_GS_ENV).take(m_currentEnvPacket);
    m_currentEnvPacket = p;
    if (p) {
      const u32 c = state->fogRegisterColour();
      setAd(p[3], GS_SCISSOR_1, state->scissor());
      setAd(p[4], GS_SCISSOR_2, state->scissor());
      // Red and blue change places, as FOGCOL wants red in the low byte: 0x112233 becomes
      // 0x332211.
      setAd(p[5], GS_FOGCOL, ((c >> 16) & 0xFF) | ((c >> 8) & 0xFF) << 8 | (c & 0xFF) << 16);
      writeRefTag(m_envRef, dmaAddress(p), 6);
    }
    state->clearEnvDirty();
  }
  if (!m_currentEnvPacket) return;
  chain.addQword(&m_envRef);
  chain.addQword(&m_registerStartRef);
}

bool Ps2PacketPools::appendDrawSetup(u32 kind, const Ps2LightList*, Ps2Material* material, DmaChain& chain,
                                     u32 secondLayer) {
  // The scene's data is built again until its packet could be had.
  if (m_device->takeSceneDataDirty() || !m_currentSceneDataPacket) rebuildSceneData();
  if (!m_currentSceneDataPacket) return false;
  // The five refs are reserved together, so a full chain gets none of them rather than a partial
  // setup.
  Qword* q = chain.reserve(5);
  if (!q) return false;
  // Bit 0 is the second layer and bit 1 fog, the same numbering buildPrimitivePackets uses.
  const u32 variant = (secondLayer ? 1 : 0) | ((m_device->fogMode() & 0x80) ? 2 : 0);
  kind %= PRIMITIVE_KINDS;
  // Each packet fills its own range of the VU1 input: primitive tags 2 to 5, material 6 to 10,
  // code addresses 11 to 13, scene data 14 to 32. The draw start fills 0 and 1 and holds the
  // MSCAL, so it must stay last.
  q[0] = m_primitiveRefs[variant][kind];
  q[1] = material ? material->useRef() : m_defaultMaterialRef;
  const u32 set = (m_device->features() & Ps2DisplayDevice::FEATURE_CODE_SET) ? 1 : 0;
  q[2] = m_device->vuPipeline()->codeAddressRef(set, kind);
  q[3] = m_sceneDataRef;
  q[4] = m_drawStartRef;
  return true;
}

// The header is followed by 2 quadwords of fog, 1 of viewport scale and 4 matrices of 4 each, 19
// in all, which is the count in the pool's UNPACK. A new packet is taken each time, as draws
// already queued refer to the old one.
void Ps2PacketPools::rebuildSceneData() {
  Qword* p = pool(POOL_SCENE_DATA).take(m_currentSceneDataPacket);
  m_currentSceneDataPacket = p;
  if (!p) return;
  std::memcpy(&p[1], m_device->fogRecord(), 32);
  std::memcpy(&p[3], m_device->viewportScale(), 16);
  static const u32 kKinds[4] = {Ps2DisplayDevice::KIND_1, Ps2DisplayDevice::KIND_2, Ps2DisplayDevice::KIND_COMBINED,
                                Ps2DisplayDevice::KIND_VIEWPORT};
  for (u32 i = 0; i < 4; ++i) {
    const float* m = m_device->transformMatrixAddress(kKinds[i]);
    if (m) std::memcpy(&p[4 + 4 * i], m, 64);
  }
  writeRefTag(m_sceneDataRef, dmaAddress(p), 20);
}

Qword* Ps2PacketPools::takeModelMatrixPacket() { return pool(POOL_MODEL_MATRIX).takeForFrame(); }

// p must not be null, and it returns to its pool by itself. The setup ref goes first because the
// matrix packet ends in the MSCAL; in the other order the program would start without the setup
// data.
void Ps2PacketPools::appendModelMatrix(Qword* p, const Qword& setupRef, const Ps2LightList* lights,
                                       DmaChain& chain) {
  const bool lit = lights && lights->total() > 0;
  p[5].w[0] = vifMscal(lit ? m_litMatrixProgram : m_unlitMatrixProgram);
  const float* m = m_device->transformMatrixAddress(Ps2DisplayDevice::KIND_MODEL);
  if (m) std::memcpy(&p[1], m, 64);
  chain.addQword(&setupRef);
  chain.addRef(dmaAddress(p), 6);
}

void Ps2PacketPools::appendParticleMatrix(Qword* p, DmaChain& chain) {
  p[5].w[0] = vifMscal(m_particleMatrixProgram);
  const float* m = m_device->transformMatrixAddress(Ps2DisplayDevice::KIND_MODEL);
  if (m) std::memcpy(&p[1], m, 64);
  chain.addRef(dmaAddress(p), 6);
}

// Enabled lights are packed without gaps, directional, then point, then spot. Their records
// together must fit the 32 quadwords before the MSCAL in p[33].
Qword* Ps2PacketPools::makeLightPacket(const Ps2LightList& lights, Qword* releaseFirst) {
  Qword* p = pool(POOL_LIGHT).take(releaseFirst);
  if (!p) return nullptr;
  u16 copied[3] = {0, 0, 0};
  u32 at = 1;
  for (u32 kind = 0; kind < 3; ++kind) {
    const u32 count = kind == 0 ? lights.directionalCount() : kind == 1 ? lights.pointCount() : lights.spotCount();
    for (u32 i = 0; i < count; ++i) {
      const Ps2Light* light = lights.light(kind, i);
      if (!light || !const_cast<Ps2Light*>(light)->isEnabled()) continue;
      std::memcpy(&p[at], light->data(), (size_t)light->qwords() * 16);
      at += light->qwords();
      ++copied[kind];
    }
  }
  // Halfwords hold the enabled count of each kind, then the list's total: two directional lights
  // and one point light make 0x00010002 here.
  p[0].w[1] = copied[0] | (u32)copied[1] << 16;
  p[0].w[2] = copied[2] | lights.total() << 16;
  return p;
}

// One packet is kept for each pair (a, b) and reused until the destructor frees it, so callers
// must neither change nor free it.
Qword* Ps2PacketPools::particleStartPacket(u32 a, u32 b) {
  for (const ParticleStart& s : m_particleStarts)
    if (s.a == a && s.b == b) return s.packet;
  Qword ref;
  Qword* p = allocatePacket(PARTICLE_START_QWORDS, ref);
  if (!p) return nullptr;
  u32* w = p[0].w;
  w[0] = vifCode(VIF_STROW, 0, 0);
  // In offset mode VIF1 adds these row values as integers to the unpacked halfwords, which yields
  // floats without a conversion. A halfword n on 384.0 reads as 384 + n / 32768, so 32768 gives
  // 385.0; on 49152.0 a step is 1/256.
  w[1] = w[2] = w[3] = floatBits(384.0f);
  w[4] = floatBits(49152.0f);
  w[5] = vifCode(VIF_STMOD, 0, 1);
  w[6] = vifStcycl(4, 2);
  // NUM starts at bit 16, so b << 17 asks for 2 * b vectors, two per particle. This code ends the
  // second quadword, and VIF1 takes the next 16 * b bytes of the stream as its data, so the
  // particle data has to be sent between p[1] and p[2].
  w[7] = vifCode(VIF_UNPACK_V4_16, 0, UNPACK_TOPS | UNPACK_UNSIGNED | 6) | b << 17;
  w[8] = STMOD0;
  w[9] = STCYCL11;
  w[10] = unpackV4_32(5, 0);
  const u32 big = 0x4D7FFFFF, small = 0xCD7FFFFF;
  const u32 data[20] = {a,     b,     floatBits(-49160.0f), floatBits(0.0f),
                        floatBits(-49160.0f), floatBits(-49160.0f), floatBits(0.0f), 109,
                        small, small, small, big,
                        big,   big,   big,   9 * a,
                        0,     0,     0,     floatBits(1.0f)};
  std::memcpy(&w[11], data, sizeof(data));
  w[31] = vifMscal(0);
  // A packet the list cannot keep would never be freed.
  if (m_particleStarts.append(ParticleStart{a, b, p}) < 0) {
    m_manager->free(dmaAddress(p));
    return nullptr;
  }
  return p;
}

Qword* Ps2PacketPools::takeParticlePacket() {
  Qword* p = pool(POOL_PARTICLE).takeForFrame();
  if (p) p[0].w[3] = 0;  // halfwords 6 and 7: the count
  return p;
}

// The first two header words are cleared because a recycled packet still holds those of its last
// use.
Qword* Ps2PacketPools::takeDynamicVertexPacket() {
  Qword* p = pool(POOL_DYNAMIC_VERTEX).takeForFrame();
  if (p) {
    p[0].w[3] = 0;
    p[1].w[0] = 0;
  }
  return p;
}

void Ps2PacketPools::frameSwitch() {
  for (Ps2PacketPool* p : m_pools) p->frameSwitch();
}

// Blocks until the transfer has ended, so the packet may be changed or freed on return.
void Ps2PacketPools::sendOnVif1(const Qword* packet, u32 qwords) {
  if (!packet) return;
  armDmaChannel(DMA_CH_VIF1);
  dmaSendNormal(DMA_CH_VIF1, dmaAddress(packet), qwords, 1);
  waitDmaChannel(DMA_CH_VIF1);
}

// Quadword 48 lies in the zeroed stretch of the gate packet, so this sends four NOPs.
void Ps2PacketPools::sendGateNops() { sendOnVif1(m_gatePacket ? m_gatePacket + 48 : nullptr, 1); }

// The whole TEXFLUSH packet: its first quadword alone would leave VIF1
// waiting for DIRECT data.
void Ps2PacketPools::sendGateHead() { sendOnVif1(m_gatePacket, 3); }

void Ps2PacketPools::installVif1Handler(Ps2GpuSampler* sampler) {
  if (m_vif1Handler >= 0) return;
  m_vif1Handler = AddIntcHandler2(INTC_VIF1, Ps2DisplayDevice::onVif1Interrupt, 0, sampler);
  EnableIntc(INTC_VIF1);
}

// Resetting the handle to -1 makes a second call, such as the destructor's, do nothing.
void Ps2PacketPools::removeVif1Handler() {
  if (m_vif1Handler < 0) return;
  RemoveIntcHandler(INTC_VIF1, m_vif1Handler);
  DisableIntc(INTC_VIF1);
  m_vif1Handler = -1;
}

}  // namespace Draw
