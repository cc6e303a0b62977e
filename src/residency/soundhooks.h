// What residency needs of world sound, which sits above it: making the
// audio buffers of sounds exist as they are loaded, and the source of a
// simple sound while clumps are built. The sound area fills the entries at
// start-up; an empty entry does nothing.
#pragma once

#include "utils/types.h"
#include "utils/zstring.h"

class ZytStorableBase;

struct ResidencySoundHooks {
  // Makes a simple sound's audio buffer exist (the buffer interface it
  // hands back is the hook's to release).
  void (*allocateBuffer)(ZytStorableBase* simpleSound);
  // A simple sound's source name and kind (0: a clip by name); false when
  // it has none.
  bool (*source)(ZytStorableBase* simpleSound, String& name, u32& kind);
  // Makes the audio buffers of a sound's clips exist.
  void (*allocateBuffers)(ZytStorableBase* sound);
};

// The table, empty until the sound area fills it.
ResidencySoundHooks& residencySoundHooks();
