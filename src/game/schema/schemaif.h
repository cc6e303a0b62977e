// The component interfaces of the schema of entity types: schemas and
// their entity-type definitions, transforms, placements and instance
// definitions (the authoring views), the two schema factories, and the
// partners a caller may hand the schema text reader.
#pragma once

#include "api/apigeom.h"
#include "api/apianim.h"
#include "api/clip.h"
#include "api/database.h"
#include "api/handle.h"
#include "api/list.h"
#include "com/com.h"
#include "maths/quat.h"
#include "maths/vec.h"
#include "utils/types.h"
#include "utils/zstring.h"

namespace Net {
class ReadStream;
class WriteStream;
}  // namespace Net

namespace Zy {

class AnimationMode;
class SchemaEntityDefEd2;
class SchemaPlacementEd;
class SchemaPlacementEd2;
class SchemaInstanceDefEd;
class SchemaTransformEd;

// A schema item of that name, or that very item, is present already.
constexpr ZyResult ZY_E_SCHEMA_DUPLICATE = (ZyResult)0x80040906;
// The concept is not an entity-type concept.
constexpr ZyResult ZY_E_NOT_ENTITY_TYPE = (ZyResult)0x80040905;
// Schema text that does not parse.
constexpr ZyResult ZY_E_SCHEMA_SYNTAX = (ZyResult)0x80040901;

// {6D6FA88E-8E23-4BF3-BD3A-2AE128980C75}
constexpr Com::Guid CLSID_SchemaImpl = {0x6D6FA88E, 0x8E23, 0x4BF3, {0xBD, 0x3A, 0x2A, 0xE1, 0x28, 0x98, 0x0C, 0x75}};
// {B0030CE8-0836-4FE9-B9AA-0C3E8AC70F89}
constexpr Com::Guid CLSID_SchemaEntityImpl = {0xB0030CE8, 0x0836, 0x4FE9, {0xB9, 0xAA, 0x0C, 0x3E, 0x8A, 0xC7, 0x0F, 0x89}};
// {A71B35F5-6BFE-4E93-B4D7-7492E12852EA}
constexpr Com::Guid CLSID_SchemaTransformImpl = {0xA71B35F5, 0x6BFE, 0x4E93, {0xB4, 0xD7, 0x74, 0x92, 0xE1, 0x28, 0x52, 0xEA}};
// {6E78B92B-A7C5-4788-8008-5F710E877C76}
constexpr Com::Guid CLSID_SchemaPlacementGeomImpl = {0x6E78B92B, 0xA7C5, 0x4788, {0x80, 0x08, 0x5F, 0x71, 0x0E, 0x87, 0x7C, 0x76}};
// {E2E1E9DF-6855-4254-A4C6-CFBBDC8EC3EA}
constexpr Com::Guid CLSID_SchemaPlacementPuppetImpl = {0xE2E1E9DF, 0x6855, 0x4254, {0xA4, 0xC6, 0xCF, 0xBB, 0xDC, 0x8E, 0xC3, 0xEA}};
// {F035D380-30A3-47C7-8891-DDF931C6D360}
constexpr Com::Guid CLSID_SchemaInstanceImpl = {0xF035D380, 0x30A3, 0x47C7, {0x88, 0x91, 0xDD, 0xF9, 0x31, 0xC6, 0xD3, 0x60}};
// {2ACC0128-F615-4F0F-8660-D644FA7582CA}
constexpr Com::Guid CLSID_SchemaFactoryImpl = {0x2ACC0128, 0xF615, 0x4F0F, {0x86, 0x60, 0xD6, 0x44, 0xFA, 0x75, 0x82, 0xCA}};
// {74241722-6E92-4BA0-93B1-5C4D708C7114}
constexpr Com::Guid CLSID_SchemaFactoryEdImpl = {0x74241722, 0x6E92, 0x4BA0, {0x93, 0xB1, 0x5C, 0x4D, 0x70, 0x8C, 0x71, 0x14}};

// One entity-type definition. Index arguments past a list's end answer
// ZY_E_INVALIDARG and change nothing; counted results carry a reference for
// the caller. The second view shares this table.
class SchemaEntityDefEd : public Com::Unknown {
public:
  // {FDE0CCC1-B207-4494-80CC-A3495FA087D3}
  static constexpr Com::Guid IID = {0xFDE0CCC1, 0xB207, 0x4494, {0x80, 0xCC, 0xA3, 0x49, 0x5F, 0xA0, 0x87, 0xD3}};

