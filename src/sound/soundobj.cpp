/*
 * Keeps a sound's clip names, distances and fade times in step with the manager's play record and
 * buffer cache, lets an iterator walk and edit those names, and tracks which sound instances a
 * microphone hears. Edits to a sound go to the stored object and to the record that its playing
 * instances share; a changed name also drops the buffer cached under its index. A microphone
 * counts overlap reports per instance: the first enters the instance and the last leaves it. An
 * instance that still fades out stays listed at count zero until updateSounds, the per-frame step,
 * finds it silent and removes it.
 */
#include "sound/soundobj.h"

#include <cstring>
#include <new>

#include "clip/clip.h"
#include "kernel/store/storedarray.h"
#include "sound/effect.h"
#include "sound/soundmgr.h"
#include "utils/result.h"
#include "world/mover.h"
#include "world/region.h"
#include "world/reslink.h"
#include "world/worldref.h"

// The length of the stored m_samples array is the stored sample count, so the two fields must
// change together. The iterator pointer and the array's room are transient: the loading
// constructor sets them to null and 0.
ZY_DECLARE_STORED(ZytSound, "LZytGeom;",
                  ZY_FIELD("F", m_minDistance),
                  ZY_FIELD("F", m_maxDistance),
                  ZY_FIELD("F", m_fadeInTime),
                  ZY_FIELD("F", m_fadeOutTime),
                  ZY_TRANSIENT("*B", m_sampleIterator),
                  ZY_FIELD("I", m_sampleCount),
                  ZY_FIELD("*(sampleCount)LOwnedCString;", m_samples),
                  ZY_TRANSIENT("I", m_sampleRoom))

ZY_DECLARE_STORED(ZytSampleIterator, "LZytStorable<LZytSampleIterator;>;",
                  ZY_FIELD("@", m_sound),
                  ZY_FIELD("i", m_index))

ZY_DECLARE_STORED(ZytMicrophone, "LZytBody;",
                  ZY_TRANSIENT("*B", m_heard),
                  ZY_FIELD("i", m_mode),
                  ZY_FIELD("F", m_volume),
                  ZY_TRANSIENT("I", m_volumeChanged))

namespace {

// The manager is built on first use, so even a plain setter below can be what creates it. Callers
// still test for null.
ZytSoundManager* manager() { return ZytSoundManager::instance(); }

// The manager's record of a sound; null also without a manager.
ZytSoundRecord* playRecord(const ZytOIDRefBase& sound) {
  ZytSoundManager* m = manager();
  return m ? m->soundRecord(sound) : nullptr;
}

// Whether a copy of text holds all of it (a copy made without memory is
// empty).
bool wholeCopy(const char* text, u32 copied) { return !text || copied == std::strlen(text); }

void forgetBuffer(const ZytBufferKey& key) {
  if (ZytSoundManager* m = manager()) m->forgetBuffer(key);
}

}  // namespace

// ---- sound ----------------------------------------------------------------

ZytSound::ZytSound()
    : m_minDistance(10.0f),
      m_maxDistance(100.0f),
      m_fadeInTime(0.0f),
      m_fadeOutTime(0.0f),
      m_sampleIterator(nullptr),
      m_sampleCount(0),
      m_samples(nullptr),
      m_sampleRoom(0) {
  setVisible(false);
  setLightable(false);
  setSoundEmitter(true);
}

ZytSound::ZytSound(const OID* id)
    : ZytGeom(id),
      m_minDistance(10.0f),
      m_maxDistance(100.0f),
      m_fadeInTime(0.0f),
      m_fadeOutTime(0.0f),
      m_sampleIterator(nullptr),
      m_sampleCount(0),
      m_samples(nullptr),
      m_sampleRoom(0) {}

// An object whose construction got no record was never known to the effect registry, hence the
// test. The microphone's destructor follows the same rule.
ZytSound::~ZytSound() {
  if (!record().isNull()) {
    if (ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance()) effects->removeSound(record());
  }
  storedArray(m_samples, m_sampleCount, m_sampleRoom).clear();
}

