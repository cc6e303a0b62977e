// Objects restored from stored values alone, as a database element would
// give them: restored field by field through the declared classes'
// descriptions, then made whole by onLoaded as the store does when the
// restore succeeds. With the engine heap behind the allocation operators, a
// restore can also be made to run out of memory at any class walk.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "ee/eememory.h"
#include "fuzz/declared_classes.h"
#include "fuzz/fuzz.h"
#include "kernel/store/dstream.h"
#include "kernel/store/generic.h"
#include "kernel/store/oidinfo.h"
#include "support/exhaustheap.h"
#include "utils/allocator.h"

namespace storedbytes {

// The object restored from the values, onLoaded not yet called; null when
// the restore refused them.
inline ZytStorableBase* restoreOnly(const String& className, const DStream& values, StoreStartHook hook) {
  const ZytOIDRef<> meta = fuzz::declaredClasses().findByName(className);
  EXPECT_FALSE(meta.isNull()) << className.cStr();
  if (meta.isNull()) return nullptr;
  DStream stream(0, values.buffer(), nullptr);
  OIDInfo target;
  target.setClassReference(meta);
  u32 loadSize = 0;
  return genericRestore(target, stream, hook, &loadSize);
}

// The restored object (onLoaded called), or null.
inline ZytStorableBase* restore(const String& className, const DStream& values, StoreStartHook hook = nullptr) {
  ZytStorableBase* object = restoreOnly(className, values, hook);
  if (object) object->onLoaded();
  return object;
}

namespace detail {
inline u32& peakInUse() {
  static u32 peak = 0;
  return peak;
}
inline int notePeak() {
  const u32 now = Utils::Allocator::global()->bytesInUse();
  if (now > peakInUse()) peakInUse() = now;
  return 0;
}
}  // namespace detail

// The most engine-heap memory a refused restore held at once beyond what
// was in use before it, as seen at the start of each class walk and by
// the heap's extent (it never gives EE memory back); 0 when the restore
// made the object (deleted here).
inline u32 heldByRefusedRestore(const String& className, const DStream& values) {
  const u32 inUse = Utils::Allocator::global()->bytesInUse();
  const u32 extent = eeMemoryBreak();
  detail::peakInUse() = inUse;
  ZytStorableBase* object = restore(className, values, &detail::notePeak);
  EXPECT_EQ(object, nullptr);
  delete object;
  const u32 grown = eeMemoryBreak() - extent;
  const u32 held = detail::peakInUse() - inUse;
  return grown > held ? grown : held;
}

#if !defined(ZY_SYSTEM_ALLOC)
namespace detail {
inline int& walksLeft() {
  static int left = 0;
  return left;
}
inline ExhaustedHeap*& dryHeap() {
  static ExhaustedHeap* heap = nullptr;
  return heap;
}
inline int countDown() {
  if (--walksLeft() == 0) dryHeap() = new ExhaustedHeap();
  return 0;
}
}  // namespace detail

// Restores the values once for every class walk the restore makes, with
// the heap emptied at the start of that walk and given back once the
// restore has answered (and the object been deleted, when it was made):
// nothing may crash, and every block made must be given back. check sees
// each answer (null or the object) before it goes.
inline void restoreRunningOut(const String& className, const DStream& values,
                              const std::function<void(ZytStorableBase*)>& check) {
  // Lines are formatted and dropped: a capture would keep memory.
  fuzz::quietLog();
  // The walks of a restore with memory to spare.
  detail::walksLeft() = 1 << 30;
  delete restore(className, values, &detail::countDown);
  const int walks = (1 << 30) - detail::walksLeft();
  ASSERT_GT(walks, 0);
  // One restore that runs out at the first walk, unmeasured: what the first
  // failure makes once for the process (the error's log line) is no leak.
  detail::walksLeft() = 1;
  delete restoreOnly(className, values, &detail::countDown);
  delete detail::dryHeap();
  detail::dryHeap() = nullptr;
  for (int at = 1; at <= walks; ++at) {
    SCOPED_TRACE(at);
    const u32 before = Utils::Allocator::global()->bytesInUse();
    detail::walksLeft() = at;
    ZytStorableBase* object = restoreOnly(className, values, &detail::countDown);
    delete detail::dryHeap();
    detail::dryHeap() = nullptr;
    if (object) object->onLoaded();
    check(object);
    delete object;
    EXPECT_EQ(Utils::Allocator::global()->bytesInUse(), before);
  }
  for (int c = 0; c < Utils::LOG_CHANNEL_COUNT; ++c) Utils::Log::global()->setChannelLogger(c, nullptr);
}
#endif

}  // namespace storedbytes
