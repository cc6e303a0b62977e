/*
 * Collects interrupts and deferred calls from any host thread in one first-in, first-out queue and
 * runs them on the thread that calls eeIntcDeliver. Posting links a node under the lock, then
 * tells the kernel once the lock is released. Delivery takes one entry at a time and calls out
 * without the lock, so handlers may themselves raise, post or change handlers. Entries of a
 * disabled cause keep their place and are passed over until it is enabled. The kernel polls
 * eeIntcDeliverable with its own lock held, so the order is kernel lock first, then this one.
 */
#include "ee/intc.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "ee/kernel.h"
#include "hw/hostmem.h"

namespace {

// A queued interrupt (cause >= 0) or deferred call (cause < 0). A cause is
// queued once at most: its node is the controller's own, so that a host
// thread raising it (the vertical-blank ticker, a transfer's end) asks for
// no memory. Deferred calls' nodes come from the C heap: any host thread may
// post.
struct Pending {
  Pending* next;
  int cause;
  bool fromHeap;  // a deferred call's node from the C heap, freed once taken
  void (*fn)(void*);
  void* arg;
};
// With 8-byte pointers a Pending usually takes 32 bytes, exactly the node's four words, so another
// field would not fit.
static_assert(sizeof(Pending) <= sizeof(EeDeferredNode) && alignof(Pending) <= alignof(EeDeferredNode),
              "a kept node holds a queued one");

constexpr int HANDLERS_PER_CAUSE = 16;

struct Handler {
  int id;
  IntcHandler plain;
  IntcHandler2 withArgument;
  void* argument;
};

struct Intc {
  std::mutex lock;
  Pending* head = nullptr;
  // Address of the link the next entry goes into: head while the queue is empty, otherwise the
  // last entry's next. It points into the object itself, so an Intc must not be copied or moved.
  Pending** tail = &head;
  int queued = 0;
  // The queue's length, read without the lock by the EE's polls: a poll
  // that finds nothing must not hold up a host thread that posts.
  std::atomic<int> queuedNow{0};
  // One bit for each cause whose node is in the queue.
  uint32_t pendingCauses = 0;
  uint32_t disabledCauses = 0;
  int nextHandlerId = 1;
  Handler handlers[INTC_CAUSE_COUNT][HANDLERS_PER_CAUSE] = {};
  int handlerCount[INTC_CAUSE_COUNT] = {};
  Pending raised[INTC_CAUSE_COUNT] = {};  // the causes' nodes
};

Intc& intc() {
  alignas(Intc) static unsigned char storage[sizeof(Intc)];
  // Never destroyed, as host threads may still raise interrupts while the program exits.
  static Intc* i = new (storage) Intc;
  return *i;
}

thread_local bool t_inInterrupt = false;

bool causeInRange(int cause) { return cause >= 0 && cause < INTC_CAUSE_COUNT; }

// Deferred calls have no cause bit, so only DI holds them back.
bool deliverable(const Intc& c, const Pending* p) {
  return p->cause < 0 || !(c.disabledCauses & (1u << p->cause));
}

void enqueue(Intc& c, Pending* p) {
  p->next = nullptr;
  *c.tail = p;
  c.tail = &p->next;
  ++c.queued;
  c.queuedNow.store(c.queued, std::memory_order_release);
}

// Unlinks and answers the first deliverable entry, or null.
Pending* takeDeliverable(Intc& c) {
  for (Pending** link = &c.head; *link; link = &(*link)->next) {
    Pending* p = *link;
    if (!deliverable(c, p)) continue;
    *link = p->next;
    // When the last entry is taken, tail must fall back to the link that led to it, or the next
    // enqueue would write into a node that is no longer queued. With A disabled and B behind it,
    // taking B leaves tail at A's next.
    if (c.tail == &p->next) c.tail = link;
    --c.queued;
    c.queuedNow.store(c.queued, std::memory_order_release);
    // Cleared before the handlers run, so the same cause raised during its own handler is queued
    // again.
    if (p->cause >= 0) c.pendingCauses &= ~(1u << p->cause);
    return p;
  }
  return nullptr;
}

// Zero for next appends the handler; anything else puts it in front of those present. Answers -1
// for a bad cause, a missing function or a full list.
int addHandler(int cause, IntcHandler plain, IntcHandler2 withArgument, int next, void* argument) {
  if (!causeInRange(cause) || (!plain && !withArgument)) return -1;
  Intc& c = intc();
  std::lock_guard<std::mutex> guard(c.lock);
  int& count = c.handlerCount[cause];
  if (count == HANDLERS_PER_CAUSE) return -1;
  Handler* list = c.handlers[cause];
  const Handler h{c.nextHandlerId++, plain, withArgument, argument};
  if (next == 0) {
    list[count] = h;
  } else {
    for (int i = count; i > 0; --i) list[i] = list[i - 1];
    list[0] = h;
  }
  ++count;
  return h.id;
}

int setCauseDisabled(int cause, bool disabled) {
  if (!causeInRange(cause)) return -1;
  Intc& c = intc();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    const uint32_t bit = 1u << cause;
    if (((c.disabledCauses & bit) != 0) == disabled) return 0;
    c.disabledCauses ^= bit;
  }
  // Entries held back while the cause was disabled may be deliverable now, and no new raise would
  // announce them.
  if (!disabled) eeKernelInterruptRaised();
  return 1;
}

}  // namespace

