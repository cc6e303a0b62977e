// Knowledge by handle: the client-query calls (declared with the query in
// the knowledge base) and the calls that read a knowledge slice.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"
#include "kernel/kb/kbquery.h"

namespace Zy {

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
