// Sounds placed in the world. A sound is a geom: its list of samples
// (clips named in the knowledge base), the distances of its fall-off and
// its fade times. A sound instance is a body of a sound under a mover; it
// plays through play states, one per sound number started, each with one
// positional audio sound per microphone that hears it. A microphone is a
// body without geom that hears the instances whose bounds it overlaps.
#pragma once

#include "kernel/store/classdecl.h"
#include "maths/bounds.h"
#include "sound/soundcom.h"
#include "utils/dlist.h"
#include "utils/int64.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/body.h"
#include "world/geom.h"

class ZytMicrophone;
class ZytMover;
class ZytSampleIterator;
struct ZytEnvironmentEffectCache;
struct ZytSoundRecord;

class ZytSound : public ZytGeom {
public:
  enum : u32 { TYPE_ID = 590 };

  // Distances 10 and 100, no fades, no samples; an emitter that is neither
  // visible nor lightable.
  ZytSound();
  explicit ZytSound(const OID* id);
  ~ZytSound() override;

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytSound>(); }
  int onLoaded() override;

  void queueDependencies(World::ZytSimpleLoadObject* load) override;
  bool collectReferences(Utils::Vector<ZytOIDRef<>>&) override { return true; }
  // The cube of half-size the maximum distance.
  void getBounds(Box3f& out) override;
  void setEnabled(bool, ZytBody*) override {}
  CacheGeom* createCache(World::CacheManager* manager) override;

  float minDistance() const { return m_minDistance; }
  float maxDistance() const { return m_maxDistance; }
  float fadeInTime() const { return m_fadeInTime; }
  float fadeOutTime() const { return m_fadeOutTime; }
  // Equal values change nothing; new ones reach the sound manager's record.
  ZyResult setMinDistance(float d);
  ZyResult setMaxDistance(float d);
  ZyResult setFadeTimes(float fadeIn, float fadeOut);

  u32 sampleCount() const { return m_sampleCount; }
  // Null for an empty name or an index past the end.
  const char* sampleName(u32 index) const;
  s32 addSample(const char* name);
  void setSampleName(u32 index, const char* name);
  void removeSample(u32 index);
  // The sound's one iterator, made on first use. The iterator holds the
  // sound; the sound does not hold its iterator (the two would keep each
  // other in memory), which lives while someone holds it.
  ZytOIDRef<> sampleIterator();
  void forgetIterator(const ZytSampleIterator* iterator);

  // Makes the buffers of the named clips exist (residency, as the sound is
  // loaded).
  void allocateBuffers();

private:
  ZytSound(const ZytSound&) = delete;
  ZytSound& operator=(const ZytSound&) = delete;
  ZY_STORED_CLASS;

  float m_minDistance;
  float m_maxDistance;
  float m_fadeInTime;
  float m_fadeOutTime;
  ZytSampleIterator* m_sampleIterator;  // transient, not counted
  u32 m_sampleCount;
  OwnedCString* m_samples;
  u32 m_sampleRoom;  // transient
};

class ZytSampleIterator : public ZytStorable<ZytSampleIterator> {
public:
  enum : u32 { TYPE_ID = 415 };

  explicit ZytSampleIterator(const ZytOIDRefBase& sound);
  explicit ZytSampleIterator(const OID* id);
  ~ZytSampleIterator() override;

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytSampleIterator>(); }

  const ZytOIDRef<>& soundRef() const { return m_sound; }
  s32 index() const { return m_index; }
  void setIndex(s32 index) { m_index = index; }
  u32 count() const;
  // Null at or past the end and for an empty name.
  const char* currentName() const;
  void setCurrentName(const char* name);
  s32 addName(const char* name);
  // The index of the first entry of that name, made current; -1 when none.
  s32 seekName(const char* name);

private:
  ZytSampleIterator(const ZytSampleIterator&) = delete;
  ZytSampleIterator& operator=(const ZytSampleIterator&) = delete;
  ZY_STORED_CLASS;

  ZytSound* sound(StorablePtr& hold) const;

  ZytOIDRef<> m_sound;
  s32 m_index;
};

// One microphone's playback of a play state.
struct MicrophonePlayback {
  StorablePtr microphone;
  WorldSound::ComRef<Audio::Sound3D2> sound;
  u32 create;
  // A fade-out was started: on release the sound is left to finish it.
  u32 fading;

  MicrophonePlayback() : create(0), fading(0) {}
  bool operator==(const MicrophonePlayback& o) const { return this == &o; }
};

struct SoundPlayState {
  s32 soundIndex;
  Utils::TimeValue startTime;
  s32 loopMode;
  WorldSound::ComRef<Audio::Buffer2> buffer;
  float duration;
  u32 request;
  u32 active;
  s32 playingCount;
  Utils::Vector<MicrophonePlayback> playbacks;

  SoundPlayState() : soundIndex(0), loopMode(0), duration(0.0f), request(0), active(0), playingCount(0) {}
  bool operator==(const SoundPlayState& o) const { return soundIndex == o.soundIndex; }
  bool loops() const { return loopMode == 1; }
};

