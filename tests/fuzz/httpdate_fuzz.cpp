// HTTP dates: the input is parsed as a date text; its first 24 bytes are
// also taken as broken-down fields (year, month, day, time of day) whose
// seconds must equal the C library's timegm wherever timegm can answer.
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "fuzz.h"
#include "net/httpdate.h"

namespace {

// The first second whose year has five digits.
s64 g_year10000 = 0;

template <typename T>
T take(const uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void checkFields(const uint8_t* data) {
  const s64 year = take<s64>(data);
  const int month = take<s32>(data + 8);
  const int day = take<s32>(data + 12);
  const s64 timeOfDay = take<s64>(data + 16);
  const s64 seconds = Net::HttpDate::toSeconds(year, month, day, timeOfDay);
  // timegm takes int fields: only those cases have an outside answer.
  if (year < s64(INT_MIN) + 1900 || year > s64(INT_MAX) + 1900 || month == INT_MIN || timeOfDay < INT_MIN ||
      timeOfDay > INT_MAX)
    return;
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = int(year - 1900);
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_sec = int(timeOfDay);
  errno = 0;
  const time_t expected = timegm(&t);
  if (expected == time_t(-1) && errno != 0) return;
  fuzz::check(seconds == s64(expected), "toSeconds differs from timegm");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = 10000 - 1900;
  t.tm_mday = 1;
  g_year10000 = s64(timegm(&t));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::text(data, size);
  const s64 seconds = Net::HttpDate::parse(text.c_str());
  if (seconds >= 0 && seconds < g_year10000) {
    // A date that parsed prints in the first form (four-digit years) and
    // reads back equal; short of memory it may answer out of memory
    // instead.
    const fuzz::Refusals refusals;
    String printed;
    const ZyResult r = Net::HttpDate::format(seconds, &printed);
    if (r != ZY_OK)
      fuzz::check(r == ZY_E_OUTOFMEMORY && refusals.seen(), "a date does not print");
    else
      fuzz::check(Net::HttpDate::parse(printed.cStr()) == seconds, "printed date reads back differently");
  }
  if (size >= 24) checkFields(data);
  return 0;
}
