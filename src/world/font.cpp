/*
 * Finds glyphs and kerning pairs by binary search and combines their boxes to measure a text.
 * addGlyph and setKerning search first and insert at the place the search reports, which keeps
 * both tables ascending; findGlyph and findKerning rely on that order. measureString runs a pen
 * over the bytes, asking findKerning about neighbouring characters and getGlyphRect about each one
 * that is not a line feed.
 */
#include "world/font.h"

#include "kernel/store/storedarray.h"
#include "utils/result.h"
#include "world/storedtext.h"

ZY_DECLARE_EMBEDDED(ZytFontGlyph, nullptr,
                    ZY_FIELD("i", code),
                    ZY_FIELD("[4F", bounds),
                    ZY_FIELD("F", advance),
                    ZY_FIELD("F", extent),
                    ZY_FIELD("[4F", uv))

ZY_DECLARE_EMBEDDED(ZytFontKerning, nullptr,
                    ZY_FIELD("i", key),
                    ZY_FIELD("F", dx),
                    ZY_FIELD("F", dy))

// Both tables are stored as a count and a block; their room is runtime.
ZY_DECLARE_STORED(ZytFont, "LZytStorable<LZytFont;>;",
                  ZY_FIELD("@", m_shader),
                  ZY_FIELD("LOwnedCString;", m_familyName),
                  ZY_FIELD("LOwnedCString;", m_styleName),
                  ZY_FIELD("F", m_ascender),
                  ZY_FIELD("F", m_descender),
                  ZY_FIELD("F", m_height),
                  ZY_FIELD("I", m_glyphCount),
                  ZY_FIELD("*(glyphCount)LZytFontGlyph;", m_glyphs),
                  ZY_TRANSIENT("I", m_glyphRoom),
                  ZY_FIELD("I", m_kerningCount),
                  ZY_FIELD("*(kerningCount)LZytFontKerning;", m_kerning),
                  ZY_TRANSIENT("I", m_kerningRoom))

namespace {

// The one search of both tables, by each element's first word: lo = -1,
// hi = count, halving until they meet. Not found: *index is where the key
// goes.
template <typename T>
bool searchTable(const T* elements, u32 count, u32 key, u32* index) {
  // The key lies between lo and hi, which start just outside the table and are not read there.
  // With keys 10, 20, 30 and key 25: mid 1 holds 20, so lo = 1; mid 2 holds 30, so hi = 2; they
  // meet and 25 goes to index 2. Signed 64 bits hold both -1 and any u32 count.
  s64 lo = -1, hi = count;
  while (hi - lo >= 2) {
    const s64 mid = (lo + hi) / 2;
    // The code or key has to stay the first field of its struct. Another field moved to the front
    // would still compile, but both searches would compare the wrong word.
    const u32 at = *reinterpret_cast<const u32*>(&elements[mid]);
    if (at == key) {
      *index = (u32)mid;
      return true;
    }
    if (key < at)
      hi = mid;
    else
      lo = mid;
  }
  *index = (u32)hi;
  return false;
}

// Sorts pairs by first code, then second: 65 and 86 give 65 << 16 | 86 = 4259926. Both codes have
// to fit 16 bits, or different pairs could share a key.
u32 kerningKey(u32 first, u32 second) { return first << 16 | second; }

}  // namespace

ZytFont::ZytFont()
    : m_ascender(0), m_descender(0), m_height(0), m_glyphCount(0), m_glyphs(nullptr), m_glyphRoom(0),
      m_kerningCount(0), m_kerning(nullptr), m_kerningRoom(0) {}

// The restore prototype's metrics, seen only when a stored form lacks them.
ZytFont::ZytFont(const OID* id)
    : ZytKnowable<ZytFont>(id), m_ascender(123.0f), m_descender(456.0f), m_height(789.0f), m_glyphCount(0),
      m_glyphs(nullptr), m_glyphRoom(0), m_kerningCount(0), m_kerning(nullptr), m_kerningRoom(0) {}

ZytFont::~ZytFont() {
  storedArray(m_glyphs, m_glyphCount, m_glyphRoom).clear();
  storedArray(m_kerning, m_kerningCount, m_kerningRoom).clear();
}

int ZytFont::onLoaded() {
  m_familyName.makeWhole();
  m_styleName.makeWhole();
  return 0;
}

String ZytFont::familyName() const { return storedText(m_familyName); }
String ZytFont::styleName() const { return storedText(m_styleName); }

