/*
 * Holds its values as plain fields and marks the object modified whenever a setter changes one.
 * The lights are a counted block grown through storedArray: setEntries fixes the count, then
 * setEntry fills places below it. The ambient sound and audio effect are not fields; their getters
 * ask the world registries by this object's record, and the destructor takes that record out of
 * them again.
 */
#include "world/environ.h"

#include "kernel/store/storedarray.h"
#include "world/soundlink.h"

ZY_DECLARE_EMBEDDED(ZytEnvironment::LightEntry, nullptr,
                    ZY_FIELD("LVec3f;", direction),
                    ZY_FIELD("LVec3f;", color))

ZY_DECLARE_STORED(ZytEnvironment, "LZytStorable<LZytEnvironment;>;",
                  ZY_FIELD("I", m_flags),
                  ZY_FIELD("F", m_fogStart),
                  ZY_FIELD("F", m_fogEnd),
                  ZY_FIELD("LColor4b;", m_fogColor),
                  ZY_FIELD("LVec3f;", m_sceneAmbient),
                  ZY_FIELD("@", m_skyBox),
                  ZY_FIELD("I", m_lightCount),
                  ZY_FIELD("*(lightCount)LZytEnvironment_LightEntry;", m_lights),
                  ZY_TRANSIENT("I", m_lightRoom))

ZytEnvironment::ZytEnvironment() {}

ZytEnvironment::ZytEnvironment(const OID* id) : ZytKnowable<ZytEnvironment>(id) {}

ZytEnvironment::~ZytEnvironment() {
  // Without a record there is no key under which a registry could know this environment. Each
  // registry is tested too, since instance() can be null.
  if (!record().isNull()) {
    if (World::ZytAmbientSoundRegistry* ambient = World::ZytAmbientSoundRegistry::instance())
      ambient->remove(record());
    if (World::ZytAudioEffectRegistry* effects = World::ZytAudioEffectRegistry::instance())
      effects->removeEnvironment(record());
  }
  storedArray(m_lights, m_lightCount, m_lightRoom).clear();
}

int ZytEnvironment::onLoaded() {
  // A stored count without its block counts nothing.
  if (!m_lights) m_lightCount = 0;
  return ZytKnowable<ZytEnvironment>::onLoaded();
}

void ZytEnvironment::setEntries(u32 count) {
  StoredArray<LightEntry> lights = storedArray(m_lights, m_lightCount, m_lightRoom);
  if (count > m_lightCount) {
    // Growing from 1 to 3 reserves 3 places, zeroes entries 1 and 2, then sets the count. Without
    // memory the old count and entries stay and nothing is marked modified.
    if (!lights.reserve(count)) return;
    // Entries not yet set are zero.
    for (u32 i = m_lightCount; i < count; ++i) m_lights[i] = LightEntry();
  } else {
    for (u32 i = count; i < m_lightCount; ++i) m_lights[i] = LightEntry();
  }
  m_lightCount = count;
  setModified(true);
}

// An index at or past the count is ignored, so setEntries has to come first.
void ZytEnvironment::setEntry(u32 index, const Vec3f& direction, const Vec3f& color) {
  if (index >= m_lightCount) return;
  m_lights[index].direction = direction;
  m_lights[index].color = color;
  setModified(true);
}

void ZytEnvironment::setFogStart(float v) {
  setModified(true);
  m_fogStart = v;
}

void ZytEnvironment::setFogEnd(float v) {
  setModified(true);
  m_fogEnd = v;
}

void ZytEnvironment::setFogColor(const Color4b& c) {
  setModified(true);
  m_fogColor = c;
}

void ZytEnvironment::setSceneAmbient(const Vec3f& c) {
  setModified(true);
  m_sceneAmbient = c;
}

void ZytEnvironment::setSkyBox(const ZytOIDRefBase& skyBox) {
  setModified(true);
  m_skyBox = skyBox;
}

void ZytEnvironment::setFlag(u32 bit, u32 on) {
  setModified(true);
  // Only bit 0 of on decides: with m_flags 3, bit 1 and on 2, the result is 3 & ~1 = 2.
  m_flags = (on & 1) ? (m_flags | bit) : (m_flags & ~bit);
}

void ZytEnvironment::setFogging(u32 on) { setFlag(FOGGING, on); }
void ZytEnvironment::setSkyLighting(u32 on) { setFlag(SKY_LIGHTING, on); }

ZytOIDRef<> ZytEnvironment::getAmbientSound() {
  World::ZytAmbientSoundRegistry* ambient = World::ZytAmbientSoundRegistry::instance();
  return ambient ? ambient->ambientSound(record()) : ZytOIDRef<>();
}

ZytOIDRef<> ZytEnvironment::getAudioEffect() {
  World::ZytAudioEffectRegistry* effects = World::ZytAudioEffectRegistry::instance();
  // Stays a null reference when there is no registry.
  ZytOIDRef<> out;
  if (effects) effects->environmentEffect(record(), out);
  return out;
}