int ZytSound::onLoaded() {
  // After these two steps the array and the count agree: both are empty or both are filled. The
  // loops below and the later array calls index by the count alone.
  if (!m_samples) m_sampleCount = 0;
  if (m_samples && m_sampleCount == 0) {
    delete[] m_samples;
    m_samples = nullptr;
  }
  // Names sharing one block keep it with the first; each ends within its
  // size.
  forgetSharedBlocks(
      m_sampleCount, [this](u32 i) { return (const void*)m_samples[i].chars(); },
      [this](u32 i) { new (&m_samples[i]) OwnedCString(); });
  // Runs after the shared blocks are sorted out. There, a slot is overwritten in place without its
  // destructor, since destroying it would free the block that the first name still uses.
  for (u32 i = 0; i < m_sampleCount; ++i) m_samples[i].makeWhole();
  return ZytGeom::onLoaded();
}

// With the default maximum distance of 100 the box runs from -100 to 100 on each axis around the
// sound's own origin.
void ZytSound::getBounds(Box3f& out) {
  const float m = m_maxDistance;
  out = Box3f{{-m, -m, -m}, {m, m, m}};
}

CacheGeom* ZytSound::createCache(World::CacheManager* manager) { return new (std::nothrow) CacheBox(this, manager); }

ZyResult ZytSound::setMinDistance(float d) {
  if (d == m_minDistance) return ZY_OK;
  m_minDistance = d;
  if (ZytSoundRecord* r = playRecord(record())) r->minDistance = d;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytSound::setMaxDistance(float d) {
  if (d == m_maxDistance) return ZY_OK;
  m_maxDistance = d;
  if (ZytSoundRecord* r = playRecord(record())) r->maxDistance = d;
  setModified(true);
  return ZY_OK;
}

// One differing time is enough to write both, to the sound and to the record; an equal pair leaves
// the sound unmodified.
ZyResult ZytSound::setFadeTimes(float fadeIn, float fadeOut) {
  if (fadeIn == m_fadeInTime && fadeOut == m_fadeOutTime) return ZY_OK;
  m_fadeInTime = fadeIn;
  m_fadeOutTime = fadeOut;
  if (ZytSoundRecord* r = playRecord(record())) {
    r->fadeInTime = fadeIn;
    r->fadeOutTime = fadeOut;
  }
  setModified(true);
  return ZY_OK;
}

const char* ZytSound::sampleName(u32 index) const {
  return index < m_sampleCount ? m_samples[index].chars() : nullptr;
}

// Returns the new name's index, or -1 with the names unchanged. A sound with two names returns 2.
s32 ZytSound::addSample(const char* name) {
  // Everything that can run out of memory comes first: the sound and the
  // record of its playing instances keep the same names.
  OwnedCString stored(name);
  const String copy(name);
  ZytSoundRecord* r = playRecord(record());
  // The tests run left to right, and the append comes last because it is the one that changes the
  // sound. A failure before it leaves at most spare room in the record. The appended entry is
  // empty until the swap below fills it.
  if (!wholeCopy(name, stored.length()) || !wholeCopy(name, copy.length()) ||
      (r && !r->clipNames.reserve(r->clipNames.count() + 1)) ||
      !storedArray(m_samples, m_sampleCount, m_sampleRoom).append(OwnedCString())) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return -1;
  }
  // Copying the name in would allocate again: the copy made above moves in.
  m_samples[m_sampleCount - 1].swap(stored);
  if (r) (void)r->clipNames.append(copy);  // room reserved above
  setModified(true);
  return (s32)m_sampleCount - 1;
}

void ZytSound::setSampleName(u32 index, const char* name) {
  if (index >= m_sampleCount) return;
  OwnedCString newName(name);
  const String copy(name);
  if (!wholeCopy(name, newName.length()) || !wholeCopy(name, copy.length())) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return;
  }
  // An equal name leaves before the cache is touched, so a buffer that is still right is not
  // loaded again.
  if (newName == m_samples[index]) return;
  m_samples[index].swap(newName);
  // Buffers are keyed by sound and index, not by name. Without this, the next lookup would return
  // the old clip's buffer for the new name.
  forgetBuffer(ZytBufferKey(record(), (s32)index));
  if (ZytSoundRecord* r = playRecord(record()))
    if (index < r->clipNames.count()) r->clipNames[index] = copy;
  setModified(true);
}

void ZytSound::removeSample(u32 index) {
  if (index >= m_sampleCount) return;
  // Taken before the removal, which lowers the count. Removing index 1 of four names gives 3 here,
  // so keys 1, 2 and 3 are forgotten; counting afterwards would leave key 3 behind with a buffer.
  const u32 oldLast = m_sampleCount - 1;
  storedArray(m_samples, m_sampleCount, m_sampleRoom).removeAt(index);
  // The later names moved down: their keys stand for other clips now.
  for (u32 i = index; i <= oldLast; ++i) forgetBuffer(ZytBufferKey(record(), (s32)i));
  if (ZytSoundRecord* r = playRecord(record()))
    if (index < r->clipNames.count()) r->clipNames.removeAt(index);
  setModified(true);
}

