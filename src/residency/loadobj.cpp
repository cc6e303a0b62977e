/*
 * Implements the work items that the load task runs: a common base with the ordering and the
 * owner's count, and kinds that report residency, make render caches or call a function. An item
 * that cannot finish its work puts itself back in the queue from within load. The base's owner
 * seed supplies both the cancellation and the cache manager that interning uses. The trace letters
 * at the end are independent of the rest.
 */
#include "residency/loadobj.h"

#include <new>

#include "queue/apimsg.h"
#include "residency/cachemgr.h"
#include "residency/residency.h"
#include "residency/seed.h"
#include "residency/simpleload.h"
#include "utils/result.h"
#include "world/body.h"
#include "world/geom.h"
#include "world/world.h"

namespace {

// The first number given out is 1, so a sequence of 0 sorts ahead of the numbered loads of the
// same priority.
u32 g_loadSequence = 0;

}  // namespace

// ---- the base -----------------------------------------------------------------

ZytLoadObject::ZytLoadObject(u32 sequence, s32 priority, ZytActivePathSeed* owner)
    : m_sequence(sequence), m_priority(priority), m_reportTries(0), m_owner(owner),
      m_ownNode{nullptr, nullptr, nullptr, 0} {
  if (m_owner) m_owner->addRef();
}

ZytLoadObject::~ZytLoadObject() {
  if (m_owner) m_owner->release();
  m_owner = nullptr;
}

// Priority decides before sequence: priority 3 with sequence 90 goes ahead of priority 4 with
// sequence 2. The values are compared rather than subtracted, because a difference of unsigned
// sequences would wrap.
int ZytLoadObject::compare(const ZytLoadObject* a, const ZytLoadObject* b) {
  if (a->m_priority < b->m_priority) return 1;
  if (b->m_priority < a->m_priority) return -1;
  if (a->m_sequence < b->m_sequence) return 1;
  if (b->m_sequence < a->m_sequence) return -1;
  return 0;
}

// A load without an owner cannot be cancelled.
bool ZytLoadObject::isCancelled() const { return m_owner && m_owner->isCancelled(); }

u32 ZytLoadObject::nextSequence() { return ++g_loadSequence; }

void ZytLoadObject::resetSequence() { g_loadSequence = 0; }

// ---- residency reports --------------------------------------------------------

ZytEventLoadObject* ZytEventLoadObject::create(u32 sequence, s32 priority, ZytActivePathSeed* owner,
                                               const ZytOIDRefBase& object) {
  ZytEventLoadObject* load = new (std::nothrow) ZytEventLoadObject(sequence, priority, owner, object);
  if (!load) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }
  load->addRef();
  return load;
}

bool ZytEventLoadObject::load() {
  ZytWorld* world = ZytWorld::instance();
  // The test also keeps the detour to one time: the load comes back with priority 5, fails it and
  // goes on to report. Without it a cell held by a clump would be queued again on each turn.
  if (m_priority < 3 && !m_object.isNull()) {
    StorablePtr hold;
    m_object.deref(hold);
    if (!hold.isNull() && hold->typeId() == Residency::CELL_CLASS_ID &&
        !world->findClump(ZytOIDRef<>(), m_object).isNull()) {
      // Behind every load of priority 4 or less queued meanwhile: the
      // clump's own loads.
      m_sequence = 0;
      m_priority = 5;
      Residency::queueLoadObject(this);
      return true;
    }
  }
  // Without memory for its message, tried again on a later turn.
  if (!Residency::postReport(PACKET_OBJECT_RESIDENT, m_object, m_reportTries)) Residency::queueLoadObject(this);
  return true;
}

// ---- interning ------------------------------------------------------------------

ZytCallbackInternGeom::ZytCallbackInternGeom(u32 sequence, s32 priority, ZytActivePathSeed* owner, ZytGeom* geom)
    : ZytLoadObject(sequence, priority, owner) {
  m_geom.construct(geom);
}

bool ZytCallbackInternGeom::load() {
  // Without an owner or a cache manager there is nowhere to make the cache, and the load does
  // nothing.
  CacheManager* manager = m_owner ? m_owner->cacheManager() : nullptr;
  if (manager && !m_geom.isNull()) manager->getGeomCache(m_geom->record());
  return true;
}

ZytCallbackInternBody::ZytCallbackInternBody(u32 sequence, s32 priority, ZytActivePathSeed* owner, ZytBody* body)
    : ZytLoadObject(sequence, priority, owner) {
  m_body.construct(body);
}

bool ZytCallbackInternBody::load() {
  // At priority 9 or above the body is not interned. The result is not looked at, so a failure
  // here is not tried again, whereas the clump loader ends its load on one.
  if (m_priority < 9) ZytSimpleLoadObject::internBody(m_owner, m_body.as<ZytBody>());
  return true;
}

// ---- callbacks ---------------------------------------------------------------------

ZytCallbackLoadObject::ZytCallbackLoadObject(u32 sequence, s32 priority, ZytActivePathSeed* owner,
                                             Function function, void* argument, ZytStorableBase* instance,
                                             void (*retain)(void*), Release release)
    : ZytLoadObject(sequence, priority, owner), m_function(function), m_unload(nullptr), m_argument(argument),
      m_release(release) {
  m_instance.construct(instance);
  if (retain && argument) retain(argument);
}

// The argument's count is dropped here and not in unload, so the unload function can still use the
// argument.
ZytCallbackLoadObject::~ZytCallbackLoadObject() {
  if (m_release && m_argument) m_release(m_argument);
  m_argument = nullptr;
}

bool ZytCallbackLoadObject::load() {
  if (m_function) m_function(this);
  return true;
}

void ZytCallbackLoadObject::unload() {
  if (m_unload) m_unload(this);
}

// ---- trace letters ------------------------------------------------------------

char traceLetterForClass(u32 id) {
  if (id % 15 == 0) {
    switch (id) {
      case 645: return 'P';
      case 4155: return 'C';
      case 2085: return 'F';
      case 1095: return 'S';
      default: return 'I';
    }
  }
  switch (id) {
    case 955: return '?';
    case 265: return '^';
    case 515: return (char)81;
    case 1405: return 'A';
    case 1465: return 'a';
    case 235: return 'G';
    default: break;
  }
  // Comes before the odd and even split, so 1130, twice 565, gives T although it is even.
  if (id % 565 == 0) return 'T';
  // These ids are odd and have to be matched before the test below, which gives X to the odd ids
  // that are left.
  switch (id) {
    case 305: return 'B';
    case 535: return 'L';
    case 1535: return 'K';
    default: break;
  }
  if (id & 1) return 'X';
  switch (id) {
    case 230: return 'm';
    case 290: return 'k';
    case 2690: return 'c';
    case 110: return 'l';
    case 370: return 'h';
    case 130: return 'r';
    case 170: return 'f';
    case 590: return 's';
    case 310: return 't';
    case 410: return 'p';
    case 3310: return 'i';
    default: return 'g';
  }
}
