// The PS2 audio device: keeps the 48 SPU2 voices on the EE side, sends one
// buffer of voice commands per frame to the IOP voice driver (RPC 300) and
// has the IOP sample loader (RPC 200) place samples in sound memory.
#pragma once

#include "audio/device.h"
#include "audio/ps2queue.h"
#include "audio/ps2spu.h"
#include "maths/matrix.h"
#include "utils/vector.h"

namespace Audio {

class Ps2Device : public Device {
public:
  static constexpr int kVoices = 48;
  static constexpr int kCoreVoices = 24;
  static constexpr float kMinimumVolume = -60.0f;

  // Voice flags.
  enum : u32 {
    VOICE_POSITIONAL = 1,
    VOICE_ALLOCATED = 2,
    VOICE_PLAYING = 4,
    VOICE_CHANGED = 8,
    VOICE_LOOP = 16,
    VOICE_STEREO = 32,
    VOICE_KEY_ON = 64,
    VOICE_KEY_OFF = 128,
    VOICE_RELEASED = 0x100,
  };

  struct Group {
    float volume;
    int effectType;  // 0 none, 1 float parameter, 3 reverb preset
    u32 reverbMode;
    int preset;
    float floatParameter;
    Utils::Vector<int> voices;
  };

  struct Voice {
    u32 flags;
    float volume;
    float gain;
    Group* group;
    u32 startAddress;
    u32 offset;
    Ps2BufferRecord* buffer;  // counted: a released voice may still sound from it
    int partner;
    float pitchScale;
    int effectSend;
    Vec3f position;
    Vec3f velocity;
    float minDistance;
    float maxDistance;
  };

  Ps2Device();
  ~Ps2Device() override;

  int initialise(DeviceParams* params, void* platformHandle) override;
  ZyResult getCaps(DeviceCaps* caps) override;
  int isInitialised() override { return m_initialised; }
  void reservedOperation() override {}
  int hasUnboundedSampleMemory() override { return 0; }
  int sampleMemorySize() override { return int(Ps2SpuAllocator::kTotalBytes); }
  int reservedQuery() override { return -1; }
  int statistic(int index) override;
  void resetStatistic(int index) override;
  ZyResult createBuffer(int mode, BufferHandle* out) override;
  void releaseBuffer(BufferHandle buffer) override;
  ZyResult duplicateBuffer(BufferHandle buffer, BufferHandle* out) override;
  ZyResult copyBuffer() override;
  ZyResult checkBuffer(AudioData::Sample* sample, AudioData::Format** deviceFormat, u32* dataSize,
                       int* useDeviceFormat) override;
  ZyResult loadBuffer(AudioData::Sample* sample, BufferHandle buffer) override;
  ZyResult setupStream(AudioData::Sample* sample, u32 size, StreamHandle* out) override;
  void releaseStream(StreamHandle stream) override;
  ZyResult duplicateStream(StreamHandle stream, StreamHandle* out) override;
  ZyResult createGroup(u32 a, u32 b, u32 c, u32 d, GroupHandle* out, float volume) override;
  void releaseGroup(GroupHandle group) override;
  void setGroupVolume(GroupHandle group, float dB) override;
  ZyResult setGroupEffectType(GroupHandle group, int type) override;
  ZyResult resetGroupEffect(GroupHandle group) override;
  ZyResult setGroupEffectFloat(GroupHandle group, u32 index, u32 subIndex, float value) override;
  ZyResult setGroupEffectPreset(GroupHandle group, u32 index, u32 subIndex, int value) override;
  ZyResult allocVoice(GroupHandle group, float dB, VoiceHandle* out) override;
  ZyResult allocStreamVoice(GroupHandle group, float dB, VoiceHandle* out) override;
  ZyResult alloc3DVoice(GroupHandle group, float dB, VoiceHandle* out) override;
  ZyResult alloc3DStreamVoice(GroupHandle group, float dB, VoiceHandle* out) override;
  void freeVoice(VoiceHandle voice) override;
  void setVoiceVolume(VoiceHandle voice, float dB) override;
  void setVoicePosition(VoiceHandle voice, const Vec3f& position) override;
  void setVoiceVelocity(VoiceHandle voice, const Vec3f& velocity) override;
  void setVoiceDistances(VoiceHandle voice, float minimum, float maximum) override;
  ZyResult playBuffer(VoiceHandle voice, BufferHandle buffer, int loop) override;
  ZyResult playStream(VoiceHandle voice, StreamHandle stream, int loop) override;
  ZyResult playBufferPos(float seconds, VoiceHandle voice, BufferHandle buffer, int loop) override;
  ZyResult playStreamPos(float seconds, VoiceHandle voice, StreamHandle stream, int loop) override;
  ZyResult isVoicePlaying(VoiceHandle voice, int* playing) override;
  void stopVoice(VoiceHandle voice) override;
  float voicePlayTime(VoiceHandle voice) override;
  void setScaleFactor(float) override {}
  int update() override;
  void setMasterVolume(float dB) override;
  int setListenerPosition(const Vec3f& position) override;
  int setListenerVelocity(const Vec3f& velocity) override;
  int setListenerOrientation(const Quat4f& orientation) override;
  float minimumVolume() override { return kMinimumVolume; }

