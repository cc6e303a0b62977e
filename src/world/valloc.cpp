/*
 * Keeps two pools, positions and the wedges that index them, and welds each added value to an
 * equal one already stored. An add looks the value up in an ordered index of slots; when nothing
 * matches, it takes a slot from the free list or the end of the pool, writes the value and enters
 * the slot in the index. Releasing the last reference takes the slot out of the index and threads
 * it onto the free list through its own contents. The indexes read their keys from the pools, so a
 * slot must leave its index before its contents change and return afterwards.
 */
#include "world/valloc.h"

#include <cmath>
#include <cstring>
#include <new>

#include "utils/atree.h"
#include "world/worldlog.h"

ZY_DECLARE_EMBEDDED(ZytWedge, nullptr,
                    ZY_FIELD("s", position),
                    ZY_FIELD("LVec3f;", normal),
                    ZY_FIELD("i", colour),
                    ZY_FIELD("F", u),
                    ZY_FIELD("F", v))

ZY_DECLARE_EMBEDDED(ZytWedgeAllocator, nullptr,
                    ZY_FIELD("I", m_positionCount),
                    ZY_FIELD("*(positionCount)LVec3f;", m_positions),
                    ZY_FIELD("*(positionCount)b", m_positionRefs),
                    ZY_TRANSIENT("I", m_positionRoom),
                    ZY_FIELD("i", m_freePosition),
                    ZY_FIELD("I", m_wedgeCount),
                    ZY_FIELD("*(wedgeCount)LZytWedge;", m_wedges),
                    ZY_FIELD("*(wedgeCount)b", m_wedgeRefs),
                    ZY_TRANSIENT("I", m_wedgeRoom),
                    ZY_FIELD("i", m_freeWedge),
                    ZY_FIELD("LBox3f;", m_bounds),
                    ZY_TRANSIENT("*B", m_wedgeIndex),
                    ZY_TRANSIENT("*B", m_positionIndex))

namespace {

const char kSource[] = "valloc";

// 0.001 rounded down in single precision.
float tolerance() {
  // Built from its bits because the literal 0.001f rounds to the next value up, which would widen
  // the window by one step.
  const u32 bits = 0x3A83126Eu;
  float t;
  memcpy(&t, &bits, sizeof t);
  return t;
}

int compareWithin(float a, float b) {
  // Equality is a window and does not carry over: 0 equals 0.0008 and 0.0008 equals 0.0016, yet 0
  // is less than 0.0016.
  if (std::fabs(a - b) <= tolerance()) return 0;
  return a < b ? -1 : 1;
}

u32 linkBits(const Vec3f& p) {
  u32 link;
  memcpy(&link, &p.x, sizeof link);
  return link;
}

// The link is stored as raw bits in x, so x of a freed position is no coordinate. memcpy avoids
// reading a float through an integer pointer.
void setLink(Vec3f& p, u32 link) { memcpy(&p.x, &link, sizeof link); }

}  // namespace

// An ordered set of slot indices, ordered by the slots' contents: one AVL
// node per key, and for every slot the node that stores it (if any), so a
// slot leaves the set without a search.
class ZytWeldIndex {
public:
  ZytWeldIndex(const ZytWedgeAllocator* owner, bool wedges) : m_owner(owner), m_wedges(wedges), m_root(nullptr) {}
  // The slot list reaches every node exactly once, because insert clears the old entry when a node
  // changes its slot; no tree walk is needed.
  ~ZytWeldIndex() {
    for (u32 i = 0; i < m_bySlot.count(); ++i) delete m_bySlot[i];
  }

  // The slot stored under a key equal to the value, or NONE.
  u32 find(const void* value) const {
    const Node* n = static_cast<const Node*>(m_root);
    while (n) {
      const int c = compare(value, n->slot);
      if (c == 0) return n->slot;
      n = static_cast<const Node*>(c < 0 ? n->head.left : n->head.right);
    }
    return ZytWedgeAllocator::NONE;
  }

