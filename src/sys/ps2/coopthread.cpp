/*
 * Schedules cooperative threads by priority: a thread keeps the processor until it calls in here,
 * and reschedule then picks the head of the highest ready list that is not empty. A waiting record
 * hangs on one list at a time, ready, blocked or an event's waiters, and may also have an entry in
 * the sleeper array, which is sorted by waking time. Events, expired sleepers and resumes make
 * records ready again, but the switch itself happens in reschedule, which does nothing while
 * m_schedulerBusy is set or in an interrupt handler. attachMainThread must succeed before
 * createThread can.
 */
#include "sys/ps2/coopthread.h"

#include <cstring>
#include <new>

#include "ee/intc.h"
#include "utils/log.h"

namespace {

constexpr int FIRST_THREAD_CAPACITY = 10;
constexpr int FIRST_SLEEPER_CAPACITY = 5;
constexpr int EVENTS_AT_ATTACH = 20;
constexpr int EVENTS_BEFORE_ATTACH = 10;

// Seconds to ticks without overflowing the 64-bit count.
u64 ticksFor(double seconds, u64 ticksPerSecond) {
  // Written as a negation so that NaN also gives 0.
  if (!(seconds > 0)) return 0;
  const double ticks = seconds * (double)ticksPerSecond;
  // 1.8e19 lies just under 2^64, about 1.845e19. Converting a larger double to u64 is undefined,
  // so such waits become the maximum.
  return ticks >= 1.8e19 ? ~(u64)0 : (u64)ticks;
}

// Stops at the maximum, because a wrapped sum would be a deadline already past.
u64 addTicks(u64 a, u64 b) { return a > ~(u64)0 - b ? ~(u64)0 : a + b; }

}  // namespace

CoopThreadManagerImpl::CoopThreadManagerImpl(SysClock* clock)
    : m_current(-1),
      m_clock(clock),
      m_threadCapacity(0),
      m_threads(nullptr),
      m_ready{},
      m_blocked(nullptr),
      m_sleeperCount(0),
      m_sleeperCapacity(0),
      m_sleepers(nullptr),
      m_schedulerBusy(false),
      m_hookCount(0),
      m_hooks{},
      m_keyMask(0),
      m_eventCapacity(0),
      m_events(nullptr),
      m_attaching(false) {}

CoopThreadManagerImpl::~CoopThreadManagerImpl() {}

// Lists: push at the head, append at the tail, unlink in constant time.

void CoopThreadManagerImpl::linkThread(CoopThreadRecord** head, CoopThreadRecord* record) {
  // backLink holds the address of the pointer that points at this record, be it the list head or
  // the previous record's next, so unlinking needs neither the head nor a search.
  record->next = *head;
  if (record->next) record->next->backLink = &record->next;
  record->backLink = head;
  *head = record;
}

void CoopThreadManagerImpl::appendThread(CoopThreadRecord** head, CoopThreadRecord* record) {
  // Unlike the push, this walks the whole list to find its last link.
  CoopThreadRecord** link = head;
  while (*link) link = &(*link)->next;
  record->next = nullptr;
  record->backLink = link;
  *link = record;
}

void CoopThreadManagerImpl::unlinkThread(CoopThreadRecord* record) {
  // A null backLink means the record is on no list, which makes a repeated unlink harmless.
  if (!record->backLink) return;
  *record->backLink = record->next;
  if (record->next) record->next->backLink = record->backLink;
  record->next = nullptr;
  record->backLink = nullptr;
}

CoopThreadRecord* CoopThreadManagerImpl::record(int id) const {
  // Finished threads are still found here until they are destroyed; liveRecord leaves them out.
  if (id < 0 || id >= m_threadCapacity || !m_threads) return nullptr;
  return m_threads[id];
}

CoopThreadRecord* CoopThreadManagerImpl::liveRecord(int id) const {
  CoopThreadRecord* r = record(id);
  return r && !r->finished ? r : nullptr;
}

