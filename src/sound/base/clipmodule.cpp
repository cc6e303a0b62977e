// Start-up of the clip module: the native classes of clips, packets and
// queue packets, each with a prototype of its stored record.
#include "app/base/packetqueue.h"
#include "kernel/store/generic.h"
#include "sound/base/clip.h"
#include "sound/base/packet.h"

namespace {

// Stored defaults of a new clip's record (dates, type length, map count,
// capacity, spare word).
struct ClipPrototype {
  double creationDate;
  double modificationDate;
  u32 typeLength;
  u32 entryCount;
  u32 packetCapacity;
  u32 reserved;
};
const ClipPrototype kClipPrototype = {0, 0, 0, 0, ZytClip::DEFAULT_PACKET_CAPACITY, 0};

struct PacketPrototype {
  u32 size;
  u32 pad;
  s64 timeStamp;
};
const PacketPrototype kPacketPrototype = {0, 0, 0};

struct QueuePacketPrototype {
  u32 kind;
};
const QueuePacketPrototype kQueuePacketPrototype = {0};

template <typename C>
ZytStreamable* makeStorable() {
  return new C();
}

struct ClipModule {
  ClipModule() {
    registerGenericClass(clipClassName(), (u32)sizeof(ZytClip), (u32)alignof(ZytClip),
                         &makeGenericInstance<ZytClip>);
    registerStorableClass(nativeClassRefOf<ZytClip>(), clipClassName(), &makeStorable<ZytClip>,
                          &kClipPrototype, (u32)sizeof kClipPrototype);
    registerGenericClass(packetClassName(), (u32)sizeof(ZytPacket), (u32)alignof(ZytPacket),
                         &makeGenericInstance<ZytPacket>);
    registerStorableClass(nativeClassRefOf<ZytPacket>(), packetClassName(), &makeStorable<ZytPacket>,
                          &kPacketPrototype, (u32)sizeof kPacketPrototype);
    registerStorableClass(nativeClassRefOf<ZytQueuePacket>(), storedClassName<ZytQueuePacket>(),
                          nullptr, &kQueuePacketPrototype, (u32)sizeof kQueuePacketPrototype);
  }
};
const ClipModule s_clipModule;

}  // namespace
