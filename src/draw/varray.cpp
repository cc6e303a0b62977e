/*
 * Keeps vertices in main memory as packed records of one format and copies them to a device array
 * when they have changed. Access goes through a single lock that does not nest; releasing it after
 * any mode but 0 marks the data dirty, and upload() later acts on that mark. The first
 * addVertex(), incRef() or decRef() switches on reference counting, which adds a count per slot, a
 * list of free slots and an index sorted by vertex content. That index lets addVertex() return an
 * existing equal vertex instead of storing a second one. Because it is ordered by the bytes in the
 * array, an entry must be removed before its vertex changes and inserted again afterwards.
 */
#include "draw/varray.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "draw/drawlog.h"
#include "draw/rendererimpl.h"
#include "utils/result.h"

namespace Draw {

namespace {

const char kSource[] = "varray";

// Tests the difference rather than the bits, so 0.0 and -0.0 count as equal and such vertices are
// shared.
int compareFloat(float a, float b) {
  const float d = a - b;
  return d < 0.0f ? -1 : (d > 0.0f ? 1 : 0);
}

int compareWord(u32 a, u32 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Copies through memcpy because p is a byte address inside a packed vertex: a direct float read
// would break the aliasing rules and could be misaligned.
float readFloat(const u8* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

u32 readWord(const u8* p) {
  u32 w;
  std::memcpy(&w, p, 4);
  return w;
}

// Lexicographic: the first differing float decides. For (1, 2, 3) against (1, 5, 0) the answer is
// -1 from the second pair, and the third is not read.
int compareFloats(const u8* a, const u8* b, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (int c = compareFloat(readFloat(a + 4 * i), readFloat(b + 4 * i))) return c;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- VertexIndex

int VertexIndex::compare(u32 a, const u8* b) const {
  // b must be laid out in this array's own format, since the same offsets are applied to both
  // sides. A negative offset means the format lacks that field, which is then skipped. The field
  // order has no meaning of its own, but build, search and insertion must all use the same one.
  const VertexFormat& f = m_array->format();
  const u8* va = m_array->rawVertex(a);
  int c;
  if (f.position >= 0 && (c = compareFloats(va + f.position, b + f.position, 3))) return c;
  if (f.normal >= 0 && (c = compareFloats(va + f.normal, b + f.normal, 3))) return c;
  const s32 words[3] = {f.colour, f.colour2, f.word9};
  for (s32 o : words)
    if (o >= 0 && (c = compareWord(readWord(va + o), readWord(b + o)))) return c;
  for (u32 i = 0; i < f.texCoordCount; ++i)
    if ((c = compareFloats(va + f.texCoords[i], b + f.texCoords[i], 2))) return c;
  for (u32 i = 0; i < f.valueCount; ++i)
    if ((c = compareFloats(va + f.values[i], b + f.values[i], 1))) return c;
  return 0;
}

// Binary search for the first entry not less than the vertex. It returns count() when all entries
// are less, so callers check the position before reading it. With an equal run at positions 3 to 5
// it returns 3.
u32 VertexIndex::lowerBound(const u8* vertex) const {
  u32 lo = 0, hi = m_sorted.count();
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (compare(m_sorted[mid], vertex) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Returns a vertex index, not a position in the sorted list, or -1 when nothing matches. Among
// several equal vertices it gives the one at the front of their run.
s32 VertexIndex::find(const u8* vertex) const {
  const u32 pos = lowerBound(vertex);
  if (pos < m_sorted.count() && compare(m_sorted[pos], vertex) == 0) return (s32)m_sorted[pos];
  return -1;
}

bool VertexIndex::build(u32 count) {
  if (!m_sorted.resize(count)) return false;
  for (u32 i = 0; i < count; ++i) m_sorted[i] = i;
  // Equal contents stay in index order, as a stable sort would leave them,
  // without the buffer a stable sort asks for.
  std::sort(m_sorted.begin(), m_sorted.end(), [this](u32 a, u32 b) {
    const int order = compare(a, m_array->rawVertex(b));
    return order < 0 || (order == 0 && a < b);
  });
  return true;
}

// The vertex must already be stored in the array, because its place is found from its content. It
// goes in front of its equals: with 2 and 5 equal, adding 7 gives 7, 2, 5.
void VertexIndex::insert(u32 i) {
  const u32 pos = lowerBound(m_array->rawVertex(i));
  // Room: reserveOne() before an add, the remove() before a change.
  (void)m_sorted.insertAt(i, pos);
}

// Call this while the vertex still has the content it was indexed under; the search starts from
// that content.
void VertexIndex::remove(u32 i) {
  // Equal contents may sit side by side; find this very index among them.
  u32 pos = lowerBound(m_array->rawVertex(i));
  for (; pos < m_sorted.count(); ++pos) {
    if (m_sorted[pos] == i) {
      m_sorted.removeAt(pos);
      return;
    }
    if (compare(m_sorted[pos], m_array->rawVertex(i)) != 0) break;
  }
  u32 at;
  // Reached when the run of equals ends without i. The linear search looks for the index number
  // alone, without relying on the order.
  if (m_sorted.find(i, &at)) m_sorted.removeAt(at);
}

// ---------------------------------------------------------------- VertexArrayImpl

VertexArrayImpl::VertexArrayImpl(RendererImpl* renderer, u32 formatFlags, u32 count)
    : Asset(renderer),
      m_renderer(renderer),
      m_refCounting(0),
      m_dirty(0),
      m_lockCount(0),
      m_count(0),
      m_capacity(0),
      m_data(nullptr),
      m_format(formatFlags),
      m_deviceArray(nullptr),
      m_lockMode(0),
      m_index(nullptr) {
  // A constructor cannot return the result. If the size is refused or memory runs out, the array
  // simply stays at zero vertices.
  resize(count);
}

VertexArrayImpl::~VertexArrayImpl() {
  delete[] m_data;
  delete m_index;
  Utils::releaseObject(m_deviceArray);
}

Renderer* VertexArrayImpl::getRenderer() { return m_renderer; }

// The one place a lock is taken. It refuses a second lock, and also an array whose vertices exist
// only on the device, as there is no main memory to hand out.
bool VertexArrayImpl::acquire(u32 mode) {
  if (m_lockCount) {
    ZY_DRAW_ERROR(kSource, "Vertex array already locked");
    return false;
  }
  if (!m_data && m_deviceArray) {
    ZY_DRAW_ERROR(kSource, "Vertex array optimized");
    return false;
  }
  m_lockMode = mode;
  m_lockCount = 1;
  return true;
}

// Null means the lock was refused, except for an empty array: there the lock is held although
// m_data is null, and unlock() is still due.
void* VertexArrayImpl::lock(u32 mode) { return acquire(mode) ? m_data : nullptr; }

ZyResult VertexArrayImpl::unlock() {
  if (!m_lockCount) {
    ZY_DRAW_ERROR(kSource, "Vertex array not locked");
    return Utils::raiseError(E_NOT_LOCKED);
  }
  m_lockCount = 0;
  // Mode 0 is the read-only mode, so it alone leaves the data unmarked.
  if (m_lockMode != 0) m_dirty = 1;
  return 0;
}

// Before reference counting starts no vertex is free, whatever its index.
bool VertexArrayImpl::isFree(u32 i) const {
  return m_refCounting && i < m_refCounts.count() && m_refCounts[i] == 0;
}

void* VertexArrayImpl::getVertex(u32 i) {
  if (!m_lockCount) {
    ZY_DRAW_ERROR(kSource, "VertexArray is unlocked");
    return nullptr;
  }
  if (i >= m_count) {
    ZY_DRAW_ERROR(kSource, "Bad vertex index");
    return nullptr;
  }
  if (isFree(i)) {
    ZY_DRAW_ERROR(kSource, "Accessing free vertex");
    return nullptr;
  }
  return m_data + (size_t)i * m_format.stride;
}

// Works inside the caller's lock if there is one, otherwise takes and releases its own. The slot
// is overwritten for everyone who shares it, and it is not merged with an equal vertex, so
// duplicates can arise here.
ZyResult VertexArrayImpl::setVertex(u32 i, const void* source) {
  if (m_lockCount && m_lockMode == 0) {
    ZY_DRAW_ERROR(kSource, "Vertex array locked read only");
    return Utils::raiseError(E_LOCKED_READ_ONLY);
  }
  const bool ownLock = m_lockCount == 0;
  if (ownLock && !acquire(2)) return Utils::raiseError(ZY_E_FAIL);
  ZyResult r = 0;
  if (i >= m_count) {
    ZY_DRAW_ERROR(kSource, "Bad vertex array index");
    r = Utils::raiseError(E_BAD_INDEX);
  } else if (isFree(i)) {
    ZY_DRAW_ERROR(kSource, "Accessing free vertex");
    r = Utils::raiseError(E_BAD_INDEX);
  } else {
    // Removal searches by the old content and insertion by the new, so the copy has to sit between
    // them.
    if (m_refCounting) m_index->remove(i);
    std::memcpy(m_data + (size_t)i * m_format.stride, source, m_format.stride);
    if (m_refCounting) m_index->insert(i);
  }
  if (ownLock) unlock();
  return r;
}

// Takes ownership of block and installs it as the new storage. Pointers obtained earlier from
// lock() or getVertex() are invalid afterwards.
void VertexArrayImpl::replaceStorage(u32 count, u32 capacity, u8* block) {
  const u32 oldCount = m_count;
  if (m_refCounting) {
    // Cut-off vertices leave the index first, while the old storage they are compared in still
    // exists.
    for (u32 i = count; i < oldCount; ++i)
      if (m_refCounts[i] != 0) m_index->remove(i);
    // Walks backwards so that removing an entry does not make the loop skip one it has yet to
    // visit.
    for (u32 k = m_freeList.count(); k-- > 0;)
      if (m_freeList[k] >= count) m_freeList.removeAt(k);
    const u32 oldSize = m_refCounts.count();
    (void)m_refCounts.resize(capacity);  // room reserved by grow
    for (u32 i = oldSize; i < capacity; ++i) m_refCounts[i] = 0;
  }
  delete[] m_data;
  m_data = block;
  m_count = count;
  m_capacity = capacity;
  if (m_refCounting && count > oldCount) {
    // Appended from the top down because takeSlot() pops the end of the list. Growing from 3 to 6
    // appends 5, 4, 3, and the next new vertex gets slot 3.
    for (u32 i = count; i-- > oldCount;) {
      m_refCounts[i] = 0;
      (void)m_freeList.append(i);  // room reserved by grow
    }
  }
}

// Does everything that can fail before replaceStorage(), so an out-of-memory return leaves
// vertices and counts as they were. With keepCount only the capacity becomes n; otherwise the
// count does too.
ZyResult VertexArrayImpl::grow(u32 n, bool keepCount) {
  const u32 stride = m_format.stride;
  u8* block = nullptr;
  if (n && stride) {
    block = new (std::nothrow) u8[(size_t)n * stride];
    if (!block) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  // The counts and the free list take their room before anything changes,
  // the free list grown step by step as its appends would grow it.
  if (m_refCounting) {
    bool room = m_refCounts.reserve(n);
    // Counts the slots that will join the free list: going from 4 to 6 vertices needs room for 2,
    // while a pure reserve needs none.
    const u32 added = !keepCount && n > m_count ? n - m_count : 0;
    for (u32 k = 1; room && k <= added; ++k) room = m_freeList.reserve(m_freeList.count() + k);
    if (!room) {
      delete[] block;
      return Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
  }
  const u32 kept = m_count < n ? m_count : n;
  if (kept && block) std::memcpy(block, m_data, (size_t)kept * stride);
  for (u32 i = kept; i < n; ++i)
    VertexFormat::convertVertex(defaultVertexFormat(), nullptr, m_format, block + (size_t)i * stride);
  replaceStorage(keepCount ? m_count : n, n, block);
  return 0;
}

// Sets count and capacity together. If counting is on, the added vertices start out free and are
// filled by later addVertex() calls.
ZyResult VertexArrayImpl::resize(u32 n) {
  TagScope tag(TAG_RENDER);
  if (n > MAX_VERTICES) {
    ZY_DRAW_ERROR(kSource, "Exceeded maximum vertex array size");
    return Utils::raiseError(E_BAD_INDEX);
  }
  // Asking for the current count changes nothing, so spare capacity from reserve() is kept.
  if (n == m_count && (m_data || n == 0)) return 0;
  const bool ownLock = m_lockCount == 0;
  if (ownLock)
    acquire(1);
  else
    m_lockMode = 1;
  const ZyResult r = grow(n, false);
  if (ownLock) unlock();
  return r;
}

// Changes the capacity without touching the count. It can also shrink spare room: with 10 vertices
// and capacity 20, reserve(15) reallocates to 15.
ZyResult VertexArrayImpl::reserve(u32 n) {
  TagScope tag(TAG_RENDER);
  if (n <= m_count) {
    ZY_DRAW_ERROR(kSource, "Can't reduce the vertex array size with reserve(size_t)");
    return Utils::raiseError(E_BAD_INDEX);
  }
  if (n > MAX_VERTICES) {
    ZY_DRAW_ERROR(kSource, "Exceeded maximum vertex array size");
    return Utils::raiseError(E_BAD_INDEX);
  }
  if (n == m_capacity) return 0;
  const bool ownLock = m_lockCount == 0;
  if (ownLock)
    acquire(1);
  else
    m_lockMode = 1;
  const ZyResult r = grow(n, true);
  if (ownLock) unlock();
  return r;
}

// Runs once, on first need. Vertices already present get one reference each and spare slots none:
// 3 vertices in a capacity of 5 give 1, 1, 1, 0, 0. On failure the flag stays off and a later call
// tries again.
bool VertexArrayImpl::startRefCounting() {
  if (m_refCounting) return true;
  VertexIndex* index = new (std::nothrow) VertexIndex(this);
  if (!index || !m_refCounts.resize(m_capacity) || !index->build(m_count)) {
    delete index;
    return false;
  }
  for (u32 i = 0; i < m_capacity; ++i) m_refCounts[i] = i < m_count ? 1 : 0;
  m_index = index;
  m_refCounting = 1;
  return true;
}

// Prefers a freed slot, then spare capacity, and only then grows and goes round once more. Returns
// -1 when growth is impossible.
s32 VertexArrayImpl::takeSlot() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (m_freeList.count()) {
      const u32 slot = m_freeList[m_freeList.count() - 1];
      m_freeList.removeAt(m_freeList.count() - 1);
      return (s32)slot;
    }
    if (m_count < m_capacity) return (s32)m_count++;
    if (attempt == 0) {
      // Grows by about a fifth; the extra 1 makes even an empty array advance. 100 vertices ask
      // for 121, and 0 ask for 1.
      u32 want = (u32)((float)m_count * 1.2f) + 1;
      if (want > MAX_VERTICES) want = MAX_VERTICES;
      if (want <= m_count || ZY_FAILED(reserve(want))) return -1;
    }
  }
  return -1;
}

void VertexArrayImpl::freeSlot(u32 slot) {
  m_refCounts[slot] = 0;
  // The last vertex is dropped by lowering the count, which makes its slot spare capacity again.
  // Of five vertices, freeing 4 leaves a count of 4, whereas freeing 2 puts 2 on the list.
  if (slot + 1 == m_count)
    --m_count;
  else
    (void)m_freeList.append(slot);  // unlisted, the slot stays unused: the array grows instead
}

s32 VertexArrayImpl::addVertex(const void* source) {
  TagScope tag(TAG_RENDER);
  const bool ownLock = m_lockCount == 0;
  if (ownLock) {
    if (!acquire(4)) return -1;
  } else if (m_lockMode == 0) {
    ZY_DRAW_ERROR(kSource, "Vertex array locked read only");
    Utils::raiseError(E_LOCKED_READ_ONLY);
    return -1;
  }
  // Equal content is shared; looking first also lets a full array weld.
  if (!startRefCounting() || !m_index->reserveOne()) {
    if (ownLock) unlock();
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return -1;
  }
  const s32 equal = m_index->find(static_cast<const u8*>(source));
  if (equal >= 0) {
    ++m_refCounts[equal];
    if (ownLock) unlock();
    return equal;
  }
  const s32 slot = takeSlot();
  if (slot < 0) {
    // Full at the maximum size: refused, the array stays as it was.
    ZY_DRAW_ERROR(kSource, "Exceeded maximum vertex array size");
    Utils::raiseError(E_BAD_INDEX);
    if (ownLock) unlock();
    return -1;
  }
  m_refCounts[slot] = 1;
  std::memcpy(m_data + (size_t)slot * m_format.stride, source, m_format.stride);
  // Follows the copy, since the index reads the vertex from its slot.
  m_index->insert((u32)slot);
  const s32 answer = slot;
  if (ownLock) unlock();
  return answer;
}

// If this call is the one that starts counting, the vertex already holds one reference and ends
// with two.
ZyResult VertexArrayImpl::incRef(u32 i) {
  if (!startRefCounting()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (i >= m_count) {
    ZY_DRAW_ERROR(kSource, "Bad vertex index");
    return Utils::raiseError(E_BAD_INDEX);
  }
  ++m_refCounts[i];
  return 0;
}

ZyResult VertexArrayImpl::decRef(u32 i) {
  if (!startRefCounting()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (i >= m_count) {
    ZY_DRAW_ERROR(kSource, "Bad vertex index");
    return Utils::raiseError(E_BAD_INDEX);
  }
  if (m_refCounts[i] == 0) {
    ZY_DRAW_ERROR(kSource, "decRef(size_t) called for free vertex");
    return Utils::raiseError(E_BAD_INDEX);
  }
  if (m_refCounts[i] > 1) {
    --m_refCounts[i];
    return 0;
  }
  // Last reference gone: the entry leaves the index before the slot is released, so a later search
  // cannot return a free vertex.
  m_index->remove(i);
  freeSlot(i);
  return 0;
}

u32 VertexArrayImpl::getRefCount(u32 i) {
  return m_refCounting && i < m_refCounts.count() ? m_refCounts[i] : 0;
}

// Copies the whole array, not just the changed part. Both callers check first that m_deviceArray
// exists.
void VertexArrayImpl::copyToDevice() {
  const size_t bytes = (size_t)m_count * m_format.stride;
  void* target = m_deviceArray->lock(3, m_count);
  if (target && bytes && m_data) std::memcpy(target, m_data, bytes);
  m_deviceArray->unlock();
  m_dirty = 0;
}

void VertexArrayImpl::upload() {
  if (!m_dirty) return;
  // A device array that is too small is replaced, while a larger one is reused: room for 100
  // serves 80 vertices.
  if (m_deviceArray && m_deviceArray->getVertexCount() < m_count) {
    Utils::releaseObject(m_deviceArray);
    m_deviceArray = nullptr;
  }
  if (!m_deviceArray && m_renderer->device())
    m_renderer->device()->createVertexArray(m_format.flags, m_count, &m_deviceArray);
  // Without a device array nothing is copied and m_dirty stays set, so the next upload() tries
  // again.
  if (m_deviceArray) copyToDevice();
}

// Ignores m_dirty and copies even unchanged data, but never creates a device array.
void VertexArrayImpl::reupload() {
  if (m_deviceArray) copyToDevice();
}

}  // namespace Draw
