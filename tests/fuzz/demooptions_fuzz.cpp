// The demo's command line: any arguments (the input split at newlines) give
// the usage's exit codes 0 or 1, or settings whose maximum is not below the
// minimum.
#include <string>
#include <vector>

#include "demo/settings.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::vector<char*> argv;
  {
    fuzz::OwnMemory own;
    const std::string text = fuzz::text(data, size);
    words.push_back("zydemo");
    size_t start = 0;
    while (start <= text.size()) {
      const size_t end = std::min(text.find('\n', start), text.size());
      words.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
  }
  DemoOptions options;
  const int result = parseDemoOptions((int)words.size(), argv.data(), &options);
  fuzz::check(result == -1 || result == 0 || result == 1, "an exit code other than 0 or 1");
  if (result == -1) fuzz::check(options.maximumCount >= options.minimumCount, "maximum below the minimum");
  return 0;
}
