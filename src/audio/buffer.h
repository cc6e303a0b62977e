// Audio buffers (one sample's presence in sound memory) and the buffer
// factory that keeps the budget of sound memory they may use.
#pragma once

#include "audio/audio.h"
#include "utils/vector.h"

namespace Audio {

class BufferImpl : public Com::ComObject2<Buffer, Buffer2, BufferImpl> {
public:
  BufferImpl(int preReserved, u32 size, int mode, AudioData::Sample* sample, int stream);
  ~BufferImpl() override;

  static BufferImpl* from(Buffer* b) { return static_cast<BufferImpl*>(b); }
  static BufferImpl* from(Buffer2* b) { return static_cast<BufferImpl*>(b); }
  Buffer* asBuffer() { return this; }
  Buffer2* asBuffer2() { return this; }

  ZyResult clone(Buffer** out) override;
  u32 size() override { return m_size; }
  int isPreReserved() override { return m_preReserved; }
  ZyResult getSample(AudioData::Sample** out) override;
  float duration() override;
  int isLoaded() override { return m_loaded; }
  int isPlaying() override;
  ZyResult load() override;
  ZyResult unload() override;

  // For the sounds and samples.
  void setSample(AudioData::Sample* sample);
  // The handle under which this sound plays the buffer: a counted
  // duplicate of the buffer's own while loaded, else 0. False (nothing
  // attached) without memory; room for n more sounds makes it certain.
  bool attachSound(SoundImpl* sound, BufferHandle* handle);
  bool roomForSounds(u32 n) { return m_sounds.reserve(m_sounds.count() + n); }
  void detachSound(SoundImpl* sound, BufferHandle handle);
  int isStream() const { return m_stream; }
  BufferHandle handle() const { return m_handle; }
  // The sample's format (with a reference), ZY_E_INVALIDARG without a sample.
  ZyResult getFormat(AudioData::Format** out);

private:
  ZyResult duplicate(Device* device, BufferHandle* out) const;
  void releaseHandle(Device* device, BufferHandle handle) const;

  BufferHandle m_handle;
  int m_stream;
  int m_preReserved;
  u32 m_size;
  int m_loaded;
  int m_mode;
  Utils::Vector<SoundImpl*> m_sounds;  // uncounted, in attach order
  AudioData::Sample* m_sample;
};

class BufferFactoryImpl
    : public Com::ComObjectExtending<BufferFactory2, BufferFactoryImpl, ZytBufferFactory, BufferFactory> {
public:
  BufferFactoryImpl();

  u32 maximumSize() override { return m_maximum; }
  u32 cacheSize() override { return m_cacheSize; }
  u32 freeSize() override { return m_cacheSize - m_used; }
  ZyResult setCacheSize(u32 bytes) override;
  ZyResult createBufferOfSize(u32 size, AudioData::Sample* sample, u32 flags, Buffer** out) override;
  ZyResult createBufferForSample(AudioData::Sample* sample, u32 flags, Buffer2** out) override;
  ZyResult createReservedBuffer(int preReserve, u32 size, AudioData::Sample* sample, u32 flags,
                                Buffer** out) override;
  ZyResult reserve(u32 bytes) override;
  ZyResult release(u32 bytes) override;
  ZyResult createEmptyBuffer(u32 size, int mode, Buffer** out) override;
  ZyResult createReservedEmptyBuffer(int preReserve, u32 size, int mode, Buffer** out) override;

  static int modeOfFlags(u32 flags);
  static void registerFactory();
  static void resetFactory();

private:
  ZyResult make(int preReserve, u32 size, AudioData::Sample* sample, int mode, BufferImpl** out);

  u32 m_maximum;
  u32 m_cacheSize;
  u32 m_used;
};

// The factory for the length of a scope, found by class id.
class FactoryRef : public Com::ScopedInstance<ZytBufferFactory> {
public:
  FactoryRef() : Com::ScopedInstance<ZytBufferFactory>(CLSID_BufferFactoryImpl) {}
};

// Seconds of dataSize bytes in format: 28 samples per 16-byte block and
// channel for the ADPCM code types, the bit rate for any other.
float dataDuration(u32 dataSize, AudioData::Format* format);

}  // namespace Audio
