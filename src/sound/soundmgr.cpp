/*
 * Caches loaded audio buffers, sound records and simple-sound records in vectors sorted by key,
 * and drives microphones, ambient sounds and fades once per update. A positional buffer request
 * enters at allocateInstanceBuffers, tries findBuffer, then goes through createBuffer to
 * loadBuffer, where makeRoom evicts from the head of the recency list. The key vector and the
 * recency list point at the same cache entries, so code that deletes an entry must also take its
 * key out. A key with a null entry marks a source that failed to load and stops further tries.
 * update() runs the microphones first because they collect the ambient sounds that the next step
 * starts or stops.
 */
#include "sound/soundmgr.h"

#include <cstring>
#include <new>

#include "clip/clip.h"
#include "kernel/kb/kb.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/vol.h"
#include "sound/effect.h"
#include "sound/simplesound.h"
#include "sound/soundobj.h"
#include "utils/result.h"
#include "world/cell.h"
#include "world/clipstream.h"
#include "world/mover.h"
#include "world/worldref.h"
#include "utils/allocator.h"

using WorldSound::ComRef;

namespace {

// The ZY_SOUND_ERROR and ZY_SOUND_WARNING macros pick this name up from the scope they are used
// in, so renaming it breaks every log line here.
const char kSource[] = "soundmgr";

// Made by the first call of instance() and deleted by destroyInstance(); existing() reads it
// without making one.
ZytSoundManager* g_manager = nullptr;

// The "sound" category exists from start-up.
struct RegisterCategory {
  RegisterCategory() { Utils::Log::global()->categoryIndex("sound"); }
} s_registerCategory;

// The cell a mover lies in, loaded; null when none.
ZytCell* cellOfMover(ZytMover* mover, StorablePtr& hold) {
  // Whatever hold kept before is let go of first, so a null mover leaves it empty. The returned
  // cell is only to be used while hold keeps it.
  hold.release();
  if (!mover) return nullptr;
  return loadAs<ZytCell>(mover->currentCell(), hold);
}

// Bisects a vector ordered by a key read from each element.
template <typename T, typename K, typename KeyOf>
bool bisect(const Utils::Vector<T>& v, const K& key, KeyOf keyOf, u32* at) {
  // Finds the first element whose key is not less than the one sought. With keys 10, 20, 30 and 25
  // sought, mid is 1, 20 is less, so lo becomes 2; then 30 is not less, hi becomes 2, and the
  // answer is false with *at = 2, the place where 25 would go in.
  u32 lo = 0, hi = v.count();
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (keyOf(v[mid]) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  *at = lo;
  // Equality is judged with < alone, so a key type needs no ==. On a miss *at may equal count(),
  // so it must be checked before it is used to read an element.
  return lo < v.count() && !(key < keyOf(v[lo]));
}

// Inserts a live object into a vector ordered by identity, once.
bool insertByIdentity(Utils::Vector<StorablePtr>& v, const StorablePtr& p, u32* at) {
  // False means either that the object is listed already or that there was no room. A caller who
  // needs to know which looks at the element at *at, as addActiveMicrophone does, or at the
  // allocator's refused count, as runMicrophones does.
  if (bisect(v, p.get(), [](const StorablePtr& e) { return e.get(); }, at)) return false;
  return v.insertAt(p, *at);
}

// The clip's name in the knowledge base (empty when unnamed).
String clipName(ZytClip* clip) {
  ZytOIDRef<> concept;
  KnowledgeBase::instance()->conceptOfObject(clip->record(), concept);
  return KnowledgeBase::objectName(concept);
}

// quoted("clip", "door") gives: clip 'door'. The result goes into the log lines as the description
// of a source.
String quoted(const char* what, const char* text) {
  String d(what);
  d += " '";
  d += text;
  d += "'";
  return d;
}

}  // namespace

// ---- records ----------------------------------------------------------------

ZytSoundRecord::ZytSoundRecord(ZytSound* from)
    : sound(from->record()),
      fadeInTime(from->fadeInTime()),
      fadeOutTime(from->fadeOutTime()),
      minDistance(from->minDistance()),
      maxDistance(from->maxDistance()),
      holders(0),
      inManager(true) {
  if (ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance()) effects->soundEffect(from, effect);
  // Turns false when a name's copy comes out shorter than its source or the vector cannot grow;
  // createSoundRecord throws such a record away. Each sample gets one element, so an index into
  // clipNames is also the sample's index.
  whole = true;
  for (u32 i = 0; whole && i < from->sampleCount(); ++i) {
    const char* name = from->sampleName(i);
    const String copy(name);
    whole = (!name || copy.length() == std::strlen(name)) && clipNames.append(copy) >= 0;
  }
}

// ---- life cycle -------------------------------------------------------------

ZytSoundManager::ZytSoundManager() : m_available(false), m_microphonesWhole(true), m_appliedAmbientVolume(0.0f) {
  // Made only to learn whether the component exists; the reference is dropped when the constructor
  // ends. The answer is kept for the manager's lifetime, and the other methods make the component
  // afresh when they need it.
  ComRef<Audio::Manager2> manager = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
  m_available = (bool)manager;
}

// clearBuffers leaves the fading sounds and the listener alone, because it also serves
// shutdownWorldSound, after which the manager lives on. They are therefore let go of here.
ZytSoundManager::~ZytSoundManager() {
  clearBuffers();
  m_fading.clear();
  m_listener.reset();
}

ZytSoundManager* ZytSoundManager::instance() {
  // A failed allocation gives null and is tried again at the next call, so callers check the
  // result.
  if (!g_manager) g_manager = new (std::nothrow) ZytSoundManager();
  return g_manager;
}

ZytSoundManager* ZytSoundManager::existing() { return g_manager; }

float ZytSoundManager::floorVolume() {
  ZytSoundManager* manager = instance();
  return manager ? manager->minimumVolume() : 0.0f;
}

void ZytSoundManager::destroyInstance() {
  // The global is cleared before the delete, so code reached from the destructor sees no manager
  // through existing() or dropHeldRecord instead of a half-destroyed one.
  ZytSoundManager* m = g_manager;
  g_manager = nullptr;
  delete m;
}

bool ZytSoundManager::audioInitialised() const {
  if (!m_available) return false;
  ComRef<Audio::Manager> manager = WorldSound::createAudio<Audio::Manager>(Audio::CLSID_ManagerImpl);
  // Only an answer of exactly 1 counts as initialised; a component that cannot be made counts as
  // not initialised.
  return manager && manager->isInitialised() == 1;
}

float ZytSoundManager::minimumVolume() {
  if (!m_available) return 0.0f;
  ComRef<Audio::Manager2> manager = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
  return manager ? manager->minimumVolume() : 0.0f;
}

// ---- the buffer cache -------------------------------------------------------

bool ZytSoundManager::locateKey(const ZytBufferKey& key, u32* at) const {
  return bisect(m_keys, key, [](const KeyEntry& e) -> const ZytBufferKey& { return e.key; }, at);
}

// Three outcomes: ZY_E_FAIL when the key is unknown, ZY_OK with a buffer when it is loaded, and
// ZY_OK with a null *out when an earlier load failed. Callers must test the pointer as well as the
// result. A buffer handed out carries its own reference for the caller.
ZyResult ZytSoundManager::findBuffer(const ZytBufferKey& key, Audio::Buffer2** out) {
  if (out) *out = nullptr;
  u32 at = 0;
  if (!locateKey(key, &at)) return ZY_E_FAIL;
  ZytBufferCacheEntry* entry = m_keys[at].entry;
  if (!entry) return ZY_OK;
  // Puts the entry at the tail, the end makeRoom evicts last. With a null out this is the only
  // effect, which is how touchInstanceBuffer and updateSimpleSounds keep a buffer recent.
  m_recency.pushBack(entry);
  if (out) {
    *out = entry->buffer.get();
    (*out)->AddRef();
  }
  return ZY_OK;
}

// Does not touch m_keys: the caller removes the key itself, or a later lookup would reach a
// deleted entry. With keepPlaying false the buffer is unloaded even while it plays, as makeRoom
// needs the space.
void ZytSoundManager::dropEntry(ZytBufferCacheEntry* entry, bool keepPlaying) {
  m_recency.unlink(entry);
  // A playing buffer let go of keeps its sounds; it is unloaded when the
  // last of them lets go of it.
  if (entry->buffer && !(keepPlaying && entry->buffer->isPlaying())) entry->buffer->unload();
  delete entry;
}

// Also removes the mark of a failed load, so the next request for this key tries its source again.
void ZytSoundManager::forgetBuffer(const ZytBufferKey& key) {
  u32 at = 0;
  if (!locateKey(key, &at)) return;
  ZytBufferCacheEntry* entry = m_keys[at].entry;
  m_keys.removeAt(at);
  if (entry) dropEntry(entry, true);
}

void ZytSoundManager::recordFailedKey(const ZytBufferKey& key) {
  u32 at = 0;
  // A key already listed stays as it is, so a loaded entry is not replaced by a failure mark.
  if (locateKey(key, &at)) return;
  KeyEntry e;
  e.key = key;
  e.entry = nullptr;
  // Only an aid: a key not recorded is tried again at its next use.
  (void)m_keys.insertAt(e, at);
}

// Gives the keys from least to most recently used; marks of failed loads are not in that list and
// so are left out. False means there was no memory, and out is then empty.
bool ZytSoundManager::cachedKeys(Utils::Vector<ZytBufferKey>& out) const {
  out.clear();
  DListRec* head = m_recency.head();
  if (!head) return true;
  u32 n = 0;
  DListRec* r = head;
  do {
    ++n;
    r = r->next;
  } while (r != head);
  // The counting loop ended with r back at the head, so the copying loop starts from there.
  // Reserving first means no append can fail halfway.
  if (!out.reserve(n)) return false;
  do {
    (void)out.append(static_cast<ZytBufferCacheEntry*>(r)->key);  // room reserved above
    r = r->next;
  } while (r != head);
  return true;
}

// Finds where a packet's bytes lie in its volume's file. For an element at position 1000 of size
// 300 with a packet of size 200, the offset is 1000 + 300 - 200 = 1100. The end is summed in 64
// bits, since a 32-bit sum could wrap and pass the test. False with *invalid set means the sizes
// are impossible; false without it means no stored place was found.
bool packetRegion(const ZytOIDRefBase& packet, u32 packetSize, intptr_t* file, u32* offset, bool* invalid) {
  *invalid = false;
  VolumeHeader* volume = nullptr;
  u32 position = 0, elementSize = 0;
  if (packet.isNull() || !ZytClipStream::elementOf(packet.record(), &volume, &position, &elementSize)) return false;
  // The packet's bytes end its element: a packet larger than its element
  // would point at other objects' bytes.
  if (packetSize > elementSize || (u64)position + elementSize > 0xFFFFFFFFull) {
    *invalid = true;
    return false;
  }
  *file = volume->media()->fileHandle();
  *offset = position + elementSize - packetSize;
  // With a handle of -1 there is no file to read from. *invalid stays false, so createBuffer
  // reports a missing index and not an invalid packet.
  return *file != -1;
}

// Evicts least recently used buffers until the audio cache has the needed size free. It can remove
// keys, so a position found by locateKey before this call must be looked up again.
ZyResult ZytSoundManager::makeRoom(u32 needed, const String& description) {
  ComRef<Audio::BufferFactory2> factory = WorldSound::createAudio<Audio::BufferFactory2>(Audio::CLSID_BufferFactoryImpl);
  if (!factory) return ZY_E_FAIL;
  if (factory->freeSize() >= needed) return ZY_OK;
  // A sound larger than the whole cache is refused before anything is evicted, since emptying the
  // cache would not help it.
  if (factory->cacheSize() < needed) {
    ZY_SOUND_ERROR("cannot create audio buffer, the size of the %s (%d) cannot fit in the audio cache (size=%d)",
                   description.cStr(), (int)needed, (int)factory->cacheSize());
    return Utils::raiseError((ZyResult)0x80040709);
  }
  // The free size is asked again on every pass, so no more goes than is needed. With 500 needed
  // and 200 free, if the first two entries give back 100 and 300, the loop ends at 600.
  while (!m_recency.isEmpty() && factory->freeSize() < needed) {
    ZytBufferCacheEntry* entry = static_cast<ZytBufferCacheEntry*>(m_recency.head());
    u32 at = 0;
    if (locateKey(entry->key, &at)) m_keys.removeAt(at);
    dropEntry(entry, false);
  }
  // An empty list may still leave too little room, for instance when forgetBuffer let go of a
  // buffer that is still playing and so was not unloaded.
  if (factory->freeSize() < needed) {
    ZY_SOUND_ERROR("cannot create audio buffer, the size of the %s(%d) cannot fit in the audio cache (free size=%d)",
                   description.cStr(), (int)needed, (int)factory->freeSize());
    return Utils::raiseError((ZyResult)0x80040709);
  }
  return ZY_OK;
}

// Expects a key that is not listed yet: locateKey's answer is ignored below, and an equal key
// would be entered twice. Stereo material is recorded as failed because it will not change; a lack
// of room or a failed allocation or load is not, so those are tried again at the next request.
ZyResult ZytSoundManager::loadBuffer(const ZytBufferKey& key, AudioData::Sample* sample, const String& description,
                                     u32 flags, Audio::Buffer2** out) {
  const ZyResult room = makeRoom(sample->totalSize(), description);
  if (ZY_FAILED(room)) return room;
  if (flags & BUFFER_POSITIONAL) {
    ComRef<AudioData::Format> format;
    if (ZY_SUCCEEDED(sample->getFormat(format.out())) && format && format->channels() >= 2) {
      ZY_SOUND_ERROR("cannot use stereo or multi-channel sounds for 3D positional replay: %s", description.cStr());
      recordFailedKey(key);
      return Utils::raiseError((ZyResult)0x80040708);
    }
  }
  ComRef<Audio::BufferFactory2> factory = WorldSound::createAudio<Audio::BufferFactory2>(Audio::CLSID_BufferFactoryImpl);
  ComRef<Audio::Buffer2> buffer;
  ZyResult r = factory ? factory->createBufferForSample(sample, flags, buffer.out()) : ZY_E_FAIL;
  if (ZY_FAILED(r) || !buffer) {
    ZY_SOUND_ERROR("cannot create audio buffer for %s, allocation failed", description.cStr());
    return ZY_FAILED(r) ? r : ZY_E_FAIL;
  }
  r = buffer->load();
  if (ZY_FAILED(r)) {
    ZY_SOUND_ERROR("cannot create audio buffer for %s, failed to load", description.cStr());
    return r;
  }
  ZytBufferCacheEntry* entry = new (std::nothrow) ZytBufferCacheEntry();
  u32 at = 0;
  // Looked up only now, because makeRoom may have removed keys and shifted the positions.
  locateKey(key, &at);
  KeyEntry e;
  e.key = key;
  e.entry = entry;
  // The null test comes before the insertion, as a null entry in m_keys would read as a failed
  // load. The buffer is already loaded here and no list would know of it, so it is unloaded before
  // leaving.
  if (!entry || !m_keys.insertAt(e, at)) {
    delete entry;
    buffer->unload();
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  entry->key = key;
  entry->buffer = buffer;
  m_recency.pushBack(entry);
  // Gives the local reference to the caller; the entry holds one of its own. With a null out the
  // local one is dropped at the end of the scope.
  buffer.handOut(out);
  return ZY_OK;
}

// Opens a clip's packet or a file as a sample and passes it to loadBuffer; when both are given the
// clip is used. Faults of the source are recorded against the key and not tried again. Missing
// audio and lack of memory are not recorded, so a later call can still succeed.
ZyResult ZytSoundManager::createBuffer(const ZytBufferKey& key, ZytClip* clip, const char* file, u32 flags,
                                       Audio::Buffer2** out) {
  if (out) *out = nullptr;
  if (!m_available) {
    ZY_SOUND_ERROR("cannot create audio buffer, zyaudio module failed to load");
    return Utils::raiseError(ZY_E_FAIL);
  }
  if (!audioInitialised()) return ZY_E_FAIL;
  // The count is taken before the work starts, so that a failure below can be told apart as a lack
  // of memory or a fault of the source.
  const u32 refused = Utils::Allocator::refusedRequests();
  ComRef<AudioData::AudioDataLocation> location;
  String description;
  if (clip) {
    const String name = clipName(clip);
    description = quoted("clip", name.cStr());
    // The type's field is copied (a request the heap's figures count).
    const bool audio = clip->contentTypeField(0).equalsCString("audio");
    // Must come before the test of audio: a type field that could not be copied would compare
    // unequal, and a good clip would be marked as failed.
    if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    if (!audio) {
      ZY_SOUND_ERROR("cannot create audio buffer, the clip '%s' does not contain audio material", name.cStr());
      recordFailedKey(key);
      return Utils::raiseError((ZyResult)0x80040708);
    }
    u32 offset = 0, size = 0;
    const ZytOIDRef<> packet = clip->findPacket(offset, &size);
    intptr_t handle = -1;
    u32 at = 0;
    // A null packet counts as invalid from the start, and the && then skips packetRegion.
    bool invalid = packet.isNull();
    const bool stored = !invalid && packetRegion(packet, size, &handle, &at, &invalid);
    if (invalid) {
      ZY_SOUND_ERROR("cannot create audio buffer, invalid clip packet '%s'", name.cStr());
      recordFailedKey(key);
      return Utils::raiseError((ZyResult)0x80040708);
    }
    if (!stored) {
      ZY_SOUND_ERROR("cannot create audio buffer, missing index for clip packet '%s'", name.cStr());
      recordFailedKey(key);
      return Utils::raiseError((ZyResult)0x80040708);
    }
    location = WorldSound::createAudioData<AudioData::AudioDataLocation>(AudioData::CLSID_AudioDataLocationImpl);
    // The sample reads its region straight from the volume's file, from offset at for size, so the
    // clip's data is not copied out first.
    if (location) location->setFile(handle, at, size);
  } else if (file) {
    description = quoted("file", file);
    location = WorldSound::createAudioData<AudioData::AudioDataLocation>(AudioData::CLSID_AudioDataLocationImpl);
    if (location) location->setPath(file);
  } else {
    ZY_SOUND_ERROR("cannot create audio buffer, invalid audio source");
    recordFailedKey(key);
    return ZY_E_INVALIDARG;
  }
  ComRef<AudioData::Sample> sample = WorldSound::createAudioData<AudioData::Sample>(AudioData::CLSID_SampleImpl);
  if (!location || !sample || ZY_FAILED(sample->openForReading(location.get()))) {
    // Asked before the key is recorded, so a shortage of memory does not block this source for
    // later calls.
    if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    recordFailedKey(key);
    // file may be null when a clip was given, so the message that prints it is kept for the file
    // case.
    if (clip) return ZY_E_FAIL;
    ZY_SOUND_ERROR("cannot create audio buffer, file '%s' has invalid format or does not exist", file);
    return Utils::raiseError((ZyResult)0x80040708);
  }
  return loadBuffer(key, sample.get(), description, flags, out);
}

// Gives the positional buffer for one sample of a sound, from the cache or freshly loaded. ZY_OK
// can come with a null *out when an earlier load of this key failed.
ZyResult ZytSoundManager::allocateInstanceBuffers(ZytSoundRecord* record, s32 index, Audio::Buffer2** out) {
  if (out) *out = nullptr;
  const u32 count = record->clipNames.count();
  // The sign is tested first, as a negative index cast to u32 would become a large number.
  if (index < 0 || (u32)index >= count) {
    ZY_SOUND_ERROR("Invalid sound index (%d): SoundInstance only contains %d sounds", index, (int)count);
    return Utils::raiseError(ZY_E_INVALIDARG);
  }
  const String& name = record->clipNames[(u32)index];
  if (name.length() == 0) {
    ZY_SOUND_ERROR("Cannot allocate audio buffer for invalid clip %d", index);
    return Utils::raiseError(ZY_E_INVALIDARG);
  }
  // The key is the sound and the index, not the clip's name, so two sounds that use the same clip
  // each load a buffer.
  const ZytBufferKey key(record->sound, index);
  const ZyResult found = findBuffer(key, out);
  if (ZY_SUCCEEDED(found)) return found;
  const u32 refused = Utils::Allocator::refusedRequests();
  const ZytOIDRef<> clipRef = findClipByName(name.cStr());
  // Keeps the clip loaded until createBuffer has returned.
  StorablePtr hold;
  ZytClip* clip = loadAs<ZytClip>(clipRef, hold);
  if (!clip && Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (!clip) {
    ZY_SOUND_ERROR("Cannot allocate audio buffer, cannot find clip '%s'", name.cStr());
    return Utils::raiseError(ZY_E_FAIL);
  }
  return createBuffer(key, clip, nullptr, BUFFER_POSITIONAL, out);
}

void ZytSoundManager::touchInstanceBuffer(ZytSoundRecord* record, s32 index) {
  if (record) findBuffer(ZytBufferKey(record->sound, index), nullptr);
}

ZytOIDRef<> findClipByName(const char* name) {
  static const String className = clipClassName();
  ZytOIDRef<> out;
  KnowledgeBase::instance()->findNamedObject(name, className.cStr(), out);
  return out;
}

// ---- sound records ------------------------------------------------------------

bool ZytSoundManager::locateRecord(const OIDInfo* sound, u32* at) const {
  return bisect(m_records, sound, [](const RecordEntry& e) { return e.sound; }, at);
}

// The pointer is lent and no holder is counted, so it is good only while someone else holds the
// record. createSoundRecord gives one that is counted.
ZytSoundRecord* ZytSoundManager::soundRecord(const ZytOIDRefBase& sound) {
  u32 at = 0;
  return !sound.isNull() && locateRecord(sound.record(), &at) ? m_records[at].record : nullptr;
}

// Finds or makes the record and counts one holder. Each successful call needs one
// releaseSoundRecord or dropHeldRecord to match it.
ZytSoundRecord* ZytSoundManager::createSoundRecord(const ZytOIDRefBase& sound) {
  if (sound.isNull()) return nullptr;
  u32 at = 0;
  if (!locateRecord(sound.record(), &at)) {
    StorablePtr hold;
    ZytSound* s = loadAs<ZytSound>(sound, hold);
    if (!s) return nullptr;
    ZytSoundRecord* record = new (std::nothrow) ZytSoundRecord(s);
    RecordEntry e;
    e.sound = sound.record();
    e.record = record;
    // Looked up again, because the position from before the load would be wrong if the vector
    // changed while the sound was loading.
    locateRecord(sound.record(), &at);
    if (!record || !record->whole || !m_records.insertAt(e, at)) {
      delete record;
      Utils::raiseError(ZY_E_OUTOFMEMORY);
      return nullptr;
    }
  }
  ZytSoundRecord* record = m_records[at].record;
  ++record->holders;
  return record;
}

ZyResult ZytSoundManager::releaseSoundRecord(const ZytOIDRefBase& sound) {
  if (sound.isNull()) return ZY_E_INVALIDARG;
  u32 at = 0;
  if (!locateRecord(sound.record(), &at)) return ZY_E_FAIL;
  ZytSoundRecord* record = m_records[at].record;
  // After two createSoundRecord calls holders is 2; the first release leaves 1, the second reaches
  // 0 and deletes the record. The test keeps a count of 0 from wrapping round.
  if (record->holders) --record->holders;
  if (record->holders == 0) {
    m_records.removeAt(at);
    delete record;
  }
  return ZY_OK;
}

void ZytSoundManager::dropHeldRecord(ZytSoundRecord* record) {
  if (!record) return;
  if (record->inManager && g_manager) {
    // A copy, because releaseSoundRecord may delete the record that this reference lives in while
    // still using its argument.
    const ZytOIDRef<> sound = record->sound;
    g_manager->releaseSoundRecord(sound);
    return;
  }
  // The record is no longer in the manager's table, since clearBuffers cut it loose, so its last
  // holder deletes it here.
  if (record->holders) --record->holders;
  if (record->holders == 0) delete record;
}

// ---- simple-sound records -------------------------------------------------------

bool ZytSoundManager::locateSimple(const OIDInfo* simpleSound, u32* at) const {
  return bisect(m_simpleRecords, simpleSound, [](const SimpleEntry& e) { return e.simpleSound.record(); }, at);
}

ZyResult ZytSoundManager::simpleSoundRecord(const ZytOIDRefBase& simpleSound, ZytSimpleSoundRecord** out) {
  if (out) *out = nullptr;
  u32 at = 0;
  if (simpleSound.isNull() || !locateSimple(simpleSound.record(), &at)) return ZY_E_FAIL;
  // Points into the vector itself, so it is valid only until a simple-sound record is next
  // inserted or removed.
  if (out) *out = &m_simpleRecords[at].record;
  return ZY_OK;
}

ZytSimpleSoundRecord* ZytSoundManager::setSimpleSoundRecord(const ZytOIDRefBase& simpleSound,
                                                            const ZytSimpleSoundRecord& record) {
  u32 at = 0;
  if (!locateSimple(simpleSound.record(), &at)) {
    SimpleEntry e;
    e.simpleSound = simpleSound;
    if (!m_simpleRecords.insertAt(e, at)) return nullptr;
  }
  // Overwrites an existing record or fills the one just inserted; at fits both cases. The returned
  // pointer has the same short life as the one from simpleSoundRecord.
  m_simpleRecords[at].record = record;
  return &m_simpleRecords[at].record;
}

// ---- audio sounds -------------------------------------------------------------

ZyResult ZytSoundManager::createSimpleAudioSound(Audio::Buffer2* buffer, Audio::Context2* context,
                                                 Audio::SimpleSound2** out) {
  if (out) *out = nullptr;
  if (!m_available) return ZY_E_FAIL;
  ComRef<Audio::Manager2> manager = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
  return manager ? manager->createSoundFromBuffer(buffer, context, out) : ZY_E_FAIL;
}

ZyResult ZytSoundManager::createAudioSound(Audio::Buffer2* buffer, Audio::Context2* context, Audio::Sound3D2** out) {
  if (out) *out = nullptr;
  if (!m_available) return ZY_E_FAIL;
  ComRef<Audio::Manager2> manager = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
  return manager ? manager->createSound3DFromBuffer(buffer, context, out) : ZY_E_FAIL;
}

// Takes over a sound its owner is letting go of, so that its fade can be heard to the end. The
// reference is dropped by dropStoppedFading once the sound no longer plays; a sound that is not
// playing is not taken.
void ZytSoundManager::keepFading(Audio::Sound2* sound) {
  // Without room the sound is let go of at once: its fade is cut short,
  // nothing else is lost.
  if (sound && sound->state() == Audio::STATE_PLAYING) (void)m_fading.append(ComRef<Audio::Sound2>(sound));
}

void ZytSoundManager::dropStoppedFading() {
  for (u32 i = 0; i < m_fading.count();) {
    // The index moves on only when nothing was removed. After a removal at 1 the element from 2
    // sits at 1 and must still be looked at.
    if (m_fading[i]->state() == Audio::STATE_PLAYING)
      ++i;
    else
      m_fading.removeAt(i);
  }
}

// ---- environment effect ---------------------------------------------------------

ZyResult ZytSoundManager::environmentEffect(ZytEnvironmentEffectCache& cache, const ZytOIDRefBase& mover,
                                            ZytOIDRef<>& out) {
  if (mover.isNull()) return ZY_E_INVALIDARG;
  // The cache goes from mover to cell to effect. For the same mover as last time nothing is
  // loaded, so a move to another cell goes unseen while the cache lives; runMicrophones therefore
  // makes a new one for each pass. Two movers in the same cell share one effect lookup.
  if (mover != cache.mover) {
    cache.mover = mover;
    StorablePtr moverHold;
    ZytMover* m = loadAs<ZytMover>(mover, moverHold);
    const ZytOIDRef<> cell = m ? m->currentCell() : ZytOIDRef<>();
    if (cell.isNull()) {
      // The next lookup for this mover looks again.
      cache.mover.release();
      return ZY_E_INVALIDARG;
    }
    if (cell != cache.cell) {
      cache.cell = cell;
      // Released before the lookup, so a cell without an environment gives no effect instead of
      // the previous cell's. ZY_OK with a null out means there is none.
      cache.effect.release();
      StorablePtr cellHold;
      ZytCell* c = loadAs<ZytCell>(cell, cellHold);
      ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
      if (effects && c && !c->environment().isNull())
        effects->effectOfRecord(ZytAudioEffectRegistry::KIND_ENVIRONMENT, c->environment(), cache.effect);
    }
  }
  out = cache.effect;
  return ZY_OK;
}

// ---- the frame --------------------------------------------------------------------

void ZytSoundManager::addActiveMicrophone(const ZytOIDRefBase& microphone) {
  StorablePtr p;
  if (microphone.isNull() || ZY_FAILED(microphone.deref(p)) || p.isNull()) return;
  u32 at = 0;
  // A false answer with p already at that position means it was listed before, which is fine.
  // Otherwise there was no room for it.
  if (insertByIdentity(m_microphones, p, &at) || (at < m_microphones.count() && m_microphones[at].get() == p.get()))
    return;
  m_microphonesWhole = false;
  // Not run this frame: what it hears keeps its buffers recent all the
  // same, so that no load of this frame evicts one it plays.
  const ZytMicrophone* m = dynamic_cast<const ZytMicrophone*>(p.get());
  for (u32 k = 0; m && k < m->heardCount(); ++k) {
    StorablePtr hold;
    if (ZytSoundInstance* instance = liveAs<ZytSoundInstance>(m->heard(k).instance, hold)) instance->touchBuffers();
  }
}

bool ZytSoundManager::runMicrophones(Utils::Vector<StorablePtr>& wantedAmbient) {
  // Set up by the first pass that has a microphone. When the component cannot be made, the next
  // pass tries again.
  if (!m_listener) {
    m_listener = WorldSound::createAudio<Audio::Listener>(Audio::CLSID_ListenerImpl);
    if (m_listener) {
      const Vec3f zero{0.0f, 0.0f, 0.0f};
      m_listener->setPosition(zero);
      m_listener->setVelocity(zero);
      m_listener->setOrientation(Quat4f{0.0f, 0.0f, 0.0f, 1.0f});
      ComRef<Audio::Manager> manager = WorldSound::createAudio<Audio::Manager>(Audio::CLSID_ManagerImpl);
      if (manager) manager->setListener(m_listener.get());
    }
  }
  Utils::Vector<StorablePtr> touched;
  bool touchedAll = true, wantedAll = true;
  ZytEnvironmentEffectCache cache;
  // A copy: a microphone's pass may load or unload objects. Without memory
  // for it each microphone is held in turn instead, so that no frame goes
  // without its microphones.
  Utils::Vector<StorablePtr> copy;
  const Utils::Vector<StorablePtr>& microphones = copy.copyFrom(m_microphones) ? copy : m_microphones;
  for (u32 i = 0; i < microphones.count(); ++i) {
    const StorablePtr held = microphones[i];
    ZytMicrophone* microphone = dynamic_cast<ZytMicrophone*>(held.get());
    if (!microphone) continue;
    StorablePtr moverHold;
    ZytMover* mover = loadAs<ZytMover>(microphone->parentRef(), moverHold);
    StorablePtr cellHold;
    ZytCell* cell = cellOfMover(mover, cellHold);
    const u32 refused = Utils::Allocator::refusedRequests();
    ZytAmbientSoundRegistry* registry = ZytAmbientSoundRegistry::instance();
    if (registry && cell && !cell->environment().isNull()) {
      const ZytOIDRef<> ambient = registry->ambientSound(cell->environment());
      StorablePtr sound;
      if (!ambient.isNull() && ZY_SUCCEEDED(ambient.deref(sound)) && !sound.isNull()) {
        u32 at = 0;
        // Two microphones in the same environment add its sound once. The result is ignored
        // because false also stands for a duplicate; the refused count below tells whether a sound
        // was lost.
        insertByIdentity(wantedAmbient, sound, &at);
      }
    }
    if (Utils::refusedSince(refused)) wantedAll = false;
    if (!microphone->updateSounds(mover, touched, cache)) touchedAll = false;
  }
  // Requests are cleared only after the last microphone has run, so they stay in place while later
  // microphones update the same instances.
  for (u32 i = 0; i < touched.count(); ++i)
    if (ZytSoundInstance* instance = dynamic_cast<ZytSoundInstance*>(touched[i].get())) instance->clearRequests();
  // An instance that could not be listed still has its buffers kept recent
  // and its requests cleared.
  if (!touchedAll) {
    for (u32 i = 0; i < microphones.count(); ++i) {
      const StorablePtr held = microphones[i];
      const ZytMicrophone* microphone = dynamic_cast<ZytMicrophone*>(held.get());
      for (u32 k = 0; microphone && k < microphone->heardCount(); ++k) {
        StorablePtr hold;
        if (ZytSoundInstance* instance = liveAs<ZytSoundInstance>(microphone->heard(k).instance, hold))
          instance->clearRequests();
      }
    }
  }
  return wantedAll;
}

// Merges two lists sorted by object address, so wanted must be sorted and free of duplicates, as
// insertByIdentity leaves it. With A < B < C, A and C listed and B and C wanted, A is stopped and
// removed, B is inserted and started, and C plays on without a restart.
void ZytSoundManager::updateAmbientSounds(const Utils::Vector<StorablePtr>& wanted, bool wantedAll) {
  u32 i = 0;
  for (u32 w = 0; w < wanted.count(); ++w) {
    ZytStorableBase* want = wanted[w].get();
    while (i < m_ambient.count() && m_ambient[i].get() < want) {
      // A sound that may have been wanted keeps playing.
      if (!wantedAll) {
        ++i;
        continue;
      }
      if (ZytSimpleSound* s = dynamic_cast<ZytSimpleSound*>(m_ambient[i].get())) s->stop();
      m_ambient.removeAt(i);
    }
    if (i < m_ambient.count() && m_ambient[i].get() == want) {
      ++i;
      continue;
    }
    // Listed before it starts: only a sound kept in the list is ever
    // stopped again, none plays untracked.
    if (!m_ambient.insertAt(wanted[w], i)) continue;
    if (ZytSimpleSound* s = dynamic_cast<ZytSimpleSound*>(want)) {
      // Set before play, so the sound does not start at another volume. If the registry's volume
      // has changed, the block at the end brings this sound up to date too.
      s->setBaseVolume(m_appliedAmbientVolume);
      // A start without memory is tried again at a later frame.
      const u32 refused = Utils::Allocator::refusedRequests();
      // Only a failure for want of memory takes the sound off the list again. After another
      // failure it stays listed, so it is not started anew each frame while it is wanted.
      if (ZY_FAILED(s->play(1)) && Utils::refusedSince(refused)) {
        m_ambient.removeAt(i);
        continue;
      }
    }
    ++i;
  }
  // What is left lies beyond the last wanted sound, so nobody wants it. With an empty wanted list
  // that is every ambient sound.
  while (wantedAll && i < m_ambient.count()) {
    if (ZytSimpleSound* s = dynamic_cast<ZytSimpleSound*>(m_ambient[i].get())) s->stop();
    m_ambient.removeAt(i);
  }
  // Without memory for the registry the volume stays as it is.
  const ZytAmbientSoundRegistry* registry = ZytAmbientSoundRegistry::instance();
  const float volume = registry ? registry->ambientVolume() : m_appliedAmbientVolume;
  if (volume != m_appliedAmbientVolume) {
    m_appliedAmbientVolume = volume;
    for (u32 k = 0; k < m_ambient.count(); ++k)
      if (ZytSimpleSound* s = dynamic_cast<ZytSimpleSound*>(m_ambient[k].get())) s->setBaseVolume(volume);
  }
}

// Starts due fade-outs, keeps the buffers of playing sounds recent and drops the records of those
// no longer playing. These are first collected and removed afterwards, since a removal inside the
// loop would shift the entries it walks.
void ZytSoundManager::updateSimpleSounds() {
  const float floor = minimumVolume();
  Utils::Vector<ZytOIDRef<>> stopped;
  for (u32 i = 0; i < m_simpleRecords.count(); ++i) {
    SimpleEntry& e = m_simpleRecords[i];
    Audio::SimpleSound2* sound = e.record.sound.get();
    if (!sound || sound->state() != Audio::STATE_PLAYING) {
      // Without room its record goes at a later update.
      (void)stopped.append(e.simpleSound);
      continue;
    }
    ZytSimpleSoundRecord& r = e.record;
    // A fadeOutStart of -1 means no fade-out, and looping sounds are not faded here. With a start
    // of 8.0, nothing happens at position 7.9; at 8.1 the fade to the floor volume begins, and
    // stopping keeps the next update from starting it over.
    if (!r.stopping && !sound->isLooping() && r.fadeOutStart != -1.0f && r.fadeOutStart <= sound->getPlayPosition()) {
      r.stopping = 1;
      sound->fadeOut(floor, r.fadeOutTime);
    }
    // A simple sound's buffer is looked up under index 0.
    findBuffer(ZytBufferKey(e.simpleSound, 0), nullptr);
  }
  for (u32 i = 0; i < stopped.count(); ++i) {
    u32 at = 0;
    // Each sound is located afresh, as the removal before it may have moved its entry.
    if (locateSimple(stopped[i].record(), &at)) m_simpleRecords.removeAt(at);
  }
}

void ZytSoundManager::update() {
  if (!audioInitialised()) return;
  Utils::Vector<StorablePtr> wantedAmbient;
  // A frame that lost a microphone for want of memory stops no ambient
  // sound: it may be that microphone's.
  const bool wantedAll = (m_microphones.count() ? runMicrophones(wantedAmbient) : true) && m_microphonesWhole;
  // With no microphones the wanted list is empty, so the ambient sounds are stopped, unless a
  // microphone had been lost.
  updateAmbientSounds(wantedAmbient, wantedAll);
  updateSimpleSounds();
  dropStoppedFading();
}

// ---- shutdown -----------------------------------------------------------------------

void ZytSoundManager::clearBuffers() {
  while (!m_recency.isEmpty()) dropEntry(static_cast<ZytBufferCacheEntry*>(m_recency.head()), false);
  // Records still held by instances live on with them.
  for (u32 i = 0; i < m_records.count(); ++i) {
    ZytSoundRecord* record = m_records[i].record;
    // From now on dropHeldRecord counts this record down by itself and no longer asks the manager,
    // whose table is about to be emptied.
    record->inManager = false;
    if (record->holders == 0) delete record;
  }
  m_records.clear();
  // The loop at the top deleted the entries these keys point to, so the keys have to go before the
  // next lookup.
  m_keys.clear();
  m_simpleRecords.clear();
  m_microphones.clear();
  m_microphonesWhole = true;
  m_ambient.clear();
}

// Empties the registries and the manager but keeps the objects themselves, so world sound can be
// used again afterwards. exitWorldSound is the step that deletes them.
void shutdownWorldSound() {
  if (ZytAmbientSoundRegistry* registry = ZytAmbientSoundRegistry::instance()) registry->clear();
  if (ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance()) effects->clear();
  if (ZytSoundManager* manager = ZytSoundManager::instance()) manager->clearBuffers();
}

// The manager goes first, while both registries still exist.
void exitWorldSound() {
  ZytSoundManager::destroyInstance();
  ZytAmbientSoundRegistry::destroyInstance();
  ZytAudioEffectRegistry::destroyInstance();
}
