// The sound manager: the one object between the stored sound objects and
// the audio component. It keeps the audio buffers of clips and files in a
// cache evicted least recently used first, one record per played sound and
// per playing simple sound, the microphones of the current frame, the
// playing ambient sounds and the one listener, and once per frame runs
// every active microphone's sounds.
#pragma once

#include "kernel/store/oidref.h"
#include "sound/soundcom.h"
#include "utils/dlist.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"
#include "world/soundlink.h"

class OIDInfo;
class ZytClip;
class ZytSound;

// What a cached buffer stands for: a sound's clip (by its index in the
// sound's names) or a simple sound's sample (index 0). Keys order by the
// owner's identity, then by index.
struct ZytBufferKey {
  ZytOIDRef<> owner;
  s32 index;

  ZytBufferKey() : index(0) {}
  ZytBufferKey(const ZytOIDRefBase& o, s32 i) : owner(o), index(i) {}
  bool operator<(const ZytBufferKey& o) const {
    return owner.record() != o.owner.record() ? owner.record() < o.owner.record() : index < o.index;
  }
  bool operator==(const ZytBufferKey& o) const { return owner.record() == o.owner.record() && index == o.index; }
};

// An entry of the cache: in the recency list and in the key map at once.
struct ZytBufferCacheEntry : DListRec {
  ZytBufferKey key;
  WorldSound::ComRef<Audio::Buffer2> buffer;
};

// What the manager keeps of a played sound. Counted by the instances that
// hold it; a record that shutdown took out of the manager lives on with
// its last holder.
struct ZytSoundRecord {
  ZytOIDRef<> sound;
  ZytOIDRef<> effect;
  float fadeInTime;
  float fadeOutTime;
  float minDistance;
  float maxDistance;
  Utils::Vector<String> clipNames;
  u32 holders;
  bool inManager;
  bool whole;  // false: a clip name could not be copied (out of memory)

  explicit ZytSoundRecord(ZytSound* from);
};

// The playing sound of a simple sound.
struct ZytSimpleSoundRecord {
  WorldSound::ComRef<Audio::SimpleSound2> sound;
  float fadeOutTime;
  // Play position (seconds) where the automatic fade-out starts; -1 none.
  float fadeOutStart;
  u32 stopping;

  ZytSimpleSoundRecord() : fadeOutTime(0.0f), fadeOutStart(-1.0f), stopping(0) {}
};

// One frame's memo of the environment effect under one mover and cell.
struct ZytEnvironmentEffectCache {
  ZytOIDRef<> mover;
  ZytOIDRef<> cell;
  ZytOIDRef<> effect;
};

class ZytSoundManager : public World::ZytSoundManager {
public:
  // Buffer flags handed to the buffer factory.
  enum : u32 { BUFFER_SIMPLE = 0x1, BUFFER_POSITIONAL = 0x2 };

  // Built on first use.
  static ZytSoundManager* instance();
  // Null until built.
  static ZytSoundManager* existing();
  // Frees the manager and every audio object it holds: the application's
  // quit and tests, before static destruction.
  static void destroyInstance();

  bool available() const { return m_available; }

  void update();

  ZyResult createBuffer(const ZytBufferKey& key, ZytClip* clip, const char* file, u32 flags, Audio::Buffer2** out);
  // ZY_E_FAIL for an absent key; 0 with no buffer for a failed one; else
  // 0 with the buffer (out may be null) and the entry most recently used.
  ZyResult findBuffer(const ZytBufferKey& key, Audio::Buffer2** out);
  // A buffer that plays is not stopped: its sounds go on with it.
  void forgetBuffer(const ZytBufferKey& key);
  ZyResult allocateInstanceBuffers(ZytSoundRecord* record, s32 index, Audio::Buffer2** out);
  void touchInstanceBuffer(ZytSoundRecord* record, s32 index);

  ZytSoundRecord* soundRecord(const ZytOIDRefBase& sound);
  ZytSoundRecord* createSoundRecord(const ZytOIDRefBase& sound);
  ZyResult releaseSoundRecord(const ZytOIDRefBase& sound);
  // What an instance does with the record it holds: give it back to the
  // manager, or free it when shutdown took it out.
  static void dropHeldRecord(ZytSoundRecord* record);

  ZyResult simpleSoundRecord(const ZytOIDRefBase& simpleSound, ZytSimpleSoundRecord** out);
  // Null when there is no memory for a new entry.
  ZytSimpleSoundRecord* setSimpleSoundRecord(const ZytOIDRefBase& simpleSound, const ZytSimpleSoundRecord& record);

