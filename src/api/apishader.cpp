/*
 * Reads and changes the ZytSurface behind a shader handle. Colours, flags and maps each have a
 * reading and a writing helper, and the public calls pass these a flag bit or a pointer to the
 * surface member to use; shininess and optimize resolve the surface themselves. Reads answer
 * zeros, false or a null map when there is no surface. Writes return the code of the failed
 * resolve before anything is changed, and otherwise the code of the surface's own setter.
 */
#include "api/apishader.h"

#include <new>

#include "api/apitexture.h"
#include "api/zyimp.h"
#include "world/surface.h"

namespace Zy {

namespace {

// The member pointer lets the four colours share one resolve and one fallback. The getter must
// point at four floats, which become x, y, z and w in that order.
Vec4f colourOf(const Shader& shader, const float* (ZytSurface::*getter)() const) {
  const ZytSurface* s = implOf<ZytSurface>(shader);
  if (!s) return Vec4f{0, 0, 0, 0};
  const float* c = (s->*getter)();
  return Vec4f{c[0], c[1], c[2], c[3]};
}

// Hands the components over in the order colourOf reads them, x to w, so a colour that is read and
// set again keeps its channels.
ZyResult setColour(const Shader& shader, const Vec4f& c, ZyResult (ZytSurface::*setter)(float, float, float, float)) {
  ZytSurface* s = nullptr;
  const ZyResult r = resolveAs(shader, s);
  if (ZY_FAILED(r)) return r;
  return (s->*setter)(c.x, c.y, c.z, c.w);
}

// Masks one bit out of the surface's flags: with flags of 5, a bit of 4 answers true and a bit of
// 2 false.
bool flagOf(const Shader& shader, u32 bit) {
  const ZytSurface* s = implOf<ZytSurface>(shader);
  return s && (s->flags() & bit) != 0;
}

// The change goes through the surface's setter for that flag, not through a bit mask as in flagOf.
ZyResult setFlag(const Shader& shader, bool on, ZyResult (ZytSurface::*setter)(bool)) {
  ZytSurface* s = nullptr;
  const ZyResult r = resolveAs(shader, s);
  if (ZY_FAILED(r)) return r;
  return (s->*setter)(on);
}

TextureEffect mapOf(const Shader& shader, const ZytOIDRef<>& (ZytSurface::*getter)() const) {
  const ZytSurface* s = implOf<ZytSurface>(shader);
  return s ? handleFor<TextureEffect>((s->*getter)()) : TextureEffect();
}

// The shader is resolved before the texture is checked, so when both are bad the caller gets the
// shader's code. The setter runs only after both pass, which leaves the old map in place when the
// texture is refused.
ZyResult setMap(const Shader& shader, const TextureEffect& texture, ZyResult (ZytSurface::*setter)(const ZytOIDRefBase&)) {
  ZytSurface* s = nullptr;
  ZyResult r = resolveAs(shader, s);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> map;
  // refCast lets a null texture through as a null reference; that is how a map is cleared.
  r = refCast(TYPE_TEXTURE_EFFECT, texture, map);
  if (ZY_FAILED(r)) return r;
  return (s->*setter)(map);
}

}  // namespace

Shader::Shader(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytSurface>())); }

Shader Shader::find(const char* name) { return findByName<Shader>(name, classNameOf<ZytSurface>()); }

Shader Shader::cast(const Object& object) { return castExact<Shader>(object, TYPE_SURFACE); }

Shader Shader::create(const char* name, const TextureEffect& texture, const Database& database) {
  ZytOIDRef<> map;
  // The texture is checked before createObject runs, so a refused one makes no object under the
  // name.
  if (ZY_FAILED(refCast(TYPE_TEXTURE_EFFECT, texture, map))) return Shader();
  return createObject<Shader>(name, classNameOf<ZytSurface>(), database, INTERN_WITH_REFERENCES,
                              [&map] { return new (std::nothrow) ZytSurface(map); });
}

Vec4f Shader::diffuseColor() const { return colourOf(*this, &ZytSurface::diffuseColor); }
Vec4f Shader::ambientColor() const { return colourOf(*this, &ZytSurface::ambientColor); }
Vec4f Shader::specularColor() const { return colourOf(*this, &ZytSurface::specularColor); }
Vec4f Shader::emissiveColor() const { return colourOf(*this, &ZytSurface::emissiveColor); }

float Shader::shininess() const {
  const ZytSurface* s = implOf<ZytSurface>(*this);
  return s ? s->shininess() : 0.0f;
}

TextureEffect Shader::diffuseMap() const { return mapOf(*this, &ZytSurface::diffuseMap); }
TextureEffect Shader::specularMap() const { return mapOf(*this, &ZytSurface::specularMap); }

// A flag getter names the flag's bit while its setter names a member function, so a new flag needs
// both in ZytSurface.
bool Shader::useMaterialAmbient() const { return flagOf(*this, ZytSurface::UseMaterialAmbient); }
bool Shader::useMaterialDiffuse() const { return flagOf(*this, ZytSurface::UseMaterialDiffuse); }
bool Shader::additiveBlend() const { return flagOf(*this, ZytSurface::AdditiveBlend); }
bool Shader::depthWriteDisable() const { return flagOf(*this, ZytSurface::DepthWriteDisable); }
bool Shader::alphaMask() const { return flagOf(*this, ZytSurface::AlphaMask); }

ZyResult Shader::setDiffuseColor(const Vec4f& c) const { return setColour(*this, c, &ZytSurface::setDiffuseColor); }
ZyResult Shader::setAmbientColor(const Vec4f& c) const { return setColour(*this, c, &ZytSurface::setAmbientColor); }
ZyResult Shader::setSpecularColor(const Vec4f& c) const { return setColour(*this, c, &ZytSurface::setSpecularColor); }
ZyResult Shader::setEmissiveColor(const Vec4f& c) const { return setColour(*this, c, &ZytSurface::setEmissiveColor); }

ZyResult Shader::setShininess(float shininess) const {
  ZytSurface* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  if (ZY_FAILED(r)) return r;
  return s->setShininess(shininess);
}

ZyResult Shader::setDiffuseMap(const TextureEffect& texture) const {
  return setMap(*this, texture, &ZytSurface::setDiffuseMap);
}
ZyResult Shader::setSpecularMap(const TextureEffect& texture) const {
  return setMap(*this, texture, &ZytSurface::setSpecularMap);
}

ZyResult Shader::setUseMaterialAmbient(bool on) const { return setFlag(*this, on, &ZytSurface::setUseMaterialAmbient); }
ZyResult Shader::setUseMaterialDiffuse(bool on) const { return setFlag(*this, on, &ZytSurface::setUseMaterialDiffuse); }
ZyResult Shader::setAdditiveBlend(bool on) const { return setFlag(*this, on, &ZytSurface::setAdditiveBlend); }
ZyResult Shader::setDepthWriteDisable(bool on) const { return setFlag(*this, on, &ZytSurface::setDepthWriteDisable); }
ZyResult Shader::setAlphaMask(bool on) const { return setFlag(*this, on, &ZytSurface::setAlphaMask); }

ZyResult Shader::optimize() const {
  ZytSurface* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  if (ZY_FAILED(r)) return r;
  return s->optimize();
}

}  // namespace Zy
