/*
 * Forwards calls on shaders, textures, lights, light lists and materials to a device object
 * requested in the constructor, and keeps beside it what these classes track themselves: generic
 * texture pointers, the blended bit, the held lights. The renderer may have no device() or
 * tandl(); the device pointer then stays null and calls fall back to zeros, null or an error code.
 * Shaders read device textures and alpha state out of textures, and light lists read device lights
 * out of lights, so the objects passed in must be the Impl types the static casts assume.
 */
#include "draw/objects.h"

#include <cmath>
#include <new>

#include "draw/drawlog.h"
#include "draw/rendererimpl.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "utils/result.h"

namespace Draw {

namespace {

const char kSource[] = "shader";

}  // namespace

// ---------------------------------------------------------------- layers

void ShaderLayer::initDefault(ShaderLayer& layer) { layer = ShaderLayer{1, 1, nullptr, 1, 0}; }

void ShaderLayer::initTextured(ShaderLayer& layer, Texture* texture) {
  layer = ShaderLayer{0, 3, texture, 1, 0};
}

// Takes a bit index, not a mask: 3 gives 0x8. An index of 32 or more gives an empty mask, since
// shifting a 32-bit value that far is undefined.
void ShaderLayer::init(ShaderLayer& layer, u32 flagIndex, Texture* texture, u32 blendWord,
                       u32 extraWord) {
  layer = ShaderLayer{0, flagIndex < 32 ? 1u << flagIndex : 0u, texture, blendWord, extraWord};
}

// ---------------------------------------------------------------- shaders

ShaderImpl::ShaderImpl(RendererImpl* renderer)
    : Asset(renderer), m_renderer(renderer), m_deviceShader(nullptr), m_flags(0) {
  if (renderer->device()) renderer->device()->createShader(&m_deviceShader);
  // Runs after createShader() so the device shader gets the bits too. The result is m_flags = 7,
  // which already holds bits 0 and 2 of the blended mask; bit 31 is left to setLayer().
  for (u32 bit = 0; bit < 3; ++bit) enableFlag(bit);
}

ShaderImpl::~ShaderImpl() {
  TagScope tag(TAG_RENDER);
  delete m_deviceShader;
}

Renderer* ShaderImpl::getRenderer() { return m_renderer; }

bool ShaderImpl::isBlended(Shader* shader) {
  if (!shader) return false;
  // All three bits are required: 0x80000007 & mask gives the mask and passes, 0x00000007 gives 5
  // and fails.
  const u32 mask = 0x80000005u;
  return (static_cast<ShaderImpl*>(shader)->m_flags & mask) == mask;
}

void ShaderImpl::setLayer(u32 index, const ShaderLayer& layer) {
  TagScope tag(TAG_RENDER);
  TextureImpl* texture = static_cast<TextureImpl*>(layer.texture);
  const DeviceShaderLayer deviceLayer{layer.mode, layer.flagMask,
                                      texture ? texture->deviceTexture() : nullptr,
                                      layer.blendWord, layer.extraWord};
  // The layer's texture slot first: without memory for it the shader stays
  // as it was.
  if (index >= m_textures.count()) {
    const u32 old = m_textures.count();
    if (!m_textures.resize(index + 1)) {
      ZY_DRAW_ERROR(kSource, "Out of memory for shader layer %u", index);
      return;
    }
    // Setting layer 3 on an empty shader grows the list to four, and slots 0 to 2 must read as
    // null until they are set.
    for (u32 i = old; i <= index; ++i) m_textures[i] = nullptr;
  }
  if (m_deviceShader) m_deviceShader->setLayer(index, deviceLayer);
  // Layer 0 alone decides on bit 31, and just when its mask has bit 0. Alpha comes from the
  // texture or from mask bit 3. Mask 9 with blend word 2 and no texture sets the bit; the same
  // layer with blend word 1 clears it. Other layers leave it as it was.
  if (index == 0 && (layer.flagMask & 1u)) {
    const bool alpha = (texture && texture->hasAlpha() == 1) || (layer.flagMask & 8u);
    if (alpha && layer.blendWord >= 2)
      m_flags |= 0x80000000u;
    else
      m_flags &= ~0x80000000u;
  }
  if (index < m_textures.count()) m_textures[index] = layer.texture;
}

void ShaderImpl::getLayer(u32 index, ShaderLayer& out) {
  TagScope tag(TAG_RENDER);
  DeviceShaderLayer deviceLayer{0, 0, nullptr, 0, 0};
  if (m_deviceShader) m_deviceShader->getLayer(index, deviceLayer);
  out.mode = deviceLayer.mode;
  out.flagMask = deviceLayer.flagMask;
  out.texture = index < m_textures.count() ? m_textures[index] : nullptr;
  out.blendWord = deviceLayer.blendWord;
  out.extraWord = deviceLayer.extraWord;
}

u32 ShaderImpl::getLayerCount() { return m_deviceShader ? m_deviceShader->getLayerCount() : 0; }

ZyResult ShaderImpl::enableFlag(u32 n) {
  TagScope tag(TAG_RENDER);
  if (n >= 32) return ZY_E_INVALIDARG;
  m_flags |= 1u << n;
  if (m_deviceShader) m_deviceShader->enableFlag(n);
  return 0;
}

ZyResult ShaderImpl::disableFlag(u32 n) {
  TagScope tag(TAG_RENDER);
  if (n >= 32) return ZY_E_INVALIDARG;
  m_flags &= ~(1u << n);
  if (m_deviceShader) m_deviceShader->disableFlag(n);
  return 0;
}

void ShaderImpl::setAlphaTest(u32 code) {
  TagScope tag(TAG_RENDER);
  if (m_deviceShader) m_deviceShader->setAlphaFunction(code);
}

void ShaderImpl::setAlphaReference(u32 value) {
  TagScope tag(TAG_RENDER);
  // Wraps instead of limiting: 255 passes unchanged, 256 becomes 0 and 300 becomes 44.
  if (m_deviceShader) m_deviceShader->setAlphaReference(value % 256);
}

// Reads the layer, changes one bit and writes the whole layer back through setLayer(), so the
// blended bit is worked out again for layer 0. Mask 1 with bit 3 becomes 9. An index past the last
// layer also grows the texture list.
ZyResult ShaderImpl::setLayerFlag(u32 index, u32 bit) {
  TagScope tag(TAG_RENDER);
  if (bit >= 32) return ZY_E_INVALIDARG;
  ShaderLayer layer;
  ShaderLayer::initDefault(layer);
  getLayer(index, layer);
  layer.flagMask |= 1u << bit;
  setLayer(index, layer);
  return 0;
}

ZyResult ShaderImpl::clearLayerFlag(u32 index, u32 bit) {
  TagScope tag(TAG_RENDER);
  if (bit >= 32) return ZY_E_INVALIDARG;
  ShaderLayer layer;
  ShaderLayer::initDefault(layer);
  getLayer(index, layer);
  layer.flagMask &= ~(1u << bit);
  setLayer(index, layer);
  return 0;
}

SimpleShader* deviceShaderOf(Shader* shader) {
  return shader ? static_cast<ShaderImpl*>(shader)->deviceShader() : nullptr;
}

// ---------------------------------------------------------------- textures

TextureImpl::TextureImpl(RendererImpl* renderer, u32 levels, const Image::Format* format,
                         u32 flags)
    : Asset(nullptr),
      m_renderer(renderer),
      m_deviceTexture(nullptr),
      m_priority(0),
      m_hasAlpha(format && format->hasAlpha() ? 1 : 0) {
  DisplayTexture* deviceTexture = nullptr;
  if (renderer->device()) renderer->device()->createTexture(levels, format, flags, &deviceTexture);
  m_deviceTexture = Utils::retainObject(deviceTexture);
}

TextureImpl::TextureImpl(RendererImpl* renderer, DisplayTexture* deviceTexture)
    : Asset(nullptr),
      m_renderer(renderer),
      m_deviceTexture(Utils::retainObject(deviceTexture)),
      m_priority(0),
      m_hasAlpha(0) {}

TextureImpl::~TextureImpl() {
  TagScope tag(TAG_TEXTURE);
  Utils::releaseObject(m_deviceTexture);
}

Renderer* TextureImpl::getRenderer() { return m_renderer; }

u32 TextureImpl::getLevelCount() { return m_deviceTexture ? m_deviceTexture->getLevelCount() : 0; }

u32 TextureImpl::getLoadedLevelCount() {
  return m_deviceTexture ? m_deviceTexture->getLoadedLevelCount() : 0;
}

void TextureImpl::setPriority(u32 p) {
  if (p == m_priority) return;
  m_priority = p;
  if (m_deviceTexture) m_deviceTexture->setPriority(p);
}

Image::Pixmap* TextureImpl::lockLevel(u32 n) {
  TagScope tag(TAG_TEXTURE);
  Image::Pixmap* level = m_deviceTexture ? m_deviceTexture->lockLevel(n) : nullptr;
  if (level) ++m_renderer->lockedLevels();
  return level;
}

ZyResult TextureImpl::commitLevel(u32 n) {
  TagScope tag(TAG_TEXTURE);
  if (!m_deviceTexture) return ZY_E_FAIL;
  const ZyResult r = m_deviceTexture->commitLevel(n);
  // The test for above zero matters because a commit need not follow a counted lock: lockLevel()
  // adds to the counter, but lockTopLevel() and setLevel() lock on the device without counting.
  if (r >= 0 && m_renderer->lockedLevels() > 0) --m_renderer->lockedLevels();
  return r;
}

int TextureImpl::requestLevels(u32 n) {
  return m_deviceTexture ? m_deviceTexture->requestLevels(n) : 0;
}

Image::Pixmap* TextureImpl::lockTopLevel() {
  return m_deviceTexture ? m_deviceTexture->lockTopLevel() : nullptr;
}

// Writes source into level n, then fills the levels below it down to 0, the smallest. With n = 2
// and a 64x64 source, images made here for missing levels are 32x32 for level 1 and 16x16 for
// level 0.
ZyResult TextureImpl::setLevel(u32 n, Image::Pixmap* source) {
  TagScope tag(TAG_TEXTURE);
  if (!m_deviceTexture || !source) return ZY_E_INVALIDARG;
  Image::Pixmap* level = m_deviceTexture->lockLevel(n);
  bool whole = true;
  if (level) {
    whole = source->convertTo(level);
    m_deviceTexture->commitLevel(n);
  }
  // Each smaller level is filtered from the one above it, through levels the
  // device does not hold at the moment.
  Image::Pixmap* previous = source;
  Image::Pixmap* scratch = nullptr;
  for (u32 l = n; l-- > 0;) {
    Image::Pixmap* current = m_deviceTexture->lockLevel(l);
    Image::Pixmap* made = nullptr;
    if (!current) {
      // Halving stops at 1, so a 1x8 image gives 1x4 and not a width of 0.
      u32 w = previous->width() / 2, h = previous->height() / 2;
      made = Utils::retainObject(new (std::nothrow) Image::Pixmap(w ? w : 1, h ? h : 1, previous->format()));
      current = made;
    }
    // Gives up at the first level that can't be had, has no pixels or fails to convert, and at
    // once when the copy into level n failed, since the levels below would have no proper image to
    // read from.
    if (!current || !current->hasPixels() || !whole || !previous->convertTo(current)) {
      whole = false;
      Utils::releaseObject(made);
      break;
    }
    // The older scratch image goes only now: previous may have pointed at it during the conversion
    // above.
    Utils::releaseObject(scratch);
    scratch = made;
    previous = current;
  }
  Utils::releaseObject(scratch);
  // Commits of the smaller levels wait until the chain is finished, because each one is read again
  // as the source of the next.
  for (u32 l = n + 1; l-- > 0;) m_deviceTexture->commitLevel(l);
  return whole ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

// ---------------------------------------------------------------- lights

LightImpl::LightImpl(RendererImpl* renderer, int kind)
    : m_deviceLight(nullptr), m_projectionFlag(0) {
  if (renderer->tandl()) renderer->tandl()->createLight((u32)kind, &m_deviceLight);
}

LightImpl::~LightImpl() { delete m_deviceLight; }

int LightImpl::getKind() { return m_deviceLight ? m_deviceLight->getKind() : -1; }
int LightImpl::isEnabled() { return m_deviceLight ? m_deviceLight->isEnabled() : 0; }
void LightImpl::setEnabled(int flag) {
  if (m_deviceLight) m_deviceLight->setEnabled(flag);
}
Vec3f LightImpl::getPosition() { return m_deviceLight ? m_deviceLight->getPosition() : Vec3f{}; }
void LightImpl::setPosition(const Vec3f& v) {
  if (m_deviceLight) m_deviceLight->setPosition(v);
}
Vec3f LightImpl::getDirection() { return m_deviceLight ? m_deviceLight->getDirection() : Vec3f{}; }
// Stores a unit vector: (3, 0, 4) has squared length 25, so s is 0.2 and the device gets (0.6, 0,
// 0.8). A zero vector is passed on as zero, which avoids dividing by zero.
void LightImpl::setDirection(const Vec3f& v) {
  const float length2 = v.x * v.x + v.y * v.y + v.z * v.z;
  const float s = length2 == 0.0f ? 0.0f : 1.0f / std::sqrt(length2);
  if (m_deviceLight) m_deviceLight->setDirection(Vec3f{v.x * s, v.y * s, v.z * s});
}
Vec3f LightImpl::getColour() { return m_deviceLight ? m_deviceLight->getColour() : Vec3f{}; }
void LightImpl::setColour(const Vec3f& v) {
  if (m_deviceLight) m_deviceLight->setColour(v);
}
float LightImpl::getRange() { return m_deviceLight ? m_deviceLight->getRange() : 0.0f; }
void LightImpl::setRange(float r) {
  if (m_deviceLight) m_deviceLight->setRange(r);
}
float LightImpl::getInnerAngle() { return m_deviceLight ? m_deviceLight->getInnerAngle() : 0.0f; }
void LightImpl::setInnerAngle(float a) {
  if (m_deviceLight) m_deviceLight->setInnerAngle(a);
}
float LightImpl::getOuterAngle() { return m_deviceLight ? m_deviceLight->getOuterAngle() : 0.0f; }
void LightImpl::setOuterAngle(float a) {
  if (m_deviceLight) m_deviceLight->setOuterAngle(a);
}
Vec3f LightImpl::getAttenuation() {
  return m_deviceLight ? m_deviceLight->getAttenuation() : Vec3f{};
}
void LightImpl::setAttenuation(const Vec3f& c) {
  if (m_deviceLight) m_deviceLight->setAttenuation(c);
}

int LightImpl::computePlacementMatrix(u16 handle) {
  const int kind = getKind();
  if (kind != 2) return kind;
  Matrix4 m;
  Matrix4::setIdentity(m);
  Matrix4::setTranslation(m, getPosition());
  Matrix4::setLookAt(m, getDirection(), Vec3f{0.0f, 0.0f, 1.0f});
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  maths->loadMatrix(m);
  maths->storeMatrixHandle(handle);
  return kind;
}

int LightImpl::computeProjectionMatrix(RendererImpl* renderer, u16 handle) {
  const int kind = getKind();
  if (kind != 2) return kind;
  const float n = 0.099999994f;
  // Half the side of the near window. The outer angle is the full cone in radians, so half of it
  // goes into the tangent. At a right angle the tangent is 1 and h is about 0.1, for a window from
  // -0.1 to 0.1 both ways.
  const float h = std::tan(getOuterAngle() / 2.0f) * n;
  const float window[4] = {-h, -h, h, h};
  Matrix4 projection;
  renderer->makePerspective(window, n, getRange(), projection);
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  maths->loadMatrix(projection);
  maths->storeMatrixHandle(handle);
  return kind;
}

// ---------------------------------------------------------------- light lists

LightListImpl::LightListImpl(RendererImpl* renderer)
    : m_renderer(renderer), m_deviceList(nullptr), m_receiversList(nullptr) {
  if (renderer->tandl()) renderer->tandl()->createLightList(&m_deviceList);
}

LightListImpl::~LightListImpl() {
  // The device lists go before the lights are released, since dropping the last reference to a
  // light deletes the device light a list may still name.
  delete m_deviceList;
  delete m_receiversList;
  for (LightImpl* l : m_lights) Utils::releaseObject(l);
}

Light* LightListImpl::getLight(u32 i) { return i < m_lights.count() ? m_lights[i] : nullptr; }

void LightListImpl::addLight(Light* light) {
  LightImpl* impl = static_cast<LightImpl*>(light);
  // A null light or a full list ends the call without an error. Duplicates are not looked for: a
  // light added twice is stored twice, with two references.
  if (!impl || (s32)m_lights.count() >= m_renderer->maxLights()) return;
  // Room first: a light the device lists and this list lacks would stay lit
  // and held for good.
  if (!m_lights.reserve(m_lights.count() + 1)) {
    ZY_DRAW_ERROR(kSource, "Out of memory for a light of the light list");
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return;
  }
  if (m_deviceList) m_deviceList->addLight(impl->deviceLight());
  // The first light with a projection flag creates the receivers list. It is filled from m_lights
  // before the new light is appended, so that light itself stays out. Later lights join through
  // the branch below when their flag is zero. Adding a plain light, a projecting one and another
  // plain one leaves the two plain lights in it.
  if (impl->getProjectionFlag() && !m_receiversList && m_renderer->tandl()) {
    m_renderer->tandl()->createLightList(&m_receiversList);
    if (m_receiversList)
      for (LightImpl* l : m_lights) m_receiversList->addLight(l->deviceLight());
  } else if (!impl->getProjectionFlag() && m_receiversList) {
    m_receiversList->addLight(impl->deviceLight());
  }
  (void)m_lights.append(Utils::retainObject(impl));  // room reserved above
}

bool LightListImpl::removeLight(Light* light) {
  LightImpl* impl = static_cast<LightImpl*>(light);
  if (!impl) return false;
  u32 index = 0;
  const bool found = m_lights.find(impl, &index);
  if (m_deviceList) m_deviceList->removeLight(impl->deviceLight());
  if (m_receiversList && !impl->getProjectionFlag())
    m_receiversList->removeLight(impl->deviceLight());
  if (found) {
    m_lights.removeAt(index);
    // Comes last: this may be the final reference, and impl is still read above.
    Utils::releaseObject(impl);
  }
  return found;
}

void LightListImpl::clear() {
  for (LightImpl* l : m_lights) Utils::releaseObject(l);
  m_lights.clear();
  if (m_deviceList) m_deviceList->clear();
  // Emptied but not deleted, so it keeps taking plain lights from addLight() without another
  // projecting light to create it.
  if (m_receiversList) m_receiversList->clear();
}

SimpleLightList* deviceListOf(LightList* lights) {
  return lights ? static_cast<LightListImpl*>(lights)->deviceList() : nullptr;
}

// ---------------------------------------------------------------- materials

MaterialImpl::MaterialImpl(RendererImpl* renderer) : m_deviceMaterial(nullptr) {
  if (renderer->tandl()) renderer->tandl()->createMaterial(&m_deviceMaterial);
  static const float kEmissive[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  static const float kWhite[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  // The defaults go through the setters after createMaterial(), so without a device material they
  // have no effect and getDiffuse() answers 0, not 1.
  setEmissive(kEmissive);
  setAmbient(kWhite);
  setDiffuse(kWhite);
  setSpecular(kWhite);
  setShininess(15.0f);
}

MaterialImpl::~MaterialImpl() { delete m_deviceMaterial; }

namespace {
void zero4(float out[4]) { out[0] = out[1] = out[2] = out[3] = 0.0f; }
}  // namespace

// The device numbers its colours: 0 emissive, 1 ambient, 2 diffuse, 3 specular. A getter and its
// setter must use the same number.
void MaterialImpl::getEmissive(float out[4]) {
  m_deviceMaterial ? m_deviceMaterial->getColour0(out) : zero4(out);
}
void MaterialImpl::getAmbient(float out[4]) {
  m_deviceMaterial ? m_deviceMaterial->getColour1(out) : zero4(out);
}
void MaterialImpl::getDiffuse(float out[4]) {
  m_deviceMaterial ? m_deviceMaterial->getColour2(out) : zero4(out);
}
void MaterialImpl::getSpecular(float out[4]) {
  m_deviceMaterial ? m_deviceMaterial->getColour3(out) : zero4(out);
}
float MaterialImpl::getShininess() {
  return m_deviceMaterial ? m_deviceMaterial->getExponent() : 0.0f;
}
void MaterialImpl::setEmissive(const float c[4]) {
  if (m_deviceMaterial) m_deviceMaterial->setColour0(c);
}
void MaterialImpl::setAmbient(const float c[4]) {
  if (m_deviceMaterial) m_deviceMaterial->setColour1(c);
}
void MaterialImpl::setDiffuse(const float c[4]) {
  if (m_deviceMaterial) m_deviceMaterial->setColour2(c);
}
void MaterialImpl::setSpecular(const float c[4]) {
  if (m_deviceMaterial) m_deviceMaterial->setColour3(c);
}
void MaterialImpl::setShininess(float s) {
  if (m_deviceMaterial) m_deviceMaterial->setExponent(s);
}

SimpleMaterial* MaterialImpl::deviceOf(Material* m) {
  return m ? static_cast<MaterialImpl*>(m)->deviceMaterial() : nullptr;
}

// The render-to-texture buffers' pixel format (888).
const Image::Format* textureBufferFormat() { return Image::getFormat(4); }

}  // namespace Draw
