// The frame loop of a program with a screen: a queue task whose begin step
// makes the screen on the task's own thread and whose step runs one frame
// in a fixed order (handle purge, engine time, residency tick, input,
// packets, listeners, world update, screen update and present) and keeps
// the frame's averaged timings.
#pragma once

#include "kernel/store/oidref.h"
#include "queue/queuetask.h"
#include "utils/zstring.h"

namespace Zy {

class ZytScreen;

// What the screen is made with.
struct ScreenParameters {
  ::String displayName;
  void* window;
  ::String inputDriverName;   // empty: the default driver
  ::String displayDriverName;  // empty: the default driver
  u32 displayWidth;
  u32 displayHeight;
  u32 width;
  u32 height;
  u32 pixelDepth;
  u32 bufferFlags;
};

class ZytScreenTask : public ZytQueueTask {
public:
  enum { PRIORITY = 3 };
  enum Average { AVERAGE_WORLD = 0, AVERAGE_RENDER = 1, AVERAGE_APPLICATION = 2, AVERAGE_COUNT = 4 };

  explicit ZytScreenTask(const ScreenParameters& parameters);
  ~ZytScreenTask() override;

  void step(ZytQueuePacket** packet, int argument) override;
  const char* name() override { return "ScreenTask"; }
  // 1 when begin made a screen.
  int startHook() override;
  void begin() override;
  void end() override;
  // Shuts the screen down.
  void stopHook() override;

  // fps > 0: one frame per 1/fps s at most; 0: no limit; < 0: no change.
  void setFrameRate(float fps) {
    if (fps > 0.0f)
      setInterval(1.0f / fps);
    else if (fps == 0.0f)
      setInterval(0.0f);
  }

  const ZytOIDRef<>& screenRef() const { return m_screen; }
  ZytScreen* screen() const;
  const ScreenParameters& parameters() const { return m_parameters; }
  // Milliseconds, each new value the mean of the sample and the old value.
  const float* averages() const { return m_averages; }

  // The first frame of the program only records the time; tests start
  // over.
  static void resetFirstFrame();

private:
  void runFrame();
  void noteAverages(const Utils::TimeValue t[5]);

  ZytOIDRef<> m_screen;
  ScreenParameters m_parameters;
  float m_averages[AVERAGE_COUNT];
};

}  // namespace Zy