CoopThreadRecord* CoopThreadManagerImpl::running() const { return record(m_current); }

void CoopThreadManagerImpl::makeReady(CoopThreadRecord* r) {
  // Leaves both the sleepers and its list before joining the ready one, so a thread waiting for an
  // event with a timeout is not woken a second time by its deadline. It goes in at the head, ahead
  // of others of its priority.
  removeSleeper(r);
  unlinkThread(r);
  r->blocked = 0;
  linkThread(&m_ready[r->priority], r);
}

int CoopThreadManagerImpl::attachMainThread(void* argument) {
  // A second call, or one made while attaching, does nothing and answers 0.
  if (m_threads || m_attaching) return 0;
  m_attaching = true;
  // Made here because createEvent would begin with the smaller table while m_threads is still
  // null.
  if (!m_events) growEvents(EVENTS_AT_ATTACH);
  m_clock->sample();
  CoopThreadRecord* r = attachCurrentThread(argument);
  CoopThreadRecord** table = r ? new (std::nothrow) CoopThreadRecord*[FIRST_THREAD_CAPACITY] : nullptr;
  if (!table) {
    if (r) destroyThread(r);
    m_attaching = false;
    return -1;
  }
  for (int i = 0; i < FIRST_THREAD_CAPACITY; ++i) table[i] = nullptr;
  // The null entry marks the attached thread, which destroyThread refuses.
  r->entry = nullptr;
  r->argument = argument;
  r->runTime = 0;
  r->sliceStart = nowTicks();
  r->priority = COOP_DEFAULT_PRIORITY;
  r->id = 0;
  r->blocked = r->sleeping = r->finished = 0;
  r->joinEvent = createEvent(false, false);
  r->next = nullptr;
  r->backLink = nullptr;
  memset(r->slots, 0, sizeof r->slots);
  table[0] = r;
  // Published last: calls made while attaching see no thread yet.
  m_threadCapacity = FIRST_THREAD_CAPACITY;
  m_threads = table;
  m_current = 0;
  m_attaching = false;
  return 0;
}

int CoopThreadManagerImpl::createThread(SysThreadEntry entry, void* argument, s64* outId) {
  if (!m_threads || !entry) return -1;
  int slot = -1;
  for (int i = 0; i < m_threadCapacity && slot < 0; ++i)
    if (!m_threads[i]) slot = i;
  // When the table is full it doubles, for example from 10 to 20, and the new thread takes slot
  // 10. A later failure keeps the larger table, with that slot still free.
  if (slot < 0) {
    const int capacity = m_threadCapacity * 2;
    CoopThreadRecord** table = new (std::nothrow) CoopThreadRecord*[capacity];
    if (!table) return -1;
    for (int i = 0; i < capacity; ++i) table[i] = i < m_threadCapacity ? m_threads[i] : nullptr;
    delete[] m_threads;
    slot = m_threadCapacity;
    m_threads = table;
    m_threadCapacity = capacity;
  }
  CoopThreadRecord* r = createThread(argument);
  if (!r) return -1;
  const int join = createEvent(false, false);
  // Event ids begin at 1, so anything lower is a failure. Without a join event destroyThread could
  // not wait for the end.
  if (join < 1) {
    destroyThread(r);
    return -1;
  }
  r->entry = entry;
  r->argument = argument;
  r->runTime = 0;
  r->sliceStart = 0;
  r->priority = COOP_DEFAULT_PRIORITY;
  r->id = slot;
  r->blocked = r->sleeping = r->finished = 0;
  r->joinEvent = join;
  r->next = nullptr;
  r->backLink = nullptr;
  memset(r->slots, 0, sizeof r->slots);
  m_threads[slot] = r;
  if (outId) *outId = slot;
  // Linked last, once every field is set. There is no switch here: the thread first runs at a
  // later reschedule.
  linkThread(&m_ready[COOP_DEFAULT_PRIORITY], r);
  return 0;
}

