/*
 * Carries out the Font handle's calls on the stored ZytFont it names. Calls on an existing font
 * first turn the handle into the loaded object: readers use implOf and fall back to an empty
 * answer or leave the caller's array alone, while writers use resolveAs and return its failure
 * code before anything changes. metricOf and setOnFont hold that pattern for the plain fields;
 * glyphs, kerning and measuring convert between the font's own structures and flat float arrays.
 */
#include "api/apifont.h"

#include <new>

#include "api/zyimp.h"
#include "world/font.h"

namespace Zy {

namespace {

// Serves the three metric getters through a member pointer. An answer of 0.0 means either a stored
// 0 or a font that did not resolve.
float metricOf(const Font& font, float (ZytFont::*getter)() const) {
  const ZytFont* f = implOf<ZytFont>(font);
  return f ? (f->*getter)() : 0.0f;
}

// A and V are deduced separately, so the argument types need not match the setter's exactly and
// convert at the call.
template <typename... A, typename... V>
ZyResult setOnFont(const Font& font, ZyResult (ZytFont::*setter)(A...), V... values) {
  ZytFont* f = nullptr;
  const ZyResult r = resolveAs(font, f);
  return ZY_FAILED(r) ? r : (f->*setter)(values...);
}

}  // namespace

Font::Font(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytFont>())); }
Font Font::find(const char* name) { return findByName<Font>(name, classNameOf<ZytFont>()); }
Font Font::cast(const Object& object) { return castExact<Font>(object, TYPE_FONT); }

Font Font::create(const char* name, const Database& database) {
  // The nothrow new hands createObject a null to report instead of throwing through the API.
  return createObject<Font>(name, classNameOf<ZytFont>(), database, INTERN_WITH_REFERENCES,
                            [] { return new (std::nothrow) ZytFont(); });
}

Shader Font::shader() const {
  const ZytFont* f = implOf<ZytFont>(*this);
  return f ? handleFor<Shader>(f->shader()) : Shader();
}

const char* Font::familyName() const {
  const ZytFont* f = implOf<ZytFont>(*this);
  return f ? f->familyNameText() : "";
}

const char* Font::styleName() const {
  const ZytFont* f = implOf<ZytFont>(*this);
  return f ? f->styleNameText() : "";
}

float Font::ascender() const { return metricOf(*this, &ZytFont::ascender); }
float Font::descender() const { return metricOf(*this, &ZytFont::descender); }
float Font::height() const { return metricOf(*this, &ZytFont::height); }

ZyResult Font::setShader(const Shader& shader) const {
  ZytFont* f = nullptr;
  ZyResult r = resolveAs(*this, f);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> s;
  // The shader is checked against TYPE_SURFACE before the font is touched. A null one passes and
  // leaves s null, so the font ends up without a shader.
  r = refCast(TYPE_SURFACE, shader, s);
  return ZY_FAILED(r) ? r : f->setShader(s);
}

ZyResult Font::setFamilyName(const char* name) const { return setOnFont(*this, &ZytFont::setFamilyName, name); }
ZyResult Font::setStyleName(const char* name) const { return setOnFont(*this, &ZytFont::setStyleName, name); }
ZyResult Font::setAscender(float value) const { return setOnFont(*this, &ZytFont::setAscender, value); }
ZyResult Font::setDescender(float value) const { return setOnFont(*this, &ZytFont::setDescender, value); }
ZyResult Font::setHeight(float value) const { return setOnFont(*this, &ZytFont::setHeight, value); }

ZyResult Font::addGlyph(u32 code, const float (&glyph)[6], const float (&texture)[4]) const {
  ZytFont* f = nullptr;
  const ZyResult r = resolveAs(*this, f);
  if (ZY_FAILED(r)) return r;
  const ZytGlyphRect rect = {glyph[0], glyph[1], glyph[2], glyph[3], glyph[4], glyph[5]};
  return f->addGlyph(code, rect, texture, true);
}

bool Font::glyph(u32 code, float (&glyph)[6], float (&texture)[4]) const {
  const ZytFont* f = implOf<ZytFont>(*this);
  // A failed handle and a code without a glyph both end as a null g, so either way the call
  // returns false before it writes to the arrays.
  const ZytFontGlyph* g = f ? f->findGlyph(code) : nullptr;
  if (!g) return false;
  const float rect[6] = {g->bounds[0], g->bounds[1], g->bounds[2], g->bounds[3], g->advance, g->extent};
  for (int i = 0; i < 6; ++i) glyph[i] = rect[i];
  for (int i = 0; i < 4; ++i) texture[i] = g->uv[i];
  return true;
}

void Font::glyphRect(u32 code, float (&glyph)[6]) const {
  const ZytFont* f = implOf<ZytFont>(*this);
  if (!f) return;
  ZytGlyphRect g;
  f->getGlyphRect(code, g);
  const float rect[6] = {g.minX, g.minY, g.maxX, g.maxY, g.advance, g.extent};
  for (int i = 0; i < 6; ++i) glyph[i] = rect[i];
}

ZyResult Font::setKerning(u32 first, u32 second, const float (&offset)[2]) const {
  ZytFont* f = nullptr;
  const ZyResult r = resolveAs(*this, f);
  return ZY_FAILED(r) ? r : f->setKerning(first, second, offset[0], offset[1], true);
}

bool Font::kerning(u32 first, u32 second, float (&offset)[2]) const {
  const ZytFont* f = implOf<ZytFont>(*this);
  const ZytFontKerning* k = f ? f->findKerning(first, second) : nullptr;
  if (!k) return false;
  offset[0] = k->dx;
  offset[1] = k->dy;
  return true;
}

void Font::measureString(const char* text, float (&rect)[6]) const {
  const ZytFont* f = implOf<ZytFont>(*this);
  if (!f) return;
  ZytGlyphRect m;
  f->measureString(text, m);
  // ZytGlyphRect is reused for the result: its advance and extent carry the text's x and y
  // extents, which land in rect[4] and rect[5].
  const float out[6] = {m.minX, m.minY, m.maxX, m.maxY, m.advance, m.extent};
  for (int i = 0; i < 6; ++i) rect[i] = out[i];
}

}  // namespace Zy
