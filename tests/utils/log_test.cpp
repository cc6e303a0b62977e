/*
 * Checks how a log call becomes a line: the filter on channel and category, the header put before
 * the caller's format, and the logger that receives the result. The fixture builds a log from
 * in-memory settings and puts one capturing logger on all four channels, so a test can read back
 * lines, formats and channels. Other tests cover the settings that shape a new log, the shared
 * standard logger and the string formatter. The global log, the standard logger's repeat count and
 * the last error outlive a test, so tests that touch them restore, flush or clear them.
 */
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "sys/ps2/sysclock.h"
#include "sys/ps2/systhread.h"
#include "utils/format.h"
#include "utils/result.h"
#include "support/exhaustheap.h"
#include "support/logcapture.h"

namespace {

using Utils::Log;
using Utils::LogSite;

using CaptureLogger = TestLogger;

// A caller that forwards its own arguments to the argument-list forms.
int forwardAt(const LogSite& site, int category, const char* format, ...) {
  // The argument-list forms take a started va_list and leave ending it to this function, which
  // must do so before it returns.
  va_list args;
  va_start(args, format);
  const int n = Log::writeAtV(site, category, format, args);
  va_end(args);
  return n;
}

int forwardNamedAt(const LogSite& site, const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = Log::writeNamedAtV(site, category, format, args);
  va_end(args);
  return n;
}

// Settings held in two maps. A key that is absent answers -1 and leaves the caller's variable
// untouched, which is what lets a log fall back to its defaults.
class FakeSettings : public Utils::LogSettings {
public:
  ZyResult getInt(const char* key, int* value) const override {
    auto it = ints.find(key);
    if (it == ints.end()) return -1;
    *value = it->second;
    return 0;
  }
  ZyResult getString(const char* key, char* buffer, int size) const override {
    auto it = texts.find(key);
    if (it == texts.end()) return -1;
    Utils::formatString(buffer, size, "%s", it->second.c_str());
    // Records the size the log offered for each text found, so a test can check it; mutable
    // because the lookup is const.
    stringSizes.push_back(size);
    return 0;
  }
  std::map<std::string, int> ints;
  std::map<std::string, std::string> texts;
  mutable std::vector<int> stringSizes;
};

// Takes its own reference on the capturing logger, since the log drops its references when loggers
// are swapped. Without it capture would be deleted as soon as a test replaces it on all channels,
// and the destructor's release would reach a logger that is already gone.
class LogTest : public ::testing::Test {
protected:
  LogTest() : log(settings), capture(new CaptureLogger) {
    capture->addRef();
    log.setLogger(capture);
  }
  ~LogTest() override {
    log.setLogger(nullptr);
    Utils::releaseObject(capture);
  }

