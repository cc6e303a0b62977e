// Cells: where an execution keeps its values. Every location (a stack
// slot, a register, the result) is a cell of 16 bytes. A value of kinds 0-3
// lies in the cell itself, a text as its counted characters; such a cell is
// the location's own variant, which nothing else holds. A location whose
// variant is of another kind, or is held elsewhere too (captured by a
// closure, handed to a native, stored in a collection), refers to that
// variant (CELL_REF). Locations that share a variant holding an inline
// value are linked instead: each holds a copy and names the next of them,
// round a ring; a write into one is a write into all, and one written over
// leaves the ring first. A variant is made only when something must hold
// it.
#pragma once

#include <cstring>

#include "game/script/varimpl.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace Zy {

struct Cell {
  // The tag in the low byte, kLinked, the next holder's id in the high
  // half.
  u64 head;
  // Kinds 1-3: the value in the low half; CELL_TEXT: the text's handle;
  // CELL_REF: the variant (counted).
  u64 body;
};

enum CellTag : u32 {
  // The kinds 0-3 of the variant the cell stands for.
  CELL_NONE = 0,
  CELL_BOOLEAN = 1,
  CELL_INTEGER = 2,
  CELL_FLOAT = 3,
  // The location holds no variant.
  CELL_NULL = 4,
  // No location: past the stack's top (reading makes the slot), below its
  // bottom (reading reports).
  CELL_GAP = 5,
  CELL_BELOW = 6,
  // Tags that own what the body holds.
  CELL_TEXT = 0x84,
  CELL_REF = 0x88,
};
constexpr u64 kTagBits = 0xFF;
constexpr u64 kOwnsBit = 0x80;
// The cell shares its variant with the location it names, and round the
// ring with every other that one names.
constexpr u64 kLinked = 0x100;

// Location ids: a slot's absolute index, a register with the top bit, the
// result last.
constexpr u32 kRegisterId = 0x80000000u;
constexpr u32 kResultId = 0xFFFFFFFFu;
constexpr u32 kMaxLocation = 0x7FFFFFFEu;

