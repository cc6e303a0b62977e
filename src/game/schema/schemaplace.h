// What an entity-type definition says about its instances in the world:
// transforms, the two kinds of placement (a geometry marker and a puppet
// marker) and instance definitions.
#pragma once

#include "game/entity/comref.h"
#include "game/machine/animiface.h"
#include "game/machine/machcom.h"
#include "game/schema/objref.h"
#include "game/schema/schemaif.h"

namespace Zy {

class SchemaEntityImpl;

// Degrees to radians as the schema text reads them (the float with the
// bits 0x3C8EFA34), and back as the placements and the writer give them.
constexpr float kSchemaDegreesToRadians = 0.0174532905f;
constexpr float kSchemaRadiansToDegrees = 57.295776f;

class SchemaTransformImpl : public Com::ComObject<SchemaTransformEd, SchemaTransformImpl> {
public:
  SchemaTransformImpl();

  // The rotations about x, y and z in turn, each about the axis as the
  // rotation so far has turned it.
  Quat4f rotationQuat() override;
  Vec3f rotation() override { return m_rotation; }
  Vec3f translation() override { return m_translation; }
  Vec3f scale() override { return m_scale; }
  void setRotation(const Vec3f& radians) override { m_rotation = radians; }
  void setTranslation(const Vec3f& translation) override { m_translation = translation; }
  void setScale(const Vec3f& scale) override { m_scale = scale; }
  bool isIdentity() override;

private:
  Vec3f m_translation;
  Vec3f m_rotation;
  Vec3f m_scale;
};

// What both kinds of placement share: a transform, the definition that
// holds the placement (not counted) and the resolved flag.
class SchemaPlacementBase {
public:
  SchemaPlacementBase() : m_owner(nullptr), m_resolved(true) {}
  virtual ~SchemaPlacementBase() {}

  // The placement behind a view, or null for another class.
  static SchemaPlacementBase* from(Com::Unknown* placement);

  SchemaEntityImpl* owner() const { return m_owner; }
  // Set by the definition that takes the placement, cleared when it drops
  // it or goes.
  void setOwner(SchemaEntityImpl* owner) { m_owner = owner; }
  SchemaTransformEd* transformRef() const { return m_transform.get(); }

protected:
  bool ownerCanMove() const;
  // The holder stays unresolved while a copied reference is.
  void noteReference(const ObjRefBase& reference) {
    if (!reference.isValid()) m_resolved = false;
  }

  ComRef<SchemaTransformEd> m_transform;
  SchemaEntityImpl* m_owner;
  bool m_resolved;
};

class SchemaPlacementGeomImpl
    : public ComChain<SchemaPlacementGeomImpl, SchemaPlacementGeomEd, Also<SchemaPlacementEd2, SchemaPlacementEd>>,
      public SchemaPlacementBase {
public:
  Utils::String meshName() override;
  Utils::String skinName() override;
  Vec3f rotationDegrees() override;
  Vec3f translation() override;
  Vec3f scale() override;
  bool canMove() override { return ownerCanMove(); }
  bool isResolved() override { return m_resolved; }
  bool resolve() override;
  ZyResult transform(SchemaTransformEd** out) override { return handOut(m_transform.get(), out); }
  void setTransform(SchemaTransformEd* transform) override { m_transform.set(transform); }
  Geom geom() override;
  void setGeom(const Object& geom) override;

  // The owner definition's canMove, when there is an owner.
  void setOwnerCanMove(bool on);
  void setGeomRef(const ObjRef<Geom>& reference);
  const ObjRef<Geom>& geomRef() const { return m_geom; }

private:
  ObjRef<Geom> m_geom;
};

class SchemaPlacementPuppetImpl
    : public ComChain<SchemaPlacementPuppetImpl, SchemaPlacementPuppetEd, Also<SchemaPlacementEd2, SchemaPlacementEd>>,
      public SchemaPlacementBase {
public:
  // A puppet has no mesh of its own: empty names and the identity.
  Utils::String meshName() override { return Utils::String(); }
  Utils::String skinName() override { return Utils::String(); }
  Vec3f rotationDegrees() override { return Vec3f{0.0f, 0.0f, 0.0f}; }
  Vec3f translation() override { return Vec3f{0.0f, 0.0f, 0.0f}; }
  Vec3f scale() override { return Vec3f{1.0f, 1.0f, 1.0f}; }
  bool canMove() override { return ownerCanMove(); }
  bool isResolved() override { return m_resolved; }
  bool resolve() override;
  ZyResult transform(SchemaTransformEd** out) override { return handOut(m_transform.get(), out); }
  void setTransform(SchemaTransformEd* transform) override { m_transform.set(transform); }
  Object model() override { return m_model.handle(); }
  Animation animation() override;
  Clip machine() override;
  AnimationMode* animMode() override { return m_mode.share(); }
  void setModel(const Object& model) override;
  void setAnimation(const Object& animation) override;
  void setMachine(const Object& machine) override;
  void setAnimMode(AnimationMode* mode) override { m_mode.set(mode); }

  void setModelRef(const ObjRef<Object>& reference);
  void setAnimationRef(const ObjRef<Animation>& reference);
  void setMachineRef(const ObjRef<Clip>& reference);
  const ObjRef<Object>& modelRef() const { return m_model; }
  const ObjRef<Animation>& animationRef() const { return m_animation; }
  const ObjRef<Clip>& machineRef() const { return m_machine; }
  AnimationMode* modeRef() const { return m_mode.get(); }

private:
  ObjRef<Object> m_model;
  ObjRef<Animation> m_animation;
  ObjRef<Clip> m_machine;
  ComRef<AnimationMode> m_mode;
};

class SchemaInstanceImpl : public Com::ComObject<SchemaInstanceDefEd, SchemaInstanceImpl> {
public:
  SchemaInstanceImpl() : m_resolved(true) {}

  // The instance definition behind a view, or null for another class.
  static SchemaInstanceImpl* from(Com::Unknown* instance);

  bool isResolved() override { return m_resolved; }
  bool resolve() override;
  Utils::String description() override { return m_description; }
  void setDescription(const char* text) override { m_description = text ? text : ""; }
  Utils::String namePrefix() override { return m_prefix; }
  Utils::String nameSuffix() override { return m_suffix; }
  void setNamePrefix(const char* text) override { m_prefix = text ? text : ""; }
  void setNameSuffix(const char* text) override { m_suffix = text ? text : ""; }
  Geom templateGeom() override;
  void setTemplateGeom(const Object& geom) override;
  ZyResult transform(SchemaTransformEd** out) override { return handOut(m_transform.get(), out); }
  void setTransform(SchemaTransformEd* transform) override { m_transform.set(transform); }

  void setTemplateRef(const ObjRef<Geom>& reference);
  const ObjRef<Geom>& templateRef() const { return m_template; }

private:
  Utils::String m_description;
  Utils::String m_prefix;
  Utils::String m_suffix;
  ObjRef<Geom> m_template;
  ComRef<SchemaTransformEd> m_transform;
  bool m_resolved;
};

}  // namespace Zy
