/*
 * Runs one display from raw input to finished frame. Construction opens the renderer, the caches
 * and the input devices in that order, and each stage is skipped when an earlier one fails, so
 * later calls test their pointers. Layers stand in a list from back to front by falling depth,
 * with one top layer kept apart; hit tests walk the list from its end and drawing walks it from
 * its start. Input events go to a focus layer and then to the top layer. Changes to the list drop
 * the cached draw list, and changes that can alter what lies under the pointer set a flag that
 * refreshPointerFocus acts on.
 */
#include "app/screen.h"

#include <new>

#include "api/zyimp.h"
#include "kernel/store/oidinfo.h"
#include "residency/cachemgr.h"
#include "sound/soundmgr.h"
#include "sys/ps2/systhread.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "world/world.h"

namespace Zy {

namespace {

const Vec2f kZero2 = {0.0f, 0.0f};

// Kinds of the input devices the screen opens.
enum : int { DEVICE_POINTER = 8, DEVICE_KIND1 = 1, DEVICE_KIND2 = 2 };

// The renderer feature setDisplayFeature switches.
const u32 kDisplayFeature = 8;

// Zeroes the whole event first, so the payload words and device fields a caller does not set are
// 0.
Draw::InputEvent makeEvent(u32 kind, u32 word0) {
  Draw::InputEvent e = {};
  e.kind = kind;
  e.payload[0] = word0;
  return e;
}

}  // namespace

// ---- construction --------------------------------------------------------------------

ZytScreen::ZytScreen(const ScreenParameters& p)
    : m_size{(float)p.width, (float)p.height},
      m_displaySize(kZero2),
      m_scale(kZero2),
      m_renderer(nullptr),
      m_screenBuffer(nullptr),
      m_cacheManager(nullptr),
      m_pointerDevice(nullptr),
      m_inputDevice2(nullptr),
      m_inputDevice1(nullptr),
      m_layoutChanged(0),
      m_pointerTested(0),
      m_pointerFocusMode(FOCUS_MANUAL),
      m_keyboardFollowsPointer(0),
      m_displayResizePending(0),
      m_displayFeature(0),
      m_gamepadCursor(0),
      m_cursorSpeed(kZero2),
      m_cursorFollowsMotion(0),
      m_motionPassThrough(0),
      m_cursorPosition(kZero2),
      m_leftWhileCaptured(0),
      m_heldButtons(0),
      m_worldClient(nullptr),
      m_task(nullptr) {
  const char* display = p.displayDriverName.isEmpty() ? nullptr : p.displayDriverName.cStr();
  // The display name has no use on this device: the buffer takes a word.
  m_renderer = Utils::retainObject(Draw::createRenderer(p.window, 0, display, p.displayWidth, p.displayHeight,
                                                        p.pixelDepth, p.bufferFlags));
  if (!m_renderer) return;
  m_screenBuffer = m_renderer->getScreenBuffer();
  if (m_screenBuffer) m_screenBuffer->getSize(m_displaySize.x, m_displaySize.y);
  // The scale is logical units per display pixel: a 640 by 480 screen on a 1280 by 960 display
  // gets 0.5 on both axes. Device points are multiplied by it to reach layer coordinates.
  m_scale = Vec2f{m_size.x / m_displaySize.x, m_size.y / m_displaySize.y};
  // Returning from here leaves the renderer open but no caches and no input devices, so isWhole()
  // is false and the calls that use those members find them null.
  if (m_renderer->setTextureCacheSize(TEXTURE_CACHE_SIZE) == ZY_E_OUTOFMEMORY) {
    // Word for word as the console prints it, misspelling and all.
    argumentError("Out of memeory setting texture cache size");
    return;
  }
  // Noted before the first allocation, because a refusal inside the manager's constructor or
  // inside addClient leaves no null pointer to test here.
  const u32 refused = Utils::Allocator::refusedRequests();
  m_cacheManager = new (std::nothrow) CacheManager(m_renderer);
  m_worldClient = new (std::nothrow) ZytWorldClient();
  if (m_worldClient) {
    // The client gets its manager before the world learns of it, so the world never holds a client
    // that has not been filled in.
    m_worldClient->manager = m_cacheManager;
    ZytWorld::instance()->addClient(m_worldClient);
  }
  // Caches that missed some memory (their defaults, their place among the
  // live managers or the world's clients) would never see the world: the
  // screen goes without them, not whole.
  if (Utils::refusedSince(refused)) dropCaches();
  openDevices(p.inputDriverName.isEmpty() ? nullptr : p.inputDriverName.cStr());
}

void ZytScreen::openDevices(const char* inputDriver) {
  m_pointerDevice = m_renderer->openInputDevice(inputDriver, DEVICE_POINTER);
  m_inputDevice1 = m_renderer->openInputDevice(inputDriver, DEVICE_KIND1);
  m_inputDevice2 = m_renderer->openInputDevice(inputDriver, DEVICE_KIND2);
}

void ZytScreen::releaseDevices() {
  Utils::releaseObject(m_pointerDevice);
  Utils::releaseObject(m_inputDevice1);
  Utils::releaseObject(m_inputDevice2);
  m_pointerDevice = m_inputDevice1 = m_inputDevice2 = nullptr;
}

// The client goes first, and leaves the world before it is deleted, because it points at the
// manager. Both members end up null, so the call can be repeated: shutdown makes it and the
// destructor makes it again.
void ZytScreen::dropCaches() {
  if (m_worldClient) {
    ZytWorld::instance()->removeClient(m_worldClient);
    delete m_worldClient;
    m_worldClient = nullptr;
  }
  delete m_cacheManager;
  m_cacheManager = nullptr;
}

ZytScreen::~ZytScreen() {
  // The layers release their resources while the caches and the renderer still exist. The caches
  // follow, since the manager was built on the renderer pointer that is released next.
  removeAllLayers();
  dropCaches();
  if (m_renderer) {
    m_renderer->close();
    Utils::releaseObject(m_renderer);
    m_renderer = nullptr;
  }
  m_speakerSet.release();
  m_pointerFocus.release();
  m_keyboardFocus.release();
  m_topLayer.release();
  m_layers.clear();
  m_drawList.clear();
  releaseDevices();
}

::String ZytScreen::className() { return storedClassName<ZytScreen>(); }

// Null when nothing is attached and also when the attached object is not a speaker set, so callers
// need only one test.
ZytSpeakerSet* ZytScreen::speakerSet() {
  return m_speakerSet.isNull() ? nullptr : dynamic_cast<ZytSpeakerSet*>(m_speakerSet->instance());
}

ZyResult ZytScreen::shutdown() {
  removeAllLayers();
  if (m_renderer) m_renderer->close();
  Utils::releaseObject(m_pointerDevice);
  // Cleared so that the destructor's releaseDevices does not release this device a second time.
  // The other two devices are kept until then.
  m_pointerDevice = nullptr;
  dropCaches();
  if (!m_speakerSet.isNull()) shutdownWorldSound();
  return ZY_OK;
}

// ---- the layer list ------------------------------------------------------------------

ZytLayer* ZytScreen::layerOf(const ZytOIDRefBase& ref) {
  return ref.isNull() ? nullptr : dynamic_cast<ZytLayer*>(ref->instance());
}

s32 ZytScreen::indexOf(const ZytOIDRefBase& layer) const {
  for (u32 i = 0; i < m_layers.count(); ++i)
    if (m_layers[i] == layer) return (s32)i;
  return -1;
}

// Removing the entry drops the list's counted reference, which may be the last one; callers that
// go on using the layer hold their own first. The draw list is cleared because it keeps plain
// pointers, which would outlive the layer.
bool ZytScreen::takeOut(const ZytOIDRefBase& layer) {
  const s32 i = indexOf(layer);
  if (i < 0) return false;
  m_layers.removeAt((u32)i);
  m_drawList.clear();
  return true;
}

// Keeps the list in falling depth, so the smallest depth is last and in front. The walk stops at
// the first layer with a smaller depth, which puts a newcomer in front of its equals: depth 5
// going into 9, 5, 5, 2 lands at index 3. A reference that leads to no layer counts as depth 0.
bool ZytScreen::insertLayerByDepth(const ZytOIDRefBase& layer) {
  ZytLayer* l = layerOf(layer);
  const u32 depth = l ? l->depth() : 0;
  u32 at = 0;
  while (at < m_layers.count()) {
    ZytLayer* other = layerOf(m_layers[at]);
    if (other && other->depth() < depth) break;
    ++at;
  }
  // Room first: a layer still being made has only its own count, and a
  // count taken for its place and dropped again would let it go.
  if (!m_layers.reserve(m_layers.count() + 1)) return false;
  if (!m_layers.insertAt(ZytOIDRef<>(layer), at)) return false;
  m_drawList.clear();
  layerChanged(l);
  return true;
}

// A top layer replaces the one in the separate slot and never enters the list. Other layers are
// not looked up first, so adding a listed layer again lists it twice; resortLayer is the call that
// moves one.
ZyResult ZytScreen::addLayer(const ZytOIDRefBase& layer) {
  ZytLayer* l = layerOf(layer);
  if (!l) return Utils::raiseError(ZY_E_INVALIDARG);
  if (l->isTopLayer()) {
    m_topLayer = layer;
    return ZY_OK;
  }
  return insertLayerByDepth(layer) ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

ZyResult ZytScreen::removeLayer(const ZytOIDRefBase& layer) {
  ZytLayer* l = layerOf(layer);
  if (l && l->isTopLayer()) {
    if (m_topLayer == layer) m_topLayer.release();
    return ZY_OK;
  }
  // Keeps the layer alive past takeOut, since l and the focus calls below still use it.
  const ZytOIDRef<> hold(layer);
  takeOut(layer);
  m_drawList.clear();
  // The layer is already out of the list when it loses the focus, so a hit test made while the
  // focus event is handled cannot find it. Marking the layout changed then lets the next refresh
  // look for the layer now under the cursor.
  if (!m_pointerFocus.isNull() && m_pointerFocus == layer) {
    const ZyResult r = setPointerFocus(ZytOIDRef<>());
    if (ZY_FAILED(r)) return r;
    layerChanged(l);
  }
  if (!m_keyboardFocus.isNull() && m_keyboardFocus == layer) setKeyboardFocus(ZytOIDRef<>());
  return ZY_OK;
}

bool ZytScreen::isTopLayer(const ZytOIDRefBase& layer) {
  const ZytLayer* l = layerOf(layer);
  return l && l->isTopLayer();
}

// The reordering calls refuse the top layer: it keeps its own slot, and
// the depth-sorted list never holds it.
ZyResult ZytScreen::resortLayer(const ZytOIDRefBase& layer) {
  if (isTopLayer(layer)) return Utils::raiseError(ZY_E_INVALIDARG);
  const ZytOIDRef<> hold(layer);
  // Taken out, a listed layer leaves its room; one not listed may find none.
  takeOut(layer);
  m_drawList.clear();
  return insertLayerByDepth(layer) ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

ZyResult ZytScreen::bringToFront(const ZytOIDRefBase& layer) {
  if (m_layers.isEmpty()) return ZY_E_FAIL;
  if (isTopLayer(layer)) return Utils::raiseError(ZY_E_INVALIDARG);
  // The front depth is read before the layer is taken out, and the layer then adopts it so that
  // the list stays in falling order. Bringing the 9 of 9, 5, 2 to the front gives 5, 2, 2. A layer
  // that was not listed is added by this call.
  ZytLayer* last = layerOf(m_layers[m_layers.count() - 1]);
  const u32 depth = last ? last->depth() : 0;
  const ZytOIDRef<> hold(layer);
  takeOut(layer);
  if (m_layers.append(hold) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  m_drawList.clear();
  if (ZytLayer* l = layerOf(layer)) l->setDepthUnsorted(depth);
  return ZY_OK;
}

ZyResult ZytScreen::sendToBack(const ZytOIDRefBase& layer) {
  if (m_layers.isEmpty()) return ZY_E_FAIL;
  if (isTopLayer(layer)) return Utils::raiseError(ZY_E_INVALIDARG);
  // The mirror of bringToFront: the layer adopts the depth of the rearmost one, so sending the 2
  // of 9, 5, 2 to the back gives 9, 9, 5.
  ZytLayer* first = layerOf(m_layers[0]);
  const u32 depth = first ? first->depth() : 0;
  const ZytOIDRef<> hold(layer);
  takeOut(layer);
  if (!m_layers.insertAt(hold, 0)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  m_drawList.clear();
  if (ZytLayer* l = layerOf(layer)) l->setDepthUnsorted(depth);
  return ZY_OK;
}

ZyResult ZytScreen::placeAbove(const ZytOIDRefBase& layer, const ZytOIDRefBase& other) {
  if (isTopLayer(layer)) return Utils::raiseError(ZY_E_INVALIDARG);
  if (layer == other) return ZY_OK;
  // Placing next to a layer the screen does not list would lose the layer.
  if (indexOf(other) < 0) return Utils::raiseError(ZY_E_INVALIDARG);
  const ZytOIDRef<> hold(layer);
  takeOut(layer);
  // The neighbour's index is looked up after takeOut, because removing a layer from behind it
  // shifts it down. With A, B, C, placing A above B first leaves B at 0, so A goes in at 1 and the
  // order is B, A, C.
  if (!m_layers.insertAt(hold, (u32)indexOf(other) + 1)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  m_drawList.clear();
  ZytLayer* o = layerOf(other);
  if (ZytLayer* l = layerOf(layer)) l->setDepthUnsorted(o ? o->depth() : 0);
  return ZY_OK;
}

ZyResult ZytScreen::placeBelow(const ZytOIDRefBase& layer, const ZytOIDRefBase& other) {
  if (isTopLayer(layer)) return Utils::raiseError(ZY_E_INVALIDARG);
  if (layer == other) return ZY_OK;
  if (indexOf(other) < 0) return Utils::raiseError(ZY_E_INVALIDARG);
  const ZytOIDRef<> hold(layer);
  takeOut(layer);
  if (!m_layers.insertAt(hold, (u32)indexOf(other))) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  m_drawList.clear();
  ZytLayer* o = layerOf(other);
  if (ZytLayer* l = layerOf(layer)) l->setDepthUnsorted(o ? o->depth() : 0);
  return ZY_OK;
}

// A layer that is not listed counts as index n, in front of every listed one, which gives the
// right answer for the top layer. In a list of three, the top layer (3) is above the last listed
// one (2). Two unlisted layers are not above each other.
bool ZytScreen::isAbove(const ZytOIDRefBase& a, const ZytOIDRefBase& b) const {
  const s32 ia = indexOf(a), ib = indexOf(b);
  const u32 n = m_layers.count();
  return (ib < 0 ? n : (u32)ib) < (ia < 0 ? n : (u32)ia);
}

// Returns a null reference for the frontmost layer and for one that is not listed; the top layer
// is not reported as the neighbour above.
ZytOIDRef<> ZytScreen::layerAbove(const ZytOIDRefBase& layer) const {
  const s32 i = indexOf(layer);
  return i >= 0 && (u32)i + 1 < m_layers.count() ? m_layers[(u32)i + 1] : ZytOIDRef<>();
}

ZytOIDRef<> ZytScreen::layerBelow(const ZytOIDRefBase& layer) const {
  const s32 i = indexOf(layer);
  return i > 0 ? m_layers[(u32)i - 1] : ZytOIDRef<>();
}

// Each layer is cut off from the screen and gives up its resources before its reference goes. The
// entries turn null one by one while the loop runs, so the list keeps its length until the clear
// below. The focus references are left as they are.
ZyResult ZytScreen::removeAllLayers() {
  auto detach = [](ZytOIDRef<>& ref) {
    if (ZytLayer* l = layerOf(ref)) {
      l->setScreen(nullptr);
      l->releaseResources();
    }
    ref.release();
  };
  detach(m_topLayer);
  for (u32 i = 0; i < m_layers.count(); ++i) detach(m_layers[i]);
  m_layers.clear();
  m_drawList.clear();
  return ZY_OK;
}

// Only layers that layerAt can return set the flag; the top layer and pointer-transparent ones
// cannot change the result of a hit test.
void ZytScreen::layerChanged(const ZytLayer* layer) {
  if (layer && !layer->isTopLayer() && !layer->isPointerTransparent()) m_layoutChanged = 1;
}

// ---- hit testing ---------------------------------------------------------------------

ZytOIDRef<> ZytScreen::layerAt(const Vec2f& point, Vec2f* local) const {
  Vec2f tried = kZero2;
  for (u32 i = m_layers.count(); i-- > 0;) {
    ZytLayer* l = layerOf(m_layers[i]);
    if (!l || l->isPointerTransparent()) continue;
    tried = l->screenToLocal(point);
    const Box2f& r = l->localRect();
    // All four comparisons are strict, so a point exactly on an edge misses the layer and the
    // search goes on behind it.
    if (tried.x > r.minX && tried.x < r.maxX && tried.y > r.minY && tried.y < r.maxY) {
      if (local) *local = tried;
      return m_layers[i];
    }
  }
  if (local) *local = tried;
  return ZytOIDRef<>();
}

ZytOIDRef<> ZytScreen::layerAtDevicePoint(float x, float y, Vec2f* point, Vec2f* local) const {
  // With the game-pad cursor on, the point is already in logical units. Otherwise it is scaled and
  // y is turned over, as device y grows downwards: at scale 0.5 on a screen 480 high, device point
  // (100, 100) becomes (50, 430).
  const Vec2f p = m_gamepadCursor ? Vec2f{x, y} : Vec2f{x * m_scale.x, m_size.y - y * m_scale.y};
  if (point) *point = p;
  return layerAt(p, local);
}

// ---- focus ---------------------------------------------------------------------------

ZyResult ZytScreen::changeFocus(ZytOIDRef<>& focus, const ZytOIDRefBase& layer, u32 kind) {
  if (focus == layer) return ZY_OK;
  Draw::InputEvent e = makeEvent(kind, 0);
  const ZytOIDRef<> old(focus);
  if (!old.isNull()) deliverAt(old, e, kZero2, kZero2);
  focus = layer;
  e.payload[0] = 1;
  const ZytOIDRef<> now(focus);
  if (!now.isNull()) deliverAt(now, e, kZero2, kZero2);
  return ZY_OK;
}

ZyResult ZytScreen::setPointerFocus(const ZytOIDRefBase& layer) {
  // When the pointer focus does not move, the keyboard focus is not touched either, even if it is
  // set to follow the pointer.
  if (m_pointerFocus == layer) return ZY_OK;
  const ZyResult r = changeFocus(m_pointerFocus, layer, EVENT_POINTER_FOCUS);
  if (ZY_SUCCEEDED(r) && m_keyboardFollowsPointer == 1) return setKeyboardFocus(layer);
  return r;
}

ZyResult ZytScreen::setKeyboardFocus(const ZytOIDRefBase& layer) {
  return changeFocus(m_keyboardFocus, layer, EVENT_KEYBOARD_FOCUS);
}

// Retests only if the layout changed and no hit test was made since the last call. A changed
// layout that is passed over here keeps its flag and is dealt with on a later call.
void ZytScreen::refreshPointerFocus() {
  if (!m_pointerTested && m_layoutChanged) retestPointerFocus();
  m_pointerTested = 0;
}

void ZytScreen::retestPointerFocus() {
  // Only the game-pad cursor has a stored position to test; without it the focus waits for the
  // next move event.
  if (!m_gamepadCursor) return;
  if (m_pointerFocusMode == FOCUS_FOLLOW) {
    const ZytOIDRef<> hit = layerAt(m_cursorPosition, nullptr);
    m_layoutChanged = 0;
    m_pointerTested = 1;
    setPointerFocus(hit);
  } else if (m_pointerFocusMode == FOCUS_CAPTURE) {
    const ZytOIDRef<> hit = layerAt(m_cursorPosition, nullptr);
    m_leftWhileCaptured = 0;
    m_layoutChanged = 0;
    m_pointerTested = 1;
    if (hit != m_pointerFocus) {
      // A held button keeps the focus where it is. The flag makes released() run the hit test
      // again once the last button is up.
      if (m_heldButtons)
        m_leftWhileCaptured = 1;
      else
        setPointerFocus(hit);
    }
  }
}

// ---- events --------------------------------------------------------------------------

void ZytScreen::deliver(const ZytOIDRefBase& layer, const Draw::InputEvent& event) const {
  if (ZytLayer* l = layerOf(layer)) l->dispatchEvent(event, m_size, m_scale, false, kZero2, kZero2);
}

void ZytScreen::deliverAt(const ZytOIDRefBase& layer, const Draw::InputEvent& event, const Vec2f& point,
                          const Vec2f& local) const {
  if (ZytLayer* l = layerOf(layer)) l->dispatchEvent(event, m_size, m_scale, true, point, local);
}

// Moves and button events take the exact cursor position instead of the payload, which carries it
// cut to whole numbers. Other events, and all of them with the cursor off, go out without points.
void ZytScreen::deliverPointer(const ZytOIDRefBase& layer, const Draw::InputEvent& event) const {
  ZytLayer* l = layerOf(layer);
  if (!l) return;
  const bool pointer = event.kind == EVENT_MOVED_TO || event.kind == EVENT_PRESSED || event.kind == EVENT_RELEASED;
  if (m_gamepadCursor && pointer)
    l->dispatchEvent(event, m_size, m_scale, true, m_cursorPosition, l->screenToLocal(m_cursorPosition));
  else
    l->dispatchEvent(event, m_size, m_scale, false, kZero2, kZero2);
}

void ZytScreen::deliverToTop(const Draw::InputEvent& event) const {
  // The top layer may be the focus too: each delivery holds it.
  const ZytOIDRef<> top(m_topLayer);
  if (!top.isNull()) deliverPointer(top, event);
}

void ZytScreen::movedTo(const Draw::InputEvent& event) {
  const float x = (float)(s32)event.payload[0], y = (float)(s32)event.payload[1];
  if (m_pointerFocusMode == FOCUS_FOLLOW || m_pointerFocusMode == FOCUS_CAPTURE) {
    Vec2f point, local;
    const ZytOIDRef<> hit = layerAtDevicePoint(x, y, &point, &local);
    m_layoutChanged = 0;
    m_pointerTested = 1;
    if (m_pointerFocusMode == FOCUS_FOLLOW) {
      setPointerFocus(hit);
    } else {
      m_leftWhileCaptured = 0;
      if (hit != m_pointerFocus) {
        if (!m_heldButtons) {
          setPointerFocus(hit);
        } else {
          m_leftWhileCaptured = 1;
          ZytLayer* focus = layerOf(m_pointerFocus);
          // The hit test wrote local for the layer under the pointer, but the event goes to the
          // capturing focus, so the point is converted again for that layer.
          if (focus) local = focus->screenToLocal(point);
        }
      }
    }
    const ZytOIDRef<> focus(m_pointerFocus);
    deliverAt(focus, event, point, local);
  } else {
    const ZytOIDRef<> focus(m_pointerFocus);
    deliverPointer(focus, event);
  }
  deliverToTop(event);
}

// Clamps the cursor and sends the move through handleEvent, so focus changes and delivery work as
// they do for a device's own move. In cursor mode layerAtDevicePoint takes the payload as logical
// units, which is why the position is not converted back to pixels.
void ZytScreen::moveToCursor() {
  m_cursorPosition = clampToScreen(m_cursorPosition);
  Draw::InputEvent e = makeEvent(EVENT_MOVED_TO, (u32)(s32)m_cursorPosition.x);
  e.deviceClass = 1;
  e.payload[1] = (u32)(s32)m_cursorPosition.y;
  e.payload[2] = 0;
  // Without a pad the made-up event carries device 0.
  e.deviceId = m_pointerDevice ? m_pointerDevice->getDeviceId() : 0;
  handleEvent(e);
}

void ZytScreen::movedBy(const Draw::InputEvent& in) {
  Draw::InputEvent event = in;
  if (m_gamepadCursor) {
    const float dx = (float)(s32)event.payload[0] * m_cursorSpeed.x;
    const float dy = (float)(s32)event.payload[1] * m_cursorSpeed.y;
    // The scaled motion is cut to whole device units before the cursor uses it: a motion of 3 at
    // speed 0.5 gives 1, and at scale 0.5 the cursor moves half a unit. Layers that receive the
    // event see the same cut values.
    event.payload[0] = (u32)(s32)dx;
    event.payload[1] = (u32)(s32)dy;
    if (m_cursorFollowsMotion) {
      m_cursorPosition.x += (float)(s32)event.payload[0] * m_scale.x;
      // Subtracted because device y grows downwards and the cursor's y grows upwards.
      m_cursorPosition.y -= (float)(s32)event.payload[1] * m_scale.y;
      moveToCursor();
    }
    if (!m_motionPassThrough) return;
  }
  const ZytOIDRef<> focus(m_pointerFocus);
  deliver(focus, event);
  const ZytOIDRef<> top(m_topLayer);
  deliver(top, event);
}

void ZytScreen::pressed(Draw::InputEvent event) {
  // The buttons are kept as a bit mask, so several can be held at once; capture mode ends only
  // when all bits are gone.
  m_heldButtons |= event.payload[3];
  if (m_gamepadCursor) {
    event.payload[0] = (u32)(s32)m_cursorPosition.x;
    event.payload[1] = (u32)(s32)m_cursorPosition.y;
  }
  if (m_pointerFocusMode == FOCUS_CLICK) {
    Vec2f point, local;
    const ZytOIDRef<> hit =
        layerAtDevicePoint((float)(s32)event.payload[0], (float)(s32)event.payload[1], &point, &local);
    // The focus moves before the press is delivered, so the clicked layer receives its focus event
    // first and then the press. A click on no layer clears the focus and the press reaches only
    // the top layer.
    setPointerFocus(hit);
    const ZytOIDRef<> focus(m_pointerFocus);
    deliverAt(focus, event, point, local);
  } else {
    const ZytOIDRef<> focus(m_pointerFocus);
    deliverPointer(focus, event);
  }
  deliverToTop(event);
}

void ZytScreen::released(Draw::InputEvent event) {
  m_heldButtons &= ~event.payload[3];
  if (m_gamepadCursor) {
    event.payload[0] = (u32)(s32)m_cursorPosition.x;
    event.payload[1] = (u32)(s32)m_cursorPosition.y;
  }
  const ZytOIDRef<> focus(m_pointerFocus);
  if (m_pointerFocusMode == FOCUS_CAPTURE && m_leftWhileCaptured && !m_heldButtons) {
    m_leftWhileCaptured = 0;
    // The capturing layer gets the release that ends its capture before the focus moves to the
    // layer under the pointer. With buttons 1 and 2 held, releasing 1 leaves the mask at 2 and
    // this branch waits for the second release.
    deliverPointer(focus, event);
    const ZytOIDRef<> hit =
        layerAtDevicePoint((float)(s32)event.payload[0], (float)(s32)event.payload[1], nullptr, nullptr);
    m_layoutChanged = 0;
    m_pointerTested = 1;
    setPointerFocus(hit);
  } else {
    deliverPointer(focus, event);
  }
  deliverToTop(event);
}

// Kinds without a case, EVENT_CLOSE among them, are ignored, so a caller that cares about them
// must look at the event itself. Key events go to the keyboard focus and then to the top layer.
void ZytScreen::handleEvent(const Draw::InputEvent& event) {
  switch (event.kind) {
    case EVENT_MOVED_TO:
      movedTo(event);
      break;
    case EVENT_MOVED_BY:
      movedBy(event);
      break;
    case EVENT_PRESSED:
      pressed(event);
      break;
    case EVENT_RELEASED:
      released(event);
      break;
    case EVENT_KEY_PRESSED:
    case EVENT_KEY_RELEASED:
    case EVENT_CHARACTER: {
      const ZytOIDRef<> focus(m_keyboardFocus);
      deliver(focus, event);
      const ZytOIDRef<> top(m_topLayer);
      deliver(top, event);
      break;
    }
    case EVENT_RESIZED:
      setDisplaySize(Vec2f{(float)event.payload[0], (float)event.payload[1]});
      break;
    default:
      break;
  }
}

// An event of kind 0 carries nothing: with wait set the loop yields and asks again, without it the
// empty event is handed back with 1. A 0 from the renderer ends the call even when waiting.
int ZytScreen::pollEvent(Draw::InputEvent& event, int wait) {
  if (!m_renderer) return 0;
  for (;;) {
    if (!m_renderer->getEvent(event, 0)) return 0;
    if (event.kind != 0) return 1;
    sysYield();
    if (!wait) return 1;
  }
}

// ---- frames --------------------------------------------------------------------------

ZyResult ZytScreen::update() {
  if (!m_renderer) return ZY_OK;
  // The flag is cleared only after the buffer took the new size, so a failed resize is tried again
  // on the next frame.
  if (m_displayResizePending && m_screenBuffer &&
      m_screenBuffer->resize((u32)m_displaySize.x, (u32)m_displaySize.y) >= 0)
    m_displayResizePending = 0;
  const float logical[4] = {0.0f, 0.0f, m_size.x, m_size.y};
  m_renderer->setOrthographic(logical, 0.0f, 100.0f);
  if (m_screenBuffer) {
    const float pixels[4] = {0.0f, 0.0f, m_displaySize.x, m_displaySize.y};
    m_screenBuffer->setViewport(pixels, 0);
    m_screenBuffer->setClipRect(pixels);
  }
  Matrix4 camera;
  Matrix4::setIdentity(camera);
  Matrix4::setTranslation(camera, Vec3f{0.0f, 0.0f, -1.0f});
  m_renderer->loadMatrix(2, camera);
  // Made on first use: without memory there is no sound this frame.
  ZytSoundManager* sound = ZytSoundManager::instance();
  if (sound) sound->clearMicrophones();
  // The draw list is made once and kept; one cut short would hide layers
  // for good, so without memory this frame draws from the layer list.
  bool listed = true;
  if (m_drawList.isEmpty() && !m_layers.isEmpty()) {
    for (u32 i = 0; i < m_layers.count() && listed; ++i)
      if (ZytLayer* l = layerOf(m_layers[i])) listed = m_drawList.append(l) >= 0;
    if (!listed) m_drawList.clear();
  }
  const Box2f screenRect = {0.0f, 0.0f, m_size.x, m_size.y};
  auto drawLayer = [&](ZytLayer* l) {
    if (!l || !l->isVisible()) return;
    // prepare() runs before the bounds are read, so the overlap test sees whatever it changed. A
    // layer wholly off the screen is prepared but not drawn.
    l->prepare();
    if (boxesOverlap(l->screenBounds(), screenRect)) l->draw(l->screenBounds());
  };
  if (listed) {
    for (u32 i = 0; i < m_drawList.count(); ++i) drawLayer(m_drawList[i]);
  } else {
    for (u32 i = 0; i < m_layers.count(); ++i) drawLayer(layerOf(m_layers[i]));
  }
  const ZytOIDRef<> top(m_topLayer);
  drawLayer(layerOf(top));
  if (ZytSpeakerSet* speakers = speakerSet()) speakers->update();
  if (sound) sound->update();
  if (m_cacheManager) m_cacheManager->trim();
  return ZY_OK;
}

// Belongs after update(): the swap shows what was drawn, and the clear readies the buffer for the
// next frame.
ZyResult ZytScreen::present() {
  if (!m_renderer) return ZY_OK;
  m_renderer->swapBuffers();
  m_renderer->clear(7);
  return ZY_OK;
}

// ---- display and caches --------------------------------------------------------------

ZyResult ZytScreen::setDisplaySize(const Vec2f& size) {
  // The size and the scale change at once, so the next pointer event is converted correctly; the
  // buffer itself is resized by the next update().
  m_displaySize = size;
  m_scale = Vec2f{m_size.x / size.x, m_size.y / size.y};
  m_displayResizePending = 1;
  return ZY_OK;
}

Vec2f ZytScreen::aspectRatio() const {
  const Vec2f p = m_screenBuffer ? m_screenBuffer->getPixelAspect() : Vec2f{1.0f, 1.0f};
  // Width over height with the shape of a pixel counted in, and y fixed at 1: 1280 by 720 with
  // square pixels gives about 1.78.
  return Vec2f{(m_displaySize.x * p.x) / (m_displaySize.y * p.y), 1.0f};
}

u32 ZytScreen::textureCacheSize() const { return m_renderer ? m_renderer->getTextureCacheSize() : 0; }

ZyResult ZytScreen::setTextureCacheSize(u32 bytes) {
  return m_renderer ? m_renderer->setTextureCacheSize(bytes) : ZY_E_FAIL;
}

u32 ZytScreen::renderCacheLimit() const { return m_cacheManager ? m_cacheManager->memoryLimit() : 0; }

ZyResult ZytScreen::setRenderCacheLimit(u32 bytes) {
  // Reports success even when there is no cache manager to take the limit, unlike
  // setTextureCacheSize, which fails without a renderer.
  if (m_cacheManager) m_cacheManager->setMemoryLimit(bytes);
  return ZY_OK;
}

ZyResult ZytScreen::setDisplayFeature(u32 flag) {
  m_displayFeature = flag;
  if (m_renderer) {
    if (flag)
      m_renderer->enableFeature(kDisplayFeature);
    else
      m_renderer->disableFeature(kDisplayFeature);
  }
  return ZY_OK;
}

// ---- the game-pad cursor -------------------------------------------------------------

ZyResult ZytScreen::enableGamepadCursor(const Vec2f& speed, u32 followsMotion, u32 passThrough) {
  // The cursor is switched on and centred before the device is checked, so after the error it
  // still works through setCursorPosition.
  m_gamepadCursor = 1;
  m_cursorPosition = Vec2f{m_size.x * 0.5f, m_size.y * 0.5f};
  m_cursorSpeed = speed;
  m_cursorFollowsMotion = followsMotion;
  m_motionPassThrough = passThrough;
  if (!m_pointerDevice) return argumentError("No gamepad found");
  m_pointerDevice->setMode(2);
  return ZY_OK;
}

ZyResult ZytScreen::setCursorModes(u32 followsMotion, u32 passThrough) {
  m_cursorFollowsMotion = followsMotion;
  m_motionPassThrough = passThrough;
  return ZY_OK;
}

// Clamping happens only in moveToCursor, so with motion following off the position is stored as
// given and no layer hears of it.
ZyResult ZytScreen::setCursorPosition(const Vec2f& p) {
  m_cursorPosition = p;
  if (m_cursorFollowsMotion) moveToCursor();
  return ZY_OK;
}

ZyResult ZytScreen::setCursorSpeed(const Vec2f& s) {
  m_cursorSpeed = s;
  return ZY_OK;
}

Vec2f ZytScreen::clampToScreen(const Vec2f& p) const {
  return Vec2f{clamp(p.x, 0.0f, m_size.x), clamp(p.y, 0.0f, m_size.y)};
}

// ---- counters and audio --------------------------------------------------------------

u32 ZytScreen::counter(u32 index) const {
  if (!m_renderer) return 0;
  switch (index) {
    case 0:
      return m_renderer->getCounterA();
    case 1:
      return m_renderer->getFrameCount();
    case 2:
      return m_renderer->getCounterB();
    case 3:
      return m_renderer->getStateChangeCount();
    case 4:
      return m_cacheManager ? m_cacheManager->texturesTouched() : 0;
    default:
      return 0;
  }
}

ZyResult ZytScreen::resetCounter(u32 index) {
  // Checked before the renderer, so a bad index is an error even on a screen without one. It also
  // means the default case below is reached only by index 4.
  if (index > 4) return argumentError("Unknown counter");
  if (!m_renderer) return ZY_OK;
  switch (index) {
    case 0:
      m_renderer->resetCounterA();
      break;
    case 1:
      m_renderer->resetFrameCount();
      break;
    case 2:
      m_renderer->resetCounterB();
      break;
    case 3:
      m_renderer->resetStateChangeCount();
      break;
    default:
      if (m_cacheManager) m_cacheManager->resetTexturesTouched();
      break;
  }
  return ZY_OK;
}

ZyResult ZytScreen::setSpeakerSet(const ZytOIDRefBase& speakerSet) {
  // The new reference replaces the old one before its type is checked, so after ZY_E_INVALIDARG
  // the former speaker set is no longer attached. A null reference detaches it and returns the
  // same error.
  m_speakerSet = speakerSet;
  ZytSpeakerSet* speakers = this->speakerSet();
  return speakers ? speakers->start(1, this) : Utils::raiseError(ZY_E_INVALIDARG);
}

}  // namespace Zy
