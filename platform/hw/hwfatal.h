// The models' one way to stop on a state the hardware could not be in or
// that they do not model: the message and the DMA channels' states on
// standard error, then abort.
#pragma once

namespace hw {

[[noreturn]] void hwFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hw
