// Messages, message types, the message manager's links and the
// delayed-message queue.
#include <algorithm>
#include <functional>
#include <random>

#include "gamedev_fixture.h"
#include "game/entity/applink.h"
#include "support/allocsweep.h"

using namespace Zy;

namespace {

// Shared by the tests of links and, through QueueTest, by those of the queue. The peers made by
// peer() write to one order list, so that list shows the sequence of deliveries across peers,
// while a peer's own received list shows what reached it.
class MessageTest : public GamedevTest {
protected:
  void SetUp() override {
    GamedevTest::SetUp();
    manager.adopt(obtainMessageManager());
    // A fatal failure here keeps the test body from running, but TearDown still runs. It then
    // finds peers empty, since only test bodies call peer(), and so does not go through the null
    // manager.
    ASSERT_TRUE(manager);
  }
  void TearDown() override {
    // A link holds a reference to its peer, so Release alone could leave a linked peer alive with
    // a pointer to this fixture's order list. Unsubscribing first drops its links and its queued
    // messages, and then the fixture's own reference goes. The manager must still be held at this
    // point.
    for (RecordingPeer* p : peers) {
      manager->unsubscribeAll(p);
      p->Release();
    }
    manager.reset();
    GamedevTest::TearDown();
  }
  // The peers vector keeps the reference that new gave; the caller borrows the pointer, which
  // stays good until TearDown. Tests must not release it themselves.
  RecordingPeer* peer() {
    peers.push_back(new RecordingPeer(&order));
    return peers.back();
  }
  ComRef<MessageType> type(const char* name) {
    ComRef<MessageType> t;
    manager->messageType(name, t.out());
    return t;
  }
  // A null type is accepted and gives a message without one, which the tests of untyped broadcasts
  // and of arguments use.
  ComRef<ZytMessage> message(MessageType* t) {
    ComRef<ZytMessage> m;
    m.adopt(newMessage(t));
    return m;
  }
  // The cast is unchecked and relies on the manager being a MessageManagerImpl. It gives the tests
  // hasLink and linkedPeerCount, which they read through the implementation class.
  MessageManagerImpl* impl() { return static_cast<MessageManagerImpl*>(manager.get()); }

