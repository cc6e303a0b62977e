// Posting and dispatching world messages through the packet queue, against
// a standard deque of owned packets with one virtual call each.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>

#include "queue/apimsg.h"
#include "queue/packetqueue.h"

namespace {

// A million packets in frames of a thousand: the console's heap could not
// hold them all at once, and the frame dispatches what one frame posted.
constexpr int kPackets = 1000000;
constexpr int kPerFrame = 1000;

class CountingReceiver : public ZytMsgReceiver {
public:
  void receive(ZytQueuePacket* packet) override { sum += packet->kind(); }
  u64 sum = 0;
};

void BM_PacketQueuePostDispatch(benchmark::State& state) {
  ZytPacketQueue queue;
  CountingReceiver receiver;
  queue.subscribe(PACKET_ENTER_BOUNDS, &receiver);
  for (auto _ : state) {
    for (int frame = 0; frame < kPackets / kPerFrame; ++frame) {
      for (int i = 0; i < kPerFrame; ++i)
        queue.post(new ZytAPIMessage(PACKET_ENTER_BOUNDS), 0, nullptr);
      queue.dispatch(queue.queuedCount());
    }
  }
  benchmark::DoNotOptimize(receiver.sum);
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_PacketQueuePostDispatch)->Unit(benchmark::kMillisecond);

// The peer: the same message class, a deque and one virtual call each.
struct Handler {
  virtual ~Handler() {}
  virtual void receive(ZytQueuePacket* packet) = 0;
};
struct CountingHandler : Handler {
  void receive(ZytQueuePacket* packet) override { sum += packet->kind(); }
  u64 sum = 0;
};

void BM_DequeOfUniquePtr(benchmark::State& state) {
  std::deque<std::unique_ptr<ZytQueuePacket>> queue;
  CountingHandler handler;
  Handler* target = &handler;
  for (auto _ : state) {
    for (int frame = 0; frame < kPackets / kPerFrame; ++frame) {
      for (int i = 0; i < kPerFrame; ++i)
        queue.push_back(std::unique_ptr<ZytQueuePacket>(new ZytAPIMessage(PACKET_ENTER_BOUNDS)));
      while (!queue.empty()) {
        target->receive(queue.front().get());
        queue.pop_front();
      }
    }
  }
  benchmark::DoNotOptimize(handler.sum);
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_DequeOfUniquePtr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
