// 16-byte class and interface identifiers in the published GUID layout,
// little-endian in memory.
#pragma once

#include <cstddef>
#include <cstring>

#include "utils/types.h"

namespace Com {

struct Guid {
  u32 Data1;
  u16 Data2;
  u16 Data3;
  u8 Data4[8];
};

static_assert(sizeof(Guid) == 16, "a GUID is 16 bytes");
static_assert(offsetof(Guid, Data2) == 4 && offsetof(Guid, Data3) == 6 &&
                  offsetof(Guid, Data4) == 8,
              "GUID field positions");

// All 16 bytes equal.
inline bool operator==(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof(Guid)) == 0; }
inline bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }

// -1, 0 or 1: Data1, Data2, Data3 as unsigned numbers, then Data4 byte by byte.
int compareGuid(const Guid& a, const Guid& b);

}  // namespace Com
