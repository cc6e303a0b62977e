#include "com/driver.h"

#include <cstring>

#include "sys/ps2/sysplatform.h"

namespace Zy {

const char* lastDriverError = nullptr;

namespace {

const char* const kTypeNames[] = {"IO", "Display", "TandL", "OS", "Input", "Clock", "Sound",
                                  "ClientData"};
const int kTypeCount = sizeof(kTypeNames) / sizeof(kTypeNames[0]);
const size_t kLibraryNameSize = 1024;

Driver* findRegistered(const DriverType* type, const char* driverName) {
  for (Driver* d = type->firstDriver(); d; d = d->next())
    if (std::strcmp(d->name(), driverName) == 0) return d;
  return nullptr;
}

// The fallback for a driver nobody registered: its library would be named
// "Zy" + type + name (cut at the first blank) in a 1024-byte buffer. That
// name is made from the caller's input, so it is never handed to a loader;
// this platform has no driver libraries and the step always fails.
Driver* loadDriverLibrary(const DriverType* type, const char* driverName) {
  const size_t length = 2 + std::strlen(type->typeName()) + std::strlen(driverName);
  if (length + 1 > kLibraryNameSize) {
    lastDriverError = "Load of library failed; pathname too long";
    return nullptr;
  }
  lastDriverError = sysLibraryError();
  return nullptr;
}

}  // namespace

DriverType* DriverRegistry::types() {
  static bool s_built = false;
  static DriverType s_records[kTypeCount];
  static DriverType* s_head = nullptr;
  if (!s_built) {
    for (int i = 0; i < kTypeCount; ++i) {
      DriverType& t = s_records[i];
      t.m_typeName = kTypeNames[i];
      t.m_registry = &s_head;
      t.m_firstDriver = nullptr;
      t.m_next = s_head;
      s_head = &t;
    }
    s_built = true;
  }
  return s_head;
}

DriverType* DriverRegistry::findType(const char* typeName) {
  if (!typeName) return nullptr;
  for (DriverType* t = types(); t; t = t->next())
    if (std::strcmp(t->typeName(), typeName) == 0) return t;
  return nullptr;
}

Driver::Driver(const char* name) : m_next(nullptr), m_name(name), m_libraryHandle(0) {}

Driver::Driver(const char* typeName, const char* name)
    : m_next(nullptr), m_name(name), m_libraryHandle(0) {
  registerDriver(typeName, this);
}

int registerDriver(const char* typeName, Driver* driver) {
  DriverType* type = DriverRegistry::findType(typeName);
  if (!type || !driver || !driver->m_name) return 0;
  // Pushing a driver that is already linked would cut its list or loop it.
  for (DriverType* t = DriverRegistry::types(); t; t = t->next()) {
    for (Driver* d = t->firstDriver(); d; d = d->next())
      if (d == driver) return t == type ? 1 : 0;
  }
  driver->m_next = type->m_firstDriver;
  type->m_firstDriver = driver;
  return 1;
}

Driver* findDriver(const char* typeName, const char* driverName) {
  DriverType* type = DriverRegistry::findType(typeName);
  if (!type) {
    lastDriverError = "Unknown driver type";
    return nullptr;
  }
  if (driverName) {
    if (Driver* d = findRegistered(type, driverName)) return d;
    loadDriverLibrary(type, driverName);
  }
  lastDriverError = "Could not find driver";
  return nullptr;
}

}  // namespace Zy
