// Start-up of the clip module: queue packets, registered with a prototype
// of their stored record. Clips and packets are declared beside their
// classes.
#include "kernel/store/classreg.h"
#include "queue/packetqueue.h"

namespace {

struct QueuePacketPrototype {
  u32 kind;
};
const QueuePacketPrototype kQueuePacketPrototype = {0};

struct ClipModule {
  ClipModule() {
    registerStorableClass(nativeClassRefOf<ZytQueuePacket>(), storedClassName<ZytQueuePacket>(),
                          nullptr, &kQueuePacketPrototype, (u32)sizeof kQueuePacketPrototype);
  }
};
const ClipModule s_clipModule;

}  // namespace
