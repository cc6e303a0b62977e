// Textures: square mip-mapped images kept in main memory in the layout the
// GS reads, resident by levels under the texture budget and copied into GS
// memory by the shader planning of each frame; the 8888P pixel format in
// which 32-bit textures are stored; and the texture face of a
// render-to-texture buffer.
#pragma once

#include "draw/device.h"
#include "drawps2/gspacket.h"
#include "image/format.h"
#include "image/iterator.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Draw {

class DmaChain;
class Ps2Clut;
class Ps2DisplayDevice;
class Ps2Texture;
class Ps2TextureLevels;

// GS colour order (red in the low byte) with alpha in 0-0x80.
class Format8888P : public Image::Format {
public:
  int bitsPerPixel() const override { return 32; }
  int hasAlpha() const override { return 1; }
  int id() const override { return 0; }
  u32 getPixel(int x, int y, const Image::Pixmap* pixmap) const override;
  u8* rowAddress(int y, const Image::Pixmap* pixmap) const override;
  void setPixel(int x, int y, u32 colour, Image::Pixmap* pixmap) override;
  Image::PixelIterator* createIterator(Image::Pixmap* pixmap, int kind) override;

  static u32 pack(u32 colour) {
    return (colour & 0x0000FF00u) | (colour & 0xFFu) << 16 | ((colour >> 16) & 0xFFu) |
           (((colour >> 24) + 1) >> 1) << 24;
  }
  static u32 unpack(u32 pixel) {
    return (pixel & 0x0000FF00u) | (pixel & 0xFFu) << 16 | ((pixel >> 16) & 0xFFu) |
           ((((pixel >> 24) * 255) >> 7) & 0xFFu) << 24;
  }
  // The one shared instance.
  static Format8888P* instance();
};

class PixelIterator8888P : public Image::PixelIteratorImpl {
public:
  PixelIterator8888P(Format8888P* format, Image::Pixmap* pixmap);
  u32 get() override;
  void set(u32 colour) override;
  u32 readRun(u32* out, u32 n) override;
  u32 writeRun(const u32* in, u32 n) override;
  bool next() override;
  bool valid() const override { return m_current < m_end; }
  void seek(u32 x, u32 y) override;

private:
  u8* m_end;
};

class DoublePixelIterator8888P : public Image::PixelIteratorImpl {
public:
  DoublePixelIterator8888P(Format8888P* format, Image::Pixmap* pixmap);
  u32 get() override;
  void set(u32 colour) override;
  bool next() override;
  bool valid() const override { return m_current != nullptr; }
  void seek(u32 x, u32 y) override;

private:
  u32* pixel(u32 dx, u32 dy) const;
  u16 m_x, m_y, m_width, m_height;
};

// What the frame's DMA may still read of a texture after it is gone.
class Ps2TextureStorage {
public:
  enum : u16 { BUFFER = 0x1, RELEASED = 0x2, MAY_DELETE = 0x4, OWNS_CLUT = 0x8 };
  Ps2TextureStorage(Ps2Texture* texture, Ps2DisplayDevice* device, Ps2TextureLevels* levels, Ps2Clut* clut,
                    u16 flags);
  ~Ps2TextureStorage();
  void use() { ++m_useCount; }
  void unuse();
  void markReleased();
  bool mayDelete() const { return (m_flags & MAY_DELETE) != 0; }
  bool inUse() const { return m_useCount != 0; }
  u32 useCount() const { return m_useCount; }
  u16 flags() const { return m_flags; }
  Ps2Texture* texture() const { return m_texture; }

private:
  Ps2Texture* m_texture;
  Ps2DisplayDevice* m_device;
  Ps2TextureLevels* m_levels;
  Ps2Clut* m_clut;
  u16 m_flags;
  u32 m_useCount;
};

class Ps2Texture : public DisplayTexture {
public:
  // Priority given by the render caches to textures in use.
  Ps2Texture(Ps2DisplayDevice* device, u32 levels, const Image::Format* format, u32 flags);
  ~Ps2Texture() override;

