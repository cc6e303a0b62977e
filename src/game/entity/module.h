// Helpers shared by the framework's components: the module they are made
// under, registering their class factories, and the binary insertion of
// timed entries.
#pragma once

#include "com/com.h"
#include "utils/types.h"

namespace Zy {

// The module name under which the game-services classes are created.
constexpr const char* kGameServicesModule = "zuvadodid";

// Registers the factory under its class id; the registry keeps the only
// reference.
void registerGamedevFactory(const Com::Guid& clsid, Com::ClassFactory* factory);

// Where an entry due at `due` goes in a list sorted by due time: after
// every entry due at the same time or earlier.
template <class List, class DueOf>
u32 positionAfterDue(const List& list, s64 due, DueOf dueOf) {
  s64 lo = -1, hi = list.count();
  while (hi - lo >= 2) {
    const s64 mid = (lo + hi) / 2;
    if (due < dueOf(list[(u32)mid]))
      hi = mid;
    else
      lo = mid;
  }
  return (u32)hi;
}

}  // namespace Zy
