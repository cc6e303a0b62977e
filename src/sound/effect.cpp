/*
 * Implements a stored audio effect over a context of the audio component, and the registries that
 * attach effects and ambient sounds to world objects. A question goes through the registry to an
 * attachment, which answers from its hash cache or else reads the knowledge base and remembers the
 * result, even "none". A write goes to the knowledge base first and to the cache last, so that a
 * refused write leaves the old answer in place. Cache keys are bare record pointers without a
 * count, so an object's entry has to be removed before its record goes away.
 */
#include "sound/effect.h"

#include <cstring>
#include <new>
#include <utility>

#include "kernel/kb/kb.h"
#include "kernel/store/oidinfo.h"
#include "sound/simplesound.h"
#include "sound/soundcom.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "utils/allocator.h"
#include "world/worldref.h"

// The context is transient, so a restored effect has none until onLoaded makes one. The parameter
// is stored as raw bits, and the type decides whether they are read as a float or an integer.
ZY_DECLARE_STORED(ZytAudioEffect, "LZytStorable<LZytAudioEffect;>;",
                  ZY_FIELD("i", m_type),
                  ZY_FIELD("I", m_parameter),
                  ZY_TRANSIENT("*B", m_context))

namespace {

// One relation serves all five kinds of object; the kind only selects which cache is used.
const char kEffectRelation[] = "__AudioEffectSound";
const char kAmbientRelation[] = "__AmbientSound";

ZytAmbientSoundRegistry* g_ambient = nullptr;

// Copies the bits without converting the number: 0x3F800000 gives 1.0f, where a cast would give
// about 1.07e9.
float floatOfBits(u32 bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

u32 bitsOfFloat(float f) {
  u32 bits;
  memcpy(&bits, &f, sizeof bits);
  return bits;
}

}  // namespace

// ---- the effect -----------------------------------------------------------

ZytAudioEffect::ZytAudioEffect() : m_type(0), m_parameter(0), m_context(nullptr) { makeContext(); }

// The context has to start null, because makeContext and the destructor release whatever the field
// holds.
ZytAudioEffect::ZytAudioEffect(const OID* id)
    : ZytKnowable<ZytAudioEffect>(id), m_type(0), m_parameter(0), m_context(nullptr) {}

ZytAudioEffect::~ZytAudioEffect() { AudioData::release(m_context); }

// Gives up the former context first, so a repeated load does not leak one. After a failure the
// field is null, and the other methods then work from the stored fields alone.
void ZytAudioEffect::makeContext() {
  AudioData::release(m_context);
  if (ZY_FAILED(Audio::create(Audio::CLSID_ContextImpl, &m_context))) m_context = nullptr;
}

int ZytAudioEffect::onLoaded() {
  makeContext();
  return ZytKnowable<ZytAudioEffect>::onLoaded();
}

ZyResult ZytAudioEffect::context(Audio::Context2** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = m_context;
  // This count belongs to the caller, who must release it; the effect keeps its own.
  if (m_context) m_context->AddRef();
  return ZY_OK;
}

// Returning before the assignment keeps the stored type in step with the context when the context
// refuses. Without a context the type is simply stored.
ZyResult ZytAudioEffect::setType(s32 type) {
  if (m_context) {
    const ZyResult r = m_context->setType(type);
    if (ZY_FAILED(r)) return r;
  }
  m_type = type;
  setModified(true);
  return ZY_OK;
}

// The stored value answers even when no context could be made; the second index plays no part in
// that case.
float ZytAudioEffect::floatParameter(s32 number, s32 second) {
  if (m_type == TYPE_FLOAT && number == 0) return floatOfBits(m_parameter);
  return m_context ? m_context->floatParameter((u32)number, (u32)second) : 0.0f;
}

s32 ZytAudioEffect::intParameter(s32 number, s32 second) {
  if (m_type == TYPE_REVERB && number == 1) return (s32)m_parameter;
  return m_context ? m_context->intParameter((u32)number, (u32)second) : 0;
}

// The stored copy is taken whether or not there is a context, and only that copy marks the object
// modified. Other parameters live in the context alone and are dropped without one.
ZyResult ZytAudioEffect::setFloatParameter(s32 number, s32 second, float value) {
  if (m_type == TYPE_FLOAT && number == 0) {
    m_parameter = bitsOfFloat(value);
    setModified(true);
  }
  if (m_context) m_context->setFloatParameter((u32)number, (u32)second, value);
  return ZY_OK;
}

ZyResult ZytAudioEffect::setIntParameter(s32 number, s32 second, s32 value) {
  if (m_type == TYPE_REVERB && number == 1) {
    m_parameter = (u32)value;
    setModified(true);
  }
  if (m_context) m_context->setIntParameter((u32)number, (u32)second, value);
  return ZY_OK;
}

// The returned reference carries the count taken by context(), so it does not depend on the hold,
// which ends with this function.
WorldSound::ComRef<Audio::Context2> effectContext(const ZytOIDRefBase& effect) {
  WorldSound::ComRef<Audio::Context2> context;
  StorablePtr hold;
  if (ZytAudioEffect* e = loadAs<ZytAudioEffect>(effect, hold)) e->context(context.out());
  return context;
}

// ---- caches ---------------------------------------------------------------

bool ZytObjectLinkCache::makeRoom() {
  const u32 slots = m_slots.count();
  // Counts the entry about to be added: with 16 slots the eighth fits (16 <= 16), the ninth (18 >
  // 16) doubles the table to 32. The free half also guarantees that every probe meets a free slot
  // and ends.
  if (2 * (m_count + 1) <= slots) return true;
  Utils::Vector<Entry> old(std::move(m_slots));
  // Sizes run 16, 32, 64 and so on; they must stay powers of two because probing wraps with a mask
  // of slots - 1.
  if (!m_slots.resize(slots ? 2 * slots : 16)) {
    m_slots = std::move(old);
    return false;
  }
  for (u32 i = 0; i < old.count(); ++i) {
    if (!old[i].object) continue;
    u32 at = 0;
    // Homes depend on the table size, so each entry is placed anew. locate answers false here, as
    // no object occurs twice, but still yields the free slot.
    locate(old[i].object, &at);
    m_slots[at] = old[i];
  }
  return true;
}

bool ZytObjectLinkCache::set(OIDInfo* object, const ZytOIDRefBase& value) {
  if (!object) return true;
  u32 at = 0;
  if (locate(object, &at)) {
    m_slots[at].value = value;
    return true;
  }
  if (!makeRoom()) return false;
  // The first probe's slot is stale if the table grew, and was never set if there was no table.
  locate(object, &at);
  m_slots[at].object = object;
  m_slots[at].value = value;
  ++m_count;
  return true;
}

void ZytObjectLinkCache::remove(const OIDInfo* object) {
  u32 at = 0;
  if (!object || !locate(object, &at)) return;
  // Later entries of the run move back into the hole, so that no probe
  // stops short of them.
  const u32 mask = m_slots.count() - 1;
  u32 hole = at;
  // The walk covers the rest of the run, wrapping at the end of the table, and stops at the first
  // free slot.
  for (u32 i = (hole + 1) & mask; m_slots[i].object; i = (i + 1) & mask) {
    // With 16 slots and the hole at 5, an entry at 6 with home 5 moves (1 >= 1) and the hole
    // becomes 6. An entry at 7 with home 7 then stays (0 >= 1 fails), since a probe for it starts
    // beyond the hole.
    const u32 wanted = home(m_slots[i].object);
    // The entry may fill the hole when its home is not in (hole, i].
    if (((i - wanted) & mask) >= ((i - hole) & mask)) {
      m_slots[hole] = m_slots[i];
      hole = i;
    }
  }
  // The final hole may still hold a copy of the entry moved last; left in place, that object would
  // occur twice.
  m_slots[hole].object = nullptr;
  m_slots[hole].value.release();
  --m_count;
}

void ZytObjectLinkCache::clear() {
  m_slots.clear();
  m_count = 0;
}

// ---- facts ----------------------------------------------------------------

bool ZytAttachment::get(const ZytOIDRefBase& object, ZytOIDRef<>& out) {
  // A cached null counts as an answer, so this returns true with a null reference for an object
  // known to have none.
  if (const ZytOIDRef<>* cached = cache.find(object.record())) {
    out = *cached;
    return true;
  }
  KnowledgeBase* kb = KnowledgeBase::instance();
  // Taken before the first lookup, so that a refusal in any of the steps below is noticed.
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytOIDRef<> concept;
  ZytKBScope* scope = nullptr;
  kb->scopeOfObject(object, concept, &scope);
  ZytOIDRef<> relation;
  if (scope) scope->findConcept(label, relation);
  out.release();
  bool found = false;
  if (!relation.isNull()) {
    KBFactIterator facts(kb, concept, relation);
    if (!facts.atEnd()) {
      kb->objectOfConcept(facts.value(), out);
      found = true;
    }
  }
  // A link not found for want of memory is not "none": nothing cached.
  if (Utils::refusedSince(refused)) {
    // Drops whatever was found, so the caller sees null and a later question asks the knowledge
    // base again.
    out.release();
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  // "None" is cached too: the first question about such an object returns false, later ones true
  // with null. If the entry finds no room, the answer still stands and is merely looked up again
  // next time.
  cache.set(object.record(), out);
  return found;
}

bool ZytAttachment::set(const ZytOIDRefBase& object, const ZytOIDRefBase& value) {
  // The cache's entry has its room before anything changes.
  if (!cache.reserve(object.record())) return false;
  KnowledgeBase* kb = KnowledgeBase::instance();
  ZytOIDRef<> concept;
  ZytKBScope* scope = nullptr;
  kb->scopeOfObject(object, concept, &scope);
  if (scope) {
    const u32 refused = Utils::Allocator::refusedRequests();
    ZytOIDRef<> relation;
    scope->findOrCreateConcept(label, relation);
    if (relation.isNull()) return false;
    ZytOIDRef<> valueConcept;
    if (!value.isNull()) kb->conceptOfObject(value, valueConcept);
    // A concept not found for want of memory is not "none".
    if (valueConcept.isNull() && Utils::refusedSince(refused)) return false;
    // Every earlier fact of the relation goes; whole or not at all.
    if (!scope->replaceFacts(concept, relation, valueConcept, true)) return false;
  }
  // Needs no new memory for the table, since reserve made the room above.
  cache.set(object.record(), value);
  return true;
}

// ---- the effect registry ----------------------------------------------------

ZytAudioEffectRegistry::ZytAudioEffectRegistry()
    : m_kinds{ZytAttachment(kEffectRelation), ZytAttachment(kEffectRelation), ZytAttachment(kEffectRelation),
              ZytAttachment(kEffectRelation), ZytAttachment(kEffectRelation)} {}

ZytAudioEffectRegistry* ZytAudioEffectRegistry::s_instance = nullptr;

// After a failed allocation the pointer stays null, so the next instance() tries again.
ZytAudioEffectRegistry* ZytAudioEffectRegistry::create() {
  s_instance = new (std::nothrow) ZytAudioEffectRegistry();
  return s_instance;
}

void ZytAudioEffectRegistry::destroyInstance() {
  delete s_instance;
  s_instance = nullptr;
}

ZyResult ZytAudioEffectRegistry::effectOfRecord(u32 kind, const ZytOIDRefBase& object, ZytOIDRef<>& out) {
  if (object.isNull()) return ZY_E_INVALIDARG;
  return m_kinds[kind].get(object, out) ? ZY_OK : ZY_E_FAIL;
}

ZyResult ZytAudioEffectRegistry::effectOf(u32 kind, const ZytStorableBase* object, ZytOIDRef<>& out) {
  if (!object) return ZY_E_INVALIDARG;
  return effectOfRecord(kind, object->record(), out);
}

// A null object or record counts as success and changes nothing; false is left to mean that the
// attachment failed.
bool ZytAudioEffectRegistry::setEffect(u32 kind, const ZytStorableBase* object, const ZytOIDRefBase& effect) {
  return !object || object->record().isNull() || m_kinds[kind].set(object->record(), effect);
}

ZyResult ZytAudioEffectRegistry::environmentEffect(const ZytStorableBase* environment, ZytOIDRef<>& out) {
  return effectOf(KIND_ENVIRONMENT, environment, out);
}
ZyResult ZytAudioEffectRegistry::soundEffect(const ZytStorableBase* sound, ZytOIDRef<>& out) {
  return effectOf(KIND_SOUND, sound, out);
}
ZyResult ZytAudioEffectRegistry::microphoneEffect(const ZytStorableBase* microphone, ZytOIDRef<>& out) {
  return effectOf(KIND_MICROPHONE, microphone, out);
}
ZyResult ZytAudioEffectRegistry::simpleSoundEffect(const ZytStorableBase* simpleSound, ZytOIDRef<>& out) {
  return effectOf(KIND_SIMPLE_SOUND, simpleSound, out);
}
ZyResult ZytAudioEffectRegistry::instanceEffect(const ZytStorableBase* instance, ZytOIDRef<>& out) {
  return effectOf(KIND_INSTANCE, instance, out);
}

// The code can be dropped because the local reference is null after every failure, so the caller's
// old value is always overwritten.
void ZytAudioEffectRegistry::environmentEffect(const ZytOIDRefBase& environment, ZytOIDRefBase& effect) {
  ZytOIDRef<> out;
  effectOfRecord(KIND_ENVIRONMENT, environment, out);
  effect = out;
}

bool ZytAudioEffectRegistry::setEnvironmentEffect(const ZytStorableBase* environment, const ZytOIDRefBase& effect) {
  return setEffect(KIND_ENVIRONMENT, environment, effect);
}

bool ZytAudioEffectRegistry::setSoundEffect(ZytSound* sound, const ZytOIDRefBase& effect) {
  if (!sound) return true;
  if (!setEffect(KIND_SOUND, sound, effect)) return false;
  ZytSoundManager* manager = ZytSoundManager::instance();
  // The manager's record holds an effect of its own, which would otherwise keep the old one.
  // Without a manager or a record there is nothing more to update.
  if (ZytSoundRecord* record = manager ? manager->soundRecord(sound->record()) : nullptr) record->effect = effect;
  return true;
}

bool ZytAudioEffectRegistry::setMicrophoneEffect(const ZytStorableBase* microphone, const ZytOIDRefBase& effect) {
  return setEffect(KIND_MICROPHONE, microphone, effect);
}

bool ZytAudioEffectRegistry::setSimpleSoundEffect(ZytSimpleSound* simpleSound, const ZytOIDRefBase& effect) {
  if (!simpleSound) return true;
  if (!setEffect(KIND_SIMPLE_SOUND, simpleSound, effect)) return false;
  // Reached only once the attachment is stored, so a failed set leaves the sound's current effect
  // alone.
  simpleSound->applyAudioEffect(effect);
  return true;
}

bool ZytAudioEffectRegistry::setInstanceEffect(const ZytStorableBase* instance, const ZytOIDRefBase& effect) {
  return setEffect(KIND_INSTANCE, instance, effect);
}

// Forgets the cached answer only; the fact stays in the knowledge base. A leftover entry could
// answer for a new object whose record reuses the address.
void ZytAudioEffectRegistry::removeEnvironment(const ZytOIDRefBase& environment) {
  m_kinds[KIND_ENVIRONMENT].cache.remove(environment.record());
}

void ZytAudioEffectRegistry::clear() {
  for (ZytAttachment& kind : m_kinds) kind.cache.clear();
}

// ---- the ambient registry ---------------------------------------------------

ZytAmbientSoundRegistry::ZytAmbientSoundRegistry() : m_link(kAmbientRelation), m_volume(0.0f) {}

ZytAmbientSoundRegistry* ZytAmbientSoundRegistry::instance() {
  if (!g_ambient) g_ambient = new (std::nothrow) ZytAmbientSoundRegistry();
  return g_ambient;
}

void ZytAmbientSoundRegistry::destroyInstance() {
  delete g_ambient;
  g_ambient = nullptr;
}

// The result of get is not needed: the reference is null both for "none" and for a failed lookup.
ZytOIDRef<> ZytAmbientSoundRegistry::ambientSound(const ZytOIDRefBase& environment) {
  ZytOIDRef<> out;
  if (!environment.isNull()) m_link.get(environment, out);
  return out;
}

bool ZytAmbientSoundRegistry::setAmbientSound(const ZytOIDRefBase& environment, const ZytOIDRefBase& simpleSound) {
  return environment.isNull() || m_link.set(environment, simpleSound);
}

void ZytAmbientSoundRegistry::remove(const ZytOIDRefBase& environment) { m_link.cache.remove(environment.record()); }
