// URLs: the text up to the first line break is parsed as a base, the rest
// is resolved against it, and the result's own text is parsed again.
#include "fuzz.h"
#include "net/url.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string base, reference;
  {
    fuzz::OwnMemory own;
    const std::string input = fuzz::text(data, size);
    const size_t cut = input.find('\n');
    base = input.substr(0, cut);
    if (cut != std::string::npos) reference = input.substr(cut + 1);
  }

  Net::URL b;
  b.parse(base.c_str());
  (void)b.port();
  (void)b.directory();
  Net::URL r;
  r.resolve(b, reference.c_str());
  Net::URL again;
  again.parse(r.text());
  (void)Net::URL::removeDotSegments(String(reference.c_str()));
  return 0;
}
