// Linked into the libFuzzer programs built on the engine heap: every call
// of the target's LLVMFuzzerTestOneInput (the linker sends libFuzzer's
// calls here) runs with the engine heap behind the allocation operators;
// libFuzzer's own blocks, made between inputs, come from the system.
//
// ZY_FUZZ_HEAP_LIMIT (an EE address, as ZY_EE_HEAP_LIMIT) limits what the
// inputs may take. The program starts on the whole heap, so that its
// set-up (the static initialisers, LLVMFuzzerInitialize) runs in full;
// before the first input every block the heap could still give is held,
// and the heap cannot grow, but for one free block of (limit - 0x100000)
// bytes: all a heap limited there could ever hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "ee/eememory.h"
#include "support/exhaustheap.h"

namespace Utils {
void setHandlingFuzzInput(bool on);
}

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The room the inputs share, 0 for the whole heap.
size_t inputRoom() {
  const char* text = std::getenv("ZY_FUZZ_HEAP_LIMIT");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long long limit = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || limit <= EE_MEMORY_BASE || limit > EE_MEMORY_MAX_LIMIT) {
    std::fprintf(stderr, "ZY_FUZZ_HEAP_LIMIT: \"%s\" is not an address in (0x%x, 0x%x]\n", text, EE_MEMORY_BASE,
                 EE_MEMORY_MAX_LIMIT);
    std::exit(2);
  }
  return size_t(limit - EE_MEMORY_BASE);
}

// Runs on the engine heap, before the first input's work; the blocks stay
// held until the program ends.
void limitHeap() {
  static bool limited = false;
  if (limited) return;
  limited = true;
  const size_t room = inputRoom();
  if (room == 0) return;
  void* probe = ::operator new(room, std::nothrow);
  if (probe == nullptr) {
    std::fprintf(stderr, "ZY_FUZZ_HEAP_LIMIT: the engine heap has no free block of 0x%zx bytes after set-up\n", room);
    std::exit(2);
  }
  ::operator delete(probe);
  void* place = std::malloc(sizeof(ExhaustedHeap));
  if (place == nullptr) {
    std::fprintf(stderr, "fuzz: no memory to limit the engine heap\n");
    std::exit(2);
  }
  new (place) ExhaustedHeap({room});
}

}  // namespace

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Utils::setHandlingFuzzInput(true);
  limitHeap();
  const int result = __real_LLVMFuzzerTestOneInput(data, size);
  Utils::setHandlingFuzzInput(false);
  return result;
}
