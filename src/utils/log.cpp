/*
 * Turns each log call into one line, a header followed by the caller's format, and hands it to the
 * logger of the chosen channel. The static write functions settle which log is meant, find or add
 * the category, apply the filter and end in emitLine, which builds the line in a per-thread buffer
 * and passes the caller's arguments on with it. StdLogger does the final formatting and folds
 * repeated text, in per-stream state that its instances share.
 */
#include "utils/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sys/ps2/sysclock.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/systhread.h"
#include "utils/filelogger.h"
#include "utils/format.h"

namespace Utils {

namespace {

// Indexed by channel id, so the order must follow LogChannelId; these names open each line's
// header.
const char* const kChannelNames[LOG_CHANNEL_COUNT] = {"error", "warning", "info", "debug"};

// One line at a time per thread; no allocation per line.
thread_local char t_lineBuffer[Log::LINE_LIMIT + 1];

// Answers no key: the global log is made with its defaults, then reads
// the platform's settings once it can be found.
class NoSettings : public LogSettings {
public:
  ZyResult getInt(const char*, int*) const override { return -1; }
  ZyResult getString(const char*, char*, int) const override { return -1; }
};
const LogSettings& noSettings() {
  static const NoSettings settings;
  return settings;
}

// The global log and the shared standard-error logger live in static
// storage: they report even when the engine heap has nothing to give, and
// their last release (none is expected) frees nothing.
class GlobalLog : public Log {
public:
  GlobalLog() : Log(noSettings()) {}
  static void operator delete(void*) {}
};
alignas(GlobalLog) unsigned char s_globalLogStorage[sizeof(GlobalLog)];
// Null from constant initialisation, before any static constructor runs, so the category index in
// lumpalloc.cpp can call Log::global() while statics are still being set up.
Log* s_globalLog = nullptr;

class SharedStdLogger : public StdLogger {
public:
  SharedStdLogger() : StdLogger(true) {}
  static void operator delete(void*) {}
};
alignas(SharedStdLogger) unsigned char s_sharedStdLoggerStorage[sizeof(SharedStdLogger)];
StdLogger* s_sharedStdLogger = nullptr;

// Flags, width, precision and length modifiers of a conversion.
bool isConversionBody(char c) { return c && strchr("-+ #0'123456789.*hlLqjzt", c) != nullptr; }

// Appends text as literal data (every '%' doubled) while it fits below the
// limit; never splits an escaped '%'. Answers the new length.
int appendLiteral(char* buffer, int length, const char* text) {
  for (const char* p = text; *p; ++p) {
    const int need = (*p == '%') ? 2 : 1;
    // One byte stays reserved for the terminator: at length 479 a '%' needs 2, which makes 481 and
    // passes the limit of 480, so the copy stops.
    if (length + need > Log::LINE_LIMIT) break;
    buffer[length++] = *p;
    if (*p == '%') buffer[length++] = '%';
  }
  buffer[length] = '\0';
  return length;
}

// A cut format may end inside a conversion; drop that unfinished piece so
// the final formatting never reads a half conversion.
void trimUnfinishedConversion(char* buffer) {
  char* p = buffer;
  while (*p) {
    if (*p != '%') {
      ++p;
      continue;
    }
    // Remembers where the conversion begins, so a format cut to "%-10" loses all four characters
    // while a complete "%-10d" stays. printf ignores the arguments left over.
    char* start = p++;
    if (*p == '%') {
      ++p;
      continue;
    }
    while (isConversionBody(*p)) ++p;
    if (!*p) {
      *start = '\0';
      return;
    }
    ++p;
  }
}

}  // namespace

// ---- loggers ------------------------------------------------------------

namespace {

// What a stream was last told. It belongs to the stream, not to a logger:
// every standard-error logger writes to the same terminal.
struct StreamRepeats {
  // Holds finished text, with the arguments filled in, so the same format with other values counts
  // as a different line.
  char last[Log::LINE_LIMIT + 1];
  u32 repeats;
  bool hasLast;
};
// Zeroed at start, so hasLast is false and the first line on each stream is printed.
StreamRepeats g_repeats[2];  // standard output, standard error
bool g_tellAtExit = false;

void tellRepeatsOf(FILE* stream, StreamRepeats& r) {
  if (r.repeats != 0) {
    // The saved text may contain '%', so it is passed as an argument and not as a format. A line
    // said four times is printed once, then told again with "(3 more times)".
    fprintf(stream, "%s (%u more time%s)\n", r.last, r.repeats, r.repeats == 1 ? "" : "s");
    fflush(stream);
  }
  r.repeats = 0;
}

}  // namespace

int StdLogger::write(int channel, const char* line, va_list args) {
  FILE* stream = m_toStandardError ? stderr : stdout;
  StreamRepeats& r = g_repeats[m_toStandardError ? 1 : 0];
  char text[sizeof r.last];
  va_list copy;
  // Formatting uses up a va_list, so this works on a copy and leaves args for the second pass
  // below.
  va_copy(copy, args);
  const int n = vsnprintf(text, sizeof text, line, copy);
  va_end(copy);
  if (n < 0) return 0;
  if (r.hasLast && strcmp(text, r.last) == 0) {
    // The exit handler is registered once, at the first repeat; without it a count still pending
    // at exit would be lost.
    if (!g_tellAtExit) {
      g_tellAtExit = true;
      atexit(tellRepeats);
    }
    ++r.repeats;
    // Counts the newline, and answers the same for a folded line as for a printed one.
    return n + 1;
  }
  // Pending repeats belong to the previous text, so they must be told before r.last is
  // overwritten.
  tellRepeatsOf(stream, r);
  if ((size_t)n < sizeof text) {
    fputs(text, stream);
    memcpy(r.last, text, sizeof r.last);
    r.hasLast = true;
  } else {
    // Longer than a line the log makes: printed whole, never folded.
    va_copy(copy, args);
    vfprintf(stream, line, copy);
    va_end(copy);
    r.hasLast = false;
  }
  fputc('\n', stream);
  if (channel == LOG_ERROR) fflush(stream);
  return n + 1;
}

void StdLogger::tellRepeats() {
  tellRepeatsOf(stdout, g_repeats[0]);
  tellRepeatsOf(stderr, g_repeats[1]);
  g_repeats[0].hasLast = g_repeats[1].hasLast = false;
}

StdLogger* StdLogger::shared() {
  if (!s_sharedStdLogger) {
    StdLogger* logger = ::new (s_sharedStdLoggerStorage) SharedStdLogger();
    // This reference belongs to the static pointer, so the count stays above zero while channels
    // take and drop theirs.
    logger->addRef();
    s_sharedStdLogger = logger;
  }
  return s_sharedStdLogger;
}

// ---- settings -------------------------------------------------------------

namespace {

class PlatformSettings : public LogSettings {
public:
  ZyResult getInt(const char* key, int* value) const override {
    return sysGetIntSetting(key, value);
  }
  ZyResult getString(const char* key, char* buffer, int size) const override {
    return sysGetStringSetting(key, buffer, size);
  }
};

}  // namespace

const LogSettings& LogSettings::platform() {
  static const PlatformSettings settings;
  return settings;
}

// ---- the log --------------------------------------------------------------

Log::Log() {
  // The channels need valid loggers first: readSettings may call setLogger, which releases
  // whatever pointer a channel holds.
  init();
  readSettings(LogSettings::platform());
}

Log::Log(const LogSettings& settings) {
  init();
  readSettings(settings);
}

void Log::init() {
  m_defaultEnabled = 0;
  m_defaultLevel = 0;
  m_defaultVerbosity = 0;
  StdLogger* shared = StdLogger::shared();
  static const int kOrder[LOG_CHANNEL_COUNT] = {LOG_ERROR, LOG_WARNING, LOG_DEBUG, LOG_INFO};
  for (int c : kOrder) {
    // One logger gets four counted references, one per channel, matched by the releases in the
    // destructor and in setChannelLogger.
    m_channels[c].logger = retainObject<Logger>(shared);
    m_channels[c].name = kChannelNames[c];
    m_channels[c].messageCount = 0;
  }
}

Log::~Log() {
  for (LogCategory* category : m_categories) {
    delete[] category->name;
    delete category;
  }
  m_categories.clear();
  for (LogChannel& channel : m_channels) {
    releaseObject(channel.logger);
    channel.logger = nullptr;
  }
}

Log* Log::global() {
  if (!s_globalLog) {
    // Published before its settings are read: a line raised while they are
    // (a category that finds no memory) goes to the log being made.
    s_globalLog = ::new (s_globalLogStorage) GlobalLog();
    s_globalLog->addRef();
    s_globalLog->readSettings(LogSettings::platform());
  }
  return s_globalLog;
}

Log* Log::resolve(Log* log) { return log ? log : global(); }

int Log::categoryIndex(const char* name) {
  if (!name) name = "";
  // Linear search by exact name. Categories are only appended until the log is destroyed, so an
  // index stays valid for callers to keep.
  for (u32 i = 0; i < m_categories.count(); ++i) {
    if (strcmp(m_categories[i]->name, name) == 0) return (int)i;
  }
  const size_t length = strlen(name);
  LogCategory* category = new (std::nothrow) LogCategory;
  char* copy = new (std::nothrow) char[length + 1];
  if (!category || !copy) {
    delete category;
    delete[] copy;
    return -1;
  }
  memcpy(copy, name, length + 1);
  category->name = copy;
  category->enabled = m_defaultEnabled;
  category->level = m_defaultLevel;
  category->verbosity = m_defaultVerbosity;
  // The vector takes over the pointer only on success; after a negative answer both allocations
  // are still owned here.
  const s32 index = m_categories.append(category);
  if (index < 0) {
    delete[] copy;
    delete category;
  }
  return index;
}

// Redefining a known name overwrites its settings. When no category could be made, index is -1,
// the three setters ignore it and the caller gets -1.
int Log::defineCategory(const char* name, int level, bool enabled, int verbosity) {
  const int index = categoryIndex(name);
  setCategoryLevel(index, level);
  setCategoryEnabled(index, enabled);
  setCategoryVerbosity(index, verbosity);
  return index;
}

// With a default level of 0, "Net#3::Audio" gives Net level 3, skips the empty entry and gives
// Audio level 0. A name like "Net#" keeps its mark as part of the name.
void Log::parseCategories(const char* list, bool enabled) {
  if (!list) return;
  char name[LINE_LIMIT + 1];
  const char* entry = list;
  while (*entry) {
    const char* end = strchr(entry, ':');
    if (!end) end = entry + strlen(entry);
    size_t length = (size_t)(end - entry);
    if (length > LINE_LIMIT) length = LINE_LIMIT;
    memcpy(name, entry, length);
    name[length] = '\0';
    // Moved on before the empty-entry test, or the continue below would loop on the same ':'
    // forever.
    entry = *end ? end + 1 : end;
    if (length == 0) continue;
    int level = m_defaultLevel;
    char* mark = strchr(name, '#');
    // A '#' ends the name only when something follows it.
    while (mark && mark[1] == '\0') mark = nullptr;
    if (mark) {
      *mark = '\0';
      level = (int)strtol(mark + 1, nullptr, 10);
    }
    defineCategory(name, level, enabled, m_defaultVerbosity);
  }
}

const LogCategory* Log::category(int index) const {
  if (index < 0 || (u32)index >= m_categories.count()) return nullptr;
  return m_categories[index];
}

void Log::setLevel(int level) {
  m_defaultLevel = level;
  for (LogCategory* category : m_categories) category->level = level;
}

void Log::setEnabled(bool enabled) {
  m_defaultEnabled = enabled ? 1 : 0;
  for (LogCategory* category : m_categories) category->enabled = m_defaultEnabled;
}

void Log::setVerbosity(int verbosity) {
  m_defaultVerbosity = verbosity;
  for (LogCategory* category : m_categories) category->verbosity = verbosity;
}

void Log::setCategoryLevel(int index, int level) {
  if (index >= 0 && (u32)index < m_categories.count()) m_categories[index]->level = level;
}

void Log::setCategoryEnabled(int index, bool enabled) {
  if (index >= 0 && (u32)index < m_categories.count()) m_categories[index]->enabled = enabled ? 1 : 0;
}

void Log::setCategoryVerbosity(int index, int verbosity) {
  if (index >= 0 && (u32)index < m_categories.count()) m_categories[index]->verbosity = verbosity;
}

// A null logger silences the channels, since isEnabled refuses a channel without one.
void Log::setLogger(Logger* logger) {
  for (int c = 0; c < LOG_CHANNEL_COUNT; ++c) setChannelLogger(c, logger);
}

void Log::setChannelLogger(int channel, Logger* logger) {
  if (channel < 0 || channel >= LOG_CHANNEL_COUNT) return;
  // Take the new reference first: the same logger may be installed again.
  retainObject(logger);
  releaseObject(m_channels[channel].logger);
  m_channels[channel].logger = logger;
}

Logger* Log::channelLogger(int channel) const {
  if (channel < 0 || channel >= LOG_CHANNEL_COUNT) return nullptr;
  return m_channels[channel].logger;
}

u32 Log::messageCount(int channel) const {
  if (channel < 0 || channel >= LOG_CHANNEL_COUNT) return 0;
  return m_channels[channel].messageCount;
}

// Only the debug channel looks at the category's flag and level: a category at level 2 lets lines
// of level 2 or lower through and stops level 3. The other channels need just a valid category and
// a logger. The -1 that categoryIndex answers on failure is refused.
bool Log::isEnabled(int channel, int category, int level) const {
  if (category < 0 || (u32)category >= m_categories.count()) return false;
  if (channel < 0 || channel >= LOG_CHANNEL_COUNT) return false;
  if (!m_channels[channel].logger) return false;
  if (channel != LOG_DEBUG) return true;
  const LogCategory* c = m_categories[category];
  return c->enabled != 0 && c->level >= level;
}

// Registers an unknown name as a side effect, which is why this one is not const.
bool Log::isEnabledNamed(int channel, const char* name, int level) {
  return isEnabled(channel, categoryIndex(name), level);
}

int Log::writeLine(int channel, int category, int level, const char* file, int line,
                   const char* format, va_list args) {
  // Must come before emitLine, which uses the channel, the category and the logger without
  // checking them.
  if (!isEnabled(channel, category, level)) return 0;
  return emitLine(channel, m_categories[category]->name, level, file, line, format, args);
}

int Log::emitLine(int channel, const char* category, int level, const char* file, int line,
                  const char* format, va_list args) {
  LogChannel& target = m_channels[channel];
  ++target.messageCount;

  // The header is data, not format: category and file names are escaped.
  char* buffer = t_lineBuffer;
  char piece[LINE_LIMIT + 1];
  buffer[0] = '\0';
  // At verbosity 0 an error of level 2 in category Net starts with "error[2]|Net|"; verbosity 1
  // gives "error[2]|Net|a.cpp:12|", and higher values add the clock's seconds and the thread id
  // twice. A negative level leaves the bracket out.
  int length = appendLiteral(buffer, 0, target.name);
  if (level >= 0) {
    formatString(piece, sizeof piece, "[%d]", level);
    length = appendLiteral(buffer, length, piece);
  }
  formatString(piece, sizeof piece, "|%s", category);
  length = appendLiteral(buffer, length, piece);
  if (m_defaultVerbosity <= 0) {
    length = appendLiteral(buffer, length, "|");
  } else {
    formatString(piece, sizeof piece, "|%s:%d", file ? file : "", line);
    length = appendLiteral(buffer, length, piece);
    if (m_defaultVerbosity == 1) {
      length = appendLiteral(buffer, length, "|");
    } else {
      const int thread = sysCurrentThread();
      formatString(piece, sizeof piece, "|%lf|%d|%d|", sysClockSeconds(), thread, thread);
      length = appendLiteral(buffer, length, piece);
    }
  }
  if (format) {
    // appendLiteral keeps length at or below LINE_LIMIT, so room cannot go negative and the
    // terminator still fits.
    size_t room = (size_t)(LINE_LIMIT - length);
    const size_t formatLength = strlen(format);
    if (formatLength < room) room = formatLength;
    memcpy(buffer + length, format, room);
    buffer[length + (int)room] = '\0';
  }
  trimUnfinishedConversion(buffer);
  // The logger gets a pointer into this thread's buffer, which the next line on the same thread
  // overwrites, so it must use the text before it returns.
  return target.logger->write(channel, buffer, args);
}

int Log::writeV(Log* log, int channel, int category, int level, const char* file, int line,
                const char* format, va_list args) {
  log = resolve(log);
  if (!log) return 0;
  return log->writeLine(channel, category, level, file, line, format, args);
}

int Log::writeNamedV(Log* log, int channel, const char* category, int level, const char* file,
                     int line, const char* format, va_list args) {
  log = resolve(log);
  if (!log) return 0;
  const int index = log->categoryIndex(category);
  if (index >= 0) return log->writeLine(channel, index, level, file, line, format, args);
  // No memory to register the category: the line still goes out, under the
  // defaults a new category would have had (an out-of-memory error must not
  // be lost for want of memory).
  if (channel < 0 || channel >= LOG_CHANNEL_COUNT || !log->m_channels[channel].logger) return 0;
  // Mirrors the debug test in isEnabled, with the defaults in place of a category; the two must
  // stay in step.
  if (channel == LOG_DEBUG && (log->m_defaultEnabled == 0 || log->m_defaultLevel < level)) return 0;
  return log->emitLine(channel, category ? category : "", level, file, line, format, args);
}

int Log::write(Log* log, int channel, int category, int level, const char* file, int line,
               const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = writeV(log, channel, category, level, file, line, format, args);
  va_end(args);
  return n;
}

int Log::writeNamed(Log* log, int channel, const char* category, int level, const char* file,
                    int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = writeNamedV(log, channel, category, level, file, line, format, args);
  va_end(args);
  return n;
}

int Log::writeAt(const LogSite& site, int category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = writeAtV(site, category, format, args);
  va_end(args);
  return n;
}

int Log::writeNamedAt(const LogSite& site, const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = writeNamedAtV(site, category, format, args);
  va_end(args);
  return n;
}

int Log::writeAtV(const LogSite& site, int category, const char* format, va_list args) {
  return writeV(site.log, site.channel, category, site.level, site.file, site.line, format, args);
}

int Log::writeNamedAtV(const LogSite& site, const char* category, const char* format,
                       va_list args) {
  return writeNamedV(site.log, site.channel, category, site.level, site.file, site.line, format,
                     args);
}

bool Log::writeAtLevel(const LogSite& site, int category, int level, const char* format, ...) {
  Log* log = resolve(site.log);
  // Tested here as well as in writeLine because the answer tells whether the line passed. The
  // level argument replaces site.level, which is not read.
  if (!log || !log->isEnabled(site.channel, category, level)) return false;
  va_list args;
  va_start(args, format);
  log->writeLine(site.channel, category, level, site.file, site.line, format, args);
  va_end(args);
  return true;
}

bool Log::writeNamedAtLevel(const LogSite& site, const char* category, int level,
                            const char* format, ...) {
  Log* log = resolve(site.log);
  if (!log) return false;
  const int index = log->categoryIndex(category);
  if (!log->isEnabled(site.channel, index, level)) return false;
  va_list args;
  va_start(args, format);
  log->writeLine(site.channel, index, level, site.file, site.line, format, args);
  va_end(args);
  return true;
}

// The defaults must be set before the list is parsed: setLevel, setVerbosity and setEnabled
// overwrite existing categories, and parseCategories starts from those defaults. A missing key
// leaves the level or verbosity as it was.
void Log::readSettings(const LogSettings& settings) {
  int value = 0;
  if (settings.getInt("ZyUtils.Log.Level", &value) >= 0) setLevel(value);
  if (settings.getInt("ZyUtils.Log.Verbosity", &value) >= 0) setVerbosity(value);

  // Enabled 2 turns all categories on; 1 turns on only the listed ones; 0, or a value outside 0 to
  // 2, turns the listed ones off too. With no key at all the listed ones are on, as with 1.
  bool listEnabled = true;
  if (settings.getInt("ZyUtils.Log.Enabled", &value) >= 0) {
    if (value < 0 || value > 2) value = 0;
    setEnabled(value == 2);
    listEnabled = value != 0;
  } else {
    setEnabled(false);
  }

  char text[1024];
  if (settings.getString("ZyUtils.Log.Categories", text, sizeof text) >= 0) {
    // Terminates the text even if the lookup filled the whole buffer.
    text[sizeof text - 1] = '\0';
    parseCategories(text, listEnabled);
  }

  if (settings.getString("ZyUtils.Log.Logger", text, sizeof text) >= 0) {
    text[sizeof text - 1] = '\0';
    if (strcmp(text, "null") == 0) {
      Logger* logger = new (std::nothrow) NullLogger;
      // When the allocation fails the channels keep the logger they have.
      if (logger) setLogger(logger);
    } else if (strcmp(text, "file") == 0) {
      char name[1024];
      if (settings.getString("ZyUtils.Log.Filename", name, sizeof name) >= 0) {
        name[sizeof name - 1] = '\0';
        char mode[32] = "";
        if (settings.getString("ZyUtils.Log.FileOpenMode", mode, sizeof mode) < 0) mode[0] = '\0';
        mode[sizeof mode - 1] = '\0';
        // The flag is false only for "replace"; a missing mode or any other word gives true.
        Logger* logger = new (std::nothrow) FileLogger(name, strcmp(mode, "replace") != 0);
        if (logger) setLogger(logger);
      }
    }
    // "stdout" keeps the standard-error logger.
  }
}

}  // namespace Utils
