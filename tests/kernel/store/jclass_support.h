// Helpers of the class-description tests: a log capture, a class-name
// index and descriptions built in memory.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "hw/hostmem.h"
#include "kernel/store/jclass.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "utils/log.h"
#include "support/logcapture.h"

using JCCapture = TestLogger;

inline JCCapture* jcCapture(int channel) { return captureChannel(channel); }

// Lines seen so far holding any of the texts; the test's own strings come
// from host memory, so it counts while engine requests are refused.
inline size_t linesSeen(const JCCapture* capture, std::initializer_list<const char*> texts) {
  hostmem::Scope test;
  size_t n = 0;
  for (const char* text : texts) n += capture->countOf(text);
  return n;
}

// An index that knows class descriptions by name and records by id; it
// holds no volume. Its tables are the test's and take no engine memory.
class ClassIndex : public OIDIndex {
public:
  ClassIndex() : OIDIndex(nullptr) {}
  ~ClassIndex() override { clear(); }

  void clear() {
    for (auto& e : byName) {
      e.second->setOwner(nullptr);
      e.second.release();
    }
    byName.clear();
    byId.clear();
  }

  OIDInfo* find(const OID& oid) override {
    auto it = byId.find(oid);
    return it == byId.end() ? nullptr : it->second;
  }
  OIDInfo* findLoaded(const OID& oid) override { return find(oid); }
  ZytOIDRef<> findByName(const String& name) override {
    hostmem::Scope test;
    auto it = byName.find(name.cStr());
    return it == byName.end() ? ZytOIDRef<>() : it->second;
  }
  int internOne(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference) override {
    return insert(reference, classReference);
  }
  int insert(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference) override {
    if (reference.isNull()) return 0;
    StorablePtr p;
    reference.deref(p);
    JavaClass* cls = dynamic_cast<JavaClass*>(p.get());
    if (!cls) return 0;
    hostmem::Scope test;
    reference->setClassReference(classReference);
    reference->setOwner(this);
    byName[cls->className().cStr()] = reference;
    byId[reference.oid()] = reference.record();
    ++interned;
    return 1;
  }
  int remove(const ZytOIDRefBase&) override { return 0; }

  std::map<std::string, ZytOIDRef<>> byName;
  std::map<OID, OIDInfo*> byId;
  int interned = 0;
};

struct FieldDef {
  const char* descriptor;
  const char* name;
  u16 flags;
};

// A description built in memory and filed in the index under its name.
inline ZytOIDRef<> addClass(ClassIndex& index, const char* name, const char* super,
                            const std::vector<FieldDef>& fields,
                            const std::vector<FieldDef>& methods = {},
                            const char* signature = nullptr) {
  ZytMetaObject* meta = new ZytMetaObject();
  ZytOIDRef<> ref(meta->record());
  meta->makeEmpty();
  meta->setThisClass(name);
  if (super) meta->setSuperClass(super);
  for (const FieldDef& f : fields) {
    FieldInfo* info = new FieldInfo(meta);
    info->setFlags(f.flags ? f.flags : (u16)JCF_PUBLIC);
    info->setName(f.name);
    info->setDescriptor(f.descriptor);
    meta->addField(info);
  }
  for (const FieldDef& m : methods) {
    FieldInfo* info = new FieldInfo(meta);
    info->setFlags(m.flags ? m.flags : (u16)JCF_PUBLIC);
    info->setName(m.name);
    info->setDescriptor(m.descriptor);
    meta->addMethod(info);
  }
  if (signature) meta->setAttribute("signature", String(signature), meta);
  meta->toBytes();
  index.insert(ref, meta->nativeClass());
  // Nothing to save: the index has no volume.
  meta->setModified(false);
  return ref;
}

// A description made in memory and interned, to be written, in a volume
// of the store; null when the store refuses it.
inline ZytOIDRef<> storeClass(ObjectStore* store, VolumeHeader* volume, const char* name, const char* super,
                              const std::vector<FieldDef>& fields) {
  ClassIndex scratch;
  ZytOIDRef<> ref = addClass(scratch, name, super, fields);
  ref->setOwner(nullptr);
  scratch.byName.clear();
  StorablePtr meta;
  ref.deref(meta);
  meta->setModified(true);
  return store->intern(ref, volume) == 1 ? ref : ZytOIDRef<>();
}

template <typename T = ZytMetaObject>
T* instanceOf(const ZytOIDRefBase& ref) {
  StorablePtr p;
  ref.deref(p);
  return dynamic_cast<T*>(p.get());
}
