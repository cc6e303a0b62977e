// Pictures drawn by the builder: the bitmap font "A010015L" and the two
// logos from the strokes of the engine's vector font, the surfaces'
// textures and the particles' sprite. Each goes into the database as a PNG
// bitmap under a texture.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "app/overlay.h"
#include "build.h"
#include "image/format.h"
#include "image/pixmap.h"

namespace levelbuild {
namespace {

// A coverage canvas: strokes are drawn as round-ended lines with a soft
// edge one pixel wide.
class Canvas {
public:
  Canvas(u32 width, u32 height) : m_width(width), m_height(height), m_cover(size_t(width) * height, 0.0f) {}

  void line(float x0, float y0, float x1, float y1, float radius) {
    const int minX = std::max(0, (int)std::floor(std::min(x0, x1) - radius - 1));
    const int maxX = std::min((int)m_width - 1, (int)std::ceil(std::max(x0, x1) + radius + 1));
    const int minY = std::max(0, (int)std::floor(std::min(y0, y1) - radius - 1));
    const int maxY = std::min((int)m_height - 1, (int)std::ceil(std::max(y0, y1) + radius + 1));
    const float dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
    for (int y = minY; y <= maxY; ++y) {
      for (int x = minX; x <= maxX; ++x) {
        const float px = (float)x + 0.5f - x0, py = (float)y + 0.5f - y0;
        float t = len2 > 0 ? (px * dx + py * dy) / len2 : 0.0f;
        t = std::min(1.0f, std::max(0.0f, t));
        const float ex = px - t * dx, ey = py - t * dy;
        const float c = std::min(1.0f, std::max(0.0f, radius + 0.5f - std::sqrt(ex * ex + ey * ey)));
        float& cell = m_cover[size_t(y) * m_width + (size_t)x];
        cell = std::max(cell, c);
      }
    }
  }

  // Text in the vector font: the pen starts at (x, baseline), y grows
  // downward on the canvas, scale is pixels per font unit.
  float text(Zy::VectorFont& font, const char* s, float x, float baseline, float scale, float radius) {
    for (; *s; ++s) {
      const Zy::VectorGlyph* g = font.glyph((u8)*s);
      for (u32 k = 0; k < g->segmentCount; ++k) {
        const Vec2f& a = g->vertices[g->segments[k][0]];
        const Vec2f& b = g->vertices[g->segments[k][1]];
        line(x + a.x * scale, baseline - a.y * scale, x + b.x * scale, baseline - b.y * scale, radius);
      }
      x += g->width * scale;
    }
    return x;
  }

  float width(Zy::VectorFont& font, const char* s, float scale) {
    float w = 0;
    for (; *s; ++s) w += font.glyph((u8)*s)->width * scale;
    return w;
  }