ZytOIDRef<> ZytSound::sampleIterator() {
  if (!m_sampleIterator) {
    ZytSampleIterator* made = new (std::nothrow) ZytSampleIterator(record());
    if (!made || made->record().isNull()) {
      delete made;
      Utils::raiseError(ZY_E_OUTOFMEMORY);
      return ZytOIDRef<>();
    }
    m_sampleIterator = made;
  }
  // The returned reference is what keeps a new iterator alive, as the sound has just a plain
  // pointer to it. When the last holder lets go, the iterator's destructor clears that pointer
  // through forgetIterator.
  return ZytOIDRef<>(m_sampleIterator->record());
}

void ZytSound::forgetIterator(const ZytSampleIterator* iterator) {
  // An iterator loaded from the store, or one given up half made in sampleIterator(), also arrives
  // here from its destructor. The comparison keeps it from clearing the pointer to a different
  // one.
  if (m_sampleIterator == iterator) m_sampleIterator = nullptr;
}

// Queues the clip objects, not their audio buffers, which allocateBuffers makes. Empty names and
// names without a clip are passed over.
void ZytSound::queueDependencies(World::ZytSimpleLoadObject* load) {
  for (u32 i = 0; i < m_sampleCount; ++i) {
    if (!m_samples[i].chars()) continue;
    const ZytOIDRef<> clip = findClipByName(m_samples[i].chars());
    if (!clip.isNull()) World::ZytSimpleLoadObject::queueDependency(load, clip);
  }
}

void ZytSound::allocateBuffers() {
  ZytSoundManager* m = manager();
  if (!m) return;
  for (u32 i = 0; i < m_sampleCount; ++i) {
    if (!m_samples[i].chars()) continue;
    const ZytBufferKey key(record(), (s32)i);
    // A key recorded as failed also counts as found, so a clip that could not be made into a
    // buffer is not tried again here. For a good buffer the lookup marks it as recently used.
    if (ZY_SUCCEEDED(m->findBuffer(key, nullptr))) continue;
    StorablePtr hold;
    ZytClip* clip = loadAs<ZytClip>(findClipByName(m_samples[i].chars()), hold);
    if (!clip) continue;
    // This reference ends with the loop turn; the cache holds the buffer from then on.
    WorldSound::ComRef<Audio::Buffer2> buffer;
    m->createBuffer(key, clip, nullptr, ZytSoundManager::BUFFER_POSITIONAL, buffer.out());
  }
}

// ---- sample iterator ----------------------------------------------------------

ZytSampleIterator::ZytSampleIterator(const ZytOIDRefBase& sound) : m_sound(sound), m_index(0) {}

ZytSampleIterator::ZytSampleIterator(const OID* id) : ZytStorable<ZytSampleIterator>(id), m_index(0) {}
ZytSampleIterator::~ZytSampleIterator() {
  // The sound, when it is in memory, forgets this iterator.
  StorablePtr hold;
  if (ZytSound* s = liveAs<ZytSound>(m_sound, hold)) s->forgetIterator(this);
}

// The caller's hold must outlive its use of the returned pointer.
ZytSound* ZytSampleIterator::sound(StorablePtr& hold) const { return loadAs<ZytSound>(m_sound, hold); }

u32 ZytSampleIterator::count() const {
  StorablePtr hold;
  const ZytSound* s = sound(hold);
  return s ? s->sampleCount() : 0;
}

const char* ZytSampleIterator::currentName() const {
  StorablePtr hold;
  const ZytSound* s = sound(hold);
  if (!s || m_index < 0) return nullptr;
  return s->sampleName((u32)m_index);
}

// A null name removes the entry when it is the last and empties it otherwise, so that the indexes
// of later names stay put. Of three names, null at index 2 leaves two, while null at index 0
// leaves three with the first empty. The index itself does not move, so after a removal it stands
// just past the end.
void ZytSampleIterator::setCurrentName(const char* name) {
  StorablePtr hold;
  ZytSound* s = sound(hold);
  if (!s || m_index < 0 || (u32)m_index >= s->sampleCount()) return;
  if (!name && (u32)m_index == s->sampleCount() - 1)
    s->removeSample((u32)m_index);
  else
    s->setSampleName((u32)m_index, name);
}

