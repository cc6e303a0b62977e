// The class files the build writes (ZY_CLASS_DIR), copied into a host
// directory's "classes" folder: the program's own classes folder when that
// directory is host0's and the start-up directory is empty.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// False, with a message, when the build's class files are missing.
inline bool installClassFiles(const std::string& hostDir) {
  namespace fs = std::filesystem;
  const fs::path from(ZY_CLASS_DIR);
  const fs::path to = fs::path(hostDir) / "classes";
  std::error_code error;
  fs::create_directories(to, error);
  if (error) {
    std::fprintf(stderr, "cannot make %s\n", to.c_str());
    return false;
  }
  unsigned copied = 0;
  if (fs::is_directory(from, error)) {
    for (const fs::directory_entry& e : fs::directory_iterator(from)) {
      if (e.path().extension() != ".class") continue;
      fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing, error);
      if (error) break;
      ++copied;
    }
  }
  if (error || copied == 0) {
    std::fprintf(stderr, "no class files in %s: build the zy_classes target\n", from.c_str());
    return false;
  }
  return true;
}
