// The application's handle: the game's way to the one application object
// (its run loop, listeners and reactors) and to the engine-wide settings
// and statistics.
#pragma once

#include "api/handle.h"
#include "queue/listeners.h"
#include "utils/types.h"

namespace Zy {

class BoundsReactor;
class Database;
class Screen;
class ScopeReactor;

// What the statistics layer reads of the frame: three world counters (the
// instances updated, moved and drawn), then the frame task's averaged
// timings in milliseconds.
struct FrameStatistics {
  u32 worldCounters[3];
  float renderMilliseconds;
  float worldMilliseconds;
  float applicationMilliseconds;
};

struct LoadStatistics {
  u32 seedCount;
  u32 queueLength;
  u32 reserved0;  // 0
  u32 reserved1;  // 0
  // The load task's trace of loaded-object letters, terminated.
  char trace[32];
  float loadSeconds;
  // Bytes the render caches hold.
  u32 allocatedBytes;
};

struct MemoryStatistics {
  u32 figures[5];
};

// The codes the calls answer (raised unless marked "not raised"; "the
// handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE
// another class):
// | call                          | codes                                             |
// | instance, cast,               | none                                              |
// | commitDatabases               | (commitDatabases: the clump build's answer)       |
// | init, yield, time, realTime,  | the handle's (nothing done; 0 answered)           |
// | screen, loadTaskRunning,      |                                                   |
// | purgeEnabled, memoryBudget,   |                                                   |
// | memoryBudgetFree,             |                                                   |
// | memoryBudgetIncrease,         |                                                   |
// | timeScale, activeCellCount    |                                                   |
// | run, quit, stop, idleWorld,   | the handle's                                      |
// | setBackgroundLoading,         |                                                   |
// | setPurgeEnabled,              |                                                   |
// | setClientName,                |                                                   |
// | setMemoryBudget,              |                                                   |
// | setTimeScale,                 |                                                   |
// | setFrameRateLimit,            |                                                   |
// | frameStatistics,              |                                                   |
// | loadStatistics,               |                                                   |
// | memoryStatistics              |                                                   |
// | addListener                   | the handle's; ZY_E_OUTOFMEMORY (not raised) no    |
// |                               | memory                                            |
// | removeListener                | the handle's; ZY_E_LISTENER_NOT_REGISTERED not    |
// |                               | registered                                        |
// | add/removeResidencyListener,  | as addListener / removeListener; ZY_E_FAIL no     |
// | add/removeClumpListener       | reactor                                           |
// | addScopeReactor               | the handle's; ZY_E_NULL_HANDLE the reactor names  |
// |                               | nothing; ZY_E_INVALIDARG it is no scope reactor;  |
// |                               | ZY_E_OUTOFMEMORY no memory                        |
// | removeScopeReactor            | the handle's; ZY_E_NULL_HANDLE;                   |
// |                               | ZY_E_LISTENER_NOT_REGISTERED not added            |
// | addBoundsReactor              | the handle's; for the reactor ZY_E_NULL_HANDLE or |
// |                               | ZY_E_WRONG_TYPE; ZY_E_INVALIDARG no source;       |
// |                               | ZY_E_OUTOFMEMORY no memory                        |
// | removeBoundsReactor           | the handle's; ZY_E_NULL_HANDLE; ZY_E_INVALIDARG   |
// |                               | (not raised) no bounds reactor or no source;      |
// |                               | ZY_E_LISTENER_NOT_REGISTERED not added            |
// | flushLoads                    | the handle's; the world's answer                  |
// | commitClumps                  | see above                                         |
class Application : public Object {
public:
  enum : u32 { TYPE_ID = 1135 };

  Application() {}

  // The handle of the one application object.
  static Application instance();
  // The object when its type id is exactly the application's, else null.
  static Application cast(const Object& object);
  static u32 typeId() { return TYPE_ID; }

  // Prepares the platform: the root device becomes the directory above the
  // one that holds the program (argv[0]). ZY_E_OUTOFMEMORY when the
  // directory could not be made (root:/ stays as it was).
  ZyResult init(int& argc, char** argv) const;
  // Starts the frame task (the screen's, or one without a screen); a
  // blocking run returns when the application quits.
  ZyResult run(int blocking) const;
  // Gives the processor away once; 1.
  int yield() const;
  ZyResult quit() const;
  ZyResult stop() const;
  Screen screen() const;
  // The engine clock in seconds: it stands still between frames.
  double time() const;
  // The platform clock in seconds.
  double realTime() const;

  ZyResult addListener(ApplicationListener* listener) const;
  // ZY_E_LISTENER_NOT_REGISTERED (raised) when the listener is not
  // registered.
  ZyResult removeListener(ApplicationListener* listener) const;
  // Every new persistent object reported on the frame thread.
  ZyResult addResidencyListener(ResidencyListener* listener) const;
  ZyResult removeResidencyListener(ResidencyListener* listener) const;
  // Every clump loaded.
  ZyResult addClumpListener(ResidencyListener* listener) const;
  ZyResult removeClumpListener(ResidencyListener* listener) const;
  ZyResult addScopeReactor(const ScopeReactor& reactor) const;
  ZyResult removeScopeReactor(const ScopeReactor& reactor) const;
  // "No source defined" and ZY_E_INVALIDARG for a reactor without a source;
  // the world then watches the bounds of every placed instance that is a
  // source of a registered reactor.
  ZyResult addBoundsReactor(const BoundsReactor& reactor) const;
  ZyResult removeBoundsReactor(const BoundsReactor& reactor) const;

  // On: the world's load task runs beside the frame (priority 2); off:
  // a running load task drops its queue and runs ahead of the frame.
  ZyResult setBackgroundLoading(int on) const;
  int loadTaskRunning() const;
  ZyResult setPurgeEnabled(int on) const;
  int purgeEnabled() const;
  ZyResult idleWorld() const;
  ZyResult setClientName(const char* name) const;
  // The object store's memory budget: its low mark in bytes.
  int memoryBudget() const;
  // Low mark = bytes, high mark 1 MiB above.
  ZyResult setMemoryBudget(int bytes) const;
  // Low mark + increase - bytes held by displaced objects (negative when
  // over).
  int memoryBudgetFree() const;
  int memoryBudgetIncrease() const;
  float timeScale() const;
  // The engine clock keeps its time across the change.
  ZyResult setTimeScale(float scale) const;
  void reserved1() const {}
  void reserved2() const {}
  // fps > 0 limits the frame rate, 0 removes the limit, a negative value
  // leaves the screen task's pace as it is.
  ZyResult setFrameRateLimit(float fps) const;
  ZyResult frameStatistics(FrameStatistics* out) const;
  ZyResult loadStatistics(LoadStatistics* out) const;
  ZyResult memoryStatistics(MemoryStatistics* out) const;
  int activeCellCount() const;
  // The world's flush of outstanding loads; see the world.
  ZyResult flushLoads(int* out, int n) const;
  // Builds the clump trees of every zone of the open databases, then
  // flushes every volume that is not read-only; the build's code.
  static ZyResult commitDatabases();
  // Fills the database with every clump's objects laid out one after the
  // other: the handle table's code for a handle that does not name a
  // database, ZY_E_INVALIDARG (not raised) for one that takes no new objects
  // (opened without flags 3) or when the commit fails (with out of memory
  // raised when some of it found no memory).
  static ZyResult commitClumps(const Database& database);
};

}  // namespace Zy
