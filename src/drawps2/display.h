// The display state: the layout of GS memory (display buffer, screen
// buffer, render-to-texture buffers, textures), the display modes, the
// per-target depth-buffer packets and the clear, scissor and fog colour
// settings of the frame.
#pragma once

#include "drawps2/gspacket.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Draw {

class DmaChain;
class Ps2Buffer;
class Ps2DisplayDevice;

class Ps2DisplayState {
public:
  enum { MAX_TEXTURE_BUFFER_BLOCKS = 1024, SCREEN_LIMIT_BLOCKS = 12289, MAX_SIDE = 1024 };
  // Depth-buffer packets of a target: ZBUF masked and written.
  struct TargetRecord {
    Qword* zbufMasked;
    Qword* zbufWritten;
    Ps2Buffer* buffer;
    u32 retired;
  };

  Ps2DisplayState(u32 tvSystem, Ps2DisplayDevice* device);
  ~Ps2DisplayState();

  // Binds a screen or texture buffer and selects its target record.
  void bind(Ps2Buffer* buffer, u32 tvSystem, u32 flag);
  // Of the bound buffer; 640 x 512 at 32 bits while none is bound.
  u32 width() const;
  u32 height() const;
  u32 depthBits() const;

  // GS block of a screen buffer (after the display buffer of mode 3), or -1.
  s32 placeScreenBuffer(Ps2Buffer* buffer);
  // GS block of a texture buffer appended after the others, -1 when GS
  // memory has no room for it, -2 when there is no memory to list it.
  s32 addTextureBuffer(Ps2Buffer* buffer);
  void removeTextureBuffer(Ps2Buffer* buffer);
  // A buffer going away is no longer bound.
  void forgetBuffer(const Ps2Buffer* buffer);

  // Without memory for it the buffer has no record (and draws no depth).
  void addTargetRecord(u32 zbp, u32 psm, Ps2Buffer* buffer);
  void retireTargetRecord(Ps2Buffer* buffer);
  // Room to retire one more block later: false without memory for it. A
  // block is retired only with room held for it, so retiring never fails.
  bool holdRoomToRetire();
  // DMA memory a started chain may still read: freed after two switches.
  void retireBlock(u32 address);

  void emitClear(u32 mask, DmaChain& chain);
  void appendTargetZbuf(DmaChain& chain, u32 written);
  void emitDrawBufferPackets(DmaChain& chain);
  void emitDisplayBlit(DmaChain& chain);

  void setScissor(u64 value);
  void setFogRegisterColour(u32 colour);
  bool envDirty() const { return m_envDirty != 0; }
  void clearEnvDirty() { m_envDirty = 0; }
  u64 scissor() const { return m_scissor; }
  u32 fogRegisterColour() const { return m_fogRegisterColour; }

  // The draw-buffer switch (frameCount, retired records and blocks).
  void switched();
  u32 frameCount() const { return m_frameCount; }
  Ps2Buffer* buffer() const { return m_buffer; }
  Ps2Buffer* screenBuffer() const { return m_screenBuffer; }
  u32 displayMode() const { return m_displayMode; }
  u32 displayWidth() const { return m_displayWidth; }
  u32 displayHeight() const { return m_displayHeight; }
  u32 displayPsm() const { return m_displayPsm; }
  u32 displayDepth() const { return m_displayDepth; }
  void setDisplayDepth(u32 bits) { m_displayDepth = bits; }
  u32 displayBlocks() const { return m_displayBlocks; }
  u32 screenBlocks() const { return m_screenBlocks; }
  u32 textureBufferBlocks() const { return m_textureBufferBlocks; }
  u32 usedBlocks() const { return m_usedBlocks; }
  u32 freeBlocks() const { return m_freeBlocks; }
  u32 tvSystem() const { return m_tvSystem; }
  const TargetRecord* currentTargetRecord() const {
    return m_currentTarget >= 0 ? &m_targetRecords[(u32)m_currentTarget] : nullptr;
  }
  u32 retiredCount() const { return m_retiredRecords.count() + m_retiredBlocks.count(); }
  const Qword* clearPacket(u32 mask) const { return mask >= 1 && mask <= 7 ? m_clearPackets[mask - 1] : nullptr; }
  const Qword* displayPacket() const { return m_displayPacket; }

private:
  struct RetiredBlock {
    u32 address;
    u32 marked;
  };
  void recomputeLayout();
  s32 recordOf(const Ps2Buffer* buffer) const;
  void freeRecord(TargetRecord& r);
  u32 blocksOf(const Ps2Buffer* buffer) const;

  Ps2DisplayDevice* m_device;
  u32 m_tvSystem;
  u32 m_frameCount;
  Ps2Buffer* m_buffer;
  Ps2Buffer* m_screenBuffer;
  Utils::Vector<Ps2Buffer*> m_textureBuffers;
  Utils::Vector<TargetRecord> m_targetRecords;
  s32 m_currentTarget;  // index in m_targetRecords, -1 for none
  Utils::Vector<TargetRecord> m_retiredRecords;
  Utils::Vector<RetiredBlock> m_retiredBlocks;
  u32 m_roomHeld;  // blocks that may yet be retired into m_retiredBlocks
  u32 m_displayBlocks, m_screenBlocks, m_textureBufferBlocks, m_usedBlocks, m_freeBlocks;
  u32 m_displayWidth, m_displayHeight, m_displayPsm, m_displayDepth;
  Qword* m_displayPacket;
  Qword* m_clearPackets[7];
  u32 m_envDirty;
  u64 m_scissor;
  u32 m_fogRegisterColour;
  u32 m_displayMode;
};

}  // namespace Draw