  // An equal key takes the slot as its stored index.
  bool insert(u32 slot) {
    // Making room first means a failure here leaves the tree untouched, and the writes to
    // m_bySlot[slot] below are in range.
    if (!reserve(slot)) return false;
    Utils::ATreeCursor cursor(&kOps, &Utils::g_aTreeNodeHeadOps, this);
    cursor.toRoot();
    const void* value = contents(slot);
    while (cursor.pos_) {
      Node* n = static_cast<Node*>(cursor.pos_);
      const int c = compare(value, n->slot);
      if (c == 0) {
        // The node moves to the new slot instead of a second one being added. If slot 9 is
        // inserted with the value of slot 5, find answers 9 from then on and slot 5 has no node,
        // so erasing 5 does nothing.
        m_bySlot[n->slot] = nullptr;
        n->slot = slot;
        m_bySlot[slot] = n;
        return true;
      }
      cursor.insertAddr_ = c < 0 ? cursor.leftLink(n) : cursor.rightLink(n);
      if (!*cursor.insertAddr_) break;
      cursor.pos_ = *cursor.insertAddr_;
    }
    Node* node = new (std::nothrow) Node();
    if (!node) return false;
    node->head.balance_ = 0;
    // In an empty tree pos_ is null: the node becomes the root without a parent and needs no
    // rebalancing.
    node->head.parent = cursor.pos_;
    node->head.left = nullptr;
    node->head.right = nullptr;
    node->slot = slot;
    *cursor.insertAddr_ = node;
    m_bySlot[slot] = node;
    if (cursor.pos_) cursor.rebalanceAfterInsert();
    return true;
  }

  void erase(u32 slot) {
    if (slot >= m_bySlot.count() || !m_bySlot[slot]) return;
    Utils::ATreeCursor cursor(&kOps, &Utils::g_aTreeNodeHeadOps, this);
    // The cursor starts at the node itself, so no key is compared on the way to it.
    cursor.pos_ = m_bySlot[slot];
    delete static_cast<Node*>(cursor.remove());
    m_bySlot[slot] = nullptr;
  }

  // False (out of memory) when the list was cut short.
  bool slots(Utils::Vector<u32>& out) const {
    // The cursor wants a mutable owner, but this only walks: from the leftmost node through each
    // successor, which yields key order.
    Utils::ATreeCursor cursor(&kOps, &Utils::g_aTreeNodeHeadOps, const_cast<ZytWeldIndex*>(this));
    cursor.toRoot();
    if (!cursor.pos_) return true;
    while (cursor.leftOf(cursor.pos_)) cursor.pos_ = cursor.leftOf(cursor.pos_);
    for (; cursor.pos_; cursor.step(true))
      if (out.append(static_cast<Node*>(cursor.pos_)->slot) < 0) return false;
    return true;
  }

private:
  // A node holds the slot number, not the key or a pointer to it, so it stays valid when a pool
  // grows and its arrays move.
  struct Node {
    Utils::ATreeNode head;
    u32 slot;
  };

  static const Utils::ATreeOps kOps;

  const void* contents(u32 slot) const {
    return m_wedges ? static_cast<const void*>(&m_owner->m_wedges[slot])
                    : static_cast<const void*>(&m_owner->m_positions[slot]);
  }
  int compare(const void* value, u32 slot) const {
    if (m_wedges)
      return ZytWedgeAllocator::compareWedges(*static_cast<const ZytWedge*>(value), m_owner->m_wedges[slot]);
    return ZytWedgeAllocator::comparePositions(*static_cast<const Vec3f*>(value), m_owner->m_positions[slot]);
  }
  bool reserve(u32 slot) {
    // m_bySlot is indexed by slot number; the slots in between get null, meaning not in the set.
    while (m_bySlot.count() <= slot)
      if (m_bySlot.append(nullptr) < 0) return false;
    return true;
  }

  const ZytWedgeAllocator* m_owner;
  bool m_wedges;
  void* m_root;
  Utils::Vector<Node*> m_bySlot;
};

