/*
 * Converts between seconds since 1970 and HTTP date text with its own calendar arithmetic.
 * Printing splits the seconds into days and a time of day and turns the days into a civil date.
 * Parsing cuts the text into tokens, picks a layout by the length of the first one, checks the
 * fields and hands them to toSeconds, which does the reverse calendar step. The name tables fix
 * the numbering: Sunday and January are 0.
 */
#include "net/httpdate.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sys/ps2/sysclock.h"

namespace Net {

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr u32 kParseLimit = 64;
// The longest layout needs six tokens. Extra ones after a complete date are ignored up to this
// many in all; beyond that the text is rejected.
constexpr int kMaxTokens = 8;

int indexIn(const char* const* table, int n, const char* name) {
  if (!name) return -1;
  for (int i = 0; i < n; ++i)
    if (std::strcmp(table[i], name) == 0) return i;
  return -1;
}

// Rounds down where C++ division rounds towards zero: -1 by 86400 gives -1, so the second before
// 1970 falls on the previous day.
template <typename T>
T floorDiv(T a, T b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Wide enough that no field of any value overflows on the way.
typedef __int128 Wide;

// Days from 1970-01-01 to the first of month m (1-12) of year y (proleptic
// Gregorian).
Wide daysFromCivil(Wide y, int m) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. 1970-01-01 has y 1969, era 4, yoe 369,
  // doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
  const Wide era = floorDiv<Wide>(y, 400);
  const Wide yoe = y - era * 400;
  const Wide mp = (m + 9) % 12;
  // Days before month mp, with March as 0: 0, 31, 61, 92 and so on.
  const Wide doy = (153 * mp + 2) / 5;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(s64 z, s64* year, int* month, int* day) {
  z += 719468;
  const s64 era = floorDiv<s64>(z, 146097);
  const s64 doe = z - era * 146097;
  // The leap days are taken out before dividing by 365: for 1970-01-01, (135080 - 92 + 3 - 0) /
  // 365 is 369.
  const s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const s64 mp = (5 * doy + 2) / 153;
  *day = int(doy - (153 * mp + 2) / 5 + 1);
  *month = int(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

struct Token {
  const char* text;
  u32 length;
};

bool isDigits(const Token& t, u32 length) {
  if (t.length != length) return false;
  for (u32 i = 0; i < length; ++i)
    if (t.text[i] < '0' || t.text[i] > '9') return false;
  return true;
}

// Expects a token that isDigits has accepted; the callers allow at most four digits, so v cannot
// overflow.
int number(const Token& t) {
  int v = 0;
  for (u32 i = 0; i < t.length; ++i) v = v * 10 + (t.text[i] - '0');
  return v;
}

// A token compared with a name table: copies it into a small buffer first.
int tokenIndex(const char* const* table, int n, const Token& t) {
  char name[16];
  // The longest table name, Wednesday, has nine letters, so a token too long for the buffer could
  // not match anyway.
  if (t.length >= sizeof name) return -1;
  std::memcpy(name, t.text, t.length);
  name[t.length] = 0;
  return indexIn(table, n, name);
}

// Splits at any of the separators, skipping empty tokens.
int tokenize(const char* text, u32 length, const char* separators, Token* tokens, int max) {
  int n = 0;
  u32 i = 0;
  while (i < length) {
    while (i < length && std::strchr(separators, text[i])) ++i;
    if (i >= length) break;
    const u32 start = i;
    while (i < length && !std::strchr(separators, text[i])) ++i;
    if (n == max) return max + 1;  // too many to be a date
    tokens[n].text = text + start;
    tokens[n].length = i - start;
    ++n;
  }
  return n;
}

bool isGmt(const Token& t) { return t.length == 3 && std::strncmp(t.text, "GMT", 3) == 0; }

}  // namespace

void HttpDate::now() { m_seconds = sysTimeScaled(nullptr); }

int HttpDate::dayIndex(const char* name) { return indexIn(kDays, 7, name); }
int HttpDate::longDayIndex(const char* name) { return indexIn(kLongDays, 7, name); }
int HttpDate::monthIndex(const char* name) { return indexIn(kMonths, 12, name); }

s64 HttpDate::toSeconds(s64 year, int month, int day, s64 timeOfDay) {
  // Months outside 1-12 carry into the year first.
  const Wide months = Wide(month) - 1;
  // Month 0 has months -1 and carry -1, which makes it December of the year before; month 14 is
  // February of the year after.
  const Wide carry = floorDiv<Wide>(months, 12);
  const Wide seconds =
      (daysFromCivil(Wide(year) + carry, int(months - carry * 12) + 1) + day - 1) * 86400 + timeOfDay;
  // Like mktime, -1 for a time that has no 64-bit value.
  if (seconds < Wide(INT64_MIN) || seconds > Wide(INT64_MAX)) return -1;
  return s64(seconds);
}

ZyResult HttpDate::format(s64 seconds, String* text) {
  const s64 days = floorDiv<s64>(seconds, 86400);
  // Between 0 and 86399 even before 1970, because days was rounded down.
  const s64 rem = seconds - days * 86400;
  s64 year;
  int month, day;
  civilFromDays(days, &year, &month, &day);
  // days % 7 is at least -6, so adding 11 keeps the sum positive; day 0 gives 11 % 7 = 4, "Thu".
  const int weekday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char chars[64];
  const int n =
      std::snprintf(chars, sizeof chars, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[weekday], day,
                    kMonths[month - 1], static_cast<long long>(year), int(rem / 3600), int(rem / 60 % 60), int(rem % 60));
  String printed(chars, u32(n));
  // A length below n shows that the text was cut short for want of memory.
  if (printed.length() != u32(n)) return ZY_E_OUTOFMEMORY;
  *text = static_cast<String&&>(printed);
  return ZY_OK;
}

s64 HttpDate::parseTime(const char* text, u32 length) {
  if (!text || length != 8 || text[2] != ':' || text[5] != ':') return -1;
  for (u32 i = 0; i < 8; ++i)
    if (i != 2 && i != 5 && (text[i] < '0' || text[i] > '9')) return -1;
  // Ranges are not checked: 24:00:00 gives 86400, which toSeconds carries into the next day.
  const int h = (text[0] - '0') * 10 + (text[1] - '0');
  const int m = (text[3] - '0') * 10 + (text[4] - '0');
  const int s = (text[6] - '0') * 10 + (text[7] - '0');
  return s64(h) * 3600 + m * 60 + s;
}

s64 HttpDate::parse(const char* text) {
  if (!text || !text[0]) return -1;
  const u32 length = u32(std::strlen(text));
  if (length >= kParseLimit) return -1;
  Token t[kMaxTokens];
  const int n = tokenize(text, length, " ", t, kMaxTokens);
  if (n < 1 || n > kMaxTokens) return -1;
  int day, month;
  s64 year, time;
  // The comma stays on the day name: "Sun," has four characters, "Sun" three, and the long form at
  // least seven, as in "Friday,".
  if (t[0].length == 4) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (n < 6 || t[0].text[3] != ',') return -1;
    const Token dayName = {t[0].text, 3};
    // The weekday must be a known name but is not compared with the date.
    if (tokenIndex(kDays, 7, dayName) < 0 || !isDigits(t[1], 2)) return -1;
    month = tokenIndex(kMonths, 12, t[2]);
    if (month < 0 || !isDigits(t[3], 4)) return -1;
    time = parseTime(t[4].text, t[4].length);
    if (time < 0 || !isGmt(t[5])) return -1;
    day = number(t[1]);
    year = number(t[3]);
  } else if (t[0].length == 3) {
    // Sun Nov  6 08:49:37 1994
    if (n < 5 || tokenIndex(kDays, 7, t[0]) < 0) return -1;
    month = tokenIndex(kMonths, 12, t[1]);
    // A one-digit day is padded with a blank, which tokenize swallows.
    if (month < 0 || !(isDigits(t[2], 1) || isDigits(t[2], 2))) return -1;
    time = parseTime(t[3].text, t[3].length);
    if (time < 0 || !isDigits(t[4], 4)) return -1;
    day = number(t[2]);
    year = number(t[4]);
  } else if (t[0].length >= 7) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    if (n < 4 || t[0].text[t[0].length - 1] != ',') return -1;
    const Token dayName = {t[0].text, t[0].length - 1};
    if (tokenIndex(kLongDays, 7, dayName) < 0) return -1;
    Token d[4];
    // A fourth piece makes tokenize answer 4, so only exactly three pass.
    if (tokenize(t[1].text, t[1].length, "-", d, 3) != 3) return -1;
    if (!isDigits(d[0], 2)) return -1;
    month = tokenIndex(kMonths, 12, d[1]);
    if (month < 0 || !isDigits(d[2], 2)) return -1;
    time = parseTime(t[2].text, t[2].length);
    if (time < 0 || !isGmt(t[3])) return -1;
    day = number(d[0]);
    const int yy = number(d[2]);
    // Two-digit years run from 1970 to 2069: 94 is 1994, 69 is 2069.
    year = yy < 70 ? 2000 + yy : 1900 + yy;
  } else {
    return -1;
  }
  // The table counts months from 0, toSeconds from 1. A day past the month's end carries over: 31
  // Feb 1995 becomes 3 March.
  return toSeconds(year, month + 1, day, time);
}

}  // namespace Net
