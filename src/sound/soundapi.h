// The API families of world sound: sounds, simple sounds and sound
// instances through one-word handles, the description of a sound file
// (a clip of audio data) and the iterator over a sound's sample names.
#pragma once

#include "api/clip.h"
#include "api/database.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "utils/types.h"

namespace Zy {

class SampleIterator;

// The codes the calls answer (raised unless marked "not raised"; "the
// handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE
// another class):
// | call                          | codes                                             |
// | find, cast, the name          | none (a null handle)                              |
// | constructors                  |                                                   |
// | create (AudioEffect, Sound,   | ZY_E_NAME_EXISTS the name is empty or taken;      |
// |                               | ZY_E_CREATE_FAILED                                |
// | SimpleSound)                  | the object cannot be made or stored               |
// | SoundInstance::create         | for the sound, then the group: ZY_E_NULL_HANDLE   |
// |                               | null or not loadable, ZY_E_WRONG_TYPE another     |
// |                               | type; ZY_E_NAME_EXISTS; ZY_E_CREATE_FAILED        |
// | createFromFile                | none (a null handle without memory)               |
// | every getter (effect ...      | the handle's (zero values, null handles, false;   |
// | isPolyphonic, sample,         | index and find -1)                                |
// | sampleIterator; SampleIterator|                                                   |
// | hasCurrent, count, next,      |                                                   |
// | setIndex, current, setCurrent,|                                                   |
// | find, index)                  |                                                   |
// | SoundSample's calls           | none (zeros when the clip cannot be read)         |
// | AudioEffect::setEffect        | the handle's; the effect context's refusal (the   |
// |                               | old type stays)                                   |
// | set...EffectParameter         | the handle's (the context's answer is not passed  |
// |                               | on)                                               |
// | setMinDistance,               | the handle's (no value is refused)                |
// | setMaxDistance, setSample,    |                                                   |
// | setPolyphonic,                |                                                   |
// | Sound::setFadeTimes           |                                                   |
// | SimpleSound::setFadeTimes     | the handle's; ZY_E_INVALIDARG a negative time     |
// | setAudioEffect (the three)    | the handle's (the effect is taken as it is, of    |
// |                               | any type; null removes it)                        |
// | fileName                      | the handle's; ZY_E_INVALIDARG (not raised) a null |
// |                               | out; ZY_E_FAIL the sound plays a clip             |
// | setVolume (SimpleSound,       | the handle's; ZY_E_INVALIDARG positive decibels   |
// | SoundInstance)                |                                                   |
// | SimpleSound::play             | the handle's; the sound manager's refusal         |
// |                               | (ZY_E_FAIL no buffer or voice)                    |
// | SoundInstance::play           | the handle's; ZY_E_FAIL no buffer (raised when    |
// |                               | the device makes none); ZY_E_OUTOFMEMORY (not     |
// |                               | raised) no memory                                 |
// | stop (both)                   | ZY_E_NULL_HANDLE the handle names nothing (0      |
// |                               | answered); 0 when not loaded; the voice's answer  |
//
// An audio effect: a type and its parameters over an effect context of the
// audio component. Parameter 0 of type 1 and parameter 1 of type 3 are
// kept by the effect itself; every other lives in the context only (0
// without one). Its operations are defined above world sound.
class AudioEffect : public Object {
public:
  AudioEffect() {}
  explicit AudioEffect(const char* name);

  static AudioEffect find(const char* name);
  static AudioEffect cast(const Object& object);
  static u32 typeId() { return TYPE_AUDIO_EFFECT; }
  static AudioEffect create(const char* name, const Database& database);

  s32 effect() const;
  // The context's refusal is answered and the old type kept.
  ZyResult setEffect(s32 type) const;
  float floatEffectParameter(s32 parameter, s32 index) const;
  s32 intEffectParameter(s32 parameter, s32 index) const;
  ZyResult setFloatEffectParameter(s32 parameter, s32 index, float value) const;
  ZyResult setIntEffectParameter(s32 parameter, s32 index, s32 value) const;
};

// What a sound file holds, read once from the clip's header.
class SoundSample {
public:
  // The empty description: every number 0, never read.
  SoundSample();
  // The clip's name, not read yet.
  explicit SoundSample(const Clip& clip);
  // A clip name, not read yet.
  explicit SoundSample(const char* name);

