// Knowledge by handle: the client-query calls (declared with the query in
// the knowledge base) and the calls that read a knowledge slice.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"
#include "kernel/kb/kbquery.h"

namespace Zy {

// The codes the calls raise:
// | call                             | codes                                         |
// | ZytClientQuery::query            | 0x80000003 no concept, a value for the        |
// |                                  | concept or the relation (a null object)       |
// | ZytClientQuery::hasFact          | 0x80000003 no concept or relation, or a value |
// |                                  | for either (false)                            |
// | ZytClientQuery::cast             | none                                          |
// | ZytClientQuery::isValid, first,  | 0x80040703 the handle names nothing loadable; |
// | next, key, value, remove,        | 0x80040704 no client query (they answer false |
// | isInMemory                       | or a null object)                             |
// | ZytClientQuery::setCurrent       | 0x80040703; 0x80040704; 0x80000003 a null     |
// |                                  | value                                         |
// | nameCount, name, factCount,      | none (0, "" or a null slice)                  |
// | fromObject                       |                                               |
// | fact                             | 0x80000003 no slice, or beyond the end        |
class KnowledgeSlice : public Object {
public:
  KnowledgeSlice() {}

  // 0 for a handle that names no slice.
  static u32 nameCount(const Object& slice);
  // The label of concept entry index; empty beyond the end.
  static String name(const Object& slice, u32 index);
  static u32 factCount(const Object& slice);
  // The fact entry's indexes and flags; 0x80000003 beyond the end.
  static ZyResult fact(const Object& slice, u32 index, u32* subject, u32* relation, u32* value, u32* flags);
  static KnowledgeSlice fromObject(const Object& object);
  static u32 typeId() { return TYPE_KNOWLEDGE_SLICE; }
};

}  // namespace Zy
