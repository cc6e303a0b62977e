// The audio device: the one abstract surface through which the audio
// component reaches the sound hardware, made by a driver of type "Sound".
#pragma once

#include <new>

#include "audiodata/audiodata.h"
#include "com/driver.h"
#include "maths/quat.h"
#include "maths/vec.h"
#include "utils/object.h"

namespace Audio {

// Opaque device handles: a buffer (one sample in sound memory), a stream,
// a voice group; 0 is none. Voices are ints, 0 none.
typedef void* BufferHandle;
typedef void* StreamHandle;
typedef void* GroupHandle;
typedef int VoiceHandle;

// Two words handed to initialise by address; no device reads them.
struct DeviceParams {
  u32 word0;
  u32 word1;
};

struct DeviceCaps {
  u32 word0;
  u32 word1;
};

// Counted; deleted through its destructor when the last holder lets go.
class Device : public Utils::Object {
public:
  // Nonzero on success.
  virtual int initialise(DeviceParams* params, void* platformHandle) = 0;
  virtual ZyResult getCaps(DeviceCaps* caps) = 0;
  virtual int isInitialised() = 0;
  virtual void reservedOperation() = 0;
  virtual int hasUnboundedSampleMemory() = 0;
  virtual int sampleMemorySize() = 0;
  virtual int reservedQuery() = 0;
  virtual int statistic(int index) = 0;
  virtual void resetStatistic(int index) = 0;
  virtual ZyResult createBuffer(int mode, BufferHandle* out) = 0;
  virtual void releaseBuffer(BufferHandle buffer) = 0;
  virtual ZyResult duplicateBuffer(BufferHandle buffer, BufferHandle* out) = 0;
  virtual ZyResult copyBuffer() = 0;
  // 0 when the device can play the sample.
  virtual ZyResult checkBuffer(AudioData::Sample* sample, AudioData::Format** deviceFormat, u32* dataSize,
                               int* useDeviceFormat) = 0;
  virtual ZyResult loadBuffer(AudioData::Sample* sample, BufferHandle buffer) = 0;
  virtual ZyResult setupStream(AudioData::Sample* sample, u32 size, StreamHandle* out) = 0;
  virtual void releaseStream(StreamHandle stream) = 0;
  virtual ZyResult duplicateStream(StreamHandle stream, StreamHandle* out) = 0;
  // An effect context passes its effect type, three zeros and its volume;
  // no device reads them.
  virtual ZyResult createGroup(u32 a, u32 b, u32 c, u32 d, GroupHandle* out, float volume) = 0;
  virtual void releaseGroup(GroupHandle group) = 0;
  virtual void setGroupVolume(GroupHandle group, float dB) = 0;
  virtual ZyResult setGroupEffectType(GroupHandle group, int type) = 0;
  virtual ZyResult resetGroupEffect(GroupHandle group) = 0;
  virtual ZyResult setGroupEffectFloat(GroupHandle group, u32 index, u32 subIndex, float value) = 0;
  virtual ZyResult setGroupEffectPreset(GroupHandle group, u32 index, u32 subIndex, int value) = 0;
  virtual ZyResult allocVoice(GroupHandle group, float dB, VoiceHandle* out) = 0;
  virtual ZyResult allocStreamVoice(GroupHandle group, float dB, VoiceHandle* out) = 0;
  virtual ZyResult alloc3DVoice(GroupHandle group, float dB, VoiceHandle* out) = 0;
  virtual ZyResult alloc3DStreamVoice(GroupHandle group, float dB, VoiceHandle* out) = 0;
  virtual void freeVoice(VoiceHandle voice) = 0;
  virtual void setVoiceVolume(VoiceHandle voice, float dB) = 0;
  virtual void setVoicePosition(VoiceHandle voice, const Vec3f& position) = 0;
  virtual void setVoiceVelocity(VoiceHandle voice, const Vec3f& velocity) = 0;
  virtual void setVoiceDistances(VoiceHandle voice, float minimum, float maximum) = 0;
  virtual ZyResult playBuffer(VoiceHandle voice, BufferHandle buffer, int loop) = 0;
  virtual ZyResult playStream(VoiceHandle voice, StreamHandle stream, int loop) = 0;
  virtual ZyResult playBufferPos(float seconds, VoiceHandle voice, BufferHandle buffer, int loop) = 0;
  virtual ZyResult playStreamPos(float seconds, VoiceHandle voice, StreamHandle stream, int loop) = 0;
  virtual ZyResult isVoicePlaying(VoiceHandle voice, int* playing) = 0;
  virtual void stopVoice(VoiceHandle voice) = 0;
  virtual float voicePlayTime(VoiceHandle voice) = 0;
  virtual void setScaleFactor(float factor) = 0;
  // Nonzero on success.
  virtual int update() = 0;
  virtual void setMasterVolume(float dB) = 0;
  virtual int setListenerPosition(const Vec3f& position) = 0;
  virtual int setListenerVelocity(const Vec3f& velocity) = 0;
  virtual int setListenerOrientation(const Quat4f& orientation) = 0;
  virtual float minimumVolume() = 0;
};

// A sound driver of the registry (type "Sound").
class Driver : public Zy::Driver, public Utils::Object {
public:
  explicit Driver(const char* name) : Zy::Driver(name) {}
  // A new device with one reference for the caller.
  virtual ZyResult createDevice(Device** out) = 0;
};

constexpr const char* kDriverType = "Sound";

// A driver whose devices are new DeviceT objects; it registers itself under
// "Sound" with its name when constructed (drivers are static objects).
template <class DeviceT>
class DriverOf : public Driver {
public:
  explicit DriverOf(const char* name) : Driver(name) { Zy::registerDriver(kDriverType, this); }
  ZyResult createDevice(Device** out) override {
    if (!out) return ZY_E_INVALIDARG;
    *out = Utils::retainObject(new (std::nothrow) DeviceT);
    return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
  }
};

}  // namespace Audio
