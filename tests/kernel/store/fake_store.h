// A fake volume, OID index and object store for the record layer's tests:
// elements are kept in memory, and failures can be switched on.
#pragma once

#include <map>
#include <string>

#include "kernel/store/budget.h"
#include "kernel/store/classreg.h"
#include "kernel/store/dstream.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storable.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "kernel/store/wnminfo.h"

// Keeps records and element bytes in maps, so that record code can run without a real volume. Each
// stored element gets a position from a rising counter, and reads look it up by that position.
// FakeStore answers lookups through the FakeIndex it is pointed at, and tracks in-memory records
// separately. The maps hold plain pointers and delete nothing, so records must outlive their
// entries.
class FakeIndex : public OIDIndex {
public:
  explicit FakeIndex(VolumeHeader* volume) : OIDIndex(volume) {}

  OIDInfo* find(const OID& oid) override {
    auto it = records.find(oid);
    return it == records.end() ? nullptr : it->second;
  }
  OIDInfo* findLoaded(const OID& oid) override { return find(oid); }
  int remove(const ZytOIDRefBase& reference) override {
    if (reference.isNull()) return 0;
    // Counted before the refusal check, so a refused removal still shows up; a null reference does
    // not.
    ++removals;
    return refuseRemove ? 0 : (int)records.erase(reference.oid());
  }
  ZytOIDRef<> findByName(const String&) override { return ZytOIDRef<>(); }
  OIDInfo* findNodeRecord(const OID& oid) override {
    auto it = nodeRecords.find(oid);
    return it == nodeRecords.end() ? nullptr : it->second;
  }

  ZyResult readObjectElement(DStream& stream, u32 position, u32) override {
    ++reads;
    auto it = elements.find(position);
    if (it == elements.end()) return ZY_E_DATA_NOT_READ;
    stream = DStream(0, String(it->second.data(), (u32)it->second.size()), this);
    return ZY_OK;
  }
  u32 writeObjectElement(DStream& stream, u32 oldPosition) override {
    ++writes;
    // Returns before the erase, so a failed write leaves the old element readable.
    if (failWrites) return 0;
    // A rewrite always moves the element: the first write lands at 0x400, and rewriting it returns
    // 0x500. The dropped position is not added to freed.
    elements.erase(oldPosition);
    const u32 position = nextPosition;
    nextPosition += 0x100;
    elements[position] = std::string((const char*)stream.data(), stream.length());
    return position;
  }
  ZyResult freeObjectElement(u32 position) override {
    // Recorded even when nothing lies there, so a double free appears twice.
    freed.push_back(position);
    elements.erase(position);
    return ZY_OK;
  }
  bool markEntryModified(const OID& oid) override {
    marked.push_back(oid);
    return true;
  }
  u32 measure(const ZytOIDRefBase&) override { return measuredSize; }

  // Stores an element and answers its position.
  u32 addElement(const DStream& stream) {
    // Bypasses writes and failWrites, so a test can set up elements without disturbing either.
    const u32 position = nextPosition;
    nextPosition += 0x100;
    elements[position] = std::string((const char*)stream.data(), stream.length());
    return position;
  }

  std::map<OID, OIDInfo*> records;
  std::map<OID, OIDInfo*> nodeRecords;
  std::map<u32, std::string> elements;
  std::vector<u32> freed;
  std::vector<OID> marked;
  u32 nextPosition = 0x400;
  u32 measuredSize = 0;
  int reads = 0;
  int writes = 0;
  int removals = 0;
  bool failWrites = false;
  bool refuseRemove = false;
};

class FakeStore : public ObjectStore {
public:
  void find(const OID& oid, ZytOIDRefBase& out, VolumeHeader**) override {
    // Released first, so a miss does not leave the caller's former reference in place.
    out.release();
    if (index) {
      OIDInfo* record = index->find(oid);
      if (record) out.assign(ZytOIDRef<>(record));
    }
  }
  bool addInMemory(const OID& oid, OIDInfo* record) override {
    inMemory.insert({oid, record});
    return true;
  }
  bool removeInMemory(OIDInfo* record) override {
    // Searched by pointer because several records may share an OID; one call drops one entry.
    for (auto it = inMemory.begin(); it != inMemory.end(); ++it) {
      if (it->second == record) {
        inMemory.erase(it);
        return true;
      }
    }
    return false;
  }
  OIDInfo* findInMemory(const OID& oid) override {
    // With several records under one OID, which one is found is unspecified.
    auto it = inMemory.find(oid);
    return it == inMemory.end() ? nullptr : it->second;
  }

  FakeIndex* index = nullptr;
  std::multimap<OID, OIDInfo*> inMemory;
};

#include "support/logcapture.h"

using CaptureLogger = TestLogger;

