// The two primitives the 2D layers draw with: the image quad (one
// textured, coloured quadrilateral) and the text run (lines of text laid
// out in a rectangle, in a bitmap font or the built-in vector font). Both
// make their renderer objects on the first draw and drop them on request.
#pragma once

#include "kernel/store/oidref.h"
#include "maths/color.h"
#include "maths/vec.h"
#include "utils/types.h"
#include "utils/zstring.h"

namespace Draw {
class DynamicModel;
class Model;
class Shader;
class VertexArray;
}  // namespace Draw

class CacheManager;
class CacheShader;
class ZytFont;

namespace Zy {

// Renderer vertex format 0x481: position, packed colour, one set of 2D
// texture coordinates.
struct OverlayVertex {
  Vec3f position;
  Color4b colour;
  Vec2f uv;
};
static_assert(sizeof(OverlayVertex) == 24, "an overlay vertex is 24 bytes");

enum : u32 { OVERLAY_VERTEX_FORMAT = 0x481 };

// One glyph of the vector font as line segments between its vertices, in
// font units with y up; the pen sits at (0, 0) on the base line.
struct VectorGlyph {
  Box2f bounds;
  float width;
  float height;
  u32 vertexCount;
  Vec2f* vertices;  // owned
  u32 segmentCount;
  u16 (*segments)[2];  // owned

  VectorGlyph();
  ~VectorGlyph();
  VectorGlyph(const VectorGlyph&) = delete;
  VectorGlyph& operator=(const VectorGlyph&) = delete;
};

// The Hershey Roman Simplex font: 96 glyphs for the codes 32 to 127, empty
// glyphs for every other code.
class VectorFont {
public:
  enum { FIRST_CODE = 32, GLYPH_COUNT = 96 };

  // Builds every glyph.
  VectorFont();
  ~VectorFont();
  VectorFont(const VectorFont&) = delete;
  VectorFont& operator=(const VectorFont&) = delete;

  // Builds a slot that is still empty.
  const VectorGlyph* glyph(u8 code);
  float ascent() const { return m_ascent; }
  float descent() const { return m_descent; }

  // The published string of a code from 32 to 127, else null.
  static const char* glyphString(u32 code);

private:
  VectorGlyph* build(u8 code) const;

  float m_ascent;
  float m_descent;
  VectorGlyph* m_glyphs[256];
};

struct TextExtent {
  Box2f bounds;
  float width;
  float height;
};

// The shader both primitives draw with and its blend state.
class OverlayShader {
public:
  OverlayShader() : m_cache(nullptr), m_blended(0), m_surfaceBlends(0) {}
  ~OverlayShader() { release(); }
  OverlayShader(const OverlayShader&) = delete;
  OverlayShader& operator=(const OverlayShader&) = delete;

  // A shader cache for the surface (null: untextured): depth and alpha
  // flags off, texels of alpha 0 not drawn.
  void setUp(CacheManager* manager, const ZytOIDRefBase& surface);
  // Source-alpha blending on when needed, off when not.
  void updateBlend(bool needBlend);
  void release();

  CacheShader* cache() const { return m_cache; }
  Draw::Shader* shader() const;
  bool blended() const { return m_blended != 0; }

private:
  CacheShader* m_cache;
  u32 m_blended;
  u32 m_surfaceBlends;
};

class ImageQuad {
public:
  ImageQuad(CacheManager* manager, const ZytOIDRefBase& surface, const Color4b& colour);
  ~ImageQuad();
  ImageQuad(const ImageQuad&) = delete;
  ImageQuad& operator=(const ImageQuad&) = delete;

  // The four corners from the rectangle: (min, min), (min, max),
  // (max, max), (max, min).
  void setRect(const Box2f& rect);
  void draw();
  void releaseResources();