const Utils::ATreeOps ZytWeldIndex::kOps = {offsetof(ZytWeldIndex, m_root)};

// ---- the allocator ------------------------------------------------------

ZytWedgeAllocator::ZytWedgeAllocator() : ZytWedgeAllocator(static_cast<const OID*>(nullptr)) {
  Box3f::setEmpty(m_bounds);
  if (growPositions()) {
    m_positions[0] = Vec3f{0, 0, 0};
    // This one count is never given back, since release refuses the last count of slot 0. That
    // keeps 0 free to mean the end of a free list.
    m_positionRefs[0] = 1;
    m_positionCount = 1;
  }
  if (growWedges()) {
    m_wedges[0] = ZytWedge(0, Vec3f{0, 0, 0}, 0xFFFFFFFFu, 0, 0);
    m_wedgeRefs[0] = 1;
    m_wedgeCount = 1;
  }
}

ZytWedgeAllocator::ZytWedgeAllocator(const OID*)
    : m_positionCount(0), m_positions(nullptr), m_positionRefs(nullptr), m_positionRoom(0), m_freePosition(0),
      m_wedgeCount(0), m_wedges(nullptr), m_wedgeRefs(nullptr), m_wedgeRoom(0), m_freeWedge(0),
      m_bounds(), m_wedgeIndex(nullptr), m_positionIndex(nullptr) {}

ZytWedgeAllocator::~ZytWedgeAllocator() {
  delete m_wedgeIndex;
  delete m_positionIndex;
  delete[] m_positions;
  delete[] m_positionRefs;
  delete[] m_wedges;
  delete[] m_wedgeRefs;
}

float ZytWedgeAllocator::snap(float c) {
  // The grid factor: powers of ten until the tolerance reaches 1 (four
  // steps from the single-precision 0.001, so the grid is 1/10000).
  float t = tolerance();
  float factor = 1.0f;
  float scaled = c;
  while (t < 1.0f) {
    t *= 10.0f;
    factor *= 10.0f;
    scaled *= 10.0f;
  }
  // Rounds to the nearest grid step, halves upwards: 1.23456 becomes 12345.6, then 12346, then
  // 1.2346. The grid is finer than the tolerance, so neighbouring grid points such as 1.0000 and
  // 1.0009 still weld.
  float r = std::floor(scaled + 0.5f);
  r = r + 786432.0f;
  r = r - 786432.0f;
  return r * (1.0f / factor);
}

// Compares x, then y, then z, each with its own window. Two points 0.0009 apart on every axis are
// therefore equal although their distance is about 0.0016.
int ZytWedgeAllocator::comparePositions(const Vec3f& a, const Vec3f& b) {
  int c = compareWithin(a.x, b.x);
  if (c == 0) c = compareWithin(a.y, b.y);
  if (c == 0) c = compareWithin(a.z, b.z);
  return c;
}

// The position index must match exactly; only the attributes have a window. Colour takes no part,
// so wedges that differ in colour alone weld and the stored colour stands.
int ZytWedgeAllocator::compareWedges(const ZytWedge& a, const ZytWedge& b) {
  if (a.position != b.position) return a.position < b.position ? -1 : 1;
  int c = compareWithin(a.u, b.u);
  if (c == 0) c = compareWithin(a.v, b.v);
  if (c == 0) c = compareWithin(a.normal.x, b.normal.x);
  if (c == 0) c = compareWithin(a.normal.y, b.normal.y);
  if (c == 0) c = compareWithin(a.normal.z, b.normal.z);
  return c;
}

