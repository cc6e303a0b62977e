// The display-device side of the renderer: the driver, the device with its
// transform-and-lighting pipeline, and the device objects that the generic
// renderer objects wrap. Declared in slot order; a display driver (the PS2
// one, or a test's) implements them.
#pragma once

#include <cstdint>

#include "maths/matrix.h"
#include "maths/vec.h"
#include "com/driver.h"
#include "utils/object.h"
#include "utils/types.h"

namespace Image {
// Only pointers to these types appear here, so forward declarations are enough.
class Format;
class Pixmap;
}  // namespace Image

namespace Draw {

class EventQueue;
class DisplayDevice;
class DisplayTexture;

// A layer as the device shader stores it: the generic layer with its texture
// replaced by the device texture.
struct DeviceShaderLayer {
  // The fields stand in the same order as in ShaderLayer, with only the texture type changed; a
  // field added to one needs its match in the other.
  u32 mode;
  u32 flagMask;
  DisplayTexture* texture;
  u32 blendWord;
  u32 extraWord;
};

class DisplayDriver : public Zy::Driver {
public:
  explicit DisplayDriver(const char* name) : Zy::Driver(name) {}
  // A new device owned by the caller, or null.
  virtual DisplayDevice* open(void* nativeHandle, EventQueue* eventQueue) = 0;
};

// Not counted, unlike DisplayTexture and DisplayBuffer: the virtual destructor lets an owner
// delete a device light through this type. Vectors come back by value, so a change has to go
// through the matching setter.
class SimpleLight {
public:
  virtual ~SimpleLight() {}
  virtual int getKind() = 0;
  virtual int isEnabled() = 0;
  virtual void setEnabled(int flag) = 0;
  virtual Vec3f getPosition() = 0;
  virtual void setPosition(const Vec3f& v) = 0;
  virtual Vec3f getDirection() = 0;
  virtual void setDirection(const Vec3f& v) = 0;
  virtual Vec3f getColour() = 0;
  virtual void setColour(const Vec3f& v) = 0;
  virtual float getRange() = 0;
  virtual void setRange(float r) = 0;
  virtual float getInnerAngle() = 0;
  virtual void setInnerAngle(float a) = 0;
  virtual float getOuterAngle() = 0;
  virtual void setOuterAngle(float a) = 0;
  virtual Vec3f getAttenuation() = 0;
  virtual void setAttenuation(const Vec3f& c) = 0;
};

// SimpleLight has no reference count, so adding a light cannot take a share in its lifetime. The
// list offers no count and no read access; code that needs to walk lights uses LightList, which
// has getCount and getLight.
class SimpleLightList {
public:
  virtual ~SimpleLightList() {}
  virtual int addLight(SimpleLight* light) = 0;
  virtual int removeLight(SimpleLight* light) = 0;
  virtual void clear() = 0;
};

// Each colour is four floats in the caller's storage. The [4] in a parameter is only a pointer to
// the compiler, so a shorter array is not rejected.
class SimpleMaterial {
public:
  virtual ~SimpleMaterial() {}
  // Colours 0-3: emissive, ambient, diffuse, specular.
  virtual void getColour0(float out[4]) = 0;
  virtual void getColour1(float out[4]) = 0;
  virtual void getColour2(float out[4]) = 0;
  virtual void getColour3(float out[4]) = 0;
  virtual float getExponent() = 0;
  virtual void setColour0(const float c[4]) = 0;
  virtual void setColour1(const float c[4]) = 0;
  virtual void setColour2(const float c[4]) = 0;
  virtual void setColour3(const float c[4]) = 0;
  virtual void setExponent(float e) = 0;
};

class SimpleShader {
public:
  virtual ~SimpleShader() {}
  virtual void setLayer(u32 index, const DeviceShaderLayer& layer) = 0;
  virtual void getLayer(u32 index, DeviceShaderLayer& out) = 0;
  virtual u32 getLayerCount() = 0;
  // Returns nothing, so a bit number out of range cannot be reported here; Shader::enableFlag,
  // which answers ZY_E_INVALIDARG for 32 or more, is the place where that shows.
  virtual void enableFlag(u32 bit) = 0;
  virtual void disableFlag(u32 bit) = 0;
  virtual void setAlphaFunction(u32 code) = 0;
  virtual void setAlphaReference(u32 value) = 0;
};

// Counted; the device keeps its levels in its own layout.
class DisplayTexture : public virtual Utils::Object {
public:
  // Virtual inheritance here and in DisplayBuffer lets one device class be both, with a single
  // Utils::Object and so a single reference count.
  virtual u32 getLevelCount() = 0;
  virtual u32 getLoadedLevelCount() = 0;
  virtual void setPriority(u32 priority) = 0;
  virtual Image::Pixmap* lockLevel(u32 n) = 0;
  virtual ZyResult commitLevel(u32 n) = 0;
  virtual int requestLevels(u32 count) = 0;
  virtual Image::Pixmap* lockTopLevel() = 0;
};

// Counted device buffer behind a render target.
class DisplayBuffer : public virtual Utils::Object {
public:
  virtual int isValid() = 0;
  virtual void* nativeHandle() = 0;
  virtual void getPixelAspect(Vec2f& out) = 0;
  virtual void getSize(u32& width, u32& height) = 0;
  // With a reference taken; null when the buffer has no texture face.
  virtual void getTexture(DisplayTexture** out) = 0;
  // Slot 6 takes the display mode, slot 7 a new size; devices may ignore both.
  virtual void reservedA(u32 displayMode) = 0;
  virtual void reservedB(u32 width, u32 height) = 0;
  virtual void setClearColour(u32 colour) = 0;
  virtual void clear(u32 mask) = 0;
  // Kept for its slot: the methods are declared in slot order, so removing it would move the ones
  // below.
  virtual void reservedC() = 0;
  virtual int displayOffsetX() = 0;
  virtual int displayOffsetY() = 0;
};

// Counted device vertex storage.
class SimpleVertexArray : public Utils::Object {
public:
  // ModelImpl::buildDeviceModel holds an extra reference while createModel runs, then releases it;
  // a device model that uses the vertices later needs a reference of its own.
  virtual u32 getVertexCount() = 0;
  virtual u32 getFormat() = 0;
  virtual u32 getStride() = 0;
  virtual void* lock(u32 mode, u32 n) = 0;
  virtual void unlock() = 0;
  virtual void reserved() = 0;
  virtual u32 getBatchLimit() = 0;
};

class SimplePrimitiveArray {
public:
  virtual ~SimplePrimitiveArray() {}
  virtual u32 primitiveCount() = 0;
  virtual u32 primitiveKind() = 0;
  virtual u32 indexCapacity() = 0;
  // Indices are 16 bits wide, so one index can name vertices 0 to 65535 and no more.
  virtual u16* lockIndices() = 0;
  virtual void unlockIndices() = 0;
  virtual u32 maxPrimitivesPerBatch() = 0;
};

// Owned by one ModelImpl, which deletes it when its indices change and makes a new one at the next
// prepare or draw.
class SimpleModel {
public:
  virtual ~SimpleModel() {}
  virtual u32 primitiveCount() = 0;
  // ModelImpl::optimize calls this just before it lets go of its vertex and index arrays, after
  // which it has nothing to build a replacement from.
  virtual void finalise() = 0;
  // E_DEVICE_REBUILD and E_DEVICE_REUPLOAD are requests to the caller: ModelImpl::runDevice drops
  // the device model for the first, and for the second loads the vertices again and calls prepare.
  virtual ZyResult draw(SimpleShader* shader, SimpleMaterial* material, SimpleLightList* lights,
                        uintptr_t userArg) = 0;
  virtual ZyResult prepare() = 0;
};

class SimpleDynamicModel {
public:
  virtual ~SimpleDynamicModel() {}
  virtual int addVertices(const void* vertices, u32 count) = 0;
  virtual void reset() = 0;
  virtual ZyResult draw(SimpleShader* shader, SimpleMaterial* material, SimpleLightList* lights,
                        uintptr_t userArg) = 0;
};

class TandLPipeline {
public:
  virtual ~TandLPipeline() {}
  virtual void setTransform(u16 matrixHandle, u32 kind) = 0;
  virtual ZyResult setStateValue(u32 index, u16 value) = 0;
  virtual void setViewport(const float rect[4]) = 0;
  virtual void setScissor(const float rect[4]) = 0;
  virtual ZyResult createLight(u32 kind, SimpleLight** out) = 0;
  virtual ZyResult createLightList(SimpleLightList** out) = 0;
  virtual void createMaterial(SimpleMaterial** out) = 0;
  virtual void setFogColour(const u32* packed) = 0;
  virtual void setFogMode(u32 mode) = 0;
  virtual ZyResult setClearColour(const u32* packed) = 0;
  virtual void setFogStart(float s) = 0;
  virtual void setFogEnd(float e) = 0;
  virtual int getMaxLights() = 0;
  virtual void reserved() = 0;
  // Has an empty body, so a driver may leave it out; reserved() above is pure and has to be
  // defined.
  virtual void reservedBase() {}
};

class DisplayDevice {
public:
  virtual ~DisplayDevice() {}
  virtual bool isOpen() = 0;
  virtual void close() = 0;
  virtual TandLPipeline* getTandLPipeline() = 0;
  virtual ZyResult present() = 0;
  virtual void beginDeferredDraws() = 0;
  virtual ZyResult enableFeature(u32 feature) = 0;
  virtual ZyResult disableFeature(u32 feature) = 0;
  virtual ZyResult createBackBuffer(void* nativeHandle, u32 a, u32 width, u32 height,
                                    u32 colourBits, u32 c, DisplayBuffer** out) = 0;
  virtual ZyResult createTextureBuffer(u32 width, u32 height, const Image::Format* format,
                                       DisplayBuffer** out) = 0;
  virtual void createOffscreenBuffer(u32 width, u32 height, DisplayBuffer** out) = 0;
  virtual ZyResult createTexture(u32 levels, const Image::Format* format, u32 flags,
                                 DisplayTexture** out) = 0;
  virtual void createShader(SimpleShader** out) = 0;
  // out is a counted reference: the new array replaces (and releases) it.
  virtual ZyResult createVertexArray(u32 formatFlags, u32 count, SimpleVertexArray** out) = 0;
  virtual ZyResult createPrimitiveArray(u32 kind, u32 count, SimplePrimitiveArray** out) = 0;
  // vertexArray may be null, for a model without one. The indices are locked only while this call
  // runs, so the device has to take what it needs from them before it returns.
  virtual ZyResult createModel(SimpleVertexArray* vertexArray, const u16* indices, u32 kind,
                               u32 primitiveCount, SimpleModel** out) = 0;
  virtual ZyResult createDynamicModel(u32 kind, u32 formatFlags, SimpleDynamicModel** out) = 0;
  virtual void reserved() {}
  virtual void setRenderTarget(DisplayBuffer* buffer) = 0;
  virtual ZyResult attachTexture(DisplayBuffer* buffer, SimpleLight* light, u32 value) = 0;
  virtual void setClipping(int on) = 0;
  virtual ZyResult setTextureCacheSize(u32 bytes) = 0;
  virtual u32 getTextureCacheSize() = 0;
};

}  // namespace Draw
