// The OID index of a volume: the table from object id to object record.
// Only what records, references and streams call is declared here so far.
#pragma once

#include "kernel/store/oid.h"
#include "kernel/store/oidref.h"
#include "utils/types.h"
#include "utils/zstring.h"

class DStream;
class OIDInfo;
class VolumeHeader;

// The interface of an index.
class OIDIndexable {
public:
  virtual ~OIDIndexable();
  // The record indexed under the id, loading index nodes as needed.
  virtual OIDInfo* find(const OID& oid) = 0;
  // The same, looking only in nodes already in memory.
  virtual OIDInfo* findLoaded(const OID& oid) = 0;
  virtual int internOne(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference);
  // 1 when removed, 0 for a null reference.
  virtual int remove(const ZytOIDRefBase& reference) = 0;
  virtual ZytOIDRef<> findByName(const String& name) = 0;
  virtual OIDInfo* findNodeRecord(const OID& oid);
};

class OIDIndex : public OIDIndexable {
public:
  explicit OIDIndex(VolumeHeader* volume) : m_volume(volume) {}

  VolumeHeader* volume() const { return m_volume; }

  // Element access for the records.
  virtual ZyResult readObjectElement(DStream& stream, u32 dataPosition, u32 size) = 0;
  // Writes the stream as the new version of an element; answers the new
  // data position, 0 when the write failed (position 0 is the volume's
  // header, never an object).
  virtual u32 writeObjectElement(DStream& stream, u32 oldDataPosition) = 0;
  virtual ZyResult freeObjectElement(u32 dataPosition) = 0;
  virtual bool markEntryModified(const OID& oid) = 0;
  // The memory size of an object.
  virtual u32 measure(const ZytOIDRefBase& reference) = 0;

  // The class id of "ZytMetaObject", looked up once in the native class
  // registry.
  static const OID& metaObjectClassOid();

private:
  VolumeHeader* m_volume;
};
