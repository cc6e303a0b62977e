// Names stored as owned C texts: read back as Strings without trusting a
// terminator, since the text may come from a damaged volume.
#pragma once

#include <cstring>

#include "utils/dlist.h"
#include "utils/zstring.h"

inline String storedText(const OwnedCString& text) {
  if (!text.chars()) return String();
  return String(text.chars(), (u32)strnlen(text.chars(), text.size()));
}