bool CoopThreadManagerImpl::anyRunnable() const {
  // Priority 0 is left out, here and in the choice made by reschedule, so a ready thread of
  // priority 0 is not run until its priority is raised.
  for (int p = COOP_PRIORITY_COUNT - 1; p >= 1; --p)
    if (m_ready[p]) return true;
  return false;
}

void CoopThreadManagerImpl::reschedule() {
  // No switch inside a poll hook, a nested reschedule or an interrupt handler.
  if (m_schedulerBusy || eeInInterrupt() || !m_threads) return;
  m_schedulerBusy = true;
  CoopThreadRecord* previous = running();
  if (previous) {
    previous->runTime += nowTicks() - previous->sliceStart;
    // The running thread is on no list, so it has to be put back before the choice. At the tail it
    // lets its equals take turns: with A running and B, C ready, the order becomes B, C, A.
    if (!previous->blocked) appendThread(&m_ready[previous->priority], previous);
  }
  wakeSleepers();
  // Returns only once something is ready, so chosen cannot stay null below.
  if (!anyRunnable()) waitForRunnable();
  CoopThreadRecord* chosen = nullptr;
  for (int p = COOP_PRIORITY_COUNT - 1; p >= 1 && !chosen; --p) chosen = m_ready[p];
  unlinkThread(chosen);
  m_current = chosen->id;
  chosen->sliceStart = nowTicks();
  // Cleared before the switch, since this call continues only when its thread is chosen again and
  // the next thread must be able to reschedule meanwhile.
  m_schedulerBusy = false;
  if (chosen != previous) switchThread(previous, chosen);
}

bool CoopThreadManagerImpl::wakeSleepers() {
  if (!m_sleeperCount) return false;
  m_clock->sample();
  int highest = -1;
  // The first entry has the earliest waking time, and makeReady removes it, so the loop ends at
  // the first one not yet due.
  while (m_sleeperCount && nowTicks() >= m_sleepers[0].wakeTick) {
    CoopThreadRecord* r = m_sleepers[0].thread;
    makeReady(r);
    if (r->priority > highest) highest = r->priority;
  }
  const CoopThreadRecord* current = running();
  // Only reports whether a woken thread outranks the running one; switching is left to the caller.
  return highest > (current ? current->priority : -1);
}

bool CoopThreadManagerImpl::runPollHooks() {
  for (int i = 0; i < m_hookCount; ++i) {
    // A hook that calls back into the scheduler is not entered again while it runs.
    if (m_hooks[i].busy) continue;
    // Copied, because a removal made by the hook shifts the array under this index.
    const PollHook hook = m_hooks[i];
    m_hooks[i].busy = true;
    // Saved instead of simply cleared afterwards: waitForRunnable calls in with the flag already
    // set, and it must stay set.
    const bool savedBusy = m_schedulerBusy;
    m_schedulerBusy = true;
    const int answer = hook.function(hook.argument);
    m_schedulerBusy = savedBusy;
    // The hook may have removed hooks meanwhile: find it again.
    for (int j = 0; j < m_hookCount; ++j) {
      if (m_hooks[j].busy && m_hooks[j].function == hook.function &&
          m_hooks[j].argument == hook.argument) {
        m_hooks[j].busy = false;
        break;
      }
    }
    // The first nonzero answer ends the pass, so later hooks and due sleepers wait for another
    // one.
    if (answer) return true;
  }
  return wakeSleepers();
}

void CoopThreadManagerImpl::waitForRunnable() {
  for (;;) {
    // Interrupts first, so the hooks see what they raised.
    eeCooperativePoint();
    if (anyRunnable()) return;
    runPollHooks();
    if (anyRunnable()) return;
    m_clock->sample();
    // Without sleepers the wait has no limit. With the earliest waking at 500 and the time at 480
    // it is 20; a waking time already reached gives 0, and the loop goes straight round to wake
    // it.
    u64 wait = ~(u64)0;
    if (m_sleeperCount) {
      const u64 now = nowTicks();
      wait = m_sleepers[0].wakeTick > now ? m_sleepers[0].wakeTick - now : 0;
    }
    if (wait) eeIdleWait(wait);
  }
}

