// What the framework's frame services use of the application: the engine
// time of the frame and the per-frame listener list.
//
// The application object is not part of the engine yet; until it is, the
// listener interface is declared here and the services keep their own list
// of application listeners, which the application will call once per frame
// (tests call it through notifyUpdate).
#pragma once

#include "utils/types.h"

namespace Zy {

class ApplicationListener {
public:
  virtual ~ApplicationListener() {}
  // Once per frame, in registration order, with the frame's engine time.
  virtual void update(double seconds) = 0;
  virtual void closeRequested() = 0;
};

namespace GameApp {

// The engine clock's time in seconds; it stands still while a frame runs.
double time();
ZyResult addListener(ApplicationListener* listener);
// ZY_E_LISTENER_NOT_REGISTERED when it was not registered.
ZyResult removeListener(ApplicationListener* listener);
// Calls every listener's update in registration order; listeners removed
// meanwhile are skipped.
void notifyUpdate(double seconds);
bool isListening(const ApplicationListener* listener);

}  // namespace GameApp

}  // namespace Zy
