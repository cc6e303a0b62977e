// Linked into the libFuzzer programs built on the engine heap: every call
// of the target's LLVMFuzzerTestOneInput (the linker sends libFuzzer's
// calls here) runs with the engine heap behind the allocation operators;
// libFuzzer's own blocks, made between inputs, come from the system.
//
// ZY_FUZZ_HEAP_LIMIT (an EE address, as ZY_EE_HEAP_LIMIT) limits the heap
// from the first input on. The program starts on the whole heap, so that
// its set-up (the static initialisers, LLVMFuzzerInitialize) runs in full;
// before the first input every block the heap could still give is held,
// and the heap cannot grow, but for one free block of what a heap limited
// there would have left after the set-up: (limit - 0x100000) less what the
// set-up keeps, or nothing. A limit is taken only when the heap can honour
// it: it lies no higher than the heap's end (ZY_EE_HEAP_LIMIT), and the
// heap has a free block of that size after the set-up; otherwise the
// program says the highest limit it can honour and stops. At the end the
// program says how many inputs the heap refused memory to, so that a
// campaign shows whether it reached the out-of-memory paths at all.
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
#include "support/exhaustheap.h"
#include "utils/allocator.h"

namespace Utils {
void setHandlingFuzzInput(bool on);
}

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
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
// Bytes in use once the first input was done, and the most seen after any
// input since: memory an input keeps shows as growth between the two.
size_t g_afterFirst = 0;
size_t g_mostAfter = 0;

void reportRefusals() {
  std::fprintf(stderr, "engine heap: %llu of %llu inputs ran out of memory\n", g_refusedInputs, g_inputs);
  if (g_inputs != 0) {
    const size_t now = Utils::Allocator::global()->bytesInUse();
    std::fprintf(stderr, "engine heap: 0x%zx bytes in use after the first input, 0x%zx after the last, 0x%zx at most\n",
                 g_afterFirst, now, g_mostAfter);
  }
}

// Runs on the engine heap, before the first input's work; the blocks stay
// held until the program ends.
void limitHeap() {
  static bool limited = false;
  if (limited) return;
  limited = true;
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
  void* place = std::malloc(sizeof(ExhaustedHeap));
  if (place == nullptr) {
    std::fprintf(stderr, "fuzz: no memory to limit the engine heap\n");
    std::exit(2);
  }
  if (room != 0)
    new (place) ExhaustedHeap({room});
  else
    new (place) ExhaustedHeap();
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

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Utils::setHandlingFuzzInput(true);
  limitHeap();
  const uint32_t refused = Utils::refusedRequestsOfAllThreads();
  const int result = __real_LLVMFuzzerTestOneInput(data, size);
  Utils::setHandlingFuzzInput(false);
  ++g_inputs;
  if (Utils::refusedRequestsOfAllThreads() != refused) ++g_refusedInputs;
  const size_t inUse = Utils::Allocator::global()->bytesInUse();
  if (g_inputs == 1) g_afterFirst = inUse;
  if (inUse > g_mostAfter) g_mostAfter = inUse;
  return result;
}
