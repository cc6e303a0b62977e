/*
 * Drives the audio output through the Audio and AudioData objects, which are fetched anew inside
 * each call instead of being stored. A SpeakerSet handle finds its ZytSpeakerSet and forwards to
 * it; the ambient volume goes to the ambient sound registry instead. The cache, volume and
 * statistic calls need just a found driver, while samples and updates also need a successful
 * start, which takes the device parameters stored before it. Playing sounds are kept in two lists,
 * samples and instances, and update empties both of whatever has stopped.
 */
#include "sound/speakerset.h"

#include <new>

#include "api/zyimp.h"
#include "clip/clip.h"
#include "sound/effect.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace Zy {

namespace {

const char kSource[] = "speakerset";

// Not owned: install overwrites the pointer and deletes nothing, and it is null until a client
// installs itself.
ZytSoundClient* g_client = nullptr;

// The reference can come back null, so callers test it before use.
WorldSound::ComRef<Audio::Manager2> audioManager() {
  return WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
}

WorldSound::ComRef<Audio::BufferFactory2> bufferFactory() {
  return WorldSound::createAudio<Audio::BufferFactory2>(Audio::CLSID_BufferFactoryImpl);
}

// The handle of the group an instance hangs under.
Object groupOf(const SoundInstance& instance) {
  const ZytSoundInstance* s = implOf<ZytSoundInstance>(instance);
  return s ? handleFor<Object>(s->parentRef()) : Object();
}

}  // namespace

ZytSoundClient* ZytSoundClient::installed() { return g_client; }
void ZytSoundClient::install(ZytSoundClient* client) { g_client = client; }

// ---- the speaker set --------------------------------------------------------------

ZytSpeakerSet::ZytSpeakerSet(const char* driver) : m_started(0), m_driverFound(0), m_params{0, 0}, m_speakerMode(2) {
  const char* name = driver ? driver : "PS2";
  // A failed selection leaves m_driverFound at 0, which later makes start and the cache, volume
  // and statistic calls refuse or answer 0.
  WorldSound::ComRef<Audio::Manager2> manager = audioManager();
  if (manager && ZY_SUCCEEDED(manager->selectDriver(name))) {
    m_driverFound = 1;
  } else {
    ZY_SOUND_ERROR("failed to initialize audio, cannot find driver %s", name);
  }
}

ZytSpeakerSet::~ZytSpeakerSet() {
  // Just drops the references: unlike disposeFinished, it calls no destroy on the instances.
  m_samples.clear();
  m_instances.clear();
}

ZyResult ZytSpeakerSet::start(s32 on, ZytSoundScreen* screen) {
  if (!m_driverFound) {
    ZY_SOUND_ERROR("cannot initialize audio, failed to find audio driver");
    return ZY_E_FAIL;
  }
  // Asking for the present state succeeds at once, so start(0) before any start answers ZY_OK, but
  // after start(1) it answers ZY_E_NOTIMPL: audio cannot be switched off here.
  if (on == m_started) return ZY_OK;
  if (on == 0) return ZY_E_NOTIMPL;
  // word0 has effect only along with word1. The stored parameters change too, so deviceParams()
  // shows the cleared value afterwards.
  if (m_params.word1 == 0) m_params.word0 = 0;
  WorldSound::ComRef<Audio::Manager2> manager = audioManager();
  const ZyResult r = manager ? manager->initialise(&m_params, screen ? screen->renderer() : nullptr) : ZY_E_FAIL;
  if (r == ZY_E_OUTOFMEMORY) {
    ZY_SOUND_ERROR("audio failed to initialize, out of memory");
    return Utils::raiseError(r);
  }
  if (ZY_FAILED(r)) {
    ZY_SOUND_ERROR("audio failed to initialize");
    return Utils::raiseError(r);
  }
  // Set only after the manager accepted, so a failed start can be tried again.
  m_started = on;
  return ZY_OK;
}

