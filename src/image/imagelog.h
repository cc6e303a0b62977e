// The image layer's log category.
#pragma once

#include "utils/log.h"

// Logs under the "image" category; as macros, these record the caller's own file and line.
#define IMAGE_LOG_ERROR(...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "image", -3, __FILE__, __LINE__, __VA_ARGS__)
#define IMAGE_LOG_WARNING(...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "image", 0, __FILE__, __LINE__, __VA_ARGS__)
