/*
 * Turns calls on the Screen handle into calls on the ZytScreen behind it. Most setters pass
 * through withScreen or withLayer, which give back the lookup's error code when a handle does not
 * resolve; the getters test for a missing screen and answer zero, false or a null handle instead.
 * Both create calls copy their arguments into ScreenParameters and let startScreen make the frame
 * task, hand it to the application and start it. Copied names are checked at each stage, because a
 * name lost for lack of memory would silently select the default driver.
 */
#include "app/screenapi.h"

#include <cstring>
#include <new>

#include "api/zyimp.h"
#include "app/application.h"
#include "app/clientapp.h"
#include "app/screen.h"
#include "app/screentask.h"
#include "com/driver.h"
#include "sound/speakerset.h"

namespace Zy {

namespace {

const Vec2f kZero2 = {0.0f, 0.0f};

ZytScreen* screenOf(const Screen& handle) { return implOf<ZytScreen>(handle); }

// Runs op on the screen and the layer's reference; the handle table's
// code when either does not resolve.
template <class Op>
ZyResult withLayer(const Screen& screen, const Layer& layer, Op op) {
  // The screen is resolved first, so its error code wins when both the screen and the layer are
  // bad.
  ZytScreen* s = nullptr;
  ZyResult r = resolveAs(screen, s);
  if (ZY_FAILED(r)) return r;
  // Pinned before the layer is looked up, so that the raw pointer s stays usable through that
  // lookup and through op.
  const StorablePtr pin(s);
  const ZytOIDRefBase* ref = nullptr;
  r = SidTable::instance().resolveRef(layer.sid(), ref, true);
  if (ZY_FAILED(r)) return r;
  // ref points to a reference kept elsewhere. op works on this copy, which does not depend on that
  // place staying unchanged during the call.
  const ZytOIDRef<> hold(*ref);
  return op(s, hold);
}

// op must answer a ZyResult. Setters whose screen method returns nothing wrap the call in a lambda
// that answers ZY_OK, so success then only means that the handle resolved.
template <class Op>
ZyResult withScreen(const Screen& screen, Op op) {
  ZytScreen* s = nullptr;
  const ZyResult r = resolveAs(screen, s);
  return ZY_FAILED(r) ? r : op(s);
}

// T is deduced from zero, so the callers write 0u to get an unsigned result; a plain 0 would make
// it int.
template <class T, class Op>
T screenValue(const Screen& handle, T zero, Op op) {
  ZytScreen* s = screenOf(handle);
  return s ? op(s) : zero;
}

Layer layerHandle(const ZytOIDRefBase& ref) { return handleFor<Layer>(ref); }

// Whether the names were copied whole: a copy made without memory is
// shorter, and an empty driver name would choose another driver.
bool sameNames(const ScreenParameters& copy, const ScreenParameters& original) {
  // Comparing lengths is enough because the copy was made from this very original and can differ
  // only by being cut short: "PS2" copied without memory has length 0 instead of 3.
  return copy.displayName.length() == original.displayName.length() &&
         copy.inputDriverName.length() == original.inputDriverName.length() &&
         copy.displayDriverName.length() == original.displayDriverName.length();
}

// Why a screen task did not start: its display driver is missing, or what
// the screen needed could not be had.
ZyResult startRefusal(const ScreenParameters& parameters) {
  // An empty name stands for the "PS2" driver, so the lookup has to use that name to tell a
  // missing driver from a lack of memory.
  const char* driver = parameters.displayDriverName.isEmpty() ? "PS2" : parameters.displayDriverName.cStr();
  if (!findDriver("Display", driver)) return argumentError("Cannot start screen task");
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

// namesWhole: the parameters hold the names given (else nothing is made:
// out of memory).
Screen startScreen(const ScreenParameters& parameters, bool namesWhole, bool suspended) {
  // Without an application, or when it has a screen already, the answer is a null Screen and the
  // refusal code kept by the application is left as it was.
  ZytClientApp* app = ZytClientApp::instance();
  if (!app) return Screen();
  if (!app->screenRef().isNull()) return Screen();
  // Names that were not copied whole give a null task, which then takes the same path as a failed
  // allocation.
  ZytScreenTask* task = namesWhole ? new (std::nothrow) ZytScreenTask(parameters) : nullptr;
  // The task keeps its own copy of the parameters, so the names can be lost a second time here
  // even when the caller's copy was whole.
  if (!task || !sameNames(task->parameters(), parameters)) {
    // Covers both cases, as deleting a null pointer does nothing.
    delete task;
    app->setScreenRefused(Utils::raiseError(ZY_E_OUTOFMEMORY));
    return Screen();
  }
  // The order matters: once start is called the task's own thread may run, and by then the
  // application already holds the task.
  app->setScreenTask(task);
  if (!task->start()) {
    // A task that never runs must not stay the application's.
    app->dropScreenTask(task);
    // The reason is worked out from the caller's parameters and not from the task's copy, so it
    // does not depend on the task after the drop.
    app->setScreenRefused(startRefusal(parameters));
    return Screen();
  }
  // Replaces the code that an earlier refused attempt may have left.
  app->setScreenRefused(ZY_OK);
  // Suspended only after a successful start, because the screen named by the returned handle is
  // made by the task's begin step.
  if (suspended) task->suspend();
  return handleFor<Screen>(task->screenRef());
}

// The parameters; whole is false when a name could not be copied.
ScreenParameters parametersOf(const char* displayName, void* window, const char* input, const char* display,
                              const Vec2f& displaySize, const Vec2f& screenSize, u32 pixelDepth, u32 bufferFlags,
                              bool& whole) {
  ScreenParameters p;
  // A null name becomes an empty one, since later code measures and compares these strings without
  // testing for null.
  p.displayName = displayName ? displayName : "";
  p.window = window;
  p.inputDriverName = input ? input : "";
  p.displayDriverName = display ? display : "";
  // Each copy is measured against its source, with null counted as length 0, so a null or empty
  // name passes and only a shortened copy makes whole false.
  whole = p.displayName.length() == std::strlen(displayName ? displayName : "") &&
          p.inputDriverName.length() == std::strlen(input ? input : "") &&
          p.displayDriverName.length() == std::strlen(display ? display : "");
  // The float goes through s32 because converting a negative float straight to an unsigned type is
  // undefined in C++. The fraction is dropped: 639.9 gives 639, and -1.0 gives 0xFFFFFFFF. The
  // value must fit an s32.
  p.displayWidth = (u32)(s32)displaySize.x;
  p.displayHeight = (u32)(s32)displaySize.y;
  p.width = (u32)(s32)screenSize.x;
  p.height = (u32)(s32)screenSize.y;
  p.pixelDepth = pixelDepth;
  p.bufferFlags = bufferFlags;
  return p;
}

}  // namespace

// Uses the caller's window with an empty display name and buffer flags of 0, and leaves the frame
// task running.
Screen Screen::create(void* window, const char* inputDriverName, const char* displayDriverName,
                      const Vec2f& displaySize, const Vec2f& screenSize, u32 pixelDepth) {
  bool whole = false;
  const ScreenParameters p =
      parametersOf("", window, inputDriverName, displayDriverName, displaySize, screenSize, pixelDepth, 0, whole);
  return startScreen(p, whole, false);
}

// Names a display instead of passing a window, which stays null, and is the variant that suspends
// the frame task once it has started.
Screen Screen::create(const char* displayName, const char* inputDriverName, const char* displayDriverName,
                      const Vec2f& displaySize, const Vec2f& screenSize, u32 pixelDepth, u32 bufferFlags) {
  bool whole = false;
  const ScreenParameters p = parametersOf(displayName, nullptr, inputDriverName, displayDriverName, displaySize,
                                          screenSize, pixelDepth, bufferFlags, whole);
  return startScreen(p, whole, true);
}

Screen Screen::cast(const Object& object) { return castExact<Screen>(object, TYPE_ID); }

ZyResult Screen::bringToFront(const Layer& layer) const {
  return withLayer(*this, layer, [](ZytScreen* s, const ZytOIDRefBase& l) -> ZyResult { return s->bringToFront(l); });
}

ZyResult Screen::sendToBack(const Layer& layer) const {
  return withLayer(*this, layer, [](ZytScreen* s, const ZytOIDRefBase& l) -> ZyResult { return s->sendToBack(l); });
}

ZyResult Screen::placeAbove(const Layer& layer, const Layer& other) const {
  // other is checked before the screen and the layer, so its error code is the one returned when
  // several handles are bad.
  const ZyResult r = optionalArgument(other);
  if (ZY_FAILED(r)) return r;
  if (!other.isValid()) return sendToBack(layer);
  return withLayer(*this, layer, [&](ZytScreen* s, const ZytOIDRefBase& l) -> ZyResult {
    // Read only after withLayer has resolved the screen and the layer, into a local reference that
    // lasts through the call.
    const ZytOIDRef<> o(recordOf(other));
    return s->placeAbove(l, o);
  });
}

ZyResult Screen::placeBelow(const Layer& layer, const Layer& other) const {
  const ZyResult r = optionalArgument(other);
  if (ZY_FAILED(r)) return r;
  // The mirror of placeAbove: with no other layer to stay below, the layer goes to the front and
  // not to the back.
  if (!other.isValid()) return bringToFront(layer);
  return withLayer(*this, layer, [&](ZytScreen* s, const ZytOIDRefBase& l) -> ZyResult {
    const ZytOIDRef<> o(recordOf(other));
    return s->placeBelow(l, o);
  });
}

bool Screen::isAbove(const Layer& a, const Layer& b) const {
  ZytScreen* s = screenOf(*this);
  // Only the screen is resolved here; the two layers are handed on as their handles' records. The
  // short circuit gives false when there is no screen.
  return s && s->isAbove(recordOf(a), recordOf(b));
}

Layer Screen::layerAbove(const Layer& layer) const {
  ZytScreen* s = screenOf(*this);
  return s ? layerHandle(s->layerAbove(recordOf(layer))) : Layer();
}

Layer Screen::layerBelow(const Layer& layer) const {
  ZytScreen* s = screenOf(*this);
  return s ? layerHandle(s->layerBelow(recordOf(layer))) : Layer();
}

Vec2f Screen::size() const {
  // A zero vector is also the answer for a handle without a screen, so test the result before
  // dividing by it.
  return screenValue(*this, kZero2, [](ZytScreen* s) { return s->size(); });
}
Vec2f Screen::displaySize() const {
  return screenValue(*this, kZero2, [](ZytScreen* s) { return s->displaySize(); });
}
Vec2f Screen::aspectRatio() const {
  return screenValue(*this, kZero2, [](ZytScreen* s) { return s->aspectRatio(); });
}

ZyResult Screen::setDisplaySize(const Vec2f& size) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult { return s->setDisplaySize(size); });
}

