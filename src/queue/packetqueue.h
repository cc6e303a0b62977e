// The engine-wide packet queue: producers post packets, the frame hands each
// to the one receiver subscribed to its kind.
#pragma once

#include "utils/atree.h"
#include "utils/int64.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

// Kinds of the packets posted in the engine.
enum PacketKind : u32 {
  PACKET_SCOPE = 0,
  PACKET_ENTER_BOUNDS = 1,
  PACKET_EXIT_BOUNDS = 2,
  PACKET_OBJECT_RESIDENT = 3,
  PACKET_ANIMATION_STARTED = 4,
  PACKET_ANIMATION_ENDED = 5,
  PACKET_NEW_PERSISTENT_OBJECT = 6,
  PACKET_CLUMP_LOADED = 7,
};

class ZytQueuePacket {
public:
  explicit ZytQueuePacket(u32 kind = 0) : m_kind(kind) {}
  virtual ~ZytQueuePacket() {}
  // The base class's name; derived packets keep it.
  virtual String description() const;

  u32 kind() const { return m_kind; }
  void setKind(u32 kind) { m_kind = kind; }

private:
  u32 m_kind;
};

// A packet with a time stamp; a negative stamp is filled in when handled.
class ZytEvent : public ZytQueuePacket {
public:
  ZytEvent(Utils::TimeValue stamp, u32 kind) : ZytQueuePacket(kind), m_stamp(stamp) {}
  ~ZytEvent() override {}
  virtual int handle() { return 0; }

  // Stamps the event with the engine clock when unstamped, then handles it.
  int process();

  Utils::TimeValue stamp() const { return m_stamp; }
  void setStamp(Utils::TimeValue stamp) { m_stamp = stamp; }

private:
  Utils::TimeValue m_stamp;
};

class ZytMsgReceiver {
public:
  virtual ~ZytMsgReceiver() {}
  // The packet stays the queue's: a receiver must not delete it.
  virtual void receive(ZytQueuePacket* packet) = 0;
};

// Non-zero when the queued and the new packet annihilate each other.
typedef int (*PacketCancelRule)(const ZytQueuePacket* queued, const ZytQueuePacket* fresh);

// Takes no lock: every caller is a cooperative engine thread and nothing
// here yields.
class ZytPacketQueue {
public:
  ZytPacketQueue();
  // Forgets the queued packets without deleting them (their objects may be
  // gone at exit) and frees the receiver map.
  ~ZytPacketQueue();
  ZytPacketQueue(const ZytPacketQueue&) = delete;
  ZytPacketQueue& operator=(const ZytPacketQueue&) = delete;

  static ZytPacketQueue* instance();

  // Replaces an earlier receiver of the kind. Receivers are not owned.
  void subscribe(u32 kind, ZytMsgReceiver* receiver);
  // 1 when the kind had a receiver, else 0.
  int unsubscribe(u32 kind);
  void clearReceivers();
  ZytMsgReceiver* receiver(u32 kind) const;

  // Takes ownership of the packet in every case. False for a null packet
  // and for one that found no room in the queue (deleted, out of memory
  // raised): it will not be delivered. Room reserved for others is not
  // taken.
  bool post(ZytQueuePacket* packet, int immediate, PacketCancelRule cancels);
  // Room for one more packet kept beyond every earlier reservation, so that
  // posting it later takes no memory; false (nothing kept) without memory.
  bool reserve();
  // Gives a reservation's room back unused.
  void unreserve();
  // Posts a packet (not immediate) into reserved room: takes no memory.
  void postReserved(ZytQueuePacket* packet, PacketCancelRule cancels);
  u32 reservedCount() const { return m_reserved; }
  // Delivers the packets in the first count slots (count -1: all), packets
  // appended meanwhile included while they fall below count.
  void dispatch(u32 count);
  // Hands the packet to its kind's receiver, if any, and deletes it.
  void deliver(ZytQueuePacket* packet);
  // Hands the caller's packet to its kind's receiver, if any, now: an
  // immediate post that takes no memory.
  void deliverNow(ZytQueuePacket& packet);

  // Slots, cancelled (null) ones included.
  u32 queuedCount() const { return m_queued.count(); }
  ZytQueuePacket* queuedAt(u32 index) const { return m_queued[index]; }

private:
  IntKeyTree m_receivers;
  Utils::Vector<ZytQueuePacket*> m_queued;
  u32 m_reserved;
};

// A packet made, and given room in the engine's queue, ahead of its post,
// so that the post itself takes no memory. Deleted, its room given back,
// when it goes unposted.
class ZytReservedPacket {
public:
  ZytReservedPacket() : m_packet(nullptr) {}
  ~ZytReservedPacket() { discard(); }
  ZytReservedPacket(const ZytReservedPacket&) = delete;
  ZytReservedPacket& operator=(const ZytReservedPacket&) = delete;

  // Takes the packet (null: none made) in place of an earlier one; false,
  // with out of memory raised and nothing kept, without it or its room.
  bool prepare(ZytQueuePacket* packet);
  bool isPrepared() const { return m_packet != nullptr; }
  ZytQueuePacket* packet() const { return m_packet; }
  // Posts the packet into its room (nothing when none is prepared).
  void post(PacketCancelRule cancels = nullptr);
  void discard();

private:
  ZytQueuePacket* m_packet;
};
