// A test's own object store. The one an earlier test left (made by its
// set-up, or by a release after its tear-down) is deleted with what it
// holds rather than dropped, so no test leaves a store unreachable; the last
// test's stays the program's.
#pragma once

#include "kernel/store/storei.h"

inline ObjectStore* freshObjectStore() {
  delete ObjectStore::instance();
  return ObjectStore::instance();
}
