// HTTP dates: seconds since 1970-01-01 00:00:00 GMT, printed in the
// RFC 1123 form and read in the RFC 1123, RFC 850 and asctime forms.
#pragma once

#include "utils/types.h"
#include "utils/zstring.h"

namespace Net {

class HttpDate {
 public:
  HttpDate() : m_seconds(0) {}
  explicit HttpDate(s64 seconds) : m_seconds(seconds) {}

  void set(s64 seconds) { m_seconds = seconds; }
  s64 seconds() const { return m_seconds; }
  ZyResult toString(String* text) const { return format(m_seconds, text); }
  void fromString(const char* text) { m_seconds = parse(text); }
  // The platform's scaled clock (a thousandth of the wall-clock seconds).
  void now();

  // The RFC 1123 form into *text; ZY_E_OUTOFMEMORY, with *text as it was,
  // when the text finds no memory.
  static ZyResult format(s64 seconds, String* text);
  // -1 when the text is none of the three forms (or 64 characters or more).
  static s64 parse(const char* text);
  // hh:mm:ss into seconds, or -1.
  static s64 parseTime(const char* text, u32 length);

  static int dayIndex(const char* name);
  static int longDayIndex(const char* name);
  static int monthIndex(const char* name);

  // Seconds of a broken-down GMT time; fields outside their ranges carry
  // over as the C library's mktime does. No time zone applies. A time
  // beyond the 64-bit range answers -1, as mktime does.
  static s64 toSeconds(s64 year, int month, int day, s64 timeOfDay);

 private:
  s64 m_seconds;
};

}  // namespace Net
