#include "residency/loadtask.h"

#include <new>

#include "kernel/store/budget.h"
#include "residency/loadobj.h"
#include "residency/simpleload.h"
#include "sys/ps2/sysclock.h"
#include "sys/ps2/systhread.h"
#include "world/worldlog.h"

namespace {

u32 rankOf(const ZytLoadTask::HeapNode* n) { return n ? n->rank : 0; }

// a may stay above b.
bool isHeapOrdered(const ZytLoadTask::HeapNode* a, const ZytLoadTask::HeapNode* b) {
  return ZytLoadObject::compare(a->object, b->object) >= 0;
}

// The right spine of a leftist heap of n nodes is at most log2(n + 1)
// long, so two of them fit.
const u32 kSpineRoom = 80;

}  // namespace

ZytLoadTask::ZytLoadTask()
    : ZytQueueTask(THREAD_MODE), m_root(nullptr), m_length(0), m_traceCount(0), m_reserve(0), m_enabled(0),
      m_urgent(0), m_stopAsked(0), m_manual(0) {
  m_trace[0] = 0;
}

ZytLoadTask::~ZytLoadTask() {
  ZytQueueTask::stop();
  clearQueue();
}

void ZytLoadTask::step(ZytQueuePacket**, int) { run(); }

bool ZytLoadTask::start() {
  m_stopAsked = 0;
  return m_manual || ZytQueueTask::start() != 0;
}

// ---- the heap -----------------------------------------------------------------

ZytLoadTask::HeapNode* ZytLoadTask::merge(HeapNode* a, HeapNode* b) {
  HeapNode* path[kSpineRoom];
  u32 depth = 0;
  // Down the right spines, taking the root that comes first (the first
  // heap's on a tie) ...
  while (a && b && depth < kSpineRoom) {
    if (!isHeapOrdered(a, b)) {
      HeapNode* t = a;
      a = b;
      b = t;
    }
    path[depth++] = a;
    a = a->right;
  }
  HeapNode* rest = a ? a : b;
  if (a && b) rest = merge(a, b);  // only for a heap that lost its shape
  // ... and back up, each taken node receiving the merged rest, on its
  // left when that keeps the shorter null path on the right.
  while (depth) {
    HeapNode* n = path[--depth];
    n->right = rest;
    if (rankOf(n->left) < rankOf(n->right)) {
      HeapNode* t = n->left;
      n->left = n->right;
      n->right = t;
    }
    n->rank = rankOf(n->right) + 1;
    rest = n;
  }
  return rest;
}

bool ZytLoadTask::push(ZytLoadObject* object) {
  if (!object) return false;
  HeapNode* node = object->takeOwnNode();
  if (!node) node = new (std::nothrow) HeapNode;
  if (!node) {
    ZY_WORLD_ERROR("loadtask", "Load of priority %d, sequence %u queued once only: no memory for its second entry",
                   (int)object->priority(), object->sequence());
    return false;
  }
  node->object = Utils::retainObject(object);
  node->left = node->right = nullptr;
  node->rank = 1;
  m_root = merge(m_root, node);
  ++m_length;
  return true;
}

ZytLoadObject* ZytLoadTask::pop() {
  HeapNode* top = m_root;
  if (!top) return nullptr;
  m_root = merge(top->left, top->right);
  --m_length;
  top->left = top->right = nullptr;
  ZytLoadObject* object = top->object;
  top->object = nullptr;
  if (!object->isOwnNode(top)) delete top;
  return object;
}

// ---- queueing -------------------------------------------------------------------

void ZytLoadTask::queueObject(ZytLoadObject* object) {
  if (!m_enabled || !object) return;
  push(object);
  if (object->priority() == 0) {
    m_urgent = 1;
    ZytQueueTask::setPriority(URGENT_PRIORITY);
  }
  resume();
}

void ZytLoadTask::queue(World::ZytSimpleLoadObject* load) { queueObject(dynamic_cast<ZytLoadObject*>(load)); }

void ZytLoadTask::clearQueue() {
  while (ZytLoadObject* object = pop()) Utils::releaseObject(object);
}

// Counted as entries come and go: a walk of the heap would need memory.
u32 ZytLoadTask::getQueueLength() { return m_length; }

// ---- the trace and the statistics --------------------------------------------

void ZytLoadTask::noteTrace(char letter) {
  if (m_traceCount < TRACE_ROOM && letter != 0) m_trace[m_traceCount++] = letter;
}

String ZytLoadTask::getTrace() {
  m_trace[m_traceCount < TRACE_ROOM ? m_traceCount : TRACE_ROOM] = 0;
  return String(m_trace);
}

float ZytLoadTask::loadTime() { return processorTime().toSeconds(); }

bool ZytLoadTask::isStoreMemoryLow() {
  // 32-bit arithmetic throughout, as the budget keeps its marks.
  const u32 free = (u32)MemoryBudget::instance().freeRoom();
  return (s32)(free + (u32)m_reserve) < 0;
}

// ---- one activation ---------------------------------------------------------

void ZytLoadTask::endUrgentPhase() {
  m_urgent = 0;
  ZytQueueTask::setPriority(NORMAL_PRIORITY);
}

void ZytLoadTask::run() {
  u32 passes = 0;
  for (;;) {
    ZytLoadObject* object = m_enabled ? pop() : nullptr;
    if (!object) {
      ZytSimpleLoadObject::queueDrained();
      if (!stopRequested() && !m_stopAsked) suspend();
      return;
    }
    if (m_urgent && object->priority() > 0) {
      if (isStoreMemoryLow()) {
        // The frame task gets a turn to flush and purge the store.
        push(object);
        Utils::releaseObject(object);
        endUrgentPhase();
        sysYield();
        return;
      }
      endUrgentPhase();
    }
    if (object->isCancelled()) {
      object->unload();
      Utils::releaseObject(object);
      sysYieldIfPreempted();
      continue;
    }
    if (object->load()) {
      noteTrace(object->traceLetter());
      Utils::releaseObject(object);
      return;
    }
    Utils::releaseObject(object);
    if (++passes >= PASSES_PER_ACTIVATION) return;
    sysYieldIfPreempted();
  }
}
