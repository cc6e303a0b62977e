/*
 * Reads and writes single capability bits for two families of objects through one set of
 * templates. A getter hands its bit to hasBit, a setter hands a ZytGeomCaps member pointer to
 * setBit, and these two helpers do the resolving, so the public members hold no logic of their
 * own.
 */
#include "api/apicaps.h"

#include "api/zyimp.h"
#include "world/body.h"
#include "world/geom.h"

namespace Zy {

namespace {

template <typename Impl>
bool hasBit(const SidHandle& handle, u32 bit) {
  Impl* object = implOf<Impl>(handle);
  // False stands for a clear bit and for an unresolved handle alike, so a false disabled() does
  // not show that the object exists.
  return object && object->hasCaps(bit);
}

template <typename Impl>
ZyResult setBit(const SidHandle& handle, ZyResult (ZytGeomCaps::*setter)(bool), bool on) {
  // Impl must derive from ZytGeomCaps: the static_cast below relies on it to apply the base
  // class's member pointer to either family.
  Impl* object = nullptr;
  const ZyResult r = resolveAs(handle, object);
  if (ZY_FAILED(r)) return r;
  // Some geoms' setters change the word without marking it: the word is
  // stored all the same.
  const ZyResult answer = (static_cast<ZytGeomCaps*>(object)->*setter)(on);
  // Marked whatever the setter answered; the answer is kept aside so that the caller still gets
  // the setter's own code.
  object->setModified(true);
  return answer;
}

}  // namespace

template <typename Impl>
bool Capabilities<Impl>::visible() const {
  return hasBit<Impl>(*this, CapsVisible);
}
template <typename Impl>
bool Capabilities<Impl>::intersectable() const {
  return hasBit<Impl>(*this, CapsIntersectable);
}
template <typename Impl>
bool Capabilities<Impl>::collider() const {
  return hasBit<Impl>(*this, CapsCollider);
}
template <typename Impl>
bool Capabilities<Impl>::collidee() const {
  return hasBit<Impl>(*this, CapsCollidee);
}
template <typename Impl>
bool Capabilities<Impl>::boundsEvent() const {
  return hasBit<Impl>(*this, CapsBoundsEvent);
}
template <typename Impl>
bool Capabilities<Impl>::lightable() const {
  return hasBit<Impl>(*this, CapsLightable);
}
template <typename Impl>
bool Capabilities<Impl>::disabled() const {
  return hasBit<Impl>(*this, CapsDisabled);
}

template <typename Impl>
ZyResult Capabilities<Impl>::setVisible(bool on) const {
  return setBit<Impl>(*this, &ZytGeomCaps::setVisible, on);
}
template <typename Impl>
ZyResult Capabilities<Impl>::setIntersectable(bool on) const {
  return setBit<Impl>(*this, &ZytGeomCaps::setIntersectable, on);
}
template <typename Impl>
ZyResult Capabilities<Impl>::setCollider(bool on) const {
  return setBit<Impl>(*this, &ZytGeomCaps::setCollider, on);
}
template <typename Impl>
ZyResult Capabilities<Impl>::setCollidee(bool on) const {
  return setBit<Impl>(*this, &ZytGeomCaps::setCollidee, on);
}
template <typename Impl>
ZyResult Capabilities<Impl>::setBoundsEvent(bool on) const {
  return setBit<Impl>(*this, &ZytGeomCaps::setBoundsEvent, on);
}
template <typename Impl>
ZyResult Capabilities<Impl>::setLightable(bool on) const {
  return setBit<Impl>(*this, &ZytGeomCaps::setLightable, on);
}
template <typename Impl>
ZyResult Capabilities<Impl>::setDisabled(bool on) const {
  return setBit<Impl>(*this, &ZytGeomCaps::setDisabled, on);
}

// The member bodies are visible in this source file alone, so callers link against these two
// instantiations. Another Impl needs its own line here, or its calls stay unresolved at link time.
template class Capabilities<ZytGeom>;
template class Capabilities<ZytBody>;

}  // namespace Zy