  virtual Utils::String name() = 0;
  // The type concept, asked of the authoring factory and kept.
  virtual Object entityType() = 0;
  virtual u32 parentCount() = 0;
  virtual ZyResult parent(u32 index, SchemaEntityDefEd** out) = 0;
  virtual bool isConcrete() = 0;
  virtual ZyResult placement(bool inherit, SchemaPlacementEd** out) = 0;
  virtual bool isResolved() = 0;
  virtual bool resolve() = 0;
  virtual ZyResult setName(const char* text) = 0;
  virtual ZyResult parent2(u32 index, SchemaEntityDefEd2** out) = 0;
  virtual ZyResult removeParent(u32 index) = 0;
  // 0x80040906 for a parent of that name or that very parent; ZY_E_INVALIDARG
  // for one that would make the definition depend on itself (also for the
  // definitions of the asset lists).
  virtual ZyResult addParent(SchemaEntityDefEd2* parent) = 0;
  virtual bool inheritsFrom(SchemaEntityDefEd2* definition, bool directOnly) = 0;
  virtual bool dependsOn(SchemaEntityDefEd2* definition, bool directOnly) = 0;
  virtual bool isAbstract() = 0;
  virtual void setAbstract(bool abstract) = 0;

  virtual bool hasCanMove() = 0;
  virtual void clearCanMove() = 0;
  virtual bool canMove() = 0;
  virtual void setCanMove(bool on) = 0;
  virtual bool hasPersistent() = 0;
  virtual void clearPersistent() = 0;
  virtual bool isPersistent() = 0;
  virtual void setPersistent(bool on) = 0;
  virtual bool hasTicking() = 0;
  virtual void clearTicking() = 0;
  virtual bool isTicking() = 0;
  virtual void setTicking(bool on) = 0;
  virtual bool hasTickDelay() = 0;
  virtual void clearTickDelay() = 0;
  virtual float tickDelay() = 0;
  virtual void setTickDelay(float seconds) = 0;
  virtual bool hasTickPriority() = 0;
  virtual void clearTickPriority() = 0;
  virtual s16 tickPriority() = 0;
  virtual void setTickPriority(s16 priority) = 0;

  virtual ZyResult placement2(bool inherit, SchemaPlacementEd2** out) = 0;
  virtual ZyResult setPlacement(SchemaPlacementEd2* placement) = 0;

