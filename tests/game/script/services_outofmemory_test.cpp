// The framework's services with every allocation failed in turn: a tick
// listener scheduled and then rescheduled, a timer entry, a message link,
// a broadcast over it, a peer leaving all its links, a named peer, and a
// posted message. Each call either does all it says or answers out of
// memory and leaves things as they were; nothing is kept once the
// services are let go.
#include "game/entity/applink.h"
#include "game/entity/tickmgr.h"
#include "game/entity/timer.h"
#include "game/script/gamedev_fixture.h"
#include "game/script/oomwatch.h"
#include "game/script/repository.h"
#include "support/allocsweep.h"

using namespace Zy;

namespace {

class Ticks : public TickListener {
public:
  void onTick(float) override {}
};

class Fires : public TimerListener {
public:
  void onTimer(double) override {}
};

// Counts what it receives; takes no memory.
class Peer : public MessagePeerBase {
public:
  ZyResult receiveMessage(MessagePeer*, Message*, Com::Unknown*) override {
    ++received;
    return ZY_OK;
  }
  int received = 0;
};

// What the calls answered and what they left; every check of a run is
// made with memory back.
struct Outcome {
  ZyResult scheduled = ZY_OK, rescheduled = ZY_OK, timed = ZY_OK, linked = ZY_OK, sent = ZY_OK, named = ZY_OK,
           posted = ZY_OK;
  bool scheduledAfter = false, rescheduledKept = false, linkAfter = false, linksLeft = false, namedAfter = false,
       postTried = false;
  u32 timerEntries = 0, linkedPeers = 0, queued = 0;
  int received = 0;
};

void exercise(Outcome& out, Ticks& ticks, Fires& fires, Peer& listener, Peer& source) {
  TickManagerImpl& tickManager = TickManagerImpl::instance();
  out.scheduled = tickManager.schedule(&ticks, 1, 0.5f);
  out.scheduledAfter = tickManager.isScheduled(&ticks);
  if (out.scheduled >= 0) {
    out.rescheduled = tickManager.schedule(&ticks, 2, 0.25f);
    out.rescheduledKept = tickManager.isScheduled(&ticks);
  }
  out.timed = TimerImpl::instance().schedule(&fires, 1.0f);
  out.timerEntries = TimerImpl::instance().entryCount();

  ComRef<MessageManager> messages;
  messages.adopt(obtainMessageManager());
  MessageManagerImpl* impl = static_cast<MessageManagerImpl*>(messages.get());
  if (impl) {
    out.linked = impl->subscribe(listener.peer(), source.peer());
    out.linkAfter = impl->hasLink(source.peer(), listener.peer());
    out.linkedPeers = impl->linkedPeerCount();
    ComRef<MessageType> type;
    out.sent = impl->messageType("ping", type.out());
    ComRef<ZytMessage> ping;
    if (out.sent >= 0) {
      ping.adopt(newMessage(type.get()));
      out.sent = ping ? impl->sendMessage(source.peer(), nullptr, ping.get(), nullptr) : ZY_E_OUTOFMEMORY;
    }
    out.received = listener.received;
    out.postTried = ping.get() != nullptr;
    if (ping) out.posted = impl->postMessage(source.peer(), listener.peer(), ping.get(), nullptr, 1.0f);
    out.queued = ZytMessageQueue::instance().queuedCount();
    impl->unsubscribeAll(listener.peer());
    out.linksLeft = impl->linkedPeerCount() != 0;
  } else {
    out.linked = out.sent = out.posted = ZY_E_OUTOFMEMORY;
  }

  ComRef<ZytScriptRepository> repository;
  repository.adopt(obtainScriptRepository());
  out.named = repository ? repository->registerPeer("door", source.peer()) : ZY_E_OUTOFMEMORY;
  if (repository) {
    PeerPointerRef* ref = repository->peerByName("door");
    out.namedAfter = ref && ref->get() == source.peer();
    releasePeerRef(ref);
    repository->unregisterPeer("door");
  }
  TickManagerImpl::instance().cancel(&ticks);
  TimerImpl::instance().cancel(&fires);
}

// A call either did what it says or answered out of memory with nothing
// done; unsubscribeAll always leaves no link.
void check(const Outcome& out, bool reached) {
  for (ZyResult r : {out.scheduled, out.rescheduled, out.timed, out.linked, out.sent, out.named, out.posted}) {
    EXPECT_TRUE(r >= 0 || r == ZY_E_OUTOFMEMORY) << std::hex << r;
    if (!reached) {
      EXPECT_GE(r, 0) << std::hex << r;
    }
  }
  EXPECT_EQ(out.scheduledAfter, out.scheduled >= 0);
  // A reschedule short of memory keeps the ticking the listener had.
  if (out.scheduled >= 0) {
    EXPECT_TRUE(out.rescheduledKept);
  }
  EXPECT_EQ(out.timerEntries, out.timed >= 0 ? 1u : 0u);
  EXPECT_EQ(out.linkAfter, out.linked >= 0);
  if (out.linked < 0) {
    EXPECT_EQ(out.linkedPeers, 0u) << "a link half-made";
  }
  if (out.linked >= 0 && out.sent >= 0) {
    EXPECT_EQ(out.received, 1) << "a broadcast answered success unheard";
  }
  EXPECT_EQ(out.queued, out.postTried && out.posted >= 0 ? 1u : 0u);
  EXPECT_FALSE(out.linksLeft) << "a peer kept links after leaving them all";
  EXPECT_EQ(out.namedAfter, out.named >= 0);
}

void letGoOfServices() {
  resetGamedevSingletons();
  GameApp::notifyUpdate(GameApp::time());
}

class ServicesOutOfMemory : public GamedevTest {};

TEST_F(ServicesOutOfMemory, EachCallDoesAllItSaysOrAnswersAndLeavesThingsAsTheyWere) {
  oomtest::ErrorChannelWatch watch;
  {
    Ticks ticks;
    Fires fires;
    Peer listener, source;
    Outcome out;
    exercise(out, ticks, fires, listener, source);
    letGoOfServices();
    check(out, false);
  }
  allocsweep::sweep("framework services", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    Ticks ticks;
    Fires fires;
    Peer listener, source;
    Outcome out;
    exercise(out, ticks, fires, listener, source);
    run.recover();
    letGoOfServices();
    check(out, run.reached());
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the services were let go";
    EXPECT_EQ(listener.refCount(), 1u);
    EXPECT_EQ(source.refCount(), 1u);
  });
}

}  // namespace