  float cover(u32 x, u32 y) const { return m_cover[size_t(y) * m_width + x]; }
  u32 width() const { return m_width; }
  u32 height() const { return m_height; }

private:
  u32 m_width, m_height;
  std::vector<float> m_cover;
};

u32 argb(float a, float r, float g, float b) {
  auto byte = [](float v) { return (u32)std::lround(std::min(1.0f, std::max(0.0f, v)) * 255.0f); };
  return byte(a) << 24 | byte(r) << 16 | byte(g) << 8 | byte(b);
}

// A texture over a PNG bitmap of the pixmap; the pixmap is let go. Level n
// is 2^n texels on each side, so a square picture 2^n across is the top
// level n of n + 1; the levels below are derived from it.
Zy::Texture textureOf(const char* name, Image::Pixmap* pixmap, const Zy::Database& db) {
  const u32 side = pixmap->width();
  u32 top = 0;
  while ((1u << top) < side) ++top;
  if (side != pixmap->height() || side != (1u << top) || top + 1 > Zy::Texture::MAX_LEVELS)
    fail(std::string("the picture of ") + name + " is not a square a power of two across");
  const std::string bitmapName = std::string(name) + "_bitmap";
  const Zy::Bitmap bitmap = Zy::Bitmap::create(bitmapName.c_str(), pixmap, db);
  Utils::releaseObject(pixmap);
  made(bitmap, "the bitmap " + bitmapName);
  const Zy::Texture texture = made(Zy::Texture::create(name, top + 1, db), std::string("the texture ") + name);
  need(texture.setLevel(top, bitmap), std::string("cannot give ") + name + " its picture");
  return texture;
}

Image::Pixmap* newPixmap(u32 width, u32 height) {
  Image::Pixmap* p = Utils::retainObject(new (std::nothrow) Image::Pixmap(width, height, Image::getFormat(Image::FORMAT_8888)));
  if (!p || !p->pixels()) fail("cannot make a picture");
  return p;
}

// The canvas in one colour, its coverage as alpha, over a background. The
// canvas's rows run down, a pixmap's row 0 is the picture's bottom row.
Image::Pixmap* paint(const Canvas& c, const float (&ink)[3], const float (&paper)[4]) {
  Image::Pixmap* p = newPixmap(c.width(), c.height());
  for (u32 y = 0; y < c.height(); ++y) {
    for (u32 x = 0; x < c.width(); ++x) {
      const float k = c.cover(x, y);
      const float a = k + paper[3] * (1 - k);
      const float r = a > 0 ? (ink[0] * k + paper[0] * paper[3] * (1 - k)) / a : 0;
      const float g = a > 0 ? (ink[1] * k + paper[1] * paper[3] * (1 - k)) / a : 0;
      const float b = a > 0 ? (ink[2] * k + paper[2] * paper[3] * (1 - k)) / a : 0;
      p->format()->setPixel((int)x, (int)(c.height() - 1 - y), argb(a, r, g, b), p);
    }
  }
  return p;
}

// Font layout: the 96 glyphs of codes 32 to 127 in a grid of 16 x 6 cells
// at the top of a square picture (texture levels are square).
constexpr u32 kFontWidth = 512, kFontHeight = 512, kCellWidth = 32, kCellHeight = 42;
constexpr float kAscender = 26.0f, kDescender = -12.0f, kFontScale = 1.05f;

// Pairs that sit closer together, in font units.
struct Kern {
  char first, second;
  float dx;
};
const Kern kKerning[] = {{'A', 'V', -2}, {'V', 'A', -2}, {'A', 'T', -2}, {'T', 'A', -2}, {'A', 'Y', -2},
                         {'Y', 'A', -2}, {'L', 'T', -2}, {'T', 'o', -2}, {'T', 'e', -2}, {'T', 'a', -2},
                         {'V', 'o', -1}, {'Y', 'o', -1}, {'P', 'A', -2}, {'F', 'A', -1}};

}  // namespace

void buildFont(const Zy::Database& db) {
  Zy::VectorFont strokes;
  Canvas canvas(kFontWidth, kFontHeight);
  struct Placed {
    u32 code;
    float glyph[6];
    float uv[4];
  };
  std::vector<Placed> placed;
  for (u32 code = Zy::VectorFont::FIRST_CODE; code < Zy::VectorFont::FIRST_CODE + Zy::VectorFont::GLYPH_COUNT; ++code) {
    const u32 slot = code - Zy::VectorFont::FIRST_CODE;
    const float left = (float)(slot % 16 * kCellWidth) + 1.0f;
    const float top = (float)(slot / 16 * kCellHeight) + 1.0f;
    const char text[2] = {(char)code, 0};
    canvas.text(strokes, text, left, top + kAscender * kFontScale, kFontScale, 1.2f);
    const float width = strokes.glyph((u8)code)->width;
    Placed p = {code,
                {0.0f, kDescender, width, kAscender, width, kAscender - kDescender},
                // v counts from the picture's bottom row: the glyph's top
                // edge first, then its bottom edge.
                {left / kFontWidth, 1.0f - top / kFontHeight, (left + width * kFontScale) / kFontWidth,
                 1.0f - (top + (kAscender - kDescender) * kFontScale) / kFontHeight}};
    placed.push_back(p);
  }
  const float white[3] = {1, 1, 1}, clear[4] = {1, 1, 1, 0};
  const Zy::Texture texture = textureOf("A010015L_glyphs", paint(canvas, white, clear), db);
  const Zy::Shader shader = made(Zy::Shader::create("A010015L_shader", texture, db), "the font's shader");

  const Zy::Font font = made(Zy::Font::create("A010015L", db), "the font A010015L");
  need(font.setShader(shader), "cannot give the font its shader");
  need(font.setFamilyName("Roman Simplex"), "cannot name the font's family");
  need(font.setStyleName("Regular"), "cannot name the font's style");
  need(font.setAscender(kAscender), "cannot set the font's ascender");
  need(font.setDescender(kDescender), "cannot set the font's descender");
  need(font.setHeight(kAscender - kDescender), "cannot set the font's height");
  for (const Placed& p : placed)
    need(font.addGlyph(p.code, p.glyph, p.uv), "cannot add glyph " + std::to_string(p.code) + " to the font");
  for (const Kern& k : kKerning) {
    const float offset[2] = {k.dx, 0.0f};
    need(font.setKerning((u8)k.first, (u8)k.second, offset), "cannot set a kerning pair of the font");
  }
}

void buildLogos(const Zy::Database& db) {
  Zy::VectorFont strokes;
  {
    // The engine's logo: a ring, the name large, a line above it.
    Canvas c(512, 512);
    for (int i = 0; i < 96; ++i) {
      const float a0 = (float)i * 6.2831853f / 96, a1 = (float)(i + 1) * 6.2831853f / 96;
      c.line(256 + 236 * std::cos(a0), 256 + 236 * std::sin(a0), 256 + 236 * std::cos(a1), 256 + 236 * std::sin(a1), 7);
    }
    const float small = 2.6f, big = 9.0f;
    c.text(strokes, "POWERED BY", 256 - c.width(strokes, "POWERED BY", small) / 2, 190, small, 3.0f);
    c.text(strokes, "ZY", 256 - c.width(strokes, "ZY", big) / 2, 380, big, 11.0f);
    const float ink[3] = {1.0f, 0.82f, 0.25f}, paper[4] = {0.05f, 0.05f, 0.12f, 1.0f};
    textureOf("POWEREDBYZY512", paint(c, ink, paper), db);
  }
  {
    // The maker's logo: a chevron over its name.
    Canvas c(512, 512);
    c.line(96, 120, 256, 280, 14);
    c.line(256, 280, 416, 120, 14);
    c.line(160, 120, 256, 216, 8);
    c.line(256, 216, 352, 120, 8);
    const float scale = 5.0f;
    c.text(strokes, "VEXO", 256 - c.width(strokes, "VEXO", scale) / 2, 430, scale, 7.0f);
    const float ink[3] = {0.35f, 0.85f, 1.0f}, paper[4] = {0, 0, 0, 1.0f};
    textureOf("VEXOLOGO512", paint(c, ink, paper), db);
  }
}

Zy::Texture surfaceTexture(const char* name, u32 seed, u32 base, u32 line, const Zy::Database& db) {
  // Tiles with mortar lines and a little grain.
  Image::Pixmap* p = newPixmap(64, 64);
  u32 state = seed;
  const float br = (float)(base >> 16 & 255) / 255, bg = (float)(base >> 8 & 255) / 255, bb = (float)(base & 255) / 255;
  const float lr = (float)(line >> 16 & 255) / 255, lg = (float)(line >> 8 & 255) / 255, lb = (float)(line & 255) / 255;
  for (u32 y = 0; y < 64; ++y) {
    for (u32 x = 0; x < 64; ++x) {
      state = state * 1664525u + 1013904223u;
      const float grain = 0.85f + 0.15f * (float)(state >> 24) / 255.0f;
      const bool mortar = x % 32 < 2 || y % 32 < 2;
      p->format()->setPixel((int)x, (int)y,
                            mortar ? argb(1, lr, lg, lb) : argb(1, br * grain, bg * grain, bb * grain), p);
    }
  }
  return textureOf(name, p, db);
}

Zy::Texture particleTexture(const char* name, const Zy::Database& db) {
  // A soft white dot.
  Image::Pixmap* p = newPixmap(32, 32);
  for (u32 y = 0; y < 32; ++y) {
    for (u32 x = 0; x < 32; ++x) {
      const float dx = ((float)x + 0.5f - 16) / 16, dy = ((float)y + 0.5f - 16) / 16;
      const float d = std::sqrt(dx * dx + dy * dy);
      const float a = d >= 1 ? 0.0f : (1 - d) * (1 - d);
      p->format()->setPixel((int)x, (int)y, argb(a, 1, 1, 1), p);
    }
  }
  return textureOf(name, p, db);
}

}  // namespace levelbuild
