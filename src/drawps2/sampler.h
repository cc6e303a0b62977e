// The GPU activity sampler: timer 1 samples the busy state of VIF1, VU1 and
// the GIF, and each present draws the samples over the picture as three
// bars, with marks at vertical blanks and VIF1 interrupts.
#pragma once

#include "drawps2/gspacket.h"
#include "utils/types.h"

namespace Draw {

class Ps2DisplayDevice;

class Ps2GpuSampler {
public:
  enum { SEGMENTS = 1000, BAR_QWORDS = 3006, VBLANK_MARKS = 5, VIF_MARKS = 100 };
  enum Colour { IDLE, BUSY, PATH3, PATH2, WAITING };

  Ps2GpuSampler(Ps2DisplayDevice* device, u32 period, u32 capacity);
  ~Ps2GpuSampler();

  // Sends the overlay for the frame and waits for it.
  void draw();
  void reset();
  void markVerticalBlank();
  // Timer 1 and VIF1 interrupt bodies.
  void sample();
  void markVif1Interrupt();

  void setStep(u32 step) { m_step = step; }
  u32 step() const { return m_step; }
  u32 sampleCount() const { return m_sampleCount; }
  u32 period() const { return m_period; }
  u32 capacity() const { return m_capacity; }
  u32 vblankMarkCount() const { return m_vblankMarkCount; }
  u32 vifMarkCount() const { return m_vifMarkCount; }
  int timerHandler() const { return m_timerHandler; }
  // The colour of segment i of bar b after the last draw.
  u64 segmentColour(u32 bar, u32 segment) const;
  static u64 colourWord(Colour c);
  const Qword* barPacket(u32 bar) const { return m_bars[bar]; }

private:
  void buildPackets();
  void freePackets();
  Colour colourOf(u32 bar, u32 sample) const;
  u32 segmentX(u32 segment) const;
  void placeMarks(Qword* packet, const u32* marks, u32 count, u32 capacity, u32 rgba, u32 y0, u32 y1);

  Ps2DisplayDevice* m_device;
  u32 m_period;
  u32 m_capacity;
  int m_timerHandler;
  volatile u32 m_sampleCount;
  u32 m_width, m_height;
  u32 m_step;
  u32* m_vifSamples;
  u32* m_vuSamples;
  u32* m_gifSamples;
  Qword* m_bars[3];
  u32 m_vblankMarks[VBLANK_MARKS];
  volatile u32 m_vblankMarkCount;
  Qword* m_vblankPacket;
  u32 m_vifMarks[VIF_MARKS];
  volatile u32 m_vifMarkCount;
  Qword* m_vifPacket;
};

}  // namespace Draw
