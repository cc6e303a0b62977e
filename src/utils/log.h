// The engine's log: four channels, named categories with levels, loggers.
#pragma once

#include <cstdarg>

#include "utils/object.h"
#include "utils/types.h"
#include "utils/vector.h"

namespace Utils {

enum LogChannelId {
  LOG_ERROR = 0,
  LOG_WARNING = 1,
  LOG_INFO = 2,
  LOG_DEBUG = 3,
  LOG_CHANNEL_COUNT = 4,
};

class Log;

// Built by the caller next to each log call.
struct LogSite {
  Log* log;  // null: the global log
  int line;
  const char* file;
  int channel;
  int level;
};

// Receives finished lines. line is a printf format (the header followed by
// the caller's format); args fill the caller's placeholders.
class Logger : public Object {
public:
  virtual int write(int channel, const char* line, va_list args) = 0;
};

// Prints to standard error (or standard output) with a newline; flushes on
// the error channel. A line said again right after itself on the same
// stream is not printed again: its repeats are counted and told as one
// line, the text followed by " (N more times)", when another line comes,
// at tellRepeats or at exit, so that a fault repeated frame after frame
// cannot flood the terminal.
class StdLogger : public Logger {
public:
  explicit StdLogger(bool toStandardError) : m_toStandardError(toStandardError) {}
  int write(int channel, const char* line, va_list args) override;

  // The standard-error logger every channel starts with.
  static StdLogger* shared();
  // Tells the repeats not yet told on both streams; the next line is
  // printed whatever came before it.
  static void tellRepeats();

private:
  bool m_toStandardError;
};

class NullLogger : public Logger {
public:
  int write(int, const char*, va_list) override { return 0; }
};

// No dialog on this platform.
class DialogLogger : public Logger {
public:
  int write(int, const char*, va_list) override { return 0; }
};

struct LogChannel {
  Logger* logger;  // counted, may be null
  const char* name;
  u32 messageCount;
};

struct LogCategory {
  char* name;  // own copy
  s32 enabled;
  s32 level;
  s32 verbosity;
};

// Where the log reads its settings; the platform's lookup by default.
// Each answers 0 when the key exists and a negative code when not.
class LogSettings {
public:
  virtual ~LogSettings() {}
  virtual ZyResult getInt(const char* key, int* value) const = 0;
  virtual ZyResult getString(const char* key, char* buffer, int size) const = 0;

  static const LogSettings& platform();
};

class Log : public Object {
public:
  static const int LINE_LIMIT = 480;

  // Reads the platform's settings.
  Log();
  explicit Log(const LogSettings& settings);
  ~Log() override;

  // Created on first use, never destroyed; never null. It lives outside
  // the engine heap, so that a heap too small for anything still reports.
  static Log* global();

  // Finds a category by name, appending it with the defaults when new.
  int categoryIndex(const char* name);
  int defineCategory(const char* name, int level, bool enabled, int verbosity);
  // "name[#level]:name..." ; listed categories get the given enabled flag.
  void parseCategories(const char* list, bool enabled);

  int categoryCount() const { return (int)m_categories.count(); }
  // Null for an index out of range.
  const LogCategory* category(int index) const;

  // Set the default and every existing category.
  void setLevel(int level);
  void setEnabled(bool enabled);
  void setVerbosity(int verbosity);
  void setCategoryLevel(int index, int level);
  void setCategoryEnabled(int index, bool enabled);
  void setCategoryVerbosity(int index, int verbosity);

  int level() const { return m_defaultLevel; }
  bool enabled() const { return m_defaultEnabled != 0; }
  int verbosity() const { return m_defaultVerbosity; }

  // Each channel holds its own counted reference.
  void setLogger(Logger* logger);
  void setChannelLogger(int channel, Logger* logger);
  Logger* channelLogger(int channel) const;
  u32 messageCount(int channel) const;

  bool isEnabled(int channel, int category, int level) const;
  bool isEnabledNamed(int channel, const char* name, int level);

  // log null: the global log. Answer the logger's answer, 0 when filtered.
  // Many sites pass a fixed source name and line rather than __FILE__ and
  // __LINE__, so that the lines the log shows stay the same when code moves.
  static int write(Log* log, int channel, int category, int level, const char* file, int line,
                   const char* format, ...) __attribute__((format(printf, 7, 8)));
  static int writeNamed(Log* log, int channel, const char* category, int level, const char* file,
                        int line, const char* format, ...) __attribute__((format(printf, 7, 8)));
  static int writeV(Log* log, int channel, int category, int level, const char* file, int line,
                    const char* format, va_list args) __attribute__((format(printf, 7, 0)));
  static int writeNamedV(Log* log, int channel, const char* category, int level, const char* file,
                         int line, const char* format, va_list args)
      __attribute__((format(printf, 7, 0)));

  // Log, channel, level, file and line from the call-site record.
  static int writeAt(const LogSite& site, int category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static int writeNamedAt(const LogSite& site, const char* category, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // Their argument-list forms.
  static int writeAtV(const LogSite& site, int category, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
  static int writeNamedAtV(const LogSite& site, const char* category, const char* format,
                           va_list args) __attribute__((format(printf, 3, 0)));

  // The level comes from the argument; answer whether the line passed.
  static bool writeAtLevel(const LogSite& site, int category, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  static bool writeNamedAtLevel(const LogSite& site, const char* category, int level,
                                const char* format, ...) __attribute__((format(printf, 4, 5)));

  void readSettings(const LogSettings& settings);

private:
  void init();
  int writeLine(int channel, int category, int level, const char* file, int line,
                const char* format, va_list args);
  // The line under a category's name, once the channel and level let it out.
  int emitLine(int channel, const char* category, int level, const char* file, int line,
               const char* format, va_list args);
  static Log* resolve(Log* log);

  Vector<LogCategory*> m_categories;
  // Fixed: a log made without memory still has its channels.
  LogChannel m_channels[LOG_CHANNEL_COUNT];
  s32 m_defaultEnabled;
  s32 m_defaultLevel;
  s32 m_defaultVerbosity;
};

}  // namespace Utils

// Trace lines: the arguments are taken and nothing is written.
inline void debugTrace(const char*, int, const char*, ...) __attribute__((format(printf, 3, 4)));
inline void debugTrace(const char*, int, const char*, ...) {}
