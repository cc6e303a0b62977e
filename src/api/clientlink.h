// What the API asks of the application, which sits above it: the
// application installs its client object here when it is made.
#pragma once

#include "utils/types.h"

namespace Zy {

class Object;
class ResidencyListener;

class ZytClientLink {
public:
  virtual ~ZytClientLink() {}
  // Logs "Application::init has not been called" when the application was
  // not initialised; nothing else.
  virtual void checkInit() = 0;
  // Registers the listener, not owned, to hear the next residency message
  // about the object (kind 3: the object, or everything a scope reaches,
  // is resident): a reactor of every kind for the object, added to the
  // client's residency receiver. ZY_E_OUTOFMEMORY (raised), nothing
  // registered, without memory.
  virtual ZyResult watchResidency(const Object& object, ResidencyListener* listener) = 0;
  // Takes back the newest registration of the listener for the object
  // (nothing when there is none): a call that registered it and then
  // failed leaves nothing behind.
  virtual void unwatchResidency(const Object& object, ResidencyListener* listener) = 0;

  // The installed client; null until the application installs one.
  static ZytClientLink* installed();
  static void install(ZytClientLink* client);
};

}  // namespace Zy
