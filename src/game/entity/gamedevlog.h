// Log lines of the entity framework and the script runtime: category
// "gamedev", failures on the error channel at level -3, warnings on the
// warning channel at level -2, each with the source name and line it cites.
// Those are fixed values, not __FILE__ and __LINE__: the lines the log
// shows (at verbosity 1 and above) stay the same when the code moves.
#pragma once

#include "utils/log.h"

#define ZY_GAMEDEV_ERROR(source, line, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "gamedev", -3, source, line, __VA_ARGS__)
#define ZY_GAMEDEV_WARNING(source, line, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "gamedev", -2, source, line, __VA_ARGS__)
