// Log lines of the world model: category "world", errors at level -3, with
// the source name and line the world's messages carry. ZY_WORLD_ERROR_AT
// sites cite a fixed line, not __LINE__, so the lines the log shows stay the
// same when the code moves.
#pragma once

#include "utils/log.h"

#define ZY_WORLD_ERROR_AT(source, line, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "world", -3, source, line, __VA_ARGS__)
#define ZY_WORLD_ERROR(source, ...) ZY_WORLD_ERROR_AT(source, __LINE__, __VA_ARGS__)
