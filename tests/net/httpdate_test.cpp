// HTTP dates: the three forms of RFC 2616 section 3.3.1, and formatting
// checked against Python's email.utils.formatdate(usegmt=True).
#include <gtest/gtest.h>

#include <time.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "net/httpdate.h"
#include "support/allocsweep.h"

namespace {

constexpr s64 kExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// The printed form, or what format answered instead.
std::string printed(s64 seconds) {
  String text;
  const ZyResult r = Net::HttpDate::format(seconds, &text);
  return r == ZY_OK ? text.cStr() : "answered " + std::to_string(r);
}

TEST(HttpDate, TheThreeFormsOfOneInstantParseAlike) {
  EXPECT_EQ(Net::HttpDate::parse("Sun, 06 Nov 1994 08:49:37 GMT"), kExample);
  EXPECT_EQ(Net::HttpDate::parse("Sunday, 06-Nov-94 08:49:37 GMT"), kExample);
  EXPECT_EQ(Net::HttpDate::parse("Sun Nov  6 08:49:37 1994"), kExample);
  EXPECT_EQ(Net::HttpDate::parse("Sun Nov 06 08:49:37 1994"), kExample);
  EXPECT_EQ(printed(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  Net::HttpDate d;
  d.fromString("Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(d.seconds(), kExample);
  String text;
  EXPECT_EQ(d.toString(&text), ZY_OK);
  EXPECT_STREQ(text.cStr(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpDate, ParsingIgnoresTheMachinesTimeZone) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(Net::HttpDate::parse("Sun, 06 Nov 1994 08:49:37 GMT"), kExample);
  EXPECT_EQ(printed(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpDate, TwoDigitYearsAndCarriedFields) {
  EXPECT_EQ(Net::HttpDate::parse("Thursday, 01-Jan-70 00:00:00 GMT"), 0);
  EXPECT_EQ(Net::HttpDate::parse("Sunday, 01-Jan-69 00:00:00 GMT"), Net::HttpDate::parse("Sun, 01 Jan 2069 00:00:00 GMT"));
  EXPECT_EQ(Net::HttpDate::parse("Sun, 01 Jan 2069 00:00:00 GMT"), 3124224000LL);
  // Fields are not range-checked: they carry over, as mktime does. The day
  // name is checked but does not count.
  EXPECT_EQ(Net::HttpDate::parse("Mon, 31 Feb 2000 25:61:61 GMT"), Net::HttpDate::parse("Fri, 03 Mar 2000 02:02:01 GMT"));
  EXPECT_EQ(printed(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

// Fields far outside their ranges carry over without overflow: each case
// gives what the C library's timegm gives, and a time past the 64-bit range
// answers -1.
TEST(HttpDate, CarriedFieldsMatchTheCLibrary) {
  const struct {
    s64 year;
    int month, day;
    s64 timeOfDay;
  } cases[] = {
      {1994, 11, 6, 31777},      {2000, 13, 1, 0},          {2000, 0, 1, 0},
      {2000, -13, 1, 0},         {2000, -1, 0, -1},         {1969, 12, 31, 86399},
      {1970, INT_MAX, 1, 0},     {1970, INT_MIN + 1, 1, 0}, {2000, INT_MAX, INT_MAX, INT_MAX},
      {-2000, INT_MIN + 1, INT_MIN, INT_MIN},
  };
  for (const auto& c : cases) {
    struct tm t = {};
    t.tm_year = int(c.year - 1900);
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_sec = int(c.timeOfDay);
    const time_t expected = timegm(&t);
    EXPECT_EQ(Net::HttpDate::toSeconds(c.year, c.month, c.day, c.timeOfDay), s64(expected))
        << c.year << " " << c.month << " " << c.day << " " << c.timeOfDay;
  }
  EXPECT_EQ(Net::HttpDate::toSeconds(INT64_MAX, INT_MAX, 1, 0), -1);
  EXPECT_EQ(Net::HttpDate::toSeconds(INT64_MIN, INT_MIN, INT_MIN, INT64_MIN), -1);
  EXPECT_EQ(Net::HttpDate::toSeconds(292277026596LL, 12, 4, 15 * 3600 + 30 * 60 + 7), INT64_MAX);
}

TEST(HttpDate, TextsThatAreNoDateAnswerMinusOne) {
  const std::string overlong = "Sun, 06 Nov 1994 08:49:37 GMT" + std::string(200, ' ') + "x";
  const char* bad[] = {
      "",
      "Sun",
      "Sun, 06 Nov 1994 08:49:37",          // no GMT
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 6 Nov 1994 08:49:37 GMT",       // one-digit day
      "Sun, 06 Nov 94 08:49:37 GMT",        // two-digit year in the first form
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sun; 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08-49-37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 0x Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sunday 06-Nov-94 08:49:37 GMT",
      "Someday, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06-Nov 08:49:37 GMT",
      "Sun Nov 6 08:49:37",
      "Sun Nov 123 08:49:37 1994",
      "Sun Nov 6 08:49:37 94",
      "Sunda 06 Nov 1994",                  // five characters: no form
      "\xff\xfe, 06 Nov 1994 08:49:37 GMT",
      overlong.c_str(),
  };
  for (const char* t : bad) EXPECT_EQ(Net::HttpDate::parse(t), -1) << t;
  EXPECT_EQ(Net::HttpDate::parse(nullptr), -1);
}

TEST(HttpDate, NameTables) {
  EXPECT_EQ(Net::HttpDate::dayIndex("Sat"), 6);
  EXPECT_EQ(Net::HttpDate::dayIndex("sat"), -1);
  EXPECT_EQ(Net::HttpDate::longDayIndex("Wednesday"), 3);
  EXPECT_EQ(Net::HttpDate::monthIndex("Dec"), 11);
  EXPECT_EQ(Net::HttpDate::monthIndex("December"), -1);
}

TEST(HttpDate, FormatMatchesPython) {
  std::mt19937_64 rng(17);
  std::vector<s64> seconds = {0, -1, -86400, 951782400, 951868799, 4102444800LL, 2147483647LL, 2147483648LL};
  for (int i = 0; i < 200; ++i) seconds.push_back(s64(rng() % 8000000000ULL) - 1000000000LL);
  std::string input;
  for (s64 s : seconds) input += std::to_string(s) + "\n";
  char path[] = "/tmp/zydatesXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fputs(input.c_str(), f);
  std::fclose(f);
  const std::string cmd = std::string("python3 -c \"import sys, email.utils\nfor l in sys.stdin.read().split():\n"
                                      "    print(email.utils.formatdate(int(l), usegmt=True))\" < ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << "python3 is needed (scripts/setup.sh)";
  std::remove(path);
  std::istringstream lines(out);
  for (s64 s : seconds) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(printed(s), line) << s;
    EXPECT_EQ(Net::HttpDate::parse(line.c_str()), s) << line;
  }
}

// A date printed with each request refused in turn: the text whole, or out
// of memory with the caller's text as it was. (An empty text was answered
// as the date.)
TEST(HttpDate, APrintedDateIsWholeOrOutOfMemory) {
  allocsweep::sweep("date format", [&](const allocsweep::Run& run) {
    String text;
    {
      const allocsweep::Unrefused setUp;
      text = "kept";
    }
    const ZyResult r = Net::HttpDate::format(kExample, &text);
    run.recover();
    if (r == ZY_OK) {
      EXPECT_STREQ(text.cStr(), "Sun, 06 Nov 1994 08:49:37 GMT");
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_STREQ(text.cStr(), "kept");
    }
  });
}

}  // namespace
