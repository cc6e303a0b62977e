// The platform-neutral renderer (RendererImpl): opening the display device
// and creating the driver's objects, the matrix stacks and view matrices,
// fog, clear and state values, render targets, input events, presenting a
// frame and drawing models.
#include <cstring>
#include <new>

#include "draw/buffer.h"
#include "draw/drawlog.h"
#include "draw/model.h"
#include "draw/objects.h"
#include "draw/rendererimpl.h"
#include "draw/varray.h"
#include "maths/scalar.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace Draw {

namespace {

const char kSource[] = "renderer";

// Registers the "render" category when the program starts.
struct LogCategoryRegistrar {
  LogCategoryRegistrar() { RendererImpl::registerLogCategory(); }
} g_logCategoryRegistrar;

Matrix4 identityMatrix() {
  Matrix4 m;
  Matrix4::setIdentity(m);
  return m;
}

// With row vectors a acts before b. Callers pass out as an operand too, as in mul(t, t, a), so
// multiply has to accept that.
void mul(Matrix4& out, const Matrix4& a, const Matrix4& b) { Matrix4::multiply(out, a, b); }

}  // namespace

void RendererImpl::registerLogCategory() { Utils::Log::global()->categoryIndex("render"); }

// Construction has two steps because the constructor cannot report failure. When init fails, the
// destructor has to cope with a renderer that is only partly set up, hence its null checks and
// m_handlesAllocated.
Renderer* createRenderer(void* nativeHandle, u32 display1, const char* driverName, u32 display2,
                         u32 display3, u32 display4, u32 display5) {
  TagScope tag(TAG_RENDER);
  RendererImpl* renderer = new (std::nothrow) RendererImpl();
  if (!renderer) return nullptr;
  if (!renderer->init(nativeHandle, display1, driverName, display2, display3, display4,
                      display5)) {
    delete renderer;
    return nullptr;
  }
  return renderer;
}

// Only sets starting values. The event queue may be null here when memory is short, and init tests
// for that. The snapshot generation starts different from m_matrixGeneration.
RendererImpl::RendererImpl()
    : m_eventQueue(Utils::retainObject(new (std::nothrow) EventQueue())),
      m_device(nullptr),
      m_tandl(nullptr),
      m_screenBuffer(nullptr),
      m_target(nullptr),
      m_clipping(0),
      m_recordedStateCount(MAX_STATE_VALUES),
      m_matrixGeneration(0),
      m_modelDirty(0),
      m_objectDirty(0),
      m_snapshotGeneration(0xFFFFFFFFu),
      m_worldToWindow(nullptr),
      m_maths(ZyFastMaths::MathsManager::instance()),
      m_overrideMask(0),
      m_clipFeature(1),
      m_counterA(0),
      m_counterB(0),
      m_stateChangeCount(0),
      m_frameCount(0),
      m_fogColour{0.0f, 0.0f, 0.0f},
      m_fogMode(0),
      m_clearColour(0),
      m_fogStart(0.0f),
      m_fogEnd(0.0f),
      m_maxLights(0),
      m_lockedLevels(0),
      m_lightViewPass(nullptr),
      m_handlesAllocated(false) {
  std::memset(m_stateValues, 0, sizeof(m_stateValues));
  std::memset(m_overrideValues, 0, sizeof(m_overrideValues));
  std::memset(m_handles, 0, sizeof(m_handles));
}