namespace {

// Moves a pool's two blocks to a new room of n slots (n >= count).
template <typename T>
bool resizePool(T*& items, u8*& refs, u32 count, u32 n) {
  // Both blocks are obtained before either old one is freed, so on failure the pool is unchanged
  // and still usable.
  T* movedItems = n ? new (std::nothrow) T[n] : nullptr;
  u8* movedRefs = n ? new (std::nothrow) u8[n] : nullptr;
  if (n && (!movedItems || !movedRefs)) {
    delete[] movedItems;
    delete[] movedRefs;
    return false;
  }
  for (u32 i = 0; i < count; ++i) {
    movedItems[i] = items[i];
    movedRefs[i] = refs[i];
  }
  delete[] items;
  delete[] refs;
  items = movedItems;
  refs = movedRefs;
  return true;
}

// Ensures room for one more slot. The room goes 8, 16, 32 and so on up to 65536, the number of
// slots a 16-bit wedge position can name.
template <typename T>
bool growPool(T*& items, u8*& refs, u32 count, u32& room) {
  if (count < room) return true;
  if (count >= ZytWedgeAllocator::MAX_SLOTS) return false;
  u32 wanted = count < 8 ? 8 : count * 2;
  // A pool that does not start from a power of two can overshoot: 40000 slots would double to
  // 80000 and get 65536.
  if (wanted > ZytWedgeAllocator::MAX_SLOTS) wanted = ZytWedgeAllocator::MAX_SLOTS;
  if (!resizePool(items, refs, count, wanted)) return false;
  room = wanted;
  return true;
}

// Room 0 stands for exactly count slots.
template <typename T>
void compactPool(T*& items, u8*& refs, u32 count, u32& room) {
  // Failing to get the smaller blocks is harmless: the pool keeps its spare room and the room
  // value that describes it.
  if (room > count && !resizePool(items, refs, count, count)) return;
  room = 0;
}

}  // namespace

bool ZytWedgeAllocator::growPositions() {
  // A restored pool holds exactly its count: its room is the count.
  if (m_positionRoom < m_positionCount) m_positionRoom = m_positionCount;
  return growPool(m_positions, m_positionRefs, m_positionCount, m_positionRoom);
}

bool ZytWedgeAllocator::growWedges() {
  // Covers restored and compacted pools alike, whose room may read 0: with 20 wedges it becomes
  // 20, and growPool then makes it 40.
  if (m_wedgeRoom < m_wedgeCount) m_wedgeRoom = m_wedgeCount;
  return growPool(m_wedges, m_wedgeRefs, m_wedgeCount, m_wedgeRoom);
}

// Slots keep their numbers and freed ones stay in place, so indices held elsewhere, the free lists
// and the weld indexes remain valid.
void ZytWedgeAllocator::compact() {
  compactPool(m_positions, m_positionRefs, m_positionCount, m_positionRoom);
  compactPool(m_wedges, m_wedgeRefs, m_wedgeCount, m_wedgeRoom);
}

u32 ZytWedgeAllocator::nextFreePosition(u32 index) const { return linkBits(m_positions[index]); }

// Walks the list, so the cost grows with its length. Slot 0 is the terminator and is never
// reported as free.
bool ZytWedgeAllocator::onFreeList(u32 head, u32 index, bool wedges) const {
  const u32 count = wedges ? m_wedgeCount : m_positionCount;
  // A list from a damaged volume may loop or leave the pool: at most count
  // steps, and a link outside the pool ends it.
  for (u32 at = head, steps = 0; at != 0 && at < count && steps < count; ++steps) {
    if (at == index) return true;
    at = linkOf(wedges, at);
  }
  return false;
}

// Checks only that the arrays exist. Bad free-list links are not looked for here, because the code
// that follows them checks their range.
bool ZytWedgeAllocator::isSound() const {
  return (m_positionCount == 0 || (m_positions && m_positionRefs)) && (m_wedgeCount == 0 || (m_wedges && m_wedgeRefs));
}

bool ZytWedgeAllocator::isWedgeFree(u32 index) const { return onFreeList(m_freeWedge, index, true); }
bool ZytWedgeAllocator::isPositionFree(u32 index) const { return onFreeList(m_freePosition, index, false); }

