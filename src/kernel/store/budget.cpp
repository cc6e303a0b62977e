/*
 * Keeps a byte total and a count in step with a list of loaded but unused records. A record enters
 * through displace and leaves through retake when it is used again, or through popOldest when it
 * is purged. OIDInfo::purge drives that last path, saving each record before it detaches the
 * instance. The total stays exact only if an instance reports the same memorySize on leaving as on
 * entering.
 */
#include "kernel/store/budget.h"

#include "kernel/store/oidinfo.h"
#include "kernel/store/storable.h"
#include "utils/kept.h"

MemoryBudget::MemoryBudget()
    : m_heldBytes(0),
      m_listedCount(0),
      m_purgeMark(DEFAULT_PURGE_MARK),
      m_highMark(DEFAULT_HIGH_MARK),
      m_extraAllowance(0),
      m_beforeLoad(nullptr),
      m_afterLoad(nullptr),
      m_enabled(true),
      m_list(false) {}

MemoryBudget& MemoryBudget::instance() {
  static MemoryBudget* budget = Utils::keptObject<MemoryBudget>();
  return *budget;
}

u32 MemoryBudget::sizeOf(const OIDInfo* record) {
  ZytStorableBase* instance = record->instance();
  return instance ? instance->memorySize() : 0;
}

// The list head counts as listed whatever its own links say.
bool MemoryBudget::contains(const OIDInfo* record) const {
  const DListRec* rec = record;
  return rec->isLinked() || m_list.head() == rec;
}

// A record already listed is turned away, so its bytes are not added twice.
void MemoryBudget::displace(OIDInfo* record) {
  ZytStorableBase* instance = record->instance();
  if (!instance || !record->owner() || contains(record)) return;
  if (!instance->canDisplace() || !record->isPersistentClass()) return;
  m_list.pushBack(record);
  m_heldBytes += instance->memorySize();
  ++m_listedCount;
}

void MemoryBudget::retake(OIDInfo* record) {
  if (!contains(record)) return;
  --m_listedCount;
  m_heldBytes -= sizeOf(record);
  m_list.unlink(record);
}

OIDInfo* MemoryBudget::popOldest() {
  DListRec* rec = m_list.popFront();
  if (!rec) return nullptr;
  OIDInfo* record = recordOf(rec);
  --m_listedCount;
  // The size comes from the instance, so this must run before the caller detaches it.
  m_heldBytes -= sizeOf(record);
  return record;
}

void MemoryBudget::setSize(u32 size) {
  m_purgeMark = size;
  // Keeps the gap of the defaults: a size of 0xA00000 gives a high mark of 0xB00000.
  m_highMark = size + 0x100000;
  m_extraAllowance = 0;
}

void MemoryBudget::resetForTesting() {
  while (popOldest()) {
  }
  m_heldBytes = 0;
  m_listedCount = 0;
  m_purgeMark = DEFAULT_PURGE_MARK;
  m_highMark = DEFAULT_HIGH_MARK;
  m_extraAllowance = 0;
  m_beforeLoad = nullptr;
  m_afterLoad = nullptr;
  m_enabled = true;
}

namespace {
bool g_purgeRunning = false;
}

// With force the list is drained even when the budget is disabled or below its mark.
void OIDInfo::purge(bool force) {
  // Saving can release further objects and come back here.
  if (g_purgeRunning) return;
  g_purgeRunning = true;
  MemoryBudget& budget = MemoryBudget::instance();
  // If A fails to save and B succeeds, the pops run A, B, A, and the second A ends the loop, which
  // force alone would not.
  OIDInfo* firstFailed = nullptr;
  while (force || budget.needsPurge()) {
    OIDInfo* record = budget.popOldest();
    if (!record) break;
    if (record == firstFailed) {
      // Every listed object has been tried: put it back and stop.
      budget.displace(record);
      break;
    }
    StorablePtr hold(record->instance());
    if (record->save()) {
      record->detachInstance();
    } else if (!firstFailed) {
      firstFailed = record;
    }
    // A saved instance is destroyed now; an unsaved one goes back to the
    // tail of the list.
    hold.release();
  }
  g_purgeRunning = false;
}
