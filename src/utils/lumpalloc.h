// Many small objects of one size: cells carved from large lumps of the
// global heap, freed cells reused first, lumps kept until destruction.
#pragma once

#include "utils/allocator.h"

namespace Utils {

class LumpAllocator : public Allocator {
public:
  // An allocator that needs init before use.
  LumpAllocator();
  LumpAllocator(u32 elementSize, u32 firstLumpSize, u32 lumpSize, u32 alignment);
  ~LumpAllocator() override;

  // Sets the sizes (alignment a power of two) and starts with no lumps.
  void init(u32 elementSize, u32 firstLumpSize, u32 lumpSize, u32 alignment);

  // One cell; the size is ignored.
  void* alloc(size_t size) override;
  // A pointer inside none of the lumps is ignored.
  void free(void* cell) override;
  u32 blockSize(const void*) const override { return 0; }
  // The total size of all lumps.
  u32 bytesInUse() const override;
  // Free cells times the element size.
  u32 bytesFree() const override;

  u32 cellSize() const { return m_cellSize; }

  // Lumps taken after the first lump of each allocator, process-wide.
  static u32 extraLumpCount();

private:
  struct Lump {
    Lump* next;  // older lump
    u32 offset;  // next uncarved cell, from the lump start
    u32 size;
  };

  void* carve(Lump* lump);
  Lump* newLump(u32 size);
  void releaseLumps();

  u32 m_elementSize;
  u32 m_lumpSize;
  u32 m_firstLumpSize;
  u32 m_alignment;
  u32 m_cellSize;
  Lump* m_lumps;
  u32 m_freeList;  // address of the latest freed cell; each links the next
};

}  // namespace Utils
