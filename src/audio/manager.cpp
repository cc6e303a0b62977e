/*
 * Holds one device made by a named driver and builds samples and sounds for callers. A driver is
 * selected first and the device initialised after that; volume set earlier is kept and sent once
 * the device has started. Sample creation runs from a data location through an opened data sample
 * to a SampleImpl, while sound creation funnels into newSound. Sounds added to the update list are
 * processed after each successful device update and leave the list when they report that they are
 * done. Objects handed out carry a reference that the caller releases.
 */
#include "audio/manager.h"

#include <new>

#include "audio/buffer.h"
#include "audio/context.h"
#include "audio/sample.h"
#include "audio/sound.h"
#include "draw/draw.h"
#include "utils/allocator.h"
#include "utils/log.h"

namespace Audio {

namespace {

// Made on the first registration and kept for later ones, so they share one factory and its single
// manager.
Com::SingletonClassFactory<ManagerImpl>* s_factory = nullptr;

// Errors go to the error channel under "audio", level -3, source manager.
#define AUDIO_ERROR(...) Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "audio", -3, "manager", __LINE__, __VA_ARGS__)

// Hands the device to the renderer, which finds its display's platform
// handle and initialises the device with it.
class DeviceAttacher : public Draw::DisplayClient {
public:
  // Holds the device without a reference; the attacher lives only inside initialise, where the
  // manager keeps the device.
  explicit DeviceAttacher(Device* device) : m_device(device) {}
  // The argument is the DeviceParams pointer that initialise turned into an integer for the trip
  // through the renderer. The answer is the device's own, nonzero on success, and not a ZY code.
  ZyResult attachToDisplay(uintptr_t argument, void* nativeHandle) override {
    return m_device->initialise(reinterpret_cast<DeviceParams*>(argument), nativeHandle);
  }

private:
  Device* m_device;
};

const Sound3DRecord kDefaultRecord = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 1.0f, 1000.0f};

// A new sound, or null (the half-made one released) when it ran out of
// memory.
SoundImpl* checkedSound(SoundImpl* sound) {
  // A constructor cannot return an error, so isValid tells whether it got all it needed. The
  // object is counted, hence Release and not delete.
  if (sound && !sound->isValid()) {
    sound->Release();
    return nullptr;
  }
  return sound;
}

}  // namespace

void ManagerImpl::registerFactory() {
  if (!s_factory) s_factory = new (std::nothrow) Com::SingletonClassFactory<ManagerImpl>;
  Com::registerClassFactory(CLSID_ManagerImpl, s_factory);
}

void ManagerImpl::resetFactory() {
  if (!s_factory) return;
  // The listener holds the manager too: let go of it first.
  if (ManagerImpl* manager = s_factory->instance()) manager->setListener(nullptr);
  s_factory->reset();
}

// The manager is held only during construction. The device comes with its own reference, which the
// destructor gives back.
DeviceRef::DeviceRef() : m_device(nullptr) {
  ManagerRef manager;
  if (manager) manager->getDevice(&m_device);
}

ManagerImpl::ManagerImpl()
    : m_initialised(0),
      m_masterVolume(0.0f),
      m_speakerMode(0),
      m_listener(nullptr),
      m_device(nullptr),
      m_defaultGroup(nullptr) {}

ManagerImpl::~ManagerImpl() {
  dropDevice();
  if (m_listener) m_listener->Release();
}

// The group has to go back to the device that made it, before the device is released. Clearing
// both members lets defaultGroup make a fresh group on the next device.
void ManagerImpl::dropDevice() {
  if (m_device && m_defaultGroup) m_device->releaseGroup(m_defaultGroup);
  m_defaultGroup = nullptr;
  Utils::releaseObject(m_device);
  m_device = nullptr;
}