  FakeSettings settings;
  Log log;
  CaptureLogger* capture;
};

TEST_F(LogTest, LineHeaderByVerbosityChannelAndLevel) {
  struct Case {
    int verbosity, channel, level;
    const char *category, *file;
    int line;
    const char* expected;
  };
  // A level of 0 or more is shown in brackets after the channel's name, a negative one is not;
  // verbosity 1 adds file and line. So channel 1 at level 2 gives warning[2], at level -2 plain
  // warning.
  const Case cases[] = {
      {0, 0, -3, "api", "zyimp", 352, "error|api|value 7"},
      {1, 0, -3, "api", "zyimp", 352, "error|api|zyimp:352|value 7"},
      {0, 1, 2, "api", "zyimp", 352, "warning[2]|api|value 7"},
      {1, 1, -2, "database", "vol", 12, "warning|database|vol:12|value 7"},
      {0, 2, 0, "flow", "app", 10, "info[0]|flow|value 7"},
      {1, 2, -1, "flow", "app", 10, "info|flow|app:10|value 7"},
      {0, 3, -5, "render", "screen", 3, "debug|render|value 7"},
      {1, 3, 0, "render", "screen", 3, "debug[0]|render|screen:3|value 7"},
  };
  log.setEnabled(true);
  for (const Case& c : cases) {
    // Reaches categories that already exist too: api is registered at verbosity 0 and used again
    // at 1.
    log.setVerbosity(c.verbosity);
    capture->lines.clear();
    capture->channels.clear();
    EXPECT_NE(0, Log::writeNamed(&log, c.channel, c.category, c.level, c.file, c.line,
                                 "value %d", 7));
    ASSERT_EQ(1u, capture->lines.size()) << c.expected;
    EXPECT_EQ(c.expected, capture->lines[0]);
    EXPECT_EQ(c.channel, capture->channels[0]);
  }
}

TEST_F(LogTest, VerbosityTwoShowsClockAndThread) {
  log.setVerbosity(2);
  const int category = log.categoryIndex("api");
  // The clock is read on both sides of the call; the printed time has to lie between the readings,
  // give or take the rounding to six decimals.
  const double before = sysClockSeconds();
  Log::write(&log, 0, category, -3, "zyimp", 352, "value %d", 7);
  const double after = sysClockSeconds();
  ASSERT_EQ(1u, capture->lines.size());
  std::smatch m;
  const std::regex shape(R"(^error\|api\|zyimp:352\|(\d+\.\d{6})\|(-?\d+)\|(-?\d+)\|value 7$)");
  ASSERT_TRUE(std::regex_match(capture->lines[0], m, shape)) << capture->lines[0];
  const double seconds = strtod(m[1].str().c_str(), nullptr);
  EXPECT_GE(seconds, before - 1e-6);
  EXPECT_LE(seconds, after + 1e-6);
  EXPECT_EQ(std::to_string(sysCurrentThread()), m[2].str());
  EXPECT_EQ(m[2].str(), m[3].str());
}

TEST_F(LogTest, DebugLinesNeedAnEnabledCategoryAtASufficientLevel) {
  struct Case {
    bool enabled;
    int categoryLevel, lineLevel;
    bool passes;
  };
  // A debug line passes when its category is enabled and its level is not above the category's:
  // level 1 lets 1 and 0 through and stops 2; level -2 lets -3 through and stops -1. The first row
  // fails on the switch alone, as -3 is below 5.
  const Case cases[] = {
      {false, 5, -3, false}, {true, 1, 1, true},   {true, 1, 0, true},
      {true, 1, 2, false},   {true, -2, -3, true}, {true, -2, -1, false},
  };
  const int category = log.categoryIndex("render");
  for (const Case& c : cases) {
    log.setCategoryEnabled(category, c.enabled);
    log.setCategoryLevel(category, c.categoryLevel);
    capture->lines.clear();
    EXPECT_EQ(c.passes, log.isEnabled(3, category, c.lineLevel));
    EXPECT_EQ(c.passes ? 1 : 0, Log::write(&log, 3, category, c.lineLevel, "f", 1, "x"));
    EXPECT_EQ(c.passes ? 1u : 0u, capture->lines.size());
    // Errors, warnings and information ignore the category's switch and level.
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_TRUE(log.isEnabled(channel, category, c.lineLevel));
  }
}

TEST_F(LogTest, BadCategoryOrChannelIsFilteredSilently) {
  const int category = log.categoryIndex("api");
  log.setChannelLogger(1, nullptr);
  EXPECT_EQ(nullptr, log.channelLogger(1));
  // One category exists, so category + 1 is the first index out of range; channels run from 0 to
  // 3, so -1 and 4 are outside. Channel 1 is valid but has just lost its logger.
  const struct {
    int channel, category;
  } cases[] = {{0, -1}, {0, category + 1}, {0, 1000000}, {1, category}, {4, category},
               {-1, category}};
  for (const auto& c : cases) {
    EXPECT_FALSE(log.isEnabled(c.channel, c.category, -3));
    EXPECT_EQ(0, Log::write(&log, c.channel, c.category, -3, "f", 1, "%s", "x"));
  }
  EXPECT_TRUE(capture->lines.empty());
  for (int channel = 0; channel < 4; ++channel) EXPECT_EQ(0u, log.messageCount(channel));
  EXPECT_EQ(1, log.categoryCount());
  // Setters ignore an index out of range.
  log.setCategoryLevel(5, 3);
  log.setCategoryEnabled(-1, true);
  EXPECT_EQ(nullptr, log.category(5));
}

TEST_F(LogTest, LinesAreCountedPerChannel) {
  log.setEnabled(true);
  const int category = log.categoryIndex("api");
  Log::write(&log, 0, category, -3, "f", 1, "a");
  Log::write(&log, 0, category, -3, "f", 1, "b");
  Log::write(&log, 2, category, -1, "f", 1, "c");
  // Categories are enabled, so it is the level, 5 against the default 0, that drops this line and
  // keeps it out of the count.
  Log::write(&log, 3, category, 5, "f", 1, "dropped");
  EXPECT_EQ(2u, log.messageCount(0));
  EXPECT_EQ(0u, log.messageCount(1));
  EXPECT_EQ(1u, log.messageCount(2));
  EXPECT_EQ(0u, log.messageCount(3));
}

TEST_F(LogTest, CategoriesAreFoundByNameAndTakeTheDefaults) {
  const int api = log.categoryIndex("api");
  EXPECT_EQ(api, log.categoryIndex("api"));
  EXPECT_EQ(1, log.categoryCount());

  // Each setter changes the categories already registered and becomes the default for later ones,
  // so api and sound end up alike.
  log.setLevel(4);
  log.setEnabled(true);
  log.setVerbosity(2);
  EXPECT_EQ(4, log.category(api)->level);
  EXPECT_EQ(1, log.category(api)->enabled);
  EXPECT_EQ(2, log.category(api)->verbosity);

  const int sound = log.categoryIndex("sound");
  EXPECT_EQ(api + 1, sound);
  EXPECT_EQ(4, log.category(sound)->level);
  EXPECT_EQ(1, log.category(sound)->enabled);

  const int db = log.defineCategory("database", -2, false, 1);
  EXPECT_EQ(-2, log.category(db)->level);
  EXPECT_EQ(0, log.category(db)->enabled);
  EXPECT_EQ(1, log.category(db)->verbosity);
  EXPECT_EQ(4, log.category(api)->level);

  // The name is the log's own copy.
  char name[] = "temp";
  const int temp = log.categoryIndex(name);
  name[0] = 'X';
  EXPECT_STREQ("temp", log.category(temp)->name);
  EXPECT_EQ(temp, log.categoryIndex("temp"));
}

// A line whose category is new while the heap is dry (an out-of-memory
// error, typically) goes out under the name and the defaults.
TEST(LogWithoutMemoryTest, ANewCategoryThatCannotBeRegisteredStillWrites) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  // Lines kept in fixed storage: the logger writes while the heap is dry.
  struct FixedLogger : Utils::Logger {
    int write(int channel, const char* line, va_list args) override {
      // Lines past the fourth are dropped so the fixed arrays are not overrun, yet 1 is still
      // answered.
      if (count < 4) {
        channels[count] = channel;
        vsnprintf(lines[count++], sizeof lines[0], line, args);
      }
      return 1;
    }
    char lines[4][128] = {};
    int channels[4] = {};
    int count = 0;
  };
  FakeSettings settings;
  Log log(settings);
  // Created before the heap runs dry, since no allocation can be counted on inside the block
  // below.
  FixedLogger* said = new FixedLogger;
  said->addRef();
  log.setLogger(said);
  log.setEnabled(false);
  {
    ExhaustedHeap dry;
    EXPECT_NE(0, Log::writeNamed(&log, Utils::LOG_ERROR, "fresh", -3, "f", 1, "out of %s", "memory"));
    // Debug lines keep the defaults' filter: categories disabled.
    EXPECT_EQ(0, Log::writeNamed(&log, Utils::LOG_DEBUG, "other", 0, "f", 2, "hidden"));
  }
  ASSERT_EQ(1, said->count);
  EXPECT_STREQ("error|fresh|out of memory", said->lines[0]);
  EXPECT_EQ(Utils::LOG_ERROR, said->channels[0]);
  EXPECT_EQ(0, log.categoryCount());
  log.setLogger(nullptr);
  Utils::releaseObject(said);
  Utils::clearLastError();  // the dry heap's refusals recorded one
}

