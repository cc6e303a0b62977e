// The generic vertex array: interleaved vertices in main memory, a lock
// discipline, growth, and optional welding of identical vertices with
// reference counts.
#pragma once

#include "draw/device.h"
#include "draw/draw.h"
#include "draw/vformat.h"
#include "draw/warehouse.h"
#include "utils/vector.h"

namespace Draw {

class RendererImpl;
class VertexArrayImpl;

// Vertex indices sorted by vertex content.
class VertexIndex {
public:
  explicit VertexIndex(VertexArrayImpl* array) : m_array(array) {}
  // <0, 0, >0 by content.
  int compare(u32 a, const u8* b) const;
  // The index of a vertex with this content, or -1.
  s32 find(const u8* vertex) const;
  // Indexes vertices 0 to count - 1 at once; false without memory.
  bool build(u32 count);
  // Room for one more, so that the next insert finds its memory.
  bool reserveOne() { return m_sorted.reserve(m_sorted.count() + 1); }
  void insert(u32 i);
  void remove(u32 i);
  u32 count() const { return m_sorted.count(); }

private:
  u32 lowerBound(const u8* vertex) const;
  VertexArrayImpl* m_array;
  Utils::Vector<u32> m_sorted;
};

class VertexArrayImpl : public VertexArray, public Asset {
public:
  enum { MAX_VERTICES = 65535 };

  VertexArrayImpl(RendererImpl* renderer, u32 formatFlags, u32 count);
  ~VertexArrayImpl() override;

  Renderer* getRenderer() override;
  u32 getCount() override { return m_count; }
  u32 getFormat() override { return m_format.flags; }
  u32 getStride() override { return m_format.stride; }
  ZyResult resize(u32 n) override;
  ZyResult reserve(u32 n) override;
  void* getVertex(u32 i) override;
  ZyResult setVertex(u32 i, const void* source) override;
  s32 addVertex(const void* source) override;
  ZyResult incRef(u32 i) override;
  ZyResult decRef(u32 i) override;
  u32 getRefCount(u32 i) override;
  void* lock(u32 mode) override;
  ZyResult unlock() override;

  void upload();
  void reupload();
  bool isLocked() const { return m_lockCount != 0; }
  SimpleVertexArray* deviceArray() const { return m_deviceArray; }
  const VertexFormat& format() const { return m_format; }
  const u8* rawVertex(u32 i) const { return m_data + (size_t)i * m_format.stride; }
  u32 capacity() const { return m_capacity; }
  u32 freeCount() const { return m_freeList.count(); }

private:
  bool acquire(u32 mode);
  // False, nothing changed, without memory.
  bool startRefCounting();
  bool isFree(u32 i) const;
  void replaceStorage(u32 count, u32 capacity, u8* block);
  ZyResult grow(u32 n, bool keepCount);
  void freeSlot(u32 slot);
  s32 takeSlot();
  void copyToDevice();

  RendererImpl* m_renderer;
  int m_refCounting;
  int m_dirty;
  u32 m_lockCount;
  u32 m_count;
  u32 m_capacity;
  u8* m_data;
  VertexFormat m_format;
  SimpleVertexArray* m_deviceArray;
  u32 m_lockMode;
  Utils::Vector<u32> m_refCounts;
  Utils::Vector<u32> m_freeList;
  VertexIndex* m_index;
};

}  // namespace Draw
