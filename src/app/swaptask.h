// The frame task of an application without a screen: it advances the
// engine clock, calls the application listeners and lets the store unload
// displaced objects, as fast as the threads above it allow.
#pragma once

#include "queue/queuetask.h"

namespace Zy {

class ZytSwapTask : public ZytQueueTask {
public:
  enum { PRIORITY = 2 };

  ZytSwapTask() : ZytQueueTask(THREAD_MODE) {}
  ~ZytSwapTask() override { stop(); }

  void step(ZytQueuePacket** packet, int argument) override;
  const char* name() override { return "SwapTask"; }

  // The first step of the program only records the time (shared by every
  // swap task); tests start over.
  static void resetFirstStep();
};

}  // namespace Zy
