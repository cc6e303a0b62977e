// The PS2 display driver "PS2" and its device: the assembly point of the
// display machinery (DMA manager, image-transfer pool, VU pipeline, packet
// pools, texture memory, display state, frame chains, GPU sampler) and the
// transform-and-lighting state the renderer hands it.
#pragma once

#include "draw/device.h"
#include "maths/fastmaths.h"
#include "utils/types.h"

namespace Draw {

class DmaChain;
class Ps2Buffer;
class Ps2DisplayState;
class Ps2DmaManager;
class Ps2FrameChains;
class Ps2GpuSampler;
class Ps2LoadImagePool;
class Ps2PacketPools;
class Ps2TextureMemory;
class Ps2VUPipeline;

// What the renderer's native handle points at when it opens "PS2"; null
// reads as both fields 0.
struct Ps2DisplayParameters {
  u32 tvSystem;    // 0 NTSC, anything else PAL
  u32 gpuSampler;  // non-zero: create the GPU activity sampler
};

class Ps2DisplayDriver : public DisplayDriver {
public:
  Ps2DisplayDriver() : DisplayDriver("PS2") {}
  DisplayDevice* open(void* nativeHandle, EventQueue* eventQueue) override;
};

// Input event kind posted when the run asks to close (the window closed, or
// the frame limit reached).
constexpr u32 INPUT_CLOSE_REQUEST = 0x11;

class Ps2DisplayDevice : public DisplayDevice, public TandLPipeline {
public:
  // Feature bits.
  enum : u32 { FEATURE_VBLANK = 1, FEATURE_2 = 2, FEATURE_CODE_SET = 4 };
  // Transform kinds behind the device's matrix handles.
  enum : u32 {
    KIND_MODEL = 0,
    KIND_1 = 1,
    KIND_2 = 2,
    KIND_COMBINED = 3,
    KIND_VIEWPORT = 4,
    KIND_DEPTH_REMAP = 5,
    KIND_IDENTITY = 6,
    KIND_COUNT = 7
  };

  Ps2DisplayDevice(const Ps2DisplayParameters* parameters, EventQueue* eventQueue);
  ~Ps2DisplayDevice() override;

  // DisplayDevice
  // False when memory ran out while it was made.
  bool isOpen() override { return m_open; }
  void close() override;
  TandLPipeline* getTandLPipeline() override { return this; }
  ZyResult present() override;
  void beginDeferredDraws() override {}
  ZyResult enableFeature(u32 feature) override;
  ZyResult disableFeature(u32 feature) override;
  ZyResult createBackBuffer(void* nativeHandle, u32 a, u32 width, u32 height, u32 colourBits, u32 c,
                            DisplayBuffer** out) override;
  ZyResult createTextureBuffer(u32 width, u32 height, const Image::Format* format, DisplayBuffer** out) override;
  void createOffscreenBuffer(u32 width, u32 height, DisplayBuffer** out) override;
  ZyResult createTexture(u32 levels, const Image::Format* format, u32 flags, DisplayTexture** out) override;
  void createShader(SimpleShader** out) override;
  ZyResult createVertexArray(u32 formatFlags, u32 count, SimpleVertexArray** out) override;
  ZyResult createPrimitiveArray(u32 kind, u32 count, SimplePrimitiveArray** out) override;
  ZyResult createModel(SimpleVertexArray* vertexArray, const u16* indices, u32 kind, u32 primitiveCount,
                       SimpleModel** out) override;
  ZyResult createDynamicModel(u32 kind, u32 formatFlags, SimpleDynamicModel** out) override;
  void setRenderTarget(DisplayBuffer* buffer) override;
  ZyResult attachTexture(DisplayBuffer* buffer, SimpleLight* light, u32 value) override;
  void setClipping(int on) override;
  ZyResult setTextureCacheSize(u32 bytes) override;
  u32 getTextureCacheSize() override;

  // TandLPipeline
  void setTransform(u16 matrixHandle, u32 kind) override;
  ZyResult setStateValue(u32 index, u16 value) override;
  void setViewport(const float rect[4]) override;
  void setScissor(const float rect[4]) override;
  ZyResult createLight(u32 kind, SimpleLight** out) override;
  ZyResult createLightList(SimpleLightList** out) override;
  void createMaterial(SimpleMaterial** out) override;
  void setFogColour(const u32* packed) override;
  void setFogMode(u32 mode) override;
  ZyResult setClearColour(const u32* packed) override;
  void setFogStart(float s) override;
  void setFogEnd(float e) override;
  int getMaxLights() override { return 8; }
  void reserved() override {}