ZytWeldIndex* ZytWedgeAllocator::weldIndex(bool wedges) {
  ZytWeldIndex*& weld = wedges ? m_wedgeIndex : m_positionIndex;
  // Built on first use, then kept in step by weldOrTake, overwrite and release. The building loop
  // passes over free slots, whose contents hold links instead of values.
  if (weld) return weld;
  weld = new (std::nothrow) ZytWeldIndex(this, wedges);
  if (!weld) return nullptr;
  // The reserved slot is a key like any other: the origin welds to it.
  const u32 count = wedges ? m_wedgeCount : m_positionCount;
  const u32 head = wedges ? m_freeWedge : m_freePosition;
  for (u32 i = 0; i < count; ++i)
    if (!onFreeList(head, i, wedges)) weld->insert(i);
  return weld;
}

ZytWeldIndex* ZytWedgeAllocator::positionIndex() { return weldIndex(false); }
ZytWeldIndex* ZytWedgeAllocator::wedgeIndex() { return weldIndex(true); }

bool ZytWedgeAllocator::positionIndexSlots(Utils::Vector<u32>& out) const {
  return m_positionIndex && m_positionIndex->slots(out);
}

bool ZytWedgeAllocator::wedgeIndexSlots(Utils::Vector<u32>& out) const {
  return m_wedgeIndex && m_wedgeIndex->slots(out);
}

// ---- both pools ----------------------------------------------------------

// The slot after a free one: a position keeps it in its x bits, a wedge in
// its position index.
u32 ZytWedgeAllocator::linkOf(bool wedges, u32 slot) const {
  return wedges ? nextFreeWedge(slot) : nextFreePosition(slot);
}

u32 ZytWedgeAllocator::takeSlot(bool wedges) {
  u32& head = wedges ? m_freeWedge : m_freePosition;
  u32& count = wedges ? m_wedgeCount : m_positionCount;
  u32 slot = head;
  // With head 7 linking to 3, slot 7 is handed out and 3 becomes the head. A head of 0 or outside
  // the pool means the pool is extended instead.
  if (slot != 0 && slot < count) {
    const u32 next = linkOf(wedges, slot);
    // A link that leaves the pool ends the list here, so the next take appends.
    head = next < count ? next : 0;
  } else {
    // Growing comes before the count goes up, so a failure leaves the count matching the slots
    // that exist.
    if (!(wedges ? growWedges() : growPositions())) return NONE;
    slot = count++;
  }
  (wedges ? m_wedgeRefs : m_positionRefs)[slot] = 0;
  // The slot is now neither referenced nor free, and its contents are stale. The caller writes the
  // value; a count comes only from a later reference call.
  return slot;
}

bool ZytWedgeAllocator::reference(bool wedges, u32 index) {
  if (index >= (wedges ? m_wedgeCount : m_positionCount)) return false;
  u8& count = (wedges ? m_wedgeRefs : m_positionRefs)[index];
  // A zero count alone does not mean free, as a slot just taken has none either. The list is
  // walked only in that case, which keeps repeated references cheap.
  if (count == 0 && onFreeList(wedges ? m_freeWedge : m_freePosition, index, wedges)) {
    if (wedges) ZY_WORLD_ERROR_AT(kSource, 433, "Referencing free wedge");
    return false;
  }
  // One more would wrap to 0 and make a slot in heavy use look unreferenced.
  if (count == 255) return false;
  ++count;
  return true;
}

bool ZytWedgeAllocator::release(bool wedges, u32 index) {
  if (index >= (wedges ? m_wedgeCount : m_positionCount)) return false;
  u8& count = (wedges ? m_wedgeRefs : m_positionRefs)[index];
  u32& head = wedges ? m_freeWedge : m_freePosition;
  // A second release would list the slot twice.
  if (count == 0 && onFreeList(head, index, wedges)) return false;
  // The reserved slot is never freed: it ends the free list.
  if (index == 0 && count <= 1) return false;
  // A slot that was taken but never referenced has count 0 and goes straight to the free list.
  if (count > 0) --count;
  if (count != 0) return true;
  ZytWeldIndex* weld = wedges ? m_wedgeIndex : m_positionIndex;
  // The slot leaves the index before the link overwrites its contents; otherwise later searches
  // would compare against link bits. An index not yet built is not built for this.
  if (weld) weld->erase(index);
  if (wedges)
    m_wedges[index].position = (u16)head;
  else
    setLink(m_positions[index], head);
  // With head 3, releasing slot 7 makes 7 link to 3 and become the head, so the slot freed last is
  // reused first.
  head = index;
  return true;
}

