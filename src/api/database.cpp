/*
 * Opens volumes as database objects and answers questions about them through handles. openDatabase
 * makes the object, which opens its volume in the object store, registers the knowledge scope and
 * clump tree, and last sets itself as the volume's opener. That back pointer is how ofObject gets
 * from a stored object to its database. The destructor flushes and then undoes these steps,
 * closing the volume last.
 */
#include "api/database.h"

#include <cstring>
#include <new>

#include "api/apiconcept.h"
#include "api/clientlink.h"
#include "api/dbworld.h"
#include "api/objiter.h"
#include "api/storewalk.h"
#include "api/zyimp.h"
#include "kernel/kb/kb.h"
#include "kernel/store/classreg.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "utils/log.h"
#include "utils/result.h"

namespace Zy {

namespace {

// Store mode and file access of each open flag value.
struct OpenMode {
  u32 storeMode;
  u32 access;
};

// Each of the flags 1, 2 and 3 adds a right: read, then write, then target. ZytDatabase::open
// refuses 0 beforehand, so the default case serves values such as 4.
OpenMode openModeOf(int flags) {
  switch (flags) {
    case 1: return {ObjectStore::MODE_READ, VolumeHeader::ACCESS_READ_ONLY};
    case 2: return {ObjectStore::MODE_READ | ObjectStore::MODE_WRITE, VolumeHeader::ACCESS_WRITE};
    case 3:
      return {ObjectStore::MODE_READ | ObjectStore::MODE_WRITE | ObjectStore::MODE_TARGET, VolumeHeader::ACCESS_WRITE};
    // The store opens a volume without a mode for reading.
    default: return {0, VolumeHeader::ACCESS_READ_ONLY};
  }
}

// The way back from openModeOf: the literals have to equal its MODE_ combinations, 1 for read, 3
// with write, 7 with target too. Another mode gives 0.
int flagsOfMode(u32 storeMode) {
  switch (storeMode) {
    case 1: return 1;
    case 3: return 2;
    case 7: return 3;
    default: return 0;
  }
}

}  // namespace

// ------------------------------------------------------------ the object

ZytDatabase::ZytDatabase() : m_volume(nullptr), m_flags(0) {}

// Also cleans up after an open that failed halfway, as m_volume is set by then. Everything that
// refers to the volume has to let go before closeVolume.
ZytDatabase::~ZytDatabase() {
  VolumeHeader* volume = m_volume;
  if (!volume) return;
  flush();
  // Every handle of the database's objects stops resolving, and lets go of
  // its loaded object while the volume is still there.
  SidTable::instance().detachIndex(volume->index());
  // Watchers such as ZytConceptIterator drop their cursors here, before the knowledge scope those
  // cursors walk is closed below.
  VolumeWatcher::notifyClosing(volume);
  removeDatabaseClumps(volume);
  KnowledgeBase::instance()->closeVolumeScope(volume);
  volume->setOpener(nullptr);
  m_volume = nullptr;
  ObjectStore::instance()->closeVolume(volume);
}

::String ZytDatabase::className() { return storedClassName<ZytDatabase>(); }

ZyResult ZytDatabase::open(const char* name, int flags) {
  if (m_volume) return Utils::raiseError(ZY_E_DB_CONNECTED);
  if (flags == 0) return argumentError("Invalid database open flags");
  const OpenMode mode = openModeOf(flags);
  VolumeHeader* volume = nullptr;
  // A path that could not be copied would name another file.
  const ::String path(name ? name : "");
  if (name && path.length() != std::strlen(name)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  const ZyResult r =
      ObjectStore::instance()->openVolume(path, mode.access, mode.storeMode > 0 ? 1 : 0, mode.storeMode, &volume);
  if (ZY_FAILED(r) || !volume) return ZY_FAILED(r) ? r : Utils::raiseError(ZY_E_FAIL);
  // Set before the steps that can still fail, so that the destructor closes the volume when the
  // caller lets go of this object.
  m_volume = volume;
  // The flags come from the mode the volume reports, not from the argument. A volume without a
  // mode keeps flags 0 and gets neither knowledge scope nor clump tree.
  if (volume->storeMode() != 0) {
    m_flags = flagsOfMode(volume->storeMode());
    // A database whose knowledge could not be read is not connected: the
    // database closes with its reference.
    const ZyResult known = KnowledgeBase::instance()->openVolumeScope(volume);
    if (ZY_FAILED(known)) return known;
    // Nor is one whose clump tree could not be registered.
    const ZyResult clumps = addDatabaseClumps(volume);
    if (ZY_FAILED(clumps)) return clumps;
  }
  // Comes last, so ofVolume does not find a database that is only partly registered.
  volume->setOpener(this);
  return r;
}

ZyResult ZytDatabase::flush() {
  if (!m_volume) return ZY_OK;
  // A read-only volume writes nothing.
  if (m_volume->storeMode() == ObjectStore::MODE_READ) return ZY_OK;
  // The volume is flushed even when the index fails; the index's code then wins.
  ZyResult r = m_volume->index() ? m_volume->index()->flush() : ZY_OK;
  const ZyResult w = m_volume->flushIfWritable();
  return ZY_FAILED(r) ? r : w;
}

// Null also when the volume's opener is something other than a ZytDatabase.
ZytDatabase* ZytDatabase::ofVolume(const VolumeHeader* volume) {
  return volume ? dynamic_cast<ZytDatabase*>(volume->opener()) : nullptr;
}

// ------------------------------------------------------------ the handle

namespace {

// A new database object opened on the path; null when opening fails.
Sid openDatabase(const char* name, int flags, ZyResult* code) {
  ZytClientLink* app = ZytClientLink::installed();
  // This only logs; opening goes on whether or not the application was initialised.
  if (app) app->checkInit();
  ZytDatabase* database = new (std::nothrow) ZytDatabase();
  if (!database || database->record().isNull()) {
    delete database;
    *code = Utils::raiseError(ZY_E_OUTOFMEMORY);
    return 0;
  }
  // Held here: letting go of this reference alone deletes a database that
  // failed to open.
  const ZytOIDRef<> reference(database->record());
  *code = database->open(name, flags);
  if (ZY_FAILED(*code)) return 0;
  // Without memory for its handle the database closes with the reference.
  const Sid sid = SidTable::instance().countedSid(reference);
  if (!sid) *code = Utils::raiseError(ZY_E_OUTOFMEMORY);
  return sid;
}

ZytDatabase* databaseOf(const SidHandle& handle) { return peekImpl<ZytDatabase>(handle); }

}  // namespace

VolumeHeader* databaseVolume(const SidHandle& database) {
  if (recordOf(database).isNull()) return nullptr;
  ZytDatabase* d = databaseOf(database);
  return d ? d->volume() : nullptr;
}

// Gives the volume only for flags 3, the mode with MODE_TARGET; a database with flags 2 can be
// written and still answers null.
VolumeHeader* createTarget(const SidHandle& database) {
  if (recordOf(database).isNull()) return nullptr;
  ZytDatabase* d = databaseOf(database);
  return d && d->flags() == 3 ? d->volume() : nullptr;
}

Database::Database(const char* name, int flags) {
  ZyResult code = ZY_OK;
  // The code is dropped here; a caller who needs the reason for a failure uses connect().
  adoptSid(openDatabase(name, flags, &code));
}

ZyResult Database::connect(const char* name, int flags) {
  // A nonzero sid is enough to refuse, whether or not it still resolves.
  if (m_sid) {
    const Utils::LogSite site = {nullptr, 92, "database", Utils::LOG_ERROR, -3};
    Utils::Log::writeNamedAt(site, "database", "%s", "The database is already connected");
    return Utils::raiseError(ZY_E_DB_CONNECTED);
  }
  ZyResult code = ZY_OK;
  // A failed open adopts 0, so connect() can be tried again on the same handle.
  adoptSid(openDatabase(name, flags, &code));
  return code;
}

ZyResult Database::flush() const {
  ZytDatabase* database = nullptr;
  const ZyResult r = resolveAs(*this, database);
  return ZY_FAILED(r) ? r : database->flush();
}

int Database::flags() const {
  ZytDatabase* database = databaseOf(*this);
  return database && !recordOf(*this).isNull() ? database->flags() : 0;
}

// Changes nothing: it answers whether the database already has these flags.
bool Database::setFlags(int flags) const {
  ZytDatabase* database = implOf<ZytDatabase>(*this);
  return database && database->flags() == flags;
}

// A handle without a database gives "", a database without a volume a default String.
String Database::name() const {
  ZytDatabase* database = databaseOf(*this);
  if (!database || recordOf(*this).isNull()) return String("");
  return database->volume() ? String(database->volume()->path().cStr()) : String();
}

bool Database::hasClumpTree() const {
  VolumeHeader* volume = databaseVolume(*this);
  if (!volume) return false;
  VolumeHeader* where = volume;
  const ZytOIDRef<> clumpTree = ObjectStore::instance()->findNamed(::String("ZytClumpTree"), &where);
  if (clumpTree.isNull()) return false;
  // Finding the class record is not enough: the iterator must also start on a stored instance in
  // this volume.
  ObjectStoreIterator walk(volume, clumpTree.oid());
  return walk.isValid();
}

bool Database::isSaveStrict() const {
  VolumeHeader* volume = databaseVolume(*this);
  // Without a volume the answer is strict.
  return volume ? volume->saveStrict() : true;
}

ZyResult Database::setSaveStrict(bool strict) const {
  VolumeHeader* volume = databaseVolume(*this);
  // Only a volume in plain read mode takes the setting; others get the code returned, not raised.
  if (!volume || volume->storeMode() != ObjectStore::MODE_READ) return ZY_E_INVALIDARG;
  volume->setSaveStrict(strict);
  return ZY_OK;
}

// Goes from the record's identifier to the volume that holds it, then to that volume's opener. An
// object without an owner, or a volume not opened by a database, gives the null handle.
Database Database::ofObject(const Object& object) {
  const ZytOIDRefBase& record = recordOf(object);
  if (record.isNull() || !record->owner()) return Database();
  ZytOIDRef<> found;
  VolumeHeader* volume = nullptr;
  ObjectStore::instance()->find(record.oid(), found, &volume);
  ZytDatabase* database = ZytDatabase::ofVolume(volume);
  return database ? handleFor<Database>(database->record()) : Database();
}

ObjectIterator Database::allZones() {
  return ObjectIterator(Concept(static_cast<u32>(TYPE_CELL)), Database());
}

ZyResult Database::purgeAll() {
  // False is the only sign of failure here, and it is reported as out of memory.
  return purgeWorldAndStore() ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

Database Database::cast(const Object& object) { return castIsA<Database>(object, TYPE_DATABASE); }

}  // namespace Zy
