#include "game/entity/applink.h"

#include "app/clientapp.h"
#include "utils/result.h"

namespace Zy {
namespace GameApp {

// The application object itself, not its handle: a handle made here would
// stay in the handle table for the program's life.
double time() { return ZytClientApp::engineSeconds(); }

ZyResult addListener(ApplicationListener* listener) {
  if (!listener) return ZY_E_INVALIDARG;
  ZytClientApp* app = ZytClientApp::instance();
  return app ? app->addListener(listener) : ZY_E_OUTOFMEMORY;
}

ZyResult removeListener(ApplicationListener* listener) {
  ZytClientApp* app = ZytClientApp::instance();
  return app ? app->removeListener(listener) : Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
}

bool isListening(const ApplicationListener* listener) {
  ZytClientApp* app = ZytClientApp::instance();
  return app && app->isListening(listener);
}

void notifyUpdate(double seconds) {
  if (ZytClientApp* app = ZytClientApp::instance()) app->notifyUpdate(seconds);
}

}  // namespace GameApp
}  // namespace Zy
