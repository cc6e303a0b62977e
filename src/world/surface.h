// Surfaces: the materials meshes, skins and fonts draw with. Four colours,
// a shininess, five render flags and up to two texture maps. Rendering
// reads a surface once into its shader cache; later colour changes are
// pushed into that cache.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/reslink.h"

class ZytSurface : public ZytKnowable<ZytSurface> {
public:
  enum : u32 { TYPE_ID = 265 };
  // Render flags.
  enum : u32 {
    UseMaterialAmbient = 0x1,
    UseMaterialDiffuse = 0x2,
    AdditiveBlend = 0x10,
    DepthWriteDisable = 0x20,
    AlphaMask = 0x40,
  };

  // The defaults; the diffuse map when one is given.
  explicit ZytSurface(const ZytOIDRefBase& diffuseMap = ZytOIDRef<>::nullRef());
  // The restore form: no maps and no shader cache, for the store to fill.
  explicit ZytSurface(const OID* id);
  ~ZytSurface() override;

  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;
  ZyResult destroy() override;

  ZyResult setEmissiveColor(float r, float g, float b, float a);
  ZyResult setAmbientColor(float r, float g, float b, float a);
  ZyResult setDiffuseColor(float r, float g, float b, float a);
  ZyResult setSpecularColor(float r, float g, float b, float a);
  ZyResult setShininess(float shininess);
  ZyResult setDiffuseMap(const ZytOIDRefBase& map);
  ZyResult setSpecularMap(const ZytOIDRefBase& map);

  ZyResult setUseMaterialAmbient(bool on) { return setFlag(UseMaterialAmbient, on); }
  ZyResult setUseMaterialDiffuse(bool on) { return setFlag(UseMaterialDiffuse, on); }
  ZyResult setAdditiveBlend(bool on) { return setFlag(AdditiveBlend, on); }
  ZyResult setDepthWriteDisable(bool on) { return setFlag(DepthWriteDisable, on); }
  ZyResult setAlphaMask(bool on) { return setFlag(AlphaMask, on); }
  bool useMaterialAmbient() const { return (m_flags & UseMaterialAmbient) != 0; }
  bool useMaterialDiffuse() const { return (m_flags & UseMaterialDiffuse) != 0; }
  bool additiveBlend() const { return (m_flags & AdditiveBlend) != 0; }
  bool depthWriteDisable() const { return (m_flags & DepthWriteDisable) != 0; }
  bool alphaMask() const { return (m_flags & AlphaMask) != 0; }

  // Sets the alpha mask when the diffuse map's alphas are only 0 and 255;
  // never clears it.
  ZyResult optimize();

  // The loads of the two maps that are set (diffuse first).
  void queueDependencies(World::ZytSimpleLoadObject* load);
  // Each map's references, then the surface's own; false without memory
  // for the whole list.
  bool collectReferences(Utils::Vector<ZytOIDRef<>>& out);

  // Removes the attached shader cache from its manager and deletes it
  // unless another owner holds it; the surface forgets it in any case.
  void detachShaderCache();
  // The shader cache built from this surface (not owned); its manager
  // sets it.
  void setShaderCache(World::CacheShader* cache) { m_shaderCache = cache; }
  World::CacheShader* shaderCache() const { return m_shaderCache; }

  u32 flags() const { return m_flags; }
  const float* emissiveColor() const { return m_emissive; }
  const float* ambientColor() const { return m_ambient; }
  const float* diffuseColor() const { return m_diffuse; }
  const float* specularColor() const { return m_specular; }
  float shininess() const { return m_shininess; }
  const ZytOIDRef<>& diffuseMap() const { return m_diffuseMap; }
  const ZytOIDRef<>& specularMap() const { return m_specularMap; }

private:
  ZytSurface(const ZytSurface&) = delete;
  ZytSurface& operator=(const ZytSurface&) = delete;
  ZY_STORED_CLASS;

  void setDefaults();
  ZyResult setFlag(u32 bit, bool on);
  ZyResult setColour(float* colour, float r, float g, float b, float a);
  // Marks the surface modified and hands the colours to the shader cache.
  void colourChanged();

  u32 m_flags;
  float m_emissive[4];
  float m_ambient[4];
  float m_diffuse[4];
  float m_specular[4];
  float m_shininess;
  ZytOIDRef<> m_diffuseMap;
  ZytOIDRef<> m_specularMap;
  World::CacheShader* m_shaderCache;  // runtime, not owned
};