class ZytSoundInstance : public ZytBody {
public:
  enum : u32 { TYPE_ID = 1095 };

  // A body of the sound under the parent: a sound emitter, not lightable.
  ZytSoundInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& sound);
  explicit ZytSoundInstance(const OID* id);
  ~ZytSoundInstance() override;

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytSoundInstance>(); }
  void purge() override;
  void requestResident(World::CacheManager* manager, bool cull) override;
  ZyResult createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) override;

  float volume() const { return m_volume; }
  bool isPolyphonic() const { return m_polyphonic != 0; }
  ZyResult setVolume(float dB);
  ZyResult setPolyphonic(u32 flag);

  ZyResult play(s32 index, s32 loopMode);
  ZyResult stop();
  bool isPlaying();
  bool timeScale(float* factor);

  void updateMicrophone(ZytMicrophone* microphone, ZytMover* microphoneMover, const Vec3f& microphoneVelocity,
                        ZytEnvironmentEffectCache& cache, bool lost, u32* stillPlaying);
  void enterMicrophone(ZytMicrophone* microphone);
  // 0 when some playback fades out, else 1.
  u32 leaveMicrophone(ZytMicrophone* microphone, bool fade);
  void clearRequests();
  // Marks the buffers of its states as recently used (needs no memory).
  void touchBuffers();

  u32 stateCount() const { return m_states ? m_states->count() : 0; }
  const SoundPlayState& state(u32 i) const { return (*m_states)[i]; }
  ZytSoundRecord* soundRecord() const { return m_record; }

private:
  ZytSoundInstance(const ZytSoundInstance&) = delete;
  ZytSoundInstance& operator=(const ZytSoundInstance&) = delete;
  ZY_STORED_CLASS;

  typedef Utils::Vector<SoundPlayState> States;

  // The clip name of a state's sound number, for trace lines.
  const char* clipName(const SoundPlayState& s) const;
  ZytOIDRef<> playEffect(ZytMicrophone* microphone, ZytEnvironmentEffectCache& cache);
  ZytOIDRef<> environmentEffectOfMover();
  bool startPlayback(SoundPlayState& s, MicrophonePlayback& p, ZytMicrophone* m, Audio::Context2* context,
                     u32 stateIndex, u32 playbackIndex);
  void place(Audio::Sound3D2* sound, ZytMover* microphoneMover, const Vec3f& microphoneVelocity);
  // Drops a playback's sound, leaving a fading one to finish it.
  static void releasePlayback(MicrophonePlayback& p);
  static void removePlayback(SoundPlayState& s, u32 index);
  void removeState(u32 index);
  void dropStates();
  ZytSoundRecord* takeRecord();

  float m_volume;
  u32 m_polyphonic;
  States* m_states;         // transient
  ZytSoundRecord* m_record;  // transient
};

// An instance a microphone hears, with the overlap reports still open.
struct HeardSound {
  ZytOIDRef<> instance;
  u32 count;
  HeardSound() : count(0) {}
  bool operator==(const HeardSound& o) const { return instance == o.instance; }
};

class ZytMicrophone : public ZytBody {
public:
  enum : u32 { TYPE_ID = 1185 };

  // A body without geom under the parent: a microphone, not lightable,
  // with a zero box at the origin.
  explicit ZytMicrophone(const ZytOIDRefBase& parent);
  explicit ZytMicrophone(const OID* id);
  ~ZytMicrophone() override;

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytMicrophone>(); }
  // Unplugs: every heard instance stops for this microphone.
  void purge() override;
  void getBounds(Box3f& out) override;
  ZyResult createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) override;

  s32 mode() const { return m_mode; }
  float volume() const { return m_volume; }
  bool volumeChanged() const { return m_volumeChanged != 0; }
  ZyResult setMode(s32 mode);
  void setVolume(float dB);

  void hearSound(const ZytOIDRefBase& instance);
  // Room for hearing the instance after `extra` new ones: 0 when it is
  // heard already, 1 when the room is there (hearing it then needs no
  // memory), -1 for want of memory.
  s32 roomToHear(const ZytOIDRefBase& instance, u32 extra);
  void loseSound(const ZytOIDRefBase& instance);
  // False when an instance could not be listed in touched (no memory).
  bool updateSounds(ZytMover* mover, Utils::Vector<StorablePtr>& touched, ZytEnvironmentEffectCache& cache);

  u32 heardCount() const { return m_heard ? m_heard->count() : 0; }
  const HeardSound& heard(u32 i) const { return (*m_heard)[i]; }

private:
  ZytMicrophone(const ZytMicrophone&) = delete;
  ZytMicrophone& operator=(const ZytMicrophone&) = delete;
  ZY_STORED_CLASS;

  // The entry's place (by the instance record's identity), or where it
  // would go.
  bool locate(const OIDInfo* instance, u32* at) const;

  Utils::Vector<HeardSound>* m_heard;  // transient
  s32 m_mode;
  float m_volume;
  u32 m_volumeChanged;  // transient
};
