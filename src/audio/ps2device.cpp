/*
 * Turns calls on buffers, groups and voices into command records for the IOP voice driver, and the
 * driver's replies back into playing state. Voice setters change the voice and mark it changed;
 * update waits for the previous reply, appends records for the marked voices, sends the current
 * queue and switches to the other. The reply reaches handleReply, which refreshes playing flags
 * and offsets and then clears the busy flag that update waits on. A voice points to its group, to
 * a partner if it is the left half of a stereo pair, and holds a counted reference to its sample.
 */
#include "audio/ps2device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "iopmodules/voicebox/voicebox.h"
#include "maths/quat.h"
#include "maths/scalar.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/systhread.h"
#include "utils/allocator.h"

namespace Audio {

namespace {

constexpr u32 kQueueCapacity = 4096;
// A server that has not registered after this many binds (a few seconds
// of spinning) never will: its module is missing or did not start.
constexpr int kBindAttempts = 300000;
constexpr int kBindSpin = 10000;

// One step below the f32 nearest 0.05.
const float kDecibelFactor = [] {
  // Built from its bits, so no rounding of a decimal literal can change it. Used as 10^(dB x
  // factor): -20 dB gives a gain of about 0.1.
  const u32 bits = 0x3D4CCCCC;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}();

// Reverb mode of each preset.
constexpr u32 kPresetModes[] = {1, 1, 1, 1, 1, 1, 4, 4, 3, 3, 4, 5, 5, 5, 5, 6, 6, 7, 7, 6, 6, 9, 8};
constexpr int kPresetCount = sizeof kPresetModes / sizeof kPresetModes[0];

constexpr u32 kMixerReverb = 8;
constexpr u32 kMixerMaster = voicebox::MIXER_SET_MASTER;
constexpr u32 kVoicePitchAndVolume = voicebox::VOICE_SET_PITCH | voicebox::VOICE_SET_VOLUME;
constexpr u16 kFullDepth = 16383;
constexpr u32 kReverbDelay = 10;
// Reply word of a voice that is not sounding, in place of its address in sound memory.
constexpr u32 kSilent = 0xFFFFFFFFu;

bool isAdpcm(u32 codeType) {
  return codeType == AudioData::CODE_VAG_ADPCM || codeType == AudioData::CODE_STEREO_VAG_ADPCM;
}

// Fills the payload that append returned; null means the record got no room and is dropped. Record
// must be as large as the driver's size table says for the opcode, because append reserves and
// advances by that size.
template <class Record>
void writePayload(u8* payload, const Record& record) {
  if (payload) std::memcpy(payload, &record, sizeof record);
}

DriverOf<Ps2Device> s_ps2Driver("PS2");

}  // namespace

// Construction

Ps2Device::Ps2Device()
    : m_initialised(0),
      m_busy(0),
      m_queues{nullptr, nullptr},
      m_current(0),
      m_allocatedCount(0),
      m_listenerPosition{0.0f, 0.0f, 0.0f},
      m_listenerVelocity{0.0f, 0.0f, 0.0f},
      m_listenerOrientation{0.0f, 0.0f, 0.0f, 1.0f},
      m_listenerChanged(1),
      m_statistics{0, 0, 0, 0, 0},
      m_masterVolume(0.0f),
      m_fatalReported(false),
      m_client200(),
      m_client300() {
  for (Voice& v : m_voices) {
    std::memset(static_cast<void*>(&v), 0, sizeof v);
    v.gain = 1.0f;
    // -1 means no partner: the 0 left by memset would name the first voice.
    v.partner = -1;
    v.pitchScale = 1.0f;
  }
  Matrix4::setIdentity(m_listenerMatrix);
}

// The reply handler writes to the voices and is reached through a queue, so the last call must be
// answered before either is torn down. m_loader is a member and outlives this body, so its
// allocator can still take back the samples the voices hold.
Ps2Device::~Ps2Device() {
  while (m_busy) sysYield();
  for (Voice& v : m_voices) bindBuffer(v, nullptr);
  delete m_queues[0];
  delete m_queues[1];
}

// A bind can succeed while its server is still absent: client->server stays null until the server
// has registered, so the bind is repeated until it is set. A negative result ends the attempts at
// once.
bool Ps2Device::bind(SifRpcClientData_t* client, int server) {
  for (int attempt = 0;; ++attempt) {
    if (sceSifBindRpc(client, server, 0) < 0) return false;
    // The counter is volatile so that the compiler keeps this empty delay loop.
    for (volatile int i = 0; i < kBindSpin; ++i) {
    }
    if (client->server) return true;
    if (attempt >= kBindAttempts) return false;
  }
}

int Ps2Device::initialise(DeviceParams*, void*) {
  // update does nothing while this is 0, so no frame goes out after an initialise that failed part
  // way.
  m_initialised = 0;
  // The modules come before the binds, which look for the servers they run. Load results are not
  // looked at here: a server that never appears makes bind give up, and initialise returns 0.
  sysLoadIopModule("libsd.irx", 0, nullptr);
  sysLoadIopModule("discwell.irx", 0, nullptr);
  sysLoadIopModule("bankfill.irx", 0, nullptr);
  sysLoadIopModule("voicebox.irx", 0, nullptr);
  if (!bind(&m_client200, bankfill::kRpcServer) || !bind(&m_client300, voicebox::kRpcServer)) return 0;
  bool made[2] = {false, false};
  for (u32 i = 0; i < 2; ++i) {
    // A queue from an earlier initialise is kept, with the records it holds; made marks the ones
    // this call must undo on failure.
    if (m_queues[i]) continue;
    m_queues[i] = new (std::nothrow) Ps2CommandQueue(this, kQueueCapacity);
    made[i] = true;
  }
  if (!m_queues[0] || !m_queues[1] || !m_queues[0]->isValid() || !m_queues[1]->isValid() || !m_loader.isValid()) {
    // The queues made here go: the next initialise makes them whole.
    for (u32 i = 0; i < 2; ++i)
      if (made[i]) {
        delete m_queues[i];
        m_queues[i] = nullptr;
      }
    return 0;
  }
  m_loader.setClient(&m_client200);
  m_initialised = 1;
  return 1;
}

ZyResult Ps2Device::getCaps(DeviceCaps* caps) {
  if (caps) *caps = DeviceCaps{0, 0};
  return ZY_OK;
}

int Ps2Device::statistic(int index) { return index >= 0 && index < 5 ? m_statistics[index] : 0; }

void Ps2Device::resetStatistic(int index) {
  // Counter 1 holds failed loads. Counter 0, the sounding voices, needs no reset, as handleReply
  // recounts it from each good reply.
  if (index == 1 || index == 4) m_statistics[index] = 0;
}

// Buffers

ZyResult Ps2Device::createBuffer(int, BufferHandle* out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = newBufferRecord();
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

void Ps2Device::releaseBuffer(BufferHandle buffer) {
  Ps2BufferRecord* record = recordOf(buffer);
  if (!record) return;
  // The right record goes first, because the left one holds the pointer to it and may be gone
  // after its own release.
  releaseBufferRecord(record->right, &allocator());
  releaseBufferRecord(record, &allocator());
}

ZyResult Ps2Device::duplicateBuffer(BufferHandle buffer, BufferHandle* out) {
  Ps2BufferRecord* record = recordOf(buffer);
  if (!out || !record) return ZY_E_FAIL;
  // No sample is copied: both handles are the same record. The right half is counted too, since
  // releaseBuffer drops one reference from each half.
  ++record->refCount;
  if (record->right) ++record->right->refCount;
  *out = record;
  return ZY_OK;
}

ZyResult Ps2Device::copyBuffer() {
  std::printf("copyBuffer not implemented\n");
  return ZY_E_FAIL;
}

// Accepts just the two VAG codes that loadBuffer can upload. The format and size outputs are never
// written, so callers must not read them.
ZyResult Ps2Device::checkBuffer(AudioData::Sample* sample, AudioData::Format**, u32*, int* useDeviceFormat) {
  AudioData::Format* format = nullptr;
  if (!sample || ZY_FAILED(sample->getFormat(&format)) || !format) return ZY_E_FAIL;
  const bool playable = isAdpcm(format->codeType());
  format->Release();
  if (!playable) return ZY_E_FAIL;
  if (useDeviceFormat) *useDeviceFormat = 0;
  return ZY_OK;
}

ZyResult Ps2Device::loadBuffer(AudioData::Sample* sample, BufferHandle buffer) {
  // A format, location or path refused memory is no bad sample: the answer
  // says why nothing was uploaded.
  const u32 refused = Utils::Allocator::refusedRequests();
  AudioData::Format* format = nullptr;
  Ps2BufferRecord* record = recordOf(buffer);
  ZyResult r = ZY_E_FAIL;
  if (sample && record && ZY_SUCCEEDED(sample->getFormat(&format)) && format) {
    if (format->codeType() == AudioData::CODE_VAG_ADPCM)
      r = m_loader.uploadMono(sample, record, format);
    else if (format->codeType() == AudioData::CODE_STEREO_VAG_ADPCM)
      r = m_loader.uploadStereo(sample, record, format);
  }
  AudioData::release(format);
  // A missing sample or record and an unknown code count as failed loads too, since r starts as
  // ZY_E_FAIL.
  if (ZY_FAILED(r)) ++m_statistics[1];
  if (ZY_FAILED(r) && r != ZY_E_OUTOFMEMORY && Utils::refusedSince(refused)) return ZY_E_OUTOFMEMORY;
  return r;
}

ZyResult Ps2Device::setupStream(AudioData::Sample*, u32, StreamHandle* out) {
  std::printf("setupStream not implemented\n");
  if (out) *out = nullptr;
  return ZY_E_FAIL;
}

void Ps2Device::releaseStream(StreamHandle) { std::printf("releaseStream not implemented\n"); }

ZyResult Ps2Device::duplicateStream(StreamHandle, StreamHandle* out) {
  std::printf("duplicateStream not implemented\n");
  if (out) *out = nullptr;
  return ZY_E_FAIL;
}

// Groups

ZyResult Ps2Device::createGroup(u32, u32, u32, u32, GroupHandle* out, float) {
  if (!out) return ZY_E_INVALIDARG;
  Group* g = new (std::nothrow) Group;
  if (g) {
    g->volume = 0.0f;
    g->effectType = 0;
    g->reverbMode = 0;
    g->preset = 0;
    g->floatParameter = 1.0f;
  }
  *out = g;
  return g ? ZY_OK : ZY_E_OUTOFMEMORY;
}

void Ps2Device::releaseGroup(GroupHandle group) {
  Group* g = static_cast<Group*>(group);
  if (!g) return;
  // The voices stay allocated and outlive the group. Their pointer to it must go before the
  // delete, or the next updateGain would read freed memory.
  for (int index : g->voices) {
    Voice& v = m_voices[index];
    v.flags |= VOICE_RELEASED | VOICE_CHANGED;
    v.group = nullptr;
  }
  delete g;
}

void Ps2Device::setGroupVolume(GroupHandle group, float dB) {
  Group* g = static_cast<Group*>(group);
  if (!g) return;
  g->volume = dB;
  for (int index : g->voices) {
    updateGain(m_voices[index]);
    m_voices[index].flags |= VOICE_CHANGED;
  }
}

ZyResult Ps2Device::setGroupEffectType(GroupHandle group, int type) {
  Group* g = static_cast<Group*>(group);
  if (!g) return ZY_E_FAIL;
  // Leaving an effect undoes what it did to the voices; setting the same type again keeps their
  // pitch scale and reverb send.
  if (g->effectType != 0 && type != g->effectType) resetGroupEffect(g);
  g->effectType = type;
  return ZY_OK;
}

ZyResult Ps2Device::resetGroupEffect(GroupHandle group) {
  Group* g = static_cast<Group*>(group);
  if (!g) return ZY_E_FAIL;
  g->effectType = 0;
  for (int index : g->voices) {
    m_voices[index].pitchScale = 1.0f;
    m_voices[index].effectSend = 0;
  }
  return ZY_OK;
}

ZyResult Ps2Device::setGroupEffectFloat(GroupHandle group, u32 index, u32, float value) {
  Group* g = static_cast<Group*>(group);
  if (!g || g->effectType != 1 || index != 0) return ZY_E_FAIL;
  // The value is stored even when the group is empty and the answer is ZY_E_FAIL: allocateVoice
  // gives it to voices that join later.
  g->floatParameter = value;
  if (g->voices.isEmpty()) return ZY_E_FAIL;
  for (int i : g->voices) {
    m_voices[i].pitchScale = value;
    m_voices[i].flags |= VOICE_CHANGED;
  }
  return ZY_OK;
}

ZyResult Ps2Device::setGroupEffectPreset(GroupHandle group, u32, u32, int preset) {
  Group* g = static_cast<Group*>(group);
  if (!g || g->effectType != 3 || preset < 0 || preset >= kPresetCount) return ZY_E_FAIL;
  g->preset = preset;
  g->reverbMode = kPresetModes[preset];
  for (int i : g->voices) {
    m_voices[i].effectSend = 1;
    m_voices[i].flags |= VOICE_CHANGED;
  }
  // Each core has its own reverb and the group's voices may lie on either, so both get the mode;
  // preset 6, for example, selects mode 4. The mode belongs to the core, not to the group, so the
  // last preset set applies to other groups with a reverb send as well.
  for (u32 core = 0; core < 2; ++core) appendMixer(core, kMixerReverb, 0, g->reverbMode);
  return ZY_OK;
}

void Ps2Device::appendMixer(u32 core, u32 mask, u16 master, u32 mode) {
  // Without a queue, as before initialise, the record is not sent, and nothing keeps it for later.
  if (!m_queues[m_current]) return;
  voicebox::SetMixerParam p{};
  p.core = core;
  p.flags = mask;
  if (mask == kMixerMaster) {
    p.masterVol = master;
    p.unused = master;  // the second copy of the master volume word
  } else {
    p.effectLeft = kFullDepth;
    p.effectRight = kFullDepth;
    p.effectMode = mode;
    p.effectDelay = kReverbDelay;
    p.effectFeedback = 0;
  }
  writePayload(m_queues[m_current]->append(voicebox::OP_SET_MIXER), p);
}

// Voices

float Ps2Device::gainOf(float dB) { return dB > -100.0f ? std::pow(10.0f, dB * kDecibelFactor) : 0.0f; }

// Gain 1.0 gives 16383 and 0.5 gives 8191. Fifteen bits leave room for gains up to 2 (32766);
// larger ones lose their top bits.
u16 Ps2Device::volumeWord(float gain) { return u16(saturatingCast<u32>(gain * 16383.0f) & 0x7FFF); }

// 4096 is the pitch of a 48000 Hz sample: 24000 gives 2048 and 22050 gives 1881. The product fits
// 32 bits only while rate x scale is below 1048576.
u32 Ps2Device::pitchWord(float rate, float scale) { return saturatingCast<u32>(rate * scale) * 4096u / 48000u; }

void Ps2Device::updateGain(Voice& v) const {
  // Decibels add: a voice at -6 in a group at -14 with the master at 0 sums to -20, a gain of
  // about 0.1. The result is cached in v.gain, so this must run again after a change to one of the
  // three volumes or to the voice's group.
  v.gain = gainOf(v.volume + (v.group ? v.group->volume : 0.0f) + m_masterVolume);
}

// The new record is counted before the old one is released. In the other order, binding the same
// record again could drop its last reference and free it.
void Ps2Device::bindBuffer(Voice& v, Ps2BufferRecord* record) {
  if (record) ++record->refCount;
  releaseBufferRecord(v.buffer, &allocator());
  v.buffer = record;
}

// Handles are the voice index plus one, 1 to 48, which leaves 0 to mean no voice.
Ps2Device::Voice* Ps2Device::voiceOf(VoiceHandle handle) {
  return handle >= 1 && handle <= kVoices ? &m_voices[handle - 1] : nullptr;
}

int Ps2Device::findFreeVoice(bool positional) {
  if (m_allocatedCount >= kVoices) return -1;
  for (int i = 0; i < kVoices; ++i) {
    Voice& v = m_voices[i];
    if (v.flags & VOICE_ALLOCATED) continue;
    // A released voice keeps its mark, and a stop still owed to its last
    // sound goes out at the next update.
    const u32 kept = v.flags & (VOICE_RELEASED | VOICE_KEY_OFF | VOICE_CHANGED);
    v.volume = 0.0f;
    v.gain = 1.0f;
    v.group = nullptr;
    v.startAddress = 0;
    v.offset = 0;
    bindBuffer(v, nullptr);
    v.partner = -1;
    v.pitchScale = 1.0f;
    v.effectSend = 0;
    // The flags are rebuilt, so a loop, stereo or positional mark of the former sound does not
    // pass to the new one.
    v.flags = kept | VOICE_ALLOCATED | (positional ? u32(VOICE_POSITIONAL) : 0u);
    if (positional) {
      v.position = Vec3f{0.0f, 0.0f, 0.0f};
      v.velocity = Vec3f{0.0f, 0.0f, 0.0f};
    }
    ++m_allocatedCount;
    return i;
  }
  return -1;
}

ZyResult Ps2Device::allocateVoice(Group* group, float dB, bool positional, VoiceHandle* out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = 0;
  if (!group) return ZY_E_FAIL;
  // A voice its group does not list would miss the group's changes.
  if (!group->voices.reserve(group->voices.count() + 1)) return ZY_E_OUTOFMEMORY;
  // Taken only after the reserve, so running out of memory leaves no voice allocated without an
  // owner.
  const int index = findFreeVoice(positional);
  if (index < 0) return ZY_E_FAIL;
  Voice& v = m_voices[index];
  v.group = group;
  (void)group->voices.append(index);  // room reserved above
  v.volume = dB;
  updateGain(v);
  v.flags |= VOICE_CHANGED;
  if (positional) {
    v.minDistance = 0.0f;
    v.maxDistance = 1.0f;
  } else if (group->effectType == 1) {
    // A voice that joins later takes over the effect the group already has; the group setters
    // reach just the voices listed at the time of the call.
    v.pitchScale = group->floatParameter;
  } else if (group->effectType == 3 && group->reverbMode != 0) {
    // reverbMode is 0 until a preset has been chosen, because no entry of kPresetModes is 0.
    v.effectSend = 1;
  }
  *out = index + 1;
  return ZY_OK;
}

ZyResult Ps2Device::allocVoice(GroupHandle group, float dB, VoiceHandle* out) {
  return allocateVoice(static_cast<Group*>(group), dB, false, out);
}

ZyResult Ps2Device::alloc3DVoice(GroupHandle group, float dB, VoiceHandle* out) {
  return allocateVoice(static_cast<Group*>(group), dB, true, out);
}

ZyResult Ps2Device::allocStreamVoice(GroupHandle, float, VoiceHandle* out) {
  std::printf("allocStreamVoice - not implemented\n");
  if (out) *out = 0;
  return ZY_E_FAIL;
}

ZyResult Ps2Device::alloc3DStreamVoice(GroupHandle, float, VoiceHandle* out) {
  std::printf("alloc3DStreamVoice - not implemented\n");
  if (out) *out = 0;
  return ZY_E_FAIL;
}

void Ps2Device::releaseVoice(int index) {
  Voice& v = m_voices[index];
  if (!(v.flags & VOICE_ALLOCATED)) return;
  --m_allocatedCount;
  // A voice that sounds, or still has a stop to send, keeps its sample until handleReply finds it
  // silent or findFreeVoice reuses it. With neither mark it is cleared at once, which also cancels
  // a key-on not yet sent.
  if (v.flags & (VOICE_PLAYING | VOICE_KEY_OFF)) {
    v.flags = (v.flags | VOICE_RELEASED | VOICE_CHANGED) & ~VOICE_ALLOCATED;
  } else {
    v.flags = 0;
    bindBuffer(v, nullptr);
  }
  if (v.group) {
    u32 at = 0;
    // Once off the list, the voice can be given to another group without this one still changing
    // it.
    if (v.group->voices.find(index, &at)) v.group->voices.removeAt(at);
    v.group = nullptr;
  }
  const int partner = v.partner;
  // Cleared before the recursion. The right voice of a pair has no partner itself, so this goes
  // one level deep.
  v.partner = -1;
  if (partner >= 0) releaseVoice(partner);
}

void Ps2Device::freeVoice(VoiceHandle handle) {
  if (voiceOf(handle)) releaseVoice(handle - 1);
}

template <class Fn>
void Ps2Device::forPair(VoiceHandle handle, Fn fn) {
  Voice* v = voiceOf(handle);
  if (!v) return;
  fn(*v);
  // Only the left voice knows its partner, so the left one's handle is needed to reach both.
  if (v->partner >= 0) fn(m_voices[v->partner]);
}

void Ps2Device::setVoiceVolume(VoiceHandle handle, float dB) {
  forPair(handle, [&](Voice& v) {
    v.volume = dB;
    updateGain(v);
    v.flags |= VOICE_CHANGED;
  });
}

void Ps2Device::setVoicePosition(VoiceHandle handle, const Vec3f& position) {
  forPair(handle, [&](Voice& v) {
    v.position = position;
    v.flags |= VOICE_CHANGED;
  });
}

void Ps2Device::setVoiceVelocity(VoiceHandle handle, const Vec3f& velocity) {
  forPair(handle, [&](Voice& v) {
    v.velocity = velocity;
    v.flags |= VOICE_CHANGED;
  });
}

void Ps2Device::setVoiceDistances(VoiceHandle handle, float minimum, float maximum) {
  forPair(handle, [&](Voice& v) {
    v.minDistance = minimum;
    v.maxDistance = maximum;
    v.flags |= VOICE_CHANGED;
  });
}

// Playing

ZyResult Ps2Device::startVoice(VoiceHandle handle, Ps2BufferRecord* buffer, int loop) {
  Voice* v = voiceOf(handle);
  if (!v || !buffer) return ZY_E_FAIL;
  // The right voice of a new stereo pair joins the group: room first.
  if (buffer->right && v->partner < 0 && v->group && !v->group->voices.reserve(v->group->voices.count() + 1))
    return ZY_E_OUTOFMEMORY;
  const u32 loopFlag = loop ? u32(VOICE_LOOP) : 0u;
  bindBuffer(*v, buffer);
  v->startAddress = buffer->spuAddress;
  v->offset = 0;
  // Key-on and key-off exclude each other: a start withdraws a pending stop here, and stopVoice
  // withdraws a pending start.
  v->flags = (v->flags & ~VOICE_KEY_OFF) | VOICE_CHANGED | VOICE_KEY_ON | loopFlag;
  if (!buffer->right) return ZY_OK;
  v->flags |= VOICE_STEREO;
  // The right voice is taken on the first stereo start and reused by later ones. It begins as a
  // copy of the left voice's settings and gets its own sample half below.
  if (v->partner < 0) {
    const int p = findFreeVoice(false);
    if (p < 0) return ZY_E_FAIL;
    Voice& right = m_voices[p];
    right.flags = v->flags;
    right.volume = v->volume;
    right.gain = v->gain;
    right.group = v->group;
    right.startAddress = v->startAddress;
    right.offset = v->offset;
    right.pitchScale = v->pitchScale;
    right.effectSend = v->effectSend;
    // A right voice has no partner; that is how appendVoiceRecords and handleReply tell it from
    // the left one.
    right.partner = -1;
    if (right.group) (void)right.group->voices.append(p);  // room reserved above
    v->partner = p;
  }
  Voice& right = m_voices[v->partner];
  bindBuffer(right, buffer->right);
  right.startAddress = buffer->right->spuAddress;
  right.offset = 0;
  right.flags = (right.flags & ~VOICE_KEY_OFF) | VOICE_CHANGED | VOICE_STEREO | VOICE_KEY_ON | loopFlag;
  return ZY_OK;
}

ZyResult Ps2Device::playBuffer(VoiceHandle voice, BufferHandle buffer, int loop) {
  return startVoice(voice, recordOf(buffer), loop);
}

u32 Ps2Device::byteOffset(const Ps2BufferRecord* buffer, float seconds) const {
  if (isAdpcm(buffer->codeType)) {
    // Each voice plays one channel: whole blocks of 28 samples.
    const u32 block = saturatingCast<u32>(seconds * buffer->rate / float(AudioData::kAdpcmBlockSamples));
    // The product is taken in 64 bits and capped at the highest 32-bit multiple of 16, so a huge
    // time cannot wrap round to a small offset.
    return u32(std::min<u64>(u64(block) * AudioData::kAdpcmBlockBytes, 0xFFFFFFF0u));
  }
  // Bytes of all channels together, with 0.125 turning bits into bytes: 1 s of 16-bit stereo at
  // 44100 Hz is 176400.
  return saturatingCast<u32>(seconds * buffer->rate * float(buffer->channels) * float(buffer->bitsPerSample) * 0.125f);
}

ZyResult Ps2Device::playBufferPos(float seconds, VoiceHandle voice, BufferHandle buffer, int loop) {
  const ZyResult r = startVoice(voice, recordOf(buffer), loop);
  if (ZY_FAILED(r)) return r;
  // startVoice has just zeroed the offsets, so the seek must follow it. Each half of a pair is
  // measured with its own record.
  forPair(voice, [&](Voice& v) { v.offset = byteOffset(v.buffer, seconds); });
  return ZY_OK;
}

ZyResult Ps2Device::playStream(VoiceHandle, StreamHandle, int) {
  std::printf("playStream not implemented\n");
  return ZY_E_FAIL;
}

ZyResult Ps2Device::playStreamPos(float, VoiceHandle, StreamHandle, int) {
  std::printf("playStreamPos not implemented\n");
  return ZY_E_FAIL;
}

void Ps2Device::stopVoice(VoiceHandle handle) {
  // Clearing VOICE_PLAYING lets isVoicePlaying answer 0 before the driver has even been told to
  // stop.
  forPair(handle, [](Voice& v) { v.flags = (v.flags & ~(VOICE_PLAYING | VOICE_KEY_ON)) | VOICE_KEY_OFF | VOICE_CHANGED; });
}

ZyResult Ps2Device::isVoicePlaying(VoiceHandle handle, int* playing) {
  const Voice* v = voiceOf(handle);
  if (!v) {
    if (playing) *playing = 0;
    return ZY_E_FAIL;
  }
  // The flag is set when update queues the key-on, so a voice newly started from silence reads 0
  // until then.
  if (playing) *playing = (v->flags & VOICE_PLAYING) ? 1 : 0;
  return ZY_OK;
}

float Ps2Device::voicePlayTime(VoiceHandle handle) {
  const Voice* v = voiceOf(handle);
  if (!v || !v->buffer || v->buffer->rate <= 0.0f) return 0.0f;
  const Ps2BufferRecord* b = v->buffer;
  // The inverse of byteOffset. The integer division drops a partly played block, so time moves in
  // steps of 28 samples, about 0.6 ms at 44100 Hz.
  if (isAdpcm(b->codeType))
    return float(v->offset / AudioData::kAdpcmBlockBytes * AudioData::kAdpcmBlockSamples) / b->rate;
  const float perSecond = float(b->bitsPerSample) * float(b->channels) * b->rate;
  return perSecond > 0.0f ? float(v->offset) * 8.0f / perSecond : 0.0f;
}

// Master volume and listener

void Ps2Device::setMasterVolume(float dB) {
  m_masterVolume = dB;
  for (Voice& v : m_voices)
    if (v.flags & VOICE_ALLOCATED) {
      updateGain(v);
      v.flags |= VOICE_CHANGED;
    }
  const u16 word = dB > -100.0f ? volumeWord(std::pow(10.0f, dB * kDecibelFactor)) : 0;
  for (u32 core = 0; core < 2; ++core) appendMixer(core, kMixerMaster, word, 0);
}

int Ps2Device::setListenerPosition(const Vec3f& position) {
  m_listenerPosition = position;
  m_listenerChanged = 1;
  return 1;
}

int Ps2Device::setListenerVelocity(const Vec3f& velocity) {
  m_listenerVelocity = velocity;
  m_listenerChanged = 1;
  return 1;
}

int Ps2Device::setListenerOrientation(const Quat4f& orientation) {
  m_listenerOrientation = orientation;
  m_listenerChanged = 1;
  return 1;
}

// The frame update

void Ps2Device::positionalVolumes(const Voice& v, u16* left, u16* right) const {
  const float d = Vec3f::distance(v.position, m_listenerPosition);
  if (d >= v.maxDistance) {
    *left = *right = 0;
    return;
  }
  float g = 1.0f / ((v.maxDistance - d) / (v.maxDistance - v.minDistance));
  if (g > 1.0f) g = 1.0f;
  const Vec3f& p = v.position;
  const float scale = invSqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  const Vec3f direction{p.x * scale, p.y * scale, p.z * scale};
  Vec3f turned;
  Matrix4::transformPoint(turned, direction, m_listenerMatrix);
  // x pans by lowering one side and leaving the other at full level: 0.5 halves the left word,
  // -0.5 halves the right, and 0 leaves both alone.
  const float x = turned.x;
  const float level = g * v.gain;
  *left = volumeWord(x > 0.0f ? level * (1.0f - x) : level);
  *right = volumeWord(x <= 0.0f ? level * (1.0f + x) : level);
}

void Ps2Device::appendVoiceRecords(int index) {
  Voice& v = m_voices[index];
  Ps2CommandQueue* queue = m_queues[m_current];
  // Voices 0 to 23 lie on core 0 and 24 to 47 on core 1: index 30 is voice 6 of core 1.
  const u32 core = u32(index / kCoreVoices);
  const u32 number = u32(index % kCoreVoices);
  voicebox::SetVoiceParam p{};
  p.voice = number;
  p.core = core;
  p.pitch = v.buffer ? pitchWord(v.buffer->rate, v.pitchScale) : 4096;
  p.effect = u32(v.effectSend);
  p.flags = kVoicePitchAndVolume;
  if (v.flags & VOICE_POSITIONAL) {
    positionalVolumes(v, &p.volLeft, &p.volRight);
  } else if (v.flags & VOICE_STEREO) {
    // Each half of a pair is heard on its own side only: the left voice, which has the partner,
    // gets no right volume, and the right voice no left volume.
    const u16 word = volumeWord(v.gain);
    p.volLeft = v.partner >= 0 ? word : 0;
    p.volRight = v.partner >= 0 ? 0 : word;
  } else {
    p.volLeft = p.volRight = volumeWord(v.gain);
  }
  // Pitch and volume go ahead of the key-on, so the sound starts with them already set.
  writePayload(queue->append(voicebox::OP_SET_VOICE), p);
  v.flags &= ~VOICE_RELEASED;
  if (v.flags & VOICE_KEY_ON) {
    voicebox::PlayVoiceParam k{};
    k.core = core;
    k.voice = number;
    k.loop = (v.flags & VOICE_LOOP) ? 1 : 0;
    // After playBufferPos playing begins past the start, but loop0 stays at the start of the
    // sample.
    k.address = v.startAddress + v.offset;
    k.loop0 = v.startAddress;
    k.loop1 = v.buffer ? v.buffer->spuSize : 0;
    writePayload(queue->append(voicebox::OP_PLAY_VOICE), k);
    // VOICE_KEY_ON has to go once the record is queued: handleReply skips voices that still carry
    // it, so they would miss their replies.
    v.flags = (v.flags & ~VOICE_KEY_ON) | VOICE_PLAYING;
  }
  if (v.flags & VOICE_KEY_OFF) {
    writePayload(queue->append(voicebox::OP_STOP_VOICE), voicebox::StopVoiceParam{core, number});
    v.flags &= ~VOICE_KEY_OFF;
  }
  v.flags &= ~VOICE_CHANGED;
}

void Ps2Device::queueVoiceCommands() {
  if (m_listenerChanged) {
    Matrix4::setIdentity(m_listenerMatrix);
    Matrix4::setRotationFromQuat(m_listenerMatrix, m_listenerOrientation);
  }
  for (int i = 0; i < kVoices; ++i) {
    const u32 flags = m_voices[i].flags;
    // Allocation is not tested, because a freed voice may still owe a stop. A listener move alone
    // resends the positional voices, as their left and right volumes depend on it.
    if ((flags & VOICE_CHANGED) || (m_listenerChanged && (flags & VOICE_POSITIONAL))) appendVoiceRecords(i);
  }
  m_listenerChanged = 0;
}

int Ps2Device::update() {
  if (!m_initialised) return 1;
  // The previous reply is applied before any voice is looked at, so that it
  // cannot undo a key-on this update queues.
  while (m_busy) sysYield();
  queueVoiceCommands();
  Ps2CommandQueue* sent = m_queues[m_current];
  sent->flush(&m_client300);
  // The sent buffer must stay untouched until its reply comes, so calls made before the next
  // update append to the other queue.
  m_current ^= 1;
  Ps2CommandQueue* next = m_queues[m_current];
  // The reset comes first, as carryInto appends behind what next holds. Records that did not fit
  // into this send then stand ahead of those of the coming frame, which keeps their order.
  next->reset();
  sent->carryInto(*next);
  return 1;
}

// reply[0] is a status word, and reply[1] to reply[48] belong to voices 0 to 47. Bit 0 of the
// status says that the voice words can be used.
void Ps2Device::handleReply(const u32* reply) {
  const u32 status = reply[0];
  if (status & 1) {
    m_statistics[0] = 0;
    for (int i = 0; i < kVoices; ++i) {
      Voice& v = m_voices[i];
      // A key-on queued after the call this reply answers is newer news.
      if (v.flags & VOICE_KEY_ON) continue;
      const u32 word = reply[1 + i];
      if (word == kSilent) {
        v.flags &= ~VOICE_PLAYING;
        v.offset = 0;
        // A freed voice that has fallen silent gives its sample back.
        if (!(v.flags & (VOICE_ALLOCATED | VOICE_CHANGED | VOICE_KEY_OFF)) && v.buffer) bindBuffer(v, nullptr);
      } else {
        v.flags |= VOICE_PLAYING;
        // The word is the voice's current address in sound memory: with a start of 20480, a word
        // of 20992 gives offset 512.
        v.offset = word - v.startAddress;
        // The left voice of a pair has a partner and is passed over, so a pair counts once.
        if (v.partner < 0) ++m_statistics[0];
      }
    }
  } else if ((status & 2) && !m_fatalReported) {
    std::printf("voicebox reported a fatal error (status %u): voices are left as they were\n", status);
    m_fatalReported = true;
  }
  // This comes last, because update goes on to use the voices as soon as it reads 0. A bad status
  // clears it too, or update would wait for ever.
  m_busy = 0;
}

}  // namespace Audio
