// Replays inputs through a fuzz target without libFuzzer: every file named
// on the command line, and every file under every directory named, runs
// once through LLVMFuzzerTestOneInput, in name order. A path that does not
// exist is an error, so a missing corpus cannot pass unnoticed.
//
// With ZY_FUZZ_REPLAY_REFUSED=1 every request the engine makes while an
// input runs is refused, as on an engine heap that leaves the inputs no
// room (ZY_FUZZ_HEAP_LIMIT at what the set-up keeps): the target must
// answer without crashing, its own objects kept off the engine heap.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ee/allocfail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return true;
  }
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (!collect(path + "/" + name, files)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  const char* refusing = std::getenv("ZY_FUZZ_REPLAY_REFUSED");
  const bool refused = refusing != nullptr && std::strcmp(refusing, "1") == 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], files)) {
      std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
      return 2;
    }
  }
  for (const std::string& file : files) {
    // Named first, so that the input behind a crash shows.
    std::fprintf(stderr, "replay: %s\n", file.c_str());
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file still has a valid data pointer, as under libFuzzer.
    const uint8_t none = 0;
    const uint8_t* data = bytes.empty() ? &none : reinterpret_cast<const uint8_t*>(bytes.data());
    if (refused) eefail::failRequest(1, true);
    LLVMFuzzerTestOneInput(data, bytes.size());
    if (refused) eefail::reset();
  }
  std::printf("replay: %zu inputs\n", files.size());
  return 0;
}
