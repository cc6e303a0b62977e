// References to engine objects by API type name and object name: they bind
// to the object when it can be found, and keep the names when it cannot, so
// that a later resolve may still find it.
#pragma once

#include "api/apianim.h"
#include "api/apigeom.h"
#include "api/clip.h"
#include "api/handle.h"
#include "utils/zstring.h"

namespace Zy {

class ObjRefBase {
public:
  ObjRefBase() {}
  virtual ~ObjRefBase() {}
  ObjRefBase(const ObjRefBase&) = default;
  ObjRefBase& operator=(const ObjRefBase&) = default;

  // Valid when nothing is referenced (no type name) or the object is bound.
  virtual bool isValid() const;

  // Stores the names and looks the object up through the object locator
  // (the type name in any letter case).
  void set(const char* typeName, const char* objectName);
  // Looks the object up again when it is not bound; isValid().
  bool resolve();
  // Binds the object and takes its names from it (none for an invalid one).
  void setObject(const Object& object);
  // The knowledge-base label of the named object ("ZytMesh$rock"); empty
  // unless both names are set.
  Utils::String conceptLabel() const;
  // The three fields of another reference.
  void copyFrom(const ObjRefBase& other);
  // Either a bound handle or a type name: something is referenced.
  bool isSet() const;

  const Object& handle() const { return m_handle; }
  const Utils::String& typeName() const { return m_typeName; }
  const Utils::String& objectName() const { return m_objectName; }

  // Handle, type name and object name all equal.
  bool operator==(const ObjRefBase& other) const;
  bool operator!=(const ObjRefBase& other) const { return !(*this == other); }

protected:
  Object m_handle;
  Utils::String m_typeName;
  Utils::String m_objectName;
};

// Whether a bound handle is a T.
bool objectFits(const Object& handle, const Object*);
bool objectFits(const Object& handle, const Geom*);
bool objectFits(const Object& handle, const Animation*);
bool objectFits(const Object& handle, const Clip*);

template <class T>
class ObjRef : public ObjRefBase {
public:
  // A bound handle must be a T; an unbound reference must name nothing.
  bool isValid() const override {
    if (m_handle.isValid()) return objectFits(m_handle, static_cast<const T*>(nullptr));
    return m_typeName.isEmpty();
  }
};

}  // namespace Zy
