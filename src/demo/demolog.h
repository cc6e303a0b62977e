// The demo's log category "sample" and its call-site helpers.
#pragma once

#include "utils/log.h"

// Index of the category "sample" in the global log, registered before main.
extern int sampleLogCategory;

#define DEMO_LOG(channel, level, ...) \
  Utils::Log::write(nullptr, (channel), sampleLogCategory, (level), "zydemo", __LINE__, __VA_ARGS__)
#define DEMO_ERROR(...) DEMO_LOG(Utils::LOG_ERROR, -3, __VA_ARGS__)
#define DEMO_WARNING(...) DEMO_LOG(Utils::LOG_WARNING, -2, __VA_ARGS__)