  // The frame's records for every changed voice, appended to the current
  // queue (the first half of update, before the flush).
  void queueVoiceCommands();
  // The completion of a command buffer: every voice's playing flag and
  // position from the voice driver's reply, then busy is cleared.
  void handleReply(const u32* reply);
  int isBusy() const { return m_busy; }
  void setBusy(int busy) { m_busy = busy; }

  // Views for tests and benchmarks.
  const Voice& voice(int index) const { return m_voices[index]; }
  int allocatedCount() const { return m_allocatedCount; }
  Ps2CommandQueue* currentQueue() const { return m_queues[m_current]; }
  // The queue whose buffer the last update sent.
  Ps2CommandQueue* sentQueue() const { return m_queues[m_current ^ 1]; }
  Ps2SampleLoader& loader() { return m_loader; }
  Ps2SpuAllocator& allocator() { return m_loader.allocator(); }
  float masterVolumeDb() const { return m_masterVolume; }

  // The linear gain of a volume sum in decibels (0 at -100 dB and below).
  static float gainOf(float dB);
  // trunc(gain x 16383), 15 bits.
  static u16 volumeWord(float gain);
  // (trunc(rate x scale) x 4096) / 48000.
  static u32 pitchWord(float rate, float scale);

private:
  Voice* voiceOf(VoiceHandle handle);
  int findFreeVoice(bool positional);
  ZyResult allocateVoice(Group* group, float dB, bool positional, VoiceHandle* out);
  void releaseVoice(int index);
  void updateGain(Voice& v) const;
  void bindBuffer(Voice& v, Ps2BufferRecord* record);
  // Both voices of a stereo pair, or the one voice: fn(voice).
  template <class Fn>
  void forPair(VoiceHandle handle, Fn fn);
  ZyResult startVoice(VoiceHandle handle, Ps2BufferRecord* buffer, int loop);
  u32 byteOffset(const Ps2BufferRecord* buffer, float seconds) const;
  void positionalVolumes(const Voice& v, u16* left, u16* right) const;
  void appendVoiceRecords(int index);
  void appendMixer(u32 core, u32 mask, u16 master, u32 mode);
  bool bind(SifRpcClientData_t* client, int server);
  Ps2BufferRecord* recordOf(BufferHandle handle) const { return static_cast<Ps2BufferRecord*>(handle); }

  int m_initialised;
  volatile int m_busy;
  Ps2CommandQueue* m_queues[2];
  int m_current;
  Ps2SampleLoader m_loader;
  Voice m_voices[kVoices];
  int m_allocatedCount;
  Vec3f m_listenerPosition;
  Vec3f m_listenerVelocity;
  Quat4f m_listenerOrientation;
  Matrix4 m_listenerMatrix;
  int m_listenerChanged;
  int m_statistics[5];
  float m_masterVolume;
  bool m_fatalReported;
  SifRpcClientData_t m_client200;
  SifRpcClientData_t m_client300;
};

}  // namespace Audio
