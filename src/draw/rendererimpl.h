// The platform-neutral renderer.
#pragma once

#include "draw/deferred.h"
#include "draw/device.h"
#include "draw/draw.h"
#include "draw/matrixstack.h"
#include "draw/warehouse.h"
#include "input/input.h"
#include "maths/fastmaths.h"

namespace Draw {

// The pointers declared below need no more than this name. Code that calls a BufferImpl member, or
// converts one to Buffer*, needs the full type.
class BufferImpl;

// One object with two base faces. Warehouse is the first base and Renderer the second, so a
// pointer to the Renderer part may hold a different address from the object itself. Convert with
// rendererFace() and fromFace(), which let the compiler adjust the address; a trip through void*
// would lose that adjustment.
class RendererImpl : public Warehouse, public Renderer {
public:
  // The first two values size arrays below: m_stateValues takes subscripts 0 to 255 and
  // m_overrideValues takes 0 to 16. Any index from a caller has to be checked against them before
  // it reaches those arrays.
  enum { MAX_STATE_VALUES = 256, OVERRIDE_COUNT = 17, CLIP_FEATURE = 4 };

  RendererImpl();
  ~RendererImpl() override;

  // Construction past the warehouse and the stacks; false when no display
  // device could be opened.
  bool init(void* nativeHandle, u32 display1, const char* driverName, u32 display2, u32 display3,
            u32 display4, u32 display5);

  // Static, so it needs no instance and can run before a renderer exists.
  static void registerLogCategory();

  // Renderer
  void close() override;
  Buffer* getScreenBuffer() override;
  Buffer* createBuffer(u32 width, u32 height, u32 ignored, Texture** outTexture) override;
  VertexArray* createVertexArray(u32 formatFlags, u32 count) override;
  Model* createModel(VertexArray* vertexArray, u32 kind, u32 primitiveCount) override;
  Model* createUModel() override;
  DynamicModel* createDynamicModel() override;
  DynamicModel* createDynamicModelOfKind(u32 kind, u32 formatFlags) override;
  Shader* createShader() override;
  Shader* createTexturedShader(Texture* texture) override;
  Texture* createTexture(u32 levels, const Image::Format* format, u32 flags) override;
  Material* createMaterial() override;
  Light* createLight(int kind) override;
  LightList* createLightList() override;
  DriverInputDevice* openInputDevice(const char* driverName, int kind) override;
  void attachInputDriver(const char* driverName, int a, int b) override;
  void setRenderTarget(Buffer* buffer) override;
  Buffer* getRenderTarget() override;
  ZyResult setMaterialOverride(u32 bit, float value) override;
  void clearMaterialOverrides() override;
  void setClipping(int on) override;
  int getClipping() override;
  ZyResult pushMatrix(u32 mode) override;
  ZyResult pushLoadMatrix(u32 mode, const Matrix4& m) override;
  ZyResult pushMatrixHandle(u32 mode, u32 handle) override;
  ZyResult loadMatrix(u32 mode, const Matrix4& m) override;
  ZyResult loadMatrixHandle(u32 mode, u32 handle) override;
  ZyResult multMatrix(u32 mode, const Matrix4& m) override;
  ZyResult multMatrixHandle(u32 mode, u32 handle) override;
  ZyResult getMatrix(u32 mode, Matrix4& out) override;
  ZyResult popMatrix(u32 mode) override;
  void setRecordedStateCount(u32 count) override;
  u32 getRecordedStateCount() override;
  // The value arrives as 32 bits but a slot in m_stateValues holds 16, and getStateValue() returns
  // 16. Nothing above 65535 can be read back whole.
  ZyResult setStateValue(u32 index, u32 value) override;
  u16 getStateValue(u32 index) override;
  Vec3f getCameraPosition() override;
  // An array parameter is only a pointer in C++, so the 4 in rect is not enforced by the compiler.
  // The caller must supply four readable floats; the same holds for the other projection methods.
  void setPerspective(const float rect[4], float n, float f) override;
  void setOrthographic(const float rect[4], float n, float f) override;
  void getViewMatrix(Matrix4& out) override;
  void getWindowMatrix(Matrix4& out) override;
  void getWorldToClipMatrix(Matrix4& out) override;
  void setFogColour(const Vec3f& colour) override;
  Vec3f getFogColour() override;
  void setFogMode(u32 mode) override;
  u32 getFogMode() override;
  ZyResult setClearColour(const u32& colour) override;
  void setFogStart(float s) override;
  void setFogEnd(float e) override;
  u32 getClearColour() override;
  float getFogStart() override;
  float getFogEnd() override;
  ZyResult setTextureCacheSize(u32 bytes) override;
  u32 getTextureCacheSize() override;
  ZyResult enableFeature(u32 n) override;
  ZyResult disableFeature(u32 n) override;
  ZyResult attachToDisplay(DisplayClient* object, uintptr_t argument) override;
  u32 getPointOutcode(const Vec3f& point, Vec4f& clip, u32& outcode) override;
  void unprojectPoint(const Vec4f& clip, Vec3f& out) override;
  int clipPolygon(VertexArray* vertices, u32 count, const u16* indices,
                  VertexArray** out) override;
  int classifyBounds(const Box3f& box) override;
  ZyResult drawModel(Model* model, Shader* shader, Material* material, LightList* lights,
                     uintptr_t userArg) override;
  ZyResult drawPrimitives(Renderable* model, Shader* shader, Material* material,
                          LightList* lights, uintptr_t userArg) override;
  ZyResult swapBuffers() override;
  void clear(u32 flags) override;
  void flushDeferred() override;
  // These counters are 32-bit unsigned and wrap to 0 after 4294967295. The difference of two
  // readings stays right across one wrap: 5 minus 4294967290 gives 11. Each reset clears its own
  // counter and leaves the other three running.
  u32 getCounterA() override { return m_counterA; }
  void resetCounterA() override { m_counterA = 0; }
  u32 getCounterB() override { return m_counterB; }
  void resetCounterB() override { m_counterB = 0; }
  u32 getStateChangeCount() override { return m_stateChangeCount; }
  void resetStateChangeCount() override { m_stateChangeCount = 0; }
  u32 getFrameCount() override { return m_frameCount; }
  void resetFrameCount() override { m_frameCount = 0; }
  int getEvent(InputEvent& out, int wait) override;

