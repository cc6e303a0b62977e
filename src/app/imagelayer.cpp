/*
 * Shows one image over a layer's rectangle and lets callers set a colour and texture coordinate at
 * each corner. Creation resolves the screen and image handles, then builds a layer that registers
 * itself with the screen. Before drawing, prepare() passes the rectangle worked out by the base
 * class to the quad, and draw() renders the quad under the layer's matrix. The corner calls work
 * directly on that same quad.
 */
#include "app/imagelayer.h"

#include <new>

#include "api/zyimp.h"
#include "app/screen.h"
#include "app/screenapi.h"
#include "utils/log.h"

namespace Zy {

namespace {

const char kSource[] = "imagelayer";

// The corner index check: a warning and 0x80000003.
bool badCorner(u32 corner, int line, const char* format) {
  // The index is unsigned, so -1 arrives as 4294967295 and is refused here too; the cast below
  // logs it as -1 again.
  if (corner < 4) return false;
  const Utils::LogSite site = {nullptr, line, kSource, Utils::LOG_WARNING, -2};
  Utils::Log::writeNamedAt(site, "api", format, (int)corner);
  Utils::raiseError(ZY_E_INVALIDARG);
  return true;
}

}  // namespace

ZytImageLayer::ZytImageLayer(ZytScreen* screen, const ZytOIDRefBase& surface, const Vec2f& position,
                             const Vec2f& size, const Vec2f& origin, const Color4b& colour, bool topLayer)
    : ZytLayer(screen, position, size, origin, topLayer),
      m_quad(screen ? screen->cacheManager() : nullptr, surface, colour) {}

ZytImageLayer::~ZytImageLayer() {
  // The flag keeps resources already given back from being released twice. The call is qualified
  // because virtual dispatch in a destructor goes no further down than this class.
  if (!(flags() & RESOURCES_RELEASED)) ZytImageLayer::releaseResources();
}

void ZytImageLayer::draw(const Box2f&) {
  beginDraw();
  m_quad.draw();
  endDraw();
}

void ZytImageLayer::prepare() {
  // Tested before the base call, which clears CHANGED; afterwards nothing would tell that the quad
  // needs the new rectangle. localRect() is current only once the base has run.
  if (!(flags() & CHANGED)) return;
  ZytLayer::prepare();
  m_quad.setRect(localRect());
}

void ZytImageLayer::releaseResources() {
  m_quad.releaseResources();
  ZytLayer::releaseResources();
}

ImageLayer ImageLayer::create(const Screen& screen, const Shader& image, const Vec2f& position, const Vec2f& size,
                              const Vec2f& origin, const Color4b& colour, bool topLayer) {
  ZytScreen* s = implOf<ZytScreen>(screen);
  if (!s) return ImageLayer();
  const StorablePtr pin(s);
  ZytOIDRef<> surface;
  if (image.sid()) {
    const ZytOIDRefBase* ref = nullptr;
    if (ZY_FAILED(SidTable::instance().resolveRef(image.sid(), ref, true))) return ImageLayer();
    surface = *ref;
  }
  // A failed allocation needs no test here: sidOfNewLayer() takes null and answers 0, as it does
  // for a layer the screen did not take.
  ZytImageLayer* layer = new (std::nothrow) ZytImageLayer(s, surface, position, size, origin, colour, topLayer);
  ImageLayer out;
  out.adoptSid(sidOfNewLayer(layer));
  return out;
}

ImageLayer ImageLayer::cast(const Object& object) { return castExact<ImageLayer>(object, typeId()); }

Vec2f ImageLayer::imageCoordinate(u32 corner) const {
  ZytImageLayer* l = implOf<ZytImageLayer>(*this);
  if (!l) return Vec2f{0.0f, 0.0f};
  if (badCorner(corner, 77, "cannot get image coordinate for index %d: index must be less than 4"))
    return Vec2f{0.0f, 0.0f};
  return l->quad().corner(corner).uv;
}

Color4b ImageLayer::color(u32 corner) const {
  ZytImageLayer* l = implOf<ZytImageLayer>(*this);
  if (!l) return Color4b{0, 0, 0, 0};
  if (badCorner(corner, 94, "cannot get color for index %d: index must be less than 4")) return Color4b{0, 0, 0, 0};
  return l->quad().corner(corner).colour;
}

ZyResult ImageLayer::setImageCoordinate(u32 corner, const Vec2f& uv) const {
  ZytImageLayer* l = implOf<ZytImageLayer>(*this);
  if (!l) return ZY_OK;
  if (badCorner(corner, 112, "cannot set image coordinate for index %d: index must be less than 4"))
    return ZY_E_INVALIDARG;
  // Corner values do not affect the rectangle, so CHANGED is not set.
  l->quad().corner(corner).uv = uv;
  return ZY_OK;
}

ZyResult ImageLayer::setColor(u32 corner, const Color4b& colour) const {
  ZytImageLayer* l = implOf<ZytImageLayer>(*this);
  if (!l) return ZY_OK;
  if (badCorner(corner, 128, "cannot set color for index %d: index must be less than 4")) return ZY_E_INVALIDARG;
  // Goes through the quad rather than writing the corner, because blending depends on the alphas
  // of all four corners.
  l->quad().setCornerColour(corner, colour);
  return ZY_OK;
}

}  // namespace Zy
