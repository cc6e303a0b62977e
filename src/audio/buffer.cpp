/*
 * Ties one sample to device memory and charges its bytes to a shared budget. A buffer made without
 * pre-reservation takes its bytes from the factory in load() and returns them in unload(); a
 * pre-reserved one is charged when the factory makes it and pays back in its destructor. Sounds
 * attach to a buffer at any time, loaded or not, and stay listed across unloads, so a later load
 * hands them new device handles. The factory and device are looked up for the length of a scope,
 * and either may be absent.
 */
#include "audio/buffer.h"

#include <new>

#include "audio/manager.h"
#include "audio/sound.h"

namespace Audio {

namespace {

Com::SingletonClassFactory<BufferFactoryImpl>* s_factory = nullptr;

bool isAdpcm(u32 codeType) {
  return codeType == AudioData::CODE_VAG_ADPCM || codeType == AudioData::CODE_STEREO_VAG_ADPCM;
}

}  // namespace

// For ADPCM the sample rate is worked back from the bit rate: 1536000 bits/s at 16 bits and 2
// channels gives 48000. Then 32000 bytes are 1000 blocks per channel, 28000 samples, about 0.58 s.
// A null format or a zero rate gives 0.
float dataDuration(u32 dataSize, AudioData::Format* format) {
  if (!format) return 0.0f;
  if (isAdpcm(format->codeType())) {
    const u32 channels = format->channels() ? format->channels() : 1;
    const u32 perSample = format->bitsPerSample() * channels;
    const u32 rate = perSample ? format->bitRate() / perSample : 0;
    if (rate == 0) return 0.0f;
    // The product needs 64 bits: a mono size near 4 GB holds more samples than a u32 can count.
    const u64 samples = u64(dataSize / AudioData::kAdpcmBlockBytes / channels) * AudioData::kAdpcmBlockSamples;
    return float(samples) / float(rate);
  }
  const u32 bitRate = format->bitRate();
  return bitRate ? float(dataSize) / float(bitRate) * 8.0f : 0.0f;
}

// Buffer

BufferImpl::BufferImpl(int preReserved, u32 size, int mode, AudioData::Sample* sample, int stream)
    : m_handle(nullptr),
      m_stream(stream),
      m_preReserved(preReserved),
      m_size(size),
      m_loaded(0),
      m_mode(mode),
      m_sample(nullptr) {
  AudioData::assign(m_sample, sample);
}

BufferImpl::~BufferImpl() {
  // Must run while the sample and the sound list still exist. It leaves a pre-reserved buffer's
  // bytes charged, so they are given back just below.
  unload();
  if (m_preReserved) {
    FactoryRef factory;
    if (factory) factory->release(m_size);
  }
  AudioData::release(m_sample);
}

ZyResult BufferImpl::clone(Buffer** out) {
  if (!out) return ZY_E_INVALIDARG;
  BufferImpl* copy = new (std::nothrow) BufferImpl(m_preReserved, m_size, m_mode, m_sample, m_stream);
  *out = copy;
  return copy ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult BufferImpl::getSample(AudioData::Sample** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = m_sample;
  if (m_sample) m_sample->AddRef();
  return ZY_OK;
}

void BufferImpl::setSample(AudioData::Sample* sample) { AudioData::assign(m_sample, sample); }

ZyResult BufferImpl::getFormat(AudioData::Format** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  return m_sample ? m_sample->getFormat(out) : ZY_E_INVALIDARG;
}

float BufferImpl::duration() {
  AudioData::Format* format = nullptr;
  if (!m_sample || ZY_FAILED(m_sample->getFormat(&format))) return 0.0f;
  // Measures the sample's data, not m_size, which is the amount charged to the budget.
  const float seconds = dataDuration(m_sample->dataSize(), format);
  AudioData::release(format);
  return seconds;
}

int BufferImpl::isPlaying() {
  for (SoundImpl* sound : m_sounds)
    if (sound->state() == STATE_PLAYING) return 1;
  return 0;
}

ZyResult BufferImpl::duplicate(Device* device, BufferHandle* out) const {
  return m_stream ? device->duplicateStream(m_handle, out) : device->duplicateBuffer(m_handle, out);
}

void BufferImpl::releaseHandle(Device* device, BufferHandle handle) const {
  if (m_stream)
    device->releaseStream(handle);
  else
    device->releaseBuffer(handle);
}

// Charges the budget before touching the device, and undoes the charge if the device step fails.
// Loading twice is harmless: the second call returns before reserving again.
ZyResult BufferImpl::load() {
  if (!m_sample) return ZY_E_NOTIMPL;
  if (m_loaded) return ZY_OK;
  FactoryRef factory;
  if (!m_preReserved && (!factory || ZY_FAILED(factory->reserve(m_size)))) return E_NO_MEMORY;
  DeviceRef device;
  BufferHandle handle = nullptr;
  ZyResult r = E_NO_DEVICE;
  if (device && m_stream) {
    r = device->setupStream(m_sample, m_size, &handle);
  } else if (device) {
    r = device->createBuffer(m_mode, &handle);
    if (ZY_SUCCEEDED(r)) {
      r = device->loadBuffer(m_sample, handle);
      // The handle is not yet stored in m_handle, so unload() could not free it later.
      if (ZY_FAILED(r)) device->releaseBuffer(handle);
    }
  }
  if (ZY_FAILED(r)) {
    m_handle = nullptr;
    if (!m_preReserved && factory) factory->release(m_size);
    return r;
  }
  m_handle = handle;
  // Set before the loop because unload() returns at once on an unloaded buffer; a failed duplicate
  // relies on it to take back the handles given so far, the buffer's own handle and the budget.
  m_loaded = 1;
  // Every attached sound plays under its own counted duplicate, so that
  // each detach and the unload give back exactly what they hold.
  for (SoundImpl* sound : m_sounds) {
    BufferHandle copy = nullptr;
    r = duplicate(device.get(), &copy);
    if (ZY_FAILED(r)) {
      unload();
      return r;
    }
    sound->setBufferHandle(copy);
  }
  return ZY_OK;
}

ZyResult BufferImpl::unload() {
  if (!m_loaded) return ZY_OK;
  DeviceRef device;
  for (SoundImpl* sound : m_sounds) {
    // Each sound stops before its duplicate is released, and its handle is cleared so that it
    // can't be released again.
    sound->stop();
    if (device && sound->bufferHandle()) releaseHandle(device.get(), sound->bufferHandle());
    sound->setBufferHandle(nullptr);
  }
  if (device) releaseHandle(device.get(), m_handle);
  m_handle = nullptr;
  if (!m_preReserved) {
    FactoryRef factory;
    if (factory) factory->release(m_size);
  }
  m_loaded = 0;
  return ZY_OK;
}

bool BufferImpl::attachSound(SoundImpl* sound, BufferHandle* handle) {
  *handle = nullptr;
  // Room is made before duplicating; otherwise a failed append would leave a counted duplicate
  // that no sound holds.
  if (!roomForSounds(1)) return false;
  if (m_loaded) {
    DeviceRef device;
    // A failed duplicate still attaches the sound, with a null handle.
    if (device && ZY_FAILED(duplicate(device.get(), handle))) *handle = nullptr;
  }
  (void)m_sounds.append(sound);  // room made by roomForSounds above
  return true;
}

void BufferImpl::detachSound(SoundImpl* sound, BufferHandle handle) {
  // Once unloaded, the duplicates have already been released by unload(), so only the list entry
  // is left to remove.
  if (m_loaded && handle) {
    DeviceRef device;
    if (device) releaseHandle(device.get(), handle);
  }
  u32 index = 0;
  if (m_sounds.find(sound, &index)) m_sounds.removeAt(index);
}

// Factory

void BufferFactoryImpl::registerFactory() {
  if (!s_factory) s_factory = new (std::nothrow) Com::SingletonClassFactory<BufferFactoryImpl>;
  Com::registerClassFactory(CLSID_BufferFactoryImpl, s_factory);
}

void BufferFactoryImpl::resetFactory() {
  if (s_factory) s_factory->reset();
}

// The limit is read from the device once, here. Without a device it stays 0, and then any
// reservation above 0 bytes fails.
BufferFactoryImpl::BufferFactoryImpl() : m_maximum(0), m_cacheSize(0), m_used(0) {
  DeviceRef device;
  if (device) m_maximum = device->hasUnboundedSampleMemory() ? 0xFFFFFFFFu : u32(device->sampleMemorySize());
  m_cacheSize = m_maximum;
}

ZyResult BufferFactoryImpl::setCacheSize(u32 bytes) {
  if (bytes > m_maximum) return E_NO_MEMORY;
  m_cacheSize = bytes;
  return ZY_OK;
}

ZyResult BufferFactoryImpl::reserve(u32 bytes) {
  // Added in 64 bits so that a large request can't wrap past the check: 0xFFFFFFF0 used plus 0x20
  // would come to 0x10 in 32 bits.
  if (u64(m_used) + bytes > m_cacheSize) return E_NO_MEMORY;
  m_used += bytes;
  return ZY_OK;
}

// Must pair with an earlier successful reserve of the same size, as the unsigned count would wrap
// below 0.
ZyResult BufferFactoryImpl::release(u32 bytes) {
  m_used -= bytes;
  return ZY_OK;
}

int BufferFactoryImpl::modeOfFlags(u32 flags) {
  if (flags & 2) return 1;
  if (flags & 1) return 0;
  return 2;
}

// Callers check out first, since it is written at once. Without preReserve nothing is charged
// until load().
ZyResult BufferFactoryImpl::make(int preReserve, u32 size, AudioData::Sample* sample, int mode, BufferImpl** out) {
  *out = nullptr;
  if (preReserve) {
    const ZyResult r = reserve(size);
    if (ZY_FAILED(r)) return r;
  }
  *out = new (std::nothrow) BufferImpl(preReserve, size, mode, sample, 0);
  if (*out) return ZY_OK;
  // No buffer exists whose destructor would return these bytes.
  if (preReserve) release(size);
  return ZY_E_OUTOFMEMORY;
}

ZyResult BufferFactoryImpl::createBufferOfSize(u32 size, AudioData::Sample* sample, u32 flags, Buffer** out) {
  return createReservedBuffer(0, size, sample, flags, out);
}

ZyResult BufferFactoryImpl::createBufferForSample(AudioData::Sample* sample, u32 flags, Buffer2** out) {
  if (!out) return ZY_E_INVALIDARG;
  // The interface pointer is converted from a BufferImpl pointer afterwards, because the two
  // interface bases sit at different addresses within the object.
  BufferImpl* buffer = nullptr;
  const ZyResult r = make(0, sample ? sample->totalSize() : 0, sample, modeOfFlags(flags), &buffer);
  *out = buffer;
  return r;
}

ZyResult BufferFactoryImpl::createReservedBuffer(int preReserve, u32 size, AudioData::Sample* sample, u32 flags,
                                                 Buffer** out) {
  if (!out) return ZY_E_INVALIDARG;
  BufferImpl* buffer = nullptr;
  const ZyResult r = make(preReserve, size, sample, modeOfFlags(flags), &buffer);
  *out = buffer;
  return r;
}

ZyResult BufferFactoryImpl::createEmptyBuffer(u32 size, int mode, Buffer** out) {
  return createReservedEmptyBuffer(0, size, mode, out);
}

ZyResult BufferFactoryImpl::createReservedEmptyBuffer(int preReserve, u32 size, int mode, Buffer** out) {
  if (!out) return ZY_E_INVALIDARG;
  BufferImpl* buffer = nullptr;
  const ZyResult r = make(preReserve, size, nullptr, mode, &buffer);
  *out = buffer;
  return r;
}

}  // namespace Audio
