/*
 * Turns editable vertex and index data into device models and draws them. Drawing goes from draw
 * to runDevice, which has buildDeviceModel make the device model anew if the DIRTY flag is set,
 * then acts on the device's answer. Edits that change the indices call markDirty, so the rebuild
 * waits until the next prepare or draw. After optimize a null m_primitives marks the model as
 * fixed, and the editing methods test for that first. Dynamic models skip all this and pass
 * vertices straight to the device.
 */
#include "draw/model.h"

#include <new>

#include "draw/drawlog.h"
#include "draw/objects.h"
#include "draw/parray.h"
#include "draw/rendererimpl.h"
#include "draw/varray.h"
#include "draw/vformat.h"
#include "utils/result.h"

namespace Draw {

namespace {

const char kSource[] = "model";

// Keeps the two device answers out of the error log for one call.
class QuietDeviceCodes {
public:
  // The destructor undoes both calls, so the codes are quiet only from this object's declaration
  // to the end of its scope.
  QuietDeviceCodes() {
    Utils::ignoreError(E_DEVICE_REBUILD);
    Utils::ignoreError(E_DEVICE_REUPLOAD);
  }
  ~QuietDeviceCodes() {
    Utils::unignoreError(E_DEVICE_REBUILD);
    Utils::unignoreError(E_DEVICE_REUPLOAD);
  }
};

}  // namespace

ModelImpl::ModelImpl(RendererImpl* renderer, VertexArray* vertexArray, u32 kind,
                     u32 primitiveCount)
    : m_renderer(renderer),
      m_vertexArray(Utils::retainObject(vertexArray)),
      m_primitives(nullptr),
      m_kind(kind),
      m_deviceModel(nullptr),
      m_flags(DIRTY) {
  Box3f::setEmpty(m_bounds);
  // The format is read once, here; vertexArray may be null, and such a model does not capture
  // state.
  if (vertexArray && (vertexArray->getFormat() & VF_WORD5)) m_flags |= CAPTURES_STATE;
  if (kind == PRIM_PARTICLES) {
    // Refused: the model keeps an empty index array of no kind it can draw.
    ZY_DRAW_ERROR(kSource, "Model : Particle primitive not implemented");
    Utils::raiseError(E_BAD_INDEX);
    m_primitives = new (std::nothrow) PrimitiveArray(kind, 0);
    return;
  }
  m_primitives = new (std::nothrow) PrimitiveArray(kind, primitiveCount);
  // A count that differs from the request means the array did not reach the size asked for;
  // dropping it leaves the model refusing edits, as after optimize.
  if (m_primitives && m_primitives->count() != primitiveCount) {
    delete m_primitives;
    m_primitives = nullptr;
  }
}

ModelImpl::~ModelImpl() {
  delete m_primitives;
  delete m_deviceModel;
  Utils::releaseObject(m_vertexArray);
}

Renderer* ModelImpl::getRenderer() { return m_renderer; }

bool ModelImpl::refuseOptimized() const {
  if (m_primitives) return false;
  ZY_DRAW_ERROR(kSource, "Model is optimized");
  return true;
}

// Deletes the device model at once instead of only setting the flag, so getPrimitiveCount and
// drawing cannot use stale indices.
void ModelImpl::markDirty() {
  m_flags |= DIRTY;
  delete m_deviceModel;
  m_deviceModel = nullptr;
}

u32 ModelImpl::getPrimitiveCount() {
  if (m_primitives) return m_primitives->count();
  return m_deviceModel ? m_deviceModel->primitiveCount() : 0;
}

u32 ModelImpl::getPrimitiveKind() {
  if (refuseOptimized()) return 0;
  return m_kind;
}

ZyResult ModelImpl::setPrimitiveCount(u32 n) {
  if (refuseOptimized()) return Utils::raiseError(E_WRONG_VARIANT);
  if (n == m_primitives->count()) return 0;
  if (!m_primitives->resize(n, n)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  markDirty();
  return 0;
}

u16* ModelImpl::getPrimitive(u32 i) {
  if (refuseOptimized()) return nullptr;
  return m_primitives->getPrimitive(i);
}

ZyResult ModelImpl::setPrimitive(u32 i, const u16* indices) {
  if (refuseOptimized()) return Utils::raiseError(E_WRONG_VARIANT);
  if (i >= m_primitives->count()) {
    ZY_DRAW_ERROR(kSource, "Bad model index");
    return Utils::raiseError(E_BAD_INDEX);
  }
  if (m_primitives->setPrimitive(i, indices)) markDirty();
  return 0;
}

ZyResult ModelImpl::add(u16 a) {
  if (refuseOptimized()) return Utils::raiseError(E_WRONG_VARIANT);
  const ZyResult r = m_primitives->add(a);
  if (r == 0) markDirty();
  return r;
}

ZyResult ModelImpl::add(u16 a, u16 b) {
  if (refuseOptimized()) return Utils::raiseError(E_WRONG_VARIANT);
  const ZyResult r = m_primitives->add(a, b);
  if (r == 0) markDirty();
  return r;
}

ZyResult ModelImpl::add(u16 a, u16 b, u16 c) {
  if (refuseOptimized()) return Utils::raiseError(E_WRONG_VARIANT);
  const ZyResult r = m_primitives->add(a, b, c);
  if (r == 0) markDirty();
  return r;
}

ZyResult ModelImpl::add(u16 a, u16 b, u16 c, u16 d) {
  if (refuseOptimized()) return Utils::raiseError(E_WRONG_VARIANT);
  const ZyResult r = m_primitives->add(a, b, c, d);
  if (r == 0) markDirty();
  return r;
}

bool ModelImpl::rayIntersect(const Ray& ray, s32* primitive, float* distance, u32 outputFormat,
                             void* outputVertex) {
  if (refuseOptimized()) return false;
  return m_primitives->intersectRay(m_vertexArray, ray, primitive, distance, outputFormat,
                                    outputVertex);
}

u16* ModelImpl::lockIndices() {
  if (refuseOptimized()) return nullptr;
  return m_primitives->lock();
}

void ModelImpl::unlockIndices() {
  if (refuseOptimized()) return;
  m_primitives->unlock();
  markDirty();
}

void ModelImpl::setBounds(const Box3f& box) {
  m_bounds = box;
  m_flags |= BOUNDS_SET;
}

void ModelImpl::clearBounds() {
  Box3f::setEmpty(m_bounds);
  m_flags &= (u8)~BOUNDS_SET;
}

void ModelImpl::setCastsLightView(int on) {
  m_flags = on ? (u8)(m_flags | CASTS_LIGHT_VIEW) : (u8)(m_flags & ~CASTS_LIGHT_VIEW);
}

void ModelImpl::setReceivesLightView(int on) {
  m_flags = on ? (u8)(m_flags | RECEIVES_LIGHT_VIEW) : (u8)(m_flags & ~RECEIVES_LIGHT_VIEW);
}

ZyResult ModelImpl::buildDeviceModel() {
  VertexArrayImpl* va = static_cast<VertexArrayImpl*>(m_vertexArray);
  if (va) {
    // Whoever holds the lock may still be writing, so the device model is treated as out of date
    // each time until the array is unlocked.
    if (va->isLocked()) markDirty();
    va->upload();
  }
  // upload() above runs even when the indices are current, because vertices can change without
  // DIRTY being set; an optimized model has no indices and stops here.
  if (!(m_flags & DIRTY) || !m_primitives) return 0;
  if (!m_renderer->device()) return ZY_E_FAIL;
  SimpleVertexArray* deviceArray = va ? Utils::retainObject(va->deviceArray()) : nullptr;
  const u16* indices = m_primitives->lock();
  delete m_deviceModel;
  // Null before the call, so a createModel that fails without touching its out parameter leaves no
  // dangling pointer.
  m_deviceModel = nullptr;
  const ZyResult r = m_renderer->device()->createModel(deviceArray, indices, m_kind,
                                                       m_primitives->count(), &m_deviceModel);
  // Goes to the index array itself: ModelImpl::unlockIndices would call markDirty and delete the
  // device model just made.
  m_primitives->unlock();
  Utils::releaseObject(deviceArray);
  m_flags &= (u8)~DIRTY;
  return r;
}

ZyResult ModelImpl::runDevice(bool drawing, Shader* shader, Material* material,
                              SimpleLightList* lights, uintptr_t userArg) {
  buildDeviceModel();
  if (!m_deviceModel) return 0;
  QuietDeviceCodes quiet;
  ZyResult r = drawing ? m_deviceModel->draw(deviceShaderOf(shader),
                                             MaterialImpl::deviceOf(material), lights, userArg)
                       : m_deviceModel->prepare();
  if (r == E_DEVICE_REBUILD) {
    // An optimized model has no indices to build from, so it keeps the device model it has.
    if (m_primitives) markDirty();
  } else if (r == E_DEVICE_REUPLOAD) {
    VertexArrayImpl* va = static_cast<VertexArrayImpl*>(m_vertexArray);
    if (va) {
      va->reupload();
      // The vertices have been loaded again, so the device's request must not remain as the last
      // error; the result now comes from prepare.
      Utils::clearLastError();
      r = m_deviceModel->prepare();
    } else {
      // No vertex array is left to load again, so the pending error goes back to the caller.
      r = Utils::lastError();
    }
  }
  return r;
}

ZyResult ModelImpl::prepare() { return runDevice(false, nullptr, nullptr, nullptr, 0); }

ZyResult ModelImpl::draw(Shader* shader, Material* material, SimpleLightList* lights,
                         uintptr_t userArg) {
  // Belongs to drawing only; prepare() goes to runDevice without it.
  m_renderer->flushTransforms();
  return runDevice(true, shader, material, lights, userArg);
}

ZyResult ModelImpl::optimize() {
  // A second call finds no index array and returns at once, so optimize may be repeated.
  if (!m_primitives) return 0;
  // The device model has to be current first, as the arrays it is built from go away below.
  if (m_flags & DIRTY) buildDeviceModel();
  if (m_deviceModel) m_deviceModel->finalise();
  Utils::releaseObject(m_vertexArray);
  m_vertexArray = nullptr;
  delete m_primitives;
  m_primitives = nullptr;
  return 0;
}

// ---------------------------------------------------------------- dynamic models

DynamicModelImpl::DynamicModelImpl(RendererImpl* renderer, u32 kind, u32 formatFlags)
    : m_renderer(renderer),
      m_deviceModel(nullptr),
      m_kind(kind),
      m_format(formatFlags),
      m_boundsSet(0),
      m_indexed(0) {
  Box3f::setEmpty(m_bounds);
  // Kind 8 with format 0x909 goes on to the device; kind 8 with, say, 0x101 stops here with a null
  // device model, after which addVertices answers 0 and draw sends the device no vertices.
  if (kind == PRIM_PARTICLES && formatFlags != 0x909) {
    ZY_DRAW_ERROR(kSource, "Invalid vertex format for Particles");
    return;
  }
  if (renderer->device()) renderer->device()->createDynamicModel(kind, formatFlags, &m_deviceModel);
}

DynamicModelImpl::DynamicModelImpl(RendererImpl* renderer, u32 kind, u32 formatFlags, int)
    : m_renderer(renderer),
      m_deviceModel(nullptr),
      m_kind(kind),
      m_format(formatFlags),
      m_boundsSet(0),
      m_indexed(1) {
  Box3f::setEmpty(m_bounds);
  ZY_DRAW_ERROR(kSource, "DynamicModelImpl::DynamicModelImpl : indexed mode not implemented");
}

DynamicModelImpl::~DynamicModelImpl() { delete m_deviceModel; }

Renderer* DynamicModelImpl::getRenderer() { return m_renderer; }

int DynamicModelImpl::addVertices(const void* vertices, u32 count) {
  // Covers the device's work too: the tag is popped when the function returns.
  TagScope tag(TAG_RENDER);
  if (!m_deviceModel) return 0;
  return m_deviceModel->addVertices(vertices, count);
}

void DynamicModelImpl::clear() {
  if (m_deviceModel) m_deviceModel->reset();
}

ZyResult DynamicModelImpl::draw(Shader* shader, Material* material, SimpleLightList* lights,
                                uintptr_t userArg) {
  m_renderer->flushTransforms();
  if (m_deviceModel)
    m_deviceModel->draw(deviceShaderOf(shader), MaterialImpl::deviceOf(material), lights, userArg);
  return 0;
}

}  // namespace Draw