void ZytSpeakerSet::disposeFinished() {
  // Walks downwards so that removeAt(i) cannot disturb an index still to be visited.
  for (u32 i = m_instances.count(); i-- > 0;) {
    const SoundInstance instance = m_instances[i].instance;
    // Whatever is not playing at this moment counts as finished, so an instance must be playing
    // before the next update reaches it.
    if (instance.isValid() && instance.isPlaying()) continue;
    if (instance.isValid()) {
      // When the group is to go as well, it is destroyed in place of the instance; without a valid
      // group the instance is destroyed by itself.
      const Object group = m_instances[i].destroyGroup ? groupOf(instance) : Object();
      if (group.isValid()) {
        const ZyResult r = group.destroy();
        if (ZY_FAILED(r))
          Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "Sound", -2, kSource, __LINE__,
                                 "Error while destroying Group and SoundInstance : %s", Utils::resultText(r));
      } else {
        const ZyResult r = instance.destroy();
        if (ZY_FAILED(r))
          Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "Sound", -2, kSource, __LINE__,
                                 "Error while destroying SoundInstance : %s", Utils::resultText(r));
      }
    }
    // The entry goes even when destroy failed or the handle was invalid, so a failure is logged
    // once and not repeated every frame.
    m_instances.removeAt(i);
  }
}

ZyResult ZytSpeakerSet::update() {
  if (!m_started) return ZY_E_INVALIDARG;
  WorldSound::ComRef<Audio::Manager2> manager = audioManager();
  // The answer is held until the end so that a failing manager does not stop the clearing of
  // finished sounds.
  const ZyResult r = manager ? manager->update() : ZY_E_FAIL;
  // Finished samples go; the last entry takes a freed place.
  for (u32 i = 0; i < m_samples.count();) {
    if (m_samples[i] && m_samples[i]->state() != Audio::STATE_STOPPED) {
      ++i;
      continue;
    }
    // With A stopped in [A, B, C], C moves to place 0 and the count drops to 2; i stays at 0, so C
    // is tested next.
    const u32 last = m_samples.count() - 1;
    if (i != last) m_samples[i] = m_samples[last];
    m_samples.removeAt(last);
  }
  disposeFinished();
  return r;
}

ZyResult ZytSpeakerSet::playSample(const SoundSample& sample) {
  // A step refused memory is no bad clip: the answer says why nothing plays.
  const u32 refused = Utils::Allocator::refusedRequests();
  const ZyResult r = startSample(sample);
  // A result that is already ZY_E_OUTOFMEMORY passes through unchanged; other failures turn into
  // it if a memory request was refused since the count was taken.
  if (ZY_FAILED(r) && r != ZY_E_OUTOFMEMORY && Utils::refusedSince(refused))
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return r;
}