TEST_F(LogTest, CategoryListParsing) {
  struct Expect {
    const char* name;
    int level;
  };
  struct Case {
    const char* list;
    std::vector<Expect> categories;
  };
  // Entries are parted by colons and may end in # and a level; without a number the default 9 set
  // below applies. x# has no number, so the # stays in the name. Empty entries, as in c::d:, are
  // skipped.
  const Case cases[] = {
      {"render#3:sound", {{"render", 3}, {"sound", 9}}},
      {"x#", {{"x#", 9}}},
      {"a#-2:b#12", {{"a", -2}, {"b", 12}}},
      {"utils", {{"utils", 9}}},
      {"c::d:", {{"c", 9}, {"d", 9}}},
  };
  for (const Case& c : cases) {
    FakeSettings none;
    Log fresh(none);
    // Must come before parsing: set afterwards, it would overwrite the listed levels as well.
    fresh.setLevel(9);
    fresh.setVerbosity(1);
    fresh.parseCategories(c.list, true);
    ASSERT_EQ((int)c.categories.size(), fresh.categoryCount()) << c.list;
    for (size_t i = 0; i < c.categories.size(); ++i) {
      const Utils::LogCategory* category = fresh.category((int)i);
      EXPECT_STREQ(c.categories[i].name, category->name) << c.list;
      EXPECT_EQ(c.categories[i].level, category->level) << c.list;
      EXPECT_EQ(1, category->enabled);
      EXPECT_EQ(1, category->verbosity);
    }
  }
  // A listed category may be defined disabled.
  log.parseCategories("render#3", false);
  EXPECT_EQ(0, log.category(log.categoryIndex("render"))->enabled);
  EXPECT_EQ(3, log.category(log.categoryIndex("render"))->level);
}

