// Interrupt delivery on the host. Anything that would interrupt the EE is
// queued here by any host thread and delivered on the EE thread that next
// reaches a cooperative point (a yield, poll, wait or sleep), or on a
// waiting EE thread's host thread while every EE thread waits. Handlers and
// deferred calls run in interrupt context (SignalSema acts as iSignalSema).
#pragma once

#include <cstdint>

// Causes start enabled (see EnableIntc, DisableIntc in kernel.h).
// Queues an INTC cause; its handlers run, in order, at the next cooperative
// point. A cause raised again before it was delivered is delivered once.
void eeRaiseInterrupt(int cause);

// Runs fn(arg) on the EE at its next cooperative point, in order with the
// interrupts raised around it.
void eePostDeferred(void (*fn)(void*), void* arg);

// The same with a node the caller keeps, so that the post asks for no
// memory (a host thread's post): the node is the controller's until fn is
// called, and may be freed by fn.
struct EeDeferredNode {
  void* words[4];
};
void eePostDeferredNode(EeDeferredNode* node, void (*fn)(void*), void* arg);

// Delivers everything pending (due timer interrupts included) when called
// by the running EE thread with interrupts enabled; otherwise does nothing.
void eeCooperativePoint();

// Called by the running EE thread when it has nothing to run: waits until
// something is raised or posted, for at most `ticks` clock ticks (bounded by
// a short host interval so that polling callers get to poll). With the
// deterministic clock the clock jumps ahead by `ticks` instead, unless ticks
// is UINT64_MAX.
void eeIdleWait(uint64_t ticks);
// Called by the running EE thread when it yields with nothing else to run
// (it polls). With the deterministic clock, while a call to the IOP that
// did not wait has not been answered, this counts as idle: once the IOP has
// run all it can and the answer is still to come, the clock jumps to the
// earliest of the IOP's next event, the next vertical blank and `ticks`
// from now (the caller's own next deadline). No effect otherwise.
void eeYieldIdle(uint64_t ticks);

// Kernel internals.
bool eeIntcDeliverable();  // something is pending and interrupts are enabled
void eeIntcDeliver();      // delivers it on the calling host thread
bool eeInInterrupt();      // the calling host thread runs a handler
void eeKernelInterruptRaised();  // lets an idle EE deliver
