// The one application object: the root of the frame loop. It owns the
// frame task (the screen task when a screen exists, else the swap task),
// the application listeners called once a frame, the three receivers
// through which queued packets reach reactors, and the two residency
// reactors that report new persistent objects and loaded clumps.
#pragma once

#include "api/clientlink.h"
#include "app/application.h"
#include "app/listenerlist.h"
#include "app/receivers.h"
#include "input/input.h"
#include "kernel/store/storable.h"
#include "sound/speakerset.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace Zy {

class ZytScreenTask;
class ZytSwapTask;

class ZytClientApp : public ZytStorable<ZytClientApp>, public ZytClientLink, public ZytSoundClient {
public:
  enum : u32 { TYPE_ID = Application::TYPE_ID };
  enum { DEFAULT_FRAME_RATE = 32 };

  // The one instance, made on first use; a static reference keeps it until
  // the program ends.
  static ZytOIDRef<> instanceRef();
  static ZytClientApp* instance();
  // The engine clock's time in seconds: it stands still between frames.
  static double engineSeconds();

  ~ZytClientApp() override;
  ::String className() override;
  u32 typeId() override { return TYPE_ID; }

  // Sets the root device from argv[0] (see rootDirectory). ZY_E_OUTOFMEMORY
  // when the directory could not be made: root:/ and the flag stay as they were.
  ZyResult init(int& argc, char** argv);
  // Logs "Application::init has not been called" when init was not called.
  void checkInit() override;
  ZyResult run(int blocking);
  ZyResult stop();
  ZyResult quit();

  // The screen of the screen task; null without one.
  ZytOIDRef<> screenRef();
  ZytScreenTask* screenTask() const { return m_screenTask; }
  ZytSwapTask* swapTask() const { return m_swapTask; }
  // Takes the task (owned); passes it the frame-rate limit.
  void setScreenTask(ZytScreenTask* task);
  // Deletes a screen task whose start failed, when it is this one.
  void dropScreenTask(ZytScreenTask* task);
  // A screen asked for and refused (code): until a screen is made or the
  // application quits, a run answers the code, as no frame would ever be
  // shown. ZY_OK forgets it.
  void setScreenRefused(ZyResult code) { m_screenRefused = code; }
  void setFrameRateLimit(float fps);
  float frameRateLimit() const { return m_frameRateLimit; }

  // Seconds at the engine clock's full precision.
  void notifyUpdate(double seconds);
  void notifyCloseRequested();
  ZyResult addListener(ApplicationListener* listener) { return m_listeners.add(listener); }
  ZyResult removeListener(ApplicationListener* listener) { return m_listeners.remove(listener); }
  bool isListening(const ApplicationListener* listener) const { return m_listeners.contains(listener); }
  ZyResult frameStatistics(FrameStatistics* out);
  // The commit of the database's clumps (see Application::commitClumps).
  static ZyResult commitClumps(const Database& database);

  ZytScopeReceiver& scopeReceiver() { return m_scopeReceiver; }
  ZytBoundsReceiver& boundsReceiver() { return m_boundsReceiver; }
  ZytResidencyReceiver& residencyReceiver() { return m_residencyReceiver; }
  // The kind-6 reactor (new persistent objects) and the kind-7 one
  // (loaded clumps).
  ZytResidencyReactor* creationReactor() const;
  ZytResidencyReactor* clumpReactor() const;

  // What the API asks of the application: a reactor of every residency
  // kind watching the object, with the listener, or nothing and
  // ZY_E_OUTOFMEMORY; and that reactor taken back.
  ZyResult watchResidency(const Object& object, ResidencyListener* listener) override;
  void unwatchResidency(const Object& object, ResidencyListener* listener) override;
  // What world sound asks: the running screen.
  ZytSoundScreen* runningScreen() override;

  // The pending input events nothing adds to: the oldest one (all zero
  // when none) and their number.
  Draw::InputEvent popPendingEvent();
  u32 pendingEventCount() const { return m_pendingEvents.count(); }

  bool initialised() const { return m_initialised != 0; }
  bool quitFlag() const { return m_quit != 0; }

  // The directory above the one that holds the program at path: "." and
  // ".." components resolved, a drive letter ("c:") kept, "." or ".." for
  // a relative path that runs out of components. Empty (never otherwise)
  // when memory ran out, with ZY_E_OUTOFMEMORY raised.
  static ::String rootDirectory(const char* path);

  // Back to the state after construction: tasks deleted, listeners and
  // receivers emptied, the frame steps' first-frame flags set (tests).
  void resetForTesting();

private:
  ZytClientApp();
  ZytClientApp(const ZytClientApp&) = delete;
  ZytClientApp& operator=(const ZytClientApp&) = delete;

  // False when a reactor could not be made or filed (out of memory).
  bool setupReactors();
  void deleteTasks();

  ZytScreenTask* m_screenTask;
  Utils::Vector<Draw::InputEvent> m_pendingEvents;
  volatile s32 m_quit;
  s32 m_initialised;
  ListenerList<ApplicationListener> m_listeners;
  ZytScopeReceiver m_scopeReceiver;
  ZytBoundsReceiver m_boundsReceiver;
  ZytResidencyReceiver m_residencyReceiver;
  ZytOIDRef<> m_creationReactor;
  ZytOIDRef<> m_clumpReactor;
  ZytSwapTask* m_swapTask;
  float m_frameRateLimit;
  ZyResult m_screenRefused;
};

}  // namespace Zy