TEST_F(LogTest, LineIsCutAtFourHundredEightyCharacters) {
  const int api = log.categoryIndex("api");
  const std::string longFormat(600, 'x');
  // The limit holds for the format; the arguments may make the line longer.
  Log::write(&log, 0, api, -3, "f", 1, "%s", longFormat.c_str());
  ASSERT_EQ(1u, capture->lines.size());
  EXPECT_EQ("error|api|" + longFormat, capture->lines[0]);

  // The caller's format itself is cut.
  capture->lines.clear();
  Log::write(&log, 0, api, -3, "f", 1, longFormat.c_str(), 0);
  ASSERT_EQ(1u, capture->lines.size());
  EXPECT_EQ(480u, capture->formats.back().size());
  EXPECT_EQ("error|api|" + std::string(470, 'x'), capture->lines[0]);

  // A cut that falls inside a conversion drops the unfinished conversion.
  const struct {
    int fill;
    const char* tail;
    const char* shown;
  } cuts[] = {{469, "%d", ""},   {467, "%d", "5"},    {469, "%-12d", ""}, {466, "%-12d", ""},
              {469, "%%d", ""},  {468, "%%d", "%"},   {467, "%%d", "%d"}};
  // With the 10-character header, 469 y leave room for one character: the lone % is dropped. 467 y
  // and %d end at 479 and print 5; 466 y and %-12d need 481, so the d is lost and the whole
  // conversion goes. 468 y and %%d leave exactly %%, a complete conversion that prints one %.
  for (const auto& c : cuts) {
    capture->lines.clear();
    const std::string format = std::string(c.fill, 'y') + c.tail;
    Log::write(&log, 0, api, -3, "f", 1, format.c_str(), 5);
    ASSERT_EQ(1u, capture->lines.size());
    EXPECT_EQ("error|api|" + std::string(c.fill, 'y') + c.shown, capture->lines[0])
        << c.fill << c.tail;
  }

  // A header beyond the limit is cut and the caller's format dropped.
  capture->lines.clear();
  const std::string longName(500, 'n');
  Log::writeNamed(&log, 0, longName.c_str(), -3, "f", 1, "message %d", 1);
  ASSERT_EQ(1u, capture->lines.size());
  EXPECT_EQ("error|" + std::string(474, 'n'), capture->lines[0]);
}

