// Environments: the surroundings of a zone (fog, sky box, scene ambient
// colour, directional lights). Its ambient sound and audio effect live in
// the world-sound registries, keyed by the environment.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "maths/color.h"
#include "maths/vec.h"
#include "utils/types.h"

class ZytEnvironment : public ZytKnowable<ZytEnvironment> {
public:
  enum : u32 { TYPE_ID = 545, FOGGING = 0x1, SKY_LIGHTING = 0x2 };

  struct LightEntry {
    Vec3f direction;
    Vec3f color;
    LightEntry() : direction{0, 0, 0}, color{0, 0, 0} {}
  };

  ZytEnvironment();
  explicit ZytEnvironment(const OID* id);
  ~ZytEnvironment() override;

  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;

  // New entries are zero.
  void setEntries(u32 count);
  void setEntry(u32 index, const Vec3f& direction, const Vec3f& color);
  u32 entryCount() const { return m_lightCount; }
  const LightEntry& entry(u32 i) const { return m_lights[i]; }

  void setFogStart(float v);
  void setFogEnd(float v);
  void setFogColor(const Color4b& c);
  void setSceneAmbient(const Vec3f& c);
  void setSkyBox(const ZytOIDRefBase& skyBox);
  // The low bit of the value.
  void setFogging(u32 on);
  void setSkyLighting(u32 on);

  u32 flags() const { return m_flags; }
  float fogStart() const { return m_fogStart; }
  float fogEnd() const { return m_fogEnd; }
  const Color4b& fogColor() const { return m_fogColor; }
  const Vec3f& sceneAmbient() const { return m_sceneAmbient; }
  const ZytOIDRef<>& skyBox() const { return m_skyBox; }

  ZytOIDRef<> getAmbientSound();
  ZytOIDRef<> getAudioEffect();

private:
  ZytEnvironment(const ZytEnvironment&) = delete;
  ZytEnvironment& operator=(const ZytEnvironment&) = delete;
  ZY_STORED_CLASS;

  void setFlag(u32 bit, u32 on);

  u32 m_flags = 0;
  float m_fogStart = 0;
  float m_fogEnd = 0;
  Color4b m_fogColor{0, 0, 0, 0};
  Vec3f m_sceneAmbient{0.6f, 0.6f, 0.6f};
  ZytOIDRef<> m_skyBox;
  u32 m_lightCount = 0;
  LightEntry* m_lights = nullptr;
  u32 m_lightRoom = 0;  // runtime
};
