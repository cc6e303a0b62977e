// Basic fixed-width types and the engine's result code.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

// Marks an answer that says whether memory was had: a call that drops it
// does not build.
#define ZY_MUST_CHECK [[nodiscard]]

// A result code: negative on failure, 0 and other non-negative values success.
typedef int32_t ZyResult;

#define ZY_SUCCEEDED(r) ((ZyResult)(r) >= 0)
#define ZY_FAILED(r) ((ZyResult)(r) < 0)

// Codes shared across the engine.
enum : ZyResult {
  ZY_OK = 0,
  ZY_E_FAIL = (ZyResult)0x80000000,
  ZY_E_NOTIMPL = (ZyResult)0x80000001,
  ZY_E_OUTOFMEMORY = (ZyResult)0x80000002,
  ZY_E_INVALIDARG = (ZyResult)0x80000003,
  ZY_E_NOINTERFACE = (ZyResult)0x80000004,
  ZY_E_DATA_NOT_READ = (ZyResult)0x80040002,
  ZY_E_SHORT_WRITE = (ZyResult)0x80040003,
  ZY_E_CORRUPT = (ZyResult)0x80040004,
  ZY_E_NOAGGREGATION = (ZyResult)0x80040110,
  ZY_E_CLASSNOTAVAILABLE = (ZyResult)0x80040111,
  ZY_E_INDEX_RANGE = (ZyResult)0x80040702,
  ZY_E_NULL_HANDLE = (ZyResult)0x80040703,
  ZY_E_WRONG_TYPE = (ZyResult)0x80040704,
  ZY_E_LISTENER_NOT_REGISTERED = (ZyResult)0x80040705,
  ZY_E_CREATE_FAILED = (ZyResult)0x80040706,
  ZY_E_NAME_EXISTS = (ZyResult)0x80040707,
  ZY_E_DB_CONNECTED = (ZyResult)0x8004070a,
  ZY_E_FILE_NOT_FOUND = (ZyResult)0x8004070b,
  ZY_S_READ_ONLY = (ZyResult)0x00040705,
};
