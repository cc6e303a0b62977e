// A test's own object store. The one an earlier test left (made by its
// set-up, or by a release after its tear-down) is deleted with what it
// holds rather than dropped, so no test leaves a store unreachable; the last
// test's stays the program's.
#pragma once

#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "utils/vector.h"

// Deletes the store an earlier test left. Objects in memory may refer to
// one another: their instances go first, which lets their records go.
inline void deleteLeftStore() {
  ObjectStore* left = ObjectStore::instance();
  {
    Utils::Vector<ZytOIDRef<>> inMemory;
    left->collectInMemory(inMemory);
    for (u32 i = 0; i < inMemory.count(); ++i) inMemory[i].record()->detachInstance();
  }
  delete left;
}

inline ObjectStore* freshObjectStore() {
  deleteLeftStore();
  return ObjectStore::instance();
}

// Makes own, a store of the test's, the instance; the one an earlier test
// left is deleted first.
inline void useOwnStore(ObjectStore* own) {
  deleteLeftStore();
  ObjectStore::setInstance(own);
}
