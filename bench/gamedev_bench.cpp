// The entity framework's hot paths, each beside a plain reference doing
// the same work:
// - the tick manager running 10,000 listeners of random periods over
//   10,000 frames, against a scheduler on std::priority_queue;
// - one typed broadcast to 1,000 subscribed peers, against calling the
//   same receivers through a std::vector of pointers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <queue>
#include <random>
#include <vector>

#include "gamedev/bases.h"
#include "gamedev/message.h"
#include "gamedev/tickmgr.h"
#include "puppets.h"

namespace {

const int kListeners = 10000;
const int kFrames = 10000;
const double kFrame = 1.0 / 30.0;

struct Counter : Zy::TickListener {
  void onTick(float seconds) override {
    ++ticks;
    elapsed += seconds;
  }
  u64 ticks = 0;
  double elapsed = 0;
};

std::vector<float> periods() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(0.05f, 2.0f);
  std::vector<float> p(kListeners);
  for (float& x : p) x = d(rng);
  return p;
}

void BM_TickManagerRunDue(benchmark::State& state) {
  const std::vector<float> p = periods();
  std::vector<Counter> listeners(kListeners);
  u64 ticks = 0;
  for (auto _ : state) {
    Zy::TickManagerImpl::resetForTests();
    Zy::TickManagerImpl& manager = Zy::TickManagerImpl::instance();
    for (int i = 0; i < kListeners; ++i) manager.schedule(&listeners[i], (s16)(i % 4), p[i]);
    const double start = Zy::GameApp::time();
    for (int f = 1; f <= kFrames; ++f) manager.runDue(start + f * kFrame);
    for (Counter& c : listeners) manager.cancel(&c);
  }
  for (const Counter& c : listeners) ticks += c.ticks;
  state.counters["ticks"] = (double)ticks / state.iterations();
  Zy::TickManagerImpl::resetForTests();
}
BENCHMARK(BM_TickManagerRunDue)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same schedule: due times in 16.16, the due ones of a frame by
// priority, each back a period later.
struct Entry {
  s64 due;
  s64 last;
  s64 period;
  s16 priority;
  Counter* listener;
};
struct Later {
  bool operator()(const Entry& a, const Entry& b) const { return a.due > b.due; }
};

void BM_PriorityQueueReference(benchmark::State& state) {
  const std::vector<float> p = periods();
  std::vector<Counter> listeners(kListeners);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> jitter(0.0f, 1.0f);
  u64 ticks = 0;
  for (auto _ : state) {
    std::priority_queue<Entry, std::vector<Entry>, Later> queue;
    const s64 start = (s64)(Zy::GameApp::time() * 65536.0);
    for (int i = 0; i < kListeners; ++i) {
      const s64 period = (s64)(p[i] * 65536.0f);
      queue.push({start + (s64)(jitter(rng) * p[i] * 65536.0f), start, period, (s16)(i % 4), &listeners[i]});
    }
    std::vector<Entry> due;
    for (int f = 1; f <= kFrames; ++f) {
      const s64 now = (s64)((start / 65536.0 + f * kFrame) * 65536.0);
      due.clear();
      while (!queue.empty() && queue.top().due <= now) {
        due.push_back(queue.top());
        queue.pop();
      }
      std::stable_sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) { return a.priority > b.priority; });
      for (Entry& e : due) {
        const s64 elapsed = now - e.last;
        e.last = now;
        e.due = now + e.period;
        e.listener->onTick((float)elapsed / 65536.0f);
        queue.push(e);
      }
    }
  }
  for (const Counter& c : listeners) ticks += c.ticks;
  state.counters["ticks"] = (double)ticks / state.iterations();
}
BENCHMARK(BM_PriorityQueueReference)->Unit(benchmark::kMillisecond)->Iterations(1);

const int kPeers = 1000;

class Receiver : public Zy::MessagePeerBase {
public:
  ZyResult receiveMessage(Zy::MessagePeer*, Zy::Message* m, Com::Unknown*) override {
    received += m ? 1 : 0;
    return ZY_OK;
  }
  u64 received = 0;
};

struct Peers {
  Peers() {
    for (int i = 0; i < kPeers; ++i) receivers.push_back(new Receiver);
    sender = new Receiver;
  }
  ~Peers() {
    for (Receiver* r : receivers) r->Release();
    sender->Release();
  }
  std::vector<Receiver*> receivers;
  Receiver* sender;
};

void BM_TypedBroadcast(benchmark::State& state) {
  Peers peers;
  Zy::MessageManager* manager = Zy::obtainMessageManager();
  Zy::MessageType* type = nullptr;
  manager->messageType("step", &type);
  for (Receiver* r : peers.receivers) manager->subscribeType(r, peers.sender, type);
  Zy::ZytMessage* message = Zy::newMessage(type);
  for (auto _ : state) manager->sendMessage(peers.sender, nullptr, message, nullptr);
  state.SetItemsProcessed(state.iterations() * kPeers);
  for (Receiver* r : peers.receivers) manager->unsubscribeAll(r);
  manager->unsubscribeAll(peers.sender);
  message->Release();
  type->Release();
  manager->Release();
}
BENCHMARK(BM_TypedBroadcast);

void BM_VectorOfReceivers(benchmark::State& state) {
  Peers peers;
  std::vector<Zy::MessagePeer*> targets(peers.receivers.begin(), peers.receivers.end());
  Zy::ZytMessage* message = Zy::newMessage(nullptr);
  for (auto _ : state)
    for (Zy::MessagePeer* t : targets) t->receiveMessage(peers.sender, message, nullptr);
  state.SetItemsProcessed(state.iterations() * kPeers);
  message->Release();
}
BENCHMARK(BM_VectorOfReceivers);

}  // namespace

BENCHMARK_MAIN();