  virtual u32 lifetimeAssetCount() = 0;
  virtual ZyResult lifetimeAsset(u32 index, Object* out) = 0;
  virtual ZyResult removeLifetimeAsset(u32 index) = 0;
  virtual ZyResult addLifetimeAsset(const Object& object) = 0;
  virtual u32 loadAssetCount() = 0;
  virtual ZyResult loadAsset(u32 index, Object* out) = 0;
  virtual ZyResult removeLoadAsset(u32 index) = 0;
  virtual ZyResult addLoadAsset(const Object& object) = 0;
  virtual u32 lifetimeEntityCount() = 0;
  virtual ZyResult lifetimeEntity(u32 index, SchemaEntityDefEd2** out) = 0;
  virtual ZyResult removeLifetimeEntity(u32 index) = 0;
  virtual ZyResult addLifetimeEntity(SchemaEntityDefEd2* definition) = 0;
  virtual u32 loadEntityCount() = 0;
  virtual ZyResult loadEntity(u32 index, SchemaEntityDefEd2** out) = 0;
  virtual ZyResult removeLoadEntity(u32 index) = 0;
  virtual ZyResult addLoadEntity(SchemaEntityDefEd2* definition) = 0;
  virtual u32 instanceDefCount() = 0;
  virtual ZyResult instanceDef(u32 index, SchemaInstanceDefEd** out) = 0;
  virtual ZyResult removeInstanceDef(u32 index) = 0;
  virtual ZyResult addInstanceDef(SchemaInstanceDefEd* instance) = 0;
  // This definition alone as schema text.
  virtual ZyResult write(Net::WriteStream* stream, u32 options, Com::Unknown* context) = 0;

protected:
  ~SchemaEntityDefEd() {}
};

class SchemaEntityDefEd2 : public SchemaEntityDefEd {
public:
  // {AB438C74-803B-4EC5-8A3D-A6A7584E667A}
  static constexpr Com::Guid IID = {0xAB438C74, 0x803B, 0x4EC5, {0x8A, 0x3D, 0xA6, 0xA7, 0x58, 0x4E, 0x66, 0x7A}};

protected:
  ~SchemaEntityDefEd2() {}
};

// An ordered list of definitions, optionally mirrored into the knowledge
// base of a database. The second view shares this table.
class SchemaEd : public Com::Unknown {
public:
  // {7543D0CF-D7CC-4B5D-8CFB-14D90BD210B3}
  static constexpr Com::Guid IID = {0x7543D0CF, 0xD7CC, 0x4B5D, {0x8C, 0xFB, 0x14, 0xD9, 0x0B, 0xD2, 0x10, 0xB3}};

  virtual u32 entityCount() = 0;
  virtual ZyResult entity(u32 index, SchemaEntityDefEd** out) = 0;
  virtual ZyResult synchronise(const Database& database) = 0;
  virtual ZyResult entity2(u32 index, SchemaEntityDefEd2** out) = 0;
  virtual ZyResult removeEntity(u32 index) = 0;
  virtual ZyResult addEntity(SchemaEntityDefEd2* definition) = 0;
  // The whole schema as text, each definition after what it depends on.
  virtual ZyResult write(Net::WriteStream* stream, u32 options, Com::Unknown* context) = 0;
  // Schema text into this schema; mode: the reader's check options.
  virtual ZyResult read(Net::ReadStream* stream, u32 mode, Com::Unknown* context) = 0;
  // With the flag set every definition is mirrored into the database.
  virtual ZyResult setDatabase(bool synchronise, const Database& database) = 0;
  virtual bool isSynchronising() = 0;
  virtual Database database() = 0;

protected:
  ~SchemaEd() {}
};

class SchemaEd2 : public SchemaEd {
public:
  // {ABD2190B-34E9-4822-875A-8CBF84D0D736}
  static constexpr Com::Guid IID = {0xABD2190B, 0x34E9, 0x4822, {0x87, 0x5A, 0x8C, 0xBF, 0x84, 0xD0, 0xD7, 0x36}};

protected:
  ~SchemaEd2() {}
};

// Translation, rotation (radians about x, y and z) and scale.
class SchemaTransformEd : public Com::Unknown {
public:
  // {094618F9-366D-442A-A3FE-D655B6FEFFAB}
  static constexpr Com::Guid IID = {0x094618F9, 0x366D, 0x442A, {0xA3, 0xFE, 0xD6, 0x55, 0xB6, 0xFE, 0xFF, 0xAB}};

  virtual Quat4f rotationQuat() = 0;
  virtual Vec3f rotation() = 0;
  virtual Vec3f translation() = 0;
  virtual Vec3f scale() = 0;
  virtual void setRotation(const Vec3f& radians) = 0;
  virtual void setTranslation(const Vec3f& translation) = 0;
  virtual void setScale(const Vec3f& scale) = 0;
  virtual bool isIdentity() = 0;

protected:
  ~SchemaTransformEd() {}
};

// How instances of a type appear: a geometry marker or a puppet marker.
class SchemaPlacementEd : public Com::Unknown {
public:
  // {FD6FA20B-6E20-4CD7-8A63-9687C786185A}
  static constexpr Com::Guid IID = {0xFD6FA20B, 0x6E20, 0x4CD7, {0x8A, 0x63, 0x96, 0x87, 0xC7, 0x86, 0x18, 0x5A}};

