// A database volume as the object store sees it: the volume file
// (volfile.h: elements, checksums, free set, header bytes) with its header
// values stored as an object and its table of named roots.
#pragma once

#include "kernel/store/dstream.h"
#include "kernel/store/intervalset.h"
#include "kernel/store/volfile.h"
#include "kernel/store/storable.h"
#include "kernel/store/svector.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"


// The interval set as a stored class.
class SIntervalSet : public ZytStreamable, public IntervalSet {
public:
  ZyResult write(DStream& stream) override { return IntervalSet::write(stream); }
  ZyResult read(DStream& stream) override { return IntervalSet::read(stream); }
  const ZytOIDRefBase& nativeClass() override;
  String className() override { return "SIntervalSet<unsigned int>"; }
};

class VolumeRootEntry : public ZytStreamable {
public:
  VolumeRootEntry() : m_position(0), m_size(0) {}
  VolumeRootEntry(const String& name, u32 position, u32 size)
      : m_name(name), m_position(position), m_size(size) {}

  ZyResult write(DStream& stream) override;
  ZyResult read(DStream& stream) override;
  const ZytOIDRefBase& nativeClass() override;
  String className() override { return "VolumeRootEntry"; }

  bool operator==(const VolumeRootEntry& o) const { return m_name == o.m_name; }
  bool operator<(const VolumeRootEntry& o) const { return m_name < o.m_name; }

  String m_name;
  u32 m_position;
  u32 m_size;
};

inline ZyResult writeStreamElement(DStream& s, const VolumeRootEntry& v) {
  return s.writeObject(const_cast<VolumeRootEntry&>(v));
}
inline ZyResult readStreamElement(DStream& s, VolumeRootEntry& v) { return s.readObject(v); }

typedef StreamableOrderedVector<VolumeRootEntry> VolumeRootTable;

class OIDIndex;

// The stored volume header: the volume file's header values as a stored
// object, the table of named roots, and what the object store keeps with a
// volume.
class VolumeHeader : public ZytStreamable, public VolumeFile {
public:
  VolumeHeader();
  explicit VolumeHeader(u32 accessMode);
  VolumeHeader(const String& path, u32 accessMode, u32 openFlags);
  ~VolumeHeader() override;

  // The streamable part: the seven header values.
  ZyResult write(DStream& stream) override;
  ZyResult read(DStream& stream) override;
  const ZytOIDRefBase& nativeClass() override;
  String className() override { return "VolumeHeader"; }

  ZyResult open();
  ZyResult load();
  ZyResult flush();
  ZyResult flushIfWritable();

  // Gives an element up; a named root's entry goes with it.
  ZyResult freeElement(u32 dataPosition);

  u32 writeRoot(DStream& stream, const String& name, u32 flags);
  u32 rewriteRoot(DStream& stream, const String& name, u32 flags);
  ZyResult readRoot(DStream& stream, const String& name);
  u32 findRoot(const String& name, u32* size) const;
  u32 rootCount() const { return m_rootTable.vector().count(); }

  // Kept for the store.
  OIDIndex* index() const { return m_index; }
  void setIndex(OIDIndex* index) { m_index = index; }
  u32 storeMode() const { return m_storeMode; }
  void setStoreMode(u32 mode) { m_storeMode = mode; }

  // While set (as built), saving a changed object of a read-only volume
  // fails and keeps the change; while clear the change is dropped.
  bool saveStrict() const { return m_saveStrict; }
  void setSaveStrict(bool strict) { m_saveStrict = strict; }
  // The object that opened the volume for the game (not stored), or null.
  ZytStorableBase* opener() const { return m_opener; }
  void setOpener(ZytStorableBase* opener) { m_opener = opener; }

private:
  // Reads the root table the header names; a failure leaves it empty.
  ZyResult loadRootTable(u32 dataPosition, u32 size);
  // Opens a file for reading whose header names no valid free set or root
  // table: the free set comes from the freed marks, the root table from the
  // newest one the element heads show.
  ZyResult readThroughHeads(bool freeSetRead, bool rootTableRead);
  // The data position of the newest live root table, or 0.
  u32 newestRootTable();
  // Whether an element holds a root table that checks, and its length.
  bool rootTableLength(u32 position, u32& length);

  VolumeRootTable m_rootTable;
  bool m_rootTableModified;
  OIDIndex* m_index;
  u32 m_storeMode;
  bool m_saveStrict;
  ZytStorableBase* m_opener;
};
