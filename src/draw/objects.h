// Shaders, textures, lights, light lists and materials: thin generic faces
// over the display device's objects.
#pragma once

#include "draw/device.h"
#include "draw/draw.h"
#include "draw/warehouse.h"
#include "utils/vector.h"

namespace Draw {

class RendererImpl;

class ShaderImpl : public Shader, public Asset {
public:
  explicit ShaderImpl(RendererImpl* renderer);
  ~ShaderImpl() override;

  Renderer* getRenderer() override;
  void setLayer(u32 index, const ShaderLayer& layer) override;
  void getLayer(u32 index, ShaderLayer& out) override;
  u32 getLayerCount() override;
  ZyResult enableFlag(u32 n) override;
  ZyResult disableFlag(u32 n) override;
  void setAlphaTest(u32 code) override;
  void setAlphaReference(u32 value) override;
  ZyResult setLayerFlag(u32 index, u32 bit) override;
  ZyResult clearLayerFlag(u32 index, u32 bit) override;

  u32 flags() const { return m_flags; }
  SimpleShader* deviceShader() const { return m_deviceShader; }
  // Bits 0, 2 and 31: the draw is blended and deferred.
  static bool isBlended(Shader* shader);

private:
  RendererImpl* m_renderer;
  SimpleShader* m_deviceShader;
  // Generic textures by layer index. The device layer holds a DisplayTexture, so getLayer() takes
  // the Texture from here. setLayer() stores the pointer without taking a reference; gaps below a
  // high index hold null.
  Utils::Vector<Texture*> m_textures;
  // Copy of the flag bits sent to the device shader, plus bit 31, which setLayer() works out
  // itself and does not send on through enableFlag().
  u32 m_flags;
};

class TextureImpl : public Texture, public Asset {
public:
  TextureImpl(RendererImpl* renderer, u32 levels, const Image::Format* format, u32 flags);
  // Over a buffer's device texture (held).
  TextureImpl(RendererImpl* renderer, DisplayTexture* deviceTexture);
  ~TextureImpl() override;

  Renderer* getRenderer() override;
  u32 getLevelCount() override;
  u32 getLoadedLevelCount() override;
  void setPriority(u32 p) override;
  Image::Pixmap* lockLevel(u32 n) override;
  ZyResult commitLevel(u32 n) override;
  int requestLevels(u32 n) override;
  Image::Pixmap* lockTopLevel() override;
  ZyResult setLevel(u32 n, Image::Pixmap* source) override;

  DisplayTexture* deviceTexture() const { return m_deviceTexture; }
  int hasAlpha() const { return m_hasAlpha; }

private:
  RendererImpl* m_renderer;
  // One reference is held for the life of the object: both constructors retain, the destructor
  // releases. Null when the renderer had no device to create it.
  DisplayTexture* m_deviceTexture;
  // Last value asked for. It starts at 0 and setPriority() skips repeats, so setting 0 on a new
  // texture does not reach the device.
  u32 m_priority;
  // Fixed at construction from the pixel format, and 0 for a texture laid over a buffer.
  // ShaderImpl::setLayer() reads it when deciding on blending.
  int m_hasAlpha;
};

class LightImpl : public Light {
public:
  LightImpl(RendererImpl* renderer, int kind);
  ~LightImpl() override;

  int getKind() override;
  int isEnabled() override;
  void setEnabled(int flag) override;
  Vec3f getPosition() override;
  void setPosition(const Vec3f& v) override;
  Vec3f getDirection() override;
  void setDirection(const Vec3f& v) override;
  Vec3f getColour() override;
  void setColour(const Vec3f& v) override;
  float getRange() override;
  void setRange(float r) override;
  float getInnerAngle() override;
  void setInnerAngle(float a) override;
  float getOuterAngle() override;
  void setOuterAngle(float a) override;
  Vec3f getAttenuation() override;
  void setAttenuation(const Vec3f& c) override;
  u32 getProjectionFlag() override { return m_projectionFlag; }
  void setProjectionFlag(u32 flag) override { m_projectionFlag = flag; }

  SimpleLight* deviceLight() const { return m_deviceLight; }
  // Spot lights only; answer the kind and leave the handle alone otherwise.
  int computePlacementMatrix(u16 handle);
  int computeProjectionMatrix(RendererImpl* renderer, u16 handle);

private:
  // Owned, and null when the renderer has no tandl(). The setters that forward to it then do
  // nothing, and the getters answer zeros, with -1 for the kind.
  SimpleLight* m_deviceLight;
  // Should stay the same while the light is in a list: addLight() and removeLight() each read it
  // to decide whether the receivers list is concerned.
  u32 m_projectionFlag;
};

class LightListImpl : public LightList {
public:
  explicit LightListImpl(RendererImpl* renderer);
  ~LightListImpl() override;

  u32 getCount() override { return m_lights.count(); }
  Light* getLight(u32 i) override;
  void addLight(Light* light) override;
  bool removeLight(Light* light) override;
  void clear() override;

  SimpleLightList* deviceList() const { return m_deviceList; }
  SimpleLightList* receiversList() const { return m_receiversList; }

private:
  // One reference is held for each entry, taken in addLight() and dropped in removeLight(),
  // clear() or the destructor.
  Utils::Vector<LightImpl*> m_lights;
  RendererImpl* m_renderer;
  SimpleLightList* m_deviceList;
  // Null until a light with a projection flag is added. From then on it carries the lights whose
  // flag is zero, while m_deviceList is given both sorts.
  SimpleLightList* m_receiversList;
};

class MaterialImpl : public Material {
public:
  explicit MaterialImpl(RendererImpl* renderer);
  ~MaterialImpl() override;

  void getEmissive(float out[4]) override;
  void getAmbient(float out[4]) override;
  void getDiffuse(float out[4]) override;
  void getSpecular(float out[4]) override;
  float getShininess() override;
  void setEmissive(const float c[4]) override;
  void setAmbient(const float c[4]) override;
  void setDiffuse(const float c[4]) override;
  void setSpecular(const float c[4]) override;
  void setShininess(float s) override;

  SimpleMaterial* deviceMaterial() const { return m_deviceMaterial; }
  static SimpleMaterial* deviceOf(Material* m);

private:
  // Owned; null without tandl(), and then the getters fill in zeros.
  SimpleMaterial* m_deviceMaterial;
};

// The device list of a generic list (null for none).
SimpleLightList* deviceListOf(LightList* lights);
SimpleShader* deviceShaderOf(Shader* shader);
// The pixel format of render-to-texture buffers (888).
const Image::Format* textureBufferFormat();

}  // namespace Draw