bool CoopThreadManagerImpl::addSleeper(CoopThreadRecord* r, u64 wakeTick) {
  // Grows from 5 to 10 to 20. If memory is refused, the list and the thread's state are left
  // untouched.
  if (m_sleeperCount == m_sleeperCapacity) {
    const int capacity = m_sleeperCapacity ? m_sleeperCapacity * 2 : FIRST_SLEEPER_CAPACITY;
    Sleeper* grown = new (std::nothrow) Sleeper[capacity];
    if (!grown) return false;
    for (int i = 0; i < m_sleeperCount; ++i) grown[i] = m_sleepers[i];
    delete[] m_sleepers;
    m_sleepers = grown;
    m_sleeperCapacity = capacity;
  }
  // Equal times go behind those already there: adding 20 to 10, 20, 30 puts it at index 2, just
  // before 30.
  int at = 0;
  while (at < m_sleeperCount && m_sleepers[at].wakeTick <= wakeTick) ++at;
  for (int i = m_sleeperCount; i > at; --i) m_sleepers[i] = m_sleepers[i - 1];
  m_sleepers[at].thread = r;
  m_sleepers[at].wakeTick = wakeTick;
  ++m_sleeperCount;
  r->sleeping = 1;
  return true;
}

void CoopThreadManagerImpl::removeSleeper(CoopThreadRecord* r) {
  if (!r->sleeping) return;
  for (int i = 0; i < m_sleeperCount; ++i) {
    if (m_sleepers[i].thread != r) continue;
    // Entries shift down one by one to keep the order that wakeSleepers relies on.
    for (int j = i; j + 1 < m_sleeperCount; ++j) m_sleepers[j] = m_sleepers[j + 1];
    --m_sleeperCount;
    break;
  }
  r->sleeping = 0;
}

int CoopThreadManagerImpl::yield() {
  eeCooperativePoint();
  runPollHooks();
  m_clock->sample();
  // Yielding with no other thread to run in its place is polling: let time
  // reach the next deadline when only the IOP's answer is awaited.
  const CoopThreadRecord* current = running();
  bool alone = current && !m_schedulerBusy && !eeInInterrupt();
  // Lower priorities need no look: while this thread can run, one of them would not be chosen over
  // it.
  for (int p = COOP_PRIORITY_COUNT - 1; alone && p >= current->priority; --p) alone = m_ready[p] == nullptr;
  if (alone) {
    u64 wait = ~(u64)0;
    if (m_sleeperCount) {
      const u64 now = nowTicks();
      wait = m_sleepers[0].wakeTick > now ? m_sleepers[0].wakeTick - now : 0;
    }
    if (wait) eeYieldIdle(wait);
    m_clock->sample();
  }
  reschedule();
  return 0;
}

int CoopThreadManagerImpl::yieldIfPreempted() {
  eeCooperativePoint();
  bool wanted = runPollHooks();
  // An interrupt may have readied a thread of higher priority.
  const CoopThreadRecord* current = running();
  for (int p = COOP_PRIORITY_COUNT - 1; current && p > current->priority && !wanted; --p)
    wanted = m_ready[p] != nullptr;
  // A nonzero hook answer also leads here, and then the thread goes to the tail of its list, so an
  // equal may run next.
  if (wanted) {
    m_clock->sample();
    reschedule();
  }
  return 0;
}

