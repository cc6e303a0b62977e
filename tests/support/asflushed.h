// A volume flushed and then closed under an allocation sweep. The close
// flushes again, and with memory back it writes whatever the first flush
// left out: a state read back only after the close cannot tell a flush
// that answered success short. The file as such a flush left it is copied
// aside (with memory, uncounted), so that the test reads it back as it
// reads the file as closed. Fixed buffers: it takes nothing from the heap.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/store/vol.h"
#include "support/allocsweep.h"
#include "support/sweeptools.h"
#include "utils/result.h"

class AsFlushed {
public:
  AsFlushed() = default;
  ~AsFlushed() { forget(); }
  AsFlushed(const AsFlushed&) = delete;
  AsFlushed& operator=(const AsFlushed&) = delete;

  // Right after the flush that answered `flushed`, the volume still open:
  // its file is copied when the flush answered success.
  void take(VolumeHeader* volume, ZyResult flushed) {
    forget();
    if (ZY_FAILED(flushed)) return;
    allocsweep::Unrefused copying;
    const char* path = volume->path().cStr();
    const char* dir = std::getenv("ZY_HOST0_DIR");
    ASSERT_EQ(std::strncmp(path, "host0:", 6), 0) << path;
    ASSERT_NE(dir, nullptr);
    char file[512];
    std::snprintf(file, sizeof file, "%s/%s", dir, path + 6);
    std::snprintf(m_copy, sizeof m_copy, "%s/flushed-%s", dir, path + 6);
    std::snprintf(m_name, sizeof m_name, "host0:flushed-%s", path + 6);
    ASSERT_TRUE(copyFileOnHost(file, m_copy)) << file;
  }
  // Whether a flush answered success and its file was copied.
  bool taken() const { return m_copy[0] != 0; }
  // The copy's volume name, to open it as the test opens the volume.
  const char* name() const { return m_name; }
  void forget() {
    if (taken()) unlink(m_copy);
    m_copy[0] = m_name[0] = 0;
  }

private:
  char m_copy[512] = {};
  char m_name[512] = {};
};
