// Host files the host layer reads or writes where their bytes lie (a disc
// image's sectors, a WAV file's header rewritten as it grows).
#pragma once

#include <sys/stat.h>

namespace hostfile {

// Why a file of this kind cannot serve so, for a message; null when it can.
// (Opening a FIFO would also wait for its other end.)
inline const char* notInPlace(mode_t mode) {
  if (S_ISFIFO(mode)) return "not a regular file (a FIFO)";
  if (S_ISSOCK(mode)) return "not a regular file (a socket)";
  return nullptr;
}

}  // namespace hostfile