int CoopThreadManagerImpl::sleep(float seconds) {
  CoopThreadRecord* r = liveRecord(m_current);
  if (!r) return -1;
  // Zero, negative and NaN return at once, without giving others a turn.
  if (!(seconds > 0)) return 0;
  // A hook or a handler cannot give the processor away.
  if (m_schedulerBusy || eeInInterrupt()) return -1;
  eeCooperativePoint();
  // With 1000 ticks per second, 0.5 seconds gives 500 ticks.
  const float product = seconds * (float)m_clock->ticksPerSecond();
  const u64 ticks = product >= 1.8e19f ? ~(u64)0 : (u64)product;
  m_clock->sample();
  // A thread that could not note its waking time would never wake.
  if (!addSleeper(r, addTicks(nowTicks(), ticks))) return -1;
  // Must be set before reschedule, which would otherwise put the thread back on a ready list.
  r->blocked = 1;
  linkThread(&m_blocked, r);
  reschedule();
  return 0;
}

int CoopThreadManagerImpl::priority(int id) const {
  const CoopThreadRecord* r = liveRecord(id);
  return r ? r->priority : -1;
}

int CoopThreadManagerImpl::setPriority(int id, int newPriority) {
  CoopThreadRecord* r = liveRecord(id);
  // The unsigned comparison also turns away negative priorities.
  if (!r || (unsigned)newPriority >= (unsigned)COOP_PRIORITY_COUNT) return -1;
  if (r->priority == newPriority) return 0;
  r->priority = newPriority;
  // A blocked thread just notes the new value, which makeReady uses when it wakes; the running one
  // is on no list to move between.
  if (!r->blocked && r->id != m_current) {
    unlinkThread(r);
    linkThread(&m_ready[newPriority], r);
  }
  const CoopThreadRecord* current = running();
  // Covers both cases that call for a switch: another thread raised above the running one, and the
  // running one lowered below a ready one.
  for (int p = COOP_PRIORITY_COUNT - 1; current && p > current->priority; --p) {
    if (m_ready[p]) {
      m_clock->sample();
      reschedule();
      break;
    }
  }
  return 0;
}

bool CoopThreadManagerImpl::isBlocked(int id) const {
  const CoopThreadRecord* r = liveRecord(id);
  return r && r->blocked;
}

int CoopThreadManagerImpl::setSuspended(int id, bool suspended) {
  CoopThreadRecord* r = liveRecord(id);
  if (!r) return -1;
  const bool isRunning = r->id == m_current;
  // reschedule would refuse here, and the thread would run on while marked blocked.
  if (suspended && isRunning && (m_schedulerBusy || eeInInterrupt())) return -1;
  unlinkThread(r);
  // Suspending forgets the waking time, and resuming makes the thread ready at once, so a sleep
  // can end early. A thread in waitEvent checks its event again and goes back to waiting.
  removeSleeper(r);
  r->blocked = suspended ? 1 : 0;
  if (suspended) {
    linkThread(&m_blocked, r);
    if (isRunning) {
      m_clock->sample();
      reschedule();
    }
  } else if (!isRunning) {
    // A resumed thread goes to the head of its list, even if it was ready already.
    linkThread(&m_ready[r->priority], r);
    const CoopThreadRecord* current = running();
    if (current && r->priority > current->priority) {
      m_clock->sample();
      reschedule();
    }
  }
  return 0;
}

int CoopThreadManagerImpl::addPollHook(SysPollHook function, void* argument) {
  // Only the number is checked: the same pair added twice is called twice.
  if (m_hookCount == COOP_POLL_HOOKS) {
    Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "thread", 0, __FILE__, __LINE__,
                           "Too many poll hooks (at most %d)", COOP_POLL_HOOKS);
    return -1;
  }
  m_hooks[m_hookCount].function = function;
  m_hooks[m_hookCount].argument = argument;
  m_hooks[m_hookCount].busy = false;
  ++m_hookCount;
  return 0;
}

void CoopThreadManagerImpl::removePollHook(SysPollHook function, void* argument) {
  for (int i = 0; i < m_hookCount; ++i) {
    if (m_hooks[i].function != function || m_hooks[i].argument != argument) continue;
    // One matching entry is removed, the first, and the others keep their calling order.
    for (int j = i; j + 1 < m_hookCount; ++j) m_hooks[j] = m_hooks[j + 1];
    --m_hookCount;
    return;
  }
}

