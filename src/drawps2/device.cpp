/*
 * Implements the display device on the PS2: it owns the DMA, packet, texture memory and VU parts,
 * creates the drawing objects, and presents frames. Drawing goes into chains kept by the frame
 * chains object; present flushes them, has the finished frame shown, switches the draw buffer and
 * opens the next frame. With the vertical blank feature on, the interrupt handler and a poll hook
 * share two flags and an event with present. Matrix, viewport and fog setters store their values
 * and mark the scene data dirty when something changed. Parts are built in dependency order, and
 * the destructor first waits for the hardware to go idle.
 */
#include "drawps2/device.h"

#include <cstring>
#include <new>

#include "draw/drawlog.h"
#include "drawps2/buffers.h"
#include "drawps2/display.h"
#include "drawps2/dma.h"
#include "drawps2/dynmodel.h"
#include "drawps2/framechains.h"
#include "drawps2/lights.h"
#include "drawps2/material.h"
#include "drawps2/model.h"
#include "drawps2/packets.h"
#include "drawps2/parray.h"
#include "drawps2/sampler.h"
#include "drawps2/shader.h"
#include "drawps2/texmem.h"
#include "drawps2/texture.h"
#include "drawps2/varray.h"
#include "drawps2/vupipeline.h"
#include "ee/kernel.h"
#include "ee/libdma.h"
#include "ee/libgraph.h"
#include "hw/regbus.h"
#include "image/format.h"
#include "input/input.h"
#include "maths/scalar.h"
#include "sys/ps2/systhread.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "utils/result.h"