  ComRef<MessageManager> manager;
  std::vector<RecordingPeer*> peers;
  // Borrowed pointers, one for each delivery to a peer made by peer(), oldest first. A test that
  // sends twice clears it in between.
  std::vector<RecordingPeer*> order;
};

TEST_F(MessageTest, BroadcastsReachListenersInAddressOrder) {
  RecordingPeer* source = peer();
  std::vector<RecordingPeer*> listeners;
  for (int i = 0; i < 8; ++i) listeners.push_back(peer());
  std::vector<RecordingPeer*> shuffled = listeners;
  // The listeners subscribe in a mixed order with a fixed seed, so a manager that delivered in
  // order of subscription would not pass by luck of having subscribed them in the order they were
  // made.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (RecordingPeer* l : shuffled) EXPECT_EQ(ZY_OK, manager->subscribe(l, source));
  ComRef<MessageType> hit = type("hit");
  ComRef<ZytMessage> m = message(hit.get());
  EXPECT_EQ(ZY_OK, manager->sendMessage(source, nullptr, m.get(), nullptr));
  std::vector<RecordingPeer*> expected = listeners;
  // The key is the address of the MessagePeer base, which need not equal that of the RecordingPeer
  // around it. Comparing as integers gives a plain numeric order, where < on pointers to unrelated
  // objects has no specified result.
  std::sort(expected.begin(), expected.end(),
            [](RecordingPeer* a, RecordingPeer* b) { return (uintptr_t)static_cast<MessagePeer*>(a) <
                                                            (uintptr_t)static_cast<MessagePeer*>(b); });
  EXPECT_EQ(expected, order);
  for (RecordingPeer* l : listeners) {
    ASSERT_EQ(1u, l->received.size());
    EXPECT_EQ(source, l->received[0].sender);
    EXPECT_EQ(m.get(), l->received[0].message);
  }
  // Nobody subscribed to a listener's own broadcasts but the source.
  order.clear();
  // Subscribing made the link both ways, so a broadcast by a listener comes back to the source,
  // and to no other listener.
  manager->sendMessage(listeners[0], nullptr, m.get(), nullptr);
  EXPECT_EQ(std::vector<RecordingPeer*>{source}, order);
}

TEST_F(MessageTest, SendingWithoutLinks) {
  RecordingPeer *a = peer(), *b = peer();
  ComRef<ZytMessage> m = message(type("x").get());
  EXPECT_EQ(ZY_OK, manager->sendMessage(a, nullptr, m.get(), nullptr));
  EXPECT_TRUE(order.empty());
  // A direct send ignores links; a message without a type reaches no one
  // as a broadcast.
  ComRef<ScriptThing> reply;
  reply.adopt(new ScriptThing);
  EXPECT_EQ(ZY_OK, manager->sendMessage(a, b, m.get(), reply.get()));
  ASSERT_EQ(1u, b->received.size());
  EXPECT_EQ(static_cast<Com::Unknown*>(reply.get()), b->received[0].result);
  // With this link b would hear a typed broadcast by a. Its count staying at 1 below is therefore
  // due to the missing type and not to a missing link.
  manager->subscribe(b, a);
  ComRef<ZytMessage> untyped = message(nullptr);
  EXPECT_EQ(ZY_OK, manager->sendMessage(a, nullptr, untyped.get(), nullptr));
  EXPECT_EQ(1u, b->received.size());
  // A null message, listener or source is refused as an invalid argument. Removing a link that was
  // never made, or all links of a null peer, counts as done and returns ZY_OK.
  EXPECT_EQ(ZY_E_INVALIDARG, manager->sendMessage(a, b, nullptr, nullptr));
  EXPECT_EQ(ZY_E_INVALIDARG, manager->postMessage(a, b, nullptr, nullptr, 0.0f));
  EXPECT_EQ(ZY_E_INVALIDARG, manager->subscribe(nullptr, a));
  EXPECT_EQ(ZY_E_INVALIDARG, manager->subscribeType(a, nullptr, nullptr));
  EXPECT_EQ(ZY_E_INVALIDARG, manager->unsubscribe(a, nullptr));
  EXPECT_EQ(ZY_OK, manager->unsubscribe(a, peer()));
  EXPECT_EQ(ZY_OK, manager->unsubscribeAll(nullptr));
}

// Who hears whom after each form of subscription.
TEST_F(MessageTest, SubscriptionForms) {
  ComRef<MessageType> t = type("t"), u = type("u");
  ComRef<ZytMessage> mt = message(t.get()), mu = message(u.get());
  RecordingPeer *r = peer(), *s = peer();

  manager->subscribe(r, s);
  manager->sendMessage(r, nullptr, mt.get(), nullptr);
  EXPECT_EQ(1u, s->received.size()) << "the source hears the listener";

  // Naming a type narrows the link that already exists and adds no second one: of the two
  // broadcasts by s, r hears the one of type t and misses the one of type u.
  manager->subscribeType(r, s, t.get());
  manager->sendMessage(s, nullptr, mu.get(), nullptr);
  manager->sendMessage(s, nullptr, mt.get(), nullptr);
  ASSERT_EQ(1u, r->received.size());
  EXPECT_EQ(mt.get(), r->received[0].message);

  RecordingPeer *quiet = peer(), *src = peer();
  // With flags 0 the link goes one way: src hears quiet, and quiet does not hear src.
  // hasLink(quiet, src) is true for just that direction, so its first argument is the sender and
  // its second the one who hears.
  manager->subscribeEx(quiet, src, 0);
  manager->sendMessage(quiet, nullptr, mt.get(), nullptr);
  manager->sendMessage(src, nullptr, mt.get(), nullptr);
  EXPECT_EQ(1u, src->received.size());
  EXPECT_TRUE(quiet->received.empty());
  EXPECT_TRUE(impl()->hasLink(quiet, src));
  EXPECT_FALSE(impl()->hasLink(src, quiet));

  // One call removes both directions, although r and s were linked both ways and the link had been
  // narrowed to a type.
  manager->unsubscribe(r, s);
  EXPECT_FALSE(impl()->hasLink(r, s));
  EXPECT_FALSE(impl()->hasLink(s, r));
}

TEST_F(MessageTest, MaskedSubscriptions) {
  RecordingPeer *listener = peer(), *source = peer(), *all = peer(), *typed = peer();
  // The results follow id & mask: 6 is binary 110, so id 2 (010) shares a bit and gets through,
  // while id 1 (001) and id 0 share none. A mask of 0 filters nothing, so that peer hears all
  // three messages.
  manager->subscribeMasked(listener, source, 6);
  manager->subscribeMasked(all, source, 0);
  ComRef<MessageType> two = type("two"), one = type("one"), zero = type("zero");
  two->setId(2);
  one->setId(1);
  manager->subscribeType(typed, source, one.get());
  // Keeps a reference to each message until the test ends, so the pointers the peers recorded can
  // still be followed after the loop.
  std::vector<ComRef<ZytMessage>> sent;
  for (MessageType* t : {two.get(), one.get(), zero.get()}) {
    sent.push_back(message(t));
    manager->sendMessage(source, nullptr, sent.back().get(), nullptr);
  }
  ASSERT_EQ(1u, listener->received.size());
  ComRef<MessageType> got;
  listener->received[0].message->getType(got.out());
  EXPECT_EQ(two.get(), got.get());
  EXPECT_EQ(3u, all->received.size());
  EXPECT_EQ(1u, typed->received.size());
}

TEST_F(MessageTest, ListenerLeavingDuringABroadcastStillHearsItOnce) {
  RecordingPeer* source = peer();
  RecordingPeer *a = peer(), *b = peer();
  manager->subscribe(a, source);
  manager->subscribe(b, source);
  struct Ctx {
    MessageManager* manager;
    RecordingPeer *source, *a, *b;
  } ctx = {manager.get(), source, a, b};
  // Whichever listener hears first removes both links, including that of the one still waiting.
  // Both must hear the first broadcast all the same, so its receivers have to be settled before
  // the first callback runs. The second broadcast then finds no links.
  auto leave = [](RecordingPeer* self, MessagePeer*, Message*) {
    Ctx* c = static_cast<Ctx*>(self->context);
    c->manager->unsubscribe(c->a, c->source);
    c->manager->unsubscribe(c->b, c->source);
  };
  a->context = b->context = &ctx;
  a->onReceive = b->onReceive = leave;
  ComRef<ZytMessage> m = message(type("x").get());
  manager->sendMessage(source, nullptr, m.get(), nullptr);
  EXPECT_EQ(1u, a->received.size());
  EXPECT_EQ(1u, b->received.size());
  manager->sendMessage(source, nullptr, m.get(), nullptr);
  EXPECT_EQ(1u, a->received.size());
  EXPECT_EQ(1u, b->received.size());
  EXPECT_EQ(0u, impl()->linkedPeerCount());
}

TEST_F(MessageTest, LinksHoldPeersUntilTheyLeave) {
  RecordingPeer* source = peer();
  // Made without peer(), so TearDown does not release it and the count is this test's own.
  // Subscribing makes two links, one each way, and each holds the listener: 1 + 2 = 3.
  RecordingPeer* listener = new RecordingPeer;
  manager->subscribe(listener, source);
  EXPECT_EQ(3u, listener->refCount());  // ours, and one per link
  manager->unsubscribeAll(listener);
  EXPECT_EQ(1u, listener->refCount());
  EXPECT_EQ(0u, impl()->linkedPeerCount());
  listener->Release();
}

TEST_F(MessageTest, Arguments) {
  ComRef<ZytMessage> m = message(nullptr);
  VariantRef v;
  v.adopt(newVariant());
  // Setting index 3 on an empty message grows it to four arguments. The gap 0 to 2 reads as null
  // with ZY_OK, unlike index 4, which is past the end and refused.
  EXPECT_EQ(ZY_OK, m->setArgument(3, v.get()));
  ASSERT_EQ(4u, m->argumentCount());
  for (u32 i = 0; i < 3; ++i) {
    VariantRef a;
    EXPECT_EQ(ZY_OK, m->getArgument(i, a.out()));
    EXPECT_FALSE(a);
  }
  VariantRef third;
  m->getArgument(3, third.out());
  EXPECT_EQ(v.get(), third.get());
  // Starts out non-null, so finding it null afterwards proves that a refused read clears the
  // caller's pointer.
  ZytVariant* out = v.get();
  EXPECT_EQ(ZY_E_INVALIDARG, m->getArgument(4, &out));
  EXPECT_EQ(nullptr, out);
  ComRef<ScriptThing> notVariant;
  notVariant.adopt(new ScriptThing);
  // An object that is no variant, and null, each still take a place: 4 + 2 = 6 arguments.
  EXPECT_EQ(ZY_OK, m->addArgument(notVariant.get()));
  EXPECT_EQ(ZY_OK, m->addArgument(nullptr));
  EXPECT_EQ(6u, m->argumentCount());
  m->setArgument(1, v.get());
  Variant* second = nullptr;
  m->argument(1, &second);
  EXPECT_EQ(static_cast<Variant*>(v.get()), second);
  // The raw out pointer carries a reference that no ComRef owns, so it is released by hand.
  second->Release();
}

TEST_F(MessageTest, TypesAreInternedByName) {
  ComRef<MessageType> a = type("walk"), b = type("walk"), c = type("run");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_STREQ("walk", a->name().text());
  EXPECT_EQ(0, a->id());
  // Made by class id: no name, never found by one.
  ComRef<MessageType> loose;
  ASSERT_EQ(ZY_OK, Com::createInstance(CLSID_MessageTypeImpl, nullptr, MessageType::IID, loose.outVoid(),
                                       kGameServicesModule));
  EXPECT_STREQ("", loose->name().text());
  ComRef<ZytMessage> m;
  ASSERT_EQ(ZY_OK, Com::createInstance(CLSID_MessageImpl, nullptr, ZytMessage::IID, m.outVoid(), kGameServicesModule));
  EXPECT_EQ(0u, m->argumentCount());
  ComRef<MessageType> none;
  m->getType(none.out());
  EXPECT_FALSE(none);
  // Once every holder has gone the name makes a new type.
  ComRef<Message> keep;  // a message holds its type
  keep.adopt(newMessage(a.get()));
  a.reset();
  b.reset();
  ComRef<MessageType> held;
  keep->getType(held.out());
  EXPECT_STREQ("walk", held->name().text());
  held.reset();
  keep.reset();
  ComRef<MessageType> again = type("walk");
  EXPECT_STREQ("walk", again->name().text());
  // A count of 1 is the reference held here, so the table of names does not keep a type alive by
  // itself.
  EXPECT_EQ(1u, static_cast<MessageTypeImpl*>(again.get())->refCount());
}

// ------------------------------------------------------------------ queue

class QueueTest : public MessageTest {
protected:
  // Calls the queue directly with the given time, without going through the application's update.
  // Posts take their due time from the last clock.set plus the delay.
  void deliver(double offset) { ZytMessageQueue::instance().deliverDue(clock.seconds(offset)); }
  FrameClock clock;
};

TEST_F(QueueTest, PostsArriveInDueOrderAndPostingOrder) {
  RecordingPeer* target = peer();
  ComRef<MessageType> t = type("t");
  std::vector<ComRef<ZytMessage>> ms;
  for (int i = 0; i < 6; ++i) ms.push_back(message(t.get()));
  clock.set(10.0);
  // Posted at 10.0, these fall due at 10.5, 10.2, 10.5, 10.2, 10.5 and 10.0. The pass at 10.19
  // takes message 5, the one at 10.4 takes 1 and 3, that at 10.49 none, and that at 10.5, where
  // the bound counts as due, takes 0, 2 and 4.
  const float delays[] = {0.5f, 0.2f, 0.5f, 0.2f, 0.5f, 0.0f};
  for (int i = 0; i < 6; ++i) manager->postMessage(nullptr, target, ms[i].get(), nullptr, delays[i]);
  deliver(10.19);
  ASSERT_EQ(1u, target->received.size());
  deliver(10.4);
  ASSERT_EQ(3u, target->received.size());
  deliver(10.49);
  EXPECT_EQ(3u, target->received.size());
  deliver(10.5);
  ASSERT_EQ(6u, target->received.size());
  const int expected[] = {5, 1, 3, 0, 2, 4};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ms[expected[i]].get(), target->received[i].message) << i;
  EXPECT_EQ(0u, ZytMessageQueue::instance().queuedCount());
}

