// A database volume: one volume file, a heap of checksummed elements with
// a 1024-byte header element at position 0, a free-space set and a table
// of named roots.
#pragma once

#include "kernel/store/dstream.h"
#include "kernel/store/intervalset.h"
#include "kernel/store/storable.h"
#include "kernel/store/svector.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

class RAMedia;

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

class VolumeHeader : public ZytStreamable {
public:
  // Access mode 0 means read-only; a writable open asks for 4.
  enum : u32 { ACCESS_READ_ONLY = 0, ACCESS_WRITE = 4 };
  enum : u32 {
    ELEMENT_TAG = 0xB10B0000,
    FLAG_ENCRYPTED = 0x2000,
    FLAG_NAMED_ROOT = 0x4000,
    FLAG_FREED = 0x8000,
    TYPE_MASK = 0x1FFF,
    TYPE_HEADER = 1,
    TYPE_FREE_SET = 2,
    TYPE_ROOT_TABLE = 3,
    TYPE_OBJECT = 15,
    HEAD_SIZE = 16,
    HEADER_SIZE = 1024,
    MAGIC = 0x4F584556,  // "VEXO" in file order
    VERSION_MAJOR = 0,
    VERSION_MINOR = 906,
    VERSION_MINOR_OLD = 904,
  };

  VolumeHeader();
  explicit VolumeHeader(u32 accessMode);
  VolumeHeader(const String& path, u32 accessMode, u32 openFlags);
  ~VolumeHeader() override;

  // The streamable part: the seven header values.
  ZyResult write(DStream& stream) override;
  ZyResult read(DStream& stream) override;
  const ZytOIDRefBase& nativeClass() override;
  String className() override { return "VolumeHeader"; }

  // Makes the media of volumes built from a path (tests put in-memory
  // files behind the store); null restores the file layer's.
  typedef RAMedia* (*MediaFactory)(const String& path);
  static void setMediaFactory(MediaFactory factory);

  // Finds the key an encrypted element names and opens the stream with
  // it, leaving the answer in result; false when no key of that id is
  // found. The object store sets it; without one no key is found.
  typedef bool (*KeyLookup)(const OID& key, DStream& stream, ZyResult& result);
  static void setKeyLookup(KeyLookup lookup);

  // Replaces the media (before open); the volume owns it.
  void setMedia(RAMedia* media);
  RAMedia* media() const { return m_media; }
  const String& path() const;

  ZyResult open();
  ZyResult load();
  ZyResult flush();
  ZyResult flushIfWritable();
  void close();

  u32 allocate(u32& size);
  u32 writeElement(DStream& stream, u32 elementPosition, u32 allocatedSize, u32 flags);
  u32 writeNewElement(DStream& stream, u32 flags);
  u32 rewriteElement(DStream& stream, u32 oldDataPosition, u32 flags);
  ZyResult readElement(DStream& stream, u32 dataPosition, u32 size);
  ZyResult readRaw(DStream& stream, u32 position, u32 n);
  ZyResult freeElement(u32 dataPosition);

  u32 writeRoot(DStream& stream, const String& name, u32 flags);
  u32 rewriteRoot(DStream& stream, const String& name, u32 flags);
  ZyResult readRoot(DStream& stream, const String& name);
  u32 findRoot(const String& name, u32* size) const;
  u32 rootCount() const { return m_rootTable.vector().count(); }

  ZyResult recover();
  u32 freeBytes() const { return m_freeSet.total(); }
  const SIntervalSet& freeSet() const { return m_freeSet; }
  u32 endMark() const { return m_endMark; }
  // The file's length as last known.
  u64 fileSize() const { return m_fileSize; }

  u32 accessMode() const { return m_accessMode; }
  void setAccessMode(u32 mode) { m_accessMode = mode; }
  bool appendOnly() const { return m_appendOnly; }
  void setAppendOnly(bool flag) { m_appendOnly = flag; }
  bool isCurrentFormat() const { return m_currentFormat; }
  u32 minorVersion() const { return m_minor; }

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
  struct Extent {
    u32 position;
    u32 size;
    bool operator==(const Extent& o) const { return position == o.position && size == o.size; }
  };

