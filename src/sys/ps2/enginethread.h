// Whether the calling host thread is an engine thread: the attached main
// thread or one the thread manager created. Kept apart and inline because
// the heap asks at every allocation.
#pragma once

namespace sysdetail {
// Set once on the host thread of an attached or created engine thread.
inline thread_local bool t_engineThread = false;
}  // namespace sysdetail

inline bool sysOnEngineThread() { return sysdetail::t_engineThread; }
