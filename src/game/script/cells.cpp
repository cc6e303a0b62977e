/*
 * Keeps script values in cells, either inline or through a counted VariantImpl, and moves them
 * between the two forms. Locations that share an inline value are linked in a ring; when the value
 * needs a real variant, box gives the whole ring one variant with a count for each location.
 * Sharing joins dst to src, copying and detaching give a location its own value, and assigning
 * writes through to every sharer. Most writers take dst out of its ring, put the new value in, and
 * only then release the old body. Emptied variants are kept as spares for the next boxing.
 */
#include "game/script/cells.h"

#include <new>

namespace Zy {

namespace {

// An own copy of the text a cell holds, placed in another cell's body.
inline void copyText(Cell* dst, const Cell& src) {
  // The constructor destroys nothing, so the destination body must not own a text when this is
  // called.
  new (&dst->body) Utils::String(textOf(src));
}

}  // namespace

bool putInlineValue(VariantImpl* v, const Cell& c) {
  switch (tagOf(c)) {
    case CELL_BOOLEAN: v->putBoolean(payloadOf(c) != 0); return true;
    case CELL_INTEGER: v->putInteger(integerOf(c)); return true;
    case CELL_FLOAT: v->putFloat(floatOf(payloadOf(c))); return true;
    case CELL_TEXT: {
      v->putString(textOf(c));
      // The kind is read back to learn whether the text was stored; callers treat false as out of
      // memory.
      return v->kind() == VARIANT_STRING;
    }
    default:
      if (v->holdsNothing())
        v->emptyPlain();
      else
        v->assign(nullptr);
      return true;
  }
}

// Only an empty text is false, so "0" is true; a referenced variant decides for itself.
bool cellTruth(const Cell& c) {
  switch (tagOf(c)) {
    case CELL_BOOLEAN:
    case CELL_INTEGER: return payloadOf(c) != 0;
    case CELL_FLOAT: return floatOf(payloadOf(c)) != 0.0f;
    case CELL_TEXT: return !textOf(c).isEmpty();
    case CELL_REF: return refOf(c)->truth();
    default: return false;
  }
}

// On true with a text, out owns a new String that the caller must destroy or hand to a cell. What
// out held before is overwritten without being released, and on false it is not touched.
bool inlineCopyOf(const VariantImpl* v, Cell* out) {
  u32 tag = 0, payload = 0;
  if (plainOfVariant(v, &tag, &payload)) {
    *out = plainCell(tag, payload);
    return true;
  }
  if (const Utils::String* text = v->heldString()) {
    out->head = CELL_TEXT;
    new (&out->body) Utils::String(*text);
    return true;
  }
  return false;
}

// For a cell outside any ring, since the new head carries no link. The returned variant is counted
// by the cell, not by the caller, and on failure the cell keeps its value.
VariantImpl* boxAlone(Cell* c) {
  if (tagOf(*c) == CELL_REF) return refOf(*c);
  if (!isInline(*c)) return nullptr;
  auto* v = static_cast<VariantImpl*>(newVariant());
  if (!v || !putInlineValue(v, *c)) {
    if (v) v->Release();
    return nullptr;
  }
  releaseAlone(c);
  *c = Cell{CELL_REF, reinterpret_cast<u64>(v)};
  return v;
}

// The head keeps its old tag over a zeroed body, so a whole new cell must be stored before this
// one is used again.
void releaseAlone(Cell* c) {
  if (tagOf(*c) == CELL_TEXT)
    textOf(*c).~String();
  else if (tagOf(*c) == CELL_REF)
    refOf(*c)->Release();
  c->body = 0;
}

// ---------------------------------------------------------------- store

CellStore::CellStore() {}

CellStore::~CellStore() {
  dropSlots(0, m_top);
  m_top = 0;
  // Releasing a cell can retire its variant into m_spares, so the spares are let go after the
  // slots and registers.
  for (u32 r = 0; r < m_registers.count(); ++r) clear(&m_registers[r]);
  while (m_spareCount) m_spares[--m_spareCount]->Release();
  if (m_spareCollection) m_spareCollection->Release();
}

// Room at least doubles: a compact store asked for 1 slot takes 3, and asked later for 4 takes 6.
// The array may move, so cell pointers taken before a call may no longer hold.
bool CellStore::grow(u64 end) {
  if (end > kMaxLocation) return false;
  const u32 below = m_compact ? 0 : kBelow;
  const u32 least = m_compact ? 3 : 32;
  u64 want = m_compact ? end : end + kSlack;
  if (want < (u64)m_room * 2) want = (u64)m_room * 2;
  if (want < least) want = least;
  if (want > kMaxLocation) want = kMaxLocation;
  const bool first = m_cells.isEmpty();
  // A closure's few cells exactly: three of them stay a small block.
  if (m_compact && !m_cells.setCapacity((u32)(below + want))) return false;
  if (!m_cells.resize((u32)(below + want))) return false;
  Cell* cells = m_cells.data();
  if (first)
    for (u32 i = 0; i < below; ++i) cells[i] = Cell{CELL_BELOW, 0};
  // Starts after the room already in use, so live slots keep their cells and only the new ones
  // become gaps.
  for (u64 i = below + m_room; i < below + want; ++i) cells[i] = Cell{CELL_GAP, 0};
  m_slot0 = cells + below;
  m_room = (u32)want;
  return true;
}

// Marks what the slots hold now; box, share, holdVariant and copyVariantInto mark what is placed
// once the flag is set.
void CellStore::markCaptures() {
  if (m_marksCaptures) return;
  m_marksCaptures = true;
  for (u32 i = 0; i < m_top; ++i)
    if (tagOf(m_slot0[i]) == CELL_REF) refOf(m_slot0[i])->markCaptured();
}

// A first request for 5 makes 16 registers, and a later one for 17 makes 32.
bool CellStore::growRegisters(u64 n) {
  if (n > kMaxLocation) return false;
  const u32 old = m_registers.count();
  u64 want = n;
  if (want < (u64)old * 2) want = (u64)old * 2;
  if (want < 16) want = 16;
  if (want > kMaxLocation) want = kMaxLocation;
  if (!m_registers.resize((u32)want)) return false;
  for (u32 r = old; r < (u32)want; ++r) m_registers[r] = nullCell();
  return true;
}

bool CellStore::reset(u32 n) {
  if (n < m_top) {
    const u32 top = m_top;
    // The top comes down before the slots are dropped, so they are already out of range while
    // their values are released.
    m_top = n;
    dropSlots(n, top);
  } else {
    if (!ensureRoom(n)) return false;
    for (u32 i = m_top; i < n; ++i) m_slot0[i] = nullCell();
    m_top = n;
  }
  m_base = 0;
  return true;
}

VariantImpl* CellStore::freshVariant() {
  if (m_spareCount) return m_spares[--m_spareCount];
  return static_cast<VariantImpl*>(newVariant());
}

// Afterwards there is a spare for each inline register, up to kSpareLimit, so boxing that many
// needs no new memory. Spares made before a failure stay in stock.
bool CellStore::stockSpares() {
  u32 wanted = 0;
  for (u32 i = 0; i < m_registers.count() && wanted < kSpareLimit; ++i)
    if (isInline(m_registers[i])) ++wanted;
  while (m_spareCount < wanted) {
    auto* v = static_cast<VariantImpl*>(newVariant());
    if (!v) return false;
    m_spares[m_spareCount++] = v;
  }
  return true;
}

// Takes over the caller's count. A variant serves again only if nobody else holds it, it is empty
// and the stock has room.
void CellStore::retire(VariantImpl* v) {
  if (v->refCount() != 1 || !v->holdsNothing() || m_spareCount == kSpareLimit) {
    v->Release();
    return;
  }
  v->becomeSpare();
  m_spares[m_spareCount++] = v;
}

void CellStore::keepSpareCollection(VariantCollectionImpl* c) {
  if (m_spareCollection || c->refCount() != 1 || c->count()) {
    c->Release();
    return;
  }
  m_spareCollection = c;
}

// Unlike releaseAlone, this offers the variant to the spares. Links are not looked at, so the
// caller must deal with the ring itself.
void CellStore::release(Cell* c) {
  if (tagOf(*c) == CELL_TEXT) {
    textOf(*c).~String();
  } else if (tagOf(*c) == CELL_REF) {
    VariantImpl* v = refOf(*c);
    // What the variant alone held goes with it (a text, or a value of
    // another kind held by no closure); an empty variant serves again.
    if (v->refCount() == 1 && !v->holdsNothing() && (v->kind() == VARIANT_STRING || !v->everCaptured()))
      v->assign(nullptr);
    retire(v);
  }
  c->body = 0;
}

// ------------------------------------------------------------------ rings

void CellStore::leaveRing(Cell* c) {
  // Links run one way, so the cell before c is found by walking round from the one after it. In a
  // ring A, B, C, removing B starts at C, reaches A, and makes A name C.
  Cell* after = linkedCell(linkOf(*c));
  Cell* before = after;
  for (u32 n = 0;; ++n) {
    // A walk that meets a missing or unlinked cell, or does not come back to c within kRingSize
    // steps, changes nothing.
    if (!before || !isLinked(*before) || n == kRingSize) return;
    Cell* next = linkedCell(linkOf(*before));
    if (next == c) break;
    before = next;
  }
  // In a ring of two the other cell is both before and after, and it ends up unlinked. Otherwise
  // the cell before takes c's link from the upper half of the head.
  if (before == after)
    before->head &= ~kLinked;
  else
    before->head = (before->head & 0xFFFFFFFFu) | (c->head & ~(u64)0xFFFFFFFFu);
}

// With A and B linked, linking D to A gives A, D, B. On false the ring is full, and dst has left
// its own ring but still has its old body.
bool CellStore::link(Cell* dst, u32 dstId, Cell* src, u32 srcId) {
  if (dst == src) return true;
  // dst is written over first: it may have shared src's variant.
  const u64 oldHead = leave(dst);
  const u32 tag = tagOf(*src);
  u64 head;
  if (!isLinked(*src)) {
    // Two: each names the other.
    src->head = pairHead(tag, dstId);
    head = pairHead(tag, srcId);
  } else {
    u32 holders = 0;
    forHolders(src, [&](Cell*) { ++holders; });
    // This limit is what lets box gather every holder in an array of kRingSize.
    if (holders >= kRingSize) return false;
    // dst goes in after src.
    head = pairHead(tag, linkOf(*src));
    src->head = pairHead(tag, dstId);
  }
  const u64 oldBody = dst->body;
  if (tag == CELL_TEXT)
    new (&dst->body) Utils::String(textOf(*src));
  else
    dst->body = src->body;
  dst->head = head;
  releaseHeld(oldHead, oldBody);
  return true;
}

// ------------------------------------------------------------------ boxes

VariantImpl* CellStore::box(Cell* c, u32 id, bool* ok) {
  // A null result with ok true means the cell has no value to box; with ok false, the variant
  // could not be made.
  if (ok) *ok = true;
  (void)id;
  const u32 tag = tagOf(*c);
  if (tag == CELL_REF) return refOf(*c);
  if (!isInline(*c)) return nullptr;
  VariantImpl* v = freshVariant();
  if (!v || !putInlineValue(v, *c)) {
    if (v) retire(v);
    if (ok) *ok = false;
    return nullptr;
  }
  if (m_marksCaptures) v->markCaptured();
  if (!isLinked(*c)) {
    release(c);
    *c = Cell{CELL_REF, reinterpret_cast<u64>(v)};
    return v;
  }
  // Every location sharing it holds the variant, one count each; they
  // are found first (the walk reads their links).
  Cell* holders[kRingSize];
  u32 n = 0;
  forHolders(c, [&](Cell* m) {
    if (n < kRingSize) holders[n++] = m;
  });
  for (u32 i = 0; i < n; ++i) {
    if (holders[i]->head & kOwnsBit) release(holders[i]);
    // The fresh variant's one count goes to the first holder, so a ring of three adds two and ends
    // at three.
    if (i) v->AddRef();
    *holders[i] = Cell{CELL_REF, reinterpret_cast<u64>(v)};
  }
  return v;
}

void CellStore::unbox(Cell* c) {
  if (tagOf(*c) != CELL_REF) return;
  VariantImpl* v = refOf(*c);
  Cell own;
  // With other holders the cell must keep the variant, or it would no longer see their writes.
  if (v->refCount() != 1 || !inlineCopyOf(v, &own)) return;
  *c = own;
  // The cell has its own copy of the text by now, and retire keeps only a variant that holds
  // nothing.
  if (v->kind() == VARIANT_STRING) v->assign(nullptr);
  retire(v);
}

void CellStore::holdVariant(Cell* c, ZytVariant* v) {
  const u64 oldHead = leave(c);
  const u64 oldBody = c->body;
  if (v) {
    auto* impl = static_cast<VariantImpl*>(v);
    // The count is added before the old value is released, so a cell given the variant it alone
    // holds goes from 1 to 2 and back to 1.
    impl->AddRef();
    if (m_marksCaptures) impl->markCaptured();
    *c = Cell{CELL_REF, reinterpret_cast<u64>(impl)};
  } else {
    *c = nullCell();
  }
  releaseHeld(oldHead, oldBody);
}

bool CellStore::share(Cell* dst, u32 dstId, Cell* src, u32 srcId) {
  if (dst == src) return true;
  const u32 tag = tagOf(*src);
  if (tag == CELL_NULL) {
    clear(dst);
    return true;
  }
  if (isInline(*src)) {
    if (link(dst, dstId, src, srcId)) return true;
    // The ring is full: the variant is made.
    bool ok = true;
    // Boxing turns every cell of the ring, src included, into a reference; dst then joins by
    // count, which has no such limit.
    box(src, srcId, &ok);
    if (!ok) return false;
  }
  if (tagOf(*src) != CELL_REF) return false;
  VariantImpl* v = refOf(*src);
  const u64 oldHead = leave(dst);
  const u64 oldBody = dst->body;
  v->AddRef();
  if (m_marksCaptures) v->markCaptured();
  *dst = Cell{CELL_REF, reinterpret_cast<u64>(v)};
  releaseHeld(oldHead, oldBody);
  return true;
}

// The new value is complete before dst is touched, so failure leaves dst as it was, and v may be
// the very variant dst holds, as in detach.
bool CellStore::copyVariantInto(Cell* dst, const VariantImpl* v) {
  Cell made = plainCell(CELL_NONE, 0);
  if (v && !inlineCopyOf(v, &made)) {
    VariantImpl* w = freshVariant();
    if (!w) return false;
    w->assign(v);
    if (m_marksCaptures) w->markCaptured();
    made = Cell{CELL_REF, reinterpret_cast<u64>(w)};
  }
  const u64 oldHead = leave(dst);
  const u64 oldBody = dst->body;
  *dst = made;
  releaseHeld(oldHead, oldBody);
  return true;
}

bool CellStore::copyInto(Cell* dst, const Cell& src) {
  if (tagOf(src) == CELL_REF) return copyVariantInto(dst, refOf(src));
  Cell made = plainCell(CELL_NONE, 0);
  if (isPlain(src)) {
    // Rebuilt from tag and payload because src's head may carry links, which belong to src's ring
    // and not to the copy.
    made = plainCell(tagOf(src), payloadOf(src));
  } else if (tagOf(src) == CELL_TEXT) {
    made.head = CELL_TEXT;
    copyText(&made, src);
  }
  const u64 oldHead = leave(dst);
  const u64 oldBody = dst->body;
  *dst = made;
  releaseHeld(oldHead, oldBody);
  return true;
}

// Writes to the shared value, not just to dst. For a text, body is the bits of a String that stays
// the caller's; each cell written makes its own copy.
bool CellStore::assignInline(Cell* dst, u32 dstId, u64 tag, u64 body) {
  (void)dstId;
  const u32 was = tagOf(*dst);
  if (was == CELL_REF) {
    VariantImpl* v = refOf(*dst);
    // A variant with other holders is written in place so that they see the value too; so is one
    // of a kind beyond text.
    if (v->refCount() != 1 || v->kind() > VARIANT_STRING) {
      const Cell value{tag, body};
      return putInlineValue(v, value);
    }
    // Held here alone: the value lies in the cell again.
    if (v->kind() == VARIANT_STRING) v->assign(nullptr);
    retire(v);
    *dst = plainCell(CELL_NONE, 0);
  }
  auto put = [&](Cell* c, u64 head) {
    const u64 oldHead = c->head, oldBody = c->body;
    if (tag == CELL_TEXT)
      new (&c->body) Utils::String(*reinterpret_cast<const Utils::String*>(&body));
    else
      c->body = body;
    c->head = head;
    releaseHeld(oldHead, oldBody);
  };
  if (!isLinked(*dst)) {
    put(dst, tag);
    return true;
  }
  // Every location sharing it takes it, keeping its link.
  forHolders(dst, [&](Cell* m) { put(m, tag | (m->head & kLinkBits)); });
  return true;
}

bool CellStore::assignInto(Cell* dst, u32 dstId, const Cell& src) {
  if (&src == dst) return true;
  const u32 tag = tagOf(src);
  if (tag == CELL_REF) return assignVariantInto(dst, dstId, refOf(src));
  if (tag == CELL_NULL) return assignInline(dst, dstId, CELL_NONE, 0);
  return assignInline(dst, dstId, tag, src.body);
}

bool CellStore::assignVariantInto(Cell* dst, u32 dstId, VariantImpl* v) {
  if (!v) return assignInline(dst, dstId, CELL_NONE, 0);
  Cell own;
  if (inlineCopyOf(v, &own)) {
    const bool ok = assignInline(dst, dstId, tagOf(own), own.body);
    // assignInline made its own copies, so the temporary text is destroyed here.
    if (tagOf(own) == CELL_TEXT) textOf(own).~String();
    return ok;
  }
  if (tagOf(*dst) == CELL_REF) {
    refOf(*dst)->assign(v);
    return true;
  }
  // A value of another kind needs a variant, the ring's too.
  if (!isLinked(*dst)) return copyVariantInto(dst, v);
  bool ok = true;
  // The ring is boxed before the assignment, so all its locations hold the variant that receives
  // the value.
  VariantImpl* mine = box(dst, dstId, &ok);
  if (!mine) return false;
  mine->assign(v);
  return true;
}

// Ends sharing but keeps the value, and turns null into none. Only a shared variant that cannot be
// copied makes it fail.
bool CellStore::detach(Cell* c, u32 id) {
  (void)id;
  const u32 tag = tagOf(*c);
  if (isInline(*c)) {
    // The ring keeps the old variant; this location's value is its own.
    leave(c);
    return true;
  }
  if (tag == CELL_NULL) {
    *c = plainCell(CELL_NONE, 0);
    return true;
  }
  if (tag != CELL_REF) return true;
  VariantImpl* v = refOf(*c);
  if (v->refCount() == 1) {
    unbox(c);
    return true;
  }
  return copyVariantInto(c, v);
}

}  // namespace Zy
