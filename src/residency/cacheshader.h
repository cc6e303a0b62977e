// Shader caches and mesh elements. A shader cache holds, for one surface,
// the renderer shader, the material and the texture caches of its two
// maps, shared by every mesh element drawn with the surface, and binds
// them around each draw (a faded copy of itself for drawing with a fade).
// A mesh element is the model of the triangles of one mesh or skin that
// share a surface, drawn with that surface's shader cache.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/types.h"
#include "world/cacheobj.h"
#include "world/reslink.h"

namespace Draw {
class Material;
class Model;
class Shader;
class VertexArray;
}  // namespace Draw

class CacheManager;
class TextureCacheState;
class ZytBody;
class ZytSurface;

// What a shader cache reads of a surface: its colours, shininess, render
// flags and whether it has a specular map.
struct SurfaceSettings {
  float emissive[4];
  float ambient[4];
  float diffuse[4];
  float specular[4];
  float shininess;
  u32 flags;
  bool specularMap;

  explicit SurfaceSettings(const ZytSurface* surface);
  // A specular colour that scales to a byte colour that is not black,
  // with a shininess that is not 0.
  bool hasSpecular() const;
  // The diffuse alpha scaled to a byte is below 255.
  bool translucent() const;
};

class CacheShader : public World::CacheShader {
public:
  enum : u32 {
    // Shader flags.
    FLAG_DEPTH_WRITE = 1,
    FLAG_ALPHA = 2,
    // Layer flag bits.
    LAYER_SPECULAR = 1,
    LAYER_TEXTURE_TRANSFORM = 2,
    LAYER_FADED = 3,
    // Alpha test: greater than the reference.
    ALPHA_GREATER = 4,
    ALPHA_REFERENCE = 0x7f,
    // The material component overridden with the fade.
    DIFFUSE_ALPHA = 11,
  };

  // The surface (null: none) with its first and second maps (a null first
  // map draws with the default white texture), an additive blend or not,
  // and a material when asked. Registered as the surface's cache.
  CacheShader(const ZytOIDRefBase& surface, const ZytOIDRefBase& firstTexture, const ZytOIDRefBase& secondTexture,
              CacheManager* manager, bool additive, bool withMaterial);
  ~CacheShader() override;

  void applySurface(const ZytOIDRefBase& surface) override;
  Draw::Shader* shader() override { return m_shader; }
  Draw::Shader* begin(ZytBody* body, const Fade* fade) override;
  void end(const Fade* fade) override;

  // Attaches the surface (registering the cache for it) or detaches; the
  // textures, the faded copy and the material go.
  void setSurface(const ZytOIDRefBase& surface);
  void buildShader(bool additive);
  void buildMaterial();
  void applySettings(const SurfaceSettings& settings);

  const ZytOIDRef<>& surface() const { return m_surface; }
  Draw::Material* material() const { return m_material; }
  World::CacheTexture* texture(u32 i) const { return m_textures[i & 1].get(); }
  CacheShader* fadedCopy() const { return static_cast<CacheShader*>(m_faded.get()); }
  bool depthWrite() const { return m_depthWrite; }
  bool blended() const { return m_blended; }

private:
  // The fields as a new cache starts them.
  CacheShader(World::CacheManager* manager, bool additive);
  // The faded copy of a source.
  explicit CacheShader(CacheShader* source);
  CacheShader(const CacheShader&) = delete;
  CacheShader& operator=(const CacheShader&) = delete;

  void setTexture(u32 i, const CacheRef<World::CacheTexture>& cache);
  // Layer 0's blend and extra words.
  void setLayerWords(u32 blend, u32 extra);
  // The first map's transform state for the body; its flag on this shader
  // and the faded copy.
  void updateTransformState(ZytBody* body);
  // The live surface, or null.
  ZytSurface* liveSurface(StorablePtr& hold) const;
  CacheManager* owner() const;

  ZytOIDRef<> m_surface;
  Draw::Shader* m_shader;
  Draw::Material* m_material;
  CacheRef<World::CacheTexture> m_textures[2];
  TextureCacheState* m_textureStates[2];
  CacheRef<World::CacheShader> m_faded;
  u32 m_transformState;
  bool m_transformPushed;
  bool m_depthWrite;
  bool m_blended;
  bool m_additive;
};

class MeshElement : public World::MeshElement {
public:
  enum : u32 { STATE_BASE = 0x10, STATE_OWN_AMBIENT = 0x2, STATE_OWN_DIFFUSE = 0x4 };

  MeshElement(Draw::VertexArray* vertices, CacheManager* manager, const ZytOIDRefBase& surface);
  ~MeshElement() override;

  bool addTriangle(u16 a, u16 b, u16 c) override;
  Draw::Model* model() override { return m_model; }
  Draw::Shader* shader() override;
  Draw::Material* material() override;
  // Fog mode, the body's substitute surface, the shader bound around one
  // draw of the model; lights and material only while the view is lit.
  bool draw(CacheObject* bodyCache, void* fade) override;

  CacheShader* shaderCache() const { return static_cast<CacheShader*>(m_shaderCache.get()); }
  u32 stateFlags() const { return m_state; }

  // The surface's shader cache in the manager, made (with a material) when
  // it has none; the default shader cache without a surface.
  static CacheShader* shaderCacheFor(CacheManager* manager, const ZytOIDRefBase& surface);

private:
  MeshElement(const MeshElement&) = delete;
  MeshElement& operator=(const MeshElement&) = delete;

  CacheManager* m_manager;
  Draw::Model* m_model;
  CacheRef<World::CacheShader> m_shaderCache;
  // The shader cache of the last substitute surface drawn with.
  CacheRef<World::CacheShader> m_substitute;
  u32 m_state;
};
