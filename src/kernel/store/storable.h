// The storable base classes: ZytStreamable (anything the store can write),
// ZytStorableBase (an object kept by the store and loaded on demand) and
// the per-class layers ZytStorable<T> and ZytKnowable<T>.
#pragma once

#include "kernel/store/classreg.h"
#include "kernel/store/oidref.h"
#include "utils/object.h"
#include "utils/types.h"
#include "utils/zstring.h"

class DStream;

class ZytStreamable {
public:
  virtual ~ZytStreamable();
  virtual ZyResult write(DStream& stream);
  virtual ZyResult read(DStream& stream);
  // The class's record in the native class registry; null by default.
  virtual const ZytOIDRefBase& nativeClass();
  // The record of the object's class description.
  virtual const ZytOIDRefBase& metaClass();
  virtual bool isModified();
  virtual void setModified(bool flag);
  // The stored class name; empty by default.
  virtual String className();
  virtual int onLoaded();
  virtual void prepareSave(int flag);
  // Whether prepareSave left the stored form whole; false (no memory for
  // it) refuses the save, the object staying modified.
  virtual bool preparedForSave();
  // Bytes charged to the memory budget.
  virtual u32 memorySize();
  virtual bool isPersistable();

  static const ZytOIDRefBase& defaultNativeClass();
};

class ZytStorableBase : public ZytStreamable, public Utils::Countable {
public:
  // A new object with a new record under a generated id, entered in the
  // store's in-memory table.
  ZytStorableBase();
  // Null: no record (factories and restores; the loading record adopts
  // the object). Otherwise a new record for the id, unless an open volume
  // already holds it, in which case a generated id is used.
  explicit ZytStorableBase(const OID* id);
  ~ZytStorableBase() override;

  const ZytOIDRefBase& metaClass() override;
  bool isModified() override;
  void setModified(bool flag) override;
  u32 memorySize() override;
  bool isPersistable() override;

  // Deletes the object from its volume.
  virtual ZyResult destroy();
  // Drops transient state when the object leaves residency.
  virtual void purge();
  // Whether the object may wait in the purge list without users.
  virtual bool canDisplace();
  // Product of primes; is-a tests use divisibility.
  virtual u32 typeId();

  const OID& oid() const { return m_record.oid(); }
  const ZytOIDRefBase& record() const { return m_record; }
  void setRecord(const ZytOIDRefBase& ref) { m_record.assign(ref); }
  void setMemorySize(u32 size) { m_memorySize = size; }
  // Zeroes count, record and size without releasing anything.
  void clearHeader();

protected:
  void registerNew();

private:
  void makeRecord(const OID* id);

  ZytOIDRef<> m_record;
  u32 m_memorySize;
};

// The object just made with a record of its own, or null: one made without
// its record (no memory for it) is deleted, as nothing else would free it.
template <typename T>
T* wholeOrNull(T* made) {
  if (made && made->record().isNull()) {
    delete made;
    return nullptr;
  }
  return made;
}

template <typename T>
class ZytStorable : public ZytStorableBase {
public:
  ZytStorable() {}
  explicit ZytStorable(const OID* id) : ZytStorableBase(id) {}
  ~ZytStorable() override {}
};

// What the knowledge base does for a knowable object that is destroyed:
// forget the object when a concept names it. Installed by the knowledge
// base; without it nothing is forgotten.
typedef void (*KnowableForgetHook)(const ZytOIDRefBase& record);
void setKnowableForgetHook(KnowableForgetHook hook);
KnowableForgetHook knowableForgetHook();

template <typename T>
class ZytKnowable : public ZytStorable<T> {
public:
  ZytKnowable() {}
  explicit ZytKnowable(const OID* id) : ZytStorable<T>(id) {}

  String className() override { return storedClassName<T>(); }

  ZyResult destroy() override {
    KnowableForgetHook hook = knowableForgetHook();
    if (hook && !this->record().isNull()) hook(this->record());
    return ZytStorableBase::destroy();
  }
};