ZyResult ZytFont::setShader(const ZytOIDRefBase& surface) {
  m_shader = surface;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytFont::setFamilyName(const char* name) {
  m_familyName.assign(name);
  setModified(true);
  return ZY_OK;
}

ZyResult ZytFont::setStyleName(const char* name) {
  m_styleName.assign(name);
  setModified(true);
  return ZY_OK;
}

ZyResult ZytFont::setAscender(float value) {
  m_ascender = value;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytFont::setDescender(float value) {
  m_descender = value;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytFont::setHeight(float value) {
  m_height = value;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytFont::addGlyph(u32 code, const ZytGlyphRect& rect, const float uv[4], bool replace) {
  setModified(true);
  u32 index = 0;
  const ZytFontGlyph glyph = {code,        {rect.minX, rect.minY, rect.maxX, rect.maxY},
                              rect.advance, rect.extent,
                              {uv[0], uv[1], uv[2], uv[3]}};
  // With an empty table the search is skipped and index stays 0, the place of the first glyph. A
  // code already present gives ZY_OK whether or not it was replaced.
  if (m_glyphCount && searchTable(m_glyphs, m_glyphCount, code, &index)) {
    if (replace) m_glyphs[index] = glyph;
    return ZY_OK;
  }
  if (!storedArray(m_glyphs, m_glyphCount, m_glyphRoom).insertAt(glyph, index))
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return ZY_OK;
}

ZyResult ZytFont::setKerning(u32 first, u32 second, float dx, float dy, bool replace) {
  setModified(true);
  const u32 key = kerningKey(first, second);
  u32 index = 0;
  if (m_kerningCount && searchTable(m_kerning, m_kerningCount, key, &index)) {
    if (replace) m_kerning[index] = ZytFontKerning{key, dx, dy};
    return ZY_OK;
  }
  if (!storedArray(m_kerning, m_kerningCount, m_kerningRoom).insertAt(ZytFontKerning{key, dx, dy}, index))
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return ZY_OK;
}

// The pointer leads into the table itself, so do not keep it across an addGlyph, which can shift
// or move the elements.
const ZytFontGlyph* ZytFont::findGlyph(u32 code) const {
  u32 index = 0;
  return m_glyphs && m_glyphCount && searchTable(m_glyphs, m_glyphCount, code, &index) ? &m_glyphs[index] : nullptr;
}

const ZytFontKerning* ZytFont::findKerning(u32 first, u32 second) const {
  u32 index = 0;
  return m_kerning && m_kerningCount && searchTable(m_kerning, m_kerningCount, kerningKey(first, second), &index)
             ? &m_kerning[index]
             : nullptr;
}

void ZytFont::getGlyphRect(u32 code, ZytGlyphRect& out) const {
  const ZytFontGlyph* g = findGlyph(code);
  if (!g) {
    out = ZytGlyphRect{0, 0, 0, 0, 0, 0};
    return;
  }
  out = ZytGlyphRect{g->bounds[0], g->bounds[1], g->bounds[2], g->bounds[3], g->advance, g->extent};
}

void ZytFont::measureString(const char* text, ZytGlyphRect& out) const {
  out = ZytGlyphRect{0, 0, 0, 0, 0, 0};
  if (!text) return;
  float penX = 0, penY = 0;
  s32 previous = -1;
  // Read as unsigned, so that bytes from 128 up look for codes 128 to 255 instead of turning
  // negative.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const u32 c = *p;
    if (c == 10) {
      penX = 0;
      penY -= m_height;
      // No kerning across a line break: -1 cannot be a byte, so it marks the start of a line.
      previous = -1;
      continue;
    }
    if (previous >= 0) {
      // The kerning moves the pen before the second glyph is placed. With advances 10 and 9 and dx
      // -2, the pen goes to 10, back to 8, and the measured advance is 8 + 9 = 17.
      if (const ZytFontKerning* k = findKerning((u32)previous, c)) {
        penX += k->dx;
        penY += k->dy;
      }
    }
    ZytGlyphRect g;
    getGlyphRect(c, g);
    if (penX + g.minX < out.minX) out.minX = penX + g.minX;
    if (penY + g.minY < out.minY) out.minY = penY + g.minY;
    if (penX + g.maxX > out.maxX) out.maxX = penX + g.maxX;
    if (penY + g.maxY > out.maxY) out.maxY = penY + g.maxY;
    if (penX + g.advance > out.advance) out.advance = penX + g.advance;
    // penY falls with each line, so subtracting it adds the lines above: with height 20, a glyph
    // of extent 15 on the second line gives 15 + 20 = 35.
    if (g.extent - penY > out.extent) out.extent = g.extent - penY;
    penX += g.advance;
    previous = (s32)c;
  }
}