TEST_F(LogTest, PercentInCategoryOrFileIsPrintedAsText) {
  // Header and caller's format are joined into one format. Left as they are, %s in the category
  // would take the 7 as a pointer and %n would write through an argument, so each % of the header
  // is doubled first.
  Log::writeNamed(&log, 0, "50%s%n", -3, "f", 1, "value %d", 7);
  log.setVerbosity(1);
  Log::writeNamed(&log, 1, "api", 2, "my%dfile", 3, "%s", "text");
  ASSERT_EQ(2u, capture->lines.size());
  EXPECT_EQ("error|50%s%n|value 7", capture->lines[0]);
  // The logger receives the escaped header and the caller's own format.
  EXPECT_EQ("error|50%%s%%n|value %d", capture->formats[0]);
  EXPECT_EQ("warning[2]|api|my%dfile:3|text", capture->lines[1]);
}

TEST_F(LogTest, CallSiteFormsTakeTheirFieldsFromTheRecord) {
  log.setVerbosity(1);
  log.setEnabled(true);
  // Holds the log, line, file, channel and level of a call place, so the calls pass only category,
  // format and arguments.
  const LogSite site = {&log, 352, "zyimp", 0, -3};
  const int api = log.categoryIndex("api");
  Log::writeAt(site, api, "a %d", 1);
  forwardAt(site, api, "b %d", 2);
  Log::writeNamedAt(site, "gamedev", "c %d", 3);
  forwardNamedAt(site, "gamedev", "d %d", 4);
  const LogSite debugSite = {&log, 9, "screen", 3, 0};
  log.setCategoryLevel(api, 1);
  // The level given here replaces the site's 0, hence debug[1]; api's level of 1 lets it pass and
  // stops the 2 on the next line.
  EXPECT_TRUE(Log::writeAtLevel(debugSite, api, 1, "e %d", 5));
  EXPECT_FALSE(Log::writeAtLevel(debugSite, api, 2, "dropped"));
  EXPECT_TRUE(Log::writeNamedAtLevel(debugSite, "api", 0, "f %d", 6));
  const std::vector<std::string> expected = {
      "error|api|zyimp:352|a 1",       "error|api|zyimp:352|b 2",
      "error|gamedev|zyimp:352|c 3",   "error|gamedev|zyimp:352|d 4",
      "debug[1]|api|screen:9|e 5",     "debug[0]|api|screen:9|f 6",
  };
  EXPECT_EQ(expected, capture->lines);

  // A logger that answers 0 still counts as passing the filter.
  Utils::NullLogger* quiet = new Utils::NullLogger;
  log.setChannelLogger(3, quiet);
  EXPECT_TRUE(Log::writeAtLevel(debugSite, api, 1, "g"));
}

TEST_F(LogTest, NullSiteLogIsTheGlobalLog) {
  Log* global = Log::global();
  ASSERT_NE(nullptr, global);
  EXPECT_EQ(global, Log::global());
  // The global log lives on after this test, so its loggers are borrowed for one line only and put
  // back before the ASSERT_EQ, which could otherwise end the test with capture still installed.
  global->setLogger(capture);
  const LogSite site = {nullptr, 92, "database", 0, -3};
  Log::writeNamedAt(site, "database", "The database is already connected");
  global->setLogger(Utils::StdLogger::shared());
  ASSERT_EQ(1u, capture->lines.size());
  EXPECT_EQ("error|database|The database is already connected", capture->lines[0]);
}

struct DeathFlagLogger : Utils::Logger {
  explicit DeathFlagLogger(bool* flag) : deleted(flag) {}
  ~DeathFlagLogger() override { *deleted = true; }
  int write(int, const char*, va_list) override { return 1; }
  bool* deleted;
};