void eeRaiseInterrupt(int cause) {
  if (!causeInRange(cause)) return;
  Intc& c = intc();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    // The node is already linked; queuing it again would reset its next and lose the entries
    // behind it.
    if (c.pendingCauses & (1u << cause)) return;
    Pending* p = &c.raised[cause];
    p->cause = cause;
    p->fromHeap = false;
    p->fn = nullptr;
    p->arg = nullptr;
    c.pendingCauses |= 1u << cause;
    enqueue(c, p);
  }
  // Called after the lock is released: it takes the kernel's lock, and a thread holding that one
  // may be waiting for this one.
  eeKernelInterruptRaised();
}

namespace {

// The caller sets fromHeap beforehand, because another thread may take and free the node as soon
// as the lock is released.
void postDeferred(Pending* p, void (*fn)(void*), void* arg) {
  Intc& c = intc();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    p->cause = -1;
    p->fn = fn;
    p->arg = arg;
    enqueue(c, p);
  }
  eeKernelInterruptRaised();
}

}  // namespace

void eePostDeferred(void (*fn)(void*), void* arg) {
  if (!fn) return;
  Pending* p = static_cast<Pending*>(std::malloc(sizeof(Pending)));
  if (!p) hostmem::outOfMemory("a deferred call");
  p->fromHeap = true;
  postDeferred(p, fn, arg);
}

void eePostDeferredNode(EeDeferredNode* node, void (*fn)(void*), void* arg) {
  if (!node || !fn) return;
  Pending* p = new (node) Pending;
  p->fromHeap = false;
  postDeferred(p, fn, arg);
}

bool eeIntcDeliverable() {
  if (!eeInterruptsEnabled()) return false;
  Intc& c = intc();
  // A post missed here is not lost, since the poster calls eeKernelInterruptRaised after queuing.
  if (c.queuedNow.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> guard(c.lock);
  for (const Pending* p = c.head; p; p = p->next)
    if (deliverable(c, p)) return true;
  return false;
}

void eeIntcDeliver() {
  Intc& c = intc();
  // Restored at the end rather than cleared, so a nested delivery leaves the outer one in
  // interrupt context.
  const bool outer = t_inInterrupt;
  t_inInterrupt = true;
  // Tested before each entry: a handler that leaves interrupts disabled stops the loop and the
  // rest stays queued.
  while (eeInterruptsEnabled()) {
    Handler chain[HANDLERS_PER_CAUSE];
    int chainLength = 0;
    // Taken under the lock: once taken, a cause's node may be raised again.
    Pending taken;
    {
      std::lock_guard<std::mutex> guard(c.lock);
      Pending* p = takeDeliverable(c);
      if (!p) break;
      taken = *p;
      if (p->cause >= 0) {
        chainLength = c.handlerCount[p->cause];
        // Handlers added or removed by a running handler take effect from the next delivery, as
        // this one works from its copy.
        for (int i = 0; i < chainLength; ++i) chain[i] = c.handlers[p->cause][i];
      } else if (p->fromHeap) {
        std::free(p);
      }
    }
    if (taken.cause < 0) {
      // The node is not touched from here on, which lets fn free or repost it.
      taken.fn(taken.arg);
    } else {
      for (int i = 0; i < chainLength; ++i) {
        const Handler& h = chain[i];
        const int answer = h.plain ? h.plain(taken.cause) : h.withArgument(taken.cause, h.argument);
        // A nonzero answer ends the chain, and later handlers of this cause don't see this
        // interrupt.
        if (answer != 0) break;
      }
    }
  }
  t_inInterrupt = outer;
}

bool eeInInterrupt() { return t_inInterrupt; }

int AddIntcHandler(int cause, IntcHandler handler, int next) {
  return addHandler(cause, handler, nullptr, next, nullptr);
}

int AddIntcHandler2(int cause, IntcHandler2 handler, int next, void* argument) {
  return addHandler(cause, nullptr, handler, next, argument);
}

int RemoveIntcHandler(int cause, int handlerId) {
  if (!causeInRange(cause)) return -1;
  Intc& c = intc();
  std::lock_guard<std::mutex> guard(c.lock);
  int& count = c.handlerCount[cause];
  Handler* list = c.handlers[cause];
  for (int i = 0; i < count; ++i) {
    if (list[i].id != handlerId) continue;
    // Closes the gap so that the remaining handlers keep their order. A delivery already under way
    // may still call the removed one from its copy.
    for (int j = i; j + 1 < count; ++j) list[j] = list[j + 1];
    --count;
    return 0;
  }
  return -1;
}

int EnableIntc(int cause) { return setCauseDisabled(cause, false); }

int DisableIntc(int cause) { return setCauseDisabled(cause, true); }
