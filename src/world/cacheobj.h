// Render caches: the renderer's objects kept for a resident world object,
// drawn frame after frame and evicted least recently used. Every cache
// object is a record of its manager's LRU list; shader and texture caches
// are shared through counted references whose count lives in the object.
// The records a view is drawn through (cells to draw, the view itself)
// are kept here too: the world makes them, the cache manager holds them.
#pragma once

#include "kernel/store/oidref.h"
#include "maths/matrix.h"
#include "maths/vec.h"
#include "utils/dlist.h"
#include "utils/types.h"

namespace World {
class CacheManager;
}

class CacheObject : public DListRec {
public:
  // Not linked into the manager's list: the creator adds it.
  explicit CacheObject(World::CacheManager* manager) : m_manager(manager) {}
  virtual ~CacheObject();

  // Moves the object to the most recently used end of its manager's list.
  virtual void markUsed();
  // Takes the object out of its manager's list and deletes it (the one way
  // a manager evicts).
  void release();

  World::CacheManager* manager() const { return m_manager; }

protected:
  World::CacheManager* m_manager;

private:
  CacheObject(const CacheObject&) = delete;
  CacheObject& operator=(const CacheObject&) = delete;
};

// A counted pointer to a shared cache object. The count is the object's
// own (useCount(), of the object's width): assigning counts the new object
// first, then releases the old; the last release deletes the object.
template <typename T>
class CacheRef {
public:
  CacheRef() : m_object(nullptr) {}
  explicit CacheRef(T* object) : m_object(nullptr) { assign(object); }
  CacheRef(const CacheRef& other) : m_object(nullptr) { assign(other.m_object); }
  ~CacheRef() { release(); }
  CacheRef& operator=(const CacheRef& other) {
    assign(other.m_object);
    return *this;
  }

  void assign(T* object) {
    if (object) ++object->useCount();
    T* old = m_object;
    m_object = object;
    drop(old);
  }
  void release() {
    T* old = m_object;
    m_object = nullptr;
    drop(old);
  }

  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  bool isNull() const { return m_object == nullptr; }

private:
  static void drop(T* object) {
    if (object && --object->useCount() == 0) delete object;
  }

  T* m_object;
};

// A rectangle on the screen: {min x, min y, max x, max y}.
struct ZytRect {
  float minX, minY, maxX, maxY;

  // The union of the two.
  static void extend(ZytRect& rect, const ZytRect& other);
};

// One cell to draw in a view (the view record): the cell, the window it is
// seen through, the portal instance the view enters it by (null for the
// camera's own cell) and the transform the camera is multiplied by while
// the cell is drawn (identity, kind 0, for the camera's own cell).
struct CacheCellEntry : public DListRec {
  ZytOIDRef<> cell;
  ZytRect window;
  ZytOIDRef<> portal;
  Matrix4 transform;

  CacheCellEntry();
};

// One view being rendered: the camera's view parameters (the first six
// floats, in this order), its position, the level-of-detail scale, and the
// cells to draw in the order they were first reached.
struct CacheView {
  float frontClip, farClip;
  float x0, x1, y1, y0;
  Vec3f cameraPosition;
  float lodScale;
  DList cells;  // of CacheCellEntry; the view deletes them
  CacheCellEntry* current;
  u32 environmentPending;
  u32 backgroundNeeded;
  u32 lit;

  CacheView();
  ~CacheView();

  CacheCellEntry* find(const ZytOIDRefBase& cell) const;

private:
  CacheView(const CacheView&) = delete;
  CacheView& operator=(const CacheView&) = delete;
};
