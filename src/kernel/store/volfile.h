// A volume file: a heap of checksummed elements, each behind a 16-byte head
// (tag and flags, allocated size, 0, CRC-32/XFER of the data), with a
// 1024-byte header element at position 0 holding the header values, a
// free-space set written as its own element, and the space handed out or
// given up since the header was last written. What the elements hold (the
// root table, the objects) is the stored volume header's (vol.h).
#pragma once

#include "kernel/store/intervalset.h"
#include "kernel/store/oid.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

class DStream;
class RAMedia;

class VolumeFile {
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

  VolumeFile(const String& path, u32 accessMode, u32 openFlags);
  ~VolumeFile();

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
  void close();

  u32 allocate(u32& size);
  u32 writeElement(DStream& stream, u32 elementPosition, u32 allocatedSize, u32 flags);
  u32 writeNewElement(DStream& stream, u32 flags);
  u32 rewriteElement(DStream& stream, u32 oldDataPosition, u32 flags);
  ZyResult readElement(DStream& stream, u32 dataPosition, u32 size);
  ZyResult readRaw(DStream& stream, u32 position, u32 n);

  ZyResult recover();
  u32 freeBytes() const { return m_freeSet.total(); }
  const IntervalSet& freeSet() const { return m_freeSet; }
  u32 endMark() const { return m_endMark; }
  // The file's length as last known.
  u64 fileSize() const { return m_fileSize; }

  u32 accessMode() const { return m_accessMode; }
  void setAccessMode(u32 mode) { m_accessMode = mode; }
  bool appendOnly() const { return m_appendOnly; }
  void setAppendOnly(bool flag) { m_appendOnly = flag; }
  bool isCurrentFormat() const { return m_currentFormat; }
  u32 minorVersion() const { return m_minor; }

protected:
  struct Extent {
    u32 position;
    u32 size;
    bool operator==(const Extent& o) const { return position == o.position && size == o.size; }
  };
  // The free-set element a flush writes: its space, and the header values
  // it replaces.
  struct FreeSetWrite {
    u32 position;
    u32 size;
    u32 savedPosition;
    u32 savedSize;
  };

  // The seven header values in the header element's form.
  void writeHeaderValues(DStream& stream) const;
  ZyResult readHeaderValues(DStream& stream);
  void resetValues();

  // Gives up an element; its tag is answered. A named root's entry is the
  // caller's to drop.
  ZyResult freeElementTagged(u32 dataPosition, u32& tag);
  // Memory for what a flush gives up, taken before anything changes.
  bool reserveFlush();
  // Writes the free set a new header lists; undoFreeSet takes it back when
  // the flush fails after it.
  ZyResult writeFreeSet(FreeSetWrite& written);
  void undoFreeSet(const FreeSetWrite& written);
  // Writes the header element; then settleFlush notes the file as written.
  ZyResult writeHeader(DStream& header);
  void settleFlush();
  // Checks the header values just read (answers the failure of the read
  // or of the values, logged); then what loading leaves to check.
  ZyResult checkHeaderValues(ZyResult readResult);
  void clearSpace();
  // Whether a writable open may go on: the header's checksum and the end
  // mark checked against the file.
  ZyResult checkWritable(const DStream& header, u32 freeSetEnd);
  void settleLoad(bool recovered);
  // Memory to give one element up, taken before anything changes.
  bool reserveRelease();
  // Space handed out and left unwritten goes back; needs no memory.
  void giveBack(u32 position, u32 size);
  ZyResult failOpen(ZyResult code);
  // Reads the free set the header names; a failure leaves it empty.
  ZyResult loadFreeSet(bool& recovered, u32& freeSetEnd);
  // Whether a read element is a live one of the type.
  static bool hasType(const DStream& element, u32 type);
  // Reads the head at an element position; false when it cannot be read
  // or fails the head test.
  bool readHead(u32 position, u32& tag, u32& allocated);

  RAMedia* m_media;
  IntervalSet m_freeSet;
  u32 m_endMark;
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
  IntervalSet m_fresh;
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
  // Whether anything was written or given up since the file's header was
  // last written.
  bool m_unflushed;

  // Notes and raises why an element could not be written; answers 0.
  u32 refuseWrite(ZyResult code);

private:
  VolumeFile(const VolumeFile&) = delete;
  VolumeFile& operator=(const VolumeFile&) = delete;

  // Logs that an allocation would pass the last 32-bit position; answers 0.
  u32 refuseFull(u32 size);
  // Notes space just handed out as fresh.
  void noteFresh(u32 position, u32 size);
  // The free set as the next header lists it: the free ranges and the
  // pending ones. False without memory.
  bool listPending(IntervalSet& listed) const;
  // n bytes of the file into out. The file layer may need memory for the
  // read: a read it refuses for want of it answers false like any other.
  bool readBytes(u32 position, void* out, u32 n);
  bool versionKnown();
  // ZY_OK when the header's head checksums the values parsed from it;
  // ZY_E_OUTOFMEMORY when the head could not be read for want of memory.
  ZyResult checkHeaderChecksum(const DStream& header);
  // Gives up the space of an element that the file's last header still
  // reaches only once a newer header has been written.
  ZyResult releaseElement(u32 position, u32* tagOut);
  // Whether the element at a position may be given up: its head read and
  // sound, its span free of other live elements. ZY_E_CORRUPT (logged) when
  // not; ZY_E_OUTOFMEMORY when the file could not be read for memory.
  ZyResult checkRelease(u32 position, u32& tag, u32& allocated);
  // Gives up an element checkRelease passed; reads nothing, and needs no
  // memory beyond reserveRelease's.
  ZyResult commitRelease(u32 position, u32 tag, u32 allocated);
  // Whether [position, position + allocated) holds the head of a live
  // element other than its own (a damaged size word would free it).
  bool coversLiveHead(u32 position, u32 allocated);
  // Whether a head at a position is a live element whose data matches
  // the head's checksum at some length within its allocated size.
  bool isLiveElement(u32 position, u32 allocated, u32 checksum);
  void markFreed(u32 position, u32 tag);
  void settlePending();
  void noteWritten(u32 position, u32 n);
};