// A delivery pass without memory for its list of due messages leaves those
// it could not take queued: the next pass, with memory, delivers them, so
// that every message arrives once and in due order.
TEST_F(QueueTest, MessagesADeliveryHasNoRoomForWaitForTheNext) {
  // Keeps what it receives in place: it takes no memory.
  class Receiver : public MessagePeerBase {
  public:
    ZyResult receiveMessage(MessagePeer*, Message* message, Com::Unknown*) override {
      // The array is bounded but the count goes on, so repeated deliveries show in the count
      // without writing past the end.
      if (count < 8) got[count] = message;
      ++count;
      return ZY_OK;
    }
    Message* got[8] = {};
    int count = 0;
  };
  ComRef<Receiver> target;
  target.adopt(new Receiver);
  ComRef<MessageType> t = type("t");
  std::vector<ComRef<ZytMessage>> ms;
  for (int i = 0; i < 5; ++i) ms.push_back(message(t.get()));
  const float delays[] = {0.3f, 0.1f, 0.0f, 0.2f, 0.4f};
  const int expected[] = {2, 1, 3, 0, 4};
  allocsweep::sweep("queue delivery", [&](const allocsweep::Run& run) {
    {
      // Setup runs with no request refused, and the scope ends before the delivery, so the
      // refusals fall on the pass under test.
      allocsweep::Unrefused setUp;
      clock.set(10.0);
      target->count = 0;
      for (int i = 0; i < 5; ++i)
        ASSERT_EQ(ZY_OK, manager->postMessage(nullptr, target.get(), ms[i].get(), nullptr, delays[i]));
    }
    deliver(10.5);
    run.recover();
    // The same time as before: it picks up what the first pass left queued. If the first pass took
    // everything, this one must deliver nothing again.
    deliver(10.5);
    ASSERT_EQ(target->count, 5) << "a due message lost or delivered twice";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ms[expected[i]].get(), target->got[i]) << i;
    EXPECT_EQ(0u, ZytMessageQueue::instance().queuedCount());
  });
}

