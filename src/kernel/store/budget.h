// The memory budget: stored objects without users wait in the purge list,
// oldest first, and the bytes they hold are added up; the purge saves and
// unloads the oldest when the total passes the purge mark.
#pragma once

#include "kernel/store/oidinfo.h"
#include "utils/dlist.h"
#include "utils/kept.h"
#include "utils/types.h"

class MemoryBudget {
public:
  static constexpr u32 DEFAULT_PURGE_MARK = 0xA00000;
  static constexpr u32 DEFAULT_HIGH_MARK = 0xB00000;

  // Created on first use, never destroyed.
  static MemoryBudget& instance();

  u32 heldBytes() const { return m_heldBytes; }
  u32 listedCount() const { return m_listedCount; }
  bool needsPurge() const { return m_enabled && m_heldBytes > m_purgeMark; }

  // Lists a record whose instance has just lost its last user, when it
  // qualifies.
  void displace(OIDInfo* record);
  // Takes a listed record out because its instance is used again.
  void retake(OIDInfo* record);
  OIDInfo* popOldest();
  bool contains(const OIDInfo* record) const;

  bool enabled() const { return m_enabled; }
  void setEnabled(bool enabled) { m_enabled = enabled; }
  u32 purgeMark() const { return m_purgeMark; }
  u32 highMark() const { return m_highMark; }
  u32 extraAllowance() const { return m_extraAllowance; }
  void setExtraAllowance(u32 bytes) { m_extraAllowance = bytes; }
  void setSize(u32 size);
  // Purge mark + extra allowance - held bytes.
  s32 freeRoom() const { return (s32)(m_purgeMark + m_extraAllowance - m_heldBytes); }

  BeforeLoadHook beforeLoadHook() const { return m_beforeLoad; }
  AfterLoadHook afterLoadHook() const { return m_afterLoad; }
  void setHooks(BeforeLoadHook beforeLoad, AfterLoadHook afterLoad) {
    m_beforeLoad = beforeLoad;
    m_afterLoad = afterLoad;
  }
  void setBeforeLoadHook(BeforeLoadHook hook) { m_beforeLoad = hook; }

  // Empties the list (records stay loaded) and restores the defaults.
  void resetForTesting();

private:
  template <class T, class... Args>
  friend T* Utils::keptObject(Args&&... args);
  MemoryBudget();
  static OIDInfo* recordOf(DListRec* rec) { return static_cast<OIDInfo*>(rec); }
  static u32 sizeOf(const OIDInfo* record);

  u32 m_heldBytes;
  u32 m_listedCount;
  u32 m_purgeMark;
  u32 m_highMark;
  u32 m_extraAllowance;
  BeforeLoadHook m_beforeLoad;
  AfterLoadHook m_afterLoad;
  bool m_enabled;
  DList m_list;
};