Layer Screen::keyboardFocus() const {
  ZytScreen* s = screenOf(*this);
  return s ? layerHandle(s->keyboardFocus()) : Layer();
}

u32 Screen::keyboardFollowsPointer() const {
  return screenValue(*this, 0u, [](ZytScreen* s) { return s->keyboardFollowsPointer(); });
}

ZyResult Screen::setKeyboardFollowsPointer(u32 flag) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult {
    s->setKeyboardFollowsPointer(flag);
    return ZY_OK;
  });
}

Layer Screen::pointerFocus() const {
  ZytScreen* s = screenOf(*this);
  return s ? layerHandle(s->pointerFocus()) : Layer();
}

u32 Screen::pointerFocusMode() const {
  return screenValue(*this, 0u, [](ZytScreen* s) { return s->pointerFocusMode(); });
}

ZyResult Screen::setPointerFocusMode(u32 mode) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult {
    s->setPointerFocusMode(mode);
    return ZY_OK;
  });
}

ZyResult Screen::setKeyboardFocus(const Layer& layer) const {
  // A zero sid is a request to clear the focus and must be caught before withLayer, which would
  // treat it as a layer that cannot be resolved. A sid that is set but names nothing still fails
  // there.
  if (!layer.sid()) return withScreen(*this, [](ZytScreen* s) -> ZyResult { return s->setKeyboardFocus(ZytOIDRef<>()); });
  return withLayer(*this, layer, [](ZytScreen* s, const ZytOIDRefBase& l) -> ZyResult { return s->setKeyboardFocus(l); });
}

