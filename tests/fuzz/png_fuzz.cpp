// The png source over arbitrary bytes.
#include "image_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::decodeImage(data, size, "image/png");
  return 0;
}
