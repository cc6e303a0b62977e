/*
 * Keeps the layout of GS memory and builds the register packets that point drawing at it. Blocks
 * are handed out from 0 upwards: a television-sized display buffer when the screen buffer is wider
 * than 640, then the screen buffer, then the texture buffers, and texture memory gets the rest. A
 * screen buffer is placed first, which tests its fit and yields its start block; binding it then
 * counts its blocks and programs the display. Packets and blocks that queued chains may still read
 * are retired, and the second call of switched() after that frees them.
 */
#include "drawps2/display.h"

#include "drawps2/buffers.h"
#include "drawps2/device.h"
#include "drawps2/dma.h"
#include "drawps2/framechains.h"
#include "drawps2/packets.h"
#include "drawps2/texmem.h"
#include "ee/libgraph.h"
#include "hw/regbus.h"

namespace Draw {

namespace {

// TEST of the clear packets by mask (bit 0 colour, 1 depth, 2 alpha).
const u64 kClearTest[7] = {0x33001, 0x32001, 0x30000, 0x31001, 0x31001, 0x30000, 0x30000};
// A = B = C = 2, D = 0: the source colour, unblended.
constexpr u64 kClearAlpha = 42;
// Three quadwords of header come first, then one register write for each GS context, at indexes 3
// and 4.
constexpr u32 ZBUF_QWORDS = 5;

u32 roundUp(u32 v, u32 to) { return (v + to - 1) / to * to; }

}  // namespace

// The device's packet pools must exist already, because the clear packets are made here.
Ps2DisplayState::Ps2DisplayState(u32 tvSystem, Ps2DisplayDevice* device)
    : m_device(device),
      m_tvSystem(tvSystem),
      m_frameCount(0),
      m_buffer(nullptr),
      m_screenBuffer(nullptr),
      m_currentTarget(-1),
      m_roomHeld(0),
      m_displayBlocks(0),
      m_screenBlocks(0),
      m_textureBufferBlocks(0),
      m_usedBlocks(0),
      m_freeBlocks(GS_BLOCKS),
      m_displayWidth(0),
      m_displayHeight(0),
      m_displayPsm(0),
      m_displayDepth(32),
      m_displayPacket(nullptr),
      m_clearPackets{},
      m_envDirty(0),
      m_scissor(0),
      m_fogRegisterColour(0),
      m_displayMode(0) {
  hw::regWrite32(hw::GIF_CTRL, 1);
  gsResetPath();
  // One packet for each non-zero combination of the three mask bits; mask m is kept at index m -
  // 1.
  for (u32 i = 0; i < 7; ++i)
    m_clearPackets[i] =
        device->packetPools()->makeShaderPacket(kClearTest[i], kClearTest[i], kClearAlpha, kClearAlpha, nullptr);
}

// Needs the device's packet pools and DMA manager still alive. Retired entries are freed at once,
// without waiting for switched(), so no chain may still be reading them. The texture buffers are
// not owned and are only dropped from the list.
Ps2DisplayState::~Ps2DisplayState() {
  for (Qword*& p : m_clearPackets) {
    m_device->packetPools()->releaseShaderPacket(p);
    p = nullptr;
  }
  if (m_displayPacket) m_device->dmaManager()->free(dmaAddress(m_displayPacket));
  for (TargetRecord& r : m_targetRecords) freeRecord(r);
  for (TargetRecord& r : m_retiredRecords) freeRecord(r);
  for (const RetiredBlock& b : m_retiredBlocks) m_device->dmaManager()->free(b.address);
  m_targetRecords.clear();
  m_retiredRecords.clear();
  m_retiredBlocks.clear();
  m_textureBuffers.clear();
}

void Ps2DisplayState::freeRecord(TargetRecord& r) {
  // A record whose memory ran out has only one packet, or none.
  for (Qword* packet : {r.zbufMasked, r.zbufWritten})
    if (packet) m_device->dmaManager()->free(dmaAddress(packet));
  r.zbufMasked = r.zbufWritten = nullptr;
}

// With no buffer bound, the size reads as 640 x 512 with 32 depth bits, so callers need no null
// check.
u32 Ps2DisplayState::width() const { return m_buffer ? m_buffer->width() : 640; }
u32 Ps2DisplayState::height() const { return m_buffer ? m_buffer->height() : 512; }
u32 Ps2DisplayState::depthBits() const { return m_buffer ? m_buffer->depthBits() : 32; }

void Ps2DisplayState::recomputeLayout() {
  m_usedBlocks = m_displayBlocks + m_screenBlocks + m_textureBufferBlocks;
  // Clamped to 0, since the unsigned subtraction would wrap to a huge free area if the layout
  // outgrew GS memory.
  m_freeBlocks = m_usedBlocks < GS_BLOCKS ? GS_BLOCKS - m_usedBlocks : 0;
  m_device->textureMemory()->setGsArea(m_usedBlocks, m_freeBlocks);
}

s32 Ps2DisplayState::recordOf(const Ps2Buffer* buffer) const {
  for (u32 i = 0; i < m_targetRecords.count(); ++i)
    if (m_targetRecords[i].buffer == buffer) return (s32)i;
  return -1;
}

// The buffer must not be null. An offscreen buffer, or the screen buffer already on display, needs
// only its own packets; a different screen buffer changes the layout and has the display circuits
// programmed again.
void Ps2DisplayState::bind(Ps2Buffer* buffer, u32 tvSystem, u32) {
  DmaChain& chain = m_device->frameChains()->vifChain();
  m_buffer = buffer;
  m_currentTarget = recordOf(buffer);
  if (!buffer->isScreen() || buffer == m_screenBuffer) {
    emitDrawBufferPackets(chain);
    return;
  }
  if (buffer->width() <= 640) {
    m_displayWidth = m_displayHeight = 0;
    m_displayBlocks = 0;
    // A height of 256 gives mode 0, 257 or more gives mode 2. Mode 3 below is the one
    // emitDisplayBlit acts on.
    m_displayMode = buffer->height() >= 257 ? 2 : 0;
  } else {
    m_displayMode = 3;
  }
  m_screenBlocks = (buffer->frameBytes() + buffer->depthBytes()) / GS_BLOCK_BYTES;
  m_tvSystem = tvSystem;
  recomputeLayout();
  m_device->setupDisplay(1, chain);
  m_screenBuffer = buffer;
}

// Returns the block where the buffer has to start, or -1 when it cannot be placed. The buffer's
// own blocks join the layout only in bind().
s32 Ps2DisplayState::placeScreenBuffer(Ps2Buffer* buffer) {
  const u32 w = buffer->width(), h = buffer->height();
  if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE) return -1;
  if (w <= 640) {
    m_displayWidth = m_displayHeight = 0;
    m_displayBlocks = 0;
  } else {
    // Allocated once and rewritten for later wide buffers. A failure returns before the layout has
    // been touched.
    if (!m_displayPacket) {
      const u32 address = m_device->dmaManager()->allocate(Ps2Buffer::DRAW_QWORDS * 16, DMA_UNCACHED_ACCELERATED);
      if (!address) return -1;
      m_displayPacket = dmaView<Qword>(address, Ps2Buffer::DRAW_QWORDS * 16);
      Ps2PacketPools::writeVuHeader(m_displayPacket, 6);
    }
    // The display buffer has the television's size, not the wide buffer's.
    m_displayWidth = m_tvSystem ? 512 : 640;
    m_displayHeight = m_tvSystem ? 512 : 448;
    const u32 dw = m_displayWidth, dh = m_displayHeight;
    const u32 bytes = m_displayDepth == 16 ? dw * dh * 2 : dw * dh * 4;
    m_displayPsm = m_displayDepth == 16 ? PSM_CT16 : PSM_CT32;
    // For 640 x 448 at 32 bits this is 1146880 bytes, exactly 140 pages of 8192, so 4480 blocks,
    // and the wide screen buffer starts at block 4480.
    m_displayBlocks = roundUp(bytes, GS_PAGE_BYTES) / GS_BLOCK_BYTES;
    // Offsets are in sixteenths of a pixel and put the picture's centre at 2048, 2048. For 640 x
    // 448 they are 1728 * 16 = 27648 and 1824 * 16 = 29184.
    const u64 xyoffset = (u64)((2048 - dw / 2) * 16) | (u64)((2048 - dh / 2) * 16) << 32;
    const u64 scissor = (u64)(dw - 1) << 16 | (u64)(dh - 1) << 48;
    // The width field counts units of 64 pixels, so 640 gives 10. The base field stays 0 because
    // the display buffer lies at the start of GS memory.
    const u64 frame = (u64)(dw / 64) << 16 | (u64)m_displayPsm << 24;
    setAd(m_displayPacket[3], GS_XYOFFSET_1, xyoffset);
    setAd(m_displayPacket[4], GS_XYOFFSET_2, xyoffset);
    setAd(m_displayPacket[5], GS_SCISSOR_1, scissor);
    setAd(m_displayPacket[6], GS_SCISSOR_2, scissor);
    setAd(m_displayPacket[7], GS_FRAME_1, frame);
    setAd(m_displayPacket[8], GS_FRAME_2, frame);
  }
  if ((buffer->frameBytes() + buffer->depthBytes()) / GS_BLOCK_BYTES + m_displayBlocks < SCREEN_LIMIT_BLOCKS) {
    recomputeLayout();
    return (s32)m_displayBlocks;
  }
  // Takes the display buffer back out of the layout, so a refused screen buffer leaves no blocks
  // reserved for it.
  m_displayWidth = m_displayHeight = 0;
  m_displayBlocks = 0;
  recomputeLayout();
  return -1;
}

