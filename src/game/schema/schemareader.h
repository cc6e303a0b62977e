// The schema text reader: parses a text and builds a definition, with its
// placement, instance definitions, asset lists and template geometry, from
// every definition of the syntax tree, adding each to a schema. Problems
// go to the caller's context as (code, text, line).
#pragma once

#include "game/entity/comref.h"
#include "game/schema/schemaif.h"

namespace SchemaSyntax {
class ZyGSNode;
class ZyGSDefNode;
class ZyGSMultiNode;
class ZyObjectNode;
}  // namespace SchemaSyntax

namespace Zy {

class SchemaImpl;
class SchemaEntityImpl;
class SchemaPlacementGeomImpl;
class SchemaPlacementPuppetImpl;
class ObjRefBase;

// Codes of the reader's reports.
enum SchemaReadError : s32 {
  SCHEMA_OPEN_COMMENT = 0,
  SCHEMA_SYNTAX_DEFINITION = 1,
  SCHEMA_UNKNOWN_PARENT = 2,
  SCHEMA_SYNTAX_PLACEMENT = 3,
  SCHEMA_NOT_ADDED = 5,
  SCHEMA_UNRESOLVED = 6,
  SCHEMA_SYNTAX_INSTANCE = 7,
  SCHEMA_SYNTAX_TEMPLATE = 8,
  SCHEMA_SYNTAX_TRANSFORM = 9,
  SCHEMA_SYNTAX_ASSETS = 10,
  SCHEMA_SYNTAX_MARKER_GEOM = 11,
  SCHEMA_SYNTAX_MARKER_PUPPET = 12,
  SCHEMA_UNKNOWN_ASSET_ENTITY = 13,
};

// The check options of a read.
enum SchemaCheck : u32 {
  CHECK_ASSETS = 0x001,
  CHECK_USE_GEOM = 0x002,
  CHECK_PLACEMENT = 0x004,
  CHECK_REPORT_ONLY = 0x100,
};

class SchemaTextReader {
public:
  // The stream and the context (either may be null) are counted; the
  // reader becomes the current one, whose context hears the reports.
  SchemaTextReader(Net::ReadStream* stream, u32 options, Com::Unknown* context);
  ~SchemaTextReader();

  // 0 when every definition was built and added; ZY_E_FAIL when one
  // failed (the others stay added); 0x80040901, raised, when the text does
  // not parse; ZY_E_FAIL when the stream failed; ZY_E_OUTOFMEMORY, raised,
  // when memory ran out anywhere in the read (nothing added then).
  ZyResult load(SchemaEd* schema);

  void reportError(s32 code, const char* text, s32 line);

private:
  SchemaTextReader(const SchemaTextReader&) = delete;
  SchemaTextReader& operator=(const SchemaTextReader&) = delete;

  // load's parse and build, whatever memory does.
  ZyResult loadText(SchemaEd* schema);
  // Each answers false when the step failed (reported where the text says).
  bool buildDefinition(const SchemaSyntax::ZyGSDefNode* node, SchemaEntityImpl* definition);
  bool addParents(const SchemaSyntax::ZyGSMultiNode* list, SchemaEntityImpl* definition);
  bool buildPlacement(const SchemaSyntax::ZyGSMultiNode* list, SchemaEntityImpl* definition);
  bool buildGeomPlacement(const SchemaSyntax::ZyGSMultiNode* list, SchemaEntityImpl* definition);
  bool buildPuppetPlacement(const SchemaSyntax::ZyGSMultiNode* list, SchemaEntityImpl* definition);
  bool buildInstance(const SchemaSyntax::ZyGSMultiNode* list, SchemaEntityImpl* definition);
  bool buildAssets(const SchemaSyntax::ZyGSMultiNode* list, SchemaEntityImpl* definition, bool lifetime);
  bool buildTemplate(const SchemaSyntax::ZyGSMultiNode* list, Object* geom);
  // Fills the reference from the node and checks it under the option bit.
  bool checkedReference(const SchemaSyntax::ZyObjectNode* node, ObjRefBase& reference, u32 option, bool marker);
  // The definition of the name in the schema being read, else the
  // context's; null when neither has it.
  ComRef<SchemaEntityImpl> findDefinition(const Utils::String& name);
  bool isNameTaken(const Utils::String& name);
  void notifyRead(SchemaEntityImpl* definition);

  ComRef<Net::ReadStream> m_stream;
  u32 m_options;
  ComRef<Com::Unknown> m_context;
  SchemaImpl* m_schema;
};

}  // namespace Zy
