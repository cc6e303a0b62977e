// The renderer's public interfaces: renderer, buffers, models, arrays,
// materials, lights, shaders and textures.
#pragma once

#include <cstdint>

#include "input/input.h"
#include "maths/bounds.h"
#include "maths/color.h"
#include "maths/matrix.h"
#include "maths/vec.h"
#include "utils/object.h"
#include "utils/types.h"

namespace Image {
class Format;
class Pixmap;
}  // namespace Image

namespace Draw {

class Renderer;
class Texture;
class SimpleLight;
class SimpleLightList;
class SimpleMaterial;
class SimpleShader;

// The underlying type is ZyResult, so a code can be returned or compared as a result without a
// cast. The run skips 0x80040305, so the values have to stay written out.
enum : ZyResult {
  E_BAD_INDEX = (ZyResult)0x80040301,
  // Answer of a model's editing methods after optimize() has given up its index array.
  E_WRONG_VARIANT = (ZyResult)0x80040302,
  // MatrixStack raises this when all 16 entries are in use, which is on the sixteenth push over
  // the base entry.
  E_STACK_FULL = (ZyResult)0x80040303,
  E_STACK_EMPTY = (ZyResult)0x80040304,
  E_LOCKED_READ_ONLY = (ZyResult)0x80040306,
  E_NOT_LOCKED = (ZyResult)0x80040307,
  // Sent back by the device to ask for work rather than to report a fault: ModelImpl loads its
  // vertices again and calls prepare.
  E_DEVICE_REUPLOAD = (ZyResult)0x80040308,
  // Makes an editable ModelImpl drop its device model, so that the next prepare or draw builds a
  // new one; the code still goes back to the caller.
  E_DEVICE_REBUILD = (ZyResult)0x80040309,
};

// Primitive kinds.
enum : u32 {
  // These numbers go unchanged to the display device, in createModel and createDynamicModel, so
  // drivers depend on them.
  PRIM_POINTS = 0,
  PRIM_LINES = 1,
  PRIM_TRIANGLES = 2,
  PRIM_QUADS = 3,
  PRIM_LINE_STRIP = 4,
  PRIM_TRIANGLE_STRIP = 5,
  PRIM_TRIANGLE_FAN = 6,
  PRIM_QUAD_STRIP = 7,
  // Only dynamic models take this kind, and only with vertex format 0x909; a ModelImpl refuses it.
  PRIM_PARTICLES = 8,
};

// Has no constructor, so a local layer holds indeterminate values until one of the three init
// functions or the caller fills it.
struct ShaderLayer {
  u32 mode;
  u32 flagMask;
  Texture* texture;
  u32 blendWord;
  u32 extraWord;

