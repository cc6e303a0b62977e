/*
 * Hands out cells of one size, carved from lumps taken from the global allocator. Lumps form a
 * list with the newest first, and freed cells form a second list whose links are stored in the
 * cells themselves. alloc takes a freed cell first, then carves the newest lump, then asks for
 * another lump. Memory goes back to the global allocator only for all lumps together, in
 * releaseLumps.
 */
#include "utils/lumpalloc.h"

#include <cstring>

#include "utils/log.h"

namespace Utils {

namespace {

// Shared by all allocators; counts requests for a lump after the first, even those the heap
// refuses.
u32 g_extraLumps = 0;
const int g_lumpCategory = Log::global()->categoryIndex("LumpAllocator");

// Cells live in heap memory, whose addresses fit 32 bits; the link may be
// unaligned when the cell size is not a multiple of 4.
inline u32 readLink(u32 cell) {
  u32 next;
  std::memcpy(&next, reinterpret_cast<const void*>(static_cast<uintptr_t>(cell)), sizeof next);
  return next;
}
inline void writeLink(u32 cell, u32 next) {
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(cell)), &next, sizeof next);
}

}  // namespace

u32 LumpAllocator::extraLumpCount() { return g_extraLumps; }

LumpAllocator::LumpAllocator()
    : m_elementSize(0),
      m_lumpSize(0),
      m_firstLumpSize(0),
      m_alignment(1),
      m_cellSize(4),
      m_lumps(nullptr),
      m_freeList(0) {}

LumpAllocator::LumpAllocator(u32 elementSize, u32 firstLumpSize, u32 lumpSize, u32 alignment)
    : LumpAllocator() {
  init(elementSize, firstLumpSize, lumpSize, alignment);
}

LumpAllocator::~LumpAllocator() { releaseLumps(); }

void LumpAllocator::init(u32 elementSize, u32 firstLumpSize, u32 lumpSize, u32 alignment) {
  // Cells handed out before a second init become invalid here.
  releaseLumps();
  m_elementSize = elementSize;
  m_firstLumpSize = firstLumpSize;
  m_lumpSize = lumpSize;
  // The masks work only for powers of two, so other alignments become 1.
  m_alignment = alignment != 0 && (alignment & (alignment - 1)) == 0 ? alignment : 1;
  const u32 rounded = (elementSize + m_alignment - 1) & ~(m_alignment - 1);
  // A freed cell must hold a 4-byte link: element size 3 at alignment 1 gives 4, while 10 at
  // alignment 8 gives 16.
  m_cellSize = rounded < 4 ? 4 : rounded;
  m_freeList = 0;
}

void LumpAllocator::releaseLumps() {
  while (m_lumps != nullptr) {
    Lump* older = m_lumps->next;
    Allocator::global()->free(m_lumps);
    m_lumps = older;
  }
  m_freeList = 0;
}

LumpAllocator::Lump* LumpAllocator::newLump(u32 size) {
  if (size < sizeof(Lump)) return nullptr;
  Lump* lump = static_cast<Lump*>(Allocator::global()->allocTagged(size, 0));
  if (lump == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(lump);
  const uintptr_t first = (start + sizeof(Lump) + m_alignment - 1) & ~(uintptr_t)(m_alignment - 1);
  lump->next = m_lumps;
  lump->offset = static_cast<u32>(first - start);
  lump->size = size;
  m_lumps = lump;
  return lump;
}

void* LumpAllocator::carve(Lump* lump) {
  // The first test keeps the unsigned subtraction from wrapping when alignment has pushed offset
  // past the end of a small lump.
  if (lump->offset > lump->size || lump->size - lump->offset < m_cellSize) return nullptr;
  void* cell = reinterpret_cast<char*>(lump) + lump->offset;
  lump->offset += m_cellSize;
  return cell;
}

void* LumpAllocator::alloc(size_t) {
  if (m_freeList != 0) {
    const u32 cell = m_freeList;
    m_freeList = readLink(cell);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(cell));
  }
  if (m_lumps == nullptr && newLump(m_firstLumpSize) == nullptr) return nullptr;
  if (void* cell = carve(m_lumps)) return cell;
  ++g_extraLumps;
  Lump* lump = newLump(m_lumpSize);
  return lump != nullptr ? carve(lump) : nullptr;
}

void LumpAllocator::free(void* cell) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(cell);
  for (const Lump* lump = m_lumps; lump != nullptr; lump = lump->next) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(lump);
    if (start < p && p < start + lump->size) {
      // Only a carved cell goes back: anything else would overwrite the
      // lump's header or a neighbour.
      const uintptr_t first = (start + sizeof(Lump) + m_alignment - 1) & ~(uintptr_t)(m_alignment - 1);
      // With 16-byte cells, first + 8 leaves a remainder of 8 and is ignored.
      if (p < first || p >= start + lump->offset || (p - first) % m_cellSize != 0) return;
      writeLink(static_cast<u32>(p), m_freeList);
      m_freeList = static_cast<u32>(p);
      return;
    }
  }
}

u32 LumpAllocator::bytesInUse() const {
  u32 total = 0;
  // Adds up whole lumps, headers and unused cells included.
  for (const Lump* lump = m_lumps; lump != nullptr; lump = lump->next) total += lump->size;
  return total;
}

u32 LumpAllocator::bytesFree() const {
  u32 cells = 0;
  // Counts freed cells only; space not yet carved is left out.
  for (u32 cell = m_freeList; cell != 0; cell = readLink(cell)) ++cells;
  return cells * m_elementSize;
}

}  // namespace Utils
