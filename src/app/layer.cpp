/*
 * Places rectangular layers on a screen, converts points between layer, screen and pixel
 * coordinates, and passes input events to listeners. Geometry setters only store a value, set
 * CHANGED and notify the screen; prepare() later recomputes both rectangles in one go. Conversion,
 * drawing and event dispatch build the matrix afresh from position and rotation, so they do not
 * wait for prepare(). The Layer handle calls at the end resolve the handle first and then forward
 * to the ZytLayer behind it.
 */
#include "app/layer.h"

#include <cfloat>

#include "api/zyimp.h"
#include "app/screen.h"
#include "app/screenapi.h"
#include "draw/draw.h"
#include "utils/log.h"

namespace Zy {

namespace {

// The layers' unit registers the "render" category at start-up.
const int kRenderCategory = Utils::Log::global()->categoryIndex("render");

// The listeners of a copy of the list: those added or removed meanwhile
// count from the next event. Without memory for the copy, the list itself,
// so that no listener misses the event.
template <class L, class F>
void callCopy(const Utils::Vector<L*>& list, F f) {
  Utils::Vector<L*> copy;
  if (!copy.copyFrom(list)) {
    for (u32 i = 0; i < list.count(); ++i) f(list[i]);
    return;
  }
  for (u32 i = 0; i < copy.count(); ++i) f(copy[i]);
}

// Takes out one entry per call, so a listener added twice needs two removals. One that is not in
// the list is ignored.
template <class L>
void removeFirst(Utils::Vector<L*>& list, L* listener) {
  u32 index = 0;
  if (list.find(listener, &index)) list.removeAt(index);
}

}  // namespace

// The bounds are inverted, minimum above maximum, so the first point added sets all four sides.
// Until then the box overlaps no other box.
Box2f emptyBox2f() { return Box2f{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX}; }

// The comparisons are strict: boxes that only share an edge, such as 0 to 10 and 10 to 20 in x, do
// not overlap.
bool boxesOverlap(const Box2f& a, const Box2f& b) {
  return b.maxX > a.minX && a.maxX > b.minX && b.maxY > a.minY && a.maxY > b.minY;
}

ZytLayer::ZytLayer(ZytScreen* screen, const Vec2f& position, const Vec2f& size, const Vec2f& origin, bool topLayer)
    : m_screen(screen),
      m_screenBounds(emptyBox2f()),
      m_localRect(emptyBox2f()),
      m_position(position),
      m_size(size),
      m_origin(origin),
      m_rotation(0.0f),
      m_depth(0),
      m_flags(CHANGED | VISIBLE | (topLayer ? (u32)TOP_LAYER : 0u)),
      m_placed(false) {
  (void)kRenderCategory;
  // A constructor cannot return a failure, so m_placed records whether the screen took the layer,
  // and sidOfNewLayer() checks it. The derived part, such as an image layer's quad, does not exist
  // yet while addLayer() runs, and virtual calls on the layer reach ZytLayer's versions.
  m_placed = m_screen && !record().isNull() && ZY_SUCCEEDED(m_screen->addLayer(record()));
}

// Turns a freshly allocated layer into a handle value, or cleans it up and answers 0 with
// ZY_E_OUTOFMEMORY raised. The caller must not touch the pointer after a 0.
Sid sidOfNewLayer(ZytLayer* layer) {
  if (!layer || layer->record().isNull()) {
    delete layer;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return 0;
  }
  // Held here: letting go of it alone deletes a layer that is not placed.
  const ZytOIDRef<> hold(layer->record());
  const Sid sid = layer->isPlaced() && layer->isWhole() ? SidTable::instance().countedSid(hold) : 0;
  if (sid) return sid;
  // A layer that was placed but got no sid is taken off the screen again; otherwise it would stay
  // there with no handle to reach it. The hold keeps it alive during the removal.
  if (layer->isPlaced()) layer->screen()->removeLayer(hold);
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return 0;
}

ZytLayer::~ZytLayer() {
  m_keyboardListeners.clear();
  m_pointerListeners.clear();
}

::String ZytLayer::className() { return storedClassName<ZytLayer>(); }

// ---- placement -----------------------------------------------------------------------

void ZytLayer::computeRectangles() {
  // The origin is a fraction of the size and marks the point that sits at the layer's position,
  // which is also the pivot of rotation. A size of 100 by 50 with origin (0.5, 0.5) gives x from
  // -50 to 50 and y from -25 to 25.
  m_localRect = Box2f{-m_origin.x * m_size.x, -m_origin.y * m_size.y, (1.0f - m_origin.x) * m_size.x,
                      (1.0f - m_origin.y) * m_size.y};
  Matrix4 m;
  transform(m);
  m_screenBounds = emptyBox2f();
  // All four corners are transformed, since after a rotation any of them can be the outermost. The
  // rectangle above, turned a quarter at position (200, 100), gets screen bounds of x 175 to 225
  // and y 50 to 150. At a slanted angle the bounds cover more than the layer itself.
  const Vec3f corners[4] = {{m_localRect.minX, m_localRect.minY, 0.0f},
                            {m_localRect.minX, m_localRect.maxY, 0.0f},
                            {m_localRect.maxX, m_localRect.minY, 0.0f},
                            {m_localRect.maxX, m_localRect.maxY, 0.0f}};
  for (const Vec3f& c : corners) {
    Vec3f p;
    Matrix4::transformPoint(p, c, m);
    Box2f::extendByPoint(m_screenBounds, Vec2f{p.x, p.y});
  }
}

void ZytLayer::prepare() {
  // Several setter calls between two prepares cost one computation. Until this runs, the stored
  // rectangles are those from before the change.
  if (!(m_flags & CHANGED)) return;
  computeRectangles();
  m_flags &= ~CHANGED;
}

void ZytLayer::setPosition(const Vec2f& p) {
  m_position = p;
  m_flags |= CHANGED;
  notifyChanged();
}

void ZytLayer::setSize(const Vec2f& s) {
  m_size = s;
  m_flags |= CHANGED;
  notifyChanged();
}

void ZytLayer::setOrigin(const Vec2f& o) {
  m_origin = o;
  m_flags |= CHANGED;
  notifyChanged();
}

void ZytLayer::setRotation(float radians) {
  m_rotation = radians;
  m_flags |= CHANGED;
  notifyChanged();
}

// The depth is stored before the screen re-sorts, so that the sort sees the new value. CHANGED
// stays as it is, because neither rectangle depends on depth.
void ZytLayer::setDepth(u32 depth) {
  m_depth = depth;
  if (m_screen) m_screen->resortLayer(record());
  notifyChanged();
}

// For a caller that looks after the order itself: the layer keeps its present place in the
// screen's list.
void ZytLayer::setDepthUnsorted(u32 depth) {
  m_depth = depth;
  notifyChanged();
}

void ZytLayer::setVisible(bool visible) {
  if (visible)
    m_flags |= VISIBLE;
  else
    m_flags &= ~VISIBLE;
}

void ZytLayer::setPointerTransparent(bool transparent) {
  // Compared before the flag is written, so that setting the value it already has does not mark
  // the layout as changed.
  if (transparent != isPointerTransparent()) markLayoutChanged();
  if (transparent)
    m_flags |= POINTER_TRANSPARENT;
  else
    m_flags &= ~POINTER_TRANSPARENT;
}

void ZytLayer::notifyChanged() {
  if (m_screen) m_screen->layerChanged(this);
}

void ZytLayer::markLayoutChanged() {
  if (m_screen) m_screen->setLayoutChanged(true);
}

StorablePtr ZytLayer::screenRef() const { return StorablePtr(m_screen); }

// ---- coordinates ---------------------------------------------------------------------

void ZytLayer::transform(Matrix4& out) const {
  // Rotation acts first, about the local zero point, and the translation then moves the result to
  // the position. With a half turn and position (100, 50), local (10, 0) lands on screen (90, 50).
  Matrix4::setIdentity(out);
  Matrix4::setRotationAxisAngle(out, Vec3f{0.0f, 0.0f, 1.0f}, m_rotation);
  Matrix4::setTranslation(out, Vec3f{m_position.x, m_position.y, 0.0f});
}

Vec2f ZytLayer::localToScreen(const Vec2f& local) const {
  Matrix4 m;
  transform(m);
  Vec3f out;
  Matrix4::transformPoint(out, Vec3f{local.x, local.y, 0.0f}, m);
  return Vec2f{out.x, out.y};
}

Vec2f ZytLayer::screenToLocal(const Vec2f& point) const {
  Matrix4 m;
  transform(m);
  Vec3f out;
  Matrix4::inverseTransformPoint(out, Vec3f{point.x, point.y, 0.0f}, m);
  return Vec2f{out.x, out.y};
}

Vec2f ZytLayer::localToPixel(const Vec2f& local) const {
  if (!m_screen) return Vec2f{0.0f, 0.0f};
  const Vec2f p = localToScreen(local);
  const Vec2f& s = m_screen->scale();
  // The scale is screen units per pixel, and y is flipped because pixel rows count down from the
  // top. With a screen height of 600 and a scale of 0.5, screen point (100, 500) becomes pixel
  // (200, 200); pixelToLocal() undoes the same steps in reverse.
  return Vec2f{p.x / s.x, (m_screen->size().y - p.y) / s.y};
}

Vec2f ZytLayer::pixelToLocal(const Vec2f& pixel) const {
  if (!m_screen) return Vec2f{0.0f, 0.0f};
  const Vec2f& s = m_screen->scale();
  return screenToLocal(Vec2f{pixel.x * s.x, m_screen->size().y - pixel.y * s.y});
}

// Each call must be matched by endDraw(). Both test for the renderer in the same way, so where
// nothing was pushed nothing is popped.
void ZytLayer::beginDraw() {
  Draw::Renderer* r = m_screen ? m_screen->renderer() : nullptr;
  if (!r) return;
  Matrix4 m;
  transform(m);
  r->pushLoadMatrix(0, m);
}

void ZytLayer::endDraw() {
  Draw::Renderer* r = m_screen ? m_screen->renderer() : nullptr;
  if (r) r->popMatrix(0);
}

// ---- events --------------------------------------------------------------------------

bool ZytLayer::addKeyboardListener(KeyboardListener* listener) { return m_keyboardListeners.append(listener) >= 0; }
void ZytLayer::removeKeyboardListener(KeyboardListener* listener) { removeFirst(m_keyboardListeners, listener); }
// The list is not searched for duplicates, so a listener added twice is called twice per event.
// False means the list could not grow.
bool ZytLayer::addPointerListener(PointerListener* listener) { return m_pointerListeners.append(listener) >= 0; }
void ZytLayer::removePointerListener(PointerListener* listener) { removeFirst(m_pointerListeners, listener); }

void ZytLayer::dispatchEvent(const Draw::InputEvent& event, const Vec2f& screenSize, const Vec2f& pixelScale,
                             bool pointsGiven, const Vec2f& screenPoint, const Vec2f& localPoint) {
  const Layer self = handleFor<Layer>(record());
  // Read as signed, since relative movement can be negative. What the words mean depends on the
  // kind: pixel coordinates, a movement, a key or a focus value.
  const s32 w0 = (s32)event.payload[0], w1 = (s32)event.payload[1];
  Vec2f point = screenPoint, local = localPoint;
  // Without points from the caller, both are derived from the event's pixel position. For key and
  // focus events that result goes unused.
  if (!pointsGiven) {
    point = Vec2f{(float)w0 * pixelScale.x, screenSize.y - (float)w1 * pixelScale.y};
    local = screenToLocal(point);
  }
  switch (event.kind) {
    case ZytScreen::EVENT_MOVED_TO:
      callCopy(m_pointerListeners, [&](PointerListener* l) { l->pointerMoved(self, local, point); });
      break;
    case ZytScreen::EVENT_MOVED_BY: {
      // A movement is a direction, not a point. Adding the position cancels the translation that
      // screenToLocal() takes off, which leaves just the inverse rotation. For an unrotated layer
      // at (100, 50) with scale 1, a movement of (3, 4) pixels becomes (103, 46) and then local
      // (3, -4).
      const Vec2f d = screenToLocal(
          Vec2f{(float)w0 * pixelScale.x + m_position.x, m_position.y - (float)w1 * pixelScale.y});
      callCopy(m_pointerListeners, [&](PointerListener* l) { l->pointerMovedBy(self, d); });
      break;
    }
    case ZytScreen::EVENT_PRESSED:
      callCopy(m_pointerListeners,
               [&](PointerListener* l) { l->buttonPressed(self, local, point, event.payload[3]); });
      break;
    case ZytScreen::EVENT_RELEASED:
      callCopy(m_pointerListeners,
               [&](PointerListener* l) { l->buttonReleased(self, local, point, event.payload[3]); });
      break;
    case ZytScreen::EVENT_POINTER_FOCUS:
      callCopy(m_pointerListeners, [&](PointerListener* l) { l->pointerFocusChanged(self, w0); });
      break;
    case ZytScreen::EVENT_KEY_PRESSED:
      callCopy(m_keyboardListeners, [&](KeyboardListener* l) { l->keyPressed(self, w0); });
      break;
    case ZytScreen::EVENT_KEY_RELEASED:
      callCopy(m_keyboardListeners, [&](KeyboardListener* l) { l->keyReleased(self, w0); });
      break;
    case ZytScreen::EVENT_KEYBOARD_FOCUS:
      callCopy(m_keyboardListeners, [&](KeyboardListener* l) { l->keyboardFocusChanged(self, w0); });
      break;
    case ZytScreen::EVENT_CHARACTER:
      // The low byte alone is passed on, as a signed value: 0xE9 reaches the listener as -23.
      callCopy(m_keyboardListeners,
               [&](KeyboardListener* l) { l->keyCharacter(self, (signed char)(event.payload[0] & 0xFF)); });
      break;
    default:
      break;
  }
}

// ---- the handle family ---------------------------------------------------------------

namespace {

// For getters, which have no room for a result code: a handle that does not resolve gives the zero
// value, which by itself looks the same as a real zero.
template <class T, class Op>
T layerValue(const Layer& handle, T zero, Op op) {
  ZytLayer* l = implOf<ZytLayer>(handle);
  return l ? op(l) : zero;
}

// For setters: the operation runs only on a resolved layer, and a failure to resolve is returned
// to the caller.
template <class Op>
ZyResult layerCall(const Layer& handle, Op op) {
  ZytLayer* l = nullptr;
  const ZyResult r = resolveAs(handle, l);
  if (ZY_FAILED(r)) return r;
  op(l);
  return ZY_OK;
}

const Vec2f kZero2 = {0.0f, 0.0f};

}  // namespace

ZyResult Layer::destroy() const {
  const ZytOIDRefBase* ref = nullptr;
  const ZyResult r = SidTable::instance().resolveRef(sid(), ref, true);
  if (ZY_FAILED(r)) return r;
  // The reference is copied and the layer held before anything is taken apart, so that it outlives
  // both its removal from the screen and the detaching of its sid.
  const ZytOIDRef<> layer(*ref);
  StorablePtr hold = StorablePtr::fromRef(layer);
  // An object that is not a layer skips the screen step, but its sid is still detached.
  ZytLayer* l = dynamic_cast<ZytLayer*>(hold.get());
  if (l && l->screen()) l->screen()->removeLayer(layer);
  SidTable::instance().detach(sid());
  return ZY_OK;
}

Vec2f Layer::position() const {
  return layerValue(*this, kZero2, [](ZytLayer* l) { return l->position(); });
}
Vec2f Layer::size() const {
  return layerValue(*this, kZero2, [](ZytLayer* l) { return l->size(); });
}
Vec2f Layer::origin() const {
  return layerValue(*this, kZero2, [](ZytLayer* l) { return l->origin(); });
}
float Layer::rotation() const {
  return layerValue(*this, 0.0f, [](ZytLayer* l) { return l->rotation(); });
}
u32 Layer::depth() const {
  return layerValue(*this, 0u, [](ZytLayer* l) { return l->depth(); });
}
bool Layer::isVisible() const {
  return layerValue(*this, false, [](ZytLayer* l) { return l->isVisible(); });
}
bool Layer::isTopLayer() const {
  return layerValue(*this, false, [](ZytLayer* l) { return l->isTopLayer(); });
}
bool Layer::isPointerTransparent() const {
  return layerValue(*this, false, [](ZytLayer* l) { return l->isPointerTransparent(); });
}

Screen Layer::screen() const {
  ZytLayer* l = implOf<ZytLayer>(*this);
  // A layer without a screen answers a null handle, just as an unresolved layer does.
  return l && l->screen() ? handleFor<Screen>(l->screen()->record()) : Screen();
}

Vec2f Layer::localToScreen(const Vec2f& p) const {
  return layerValue(*this, kZero2, [&](ZytLayer* l) { return l->localToScreen(p); });
}
Vec2f Layer::screenToLocal(const Vec2f& p) const {
  return layerValue(*this, kZero2, [&](ZytLayer* l) { return l->screenToLocal(p); });
}
Vec2f Layer::localToPixel(const Vec2f& p) const {
  return layerValue(*this, kZero2, [&](ZytLayer* l) { return l->localToPixel(p); });
}
Vec2f Layer::pixelToLocal(const Vec2f& p) const {
  return layerValue(*this, kZero2, [&](ZytLayer* l) { return l->pixelToLocal(p); });
}

ZyResult Layer::setPosition(const Vec2f& p) const {
  return layerCall(*this, [&](ZytLayer* l) { l->setPosition(p); });
}
ZyResult Layer::setSize(const Vec2f& s) const {
  return layerCall(*this, [&](ZytLayer* l) { l->setSize(s); });
}
ZyResult Layer::setOrigin(const Vec2f& o) const {
  return layerCall(*this, [&](ZytLayer* l) { l->setOrigin(o); });
}
ZyResult Layer::setRotation(float radians) const {
  return layerCall(*this, [&](ZytLayer* l) { l->setRotation(radians); });
}
ZyResult Layer::setDepth(u32 depth) const {
  // Written out instead of using layerCall(), because the top layer check has to return its own
  // code between resolving and setting.
  ZytLayer* l = nullptr;
  const ZyResult r = resolveAs(*this, l);
  if (ZY_FAILED(r)) return r;
  // A top layer has a slot of its own and no place in the depth order.
  if (l->isTopLayer()) return Utils::raiseError(ZY_E_INVALIDARG);
  l->setDepth(depth);
  return ZY_OK;
}
ZyResult Layer::setVisible(bool visible) const {
  return layerCall(*this, [&](ZytLayer* l) { l->setVisible(visible); });
}
ZyResult Layer::setPointerTransparent(bool transparent) const {
  return layerCall(*this, [&](ZytLayer* l) { l->setPointerTransparent(transparent); });
}

ZyResult Layer::addKeyboardListener(KeyboardListener* listener) const {
  // A handle with no layer behind it counts as success and adds nothing; the one failure reported
  // is a list that could not grow.
  ZytLayer* l = peekImpl<ZytLayer>(*this);
  return !l || l->addKeyboardListener(listener) ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}
ZyResult Layer::removeKeyboardListener(KeyboardListener* listener) const {
  // Removal reports no failure, whether the handle names no layer or the listener was never added.
  if (ZytLayer* l = peekImpl<ZytLayer>(*this)) l->removeKeyboardListener(listener);
  return ZY_OK;
}
ZyResult Layer::addPointerListener(PointerListener* listener) const {
  ZytLayer* l = peekImpl<ZytLayer>(*this);
  return !l || l->addPointerListener(listener) ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}
ZyResult Layer::removePointerListener(PointerListener* listener) const {
  if (ZytLayer* l = peekImpl<ZytLayer>(*this)) l->removePointerListener(listener);
  return ZY_OK;
}

}  // namespace Zy