// Counts 4 bytes a pixel whatever the format, rounded up to whole blocks: 100 x 3 is 1200 bytes,
// so 5 blocks. Adding and removing both use this, which keeps the running total consistent as long
// as a buffer's size doesn't change.
u32 Ps2DisplayState::blocksOf(const Ps2Buffer* buffer) const {
  return (buffer->width() * buffer->height() * 4 + 255) / GS_BLOCK_BYTES;
}

// Returns the start block, -1 when the texture buffer allowance would be exceeded (filling it
// exactly is allowed), or -2 when the list cannot grow.
s32 Ps2DisplayState::addTextureBuffer(Ps2Buffer* buffer) {
  const u32 blocks = blocksOf(buffer);
  if (m_textureBufferBlocks + blocks >= MAX_TEXTURE_BUFFER_BLOCKS + 1) return -1;
  // Listed first: blocks taken for a buffer the list lacks would never
  // be given back.
  if (m_textureBuffers.append(buffer) < 0) return -2;
  const u32 block = m_displayBlocks + m_screenBlocks + m_textureBufferBlocks;
  m_textureBufferBlocks += blocks;
  recomputeLayout();
  return (s32)block;
}

void Ps2DisplayState::removeTextureBuffer(Ps2Buffer* buffer) {
  u32 index = 0;
  if (!m_textureBuffers.find(buffer, &index)) return;
  // Flushed before any block moves, as queued drawing was built with the old addresses.
  if (m_device->frameChains()) m_device->frameChains()->flush();
  const bool last = index + 1 == m_textureBuffers.count();
  m_textureBuffers.removeAt(index);
  if (last) {
    m_textureBufferBlocks -= blocksOf(buffer);
  } else {
    // Closes the gap by repacking from the base. With buffers of 64, 32 and 16 blocks, removing
    // the second moves the third from base + 96 to base + 64.
    u32 block = m_displayBlocks + m_screenBlocks;
    m_textureBufferBlocks = 0;
    for (Ps2Buffer* b : m_textureBuffers) {
      b->setGsBlock(block);
      block += blocksOf(b);
      m_textureBufferBlocks += blocksOf(b);
    }
  }
  if (m_buffer == buffer) m_buffer = nullptr;
  recomputeLayout();
}

