// Shaders: the materials of mesh surfaces and fonts. Four colours, a
// shininess, two texture maps and five render flags; colour changes reach
// a shader that is being drawn at once.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"
#include "maths/vec.h"

namespace Zy {

class Database;
class TextureEffect;

// The codes the calls raise (a refused texture: ZY_E_NULL_HANDLE not loadable,
// ZY_E_WRONG_TYPE another type; null is no texture):
// | call                         | codes                                              |
// | create                       | a refused texture; ZY_E_NAME_EXISTS the name is    |
// |                              | empty or taken; ZY_E_CREATE_FAILED the shader      |
// |                              | cannot be made or stored                           |
// | find, cast, Shader(name)     | none (a null shader)                               |
// | the getters                  | ZY_E_NULL_HANDLE the handle names nothing          |
// |                              | loadable; ZY_E_WRONG_TYPE no shader (zeros, null   |
// |                              | maps, false)                                       |
// | the colour, shininess and    | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (no value is     |
// | flag setters, optimize       | checked)                                           |
// | setDiffuseMap, setSpecularMap| ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused       |
// |                              | texture                                            |
class Shader : public Object {
public:
  Shader() {}
  explicit Shader(const char* name);

  static Shader find(const char* name);
  // A non-null texture becomes the diffuse map.
  static Shader create(const char* name, const TextureEffect& texture, const Database& database);
  static Shader cast(const Object& object);
  static u32 typeId() { return TYPE_SURFACE; }

  // Red, green, blue, alpha; all zero when unresolved.
  Vec4f diffuseColor() const;
  Vec4f ambientColor() const;
  Vec4f specularColor() const;
  Vec4f emissiveColor() const;
  float shininess() const;
  TextureEffect diffuseMap() const;
  TextureEffect specularMap() const;
  bool useMaterialAmbient() const;
  bool useMaterialDiffuse() const;
  bool additiveBlend() const;
  bool depthWriteDisable() const;
  bool alphaMask() const;

  ZyResult setDiffuseColor(const Vec4f& color) const;
  ZyResult setAmbientColor(const Vec4f& color) const;
  ZyResult setSpecularColor(const Vec4f& color) const;
  ZyResult setEmissiveColor(const Vec4f& color) const;
  ZyResult setShininess(float shininess) const;
  // A null texture clears the map.
  ZyResult setDiffuseMap(const TextureEffect& texture) const;
  ZyResult setSpecularMap(const TextureEffect& texture) const;
  ZyResult setUseMaterialAmbient(bool on) const;
  ZyResult setUseMaterialDiffuse(bool on) const;
  ZyResult setAdditiveBlend(bool on) const;
  ZyResult setDepthWriteDisable(bool on) const;
  ZyResult setAlphaMask(bool on) const;
  // Sets the alpha mask when the diffuse map's top level has only fully
  // opaque and fully clear texels; never clears it.
  ZyResult optimize() const;
};

}  // namespace Zy
