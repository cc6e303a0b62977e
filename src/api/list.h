// Lists: a fresh transient snapshot of object handles that families answer
// when they give several objects. Read by index (beyond the end: a null
// object), grown by writing beyond the end, never shrunk.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "utils/vector.h"

// The list object behind a Zy::List: counted references to the entries'
// records, so that a list never keeps an object loaded.
class ZytList : public ZytStorable<ZytList> {
public:
  // A new transient list with no entries.
  ZytList();
  // A restored list, or the registry's prototype: no entries.
  explicit ZytList(const OID* id);
  ~ZytList() override;

  const ZytOIDRefBase& nativeClass() override;
  String className() override;
  u32 typeId() override { return Zy::TYPE_LIST; }

  u32 count() const { return m_count; }
  // The shared null reference at or beyond the end.
  const ZytOIDRefBase& get(u32 index) const;
  // Grows the list to index + 1 entries (new ones null) when needed. False,
  // the list unchanged, when it cannot grow that far.
  bool set(u32 index, const ZytOIDRefBase& reference);
  bool append(const ZytOIDRefBase& reference);
  // The entries become a copy of the references, in their order.
  bool assign(const Utils::Vector<ZytOIDRef<>>& references);

private:
  ZY_STORED_CLASS;
  ZytList(const ZytList&) = delete;
  ZytList& operator=(const ZytList&) = delete;

  bool grow(u32 count);

  u32 m_count;
  ZytOIDRef<>* m_entries;
  u32 m_room;
};

namespace Zy {

class List : public Object {
public:
  List() {}

  // A new empty list.
  static List create();
  // 0 (and 0x80040703 raised) when the handle does not resolve.
  u32 count() const;
  // The entry's object; a null object beyond the end or for a null entry.
  Object item(u32 index) const;
  // Stores the object (null: a null entry), growing the list when the index
  // lies beyond its end. An index the list cannot grow to (0xFFFFFFFF, or
  // more than memory allows) raises 0x80000003 and changes nothing.
  void setItem(u32 index, const Object& object) const;

  static u32 typeId() { return TYPE_LIST; }
  static List cast(const Object& object);
};

// For families that answer lists: a new list of the references, in order.
List makeList(const Utils::Vector<ZytOIDRef<>>& references);

}  // namespace Zy
