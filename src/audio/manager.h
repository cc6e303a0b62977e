// The audio manager: owns the current device, forwards volumes, listener
// and statistics, makes samples from audio data and sounds from samples or
// buffers, and runs the device update and the sounds once per frame.
#pragma once

#include "audio/audio.h"
#include "utils/vector.h"

namespace Audio {

class BufferImpl;
class ContextImpl;
class SampleImpl;

class ManagerImpl : public Com::ComObjectExtending<Manager2, ManagerImpl, ZytManager, Manager> {
public:
  ManagerImpl();
  ~ManagerImpl() override;

  ZyResult selectDriver(const char* name) override;
  ZyResult getCaps(DeviceCaps* caps) override;
  int reservedQuery() override;
  ZyResult initialise(DeviceParams* params, Draw::Renderer* renderer) override;
  int isInitialised() override { return m_initialised; }
  float masterVolume() override { return m_masterVolume; }
  float minimumVolume() override;
  int speakerMode() override { return m_speakerMode; }
  ZyResult getListener(Listener** out) override;
  int statistic(int index) override;
  void resetStatistic(int index) override;
  ZyResult setMasterVolume(float dB) override;
  ZyResult setSpeakerMode(int mode) override;
  ZyResult setListener(Listener* listener) override;
  ZyResult createSoundFromBuffer(Buffer2* buffer, Context2* context, SimpleSound2** out) override;
  ZyResult createSound3DFromBuffer(Buffer2* buffer, Context2* context, Sound3D2** out) override;
  void setScaleFactor(float factor) override;
  ZyResult update() override;
  bool addSound(SoundImpl* sound) override;
  void removeSound(SoundImpl* sound) override;
  ZyResult getDevice(Device** out) override;
  ZyResult cloneSound(SoundImpl* sound, SoundImpl** out) override;

  ZyResult createSampleFromMemory(void* data, u32 size, int kind, Sample** out) override;
  ZyResult createSampleFromBuffer(Buffer* buffer, int kind, Sample** out) override;
  ZyResult createSampleFromFile(const char* path, u32 unused1, u32 unused2, int kind, Sample** out) override;
  ZyResult createSampleFromOpenFile(SysFileHandle file, u32 offset, u32 size, int kind, Sample** out) override;
  ZyResult createSound(Sample* sample, Context* context, SimpleSound** out) override;
  ZyResult createSound3D(Sample* sample, Context* context, Sound3D** out) override;

  // The group of sounds without a context, made on the current device on
  // first need (a new device gets its own).
  GroupHandle defaultGroup();

  static void registerFactory();
  static void resetFactory();

private:
  ZyResult wrapDataSample(AudioData::AudioDataLocation* location, int kind, Sample** out);
  static AudioData::AudioDataLocation* newLocation();
  // Wraps the data at a location whose setter answered `set`; releases it.
  ZyResult sampleAt(AudioData::AudioDataLocation* location, ZyResult set, int kind, Sample** out);
  static SoundImpl* newSound(BufferImpl* buffer, SampleImpl* sample, ContextImpl* context, bool positional);
  template <class I>
  static ZyResult handOutSound(SoundImpl* sound, I** out);
  void dropDevice();

  int m_initialised;
  float m_masterVolume;
  int m_speakerMode;
  Listener* m_listener;
  Device* m_device;
  GroupHandle m_defaultGroup;
  Utils::Vector<SoundImpl*> m_sounds;  // uncounted
};

// The manager for the length of a scope, found by class id (null when its
// class is not registered, as after the module's exit).
class ManagerRef : public Com::ScopedInstance<ManagerImpl, ZytManager> {
public:
  ManagerRef() : Com::ScopedInstance<ManagerImpl, ZytManager>(CLSID_ManagerImpl) {}
};

// The manager's current device for the length of a scope (null without).
class DeviceRef {
public:
  DeviceRef();
  ~DeviceRef() { Utils::releaseObject(m_device); }
  Device* operator->() const { return m_device; }
  Device* get() const { return m_device; }
  explicit operator bool() const { return m_device != nullptr; }

private:
  DeviceRef(const DeviceRef&) = delete;
  DeviceRef& operator=(const DeviceRef&) = delete;

  Device* m_device;
};

}  // namespace Audio
