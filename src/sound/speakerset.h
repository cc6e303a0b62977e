// The speaker set: the application's audio output. It chooses the sound
// driver, switches audio on for a screen, holds the audio settings, plays
// one-off samples and, every frame, runs the audio manager's update and
// disposes of the sound instances that have finished.
#pragma once

#include "audio/audio.h"
#include "kernel/store/storable.h"
#include "sound/soundapi.h"
#include "sound/soundcom.h"
#include "utils/vector.h"

namespace Draw {
class Renderer;
}

namespace Zy {

class ZytSpeakerSet;

// What world sound asks of a screen, which sits above it.
class ZytSoundScreen {
public:
  virtual ~ZytSoundScreen() {}
  virtual Draw::Renderer* renderer() = 0;
  // Null when the screen has none.
  virtual ZytSpeakerSet* speakerSet() = 0;
};

// What world sound asks of the application: its client installs itself.
class ZytSoundClient {
public:
  virtual ~ZytSoundClient() {}
  // The screen of the running screen task; null when none.
  virtual ZytSoundScreen* runningScreen() = 0;

  static ZytSoundClient* installed();
  static void install(ZytSoundClient* client);
};

class ZytSpeakerSet : public ZytStorable<ZytSpeakerSet> {
public:
  enum : u32 { TYPE_ID = 505 };

  // Selects the driver ("PS2" for a null name).
  explicit ZytSpeakerSet(const char* driver);
  ~ZytSpeakerSet() override;

  u32 typeId() override { return TYPE_ID; }

  bool driverFound() const { return m_driverFound != 0; }
  s32 started() const { return m_started; }

  ZyResult start(s32 on, ZytSoundScreen* screen);
  ZyResult update();
  ZyResult playSample(const SoundSample& sample);
  // False without memory.
  bool addSoundInstance(const SoundInstance& instance, s32 mode);
  void setDeviceParams(const Audio::DeviceParams& params) { m_params = params; }
  const Audio::DeviceParams& deviceParams() const { return m_params; }
  u32 maximumCacheSize();
  u32 cacheSize();
  ZyResult setCacheSize(u32 bytes);
  float masterVolume();
  ZyResult setMasterVolume(float dB);
  s32 speakerMode() const { return m_speakerMode; }
  ZyResult setSpeakerMode(s32 mode);
  int statistic(u32 index);
  void resetStatistic(u32 index);

  u32 sampleSoundCount() const { return m_samples.count(); }
  u32 soundInstanceCount() const { return m_instances.count(); }

private:
  ZytSpeakerSet(const ZytSpeakerSet&) = delete;
  ZytSpeakerSet& operator=(const ZytSpeakerSet&) = delete;

  struct Disposal {
    SoundInstance instance;
    s32 destroyGroup;
    bool operator==(const Disposal& o) const { return instance == o.instance && destroyGroup == o.destroyGroup; }
  };

  void disposeFinished();
  ZyResult startSample(const SoundSample& sample);

  s32 m_started;
  s32 m_driverFound;
  Audio::DeviceParams m_params;
  s32 m_speakerMode;
  Utils::Vector<WorldSound::ComRef<Audio::SimpleSound2>> m_samples;
  Utils::Vector<Disposal> m_instances;
};

// The codes SpeakerSet's calls answer (raised unless marked "not raised";
// "the handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE
// another class):
// | call                  | codes                                                   |
// | create                | none (a null handle when the driver cannot be found)    |
// | cast, minimumVolume,  | none                                                    |
// | ambientVolume         |                                                         |
// | setDeviceParams       | the handle's                                            |
// | maximumCacheSize,     | the handle's (0, 0.0)                                   |
// | cacheSize,            |                                                         |
// | speakerMode,          |                                                         |
// | masterVolume,         |                                                         |
// | statistic,            |                                                         |
// | resetStatistic        |                                                         |
// | setCacheSize          | the handle's; the buffer factory's answer (a size past  |
// |                       | the maximum is cut to it)                               |
// | setSpeakerMode        | the handle's; the audio manager's answer                |
// | setMasterVolume       | the handle's; ZY_E_INVALIDARG positive decibels; the    |
// |                       | audio manager's answer                                  |
// | playSample            | the handle's; ZY_E_FAIL sound not started;              |
// |                       | ZY_E_LISTENER_NOT_REGISTERED then ZY_E_NULL_HANDLE no   |
// |                       | audio clip of the name (nothing is answered);           |
// |                       | ZY_E_OUTOFMEMORY nothing played for want of memory      |
// | setAmbientVolume      | ZY_E_INVALIDARG positive decibels                       |
class SpeakerSet : public Object {
public:
  SpeakerSet() {}
  // A null handle when the driver cannot be found.
  static SpeakerSet create(const char* driver);

  ZyResult setDeviceParams(const Audio::DeviceParams& params) const;
  u32 maximumCacheSize() const;
  u32 cacheSize() const;
  s32 speakerMode() const;
  float masterVolume() const;
  ZyResult setCacheSize(u32 bytes) const;
  ZyResult setSpeakerMode(s32 mode) const;
  ZyResult setMasterVolume(float dB) const;
  void playSample(SoundSample sample, float unused) const;
  int statistic(u32 index) const;
  void resetStatistic(u32 index) const;

  static float minimumVolume();
  static float ambientVolume();
  static ZyResult setAmbientVolume(float dB);

  static u32 typeId() { return ZytSpeakerSet::TYPE_ID; }
  static SpeakerSet cast(const Object& object);
};

}  // namespace Zy
