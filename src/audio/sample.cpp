/*
 * Ties audio data to a buffer of sound memory and keeps the sounds made from it on that same
 * buffer. Construction settles which format describes the data, the device's or the data's own,
 * and the property getters read from that choice. Setting a buffer moves the listed sounds over
 * and then loads it; releasing it detaches them before the memory is unloaded.
 */
#include "audio/sample.h"

#include "audio/buffer.h"
#include "audio/manager.h"
#include "audio/sound.h"

namespace Audio {

SampleImpl::SampleImpl(AudioData::Sample* data)
    : m_buffer(nullptr),
      m_data(nullptr),
      m_dataSize(0),
      m_useDeviceFormat(0),
      m_deviceFormat(nullptr),
      m_whole(true) {
  AudioData::assign(m_data, data);
  DeviceRef device;
  u32 size = 0;
  const ZyResult checked =
      device ? device->checkBuffer(m_data, &m_deviceFormat, &size, &m_useDeviceFormat) : ZY_E_FAIL;
  // The device's size counts only together with its format; otherwise the flag is cleared and the
  // size is worked out from the data.
  if (ZY_SUCCEEDED(checked) && m_useDeviceFormat) {
    m_dataSize = size;
    return;
  }
  m_useDeviceFormat = 0;
  AudioData::Format* format = nullptr;
  // Without the format the header's size is unknown.
  m_whole = ZY_SUCCEEDED(m_data->getFormat(&format));
  const u32 header = format ? format->headerSize() : 0;
  const u32 total = m_data->totalSize();
  // A total smaller than the header gives 0 instead of wrapping around.
  m_dataSize = total >= header ? total - header : 0;
  AudioData::release(format);
}

SampleImpl::~SampleImpl() {
  // Sounds hold a reference on their sample, so none is attached through it by now. The buffer may
  // outlive the sample and must let go of its data.
  if (m_buffer) {
    m_buffer->unload();
    m_buffer->setSample(nullptr);
    m_buffer->Release();
  }
  AudioData::release(m_deviceFormat);
  AudioData::release(m_data);
}

// Either branch leaves the caller one reference to release, or null when the data gives no format.
AudioData::Format* SampleImpl::formatInUse() {
  AudioData::Format* format = nullptr;
  if (m_useDeviceFormat)
    AudioData::assign(format, m_deviceFormat);
  else
    m_data->getFormat(&format);
  return format;
}

int SampleImpl::kind() {
  AudioData::Format* format = formatInUse();
  const u32 codeType = format ? format->codeType() : 0;
  AudioData::release(format);
  switch (codeType) {
    case AudioData::CODE_PCM: return KIND_WAV;
    case AudioData::CODE_VAG_ADPCM: return KIND_VAG;
    case AudioData::CODE_STEREO_VAG_ADPCM: return KIND_SVAG;
    default: return KIND_NONE;
  }
}

u32 SampleImpl::sampleRate() {
  AudioData::Format* format = formatInUse();
  u32 rate = 0;
  if (format) {
    const u32 perSample = format->bitsPerSample() * format->channels();
    // Bits per second over bits per sample frame: 705600 / (16 * 1) = 44100. A format with zero
    // bits or channels gives 0.
    rate = perSample ? format->bitRate() / perSample : 0;
  }
  AudioData::release(format);
  return rate;
}

u32 SampleImpl::bitsPerSample() {
  AudioData::Format* format = formatInUse();
  const u32 bits = format ? format->bitsPerSample() : 0;
  AudioData::release(format);
  return bits;
}

u32 SampleImpl::channels() {
  AudioData::Format* format = formatInUse();
  const u32 channels = format ? format->channels() : 0;
  AudioData::release(format);
  return channels;
}

float SampleImpl::duration() {
  AudioData::Format* format = formatInUse();
  const float seconds = dataDuration(m_dataSize, format);
  AudioData::release(format);
  return seconds;
}

ZyResult SampleImpl::getBuffer(Buffer** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = m_buffer ? m_buffer->asBuffer() : nullptr;
  if (m_buffer) m_buffer->AddRef();
  return ZY_OK;
}

int SampleImpl::needsLoad() { return !m_buffer || !m_buffer->isLoaded(); }

ZyResult SampleImpl::setBuffer(Buffer* buffer) {
  BufferImpl* next = buffer ? BufferImpl::from(buffer) : nullptr;
  // Every sound of the sample moves to the new buffer: room for all first.
  if (next && !next->roomForSounds(m_sounds.count())) return ZY_E_OUTOFMEMORY;
  // Taken before the old reference is dropped, so setting the current buffer again cannot destroy
  // it.
  if (next) next->AddRef();
  if (m_buffer) m_buffer->Release();
  m_buffer = next;
  if (!next) return ZY_OK;
  next->setSample(m_data);
  for (SoundImpl* sound : m_sounds) sound->setBuffer(next);
  return next->load();
}

ZyResult SampleImpl::releaseBuffer() {
  // The sounds detach and drop their references while the buffer is still loaded.
  for (SoundImpl* sound : m_sounds) sound->setBuffer(nullptr);
  if (m_buffer) {
    m_buffer->unload();
    m_buffer->setSample(nullptr);
    m_buffer->Release();
    m_buffer = nullptr;
  }
  return ZY_OK;
}

void SampleImpl::removeSound(SoundImpl* sound) {
  // A sound whose addSound failed is not in the list, yet its destructor still calls this.
  u32 index = 0;
  if (m_sounds.find(sound, &index)) m_sounds.removeAt(index);
}

}  // namespace Audio
