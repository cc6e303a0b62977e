// Databases: one volume file of the object store opened for the game. The
// implementation is a transient object owning the opened volume for as long
// as a handle to it lives; the last handle closes it.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"
#include "kernel/store/storable.h"

class VolumeHeader;

namespace Zy {

class ObjectIterator;

class ZytDatabase : public ZytStorable<ZytDatabase> {
public:
  ZytDatabase();
  // Closes the volume: flushed, every handle of its objects detached, its
  // clump trees and knowledge scope withdrawn, taken out of the store.
  ~ZytDatabase() override;

  ::String className() override;
  u32 typeId() override { return TYPE_DATABASE; }

  // Flags 1 read, 2 read and write, 3 read, write and receive new objects;
  // 0 is refused; any other value opens for reading.
  ZyResult open(const char* name, int flags);
  // Writes the object index and the volume back (nothing for a read-only
  // volume).
  ZyResult flush();
  VolumeHeader* volume() const { return m_volume; }
  int flags() const { return m_flags; }

  // The database that opened the volume; null for a volume opened without
  // the API.
  static ZytDatabase* ofVolume(const VolumeHeader* volume);

private:
  ZytDatabase(const ZytDatabase&) = delete;
  ZytDatabase& operator=(const ZytDatabase&) = delete;

  VolumeHeader* m_volume;
  int m_flags;
};

// The codes the calls answer (raised unless marked "not raised"):
// | call                   | codes                                                       |
// | Database(name, flags)  | as connect (a null handle)                                  |
// | connect                | ZY_E_DB_CONNECTED the handle holds a database;              |
// |                        | ZY_E_INVALIDARG flags 0; ZY_E_OUTOFMEMORY no memory; the    |
// |                        | store's code when the file cannot be opened or read         |
// |                        | (ZY_E_CORRUPT a damaged file; ZY_E_DB_CONNECTED, not        |
// |                        | raised, the path is open already); ZY_S_READ_ONLY opened    |
// |                        | read-only for want of write access (a success)              |
// | flush                  | ZY_E_NULL_HANDLE the handle names nothing loadable;         |
// |                        | ZY_E_WRONG_TYPE no database; the volume's write code        |
// | flags, name,           | none (0, "", false, true)                                   |
// | hasClumpTree,          |                                                             |
// | isSaveStrict, ofObject,|                                                             |
// | allZones, purgeAll,    |                                                             |
// | cast                   |                                                             |
// | setFlags               | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (false)                   |
// | setSaveStrict          | ZY_E_INVALIDARG (not raised) no database, or not read-only  |
class Database : public Object {
public:
  Database() {}
  // Opens the database; a null handle when opening fails.
  Database(const char* name, int flags);

  // Opens a database into this null handle; ZY_E_DB_CONNECTED when it already
  // holds one.
  ZyResult connect(const char* name, int flags);
  ZyResult flush() const;
  // The open flags; 0 when the handle does not resolve.
  int flags() const;
  // True only when the flags are the database's own: they never change.
  bool setFlags(int flags) const;
  // The path the volume was opened with.
  String name() const;
  bool hasClumpTree() const;
  // Whether saving a changed object of a read-only volume fails and keeps
  // the change (else the change is dropped).
  bool isSaveStrict() const;
  // Only for a read-only volume.
  ZyResult setSaveStrict(bool strict) const;

  // The database of the first open volume that holds the object.
  static Database ofObject(const Object& object);
  // The objects that are zones, in all databases.
  static ObjectIterator allZones();
  // Unloads everything nothing holds.
  static ZyResult purgeAll();

  static u32 typeId() { return TYPE_DATABASE; }
  static Database cast(const Object& object);
};

}  // namespace Zy
