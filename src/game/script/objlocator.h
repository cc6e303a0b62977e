// The object locator: the three names of each persistent engine class (its
// internal class name, its API type name and its API type id), and engine
// objects found by type and name through the knowledge base.
#pragma once

#include "api/handle.h"
#include "game/entity/comref.h"
#include "game/entity/treemap.h"
#include "utils/object.h"
#include "utils/zstring.h"

namespace ZyServerHelpers {

struct TypeRecord : public Utils::Object {
  u32 typeId;
  Utils::String className;
  Utils::String typeName;  // as the table writes it
};

class ObjectLocator {
public:
  // The locator of the process, made on the first call.
  static ObjectLocator& instance();

  virtual ~ObjectLocator() {}
  // Type names match in any case, class names exactly.
  virtual Zy::Object findByTypeName(const char* typeName, const char* objectName) const = 0;
  virtual Zy::Object findByTypeId(u32 typeId, const char* objectName) const = 0;
  // The concept className + "$" + objectName and the object it stands for;
  // a null object when either name is null or empty or nothing is found.
  virtual Zy::Object findByClassName(const char* className, const char* objectName) const = 0;
  // "" or 0 when no row has the key.
  virtual Utils::String typeNameOfTypeId(u32 typeId) const = 0;
  virtual Utils::String classNameOfTypeId(u32 typeId) const = 0;
  virtual u32 typeIdOfClassName(const char* className) const = 0;
  virtual Utils::String typeNameOfClassName(const char* className) const = 0;
  virtual Utils::String classNameOfTypeName(const char* typeName) const = 0;
  virtual u32 typeIdOfTypeName(const char* typeName) const = 0;
};

class ObjectLocatorImpl : public ObjectLocator {
public:
  ObjectLocatorImpl();
  ~ObjectLocatorImpl() override;

  Zy::Object findByTypeName(const char* typeName, const char* objectName) const override;
  Zy::Object findByTypeId(u32 typeId, const char* objectName) const override;
  Zy::Object findByClassName(const char* className, const char* objectName) const override;
  Utils::String typeNameOfTypeId(u32 typeId) const override;
  Utils::String classNameOfTypeId(u32 typeId) const override;
  u32 typeIdOfClassName(const char* className) const override;
  Utils::String typeNameOfClassName(const char* className) const override;
  Utils::String classNameOfTypeName(const char* typeName) const override;
  u32 typeIdOfTypeName(const char* typeName) const override;

  // The rows in the order they were entered.
  static const u32 kRowCount = 36;

  // Enters the rows not entered yet (those that found no memory before).
  void fill();

private:
  typedef Zy::ObjectRef<TypeRecord> RecordRef;

  const TypeRecord* byTypeName(const char* typeName) const;
  const TypeRecord* byClassName(const char* className) const;
  const TypeRecord* byTypeId(u32 typeId) const;

  Zy::TreeMap<u32, RecordRef> m_byTypeId;
  Zy::TreeMap<Utils::String, RecordRef, Zy::StringOrder> m_byClassName;
  Zy::TreeMap<Utils::String, RecordRef, Zy::StringOrder> m_byTypeName;
  bool m_filled = false;
};

}  // namespace ZyServerHelpers