ZyResult ManagerImpl::selectDriver(const char* name) {
  if (!name) name = "Null";
  // The cast relies on drivers registered under "Sound" being Audio::Driver objects, as those made
  // through DriverOf are.
  Driver* driver = static_cast<Driver*>(Zy::findDriver(kDriverType, name));
  if (!driver) {
    AUDIO_ERROR("Could not find driver: %s", Zy::lastDriverError ? Zy::lastDriverError : "");
    return ZY_E_INVALIDARG;
  }
  Device* device = nullptr;
  driver->createDevice(&device);
  // An unknown name has returned above with the old device still in place. From here the old
  // device goes even if the driver gave none, and the null pointer is what reports that failure.
  dropDevice();
  m_device = device;
  return m_device ? ZY_OK : ZY_E_INVALIDARG;
}

ZyResult ManagerImpl::getCaps(DeviceCaps* caps) {
  if (!m_device) return E_NO_DEVICE;
  const ZyResult r = m_device->getCaps(caps);
  if (ZY_FAILED(r)) {
    AUDIO_ERROR("Could not get caps of device");
    return r;
  }
  return ZY_OK;
}

int ManagerImpl::reservedQuery() { return m_device ? m_device->reservedQuery() : 0; }

ZyResult ManagerImpl::initialise(DeviceParams* params, Draw::Renderer* renderer) {
  if (m_initialised) return ZY_OK;
  if (!m_device) return E_NO_DEVICE;
  // The data manager is made before the device starts: without memory for
  // it the device is left unstarted (it has no way back).
  AudioData::Manager* data = nullptr;
  // Only a lack of memory stops the start; other results of this call are passed over.
  if (AudioData::create(AudioData::CLSID_ManagerImpl, &data) == ZY_E_OUTOFMEMORY) {
    AUDIO_ERROR("Could not initialise device, out of memory");
    return ZY_E_OUTOFMEMORY;
  }
  AudioData::release(data);
  // The count of refused allocations before the start. A failed start during which it grew is
  // reported as out of memory, any other as E_DEVICE_INIT.
  const u32 refused = Utils::Allocator::refusedRequests();
  if (renderer) {
    // The attacher dies with this block and the result is read from the return value, so the
    // renderer has to attach within the call.
    DeviceAttacher attacher(m_device);
    m_initialised = renderer->attachToDisplay(&attacher, reinterpret_cast<uintptr_t>(params));
  } else {
    m_initialised = m_device->initialise(params, nullptr);
  }
  if (!m_initialised && Utils::refusedSince(refused)) {
    AUDIO_ERROR("Could not initialise device, out of memory");
    return ZY_E_OUTOFMEMORY;
  }
  if (!m_initialised) {
    AUDIO_ERROR("Could not initialise device");
    return E_DEVICE_INIT;
  }
  // Must follow the assignment of m_initialised, because setMasterVolume forwards only when that
  // is set. A volume of -6 chosen before the start was merely stored and reaches the device here.
  setMasterVolume(m_masterVolume);
  setScaleFactor(10.0f);
  return ZY_OK;
}

float ManagerImpl::minimumVolume() { return m_device ? m_device->minimumVolume() : -50.0f; }

// Having no listener is not an error: the caller gets null and ZY_OK.
ZyResult ManagerImpl::getListener(Listener** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = m_listener;
  if (m_listener) m_listener->AddRef();
  return ZY_OK;
}

int ManagerImpl::statistic(int index) { return m_device ? m_device->statistic(index) : 0; }

void ManagerImpl::resetStatistic(int index) {
  if (m_device) m_device->resetStatistic(index);
}

ZyResult ManagerImpl::setMasterVolume(float dB) {
  // Attenuation only: 3.0 becomes 0.0, -6.0 stays.
  m_masterVolume = dB > 0.0f ? 0.0f : dB;
  if (m_initialised && m_device) m_device->setMasterVolume(m_masterVolume);
  return ZY_OK;
}

ZyResult ManagerImpl::setSpeakerMode(int mode) {
  m_speakerMode = mode;
  return ZY_OK;
}

ZyResult ManagerImpl::setListener(Listener* listener) {
  // The new listener is counted before the old one is released, so setting the same listener again
  // cannot destroy it in between.
  if (listener) listener->AddRef();
  if (m_listener) m_listener->Release();
  m_listener = listener;
  return ZY_OK;
}

