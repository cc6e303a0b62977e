// What the hardware models need of the CPU they serve: raising an interrupt,
// running work at its next cooperative point, the vertical-blank poll, its
// main memory and timer 1. The models call through this table and include
// nothing of the CPU side; the EE side fills it in at start-up
// (platform/ee/eehw.cpp). Until then the models run alone: interrupts and
// posted work go nowhere, no vertical blank is due, there is no main memory
// (a transfer from it fails loudly) and timer 1 is not there.
#pragma once

#include <cstdint>

namespace hw {

// Timer 1's registers as the register bus names them.
enum CpuTimerRegister { CPU_TIMER_COUNT = 0, CPU_TIMER_MODE = 1, CPU_TIMER_COMP = 2 };

struct CpuSide {
  // Queues an interrupt cause, delivered at the CPU's next cooperative point.
  void (*raiseInterrupt)(int cause);
  // Runs fn(arg) at the CPU's next cooperative point.
  void (*postDeferred)(void (*fn)(void*), void* arg);
  // Raises a vertical blank that is due; called at every register read.
  void (*vblankPoll)();
  // Main memory: usable in [memoryBase, memoryBreak()), which only grows.
  uint32_t memoryBase;
  uint32_t (*memoryBreak)();
  bool (*memoryContains)(uint32_t address, uint32_t bytes);
  // The host pointer of a main-memory address.
  void* (*memoryPointer)(uint32_t address);
  // Timer 1; both null while there is no timer.
  uint32_t (*timerRead)(CpuTimerRegister reg);
  void (*timerWrite)(CpuTimerRegister reg, uint32_t value);
};

// Fills in the CPU side (every function given).
void setCpuSide(const CpuSide& side);
// The CPU side the models call.
const CpuSide& cpuSide();

}  // namespace hw
