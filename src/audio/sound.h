// Sounds (one playback of one piece of sample data, behind six interfaces
// in two families) and the listener.
#pragma once

#include "audio/audio.h"

namespace Audio {

class BufferImpl;
class ContextImpl;
class ManagerImpl;
class SampleImpl;

struct Sound3DRecord {
  Vec3f position;
  Vec3f velocity;
  float minDistance;
  float maxDistance;
};

class SoundImpl : public SimpleSound, public SimpleSound2, public Sound3D, public Sound3D2, public Com::ComObjectBase {
public:
  // From a sample (its current buffer) or from a buffer; a null record
  // makes a sound that is not positional.
  SoundImpl(BufferImpl* buffer, SampleImpl* sample, ContextImpl* context, float volume, float pan, s32 userValue,
            int looping, const Sound3DRecord* record);
  ~SoundImpl() override;

  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override { return addRefCore(); }
  u32 Release() override { return releaseCore(); }

  // Both families.
  float getVolume() override { return m_volume; }
  int state() override { return m_state; }
  s32 getUserValue() override { return m_userValue; }
  int isLooping() override { return m_looping; }
  float getDuration() override;
  float getPlayPosition() override;
  ZyResult setVolume(float dB) override;
  ZyResult setUserValue(s32 value) override;
  ZyResult setLooping(int loop) override;
  ZyResult play() override;
  ZyResult stop() override;
  ZyResult playAt(float seconds) override;
  ZyResult pause() override;
  ZyResult resume() override;
  ZyResult suspend() override;
  ZyResult fadeTo(float dB, float seconds) override { return startFade(dB, seconds, 0); }
  float getPan() override { return m_pan; }
  ZyResult setPan(float pan) override;
  Vec3f getPosition() override;
  Vec3f getVelocity() override;
  float getMinDistance() override;
  float getMaxDistance() override;
  ZyResult setPosition(const Vec3f& position) override;
  ZyResult setVelocity(const Vec3f& velocity) override;
  ZyResult setMinDistance(float distance) override;
  ZyResult setMaxDistance(float distance) override;

  // First family.
  ZyResult getSample(Sample** out) override;
  ZyResult getContext(Context** out) override;
  int reservedGet() override { return 0; }
  ZyResult setContext(Context* context) override;
  ZyResult reservedSet() override { return ZY_E_NOTIMPL; }
  ZyResult clone(Sound** out) override;

  // Second family.
  ZyResult getContext(Context2** out) override;
  ZyResult setContext(Context2* context) override;
  ZyResult fadeOut(float dB, float seconds) override { return startFade(dB, seconds, 1); }
  ZyResult getBuffer(Buffer2** out) override;
  ZyResult clone(Sound2** out) override;

  // For the manager, the buffers and the samples.
  // Per frame: nonzero to stay in the manager's list.
  int process();
  // False (no buffer) when it could not be attached for want of memory.
  bool setBuffer(BufferImpl* buffer);
  // False when construction ran out of memory: release the sound.
  bool isValid() const { return m_whole; }
  BufferHandle bufferHandle() const { return m_bufferHandle; }
  void setBufferHandle(BufferHandle handle) { m_bufferHandle = handle; }
  BufferImpl* buffer() const { return m_buffer; }
  ContextImpl* context() const { return m_context; }
  const Sound3DRecord* record() const { return m_record; }
  float pan() const { return m_pan; }
  VoiceHandle voice() const { return m_voice; }

private:
  ZyResult startOnDevice(Device* device, float offset);
  ZyResult startAt(Device* device, float offset);
  ZyResult startFade(float dB, float seconds, int stopAtEnd);
  ZyResult changeContext(ContextImpl* context);
  void sendRecord(Device* device, const Vec3f* position, const Vec3f* velocity, bool distances);
  void sendIfPlaying(const Vec3f* position, const Vec3f* velocity, bool distances);
  void unregister();

  ContextImpl* m_context;  // counted
  BufferImpl* m_buffer;    // counted
  SampleImpl* m_sample;    // counted
  BufferHandle m_bufferHandle;
  float m_volume;
  float m_pan;
  s32 m_userValue;
  int m_looping;
  Sound3DRecord* m_record;  // owned
  bool m_whole;
  VoiceHandle m_voice;
  int m_registered;
  int m_state;
  float m_savedPosition;
  double m_suspendTime;
  int m_fading;
  float m_fadeFrom;
  float m_fadeTarget;
  float m_fadeSeconds;
  double m_fadeStart;
  int m_stopAtFadeEnd;
};

class ListenerImpl : public Com::ComObject<Listener, ListenerImpl> {
public:
  ListenerImpl();
  ~ListenerImpl() override;

  Vec3f getPosition() override { return m_position; }
  Vec3f getVelocity() override { return m_velocity; }
  Quat4f getOrientation() override { return m_orientation; }
  float getVolume() override { return m_volume; }
  ZyResult setPosition(const Vec3f& position) override;
  ZyResult setVelocity(const Vec3f& velocity) override;
  ZyResult setOrientation(const Quat4f& orientation) override;
  ZyResult setVolume(float dB) override;

  static void registerFactory();

private:
  // Hands the device to send, when there is one.
  template <class Send>
  void forward(Send send);

  ManagerImpl* m_manager;  // counted
  Vec3f m_position;
  Vec3f m_velocity;
  Quat4f m_orientation;
  float m_volume;
};

}  // namespace Audio