bool ZytWedgeAllocator::find(bool wedges, const void* value, u32* index) {
  ZytWeldIndex* weld = wedges ? wedgeIndex() : positionIndex();
  const u32 found = weld ? weld->find(value) : NONE;
  if (found == NONE) return false;
  if (index) *index = found;
  return true;
}

// items is a reference to the member pointer because takeSlot may grow the pool and move the
// array; a copied pointer would then write into the freed block.
template <typename T>
u32 ZytWedgeAllocator::weldOrTake(bool wedges, T*& items, const T& value, bool* taken) {
  *taken = false;
  ZytWeldIndex* weld = weldIndex(wedges);
  // Without an index equal values could not be found, so the add is refused rather than storing a
  // duplicate.
  if (!weld) return NONE;
  const u32 found = weld->find(&value);
  // Welding leaves the reference count as it is; the caller counts its own use.
  if (found != NONE) return found;
  const u32 slot = takeSlot(wedges);
  if (slot == NONE) return NONE;
  // The value must be in place first, since insert reads the key from the slot.
  items[slot] = value;
  weld->insert(slot);
  *taken = true;
  return slot;
}

template <typename T>
bool ZytWedgeAllocator::overwrite(bool wedges, T* items, u32 index, const T& value) {
  if (index >= (wedges ? m_wedgeCount : m_positionCount) ||
      onFreeList(wedges ? m_freeWedge : m_freePosition, index, wedges))
    return false;
  ZytWeldIndex* weld = weldIndex(wedges);
  // The old key leaves before the write and the new one enters after it, so the tree's order
  // always matches the contents. If another slot already holds an equal value, this slot takes
  // over its node.
  if (weld) weld->erase(index);
  items[index] = value;
  if (weld) weld->insert(index);
  return true;
}

// ---- positions ----------------------------------------------------------

bool ZytWedgeAllocator::findPosition(const Vec3f& p, u32* index) { return find(false, &p, index); }

u32 ZytWedgeAllocator::addPosition(const Vec3f& p) {
  const Vec3f snapped = {snap(p.x), snap(p.y), snap(p.z)};
  bool taken = false;
  const u32 slot = weldOrTake(false, m_positions, snapped, &taken);
  // A welded point stores nothing new, so only a newly taken slot extends the bounds. Releasing
  // positions does not shrink them, so they may exceed what is in use.
  if (taken) Box3f::extendByPoint(m_bounds, snapped);
  return slot;
}

bool ZytWedgeAllocator::setPosition(u32 index, const Vec3f& p) { return overwrite(false, m_positions, index, p); }

bool ZytWedgeAllocator::referencePosition(u32 index) { return reference(false, index); }
bool ZytWedgeAllocator::releasePosition(u32 index) { return release(false, index); }

// ---- wedges -------------------------------------------------------------

bool ZytWedgeAllocator::findWedge(const ZytWedge& w, u32* index) { return find(true, &w, index); }

u32 ZytWedgeAllocator::allocWedge(const ZytWedge& w) {
  // The wedge must name a slot inside the position pool. Its reference count is not touched here
  // or in releaseWedge, so the caller references and releases the position itself.
  if (w.position >= m_positionCount) return NONE;
  bool taken = false;
  return weldOrTake(true, m_wedges, w, &taken);
}

bool ZytWedgeAllocator::setWedge(u32 index, const ZytWedge& w) {
  // The position is checked before anything is overwritten, so a refused wedge leaves the slot and
  // its index entry as they were.
  return w.position < m_positionCount && overwrite(true, m_wedges, index, w);
}

bool ZytWedgeAllocator::referenceWedge(u32 index) { return reference(true, index); }
bool ZytWedgeAllocator::releaseWedge(u32 index) { return release(true, index); }