// A receiver that posts again with delay 0 is heard in the next update, so
// one update always ends.
TEST_F(QueueTest, PostsMadeDuringAnUpdateWaitForTheNext) {
  RecordingPeer* target = peer();
  target->context = manager.get();
  target->onReceive = [](RecordingPeer* self, MessagePeer*, Message* m) {
    static_cast<MessageManager*>(self->context)->postMessage(nullptr, self, m, nullptr, 0.0f);
  };
  ComRef<ZytMessage> m = message(type("again").get());
  clock.set(1.0);
  manager->postMessage(nullptr, target, m.get(), nullptr, 0.0f);
  deliver(1.0);
  EXPECT_EQ(1u, target->received.size());
  deliver(1.0);
  EXPECT_EQ(2u, target->received.size());
  // The second delivery has posted once more, and that message is still queued. TearDown removes
  // it by unsubscribing the peer; with the callback gone, no further delivery could post again.
  target->onReceive = nullptr;
}

TEST_F(QueueTest, LeavingPeersLoseTheirQueuedMessages) {
  RecordingPeer *leaving = peer(), *other = peer(), *listener = peer();
  manager->subscribe(listener, other);
  ComRef<ZytMessage> m = message(type("t").get());
  clock.set(2.0);
  manager->postMessage(leaving, other, m.get(), nullptr, 0.1f);  // sent by it
  manager->postMessage(other, leaving, m.get(), nullptr, 0.1f);  // sent to it
  manager->postMessage(other, nullptr, m.get(), nullptr, 0.1f);  // a broadcast of another
  manager->unsubscribeAll(leaving);
  deliver(3.0);
  EXPECT_TRUE(leaving->received.empty());
  EXPECT_TRUE(other->received.empty());
  EXPECT_EQ(1u, listener->received.size());
}

