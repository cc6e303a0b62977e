// Log helpers of the object store: category "database", errors at level -3,
// warnings at -2, information at -1. src names the source the line reports.
#pragma once

#include "utils/log.h"

#define ZY_DB_ERROR(src, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "database", -3, src, __LINE__, __VA_ARGS__)
#define ZY_DB_WARNING(src, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "database", -2, src, __LINE__, __VA_ARGS__)
#define ZY_DB_INFO(src, ...) \
  Utils::Log::writeNamed(nullptr, Utils::LOG_INFO, "database", -1, src, __LINE__, __VA_ARGS__)