// Only compares the pointer. Clearing the screen buffer also makes the next screen bind program
// the display afresh, even if a new buffer reuses the same address.
void Ps2DisplayState::forgetBuffer(const Ps2Buffer* buffer) {
  if (m_buffer == buffer) m_buffer = nullptr;
  if (m_screenBuffer == buffer) m_screenBuffer = nullptr;
  m_currentTarget = recordOf(m_buffer);
}

// Builds two ZBUF packets, one with depth writes masked and one with them enabled. When memory
// runs out no record is added, and the ZBUF packets are then skipped for this buffer.
void Ps2DisplayState::addTargetRecord(u32 zbp, u32 psm, Ps2Buffer* buffer) {
  Ps2DmaManager* manager = m_device->dmaManager();
  TargetRecord r{nullptr, nullptr, buffer, 0};
  // Every record may be retired at once: room for that first.
  if (!m_retiredRecords.reserve(m_retiredRecords.count() + m_targetRecords.count() + 1)) return;
  for (u32 written = 0; written < 2; ++written) {
    const u32 address = manager->allocate(ZBUF_QWORDS * 16, DMA_UNCACHED_ACCELERATED);
    if (!address) {
      freeRecord(r);
      return;
    }
    Qword* p = dmaView<Qword>(address, ZBUF_QWORDS * 16);
    Ps2PacketPools::writeVuHeader(p, 2);
    // Bit 32 is the depth write mask, where 1 blocks writes, hence the inverted flag.
    const u64 zbuf = zbp | (u64)psm << 24 | (u64)(written ? 0 : 1) << 32;
    setAd(p[3], GS_ZBUF_1, zbuf);
    setAd(p[4], GS_ZBUF_2, zbuf);
    (written ? r.zbufWritten : r.zbufMasked) = p;
  }
  if (m_targetRecords.append(r) < 0) {
    freeRecord(r);
    return;
  }
  if (buffer == m_buffer) m_currentTarget = recordOf(buffer);
}

