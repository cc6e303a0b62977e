// The frame every API operation is written in: resolve the handles, check
// the plain arguments, call the implementation, mark what changed, answer a
// value or a result code. Internal to the API families.
#pragma once

#include "api/database.h"
#include "api/detail/list.h"
#include "api/handle.h"
#include "api/nsid.h"
#include "api/typereg.h"
#include "kernel/store/oidref.h"
#include "kernel/store/storable.h"
#include "utils/result.h"
#include "utils/types.h"
#include "utils/zstring.h"

class VolumeHeader;
class ZytBody;
class ZytMover;

namespace Zy {

// ------------------------------------------------------ argument checks

// Logs the check's message with the argument-check record (global log,
// "zyimp" line 352, error channel, level -3, category "api") and answers
// Utils::raiseError(ZY_E_INVALIDARG).
ZyResult argumentError(const char* message);
// The same record under another source and line.
ZyResult argumentErrorAt(const char* source, int line, const char* message);
// Logs that stored data is damaged (category "api", error channel) and
// answers Utils::raiseError(ZY_E_CORRUPT).
ZyResult corruptDataAt(const char* source, int line, const char* message);

// The tolerance of "greater than 0" checks: the float whose bits are
// 0x3A83126E, just below 0.001.
float positiveTolerance();
// Whether the value passes a "greater than 0" check: both -v - t and
// t - |v| are negative (NaN fails).
bool isPositive(float value);

// -------------------------------------------------------------- resolving

// The handle's record without loading; the shared null reference when it
// does not resolve, then ZY_E_NULL_HANDLE raised when required. Not
// required, nothing is raised: value getters answer their zero value
// silently, and an operation that takes a handle argument checks it with
// optionalArgument first.
const ZytOIDRefBase& recordOf(const SidHandle& handle, bool required = false);
// An optional handle argument: 0 for the null handle and for a live
// object; ZY_E_NULL_HANDLE, raised, for a handle that names nothing live, which
// the operation refuses rather than take for the null handle.
ZyResult optionalArgument(const SidHandle& handle);

// Raises ZY_E_WRONG_TYPE.
ZyResult wrongType();

// The loaded object behind the handle as the family's implementation
// class. A handle that does not resolve raises ZY_E_NULL_HANDLE, one that names
// another class ZY_E_WRONG_TYPE; out is then null and the code answered.
// The object as T: a class's own type id answers at once, any other goes
// through the class hierarchy.
template <typename T, typename = void>
struct DownCast {
  static T* of(ZytStorableBase* object) { return dynamic_cast<T*>(object); }
};
template <typename T>
struct DownCast<T, decltype((void)T::TYPE_ID)> {
  static T* of(ZytStorableBase* object) {
    if (object && object->typeId() == (u32)T::TYPE_ID) return static_cast<T*>(object);
    return dynamic_cast<T*>(object);
  }
};

template <typename T>
ZyResult resolveAs(const SidHandle& handle, T*& out) {
  out = nullptr;
  ZytStorableBase* object = nullptr;
  const ZyResult r = SidTable::instance().resolveImpl(handle.sid(), object, true);
  if (ZY_FAILED(r)) return r;
  out = DownCast<T>::of(object);
  return out ? ZY_OK : wrongType();
}
// The loaded object as the class without requiring it: nothing raised,
// also for a handle that names nothing live.
template <typename T>
T* peekImpl(const SidHandle& handle) {
  if (SidTable::instance().liveRecord(handle.sid()).isNull()) return nullptr;
  ZytStorableBase* object = nullptr;
  SidTable::instance().resolveImpl(handle.sid(), object, false);
  return DownCast<T>::of(object);
}
// The same answering only the object (getters: null means "answer the
// zero value").
template <typename T>
T* implOf(const SidHandle& handle) {
  T* out = nullptr;
  resolveAs(handle, out);
  return out;
}
// ------------------------------------------------------------- iterators

// The position of an iterator object T (a field "position"): moved on
// (the handle's code when it does not resolve), set, read (the zero value
// when it does not resolve).
template <typename T>
ZyResult advance(const SidHandle& handle) {
  T* it = nullptr;
  const ZyResult r = resolveAs(handle, it);
  if (ZY_SUCCEEDED(r)) ++it->position;
  return r;
}
template <typename T>
bool moveTo(const SidHandle& handle, u32 position) {
  T* it = implOf<T>(handle);
  if (it) it->position = position;
  return it != nullptr;
}
template <typename T>
u32 positionOf(const SidHandle& handle, u32 none) {
  const T* it = implOf<T>(handle);
  return it ? it->position : none;
}

// ------------------------------------------------------- returning objects

// A new handle on the reference's object (null for a null reference).
template <typename H>
H handleFor(const ZytOIDRefBase& reference) {
  H handle;
  handle.adoptSid(SidTable::instance().countedSid(reference));
  return handle;
}

// The handle of a transient object just made; the null handle, out of
// memory raised, when the object or its record could not be made.
template <typename H>
H handleOfNew(ZytStorableBase* object) {
  if (!object || object->record().isNull()) {
    delete object;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return H();
  }
  // Held here: letting go of this reference deletes the object when no
  // handle took it up (never delete it directly: its record holds it).
  const ZytOIDRef<> reference(object->record());
  const H handle = handleFor<H>(reference);
  if (!handle.isValid()) Utils::raiseError(ZY_E_OUTOFMEMORY);
  return handle;
}

// The family's implementation class name, computed once.
template <typename T>
const ::String& classNameOf() {
  static const ::String name = storedClassName<T>();
  return name;
}

// The object of that name and class (the family's implementation class
// name); null when none. Nothing is logged.
Sid findNamedSid(const char* name, const ::String& className);
template <typename H>
H findByName(const char* name, const ::String& className) {
  H handle;
  handle.adoptSid(findNamedSid(name, className));
  return handle;
}

// The family cast: the object's SID when its type fits.
template <typename H>
H castExact(const SidHandle& object, u32 typeId) {
  H handle;
  handle.setSid(exactCast(object, typeId));
  return handle;
}
template <typename H>
H castIsA(const SidHandle& object, u32 typeId) {
  H handle;
  handle.setSid(isACast(object, typeId));
  return handle;
}

// ----------------------------------------------------------------- create

// How a created object is entered into the store: with every transient
// object it references, or alone.
enum InternMode { INTERN_WITH_REFERENCES, INTERN_PLAIN };

// The database's volume; null for a null handle or one that names no
// open database.
VolumeHeader* databaseVolume(const SidHandle& database);
// The volume that receives objects created with the database: the
// database's own when it was opened with flags 3, else none.
VolumeHeader* createTarget(const SidHandle& database);

// The first steps of create: a non-null name must be new and not empty
// (else ZY_E_NAME_EXISTS is raised and false answered).
bool createNameFree(const char* name, const ::String& className);
// The last steps of create for an object just built: a null name leaves it
// transient; otherwise it is entered into the database's volume (or the
// store's choice) and named. Answers the SID with one count, or 0 with
// ZY_E_CREATE_FAILED (the store refused) or ZY_E_NAME_EXISTS (the name was
// refused; the object is taken out of the store again) raised.
Sid enterCreated(ZytStorableBase* object, const char* name, const ::String& className, const SidHandle& database,
                 InternMode mode);

// Enters an existing object into the volume (null: the store's choice)
// and, with a name, names it. 0, or ZY_E_CREATE_FAILED (the store refused) or
// ZY_E_NAME_EXISTS (an empty or refused name; the object is taken out of the
// store again), raised.
ZyResult internNamed(const ZytOIDRefBase& reference, const char* name, const ::String& className,
                     VolumeHeader* volume, InternMode mode);

// The object's knowledge-base name (the text after the first "$" of its
// concept's label); empty when it has none.
::String knowledgeName(const ZytOIDRefBase& record);

// create(name, ..., database): make builds the implementation object once
// the name is known to be free.
template <typename H, typename Make>
H createObject(const char* name, const ::String& className, const SidHandle& database, InternMode mode, Make make) {
  H handle;
  if (ZY_FAILED(optionalArgument(database)) || !createNameFree(name, className)) return handle;
  handle.adoptSid(enterCreated(make(), name, className, database, mode));
  return handle;
}

// Whether an object just made hangs under the parent its making was
// given: a body names it and is listed by it (not so when the list could
// not grow); a group's making checks its own link.
bool isLinked(ZytBody* body, const ZytOIDRefBase& parent);
inline bool isLinked(ZytMover*, const ZytOIDRefBase&) { return true; }

// The same for an object that its making links into the world (under a
// group, for instance): when it cannot be linked, entered or named,
// undo(object) takes it out again, so that nothing half-made stays
// behind.
template <typename H, typename T, typename Make, typename Undo>
H createLinked(const char* name, const ::String& className, const SidHandle& database, InternMode mode,
               const ZytOIDRefBase& parent, Make make, Undo undo) {
  H handle;
  if (ZY_FAILED(optionalArgument(database)) || !createNameFree(name, className)) return handle;
  T* object = make();
  if (!object || object->record().isNull()) {
    delete object;
    Utils::raiseError(ZY_E_CREATE_FAILED);
    return handle;
  }
  // Letting go of this reference alone deletes an object that is not
  // taken up.
  const ZytOIDRef<> reference(object->record());
  StorablePtr hold(object);
  if (!isLinked(object, parent)) {
    undo(object);
    Utils::raiseError(ZY_E_CREATE_FAILED);
    return handle;
  }
  const Sid sid = enterCreated(object, name, className, database, mode);
  if (!sid) undo(object);
  handle.adoptSid(sid);
  return handle;
}

}  // namespace Zy