ZyResult Screen::setPointerFocus(const Layer& layer) const {
  // As for the keyboard: a zero sid clears the focus with a null reference, and needs only the
  // screen.
  if (!layer.sid()) return withScreen(*this, [](ZytScreen* s) -> ZyResult { return s->setPointerFocus(ZytOIDRef<>()); });
  return withLayer(*this, layer, [](ZytScreen* s, const ZytOIDRefBase& l) -> ZyResult { return s->setPointerFocus(l); });
}

Layer Screen::topLayer() const {
  ZytScreen* s = screenOf(*this);
  return s ? layerHandle(s->topLayer()) : Layer();
}

u32 Screen::counter(u32 index) const {
  return screenValue(*this, 0u, [&](ZytScreen* s) { return s->counter(index); });
}

ZyResult Screen::resetCounter(u32 index) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult { return s->resetCounter(index); });
}

ZyResult Screen::enableGamepadCursor(const Vec2f& speed, u32 followsMotion, u32 passThrough) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult { return s->enableGamepadCursor(speed, followsMotion, passThrough); });
}

ZyResult Screen::setCursorModes(u32 followsMotion, u32 passThrough) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult { return s->setCursorModes(followsMotion, passThrough); });
}

ZyResult Screen::setCursorPosition(const Vec2f& p) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult { return s->setCursorPosition(p); });
}