  virtual Utils::String meshName() = 0;
  virtual Utils::String skinName() = 0;
  virtual Vec3f rotationDegrees() = 0;
  virtual Vec3f translation() = 0;
  virtual Vec3f scale() = 0;

protected:
  ~SchemaPlacementEd() {}
};

class SchemaPlacementEd2 : public SchemaPlacementEd {
public:
  // {82B7DD40-6D70-4C40-ADAC-FF6C0A3C1ADE}
  static constexpr Com::Guid IID = {0x82B7DD40, 0x6D70, 0x4C40, {0xAD, 0xAC, 0xFF, 0x6C, 0x0A, 0x3C, 0x1A, 0xDE}};

  // The owner definition's effective canMove; false without an owner.
  virtual bool canMove() = 0;
  virtual bool isResolved() = 0;
  virtual bool resolve() = 0;
  virtual ZyResult transform(SchemaTransformEd** out) = 0;
  virtual void setTransform(SchemaTransformEd* transform) = 0;

protected:
  ~SchemaPlacementEd2() {}
};

class SchemaPlacementGeomEd : public SchemaPlacementEd2 {
public:
  // {251AD441-CFD9-443F-B54C-D9915757815F}
  static constexpr Com::Guid IID = {0x251AD441, 0xCFD9, 0x443F, {0xB5, 0x4C, 0xD9, 0x91, 0x57, 0x57, 0x81, 0x5F}};

  virtual Geom geom() = 0;
  // Only while resolved.
  virtual void setGeom(const Object& geom) = 0;

protected:
  ~SchemaPlacementGeomEd() {}
};

class SchemaPlacementPuppetEd : public SchemaPlacementEd2 {
public:
  // {B8037002-132A-4EFF-90C4-B6B5E4BD233C}
  static constexpr Com::Guid IID = {0xB8037002, 0x132A, 0x4EFF, {0x90, 0xC4, 0xB6, 0xB5, 0xE4, 0xBD, 0x23, 0x3C}};

  virtual Object model() = 0;
  virtual Animation animation() = 0;
  // The clip that holds the animation machine's text.
  virtual Clip machine() = 0;
  // With a reference for the caller, or null.
  virtual AnimationMode* animMode() = 0;
  // Each only while resolved.
  virtual void setModel(const Object& model) = 0;
  virtual void setAnimation(const Object& animation) = 0;
  virtual void setMachine(const Object& machine) = 0;
  virtual void setAnimMode(AnimationMode* mode) = 0;

protected:
  ~SchemaPlacementPuppetEd() {}
};

// A template of the instances a type makes: their names, geometry and
// transform.
class SchemaInstanceDefEd : public Com::Unknown {
public:
  // {F030CC1E-A9B0-47AB-A39C-8B11751CEFD7}
  static constexpr Com::Guid IID = {0xF030CC1E, 0xA9B0, 0x47AB, {0xA3, 0x9C, 0x8B, 0x11, 0x75, 0x1C, 0xEF, 0xD7}};

  virtual bool isResolved() = 0;
  virtual bool resolve() = 0;
  virtual Utils::String description() = 0;
  virtual void setDescription(const char* text) = 0;
  virtual Utils::String namePrefix() = 0;
  virtual Utils::String nameSuffix() = 0;
  virtual void setNamePrefix(const char* text) = 0;
  virtual void setNameSuffix(const char* text) = 0;
  virtual Geom templateGeom() = 0;
  // Only while resolved.
  virtual void setTemplateGeom(const Object& geom) = 0;
  virtual ZyResult transform(SchemaTransformEd** out) = 0;
  virtual void setTransform(SchemaTransformEd* transform) = 0;

protected:
  ~SchemaInstanceDefEd() {}
};

// The running game's road from an entity-type name to its concept.
class SchemaFactory : public Com::Unknown {
public:
  // {65F53AA0-0F71-495D-957A-B2E14C727BBE}
  static constexpr Com::Guid IID = {0x65F53AA0, 0x0F71, 0x495D, {0x95, 0x7A, 0xB2, 0xE1, 0x4C, 0x72, 0x7B, 0xBE}};

