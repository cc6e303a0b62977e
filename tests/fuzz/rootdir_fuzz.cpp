// The root directory from a program path (argv[0]): any text gives a
// directory that no longer holds "." components and is never empty.
#include "app/clientapp.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::text(data, size);
  const fuzz::Refusals refusals;
  const ::String root = Zy::ZytClientApp::rootDirectory(path.c_str());
  // Short of memory the answer says nothing.
  if (refusals.seen()) return 0;
  {
    fuzz::OwnMemory own;
    const std::string out = root.cStr();
    fuzz::check(!out.empty(), "empty root directory");
    fuzz::check(out.find("/./") == std::string::npos, "a . component is left");
  }
  // The root of a root is two levels further up, whatever the first gave.
  (void)Zy::ZytClientApp::rootDirectory(root.cStr());
  return 0;
}