void ManagerImpl::setScaleFactor(float factor) {
  // The device gets a factor above zero: 0 and -2 both become 0.1.
  if (factor <= 0.0f) factor = 0.1f;
  if (m_device) m_device->setScaleFactor(factor);
}

ZyResult ManagerImpl::update() {
  // Without a device, or when its update fails, no sound is processed in this round.
  if (!m_device || !m_device->update()) return ZY_E_INVALIDARG;
  for (u32 i = 0; i < m_sounds.count();) {
    // A removal moves the next sound into the freed place, so the index stays: when B of A, B, C
    // is done at 1, C is looked at next, also at 1.
    if (m_sounds[i]->process())
      ++i;
    else
      m_sounds.removeAt(i);
  }
  return ZY_OK;
}

// The list takes no reference, so a sound must be out of it before it is deleted. False means it
// could not be appended.
bool ManagerImpl::addSound(SoundImpl* sound) { return m_sounds.append(sound) >= 0; }

void ManagerImpl::removeSound(SoundImpl* sound) {
  u32 index = 0;
  if (m_sounds.find(sound, &index)) m_sounds.removeAt(index);
}

// ZY_OK does not promise a device: without one the pointer is null, and callers have to test it.
ZyResult ManagerImpl::getDevice(Device** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = Utils::retainObject(m_device);
  return ZY_OK;
}

GroupHandle ManagerImpl::defaultGroup() {
  // The group is made without an effect type and at 0 dB. While it stays null, the next call tries
  // again.
  if (!m_defaultGroup && m_device) m_device->createGroup(0, 0, 0, 0, &m_defaultGroup, 0.0f);
  return m_defaultGroup;
}

// The copy is built on the original's buffer, with no sample, and takes over its context, volume,
// pan, user value, looping and 3D record.
ZyResult ManagerImpl::cloneSound(SoundImpl* sound, SoundImpl** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!sound) return ZY_E_INVALIDARG;
  *out = checkedSound(new (std::nothrow) SoundImpl(sound->buffer(), nullptr, sound->context(), sound->getVolume(),
                                                    sound->pan(), sound->getUserValue(), sound->isLooping(),
                                                    sound->record()));
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

// Hands a new sound out through view I (its creation reference).
template <class I>
ZyResult ManagerImpl::handOutSound(SoundImpl* sound, I** out) {
  *out = sound;
  // Callers have refused bad arguments by now, so null means that memory ran out.
  return sound ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult ManagerImpl::createSoundFromBuffer(Buffer2* buffer, Context2* context, SimpleSound2** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!buffer) return ZY_E_INVALIDARG;
  return handOutSound(newSound(BufferImpl::from(buffer), nullptr, context ? ContextImpl::from(context) : nullptr, false),
                      out);
}

ZyResult ManagerImpl::createSound3DFromBuffer(Buffer2* buffer, Context2* context, Sound3D2** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!buffer) return ZY_E_INVALIDARG;
  return handOutSound(newSound(BufferImpl::from(buffer), nullptr, context ? ContextImpl::from(context) : nullptr, true),
                      out);
}

ZyResult ManagerImpl::createSound(Sample* sample, Context* context, SimpleSound** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!sample) return ZY_E_INVALIDARG;
  return handOutSound(newSound(nullptr, SampleImpl::from(sample), context ? ContextImpl::from(context) : nullptr, false),
                      out);
}

ZyResult ManagerImpl::createSound3D(Sample* sample, Context* context, Sound3D** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!sample) return ZY_E_INVALIDARG;
  // A positional sound needs a mono sample: one channel passes, two give E_NOT_MONO.
  if (sample->channels() >= 2) return E_NOT_MONO;
  return handOutSound(newSound(nullptr, SampleImpl::from(sample), context ? ContextImpl::from(context) : nullptr, true),
                      out);
}