TEST_F(LogTest, ChannelsHoldCountedLoggers) {
  bool firstDeleted = false, secondDeleted = false;
  DeathFlagLogger* first = new DeathFlagLogger(&firstDeleted);
  DeathFlagLogger* second = new DeathFlagLogger(&secondDeleted);
  EXPECT_EQ(0u, first->refCount());
  // A new logger starts at 0 and each of the four channels takes one reference, so the channels
  // are its owners: no release is needed from the test.
  log.setLogger(first);
  EXPECT_EQ(4u, first->refCount());
  log.setChannelLogger(0, first);  // installing it again keeps it alive
  EXPECT_EQ(4u, first->refCount());
  log.setChannelLogger(0, second);
  EXPECT_EQ(3u, first->refCount());
  EXPECT_EQ(1u, second->refCount());
  // Takes the last three channels from first, which is deleted when its count reaches 0.
  log.setLogger(second);
  EXPECT_TRUE(firstDeleted);
  EXPECT_EQ(4u, second->refCount());
  {
    // A log gives back its four references when it is destroyed: 4 + 4 = 8 inside the block, 4
    // after it.
    FakeSettings none;
    Log scoped(none);
    scoped.setLogger(second);
    EXPECT_EQ(8u, second->refCount());
  }
  EXPECT_EQ(4u, second->refCount());
  log.setLogger(nullptr);
  EXPECT_TRUE(secondDeleted);
}

TEST(StdLoggerTest, ErrorLineOnStandardErrorWithDefaults) {
  FakeSettings none;
  Log log(none);
  EXPECT_EQ(Utils::StdLogger::shared(), log.channelLogger(0));
  const int api = log.categoryIndex("api");
  Utils::StdLogger::tellRepeats();  // what earlier tests left untold
  testing::internal::CaptureStderr();
  Log::write(&log, 0, api, -3, "zyimp", 352, "value %d", 7);
  Log::write(&log, 1, api, 2, "zyimp", 352, "%s", "w");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("error|api|value 7\nwarning[2]|api|w\n", err);
}

// A line said again right after itself is printed once; its repeats come
// as one line with their count when another line comes or when they are
// asked for. Lines on the other stream keep their own count.
TEST(StdLoggerTest, ARepeatedLineIsSaidOnceWithItsCount) {
  FakeSettings none;
  Log log(none);
  const int utils = log.categoryIndex("utils");
  Utils::StdLogger::tellRepeats();
  testing::internal::CaptureStderr();
  // The first of the three is printed, two are counted. The warning on the next line ends the run
  // and brings out (2 more times) ahead of itself; the error after it is printed in full again
  // because another line came between.
  for (int i = 0; i < 3; ++i) Log::write(&log, 0, utils, -3, "result", 65, "Raising error: Failure #0x%08x", 0x80000002u);
  Log::write(&log, 1, utils, -3, "result", 1, "%s", "other");
  Log::write(&log, 0, utils, -3, "result", 65, "Raising error: Failure #0x%08x", 0x80000002u);
  for (int i = 0; i < 2; ++i) Log::write(&log, 0, utils, -3, "result", 65, "count %d", 2);
  Utils::StdLogger::tellRepeats();
  Utils::StdLogger::tellRepeats();
  // Telling the repeats also forgets the line, so it is printed anew instead of being counted as
  // one more.
  Log::write(&log, 0, utils, -3, "result", 65, "count %d", 2);
  Utils::StdLogger::tellRepeats();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error|utils|Raising error: Failure #0x80000002\n"
            "error|utils|Raising error: Failure #0x80000002 (2 more times)\n"
            "warning|utils|other\n"
            "error|utils|Raising error: Failure #0x80000002\n"
            "error|utils|count 2\n"
            "error|utils|count 2 (1 more time)\n"
            "error|utils|count 2\n");
}

TEST(StdLoggerTest, StandardOutputWhenTheFlagIsClear) {
  // The false selects standard output; the shared logger writes to standard error. The log's
  // channels own this one and delete it when log is destroyed.
  Utils::StdLogger* out = new Utils::StdLogger(false);
  FakeSettings none;
  Log log(none);
  log.setLogger(out);
  testing::internal::CaptureStdout();
  Log::writeNamed(&log, 2, "flow", -1, "f", 1, "%d%%", 50);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ("info|flow|50%\n", text);
}

