// The list object behind a Zy::List, for the families that answer lists;
// a game never sees it.
#pragma once

#include "api/list.h"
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
  // Room for count entries: growing the list up to count then asks for no
  // memory. False, the list unchanged, without memory.
  bool reserve(u32 count);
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

// For families that answer lists: a new list of the references, in order.
List makeList(const Utils::Vector<ZytOIDRef<>>& references);

}  // namespace Zy
