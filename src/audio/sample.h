// Audio samples: the audio component's view of audio data, bound to a
// buffer of sound memory that the sounds made from the sample follow.
#pragma once

#include "audio/audio.h"
#include "utils/vector.h"

namespace Audio {

class BufferImpl;

class SampleImpl : public Com::ComObject<Sample, SampleImpl> {
public:
  // Takes a reference on the data and asks the device to check it.
  explicit SampleImpl(AudioData::Sample* data);
  ~SampleImpl() override;

  static SampleImpl* from(Sample* s) { return static_cast<SampleImpl*>(s); }

  int kind() override;
  u32 sampleRate() override;
  u32 bitsPerSample() override;
  u32 channels() override;
  u32 dataSize() override { return m_dataSize; }
  ZyResult getBuffer(Buffer** out) override;
  int needsLoad() override;
  ZyResult setBuffer(Buffer* buffer) override;
  ZyResult releaseBuffer() override;

  // False without memory.
  bool addSound(SoundImpl* sound) { return m_sounds.append(sound) >= 0; }
  void removeSound(SoundImpl* sound);
  float duration();
  BufferImpl* buffer() const { return m_buffer; }
  // False when construction ran out of memory: release the sample.
  bool isValid() const { return m_whole; }

private:
  // The device's format when it asked for one, else a fresh copy of the
  // data's; the caller releases it.
  AudioData::Format* formatInUse();

  BufferImpl* m_buffer;
  AudioData::Sample* m_data;
  Utils::Vector<SoundImpl*> m_sounds;  // uncounted
  u32 m_dataSize;
  int m_useDeviceFormat;
  AudioData::Format* m_deviceFormat;
  bool m_whole;
};

}  // namespace Audio