  // Whether an audio clip of the name exists (a yes is kept).
  bool exists();
  // Reads the numbers once.
  void load();
  u32 sampleRate();
  u32 bitsPerSample();
  u32 channels();
  u32 frameCount();
  // Frames / rate; 0 when not known.
  float duration();
  String name() const { return m_name; }

private:
  String m_name;
  u32 m_rate;
  u32 m_bits;
  u32 m_channels;
  u32 m_frames;
  bool m_known;
};

class Sound : public Object {
public:
  Sound() {}
  explicit Sound(const char* name);
  static Sound create(const char* name, const Database& database);
  static Sound find(const char* name);

  float minDistance() const;
  float maxDistance() const;
  float fadeInTime() const;
  float fadeOutTime() const;
  ZyResult setMinDistance(float d) const;
  ZyResult setMaxDistance(float d) const;
  ZyResult setFadeTimes(float fadeIn, float fadeOut) const;
  AudioEffect audioEffect() const;
  ZyResult setAudioEffect(const AudioEffect& effect) const;
  SampleIterator sampleIterator() const;

  static u32 typeId() { return TYPE_SOUND; }
  static Sound cast(const Object& object);
};

class SimpleSound : public Object {
public:
  SimpleSound() {}
  explicit SimpleSound(const char* name);
  static SimpleSound create(const char* name, const Database& database);
  // A transient simple sound playing a file.
  static SimpleSound createFromFile(const char* path);
  static SimpleSound find(const char* name);

  SoundSample sample() const;
  ZyResult setSample(SoundSample sample) const;
  ZyResult fileName(String* out) const;
  float volume() const;
  float fadeInTime() const;
  float fadeOutTime() const;
  // Positive decibels are refused with ZY_E_INVALIDARG.
  ZyResult setVolume(float dB) const;
  ZyResult setFadeTimes(float fadeIn, float fadeOut) const;
  AudioEffect audioEffect() const;
  ZyResult setAudioEffect(const AudioEffect& effect) const;
  ZyResult play(bool loop) const;
  // Only a loaded simple sound plays or stops.
  ZyResult stop() const;
  bool isPlaying() const;

  static u32 typeId() { return TYPE_SIMPLE_SOUND; }
  static SimpleSound cast(const Object& object);
};

class SoundInstance : public Object {
public:
  SoundInstance() {}
  explicit SoundInstance(const char* name);
  // Under the group's mover; the sound and the group are required.
  static SoundInstance create(const char* name, const Sound& sound, const Object& group, const Database& database);
  static SoundInstance find(const char* name);

  Sound sound() const;
  bool isPolyphonic() const;
  ZyResult setPolyphonic(bool polyphonic) const;
  float volume() const;
  ZyResult setVolume(float dB) const;
  AudioEffect audioEffect() const;
  ZyResult setAudioEffect(const AudioEffect& effect) const;
  // Loop mode 1 loops; disposal 1 destroys the instance once it has
  // stopped playing, 2 its group with it.
  ZyResult play(s32 number, s32 loopMode = 0, s32 disposal = 0) const;
  ZyResult stop() const;
  bool isPlaying() const;

  static u32 typeId() { return TYPE_SOUND_INSTANCE; }
  static SoundInstance cast(const Object& object);
};

class SampleIterator : public Object {
public:
  bool hasCurrent() const;
  u32 count() const;
  u32 next() const;
  bool setIndex(u32 index) const;
  SoundSample current() const;
  void setCurrent(SoundSample sample) const;
  s32 find(SoundSample sample) const;
  s32 index() const;

  static u32 typeId() { return TYPE_SAMPLE_ITERATOR; }
};

}  // namespace Zy
