/*
 * Draws flat overlays: a textured quad with a colour per corner, and text set either from a bitmap
 * font or from built-in stroke glyphs. Both keep a shader wrapper that switches blending only when
 * the opacity changes, and both create their renderer objects on the first draw, so releasing them
 * just makes the next draw build them again. Text goes through buildGeometry, which lays a dirty
 * run out in two passes: one counts vertices and primitives per part, the other writes them into
 * locked buffers. The two passes must split the text into parts at the same characters.
 */
#include "app/overlay.h"

#include <cstring>
#include <new>

#include "draw/draw.h"
#include "residency/cachemgr.h"
#include "residency/cacheshader.h"
#include "world/font.h"

namespace Zy {

// Entry 0 belongs to FIRST_CODE. The definition needs external linkage too, since a const array at
// namespace scope is internal by default.
extern const char* const kRomanSimplexGlyphs[VectorFont::GLYPH_COUNT];

namespace {

// Vector font heights in glyph units about the baseline: 26 up and 12 down give the 38 units that
// setSize divides the text size by.
const float kAscent = 26.0f;
const float kDescent = -12.0f;
const char kPenUp = ' ';

// Blend factors of shader layer 0.
enum : u32 { BLEND_ONE = 1, BLEND_ZERO = 0, BLEND_SOURCE_ALPHA = 6, BLEND_ONE_MINUS_SOURCE_ALPHA = 7 };
// Shader flags turned off for overlays, and layer 0's alpha bit.
enum : u32 { FLAG_DEPTH = 1, FLAG_ZERO = 0, LAYER_ALPHA_BIT = 3 };
// Greater than the reference, in never, less, equal, less-or-equal,
// greater, not-equal, greater-or-equal, always.
enum : u32 { ALPHA_GREATER = 4 };
// Line and triangle primitives.
enum : u32 { KIND_LINES = 1, KIND_TRIANGLES = 2, KIND_QUADS = 3 };

bool translucent(const Color4b& c) { return c.a < 255; }

void extend(Box2f& box, float x, float y) { Box2f::extendByPoint(box, Vec2f{x, y}); }

}  // namespace

// ---- the vector font -----------------------------------------------------------------

VectorGlyph::VectorGlyph()
    : bounds{0.0f, 0.0f, 0.0f, 0.0f},
      width(0.0f),
      height(0.0f),
      vertexCount(0),
      vertices(nullptr),
      segmentCount(0),
      segments(nullptr) {}

// Either array may still be null when build gives up halfway; delete[] accepts that.
VectorGlyph::~VectorGlyph() {
  delete[] vertices;
  delete[] segments;
}

// Codes outside the table give null, which layout uses to tell a character without strokes from a
// glyph that found no memory.
const char* VectorFont::glyphString(u32 code) {
  return code >= FIRST_CODE && code < FIRST_CODE + GLYPH_COUNT ? kRomanSimplexGlyphs[code - FIRST_CODE] : nullptr;
}

// build reads the ascent and descent, so both are set before the loop. The counter is wider than
// u8 because a u8 could not reach 256 and the loop would not end.
VectorFont::VectorFont() : m_ascent(kAscent), m_descent(kDescent) {
  for (u32 code = 0; code < 256; ++code) m_glyphs[code] = build((u8)code);
}

VectorFont::~VectorFont() {
  for (VectorGlyph* g : m_glyphs) delete g;
}

// A null slot means an earlier build found no memory, so it is tried again here. The result can
// still be null and callers must check it.
const VectorGlyph* VectorFont::glyph(u8 code) {
  if (!m_glyphs[code]) m_glyphs[code] = build(code);
  return m_glyphs[code];
}

// Decodes one stroke string. A code without a string yields a glyph of zero width and no vertices,
// while null means out of memory. Characters 8 and 9 hold the left and right edges as offsets from
// 'R': 'J' and 'Z' give -8 and 8, hence a width of 16. Coordinate pairs follow from character 10.
VectorGlyph* VectorFont::build(u8 code) const {
  VectorGlyph* g = new (std::nothrow) VectorGlyph();
  const char* s = glyphString(code);
  if (!g || !s) return g;
  const int left = s[8] - 'R', right = s[9] - 'R';
  g->width = (float)(right - left);
  g->height = m_ascent - m_descent;
  g->bounds = Box2f{0.0f, m_descent, g->width, m_ascent};
  // Counted first, then filled, so that both arrays are exactly as long as
  // the glyph needs.
  for (int pass = 0; pass < 2; ++pass) {
    // Both counters restart in each pass, so the second pass uses them as write positions and ends
    // at the same totals the arrays were sized with.
    u32 vertices = 0, segments = 0;
    bool penDown = false;
    for (const char* p = s + 10; p[0] && p[1]; p += 2) {
      // A pen-up pair adds no vertex; it only keeps the next vertex from being joined to the one
      // before.
      if (p[0] == kPenUp) {
        penDown = false;
        continue;
      }
      // x is shifted so that the left edge falls on 0, and y is turned to grow upwards. With left
      // at -8, the pair "RF" becomes x = 0 + 8 = 8 and y = 8 + 12 = 20.
      if (pass == 1) g->vertices[vertices] = Vec2f{(float)(p[0] - 'R' - left), (float)(8 - (p[1] - 'R'))};
      // The pen is down only after a vertex has been stored in this stroke, so vertices - 1 cannot
      // wrap below zero.
      if (penDown) {
        if (pass == 1) {
          g->segments[segments][0] = (u16)(vertices - 1);
          g->segments[segments][1] = (u16)vertices;
        }
        ++segments;
      }
      ++vertices;
      penDown = true;
    }
    if (pass == 0) {
      g->vertices = new (std::nothrow) Vec2f[vertices ? vertices : 1];
      g->segments = new (std::nothrow) u16[segments ? segments : 1][2];
      // No glyph rather than an empty one: the next use builds it again.
      if (!g->vertices || !g->segments) {
        // The destructor frees whichever of the two arrays was allocated.
        delete g;
        return nullptr;
      }
    }
    g->vertexCount = vertices;
    g->segmentCount = segments;
  }
  return g;
}

// ---- the shader ----------------------------------------------------------------------

void OverlayShader::setUp(CacheManager* manager, const ZytOIDRefBase& surface) {
  // Drops the earlier shader first, so calling setUp again does not leak it. When no shader can be
  // made the wrapper stays empty and updateBlend does nothing.
  release();
  m_cache = manager ? manager->createShaderForSurface(surface) : nullptr;
  Draw::Shader* s = shader();
  if (!s) return;
  s->disableFlag(FLAG_DEPTH);
  s->disableFlag(FLAG_ZERO);
  // With a reference of 0, pixels of alpha 0 are rejected and those of alpha 1 and up are drawn.
  s->setAlphaTest(ALPHA_GREATER);
  s->setAlphaReference(0);
  Draw::ShaderLayer layer;
  Draw::ShaderLayer::initDefault(layer);
  s->getLayer(0, layer);
  // Remembers whether the surface brought its own source-alpha blending, in which case updateBlend
  // must leave the layer's factors alone. m_blended starts at 0 because the new shader has not
  // been switched yet.
  m_surfaceBlends = layer.blendWord == BLEND_SOURCE_ALPHA ? 1 : 0;
  m_blended = 0;
}

Draw::Shader* OverlayShader::shader() const { return m_cache ? m_cache->shader() : nullptr; }

void OverlayShader::updateBlend(bool needBlend) {
  Draw::Shader* s = shader();
  if (!s) return;
  // Returns early when the state already matches, so callers may call this after every change
  // without touching the shader each time.
  if (needBlend == (m_blended != 0)) return;
  // Opaque drawing writes the source alone (one, zero); blended drawing mixes by source alpha. The
  // layer is read first so that its other settings survive the write. The alpha bit below follows
  // needBlend even for a surface with its own blending.
  if (!m_surfaceBlends) {
    Draw::ShaderLayer layer;
    Draw::ShaderLayer::initDefault(layer);
    s->getLayer(0, layer);
    layer.blendWord = needBlend ? BLEND_SOURCE_ALPHA : BLEND_ONE;
    layer.extraWord = needBlend ? BLEND_ONE_MINUS_SOURCE_ALPHA : BLEND_ZERO;
    s->setLayer(0, layer);
  }
  if (needBlend)
    s->setLayerFlag(0, LAYER_ALPHA_BIT);
  else
    s->clearLayerFlag(0, LAYER_ALPHA_BIT);
  m_blended = needBlend ? 1 : 0;
}

void OverlayShader::release() {
  delete m_cache;
  m_cache = nullptr;
  // The next shader starts unblended, so a stale 1 here would make updateBlend skip switching it.
  m_blended = 0;
}

// ---- the image quad ------------------------------------------------------------------

ImageQuad::ImageQuad(CacheManager* manager, const ZytOIDRefBase& surface, const Color4b& colour)
    : m_surface(surface), m_manager(manager), m_model(nullptr), m_blendDirty(0) {
  // Texture corners in the order setRect places the positions: minimum corner, up the left side,
  // across the top, down the right. v therefore grows with y.
  const Vec2f uv[4] = {{0.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}};
  for (u32 i = 0; i < 4; ++i) m_corners[i] = OverlayVertex{Vec3f{0.0f, 0.0f, 0.0f}, colour, uv[i]};
}

ImageQuad::~ImageQuad() { releaseResources(); }

void ImageQuad::setRect(const Box2f& r) {
  m_corners[0].position = Vec3f{r.minX, r.minY, 0.0f};
  m_corners[1].position = Vec3f{r.minX, r.maxY, 0.0f};
  m_corners[2].position = Vec3f{r.maxX, r.maxY, 0.0f};
  m_corners[3].position = Vec3f{r.maxX, r.minY, 0.0f};
}

// The index wraps, so 5 changes corner 1. Blending is only marked here and settled in draw, once a
// shader exists.
void ImageQuad::setCornerColour(u32 i, const Color4b& colour) {
  m_corners[i & 3].colour = colour;
  m_blendDirty = 1;
}

void ImageQuad::draw() {
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  if (!renderer) return;
  if (!m_shader.cache()) m_shader.setUp(m_manager, m_surface);
  if (!m_model) {
    m_model = Utils::retainObject(renderer->createDynamicModelOfKind(KIND_QUADS, OVERLAY_VERTEX_FORMAT));
    // The model and shader are released together, so a new model also means the blend state has to
    // be applied afresh.
    m_blendDirty = 1;
  }
  if (!m_shader.cache() || !m_model) return;
  if (m_blendDirty) {
    // The bitwise AND is 255 only if all four alphas are 255: 255 & 255 & 255 & 128 is 128, so one
    // translucent corner turns blending on.
    const u8 alpha = m_corners[0].colour.a & m_corners[1].colour.a & m_corners[2].colour.a & m_corners[3].colour.a;
    m_shader.updateBlend(alpha < 255);
    m_blendDirty = 0;
  }
  CacheShader* cache = m_shader.cache();
  Draw::Shader* shader = cache->begin(nullptr, nullptr);
  renderer->setFogMode(0);
  // The quad is refilled on every draw, which is why setRect and setCornerColour need not mark the
  // geometry as changed.
  m_model->clear();
  m_model->addVertices(m_corners, 4);
  renderer->drawPrimitives(m_model->asRenderable(), shader, nullptr, nullptr, reinterpret_cast<uintptr_t>(this));
  cache->end(nullptr);
}

void ImageQuad::releaseResources() {
  Utils::releaseObject(m_model);
  m_model = nullptr;
  m_shader.release();
}

// ---- the text run --------------------------------------------------------------------

TextRun::TextRun(CacheManager* manager, const char* text, const ZytOIDRefBase& font, u32 size, u32 alignment,
                 const Color4b& colour, float border)
    : m_fontRef(font),
      m_vectorFont(nullptr),
      m_size(size),
      m_scale(0.0f),
      m_border(border),
      m_text(text ? text : ""),
      m_alignment(alignment),
      m_colour(colour),
      m_manager(manager),
      m_dirty(1),
      m_rect{0.0f, 0.0f, 0.0f, 0.0f},
      m_parts(nullptr),
      m_partRoom(0),
      m_modelCount(0),
      m_vertexTotal(0),
      m_primitiveTotal(0) {
  // Chooses the font for the run: a reference that does not resolve to a ZytFont is let go and the
  // vector font takes over. setSize comes last because the scale depends on the height of the font
  // chosen.
  StorablePtr hold;
  if (ZytFont* f = liveFont(hold)) {
    m_fontSurface = f->shader();
  } else {
    m_fontRef.release();
    m_vectorFont = new (std::nothrow) VectorFont();
  }
  setSize(size);
}

TextRun::~TextRun() {
  delete m_vectorFont;
  releaseResources();
  delete[] m_parts;
}

// Null for an empty reference, a failed lookup or an object of another class. The caller must keep
// hold in scope for as long as it uses the returned pointer.
ZytFont* TextRun::liveFont(StorablePtr& hold) const {
  if (m_fontRef.isNull() || ZY_FAILED(m_fontRef.deref(hold))) return nullptr;
  return dynamic_cast<ZytFont*>(hold.get());
}

void TextRun::setSize(u32 size) {
  m_size = size;
  StorablePtr hold;
  const ZytFont* f = liveFont(hold);
  const float height = f ? f->height() : kAscent - kDescent;
  // Size is the height of the whole font, not of a capital: the vector font at size 19 gets a
  // scale of 19 / 38 = 0.5. A font of zero height scales to 0 instead of dividing by zero.
  m_scale = height != 0.0f ? (float)size / height : 0.0f;
  m_dirty = 1;
}

void TextRun::setAlignment(u32 alignment) {
  m_alignment = alignment;
  m_dirty = 1;
}

// Null counts as empty text. A copy shorter than its source reveals that memory ran out; the run
// then keeps its old text and layout and false is returned.
bool TextRun::setText(const char* text) {
  const ::String copy(text ? text : "");
  if (text && copy.length() != std::strlen(text)) return false;
  m_text = copy;
  m_dirty = 1;
  return true;
}

void TextRun::setColour(const Color4b& colour) {
  m_colour = colour;
  m_dirty = 1;
}

// Walks a pen over the characters, stopping at count or at a terminating zero. The bounds start as
// a point at the origin, so they include it. Width is the furthest the pen got on any line.
void TextRun::measure(const char* characters, u32 count, TextExtent& out) {
  out = TextExtent{Box2f{0.0f, 0.0f, 0.0f, 0.0f}, 0.0f, 0.0f};
  StorablePtr hold;
  const ZytFont* font = liveFont(hold);
  float penX = 0.0f, penY = 0.0f;
  int previous = -1;
  for (u32 i = 0; i < count && characters && characters[i]; ++i) {
    const u8 c = (u8)characters[i];
    if (c == '\n') {
      penX = 0.0f;
      penY -= (float)m_size;
      continue;
    }
    ZytGlyphRect r = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    if (font) {
      font->getGlyphRect(c, r);
      if (previous >= 0) {
        if (const ZytFontKerning* k = font->findKerning((u32)previous, c)) {
          penX += k->dx;
          penY += k->dy;
        }
      }
    } else if (m_vectorFont) {
      const VectorGlyph* g = m_vectorFont->glyph(c);
      const float w = g ? g->width : 0.0f;
      r = ZytGlyphRect{0.0f, kDescent, w, kAscent, w, kAscent - kDescent};
    }
    extend(out.bounds, r.minX * m_scale + penX, r.minY * m_scale + penY);
    extend(out.bounds, r.maxX * m_scale + penX, r.maxY * m_scale + penY);
    penX += r.advance * m_scale;
    out.width = maxf(out.width, penX);
    // penY falls below zero on later lines, so subtracting it adds their depth: vector text at
    // size 38 measures 38 for one line and 38 + 38 = 76 for two.
    out.height = maxf(out.height, r.extent * m_scale - penY);
    previous = c;
  }
}

// Makes sure part index has a vertex array and a model, and returns true at once when it does. The
// array grows to at least twice its room (1, 2, 4, ...), and the empty parentheses null the new
// entries, which the tests below rely on.
bool TextRun::makePart(u32 index) {
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  if (!renderer) return false;
  if (index >= m_partRoom) {
    const u32 room = index + 1 > 2 * m_partRoom ? index + 1 : 2 * m_partRoom;
    Part* parts = new (std::nothrow) Part[room]();
    if (!parts) return false;
    // The pointers move to the new array with their references, so the old array is deleted
    // without releasing the objects.
    for (u32 i = 0; i < m_partRoom; ++i) parts[i] = m_parts[i];
    delete[] m_parts;
    m_parts = parts;
    m_partRoom = room;
  }
  Part& p = m_parts[index];
  if (p.model) return true;
  // A part whose model found no memory keeps its vertices for the next try.
  if (!p.vertices)
    p.vertices = Utils::retainObject(renderer->createVertexArray(OVERLAY_VERTEX_FORMAT, INITIAL_VERTICES));
  p.model = p.vertices ? Utils::retainObject(renderer->createModel(p.vertices, m_vectorFont ? KIND_LINES : KIND_TRIANGLES, 0))
                       : nullptr;
  p.vertexCount = p.primitiveCount = 0;
  return p.model != nullptr;
}

void TextRun::releaseParts() {
  for (u32 i = 0; i < m_partRoom; ++i) {
    Utils::releaseObject(m_parts[i].model);
    Utils::releaseObject(m_parts[i].vertices);
    m_parts[i] = Part{nullptr, nullptr, 0, 0, nullptr, nullptr};
  }
  m_modelCount = 0;
}

// Marks the run dirty because the laid-out vertices go with the parts; the next draw creates and
// fills new ones.
void TextRun::releaseResources() {
  releaseParts();
  m_shader.release();
  m_dirty = 1;
}

// While layout writes, m_modelCount is the number of parts begun, so the last of those is the
// current one. The limit test has to match the one in layout's count pass, or glyphs would land in
// parts sized for others.
TextRun::Part* TextRun::partFor(u32 n) {
  Part* p = &m_parts[m_modelCount - 1];
  if (p->vertexCount + n <= MAX_MODEL_VERTICES) return p;
  // This part is full: the count pass made the next one.
  return &m_parts[m_modelCount++];
}

void TextRun::lockParts(u32 count) {
  for (u32 i = 0; i < count; ++i) {
    Part& p = m_parts[i];
    p.writeVertices = static_cast<OverlayVertex*>(p.vertices->lock(1));
    // The first primitive, past any lead the kind keeps.
    u16* indices = p.model->lockIndices();
    p.writeIndices = indices && p.model->getPrimitiveCount() ? p.model->getPrimitive(0) : indices;
  }
}

// A buffer is unlocked only if its lock gave a pointer. Clearing the pointers keeps later code
// from writing through them.
void TextRun::unlockParts(u32 count) {
  for (u32 i = 0; i < count; ++i) {
    Part& p = m_parts[i];
    if (p.writeVertices) p.vertices->unlock();
    if (p.writeIndices) p.model->unlockIndices();
    p.writeVertices = nullptr;
    p.writeIndices = nullptr;
  }
}

void TextRun::emitVector(u8 code, float& penX, float penY) {
  const VectorGlyph* g = m_vectorFont->glyph(code);
  if (!g) return;
  // A glyph with no strokes, such as a space, skips the buffers but still moves the pen by its
  // width.
  if (g->vertexCount) {
    Part* p = partFor(g->vertexCount);
    if (!p->writeVertices || !p->writeIndices) return;
    const u32 base = p->vertexCount;
    OverlayVertex* v = p->writeVertices + base;
    for (u32 i = 0; i < g->vertexCount; ++i)
      v[i] = OverlayVertex{Vec3f{g->vertices[i].x * m_scale + penX, g->vertices[i].y * m_scale + penY, 0.0f},
                           m_colour, Vec2f{0.0f, 0.0f}};
    // Each line takes two indices, and glyph vertex numbers are shifted by the vertices already in
    // the part: segment (0, 1) at base 10 becomes (10, 11). MAX_MODEL_VERTICES is what bounds
    // these sixteen-bit numbers.
    u16* line = p->writeIndices + 2 * p->primitiveCount;
    for (u32 i = 0; i < g->segmentCount; ++i) {
      line[2 * i] = (u16)(base + g->segments[i][0]);
      line[2 * i + 1] = (u16)(base + g->segments[i][1]);
    }
    p->primitiveCount += g->segmentCount;
    p->vertexCount += g->vertexCount;
  }
  penX += g->width * m_scale;
}

void TextRun::emitBitmap(const ZytFont* font, u8 code, u8 previous, bool first, float& penX, float& penY) {
  // The first character of a line is not kerned, as the character before it stands on another line
  // or does not exist.
  if (!first) {
    if (const ZytFontKerning* k = font->findKerning(previous, code)) {
      penX += k->dx;
      penY += k->dy;
    }
  }
  const ZytFontGlyph* g = font->findGlyph(code);
  // A character the font lacks takes no room and does not move the pen, matching the count pass,
  // which reserves nothing for it.
  if (!g) return;
  Part* p = partFor(4);
  if (!p->writeVertices || !p->writeIndices) return;
  const u32 base = p->vertexCount;
  const float x0 = g->bounds[0] * m_scale + penX, y0 = g->bounds[1] * m_scale + penY;
  const float x1 = g->bounds[2] * m_scale + penX, y1 = g->bounds[3] * m_scale + penY;
  const float s0 = g->uv[0], t0 = g->uv[1], s1 = g->uv[2], t1 = g->uv[3];
  OverlayVertex* v = p->writeVertices + base;
  // The upper edge y1 takes t0 and the lower edge y0 takes t1, since the second texture coordinate
  // runs down the glyph.
  v[0] = OverlayVertex{Vec3f{x0, y1, 0.0f}, m_colour, Vec2f{s0, t0}};
  v[1] = OverlayVertex{Vec3f{x1, y1, 0.0f}, m_colour, Vec2f{s1, t0}};
  v[2] = OverlayVertex{Vec3f{x1, y0, 0.0f}, m_colour, Vec2f{s1, t1}};
  v[3] = OverlayVertex{Vec3f{x0, y0, 0.0f}, m_colour, Vec2f{s0, t1}};
  // Two triangles share the diagonal from corner 0 to corner 2: at base 4 the indices are 4, 5, 6
  // and 4, 6, 7.
  const u16 triangles[6] = {(u16)base, (u16)(base + 1), (u16)(base + 2), (u16)base, (u16)(base + 2), (u16)(base + 3)};
  u16* out = p->writeIndices + 3 * p->primitiveCount;
  for (int i = 0; i < 6; ++i) out[i] = triangles[i];
  p->primitiveCount += 2;
  p->vertexCount += 4;
  penX += g->advance * m_scale;
}

// Zeroes both the models' counts and the parts' own, the latter being what draw tests, so a failed
// layout leaves no half-written text on the screen.
void TextRun::drawNothing() {
  for (u32 i = 0; i < m_partRoom; ++i) {
    if (m_parts[i].model) m_parts[i].model->setPrimitiveCount(0);
    m_parts[i].primitiveCount = 0;
  }
}

// Counts, makes room, then writes. Every failure return comes before lockParts, so no buffer stays
// locked. Returning false leaves the run dirty in buildGeometry.
bool TextRun::layout() {
  StorablePtr hold;
  const ZytFont* font = liveFont(hold);
  if (!font && !m_vectorFont) {
    // A run made without memory for its vector font makes it now.
    m_vectorFont = new (std::nothrow) VectorFont();
    if (!m_vectorFont) return false;
  }
  const char* text = m_text.cStr();
  const u32 length = m_text.length();
  // Count: every part gets the room its characters need.
  u32 vertices = 0, primitives = 0, part = 0;
  Utils::Vector<u32> partVertices, partPrimitives;
  // Part 0 is entered up front, so even text without a drawable character has one part for partFor
  // to start from.
  if (partVertices.append(0) < 0 || partPrimitives.append(0) < 0) return false;
  for (u32 i = 0; i < length; ++i) {
    const u8 c = (u8)text[i];
    if (c == '\n') continue;
    u32 v = 0, n = 0;
    if (font) {
      if (font->findGlyph(c)) v = 4, n = 2;
    } else if (m_vectorFont) {
      const VectorGlyph* g = m_vectorFont->glyph(c);
      // A null glyph for a code that has a stroke string means memory ran out; going on would drop
      // the character for good once the run was marked clean.
      if (!g && VectorFont::glyphString(c)) return false;
      v = g ? g->vertexCount : 0;
      n = g ? g->segmentCount : 0;
    }
    // A glyph is not split: one that would pass the limit goes whole into the next part.
    if (partVertices[part] + v > MAX_MODEL_VERTICES) {
      ++part;
      if (partVertices.append(0) < 0 || partPrimitives.append(0) < 0) return false;
    }
    partVertices[part] += v;
    partPrimitives[part] += n;
    vertices += v;
    primitives += n;
  }
  m_vertexTotal = vertices;
  m_primitiveTotal = primitives;
  for (u32 i = 0; i < partVertices.count(); ++i) {
    if (!makePart(i)) return false;
    Part& p = m_parts[i];
    if (p.vertices->getCount() < partVertices[i]) p.vertices->resize(partVertices[i]);
    // The count is read again because it shows whether resize found the room.
    if (p.vertices->getCount() < partVertices[i]) return false;
    // The layout writes every primitive it counted: without room for them
    // it writes none.
    if (ZY_FAILED(p.model->setPrimitiveCount(partPrimitives[i]))) return false;
    p.vertexCount = p.primitiveCount = 0;
  }
  // Parts of a longer earlier text draw nothing now.
  for (u32 i = partVertices.count(); i < m_partRoom; ++i)
    if (m_parts[i].model) m_parts[i].model->setPrimitiveCount(0);
  const u32 parts = partVertices.count();
  lockParts(parts);
  // Rewinds partFor to the first part; the full number is put back after the writing.
  m_modelCount = 1;

  const float ascent = font ? font->ascender() : kAscent;
  // The first baseline lies one scaled ascent and the border below the top: with the top at 100,
  // ascent 26, scale 0.5 and border 2 it is 100 - 13 - 2 = 85.
  float penY = m_rect.maxY - ascent * m_scale - m_border;
  // The test includes start == length, so text ending in a newline gets a last, empty line; end +
  // 1 then passes length and ends the loop.
  for (u32 start = 0; start <= length;) {
    u32 end = start;
    while (end < length && text[end] != '\n') ++end;
    TextExtent extent;
    measure(text + start, end - start, extent);
    float penX = m_rect.minX + m_border;
    if (m_alignment == ALIGN_RIGHT)
      penX = m_rect.maxX - extent.width - m_border;
    else if (m_alignment == ALIGN_CENTRE)
      penX = (m_rect.minX + m_rect.maxX - extent.width) * 0.5f;
    for (u32 i = start; i < end; ++i) {
      const u8 c = (u8)text[i];
      if (font)
        emitBitmap(font, c, i > start ? (u8)text[i - 1] : 0, i == start, penX, penY);
      else if (m_vectorFont)
        emitVector(c, penX, penY);
    }
    penY -= (float)m_size;
    start = end + 1;
  }
  unlockParts(parts);
  m_modelCount = parts;
  return true;
}

bool TextRun::buildGeometry() {
  if (m_text.isEmpty()) return false;
  if (!m_manager || !m_manager->renderer()) return false;
  if (!m_shader.cache()) m_shader.setUp(m_manager, m_fontSurface);
  // No models means a first draw or one after releaseResources. Part 0 is made before the layout
  // so that a lack of memory ends the attempt early.
  if (!m_modelCount) {
    if (!makePart(0)) return false;
    m_modelCount = 1;
    m_shader.updateBlend(translucent(m_colour));
  }
  if (m_dirty) {
    // Without memory for the layout nothing is drawn, and the next frame
    // tries again.
    const bool laidOut = layout();
    m_shader.updateBlend(translucent(m_colour));
    if (laidOut)
      m_dirty = 0;
    else
      drawNothing();
  }
  return m_shader.cache() != nullptr;
}

// Parts without primitives are skipped, and all the others are drawn between a single begin and
// end of the shader.
void TextRun::draw() {
  if (!buildGeometry()) return;
  Draw::Renderer* renderer = m_manager->renderer();
  CacheShader* cache = m_shader.cache();
  Draw::Shader* shader = cache->begin(nullptr, nullptr);
  renderer->setFogMode(0);
  for (u32 i = 0; i < m_modelCount; ++i)
    if (m_parts[i].primitiveCount)
      renderer->drawModel(m_parts[i].model, shader, nullptr, nullptr, reinterpret_cast<uintptr_t>(this));
  cache->end(nullptr);
}

}  // namespace Zy