  // Internal operations.
  void applyMatrix(u32 mode);
  void flushTransforms();
  void applyViewport(BufferImpl* buffer, int withViewport);
  void loadModelToWindow();
  void refreshWorldToWindow();
  void restoreDeviceState();
  Material* applyMaterialOverrides(Material* material);
  void windowMatrices(Matrix4& aspect, Matrix4& viewport);
  // The projections of setPerspective and setOrthographic, not loaded.
  void makePerspective(const float rect[4], float n, float f, Matrix4& out);
  void makeOrthographic(const float rect[4], float n, float f, Matrix4& out);
  // Null after forgetTarget() has dropped the current buffer, so test the result before using it.
  BufferImpl* currentTarget() const { return m_target; }
  // A dying buffer stops being the target.
  void forgetTarget(BufferImpl* buffer) {
    // Compared first, because destroying some other buffer must not disturb the current target.
    // The pointer is cleared without a release.
    if (m_target == buffer) m_target = nullptr;
  }

  // A bare pointer with no reference added for the caller. VertexArrayImpl::upload() tests it for
  // null and puts off its work when there is no device; other users need the same test.
  DisplayDevice* device() const { return m_device; }
  TandLPipeline* tandl() const { return m_tandl; }
  EventQueue* eventQueue() const { return m_eventQueue; }
  ZyFastMaths::MathsManager* maths() const { return m_maths; }
  int maxLights() const { return m_maxLights; }
  u32 matrixGeneration() const { return m_matrixGeneration; }
  u32 snapshotGeneration() const { return m_snapshotGeneration; }
  WorldToWindow* snapshot() const { return m_worldToWindow; }
  u16 viewHandle() const { return m_handles[0]; }
  // The mask keeps the subscript inside the four stacks, so a mode of 6 reads stack 2 instead of
  // failing. This differs from validMode(), which rejects 6. A caller that must notice a bad mode
  // has to test it first.
  u16 stackTopHandle(u32 mode) const { return m_stacks[mode & 3].topHandle(); }
  int clipFeature() const { return m_clipFeature; }
  LightViewPass* lightViewPass() const { return m_lightViewPass; }
  // Returned by reference: callers change m_lockedLevels in place, and all of them share the one
  // value.
  u32& lockedLevels() { return m_lockedLevels; }
  Renderer* rendererFace() { return this; }
  // An unchecked downcast, correct only when r really is the Renderer part of a RendererImpl. A
  // null pointer stays null.
  static RendererImpl* fromFace(Renderer* r) { return static_cast<RendererImpl*>(r); }

private:
  bool openDisplayDevice(void* nativeHandle, const char* driverName);
  InputDriver* findInputDriver(const char* driverName);
  u32 packedFogColour() const;
  // The parameter is unsigned, so a negative number passed in becomes huge and fails too: -1
  // arrives as 4294967295.
  static bool validMode(u32 mode) { return mode < 4; }

  EventQueue* m_eventQueue;
  DisplayDevice* m_device;
  TandLPipeline* m_tandl;
  BufferImpl* m_screenBuffer;
  // Must not outlive its buffer: a buffer that is going away has to pass through forgetTarget(),
  // or this would be left dangling.
  BufferImpl* m_target;
  int m_clipping;
  // The size is tied to validMode() and to the mask in stackTopHandle(). With a fifth stack, mode
  // & 3 would still stop at 3 and never reach it.
  MatrixStack m_stacks[4];
  u32 m_recordedStateCount;
  u16 m_stateValues[MAX_STATE_VALUES];
  u32 m_matrixGeneration;
  // view, projection-to-window, world-to-window, model-to-window scratch
  ZyFastMaths::MatrixHandle m_handles[4];
  int m_modelDirty, m_objectDirty;
  u32 m_snapshotGeneration;
  WorldToWindow* m_worldToWindow;
  ZyFastMaths::MathsManager* m_maths;
  u32 m_overrideMask;
  float m_overrideValues[OVERRIDE_COUNT];
  int m_clipFeature;
  u32 m_counterA, m_counterB, m_stateChangeCount, m_frameCount;
  Vec3f m_fogColour;
  u32 m_fogMode;
  u32 m_clearColour;
  float m_fogStart, m_fogEnd;
  int m_maxLights;
  u32 m_lockedLevels;
  LightViewPass* m_lightViewPass;
  bool m_handlesAllocated;
};

}  // namespace Draw