TEST(LogSettingsTest, SettingsShapeTheDefaults) {
  struct Case {
    std::map<std::string, int> ints;
    std::map<std::string, std::string> texts;
    int level, verbosity;
    bool enabled;
    int listedEnabled;  // -1: no category listed
  };
  // ZyUtils.Log.Enabled at 2 turns on the default and the listed categories, 1 or no value turns
  // on the listed ones only, and 0, 7 and -1 leave both off. A listed category is registered in
  // each case.
  const Case cases[] = {
      {{}, {}, 0, 0, false, -1},
      {{{"ZyUtils.Log.Level", 2}, {"ZyUtils.Log.Verbosity", 1}}, {}, 2, 1, false, -1},
      {{}, {{"ZyUtils.Log.Categories", "render#3"}}, 0, 0, false, 1},
      {{{"ZyUtils.Log.Enabled", 2}}, {{"ZyUtils.Log.Categories", "render#3"}}, 0, 0, true, 1},
      {{{"ZyUtils.Log.Enabled", 1}}, {{"ZyUtils.Log.Categories", "render#3"}}, 0, 0, false, 1},
      {{{"ZyUtils.Log.Enabled", 0}}, {{"ZyUtils.Log.Categories", "render#3"}}, 0, 0, false, 0},
      {{{"ZyUtils.Log.Enabled", 7}}, {{"ZyUtils.Log.Categories", "render#3"}}, 0, 0, false, 0},
      {{{"ZyUtils.Log.Enabled", -1}}, {{"ZyUtils.Log.Categories", "render#3"}}, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    FakeSettings settings;
    settings.ints = c.ints;
    settings.texts = c.texts;
    Log log(settings);
    EXPECT_EQ(c.level, log.level());
    EXPECT_EQ(c.verbosity, log.verbosity());
    EXPECT_EQ(c.enabled, log.enabled());
    if (c.listedEnabled < 0) {
      EXPECT_EQ(0, log.categoryCount());
    } else {
      ASSERT_EQ(1, log.categoryCount());
      EXPECT_EQ(3, log.category(0)->level);
      EXPECT_EQ(c.listedEnabled, log.category(0)->enabled);
    }
    for (int size : settings.stringSizes) EXPECT_EQ(1024, size);
  }
}

TEST(LogSettingsTest, LoggerSetting) {
  Utils::StdLogger* shared = Utils::StdLogger::shared();
  const struct {
    const char* value;
    bool isNull;
  } cases[] = {{"stdout", false}, {"null", true}, {"window", false}, {"file", false}};
  for (const auto& c : cases) {
    FakeSettings settings;
    settings.texts["ZyUtils.Log.Logger"] = c.value;
    Log log(settings);
    for (int channel = 0; channel < 4; ++channel) {
      Utils::Logger* logger = log.channelLogger(channel);
      ASSERT_NE(nullptr, logger);
      // Only null changes the logger among these values; the others, stdout included, end at the
      // one shared standard logger.
      EXPECT_EQ(c.isNull, dynamic_cast<Utils::NullLogger*>(logger) != nullptr) << c.value;
      if (!c.isNull) {
        EXPECT_EQ(shared, logger) << c.value;
      }
    }
  }
}

TEST(LogSettingsTest, PlatformFindsNoSettings) {
  Log* global = Log::global();
  ASSERT_NE(nullptr, global);
  // Holds only while other tests leave the global log's level, verbosity, switch and loggers as
  // they found them.
  EXPECT_EQ(0, global->level());
  EXPECT_EQ(0, global->verbosity());
  EXPECT_FALSE(global->enabled());
  EXPECT_EQ(Utils::StdLogger::shared(), global->channelLogger(0));
}

TEST(FormatStringTest, CutsAndTerminates) {
  struct Case {
    int size;
    const char* expected;
    int length;
  };
  // The size includes the terminator and the answer counts what was stored, not the full length as
  // snprintf would: size 6 keeps abc 4 and answers 5, though the whole text has 6 characters.
  const Case cases[] = {{1, "", 0}, {2, "a", 1}, {6, "abc 4", 5}, {7, "abc 42", 6}, {64, "abc 42", 6}};
  for (const Case& c : cases) {
    char buffer[64];
    // Filled with # so that a terminator left out would show up as extra characters.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(c.length, Utils::formatString(buffer, c.size, "%s %d", "abc", 42));
    EXPECT_STREQ(c.expected, buffer);
  }
}

}  // namespace
