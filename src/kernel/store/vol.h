// A database volume: one open volume file. Only what the record layer
// needs is declared here so far.
#pragma once

#include "utils/types.h"

class VolumeHeader {
public:
  // Access mode 0 means read-only; a writable open asks for 4.
  enum : u32 { ACCESS_READ_ONLY = 0, ACCESS_WRITE = 4 };

  explicit VolumeHeader(u32 accessMode) : m_accessMode(accessMode) {}
  virtual ~VolumeHeader() {}

  u32 accessMode() const { return m_accessMode; }
  void setAccessMode(u32 mode) { m_accessMode = mode; }

private:
  u32 m_accessMode;
};
