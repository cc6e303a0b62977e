// Device buffers behind render targets: the double-buffered screen buffer
// and render-to-texture buffers, their formats, their place in GS memory
// and the prebuilt packets that select, set up, clear and (for wide screens)
// scale them.
#pragma once

#include "draw/device.h"
#include "drawps2/gspacket.h"
#include "utils/types.h"

namespace Draw {

class DmaChain;
class Ps2BufferTexture;
class Ps2DisplayDevice;

// A render target's storage and packets. Construction places the buffer in GS memory, after which
// the derived class builds the packets. Later users append those packets to a chain and do not
// rebuild them per frame.
class Ps2Buffer : public DisplayBuffer {
public:
  // Packet lengths including the three header quadwords: 6 and 12 registers. They must change
  // together with the write methods.
  enum { DRAW_QWORDS = 9, ENV_QWORDS = 15 };
  ~Ps2Buffer() override;

  // Answers 1 even when placement failed; hasGsMemory tells whether the buffer can be used.
  int isValid() override { return 1; }
  void* nativeHandle() override { return nullptr; }
  void getSize(u32& width, u32& height) override;
  void getTexture(DisplayTexture** out) override;
  void reservedA(u32) override {}
  void reservedB(u32, u32) override {}
  // Alpha goes to the GS range (a + 1) >> 1; red, green and blue are kept.
  void setClearColour(u32 colour) override;
  // Does nothing without GS memory or a clear packet.
  void clear(u32 mask) override;
  void reservedC() override {}

  // Rebuilds the draw, clear, environment and scale packets.
  void buildPackets();
  // A texture buffer moved in GS memory.
  virtual void setGsBlock(u32 block);

  bool isScreen() const { return m_isScreen != 0; }
  bool hasGsMemory() const { return m_gsBlock >= 0; }
  u32 width() const { return m_width; }
  u32 height() const { return m_height; }
  u32 colourBits() const { return m_colourBits; }
  u32 depthBits() const { return m_depthBits; }
  s32 gsBlock() const { return m_gsBlock; }
  u32 zbp() const { return m_zbp; }
  u32 frameBytes() const { return m_frameBytes; }
  u32 depthBytes() const { return m_depthBytes; }
  u32 psm() const { return m_psm; }
  u32 zpsm() const { return m_zpsm; }
  u32 clearColour() const { return m_clearColour; }
  u64 frameA() const { return m_frameA; }
  u64 frameB() const { return m_frameB; }
  u32 pageA() const { return m_pageA; }
  u32 pageB() const { return m_pageB; }
  // Not const, because the device rewrites its FRAME entries at a buffer switch.
  Qword* drawPacket() const { return m_drawPacket; }
  const Qword* envPacket() const { return m_envPacket; }
  const Qword* clearPacket() const { return m_clearPacket; }
  u32 clearQwords() const { return m_clearQwords; }
  const Qword* scalePacket() const { return m_scalePacket; }
  u32 scaleQwords() const { return m_scaleQwords; }

protected:
  // Places the buffer but builds no packets; derived constructors must call buildPackets.
  Ps2Buffer(Ps2DisplayDevice* device, u32 width, u32 height, u32 colourBits, bool isScreen);
  Ps2DisplayDevice* device() const { return m_device; }

private:
  void placeScreen(u32 colourBytes, u32 depthBytesPerPixel);
  void placeTexture();
  Qword* newPacket(u32 registers);
  void retirePacket(Qword*& packet);
  void writeDrawPacket();
  void writeEnvPacket();
  void writeClearPacket();
  void writeScalePacket();

  Ps2DisplayDevice* m_device;
  u32 m_width, m_height;
  u32 m_colourBits, m_depthBits;
  // Kept with alpha already converted to the GS range.
  u32 m_clearColour;
  u32 m_isScreen;
  // In units of 64 words; -1 means no memory.
  s32 m_gsBlock;
  // In pages of 2048 words, like m_pageA and m_pageB.
  u32 m_zbp;
  // For screens up to 640 wide m_frameBytes covers both frames.
  u32 m_frameBytes, m_depthBytes;
  u32 m_psm, m_zpsm;
  Qword* m_envPacket;
  u64 m_frameA, m_frameB;
  // The two are equal for wide screens and texture buffers, which have a single frame.
  u32 m_pageA, m_pageB;
  Qword* m_drawPacket;
  Qword* m_clearPacket;
  // Counts the header quadwords too.
  u32 m_clearQwords;
  Qword* m_scalePacket;
  u32 m_scaleQwords;
};

class Ps2BackBuffer : public Ps2Buffer {
public:
  Ps2BackBuffer(Ps2DisplayDevice* device, u32 width, u32 height, u32 colourBits);
  void getPixelAspect(Vec2f& out) override;
  int displayOffsetX() override { return m_offsetX; }
  int displayOffsetY() override { return m_offsetY; }

private:
  // In the units of the GS display position, added to its base values.
  int m_offsetX, m_offsetY;
};

// A square 16-bit target with a side of 64, 128 or 256, paired with a texture that reads the same
// GS memory.
class Ps2TextureBuffer : public Ps2Buffer {
public:
  Ps2TextureBuffer(Ps2DisplayDevice* device, u32 width, u32 height, u32 colourBits);
  ~Ps2TextureBuffer() override;
  void getPixelAspect(Vec2f& out) override { out = Vec2f{1.0f, 1.0f}; }
  void getTexture(DisplayTexture** out) override;
  int displayOffsetX() override { return 0; }
  int displayOffsetY() override { return 0; }
  // Adds no reference, unlike getTexture.
  Ps2BufferTexture* texture() const { return m_texture; }
  void setGsBlock(u32 block) override;

private:
  // One reference is held here; null if the texture could not be made.
  Ps2BufferTexture* m_texture;
};

}  // namespace Draw
