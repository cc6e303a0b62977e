// A stored bitmap font: a surface whose diffuse map holds the glyph images,
// a glyph table sorted by character code, a kerning table sorted by pair,
// two names and three vertical metrics. Characters are single bytes.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "utils/dlist.h"
#include "utils/types.h"
#include "utils/zstring.h"

// The six floats of a glyph's rectangle: quad corners relative to the pen
// (min x, min y, max x, max y), the advance and the vertical extent.
struct ZytGlyphRect {
  float minX, minY, maxX, maxY;
  float advance;
  float extent;
};

struct ZytFontGlyph {
  u32 code;
  float bounds[4];
  float advance;
  float extent;
  float uv[4];  // u and v of one corner, then of the opposite one
};
static_assert(sizeof(ZytFontGlyph) == 44, "a glyph is 44 bytes");

struct ZytFontKerning {
  u32 key;  // first code << 16 | second code
  float dx;
  float dy;
};
static_assert(sizeof(ZytFontKerning) == 12, "a kerning pair is 12 bytes");

class ZytFont : public ZytKnowable<ZytFont> {
public:
  enum : u32 { TYPE_ID = 1355 };

  ZytFont();
  explicit ZytFont(const OID* id);
  ~ZytFont() override;

  u32 typeId() override { return TYPE_ID; }
  // Restored names end within their size.
  int onLoaded() override;

  ZytOIDRef<> shader() const { return m_shader; }
  String familyName() const;
  String styleName() const;
  // The names as C texts owned by the font.
  const char* familyNameText() const { return m_familyName.cStr(); }
  const char* styleNameText() const { return m_styleName.cStr(); }
  float ascender() const { return m_ascender; }
  float descender() const { return m_descender; }
  float height() const { return m_height; }

  ZyResult setShader(const ZytOIDRefBase& surface);
  ZyResult setFamilyName(const char* name);
  ZyResult setStyleName(const char* name);
  ZyResult setAscender(float value);
  ZyResult setDescender(float value);
  ZyResult setHeight(float value);

  // A code that has a glyph (or a pair that has an entry) keeps it, unless
  // replace is set.
  ZyResult addGlyph(u32 code, const ZytGlyphRect& rect, const float uv[4], bool replace = false);
  ZyResult setKerning(u32 first, u32 second, float dx, float dy, bool replace = false);
  const ZytFontGlyph* findGlyph(u32 code) const;
  const ZytFontKerning* findKerning(u32 first, u32 second) const;
  // All zero when the code has no glyph.
  void getGlyphRect(u32 code, ZytGlyphRect& out) const;
  // The box of the text's glyph quads from a pen starting at the origin
  // (always containing it), in min x, min y, max x, max y, advance and
  // extent.
  void measureString(const char* text, ZytGlyphRect& out) const;

  u32 glyphCount() const { return m_glyphCount; }
  u32 kerningCount() const { return m_kerningCount; }
  const ZytFontGlyph& glyphAt(u32 i) const { return m_glyphs[i]; }
  const ZytFontKerning& kerningAt(u32 i) const { return m_kerning[i]; }

private:
  ZytFont(const ZytFont&) = delete;
  ZytFont& operator=(const ZytFont&) = delete;
  ZY_STORED_CLASS;

  ZytOIDRef<> m_shader;
  OwnedCString m_familyName;
  OwnedCString m_styleName;
  float m_ascender;
  float m_descender;
  float m_height;
  u32 m_glyphCount;
  ZytFontGlyph* m_glyphs;  // owned
  u32 m_glyphRoom;
  u32 m_kerningCount;
  ZytFontKerning* m_kerning;  // owned
  u32 m_kerningRoom;
};
