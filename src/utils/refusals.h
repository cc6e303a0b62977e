// Refused requests counted over every thread, for a program that ends once
// any of its threads was refused memory. A step that must tell its own
// failure for lack of memory compares Allocator::refusedRequests(), the
// calling thread's count, instead.
#pragma once

#include "utils/types.h"

namespace Utils {

u32 refusedRequestsOfAllThreads();

}  // namespace Utils
