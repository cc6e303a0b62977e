/*
 * Binds a reference to an engine object through the object locator and keeps type name and object
 * name beside the handle. set starts from names, setObject from an object, and resolve repeats the
 * lookup from the stored names while the handle is unbound. A failed lookup therefore loses
 * nothing but the binding.
 */
#include "game/schema/objref.h"

#include "api/typereg.h"
#include "game/script/objlocator.h"

namespace Zy {

namespace {

const ZyServerHelpers::ObjectLocator& locator() { return ZyServerHelpers::ObjectLocator::instance(); }

}  // namespace

bool ObjRefBase::isValid() const { return m_typeName.isEmpty() || m_handle.isValid(); }

void ObjRefBase::set(const char* typeName, const char* objectName) {
  m_typeName = typeName ? typeName : "";
  m_objectName = objectName ? objectName : "";
  m_handle = locator().findByTypeName(m_typeName.cStr(), m_objectName.cStr());
}

bool ObjRefBase::resolve() {
  // A bound handle is kept as it is. The verdict below comes from the virtual isValid, so an
  // ObjRef also checks the object's type.
  if (!m_handle.isValid()) m_handle = locator().findByTypeName(m_typeName.cStr(), m_objectName.cStr());
  return isValid();
}

void ObjRefBase::setObject(const Object& object) {
  m_handle = object;
  if (object.isValid()) {
    m_typeName = locator().typeNameOfTypeId(object.typeId());
    m_objectName = object.name().text() ? object.name().text() : "";
  } else {
    m_typeName = "";
    m_objectName = "";
  }
}

Utils::String ObjRefBase::conceptLabel() const {
  if (m_typeName.isEmpty() || m_objectName.isEmpty()) return Utils::String();
  Utils::String label = locator().classNameOfTypeName(m_typeName.cStr());
  label += "$";
  label += m_objectName;
  return label;
}

void ObjRefBase::copyFrom(const ObjRefBase& other) {
  m_handle = other.m_handle;
  m_typeName = other.m_typeName;
  m_objectName = other.m_objectName;
}

bool ObjRefBase::isSet() const { return m_handle.isValid() || !m_typeName.isEmpty(); }

bool ObjRefBase::operator==(const ObjRefBase& other) const {
  // A bound and an unbound reference with the same names are different.
  return m_handle == other.m_handle && m_typeName == other.m_typeName && m_objectName == other.m_objectName;
}

// The second parameter only picks the overload by its type; ObjRef passes null, so it must not be
// read.
bool objectFits(const Object&, const Object*) { return true; }
bool objectFits(const Object& handle, const Geom*) { return isACast(handle, TYPE_GEOM) != 0; }
bool objectFits(const Object& handle, const Animation*) { return exactCast(handle, TYPE_ANIMATION) != 0; }
bool objectFits(const Object& handle, const Clip*) { return exactCast(handle, TYPE_CLIP) != 0; }

}  // namespace Zy
