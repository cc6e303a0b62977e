// The object store: the open volumes and the table of records that belong
// to no volume. Only what records and references call is declared here so
// far; the store installs itself as the instance.
#pragma once

#include "kernel/store/oid.h"
#include "kernel/store/oidref.h"
#include "utils/types.h"

class OIDInfo;
class VolumeHeader;

class ObjectStore {
public:
  virtual ~ObjectStore();

  // Null until a store is installed.
  static ObjectStore* instance();
  static void setInstance(ObjectStore* store);

  // With a volume: that volume's answer. Without one: every open volume in
  // order; the volume found is written back.
  virtual void find(const OID& oid, ZytOIDRefBase& referenceOut, VolumeHeader** volumeInOut) = 0;
  virtual void addInMemory(const OID& oid, OIDInfo* record) = 0;
  virtual bool removeInMemory(OIDInfo* record) = 0;
  virtual OIDInfo* findInMemory(const OID& oid) = 0;
};
