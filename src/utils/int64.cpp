/*
 * Does 64-bit integer arithmetic on a pair of 32-bit words, fixed-point time arithmetic with 65536
 * units to the second, and four-part version numbers. The integer operators join the words into
 * one unsigned pattern, compute, and split it again. Times made from ticks or seconds pass through
 * one saturating truncation, while the product or quotient of two times passes through 128 bits. A
 * version holds both its parts and its text, one made from the other; the library's own version is
 * built on first use and shared by reference count.
 */
#include "utils/int64.h"

#include <cstdlib>
#include <new>

#include "utils/result.h"

// ---------------------------------------------------------------------------
// Int64: the arithmetic works on the two words as one unsigned 64-bit
// pattern, so overflow wraps instead of being undefined.

namespace {

u64 bits(const Int64& v) { return ((u64)(u32)v.high << 32) | v.low; }

void setBits(Int64& v, u64 b) {
  v.low = (u32)b;
  v.high = (s32)(u32)(b >> 32);
}

// The magnitude of a possibly negative value (2^63 for the smallest).
u64 magnitude(const Int64& v) { return v.high < 0 ? 0 - bits(v) : bits(v); }

}  // namespace

Int64& Int64::operator+=(const Int64& other) {
  setBits(*this, bits(*this) + bits(other));
  return *this;
}

Int64& Int64::operator-=(const Int64& other) {
  setBits(*this, bits(*this) - bits(other));
  return *this;
}

Int64& Int64::operator+=(u32 v) {
  setBits(*this, bits(*this) + v);
  return *this;
}

Int64& Int64::operator-=(u32 v) {
  setBits(*this, bits(*this) - v);
  return *this;
}

Int64& Int64::operator+=(s32 v) {
  // Widening through s64 extends the sign: -1 becomes 2^64 - 1, and adding that wraps to one less.
  setBits(*this, bits(*this) + (u64)(s64)v);
  return *this;
}

Int64& Int64::operator-=(s32 v) {
  setBits(*this, bits(*this) - (u64)(s64)v);
  return *this;
}

Int64& Int64::operator*=(u32 m) {
  setBits(*this, bits(*this) * m);
  return *this;
}

Int64& Int64::operator*=(s32 m) {
  setBits(*this, bits(*this) * (u64)(s64)m);
  return *this;
}

Int64& Int64::operator/=(u32 d) {
  // Dividing by 1 changes nothing, and a divisor of 0 also leaves the value as it is instead of
  // trapping.
  if (d <= 1) return *this;
  // Dividing the magnitude and restoring the sign truncates toward zero: -7 / 2 gives 7 / 2 = 3,
  // then -3.
  const u64 q = magnitude(*this) / d;
  setBits(*this, high < 0 ? 0 - q : q);
  return *this;
}

void Int64::negate() { setBits(*this, 0 - bits(*this)); }

s32 Int64::sign() const {
  if (high < 0) return -1;
  return (high || low) ? 1 : 0;
}

bool Int64::operator>(u32 v) const { return toS64() > (s64)v; }
bool Int64::operator>=(u32 v) const { return toS64() >= (s64)v; }
bool Int64::operator<(u32 v) const { return toS64() < (s64)v; }
bool Int64::operator<=(u32 v) const { return toS64() <= (s64)v; }
bool Int64::operator>(s32 v) const { return toS64() > (s64)v; }
bool Int64::operator>=(s32 v) const { return toS64() >= (s64)v; }
bool Int64::operator<(s32 v) const { return toS64() < (s64)v; }
bool Int64::operator<=(s32 v) const { return toS64() <= (s64)v; }
// Compared directly: the sign of a difference overflows for far-apart values.
bool Int64::operator>(const Int64& other) const { return toS64() > other.toS64(); }
bool Int64::operator<(const Int64& other) const { return toS64() < other.toS64(); }
bool Int64::operator>=(const Int64& other) const { return toS64() >= other.toS64(); }
bool Int64::operator<=(const Int64& other) const { return toS64() <= other.toS64(); }

String Int64::toString() const {
  // The largest magnitude, 2^63, has 19 digits. They are stored lowest first, 305 as 5, 0, 3, and
  // read back from the end; the last digit is written outside the loop so that zero still gives
  // one.
  char digits[24];
  u32 n = 0;
  u64 v = magnitude(*this);
  while (v > 9) {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  }
  digits[n++] = (char)('0' + v);
  String text;
  if (high < 0) text.appendChar('-');
  while (n) text.appendChar(digits[--n]);
  return text;
}

double Int64::toDouble() const {
  const u64 m = magnitude(*this);
  const double d = (double)(u32)(m >> 32) * 4294967296.0 + (double)(u32)m;
  return high < 0 ? -d : d;
}