inline u32 tagOf(const Cell& c) { return (u32)(c.head & kTagBits); }
inline bool isPlain(const Cell& c) { return tagOf(c) <= CELL_FLOAT; }
// An own value lies in the cell: kinds 0-3 or a text.
inline bool isInline(const Cell& c) { return tagOf(c) <= CELL_FLOAT || tagOf(c) == CELL_TEXT; }
inline bool isLinked(const Cell& c) { return (c.head & kLinked) != 0; }
// The next holder's id (linked).
inline u32 linkOf(const Cell& c) { return (u32)(c.head >> 32); }
inline u64 pairHead(u32 tag, u32 next) { return tag | kLinked | ((u64)next << 32); }
// The link bits of a head, to be kept when its value changes.
constexpr u64 kLinkBits = ~kTagBits;
inline u32 payloadOf(const Cell& c) { return (u32)c.body; }
inline s32 integerOf(const Cell& c) { return (s32)(u32)c.body; }
inline float floatOf(u32 bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline u32 bitsOfFloat(float f) {
  u32 b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
inline VariantImpl* refOf(const Cell& c) { return reinterpret_cast<VariantImpl*>(c.body); }
inline Utils::String& textOf(Cell& c) { return *reinterpret_cast<Utils::String*>(&c.body); }
inline const Utils::String& textOf(const Cell& c) { return *reinterpret_cast<const Utils::String*>(&c.body); }

inline Cell plainCell(u32 tag, u32 payload) { return Cell{tag, payload}; }
inline Cell nullCell() { return Cell{CELL_NULL, 0}; }

// The kind a cell's value reads as (a reference's variant's kind; none
// for a location without a variant).
inline s32 kindOfCell(const Cell& c) {
  const u32 tag = tagOf(c);
  if (tag <= CELL_FLOAT) return (s32)tag;
  if (tag == CELL_TEXT) return VARIANT_STRING;
  if (tag == CELL_REF) return refOf(c)->kind();
  return VARIANT_NONE;
}

// The plain value of a variant of kinds 0-3 as a cell's tag and payload;
// false for another kind.
inline bool plainOfVariant(const VariantImpl* v, u32* tag, u32* payload) {
  const s32 kind = v->kind();
  if (kind > VARIANT_FLOAT || kind < VARIANT_NONE) return false;
  *tag = (u32)kind;
  if (kind == VARIANT_BOOLEAN)
    *payload = v->truth() ? 1 : 0;
  else if (kind == VARIANT_NONE)
    *payload = 0;
  else
    *payload = (u32)v->integerValue();
  return true;
}

// The variant takes the cell's inline value (kinds 0-3 or a text), as
// assign from a variant holding it; false when out of memory.
bool putInlineValue(VariantImpl* v, const Cell& c);

// Whether a branch on the value goes to its first target.
bool cellTruth(const Cell& c);

// A cell's own copy of the variant's value when that value can lie in a
// cell (kinds 0-3 or a text): false otherwise (nothing made).
bool inlineCopyOf(const VariantImpl* v, Cell* out);

// A cell outside an execution's cells (no link): its variant, made for
// an inline value; null for one without a variant or out of memory.
VariantImpl* boxAlone(Cell* c);
// What such a cell owns goes.
void releaseAlone(Cell* c);

// The cells of an execution: its stack's slots, its registers, and the
// result's cell (which lives in its message result). Below the first slot
// lie kBelow cells that read as below the bottom, past the top cells that
// read as gaps, so that a read within kBelow of the frame needs no bound
// check, only the tag it finds.
class CellStore {
public:
  static constexpr u32 kBelow = 64;
  // How many cells the slots keep past the highest a frame can name.
  static constexpr u32 kSlack = 16;
  // The most locations a ring holds; one more makes the variant.
  static constexpr u32 kRingSize = 8;

  CellStore();
  ~CellStore();

  // A store no execution runs on (a closure's values): no cells below the
  // first slot, no slack past the top. Set before the first slot is made.
  void setCompact() { m_compact = true; }
  // The store is a closure's: each variant its slots hold, and each they
  // come to hold, is marked captured.
  void markCaptures();

  u32 top() const { return m_top; }
  u32 base() const { return m_base; }
  // Slot i's cell (no bound check: i below room()).
  Cell* slotCells() const { return m_slot0; }
  u32 room() const { return m_room; }
  Cell* registerCells() { return m_registers.data(); }
  u32 registerCount() const { return m_registers.count(); }
  Cell* resultCell() const { return m_result; }
  void setResultCell(Cell* result) { m_result = result; }

  // Room for slots up to index (exclusive); false when out of memory.
  bool ensureRoom(u64 end) { return end <= m_room || grow(end); }
  // Registers up to n (exclusive) exist, the new ones null; false when
  // out of memory.
  bool ensureRegisters(u64 n) { return n <= m_registers.count() || growRegisters(n); }
  // Every register lets go of what it held.
  void clearRegisters() {
    for (u32 r = 0; r < m_registers.count(); ++r) clear(&m_registers[r]);
  }
  // Slots up to index (inclusive) exist, new ones empty (kind 0); false
  // when out of memory.
  bool extendTo(u32 index) {
    if (index < m_top) return true;
    if (index >= m_room && !ensureRoom((u64)index + 1)) return false;
    for (u32 i = m_top; i <= index; ++i) m_slot0[i] = Cell{CELL_NONE, 0};
    m_top = index + 1;
    return true;
  }
  void setBaseOnly(u32 base) { m_base = base; }
  // Lowering the base lets go of the slots from the old base up.
  void setBase(u32 n) {
    if (n <= m_base && m_top > m_base) {
      const u32 top = m_top;
      m_top = m_base;
      dropSlots(m_base, top);
    }
    m_base = n;
  }
  // n slots, new ones null, the base 0.
  bool reset(u32 n);

  // The cell of a location id; null when no live location has it.
  Cell* cellOfId(u32 id) {
    if (id == kResultId) return m_result;
    if (id & kRegisterId) {
      const u32 r = id & ~kRegisterId;
      return r < m_registers.count() ? &m_registers[r] : nullptr;
    }
    return id < m_top ? &m_slot0[id] : nullptr;
  }
  // The cell a link names: slots being dropped lie past the top already,
  // and still leave their rings.
  [[gnu::always_inline]] Cell* linkedCell(u32 id) {
    if (!(id & kRegisterId)) return id < m_room ? &m_slot0[id] : nullptr;
    if (id == kResultId) return m_result;
    const u32 r = id & ~kRegisterId;
    return r < m_registers.count() ? &m_registers[r] : nullptr;
  }
  // Calls visit(cell) for each location sharing c's variant through
  // links, c first.
  template <class Visit>
  void forHolders(Cell* c, Visit visit) {
    visit(c);
    if (!isLinked(*c)) return;
    Cell* m = linkedCell(linkOf(*c));
    for (u32 n = 1; m && m != c && n < kRingSize; ++n) {
      Cell* next = isLinked(*m) ? linkedCell(linkOf(*m)) : nullptr;
      visit(m);
      m = next;
    }
  }
  // Whether the locations a and b share one variant through links.
  bool linked(Cell* a, Cell* b) {
    if (!isLinked(*a) || !isLinked(*b)) return false;
    bool found = false;
    forHolders(a, [&](Cell* m) { found = found || m == b; });
    return found;
  }
  // dst (whose id is dstId) comes to share src's variant, linked to it;
  // dst's value becomes src's. False when the ring is full (dst then holds
  // nothing yet).
  bool link(Cell* dst, u32 dstId, Cell* src, u32 srcId);
  // The location is about to be written over: it leaves the ring (one
  // left alone then holds the value alone). The head it has then: a
  // caller reads the body alone afterwards (a load of both fields at once
  // would wait for the write to finish).
  [[gnu::always_inline]] u64 leave(Cell* c) {
    const u64 head = c->head;
    if (!(head & kLinked)) return head;
    Cell* next = linkedCell(linkOf(*c));
    if (next && isLinked(*next) && linkedCell(linkOf(*next)) == c)
      next->head &= ~kLinked;
    else
      leaveRing(c);
    c->head = head & ~kLinked;
    return head & ~kLinked;
  }

  // The location holds a variant of its own for its value (a reference):
  // every other in its ring refers to it too. The variant (null for a
  // location without one, or when out of memory: ok then false).
  VariantImpl* box(Cell* c, u32 id, bool* ok = nullptr);
  // A location that alone holds a variant of kinds 0-3 or a text keeps
  // the value inline again.
  void unbox(Cell* c);

  // The location lets go of what it held (its ring keeps the value).
  void clear(Cell* c) {
    leave(c);
    if (c->head & kOwnsBit) release(c);
    c->head = CELL_NULL;
    c->body = 0;
  }
  // A plain value (a tag and its body) in place of what c held: c leaves
  // its ring and what it owned goes.
  [[gnu::always_inline]] void putPlain(Cell* c, u64 tag, u64 body) {
    if (__builtin_expect(c->head & (kOwnsBit | kLinked), 0)) {
      if (leave(c) & kOwnsBit) release(c);
    }
    c->head = tag;
    c->body = body;
  }
  // What c owns goes; c is left as it was otherwise (the caller writes it).
  void release(Cell* c);
  // What a cell's old head and body owned goes (the cell itself is written
  // over already; its fields are read one by one, as they were stored).
  void releaseHeld(u64 head, u64 body) {
    if (!(head & kOwnsBit)) return;
    Cell old{head, body};
    release(&old);
  }

  // The location holds the variant itself (counted); null makes it a
  // location without one.
  void holdVariant(Cell* c, ZytVariant* v);
  // dst holds src's variant itself (a register's share, a bind): linked
  // for an inline value, else the same reference. False when out of
  // memory (nothing changed).
  bool share(Cell* dst, u32 dstId, Cell* src, u32 srcId);
  // A copy of src's value replaces what dst held (the result's store, a
  // copy into a fresh slot). False when out of memory.
  bool copyInto(Cell* dst, const Cell& src);
  // A copy of the variant's value (null: none) replaces what dst held.
  bool copyVariantInto(Cell* dst, const VariantImpl* v);
  // The location's variant takes src's value in place, as a slot's store
  // does (its ring sees it). False when out of memory.
  bool assignInto(Cell* dst, u32 dstId, const Cell& src);
  // assignInto from a variant (null: the value becomes none).
  bool assignVariantInto(Cell* dst, u32 dstId, VariantImpl* v);
  // The value's inline form (tag and body) goes into dst in place.
  bool assignInline(Cell* dst, u32 dstId, u64 tag, u64 body);
  // The slot takes a variant of its own when another holds its variant.
  bool detach(Cell* c, u32 id);

  // A variant for a box: a spare or a new one; null when out of memory.
  VariantImpl* freshVariant();
  // Spares for the registers that hold their values inline (as many as
  // the pool keeps), so that reading them once a run has ended needs no
  // request of its own; false when out of memory.
  bool stockSpares();
  // Lets go of a variant the caller held, keeping an empty one for
  // freshVariant.
  void retire(VariantImpl* v);
  // The empty collection kept for the next one made (the caller's
  // reference now), or null.
  VariantCollectionImpl* takeSpareCollection() {
    VariantCollectionImpl* c = m_spareCollection;
    m_spareCollection = nullptr;
    return c;
  }
  // Keeps the caller's reference to c when no other holds c and it is
  // empty, else lets go of it.
  void keepSpareCollection(VariantCollectionImpl* c);

private:
  bool grow(u64 end);
  bool growRegisters(u64 n);
  // Cells [from, to) of the slots become gaps, what they held let go:
  // from the top down, each cell a gap before what it held goes (letting
  // go of a variant may run code that reads the stack).
  void dropSlots(u32 from, u32 to) {
    for (u32 i = to; i-- > from;) {
      Cell* c = &m_slot0[i];
      if (c->head & (kLinked | kOwnsBit)) {
        const u64 head = leave(c);
        const u64 body = c->body;
        c->head = CELL_GAP;
        releaseHeld(head, body);
      } else {
        c->head = CELL_GAP;
      }
    }
  }
  // leave's linked case: the one before c names the one after it, or, of
  // a pair, is left alone.
  void leaveRing(Cell* c);

  Utils::Vector<Cell> m_cells;
  Cell* m_slot0 = nullptr;
  u32 m_room = 0;
  u32 m_top = 0;
  u32 m_base = 0;
  bool m_compact = false;
  bool m_marksCaptures = false;
  Utils::Vector<Cell> m_registers;
  Cell* m_result = nullptr;
  static constexpr u32 kSpareLimit = 16;
  VariantImpl* m_spares[kSpareLimit];
  u32 m_spareCount = 0;
  VariantCollectionImpl* m_spareCollection = nullptr;
};

}  // namespace Zy