  ZyResult createSimpleAudioSound(Audio::Buffer2* buffer, Audio::Context2* context, Audio::SimpleSound2** out);
  ZyResult createAudioSound(Audio::Buffer2* buffer, Audio::Context2* context, Audio::Sound3D2** out);
  float minimumVolume();
  // The manager's minimumVolume(); 0 when there is no manager.
  static float floorVolume();

  ZyResult environmentEffect(ZytEnvironmentEffectCache& cache, const ZytOIDRefBase& mover, ZytOIDRef<>& out);

  void clearBuffers();

  // The microphones of this frame (the world enters them while cells are
  // rendered; the screen empties the list before it draws). One the list
  // has no memory for is not run this frame, but the buffers of what it
  // hears are marked recently used.
  void addActiveMicrophone(const ZytOIDRefBase& microphone) override;
  void clearMicrophones() {
    m_microphones.clear();
    m_microphonesWhole = true;
  }
  const Utils::Vector<StorablePtr>& microphones() const { return m_microphones; }

  // A released sound that fades out is kept until it stops, so that the
  // fade is heard to its end.
  void keepFading(Audio::Sound2* sound);

  // Inspection.
  u32 cachedBufferCount() const { return m_recency.count(); }
  u32 keyCount() const { return m_keys.count(); }
  u32 soundRecordCount() const { return m_records.count(); }
  u32 simpleSoundRecordCount() const { return m_simpleRecords.count(); }
  u32 fadingCount() const { return m_fading.count(); }
  const Utils::Vector<StorablePtr>& ambientSounds() const { return m_ambient; }
  float appliedAmbientVolume() const { return m_appliedAmbientVolume; }
  Audio::Listener* listener() const { return m_listener.get(); }
  // The least recently used entry first; false (empty) without room.
  bool cachedKeys(Utils::Vector<ZytBufferKey>& out) const;

private:
  ZytSoundManager();
  ~ZytSoundManager() override;
  ZytSoundManager(const ZytSoundManager&) = delete;
  ZytSoundManager& operator=(const ZytSoundManager&) = delete;

  struct KeyEntry {
    ZytBufferKey key;
    ZytBufferCacheEntry* entry;  // null: a failed key
  };
  struct RecordEntry {
    const OIDInfo* sound;
    ZytSoundRecord* record;
  };
  struct SimpleEntry {
    ZytOIDRef<> simpleSound;
    ZytSimpleSoundRecord record;
  };

  bool locateKey(const ZytBufferKey& key, u32* at) const;
  bool locateRecord(const OIDInfo* sound, u32* at) const;
  bool locateSimple(const OIDInfo* simpleSound, u32* at) const;
  void recordFailedKey(const ZytBufferKey& key);
  void dropEntry(ZytBufferCacheEntry* entry, bool keepPlaying);
  bool audioInitialised() const;
  ZyResult loadBuffer(const ZytBufferKey& key, AudioData::Sample* sample, const String& description, u32 flags,
                      Audio::Buffer2** out);
  ZyResult makeRoom(u32 needed, const String& description);
  // False when a lack of memory may have left a wanted ambient sound out.
  bool runMicrophones(Utils::Vector<StorablePtr>& wantedAmbient);
  // Without every wanted sound listed (wantedAll false) none is stopped.
  void updateAmbientSounds(const Utils::Vector<StorablePtr>& wanted, bool wantedAll);
  void updateSimpleSounds();
  void dropStoppedFading();

  bool m_available;
  bool m_microphonesWhole;  // false: a microphone of this frame was not listed (no memory)
  Utils::Vector<RecordEntry> m_records;        // by sound identity
  DList m_recency;                             // least recently used at the head
  Utils::Vector<KeyEntry> m_keys;              // by key
  Utils::Vector<StorablePtr> m_microphones;    // by identity
  Utils::Vector<StorablePtr> m_ambient;        // by identity
  Utils::Vector<SimpleEntry> m_simpleRecords;  // by simple-sound identity
  float m_appliedAmbientVolume;
  WorldSound::ComRef<Audio::Listener> m_listener;
  Utils::Vector<WorldSound::ComRef<Audio::Sound2>> m_fading;
};

// The clip of that name (class ZytClip), null when the knowledge base has
// none.
ZytOIDRef<> findClipByName(const char* name);

// Where a stored packet's bytes lie in its volume file: the open file, the
// offset and the size. False for a packet stored in no volume; refused
// (false, *invalid set) when the packet would not fit its element.
bool packetRegion(const ZytOIDRefBase& packet, u32 packetSize, intptr_t* file, u32* offset, bool* invalid);

// Empties the registries' caches, then the manager's buffers and records
// (a screen with a speaker set shuts down).
void shutdownWorldSound();
// Frees the manager and the registries (the application's quit).
void exitWorldSound();
