// The driver registry: platform services (display, input, sound) are driver
// objects that register themselves by driver type and name when they are
// constructed, and are found by the same two names.
#pragma once

#include "utils/types.h"

namespace Zy {

class DriverType;

// Base of every driver. Drivers are static objects, registered either by
// the constructor that takes their type name or by an explicit
// registerDriver call. A driver's destructor does not unlink it.
class Driver {
public:
  explicit Driver(const char* name);
  Driver(const char* typeName, const char* name);
  virtual ~Driver() {}

  const char* name() const { return m_name; }
  Driver* next() const { return m_next; }
  // The library the driver came from; 0 for one built into the program.
  int libraryHandle() const { return m_libraryHandle; }

private:
  friend int registerDriver(const char* typeName, Driver* driver);

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  Driver* m_next;
  const char* m_name;
  int m_libraryHandle;
};

// One record per driver type; the set of types is fixed.
class DriverType {
public:
  const char* typeName() const { return m_typeName; }
  Driver* firstDriver() const { return m_firstDriver; }
  DriverType* next() const { return m_next; }

private:
  friend class DriverRegistry;
  friend int registerDriver(const char* typeName, Driver* driver);

  DriverType* m_next;
  const char* m_typeName;
  DriverType** m_registry;  // the list head that holds this record
  Driver* m_firstDriver;
};

// The list of the eight driver types, built on first use.
class DriverRegistry {
public:
  // The head of the type list ("ClientData" first, "IO" last).
  static DriverType* types();
  // The record of typeName (exact, case-sensitive), or null.
  static DriverType* findType(const char* typeName);
};

// 1 when the driver was added at the head of its type's list (or is already
// in it); 0 (and nothing changes) for an unknown type, a null driver or one
// already registered under another type.
int registerDriver(const char* typeName, Driver* driver);

// The most recently registered driver of that type and name, or null with
// the reason in lastDriverError.
Driver* findDriver(const char* typeName, const char* driverName);

// The text of the last lookup failure (null at start).
extern const char* lastDriverError;

}  // namespace Zy