ZyResult ZytSpeakerSet::startSample(const SoundSample& sample) {
  if (!m_started) {
    ZY_SOUND_ERROR("cannot play sample %s, audio has not been properly initialized", sample.name().text() ? sample.name().text() : "");
    return Utils::raiseError(ZY_E_FAIL);
  }
  const Clip clip(sample.name().text(), "audio");
  const ZytOIDRef<> clipRef(recordOf(clip, true));
  StorablePtr hold;
  if (clipRef.isNull() || ZY_FAILED(clipRef.deref(hold))) return ZY_E_INVALIDARG;
  // c borrows the object held by hold, so hold has to stay in scope while c is used.
  ZytClip* c = dynamic_cast<ZytClip*>(hold.get());
  if (!c) return ZY_E_INVALIDARG;
  u32 offset = 0, size = 0;
  // The sample is read from the file holding the clip's packet at offset 0: packetRegion gives the
  // file and position that setFile takes below, together with the size.
  const ZytOIDRef<> packet = c->findPacket(offset, &size);
  intptr_t file = -1;
  u32 at = 0;
  bool invalid = false;
  if (packet.isNull() || !packetRegion(packet, size, &file, &at, &invalid)) return ZY_E_INVALIDARG;
  WorldSound::ComRef<AudioData::AudioDataLocation> location =
      WorldSound::createAudioData<AudioData::AudioDataLocation>(AudioData::CLSID_AudioDataLocationImpl);
  WorldSound::ComRef<AudioData::Sample> data = WorldSound::createAudioData<AudioData::Sample>(AudioData::CLSID_SampleImpl);
  if (!location || !data) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  location->setFile(file, at, size);
  ZyResult r = data->openForReading(location.get());
  if (ZY_FAILED(r)) return r;
  WorldSound::ComRef<Audio::BufferFactory2> factory = bufferFactory();
  WorldSound::ComRef<Audio::Buffer2> buffer;
  if (!factory || ZY_FAILED(factory->createBufferForSample(data.get(), 1, buffer.out())) || !buffer)
    return ZY_E_INVALIDARG;
  r = buffer->load();
  if (ZY_FAILED(r)) return r;
  WorldSound::ComRef<Audio::Manager2> manager = audioManager();
  WorldSound::ComRef<Audio::SimpleSound2> sound;
  if (!manager || ZY_FAILED(manager->createSoundFromBuffer(buffer.get(), nullptr, sound.out())) || !sound)
    return ZY_E_INVALIDARG;
  // Compared with ZY_OK itself, so a success code other than ZY_OK also counts as not playing.
  if (sound->play() != ZY_OK) return ZY_E_INVALIDARG;
  // Kept while it plays: without memory for that it does not play.
  if (m_samples.append(sound) < 0) {
    sound->stop();
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  return ZY_OK;
}

bool ZytSpeakerSet::addSoundInstance(const SoundInstance& instance, s32 mode) {
  Disposal d;
  d.instance = instance;
  // Mode 2 is the one value that takes the group along; with others disposeFinished destroys the
  // instance alone.
  d.destroyGroup = mode == 2 ? 1 : 0;
  return m_instances.append(d) >= 0;
}

u32 ZytSpeakerSet::maximumCacheSize() {
  WorldSound::ComRef<Audio::BufferFactory2> factory = bufferFactory();
  return m_driverFound && factory ? factory->maximumSize() : 0;
}

u32 ZytSpeakerSet::cacheSize() {
  WorldSound::ComRef<Audio::BufferFactory2> factory = bufferFactory();
  return m_driverFound && factory ? factory->cacheSize() : 0;
}

ZyResult ZytSpeakerSet::setCacheSize(u32 bytes) {
  WorldSound::ComRef<Audio::BufferFactory2> factory = bufferFactory();
  if (!m_driverFound || !factory) return ZY_E_FAIL;
  const u32 maximum = factory->maximumSize();
  // Too large a size is cut, not refused: with a maximum of 1000, a request for 1500 sets 1000.
  if (bytes > maximum) {
    ZY_SOUND_WARNING("Audio cache size truncated from %d to the maximum size allowed %d", (int)bytes, (int)maximum);
    bytes = maximum;
  }
  return factory->setCacheSize(bytes);
}

float ZytSpeakerSet::masterVolume() {
  WorldSound::ComRef<Audio::Manager2> manager = audioManager();
  // 0.0 is also a real volume in decibels, so the answer alone does not tell a missing driver from
  // full volume.
  return m_driverFound && manager ? manager->masterVolume() : 0.0f;
}

ZyResult ZytSpeakerSet::setMasterVolume(float dB) {
  WorldSound::ComRef<Audio::Manager2> manager = audioManager();
  if (!m_driverFound || !manager) return ZY_E_FAIL;
  // 0.0 and -6.0 pass, 3.0 is refused. The driver test comes first, so without a driver a positive
  // value gives ZY_E_FAIL.
  if (dB > 0.0f) {
    ZY_SOUND_ERROR("Audio volume is in decibels and hence expressed with negative values");
    return Utils::raiseError(ZY_E_INVALIDARG);
  }
  return manager->setMasterVolume(dB);
}

ZyResult ZytSpeakerSet::setSpeakerMode(s32 mode) {
  // Stored before the driver test, so speakerMode() reports the requested mode even when the
  // manager is missing or refuses it.
  m_speakerMode = mode;
  WorldSound::ComRef<Audio::Manager2> manager = audioManager();
  if (!m_driverFound || !manager) return ZY_OK;
  // Modes 1, 3 and 4 become 0, 2 and 3; everything else, the initial 2 included, becomes 1. Mode 7
  // is thus kept as 7 but sent as 1.
  const int device = mode == 1 ? 0 : mode == 3 ? 2 : mode == 4 ? 3 : 1;
  return manager->setSpeakerMode(device);
}

int ZytSpeakerSet::statistic(u32 index) {
  WorldSound::ComRef<Audio::Manager2> manager = audioManager();
  // Indices 0 to 4 reach the manager; a larger one answers 0.
  return m_driverFound && index < 5 && manager ? manager->statistic((int)index) : 0;
}

void ZytSpeakerSet::resetStatistic(u32 index) {
  WorldSound::ComRef<Audio::Manager2> manager = audioManager();
  if (m_driverFound && index < 5 && manager) manager->resetStatistic((int)index);
}

// ---- the handle ------------------------------------------------------------------------

SpeakerSet SpeakerSet::create(const char* driver) {
  ZytSpeakerSet* speakers = new (std::nothrow) ZytSpeakerSet(driver);
  // The two failures differ: missing memory raises an error, while a missing driver gives a null
  // handle after the constructor's log message.
  if (!speakers || speakers->record().isNull()) {
    delete speakers;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return SpeakerSet();
  }
  if (!speakers->driverFound()) {
    delete speakers;
    return SpeakerSet();
  }
  const ZytOIDRef<> record(speakers->record());
  return handleFor<SpeakerSet>(record);
}

ZyResult SpeakerSet::setDeviceParams(const Audio::DeviceParams& params) const {
  ZytSpeakerSet* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  // Only stores them: the manager sees them at the next start that really initialises.
  if (ZY_SUCCEEDED(r)) s->setDeviceParams(params);
  return r;
}

u32 SpeakerSet::maximumCacheSize() const {
  // The getters fall back to 0 when the handle does not resolve; the setters use resolveAs and
  // hand its error code back.
  ZytSpeakerSet* s = implOf<ZytSpeakerSet>(*this);
  return s ? s->maximumCacheSize() : 0;
}
u32 SpeakerSet::cacheSize() const {
  ZytSpeakerSet* s = implOf<ZytSpeakerSet>(*this);
  return s ? s->cacheSize() : 0;
}
s32 SpeakerSet::speakerMode() const {
  const ZytSpeakerSet* s = implOf<ZytSpeakerSet>(*this);
  return s ? s->speakerMode() : 0;
}
float SpeakerSet::masterVolume() const {
  ZytSpeakerSet* s = implOf<ZytSpeakerSet>(*this);
  return s ? s->masterVolume() : 0.0f;
}
ZyResult SpeakerSet::setCacheSize(u32 bytes) const {
  ZytSpeakerSet* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  return ZY_FAILED(r) ? r : s->setCacheSize(bytes);
}
ZyResult SpeakerSet::setSpeakerMode(s32 mode) const {
  ZytSpeakerSet* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  return ZY_FAILED(r) ? r : s->setSpeakerMode(mode);
}
ZyResult SpeakerSet::setMasterVolume(float dB) const {
  ZytSpeakerSet* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  return ZY_FAILED(r) ? r : s->setMasterVolume(dB);
}
void SpeakerSet::playSample(SoundSample sample, float) const {
  ZytSpeakerSet* s = implOf<ZytSpeakerSet>(*this);
  // The result is dropped and the float argument has no effect, so the caller is not told whether
  // the sample plays.
  if (s) s->playSample(sample);
}
int SpeakerSet::statistic(u32 index) const {
  ZytSpeakerSet* s = implOf<ZytSpeakerSet>(*this);
  return s ? s->statistic(index) : 0;
}
void SpeakerSet::resetStatistic(u32 index) const {
  ZytSpeakerSet* s = implOf<ZytSpeakerSet>(*this);
  if (s) s->resetStatistic(index);
}

float SpeakerSet::minimumVolume() { return ZytSoundManager::floorVolume(); }

float SpeakerSet::ambientVolume() {
  const ZytAmbientSoundRegistry* registry = ZytAmbientSoundRegistry::instance();
  return registry ? registry->ambientVolume() : 0.0f;
}

ZyResult SpeakerSet::setAmbientVolume(float dB) {
  if (dB > 0.0f) {
    ZY_SOUND_ERROR("Ambient volume is in decibels and hence expressed with negative values");
    return Utils::raiseError(ZY_E_INVALIDARG);
  }
  ZytAmbientSoundRegistry* registry = ZytAmbientSoundRegistry::instance();
  // A missing registry is reported as lack of memory, whereas ambientVolume answers 0.0 for it.
  return registry ? registry->setAmbientVolume(dB) : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

SpeakerSet SpeakerSet::cast(const Object& object) { return castIsA<SpeakerSet>(object, ZytSpeakerSet::TYPE_ID); }

}  // namespace Zy
