#include "app/clientapp.h"

#include <new>

#include "api/database.h"
#include "api/nsid.h"
#include "api/transfer.h"
#include "api/zyimp.h"
#include "app/screentask.h"
#include "app/swaptask.h"
#include "kernel/store/budget.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "queue/packetqueue.h"
#include "sys/ps2/sysclock.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/systhread.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "world/world.h"

namespace Zy {

namespace {

const char kCategory[] = "application";

// Never destroyed: the frame task may still run while static destructors
// do.
ZytOIDRef<>* s_instance = nullptr;

// The world's client while the application runs without a screen.
ZytWorldClient* s_emptyClient = nullptr;

void purgeHandles(int times) {
  for (int i = 0; i < times; ++i) SidTable::instance().purge();
}

bool onThreadOf(const ZytQueueTask* task) { return task && task->isRunning() && sysCurrentThread() == task->threadIndex(); }

// One path component of a root directory computation.
struct PathParts {
  Utils::Vector<::String> parts;
  bool absolute = false;
};

void dropTrailingEmpty(PathParts& p) {
  while (p.parts.count() && p.parts[p.parts.count() - 1].isEmpty()) p.parts.removeAt(p.parts.count() - 1);
}

// False when a part could not be added whole (out of memory).
bool addPart(PathParts& p, const ::String& part) {
  const s32 at = p.parts.append(part);
  return at >= 0 && p.parts[(u32)at].length() == part.length();
}

// Goes up one level: the last name goes, or a ".." is added where no name
// is left (nothing above the root of an absolute path). Empty components
// (doubled slashes) stay inside the path but never end it. False when the
// ".." could not be added (out of memory).
bool goUp(PathParts& p) {
  dropTrailingEmpty(p);
  const u32 n = p.parts.count();
  bool whole = true;
  if (n && !p.parts[n - 1].equalsCString("..")) {
    p.parts.removeAt(n - 1);
  } else if (!p.absolute) {
    const ::String up("..");
    whole = up.length() == 2 && addPart(p, up);
  }
  dropTrailingEmpty(p);
  return whole;
}

}  // namespace

// ---- the one instance ----------------------------------------------------------------

ZytOIDRef<> ZytClientApp::instanceRef() {
  if (!s_instance) {
    ZytClientApp* app = new (std::nothrow) ZytClientApp();
    if (!app || app->record().isNull()) {
      delete app;
      return ZytOIDRef<>();
    }
    // Held here: letting go of it alone deletes an application not made
    // whole.
    const ZytOIDRef<> made(app->record());
    if (!app->setupReactors()) return ZytOIDRef<>();
    s_instance = new (std::nothrow) ZytOIDRef<>(made);
    if (!s_instance) return ZytOIDRef<>();
    ZytClientLink::install(app);
    ZytSoundClient::install(app);
  }
  return *s_instance;
}

ZytClientApp* ZytClientApp::instance() {
  const ZytOIDRef<> ref = instanceRef();
  return ref.isNull() ? nullptr : static_cast<ZytClientApp*>(ref->instance());
}

double ZytClientApp::engineSeconds() { return Utils::ScaledClock::global().now().toSecondsDouble(); }

ZytClientApp::ZytClientApp()
    : m_screenTask(nullptr),
      m_quit(0),
      m_initialised(0),
      m_swapTask(nullptr),
      m_frameRateLimit((float)DEFAULT_FRAME_RATE),
      m_screenRefused(ZY_OK) {}

ZytClientApp::~ZytClientApp() {
  if (ZytClientLink::installed() == this) ZytClientLink::install(nullptr);
  if (ZytSoundClient::installed() == this) ZytSoundClient::install(nullptr);
  deleteTasks();
  purgeHandles(3);
  m_clumpReactor.release();
  m_creationReactor.release();
  m_residencyReceiver.clear();
  m_boundsReceiver.clear();
  m_scopeReceiver.clear();
}

::String ZytClientApp::className() { return storedClassName<ZytClientApp>(); }

namespace {

// A new residency reactor of the kind, filed with the receiver; null when
// it could not be made or filed.
ZytOIDRef<> fileResidencyReactor(ZytResidencyReceiver& receiver, const Object& watched, s32 kind) {
  ZytResidencyReactor* reactor = new (std::nothrow) ZytResidencyReactor(watched, kind);
  if (!reactor || reactor->record().isNull()) {
    delete reactor;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return ZytOIDRef<>();
  }
  const ZytOIDRef<> ref(reactor->record());
  return ZY_SUCCEEDED(receiver.addReactor(ref)) ? ref : ZytOIDRef<>();
}

}  // namespace

bool ZytClientApp::setupReactors() {
  m_creationReactor = fileResidencyReactor(m_residencyReceiver, Object(), PACKET_NEW_PERSISTENT_OBJECT);
  m_clumpReactor = fileResidencyReactor(m_residencyReceiver, Object(), PACKET_CLUMP_LOADED);
  m_frameRateLimit = (float)DEFAULT_FRAME_RATE;
  m_initialised = 0;
  return !m_creationReactor.isNull() && !m_clumpReactor.isNull();
}

void ZytClientApp::deleteTasks() {
  // A task cannot delete itself from inside its own step: it stays for
  // the next run or the destructor.
  if (m_screenTask && !onThreadOf(m_screenTask)) {
    delete m_screenTask;
    m_screenTask = nullptr;
  }
  if (m_swapTask && !onThreadOf(m_swapTask)) {
    delete m_swapTask;
    m_swapTask = nullptr;
  }
}

ZytResidencyReactor* ZytClientApp::creationReactor() const {
  return m_creationReactor.isNull() ? nullptr : static_cast<ZytResidencyReactor*>(m_creationReactor->instance());
}

ZytResidencyReactor* ZytClientApp::clumpReactor() const {
  return m_clumpReactor.isNull() ? nullptr : static_cast<ZytResidencyReactor*>(m_clumpReactor->instance());
}

// ---- start-up ------------------------------------------------------------------------

::String ZytClientApp::rootDirectory(const char* path) {
  // Every text made is checked for its length: one made without memory is
  // shorter, and the directory would be another.
  bool whole = true;
  ::String text;
  u32 kept = 0;
  for (const char* c = path ? path : ""; *c; ++c) {
    if (*c == '"') continue;
    text.appendChar(*c == '\\' ? '/' : *c);
    ++kept;
  }
  whole = text.length() == kept;
  ::String drive;
  const char* s = text.cStr();
  u32 length = text.length();
  if (length >= 2 && s[1] == ':') {
    drive = ::String(s, 2);
    whole = whole && drive.length() == 2;
    s += 2;
    length -= 2;
  }
  PathParts p;
  u32 first = 0;
  while (first < length && s[first] == '/') ++first;
  p.absolute = first > 0;
  for (u32 start = first; whole && start <= length;) {
    u32 end = start;
    while (end < length && s[end] != '/') ++end;
    const ::String part(s + start, end - start);
    if (part.length() != end - start) {
      whole = false;
    } else if (part.equalsCString("..")) {
      whole = goUp(p);
    } else if (!part.equalsCString(".")) {
      whole = addPart(p, part);
    }
    start = end + 1;
  }
  dropTrailingEmpty(p);
  // The program's directory (an empty path names no program), then the
  // one above it.
  if (whole && !p.parts.isEmpty()) whole = goUp(p);
  whole = whole && goUp(p);
  ::String out = drive;
  u32 expected = drive.length();
  if (p.absolute) {
    out.appendChar('/');
    ++expected;
  }
  for (u32 i = 0; i < p.parts.count(); ++i) {
    if (i) {
      out.appendChar('/');
      ++expected;
    }
    out += p.parts[i];
    expected += p.parts[i].length();
  }
  if (!p.absolute && p.parts.isEmpty()) {
    out.appendChar('.');
    ++expected;
  }
  if (whole && out.length() == expected) return out;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return ::String();
}

ZyResult ZytClientApp::init(int& argc, char** argv) {
  if (argc != 0 && argv && argv[0]) {
    const ::String root = rootDirectory(argv[0]);
    // Without memory for the directory, root:/ stays as it was.
    if (root.isEmpty()) return ZY_E_OUTOFMEMORY;
    sysStartup(root.cStr());
  }
  m_initialised = 1;
  debugTrace(kCategory, 0, "root:/ assigned to be %s", sysRoot());
  return ZY_OK;
}

void ZytClientApp::checkInit() {
  if (m_initialised) return;
  const Utils::LogSite site = {nullptr, 618, "application", Utils::LOG_ERROR, -3};
  Utils::Log::writeNamedAt(site, kCategory, "Application::init has not been called");
}

// ---- the run loop --------------------------------------------------------------------

ZyResult ZytClientApp::run(int blocking) {
  ZytWorld* world = ZytWorld::instance();
  // Without the screen it asked for, a run would wait for frames for ever.
  if (!m_screenTask && ZY_FAILED(m_screenRefused)) return Utils::raiseError(m_screenRefused);
  if (m_screenTask) {
    m_screenTask->resume();
  } else if (!m_swapTask || !m_swapTask->isRunning()) {
    // One swap task at a time: a run while one runs starts no second.
    if (m_swapTask && !onThreadOf(m_swapTask)) {
      delete m_swapTask;
      m_swapTask = nullptr;
    }
    if (!m_swapTask) m_swapTask = new (std::nothrow) ZytSwapTask();
    if (!world->currentClient() && !s_emptyClient) s_emptyClient = new (std::nothrow) ZytWorldClient();
    // Without its task nothing would ever end a blocking run; without a
    // client the world would ask for nothing a run needs.
    const bool adding = !world->currentClient();
    if (!m_swapTask || (adding && !world->addClient(s_emptyClient))) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    m_swapTask->setPriority(ZytSwapTask::PRIORITY);
    const u32 refused = Utils::Allocator::refusedRequests();
    if (!m_swapTask->start()) {
      if (adding) world->removeClient(s_emptyClient);
      return Utils::raiseError(Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : ZY_E_FAIL);
    }
  }
  const int self = sysCurrentThread();
  if (blocking) {
    checkInit();
    sysSetThreadPriority(self, 1);
    while (!m_quit) sysSleep(0.005f);
  } else {
    sysSetThreadPriority(self, 2);
  }
  return ZY_OK;
}

ZyResult ZytClientApp::stop() {
  ZytWorld::instance()->stopLoadTask();
  MemoryBudget::instance().setEnabled(false);
  if (m_swapTask) m_swapTask->stop();
  if (m_screenTask) {
    m_screenTask->stop();
    m_scopeReceiver.clear();
    m_residencyReceiver.clear();
    m_boundsReceiver.clear();
    ZytPacketQueue* queue = ZytPacketQueue::instance();
    queue->dispatch((u32)-1);
    queue->clearReceivers();
    purgeHandles(3);
  }
  m_quit = 1;
  return ZY_OK;
}

ZyResult ZytClientApp::quit() {
  stop();
  while (!m_quit) sysYield();
  deleteTasks();
  m_quit = 0;
  m_screenRefused = ZY_OK;
  return ZY_OK;
}

ZytOIDRef<> ZytClientApp::screenRef() { return m_screenTask ? m_screenTask->screenRef() : ZytOIDRef<>(); }

void ZytClientApp::setScreenTask(ZytScreenTask* task) {
  // A task whose screen is gone (stopped, not yet quit) makes way.
  if (m_screenTask && m_screenTask != task && !onThreadOf(m_screenTask)) delete m_screenTask;
  m_screenTask = task;
  if (task) task->setFrameRate(m_frameRateLimit);
}

void ZytClientApp::dropScreenTask(ZytScreenTask* task) {
  if (!task || task != m_screenTask) return;
  m_screenTask = nullptr;
  delete task;
}

void ZytClientApp::setFrameRateLimit(float fps) {
  m_frameRateLimit = fps;
  if (m_screenTask) m_screenTask->setFrameRate(fps);
}

void ZytClientApp::notifyUpdate(double seconds) {
  m_listeners.call([seconds](ApplicationListener* l) { l->update(seconds); });
}

void ZytClientApp::notifyCloseRequested() {
  m_listeners.call([](ApplicationListener* l) { l->closeRequested(); });
}

ZyResult ZytClientApp::frameStatistics(FrameStatistics* out) {
  if (!out) return ZY_OK;
  ZytWorld* world = ZytWorld::instance();
  for (u32 i = 0; i < 3; ++i) out->worldCounters[i] = world->frameCounter(i);
  // Without a screen task there are no frame timings.
  const float* a = m_screenTask ? m_screenTask->averages() : nullptr;
  out->renderMilliseconds = a ? a[ZytScreenTask::AVERAGE_RENDER] : 0.0f;
  out->worldMilliseconds = a ? a[ZytScreenTask::AVERAGE_WORLD] : 0.0f;
  out->applicationMilliseconds = a ? a[ZytScreenTask::AVERAGE_APPLICATION] : 0.0f;
  return ZY_OK;
}

ZyResult ZytClientApp::commitClumps(const Database& database) {
  ZytDatabase* db = nullptr;
  const ZyResult r = resolveAs(database, db);
  if (ZY_FAILED(r)) return r;
  VolumeHeader* volume = db->volume();
  if (!volume || !(volume->storeMode() & ObjectStore::MODE_TARGET)) return ZY_E_INVALIDARG;
  return Zy::commitClumps(volume, true) < 0 ? ZY_E_INVALIDARG : ZY_OK;
}

// ---- what the lower areas ask of the application ------------------------------------

ZyResult ZytClientApp::watchResidency(const Object& object, ResidencyListener* listener) {
  const ZytOIDRef<> ref = fileResidencyReactor(m_residencyReceiver, object, ZytResidencyReactor::ANY_KIND);
  ZytResidencyReactor* reactor = ref.isNull() ? nullptr : dynamic_cast<ZytResidencyReactor*>(ref->instance());
  if (!reactor) return ZY_E_OUTOFMEMORY;
  if (ZY_SUCCEEDED(reactor->addListener(listener))) return ZY_OK;
  m_residencyReceiver.withdraw(ref);
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

void ZytClientApp::unwatchResidency(const Object& object, ResidencyListener* listener) {
  const ZytOIDRef<> ref = m_residencyReceiver.newestWatching(object, listener);
  if (!ref.isNull()) m_residencyReceiver.withdraw(ref);
}

ZytSoundScreen* ZytClientApp::runningScreen() {
  const ZytOIDRef<> screen = screenRef();
  return screen.isNull() ? nullptr : dynamic_cast<ZytSoundScreen*>(screen->instance());
}

Draw::InputEvent ZytClientApp::popPendingEvent() {
  Draw::InputEvent event = {};
  if (m_pendingEvents.count()) {
    event = m_pendingEvents[0];
    m_pendingEvents.removeAt(0);
  }
  return event;
}

void ZytClientApp::resetForTesting() {
  deleteTasks();
  m_listeners.clear();
  m_scopeReceiver.clear();
  m_boundsReceiver.clear();
  m_residencyReceiver.clear();
  m_clumpReactor.release();
  m_creationReactor.release();
  m_pendingEvents.clear();
  m_quit = 0;
  m_screenRefused = ZY_OK;
  setupReactors();
  if (s_emptyClient) {
    ZytWorld::instance()->removeClient(s_emptyClient);
    delete s_emptyClient;
    s_emptyClient = nullptr;
  }
  ZytSwapTask::resetFirstStep();
  ZytScreenTask::resetFirstFrame();
}

}  // namespace Zy
