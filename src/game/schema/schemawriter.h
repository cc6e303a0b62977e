// The schema text writer: prints entity-type definitions as schema text
// that reads back into equal definitions. A definition is rendered whole
// before anything of it is written, so that one holding a name or a number
// the text cannot carry is refused with nothing written; the output goes to
// the stream in large pieces.
#pragma once

#include "game/schema/schema.h"
#include "utils/zstring.h"

namespace Zy {

class SchemaFileWriter : public SchemaWriter {
public:
  SchemaFileWriter(Net::WriteStream* stream, u32 options, Com::Unknown* context);
  ~SchemaFileWriter() override;

  // The whole schema; the last failure (of a definition or of the stream).
  ZyResult writeSchema(SchemaEd* schema) override;
  // ZY_E_FAIL for a null definition; ZY_E_INVALIDARG, nothing written, for a
  // definition holding a name with a double quote or ending in a backslash,
  // or a number that is not finite, and for a missing stream;
  // ZY_E_SHORT_WRITE when the stream refuses the text; ZY_E_OUTOFMEMORY when
  // no memory holds it.
  ZyResult writeEntityDef(SchemaEntityDefEd2* definition) override;

private:
  // Output of the definition being rendered, relative to the level.
  void text(const char* t);
  void text(const char* t, u32 n);
  void indent();
  void endLine() { text("\n", 1); }
  void line(const char* t);
  void raise() { ++m_level; }
  void lower() {
    if (m_level > 0) --m_level;
  }
  void quoted(const char* name);
  void number(float value);
  void integer(long value);
  void vec3(const Vec3f& v);
  void vec2(float x, float y);
  void objectRef(const Utils::String& typeName, const Utils::String& objectName);
  void keyed(const char* key, const char* value);
  void objectLine(const char* key, const ObjRefBase& reference);
  void attributeStart(const char* name);
  void booleanAttribute(const char* name, bool value);
  void numberAttribute(const char* name, float value);

  void properties(SchemaEntityDefEd2* definition);
  void assetLists(SchemaEntityDefEd2* definition);
  void assetList(SchemaEntityDefEd2* definition, SchemaAssetList list);
  void instances(SchemaEntityDefEd2* definition);
  void instance(SchemaInstanceDefEd* instance);
  void templateGeom(const Geom& geom);
  void geomFlags(const Geom& geom);
  void placement(SchemaEntityDefEd2* definition);
  void transformBlock(SchemaTransformEd* transform);

  // Hands the pending text to the stream; false when it was refused.
  bool flush();
  bool reserve(u32 more);

  ComRef<Net::WriteStream> m_stream;
  s32 m_level;
  // The text waiting for the stream, the definition being rendered last.
  char* m_buffer;
  u32 m_size;
  u32 m_capacity;
  bool m_outOfMemory;
  bool m_unwritable;
  bool m_batching;
  bool m_streamFailed;
};

}  // namespace Zy
