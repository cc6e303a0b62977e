// What the API asks of the application, which sits above it: the
// application installs its client object here when it is made.
#pragma once

namespace Zy {

class ZytClientApp {
public:
  virtual ~ZytClientApp() {}
  // Logs "Application::init has not been called" when the application was
  // not initialised; nothing else.
  virtual void checkInit() = 0;

  // The installed client; null until the application installs one.
  static ZytClientApp* installed();
  static void install(ZytClientApp* client);
};

}  // namespace Zy
