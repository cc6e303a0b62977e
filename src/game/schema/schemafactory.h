// The two schema factories: the runtime one through which the game finds
// entity types by name, and the authoring one that also makes schemas from
// text and reads the mirrored properties and assets of a type back.
#pragma once

#include "game/machine/machcom.h"
#include "game/schema/schemaif.h"

namespace Zy {

class SchemaFactoryEdImpl : public ComChain<SchemaFactoryEdImpl, SchemaFactoryEd2, Also<SchemaFactoryEd>> {
public:
  ZyResult createSchema(Net::ReadStream* stream, Com::Unknown* context, SchemaEd** out) override;
  ZyResult entityTypeName(const Object& concept, Utils::String* out) override;
  ZyResult findEntityType(const char* name, Object* out) override;
  ZyResult entityTypeLabel(const char* name, Utils::String* out) override;
  bool isAbstractType(const Object& concept) override;
  bool isMirrored() override;
  bool typeCanMove(const Object& concept) override;
  bool typeIsPersistent(const Object& concept) override;
  bool typeIsTicking(const Object& concept) override;
  float typeTickDelay(const Object& concept) override;
  s16 typeTickPriority(const Object& concept) override;
  ZyResult collectAssets(const Object& concept, const List& lifetime, const List& load) override;
  // The inherited move mode, 2 where nothing sets it.
  u32 typeMoveMode(const Object& concept);
};

class SchemaFactoryImpl : public Com::ComObject<SchemaFactory, SchemaFactoryImpl> {
public:
  ZyResult entityTypeName(const Object& concept, Utils::String* out) override;
  ZyResult findEntityType(const char* name, Object* out) override;
};

}  // namespace Zy
