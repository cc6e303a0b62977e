#include "demo/settings.h"

#include <cstdlib>

#include "demo/demolog.h"
#include "utils/int64.h"
#include "utils/zstring.h"

u32 minimumSkrittleCount = 10;
u32 maximumSkrittleCount = 20;
float skrittleSpawnRate = 1.5f;

void demoUsage() {
  Utils::Version* version = Utils::Version::library();
  Utils::String text = version->text();
  DEMO_ERROR("ZyDemo (%s)", text.cStr());
  Utils::releaseObject(version);
  DEMO_ERROR("Usage: zydemo <options>");
  DEMO_ERROR("Options:");
  DEMO_ERROR("[-f] no fullscreen");
  DEMO_ERROR("[-s] display statistics layer on start");
  DEMO_ERROR("[-m] <minimum number of skrittles to be spawned>");
  DEMO_ERROR("[-M] <maximum number of skrittles to be spawned>");
  DEMO_ERROR("[-r] <rate at which skrittles are spawned>");
  DEMO_ERROR("[-h] [-?] displays this message");
}

namespace {

// A negative count would wrap to an endless spawn; it is refused.
bool readCount(const char* text, char option, u32* out) {
  long value = std::strtol(text, nullptr, 10);
  if (value < 0) {
    DEMO_ERROR("negative number after option '%c'", option);
    return false;
  }
  *out = (u32)value;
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
    if (arg[0] != '-') continue;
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
        if (i + 1 >= argc) {
          DEMO_ERROR("number expected after option '%c'", option);
          demoUsage();
          return 1;
        }
        const char* value = argv[++i];
        if (option == 'r') {
          // A rate of 0 or below never uses up the frame's budget: with
          // spawns that fail the spawner would loop for ever.
          const float rate = (float)std::strtod(value, nullptr);
          if (!(rate > 0.0f)) {
            DEMO_ERROR("positive number expected after option 'r'");
            demoUsage();
            return 1;
          }
          out->spawnRate = rate;
        } else if (!readCount(value, option, option == 'm' ? &out->minimumCount : &out->maximumCount)) {
          demoUsage();
          return 1;
        }
        break;
      }
      case 'h':
      case '?':
        demoUsage();
        return 0;
      default:
        demoUsage();
        return 1;
    }
  }
  if (out->maximumCount < out->minimumCount) out->maximumCount = out->minimumCount;
  return -1;
}