// Opens the device, then allocates the matrix handles, then makes the screen buffer, and fails if
// the queue, the device or the screen buffer is missing. A failure leaves what was made so far to
// the destructor.
bool RendererImpl::init(void* nativeHandle, u32 display1, const char* driverName, u32 display2,
                        u32 display3, u32 display4, u32 display5) {
  if (!m_eventQueue || !openDisplayDevice(nativeHandle, driverName)) return false;
  m_tandl = m_device->getTandLPipeline();
  for (ZyFastMaths::MatrixHandle& h : m_handles) m_maths->allocMatrixHandle(h);
  m_handlesAllocated = true;
  m_screenBuffer =
      BufferImpl::createScreen(this, nativeHandle, display1, display2, display3, display4, display5);
  if (!m_screenBuffer) return false;
  const float window[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
  // There is no render target yet, so this only puts the projection on its stack; applyMatrix
  // returns early. The setRenderTarget call below then derives the device matrices from it.
  setPerspective(window, 1.0f, 1000.0f);
  m_counterA = m_counterB = m_stateChangeCount = 0;
  // The view handle must hold something valid before the first target is set, because
  // applyMatrix(3) reads the view from it. Identity stands for a camera at the origin.
  m_maths->loadMatrix(identityMatrix());
  m_maths->storeMatrixHandle(m_handles[0]);
  m_lightViewPass = new (std::nothrow) LightViewPass(this);
  // The light view pass is optional: without a usable one the renderer still starts, and drawModel
  // and flushDeferred test the pointer.
  if (m_lightViewPass && !m_lightViewPass->isUsable()) {
    delete m_lightViewPass;
    m_lightViewPass = nullptr;
  }
  m_clipFeature = 1;
  setRenderTarget(m_screenBuffer);
  // Clearing and presenting twice covers both buffers of a display that alternates between two.
  // Each present of the screen buffer also counts a frame, so m_frameCount is 2 when init returns.
  clear(7);
  swapBuffers();
  clear(7);
  swapBuffers();
  m_device->setClipping(m_clipping);
  enableFeature(CLIP_FEATURE);
  m_lockedLevels = 0;
  m_modelDirty = m_objectDirty = 0;
  m_snapshotGeneration = 0xFFFFFFFFu;
  Utils::releaseObject(m_worldToWindow);
  m_worldToWindow = nullptr;
  m_maxLights = m_tandl->getMaxLights();
  return true;
}

bool RendererImpl::openDisplayDevice(void* nativeHandle, const char* driverName) {
  const char* name = driverName ? driverName : "PS2";
  DisplayDriver* driver = static_cast<DisplayDriver*>(Zy::findDriver("Display", name));
  if (!driver) {
    ZY_DRAW_ERROR(kSource, "Draw::Renderer: can't find display driver: %s", name);
    return false;
  }
  // The count of refused requests is taken before the open, so that a failure can be reported as
  // lack of memory or as a driver that will not open.
  const u32 refused = Utils::Allocator::refusedRequests();
  DisplayDevice* device = driver->open(nativeHandle, m_eventQueue);
  if (!device || !device->isOpen()) {
    // A driver refused memory is no driver that cannot open.
    if (Utils::refusedSince(refused))
      ZY_DRAW_ERROR(kSource, "Draw::Renderer: out of memory opening display driver: %s", name);
    else
      ZY_DRAW_ERROR(kSource, "Draw::Renderer: can't open display driver: %s", name);
    // Handles both failures: a null device, for which delete does nothing, and one that exists but
    // did not open.
    delete device;
    return false;
  }
  m_device = device;
  return true;
}

// The order matters: buffers and the light view pass go first, then the remaining assets, then the
// device, and only after it the event queue that the device was opened with.
RendererImpl::~RendererImpl() {
  TagScope tag(TAG_RENDER);
  if (m_screenBuffer || m_lightViewPass) close();
  // The assets go while the device that made their device objects exists.
  destroyAll();
  m_target = nullptr;
  delete m_device;
  m_device = nullptr;
  Utils::releaseObject(m_eventQueue);
  Utils::releaseObject(m_worldToWindow);
  // If init failed before allocating, m_handles holds only zeros that were never allocated and
  // must not be freed.
  if (m_handlesAllocated)
    for (ZyFastMaths::MatrixHandle h : m_handles) m_maths->freeMatrixHandle(h);
}

// Gives up the screen buffer and light view pass and closes the device but keeps the device
// object, which the destructor deletes. With m_target null, later draws, clears and matrix updates
// return early.
void RendererImpl::close() {
  TagScope tag(TAG_RENDER);
  m_target = nullptr;
  delete m_screenBuffer;
  m_screenBuffer = nullptr;
  delete m_lightViewPass;
  m_lightViewPass = nullptr;
  if (m_device) m_device->close();
}

Buffer* RendererImpl::getScreenBuffer() { return m_screenBuffer; }

// The third argument is ignored. The texture is handed out without a reference added here, and it
// is set to null when the buffer could not be made.
Buffer* RendererImpl::createBuffer(u32 width, u32 height, u32, Texture** outTexture) {
  TagScope tag(TAG_TEXTURE);
  BufferImpl* buffer = BufferImpl::createTextureTarget(this, width, height);
  if (outTexture) *outTexture = buffer ? buffer->texture() : nullptr;
  return buffer;
}

// The size check applies only up to MAX_VERTICES. A larger request is returned even if its count
// differs from the one asked for, so callers with large counts must look at getCount.
VertexArray* RendererImpl::createVertexArray(u32 formatFlags, u32 count) {
  TagScope tag(TAG_RENDER);
  VertexArrayImpl* vertices = new (std::nothrow) VertexArrayImpl(this, formatFlags, count);
  // One that found no memory for its vertices is not handed out.
  if (vertices && count <= VertexArrayImpl::MAX_VERTICES && vertices->getCount() != count) {
    delete vertices;
    return nullptr;
  }
  return vertices;
}

Model* RendererImpl::createModel(VertexArray* vertexArray, u32 kind, u32 primitiveCount) {
  TagScope tag(TAG_RENDER);
  ModelImpl* model = new (std::nothrow) ModelImpl(this, vertexArray, kind, primitiveCount);
  if (model && !model->made()) {
    delete model;
    return nullptr;
  }
  return model;
}

Model* RendererImpl::createUModel() {
  ZY_DRAW_INFO(kSource, "Renderer::createUModel not implemented");
  return nullptr;
}

DynamicModel* RendererImpl::createDynamicModel() {
  ZY_DRAW_INFO(kSource, "Renderer::createDynamicModel not implemented");
  return nullptr;
}

DynamicModel* RendererImpl::createDynamicModelOfKind(u32 kind, u32 formatFlags) {
  TagScope tag(TAG_RENDER);
  return new (std::nothrow) DynamicModelImpl(this, kind, formatFlags);
}

Shader* RendererImpl::createShader() {
  TagScope tag(TAG_RENDER);
  return new (std::nothrow) ShaderImpl(this);
}

Shader* RendererImpl::createTexturedShader(Texture* texture) {
  TagScope tag(TAG_RENDER);
  ShaderImpl* shader = new (std::nothrow) ShaderImpl(this);
  if (!shader) return nullptr;
  ShaderLayer layer;
  ShaderLayer::initTextured(layer, texture);
  shader->setLayer(0, layer);
  return shader;
}

// The check for a device texture needs a device; without one the texture object is returned as it
// is.
Texture* RendererImpl::createTexture(u32 levels, const Image::Format* format, u32 flags) {
  TagScope tag(TAG_TEXTURE);
  TextureImpl* texture = new (std::nothrow) TextureImpl(this, levels, format, flags);
  // One whose device found no memory for its device texture is not handed out.
  if (texture && device() && !texture->deviceTexture()) {
    delete texture;
    return nullptr;
  }
  return texture;
}

Material* RendererImpl::createMaterial() {
  TagScope tag(TAG_RENDER);
  return new (std::nothrow) MaterialImpl(this);
}

// Kind 2 gets a direction, two cone angles, a position and a range; kind 1 gets the position and
// range. Other kinds get just the colour and attenuation that all lights receive.
Light* RendererImpl::createLight(int kind) {
  TagScope tag(TAG_RENDER);
  LightImpl* light = new (std::nothrow) LightImpl(this, kind);
  if (!light) return nullptr;
  if (kind == 2) {
    light->setDirection(Vec3f{0.0f, 0.0f, 1.0f});
    light->setInnerAngle(0.0f);
    light->setOuterAngle(1.0f);
  }
  if (kind == 1 || kind == 2) {
    light->setPosition(Vec3f{0.0f, 0.0f, 0.0f});
    light->setRange(10000.0f);
  }
  light->setColour(Vec3f{1.0f, 1.0f, 1.0f});
  light->setAttenuation(Vec3f{1.0f, 0.0f, 0.0f});
  return light;
}

LightList* RendererImpl::createLightList() {
  TagScope tag(TAG_RENDER);
  return new (std::nothrow) LightListImpl(this);
}

// Looks the driver up and opens it on each call, for both openInputDevice and attachInputDriver. A
// null name selects "PS2", as it does for the display.
InputDriver* RendererImpl::findInputDriver(const char* driverName) {
  const char* name = driverName ? driverName : "PS2";
  InputDriver* driver = static_cast<InputDriver*>(Zy::findDriver("Input", name));
  if (!driver || !driver->open()) {
    ZY_DRAW_ERROR(kSource, "Draw::Renderer: can't open input driver: %s", name);
    return nullptr;
  }
  return driver;
}

DriverInputDevice* RendererImpl::openInputDevice(const char* driverName, int kind) {
  TagScope tag(TAG_RENDER);
  InputDriver* driver = findInputDriver(driverName);
  if (!driver) return nullptr;
  // After close, or before the screen buffer has a device buffer, the input driver receives a null
  // window handle.
  void* handle = m_screenBuffer && m_screenBuffer->deviceBuffer()
                     ? m_screenBuffer->deviceBuffer()->nativeHandle()
                     : nullptr;
  DriverInputDevice* device = driver->openDevice(handle, kind, m_eventQueue);
  if (device && !device->isOpen()) {
    Utils::releaseObject(device);
    return nullptr;
  }
  return device;
}

void RendererImpl::attachInputDriver(const char* driverName, int a, int b) {
  TagScope tag(TAG_RENDER);
  InputDriver* driver = findInputDriver(driverName);
  if (!driver) return;
  void* handle = m_screenBuffer && m_screenBuffer->deviceBuffer()
                     ? m_screenBuffer->deviceBuffer()->nativeHandle()
                     : nullptr;
  driver->attach(handle, a, m_eventQueue, b);
}

// Null and the current target are ignored, so this cannot unset a target. m_target has to change
// before applyViewport runs, because that skips a buffer which is not current.
void RendererImpl::setRenderTarget(Buffer* buffer) {
  TagScope tag(TAG_RENDER);
  BufferImpl* target = static_cast<BufferImpl*>(buffer);
  if (!target || target == m_target) return;
  m_target = target;
  if (m_device) m_device->setRenderTarget(target->deviceBuffer());
  applyViewport(target, 1);
}

Buffer* RendererImpl::getRenderTarget() { return m_target; }

// Bits 0 to 15 each replace one colour component, four per colour in the order emissive, ambient,
// diffuse, specular; bit 16 replaces the shininess. Bit 9, for example, is 9 / 4 = 2 and 9 % 4 =
// 1, the second diffuse component.
ZyResult RendererImpl::setMaterialOverride(u32 bit, float value) {
  if (bit >= OVERRIDE_COUNT) return ZY_E_INVALIDARG;
  m_overrideMask |= 1u << bit;
  m_overrideValues[bit] = value;
  return 0;
}

// The old values stay in m_overrideValues but are not read while their mask bits are clear.
void RendererImpl::clearMaterialOverrides() { m_overrideMask = 0; }

// The value also decides whether makePerspective and makeOrthographic negate z. A projection
// already on the stack is not rebuilt here, so it keeps the direction it was made with.
void RendererImpl::setClipping(int on) {
  if (on == m_clipping) return;
  m_clipping = on;
  if (m_device) m_device->setClipping(on);
}

int RendererImpl::getClipping() { return m_clipping; }

// ---------------------------------------------------------------- matrices

ZyResult RendererImpl::pushMatrix(u32 mode) {
  if (!validMode(mode)) return ZY_E_INVALIDARG;
  // A push does not reapply the matrix as the other stack changes do; it relies on the new top
  // having the same value as the old one.
  return m_stacks[mode].push();
}

ZyResult RendererImpl::pushLoadMatrix(u32 mode, const Matrix4& m) {
  if (!validMode(mode)) return ZY_E_INVALIDARG;
  const ZyResult r = m_stacks[mode].pushLoad(m);
  // A failed push returns before applyMatrix, so the derived matrices and the device stay as they
  // were.
  if (ZY_FAILED(r)) return r;
  applyMatrix(mode);
  return 0;
}

ZyResult RendererImpl::pushMatrixHandle(u32 mode, u32 handle) {
  if (!validMode(mode)) return ZY_E_INVALIDARG;
  const ZyResult r = m_stacks[mode].pushHandle((u16)handle);
  if (ZY_FAILED(r)) return r;
  applyMatrix(mode);
  return 0;
}

ZyResult RendererImpl::loadMatrix(u32 mode, const Matrix4& m) {
  if (!validMode(mode)) return ZY_E_INVALIDARG;
  m_stacks[mode].load(m);
  applyMatrix(mode);
  return 0;
}

ZyResult RendererImpl::loadMatrixHandle(u32 mode, u32 handle) {
  if (!validMode(mode)) return ZY_E_INVALIDARG;
  m_stacks[mode].loadHandle((u16)handle);
  applyMatrix(mode);
  return 0;
}

// Puts m * top on the stack, so with row vectors m acts first and the old top after it. The
// product is built in the current matrix of m_maths, from which storeTop takes it; nothing may use
// m_maths in between.
ZyResult RendererImpl::multMatrix(u32 mode, const Matrix4& m) {
  if (!validMode(mode)) return ZY_E_INVALIDARG;
  Matrix4 top;
  m_stacks[mode].getTop(top);
  m_maths->loadMatrix(m);
  m_maths->multiplyMatrix(top);
  m_stacks[mode].storeTop();
  applyMatrix(mode);
  return 0;
}

// The same order as multMatrix, handle * top, but written straight into the top's own handle
// without going through a Matrix4.
ZyResult RendererImpl::multMatrixHandle(u32 mode, u32 handle) {
  if (!validMode(mode)) return ZY_E_INVALIDARG;
  const u16 top = m_stacks[mode].topHandle();
  m_maths->multiplyMatrixHandles((u16)handle, top, top);
  applyMatrix(mode);
  return 0;
}

ZyResult RendererImpl::getMatrix(u32 mode, Matrix4& out) {
  if (!validMode(mode)) return ZY_E_INVALIDARG;
  m_stacks[mode].getTop(out);
  return 0;
}

ZyResult RendererImpl::popMatrix(u32 mode) {
  if (!validMode(mode)) return ZY_E_INVALIDARG;
  const ZyResult r = m_stacks[mode].pop();
  if (ZY_FAILED(r)) return r;
  applyMatrix(mode);
  return 0;
}

void RendererImpl::setRecordedStateCount(u32 count) {
  m_recordedStateCount = count > MAX_STATE_VALUES ? (u32)MAX_STATE_VALUES : count;
}

u32 RendererImpl::getRecordedStateCount() { return m_recordedStateCount; }

// An index past the end wraps round instead of failing, and the value keeps its low 16 bits:
// 0x12345 is stored and sent as 0x2345. Before a device exists the value is only stored.
ZyResult RendererImpl::setStateValue(u32 index, u32 value) {
  const u32 i = index % MAX_STATE_VALUES;
  m_stateValues[i] = (u16)value;
  return m_tandl ? m_tandl->setStateValue(i, (u16)value) : 0;
}

u16 RendererImpl::getStateValue(u32 index) { return m_stateValues[index % MAX_STATE_VALUES]; }

// Stack 2 holds the camera's placement in the world, which applyMatrix inverts to get the view, so
// its translation row is the position itself.
Vec3f RendererImpl::getCameraPosition() {
  Matrix4 camera;
  m_stacks[2].getTop(camera);
  return Vec3f{camera.m[3][0], camera.m[3][1], camera.m[3][2]};
}

void RendererImpl::setPerspective(const float r[4], float n, float f) {
  Matrix4 projection;
  makePerspective(r, n, f, projection);
  loadMatrix(3, projection);
}

// Maps the window rect at distance n to -1..1 and depth n..f to 0..1 after the divide by w. With n
// = 1 and f = 1000, z = 1 gives 0 and z = 1000 gives (1001.001 - 1.001) / 1000 = 1. The rect must
// have width and height, and n and f must differ.
void RendererImpl::makePerspective(const float r[4], float n, float f, Matrix4& projection) {
  Matrix4 xy = identityMatrix();
  xy.m[0][0] = 2.0f * n / (r[2] - r[0]);
  xy.m[1][1] = 2.0f * n / (r[3] - r[1]);
  xy.m[2][0] = -(r[2] + r[0]) / (r[2] - r[0]);
  xy.m[2][1] = -(r[3] + r[1]) / (r[3] - r[1]);
  xy.kind = 56;
  Matrix4 z = identityMatrix();
  z.m[2][2] = f / (f - n);
  z.m[2][3] = 1.0f;
  z.m[3][2] = -(f * n) / (f - n);
  z.m[3][3] = 0.0f;
  z.kind = 56;
  // The sign change is multiplied in first, so it acts on view-space z before the projection;
  // visible points then have negative z.
  if (m_clipping == 1) {
    Matrix4 s = identityMatrix();
    s.m[2][2] = -1.0f;
    s.kind = 8;
    mul(xy, s, xy);
  }
  m_maths->loadMatrix(xy);
  m_maths->multiplyMatrix(z);
  m_maths->storeMatrix(projection);
}

void RendererImpl::setOrthographic(const float r[4], float n, float f) {
  Matrix4 projection;
  makeOrthographic(r, n, f, projection);
  loadMatrix(3, projection);
}

// Maps the rect to -1..1 and n..f to 0..1 with w left at 1. For edges 0 and 640 the scale is 2 /
// 640 and the offset 1 - 2 = -1, so 0 goes to -1 and 640 to 1.
void RendererImpl::makeOrthographic(const float r[4], float n, float f, Matrix4& m) {
  m = identityMatrix();
  m.m[0][0] = 2.0f / (r[2] - r[0]);
  m.m[1][1] = 2.0f / (r[3] - r[1]);
  m.m[2][2] = 1.0f / (f - n);
  m.m[3][0] = 1.0f - 2.0f * r[2] / (r[2] - r[0]);
  m.m[3][1] = 1.0f - 2.0f * r[3] / (r[3] - r[1]);
  m.m[3][2] = 1.0f - f / (f - n);
  m.kind = 9;
  if (m_clipping == 1) {
    Matrix4 s = identityMatrix();
    s.m[2][2] = -1.0f;
    s.kind = 8;
    mul(m, s, m);
  }
}

// Reads the copy kept in m_handles[0], not the camera stack. It overwrites the current matrix of
// m_maths, so callers must load theirs afterwards.
void RendererImpl::getViewMatrix(Matrix4& out) {
  m_maths->loadMatrixHandle(m_handles[0]);
  m_maths->storeMatrix(out);
}

// Splits the step from projection to window in two: aspect correction, which the device also
// needs, and viewport scaling, which only the combined matrix takes. Without a target both are
// identity.
void RendererImpl::windowMatrices(Matrix4& aspect, Matrix4& viewport) {
  Matrix4::setIdentity(aspect);
  Matrix4::setIdentity(viewport);
  aspect.kind = 8;
  viewport.kind = 9;
  if (!m_target) return;
  const ViewRecord& v = m_target->view();
  const float x0 = v.viewport[0], y0 = v.viewport[1], x1 = v.viewport[2], y1 = v.viewport[3];
  const Vec2f pixel = m_target->getPixelAspect();
  // Both axes are scaled as if the viewport were a square of its longer side. For 640 by 480 with
  // square pixels the factors are 640 / 640 = 1 and 640 / 480 = 1.33.
  if (v.keepAspect) {
    const float w = x1 - x0, h = y1 - y0;
    float a = w * pixel.x, b = h * pixel.y;
    const float m = a > b ? a : b;
    a = b = m;
    aspect.m[0][0] = (a / pixel.x) / w;
    aspect.m[1][1] = (b / pixel.y) / h;
  }
  // Takes -1..1 to the viewport's edges: for 0 to 640 both scale and offset are 320. The y scale
  // is negative, so y = 1 lands on y0.
  viewport.m[0][0] = (x1 - x0) * 0.5f;
  viewport.m[1][1] = -(y1 - y0) * 0.5f;
  viewport.m[3][0] = (x0 + x1) * 0.5f;
  viewport.m[3][1] = (y0 + y1) * 0.5f;
}

void RendererImpl::getWindowMatrix(Matrix4& out) {
  Matrix4 a, v;
  windowMatrices(a, v);
  mul(out, a, v);
}

// The result includes the top of stack 0 and the viewport scaling, so x / w and y / w come out in
// viewport units and not in -1..1.
void RendererImpl::getWorldToClipMatrix(Matrix4& out) {
  loadModelToWindow();
  m_maths->storeMatrix(out);
}

// Modes 0 and 1 are only marked, for flushTransforms to send before a draw. A camera or projection
// change rebuilds the matching device matrix and the combined one at once. Without a target
// nothing is done, since the aspect and viewport parts come from it.
void RendererImpl::applyMatrix(u32 mode) {
  if (!m_target) return;
  switch (mode) {
    case 0:
      m_modelDirty = 1;
      return;
    case 1:
      m_objectDirty = 1;
      return;
    default:
      break;
  }
  Matrix4 a, v, view, p, t;
  windowMatrices(a, v);
  if (mode == 2) {
    Matrix4 camera;
    m_stacks[2].getTop(camera);
    view = identityMatrix();
    Matrix4::invert(view, camera);
    m_maths->loadMatrix(view);
    m_maths->storeMatrixHandle(m_handles[0]);
    if (m_tandl) m_tandl->setTransform(m_handles[0], 2);
  } else {
    getViewMatrix(view);
  }
  m_stacks[3].getTop(p);
  if (mode == 3) {
    // The device gets the projection with the aspect correction but without viewport scaling,
    // because it receives the viewport separately through setViewport.
    Matrix4 projToWindow;
    mul(projToWindow, p, a);
    m_maths->loadMatrix(projToWindow);
    m_maths->storeMatrixHandle(m_handles[1]);
    if (m_tandl) m_tandl->setTransform(m_handles[1], 3);
  }
  // Multiplies in the order points pass through: view, projection, aspect, viewport. m_handles[2]
  // then lacks only the top of stack 0, which loadModelToWindow puts in front.
  mul(t, view, p);
  mul(t, t, a);
  mul(t, t, v);
  m_maths->loadMatrix(t);
  m_maths->storeMatrixHandle(m_handles[2]);
  ++m_stateChangeCount;
  // Marks the current snapshot as stale, so that refreshWorldToWindow builds another at the next
  // deferred draw.
  ++m_matrixGeneration;
}

// Sends at most one transform for each of the two stacks, however often they changed since the
// last call. The flags are cleared only when a pipeline exists to receive the matrices.
void RendererImpl::flushTransforms() {
  if (!m_tandl) return;
  if (m_modelDirty) {
    m_tandl->setTransform(m_stacks[0].topHandle(), 0);
    m_modelDirty = 0;
    ++m_stateChangeCount;
  }
  if (m_objectDirty) {
    m_tandl->setTransform(m_stacks[1].topHandle(), 1);
    m_objectDirty = 0;
    ++m_stateChangeCount;
  }
}

// A buffer that is not the current target is skipped; its view is applied when setRenderTarget
// selects it. With withViewport zero only the scissor is sent.
void RendererImpl::applyViewport(BufferImpl* buffer, int withViewport) {
  if (!buffer || buffer != m_target) return;
  const ViewRecord& v = buffer->view();
  if (m_tandl) {
    if (withViewport) m_tandl->setViewport(v.viewport);
    m_tandl->setScissor(v.clip);
  }
  // The aspect and viewport matrices are computed from the view record, so the projection and the
  // combined matrix have to be rebuilt with it.
  applyMatrix(3);
}

// Stores the product in m_handles[3] and also leaves it as the current matrix of m_maths.
// clipPolygon, classifyBounds and getWorldToClipMatrix depend on that, so they must not load
// another matrix before using it.
void RendererImpl::loadModelToWindow() {
  m_maths->multiplyMatrixHandles(m_stacks[0].topHandle(), m_handles[2], m_handles[3]);
  m_maths->loadMatrixHandle(m_handles[3]);
}

// Keeps one snapshot per matrix generation, shared by the draws recorded in it. A change makes a
// new object instead of rewriting the old one, because queued draws were given that one. If memory
// runs out the pointer stays null and the next call tries again.
void RendererImpl::refreshWorldToWindow() {
  if (m_snapshotGeneration == m_matrixGeneration && m_worldToWindow) return;
  m_snapshotGeneration = m_matrixGeneration;
  WorldToWindow* snapshot = Utils::retainObject(new (std::nothrow) WorldToWindow(this));
  Utils::releaseObject(m_worldToWindow);
  m_worldToWindow = snapshot;
}

// Uses the same bits as clipOutcode. The limits are multiplied by w instead of dividing the point:
// with w = 2 and a right edge of 640, x = 1400 exceeds 1280 and sets bit 2. Without a target the
// rectangle is all zeros.
u32 RendererImpl::getPointOutcode(const Vec3f& point, Vec4f& clip, u32& outcode) {
  Matrix4 m;
  getWorldToClipMatrix(m);
  const float in[4] = {point.x, point.y, point.z, 1.0f};
  float c[4];
  for (int j = 0; j < 4; ++j)
    c[j] = in[0] * m.m[0][j] + in[1] * m.m[1][j] + in[2] * m.m[2][j] + in[3] * m.m[3][j];
  clip = Vec4f{c[0], c[1], c[2], c[3]};
  static const float kNone[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const float* r = m_target ? m_target->view().clip : kNone;
  u32 code = 0;
  if (c[0] < c[3] * r[0]) code |= 1;
  if (c[0] > c[3] * r[2]) code |= 2;
  if (c[1] < c[3] * r[1]) code |= 4;
  if (c[1] > c[3] * r[3]) code |= 8;
  if (c[2] < 0.0f) code |= 16;
  if (c[2] > c[3]) code |= 32;
  outcode = code;
  return code;
}

// Goes back through the inverse of the matrix getPointOutcode uses, so p is in homogeneous window
// coordinates and the result is in the space of stack 0. The inverse does not keep w at 1, hence
// the divide.
void RendererImpl::unprojectPoint(const Vec4f& p, Vec3f& out) {
  Matrix4 m, inv;
  getWorldToClipMatrix(m);
  inv = identityMatrix();
  Matrix4::invert(inv, m);
  const float in[4] = {p.x, p.y, p.z, p.w};
  float r[4];
  for (int j = 0; j < 4; ++j)
    r[j] = in[0] * inv.m[0][j] + in[1] * inv.m[1][j] + in[2] * inv.m[2][j] + in[3] * inv.m[3][j];
  out = Vec3f{r[0] / r[3], r[1] / r[3], r[2] / r[3]};
}

// The box is taken in the space of stack 0. drawModel treats 0 as wholly outside and 2 as wholly
// inside, and clips for anything else.
int RendererImpl::classifyBounds(const Box3f& box) {
  loadModelToWindow();
  static const float kNone[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  return m_maths->classifyBox(box, m_target ? m_target->view().clip : kNone);
}

// ---------------------------------------------------------------- settings

u32 RendererImpl::packedFogColour() const {
  // Packs x, y and z into bits 16, 8 and 0 under a full top byte. A channel of 0.5 becomes 128,
  // while 1.0 becomes 256 and is cut to 255. The saturating cast comes first so that huge values
  // are still in range for the clamps.
  const float channels[3] = {m_fogColour.x, m_fogColour.y, m_fogColour.z};
  u32 packed = 0xFF000000u;
  for (int i = 0; i < 3; ++i) {
    s32 c = saturatingCast<s32>(channels[i] * 256.0f);
    if (c > 255) c = 255;
    if (c < 0) c = 0;
    packed |= (u32)c << (16 - 8 * i);
  }
  return packed;
}

void RendererImpl::setFogColour(const Vec3f& colour) {
  TagScope tag(TAG_RENDER);
  m_fogColour = colour;
  const u32 packed = packedFogColour();
  if (m_tandl) m_tandl->setFogColour(&packed);
}

Vec3f RendererImpl::getFogColour() { return m_fogColour; }

void RendererImpl::setFogMode(u32 mode) {
  TagScope tag(TAG_RENDER);
  m_fogMode = mode;
  if (m_tandl) m_tandl->setFogMode(mode);
}

u32 RendererImpl::getFogMode() { return m_fogMode; }

ZyResult RendererImpl::setClearColour(const u32& colour) {
  m_clearColour = colour;
  return m_tandl ? m_tandl->setClearColour(&m_clearColour) : 0;
}

void RendererImpl::setFogStart(float s) {
  m_fogStart = s;
  if (m_tandl) m_tandl->setFogStart(s);
}

void RendererImpl::setFogEnd(float e) {
  m_fogEnd = e;
  if (m_tandl) m_tandl->setFogEnd(e);
}

u32 RendererImpl::getClearColour() { return m_clearColour; }
float RendererImpl::getFogStart() { return m_fogStart; }
float RendererImpl::getFogEnd() { return m_fogEnd; }

ZyResult RendererImpl::setTextureCacheSize(u32 bytes) {
  TagScope tag(TAG_RENDER);
  return m_device ? m_device->setTextureCacheSize(bytes) : ZY_E_FAIL;
}

u32 RendererImpl::getTextureCacheSize() { return m_device ? m_device->getTextureCacheSize() : 0; }

// The clip setting is remembered even if the device refuses or is missing, because drawModel and
// restoreDeviceState go by m_clipFeature and not by the device's answer.
ZyResult RendererImpl::enableFeature(u32 n) {
  TagScope tag(TAG_RENDER);
  const ZyResult r = m_device ? m_device->enableFeature(n) : ZY_E_FAIL;
  if (n == CLIP_FEATURE) m_clipFeature = 1;
  return r;
}

ZyResult RendererImpl::disableFeature(u32 n) {
  TagScope tag(TAG_RENDER);
  const ZyResult r = m_device ? m_device->disableFeature(n) : ZY_E_FAIL;
  if (n == CLIP_FEATURE) m_clipFeature = 0;
  return r;
}

ZyResult RendererImpl::attachToDisplay(DisplayClient* object, uintptr_t argument) {
  if (!object) return ZY_E_INVALIDARG;
  void* handle = m_screenBuffer && m_screenBuffer->deviceBuffer()
                     ? m_screenBuffer->deviceBuffer()->nativeHandle()
                     : nullptr;
  return object->attachToDisplay(argument, handle);
}

// ---------------------------------------------------------------- frames

ZyResult RendererImpl::swapBuffers() {
  TagScope tag(TAG_RENDER);
  if (!m_target) return 0;
  BufferImpl* target = m_target;
  const ZyResult r = target->present();
  // Any result other than 0, even a success code, makes the renderer send its settings to the
  // device again.
  if (r != 0) restoreDeviceState();
  // Only presents of the screen buffer count as frames, whether they succeed or not; texture
  // targets do not.
  if (target == m_screenBuffer) ++m_frameCount;
  return r;
}

// Sends the renderer's own copies of the settings again. applyViewport covers the viewport,
// scissor and projection, mode 2 the view, and modes 0 and 1 are only marked, so they reach the
// device at the next flushTransforms.
void RendererImpl::restoreDeviceState() {
  if (!m_device) return;
  applyViewport(m_target, 1);
  applyMatrix(1);
  applyMatrix(0);
  applyMatrix(2);
  m_device->setClipping(m_clipping);
  if (m_clipFeature == 1)
    m_device->enableFeature(CLIP_FEATURE);
  else
    m_device->disableFeature(CLIP_FEATURE);
  const u32 packed = packedFogColour();
  m_tandl->setFogMode(m_fogMode);
  m_tandl->setFogColour(&packed);
  m_tandl->setClearColour(&m_clearColour);
  m_tandl->setFogStart(m_fogStart);
  m_tandl->setFogEnd(m_fogEnd);
}

void RendererImpl::clear(u32 flags) {
  TagScope tag(TAG_RENDER);
  if (m_target) m_target->clear(flags);
}

int RendererImpl::getEvent(InputEvent& out, int wait) {
  // One reference is the renderer's own. If it is the only one, nobody else can post to the queue
  // and a waiting get could block forever, so the answer is 0 at once.
  if (!m_eventQueue || m_eventQueue->refCount() <= 1) return 0;
  m_eventQueue->get(out, wait);
  return 1;
}

// ---------------------------------------------------------------- draws

Material* RendererImpl::applyMaterialOverrides(Material* material) {
  if (m_overrideMask == 0 || !material) return material;
  float colours[4][4];
  material->getEmissive(colours[0]);
  material->getAmbient(colours[1]);
  material->getDiffuse(colours[2]);
  material->getSpecular(colours[3]);
  float shininess = material->getShininess();
  for (u32 bit = 0; bit < 16; ++bit)
    if (m_overrideMask & (1u << bit)) colours[bit / 4][bit % 4] = m_overrideValues[bit];
  if (m_overrideMask & (1u << 16)) shininess = m_overrideValues[16];
  MaterialImpl* copy = new (std::nothrow) MaterialImpl(this);
  if (!copy) return material;
  copy->setAmbient(colours[1]);
  copy->setDiffuse(colours[2]);
  copy->setSpecular(colours[3]);
  copy->setEmissive(colours[0]);
  copy->setShininess(shininess);
  return copy;
}

namespace {

// Holds an override copy for the length of a draw call.
class OverrideHold {
public:
  // m_own is worked out from m_material, so the two members must stay declared in this order. Only
  // a copy is counted; the caller's own material is left alone.
  OverrideHold(RendererImpl* renderer, Material* material)
      : m_material(renderer->applyMaterialOverrides(material)), m_own(m_material != material) {
    if (m_own) m_material->addRef();
  }
  // The copy may die here, so a deferred RenderState must hold its own reference to the material
  // to outlast the draw call.
  ~OverrideHold() {
    if (m_own) Utils::releaseObject(m_material);
  }
  Material* get() const { return m_material; }

private:
  Material* m_material;
  bool m_own;
};

}  // namespace

// Takes one of three ways: a model out of view is dropped, a blended one is queued for
// flushDeferred, and any other is drawn now, after being recorded for the light view pass if it
// takes part in it.
ZyResult RendererImpl::drawModel(Model* model, Shader* shader, Material* material,
                                 LightList* lights, uintptr_t userArg) {
  TagScope tag(TAG_RENDER);
  if (!m_device) return Utils::raiseError(ZY_E_FAIL);
  if (!model || !m_target) return 0;
  SimpleLightList* deviceLights = deviceListOf(lights);
  const u32 count = model->getPrimitiveCount();
  if (count == 0) return 0;
  OverrideHold hold(this, material);
  Renderable* renderable = model->asRenderable();
  // 1 means the model may cross the window's edge and needs clipping; 0 means its bounds are
  // wholly inside. Models without bounds, or drawn with the clip feature off, keep 1.
  int clipState = 1;
  if (m_clipFeature == 1 && renderable->hasBounds()) {
    const int c = classifyBounds(renderable->getBounds());
    if (c == 0) return 0;
    if (c == 2) clipState = 0;
  }
  // Counted after the bounds test, so models out of view add nothing; a blended model counts when
  // it is queued.
  ++m_counterB;
  m_counterA += count;
  ModelImpl* impl = static_cast<ModelImpl*>(model);
  if (ShaderImpl::isBlended(shader)) {
    // Preparing happens now and not at the flush, so that a failure can still be returned to the
    // caller.
    const ZyResult r = impl->prepare();
    if (ZY_FAILED(r)) return r;
    refreshWorldToWindow();
    RenderState* state = new (std::nothrow) RenderState(this, model, renderable, m_worldToWindow, shader,
                                         hold.get(), lights, clipState, userArg);
    if (state) m_target->buckets().insert(state);
    return r;
  }
  LightListImpl* list = static_cast<LightListImpl*>(lights);
  SimpleLightList* receivers = list ? list->receiversList() : nullptr;
  if (receivers && (impl->flags() & (ModelImpl::CASTS_LIGHT_VIEW | ModelImpl::RECEIVES_LIGHT_VIEW)) &&
      m_lightViewPass && ZY_SUCCEEDED(impl->prepare())) {
    refreshWorldToWindow();
    // The reference taken here keeps the state alive across record and is dropped right after,
    // whatever the pass does with it.
    RenderState* state = Utils::retainObject(new (std::nothrow) RenderState(
        this, model, renderable, m_worldToWindow, shader, hold.get(), lights, clipState, userArg));
    // A model that receives the light view is drawn with the receivers list in place of the normal
    // device lights.
    if (renderable->receivesLightView()) deviceLights = receivers;
    if (state) m_lightViewPass->record(state);
    Utils::releaseObject(state);
  }
  const bool inside = m_clipFeature == 1 && clipState == 0;
  // Goes to the device directly instead of through disableFeature, which would also clear
  // m_clipFeature and so turn off the bounds test for later models.
  if (inside) m_device->disableFeature(CLIP_FEATURE);
  const ZyResult r = renderable->draw(shader, hold.get(), deviceLights, userArg);
  if (inside) m_device->enableFeature(CLIP_FEATURE);
  return r;
}

// Unlike drawModel it does no bounds test and no counting, passes clip state 1 to deferred draws,
// and returns 0 even if the draw itself fails.
ZyResult RendererImpl::drawPrimitives(Renderable* model, Shader* shader, Material* material,
                                      LightList* lights, uintptr_t userArg) {
  TagScope tag(TAG_RENDER);
  if (!m_device || !model || !m_target) return 0;
  SimpleLightList* deviceLights = deviceListOf(lights);
  OverrideHold hold(this, material);
  if (ShaderImpl::isBlended(shader)) {
    refreshWorldToWindow();
    RenderState* state = new (std::nothrow) RenderState(this, model->renderableOwner(), model, m_worldToWindow,
                                         shader, hold.get(), lights, 1, userArg);
    if (state) m_target->buckets().insert(state);
    return 0;
  }
  model->draw(shader, hold.get(), deviceLights, userArg);
  return 0;
}

// Draws what was queued: first the light view pass, then the target's buckets from back to front.
// Both are handed the generation of the snapshot refreshed just before.
void RendererImpl::flushDeferred() {
  TagScope tag(TAG_RENDER);
  if (!m_device || !m_target) return;
  m_device->beginDeferredDraws();
  refreshWorldToWindow();
  // A state without a model records the current matrices before the queued draws replace them, and
  // restore puts them back at the end. Without memory for it that step is skipped.
  RenderState* saved = Utils::retainObject(
      new (std::nothrow) RenderState(this, nullptr, nullptr, m_worldToWindow, nullptr, nullptr, nullptr, 1, 0));
  u32 lastGeneration = m_snapshotGeneration;
  if (m_lightViewPass) m_lightViewPass->run(lastGeneration);
  m_target->buckets().drawBackToFront(lastGeneration);
  if (saved) saved->restore(this, lastGeneration, true);
  Utils::releaseObject(saved);
}

// Default for renderables without bounds: an empty box at the origin. Testing it would classify a
// single point, so hasBounds has to be asked first, as drawModel does.
Box3f Renderable::getBounds() {
  Box3f box;
  box.min = Vec3f{0.0f, 0.0f, 0.0f};
  box.max = Vec3f{0.0f, 0.0f, 0.0f};
  return box;
}

}  // namespace Draw
