// Scratch folders in the system's temporary folder: made under a unique
// name for one test (or one test program) and removed with all they hold
// when it ends, whether it passed or not.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "hw/hostmem.h"

namespace scratch {

// A new folder named prefix and six more characters; empty when it cannot
// be made.
inline std::string makeDir(const char* prefix) {
  std::string templ = ::testing::TempDir() + prefix + "XXXXXX";
  return mkdtemp(&templ[0]) ? templ : std::string();
}

// Removes path and all it holds; nothing for an empty path.
inline void removeDir(const std::string& path) {
  if (path.empty()) return;
  hostmem::Scope host;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A folder removed with the object.
class Dir {
public:
  explicit Dir(const char* prefix) : path(makeDir(prefix)) {}
  ~Dir() { removeDir(path); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  const std::string path;
};

}  // namespace scratch
