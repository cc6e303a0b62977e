/*
 * Holds the spawner's settings and turns the command line into a DemoOptions. parseDemoOptions
 * first fills in defaults, then reads word by word, handing values to readCount or readRate, which
 * log their own error before the usage text follows. It returns -1 to go on, 0 after printing help
 * and 1 after an error. It writes only to its out argument, not to the settings variables.
 */
#include "demo/settings.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "demo/demolog.h"
#include "utils/int64.h"
#include "utils/zstring.h"

// These defaults also stand in parseDemoOptions and in the usage text; change all three together.
u32 minimumSkrittleCount = 10;
u32 maximumSkrittleCount = 20;
float skrittleSpawnRate = 1.5f;

namespace {

const char* const kUsageLines[] = {
    "Usage: zydemo <options>",
    "Options:",
    "[-f] no fullscreen: accepted and ignored (this host never shows the game fullscreen)",
    "[-s] show the full statistics layer from the start (default: compact; Start toggles it)",
    "[-m] <count> keep at least this many skrittles alive (default 10)",
    "[-M] <count> spawn no more than this many skrittles (default 20, raised to the minimum)",
    ("[-r] <seconds> frame time each spawn above the minimum uses up: one spawn a frame, more"
     " when the frame is longer than this (default 1.5)"),
    "[-h] [-?] displays this message",
};

}  // namespace

void demoUsage() {
  Utils::Version* version = Utils::Version::library();
  Utils::String text = version->text();
  DEMO_ERROR("ZyDemo (%s)", text.cStr());
  Utils::releaseObject(version);
  for (const char* line : kUsageLines) DEMO_ERROR("%s", line);
}

// The same lines as demoUsage, but written to a stream: for -h they are the answer, not an error.
void printDemoUsage(FILE* out) {
  Utils::Version* version = Utils::Version::library();
  Utils::String text = version->text();
  std::fprintf(out, "ZyDemo (%s)\n", text.cStr());
  Utils::releaseObject(version);
  for (const char* line : kUsageLines) std::fprintf(out, "%s\n", line);
  std::fflush(out);
}

namespace {

// The whole word must be a decimal count that fits in 32 bits.
bool readCount(const char* text, char option, u32* out) {
  // Tested first to give a clearer message; a minus without a digit after it falls through to the
  // whole-number error.
  if (text[0] == '-' && text[1] >= '0' && text[1] <= '9') {
    DEMO_ERROR("negative number after option '%c': '%s'", option, text);
    return false;
  }
  // One leading plus is allowed, so "+5" reads as 5, while "+" alone or an empty word is refused
  // just below.
  const char* digits = text[0] == '+' ? text + 1 : text;
  if (*digits == 0) {
    DEMO_ERROR("whole number expected after option '%c', got '%s'", option, text);
    return false;
  }
  unsigned long long value = 0;
  for (const char* c = digits; *c; ++c) {
    if (*c < '0' || *c > '9') {
      DEMO_ERROR("whole number expected after option '%c', got '%s'", option, text);
      return false;
    }
    value = value * 10 + (unsigned)(*c - '0');
    // Checked after every digit, so value is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits.
    if (value > 0xFFFFFFFFull) {
      DEMO_ERROR("number after option '%c' too large: '%s' (at most 4294967295)", option, text);
      return false;
    }
  }
  *out = (u32)value;
  return true;
}

// The whole word must be a number; as a 32-bit float it must be positive and
// finite, or the spawner's budget would never be used up. A positive number
// the float cannot hold is told as too large or too small.
bool readRate(const char* text, float* out) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  const bool outOfRange = errno == ERANGE;
  // Either nothing was read, as with "abc", or something follows the number, as with "1.5s".
  if (end == text || *end != 0) {
    DEMO_ERROR("number expected after option 'r', got '%s'", text);
    return false;
  }
  // 1e39 is finite but above the float's range, and 1e400 overflows the double with ERANGE; both
  // are too large. A typed "inf" sets no ERANGE and is refused further down as not a positive
  // number.
  if (value > FLT_MAX && (outOfRange || std::isfinite(value))) {
    DEMO_ERROR("number after option 'r' too large: '%s' (at most %g)", text, (double)FLT_MAX);
    return false;
  }
  // (A negative number past the float's range is refused below as any
  // negative one.)
  const float rate = std::fabs(value) <= FLT_MAX || !std::isfinite(value) ? (float)value : -1.0f;
  // Tells a vanished number from a real zero: 1e-50 is positive but becomes 0 as a float, and
  // 1e-400 may already be 0 as a double but sets ERANGE. A plain "0" goes on to the next check.
  if (!std::signbit(value) && (outOfRange || value > 0.0) && rate == 0.0f) {
    DEMO_ERROR("number after option 'r' too small: '%s' (at least %g)", text, (double)FLT_TRUE_MIN);
    return false;
  }
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too.
  if (!(rate > 0.0f) || !std::isfinite(rate)) {
    DEMO_ERROR("positive number expected after option 'r', got '%s'", text);
    return false;
  }
  *out = rate;
  return true;
}

}  // namespace

int parseDemoOptions(int argc, char** argv, DemoOptions* out) {
  out->minimumCount = 10;
  out->maximumCount = 20;
  out->spawnRate = 1.5f;
  out->showStatistics = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      DEMO_ERROR("unexpected argument '%s'", arg);
      demoUsage();
      return 1;
    }
    // A lone "-" gives the terminator here and ends in the default case as unknown.
    const char option = arg[1];
    switch (option) {
      case 'f':
        break;
      case 's':
        out->showStatistics = true;
        break;
      case 'm':
      case 'M':
      case 'r': {
        // The value follows the letter in the same word, or is the next word.
        const char* value = arg + 2;
        // "-m5" leaves "5" in value. For "-m 5" value is empty, so the next word is taken and i
        // moves past it; it may start with a minus, which the readers then judge.
        if (*value == 0) {
          if (i + 1 >= argc) {
            DEMO_ERROR("number expected after option '%c'", option);
            demoUsage();
            return 1;
          }
          value = argv[++i];
        }
        const bool read = option == 'r' ? readRate(value, &out->spawnRate)
                                        : readCount(value, option,
                                                    option == 'm' ? &out->minimumCount : &out->maximumCount);
        if (!read) {
          demoUsage();
          return 1;
        }
        break;
      }
      case 'h':
      case '?':
        printDemoUsage(stdout);
        // Help ends the parse at once, so later words are not looked at, while an error before it
        // has already returned 1.
        return 0;
      default:
        DEMO_ERROR("unknown option '%s'", arg);
        demoUsage();
        return 1;
    }
  }
  // Done after the loop so that the order of -m and -M does not matter: "-m 30" alone lifts the
  // maximum from 20 to 30, and "-M 5" alone ends at 10.
  if (out->maximumCount < out->minimumCount) out->maximumCount = out->minimumCount;
  return -1;
}