  // DisplayTexture
  u32 getLevelCount() override { return m_top; }
  u32 getLoadedLevelCount() override { return m_top; }
  void setPriority(u32 priority) override;
  Image::Pixmap* lockLevel(u32 n) override;
  ZyResult commitLevel(u32 n) override;
  int requestLevels(u32 count) override;
  Image::Pixmap* lockTopLevel() override;
  // Slots after the display-texture ones.
  // Writes the uploads of the levels and the CLUT from gsBlock, with the
  // image-transfer packets in packets; answers the bytes they transfer.
  virtual u32 writeUploads(DmaChain& chain, u32 gsBlock, Qword** packets);
  virtual int shrinkUpload();
  virtual int dropTopLevel();
  virtual int dropAllLevels();
  virtual u32 getTransferCount();

  u32 getUploadTop() const;
  u32 getLevelGsBlock(u32 n) const;
  u32 getUploadBlocks() const;
  void resetUpload();
  u32 getResidentBytes() const;

  u32 top() const { return m_top; }
  u32 bottom() const { return m_bottom; }
  u32 maxTop() const { return m_maxTop; }
  u32 initialTop() const { return m_initialTop; }
  u32 priority() const { return m_priority; }
  u32 psm() const { return m_psm; }
  int filtered() const { return (int)m_filtered; }
  int oneTexel() const { return (int)m_oneTexel; }
  bool isBuffer() const { return m_isBuffer != 0; }
  Image::Format* storageFormat() const { return m_storageFormat; }
  Ps2Clut* clut() const { return m_clut; }
  Ps2TextureStorage* storage() const { return m_storage; }
  Ps2TextureLevels* levels() const { return m_levels; }
  u32 pendingLevels() const { return m_pendingLevels; }
  Ps2DisplayDevice* device() const { return m_device; }

protected:
  struct BufferTag {
    bool isBuffer;
  };
  // With isBuffer, a render-to-texture buffer's face: the top level only,
  // no staging memory, no budget check.
  Ps2Texture(Ps2DisplayDevice* device, u32 levels, const Image::Format* format, BufferTag tag);

private:
  friend class Ps2TextureMemory;
  void chooseStorage(const Image::Format* source, u32 flags, u32* maxLog2, u32* minLog2);
  void finish();
  void fitToMemory(u32 minLog2);
  u32 levelBytes(u32 n) const;
  u32 levelBlocksForFit(u32 n) const;
  void resizeLocked(u32 n);
  void releaseLocked(u32 from);

  Ps2DisplayDevice* m_device;
  Ps2TextureStorage* m_storage;
  Ps2TextureLevels* m_levels;
  Ps2Clut* m_clut;
  u8 m_top, m_bottom, m_maxTop;
  u32 m_filtered;
  u32 m_oneTexel;
  Image::Format* m_storageFormat;
  u32 m_psm;
  u32 m_initialTop;
  u32 m_priority;
  u32 m_createFlags;
  u32 m_isBuffer;
  Utils::Vector<Image::Pixmap*> m_lockedLevels;
  u16 m_pendingLevels, m_pendingUncommitted;
  u32 m_ownsClut;
  Ps2Texture* m_nextInMemory;
};

// The texture of a render-to-texture buffer: drawn by the GPU into the
// buffer's GS memory, read back on request.
class Ps2BufferTexture : public Ps2Texture {
public:
  Ps2BufferTexture(Ps2DisplayDevice* device, u32 formatId, u32 log2Side);
  Image::Pixmap* lockLevel(u32) override { return nullptr; }
  ZyResult commitLevel(u32) override { return ZY_E_FAIL; }
  int requestLevels(u32) override { return 1; }
  // A copy of the rendered picture, read back from GS memory.
  Image::Pixmap* lockTopLevel() override;
  u32 writeUploads(DmaChain&, u32, Qword**) override { return 0; }
  int dropTopLevel() override { return 0; }
  int dropAllLevels() override { return 0; }
  u32 getTransferCount() override { return 0; }
  // The buffer's colour buffer.
  void setGsBlock(u32 block);
};

}  // namespace Draw
