/*
 * Plays sounds on device voices and forwards the listener's placement to the device. A sound moves
 * between stopped, playing, paused, suspended and failed; m_voice is nonzero only while it holds a
 * voice, which a paused sound keeps and a suspended one gives up. Starting goes through
 * startOnDevice, which allocates the voice, sends the 3D record, begins playback and lists the
 * sound with the manager. While listed, process notices the end of playback and advances fades.
 * Volumes are in decibels with 0 as the upper limit for the setters and fades.
 */
#include "audio/sound.h"

#include <cmath>
#include <new>

#include "audio/buffer.h"
#include "audio/context.h"
#include "audio/manager.h"
#include "audio/sample.h"
#include "maths/scalar.h"
#include "sys/ps2/sysclock.h"
#include "utils/result.h"

namespace Audio {

namespace {

// Tells startOnDevice to use the plain play calls. It cannot clash with a caller's position, since
// playAt refuses negative values.
constexpr float kFromStart = -1.0f;

// Clock times of fades and suspensions: the platform's wall clock.
double now() { return sysTimeSeconds(); }

// Exact comparison: it only spares the device a repeated value, so even the smallest change goes
// through.
bool sameVector(const Vec3f& a, const Vec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Gives the caller a counted interface. A missing object is not an error: the result is null with
// ZY_OK.
template <class I>
ZyResult handOut(I* view, I** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = view;
  if (view) view->AddRef();
  return ZY_OK;
}

}  // namespace

SoundImpl::SoundImpl(BufferImpl* buffer, SampleImpl* sample, ContextImpl* context, float volume, float pan,
                     s32 userValue, int looping, const Sound3DRecord* record)
    : m_context(nullptr),
      m_buffer(nullptr),
      m_sample(nullptr),
      m_bufferHandle(nullptr),
      m_volume(volume),
      m_pan(pan),
      m_userValue(userValue),
      m_looping(looping),
      m_record(record ? new (std::nothrow) Sound3DRecord(*record) : nullptr),
      m_whole(!record || m_record),
      m_voice(0),
      m_registered(0),
      m_state(STATE_STOPPED),
      m_savedPosition(0.0f),
      m_suspendTime(0.0),
      m_fading(0),
      m_fadeFrom(0.0f),
      m_fadeTarget(0.0f),
      m_fadeSeconds(0.0f),
      m_fadeStart(0.0),
      m_stopAtFadeEnd(0) {
  if (context) {
    context->AddRef();
    m_context = context;
  }
  // A sample's buffer replaces the one passed in, and joining its list lets later buffer changes
  // reach this sound.
  if (sample) {
    sample->AddRef();
    m_sample = sample;
    if (!sample->addSound(this)) m_whole = false;
    buffer = sample->buffer();
  }
  // A failed step only clears m_whole. The object stays consistent enough for its destructor to
  // undo the steps that did succeed.
  if (!setBuffer(buffer)) m_whole = false;
}

SoundImpl::~SoundImpl() {
  // The order matters: the manager lets go first, then the voice is freed, then the buffer handle
  // it played from is given up. The sample goes after the buffer, and the context last.
  unregister();
  stop();
  setBuffer(nullptr);
  if (m_sample) {
    m_sample->removeSound(this);
    m_sample->Release();
  }
  delete m_record;
  if (m_context) m_context->Release();
}

ZyResult SoundImpl::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  void* view = nullptr;
  // Several interfaces share a base, so each cast names the path to take. Unknown always yields
  // the SimpleSound2 view, as COM requires one identity pointer per object. Sound3D is given out
  // even without a 3D record, which is why the 3D methods test m_record.
  if (iid == Sound::IID || iid == SimpleSound::IID)
    view = static_cast<SimpleSound*>(this);
  else if (iid == Com::Unknown::IID || iid == Sound2::IID || iid == SimpleSound2::IID)
    view = static_cast<SimpleSound2*>(this);
  else if (iid == Sound3D::IID)
    view = static_cast<Sound3D*>(this);
  else if (iid == Sound3D2::IID)
    view = static_cast<Sound3D2*>(this);
  *out = view;
  if (!view) return ZY_E_NOINTERFACE;
  addRefCore();
  return ZY_OK;
}

void SoundImpl::unregister() {
  // The flag is cleared before the manager is called, so a repeated call does nothing.
  if (!m_registered) return;
  m_registered = 0;
  ManagerRef manager;
  if (manager) manager->removeSound(this);
}

// Leaves the sound either attached with a valid handle or without a buffer at all; false means the
// attach failed. The new reference is taken before the old one is dropped, so passing the current
// buffer is harmless.
bool SoundImpl::setBuffer(BufferImpl* buffer) {
  if (m_buffer) m_buffer->detachSound(this, m_bufferHandle);
  m_bufferHandle = nullptr;
  if (buffer) buffer->AddRef();
  if (m_buffer) m_buffer->Release();
  m_buffer = buffer;
  if (!m_buffer || m_buffer->attachSound(this, &m_bufferHandle)) return true;
  m_buffer->Release();
  m_buffer = nullptr;
  return false;
}

ZyResult SoundImpl::startOnDevice(Device* device, float offset) {
  if (m_voice) return ZY_OK;
  ManagerRef manager;
  // The context chooses the group, then the manager's default; with neither, the voice is
  // requested with a null group.
  const GroupHandle group = m_context ? m_context->group() : manager ? manager->defaultGroup() : nullptr;
  const bool stream = m_buffer->isStream() != 0;
  ZyResult r;
  if (stream && m_record)
    r = device->alloc3DStreamVoice(group, m_volume, &m_voice);
  else if (m_record)
    r = device->alloc3DVoice(group, m_volume, &m_voice);
  else if (stream)
    r = device->allocStreamVoice(group, m_volume, &m_voice);
  else
    r = device->allocVoice(group, m_volume, &m_voice);
  if (ZY_FAILED(r)) {
    m_voice = 0;
    return r;
  }
  // The position, velocity and distances reach the voice before it starts, so playback does not
  // begin at a stale place.
  if (m_record) sendRecord(device, &m_record->position, &m_record->velocity, true);
  if (offset == kFromStart)
    r = stream ? device->playStream(m_voice, m_bufferHandle, m_looping) : device->playBuffer(m_voice, m_bufferHandle, m_looping);
  else
    r = stream ? device->playStreamPos(offset, m_voice, m_bufferHandle, m_looping)
               : device->playBufferPos(offset, m_voice, m_bufferHandle, m_looping);
  if (ZY_FAILED(r)) {
    // The voice goes back at once, and STATE_FAILED lets a later play start afresh.
    device->freeVoice(m_voice);
    m_voice = 0;
    m_state = STATE_FAILED;
    return r;
  }
  // A playing sound the manager does not list would never be seen to end:
  // without memory for the list it does not play.
  if (!m_registered && manager) {
    if (!manager->addSound(this)) {
      device->stopVoice(m_voice);
      device->freeVoice(m_voice);
      m_voice = 0;
      return ZY_E_OUTOFMEMORY;
    }
    m_registered = 1;
  }
  m_state = STATE_PLAYING;
  return r;
}

ZyResult SoundImpl::startAt(Device* device, float offset) {
  if (!m_buffer) return ZY_E_INVALIDARG;
  if (!m_buffer->isLoaded()) {
    const ZyResult r = m_buffer->load();
    if (ZY_FAILED(r)) return r;
  }
  if (m_context && !m_context->isActive()) m_context->setActive(1);
  AudioData::Format* format = nullptr;
  // The format itself is not used; a buffer that cannot supply one is not started.
  const ZyResult r = m_buffer->getFormat(&format);
  if (ZY_FAILED(r)) return r;
  AudioData::release(format);
  const float length = m_buffer->duration();
  if (length < offset) {
    if (!m_looping) return ZY_E_INVALIDARG;
    // A looping sound wraps into its buffer (from the start when it has
    // no length to wrap by).
    float whole = 0.0f;
    // An offset of 10 s in a 4 s buffer gives 10 / 4 = 2.5; the fraction 0.5 times 4 starts it at
    // 2 s.
    offset = length > 0.0f ? splitFloat(offset / length, &whole) * length : 0.0f;
  }
  return startOnDevice(device, offset);
}

ZyResult SoundImpl::play() {
  // Playing a paused sound restarts it from the beginning on the voice it kept; resume is the call
  // that continues from the saved position.
  if (m_state == STATE_PAUSED) {
    m_savedPosition = 0.0f;
    return resume();
  }
  if (m_state == STATE_PLAYING) return ZY_OK;
  // Neither state holds a voice, so both can start like a stopped sound.
  if (m_state == STATE_SUSPENDED || m_state == STATE_FAILED) m_state = STATE_STOPPED;
  if (!m_buffer) return ZY_E_INVALIDARG;
  if (!m_buffer->isLoaded()) {
    const ZyResult r = m_buffer->load();
    if (ZY_FAILED(r)) return r;
  }
  if (m_context && !m_context->isActive()) m_context->setActive(1);
  DeviceRef device;
  return device ? startOnDevice(device.get(), kFromStart) : E_NO_DEVICE;
}

ZyResult SoundImpl::playAt(float seconds) {
  if (seconds < 0.0f) return Utils::raiseError(ZY_E_INVALIDARG);
  DeviceRef device;
  return device ? startAt(device.get(), seconds) : E_NO_DEVICE;
}

ZyResult SoundImpl::stop() {
  DeviceRef device;
  if (device) {
    // A paused voice was already stopped by pause and only needs freeing. Without a device the
    // voice number is simply forgotten.
    if (m_state == STATE_PLAYING) device->stopVoice(m_voice);
    if (m_voice) device->freeVoice(m_voice);
  }
  m_voice = 0;
  m_state = STATE_STOPPED;
  return ZY_OK;
}

// Keeps the voice allocated so that resume can play on it again. The position is read while the
// voice still runs.
ZyResult SoundImpl::pause() {
  if (m_state == STATE_SUSPENDED) return ZY_E_NOTIMPL;
  if (m_state != STATE_PLAYING) return ZY_OK;
  DeviceRef device;
  if (!device) return E_NO_DEVICE;
  m_savedPosition = device->voicePlayTime(m_voice);
  device->stopVoice(m_voice);
  m_state = STATE_PAUSED;
  return ZY_OK;
}

ZyResult SoundImpl::resume() {
  if (m_state == STATE_SUSPENDED) {
    // Time went on while suspended: suspended at 2 s and resumed 3 s later, the sound continues at
    // 5 s. If that lies past the end, startAt refuses a sound that does not loop and wraps one
    // that does.
    const float offset = float(now() - m_suspendTime) + m_savedPosition;
    m_state = STATE_STOPPED;
    return playAt(offset);
  }
  if (m_state != STATE_PAUSED) return ZY_E_INVALIDARG;
  if (!m_buffer) return ZY_E_INVALIDARG;
  DeviceRef device;
  if (!device) return E_NO_DEVICE;
  const ZyResult r = m_buffer->isStream()
                         ? device->playStreamPos(m_savedPosition, m_voice, m_bufferHandle, m_looping)
                         : device->playBufferPos(m_savedPosition, m_voice, m_bufferHandle, m_looping);
  if (ZY_SUCCEEDED(r)) {
    m_state = STATE_PLAYING;
    return r;
  }
  // A voice that will not restart is not kept, so the failed state never holds one.
  device->freeVoice(m_voice);
  m_voice = 0;
  m_state = STATE_FAILED;
  return r;
}

// Unlike pause, this frees the voice for other sounds and notes the clock, from which resume and
// getPlayPosition work out how far the sound would have got.
ZyResult SoundImpl::suspend() {
  if (m_state == STATE_PAUSED) return ZY_E_NOTIMPL;
  if (m_state != STATE_PLAYING) return ZY_OK;
  {
    DeviceRef device;
    if (!device) return E_NO_DEVICE;
    m_savedPosition = device->voicePlayTime(m_voice);
  }
  m_suspendTime = now();
  const ZyResult r = stop();
  // Set after stop, which itself leaves STATE_STOPPED.
  if (ZY_SUCCEEDED(r)) m_state = STATE_SUSPENDED;
  return r;
}

float SoundImpl::getPlayPosition() {
  switch (m_state) {
    case STATE_PLAYING: {
      DeviceRef device;
      return device ? device->voicePlayTime(m_voice) : 0.0f;
    }
    case STATE_PAUSED:
      return m_savedPosition;
    case STATE_SUSPENDED:
      // Matches the offset resume would use, before any wrapping: a looping sound can report more
      // than its duration.
      return float(now() - m_suspendTime) + m_savedPosition;
    default:
      return 0.0f;
  }
}

float SoundImpl::getDuration() {
  // The buffer's own length comes first; the sample's data answers while no buffer is attached.
  if (m_buffer) return m_buffer->duration();
  if (m_sample) return m_sample->duration();
  return 0.0f;
}

ZyResult SoundImpl::setVolume(float dB) {
  // Positive gain is cut to 0 dB, so 3 becomes 0 and -6 stays.
  m_volume = dB > 0.0f ? 0.0f : dB;
  if (m_state == STATE_PLAYING) {
    DeviceRef device;
    if (device) device->setVoiceVolume(m_voice, m_volume);
  }
  // An explicit volume ends a running fade; otherwise the next process call would overwrite it.
  m_fading = 0;
  return ZY_OK;
}

ZyResult SoundImpl::setUserValue(s32 value) {
  m_userValue = value;
  return ZY_OK;
}

ZyResult SoundImpl::setLooping(int loop) {
  // Read when playback starts or resumes, so a voice already playing keeps its old setting.
  m_looping = loop;
  return ZY_OK;
}

ZyResult SoundImpl::setPan(float pan) {
  m_pan = pan < -1.0f ? -1.0f : (pan > 1.0f ? 1.0f : pan);
  return ZY_OK;
}

ZyResult SoundImpl::changeContext(ContextImpl* context) {
  if (context == m_context) return ZY_OK;
  // The new context is counted before the old one is released.
  if (context) context->AddRef();
  if (m_context) m_context->Release();
  m_context = context;
  if (m_state == STATE_PLAYING) {
    DeviceRef device;
    if (!device) return ZY_OK;
    // The group is fixed when a voice is allocated, so a playing sound needs a new voice. The
    // position must be read before stop frees the old one.
    const float position = device->voicePlayTime(m_voice);
    stop();
    startAt(device.get(), position);
  }
  return ZY_OK;
}

ZyResult SoundImpl::setContext(Context* context) { return changeContext(context ? ContextImpl::from(context) : nullptr); }

ZyResult SoundImpl::setContext(Context2* context) {
  return changeContext(context ? ContextImpl::from(context) : nullptr);
}

ZyResult SoundImpl::getContext(Context** out) { return handOut(m_context ? m_context->asContext() : nullptr, out); }

ZyResult SoundImpl::getContext(Context2** out) { return handOut(m_context ? m_context->asContext2() : nullptr, out); }

ZyResult SoundImpl::getSample(Sample** out) { return handOut(static_cast<Sample*>(m_sample), out); }

ZyResult SoundImpl::getBuffer(Buffer2** out) { return handOut(m_buffer ? m_buffer->asBuffer2() : nullptr, out); }

ZyResult SoundImpl::clone(Sound** out) {
  if (!out) return ZY_E_INVALIDARG;
  SoundImpl* copy = nullptr;
  ManagerRef manager;
  const ZyResult r = manager ? manager->cloneSound(this, &copy) : E_NO_DEVICE;
  *out = !copy ? nullptr : m_record ? static_cast<Sound*>(static_cast<Sound3D*>(copy))
                                    : static_cast<Sound*>(static_cast<SimpleSound*>(copy));
  return r;
}

ZyResult SoundImpl::clone(Sound2** out) {
  if (!out) return ZY_E_INVALIDARG;
  SoundImpl* copy = nullptr;
  ManagerRef manager;
  const ZyResult r = manager ? manager->cloneSound(this, &copy) : E_NO_DEVICE;
  *out = !copy ? nullptr : m_record ? static_cast<Sound2*>(static_cast<Sound3D2*>(copy))
                                    : static_cast<Sound2*>(static_cast<SimpleSound2*>(copy));
  return r;
}

// 3D

Vec3f SoundImpl::getPosition() { return m_record ? m_record->position : Vec3f{0.0f, 0.0f, 0.0f}; }

Vec3f SoundImpl::getVelocity() { return m_record ? m_record->velocity : Vec3f{0.0f, 0.0f, 0.0f}; }

float SoundImpl::getMinDistance() { return m_record ? m_record->minDistance : 0.0f; }

float SoundImpl::getMaxDistance() { return m_record ? m_record->maxDistance : 0.0f; }

void SoundImpl::sendRecord(Device* device, const Vec3f* position, const Vec3f* velocity, bool distances) {
  if (position) device->setVoicePosition(m_voice, *position);
  // Null pointers and a false flag skip what did not change. Both distances travel together, since
  // the device takes them in one call.
  if (velocity) device->setVoiceVelocity(m_voice, *velocity);
  if (distances) device->setVoiceDistances(m_voice, m_record->minDistance, m_record->maxDistance);
}

void SoundImpl::sendIfPlaying(const Vec3f* position, const Vec3f* velocity, bool distances) {
  // For a stopped or suspended sound the change waits in the record until startOnDevice sends all
  // of it to a new voice.
  if (m_state != STATE_PLAYING) return;
  DeviceRef device;
  if (device) sendRecord(device.get(), position, velocity, distances);
}

ZyResult SoundImpl::setPosition(const Vec3f& position) {
  if (!m_record || sameVector(position, m_record->position)) return ZY_OK;
  m_record->position = position;
  sendIfPlaying(&m_record->position, nullptr, false);
  return ZY_OK;
}

ZyResult SoundImpl::setVelocity(const Vec3f& velocity) {
  if (!m_record || sameVector(velocity, m_record->velocity)) return ZY_OK;
  m_record->velocity = velocity;
  sendIfPlaying(nullptr, &m_record->velocity, false);
  return ZY_OK;
}

ZyResult SoundImpl::setMinDistance(float distance) {
  if (!m_record || distance == m_record->minDistance) return ZY_OK;
  m_record->minDistance = distance;
  sendIfPlaying(nullptr, nullptr, true);
  return ZY_OK;
}

ZyResult SoundImpl::setMaxDistance(float distance) {
  if (!m_record || distance == m_record->maxDistance) return ZY_OK;
  m_record->maxDistance = distance;
  sendIfPlaying(nullptr, nullptr, true);
  return ZY_OK;
}

// Fades and the frame step

ZyResult SoundImpl::startFade(float dB, float seconds, int stopAtEnd) {
  const float target = dB > 0.0f ? 0.0f : dB;
  // There is nothing to fade when the volume is already at the target, so a requested stop happens
  // immediately.
  if (target == m_volume) {
    if (stopAtEnd) stop();
    return ZY_OK;
  }
  // Only a listed sound is faded frame by frame.
  if (!m_registered) {
    ManagerRef manager;
    if (manager) {
      if (!manager->addSound(this)) return ZY_E_OUTOFMEMORY;
      m_registered = 1;
    }
  }
  m_fading = 1;
  // The fade starts from the current volume, so one begun during another continues without a jump.
  m_fadeFrom = m_volume;
  m_fadeTarget = target;
  m_fadeSeconds = seconds;
  m_fadeStart = now();
  m_stopAtFadeEnd = stopAtEnd;
  return ZY_OK;
}

// One frame's step. The result says whether the sound is still registered: 0 once its voice has
// ended or a stopping fade is done, 1 while it has to be processed again.
int SoundImpl::process() {
  DeviceRef device;
  if (m_state == STATE_PLAYING && device) {
    int playing = 0;
    const ZyResult r = device->isVoicePlaying(m_voice, &playing);
    // A voice that ended or cannot be queried is freed here. Clearing m_registered makes the call
    // return 0 below, and a later start lists the sound again.
    if (ZY_FAILED(r) || !playing) {
      device->freeVoice(m_voice);
      m_voice = 0;
      m_state = ZY_FAILED(r) ? STATE_FAILED : STATE_STOPPED;
      m_registered = 0;
    }
  }
  if (!m_registered) return 0;
  if (!m_fading) return 1;
  const double t = now();
  if (t < m_fadeStart + double(m_fadeSeconds)) {
    // Linear in decibels: from 0 to -20 over 4 s the slope is -5, so 1 s in the volume is -5.
    const float slope = (m_fadeTarget - m_fadeFrom) / m_fadeSeconds;
    m_volume = slope * float(t - m_fadeStart) + m_fadeFrom;
  } else {
    // Lands exactly on the target, however late the frame comes after the fade's end.
    m_volume = m_fadeTarget;
    m_fading = 0;
    if (m_stopAtFadeEnd) {
      stop();
      m_registered = 0;
    }
  }
  // After a stopping fade the state is no longer playing, so the freed voice is not touched.
  if (m_state == STATE_PLAYING && device) device->setVoiceVolume(m_voice, m_volume);
  return m_registered;
}

// Listener

ListenerImpl::ListenerImpl()
    : m_manager(nullptr), m_position{0.0f, 0.0f, 0.0f}, m_velocity{0.0f, 0.0f, 0.0f}, m_orientation{0, 0, 0, 1},
      m_volume(0.0f) {
  ManagerRef manager;
  m_manager = manager.get();
  if (m_manager) m_manager->AddRef();
  // Starts out looking along +z with +y up.
  Quat4f::setLookAt(m_orientation, Vec3f{0.0f, 0.0f, 1.0f}, Vec3f{0.0f, 1.0f, 0.0f});
}

ListenerImpl::~ListenerImpl() {
  if (m_manager) m_manager->Release();
}

void ListenerImpl::registerFactory() {
  Com::registerClassFactory(CLSID_ListenerImpl, new (std::nothrow) Com::NonAggregatableClassFactory<ListenerImpl>);
}

// Takes the device from the manager for one call and releases it afterwards. Without a manager or
// device nothing is sent, but the setters have already stored their value.
template <class Send>
void ListenerImpl::forward(Send send) {
  Device* device = nullptr;
  if (m_manager) m_manager->getDevice(&device);
  if (device) send(device);
  Utils::releaseObject(device);
}

ZyResult ListenerImpl::setPosition(const Vec3f& position) {
  if (sameVector(position, m_position)) return ZY_OK;
  m_position = position;
  forward([this](Device* d) { d->setListenerPosition(m_position); });
  return ZY_OK;
}

ZyResult ListenerImpl::setVelocity(const Vec3f& velocity) {
  if (sameVector(velocity, m_velocity)) return ZY_OK;
  m_velocity = velocity;
  forward([this](Device* d) { d->setListenerVelocity(m_velocity); });
  return ZY_OK;
}

ZyResult ListenerImpl::setOrientation(const Quat4f& orientation) {
  const Quat4f& o = m_orientation;
  // All four components are compared exactly, so a quaternion with flipped signs counts as a
  // change although it is the same rotation.
  if (orientation.x == o.x && orientation.y == o.y && orientation.z == o.z && orientation.w == o.w) return ZY_OK;
  m_orientation = orientation;
  forward([this](Device* d) { d->setListenerOrientation(m_orientation); });
  return ZY_OK;
}

ZyResult ListenerImpl::setVolume(float dB) {
  m_volume = dB > 0.0f ? 0.0f : dB;
  return ZY_OK;
}

}  // namespace Audio
