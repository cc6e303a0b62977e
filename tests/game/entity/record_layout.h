// A reader of the entity-instance record layout written from its table,
// independently of the engine's own reader.
#pragma once

#include <string>
#include <vector>

#include "utils/types.h"

struct RecordLayout {
  explicit RecordLayout(const std::vector<u8>& b) : bytes(b) {}
  std::string text(size_t at, size_t max) const {
    std::string s;
    for (size_t i = at; i < at + max && bytes[i]; ++i) s += (char)bytes[i];
    return s;
  }
  u32 u32At(size_t at) const {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | ((u32)bytes[at + 3] << 24);
  }
  s32 s32At(size_t at) const { return (s32)u32At(at); }
  u16 u16At(size_t at) const { return (u16)(bytes[at] | (bytes[at + 1] << 8)); }
  bool zeros(size_t at, size_t n) const {
    for (size_t i = at; i < at + n; ++i)
      if (bytes[i]) return false;
    return true;
  }
  const std::vector<u8>& bytes;
};
