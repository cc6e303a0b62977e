// Index arrays of models and the ray query over them.
#pragma once

#include "draw/draw.h"
#include "utils/types.h"

namespace Draw {

class VertexArray;

class PrimitiveArray {
public:
  PrimitiveArray(u32 kind, u32 count);
  ~PrimitiveArray();

  u16* lock();
  void unlock();
  u16* getPrimitive(u32 k);
  // True when the indices differed and were copied.
  bool setPrimitive(u32 k, const u16* indices);
  // False, the array as it was, without memory.
  bool resize(u32 count, u32 capacity);
  ZyResult add(u16 a);
  ZyResult add(u16 a, u16 b);
  ZyResult add(u16 a, u16 b, u16 c);
  ZyResult add(u16 a, u16 b, u16 c, u16 d);
  bool intersectRay(VertexArray* vertices, const Ray& ray, s32* primitive, float* distance,
                    u32 outputFormat, void* outputVertex);

  u32 count() const { return m_count; }
  u32 capacity() const { return m_capacity; }
  u32 kind() const { return m_kind; }
  u32 components() const { return m_components; }
  u32 lead() const { return m_lead; }
  u32 lockCount() const { return m_lockCount; }
  const u16* data() const { return m_data; }

private:
  PrimitiveArray(const PrimitiveArray&) = delete;
  PrimitiveArray& operator=(const PrimitiveArray&) = delete;
  ZyResult addIndices(const u16* indices, u32 n);

  u32 m_lockCount;
  u32 m_lead;
  u32 m_components;
  u32 m_kind;
  u32 m_count;
  u32 m_capacity;
  u16* m_data;
};

}  // namespace Draw
