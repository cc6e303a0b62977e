// Index entries: the counted record pointers an OID index keeps as values.
// Releasing one has the effects of releasing a persistent reference.
#pragma once

#include "kernel/store/oidinfo.h"
#include "kernel/store/svector.h"

class ZytOIDiRef : public POS<OIDInfo> {
public:
  ZytOIDiRef() {}
  explicit ZytOIDiRef(OIDInfo* record) : POS<OIDInfo>(record) {}
  ZytOIDiRef(const ZytOIDiRef& other) : POS<OIDInfo>(other) {}
  ZytOIDiRef& operator=(const ZytOIDiRef& other);
  ~ZytOIDiRef() override { releaseRecord(); }

  // Reads a polymorphic object and keeps it only when it is a record.
  ZyResult read(DStream& stream) override;
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<ZytOIDiRef>(); }
  String className() override { return storedClassName<ZytOIDiRef>(); }
  void release() override { releaseRecord(); }

  void releaseRecord();
  void buildMeta();
};
