// Knowledge by handle: the client-query calls (declared with the query in
// the knowledge base) and the calls that read a knowledge slice.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"
#include "kernel/kb/kbquery.h"

namespace Zy {

// The codes the calls raise:
// | call                             | codes                                         |
// | ZytClientQuery::query            | ZY_E_INVALIDARG no concept, a value for the   |
// |                                  | concept or the relation (a null object)       |
// | ZytClientQuery::hasFact          | ZY_E_INVALIDARG no concept or relation, or a  |
// |                                  | value for either (false)                      |
// | ZytClientQuery::cast             | none                                          |
// | ZytClientQuery::isValid, first,  | ZY_E_NULL_HANDLE the handle names nothing     |
// | next, key, value, remove,        | loadable; ZY_E_WRONG_TYPE no client query     |
// | isInMemory                       | (they answer false or a null object)          |
// | ZytClientQuery::setCurrent       | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE;            |
// |                                  | ZY_E_INVALIDARG a null value                  |
// | nameCount, name, factCount,      | none (0, "" or a null slice)                  |
// | fromObject                       |                                               |
// | fact                             | ZY_E_INVALIDARG no slice, or beyond the end   |
class KnowledgeSlice : public Object {
public:
  KnowledgeSlice() {}

  // 0 for a handle that names no slice.
  static u32 nameCount(const Object& slice);
  // The label of concept entry index; empty beyond the end.
  static String name(const Object& slice, u32 index);
  static u32 factCount(const Object& slice);
  // The fact entry's indexes and flags; ZY_E_INVALIDARG beyond the end.
  static ZyResult fact(const Object& slice, u32 index, u32* subject, u32* relation, u32* value, u32* flags);
  static KnowledgeSlice fromObject(const Object& object);
  static u32 typeId() { return TYPE_KNOWLEDGE_SLICE; }
};

}  // namespace Zy