// A peer that leaves while an update delivers loses what is still to come
// in that update.
TEST_F(QueueTest, LeavingDuringAnUpdate) {
  RecordingPeer *first = peer(), *second = peer();
  first->context = manager.get();
  first->onReceive = [](RecordingPeer* self, MessagePeer* sender, Message*) {
    static_cast<MessageManager*>(self->context)->unsubscribeAll(sender);
  };
  ComRef<ZytMessage> m = message(type("t").get());
  clock.set(3.0);
  // Both fall due at once and are delivered in posting order. The first peer's callback
  // unsubscribes the sender, which is the target of the message next in the same pass.
  manager->postMessage(second, first, m.get(), nullptr, 0.0f);
  manager->postMessage(first, second, m.get(), nullptr, 0.0f);
  deliver(3.0);
  EXPECT_EQ(1u, first->received.size());
  EXPECT_TRUE(second->received.empty());
}

TEST_F(QueueTest, TheQueueListensToTheApplication) {
  RecordingPeer* target = peer();
  ComRef<ZytMessage> m = message(type("t").get());
  clock.set(4.0);
  manager->postMessage(nullptr, target, m.get(), nullptr, 0.25f);
  EXPECT_TRUE(GameApp::isListening(&ZytMessageQueue::instance()));
  GameApp::notifyUpdate(clock.seconds(4.2));
  EXPECT_TRUE(target->received.empty());
  GameApp::notifyUpdate(clock.seconds(4.25));
  EXPECT_EQ(1u, target->received.size());
}

