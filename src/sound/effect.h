// Audio effects and the two registries that attach effects and ambient
// sounds to world objects. An effect is a stored type and one cached
// parameter over an effect context of the audio component. Attachments are
// knowledge-base facts (relation "__AudioEffectSound": object -> effect,
// "__AmbientSound": environment -> simple sound), each answer kept in a
// cache per kind of object keyed by the object's identity; every object
// that can be a key leaves the caches in its destructor.
#pragma once

#include "audio/audio.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "sound/soundcom.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/soundlink.h"

class OIDInfo;

class ZytAudioEffect : public ZytKnowable<ZytAudioEffect> {
public:
  enum : u32 { TYPE_ID = 835 };
  enum : s32 { TYPE_FLOAT = 1, TYPE_REVERB = 3 };

  // Type 0, parameter 0 and a new effect context.
  ZytAudioEffect();
  // The restore form: no context until the stored fields are read.
  explicit ZytAudioEffect(const OID* id);
  ~ZytAudioEffect() override;

  u32 typeId() override { return TYPE_ID; }
  // A new context after every load.
  int onLoaded() override;

  // The context with one count for the caller, or null; answers 0.
  ZyResult context(Audio::Context2** out);
  Audio::Context2* peekContext() const { return m_context; }
  s32 type() const { return m_type; }

  // The context takes the type first; its failure keeps the old type.
  ZyResult setType(s32 type);
  // Parameter 0 of a float effect and parameter 1 of a reverb preset are
  // kept here; every other is the context's (0 without one).
  float floatParameter(s32 number, s32 second);
  s32 intParameter(s32 number, s32 second);
  ZyResult setFloatParameter(s32 number, s32 second, float value);
  ZyResult setIntParameter(s32 number, s32 second, s32 value);

private:
  ZytAudioEffect(const ZytAudioEffect&) = delete;
  ZytAudioEffect& operator=(const ZytAudioEffect&) = delete;
  ZY_STORED_CLASS;

  void makeContext();

  s32 m_type;
  u32 m_parameter;           // float bits for a float effect
  Audio::Context2* m_context;  // counted, not stored
};

// The context of the effect a reference names, with a count; none for a
// null reference or an effect without one.
WorldSound::ComRef<Audio::Context2> effectContext(const ZytOIDRefBase& effect);

// A cache of one kind of object: the object (by identity) to a reference,
// null recording "none". World sound asks it whenever a sound starts, so
// it is a hash table with linear probing, at most half full.
class ZytObjectLinkCache {
public:
  // Null when the object has no entry. Inline: world sound asks it
  // whenever a sound starts.
  const ZytOIDRef<>* find(const OIDInfo* object) const {
    u32 at;
    return object && locate(object, &at) ? &m_slots[at].value : nullptr;
  }
  // False (nothing changed) without memory for a new entry.
  bool set(OIDInfo* object, const ZytOIDRefBase& value);
  // The object's entry exists or has its room; false without memory.
  bool reserve(const OIDInfo* object) {
    u32 at;
    return !object || locate(object, &at) || makeRoom();
  }
  void remove(const OIDInfo* object);
  void clear();
  u32 count() const { return m_count; }

private:
  struct Entry {
    OIDInfo* object;  // null: a free slot
    ZytOIDRef<> value;
    Entry() : object(nullptr) {}
  };
  // The entry's slot, or the free slot where it would go; false for a
  // table without slots.
  bool locate(const OIDInfo* object, u32* at) const {
    const u32 slots = m_slots.count();
    if (slots == 0) return false;
    u32 i = home(object);
    while (m_slots[i].object && m_slots[i].object != object) i = (i + 1) & (slots - 1);
    *at = i;
    return m_slots[i].object == object;
  }
  u32 home(const OIDInfo* object) const {
    // Fibonacci hashing of the address; its low bits are alignment.
    const u64 h = (u64)(uintptr_t)object * 0x9E3779B97F4A7C15ull;
    return (u32)(h >> 32) & (m_slots.count() - 1);
  }
  // Room for one more entry; false without memory.
  bool makeRoom();

  Utils::Vector<Entry> m_slots;  // a power of two of them, or none
  u32 m_count = 0;
};

// The relation of an attachment and reading or writing its facts.
struct ZytAttachment {
  const char* label;
  ZytObjectLinkCache cache;

  explicit ZytAttachment(const char* relation) : label(relation) {}
  // The getter: the cached reference, else the first fact's value (cached,
  // null when none). False when neither cache nor knowledge base had one.
  bool get(const ZytOIDRefBase& object, ZytOIDRef<>& out);
  // The setter: the object's facts of the relation replaced by one naming
  // the value (none for a null value), and the cache. False, nothing
  // changed, without memory.
  bool set(const ZytOIDRefBase& object, const ZytOIDRefBase& value);
};

