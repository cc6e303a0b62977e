// The "Null" sound driver: a silent device that answers every operation
// with a constant.
#include "audio/device.h"

namespace Audio {

namespace {

// Handle value 0 means none, so successful creations need something else. The value is a mere
// token and must not be dereferenced; buffers, streams and groups can share it because their
// handle types are all void*.
BufferHandle const kOne = reinterpret_cast<BufferHandle>(1);

// Keeps no state, so calls may come in any order and nothing has to be freed. It lets the manager,
// contexts and sounds follow their normal paths without sound hardware.
class NullDevice : public Device {
public:
  // Nonzero is success here, unlike the ZyResult methods; the manager keeps this 1 as
  // m_initialised.
  int initialise(DeviceParams*, void*) override { return 1; }
  ZyResult getCaps(DeviceCaps* caps) override {
    if (caps) *caps = DeviceCaps{0, 0};
    return ZY_OK;
  }
  int isInitialised() override { return 1; }
  void reservedOperation() override {}
  int hasUnboundedSampleMemory() override { return 0; }
  int sampleMemorySize() override { return -1; }
  int reservedQuery() override { return -1; }
  int statistic(int) override { return 0; }
  void resetStatistic(int) override {}
  ZyResult createBuffer(int, BufferHandle* out) override { return handOut(out, kOne); }
  void releaseBuffer(BufferHandle) override {}
  // The duplicate is the same handle as the original, which works because releasing a buffer does
  // nothing.
  ZyResult duplicateBuffer(BufferHandle buffer, BufferHandle* out) override { return handOut(out, buffer); }
  ZyResult copyBuffer() override { return ZY_OK; }
  ZyResult checkBuffer(AudioData::Sample*, AudioData::Format**, u32*, int* useDeviceFormat) override {
    // Accepts any sample and declines a device format; the format and size outputs stay as the
    // caller set them.
    if (useDeviceFormat) *useDeviceFormat = 0;
    return ZY_OK;
  }
  ZyResult loadBuffer(AudioData::Sample*, BufferHandle) override { return ZY_OK; }
  ZyResult setupStream(AudioData::Sample*, u32, StreamHandle* out) override { return handOut(out, kOne); }
  void releaseStream(StreamHandle) override {}
  ZyResult duplicateStream(StreamHandle stream, StreamHandle* out) override { return handOut(out, stream); }
  // With this nonzero group a context activates as on a real device, and its later effect calls
  // succeed too.
  ZyResult createGroup(u32, u32, u32, u32, GroupHandle* out, float) override { return handOut(out, kOne); }
  void releaseGroup(GroupHandle) override {}
  void setGroupVolume(GroupHandle, float) override {}
  ZyResult setGroupEffectType(GroupHandle, int) override { return ZY_OK; }
  ZyResult resetGroupEffect(GroupHandle) override { return ZY_OK; }
  ZyResult setGroupEffectFloat(GroupHandle, u32, u32, float) override { return ZY_OK; }
  ZyResult setGroupEffectPreset(GroupHandle, u32, u32, int) override { return ZY_OK; }
  ZyResult allocVoice(GroupHandle, float, VoiceHandle* out) override { return handOutVoice(out); }
  ZyResult allocStreamVoice(GroupHandle, float, VoiceHandle* out) override { return handOutVoice(out); }
  ZyResult alloc3DVoice(GroupHandle, float, VoiceHandle* out) override { return handOutVoice(out); }
  ZyResult alloc3DStreamVoice(GroupHandle, float, VoiceHandle* out) override { return handOutVoice(out); }
  void freeVoice(VoiceHandle) override {}
  void setVoiceVolume(VoiceHandle, float) override {}
  void setVoicePosition(VoiceHandle, const Vec3f&) override {}
  void setVoiceVelocity(VoiceHandle, const Vec3f&) override {}
  void setVoiceDistances(VoiceHandle, float, float) override {}
  ZyResult playBuffer(VoiceHandle, BufferHandle, int) override { return ZY_OK; }
  ZyResult playStream(VoiceHandle, StreamHandle, int) override { return ZY_OK; }
  ZyResult playBufferPos(float, VoiceHandle, BufferHandle, int) override { return ZY_OK; }
  ZyResult playStreamPos(float, VoiceHandle, StreamHandle, int) override { return ZY_OK; }
  ZyResult isVoicePlaying(VoiceHandle, int*) override { return ZY_OK; }
  void stopVoice(VoiceHandle) override {}
  float voicePlayTime(VoiceHandle) override { return 0.0f; }
  void setScaleFactor(float) override {}
  // Nonzero is success: a 0 would make ManagerImpl::update return before it processes its sounds.
  int update() override { return 1; }
  void setMasterVolume(float) override {}
  int setListenerPosition(const Vec3f&) override { return 0; }
  int setListenerVelocity(const Vec3f&) override { return 0; }
  int setListenerOrientation(const Quat4f&) override { return 0; }
  // The manager passes this on while the device is selected; without any device it answers -50
  // instead.
  float minimumVolume() override { return -60.0f; }

private:
  // Serves the three pointer-like handle types, since each is a void*. A null out is accepted and
  // still answers ZY_OK.
  static ZyResult handOut(void** out, void* value) {
    if (out) *out = value;
    return ZY_OK;
  }
  // Voices are ints and need their own helper. Each allocation gives voice 1, so callers cannot
  // tell voices of this device apart by handle.
  static ZyResult handOutVoice(VoiceHandle* out) {
    if (out) *out = 1;
    return ZY_OK;
  }
};

// Its construction at program start registers the driver under "Sound". The name must stay "Null",
// because selectDriver looks that up when it is given no name.
DriverOf<NullDevice> s_nullDriver("Null");

}  // namespace

}  // namespace Audio
