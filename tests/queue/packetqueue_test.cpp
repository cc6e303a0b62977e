// The packet queue: delivery order, partial dispatch, cancellation, and the
// world's message packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/store/oidinfo.h"
#include "queue/apimsg.h"
#include "queue/packetqueue.h"
#include "support/allocsweep.h"
#include "sys/ps2/sysclock.h"

namespace {

std::string g_trace;

// A message that notes its deletion as "~name".
class NamedMessage : public ZytAPIMessage {
public:
  NamedMessage(const char* name, u32 kind, const ZytOIDRefBase& first = ZytOIDRefBase(),
               float value = 0.0f)
      : ZytAPIMessage(kind, first, ZytOIDRefBase(), value), m_name(name) {}
  ~NamedMessage() override { g_trace += std::string("~") + m_name + " "; }
  const char* label() const { return m_name; }

private:
  const char* m_name;
};

// Notes each packet it receives as "tag:name"; may post while receiving.
class TraceReceiver : public ZytMsgReceiver {
public:
  explicit TraceReceiver(const char* tag) : m_tag(tag) {}
  void receive(ZytQueuePacket* packet) override {
    g_trace += std::string(m_tag) + ":" + static_cast<NamedMessage*>(packet)->label() + " ";
    if (postOnReceive) {
      ZytQueuePacket* extra = postOnReceive;
      postOnReceive = nullptr;
      queue->post(extra, 0, nullptr);
    }
  }
  ZytPacketQueue* queue = nullptr;
  ZytQueuePacket* postOnReceive = nullptr;

private:
  const char* m_tag;
};

class PacketQueueTest : public ::testing::Test {
protected:
  void SetUp() override { g_trace.clear(); }
  // Receivers are locals of the tests: gone by now.
  void TearDown() override {
    queue.clearReceivers();
    queue.dispatch((u32)-1);
  }

  void post(const char* name, u32 kind) { queue.post(new NamedMessage(name, kind), 0, nullptr); }
  std::string take() {
    std::string t = g_trace;
    g_trace.clear();
    return t;
  }