// The packets stay allocated because a chain may still refer to them. Removal can shift the other
// records, so the current index is looked up again.
void Ps2DisplayState::retireTargetRecord(Ps2Buffer* buffer) {
  const s32 index = recordOf(buffer);
  if (index < 0) return;
  TargetRecord r = m_targetRecords[(u32)index];
  r.retired = 0;
  m_targetRecords.removeAt((u32)index);
  (void)m_retiredRecords.append(r);  // room reserved when the record was added
  m_currentTarget = recordOf(m_buffer);
}

// To be called before the block is needed, so that retireBlock() cannot fail later. With 2 blocks
// waiting and 1 place held, it reserves 4.
bool Ps2DisplayState::holdRoomToRetire() {
  if (!m_retiredBlocks.reserve(m_retiredBlocks.count() + m_roomHeld + 1)) return false;
  ++m_roomHeld;
  return true;
}

void Ps2DisplayState::retireBlock(u32 address) {
  if (!address) return;
  if (m_roomHeld > 0) --m_roomHeld;
  (void)m_retiredBlocks.append(RetiredBlock{address, 0});  // room held by holdRoomToRetire
}

// The first call after retirement marks an entry and the next one frees it. The index stays put
// after a removal, because another entry then takes that place.
void Ps2DisplayState::switched() {
  if (m_buffer && m_buffer->isScreen()) ++m_frameCount;
  for (u32 i = 0; i < m_retiredRecords.count();) {
    TargetRecord& r = m_retiredRecords[i];
    if (!r.retired) {
      r.retired = 1;
      ++i;
      continue;
    }
    freeRecord(r);
    m_retiredRecords.removeAt(i);
  }
  for (u32 i = 0; i < m_retiredBlocks.count();) {
    RetiredBlock& b = m_retiredBlocks[i];
    if (!b.marked) {
      b.marked = 1;
      ++i;
      continue;
    }
    m_device->dmaManager()->free(b.address);
    m_retiredBlocks.removeAt(i);
  }
}

// A mask outside 1 to 7 emits nothing. Depth writes are enabled first, since an earlier packet may
// have masked them, and they stay enabled until another ZBUF packet follows.
void Ps2DisplayState::emitClear(u32 mask, DmaChain& chain) {
  if (mask < 1 || mask > 7) return;
  const Ps2PacketPools* pools = m_device->packetPools();
  if (const TargetRecord* r = currentTargetRecord()) pools->appendRegisterPacket(r->zbufWritten, ZBUF_QWORDS, chain);
  pools->appendShaderPacket(m_clearPackets[mask - 1], chain);
}

void Ps2DisplayState::appendTargetZbuf(DmaChain& chain, u32 written) {
  const TargetRecord* r = currentTargetRecord();
  if (!r) return;
  m_device->packetPools()->appendRegisterPacket(written ? r->zbufWritten : r->zbufMasked, ZBUF_QWORDS, chain);
}

void Ps2DisplayState::emitDrawBufferPackets(DmaChain& chain) {
  if (!m_buffer || !m_buffer->hasGsMemory()) return;
  const Ps2PacketPools* pools = m_device->packetPools();
  pools->appendRegisterPacket(m_buffer->envPacket(), Ps2Buffer::ENV_QWORDS, chain);
  pools->appendRegisterPacket(m_buffer->drawPacket(), Ps2Buffer::DRAW_QWORDS, chain);
}

// Order matters: the display packet makes the display buffer the target, and only then may the
// scale packet draw into it.
void Ps2DisplayState::emitDisplayBlit(DmaChain& chain) {
  if (m_displayMode != 3 || !m_displayPacket || !m_screenBuffer || !m_screenBuffer->scalePacket()) return;
  const Ps2PacketPools* pools = m_device->packetPools();
  pools->appendRegisterPacket(m_displayPacket, Ps2Buffer::DRAW_QWORDS, chain);
  pools->appendRegisterPacket(m_screenBuffer->scalePacket(), m_screenBuffer->scaleQwords(), chain);
}

// An unchanged value returns early, so the environment is marked dirty only by a real change.
void Ps2DisplayState::setScissor(u64 value) {
  if (value == m_scissor) return;
  m_scissor = value;
  m_envDirty = 1;
}

void Ps2DisplayState::setFogRegisterColour(u32 colour) {
  if (colour == m_fogRegisterColour) return;
  m_fogRegisterColour = colour;
  m_envDirty = 1;
}

}  // namespace Draw