  // Presentation (the vertical-blank handler and the poll hook).
  static int onVerticalBlank(int cause, void* device);
  static int onVerticalBlankPoll(void* device);
  // Points the read circuits at the finished frame.
  void showFrame();
  // Selects the other half of the double buffer for drawing.
  void switchDrawBuffer();
  // Programs the display circuits for the bound screen buffer.
  void setupDisplay(int reset, DmaChain& chain);
  // Closes and starts the frame's chains and opens the next frame's.
  void endFrameChains();

  // The GPU sampler's handlers.
  static int onTimerSample(int cause, void* sampler);
  static int onVif1Interrupt(int cause, void* sampler);

  // 64-byte matrix behind the transform handle of a kind.
  float* transformMatrixAddress(u32 kind) const;
  // out = a x b, row vectors, 16 floats each (16-byte aligned).
  static void multiplyMatrices(const float* a, const float* b, float* out);
  void setViewportScale(u32 width, u32 height);
  // A buffer going away stops being the target.
  void forgetRenderTarget(const Ps2Buffer* buffer);

  u32 features() const { return m_features; }
  u32 tvSystem() const { return m_tvSystem; }
  EventQueue* eventQueue() const { return m_eventQueue; }
  const float* viewportScale() const { return m_viewportScale; }
  const float* fogRecord() const { return m_fogRecord; }
  u32 fogMode() const { return m_fogMode; }
  u32 fogColour() const { return m_fogColour; }
  Ps2Buffer* renderTarget() const { return m_renderTarget; }
  u32 windingFlag() const { return m_windingFlag; }
  u16 stateValue(u32 index) const { return m_stateValues[index & 255]; }
  bool sceneDataDirty() const { return m_sceneDataDirty != 0; }
  // Answers whether it was set, and clears it.
  bool takeSceneDataDirty() {
    const bool dirty = m_sceneDataDirty != 0;
    m_sceneDataDirty = 0;
    return dirty;
  }
  const s32* viewportRect() const { return m_viewportRect; }
  const s32* scissorRect() const { return m_scissorRect; }
  int vblankHandler() const { return m_vblankHandler; }
  ZyFastMaths::MatrixHandle transformHandle(u32 kind) const { return m_handles[kind]; }

  Ps2DisplayState* displayState() const { return m_displayState; }
  Ps2DmaManager* dmaManager() const { return m_dmaManager; }
  Ps2LoadImagePool* imageUploadPool() const { return m_imageUploadPool; }
  Ps2PacketPools* packetPools() const { return m_packetPools; }
  Ps2TextureMemory* textureMemory() const { return m_textureMemory; }
  Ps2FrameChains* frameChains() const { return m_frameChains; }
  Ps2VUPipeline* vuPipeline() const { return m_vuPipeline; }
  Ps2GpuSampler* gpuSampler() const { return m_gpuSampler; }

private:
  Ps2DisplayDevice(const Ps2DisplayDevice&) = delete;
  Ps2DisplayDevice& operator=(const Ps2DisplayDevice&) = delete;

  void installVblankHandler();
  void removeVblankHandler();
  bool build();
  void createSampler();
  void allocateHandles();
  // Depth scale c = 2^(b-1) / 2 of the viewport matrix for depthBits.
  static float depthScale(u32 depthBits);
  void waitForIdlePath();
  void postCloseRequest();
  void roundRect(const float rect[4], s32 out[4]) const;

  u32 m_features;
  u32 m_tvSystem;
  u32 m_samplerWanted;
  EventQueue* m_eventQueue;
  alignas(16) float m_viewportScale[4];
  Ps2Buffer* m_renderTarget;
  u32 m_windingFlag;
  s32 m_viewportRect[4];
  s32 m_scissorRect[4];
  volatile u32 m_frameReady, m_frameShown;
  // A frame chain has run: the GS draw registers hold a draw buffer.
  bool m_frameStarted;
  int m_vblankHandler;
  int m_presentEvent;
  u16 m_stateValues[256];
  ZyFastMaths::MatrixHandle m_handles[KIND_COUNT];
  bool m_handlesOwned[KIND_COUNT];
  Ps2DisplayState* m_displayState;
  Ps2DmaManager* m_dmaManager;
  Ps2LoadImagePool* m_imageUploadPool;
  Ps2PacketPools* m_packetPools;
  Ps2TextureMemory* m_textureMemory;
  Ps2FrameChains* m_frameChains;
  Ps2VUPipeline* m_vuPipeline;
  Ps2GpuSampler* m_gpuSampler;
  u32 m_sceneDataDirty;
  u32 m_fogColour;
  alignas(16) float m_fogRecord[8];
  u32 m_fogMode;
  bool m_open;
};

}  // namespace Draw