  OverlayVertex& corner(u32 i) { return m_corners[i & 3]; }
  const OverlayVertex& corner(u32 i) const { return m_corners[i & 3]; }
  void setCornerColour(u32 i, const Color4b& colour);
  bool blended() const { return m_shader.blended(); }
  bool hasResources() const { return m_model != nullptr; }
  Draw::Shader* shader() const { return m_shader.shader(); }
  Draw::DynamicModel* model() const { return m_model; }
  CacheShader* cacheShader() const { return m_shader.cache(); }
  const ZytOIDRef<>& surface() const { return m_surface; }

private:
  OverlayVertex m_corners[4];
  ZytOIDRef<> m_surface;
  CacheManager* m_manager;
  OverlayShader m_shader;
  Draw::DynamicModel* m_model;
  u32 m_blendDirty;
};

class TextRun {
public:
  enum Alignment : u32 { ALIGN_LEFT = 0, ALIGN_RIGHT = 1, ALIGN_CENTRE = 2 };
  enum : u32 { INITIAL_VERTICES = 1000 };
  // The renderer's indices are 16 bits: a model holds at most this many
  // vertices, and longer text is laid out over several models.
  enum : u32 { MAX_MODEL_VERTICES = 65535 };

  // A null font draws with the vector font.
  TextRun(CacheManager* manager, const char* text, const ZytOIDRefBase& font, u32 size, u32 alignment,
          const Color4b& colour, float border);
  ~TextRun();
  TextRun(const TextRun&) = delete;
  TextRun& operator=(const TextRun&) = delete;

  void setSize(u32 size);
  void setAlignment(u32 alignment);
  // The layer's local rectangle; no rebuild by itself.
  void setRect(const Box2f& rect) { m_rect = rect; }
  // False (the text as it was) without memory.
  bool setText(const char* text);
  void setColour(const Color4b& colour);
  void markDirty() { m_dirty = 1; }
  void measure(const char* characters, u32 count, TextExtent& out);
  // Makes the renderer objects and lays the text out when it changed; the
  // first half of draw.
  bool buildGeometry();
  void draw();
  void releaseResources();

  const ::String& text() const { return m_text; }
  u32 size() const { return m_size; }
  u32 alignment() const { return m_alignment; }
  const Color4b& colour() const { return m_colour; }
  float scale() const { return m_scale; }
  float border() const { return m_border; }
  const ZytOIDRef<>& font() const { return m_fontRef; }
  VectorFont* vectorFont() const { return m_vectorFont; }
  bool blended() const { return m_shader.blended(); }
  Draw::Shader* shader() const { return m_shader.shader(); }
  // Renderer objects made (the shader counts).
  bool hasResources() const { return m_shader.cache() != nullptr; }
  // The models of the last layout, each over its own vertex array.
  u32 modelCount() const { return m_modelCount; }
  Draw::VertexArray* vertexArray(u32 i) const { return i < m_modelCount ? m_parts[i].vertices : nullptr; }
  Draw::Model* model(u32 i) const { return i < m_modelCount ? m_parts[i].model : nullptr; }
  // Vertices and primitives of the last layout.
  u32 vertexCount() const { return m_vertexTotal; }
  u32 primitiveCount() const { return m_primitiveTotal; }

private:
  struct Part {
    Draw::VertexArray* vertices;
    Draw::Model* model;
    u32 vertexCount;
    u32 primitiveCount;
    // Locked while a layout writes.
    OverlayVertex* writeVertices;
    u16* writeIndices;
  };

  ZytFont* liveFont(StorablePtr& hold) const;
  bool makePart(u32 index);
  // False (nothing drawn until the next layout) without memory.
  bool layout();
  void drawNothing();
  void emitVector(u8 code, float& penX, float penY);
  void emitBitmap(const ZytFont* font, u8 code, u8 previous, bool first, float& penX, float& penY);
  // The part that takes the next n vertices: the next part when the
  // current one would pass the index limit.
  Part* partFor(u32 n);
  void lockParts(u32 count);
  void unlockParts(u32 count);
  void releaseParts();

  ZytOIDRef<> m_fontSurface;
  ZytOIDRef<> m_fontRef;
  VectorFont* m_vectorFont;
  u32 m_size;
  float m_scale;
  float m_border;
  ::String m_text;
  u32 m_alignment;
  Color4b m_colour;
  CacheManager* m_manager;
  OverlayShader m_shader;
  u32 m_dirty;
  Box2f m_rect;
  Part* m_parts;
  u32 m_partRoom;
  u32 m_modelCount;
  u32 m_vertexTotal;
  u32 m_primitiveTotal;
};

}  // namespace Zy
