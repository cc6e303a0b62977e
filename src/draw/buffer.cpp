/*
 * Puts a stack of view records over a device buffer, so that a caller can narrow the viewport or
 * the clip rectangle and later go back. A create function makes the object, then attachDevice
 * gives it a base record that popRecord leaves in place, so there is a last record to read as the
 * current view. New rectangles are clamped to the size read from the device before the renderer
 * applies them. A buffer without a device buffer can still exist; isUsable() tells the two apart.
 */
#include "draw/buffer.h"

#include <cstring>
#include <new>

#include "draw/drawlog.h"
#include "draw/objects.h"
#include "draw/rendererimpl.h"
#include "utils/result.h"

namespace Draw {

namespace {

const char kSource[] = "buffer";

// A NaN fails both comparisons and comes out as hi.
float clampf(float v, float lo, float hi) {
  if (v < lo) return lo;
  return v < hi ? v : hi;
}

}  // namespace

BufferImpl::BufferImpl(RendererImpl* renderer, Warehouse* warehouse)
    : Asset(warehouse),
      m_renderer(renderer),
      m_deviceBuffer(nullptr),
      m_texture(nullptr),
      m_width(0.0f),
      m_height(0.0f),
      m_clearColour(0xFF000000u),
      m_buckets(new (std::nothrow) DepthBuckets(renderer)),
      m_displayMode(0),
      m_lostPushes(0),
      m_isScreen(false) {}

BufferImpl* BufferImpl::createScreen(RendererImpl* renderer, void* nativeHandle, u32 d1, u32 d2,
                                     u32 d3, u32 d4, u32 d5) {
  TagScope tag(TAG_RENDER);
  BufferImpl* buffer = new (std::nothrow) BufferImpl(renderer, nullptr);
  if (!buffer || !buffer->m_buckets) {
    delete buffer;
    return nullptr;
  }
  buffer->m_isScreen = true;
  buffer->m_displayMode = d5;
  DisplayBuffer* device = nullptr;
  // A screen the device had no memory for would show nothing, every frame.
  if (renderer->device()->createBackBuffer(nativeHandle, d1, d2, d3, d4, d5, &device) == ZY_E_OUTOFMEMORY) {
    // The pair takes a first reference and drops it again, which lets go of a device buffer that
    // nothing has retained yet.
    Utils::releaseObject(Utils::retainObject(device));
    delete buffer;
    return nullptr;
  }
  if (!buffer->attachDevice(device)) {
    delete buffer;
    return nullptr;
  }
  return buffer;
}

BufferImpl* BufferImpl::createTextureTarget(RendererImpl* renderer, u32 width, u32 height) {
  // Charged to the caller's tag (textures and buffers).
  BufferImpl* buffer = new (std::nothrow) BufferImpl(renderer, renderer);
  if (!buffer || !buffer->m_buckets) {
    delete buffer;
    return nullptr;
  }
  DisplayBuffer* device = nullptr;
  // The result is not looked at: when device stays null, attachDevice still succeeds and the
  // caller gets an unusable buffer without a texture.
  renderer->device()->createTextureBuffer(width, height, textureBufferFormat(), &device);
  if (!buffer->attachDevice(device)) {
    delete buffer;
    return nullptr;
  }
  if (device) {
    DisplayTexture* deviceTexture = nullptr;
    device->getTexture(&deviceTexture);
    if (deviceTexture) {
      buffer->m_texture = Utils::retainObject(new (std::nothrow) TextureImpl(renderer, deviceTexture));
      // The texture holds its own reference now.
      Utils::releaseObject(deviceTexture);
      if (!buffer->m_texture) {
        delete buffer;
        return nullptr;
      }
    }
  }
  return buffer;
}

BufferImpl* BufferImpl::createOffscreen(RendererImpl* renderer, u32 width, u32 height) {
  TagScope tag(TAG_RENDER);
  BufferImpl* buffer = new (std::nothrow) BufferImpl(renderer, renderer);
  if (!buffer || !buffer->m_buckets) {
    delete buffer;
    return nullptr;
  }
  DisplayBuffer* device = nullptr;
  renderer->device()->createOffscreenBuffer(width, height, &device);
  if (!buffer->attachDevice(device)) {
    delete buffer;
    return nullptr;
  }
  return buffer;
}

// Fails only for want of room for the base record. That is settled before the device buffer is
// retained, so m_deviceBuffer is still null when the caller deletes the object.
bool BufferImpl::attachDevice(DisplayBuffer* deviceBuffer) {
  // Every buffer, even an unusable one, has its base view record.
  if (!m_views.reserve(1)) {
    Utils::releaseObject(Utils::retainObject(deviceBuffer));
    return false;
  }
  if (!deviceBuffer) {
    (void)m_views.append(ViewRecord{{0, 0, 0, 0}, {0, 0, 0, 0}, 1});  // room reserved above
    return true;
  }
  m_deviceBuffer = Utils::retainObject(deviceBuffer);
  readSize();
  (void)m_views.append(ViewRecord{{0, 0, m_width, m_height}, {0, 0, m_width, m_height}, 1});  // reserved above
  return true;
}

// The renderer is told first, while the buckets and the device buffer still exist. m_buckets is
// null here when the constructor had no memory for it.
BufferImpl::~BufferImpl() {
  TagScope tag(TAG_RENDER);
  if (m_renderer) m_renderer->forgetTarget(this);
  delete m_buckets;
  Utils::releaseObject(m_texture);
  Utils::releaseObject(m_deviceBuffer);
}

// True only when there were records to drop. Their draws are lost, as clear() releases the states
// without replaying them.
bool BufferImpl::releaseHeldObjects() {
  if (!m_buckets || m_buckets->recordCount() == 0) return false;
  m_buckets->clear();
  return true;
}

void BufferImpl::readSize() {
  u32 w = 0, h = 0;
  if (m_deviceBuffer) m_deviceBuffer->getSize(w, h);
  m_width = (float)w;
  m_height = (float)h;
}

Renderer* BufferImpl::getRenderer() { return m_renderer; }

// Near edges go first, since each far edge is then held at or above its near one, and the clip
// comes last because it must lie inside the finished viewport. In a 640 by 480 buffer, a viewport
// from x 600 to 700 becomes 600 to 640, and a clip from 500 to 620 becomes 600 to 620. A rectangle
// wholly outside shrinks to zero width or height.
void BufferImpl::clampView(ViewRecord& v) const {
  const float w = m_width, h = m_height;
  v.viewport[0] = clampf(v.viewport[0], 0.0f, w);
  v.viewport[2] = clampf(v.viewport[2], v.viewport[0], w);
  v.viewport[1] = clampf(v.viewport[1], 0.0f, h);
  v.viewport[3] = clampf(v.viewport[3], v.viewport[1], h);
  v.clip[0] = clampf(v.clip[0], v.viewport[0], v.viewport[2]);
  v.clip[2] = clampf(v.clip[2], v.clip[0], v.viewport[2]);
  v.clip[1] = clampf(v.clip[1], v.viewport[1], v.viewport[3]);
  v.clip[3] = clampf(v.clip[3], v.clip[1], v.viewport[3]);
}

bool BufferImpl::checkRect(const float r[4]) const {
  // Written so that a NaN edge is refused too.
  if (!(r[2] - r[0] >= 1.0f) || !(r[3] - r[1] >= 1.0f)) {
    ZY_DRAW_ERROR(kSource, "Invalid clip rectangle");
    Utils::raiseError(E_BAD_INDEX);
    return false;
  }
  return true;
}

// After a lost push no append is tried, even if memory is back. If B were lost and C then stored,
// the pop meant for C would only lower the count and leave C as the view. The log gets one line
// for the push that failed first; the error is raised for each.
bool BufferImpl::pushRecord(const ViewRecord& v) {
  if (m_lostPushes == 0) {
    if (m_views.append(v) >= 0) return true;
    ZY_DRAW_ERROR(kSource, "View push : out of memory");
  }
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return false;
}

void BufferImpl::popRecord() {
  if (m_lostPushes > 0)
    --m_lostPushes;
  else if (m_views.count() > 1)  // the base record stays
    m_views.removeAt(m_views.count() - 1);
}

void BufferImpl::pushView() {
  // Copied out first, because view() refers into the vector that the append may have to grow.
  const ViewRecord copy = view();
  if (!pushRecord(copy)) ++m_lostPushes;
}

void BufferImpl::pushViewport(const float r[4], u32 keepAspect) {
  // The clip starts out equal to the viewport, so a narrower clip has to be pushed or set
  // afterwards.
  ViewRecord v{{r[0], r[1], r[2], r[3]}, {r[0], r[1], r[2], r[3]}, keepAspect};
  clampView(v);
  if (!pushRecord(v)) {
    ++m_lostPushes;
    return;
  }
  m_renderer->applyViewport(this, 1);
}

ZyResult BufferImpl::pushClipRect(const float r[4]) {
  if (!checkRect(r)) return E_BAD_INDEX;
  ViewRecord v = view();
  std::memcpy(v.clip, r, sizeof(v.clip));
  clampView(v);
  // Answered, so the caller makes no pop for it: nothing is counted.
  if (!pushRecord(v)) return ZY_E_OUTOFMEMORY;
  m_renderer->applyViewport(this, 0);
  return 0;
}

// Overwrites the current record instead of adding one, and resets its clip to the new viewport.
// Whoever wants both must call setClipRect second.
void BufferImpl::setViewport(const float r[4], u32 keepAspect) {
  ViewRecord& v = current();
  v = ViewRecord{{r[0], r[1], r[2], r[3]}, {r[0], r[1], r[2], r[3]}, keepAspect};
  clampView(v);
  m_renderer->applyViewport(this, 1);
}

ZyResult BufferImpl::setClipRect(const float r[4]) {
  if (!checkRect(r)) return E_BAD_INDEX;
  ViewRecord& v = current();
  std::memcpy(v.clip, r, sizeof(v.clip));
  clampView(v);
  m_renderer->applyViewport(this, 0);
  return 0;
}

// Both pops take off the last push, whichever kind it was, so they must run in the reverse order
// of the pushes.
void BufferImpl::popViewport() {
  popRecord();
  m_renderer->applyViewport(this, 1);
}

void BufferImpl::popClipRect() {
  popRecord();
  m_renderer->applyViewport(this, 0);
}

const float* BufferImpl::getClipRect() { return view().clip; }

void BufferImpl::getSize(float& width, float& height) {
  width = m_width;
  height = m_height;
}

Vec2f BufferImpl::getPixelAspect() {
  Vec2f aspect{1.0f, 1.0f};
  if (m_deviceBuffer) m_deviceBuffer->getPixelAspect(aspect);
  return aspect;
}

// The screen cannot change size while the renderer has locked levels. The new size must be read
// back before the records are clamped to it.
ZyResult BufferImpl::resize(u32 width, u32 height) {
  TagScope tag(TAG_RENDER);
  if (m_isScreen && m_renderer->lockedLevels() != 0) return ZY_E_FAIL;
  if (!m_deviceBuffer) return ZY_E_FAIL;
  m_deviceBuffer->reservedB(width, height);
  readSize();
  // Clamping only shrinks: after growing from 800 by 600 to 1280 by 1024, a lower record keeps its
  // 800 by 600. The current record alone is then set to the whole buffer.
  for (ViewRecord& v : m_views) clampView(v);
  const float whole[4] = {0.0f, 0.0f, m_width, m_height};
  setViewport(whole, 1);
  m_renderer->restoreDeviceState();
  return 0;
}

void BufferImpl::setDisplayMode(u32 mode) {
  if (m_deviceBuffer) m_deviceBuffer->reservedA(mode);
  m_displayMode = mode;
  m_renderer->restoreDeviceState();
}

void BufferImpl::setClearColour(const u32& colour) {
  m_clearColour = colour;
  if (m_deviceBuffer) m_deviceBuffer->setClearColour(colour);
}

// Deferred draws must reach the target before it is shown. A target with a texture is done after
// that, as it has nothing to present.
ZyResult BufferImpl::present() {
  m_renderer->flushDeferred();
  if (m_texture) return 0;
  return m_renderer->device()->present();
}

void BufferImpl::clear(u32 flags) {
  if (m_deviceBuffer) m_deviceBuffer->clear(flags);
}

}  // namespace Draw
