// Layers: rectangles placed on the screen with a pivot, a rotation and a
// depth, drawn once a frame by the screen. The base keeps the placement,
// works out the layer's bounds on the screen, converts points between the
// screen, display pixels and the layer, routes input events to the layer's
// listeners and brackets a subclass's drawing with the layer transform.
#pragma once

#include "api/handle.h"
#include "input/input.h"
#include "kernel/store/storable.h"
#include "maths/matrix.h"
#include "maths/vec.h"
#include "queue/listeners.h"
#include "utils/vector.h"

namespace Zy {

class Screen;
class ZytScreen;

class ZytLayer : public ZytStorable<ZytLayer> {
public:
  enum : u32 { TYPE_ID = 1165 };
  enum LayerFlags : u32 {
    CHANGED = 0x1,
    VISIBLE = 0x2,
    RESOURCES_RELEASED = 0x4,
    TOP_LAYER = 0x8,
    POINTER_TRANSPARENT = 0x10,
  };

  // Adds the layer to the screen (a top layer replaces the screen's).
  ZytLayer(ZytScreen* screen, const Vec2f& position, const Vec2f& size, const Vec2f& origin, bool topLayer);
  ~ZytLayer() override;

  // Every layer class answers the base's name.
  ::String className() override;
  u32 typeId() override { return TYPE_ID; }

  // Draws the layer; the screen passes its screen bounds.
  virtual void draw(const Box2f& screenBounds) = 0;
  // Brings the derived rectangles up to date when the placement changed.
  virtual void prepare();
  // Drops the renderer objects the layer holds and sets RESOURCES_RELEASED.
  virtual void releaseResources() { m_flags |= RESOURCES_RELEASED; }

  // ---- placement -------------------------------------------------------
  void setPosition(const Vec2f& p);
  void setSize(const Vec2f& s);
  void setOrigin(const Vec2f& o);
  void setRotation(float radians);
  // Stores the depth and has the screen sort the layer anew.
  void setDepth(u32 depth);
  // Without sorting (the screen's own reordering places the layer).
  void setDepthUnsorted(u32 depth);
  void setVisible(bool visible);
  void setPointerTransparent(bool transparent);

  const Vec2f& position() const { return m_position; }
  const Vec2f& size() const { return m_size; }
  const Vec2f& origin() const { return m_origin; }
  float rotation() const { return m_rotation; }
  u32 depth() const { return m_depth; }
  u32 flags() const { return m_flags; }
  bool isVisible() const { return (m_flags & VISIBLE) != 0; }
  bool isTopLayer() const { return (m_flags & TOP_LAYER) != 0; }
  bool isPointerTransparent() const { return (m_flags & POINTER_TRANSPARENT) != 0; }
  // Whether construction put it on its screen (not without memory).
  bool isPlaced() const { return m_placed; }
  // False when a subclass's construction ran out of memory.
  virtual bool isWhole() const { return true; }
  const Box2f& screenBounds() const { return m_screenBounds; }
  const Box2f& localRect() const { return m_localRect; }

  // ---- the screen ------------------------------------------------------
  // Tells the screen the layer changed (unless it is the top layer or
  // pointer-transparent); nothing once the screen dropped the layer.
  void notifyChanged();
  void markLayoutChanged();
  ZytScreen* screen() const { return m_screen; }
  // Null when the screen dropped the layer.
  StorablePtr screenRef() const;
  void setScreen(ZytScreen* screen) { m_screen = screen; }

  // ---- coordinates -----------------------------------------------------
  // Rotation about the screen normal, then translation to the position.
  void transform(Matrix4& out) const;
  Vec2f localToScreen(const Vec2f& local) const;
  Vec2f screenToLocal(const Vec2f& point) const;
  // Display pixels (top left, y down); (0, 0) without a screen.
  Vec2f localToPixel(const Vec2f& local) const;
  Vec2f pixelToLocal(const Vec2f& pixel) const;

  // Pushes the layer transform on the renderer's model stack; endDraw pops
  // it.
  void beginDraw();
  void endDraw();

