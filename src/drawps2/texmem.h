// Texture memory: the staging blocks that hold textures' levels in main
// memory under the texture-cache budget, the eviction order, the GS texture
// area used as two halves, the level records of a texture, colour lookup
// tables, and the pool of image-transfer packets that copy them into GS
// memory.
#pragma once

#include "drawps2/gspacket.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Image {
class Format;
class IndexedColorFormat;
class Pixmap;
}  // namespace Image

namespace Draw {

class DmaChain;
class Ps2DisplayDevice;
class Ps2DmaManager;
class Ps2PacketPool;
class Ps2Texture;

struct Ps2MemoryBlock {
  u32 address;  // EE address, uncached accelerated
  u32 bytes;
};

// The device's image-transfer packets, the end block and the NOP block.
class Ps2LoadImagePool {
public:
  enum { PACKET_QWORDS = 6, NOP_QWORDS = 513 };
  explicit Ps2LoadImagePool(Ps2DmaManager* manager);
  ~Ps2LoadImagePool();

  // Fills table with n packets; false when memory ran out (none taken).
  bool takePackets(u32 n, Qword** table);
  // Back to the pool two frame switches later.
  void releasePackets(Qword** table, u32 n);
  // One image transfer of a w x h picture of psm to GS block gsBlock.
  static void fillTransfer(Qword* packet, u32 gsBlock, u32 psm, u32 w, u32 h, u32 bytesPerPixel);
  void appendEnd(DmaChain& chain) const;
  void appendNopBlock(DmaChain& chain) const;
  void frameSwitch();
  u32 packetsInUse() const { return m_inUse; }

private:
  Ps2DmaManager* m_manager;
  Ps2PacketPool* m_pool;
  u32 m_inUse;
  u32 m_endBlock, m_nopBlock;
  Qword m_endRef, m_nopRef;
};

// A colour lookup table of 32-bit entries.
class Ps2Clut {
public:
  // From a Pal8 (16 x 16) or Pal4 (8 x 2) palette.
  Ps2Clut(Ps2DmaManager* manager, const Image::IndexedColorFormat* palette);
  // The grey ramp (256 entries).
  explicit Ps2Clut(Ps2DmaManager* manager);
  ~Ps2Clut();

  void writeUpload(DmaChain& chain, u32 gsBlock, Qword* packet);
  bool isValid() const { return m_data != 0; }
  u32 gsBlocks() const { return m_gsBlocks; }
  u32 qwords() const { return m_qwords; }
  u32 gsBlock() const { return m_gsBlock; }
  u32 width() const { return m_width; }
  u32 height() const { return m_height; }
  const u32* entries() const;

  // The 256-entry swizzle: bits 3 and 4 of the index exchanged.
  static u32 swizzle(u32 index) { return (index & 0xE7) | ((index & 8) << 1) | ((index & 16) >> 1); }

private:
  void allocate(u32 entries);
  Ps2DmaManager* m_manager;
  u32 m_psm;
  u32 m_width, m_height, m_gsBlocks, m_qwords, m_gsBlock;
  u32 m_data;
};

// One level of side 2^n.
struct Ps2TextureLevel {
  u32 side;
  u32 gsBlocks;
  u32 qwords;
  u32 qwordsPerChunk;
  u32 chunkCount;
  u32 gsBlock;
  Ps2MemoryBlock* block;  // none for a buffer texture
  u32* chunkAddresses;
};

// A texture's contiguous range of level records, smallest first.
class Ps2TextureLevels {
public:
  enum { MAX_RECORDS = 7 };
  Ps2TextureLevels(u32 count, u32 bottom, Image::Format* storageFormat, u32 psm, Ps2DisplayDevice* device,
                   Ps2Texture* texture, bool staged);
  ~Ps2TextureLevels();

  // False when a new record could not be made (the totals stay right).
  bool resize(u32 count, u32 bottom);
  void setUsable(u32 n);
  void resetUpload() { m_uploadCount = m_usable; recompute(); }
  // Refused (false) when fewer than two levels are uploaded.
  bool shrinkUpload();
  Image::Pixmap* lockPixmap(u32 level, u32 bottom) const;
  Image::Pixmap* lockTopPixmap() const;
  // The first uploadCount levels, smallest first, from gsBlock; answers
  // the GS block after them and advances *packetIndex.
  u32 writeUploads(DmaChain& chain, u32 gsBlock, Qword** packets, u32* packetIndex);

