// Lists: a fresh transient snapshot of object handles that families answer
// when they give several objects. Read by index (beyond the end: a null
// object), grown by writing beyond the end, never shrunk.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"

namespace Zy {

// The codes the calls raise:
// | call    | codes                                                          |
// | create  | none (a null list without memory)                              |
// | count   | ZY_E_NULL_HANDLE the handle names nothing loadable;            |
// |         | ZY_E_WRONG_TYPE no list                                        |
// | item    | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE                              |
// | setItem | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG an index it |
// |         | cannot grow to                                                 |
// | cast    | none (a null list for another type)                            |
class List : public Object {
public:
  List() {}

  // A new empty list.
  static List create();
  // 0 (and ZY_E_NULL_HANDLE raised) when the handle does not resolve.
  u32 count() const;
  // The entry's object; a null object beyond the end or for a null entry.
  Object item(u32 index) const;
  // Stores the object (null: a null entry), growing the list when the index
  // lies beyond its end. An index the list cannot grow to (0xFFFFFFFF, or
  // more than memory allows) raises ZY_E_INVALIDARG and changes nothing.
  void setItem(u32 index, const Object& object) const;

  static u32 typeId() { return TYPE_LIST; }
  static List cast(const Object& object);
};

}  // namespace Zy