// Callers pass either a buffer or a sample and null for the other. The sound starts at 0 dB, pan
// 0, user value 0 and not looping; a positional one gets the default record, others null.
SoundImpl* ManagerImpl::newSound(BufferImpl* buffer, SampleImpl* sample, ContextImpl* context, bool positional) {
  return checkedSound(new (std::nothrow) SoundImpl(buffer, sample, context, 0.0f, 0.0f, 0, 0,
                                                   positional ? &kDefaultRecord : nullptr));
}

// Each step runs only if the ones before it succeeded, so the first failure becomes the result and
// control still reaches the releases.
ZyResult ManagerImpl::wrapDataSample(AudioData::AudioDataLocation* location, int kind, Sample** out) {
  AudioData::Sample* data = nullptr;
  ZyResult r = AudioData::create(AudioData::CLSID_SampleImpl, &data);
  if (ZY_SUCCEEDED(r)) r = data->openForReading(location);
  // Kind 0 leaves the format as opening set it. Other kinds merge in a preset: KIND_VAG gives both
  // the VAG container and its ADPCM code type, KIND_WAV the container alone.
  if (ZY_SUCCEEDED(r) && kind != 0) {
    AudioData::Format* preset = nullptr;
    r = AudioData::create(AudioData::CLSID_FormatImpl, &preset);
    if (ZY_SUCCEEDED(r)) {
      if (kind == KIND_WAV) {
        preset->setContainerKind(AudioData::CONTAINER_WAV);
      } else if (kind == KIND_VAG) {
        preset->setContainerKind(AudioData::CONTAINER_VAG);
        preset->setCodeType(AudioData::CODE_VAG_ADPCM);
      } else if (kind == KIND_SVAG) {
        preset->setContainerKind(AudioData::CONTAINER_SVAG);
        preset->setCodeType(AudioData::CODE_STEREO_VAG_ADPCM);
      }
      r = data->mergeFormat(preset);
    }
    AudioData::release(preset);
  }
  if (ZY_SUCCEEDED(r)) {
    SampleImpl* sample = new (std::nothrow) SampleImpl(data);
    if (sample && !sample->isValid()) {
      sample->Release();
      sample = nullptr;
    }
    *out = sample;
    r = sample ? ZY_OK : ZY_E_OUTOFMEMORY;
  }
  AudioData::release(data);
  return r;
}

// The result code is dropped; null is the sign of failure, which sampleAt reports as out of
// memory.
AudioData::AudioDataLocation* ManagerImpl::newLocation() {
  AudioData::AudioDataLocation* location = nullptr;
  AudioData::create(AudioData::CLSID_AudioDataLocationImpl, &location);
  return location;
}

ZyResult ManagerImpl::sampleAt(AudioData::AudioDataLocation* location, ZyResult set, int kind, Sample** out) {
  // The location is tested before `set`, because callers without a location pass ZY_OK there.
  const ZyResult r = !location ? ZY_E_OUTOFMEMORY : ZY_FAILED(set) ? set : wrapDataSample(location, kind, out);
  AudioData::release(location);
  return r;
}

ZyResult ManagerImpl::createSampleFromFile(const char* path, u32, u32, int kind, Sample** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  AudioData::AudioDataLocation* location = newLocation();
  // The setter cannot be called on a null location; the ZY_OK used instead is not looked at in
  // that case.
  return sampleAt(location, location ? location->setPath(path) : ZY_OK, kind, out);
}

ZyResult ManagerImpl::createSampleFromOpenFile(SysFileHandle file, u32 offset, u32 size, int kind, Sample** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  AudioData::AudioDataLocation* location = newLocation();
  return sampleAt(location, location ? location->setFile(file, offset, size) : ZY_OK, kind, out);
}

ZyResult ManagerImpl::createSampleFromMemory(void* data, u32 size, int kind, Sample** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  AudioData::AudioDataLocation* location = newLocation();
  return sampleAt(location, location ? location->setMemory(data, size) : ZY_OK, kind, out);
}

ZyResult ManagerImpl::createSampleFromBuffer(Buffer*, int, Sample** out) {
  if (out) *out = nullptr;
  AUDIO_ERROR("createSample from Buffer not implemented!");
  return ZY_E_NOTIMPL;
}

}  // namespace Audio