  static void initDefault(ShaderLayer& layer);
  static void initTextured(ShaderLayer& layer, Texture* texture);
  static void init(ShaderLayer& layer, u32 flagIndex, Texture* texture, u32 blendWord,
                   u32 extraWord);
};

// The drawable face of models and dynamic models.
class Renderable {
public:
  virtual ~Renderable() {}
  // Takes the generic shader and material but the device's light list, so lights are turned into
  // device form before this call, while ModelImpl turns the other two into device form inside it.
  virtual ZyResult draw(class Shader* shader, class Material* material, SimpleLightList* lights,
                        uintptr_t userArg) = 0;
  // The defaults from here on answer no: a face that overrides none of them has no bounds,
  // captures no state values and neither casts nor receives the light view.
  virtual int hasBounds() { return 0; }
  virtual int capturesStateValues() { return 0; }
  virtual int castsLightView() { return 0; }
  virtual int receivesLightView() { return 0; }
  virtual Box3f getBounds();
  // The counted object that carries this face (held by recorded draws).
  virtual Utils::Object* renderableOwner() = 0;
};

class VertexArray : public Utils::Object {
public:
  virtual Renderer* getRenderer() = 0;
  virtual u32 getCount() = 0;
  virtual u32 getFormat() = 0;
  virtual u32 getStride() = 0;
  virtual ZyResult resize(u32 n) = 0;
  virtual ZyResult reserve(u32 n) = 0;
  virtual void* getVertex(u32 i) = 0;
  virtual ZyResult setVertex(u32 i, const void* source) = 0;
  virtual s32 addVertex(const void* source) = 0;
  // Works on a count held for vertex i, apart from the reference count the array itself has from
  // Utils::Object.
  virtual ZyResult incRef(u32 i) = 0;
  virtual ZyResult decRef(u32 i) = 0;
  virtual u32 getRefCount(u32 i) = 0;
  // An array still locked when a model prepares or draws makes that model drop and rebuild its
  // device model, so unlock before drawing.
  virtual void* lock(u32 mode) = 0;
  virtual ZyResult unlock() = 0;
};

class Material : public Utils::Object {
public:
  // The four colours come in the same order as colours 0 to 3 of SimpleMaterial, so emissive pairs
  // with colour 0 and specular with colour 3.
  virtual void getEmissive(float out[4]) = 0;
  virtual void getAmbient(float out[4]) = 0;
  virtual void getDiffuse(float out[4]) = 0;
  virtual void getSpecular(float out[4]) = 0;
  virtual float getShininess() = 0;
  virtual void setEmissive(const float c[4]) = 0;
  virtual void setAmbient(const float c[4]) = 0;
  virtual void setDiffuse(const float c[4]) = 0;
  virtual void setSpecular(const float c[4]) = 0;
  virtual void setShininess(float s) = 0;
};

// Carries the same settings as the device's SimpleLight, plus the projection flag, but is counted,
// so several holders can share it.
class Light : public Utils::Object {
public:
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
  virtual u32 getProjectionFlag() = 0;
  virtual void setProjectionFlag(u32 flag) = 0;
};

class LightList : public Utils::Object {
public:
  // With getLight this walks a list, index 0 to getCount() - 1; SimpleLightList can only be
  // changed, not read.
  virtual u32 getCount() = 0;
  virtual Light* getLight(u32 i) = 0;
  virtual void addLight(Light* light) = 0;
  virtual bool removeLight(Light* light) = 0;
  virtual void clear() = 0;
};

class Texture : public Utils::Object {
public:
  virtual Renderer* getRenderer() = 0;
  virtual u32 getLevelCount() = 0;
  virtual u32 getLoadedLevelCount() = 0;
  virtual void setPriority(u32 p) = 0;
  virtual Image::Pixmap* lockLevel(u32 n) = 0;
  virtual ZyResult commitLevel(u32 n) = 0;
  virtual int requestLevels(u32 n) = 0;
  virtual Image::Pixmap* lockTopLevel() = 0;
  virtual ZyResult setLevel(u32 n, Image::Pixmap* source) = 0;
};

class Shader : public Utils::Object {
public:
  virtual Renderer* getRenderer() = 0;
  virtual void setLayer(u32 index, const ShaderLayer& layer) = 0;
  virtual void getLayer(u32 index, ShaderLayer& out) = 0;
  virtual u32 getLayerCount() = 0;
  // Flag and bit numbers of 32 or more answer ZY_E_INVALIDARG.
  virtual ZyResult enableFlag(u32 n) = 0;
  virtual ZyResult disableFlag(u32 n) = 0;
  virtual void setAlphaTest(u32 code) = 0;
  virtual void setAlphaReference(u32 value) = 0;
  virtual ZyResult setLayerFlag(u32 index, u32 bit) = 0;
  virtual ZyResult clearLayerFlag(u32 index, u32 bit) = 0;
};

class Model : public Utils::Object {
public:
  virtual Renderer* getRenderer() = 0;
  // Keeps working after optimize(): the count then comes from the device model instead of the
  // index array, and is 0 when there is none.
  virtual u32 getPrimitiveCount() = 0;
  virtual u32 getPrimitiveKind() = 0;
  virtual int isIndexed() = 0;
  virtual ZyResult setPrimitiveCount(u32 n) = 0;
  // Null after optimize(). Writes through the pointer do not mark the device model as stale;
  // setPrimitive or a lockIndices and unlockIndices pair is the way to change indices.
  virtual u16* getPrimitive(u32 i) = 0;
  virtual ZyResult setPrimitive(u32 i, const u16* indices) = 0;
  virtual ZyResult add(u16 a) = 0;
  virtual ZyResult add(u16 a, u16 b) = 0;
  virtual ZyResult add(u16 a, u16 b, u16 c) = 0;
  virtual ZyResult add(u16 a, u16 b, u16 c, u16 d) = 0;
  virtual bool rayIntersect(const Ray& ray, s32* primitive, float* distance, u32 outputFormat,
                            void* outputVertex) = 0;
  virtual u16* lockIndices() = 0;
  // Marks the device model stale whether or not an index was written, so a lock taken only for
  // reading costs a rebuild.
  virtual void unlockIndices() = 0;
  // One way: the model keeps its device form and lets go of vertices and indices, so later edits
  // and rayIntersect are refused.
  virtual ZyResult optimize() = 0;
  virtual VertexArray* getVertexArray() = 0;
  // The box is taken as given; later changes to vertices or indices do not adjust it.
  virtual void setBounds(const Box3f& box) = 0;
  virtual void clearBounds() = 0;
  virtual Box3f getBounds() = 0;
  virtual void setCastsLightView(int on) = 0;
  virtual int castsLightView() = 0;
  virtual void setReceivesLightView(int on) = 0;
  virtual int receivesLightView() = 0;
  // Model does not derive from Renderable, so code holding a Model gets the drawable face here,
  // for example to pass it to drawPrimitives.
  virtual Renderable* asRenderable() = 0;
};

class DynamicModel : public Utils::Object {
public:
  virtual Renderer* getRenderer() = 0;
  // Not pure: answers 0 unless an implementation overrides it.
  virtual u32 getPrimitiveCount() { return 0; }
  virtual u32 getPrimitiveKind() = 0;
  virtual int isIndexed() = 0;
  virtual u32 getVertexFormat() = 0;
  virtual void reserved6() {}
  virtual int reserved7() { return 0; }
  virtual void reserved8() {}
  // DynamicModelImpl answers 0 when it has no device model, and otherwise whatever the device
  // answers.
  virtual int addVertices(const void* vertices, u32 count) = 0;
  virtual void clear() = 0;
  virtual Renderable* asRenderable() = 0;
};

class Buffer : public Utils::Object {
public:
  virtual Renderer* getRenderer() = 0;
  virtual void pushView() = 0;
  virtual void pushViewport(const float rect[4], u32 keepAspect) = 0;
  virtual ZyResult pushClipRect(const float rect[4]) = 0;
  virtual void setViewport(const float rect[4], u32 keepAspect) = 0;
  virtual ZyResult setClipRect(const float rect[4]) = 0;
  virtual void popViewport() = 0;
  virtual void popClipRect() = 0;
  virtual const float* getClipRect() = 0;
  virtual void getSize(float& width, float& height) = 0;
  virtual Vec2f getPixelAspect() = 0;
  virtual ZyResult resize(u32 width, u32 height) = 0;
  virtual u32 getDisplayMode() = 0;
  virtual void setDisplayMode(u32 mode) = 0;
  virtual void setClearColour(const u32& colour) = 0;
  virtual u32 getClearColour() = 0;
};

// An object handed to Renderer::attachToDisplay.
class DisplayClient : public Utils::Object {
public:
  virtual ZyResult attachToDisplay(uintptr_t argument, void* nativeHandle) = 0;
};

class Renderer : public Utils::Object {
public:
  virtual void close() = 0;
  virtual Buffer* getScreenBuffer() = 0;
  virtual Buffer* createBuffer(u32 width, u32 height, u32 ignored, Texture** outTexture) = 0;
  virtual VertexArray* createVertexArray(u32 formatFlags, u32 count) = 0;
  virtual Model* createModel(VertexArray* vertexArray, u32 kind, u32 primitiveCount) = 0;
  virtual Model* createUModel() = 0;
  virtual DynamicModel* createDynamicModel() = 0;
  virtual DynamicModel* createDynamicModelOfKind(u32 kind, u32 formatFlags) = 0;
  virtual Shader* createShader() = 0;
  virtual Shader* createTexturedShader(Texture* texture) = 0;
  virtual Texture* createTexture(u32 levels, const Image::Format* format, u32 flags) = 0;
  virtual Material* createMaterial() = 0;
  virtual Light* createLight(int kind) = 0;
  virtual LightList* createLightList() = 0;
  virtual DriverInputDevice* openInputDevice(const char* driverName, int kind) = 0;
  virtual void attachInputDriver(const char* driverName, int a, int b) = 0;
  virtual void setRenderTarget(Buffer* buffer) = 0;
  virtual Buffer* getRenderTarget() = 0;
  virtual ZyResult setMaterialOverride(u32 bit, float value) = 0;
  virtual void clearMaterialOverrides() = 0;
  virtual void setClipping(int on) = 0;
  virtual int getClipping() = 0;
  virtual ZyResult pushMatrix(u32 mode) = 0;
  virtual ZyResult pushLoadMatrix(u32 mode, const Matrix4& m) = 0;
  // The handle is a u32 here, but MatrixStack stores 16 bits and keeps 0xFFFF for no handle, so a
  // handle has to stay below 0xFFFF.
  virtual ZyResult pushMatrixHandle(u32 mode, u32 handle) = 0;
  virtual ZyResult loadMatrix(u32 mode, const Matrix4& m) = 0;
  virtual ZyResult loadMatrixHandle(u32 mode, u32 handle) = 0;
  virtual ZyResult multMatrix(u32 mode, const Matrix4& m) = 0;
  virtual ZyResult multMatrixHandle(u32 mode, u32 handle) = 0;
  virtual ZyResult getMatrix(u32 mode, Matrix4& out) = 0;
  virtual ZyResult popMatrix(u32 mode) = 0;
  // A RenderState has room for 256 recorded values, which bounds a useful count.
  virtual void setRecordedStateCount(u32 count) = 0;
  virtual u32 getRecordedStateCount() = 0;
  // getStateValue returns 16 bits, so a value above 65535 cannot be read back whole.
  virtual ZyResult setStateValue(u32 index, u32 value) = 0;
  virtual u16 getStateValue(u32 index) = 0;
  virtual Vec3f getCameraPosition() = 0;
  virtual void setPerspective(const float rect[4], float n, float f) = 0;
  virtual void setOrthographic(const float rect[4], float n, float f) = 0;
  virtual void getViewMatrix(Matrix4& out) = 0;
  virtual void getWindowMatrix(Matrix4& out) = 0;
  virtual void getWorldToClipMatrix(Matrix4& out) = 0;
  virtual void setFogColour(const Vec3f& colour) = 0;
  virtual Vec3f getFogColour() = 0;
  virtual void setFogMode(u32 mode) = 0;
  virtual u32 getFogMode() = 0;
  virtual ZyResult setClearColour(const u32& colour) = 0;
  virtual void setFogStart(float s) = 0;
  virtual void setFogEnd(float e) = 0;
  virtual u32 getClearColour() = 0;
  virtual float getFogStart() = 0;
  virtual float getFogEnd() = 0;
  virtual ZyResult setTextureCacheSize(u32 bytes) = 0;
  virtual u32 getTextureCacheSize() = 0;
  virtual ZyResult enableFeature(u32 n) = 0;
  virtual ZyResult disableFeature(u32 n) = 0;
  virtual ZyResult attachToDisplay(DisplayClient* object, uintptr_t argument) = 0;
  virtual u32 getPointOutcode(const Vec3f& point, Vec4f& clip, u32& outcode) = 0;
  virtual void unprojectPoint(const Vec4f& clip, Vec3f& out) = 0;
  virtual int clipPolygon(VertexArray* vertices, u32 count, const u16* indices,
                          VertexArray** out) = 0;
  virtual int classifyBounds(const Box3f& box) = 0;
  virtual ZyResult drawModel(Model* model, Shader* shader, Material* material, LightList* lights,
                             uintptr_t userArg) = 0;
  // Takes the drawable face, so dynamic models can be drawn too, through asRenderable(); drawModel
  // accepts only a Model.
  virtual ZyResult drawPrimitives(Renderable* model, Shader* shader, Material* material,
                                  LightList* lights, uintptr_t userArg) = 0;
  virtual ZyResult swapBuffers() = 0;
  virtual void clear(u32 flags) = 0;
  virtual void flushDeferred() = 0;
  virtual u32 getCounterA() = 0;
  virtual void resetCounterA() = 0;
  virtual u32 getCounterB() = 0;
  virtual void resetCounterB() = 0;
  virtual u32 getStateChangeCount() = 0;
  virtual void resetStateChangeCount() = 0;
  virtual u32 getFrameCount() = 0;
  virtual void resetFrameCount() = 0;
  virtual int getEvent(InputEvent& out, int wait) = 0;
};

// The renderer, or null when the display driver is missing or won't open.
// A null driver name selects "PS2".
Renderer* createRenderer(void* nativeHandle, u32 display1, const char* driverName, u32 display2,
                         u32 display3, u32 display4, u32 display5);

}  // namespace Draw
