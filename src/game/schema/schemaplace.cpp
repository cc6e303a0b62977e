/*
 * Gives placements and instance definitions their object references, and transforms their
 * rotation. A holder starts out resolved; copying in a reference that is not valid clears its
 * flag, and resolve() tries again until it succeeds. While the flag is clear, the setters that
 * take a plain object do nothing, so a caller must resolve first. Placements reach their
 * definition through an uncounted owner pointer, which they use for the movable setting.
 */
#include "game/schema/schemaplace.h"

#include "api/typereg.h"
#include "game/schema/schema.h"
#include "maths/matrix.h"

namespace Zy {

namespace {

// Shared by lengths, scales and radians; as an angle it is about 0.057 degrees.
const float kIdentityTolerance = 0.001f;

Vec3f scaled(const Vec3f& v, float s) { return Vec3f{v.x * s, v.y * s, v.z * s}; }

// The object's name when the handle is of exactly that type, else empty.
Utils::String nameIfType(const Object& handle, u32 typeId) {
  // The mesh and the skin name are both asked of one handle, so at most one of them is not empty.
  if (!exactCast(handle, typeId)) return Utils::String();
  const Zy::String name = handle.name();
  return Utils::String(name.text() ? name.text() : "");
}

}  // namespace

// ---------------------------------------------------------------- transform

SchemaTransformImpl::SchemaTransformImpl()
    : m_translation{0.0f, 0.0f, 0.0f}, m_rotation{0.0f, 0.0f, 0.0f}, m_scale{1.0f, 1.0f, 1.0f} {}

// Builds the rotation in three steps, x, y, then z. Each step takes the unit axis through the
// inverse of the rotation so far and multiplies the turn about it onto q, so the order cannot be
// changed without changing the result. In the first step q is still the identity and the axis is
// plain x.
Quat4f SchemaTransformImpl::rotationQuat() {
  Quat4f q;
  Quat4f::setIdentity(q);
  // Angles this close to zero give the exact identity and skip the matrix work.
  if (equalWithin(m_rotation, Vec3f{0.0f, 0.0f, 0.0f}, kIdentityTolerance)) return q;
  const float angles[3] = {m_rotation.x, m_rotation.y, m_rotation.z};
  for (int i = 0; i < 3; ++i) {
    Matrix4 m;
    Matrix4::setIdentity(m);
    Matrix4::setRotationFromQuat(m, q);
    const Vec3f unit{i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f};
    Vec3f axis;
    Matrix4::inverseRotateVector(axis, unit, m);
    // Brings the axis back to length 1 after rounding in the matrix, as an axis-angle turn needs a
    // unit axis.
    axis = scaled(axis, invSqrt(Vec3f::dot(axis, axis)));
    Quat4f turn;
    Quat4f::setAxisAngle(turn, axis, angles[i]);
    Quat4f::postMultiply(q, turn);
  }
  return q;
}

bool SchemaTransformImpl::isIdentity() {
  return equalWithin(m_translation, Vec3f{0.0f, 0.0f, 0.0f}, kIdentityTolerance) &&
         equalWithin(m_rotation, Vec3f{0.0f, 0.0f, 0.0f}, kIdentityTolerance) &&
         equalWithin(m_scale, Vec3f{1.0f, 1.0f, 1.0f}, kIdentityTolerance);
}

// ---------------------------------------------------------------- placements

SchemaPlacementBase* SchemaPlacementBase::from(Com::Unknown* placement) {
  // A cross-cast between unrelated bases of one object, which static_cast cannot do.
  return placement ? dynamic_cast<SchemaPlacementBase*>(placement) : nullptr;
}

// A placement no definition holds reports that it cannot move.
bool SchemaPlacementBase::ownerCanMove() const { return m_owner ? m_owner->canMove() : false; }

Utils::String SchemaPlacementGeomImpl::meshName() { return nameIfType(m_geom.handle(), TYPE_MESH); }
Utils::String SchemaPlacementGeomImpl::skinName() { return nameIfType(m_geom.handle(), TYPE_SKIN); }

Vec3f SchemaPlacementGeomImpl::rotationDegrees() {
  // The transform keeps radians: a stored 1.5708 comes back as about 90. Without a transform the
  // answer is no rotation.
  return m_transform ? scaled(m_transform->rotation(), kSchemaRadiansToDegrees) : Vec3f{0.0f, 0.0f, 0.0f};
}

Vec3f SchemaPlacementGeomImpl::translation() {
  return m_transform ? m_transform->translation() : Vec3f{0.0f, 0.0f, 0.0f};
}

Vec3f SchemaPlacementGeomImpl::scale() { return m_transform ? m_transform->scale() : Vec3f{1.0f, 1.0f, 1.0f}; }

bool SchemaPlacementGeomImpl::resolve() {
  // Once resolved, the reference is not looked up again.
  if (m_resolved) return true;
  m_resolved = m_geom.resolve();
  return m_resolved;
}

Geom SchemaPlacementGeomImpl::geom() { return Geom::cast(m_geom.handle()); }

void SchemaPlacementGeomImpl::setGeom(const Object& geom) {
  // Ignored while the reference is unresolved, so its names are not overwritten by a stray object.
  if (m_resolved) m_geom.setObject(geom);
}

void SchemaPlacementGeomImpl::setOwnerCanMove(bool on) {
  if (m_owner) m_owner->setCanMove(on);
}

void SchemaPlacementGeomImpl::setGeomRef(const ObjRef<Geom>& reference) {
  m_geom.copyFrom(reference);
  // This can clear the flag but not set it: after a bad reference, a good one still needs
  // resolve().
  noteReference(reference);
}

bool SchemaPlacementPuppetImpl::resolve() {
  if (m_resolved) return true;
  // Stops at the first failure, so an unresolved model leaves the animation and the machine
  // untried in that call. The flag is set when all three succeed together.
  m_resolved = m_model.resolve() && m_animation.resolve() && m_machine.resolve();
  return m_resolved;
}

Animation SchemaPlacementPuppetImpl::animation() { return Animation::cast(m_animation.handle()); }
Clip SchemaPlacementPuppetImpl::machine() { return Clip::cast(m_machine.handle()); }

void SchemaPlacementPuppetImpl::setModel(const Object& model) {
  // The three references share one flag: an unresolved machine also blocks a new model or
  // animation.
  if (m_resolved) m_model.setObject(model);
}

void SchemaPlacementPuppetImpl::setAnimation(const Object& animation) {
  if (m_resolved) m_animation.setObject(animation);
}

void SchemaPlacementPuppetImpl::setMachine(const Object& machine) {
  if (m_resolved) m_machine.setObject(machine);
}

void SchemaPlacementPuppetImpl::setModelRef(const ObjRef<Object>& reference) {
  m_model.copyFrom(reference);
  noteReference(reference);
}

void SchemaPlacementPuppetImpl::setAnimationRef(const ObjRef<Animation>& reference) {
  m_animation.copyFrom(reference);
  noteReference(reference);
}

void SchemaPlacementPuppetImpl::setMachineRef(const ObjRef<Clip>& reference) {
  m_machine.copyFrom(reference);
  noteReference(reference);
}

// ------------------------------------------------------- instance definitions

SchemaInstanceImpl* SchemaInstanceImpl::from(Com::Unknown* instance) {
  return instance ? dynamic_cast<SchemaInstanceImpl*>(instance) : nullptr;
}

bool SchemaInstanceImpl::resolve() {
  if (m_resolved) return true;
  m_resolved = m_template.resolve();
  return m_resolved;
}

Geom SchemaInstanceImpl::templateGeom() { return Geom::cast(m_template.handle()); }

void SchemaInstanceImpl::setTemplateGeom(const Object& geom) {
  if (m_resolved) m_template.setObject(geom);
}

void SchemaInstanceImpl::setTemplateRef(const ObjRef<Geom>& reference) {
  m_template.copyFrom(reference);
  // Does by hand what noteReference does for placements, as this class does not derive from their
  // base.
  if (!reference.isValid()) m_resolved = false;
}

}  // namespace Zy