u64 CoopThreadManagerImpl::threadTime() {
  const CoopThreadRecord* r = running();
  if (!r) return 0;
  m_clock->sample();
  // runTime grows only at a reschedule, so the current slice is added: 300 so far, begun at 1000
  // and now 1040, gives 340.
  return r->runTime + (nowTicks() - r->sliceStart);
}

int CoopThreadManagerImpl::allocTlsKey() {
  for (int k = 0; k < COOP_TLS_SLOTS; ++k) {
    // Takes the lowest clear bit: with keys 0 and 2 in use, the answer is 1.
    if (!(m_keyMask & (1u << k))) {
      m_keyMask |= 1u << k;
      return k;
    }
  }
  return -1;
}

void CoopThreadManagerImpl::freeTlsKey(int key) {
  // Only the bit is cleared; values already in the threads' slots stay until setTls overwrites
  // them.
  if (key >= 0 && key < COOP_TLS_SLOTS) m_keyMask &= ~(1u << key);
}

u64 CoopThreadManagerImpl::getTls(int key) const {
  const CoopThreadRecord* r = running();
  if (!r || key < 0 || key >= COOP_TLS_SLOTS) return 0;
  return r->slots[key];
}

void CoopThreadManagerImpl::setTls(int key, u64 value) {
  CoopThreadRecord* r = running();
  if (!r || key < 0 || key >= COOP_TLS_SLOTS) return;
  r->slots[key] = value;
}

// Events.

void CoopThreadManagerImpl::growEvents(int capacity) {
  CoopEvent** table = new (std::nothrow) CoopEvent*[capacity];
  // The old table and capacity remain on failure, and createEvent recognises that by the unchanged
  // capacity.
  if (!table) return;
  for (int i = 0; i < capacity; ++i) table[i] = i < m_eventCapacity ? m_events[i] : nullptr;
  delete[] m_events;
  m_events = table;
  m_eventCapacity = capacity;
}

CoopEvent* CoopThreadManagerImpl::event(int id) const {
  // Slot 0 is not used, so an id of 0 names no event.
  if (id < 1 || id >= m_eventCapacity) return nullptr;
  return m_events[id];
}

int CoopThreadManagerImpl::createEvent(bool manualReset, bool signalled) {
  if (!m_events) growEvents(m_threads ? EVENTS_AT_ATTACH : EVENTS_BEFORE_ATTACH);
  int slot = -1;
  for (int i = 1; i < m_eventCapacity && slot < 0; ++i)
    if (!m_events[i]) slot = i;
  if (slot < 0) {
    const int old = m_eventCapacity;
    growEvents(m_eventCapacity ? m_eventCapacity * 2 : EVENTS_BEFORE_ATTACH);
    if (m_eventCapacity == old) return -1;
    // The first new slot follows the old ones: a full table of 10 grows to 20 and gives id 10. A
    // table made just now starts at 1.
    slot = old > 0 ? old : 1;
  }
  CoopEvent* e = new (std::nothrow) CoopEvent;
  if (!e) return -1;
  e->manualReset = manualReset;
  e->signalled = signalled;
  e->id = slot;
  e->waiters = nullptr;
  m_events[slot] = e;
  return slot;
}

void CoopThreadManagerImpl::setEvent(int id) {
  CoopEvent* e = event(id);
  // Setting a signalled event again has no effect; signals are not counted.
  if (!e || e->signalled) return;
  e->signalled = true;
  int highest = -1;
  while (e->waiters) {
    CoopThreadRecord* r = e->waiters;
    makeReady(r);
    if (r->priority > highest) highest = r->priority;
    // An auto-reset event releases one waiter, the latest to arrive since waiters are pushed at
    // the head. The signal stays set until a wait consumes it.
    if (!e->manualReset) break;
  }
  const CoopThreadRecord* current = running();
  if (highest > 0 && current && highest > current->priority) {
    m_clock->sample();
    reschedule();
  }
}

