// What the entity framework's frame services use of the application: the
// engine time of the frame and the application's listener list.
#pragma once

#include "queue/listeners.h"
#include "utils/types.h"

namespace Zy {

namespace GameApp {

// The engine clock's time in seconds; it stands still while a frame runs.
double time();
// The application's own list: called once per frame by its frame task.
ZyResult addListener(ApplicationListener* listener);
// ZY_E_LISTENER_NOT_REGISTERED (raised) when it was not registered.
ZyResult removeListener(ApplicationListener* listener);
// Calls every application listener's update in registration order, as
// the frame task does; listeners removed meanwhile are skipped.
void notifyUpdate(double seconds);
bool isListening(const ApplicationListener* listener);

}  // namespace GameApp

}  // namespace Zy
