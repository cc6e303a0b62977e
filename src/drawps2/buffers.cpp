/*
 * Sizes the frame and depth storage of a render target, finds it a place in GS memory, and
 * prebuilds the register packets that frames later append to their DMA chains. The base
 * constructor settles format and place; the derived constructors then call buildPackets, which
 * needs both. A failed placement leaves the block at -1, and packet building and clearing then do
 * nothing. Packets that get replaced go through retirePacket instead of being freed at once,
 * because the hardware may still be reading them. Moving a texture buffer runs the same packet
 * building again with the new block.
 */
#include "drawps2/buffers.h"

#include <cstdio>

#include "drawps2/device.h"
#include "drawps2/display.h"
#include "drawps2/dma.h"
#include "drawps2/framechains.h"
#include "drawps2/packets.h"
#include "drawps2/texture.h"
#include "ee/libdma.h"
#include "utils/allocator.h"

namespace Draw {

namespace {

u32 roundUp(u32 v, u32 to) { return (v + to - 1) / to * to; }
u32 ceilDiv(u32 v, u32 by) { return (v + by - 1) / by; }
// Coordinates arrive in sixteenths of a pixel, the GS fixed-point format; the Z half of the
// register stays zero.
u64 xyz(u32 x16, u32 y16) { return (u64)(x16 & 0xFFFF) | (u64)(y16 & 0xFFFF) << 16; }
u64 stValue(float s, float t) { return (u64)floatBits(s) | (u64)floatBits(t) << 32; }

constexpr u64 kDimx16 = 0x1212303012123030ull;
constexpr u64 kClearPrim = 0x46;   // sprite, blended
constexpr u64 kScalePrim = 0x16;   // textured sprite
constexpr u64 kScaleTex1 = 0x100000261ull;
constexpr u64 kScaleTex0 = 0xEA8000000ull;  // 1024 x 1024, colour with alpha, decal
constexpr u64 kScaleRgbaq = 0x3F80000080808080ull;

}  // namespace

Ps2Buffer::Ps2Buffer(Ps2DisplayDevice* device, u32 width, u32 height, u32 colourBits, bool isScreen)
    : m_device(device),
      m_width(width),
      m_height(height),
      m_colourBits(colourBits),
      m_depthBits(16),
      m_clearColour(0),
      m_isScreen(isScreen ? 1 : 0),
      m_gsBlock(-1),
      m_zbp(0),
      m_frameBytes(0),
      m_depthBytes(0),
      m_psm(PSM_CT16),
      m_zpsm(PSM_Z16),
      m_envPacket(nullptr),
      m_frameA(0),
      m_frameB(0),
      m_pageA(0),
      m_pageB(0),
      m_drawPacket(nullptr),
      m_clearPacket(nullptr),
      m_clearQwords(0),
      m_scalePacket(nullptr),
      m_scaleQwords(0) {
  // The GS counts frame width in units of 64 pixels, so 500 becomes 512.
  if (m_width % 64) m_width = roundUp(m_width, 64);
  // Depth follows the requested colour depth, before the wide case below can lower the colour to
  // 16 bits. A wide 32-bit request thus ends with 16-bit colour and 32-bit depth.
  m_depthBits = (colourBits == 24 || colourBits == 32) ? colourBits : 16;
  const u32 depthBytesPerPixel = m_depthBits == 16 ? 2 : 4;
  if (m_width > 640 && isScreen) {
    // A wide buffer is drawn at 16 bits and scaled into a display buffer of
    // the requested depth.
    device->displayState()->setDisplayDepth(colourBits);
    m_colourBits = 16;
  }
  switch (m_colourBits) {
    case 24: m_colourBits = 32; m_psm = PSM_CT32; break;
    case 32: m_psm = PSM_CT32; break;
    // 16-bit colour beside deeper Z takes the S variant; buildPackets later picks the Z format by
    // the same pairing.
    case 16: m_psm = m_depthBits == 16 ? PSM_CT16 : PSM_CT16S; break;
    default: m_colourBits = 16; m_psm = PSM_CT16; break;
  }
  const u32 colourBytes = m_colourBits == 32 ? 4 : 2;
  if (isScreen)
    placeScreen(colourBytes, depthBytesPerPixel);
  else
    placeTexture();
}

// Tries to place the buffer and shrinks it by 64 pixels a time until it fits. Both sides are
// multiples of 64 here, so the subtraction meets zero exactly, which ends the loop without memory.
void Ps2Buffer::placeScreen(u32 colourBytes, u32 depthBytesPerPixel) {
  m_height = roundUp(m_height, 64);
  for (;;) {
    // Without a side there is nothing to place (and no display to divide by).
    if (m_width == 0 || m_height == 0) {
      m_gsBlock = -1;
      return;
    }
    m_frameBytes = roundUp(m_width * m_height * colourBytes, GS_PAGE_BYTES);
    // Up to 640 pixels the buffer holds two frames. A wider one holds a single frame, since it is
    // scaled into a separate display buffer. The test is repeated each round because shrinking can
    // cross the limit.
    if (m_width <= 640) m_frameBytes *= 2;
    m_depthBytes = roundUp(m_width * m_height * depthBytesPerPixel, GS_PAGE_BYTES);
    m_gsBlock = m_device->displayState()->placeScreenBuffer(this);
    if (m_gsBlock >= 0) return;
    // A 640 x 512 request tries 640 x 448 next, then 576, 512, 448 and 384 x 448, and then 384 x
    // 384.
    if (m_height >= 449 || m_width < m_height)
      m_height -= 64;
    else
      m_width -= 64;
  }
}

void Ps2Buffer::placeTexture() {
  if (m_height < 64) m_height = 64;
  if (m_height > 256) m_height = 256;
  // The texture face needs a power-of-two side.
  m_height = m_height >= 256 ? 256 : m_height >= 128 ? 128 : 64;
  // The requested width and colour depth are ignored: a 200 x 100 request becomes 64 x 64 at 16
  // bits.
  m_width = m_height;
  m_colourBits = m_depthBits = 16;
  m_psm = PSM_CT16;
  m_zpsm = PSM_Z16;
  for (;;) {
    // Colour and depth both take 2 bytes a pixel, so a 256 x 256 buffer needs 131072 bytes for
    // each.
    m_frameBytes = m_depthBytes = roundUp(m_width * m_height * 2, GS_PAGE_BYTES);
    m_gsBlock = m_device->displayState()->addTextureBuffer(this);
    if (m_gsBlock >= 0) return;
    // An answer of -2 ends the search at once; other negative answers lead to a try at half the
    // side. Storing -1 keeps hasGsMemory as the one test for failure.
    if (m_gsBlock == -2) {
      m_gsBlock = -1;
      return;
    }
    if (m_height < 65) {
      std::printf("not enough memory for render to texture buffer\n");
      m_gsBlock = -1;
      return;
    }
    m_width /= 2;
    m_height /= 2;
  }
}

Ps2Buffer::~Ps2Buffer() {
  Ps2DisplayState* state = m_device->displayState();
  state->retireTargetRecord(this);
  // A started frame may still read the packets.
  for (Qword** p : {&m_envPacket, &m_drawPacket, &m_clearPacket, &m_scalePacket}) retirePacket(*p);
  // The device may still hold this buffer as its current target, and would otherwise keep a
  // dangling pointer.
  m_device->forgetRenderTarget(this);
}

// Clears the caller's pointer as well, so that the write methods see that a new packet is needed.
// A null packet is accepted.
void Ps2Buffer::retirePacket(Qword*& packet) {
  if (packet) m_device->displayState()->retireBlock(dmaAddress(packet));
  packet = nullptr;
}

// Returns null when the packet could not be retired later or there is no memory, so callers test
// the result. Three header quadwords precede the registers, which is why the writers start at
// index 3.
Qword* Ps2Buffer::newPacket(u32 registers) {
  // Each packet is retired when it goes.
  if (!m_device->displayState()->holdRoomToRetire()) return nullptr;
  // Six registers make 9 quadwords, or 144 bytes, the length DRAW_QWORDS states.
  const u32 bytes = (registers + 3) * 16;
  const u32 address = m_device->dmaManager()->allocate(bytes, DMA_UNCACHED_ACCELERATED);
  if (!address) return nullptr;
  Qword* p = dmaView<Qword>(address, bytes);
  Ps2PacketPools::writeVuHeader(p, registers);
  return p;
}

void Ps2Buffer::getSize(u32& width, u32& height) {
  width = m_width;
  height = m_height;
}

void Ps2Buffer::getTexture(DisplayTexture** out) {
  if (out) *out = nullptr;
}

void Ps2Buffer::setClearColour(u32 colour) {
  // Alpha 255 becomes 128, 128 becomes 64, and 1 stays 1. The comparison below uses the converted
  // value, so alphas 127 and 128 count as the same colour.
  const u32 converted = (colour & 0x00FFFFFFu) | (((colour >> 24) + 1) >> 1) << 24;
  if (converted == m_clearColour) return;
  m_clearColour = converted;
  // A started frame may still read the old packet: the colour goes into a new one.
  retirePacket(m_clearPacket);
  writeClearPacket();
}

void Ps2Buffer::clear(u32 mask) {
  if (!hasGsMemory() || !m_clearPacket) return;
  DmaChain& chain = m_device->frameChains()->vifChain();
  // A mask of 0 skips emitClear but still appends the strips that draw the clear colour.
  if (mask) m_device->displayState()->emitClear(mask, chain);
  m_device->packetPools()->appendRegisterPacket(m_clearPacket, m_clearQwords, chain);
}

// Derives page numbers and register values from the block, then writes the packets from them. It
// has to run again whenever the block changes.
void Ps2Buffer::buildPackets() {
  if (!hasGsMemory()) return;
  const u32 block = (u32)m_gsBlock;
  if (m_isScreen) {
    // A block is 64 words and a page 2048, so 32 blocks make a page. For 640 x 448 at 16 bits on
    // block 0, frameBytes is 1146880: frame B starts at page 70, halfway through, and depth at
    // page 140.
    m_pageA = ceilDiv(block * 64, 2048);
    m_pageB = m_width <= 640 ? m_pageA + m_frameBytes / 16384 : m_pageA;
    m_zbp = ceilDiv(block, 32) + m_frameBytes / 8192;
  } else {
    m_pageA = m_pageB = block * 64 / 2048;
    // Dividing the bytes by 4 gives words; a 256 x 256 buffer has its depth 16 pages after its
    // colour.
    m_zbp = (block * 64 + m_frameBytes / 4) / 2048;
  }
  m_frameA = m_pageA | (u64)(m_width / 64) << 16 | (u64)m_psm << 24;
  m_frameB = m_pageB | (u64)(m_width / 64) << 16 | (u64)m_psm << 24;
  if (m_depthBits == 24)
    m_zpsm = PSM_Z24;
  else if (m_depthBits == 32)
    m_zpsm = PSM_Z32;
  else
    m_zpsm = m_colourBits == 16 && m_psm == PSM_CT16 ? PSM_Z16 : PSM_Z16S;
  writeDrawPacket();
  writeClearPacket();
  writeEnvPacket();
  Ps2DisplayState* state = m_device->displayState();
  // The old record goes first, because depth base and format may have changed since it was added.
  state->retireTargetRecord(this);
  state->addTargetRecord(m_zbp, m_zpsm, this);
  if (m_isScreen && m_width > 640) writeScalePacket();
  eeFlushCache(0);
}

void Ps2Buffer::writeDrawPacket() {
  retirePacket(m_drawPacket);
  m_drawPacket = newPacket(6);
  if (!m_drawPacket) return;
  // Centres the picture on 2048 in the GS drawing space: at width 640 the left edge is 1728,
  // stored as 27648 sixteenths.
  const u64 xyoffset = (u64)((2048 - m_width / 2) * 16) | (u64)((2048 - m_height / 2) * 16) << 32;
  // Scissor limits are inclusive, hence 639 for a width of 640.
  const u64 scissor = (u64)(m_width - 1) << 16 | (u64)(m_height - 1) << 48;
  setAd(m_drawPacket[3], GS_XYOFFSET_1, xyoffset);
  setAd(m_drawPacket[4], GS_XYOFFSET_2, xyoffset);
  setAd(m_drawPacket[5], GS_SCISSOR_1, scissor);
  setAd(m_drawPacket[6], GS_SCISSOR_2, scissor);
  // Entries 7 and 8 must stay the FRAME registers, since Ps2DisplayDevice::switchDrawBuffer
  // overwrites them by index.
  setAd(m_drawPacket[7], GS_FRAME_1, m_frameA);
  setAd(m_drawPacket[8], GS_FRAME_2, m_frameA);
}

void Ps2Buffer::writeEnvPacket() {
  if (!m_envPacket) m_envPacket = newPacket(12);
  if (!m_envPacket) return;
  const bool sixteen = m_colourBits == 16;
  const u64 xyoffset = (u64)((2048 - m_width / 2) * 16) | (u64)((2048 - m_height / 2) * 16) << 32;
  const u64 scissor = (u64)(m_width - 1) << 16 | (u64)(m_height - 1) << 48;
  const u64 zbuf = m_zbp | (u64)m_zpsm << 24;
  Qword* q = m_envPacket + 3;
  // Dithering is set up for 16-bit colour and turned off for 32-bit.
  setAd(q[0], GS_DIMX, sixteen ? kDimx16 : 0);
  setAd(q[1], GS_DTHE, sixteen ? 1 : 0);
  setAd(q[2], GS_XYOFFSET_1, xyoffset);
  setAd(q[3], GS_XYOFFSET_2, xyoffset);
  setAd(q[4], GS_SCISSOR_1, scissor);
  setAd(q[5], GS_SCISSOR_2, scissor);
  // Makes the GS take primitive attributes from PRIM, which the clear and scale packets set.
  setAd(q[6], GS_PRMODECONT, 1);
  setAd(q[7], GS_COLCLAMP, 1);
  setAd(q[8], GS_CLAMP_1, 0);
  setAd(q[9], GS_CLAMP_2, 0);
  setAd(q[10], GS_ZBUF_1, zbuf);
  setAd(q[11], GS_ZBUF_2, zbuf);
}

void Ps2Buffer::writeClearPacket() {
  if (!hasGsMemory()) return;
  // The clear is drawn as sprites 32 pixels wide, two vertices each. Width 640 gives 20 strips, 42
  // registers and 45 quadwords with the header.
  const u32 strips = (m_width + 31) / 32;
  if (!m_clearPacket) {
    m_clearPacket = newPacket(2 * strips + 2);
    m_clearQwords = 2 * strips + 5;
  }
  if (!m_clearPacket) return;
  const u32 c = m_clearColour;
  // The colour holds red in bits 16 to 23 and blue in the low byte; RGBAQ wants red lowest, so the
  // two swap places.
  const u64 rgbaq = ((c >> 16) & 0xFF) | (u64)((c >> 8) & 0xFF) << 8 | (u64)(c & 0xFF) << 16 |
                    (u64)(c >> 24) << 24 | (u64)floatBits(1.0f) << 32;
  Qword* q = m_clearPacket + 3;
  setAd(q[0], GS_RGBAQ, rgbaq);
  setAd(q[1], GS_PRIM, kClearPrim);
  // These edges mirror the XYOFFSET values, so the first strip starts at pixel 0 of the buffer.
  const u32 left = 2048 - m_width / 2, top = 2048 - m_height / 2, bottom = 2048 + m_height / 2;
  for (u32 i = 0; i < strips; ++i) {
    setAd(q[2 + 2 * i], GS_XYZ2, xyz((left + 32 * i) * 16, top * 16));
    setAd(q[3 + 2 * i], GS_XYZ2, xyz((left + 32 * (i + 1)) * 16, bottom * 16));
  }
}

void Ps2Buffer::writeScalePacket() {
  Ps2DisplayState* state = m_device->displayState();
  const u32 strips = m_width / 32;
  retirePacket(m_scalePacket);
  m_scalePacket = newPacket(4 * strips + 7);
  // Six setup registers, four per strip, one closing register and three for the header. The count
  // is set even if the allocation failed, so test the packet pointer before using it.
  m_scaleQwords = 4 * strips + 10;
  if (!m_scalePacket) return;
  const u32 dw = state->displayWidth(), dh = state->displayHeight();
  Qword* q = m_scalePacket + 3;
  setAd(q[0], GS_TEST_1, 0);
  // The source was just drawn into, so texels cached from before must be dropped.
  setAd(q[1], GS_TEXFLUSH, 0);
  setAd(q[2], GS_TEX1_1, kScaleTex1);
  // A texture base is given in blocks, unlike the page numbers in FRAME, so m_gsBlock goes in
  // unconverted.
  setAd(q[3], GS_TEX0_1, (u64)m_gsBlock | (u64)((m_width + 63) / 64) << 14 | (u64)m_psm << 20 | kScaleTex0);
  setAd(q[4], GS_RGBAQ, kScaleRgbaq);
  setAd(q[5], GS_PRIM, kScalePrim);
  const u32 x0 = (2048 - dw / 2) * 16, y0 = (2048 - dh / 2) * 16, y1 = (2048 + dh / 2) * 16;
  const float t0 = 1.0f / 1024.0f, t1 = (float)m_height / 1024.0f;
  for (u32 i = 0; i < strips; ++i) {
    const float s0 = (1.0f + 32.0f * (float)i) / 1024.0f, s1 = (1.0f + 32.0f * (float)(i + 1)) / 1024.0f;
    // Multiplying before dividing makes one strip's right edge equal the next one's left edge, and
    // puts the last edge exactly at the display width.
    const u32 xa = x0 + i * dw * 16 / strips, xb = x0 + (i + 1) * dw * 16 / strips;
    setAd(q[6 + 4 * i], GS_ST, stValue(s0, t0));
    setAd(q[7 + 4 * i], GS_XYZ2, xyz(xa, y0));
    setAd(q[8 + 4 * i], GS_ST, stValue(s1, t1));
    setAd(q[9 + 4 * i], GS_XYZ2, xyz(xb, y1));
  }
  setAd(q[6 + 4 * strips], GS_DTHE, 1);
}

void Ps2Buffer::setGsBlock(u32 block) {
  m_gsBlock = (s32)block;
  buildPackets();
}

// ---------------------------------------------------------------- back buffer

Ps2BackBuffer::Ps2BackBuffer(Ps2DisplayDevice* device, u32 width, u32 height, u32 colourBits)
    : Ps2Buffer(device, width, height, colourBits, true), m_offsetX(0), m_offsetY(0) {
  // Shifts apply to 24- and 32-bit screens up to 640 wide; setupDisplay adds them to the display
  // position.
  if (this->colourBits() != 16 && this->width() <= 640) {
    m_offsetX = this->height() == 512 ? 0 : 10;
    m_offsetY = -10;
  }
  buildPackets();
}

void Ps2BackBuffer::getPixelAspect(Vec2f& out) {
  // 640 x 448 gives 480 / 448, about 1.07. A zero height yields 1 instead of a division by zero.
  float r = height() ? (0.75f * (float)width()) / (float)height() : 1.0f;
  const Ps2DisplayState* state = device()->displayState();
  if (width() > 640 && state->displayHeight())
    r *= (0.75f * (float)state->displayWidth()) / (float)state->displayHeight();
  out = Vec2f{1.0f, r};
}

// ---------------------------------------------------------------- texture buffer

Ps2TextureBuffer::Ps2TextureBuffer(Ps2DisplayDevice* device, u32 width, u32 height, u32 colourBits)
    : Ps2Buffer(device, width, height, colourBits, false), m_texture(nullptr) {
  buildPackets();
  // Finds the base-2 logarithm of the side: 256 gives 8.
  u32 n = 0;
  while ((2u << n) <= this->width()) ++n;
  m_texture = Utils::retainObject(Utils::makeWhole<Ps2BufferTexture>(device, Image::FORMAT_5551, n));
  if (m_texture && hasGsMemory()) m_texture->setGsBlock((u32)gsBlock());
}

Ps2TextureBuffer::~Ps2TextureBuffer() {
  if (hasGsMemory()) device()->displayState()->removeTextureBuffer(this);
  Utils::releaseObject(m_texture);
}

void Ps2TextureBuffer::setGsBlock(u32 block) {
  Ps2Buffer::setGsBlock(block);
  // The texture must follow the packets to the new block, or it would sample the old place.
  if (m_texture) m_texture->setGsBlock(block);
}

// The caller receives a reference of its own and has to release it.
void Ps2TextureBuffer::getTexture(DisplayTexture** out) {
  if (!out) return;
  *out = Utils::retainObject(m_texture);
}

}  // namespace Draw