void CoopThreadManagerImpl::resetEvent(int id) {
  if (CoopEvent* e = event(id)) e->signalled = false;
}

void CoopThreadManagerImpl::waitEvent(int id) {
  CoopThreadRecord* r = running();
  if (!r || !event(id)) return;
  eeCooperativePoint();
  // Looked up again on each pass, because the event may be destroyed, or its signal taken by
  // another thread, before this one runs.
  for (CoopEvent* e = event(id); e && !e->signalled; e = event(id)) {
    // Returns without waiting in a hook or handler, so a return does not prove that the event was
    // set.
    if (m_schedulerBusy || eeInInterrupt()) return;
    linkThread(&e->waiters, r);
    r->blocked = 1;
    m_clock->sample();
    reschedule();
  }
  CoopEvent* e = event(id);
  if (e && e->signalled && !e->manualReset) e->signalled = false;
}

bool CoopThreadManagerImpl::waitEventTimeout(int id, double seconds) {
  CoopThreadRecord* r = running();
  if (!r || !event(id)) return false;
  eeCooperativePoint();
  m_clock->sample();
  // Zero or negative seconds put the deadline at the present, which makes the call a plain test of
  // the event.
  const u64 deadline = addTicks(nowTicks(), ticksFor(seconds, m_clock->ticksPerSecond()));
  for (CoopEvent* e = event(id); e && !e->signalled; e = event(id)) {
    m_clock->sample();
    if (nowTicks() >= deadline || m_schedulerBusy || eeInInterrupt()) break;
    // Without its waking time the wait ends here, as a timeout.
    if (!addSleeper(r, deadline)) break;
    // The thread is now among both the sleepers and the waiters; whichever wakes it first,
    // makeReady takes it out of both, so the next pass can add it afresh.
    linkThread(&e->waiters, r);
    r->blocked = 1;
    reschedule();
  }
  CoopEvent* e = event(id);
  // Decided by the signal and not by what woke the thread: an event set right at the deadline
  // still counts.
  if (!e || !e->signalled) return false;
  if (!e->manualReset) e->signalled = false;
  return true;
}

void CoopThreadManagerImpl::destroyEvent(int id) {
  CoopEvent* e = event(id);
  if (!e) return;
  // Waiters would sleep for ever: let them run and find the id gone.
  while (e->waiters) makeReady(e->waiters);
  // makeReady does not switch, so the slot is empty before a released waiter can look the id up.
  m_events[id] = nullptr;
  delete e;
}

// Thread end and destroy.

void CoopThreadManagerImpl::threadMain(CoopThreadRecord* r) {
  r->entry(r->argument);
  // Both flags come before setEvent, which may switch at once to a joiner that tests finished.
  // Being blocked, this thread is not put back on a ready list.
  r->blocked = 1;
  r->finished = 1;
  setEvent(r->joinEvent);
  // The entry has returned and there is nothing to go back to, so the thread gives the processor
  // away until destroyThread removes it.
  for (;;) yield();
}

int CoopThreadManagerImpl::destroyThread(int id) {
  CoopThreadRecord* r = record(id);
  // The attached thread has no entry function to wait for.
  if (!r || id == m_current || !r->entry) return -1;
  // Acts as a join: the thread is not stopped by force but waited for until its entry function
  // returns.
  if (!r->finished) waitEvent(r->joinEvent);
  // Another caller may have destroyed the thread during the wait, or the wait may have returned
  // early in a hook or handler.
  if (record(id) != r || !r->finished) return -1;
  destroyEvent(r->joinEvent);
  unlinkThread(r);
  removeSleeper(r);
  m_threads[id] = nullptr;
  destroyThread(r);
  return 0;
}
