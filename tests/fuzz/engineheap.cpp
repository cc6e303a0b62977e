// Linked into the libFuzzer programs built on the engine heap: every call
// of the target's LLVMFuzzerTestOneInput (the linker sends libFuzzer's
// calls here) runs with the engine heap behind the allocation operators;
// libFuzzer's own blocks, made between inputs, come from the system.
//
// ZY_FUZZ_HEAP_LIMIT (an EE address, as ZY_EE_HEAP_LIMIT) limits the heap
// from the first input on. The program starts on the whole heap, so that
// its set-up (the static initialisers, LLVMFuzzerInitialize) runs in full;
// at the set-up's end (the linker sends libFuzzer's call of
// LLVMFuzzerInitialize here too, whether the target defines one or not)
// every block the heap could still give is held, and the heap cannot grow,
// but for one free block of what a heap limited there would have left
// after the set-up: (limit - 0x100000) less what the set-up keeps, or
// nothing. A limit is taken only when the heap can honour it: it lies no
// higher than the heap's end (ZY_EE_HEAP_LIMIT), and the heap has a free
// block of that size after the set-up; otherwise the program says the
// highest limit it can honour and ends with status 2 before any input (an
// exit inside an input would be libFuzzer's crash). An input that leaves
// the engine holding more or less than before it (a table made on first
// use and kept for the run), or leaves a block inside the room, would
// shrink the room of every later one: the blocks are then held again
// around a free block of the same size, so that a refusal an input meets
// is one of its own work, as in a program that runs it alone. At the end
// the program says how many inputs the heap refused memory to, so that a
// campaign shows whether it reached the out-of-memory paths at all, the
// engine's bytes in use after the inputs, and how often the room was
// formed again.
//
// A crash leaves the input's bracket early: libFuzzer's report of it (the
// crash file, its statistics) must not meet the exhausted heap. Its crash
// paths begin with a stack trace or a sanitizer's death callback, which
// the linker sends here too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "ee/eememory.h"
#include "utils/allocator.h"

namespace Utils {
void setHandlingFuzzInput(bool on);
}

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Null when the target defines no LLVMFuzzerInitialize.
extern "C" __attribute__((weak)) int __real_LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" void __real___sanitizer_set_death_callback(void (*callback)(void));
extern "C" void __real___sanitizer_print_stack_trace();

namespace {

// The bytes the heap may hold from the first input on, 0 for no limit.
size_t heapLimit() {
  const char* text = std::getenv("ZY_FUZZ_HEAP_LIMIT");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long long limit = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || limit <= EE_MEMORY_BASE || limit > eeMemoryLimit()) {
    std::fprintf(stderr, "ZY_FUZZ_HEAP_LIMIT: \"%s\" is not an address in (0x%x, 0x%x], the engine heap's end "
                 "(ZY_EE_HEAP_LIMIT)\n", text, EE_MEMORY_BASE, eeMemoryLimit());
    std::exit(2);
  }
  return size_t(limit - EE_MEMORY_BASE);
}

// The largest block the heap gives now, to 16 bytes; every probe is given
// back at once.
size_t largestBlock() {
  size_t low = 0, high = eeMemoryLimit() - EE_MEMORY_BASE;
  while (high - low > 16) {
    const size_t middle = (low + high) / 2;
    void* probe = ::operator new(middle, std::nothrow);
    if (probe != nullptr) {
      ::operator delete(probe);
      low = middle;
    } else {
      high = middle;
    }
  }
  return low & ~size_t(15);
}

// Inputs run, and those during which the heap refused a request.
unsigned long long g_inputs = 0;
unsigned long long g_refusedInputs = 0;
// The engine's bytes in use (the held blocks left out) once the first
// input was done, after the last, and the most seen after any: memory an
// input keeps shows as growth between them.
size_t g_afterFirst = 0;
size_t g_afterLast = 0;
size_t g_mostAfter = 0;
// Inputs after which the room was formed again.
unsigned long long g_roomsFormedAgain = 0;

// The room each input has; the blocks held around it, linked through their
// first words, and their bytes.
size_t g_room = 0;
bool g_limited = false;
void* g_held = nullptr;
size_t g_heldBytes = 0;

void reportRefusals() {
  std::fprintf(stderr, "engine heap: %llu of %llu inputs ran out of memory\n", g_refusedInputs, g_inputs);
  if (g_inputs != 0) {
    std::fprintf(stderr, "engine heap: 0x%zx bytes in use after the first input, 0x%zx after the last, 0x%zx at most\n",
                 g_afterFirst, g_afterLast, g_mostAfter);
  }
  if (g_roomsFormedAgain != 0)
    std::fprintf(stderr, "engine heap: %llu input%s left the engine holding more or less than before or a block in "
                 "the room; each next input had its 0x%zx bytes of room again\n", g_roomsFormedAgain,
                 g_roomsFormedAgain == 1 ? "" : "s", g_room);
}