namespace Utils {

// ---------------------------------------------------------------------------
// TimeValue

namespace {

// Truncates toward zero, saturating where the value does not fit (NaN: 0).
s64 truncate(double d) {
  if (d != d) return 0;
  // As a double this constant rounds to 2^63, so whatever passes both range tests fits s64 and the
  // cast is defined.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return (s64)d;
}

s64 narrow(__int128 v) { return (s64)(u64)(unsigned __int128)v; }

}  // namespace

TimeValue TimeValue::fromTicks(u64 ticks, u64 ticksPerSecond) {
  if (ticksPerSecond == 0) return TimeValue(0);
  // With 1024 ticks a second each tick is 64 units, so 512 ticks give 32768, half a second.
  return TimeValue(truncate((double)ticks * (65536.0 / (double)ticksPerSecond)));
}

TimeValue TimeValue::fromSeconds(float s) {
  const float scaled = s * 65536.0f;
  return TimeValue(truncate((double)scaled));
}

TimeValue TimeValue::fromSecondsDouble(double s) { return TimeValue(truncate(s * 65536.0)); }

float TimeValue::toSeconds() const { return (float)value * 1.5258789e-5f; }

double TimeValue::toSecondsDouble() const { return (double)value * (1.0 / 65536.0); }

TimeValue& TimeValue::mulInt(s32 n) {
  value = (s64)((u64)value * (u64)(s64)n);
  return *this;
}

TimeValue& TimeValue::divInt(s32 n) {
  if (n == 0) return *this;
  // The smallest value divided by -1 would overflow, so that divisor negates in unsigned
  // arithmetic, where the smallest value wraps to itself.
  value = n == -1 ? (s64)(0 - (u64)value) : value / n;
  return *this;
}

TimeValue TimeValue::mul(const TimeValue& a, const TimeValue& b) {
  // The raw product carries the factor 65536 twice and the shift takes one out: 1.5 * 2 is 98304 *
  // 131072 >> 16 = 196608, which is 3.
  return TimeValue(narrow(((__int128)a.value * b.value) >> 16));
}

TimeValue TimeValue::div(const TimeValue& a, const TimeValue& b) {
  if (b.value == 0) return a;
  // Scaling the dividend first keeps the fraction: 3 / 2 is 196608 * 65536 / 131072 = 98304, which
  // is 1.5. A zero divisor answers a unchanged.
  return TimeValue(narrow(((__int128)a.value * 65536) / b.value));
}

TimeValue& TimeValue::operator*=(const TimeValue& other) {
  *this = mul(*this, other);
  return *this;
}

TimeValue& TimeValue::operator/=(const TimeValue& other) {
  *this = div(*this, other);
  return *this;
}

// ---------------------------------------------------------------------------
// Version

namespace {

// Holds one reference of its own, dropped at exit; library() takes a further one for each caller.
VersionImpl* s_library = nullptr;

// Drops the shared library version at exit.
struct LibraryVersionRelease {
  ~LibraryVersionRelease() {
    releaseObject(s_library);
    s_library = nullptr;
  }
} s_libraryRelease;

}  // namespace

Version* Version::library() {
  if (!s_library) {
    const String text("1.1.0.1217");
    VersionImpl* made = text.isEmpty() ? nullptr : new (std::nothrow) VersionImpl(text);
    if (!made) {
      // Without memory the version takes a place of its own, held for good
      // so that its last release never frees it.
      alignas(VersionImpl) static unsigned char storage[sizeof(VersionImpl)];
      static VersionImpl* spare = retainObject(new (storage) VersionImpl(1, 1, 0, 1217));
      made = spare;
    }
    s_library = retainObject(made);
  }
  return retainObject(s_library);
}

Version* Version::create(u32 a, u32 b, u32 c, u32 d) {
  VersionImpl* made = new (std::nothrow) VersionImpl(a, b, c, d);
  if (!made) raiseError(ZY_E_OUTOFMEMORY);
  return retainObject(made);
}

VersionImpl::VersionImpl() : m_parts{0, 0, 0, 0}, m_parseResult(ZY_OK) { buildText(); }

VersionImpl::VersionImpl(const String& text) : m_text(text), m_parts{0, 0, 0, 0}, m_parseResult(ZY_OK) {
  parse();
}

VersionImpl::VersionImpl(u32 a, u32 b, u32 c, u32 d) : m_parts{a, b, c, d}, m_parseResult(ZY_OK) {
  buildText();
}

void VersionImpl::buildText() {
  m_text = String();
  for (int i = 0; i < 4; ++i) {
    m_text.appendUnsignedLong(m_parts[i]);
    if (i < 3) m_text.appendChar('.');
  }
}

void VersionImpl::parse() {
  u32 from = 0;
  for (int i = 0; i < 4; ++i) {
    u32 start = 0;
    u32 end = 0;
    if (!m_text.nextToken(".", from, start, end)) {
      // Parts read before the failure stay and the others remain 0, so callers must look at
      // m_parseResult to tell a short text from real zeros.
      m_parseResult = raiseError(ZY_E_INVALIDARG);
      return;
    }
    const String token(m_text.cStr() + start, end - start);
    // strtoul stops at the first character that is no digit: 7b counts as 7, and a token of
    // letters as 0 without an error.
    m_parts[i] = (u32)std::strtoul(token.cStr(), nullptr, 10);
    from = end;
  }
}

s32 VersionImpl::compare(const Version* other) const {
  // The cast gives null for a null pointer or another kind of Version; the answer is then 0 as for
  // equal versions, with the error raised.
  const VersionImpl* impl = dynamic_cast<const VersionImpl*>(other);
  if (!impl) {
    raiseError(ZY_E_INVALIDARG);
    return 0;
  }
  for (int i = 0; i < 4; ++i) {
    if (m_parts[i] < impl->m_parts[i]) return -1;
    if (m_parts[i] > impl->m_parts[i]) return 1;
  }
  return 0;
}

}  // namespace Utils
