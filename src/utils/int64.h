// 64-bit integers kept as two words, 16.16 fixed-point time values, and the
// version object of the engine library.
#pragma once

#include "utils/object.h"
#include "utils/types.h"
#include "utils/zstring.h"

// A signed 64-bit integer: high * 2^32 + low.
struct Int64 {
  u32 low;
  s32 high;

  Int64() : low(0), high(0) {}
  Int64(u32 lowWord, s32 highWord) : low(lowWord), high(highWord) {}
  static Int64 fromS64(s64 v) { return Int64((u32)(u64)v, (s32)(u32)((u64)v >> 32)); }
  s64 toS64() const { return (s64)(((u64)(u32)high << 32) | low); }

  Int64& operator+=(const Int64& other);
  Int64& operator-=(const Int64& other);
  Int64& operator+=(u32 v);
  Int64& operator-=(u32 v);
  Int64& operator+=(s32 v);
  Int64& operator-=(s32 v);
  // Modulo 2^64.
  Int64& operator*=(u32 m);
  Int64& operator*=(s32 m);
  // Truncates toward zero; d = 0 (and d = 1) leaves the value unchanged.
  Int64& operator/=(u32 d);
  void negate();
  // -1, 0 or 1.
  s32 sign() const;

  bool operator>(u32 v) const;
  bool operator>=(u32 v) const;
  bool operator<(u32 v) const;
  bool operator<=(u32 v) const;
  bool operator>(s32 v) const;
  bool operator>=(s32 v) const;
  bool operator<(s32 v) const;
  bool operator<=(s32 v) const;
  bool operator>(const Int64& other) const;
  bool operator<(const Int64& other) const;
  bool operator>=(const Int64& other) const;
  bool operator<=(const Int64& other) const;

  String toString() const;
  double toDouble() const;
};
static_assert(sizeof(Int64) == 8, "Int64 is two words");

namespace Utils {

// Time in 16.16 fixed point: value / 65536 seconds.
struct TimeValue {
  s64 value;

  TimeValue() : value(0) {}
  explicit TimeValue(s64 v) : value(v) {}

  static TimeValue fromTicks(u64 ticks, u64 ticksPerSecond);
  static TimeValue fromSeconds(float s);
  static TimeValue fromSecondsDouble(double s);
  float toSeconds() const;
  double toSecondsDouble() const;

  // value * n.
  TimeValue& mulInt(s32 n);
  // value / n toward zero; n = 0 leaves the value unchanged.
  TimeValue& divInt(s32 n);
  TimeValue& operator*=(const TimeValue& other);
  // Division by zero leaves the value unchanged.
  TimeValue& operator/=(const TimeValue& other);
  static TimeValue mul(const TimeValue& a, const TimeValue& b);
  // b = 0 answers a.
  static TimeValue div(const TimeValue& a, const TimeValue& b);

  bool operator==(const TimeValue& o) const { return value == o.value; }
  bool operator!=(const TimeValue& o) const { return value != o.value; }
  bool operator<(const TimeValue& o) const { return value < o.value; }
};

// A four-part version: "a.b.c.d".
class Version : public Object {
public:
  virtual String text() const = 0;
  virtual u32 part0() const = 0;
  virtual u32 part1() const = 0;
  virtual u32 part2() const = 0;
  virtual u32 part3() const = 0;
  // -1, 0 or 1; a foreign version raises ZY_E_INVALIDARG and answers 0.
  virtual s32 compare(const Version* other) const = 0;

  // The engine library's version, with one reference for the caller.
  static Version* library();
  // A new version with one reference for the caller.
  static Version* create(u32 a, u32 b, u32 c, u32 d);
};

class VersionImpl : public Version {
public:
  VersionImpl();
  // Keeps the text and parses it; fewer than four parts raise
  // ZY_E_INVALIDARG.
  explicit VersionImpl(const String& text);
  VersionImpl(u32 a, u32 b, u32 c, u32 d);

  String text() const override { return m_text; }
  u32 part0() const override { return m_parts[0]; }
  u32 part1() const override { return m_parts[1]; }
  u32 part2() const override { return m_parts[2]; }
  u32 part3() const override { return m_parts[3]; }
  s32 compare(const Version* other) const override;

  // The result of parsing the text (0 or ZY_E_INVALIDARG).
  ZyResult parseResult() const { return m_parseResult; }

private:
  void buildText();
  void parse();

  String m_text;
  u32 m_parts[4];
  ZyResult m_parseResult;
};

}  // namespace Utils
