// The audio component (module "zyaudio"): the manager that owns the audio
// device, buffers of sound memory and their factory, effect contexts,
// samples, sounds in two interface families, the listener and the sound
// helper. Every object is a component made by class id and held through
// counted interfaces.
#pragma once

#include "audio/device.h"

namespace Draw {
class Renderer;
}

namespace Audio {

constexpr const char* kModuleName = "zyaudio";

// Result codes of the audio component.
constexpr ZyResult E_NO_DEVICE = (ZyResult)0x80040c01;
constexpr ZyResult E_DEVICE_INIT = (ZyResult)0x80040c02;
constexpr ZyResult E_NO_MEMORY = (ZyResult)0x80040c03;
constexpr ZyResult E_BAD_FORMAT = (ZyResult)0x80040c0b;
constexpr ZyResult E_UNKNOWN_KIND = (ZyResult)0x80040c0c;
constexpr ZyResult E_READ = (ZyResult)0x80040c0d;
constexpr ZyResult E_NOT_MONO = (ZyResult)0x80040c0e;
constexpr ZyResult E_CANNOT_OPEN = (ZyResult)0x80040c0f;
constexpr ZyResult E_BAD_INDEX = (ZyResult)0x80040c10;

// Sound kinds (the audio-data container kinds): 0 none, 1 WAV, 2 mono VAG,
// 3 WMA (not played), 4 stereo VAG.
enum : int { KIND_NONE = 0, KIND_WAV = 1, KIND_VAG = 2, KIND_WMA = 3, KIND_SVAG = 4 };

// Sound states.
enum : int { STATE_STOPPED = 0, STATE_PLAYING = 1, STATE_PAUSED = 2, STATE_SUSPENDED = 3, STATE_FAILED = 4 };

// {8E3D5A10-2C4B-4F6E-9A1D-0B7C6E5F4A01}
constexpr Com::Guid CLSID_ManagerImpl = {0x8E3D5A10, 0x2C4B, 0x4F6E, {0x9A, 0x1D, 0x0B, 0x7C, 0x6E, 0x5F, 0x4A, 0x01}};
// {8E3D5A10-2C4B-4F6E-9A1D-0B7C6E5F4A02}
constexpr Com::Guid CLSID_BufferFactoryImpl = {0x8E3D5A10, 0x2C4B, 0x4F6E, {0x9A, 0x1D, 0x0B, 0x7C, 0x6E, 0x5F, 0x4A, 0x02}};
// {8E3D5A10-2C4B-4F6E-9A1D-0B7C6E5F4A03}
constexpr Com::Guid CLSID_ContextImpl = {0x8E3D5A10, 0x2C4B, 0x4F6E, {0x9A, 0x1D, 0x0B, 0x7C, 0x6E, 0x5F, 0x4A, 0x03}};
// {8E3D5A10-2C4B-4F6E-9A1D-0B7C6E5F4A04}
constexpr Com::Guid CLSID_ListenerImpl = {0x8E3D5A10, 0x2C4B, 0x4F6E, {0x9A, 0x1D, 0x0B, 0x7C, 0x6E, 0x5F, 0x4A, 0x04}};
// {8E3D5A10-2C4B-4F6E-9A1D-0B7C6E5F4A05}
constexpr Com::Guid CLSID_SoundHelperImpl = {0x8E3D5A10, 0x2C4B, 0x4F6E, {0x9A, 0x1D, 0x0B, 0x7C, 0x6E, 0x5F, 0x4A, 0x05}};

class Buffer;
class Buffer2;
class Context;
class Context2;
class Listener;
class Sample;
class SimpleSound;
class SimpleSound2;
class Sound;
class Sound2;
class Sound3D;
class Sound3D2;
class SoundImpl;

#define ZY_AUDIO_IID(name, last)                                                                         \
  static constexpr Com::Guid IID = {0x3A9F0C21, 0x6D5E, 0x4B7A, {0x8C, 0x2E, 0x1F, 0x4D, 0x9B, 0x60, 0x7E, last}}

// An audio buffer: one sample's presence in sound memory.
class Buffer : public Com::Unknown {
public:
  ZY_AUDIO_IID(Buffer, 0x01);
  virtual ZyResult clone(Buffer** out) = 0;
  virtual u32 size() = 0;
  virtual int isPreReserved() = 0;

protected:
  ~Buffer() {}
};

class Buffer2 : public Com::Unknown {
public:
  ZY_AUDIO_IID(Buffer2, 0x02);
  virtual u32 size() = 0;
  virtual ZyResult getSample(AudioData::Sample** out) = 0;
  virtual float duration() = 0;
  virtual int isLoaded() = 0;
  virtual int isPlaying() = 0;
  virtual ZyResult load() = 0;
  virtual ZyResult unload() = 0;

protected:
  ~Buffer2() {}
};

class BufferFactory : public Com::Unknown {
public:
  ZY_AUDIO_IID(BufferFactory, 0x03);
  virtual u32 maximumSize() = 0;
  virtual u32 cacheSize() = 0;
  virtual u32 freeSize() = 0;
  virtual ZyResult setCacheSize(u32 bytes) = 0;
  virtual ZyResult createEmptyBuffer(u32 size, int mode, Buffer** out) = 0;
  virtual ZyResult createReservedEmptyBuffer(int preReserve, u32 size, int mode, Buffer** out) = 0;

protected:
  ~BufferFactory() {}
};

// Flags of the second family's creators: 2 gives mode 1, else 1 gives mode
// 0, else mode 2.
class BufferFactory2 : public Com::Unknown {
public:
  ZY_AUDIO_IID(BufferFactory2, 0x04);
  virtual u32 maximumSize() = 0;
  virtual u32 cacheSize() = 0;
  virtual u32 freeSize() = 0;
  virtual ZyResult setCacheSize(u32 bytes) = 0;
  virtual ZyResult createBufferOfSize(u32 size, AudioData::Sample* sample, u32 flags, Buffer** out) = 0;
  virtual ZyResult createBufferForSample(AudioData::Sample* sample, u32 flags, Buffer2** out) = 0;
  virtual ZyResult createReservedBuffer(int preReserve, u32 size, AudioData::Sample* sample, u32 flags,
                                        Buffer** out) = 0;
  virtual ZyResult reserve(u32 bytes) = 0;
  virtual ZyResult release(u32 bytes) = 0;

protected:
  ~BufferFactory2() {}
};

class ZytBufferFactory : public BufferFactory2 {
public:
  ZY_AUDIO_IID(ZytBufferFactory, 0x05);

protected:
  ~ZytBufferFactory() {}
};

// An effect context: a volume, an effect type and numbered parameters;
// while active it owns a voice group on the device.
class Context : public Com::Unknown {
public:
  ZY_AUDIO_IID(Context, 0x06);
  virtual float volume() = 0;
  virtual int isActive() = 0;
  virtual ZyResult setVolume(float dB) = 0;
  virtual ZyResult setActive(int active) = 0;

protected:
  ~Context() {}
};

class Context2 : public Com::Unknown {
public:
  ZY_AUDIO_IID(Context2, 0x07);
  virtual float volume() = 0;
  virtual int isActive() = 0;
  virtual int effectType() = 0;
  virtual float floatParameter(u32 index, u32 subIndex) = 0;
  virtual int intParameter(u32 index, u32 subIndex) = 0;
  virtual ZyResult setVolume(float dB) = 0;
  virtual ZyResult setActive(int active) = 0;
  virtual ZyResult setType(int type) = 0;
  virtual ZyResult setFloatParameter(u32 index, u32 subIndex, float value) = 0;
  virtual ZyResult setIntParameter(u32 index, u32 subIndex, int value) = 0;

protected:
  ~Context2() {}
};

// An audio sample: audio data bound to a buffer of sound memory.
class Sample : public Com::Unknown {
public:
  ZY_AUDIO_IID(Sample, 0x08);
  virtual int kind() = 0;
  virtual u32 sampleRate() = 0;
  virtual u32 bitsPerSample() = 0;
  virtual u32 channels() = 0;
  virtual u32 dataSize() = 0;
  virtual ZyResult getBuffer(Buffer** out) = 0;
  virtual int needsLoad() = 0;
  virtual ZyResult setBuffer(Buffer* buffer) = 0;
  virtual ZyResult releaseBuffer() = 0;

protected:
  ~Sample() {}
};

// First sound family.
class Sound : public Com::Unknown {
public:
  ZY_AUDIO_IID(Sound, 0x09);
  virtual ZyResult getSample(Sample** out) = 0;
  virtual ZyResult getContext(Context** out) = 0;
  virtual float getVolume() = 0;
  virtual int reservedGet() = 0;
  virtual int state() = 0;
  virtual s32 getUserValue() = 0;
  virtual int isLooping() = 0;
  virtual float getDuration() = 0;
  virtual float getPlayPosition() = 0;
  virtual ZyResult setContext(Context* context) = 0;
  virtual ZyResult setVolume(float dB) = 0;
  virtual ZyResult setUserValue(s32 value) = 0;
  virtual ZyResult setLooping(int loop) = 0;
  virtual ZyResult reservedSet() = 0;
  virtual ZyResult play() = 0;
  virtual ZyResult stop() = 0;
  virtual ZyResult playAt(float seconds) = 0;
  virtual ZyResult pause() = 0;
  virtual ZyResult resume() = 0;
  virtual ZyResult suspend() = 0;
  virtual ZyResult fadeTo(float dB, float seconds) = 0;
  // A positional sound's copy answers through Sound3D, any other through
  // SimpleSound (both are Sound views).
  virtual ZyResult clone(Sound** out) = 0;

protected:
  ~Sound() {}
};

class SimpleSound : public Sound {
public:
  ZY_AUDIO_IID(SimpleSound, 0x0A);
  virtual float getPan() = 0;
  virtual ZyResult setPan(float pan) = 0;

protected:
  ~SimpleSound() {}
};

class Sound3D : public Sound {
public:
  ZY_AUDIO_IID(Sound3D, 0x0B);
  virtual Vec3f getPosition() = 0;
  virtual Vec3f getVelocity() = 0;
  virtual float getMinDistance() = 0;
  virtual float getMaxDistance() = 0;
  virtual ZyResult setPosition(const Vec3f& position) = 0;
  virtual ZyResult setVelocity(const Vec3f& velocity) = 0;
  virtual ZyResult setMinDistance(float distance) = 0;
  virtual ZyResult setMaxDistance(float distance) = 0;

protected:
  ~Sound3D() {}
};

// Second sound family (the one world sound uses).
class Sound2 : public Com::Unknown {
public:
  ZY_AUDIO_IID(Sound2, 0x0C);
  virtual ZyResult getContext(Context2** out) = 0;
  virtual float getVolume() = 0;
  virtual int state() = 0;
  virtual s32 getUserValue() = 0;
  virtual int isLooping() = 0;
  virtual float getDuration() = 0;
  virtual float getPlayPosition() = 0;
  virtual ZyResult setContext(Context2* context) = 0;
  virtual ZyResult setVolume(float dB) = 0;
  virtual ZyResult setUserValue(s32 value) = 0;
  virtual ZyResult setLooping(int loop) = 0;
  virtual ZyResult play() = 0;
  virtual ZyResult stop() = 0;
  virtual ZyResult playAt(float seconds) = 0;
  virtual ZyResult pause() = 0;
  virtual ZyResult resume() = 0;
  virtual ZyResult suspend() = 0;
  virtual ZyResult fadeTo(float dB, float seconds) = 0;
  virtual ZyResult fadeOut(float dB, float seconds) = 0;
  virtual ZyResult getBuffer(Buffer2** out) = 0;
  // A positional sound's copy answers through Sound3D2, any other through
  // SimpleSound2.
  virtual ZyResult clone(Sound2** out) = 0;

protected:
  ~Sound2() {}
};

class SimpleSound2 : public Sound2 {
public:
  ZY_AUDIO_IID(SimpleSound2, 0x0D);
  virtual float getPan() = 0;
  virtual ZyResult setPan(float pan) = 0;

protected:
  ~SimpleSound2() {}
};

class Sound3D2 : public Sound2 {
public:
  ZY_AUDIO_IID(Sound3D2, 0x0E);
  virtual Vec3f getPosition() = 0;
  virtual Vec3f getVelocity() = 0;
  virtual float getMinDistance() = 0;
  virtual float getMaxDistance() = 0;
  virtual ZyResult setPosition(const Vec3f& position) = 0;
  virtual ZyResult setVelocity(const Vec3f& velocity) = 0;
  virtual ZyResult setMinDistance(float distance) = 0;
  virtual ZyResult setMaxDistance(float distance) = 0;

protected:
  ~Sound3D2() {}
};

// The ear: its position, velocity and orientation reach the device.
class Listener : public Com::Unknown {
public:
  ZY_AUDIO_IID(Listener, 0x0F);
  virtual Vec3f getPosition() = 0;
  virtual Vec3f getVelocity() = 0;
  virtual Quat4f getOrientation() = 0;
  virtual float getVolume() = 0;
  virtual ZyResult setPosition(const Vec3f& position) = 0;
  virtual ZyResult setVelocity(const Vec3f& velocity) = 0;
  virtual ZyResult setOrientation(const Quat4f& orientation) = 0;
  virtual ZyResult setVolume(float dB) = 0;

protected:
  ~Listener() {}
};

// The manager's primary view.
class Manager2 : public Com::Unknown {
public:
  ZY_AUDIO_IID(Manager2, 0x10);
  virtual ZyResult selectDriver(const char* name) = 0;
  virtual ZyResult getCaps(DeviceCaps* caps) = 0;
  virtual int reservedQuery() = 0;
  virtual ZyResult initialise(DeviceParams* params, Draw::Renderer* renderer) = 0;
  virtual int isInitialised() = 0;
  virtual float masterVolume() = 0;
  virtual float minimumVolume() = 0;
  virtual int speakerMode() = 0;
  virtual ZyResult getListener(Listener** out) = 0;
  virtual int statistic(int index) = 0;
  virtual void resetStatistic(int index) = 0;
  virtual ZyResult setMasterVolume(float dB) = 0;
  virtual ZyResult setSpeakerMode(int mode) = 0;
  virtual ZyResult setListener(Listener* listener) = 0;
  virtual ZyResult createSoundFromBuffer(Buffer2* buffer, Context2* context, SimpleSound2** out) = 0;
  virtual ZyResult createSound3DFromBuffer(Buffer2* buffer, Context2* context, Sound3D2** out) = 0;
  virtual void setScaleFactor(float factor) = 0;
  virtual ZyResult update() = 0;
  // The component's own sounds: processed every frame while listed. False
  // (not listed) without memory.
  virtual bool addSound(SoundImpl* sound) = 0;
  virtual void removeSound(SoundImpl* sound) = 0;
  virtual ZyResult getDevice(Device** out) = 0;
  virtual ZyResult cloneSound(SoundImpl* sound, SoundImpl** out) = 0;

protected:
  ~Manager2() {}
};

class ZytManager : public Manager2 {
public:
  ZY_AUDIO_IID(ZytManager, 0x11);

protected:
  ~ZytManager() {}
};

// The manager's second view.
class Manager : public Com::Unknown {
public:
  ZY_AUDIO_IID(Manager, 0x12);
  virtual ZyResult selectDriver(const char* name) = 0;
  virtual ZyResult getCaps(DeviceCaps* caps) = 0;
  virtual ZyResult initialise(DeviceParams* params, Draw::Renderer* renderer) = 0;
  virtual int isInitialised() = 0;
  virtual float masterVolume() = 0;
  virtual int speakerMode() = 0;
  virtual ZyResult getListener(Listener** out) = 0;
  virtual ZyResult setMasterVolume(float dB) = 0;
  virtual ZyResult setSpeakerMode(int mode) = 0;
  virtual ZyResult setListener(Listener* listener) = 0;
  virtual ZyResult createSampleFromMemory(void* data, u32 size, int kind, Sample** out) = 0;
  virtual ZyResult createSampleFromBuffer(Buffer* buffer, int kind, Sample** out) = 0;
  virtual ZyResult createSampleFromFile(const char* path, u32 unused1, u32 unused2, int kind, Sample** out) = 0;
  virtual ZyResult createSampleFromOpenFile(SysFileHandle file, u32 offset, u32 size, int kind, Sample** out) = 0;
  virtual ZyResult createSound(Sample* sample, Context* context, SimpleSound** out) = 0;
  virtual ZyResult createSound3D(Sample* sample, Context* context, Sound3D** out) = 0;
  virtual ZyResult update() = 0;

protected:
  ~Manager() {}
};

// What the header readers of the sound helper take from a file.
struct SoundInfo {
  u32 kind;
  u32 rate;
  u32 bitsPerSample;
  u32 channels;
  u32 sampleCount;  // over all channels
};

// Recognises WAV, mono VAG and stereo VAG data, reads their headers, and
// loads sound files into buffers kept in numbered slots.
class SoundHelper : public Com::Unknown {
public:
  ZY_AUDIO_IID(SoundHelper, 0x13);
  virtual ZyResult mimeSubtype(int kind, String& out) = 0;
  virtual ZyResult kindOfFile(const char* path, u32 baseOffset, u32 unused, int* kind) = 0;
  virtual ZyResult kindOfOpenFile(SysFileHandle file, u32 baseOffset, u32 unused, int* kind) = 0;
  virtual ZyResult kindOfMemory(const void* block, u32 size, int* kind) = 0;
  virtual ZyResult infoOfFile(const char* path, u32 baseOffset, u32 unused, int expectedKind, SoundInfo* info) = 0;
  virtual ZyResult infoOfMemory(const void* block, u32 size, int expectedKind, SoundInfo* info) = 0;
  virtual ZyResult loadFile(const char* path, u32 unused1, u32 unused2, int kind, int mode, u32* slot) = 0;
  virtual ZyResult loadOpenFile(SysFileHandle file, u32 baseOffset, u32 size, int kind, int mode, u32* slot) = 0;
  virtual ZyResult getLoaded(u32 slot, Sample** sample, Buffer** buffer) = 0;
  virtual ZyResult releaseLoaded(u32 slot) = 0;

protected:
  ~SoundHelper() {}
};

#undef ZY_AUDIO_IID

// Creates a component of this module by class id; *out is null on failure.
template <class I>
ZyResult create(const Com::Guid& clsid, I** out) {
  return Com::createInstance(clsid, nullptr, I::IID, reinterpret_cast<void**>(out), kModuleName);
}

// Drops the manager, the buffer factory and the sound helper, so that the
// next request builds fresh ones (tests start afresh this way).
void resetSingletons();

}  // namespace Audio