ZyResult Screen::setCursorSpeed(const Vec2f& v) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult { return s->setCursorSpeed(v); });
}

Vec2f Screen::cursorPosition() const {
  return screenValue(*this, kZero2, [](ZytScreen* s) { return s->cursorPosition(); });
}

Vec2f Screen::cursorSpeed() const {
  return screenValue(*this, kZero2, [](ZytScreen* s) { return s->cursorSpeed(); });
}

ZyResult Screen::setSpeakerSet(const SpeakerSet& speakers) const {
  // Looked up with peekImpl and not through withScreen, because a missing screen is answered here
  // with a plain ZY_E_FAIL and no raised error.
  ZytScreen* s = peekImpl<ZytScreen>(*this);
  if (!s) return ZY_E_FAIL;
  const StorablePtr pin(s);
  const ZytOIDRefBase& ref = recordOf(speakers);
  // Two tests: the handle must have a record, and the object it names must be a ZytSpeakerSet.
  // Either failure gives the same code.
  if (ref.isNull() || !peekImpl<ZytSpeakerSet>(speakers)) return ZY_E_INVALIDARG;
  return s->setSpeakerSet(ref);
}

SpeakerSet Screen::speakerSet() const {
  ZytScreen* s = screenOf(*this);
  return s ? handleFor<SpeakerSet>(s->speakerSetRef()) : SpeakerSet();
}

u32 Screen::renderCacheLimit() const {
  return screenValue(*this, 0u, [](ZytScreen* s) { return s->renderCacheLimit(); });
}

ZyResult Screen::setRenderCacheLimit(u32 bytes) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult { return s->setRenderCacheLimit(bytes); });
}

u32 Screen::textureCacheSize() const {
  return screenValue(*this, 0u, [](ZytScreen* s) { return s->textureCacheSize(); });
}

ZyResult Screen::setTextureCacheSize(u32 bytes) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult { return s->setTextureCacheSize(bytes); });
}

u32 Screen::displayFeature() const {
  return screenValue(*this, 0u, [](ZytScreen* s) { return s->displayFeature(); });
}

ZyResult Screen::setDisplayFeature(u32 flag) const {
  return withScreen(*this, [&](ZytScreen* s) -> ZyResult { return s->setDisplayFeature(flag); });
}

// The application's screen, here with the rest of the screen's handle.
Screen Application::screen() const {
  ZytClientApp* app = implOf<ZytClientApp>(*this);
  return app ? handleFor<Screen>(app->screenRef()) : Screen();
}

}  // namespace Zy
