/*
 * Holds a growable array of counted references and puts the List handle calls on top of it. The
 * array is three plain fields, wrapped by storedArray for each operation that changes its storage.
 * Writing past the end goes through set and grow, while assign builds a new array aside and swaps
 * it in.
 */
#include "api/list.h"

#include <new>

#include "api/zyimp.h"
#include "kernel/store/storedarray.h"
#include "utils/result.h"

// m_room is declared transient because it describes this instance's allocation, not the list's
// contents.
ZY_DECLARE_STORED(ZytList, "LZytStorable<LZytList;>;",
                  ZY_FIELD("I", m_count),
                  ZY_FIELD("*(count)@", m_entries),
                  ZY_TRANSIENT("I", m_room))

ZytList::ZytList() : m_count(0), m_entries(nullptr), m_room(0) {}

ZytList::ZytList(const OID* id) : ZytStorable<ZytList>(id), m_count(0), m_entries(nullptr), m_room(0) {}

ZytList::~ZytList() { storedArray(m_entries, m_count, m_room).clear(); }

const ZytOIDRefBase& ZytList::nativeClass() { return nativeClassRefOf<ZytList>(); }

String ZytList::className() { return storedClassName<ZytList>(); }

// The reference points into the array, so it must be used or copied before the list grows or is
// reassigned.
const ZytOIDRefBase& ZytList::get(u32 index) const {
  return index < m_count ? m_entries[index] : ZytOIDRef<>::nullRef();
}

// Expects a count above m_count, as set ensures; a smaller one would cut the list short. Within
// the room only the count moves.
bool ZytList::grow(u32 count) {
  StoredArray<ZytOIDRef<>> entries = storedArray(m_entries, m_count, m_room);
  if (count <= entries.room()) {
    m_count = count;
    return true;
  }
  // Doubling keeps appends cheap; exactly the count when doubling is refused.
  const u64 doubled = (u64)m_count * 2;
  // With 4 entries and no room left, an append needs 5 and asks for 8. Writing index 20 instead
  // needs 21, which 8 does not cover, so exactly 21 are asked for.
  if (!(doubled > count && doubled <= 0xFFFFFFFFu && entries.reserve((u32)doubled)) && !entries.reserve(count))
    return false;
  m_count = count;
  return true;
}

bool ZytList::set(u32 index, const ZytOIDRefBase& reference) {
  // index + 1 would wrap to 0.
  if (index == 0xFFFFFFFFu) return false;
  if (index >= m_count && !grow(index + 1)) return false;
  m_entries[index] = reference;
  return true;
}

bool ZytList::append(const ZytOIDRefBase& reference) { return set(m_count, reference); }

bool ZytList::reserve(u32 count) { return storedArray(m_entries, m_count, m_room).reserve(count); }

bool ZytList::assign(const Utils::Vector<ZytOIDRef<>>& references) {
  if (references.data() == m_entries) return true;
  ZytOIDRef<>* data = nullptr;
  u32 count = 0, room = 0;
  // Built aside, so a refused reserve leaves the old entries untouched. The new references are
  // counted before the old ones are dropped, and the fields then take over the storage from the
  // locals.
  StoredArray<ZytOIDRef<>> fresh(data, count, room);
  if (!fresh.reserve(references.count())) return false;
  for (u32 i = 0; i < references.count(); ++i) fresh.append(references[i]);
  storedArray(m_entries, m_count, m_room).clear();
  m_entries = data;
  m_count = count;
  m_room = room;
  return true;
}

namespace Zy {

List List::create() {
  return handleOfNew<List>(new (std::nothrow) ZytList());
}

List makeList(const Utils::Vector<ZytOIDRef<>>& references) {
  List out = List::create();
  if (!out.isValid()) return out;
  ZytList* list = implOf<ZytList>(out);
  if (!list || list->assign(references)) return out;
  // A list missing some of its items would be read as whole.
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return List();
}

u32 List::count() const {
  ZytList* list = implOf<ZytList>(*this);
  return list ? list->count() : 0;
}

Object List::item(u32 index) const {
  if (recordOf(*this, true).isNull()) return Object();
  ZytList* list = implOf<ZytList>(*this);
  return list ? handleFor<Object>(list->get(index)) : Object();
}

void List::setItem(u32 index, const Object& object) const {
  if (recordOf(*this, true).isNull() || ZY_FAILED(optionalArgument(object))) return;
  // Copied so that the record stays referenced while the list is loaded and grown.
  const ZytOIDRef<> reference(recordOf(object));
  ZytList* list = implOf<ZytList>(*this);
  if (list && !list->set(index, reference)) argumentError("setItem, index beyond what the list can hold");
}

List List::cast(const Object& object) { return castExact<List>(object, TYPE_LIST); }

}  // namespace Zy