  virtual ZyResult entityTypeName(const Object& concept, Utils::String* out) = 0;
  virtual ZyResult findEntityType(const char* name, Object* out) = 0;

protected:
  ~SchemaFactory() {}
};

// Schemas from text, and entity types read back from the knowledge base.
class SchemaFactoryEd : public Com::Unknown {
public:
  // {8AE9945B-E111-453D-BF7B-810EBCBE7CC1}
  static constexpr Com::Guid IID = {0x8AE9945B, 0xE111, 0x453D, {0xBF, 0x7B, 0x81, 0x0E, 0xBC, 0xBE, 0x7C, 0xC1}};

  // *out receives the new schema even when the text fails to read.
  virtual ZyResult createSchema(Net::ReadStream* stream, Com::Unknown* context, SchemaEd** out) = 0;
  virtual ZyResult entityTypeName(const Object& concept, Utils::String* out) = 0;
  virtual ZyResult findEntityType(const char* name, Object* out) = 0;
  virtual ZyResult entityTypeLabel(const char* name, Utils::String* out) = 0;
  virtual bool isAbstractType(const Object& concept) = 0;
  virtual bool isMirrored() = 0;
  virtual bool typeCanMove(const Object& concept) = 0;
  virtual bool typeIsPersistent(const Object& concept) = 0;
  virtual bool typeIsTicking(const Object& concept) = 0;
  virtual float typeTickDelay(const Object& concept) = 0;
  virtual s16 typeTickPriority(const Object& concept) = 0;
  virtual ZyResult collectAssets(const Object& concept, const List& lifetime, const List& load) = 0;

protected:
  ~SchemaFactoryEd() {}
};

class SchemaFactoryEd2 : public SchemaFactoryEd {
public:
  // {778C5905-8869-4A0B-8FFC-43358FC93F7E}
  static constexpr Com::Guid IID = {0x778C5905, 0x8869, 0x4A0B, {0x8F, 0xFC, 0x43, 0x35, 0x8F, 0xC9, 0x3F, 0x7E}};

protected:
  ~SchemaFactoryEd2() {}
};

// What a caller of the schema text reader may offer: error reports,
// outside definitions and name checks. Nothing in the engine implements it.
class SchemaReadContext : public Com::Unknown {
public:
  // {1D07D092-EC17-41D8-974E-70274684D4C9}
  static constexpr Com::Guid IID = {0x1D07D092, 0xEC17, 0x41D8, {0x97, 0x4E, 0x70, 0x27, 0x46, 0x84, 0xD4, 0xC9}};

  virtual void reportError(s32 code, const char* text, s32 line) = 0;
  virtual void resolveEntity(const char* name, SchemaEntityDefEd** out) = 0;
  // Nonzero: a definition of that name must not be added.
  virtual s32 isNameTaken(const char* name) = 0;

protected:
  ~SchemaReadContext() {}
};

class SchemaReadContext2 : public SchemaReadContext {
public:
  // {222C3E19-B6D9-4EC8-BFDB-9D2346C0A4E6}
  static constexpr Com::Guid IID = {0x222C3E19, 0xB6D9, 0x4EC8, {0xBF, 0xDB, 0x9D, 0x23, 0x46, 0xC0, 0xA4, 0xE6}};

  // Every definition the reader built, added or not.
  virtual void entityRead(SchemaEntityDefEd* definition) = 0;

protected:
  ~SchemaReadContext2() {}
};

}  // namespace Zy