// The queue and the timer register with the application when first asked
// for, and again when given work if that found no memory: work is taken
// only by a service the application updates. The application's list of
// listeners is filled to its room first, so that each registration must
// grow it. Each service is swept made in the run, and made before it with
// its first registration refused, so that the run's first request is the
// registration retried.
TEST_F(QueueTest, AServiceTakesWorkOnlyWhileTheApplicationUpdatesIt) {
  struct Idle : ApplicationListener {
    void update(double) override {}
    void closeRequested() override {}
  } idle;
  // Fills the application's list up to its room: an add that would grow it
  // is refused, and the list is then full.
  u32 idles = 0;
  const auto fillListeners = [&] {
    // Each turn lets an add succeed only if it needs no memory, and stops refusing before it looks
    // at the result. The count is kept because the same listener is added many times and must be
    // removed as often.
    for (;;) {
      eefail::failRequest(1, false);
      const ZyResult added = GameApp::addListener(&idle);
      eefail::stop();
      if (added < 0) return;
      ++idles;
    }
  };
  struct Fires : TimerListener {
    void onTimer(double) override { ++fired; }
    int fired = 0;
  } fires;
  // Delivered after the run, with memory back: it may record in its list.
  RecordingPeer* target = peer();
  ComRef<ZytMessage> m = message(type("t").get());
  const struct {
    const char* name;
    std::function<void()> reset;
    std::function<bool()> make;  // whether the service made listens
    std::function<ZyResult()> give;
    std::function<int()> done;
  } cases[] = {
      {"queued message", [] { ZytMessageQueue::resetForTests(); },
       [] { return GameApp::isListening(&ZytMessageQueue::instance()); },
       [&] { return manager->postMessage(nullptr, target, m.get(), nullptr, 0.0f); },
       [&] { return (int)target->received.size(); }},
      {"timer entry", [] { TimerImpl::resetForTests(); }, [] { return GameApp::isListening(&TimerImpl::instance()); },
       [&] { return TimerImpl::instance().schedule(&fires, 0.0f); }, [&] { return fires.fired; }},
  };
  double t = 5.0;
  for (const auto& c : cases) {
    for (const bool madeBefore : {false, true}) {
      const std::string name = std::string(c.name) + (madeBefore ? ", made unregistered" : "");
      allocsweep::sweep(name.c_str(), [&](const allocsweep::Run& run) {
        {
          allocsweep::Unrefused setUp;
          c.reset();
          // The walk drops the slot the service left.
          GameApp::notifyUpdate(clock.seconds(t));
          fillListeners();
          // The service is created here while its first request is refused, so it exists but does
          // not listen. The call to give must then register it before it accepts the work.
          if (madeBefore) {
            eefail::failRequest(1, false);
            const bool listening = c.make();
            eefail::stop();
            ASSERT_FALSE(listening);
          }
          target->received.clear();
          fires.fired = 0;
        }
        const ZyResult given = c.give();
        run.recover();
        // Time moves on by a second in each run, so work given with delay 0 is due at this update,
        // and runs do not share a time.
        t += 1.0;
        clock.set(t);
        GameApp::notifyUpdate(clock.seconds(t));
        // Both outcomes are allowed, but they must agree with what follows: ZY_OK means the work
        // is done exactly once, and a refusal for memory means it is not done at all.
        if (given == ZY_OK) {
          EXPECT_EQ(c.done(), 1) << "work taken by a service the application does not update";
        } else {
          EXPECT_EQ(given, ZY_E_OUTOFMEMORY);
          EXPECT_EQ(c.done(), 0);
        }
      });
    }
    c.reset();
  }
  for (; idles > 0; --idles) GameApp::removeListener(&idle);
  GameApp::notifyUpdate(clock.seconds(t));
}

}  // namespace
