// The native class registry: the persistent classes this program can
// instantiate, by class id (the name-derived id of the stored class name).
#pragma once

#include "kernel/store/classreg.h"
#include "kernel/store/oid.h"
#include "kernel/store/oidref.h"
#include "kernel/store/storable.h"
#include "kernel/store/svector.h"
#include "utils/kept.h"
#include "utils/object.h"
#include "utils/zstring.h"

// One registered class.
class WNMInfo : public ZytStreamable, public Utils::Countable {
public:
  WNMInfo(const String& name, StorableFactory factory);
  ~WNMInfo() override;

  static OID oidOfName(const char* name);
  // Keeps a copy of the block when both are non-zero.
  void setData(const void* data, u32 length);
  void resetData();
  // Creates the class's object record and points the class reference at it.
  void makeClassRef();

  const OID& classId() const { return m_classId; }
  const ZytOIDRefBase& classRef() const { return m_classRef; }
  const String& name() const { return m_name; }
  StorableFactory factory() const { return m_factory; }
  const void* data() const { return m_data; }
  u32 length() const { return m_length; }

  bool operator==(const WNMInfo& o) const { return m_classId == o.m_classId; }
  bool operator<(const WNMInfo& o) const { return m_classId < o.m_classId; }

private:
  WNMInfo(const WNMInfo&) = delete;
  WNMInfo& operator=(const WNMInfo&) = delete;

  OID m_classId;
  ZytOIDRef<> m_classRef;
  String m_name;
  StorableFactory m_factory;
  u8* m_data;
  u32 m_length;
};

class NativeClassRegistry : public StreamableOrderedVector<POS<WNMInfo>> {
public:
  // Created on first use, never destroyed.
  static NativeClassRegistry& instance();

  // The first registration of a name stays in force; a repeat answers the
  // first record's class reference.
  const ZytOIDRefBase& registerClass(const String& name, StorableFactory factory,
                                     const void* data, u32 length);
  // The class reference, or the shared null reference; data and length
  // (when given) receive the prototype block (0 without one) only when
  // found.
  const ZytOIDRefBase& findByName(const char* name, const void** data, u32* length) const;
  // Null for an unknown id or a class registered without a factory.
  // Null for a class without a factory, or without memory for the object.
  ZytStreamable* createInstance(const OID& classId) const;
  // Whether the class has a factory.
  bool canCreate(const OID& classId) const;
  String nameOfId(const OID& classId) const;
  const ZytOIDRefBase& refOfId(const OID& classId) const;
  bool findDataById(const OID& classId, const void** data, u32* length) const;

private:
  template <class T, class... Args>
  friend T* Utils::keptObject(Args&&... args);
  NativeClassRegistry() {}
  WNMInfo* find(const OID& classId) const;
};
