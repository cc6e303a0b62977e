/*
 * Keeps posted packets in slots until dispatch hands each to the receiver of its kind and deletes
 * it. A post delivers at once, cancels against a queued packet, or appends. Cancelled and
 * dispatched slots turn null instead of being removed, so indexes hold while receivers post from
 * inside a delivery. A count of reservations, which ZytReservedPacket takes and gives back, keeps
 * spare capacity for later posts.
 */
#include "queue/packetqueue.h"

#include "kernel/store/classreg.h"
#include "sys/ps2/sysclock.h"
#include "utils/result.h"

String ZytQueuePacket::description() const {
  static const String name = storedClassName<ZytQueuePacket>();
  return name;
}

int ZytEvent::process() {
  if (m_stamp.value < 0) m_stamp = Utils::ScaledClock::global().now();
  return handle();
}

ZytPacketQueue::ZytPacketQueue() : m_reserved(0) {}

ZytPacketQueue::~ZytPacketQueue() {
  m_queued.clear();
  clearReceivers();
}

ZytPacketQueue* ZytPacketQueue::instance() {
  static ZytPacketQueue queue;
  return &queue;
}

void ZytPacketQueue::subscribe(u32 kind, ZytMsgReceiver* receiver) {
  Utils::ATreeCursor cursor(&IntKeyTree::treeOps, &IntKeyTree::nodeOps(), &m_receivers);
  cursor.toRoot();
  const uintptr_t value = (uintptr_t)receiver;
  if (IntKeyTree::find(cursor, &kind)) {
    *IntKeyTree::valueOf(cursor) = value;
    return;
  }
  if (IntKeyTree::insert(cursor, &kind, &value)) cursor.rebalanceAfterInsert();
}

int ZytPacketQueue::unsubscribe(u32 kind) {
  Utils::ATreeCursor cursor(&IntKeyTree::treeOps, &IntKeyTree::nodeOps(), &m_receivers);
  cursor.toRoot();
  if (!IntKeyTree::find(cursor, &kind)) return 0;
  delete static_cast<IntKeyTreeNode*>(cursor.remove());
  return 1;
}

void ZytPacketQueue::clearReceivers() {
  IntKeyTree::deleteSubtree(m_receivers.root_, 1);
  m_receivers.root_ = nullptr;
}

ZytMsgReceiver* ZytPacketQueue::receiver(u32 kind) const {
  IntKeyTreeNode* node = m_receivers.root_;
  while (node && node->key != kind)
    node = static_cast<IntKeyTreeNode*>(node->key < kind ? node->head.right : node->head.left);
  return node ? reinterpret_cast<ZytMsgReceiver*>(node->value) : nullptr;
}

bool ZytPacketQueue::post(ZytQueuePacket* packet, int immediate, PacketCancelRule cancels) {
  if (!packet) return false;
  if (immediate) {
    deliver(packet);
    return true;
  }
  if (cancels) {
    const u32 count = m_queued.count();
    for (u32 i = 0; i < count; ++i) {
      ZytQueuePacket* queued = m_queued[i];
      if (!queued || !cancels(queued, packet)) continue;
      delete packet;
      // Both packets are gone after this, yet the post counts as a success. The slot stays as a
      // null that dispatch skips.
      m_queued[i] = nullptr;
      delete queued;
      return true;
    }
  }
  // The reserved room stays free for the packets it was kept for.
  if (!m_queued.reserve(m_queued.count() + m_reserved + 1)) {
    delete packet;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  (void)m_queued.append(packet);  // room reserved above
  return true;
}

bool ZytPacketQueue::reserve() {
  // With 5 slots and 2 reservations this asks for room for 8. When postReserved later lowers the
  // count from 3 to 2, its post asks for 5 + 2 + 1, the same 8.
  if (!m_queued.reserve(m_queued.count() + m_reserved + 1)) return false;
  ++m_reserved;
  return true;
}

void ZytPacketQueue::unreserve() {
  if (m_reserved) --m_reserved;
}

void ZytPacketQueue::postReserved(ZytQueuePacket* packet, PacketCancelRule cancels) {
  // The room kept makes the post's own reservation take no memory.
  unreserve();
  post(packet, 0, cancels);
}

void ZytPacketQueue::dispatch(u32 count) {
  if (count != 0) {
    // The slot count is read anew each pass: receivers may post.
    for (u32 i = 0; i < m_queued.count() && i < count; ++i) {
      ZytQueuePacket* packet = m_queued[i];
      if (!packet) continue;
      // Emptied before delivery, so that a post made by the receiver cannot cancel against a
      // packet about to be deleted.
      m_queued[i] = nullptr;
      deliver(packet);
    }
  }
  // With 5 slots, a count of 2 drops the first two and keeps three. A count of -1 becomes the
  // largest u32, so the loop has visited every slot and only nulls are discarded.
  if (count < m_queued.count())
    m_queued.removeRange(0, count);
  else
    m_queued.popAll();  // keeps the array for the next frame
}

void ZytPacketQueue::deliver(ZytQueuePacket* packet) {
  if (!packet) return;
  deliverNow(*packet);
  delete packet;
}

void ZytPacketQueue::deliverNow(ZytQueuePacket& packet) {
  if (ZytMsgReceiver* target = receiver(packet.kind())) target->receive(&packet);
}

bool ZytReservedPacket::prepare(ZytQueuePacket* packet) {
  // Gives back the earlier packet's room before asking for new room, so one holder never keeps two
  // reservations.
  discard();
  if (packet && ZytPacketQueue::instance()->reserve()) {
    m_packet = packet;
    return true;
  }
  delete packet;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return false;
}

void ZytReservedPacket::post(PacketCancelRule cancels) {
  if (!m_packet) return;
  ZytPacketQueue::instance()->postReserved(m_packet, cancels);
  // The queue has taken the packet and used up the reservation, so the destructor's discard must
  // find nothing to delete or give back.
  m_packet = nullptr;
}

void ZytReservedPacket::discard() {
  if (!m_packet) return;
  delete m_packet;
  m_packet = nullptr;
  ZytPacketQueue::instance()->unreserve();
}