  // ---- events ----------------------------------------------------------
  // False without memory.
  bool addKeyboardListener(KeyboardListener* listener);
  void removeKeyboardListener(KeyboardListener* listener);
  bool addPointerListener(PointerListener* listener);
  void removePointerListener(PointerListener* listener);
  // Hands the event to the listeners of a copy of the list concerned.
  // Without given points, pointer positions come from the event's pixels
  // through the screen's size (H) and pixel scale.
  void dispatchEvent(const Draw::InputEvent& event, const Vec2f& screenSize, const Vec2f& pixelScale,
                     bool pointsGiven, const Vec2f& screenPoint, const Vec2f& localPoint);

protected:
  void setChanged() { m_flags |= CHANGED; }
  void clearChanged() { m_flags &= ~CHANGED; }
  // The base prepare, whatever the changed flag says next.
  void computeRectangles();

private:
  ZytLayer(const ZytLayer&) = delete;
  ZytLayer& operator=(const ZytLayer&) = delete;

  ZytScreen* m_screen;
  Box2f m_screenBounds;
  Box2f m_localRect;
  Vec2f m_position;
  Vec2f m_size;
  Vec2f m_origin;
  float m_rotation;
  u32 m_depth;
  u32 m_flags;
  bool m_placed;
  Utils::Vector<KeyboardListener*> m_keyboardListeners;
  Utils::Vector<PointerListener*> m_pointerListeners;
};

// The handle of a layer just made; null, out of memory raised and the
// layer taken off its screen again, when it could not be made whole.
Sid sidOfNewLayer(ZytLayer* layer);

// An empty box: its first point becomes both corners.
Box2f emptyBox2f();
// Strict overlap: touching edges do not overlap.
bool boxesOverlap(const Box2f& a, const Box2f& b);

// The codes Layer's calls raise ("the handle": ZY_E_NULL_HANDLE it names
// nothing loadable, ZY_E_WRONG_TYPE another class):
// | call                          | codes                                             |
// | destroy                       | ZY_E_NULL_HANDLE the handle names nothing (a      |
// |                               | handle of another class is let go of, answering   |
// |                               | 0)                                                |
// | the getters (position ...     | the handle's (zeros, false, a null screen)        |
// | pixelToLocal)                 |                                                   |
// | the setters (setPosition ...  | the handle's (no value is refused; setDepth takes |
// | setPointerTransparent)        | a top layer too)                                  |
// | add/remove...Listener         | none (0 in every case)                            |
class Layer : public Object {
public:
  Layer() {}

  // The screen takes the layer out; the handle stops resolving.
  ZyResult destroy() const;
  Vec2f position() const;
  Vec2f size() const;
  Vec2f origin() const;
  float rotation() const;
  u32 depth() const;
  bool isVisible() const;
  bool isTopLayer() const;
  bool isPointerTransparent() const;
  Screen screen() const;
  Vec2f localToScreen(const Vec2f& p) const;
  Vec2f screenToLocal(const Vec2f& p) const;
  Vec2f localToPixel(const Vec2f& p) const;
  Vec2f pixelToLocal(const Vec2f& p) const;
  ZyResult setPosition(const Vec2f& p) const;
  ZyResult setSize(const Vec2f& s) const;
  ZyResult setOrigin(const Vec2f& o) const;
  ZyResult setRotation(float radians) const;
  // Not for a top layer.
  ZyResult setDepth(u32 depth) const;
  // No change notification: the layer just stops being drawn.
  ZyResult setVisible(bool visible) const;
  ZyResult setPointerTransparent(bool transparent) const;
  // 0 in every case; a bad handle registers nothing.
  ZyResult addKeyboardListener(KeyboardListener* listener) const;
  ZyResult removeKeyboardListener(KeyboardListener* listener) const;
  ZyResult addPointerListener(PointerListener* listener) const;
  ZyResult removePointerListener(PointerListener* listener) const;
};

}  // namespace Zy
