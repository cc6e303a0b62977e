/*
 * Keeps posted messages sorted by due time and hands them to the message manager when the
 * application's clock reaches that time. A post inserts one record; the application's update runs
 * a pass, which moves the due records off the front of the list into a local vector and sends them
 * one by one. Cancelling only clears a record's live flag, in the queue and in the pass under way,
 * so a delivery that drops a peer never shifts the records being walked.
 */
#include "game/script/msgqueue.h"

#include <new>

#include "game/entity/module.h"

namespace Zy {

namespace {

// The queue lives in place here: making it never fails.
alignas(ZytMessageQueue) unsigned char s_queueStorage[sizeof(ZytMessageQueue)];
ZytMessageQueue* s_queue = nullptr;

bool involves(const ComRef<MessagePeer>& a, const ComRef<MessagePeer>& b, MessagePeer* peer) {
  return a.get() == peer || b.get() == peer;
}

}  // namespace

ZytMessageQueue& ZytMessageQueue::instance() {
  if (!s_queue) {
    s_queue = new (s_queueStorage) ZytMessageQueue;
    s_queue->listen();
  }
  return *s_queue;
}

void ZytMessageQueue::resetForTests() {
  // Placement new made the object in static storage, so the destructor is called by hand and
  // nothing is freed.
  if (s_queue) s_queue->~ZytMessageQueue();
  s_queue = nullptr;
}

ZytMessageQueue::ZytMessageQueue() : m_inFlight(nullptr), m_listening(false) {}

ZytMessageQueue::~ZytMessageQueue() {
  if (m_listening) GameApp::removeListener(this);
}

bool ZytMessageQueue::listen() {
  if (!m_listening) m_listening = GameApp::addListener(this) >= 0;
  return m_listening;
}

ZyResult ZytMessageQueue::post(MessagePeer* sender, MessagePeer* target, Message* message, Com::Unknown* result,
                           float delay) {
  // A queue the application does not update would never deliver.
  if (!listen()) return ZY_E_OUTOFMEMORY;
  Record record;
  record.due = Utils::TimeValue(Utils::TimeValue::fromSecondsDouble(GameApp::time()).value +
                                Utils::TimeValue::fromSeconds(delay).value);
  record.sender.set(sender);
  record.target.set(target);
  record.message.set(message);
  record.result.set(result);
  record.live = 1;
  // The list stays sorted, with a new record behind those of equal time: due times 10, 20, 20, 30
  // and a new 20 give index 3.
  const u32 at = positionAfterDue(m_records, record.due.value, [](const Record& r) { return r.due.value; });
  return m_records.insertAt(record, at) ? ZY_OK : ZY_E_OUTOFMEMORY;
}

void ZytMessageQueue::dropMessagesOf(MessagePeer* peer) {
  if (!peer) return;
  for (Record& r : m_records)
    if (involves(r.sender, r.target, peer)) r.live = 0;
  if (m_inFlight)
    for (Record& r : *m_inFlight)
      if (involves(r.sender, r.target, peer)) r.live = 0;
}

void ZytMessageQueue::deliverDue(double seconds) {
  const Utils::TimeValue now = Utils::TimeValue::fromSecondsDouble(seconds);
  u32 due = 0;
  while (due < m_records.count() && m_records[due].due.value <= now.value) ++due;
  if (due == 0) return;

  // Records that cannot join the pass for want of memory stay queued, in
  // order, for the next one.
  Utils::Vector<Record> pass;
  // Cancelled records count as taken without being copied. With A live, B cancelled and C failing
  // to append, taken is 2: A is sent, B vanishes and C stays at the front.
  u32 taken = 0;
  while (taken < due && (!m_records[taken].live || pass.append(m_records[taken]) >= 0)) ++taken;
  // The records leave the queue before the first send, so a delivery that posts or starts another
  // pass cannot meet them again.
  if (taken) m_records.removeRange(0, taken);
  if (pass.isEmpty()) return;

  ComRef<MessageManager> manager;
  manager.adopt(obtainMessageManager());
  // The old pointer is put back at the end because pass is a local that dies on return.
  Utils::Vector<Record>* outer = m_inFlight;
  m_inFlight = &pass;
  for (u32 i = 0; i < pass.count(); ++i) {
    if (!pass[i].live || !manager) continue;
    // A copy: the delivery may cancel later records of this pass.
    const Record r = pass[i];
    manager->sendMessage(r.sender.get(), r.target.get(), r.message.get(), r.result.get());
  }
  m_inFlight = outer;
}

}  // namespace Zy