s32 ZytSampleIterator::addName(const char* name) {
  StorablePtr hold;
  ZytSound* s = sound(hold);
  if (!s) return -1;
  const s32 index = s->addSample(name);
  if (index >= 0) m_index = index;
  return index;
}

// A failed search leaves the current index where it was. The comparison is case-sensitive.
s32 ZytSampleIterator::seekName(const char* name) {
  StorablePtr hold;
  const ZytSound* s = sound(hold);
  if (!s || !name) return -1;
  for (u32 i = 0; i < s->sampleCount(); ++i) {
    const char* n = s->sampleName(i);
    if (n && strcmp(n, name) == 0) {
      m_index = (s32)i;
      return m_index;
    }
  }
  return -1;
}

// ---- microphone -------------------------------------------------------------------

ZytMicrophone::ZytMicrophone(const ZytOIDRefBase& parent)
    : ZytBody(parent, ZytOIDRef<>()), m_heard(nullptr), m_mode(1), m_volume(0.0f), m_volumeChanged(0) {
  setMicrophone(true);
  setLightable(false);
  setLocalBox(Box3f{{0, 0, 0}, {0, 0, 0}}, false);
}

ZytMicrophone::ZytMicrophone(const OID* id)
    : ZytBody(id), m_heard(nullptr), m_mode(1), m_volume(0.0f), m_volumeChanged(0) {}

ZytMicrophone::~ZytMicrophone() {
  if (!record().isNull()) {
    if (ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance()) effects->removeMicrophone(record());
  }
  delete m_heard;
}

void ZytMicrophone::getBounds(Box3f& out) { out = Box3f{{0, 0, 0}, {0, 0, 0}}; }

ZyResult ZytMicrophone::setMode(s32 mode) {
  setModified(true);
  m_mode = mode;
  return ZY_OK;
}

// The flag goes up even for an equal volume and stays up until updateSounds has run through the
// heard instances, so that each of them can see it.
void ZytMicrophone::setVolume(float dB) {
  setModified(true);
  m_volume = dB;
  m_volumeChanged = 1;
}

// The copy takes mode, volume, flags and effect but not the heard list, so it starts out hearing
// nothing.
ZyResult ZytMicrophone::createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) {
  ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
  if (!effects) return ZY_E_OUTOFMEMORY;
  ZytMicrophone* m = new (std::nothrow) ZytMicrophone(parent);
  if (!m || m->record().isNull()) {
    delete m;
    return ZY_E_OUTOFMEMORY;
  }
  // Keeps the new microphone in memory until out refers to it.
  StorablePtr hold(m);
  m->setMode(m_mode);
  m->setVolume(m_volume);
  m->setAllFlags(capsFlags());
  ZytOIDRef<> effect;
  // A microphone without an effect is no failure; the copy then simply has none.
  if (ZY_SUCCEEDED(effects->microphoneEffect(this, effect)) && !effect.isNull())
    effects->setMicrophoneEffect(m, effect);
  out = m->record();
  return ZY_OK;
}

// Binary search for the first entry not below the instance. With records A, C and E in the list, D
// gives place 2 and false, and inserting there keeps the order this search depends on. Without a
// list the place is 0.
bool ZytMicrophone::locate(const OIDInfo* instance, u32* at) const {
  u32 lo = 0, hi = m_heard ? m_heard->count() : 0;
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if ((*m_heard)[mid].instance.record() < instance)
      lo = mid + 1;
    else
      hi = mid;
  }
  *at = lo;
  return m_heard && lo < m_heard->count() && (*m_heard)[lo].instance.record() == instance;
}

void ZytMicrophone::hearSound(const ZytOIDRefBase& instance) {
  if (instance.isNull()) return;
  if (!m_heard) m_heard = new (std::nothrow) Utils::Vector<HeardSound>();
  if (!m_heard) return;
  u32 at = 0;
  if (!locate(instance.record(), &at)) {
    HeardSound h;
    h.instance = instance;
    if (!m_heard->insertAt(h, at)) return;
  }
  // Count zero means either a new entry or one kept by loseSound while it fades out. Both have to
  // enter the instance (again); a further overlap report only raises the count, and each needs its
  // own loseSound.
  if ((*m_heard)[at].count == 0) {
    StorablePtr hold;
    if (ZytSoundInstance* s = loadAs<ZytSoundInstance>(instance, hold)) s->enterMicrophone(this);
    debugTrace("sound", 1, "microphone %x hears sound %x", (u32)(uintptr_t)this, (u32)(uintptr_t)instance.record());
  }
  ++(*m_heard)[at].count;
}