  void resetValues();
  // Logs that an allocation would pass the last 32-bit position; answers 0.
  u32 refuseFull(u32 size);
  // Notes and raises why an element could not be written; answers 0.
  u32 refuseWrite(ZyResult code);
  // Notes space just handed out as fresh.
  void noteFresh(u32 position, u32 size);
  // Space handed out and left unwritten goes back; needs no memory.
  void giveBack(u32 position, u32 size);
  // Memory to give one element up, taken before anything changes.
  bool reserveRelease();
  // The free set as the next header lists it: the free ranges and the
  // pending ones. False without memory.
  bool listPending(SIntervalSet& listed) const;
  // n bytes of the file, without memory of the heap.
  bool readBytes(u32 position, void* out, u32 n);
  bool versionKnown();
  ZyResult failOpen(ZyResult code);
  // Whether the header's head checksums the values parsed from it.
  bool headerChecksumOk(const DStream& header);
  // Reads the free set and the root table the header names; a failure
  // leaves them empty.
  ZyResult loadFreeSet(bool& recovered, u32& freeSetEnd);
  ZyResult loadRootTable(u32 dataPosition, u32 size);
  // Whether a read element is a live one of the type.
  static bool hasType(const DStream& element, u32 type);
  // Opens a file for reading whose header names no valid free set or root
  // table: the free set comes from the freed marks, the root table from the
  // newest one the element heads show.
  ZyResult readThroughHeads(bool freeSetRead, bool rootTableRead);
  // The data position of the newest live root table, or 0.
  u32 newestRootTable();
  // Whether an element holds a root table that checks, and its length.
  bool rootTableLength(u32 position, u32& length);
  // Reads the head at an element position; false when it cannot be read
  // or fails the head test.
  bool readHead(u32 position, u32& tag, u32& allocated);
  // Gives up the space of an element that the file's last header still
  // reaches only once a newer header has been written.
  ZyResult releaseElement(u32 position, u32* tagOut);
  // Whether [position, position + allocated) holds the head of a live
  // element other than its own (a damaged size word would free it).
  bool coversLiveHead(u32 position, u32 allocated);
  // Whether a head at a position is a live element whose data matches
  // the head's checksum at some length within its allocated size.
  bool isLiveElement(u32 position, u32 allocated, u32 checksum);
  void markFreed(u32 position, u32 tag);
  void settlePending();
  void noteWritten(u32 position, u32 n);

  RAMedia* m_media;
  SIntervalSet m_freeSet;
  u32 m_endMark;
  VolumeRootTable m_rootTable;
  bool m_rootTableModified;
  u32 m_accessMode;
  u32 m_openFlags;
  bool m_appendOnly;
  bool m_currentFormat;

  // The stored header values.
  u32 m_magic;
  u32 m_major;
  u32 m_minor;
  u32 m_freeSetPosition;
  u32 m_freeSetSize;
  u32 m_rootPosition;
  u32 m_rootSize;

  // Space handed out since the file's header was last written: no stored
  // state refers to it, so it may be reused at once.
  SIntervalSet m_fresh;
  // Elements given up that the file's header still reaches.
  Utils::Vector<Extent> m_pending;
  // Why the last element write answered 0.
  ZyResult m_writeFailure;
  // Free-set and root-table elements of the file's header.
  u32 m_diskFreeSetPosition;
  u32 m_diskRootPosition;
  // The file's length, kept so reads need no size query; it may pass 4 GiB
  // though no element does.
  u64 m_fileSize;

  OIDIndex* m_index;
  u32 m_storeMode;
  bool m_saveStrict;
  ZytStorableBase* m_opener;
  // Whether anything was written or given up since the file's header was
  // last written.
  bool m_unflushed;
};
