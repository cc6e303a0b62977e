/*
 * Checks arguments, resolves handles to records and enters new objects into a store under a name,
 * turning failures into raised result codes. A new object passes from a local reference to the
 * store, then to the knowledge base, and last to the handle table, which gives the SID the caller
 * receives. Whether a failure was lack of memory is judged by comparing the allocator's count of
 * refused requests before and after a step.
 */
#include "api/zyimp.h"

#include <cstring>

#include "kernel/kb/kb.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "utils/result.h"
#include "world/body.h"
#include "world/mover.h"

namespace Zy {

// ------------------------------------------------------ argument checks

ZyResult argumentErrorAt(const char* source, int line, const char* message) {
  const Utils::LogSite site = {nullptr, line, source, Utils::LOG_ERROR, -3};
  // The message goes in as an argument, so a percent sign in it is not read as a format.
  Utils::Log::writeNamedAt(site, "api", "%s", message);
  return Utils::raiseError(ZY_E_INVALIDARG);
}

ZyResult argumentError(const char* message) { return argumentErrorAt("zyimp", 352, message); }

ZyResult corruptDataAt(const char* source, int line, const char* message) {
  const Utils::LogSite site = {nullptr, line, source, Utils::LOG_ERROR, -3};
  Utils::Log::writeNamedAt(site, "api", "%s", message);
  return Utils::raiseError(ZY_E_CORRUPT);
}

float positiveTolerance() {
  // Spelled as bits to fix the exact value, the float one step below 0.001f; memcpy reinterprets
  // them without a conversion.
  const u32 bits = 0x3A83126E;
  float t;
  std::memcpy(&t, &bits, sizeof t);
  return t;
}

// True only above the tolerance: 0.002 passes, while 0.0005 fails the second test and -0.002 the
// first. NaN fails both comparisons.
bool isPositive(float value) {
  const float t = positiveTolerance();
  const float below = -value - t;
  const float within = t - (value < 0.0f ? -value : value);
  return below < 0.0f && within < 0.0f;
}

// -------------------------------------------------------------- resolving

const ZytOIDRefBase& recordOf(const SidHandle& handle, bool required) {
  if (!required) return SidTable::instance().liveRecord(handle.sid());
  const ZytOIDRefBase* record = nullptr;
  // The status is dropped here, so callers learn of a failure from the record being null.
  SidTable::instance().resolveRef(handle.sid(), record, true);
  return *record;
}

// Lets a null handle through but fails one that names nothing live, a difference that a null
// record from recordOf would not show.
ZyResult optionalArgument(const SidHandle& handle) {
  const ZytOIDRefBase* record = nullptr;
  return SidTable::instance().resolveRef(handle.sid(), record, false);
}

ZyResult wrongType() { return Utils::raiseError(ZY_E_WRONG_TYPE); }

// ------------------------------------------------------- returning objects

Sid findNamedSid(const char* name, const ::String& className) {
  ZytOIDRef<> found;
  KnowledgeBase::instance()->findNamedObject(name, className.cStr(), found);
  return SidTable::instance().countedSid(found);
}

// ----------------------------------------------------------------- create

bool createNameFree(const char* name, const ::String& className) {
  if (!name) return true;
  // An empty name could never be found again: refused before anything is
  // made.
  if (!*name) {
    Utils::raiseError(ZY_E_NAME_EXISTS);
    return false;
  }
  ZytOIDRef<> found;
  const u32 refused = Utils::Allocator::refusedRequests();
  KnowledgeBase::instance()->findNamedObject(name, className.cStr(), found);
  // Tested before the memory count: a name that was found is taken, even if some request was
  // refused on the way.
  if (!found.isNull()) {
    Utils::raiseError(ZY_E_NAME_EXISTS);
    return false;
  }
  // A look-up that was refused memory did not find the name free.
  if (Utils::refusedSince(refused)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  return true;
}

ZyResult internNamed(const ZytOIDRefBase& reference, const char* name, const ::String& className,
                     VolumeHeader* volume, InternMode mode) {
  ObjectStore* store = ObjectStore::instance();
  const u32 refused = Utils::Allocator::refusedRequests();
  const int stored = mode == INTERN_PLAIN ? store->intern(reference, volume)
                                          : store->internWithReferences(reference, volume);
  if (!stored) return Utils::raiseError(Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : ZY_E_CREATE_FAILED);
  if (!name) return ZY_OK;
  // Counted afresh, so that a request refused during a store that still succeeded does not make a
  // taken name look like lack of memory.
  const u32 refusedBeforeNaming = Utils::Allocator::refusedRequests();
  if (!*name || !KnowledgeBase::instance()->createNamedObject(reference, name, className.cStr())) {
    // Nothing may stay stored that no name finds.
    reference->destroy(true, true);
    return Utils::raiseError(Utils::refusedSince(refusedBeforeNaming) ? ZY_E_OUTOFMEMORY : ZY_E_NAME_EXISTS);
  }
  return ZY_OK;
}

::String knowledgeName(const ZytOIDRefBase& record) {
  ZytOIDRef<> concept;
  if (!record.isNull()) KnowledgeBase::instance()->conceptOfObject(record, concept);
  return KnowledgeBase::objectName(concept);
}

// The link must hold from both sides: the body names the parent, and the parent's list holds the
// body. With a null parent and no group loaded, a body without a parent counts as linked.
bool isLinked(ZytBody* body, const ZytOIDRefBase& parent) {
  if (body->parentRef() != parent) return false;
  StorablePtr hold;
  const ZytMover* group = ZytMover::load(parent, hold);
  if (!group) return parent.isNull();
  for (u32 i = 0; i < group->getBodyCount(); ++i)
    if (group->getBody(i) == body->record()) return true;
  return false;
}

Sid enterCreated(ZytStorableBase* object, const char* name, const ::String& className, const SidHandle& database,
                 InternMode mode) {
  if (!object) {
    Utils::raiseError(ZY_E_CREATE_FAILED);
    return 0;
  }
  // Held here until the handle holds it; letting go of this reference alone
  // deletes the new object.
  ZytOIDRef<> reference(object->record());
  if (reference.isNull()) {
    // Without a record no reference owns the object, so it is deleted directly.
    delete object;
    Utils::raiseError(ZY_E_CREATE_FAILED);
    return 0;
  }
  // An unnamed object is not interned and the database is not consulted; from here only the
  // handle's count keeps it.
  if (!name) return SidTable::instance().countedSid(reference);
  if (ZY_FAILED(internNamed(reference, name, className, createTarget(database), mode))) return 0;
  const Sid sid = SidTable::instance().countedSid(reference);
  // A stored object the caller was never handed would stay behind unseen.
  if (!sid) object->destroy();
  return sid;
}

}  // namespace Zy