s32 ZytMicrophone::roomToHear(const ZytOIDRefBase& instance, u32 extra) {
  u32 at = 0;
  if (instance.isNull() || locate(instance.record(), &at)) return 0;
  // The requests the hearings would make, in their order.
  if (!m_heard) m_heard = new (std::nothrow) Utils::Vector<HeardSound>();
  // Room for those heard now, the extra ones and this one: with 3 heard and 2 extra it reserves 6.
  return m_heard && m_heard->reserve(m_heard->count() + extra + 1) ? 1 : -1;
}

void ZytMicrophone::loseSound(const ZytOIDRefBase& instance) {
  u32 at = 0;
  if (instance.isNull() || !locate(instance.record(), &at)) return;
  HeardSound& h = (*m_heard)[at];
  // The count can be zero already when the instance is fading out, and must not wrap below it.
  if (h.count) --h.count;
  if (h.count > 0) return;
  StorablePtr hold;
  ZytSoundInstance* s = loadAs<ZytSoundInstance>(instance, hold);
  // Zero means a playback is still fading. The entry then stays with count 0, so that updateSounds
  // goes on running the instance and removes it once it is silent. An instance that does not load
  // is removed at once.
  if (s && s->leaveMicrophone(this, true) == 0) {
    debugTrace("sound", 1, "microphone %x lost sound %x (fade out)", (u32)(uintptr_t)this,
               (u32)(uintptr_t)instance.record());
    return;
  }
  m_heard->removeAt(at);
  debugTrace("sound", 1, "microphone %x lost sound %x (stop)", (u32)(uintptr_t)this, (u32)(uintptr_t)instance.record());
}

void ZytMicrophone::purge() {
  ZytBody::purge();
  if (!m_heard) return;
  if (m_heard->count())
    debugTrace("sound", 1, "microphone %x unplug: stopping all sounds", (u32)(uintptr_t)this);
  // Taken whole (the list is cleared below): leaving may load or unload
  // objects.
  const Utils::Vector<HeardSound> heard = static_cast<Utils::Vector<HeardSound>&&>(*m_heard);
  // Leaves without a fade, so no entry has to wait for a later updateSounds. The emptied list
  // object stays for reuse until the destructor frees it.
  for (u32 i = 0; i < heard.count(); ++i) {
    StorablePtr hold;
    if (ZytSoundInstance* s = loadAs<ZytSoundInstance>(heard[i].instance, hold)) s->leaveMicrophone(this, false);
    debugTrace("sound", 1, "microphone %x unplug: stopped sound %x", (u32)(uintptr_t)this,
               (u32)(uintptr_t)heard[i].instance.record());
  }
  m_heard->clear();
}

bool ZytMicrophone::updateSounds(ZytMover* mover, Utils::Vector<StorablePtr>& touched,
                                 ZytEnvironmentEffectCache& cache) {
  bool listed = true;
  if (!m_heard) {
    m_volumeChanged = 0;
    return listed;
  }
  // Keeps this microphone in memory while the instances are loaded and run.
  StorablePtr self(this);
  Vec3f velocity{0, 0, 0};
  if (mover && mover->bodyList()) velocity = mover->bodyList()->smoothedVelocity;
  // The index advances in the body: after a removal the next entry has moved into place i and must
  // not be skipped.
  for (u32 i = 0; i < m_heard->count();) {
    const ZytOIDRef<> instance = (*m_heard)[i].instance;
    StorablePtr hold;
    ZytSoundInstance* s = loadAs<ZytSoundInstance>(instance, hold);
    const bool lost = (*m_heard)[i].count == 0;
    u32 playing = 0;
    if (s) {
      // The caller's list takes a hold on the instance. If it has no room, the instance is still
      // run this frame and just the result turns false.
      if (touched.append(hold) < 0) listed = false;
      s->updateMicrophone(this, mover, velocity, cache, lost, &playing);
    }
    // An entry goes when no overlap is open and nothing plays any more. An instance that did not
    // load counts as silent, yet its entry stays as long as its count is above zero.
    if (lost && !playing) {
      debugTrace("sound", 1, "sound %x terminated => microphone %x drops it", (u32)(uintptr_t)instance.record(),
                 (u32)(uintptr_t)this);
      m_heard->removeAt(i);
    } else {
      ++i;
    }
  }
  m_volumeChanged = 0;
  return listed;
}