class ZytSound;
class ZytMicrophone;
class ZytSimpleSound;
class ZytSoundInstance;

class ZytAudioEffectRegistry : public World::ZytAudioEffectRegistry {
public:
  static ZytAudioEffectRegistry* instance() { return s_instance ? s_instance : create(); }
  // Frees the registry (the application's exit and tests).
  static void destroyInstance();

  // Getters: ZY_E_INVALIDARG for a null object; ZY_E_FAIL (and a null effect)
  // for the first question about an object without an effect; else 0.
  ZyResult environmentEffect(const ZytStorableBase* environment, ZytOIDRef<>& out);
  ZyResult soundEffect(const ZytStorableBase* sound, ZytOIDRef<>& out);
  ZyResult microphoneEffect(const ZytStorableBase* microphone, ZytOIDRef<>& out);
  ZyResult simpleSoundEffect(const ZytStorableBase* simpleSound, ZytOIDRef<>& out);
  ZyResult instanceEffect(const ZytStorableBase* instance, ZytOIDRef<>& out);

  // Setters; a null object does nothing. False, nothing changed, without
  // memory.
  bool setEnvironmentEffect(const ZytStorableBase* environment, const ZytOIDRefBase& effect);
  // Also the effect of the sound's record in the sound manager.
  bool setSoundEffect(ZytSound* sound, const ZytOIDRefBase& effect);
  bool setMicrophoneEffect(const ZytStorableBase* microphone, const ZytOIDRefBase& effect);
  // Also hands the effect's context to the playing simple sound.
  bool setSimpleSoundEffect(ZytSimpleSound* simpleSound, const ZytOIDRefBase& effect);
  bool setInstanceEffect(const ZytStorableBase* instance, const ZytOIDRefBase& effect);

  // Removers, by the object's record.
  void removeEnvironment(const ZytOIDRefBase& environment) override;
  void removeSound(const ZytOIDRefBase& sound) { m_kinds[KIND_SOUND].cache.remove(sound.record()); }
  void removeMicrophone(const ZytOIDRefBase& microphone) { m_kinds[KIND_MICROPHONE].cache.remove(microphone.record()); }
  void removeSimpleSound(const ZytOIDRefBase& s) { m_kinds[KIND_SIMPLE_SOUND].cache.remove(s.record()); }
  void removeInstance(const ZytOIDRefBase& instance) { m_kinds[KIND_INSTANCE].cache.remove(instance.record()); }
  // Empties the five caches.
  void clear();

  // The world's form: by the environment's record, no code.
  void environmentEffect(const ZytOIDRefBase& environment, ZytOIDRefBase& effect) override;
  ZyResult effectOfRecord(u32 kind, const ZytOIDRefBase& object, ZytOIDRef<>& out);

  enum : u32 { KIND_ENVIRONMENT, KIND_SOUND, KIND_MICROPHONE, KIND_SIMPLE_SOUND, KIND_INSTANCE, KIND_COUNT };
  u32 cachedCount(u32 kind) const { return m_kinds[kind].cache.count(); }
  // The object's cached effect (null: it has none), without a count; null
  // when the object is not in the kind's cache.
  const ZytOIDRef<>* cachedEffect(u32 kind, const ZytStorableBase* object) const {
    return m_kinds[kind].cache.find(object->record().record());
  }

private:
  ZytAudioEffectRegistry();
  // Made on first use; null without memory.
  static ZytAudioEffectRegistry* create();
  ZyResult effectOf(u32 kind, const ZytStorableBase* object, ZytOIDRef<>& out);
  bool setEffect(u32 kind, const ZytStorableBase* object, const ZytOIDRefBase& effect);

  ZytAttachment m_kinds[KIND_COUNT];
  static ZytAudioEffectRegistry* s_instance;
};

class ZytAmbientSoundRegistry : public World::ZytAmbientSoundRegistry {
public:
  static ZytAmbientSoundRegistry* instance();
  static void destroyInstance();

  // The environment's ambient simple sound, null when none.
  ZytOIDRef<> ambientSound(const ZytOIDRefBase& environment) override;
  // False, nothing changed, without memory.
  bool setAmbientSound(const ZytOIDRefBase& environment, const ZytOIDRefBase& simpleSound);
  void remove(const ZytOIDRefBase& environment) override;
  void clear() { m_link.cache.clear(); }

  float ambientVolume() const { return m_volume; }
  ZyResult setAmbientVolume(float dB) {
    m_volume = dB;
    return ZY_OK;
  }
  u32 cachedCount() const { return m_link.cache.count(); }

private:
  ZytAmbientSoundRegistry();

  ZytAttachment m_link;
  float m_volume;
};