// Whether the room is one free block still.
bool roomWhole() {
  if (g_room == 0) return true;
  void* probe = ::operator new(g_room, std::nothrow);
  if (probe == nullptr) return false;
  ::operator delete(probe);
  return true;
}

void releaseHeld() {
  while (g_held != nullptr) {
    void* next = *static_cast<void**>(g_held);
    ::operator delete(g_held);
    g_held = next;
  }
}

// Holds every block the heap could still give, of `least` bytes and more,
// but one free block of the room; says so and stops when the heap has no
// such block any more.
void holdAllButTheRoom(size_t least) {
  const size_t engine = Utils::Allocator::global()->bytesInUse();
  void* room = nullptr;
  if (g_room != 0) {
    room = ::operator new(g_room, std::nothrow);
    if (room == nullptr) {
      std::fprintf(stderr, "engine heap: the engine holds 0x%zx bytes and the heap has no free block of 0x%zx left "
                   "for the inputs' room\n", engine, g_room);
      std::abort();
    }
  }
  for (size_t size = size_t(1) << 25; size >= least; size /= 2) {
    while (void* p = ::operator new(size, std::nothrow)) {
      *static_cast<void**>(p) = g_held;
      g_held = p;
    }
  }
  ::operator delete(room);
  g_heldBytes = Utils::Allocator::global()->bytesInUse() - engine;
}

// After an input that kept memory or left a block in the room: every held
// block goes back and the room is formed again from the large blocks
// alone (64 bytes and more): the free cells of the small blocks, in slabs
// that stay where they were carved, are left to the inputs; held, they
// would make each input carve new slabs out of its room.
void formTheRoomAgain() {
  releaseHeld();
  holdAllButTheRoom(64);
  ++g_roomsFormedAgain;
}

// Runs on the engine heap, once the set-up is done; the blocks stay held
// until the program ends.
void limitHeap() {
  const size_t limit = heapLimit();
  if (limit == 0) return;
  const size_t kept = Utils::Allocator::global()->bytesInUse();
  const size_t room = limit > kept ? limit - kept : 0;
  std::fprintf(stderr, "engine heap: the set-up keeps 0x%zx bytes, the inputs have 0x%zx\n", kept, room);
  if (room != 0) {
    void* probe = ::operator new(room, std::nothrow);
    if (probe == nullptr) {
      const size_t largest = largestBlock();
      std::fprintf(stderr,
                   "ZY_FUZZ_HEAP_LIMIT: 0x%zx cannot be honoured: the engine heap's largest free block after the "
                   "set-up is 0x%zx bytes, not 0x%zx; the highest limit this program can honour is 0x%zx (a higher "
                   "ZY_EE_HEAP_LIMIT, now 0x%x, may raise it)\n",
                   EE_MEMORY_BASE + limit, largest, room, EE_MEMORY_BASE + kept + largest, eeMemoryLimit());
      std::exit(2);
    }
    ::operator delete(probe);
  }
  std::atexit(reportRefusals);
  g_room = room;
  g_limited = true;
  holdAllButTheRoom(sizeof(void*));
}

void (*g_fuzzerDeath)(void) = nullptr;

void leaveInputAndDie() {
  Utils::setHandlingFuzzInput(false);
  if (g_fuzzerDeath) g_fuzzerDeath();
}

}  // namespace

extern "C" void __wrap___sanitizer_set_death_callback(void (*callback)(void)) {
  g_fuzzerDeath = callback;
  __real___sanitizer_set_death_callback(callback ? leaveInputAndDie : nullptr);
}

extern "C" void __wrap___sanitizer_print_stack_trace() {
  Utils::setHandlingFuzzInput(false);
  __real___sanitizer_print_stack_trace();
}

extern "C" int __wrap_LLVMFuzzerInitialize(int* argc, char*** argv) {
  const int result = __real_LLVMFuzzerInitialize ? __real_LLVMFuzzerInitialize(argc, argv) : 0;
  Utils::setHandlingFuzzInput(true);
  limitHeap();
  Utils::setHandlingFuzzInput(false);
  return result;
}

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Utils::setHandlingFuzzInput(true);
  const size_t before = Utils::Allocator::global()->bytesInUse();
  const uint32_t refused = Utils::refusedRequestsOfAllThreads();
  const int result = __real_LLVMFuzzerTestOneInput(data, size);
  ++g_inputs;
  if (Utils::refusedRequestsOfAllThreads() != refused) ++g_refusedInputs;
  const size_t after = Utils::Allocator::global()->bytesInUse();
  g_afterLast = after - g_heldBytes;
  if (g_inputs == 1) g_afterFirst = g_afterLast;
  if (g_afterLast > g_mostAfter) g_mostAfter = g_afterLast;
  if (g_limited && (after != before || !roomWhole())) formTheRoomAgain();
  Utils::setHandlingFuzzInput(false);
  return result;
}
