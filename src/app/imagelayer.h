// The image layer: one image stretched over the layer rectangle, with a
// colour and texture coordinates at each corner.
#pragma once

#include "api/apigeom.h"
#include "app/layer.h"
#include "app/overlay.h"

namespace Zy {

class ZytImageLayer : public ZytLayer {
public:
  enum : u32 { TYPE_ID = 278435 };

  // The surface may be null: the quad is then drawn in its corner colours.
  ZytImageLayer(ZytScreen* screen, const ZytOIDRefBase& surface, const Vec2f& position, const Vec2f& size,
                const Vec2f& origin, const Color4b& colour, bool topLayer);
  ~ZytImageLayer() override;

  u32 typeId() override { return TYPE_ID; }
  void draw(const Box2f& screenBounds) override;
  void prepare() override;
  void releaseResources() override;

  ImageQuad& quad() { return m_quad; }

private:
  ImageQuad m_quad;
};

// The codes ImageLayer's calls raise (and those of the layer calls; "the
// handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE
// another class):
// | call                         | codes                                              |
// | create                       | for the screen ZY_E_NULL_HANDLE or                 |
// |                              | ZY_E_WRONG_TYPE; for a non-null image              |
// |                              | ZY_E_NULL_HANDLE it names nothing (a null layer;   |
// |                              | an image of another type is taken as it is)        |
// | cast                         | none                                               |
// | imageCoordinate, color       | the handle's; ZY_E_INVALIDARG a corner past 3      |
// |                              | (zeros)                                            |
// | setImageCoordinate, setColor | the handle's (then 0 is answered); ZY_E_INVALIDARG |
// |                              | a corner past 3                                    |
class ImageLayer : public Layer {
public:
  ImageLayer() {}

  // A null handle when the screen, or a non-null image, does not resolve.
  static ImageLayer create(const Screen& screen, const Shader& image, const Vec2f& position, const Vec2f& size,
                           const Vec2f& origin, const Color4b& colour, bool topLayer);
  static ImageLayer cast(const Object& object);
  static u32 typeId() { return ZytImageLayer::TYPE_ID; }

  // Corner indices 0 to 3: (min, min), (min, max), (max, max), (max, min).
  // Another index is logged and answered with ZY_E_INVALIDARG (the getters
  // answer zeros).
  Vec2f imageCoordinate(u32 corner) const;
  Color4b color(u32 corner) const;
  ZyResult setImageCoordinate(u32 corner, const Vec2f& uv) const;
  // Blending is switched on while any corner's alpha is below 255.
  ZyResult setColor(u32 corner, const Color4b& colour) const;
};

}  // namespace Zy
