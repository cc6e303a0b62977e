/*
 * Keeps one process-wide list of listeners and calls them in turn with the time it is given.
 * Removal only blanks a slot, so a listener may remove itself inside update without shifting the
 * walk's index; a later walk drops the slot.
 */
#include "gamedev/applink.h"

#include "sys/ps2/sysclock.h"
#include "utils/vector.h"

namespace Zy {
namespace GameApp {

namespace {

// Removal writes null into the slot; null slots are dropped by the walk.
Utils::Vector<ApplicationListener*>& listeners() {
  static Utils::Vector<ApplicationListener*>* list = new Utils::Vector<ApplicationListener*>;
  return *list;
}

}  // namespace

double time() { return Utils::ScaledClock::globalSeconds(); }

ZyResult addListener(ApplicationListener* listener) {
  if (!listener) return ZY_E_INVALIDARG;
  // Duplicates are not checked: a listener added twice is called twice per walk.
  return listeners().append(listener) < 0 ? ZY_E_OUTOFMEMORY : ZY_OK;
}

ZyResult removeListener(ApplicationListener* listener) {
  Utils::Vector<ApplicationListener*>& list = listeners();
  u32 index = 0;
  if (!listener || !list.find(listener, &index)) return ZY_E_LISTENER_NOT_REGISTERED;
  list[index] = nullptr;
  return ZY_OK;
}

bool isListening(const ApplicationListener* listener) {
  return listener && listeners().find(const_cast<ApplicationListener*>(listener));
}

void notifyUpdate(double seconds) {
  Utils::Vector<ApplicationListener*>& list = listeners();
  // The count is read again at each step, so a listener added during an update is called in the
  // same walk.
  for (u32 i = 0; i < list.count();) {
    if (!list[i]) {
      list.removeAt(i);
      continue;
    }
    list[i]->update(seconds);
    ++i;
  }
}

}  // namespace GameApp
}  // namespace Zy