namespace Draw {

namespace {

// Registers the driver during static initialisation. The driver is a member, so it exists before
// the constructor body passes its address on and lives as long as the registrar.
struct DriverRegistrar {
  DriverRegistrar() {
    Zy::registerDriver("Display", &driver);
    Utils::Log::global()->categoryIndex("render");
  }
  Ps2DisplayDriver driver;
} g_driver;

constexpr u32 VIF1_BUSY = 7;
constexpr u32 GIF_BUSY = 0x1F000C00;
constexpr u32 SAMPLER_PERIOD = 100;
constexpr u32 SAMPLER_CAPACITY = 10000;
constexpr u32 SAMPLER_STEP = 5;

Matrix4 identity() {
  Matrix4 m;
  Matrix4::setIdentity(m);
  return m;
}

// True when neither VIF1 nor the GIF reports work, which means a submitted frame has been drawn
// completely.
bool pathIdle() {
  return ((hw::regRead32(hw::VIF1_STAT) & VIF1_BUSY) | (hw::regRead32(hw::GIF_STAT) & GIF_BUSY)) == 0;
}

}  // namespace

DisplayDevice* Ps2DisplayDriver::open(void* nativeHandle, EventQueue* eventQueue) {
  // Null means no memory for the device itself. A device whose build failed is still returned,
  // with m_open false.
  return new (std::nothrow) Ps2DisplayDevice(static_cast<const Ps2DisplayParameters*>(nativeHandle), eventQueue);
}

// ---------------------------------------------------------------- lifecycle

Ps2DisplayDevice::Ps2DisplayDevice(const Ps2DisplayParameters* parameters, EventQueue* eventQueue)
    : m_features(7),
      m_tvSystem(parameters ? parameters->tvSystem : 0),
      m_samplerWanted(parameters ? parameters->gpuSampler : 0),
      m_eventQueue(Utils::retainObject(eventQueue)),
      m_viewportScale{0, 0, 0, 0},
      m_renderTarget(nullptr),
      m_windingFlag(1),
      m_viewportRect{-1, -1, -1, -1},
      m_scissorRect{-1, -1, -1, -1},
      m_frameReady(0),
      m_frameShown(0),
      m_frameStarted(false),
      m_vblankHandler(-1),
      m_presentEvent(-1),
      m_stateValues{},
      m_handles{},
      m_handlesOwned{},
      m_displayState(nullptr),
      m_dmaManager(nullptr),
      m_imageUploadPool(nullptr),
      m_packetPools(nullptr),
      m_textureMemory(nullptr),
      m_frameChains(nullptr),
      m_vuPipeline(nullptr),
      m_gpuSampler(nullptr),
      m_sceneDataDirty(0),
      m_fogColour(0xFFFFFFFFu),
      m_fogRecord{0, 0, 0, 0, 0, 0, 0, 0},
      m_fogMode(0),
      m_open(false) {
  m_open = build();
}

// Any request refused while the parts are made leaves the device closed;
// the destructor takes apart what was made.
bool Ps2DisplayDevice::build() {
  // Taken before anything is made, so that the last line also catches a refusal inside a part that
  // carried on regardless.
  const u32 refused = Utils::Allocator::refusedRequests();
  m_presentEvent = sysCreateEvent(false, false);
  if (m_presentEvent < 0) return false;
  // Added only once the event exists, since the hook signals it.
  sysAddPollHook(onVerticalBlankPoll, this);
  // The DMA manager comes first because the upload pool and the VU pipeline are constructed with
  // it.
  if (!(m_dmaManager = Utils::makeWhole<Ps2DmaManager>(this))) return false;
  if (!(m_imageUploadPool = Utils::makeWhole<Ps2LoadImagePool>(m_dmaManager))) return false;
  if (!(m_vuPipeline = Utils::makeWhole<Ps2VUPipeline>(this, m_dmaManager))) return false;
  if (!(m_packetPools = Utils::makeWhole<Ps2PacketPools>(this))) return false;
  // Has to wait for the packet pools, which are made after the pipeline.
  m_vuPipeline->setupCodeAddresses(m_packetPools);
  if (!(m_textureMemory = Utils::makeWhole<Ps2TextureMemory>(this))) return false;
  if (!(m_displayState = Utils::makeWhole<Ps2DisplayState>(m_tvSystem, this))) return false;
  if (!(m_frameChains = Utils::makeWhole<Ps2FrameChains>(this))) return false;
  m_vuPipeline->initVU();
  endFrameChains();
  if (m_samplerWanted) createSampler();
  const u32 black = 0;
  setFogColour(&black);
  setFogStart(0.0f);
  setFogEnd(0.0f);
  // Size and depth come from the display state, so this and allocateHandles must follow its
  // creation.
  setViewportScale(m_displayState->width(), m_displayState->height());
  allocateHandles();
  m_sceneDataDirty = 1;
  eeFlushCache(0);
  // Installed last, because the interrupt handler reaches the display state through showFrame.
  installVblankHandler();
  return !Utils::refusedSince(refused);
}

void Ps2DisplayDevice::createSampler() {
  m_gpuSampler = new (std::nothrow) Ps2GpuSampler(this, SAMPLER_PERIOD, SAMPLER_CAPACITY);
  // The sampler is optional; without it the pointer stays null and its users test for that.
  if (!m_gpuSampler) return;
  m_gpuSampler->setStep(SAMPLER_STEP);
  EnableIntc(INTC_TIMER1);
  m_packetPools->installVif1Handler(m_gpuSampler);
}

// Half of the depth range that the viewport matrix spans. 16 bits counts as 20 and gives 262144;
// 24 and 32 bits both give 4194304.
float Ps2DisplayDevice::depthScale(u32 depthBits) {
  const u32 b = depthBits == 16 ? 20 : depthBits < 24 ? depthBits : 24;
  return (float)(1u << (b - 1)) / 2.0f;
}

void Ps2DisplayDevice::allocateHandles() {
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  // Four kinds get handles of their own, and m_handlesOwned records which allocations succeeded.
  for (u32 kind : {KIND_COMBINED, KIND_VIEWPORT, KIND_DEPTH_REMAP, KIND_IDENTITY})
    m_handlesOwned[kind] = ZY_SUCCEEDED(maths->allocMatrixHandle(m_handles[kind]));
  maths->loadMatrix(identity());
  maths->storeMatrixHandle(m_handles[KIND_IDENTITY]);
  // Until the renderer gives its transforms, they are the identity.
  maths->storeMatrixHandle(m_handles[KIND_COMBINED]);
  // These share the identity handle and are not marked as owned, so the destructor frees that
  // handle once.
  m_handles[KIND_MODEL] = m_handles[KIND_1] = m_handles[KIND_2] = m_handles[KIND_IDENTITY];
  Matrix4 viewport = identity();
  const float c = depthScale(m_displayState->depthBits());
  // At width 640 the scale is 320, mapping -1 to 1 onto 1728 to 2368, the same centring on 2048
  // that the buffers put in XYOFFSET. The y scale is negative because screen lines count
  // downwards.
  viewport.m[0][0] = (float)(m_displayState->width() / 2);
  viewport.m[1][1] = -(float)(m_displayState->height() / 2);
  // Depth runs backwards: z of -1 maps to 2c and z of 1 maps to 0, so nearer points get larger
  // values.
  viewport.m[2][2] = -c;
  viewport.m[3][0] = 2048.0f;
  viewport.m[3][1] = 2048.0f;
  viewport.m[3][2] = c;
  viewport.kind = 0xFF;
  maths->loadMatrix(viewport);
  maths->storeMatrixHandle(m_handles[KIND_VIEWPORT]);
  Matrix4 remap = identity();
  // Turns depth 0 to w into -w to w; setTransform multiplies this into the combined matrix.
  remap.m[2][2] = 2.0f;
  remap.m[3][2] = -1.0f;
  remap.kind = 0xFF;
  maths->loadMatrix(remap);
  maths->storeMatrixHandle(m_handles[KIND_DEPTH_REMAP]);
}

Ps2DisplayDevice::~Ps2DisplayDevice() {
  // Nothing may be freed while the hardware can still read packets from memory.
  while ((hw::regRead32(hw::VIF1_STAT) & 15) || (hw::regRead32(hw::GIF_STAT) & 0xC00)) {
  }
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  // Handles given through setTransform belong to the caller and are skipped.
  for (u32 kind = 0; kind < KIND_COUNT; ++kind)
    if (m_handlesOwned[kind]) maths->freeMatrixHandle(m_handles[kind]);
  // The interrupt handler uses the display state and the sampler, so it goes before they are
  // deleted.
  removeVblankHandler();
  sysRemovePollHook(onVerticalBlankPoll, this);
  if (m_presentEvent >= 0) sysDestroyEvent(m_presentEvent);
  Utils::releaseObject(m_eventQueue);
  m_eventQueue = nullptr;
  delete m_frameChains;
  m_frameChains = nullptr;
  delete m_vuPipeline;
  m_vuPipeline = nullptr;
  delete m_displayState;
  // forgetRenderTarget tests this pointer, so it must not keep its old value after the delete.
  m_displayState = nullptr;
  delete m_textureMemory;
  m_textureMemory = nullptr;
  if (m_gpuSampler) {
    // Needs the packet pools, which are therefore deleted after the sampler.
    m_packetPools->removeVif1Handler();
    delete m_gpuSampler;
    m_gpuSampler = nullptr;
  }
  delete m_imageUploadPool;
  delete m_packetPools;
  // Last, since the upload pool and the VU pipeline were built on it.
  delete m_dmaManager;
}

// Drops just the event queue, which ends close requests; the other parts stay until the
// destructor.
void Ps2DisplayDevice::close() {
  Utils::releaseObject(m_eventQueue);
  m_eventQueue = nullptr;
}

void Ps2DisplayDevice::installVblankHandler() {
  // A handle of 0 or more means installed, so a repeated call from build or enableFeature adds no
  // second handler.
  if (m_vblankHandler >= 0) return;
  m_vblankHandler = AddIntcHandler2(INTC_VBLANK_START, onVerticalBlank, 0, this);
  EnableIntc(INTC_VBLANK_START);
}

void Ps2DisplayDevice::removeVblankHandler() {
  if (m_vblankHandler < 0) return;
  RemoveIntcHandler(INTC_VBLANK_START, m_vblankHandler);
  DisableIntc(INTC_VBLANK_START);
  m_vblankHandler = -1;
}

ZyResult Ps2DisplayDevice::enableFeature(u32 feature) {
  switch (feature) {
    case FEATURE_VBLANK:
      // Install and remove go with the feature bit, because present waits for an event that
      // depends on the interrupt. Unknown features answer 1.
      if (!(m_features & FEATURE_VBLANK)) {
        installVblankHandler();
        m_features |= FEATURE_VBLANK;
      }
      return 0;
    case FEATURE_2:
    case FEATURE_CODE_SET:
      m_features |= feature;
      return 0;
    default:
      return 1;
  }
}

ZyResult Ps2DisplayDevice::disableFeature(u32 feature) {
  switch (feature) {
    case FEATURE_VBLANK:
      // Once the bit is cleared, present waits for the hardware by polling and shows the frame
      // itself.
      if (m_features & FEATURE_VBLANK) {
        removeVblankHandler();
        m_features &= ~FEATURE_VBLANK;
      }
      return 0;
    case FEATURE_2:
    case FEATURE_CODE_SET:
      m_features &= ~feature;
      return 0;
    default:
      return 1;
  }
}

// ---------------------------------------------------------------- creators

ZyResult Ps2DisplayDevice::createBackBuffer(void*, u32, u32 width, u32 height, u32 colourBits, u32,
                                            DisplayBuffer** out) {
  Ps2BackBuffer* buffer = Utils::makeWhole<Ps2BackBuffer>(this, width, height, colourBits);
  if (out) *out = buffer;
  return buffer ? 0 : ZY_E_OUTOFMEMORY;
}

ZyResult Ps2DisplayDevice::createTextureBuffer(u32 width, u32 height, const Image::Format* format,
                                               DisplayBuffer** out) {
  // No format means 16 bits. Ps2Buffer fixes texture buffers at 16 bits whatever is passed here.
  const u32 bits = format ? (u32)format->bitsPerPixel() : 16;
  Ps2TextureBuffer* buffer = Utils::makeWhole<Ps2TextureBuffer>(this, width, height, bits);
  if (out) *out = buffer;
  return buffer ? 0 : ZY_E_OUTOFMEMORY;
}

void Ps2DisplayDevice::createOffscreenBuffer(u32, u32, DisplayBuffer** out) {
  if (out) *out = nullptr;
}

ZyResult Ps2DisplayDevice::createTexture(u32 levels, const Image::Format* format, u32 flags, DisplayTexture** out) {
  Ps2Texture* texture = Utils::makeWhole<Ps2Texture>(this, levels, format, flags);
  if (out) *out = texture;
  return texture ? 0 : ZY_E_OUTOFMEMORY;
}

void Ps2DisplayDevice::createShader(SimpleShader** out) {
  if (out) *out = Utils::makeWhole<Ps2Shader>(this);
}

ZyResult Ps2DisplayDevice::createVertexArray(u32 formatFlags, u32 count, SimpleVertexArray** out) {
  Ps2VertexArray* array = Utils::makeWhole<Ps2VertexArray>(formatFlags, count, m_vuPipeline);
  if (!array) return ZY_E_OUTOFMEMORY;
  // Unlike the other creators, this one takes a reference for the caller and releases what *out
  // held before, so *out must be null or a valid array on entry. With no out pointer the new array
  // is released again.
  Utils::retainObject(array);
  if (out) {
    Utils::releaseObject(*out);
    *out = array;
  } else {
    Utils::releaseObject(array);
  }
  return 0;
}

ZyResult Ps2DisplayDevice::createPrimitiveArray(u32 kind, u32 count, SimplePrimitiveArray** out) {
  Ps2PrimitiveArray* array = Utils::makeWhole<Ps2PrimitiveArray>(kind, count, m_vuPipeline);
  if (out) *out = array;
  return array ? 0 : ZY_E_OUTOFMEMORY;
}

ZyResult Ps2DisplayDevice::createModel(SimpleVertexArray* vertexArray, const u16* indices, u32 kind,
                                       u32 primitiveCount, SimpleModel** out) {
  // Holds the vertex array while the model is built; afterwards just the references taken by
  // others remain.
  Utils::retainObject(vertexArray);
  Ps2Model* model = Utils::makeWhole<Ps2Model>(vertexArray, indices, kind, primitiveCount, this);
  Utils::releaseObject(vertexArray);
  if (out) *out = model;
  return model ? 0 : ZY_E_OUTOFMEMORY;
}

ZyResult Ps2DisplayDevice::createDynamicModel(u32 kind, u32 formatFlags, SimpleDynamicModel** out) {
  Ps2DynamicModel* model = Utils::makeWhole<Ps2DynamicModel>(kind, formatFlags, this);
  if (out) *out = model;
  return model ? 0 : ZY_E_OUTOFMEMORY;
}

ZyResult Ps2DisplayDevice::attachTexture(DisplayBuffer*, SimpleLight*, u32) { return Utils::raiseError(ZY_E_FAIL); }

ZyResult Ps2DisplayDevice::setTextureCacheSize(u32 bytes) { return m_textureMemory->setBudget(bytes); }
u32 Ps2DisplayDevice::getTextureCacheSize() { return m_textureMemory->budget(); }

// ---------------------------------------------------------------- targets

void Ps2DisplayDevice::setRenderTarget(DisplayBuffer* buffer) {
  Ps2Buffer* target = static_cast<Ps2Buffer*>(buffer);
  // A null, unchanged or unplaced target is ignored, and the previous one stays in use.
  if (!target || target == m_renderTarget || !target->hasGsMemory()) return;
  Ps2Buffer* previous = m_renderTarget;
  // Commands recorded for the old target are sent before the binding changes under them.
  if (previous) m_frameChains->flush();
  m_renderTarget = target;
  m_displayState->bind(target, m_tvSystem, m_features & FEATURE_2);
  setViewportScale(target->width(), target->height());
  // Equal depth leaves the viewport matrix as it is; setViewportScale has already marked the scene
  // data if the size changed.
  if (previous && previous->depthBits() == target->depthBits()) return;
  const float c = depthScale(target->depthBits());
  float* viewport = transformMatrixAddress(KIND_VIEWPORT);
  if (viewport) {
    // The same two cells, m[2][2] and m[3][2], that allocateHandles fills.
    viewport[2 * 4 + 2] = -c;
    viewport[3 * 4 + 2] = c;
  }
  // The scene data carries a copy of the viewport matrix.
  m_sceneDataDirty = 1;
}

// Called from the buffer destructor, possibly when the display state is already gone.
void Ps2DisplayDevice::forgetRenderTarget(const Ps2Buffer* buffer) {
  if (m_renderTarget == buffer) m_renderTarget = nullptr;
  if (m_displayState) m_displayState->forgetBuffer(buffer);
}

void Ps2DisplayDevice::setClipping(int on) {
  // The flag is the inverse of the argument: 0 while clipping is on. A call that changes nothing
  // avoids the flush.
  const bool change = on ? m_windingFlag == 1 : m_windingFlag == 0;
  if (!change) return;
  m_frameChains->flush();
  m_windingFlag = on ? 0 : 1;
  m_vuPipeline->setClipping(m_windingFlag);
}

// ---------------------------------------------------------------- presentation

void Ps2DisplayDevice::setupDisplay(int reset, DmaChain& chain) {
  // Programs the display circuits for the bound buffer. Mode 3 shows the scaled display buffer at
  // page 0; the other modes show the target itself.
  Ps2Buffer* b = m_displayState->buffer();
  if (!b || !b->hasGsMemory()) return;
  const u32 mode = m_displayState->displayMode();
  const bool wide = mode == 3;
  const u32 w = wide ? m_displayState->displayWidth() : b->width();
  const u32 h = wide ? m_displayState->displayHeight() : b->height();
  const u64 fbp = wide ? 0 : b->pageA();
  const u64 fbw = w / 64;
  const u64 psm = wide ? m_displayState->displayPsm() : b->psm();
  const u64 dx = (u64)(636 + b->displayOffsetX()), dy = (u64)(50 + b->displayOffsetY());
  // Horizontal magnification minus one, rounded up to fill 2560 clocks: width 640 gives 3 and
  // width 512 gives 4.
  const u64 magh = (2559 + w) / w - 1, dw = 2559;
  const int video = m_tvSystem ? 3 : 2;
  if (reset) {
    if (mode == 0)
      gsResetGraph(0, 0, video, 1);
    else
      gsResetGraph(0, 1, video, 0);
  }
  hw::regWrite32(hw::GIF_MODE, 4);
  const u64 dispfb = fbp | fbw << 9 | psm << 15;
  const u64 display = dx | dy << 12 | magh << 23 | dw << 32;
  if (mode == 0) {
    hw::regWrite64(hw::GS_DISPFB2, dispfb);
    hw::regWrite64(hw::GS_DISPLAY2, display | (u64)(h - 1) << 44);
    hw::regWrite64(hw::GS_PMODE, 0x66);
    hw::regWrite64(hw::GS_SMODE2, 2);
  } else {
    // The bit at 43 starts circuit 2 one line lower in the buffer. Its height is therefore one
    // line less, h - 2 against h - 1, or it would read past the last line.
    hw::regWrite64(hw::GS_DISPFB2, dispfb | 1ull << 43);
    hw::regWrite64(hw::GS_DISPFB1, dispfb);
    hw::regWrite64(hw::GS_DISPLAY2, display | (u64)(h - 2) << 44);
    hw::regWrite64(hw::GS_DISPLAY1, display | (u64)(h - 1) << 44);
    hw::regWrite64(hw::GS_PMODE, 0x8067);
    hw::regWrite64(hw::GS_SMODE2, 1);
  }
  m_packetPools->appendRegisterPacket(b->envPacket(), Ps2Buffer::ENV_QWORDS, chain);
  // Without a reset the display registers and environment are renewed, but no frame is switched or
  // cleared.
  if (!reset) return;
  // The draw buffer is selected before the clear draws into it.
  for (int i = 0; i < 2; ++i) {
    showFrame();
    switchDrawBuffer();
    m_packetPools->appendRegisterPacket(b->drawPacket(), Ps2Buffer::DRAW_QWORDS, chain);
    b->clear(7);
  }
}

void Ps2DisplayDevice::showFrame() {
  Ps2Buffer* b = m_displayState->buffer();
  const u32 mode = m_displayState->displayMode();
  // In mode 3 the displayed address is fixed, so there is nothing to flip.
  if (!b || !b->isScreen() || mode == 3) return;
  // An odd count shows frame B while switchDrawBuffer selects frame A for drawing, and an even
  // count does the reverse. The two tests must stay opposite.
  const u64 fbp = (m_displayState->frameCount() & 1) ? b->pageB() : b->pageA();
  const u64 dispfb = fbp | (u64)(b->width() / 64) << 9 | (u64)b->psm() << 15;
  if (mode == 0) {
    hw::regWrite64(hw::GS_DISPFB2, dispfb);
  } else {
    // The register is written whole, so the one-line offset from setupDisplay has to be repeated.
    hw::regWrite64(hw::GS_DISPFB2, dispfb | 1ull << 43);
    hw::regWrite64(hw::GS_DISPFB1, dispfb);
  }
}

// Must follow showFrame for the same frame: both read the count, and switched is told at the end,
// even when there was no packet to change.
void Ps2DisplayDevice::switchDrawBuffer() {
  Ps2Buffer* b = m_displayState->buffer();
  if (b && b->isScreen() && b->drawPacket()) {
    const u64 frame = (m_displayState->frameCount() & 1) ? b->frameA() : b->frameB();
    setAd(b->drawPacket()[7], GS_FRAME_1, frame);
    setAd(b->drawPacket()[8], GS_FRAME_2, frame);
  }
  m_displayState->switched();
}

void Ps2DisplayDevice::endFrameChains() { m_frameChains->endFrame(); }

void Ps2DisplayDevice::postCloseRequest() {
  // The queue is tested first, so that a close request is not taken when there is nowhere to post
  // it.
  if (!m_eventQueue || !gsTakeCloseRequest()) return;
  InputEvent event{};
  event.deviceClass = 0;
  event.kind = INPUT_CLOSE_REQUEST;
  m_eventQueue->post(event);
}

ZyResult Ps2DisplayDevice::present() {
  // Texture targets are not presented; the call succeeds without effect.
  if (!m_renderTarget || !m_renderTarget->isScreen()) return 0;
  if (m_features & FEATURE_VBLANK) {
    m_frameReady = 1;
    m_frameChains->flush();
    // Sleeps until the frame has been shown: onVerticalBlank flips the display and sets
    // m_frameShown, then the poll hook clears both flags and signals this event.
    sysWaitEvent(m_presentEvent);
    if (m_gpuSampler) {
      // The first present has no finished frame to draw over.
      if (m_frameStarted) m_gpuSampler->draw();
      m_gpuSampler->reset();
    }
  } else {
    // Once the DMA transfer has ended, VIF1 and the GIF may still be working through its data, so
    // both are drained before the frame is shown.
    waitDmaChannel(DMA_CH_VIF1);
    while (!pathIdle()) sysYield();
    showFrame();
    gsFrameShown();
  }
  // Comes after the frame was shown, or the frame still on screen could be chosen for drawing.
  switchDrawBuffer();
  armDmaChannel(DMA_CH_VIF1);
  endFrameChains();
  m_frameStarted = true;
  // These go into the chain of the new frame, the blit ahead of the packets that select the draw
  // buffer.
  m_displayState->emitDisplayBlit(m_frameChains->vifChain());
  m_displayState->emitDrawBufferPackets(m_frameChains->vifChain());
  postCloseRequest();
  return 0;
}

// Runs as an interrupt handler, so it just flips registers and sets a flag; waking the presenting
// thread is left to the poll hook.
int Ps2DisplayDevice::onVerticalBlank(int cause, void* argument) {
  Ps2DisplayDevice* d = static_cast<Ps2DisplayDevice*>(argument);
  if (cause != INTC_VBLANK_START) return 0;
  if (d->m_gpuSampler) d->m_gpuSampler->markVerticalBlank();
  // A frame is shown once, at the first idle blank after it was made ready.
  if (d->m_frameReady && !d->m_frameShown && pathIdle()) {
    d->showFrame();
    gsFrameShown();
    // Keeps later blanks from showing the frame again before the hook has run.
    d->m_frameShown = 1;
  }
  return 0;
}

int Ps2DisplayDevice::onVerticalBlankPoll(void* argument) {
  Ps2DisplayDevice* d = static_cast<Ps2DisplayDevice*>(argument);
  if (!d->m_frameReady || !d->m_frameShown) return 0;
  // Cleared before the event is set, so that the woken thread finds both flags ready for its next
  // frame.
  d->m_frameReady = d->m_frameShown = 0;
  sysSetEvent(d->m_presentEvent);
  return 1;
}

int Ps2DisplayDevice::onTimerSample(int cause, void* sampler) {
  if (cause == INTC_TIMER1) static_cast<Ps2GpuSampler*>(sampler)->sample();
  return 0;
}

int Ps2DisplayDevice::onVif1Interrupt(int cause, void* sampler) {
  if (cause != INTC_VIF1) return 0;
  static_cast<Ps2GpuSampler*>(sampler)->markVif1Interrupt();
  hw::regWrite32(hw::VIF1_FBRST, 8);
  return 0;
}

// ---------------------------------------------------------------- matrices

float* Ps2DisplayDevice::transformMatrixAddress(u32 kind) const {
  if (kind >= KIND_COUNT) return nullptr;
  return ZyFastMaths::MathsManager::instance()->matrixHandleAddress(m_handles[kind]);
}

void Ps2DisplayDevice::multiplyMatrices(const float* a, const float* b, float* out) {
  // The product is collected here first, so out may be the same array as a or b.
  float r[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      r[4 * i + j] = a[4 * i] * b[j] + a[4 * i + 1] * b[4 + j] + a[4 * i + 2] * b[8 + j] + a[4 * i + 3] * b[12 + j];
  std::memcpy(out, r, sizeof(r));
}

void Ps2DisplayDevice::setViewportScale(u32 width, u32 height) {
  // Width 640 gives 3.2, and its inverse 0.3125 goes into the first half. Comparing the second
  // half alone is enough, as the first is derived from it.
  const float sx = 2048.0f / (float)width, sy = 2048.0f / (float)height;
  if (m_viewportScale[2] == sx && m_viewportScale[3] == sy) return;
  m_viewportScale[0] = 1.0f / sx;
  m_viewportScale[1] = 1.0f / sy;
  m_viewportScale[2] = sx;
  m_viewportScale[3] = sy;
  m_sceneDataDirty = 1;
}

// ---------------------------------------------------------------- T&L

void Ps2DisplayDevice::setTransform(u16 matrixHandle, u32 kind) {
  if (kind > KIND_COMBINED) return;
  // Kinds below the combined one keep the caller's handle itself, so it has to stay valid while in
  // use. The combined matrix is multiplied into a handle owned by the device.
  if (kind < KIND_COMBINED)
    m_handles[kind] = matrixHandle;
  else
    ZyFastMaths::MathsManager::instance()->multiplyMatrixHandles(matrixHandle, m_handles[KIND_DEPTH_REMAP],
                                                                 m_handles[KIND_COMBINED]);
  // A new model matrix does not mark the scene data.
  if (kind != KIND_MODEL) m_sceneDataDirty = 1;
}

ZyResult Ps2DisplayDevice::setStateValue(u32 index, u16 value) {
  // The index wraps at 256, so 256 writes entry 0.
  m_stateValues[index & 255] = value;
  return 0;
}

void Ps2DisplayDevice::roundRect(const float rect[4], s32 out[4]) const {
  const s32 w = (s32)m_displayState->width(), h = (s32)m_displayState->height();
  for (int i = 0; i < 4; ++i) {
    // Even entries are x and odd ones y, clamped to inclusive pixel positions: 639.6 on a 640 wide
    // display rounds to 640 and ends at 639.
    const s32 limit = (i % 2 == 0 ? w : h) - 1;
    // Saturation keeps huge values in range until the clamp below deals with them.
    s32 v = saturatingCast<s32>(rect[i] + 0.5f);
    if (v < 0) v = 0;
    if (v > limit) v = limit;
    out[i] = v;
  }
}

void Ps2DisplayDevice::setViewport(const float rect[4]) {
  s32 r[4];
  roundRect(rect, r);
  // The stored rectangle starts at -1, which roundRect does not yield for a display with a size,
  // so the first call gets through.
  if (std::memcmp(r, m_viewportRect, sizeof(r)) == 0) return;
  const float c = depthScale(m_displayState->depthBits());
  alignas(16) float m[16] = {};
  // The edges are inclusive: 0 to 639 gives 640 pixels and a scale of 320.
  m[0] = (float)((r[2] - r[0] + 1) / 2);
  m[5] = -(float)((r[3] - r[1] + 1) / 2);
  m[10] = -c;
  m[12] = 2048.0f;
  m[13] = 2048.0f;
  m[14] = c;
  m[15] = 1.0f;
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  maths->loadMatrixAligned(m);
  maths->storeMatrixHandle(m_handles[KIND_VIEWPORT]);
  std::memcpy(m_viewportRect, r, sizeof(r));
  m_sceneDataDirty = 1;
}

void Ps2DisplayDevice::setScissor(const float rect[4]) {
  s32 r[4];
  roundRect(rect, r);
  if (std::memcmp(r, m_scissorRect, sizeof(r)) == 0) return;
  std::memcpy(m_scissorRect, r, sizeof(r));
  // The register order is left, right, top, bottom, while the rectangle is left, top, right,
  // bottom.
  m_displayState->setScissor((u64)(u32)r[0] | (u64)(u32)r[2] << 16 | (u64)(u32)r[1] << 32 | (u64)(u32)r[3] << 48);
}

ZyResult Ps2DisplayDevice::createLight(u32 kind, SimpleLight** out) {
  SimpleLight* light = nullptr;
  switch (kind) {
    case 0: light = Utils::makeWhole<Ps2DirectionalLight>(); break;
    case 1: light = Utils::makeWhole<Ps2PointLight>(); break;
    case 2: light = Utils::makeWhole<Ps2SpotLight>(); break;
    // An unknown kind answers 0 and leaves *out untouched, so callers should set it to null
    // beforehand.
    default: return 0;
  }
  if (out) *out = light;
  return light ? 0 : ZY_E_OUTOFMEMORY;
}

ZyResult Ps2DisplayDevice::createLightList(SimpleLightList** out) {
  SimpleLightList* list = Utils::makeWhole<Ps2LightList>();
  if (out) *out = list;
  return list ? 0 : ZY_E_OUTOFMEMORY;
}

void Ps2DisplayDevice::createMaterial(SimpleMaterial** out) {
  if (out) *out = Utils::makeWhole<Ps2Material>(m_packetPools);
}

void Ps2DisplayDevice::setFogColour(const u32* packed) {
  const u32 c = *packed;
  if (c == m_fogColour) return;
  m_fogColour = c;
  // Division by 256 keeps the channels below 1: 255 becomes about 0.996.
  m_fogRecord[0] = (float)((c >> 16) & 0xFF) / 256.0f;
  m_fogRecord[1] = (float)((c >> 8) & 0xFF) / 256.0f;
  m_fogRecord[2] = (float)(c & 0xFF) / 256.0f;
  m_sceneDataDirty = 1;
}

void Ps2DisplayDevice::setFogMode(u32 mode) { m_fogMode = mode; }

ZyResult Ps2DisplayDevice::setClearColour(const u32* packed) {
  // Goes to the fog register colour of the display state; the colour a target is cleared with is
  // set on the Ps2Buffer.
  m_displayState->setFogRegisterColour(*packed);
  return 0;
}

void Ps2DisplayDevice::setFogStart(float s) {
  // The start is stored negated in entry 7. Zero on a fresh record returns here, because -0 equals
  // 0, so the reciprocal is not computed while both distances are zero.
  if (m_fogRecord[7] == -s) return;
  m_fogRecord[7] = -s;
  m_fogRecord[4] = s * s;
  // Entry 3 holds the end, so the sum is end minus start: 10 and 60 give 1 / 50. setFogEnd
  // computes the same value, which lets the two be called in either order.
  m_fogRecord[6] = 1.0f / (m_fogRecord[3] + m_fogRecord[7]);
  m_sceneDataDirty = 1;
}

void Ps2DisplayDevice::setFogEnd(float e) {
  if (m_fogRecord[3] == e) return;
  m_fogRecord[3] = e;
  m_fogRecord[5] = e * e;
  m_fogRecord[6] = 1.0f / (m_fogRecord[3] + m_fogRecord[7]);
  m_sceneDataDirty = 1;
}

}  // namespace Draw