  ZytPacketQueue queue;
};

TEST_F(PacketQueueTest, DispatchZeroLeavesEverythingQueued) {
  TraceReceiver r("r");
  queue.subscribe(PACKET_SCOPE, &r);
  post("a", PACKET_SCOPE);
  post("b", PACKET_SCOPE);
  queue.dispatch(0);
  EXPECT_EQ("", take());
  EXPECT_EQ(2u, queue.queuedCount());
  queue.dispatch((u32)-1);
  EXPECT_EQ("r:a ~a r:b ~b ", take());
  EXPECT_EQ(0u, queue.queuedCount());
}

TEST_F(PacketQueueTest, PacketsPostedDuringDispatch) {
  struct Case {
    u32 count;
    const char* first;   // trace of the first dispatch
    u32 left;            // slots left after it
  };
  const Case cases[] = {
      {2, "r:a ~a r:b ~b ", 2},              // c and the new x wait for the next frame
      {(u32)-1, "r:a ~a r:b ~b r:c ~c r:x ~x ", 0},  // all: x comes in the same pass
      {3, "r:a ~a r:b ~b r:c ~c ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    g_trace.clear();
    TraceReceiver r("r");
    r.queue = &queue;
    queue.subscribe(PACKET_ENTER_BOUNDS, &r);
    post("a", PACKET_ENTER_BOUNDS);
    post("b", PACKET_ENTER_BOUNDS);
    post("c", PACKET_ENTER_BOUNDS);
    r.postOnReceive = new NamedMessage("x", PACKET_ENTER_BOUNDS);
    queue.dispatch(c.count);
    EXPECT_EQ(c.first, take());
    EXPECT_EQ(c.left, queue.queuedCount());
    queue.dispatch((u32)-1);
    take();
    EXPECT_EQ(0u, queue.queuedCount());
    queue.clearReceivers();
  }
}

TEST_F(PacketQueueTest, ImmediatePacketIsDeliveredAtOnceAheadOfQueuedOnes) {
  TraceReceiver r("r");
  queue.subscribe(PACKET_NEW_PERSISTENT_OBJECT, &r);
  post("a", PACKET_NEW_PERSISTENT_OBJECT);
  queue.post(new NamedMessage("now", PACKET_NEW_PERSISTENT_OBJECT), 1, nullptr);
  EXPECT_EQ("r:now ~now ", take());
  EXPECT_EQ(1u, queue.queuedCount());
}

TEST_F(PacketQueueTest, KindsWithoutReceiverAreDeletedUnseen) {
  TraceReceiver r("r");
  queue.subscribe(PACKET_SCOPE, &r);
  post("a", PACKET_OBJECT_RESIDENT);
  post("b", PACKET_OBJECT_RESIDENT);
  post("c", PACKET_SCOPE);
  queue.dispatch((u32)-1);
  EXPECT_EQ("~a ~b r:c ~c ", take());
}

TEST_F(PacketQueueTest, SubscriptionsReplaceAndUnsubscribe) {
  TraceReceiver first("one"), second("two"), other("other");
  queue.subscribe(PACKET_EXIT_BOUNDS, &first);
  queue.subscribe(PACKET_CLUMP_LOADED, &other);
  queue.subscribe(PACKET_EXIT_BOUNDS, &second);
  EXPECT_EQ(&second, queue.receiver(PACKET_EXIT_BOUNDS));
  post("a", PACKET_EXIT_BOUNDS);
  post("b", PACKET_CLUMP_LOADED);
  queue.dispatch((u32)-1);
  EXPECT_EQ("two:a ~a other:b ~b ", take());

  EXPECT_EQ(1, queue.unsubscribe(PACKET_EXIT_BOUNDS));
  EXPECT_EQ(0, queue.unsubscribe(PACKET_EXIT_BOUNDS));
  EXPECT_EQ(nullptr, queue.receiver(PACKET_EXIT_BOUNDS));
  EXPECT_EQ(&other, queue.receiver(PACKET_CLUMP_LOADED));
  queue.clearReceivers();
  EXPECT_EQ(nullptr, queue.receiver(PACKET_CLUMP_LOADED));
}

TEST_F(PacketQueueTest, ManyKindsKeepTheirReceivers) {
  TraceReceiver receivers[3] = {TraceReceiver("x"), TraceReceiver("y"), TraceReceiver("z")};
  for (u32 kind = 0; kind < 200; ++kind) queue.subscribe(kind * 7919u, &receivers[kind % 3]);
  for (u32 kind = 0; kind < 200; kind += 2) EXPECT_EQ(1, queue.unsubscribe(kind * 7919u));
  for (u32 kind = 0; kind < 200; ++kind)
    EXPECT_EQ(kind % 2 ? &receivers[kind % 3] : nullptr, queue.receiver(kind * 7919u)) << kind;
}

// Scope packets of placed instances, cancelled by the world's rule.
class ScopeCancelTest : public PacketQueueTest {
protected:
  void SetUp() override {
    PacketQueueTest::SetUp();
    instanceA = ZytOIDRef<>(new OIDInfo(OID(1, 2, 3)));
    instanceB = ZytOIDRef<>(new OIDInfo(OID(4, 5, 6)));
    queue.subscribe(PACKET_SCOPE, &receiver);
  }
  void TearDown() override {
    PacketQueueTest::TearDown();
    instanceA.release();
    instanceB.release();
  }
  void scope(const char* name, const ZytOIDRef<>& instance, float value, u32 kind = PACKET_SCOPE) {
    queue.post(new NamedMessage(name, kind, instance, value), 0, ZytAPIMessage::cancelsSameObject);
  }

  ZytOIDRef<> instanceA, instanceB;
  TraceReceiver receiver{"r"};
};

TEST_F(ScopeCancelTest, OppositePairVanishesAndAThirdIsQueued) {
  scope("in", instanceA, 1.0f);
  scope("out", instanceA, 0.0f);
  EXPECT_EQ("~out ~in ", take());
  ASSERT_EQ(1u, queue.queuedCount());
  EXPECT_EQ(nullptr, queue.queuedAt(0));
  // The null slot is skipped by the walk: the third packet is queued.
  scope("again", instanceA, 1.0f);
  EXPECT_EQ("", take());
  EXPECT_EQ(2u, queue.queuedCount());
  queue.dispatch((u32)-1);
  EXPECT_EQ("r:again ~again ", take());
}

TEST_F(ScopeCancelTest, OnlyTheSameObjectAndKindCancel) {
  scope("a", instanceA, 1.0f);
  scope("b", instanceB, 0.0f);
  scope("other kind", instanceA, 0.0f, PACKET_OBJECT_RESIDENT);
  EXPECT_EQ("", take());
  // The first match only: b goes with b2, a stays.
  scope("b2", instanceB, 1.0f);
  EXPECT_EQ("~b2 ~b ", take());
  queue.post(new NamedMessage("plain", PACKET_SCOPE, instanceA, 0.0f), 0, nullptr);
  queue.dispatch((u32)-1);
  EXPECT_EQ("r:a ~a ~other kind r:plain ~plain ", take());
}

TEST_F(ScopeCancelTest, NullSlotsAreSkippedAndCountedByPartialDispatch) {
  scope("x", instanceA, 1.0f);
  scope("keep", instanceB, 1.0f);
  scope("y", instanceA, 0.0f);  // empties slot 0
  take();
  scope("late", instanceA, 1.0f);
  // Slots: null, keep, late. Two slots are dispatched, the null one among them.
  queue.dispatch(2);
  EXPECT_EQ("r:keep ~keep ", take());
  ASSERT_EQ(1u, queue.queuedCount());
  queue.dispatch(1);
  EXPECT_EQ("r:late ~late ", take());
}

// Without memory a post answers false and its packet goes unseen; room
// reserved beforehand is kept for the packets it was reserved for, however
// many plain posts try to take it meanwhile: plain posts made until one is
// refused use up every free place but the reserved ones.
TEST_F(PacketQueueTest, PostsOutOfMemoryLeaveTheReservedRoomToItsPackets) {
  TraceReceiver r("r");
  queue.subscribe(PACKET_SCOPE, &r);
  const char* const plainNames[] = {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10", "p11", "p12"};
  const u32 plainCount = (u32)(sizeof(plainNames) / sizeof(plainNames[0]));
  const char* const keptNames[] = {"k1", "k2", "k3", "k4", "k5"};
  std::vector<NamedMessage*> plain, kept;
  for (const char* name : plainNames) plain.push_back(new NamedMessage(name, PACKET_SCOPE));
  for (const char* name : keptNames) kept.push_back(new NamedMessage(name, PACKET_SCOPE));
  for (u32 i = 0; i < 6; ++i) ASSERT_TRUE(queue.reserve());
  queue.unreserve();
  EXPECT_EQ(5u, queue.reservedCount());
  bool posted[plainCount] = {};
  u32 before = 0;  // plain posts made before the reserved ones
  u32 reservedLeft = 1;
  g_trace.reserve(512);  // the deletions' notes need no memory then
  {
    // Nothing but posts while every request is refused. A plain post finds
    // room only where the array has some beyond the five reserved; one
    // that finds none deletes its packet at once.
    const allocsweep::Failing failing(1, true);
    while (before < plainCount - 2) {
      posted[before] = queue.post(plain[before], 0, nullptr);
      if (!posted[before++]) break;
    }
    for (NamedMessage* m : kept) queue.postReserved(m, nullptr);
    reservedLeft = queue.reservedCount();
    for (u32 i = before; i < plainCount; ++i) posted[i] = queue.post(plain[i], 0, nullptr);
  }
  EXPECT_EQ(0u, reservedLeft);
  ASSERT_LT(before, plainCount - 2) << "no plain post was refused";
  std::string unseen, expected;
  auto seen = [&](const char* name) { expected += std::string("r:") + name + " ~" + name + " "; };
  for (u32 i = 0; i < plainCount; ++i)
    if (!posted[i]) unseen += std::string("~") + plainNames[i] + " ";
  for (u32 i = 0; i < before; ++i)
    if (posted[i]) seen(plainNames[i]);
  for (const char* name : keptNames) seen(name);
  for (u32 i = before; i < plainCount; ++i)
    if (posted[i]) seen(plainNames[i]);
  EXPECT_EQ(unseen, take());
  queue.dispatch((u32)-1);
  EXPECT_EQ(expected, take());
}

TEST(ZytAPIMessageTest, TextNamesTheKind) {
  const struct {
    u32 kind;
    const char* text;
  } cases[] = {{0, "API Message, scope"},
               {1, "API Message, enter bounds"},
               {2, "API Message, exit bounds"},
               {3, "API Message, unknown type"},
               {7, "API Message, unknown type"},
               {0xFFFFFFFFu, "API Message, unknown type"}};
  for (const auto& c : cases) {
    ZytAPIMessage message(c.kind);
    EXPECT_STREQ(c.text, message.text().cStr());
    EXPECT_STREQ("ZytQueuePacket", message.description().cStr());
  }
}

TEST(ZytAPIMessageTest, DestructionReleasesReferencesAndAttachment) {
  struct Attachment : ZytMessageAttachment {
    ~Attachment() override { g_trace += "attachment gone "; }
  };
  g_trace.clear();
  OIDInfo* first = new OIDInfo(OID(7, 0, 1));
  OIDInfo* second = new OIDInfo(OID(7, 0, 2));
  ZytOIDRef<> a(first), b(second);
  ASSERT_EQ(1u, first->refCount());
  {
    ZytAPIMessage message(PACKET_ENTER_BOUNDS, a, b, 2.5f, -1.0f);
    EXPECT_EQ(2u, first->refCount());
    EXPECT_EQ(2u, second->refCount());
    EXPECT_EQ(b, message.second());
    EXPECT_EQ(2.5f, message.value());
    EXPECT_EQ(-1.0f, message.secondValue());
    message.setSecond(a);
    EXPECT_EQ(1u, second->refCount());
    EXPECT_EQ(3u, first->refCount());
    message.setAttachment(new Attachment);
  }
  EXPECT_EQ("attachment gone ", g_trace);
  EXPECT_EQ(1u, first->refCount());
  EXPECT_EQ(1u, second->refCount());
}

TEST(ZytEventTest, ProcessStampsOnlyUnstampedEvents) {
  struct Handled : ZytEvent {
    Handled(s64 stamp) : ZytEvent(Utils::TimeValue(stamp), 9) {}
    int handle() override { return 42; }
  };
  Utils::ScaledClock::global().pause();
  const Utils::TimeValue now = Utils::ScaledClock::global().now();
  Handled unstamped(-1), stamped(12345);
  EXPECT_EQ(42, unstamped.process());
  EXPECT_EQ(now.value, unstamped.stamp().value);
  EXPECT_EQ(42, stamped.process());
  EXPECT_EQ(12345, stamped.stamp().value);
  ZytEvent plain(Utils::TimeValue(-5), 9);
  EXPECT_EQ(0, plain.process());
  EXPECT_EQ(9u, plain.kind());
}

}  // namespace
