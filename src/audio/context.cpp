/*
 * Holds the settings of an effect context and mirrors them to a voice group on the device while
 * the context is active. Setters store a value first and then forward it, so what is set while
 * inactive waits in the members until setActive makes a group and replays it. The device is
 * fetched through the manager for each operation and released afterwards. A change of type empties
 * the parameters, so the type has to be set before them.
 */
#include "audio/context.h"

#include <new>

#include "audio/manager.h"

namespace Audio {

namespace {

// The search key carries T() as its value, which ByKey ignores. An unset parameter reads as 0, the
// same as one stored as 0.
template <typename T>
T lookUp(const ContextImpl::ParameterMap<T>& map, u32 index, u32 subIndex) {
  u32 position = 0;
  return map.findPosition({index, subIndex, T()}, &position) ? map[position].value : T();
}

// False (nothing stored) without memory.
template <typename T>
bool store(ContextImpl::ParameterMap<T>& map, u32 index, u32 subIndex, T value) {
  const ContextImpl::Parameter<T> entry{index, subIndex, value};
  u32 position = 0;
  // A missing key goes in at the position the search gave, which keeps the map sorted: with (1,0)
  // and (2,0) stored, (1,5) goes in at 1.
  if (!map.findPosition(entry, &position)) return map.insertAt(entry, position);
  map[position].value = value;
  return true;
}

}  // namespace

ContextImpl::ContextImpl() : m_volume(0.0f), m_type(0), m_active(0), m_group(nullptr), m_manager(nullptr) {
  ManagerRef manager;
  m_manager = manager.get();
  if (m_manager) m_manager->AddRef();
}

ContextImpl::~ContextImpl() {
  // Has to come before the manager is released, since the device is reached through it.
  setActive(0);
  if (m_manager) m_manager->Release();
}

void ContextImpl::registerFactory() {
  Com::registerClassFactory(CLSID_ContextImpl, new (std::nothrow) Com::NonAggregatableClassFactory<ContextImpl>);
}

Device* ContextImpl::device() const {
  Device* device = nullptr;
  if (m_manager) m_manager->getDevice(&device);
  return device;
}

float ContextImpl::floatParameter(u32 index, u32 subIndex) { return lookUp(m_floats, index, subIndex); }

int ContextImpl::intParameter(u32 index, u32 subIndex) { return lookUp(m_ints, index, subIndex); }

ZyResult ContextImpl::setVolume(float dB) {
  m_volume = dB < 0.0f ? dB : 0.0f;
  if (m_active) {
    Device* d = device();
    if (d) d->setGroupVolume(m_group, m_volume);
    Utils::releaseObject(d);
  }
  return ZY_OK;
}

ZyResult ContextImpl::setActive(int active) {
  // Compared as truth values: setActive(2) on an active context changes nothing.
  if ((active != 0) == (m_active != 0)) return ZY_OK;
  Device* d = device();
  if (!d) return E_NO_DEVICE;
  ZyResult r = ZY_OK;
  if (active) {
    GroupHandle group = nullptr;
    r = d->createGroup(u32(m_type), 0, 0, 0, &group, m_volume);
    if (ZY_SUCCEEDED(r)) {
      m_group = group;
      if (m_type != 0) r = d->setGroupEffectType(m_group, m_type);
    }
    if (ZY_SUCCEEDED(r)) {
      // Values stored while inactive reach the device here; its answers to them do not affect the
      // result.
      for (const Parameter<int>& p : m_ints) d->setGroupEffectPreset(m_group, p.index, p.subIndex, p.value);
      for (const Parameter<float>& p : m_floats) d->setGroupEffectFloat(m_group, p.index, p.subIndex, p.value);
      m_active = 1;
      r = ZY_OK;
    }
  } else {
    d->releaseGroup(m_group);
    m_group = nullptr;
    m_active = 0;
  }
  Utils::releaseObject(d);
  return r;
}

ZyResult ContextImpl::setType(int type) {
  if (type == m_type) return ZY_OK;
  m_type = type;
  ZyResult r = ZY_OK;
  if (m_group) {
    Device* d = device();
    if (d) r = type ? d->setGroupEffectType(m_group, type) : d->resetGroupEffect(m_group);
    Utils::releaseObject(d);
  }
  // Parameters set for the old type do not carry over, even when the device refuses the new one.
  m_ints.clear();
  m_floats.clear();
  return r;
}

template <typename T, class Send>
ZyResult ContextImpl::setParameter(ParameterMap<T>& map, u32 index, u32 subIndex, T value, Send send) {
  // Stored before sending, so the value outlasts a missing device and the next activation sends it
  // again.
  if (!store(map, index, subIndex, value)) return ZY_E_OUTOFMEMORY;
  if (!m_active) return ZY_OK;
  Device* d = device();
  const ZyResult r = d ? send(d) : E_NO_DEVICE;
  Utils::releaseObject(d);
  return r;
}

ZyResult ContextImpl::setFloatParameter(u32 index, u32 subIndex, float value) {
  return setParameter(m_floats, index, subIndex, value,
                      [&](Device* d) { return d->setGroupEffectFloat(m_group, index, subIndex, value); });
}

ZyResult ContextImpl::setIntParameter(u32 index, u32 subIndex, int value) {
  return setParameter(m_ints, index, subIndex, value,
                      [&](Device* d) { return d->setGroupEffectPreset(m_group, index, subIndex, value); });
}

}  // namespace Audio