  u32 count() const { return m_count; }
  u32 usable() const { return m_usable; }
  u32 uploadCount() const { return m_uploadCount; }
  u32 transfers() const { return m_transfers; }
  u32 totalQwords() const { return m_totalQwords; }
  u32 uploadBytes() const { return m_uploadBytes; }
  u32 uploadBlocks() const { return m_uploadBlocks; }
  Ps2TextureLevel* record(u32 i) const { return i < m_count ? m_records[i] : nullptr; }
  u32 bitsPerPixel() const { return m_bits; }
  Ps2Texture* texture() const { return m_texture; }

  // GS blocks of a level of side 2^n in these bits (24-bit counts 32).
  static u32 levelGsBlocks(u32 n, u32 bits);

private:
  Ps2TextureLevel* makeRecord(u32 level);
  void deleteRecord(Ps2TextureLevel* r);
  void recompute();

  u32 m_count, m_usable, m_uploadCount, m_transfers;
  Ps2DisplayDevice* m_device;
  Ps2Texture* m_texture;
  Image::Format* m_format;
  u32 m_psm;
  u32 m_bits;
  u32 m_bottom;
  bool m_staged;
  Ps2TextureLevel* m_records[MAX_RECORDS];
  u32 m_totalQwords, m_uploadBytes, m_uploadBlocks;
};

class Ps2TextureMemory {
public:
  enum : u32 { DEFAULT_BUDGET = 0x200000 };
  explicit Ps2TextureMemory(Ps2DisplayDevice* device);
  ~Ps2TextureMemory();

  // A smaller budget answers ZY_E_OUTOFMEMORY and changes nothing.
  ZyResult setBudget(u32 bytes);
  u32 budget() const { return m_budget; }
  void setGsArea(u32 base, u32 size);
  bool reserve(u32 bytes);
  bool reserveFor(Ps2Texture* texture, u32 bytes);
  void addTexture(Ps2Texture* texture);
  u32 removeTexture(Ps2Texture* texture);
  void reorderTexture(Ps2Texture* texture);
  bool addClut(Ps2Clut* clut);
  void removeClut(Ps2Clut* clut);
  Ps2MemoryBlock* allocBlock(u32 bytes);
  void freeBlock(Ps2MemoryBlock* block);
  // Shrinks the first texture that can give a level back.
  bool evict(u32 bytes);
  bool evictFor(Ps2Texture* texture, u32 bytes);

  // The half the next emitted upload uses; flipped by the caller.
  u32 takeHalf() {
    const u32 h = m_currentHalf;
    m_currentHalf ^= 1;
    return h;
  }
  u32 currentHalf() const { return m_currentHalf; }
  u32 halfBase(u32 h) const { return m_halfBase[h & 1]; }
  u32 halfBlocks() const { return m_halfBlocks; }
  u32 gsBase() const { return m_gsBase; }
  u32 gsSize() const { return m_gsSize; }
  u32 committed() const { return m_committed; }
  u32 held() const { return m_held; }
  Ps2Clut* greyClut() const { return m_greyClut; }
  Ps2Texture* firstTexture() const { return m_textures; }
  bool isListed(const Ps2Texture* texture) const;
  u32 freeBlockCount() const { return m_freeBlocks.count(); }

private:
  bool comesBefore(const Ps2Texture* a, const Ps2Texture* b) const;
  void insert(Ps2Texture* texture);
  bool unlink(Ps2Texture* texture);
  bool shrinkWalk(Ps2Texture* skip, u32 limit, bool forTexture);

  Ps2DisplayDevice* m_device;
  u32 m_gsBase, m_gsSize;
  u32 m_budget;
  u32 m_committed;
  Ps2Texture* m_textures;
  Ps2Texture* m_tail;
  Utils::Vector<Ps2Clut*> m_cluts;
  Utils::Vector<Ps2MemoryBlock*> m_usedBlocks, m_freeBlocks;
  u32 m_held;
  u32 m_currentHalf;
  u32 m_halfBase[2];
  u32 m_halfBlocks;
  Ps2Clut* m_greyClut;
};

}  // namespace Draw
