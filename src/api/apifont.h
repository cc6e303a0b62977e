// Fonts: stored bitmap fonts. A shader whose diffuse map holds the glyph
// images, a family and a style name, three vertical metrics, a glyph per
// character code and kerning offsets per pair; strings are measured for
// layout. Characters are single bytes.
#pragma once

#include "api/apishader.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "utils/types.h"

namespace Zy {

class Database;

// The codes the calls raise:
// | call                         | codes                                              |
// | create                       | ZY_E_NAME_EXISTS the name is empty or taken;       |
// |                              | ZY_E_CREATE_FAILED the font cannot be made or      |
// |                              | stored                                             |
// | find, cast, Font(name)       | none (a null font)                                 |
// | shader, familyName,          | ZY_E_NULL_HANDLE the handle names nothing          |
// | styleName, ascender,         | loadable; ZY_E_WRONG_TYPE no font (a null shader,  |
// | descender, height, glyph,    | "", 0.0, false, nothing written)                   |
// | glyphRect, kerning,          |                                                    |
// | measureString                |                                                    |
// | setShader                    | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; for the shader  |
// |                              | ZY_E_NULL_HANDLE not loadable, ZY_E_WRONG_TYPE     |
// |                              | another type (null: none)                          |
// | setFamilyName ... setHeight  | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE                  |
// | addGlyph, setKerning         | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE;                 |
// |                              | ZY_E_OUTOFMEMORY no memory for a new entry         |
class Font : public Object {
public:
  Font() {}
  explicit Font(const char* name);
  static Font find(const char* name);
  static Font cast(const Object& object);
  static u32 typeId() { return TYPE_FONT; }
  // No shader, empty names and tables, the three metrics 0.
  static Font create(const char* name, const Database& database);

  Shader shader() const;
  // The text belongs to the font: valid while it is loaded and unchanged;
  // "" when unresolved.
  const char* familyName() const;
  const char* styleName() const;
  float ascender() const;
  float descender() const;
  // The line advance.
  float height() const;
  ZyResult setShader(const Shader& shader) const;
  ZyResult setFamilyName(const char* name) const;
  ZyResult setStyleName(const char* name) const;
  ZyResult setAscender(float value) const;
  ZyResult setDescender(float value) const;
  ZyResult setHeight(float value) const;

  // glyph: box min x, min y, max x, max y relative to the pen, advance,
  // extent; texture: u and v of one corner, then of the opposite one. A
  // code that has a glyph gets the new one.
  ZyResult addGlyph(u32 code, const float (&glyph)[6], const float (&texture)[4]) const;
  // False, writing nothing, when the code has no glyph.
  bool glyph(u32 code, float (&glyph)[6], float (&texture)[4]) const;
  // Six zeros when the code has no glyph; nothing written when unresolved.
  void glyphRect(u32 code, float (&glyph)[6]) const;
  ZyResult setKerning(u32 first, u32 second, const float (&offset)[2]) const;
  bool kerning(u32 first, u32 second, float (&offset)[2]) const;
  // Box min x, min y, max x, max y, extent x, extent y of the text from a
  // pen at the origin; nothing written when unresolved.
  void measureString(const char* text, float (&rect)[6]) const;
};

}  // namespace Zy
