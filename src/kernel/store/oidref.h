// Counted handles to stored objects: persistent references (ZytOIDRef),
// which keep an object's record alive, and instance pointers (StorablePtr),
// which pin a live instance in memory.
#pragma once

#include "kernel/store/oid.h"
#include "utils/types.h"
#include "utils/zstring.h"

class OIDIndex;
class OIDInfo;
class StorablePtr;
class ZytStorableBase;

// The untyped representation of every ZytOIDRef<T>: one counted record
// pointer, or null.
class ZytOIDRefBase {
public:
  constexpr ZytOIDRefBase() : m_record(nullptr) {}
  // Counts the record.
  explicit ZytOIDRefBase(OIDInfo* record);
  ZytOIDRefBase(const ZytOIDRefBase& other);
  ZytOIDRefBase(ZytOIDRefBase&& other) noexcept : m_record(other.m_record) { other.m_record = nullptr; }
  ~ZytOIDRefBase() { release(); }

  ZytOIDRefBase& operator=(const ZytOIDRefBase& other) {
    assign(other);
    return *this;
  }
  ZytOIDRefBase& operator=(ZytOIDRefBase&& other) noexcept;

  // Counts the other's record first, so self-assignment is safe.
  void assign(const ZytOIDRefBase& other);
  // Drops this reference's count; may unload the instance or free the
  // record. The reference becomes null.
  void release();

  bool isNull() const { return m_record == nullptr; }
  OIDInfo* record() const { return m_record; }
  OIDInfo* operator->() const { return m_record; }
  bool operator==(const ZytOIDRefBase& o) const { return m_record == o.m_record; }
  bool operator!=(const ZytOIDRefBase& o) const { return m_record != o.m_record; }

  // The record's id; the shared null id for a null reference.
  const OID& oid() const;
  ZyResult deref(StorablePtr& out) const;
  bool isLoaded(bool load) const;
  bool save() const;
  ZyResult destroy() const;
  // Non-null references only.
  const ZytOIDRefBase& metaClass() const;
  const OID& classOid() const;
  void setClass(const ZytOIDRefBase& classReference) const;
  bool isMarked() const;
  void copyIdWithKind(OIDInfo* record, u32 kind) const;
  // "undefined" for a null reference.
  String name() const;

  // Takes over a record count the caller already holds.
  static ZytOIDRefBase adopt(OIDInfo* record);

protected:
  OIDInfo* m_record;
};

// A persistent reference typed by the class it refers to; the same
// representation as the untyped one.
template <typename T = ZytStorableBase>
class ZytOIDRef : public ZytOIDRefBase {
public:
  constexpr ZytOIDRef() {}
  explicit ZytOIDRef(OIDInfo* record) : ZytOIDRefBase(record) {}
  ZytOIDRef(const ZytOIDRefBase& other) : ZytOIDRefBase(other) {}
  ZytOIDRef(ZytOIDRefBase&& other) noexcept : ZytOIDRefBase(static_cast<ZytOIDRefBase&&>(other)) {}
  ZytOIDRef(const ZytOIDRef& other) : ZytOIDRefBase(other) {}
  ZytOIDRef(ZytOIDRef&& other) noexcept : ZytOIDRefBase(static_cast<ZytOIDRefBase&&>(other)) {}
  ZytOIDRef& operator=(const ZytOIDRefBase& other) {
    assign(other);
    return *this;
  }
  ZytOIDRef& operator=(const ZytOIDRef& other) {
    assign(other);
    return *this;
  }
  ZytOIDRef& operator=(ZytOIDRef&& other) noexcept {
    ZytOIDRefBase::operator=(static_cast<ZytOIDRefBase&&>(other));
    return *this;
  }

  // A reference for an id: kind 0 through the native class registry, any
  // other through the index (none without an index).
  static ZytOIDRef<> fromIndex(const OID& oid, OIDIndex* index);
  // The same, looking only in index nodes already in memory.
  static ZytOIDRef<> findLoadedInIndex(const OID& oid, OIDIndex* index);
  // The shared null reference.
  static const ZytOIDRef<>& nullRef();
};

// An instance pointer: counts and pins a live ZytStorableBase.
class StorablePtr {
public:
  StorablePtr() : m_instance(nullptr) {}
  // Counts the instance.
  explicit StorablePtr(ZytStorableBase* instance) { construct(instance); }
  StorablePtr(const StorablePtr& other) { construct(other.m_instance); }
  ~StorablePtr() { release(); }
  StorablePtr& operator=(const StorablePtr& other);

  static StorablePtr fromRef(const ZytOIDRefBase& ref);

  void construct(ZytStorableBase* instance);
  // Drops the count; the last one may park the instance in the purge list
  // or unload it.
  void release();

  ZytStorableBase* get() const { return m_instance; }
  ZytStorableBase* operator->() const { return m_instance; }
  bool isNull() const { return m_instance == nullptr; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(m_instance);
  }

private:
  ZytStorableBase* m_instance;
};

// Template members with one definition for every T.
ZytOIDRef<> oidRefFromIndex(const OID& oid, OIDIndex* index, bool loadedOnly);
const ZytOIDRef<>& oidNullRef();

template <typename T>
ZytOIDRef<> ZytOIDRef<T>::fromIndex(const OID& oid, OIDIndex* index) {
  return oidRefFromIndex(oid, index, false);
}

template <typename T>
ZytOIDRef<> ZytOIDRef<T>::findLoadedInIndex(const OID& oid, OIDIndex* index) {
  return oidRefFromIndex(oid, index, true);
}

template <typename T>
const ZytOIDRef<>& ZytOIDRef<T>::nullRef() {
  return oidNullRef();
}
