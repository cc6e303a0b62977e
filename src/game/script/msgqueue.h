// The delayed-message queue: posted messages wait here until the engine
// time reaches their due time, then go out through the message manager as
// if sent then.
#pragma once

#include "game/entity/applink.h"
#include "game/script/message.h"
#include "utils/int64.h"
#include "utils/vector.h"

namespace Zy {

class ZytMessageQueue : public ApplicationListener {
public:
  // The one queue, made and registered with the application on first use.
  static ZytMessageQueue& instance();
  // Drops the queue of the process (tests).
  static void resetForTests();

  // ZY_E_OUTOFMEMORY (nothing queued) when the record cannot be kept.
  ZyResult post(MessagePeer* sender, MessagePeer* target, Message* message, Com::Unknown* result, float delay);
  // Queued messages that the peer sent or that go to it are not delivered.
  void dropMessagesOf(MessagePeer* peer);
  // Delivers, in due order, what was due when the pass began; messages
  // posted meanwhile wait for the next pass.
  void deliverDue(double seconds);

  void update(double seconds) override { deliverDue(seconds); }
  void closeRequested() override {}

  u32 queuedCount() const { return m_records.count(); }

private:
  ZytMessageQueue();
  ~ZytMessageQueue() override;

  // Registers the queue with the application unless it is already.
  bool listen();

  struct Record {
    Utils::TimeValue due;
    ComRef<MessagePeer> sender;
    ComRef<MessagePeer> target;
    ComRef<Message> message;
    ComRef<Com::Unknown> result;
    u32 live = 0;
  };

  // Sorted by due time; equal times in posting order.
  Utils::Vector<Record> m_records;
  // The records of the pass under way, which a departing peer cancels too.
  Utils::Vector<Record>* m_inFlight;
  bool m_listening;
};

}  // namespace Zy
