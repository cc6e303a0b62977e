/*
 * Keeps a camera's clip distances and projection window in one stored struct, which both
 * constructors fill with defaults and whose setters mark the object modified.
 */
#include "world/camera.h"

#include <new>

ZY_DECLARE_STORED(ZytCameraInstance, "LZytBody;",
                  ZY_NAMED_FIELD("F", "frontClip", m_view.frontClip),
                  ZY_NAMED_FIELD("F", "farClip", m_view.farClip),
                  ZY_NAMED_FIELD("F", "windowLeft", m_view.windowLeft),
                  ZY_NAMED_FIELD("F", "windowRight", m_view.windowRight),
                  ZY_NAMED_FIELD("F", "windowTop", m_view.windowTop),
                  ZY_NAMED_FIELD("F", "windowBottom", m_view.windowBottom))

ZytCameraInstance::ZytCameraInstance(const ZytOIDRefBase& parent) : ZytBody(parent, ZytOIDRef<>()) {
  setDefaults();
}

// The restore form starts from the defaults too, so no view field is left uninitialised.
ZytCameraInstance::ZytCameraInstance(const OID* id) : ZytBody(id) { setDefaults(); }

ZytCameraInstance::~ZytCameraInstance() {}

void ZytCameraInstance::setDefaults() {
  m_view.frontClip = 0.29999998f;
  m_view.farClip = 100.0f;
  m_view.windowLeft = -0.19999999f;
  m_view.windowRight = 0.2f;
  m_view.windowTop = 0.2f;
  m_view.windowBottom = -0.2f;
}

ZyResult ZytCameraInstance::createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) {
  ZytCameraInstance* c = new (std::nothrow) ZytCameraInstance(parent);
  if (!madeWhole(c, parent)) return ZY_E_OUTOFMEMORY;
  // The constructor has just set the defaults, so this camera's view and flags must be copied over
  // them; the parent is the one passed in.
  c->m_view = m_view;
  c->setAllFlags(m_flags);
  out = c->record();
  return ZY_OK;
}

void ZytCameraInstance::setProjection(const float p[4]) {
  // The array runs left, bottom, right, top but the struct left, right, top, bottom, so a block
  // copy would mix them up: {-1, -2, 3, 4} gives windowBottom -2 and windowRight 3.
  m_view.windowLeft = p[0];
  m_view.windowBottom = p[1];
  m_view.windowRight = p[2];
  m_view.windowTop = p[3];
  setModified(true);
}

void ZytCameraInstance::getProjection(float out[4]) const {
  out[0] = m_view.windowLeft;
  out[1] = m_view.windowBottom;
  out[2] = m_view.windowRight;
  out[3] = m_view.windowTop;
}

void ZytCameraInstance::setViewParameters(const ViewParameters& v) {
  m_view = v;
  setModified(true);
}

void ZytCameraInstance::setFrontClip(float f) {
  m_view.frontClip = f;
  setModified(true);
}

void ZytCameraInstance::setFarClip(float f) {
  m_view.farClip = f;
  setModified(true);
}
