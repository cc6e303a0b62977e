// Runs python3 as an independent oracle and answers its standard output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

inline std::string runPython(const std::string& script) {
  // A file of its own: test processes run side by side.
  static int serial = 0;
  std::string path = ::testing::TempDir() + "store_oracle_" + std::to_string(getpid()) + "_" +
                     std::to_string(serial++) + "_XXXXXX";
  const int fd = mkstemp(&path[0]);
  if (fd < 0) return std::string();
  FILE* f = fdopen(fd, "w");
  fputs(script.c_str(), f);
  fclose(f);
  // Debian's interpreter, which sees the packages the set-up installs.
  FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r");
  std::string out;
  if (p) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << "python3 oracle failed";
  }
  unlink(path.c_str());
  return out;
}
