// Linked into the libFuzzer programs built on the engine heap: every call
// of the target's LLVMFuzzerTestOneInput (the linker sends libFuzzer's
// calls here) runs with the engine heap behind the allocation operators;
// libFuzzer's own blocks, made between inputs, come from the system.
#include <cstddef>
#include <cstdint>

namespace Utils {
void setHandlingFuzzInput(bool on);
}

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Utils::setHandlingFuzzInput(true);
  const int result = __real_LLVMFuzzerTestOneInput(data, size);
  Utils::setHandlingFuzzInput(false);
  return result;
}
