// The overlay primitives: the vector font against the published font file
// and libhersheyfont's reading of it, text measure and layout, the blend
// switch, text too long for one model, and the image quad's corners.
extern "C" {
#include <hersheyfont.h>
}

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/overlay.h"
#include "draw/draw.h"
#include "layer_fixture.h"
#include "residency/cacheshader.h"
#include "support/allocsweep.h"

namespace {

using namespace apptest;

const char kFontFile[] = "/usr/share/hershey-fonts/rowmans.jhf";

// The glyph numbers of codes 32 to 127, as the font's description lists
// them.
std::vector<int> listedGlyphNumbers() {
  std::vector<int> n = {699, 714, 717, 733, 719, 2271, 734, 731, 721, 722, 2219, 725, 711, 724, 710, 720};
  for (int i = 700; i <= 709; ++i) n.push_back(i);
  for (int i : {712, 713, 2241, 726, 2242, 715, 2273}) n.push_back(i);
  for (int i = 501; i <= 526; ++i) n.push_back(i);
  for (int i : {2223, 804, 2224, 2262, 999, 730}) n.push_back(i);
  for (int i = 601; i <= 626; ++i) n.push_back(i);
  for (int i : {2225, 723, 2226, 2246, 718}) n.push_back(i);
  return n;
}

TEST(VectorFontData, CarriedStringsAreTheFontFilesLinesWithTheListedGlyphNumbers) {
  std::ifstream in(kFontFile);
  ASSERT_TRUE(in) << kFontFile << " is missing (scripts/setup.sh installs hershey-fonts-data)";
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(96u, lines.size());
  const std::vector<int> numbers = listedGlyphNumbers();
  ASSERT_EQ(96u, numbers.size());
  for (u32 code = 32; code < 128; ++code) {
    const char* s = Zy::VectorFont::glyphString(code);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(lines[code - 32], s) << "code " << code;
    EXPECT_EQ(numbers[code - 32], std::atoi(std::string(s, 5).c_str())) << "code " << code;
  }
  EXPECT_EQ(nullptr, Zy::VectorFont::glyphString(31));
  EXPECT_EQ(nullptr, Zy::VectorFont::glyphString(128));
}

// Our glyph's strokes as polylines: a segment that starts where the last
// one ended goes on with it.
std::vector<std::vector<Vec2f>> polylines(const Zy::VectorGlyph& g) {
  std::vector<std::vector<Vec2f>> out;
  int last = -1;
  for (u32 i = 0; i < g.segmentCount; ++i) {
    const int a = g.segments[i][0], b = g.segments[i][1];
    if (a != last) out.push_back({g.vertices[a]});
    out.back().push_back(g.vertices[b]);
    last = b;
  }
  return out;
}

TEST(VectorFontData, GlyphsAreLibhersheyfontsStrokesOnTheEnginesBaseLine) {
  hershey_font* reference = hershey_jhf_font_load(kFontFile);
  ASSERT_NE(nullptr, reference);
  Zy::VectorFont font;
  for (u32 code = 32; code < 128; ++code) {
    const hershey_glyph* h = hershey_font_glyph(reference, (unsigned char)code);
    const Zy::VectorGlyph* g = font.glyph((u8)code);
    EXPECT_EQ((float)h->width, g->width) << "code " << code;
    EXPECT_EQ(38.0f, g->height);
    // libhersheyfont puts the base line at 0 with y up; the engine one
    // unit lower (the Hershey base line 9 becomes -1).
    std::vector<std::vector<Vec2f>> expected;
    u32 vertices = 0;
    for (const hershey_path* p = h->paths; p; p = p->next) {
      vertices += p->nverts;
      if (p->nverts < 2) continue;
      std::vector<Vec2f> line;
      for (u32 i = 0; i < p->nverts; ++i) line.push_back(Vec2f{(float)p->verts[i].x, (float)p->verts[i].y - 1.0f});
      expected.push_back(line);
    }
    EXPECT_EQ(vertices, g->vertexCount) << "code " << code;
    const std::vector<std::vector<Vec2f>> ours = polylines(*g);
    ASSERT_EQ(expected.size(), ours.size()) << "code " << code;
    for (size_t k = 0; k < ours.size(); ++k) {
      ASSERT_EQ(expected[k].size(), ours[k].size()) << "code " << code;
      for (size_t i = 0; i < ours[k].size(); ++i) {
        EXPECT_EQ(expected[k][i].x, ours[k][i].x) << "code " << code;
        EXPECT_EQ(expected[k][i].y, ours[k][i].y) << "code " << code;
      }
    }
  }
  hershey_font_free(reference);
  // Codes outside the font have empty glyphs.
  for (u32 code : {0u, 31u, 128u, 200u, 255u}) {
    const Zy::VectorGlyph* g = font.glyph((u8)code);
    EXPECT_EQ(0.0f, g->width);
    EXPECT_EQ(0u, g->vertexCount);
    EXPECT_EQ(0u, g->segmentCount);
  }
}

const Color4b kWhite = {255, 255, 255, 255};

class TextRuns : public DrawnScreenTest {
protected:
  Zy::TextRun* run(const char* text, u32 size, u32 alignment = 0, float border = 0.0f) {
    runs.emplace_back(new Zy::TextRun(manager(), text, ZytOIDRef<>(), size, alignment, kWhite, border));
    return runs.back().get();
  }
  void TearDown() override {
    runs.clear();
    DrawnScreenTest::TearDown();
  }
  // The vertices a run laid out in its first model.
  std::vector<Zy::OverlayVertex> vertices(Zy::TextRun* r, u32 model = 0) {
    Draw::VertexArray* a = r->vertexArray(model);
    std::vector<Zy::OverlayVertex> out;
    const Zy::OverlayVertex* v = static_cast<const Zy::OverlayVertex*>(a->lock(0));
    for (u32 i = 0; i < a->getCount(); ++i) out.push_back(v[i]);
    a->unlock();
    return out;
  }
  std::vector<std::unique_ptr<Zy::TextRun>> runs;
};

TEST_F(TextRuns, TheLetterA) {
  Zy::TextRun* r = run("A", 38);
  EXPECT_FLOAT_EQ(1.0f, r->scale());
  Zy::TextExtent e;
  r->measure("A", 1, e);
  EXPECT_FLOAT_EQ(18.0f, e.width);
  EXPECT_FLOAT_EQ(38.0f, e.height);
  r->setRect(Box2f{0.0f, 0.0f, 100.0f, 100.0f});
  r->draw();
  ASSERT_EQ(1u, r->modelCount());
  // The apex, the glyph's first vertex, 20 above the pen: the pen starts
  // the ascent (26) below the top.
  const std::vector<Zy::OverlayVertex> v = vertices(r);
  EXPECT_FLOAT_EQ(9.0f, v[0].position.x);
  EXPECT_FLOAT_EQ(100.0f - 26.0f + 20.0f, v[0].position.y);
  EXPECT_EQ(3u, r->primitiveCount());
}

TEST_F(TextRuns, MeasureAndLayout) {
  Zy::VectorFont font;
  const float wA = font.glyph('A')->width, wB = font.glyph('B')->width;
  Zy::TextRun* r = run("A\nB", 50);
  Zy::TextExtent e;
  r->measure("A\nB", 3, e);
  EXPECT_FLOAT_EQ(100.0f, e.height) << "two lines are twice the size";
  EXPECT_FLOAT_EQ(std::max(wA, wB) * 50.0f / 38.0f, e.width) << "the second line starts at 0";
  EXPECT_FLOAT_EQ(0.0f, e.bounds.minX);
  // Centred: a line of width w between x0 and x1 starts at (x0 + x1 - w) / 2,
  // whatever the border.
  Zy::TextRun* c = run("AB", 38, Zy::TextRun::ALIGN_CENTRE, 7.0f);
  c->setRect(Box2f{100.0f, 0.0f, 1100.0f, 200.0f});
  c->draw();
  const float w = wA + wB;
  EXPECT_FLOAT_EQ((1200.0f - w) * 0.5f + 9.0f, vertices(c)[0].position.x);
  // Right aligned: the border stays on the right.
  Zy::TextRun* right = run("AB", 38, Zy::TextRun::ALIGN_RIGHT, 7.0f);
  right->setRect(Box2f{100.0f, 0.0f, 1100.0f, 200.0f});
  right->draw();
  EXPECT_FLOAT_EQ(1100.0f - w - 7.0f + 9.0f, vertices(right)[0].position.x);
}

TEST_F(TextRuns, AnEmptyTextMakesNoRendererObjects) {
  Zy::TextRun* r = run("", 38);
  r->setRect(Box2f{0, 0, 10, 10});
  r->draw();
  EXPECT_FALSE(r->hasResources());
  EXPECT_EQ(0u, r->modelCount());
}

TEST_F(TextRuns, BlendingFollowsTheColoursAlpha) {
  Zy::TextRun* r = run("Hi", 38);
  r->setRect(Box2f{0, 0, 100, 100});
  r->draw();
  ASSERT_TRUE(r->hasResources());
  EXPECT_FALSE(r->blended());
  r->setColour(Color4b{255, 255, 255, 128});
  EXPECT_FALSE(r->blended()) << "switched at the next draw";
  r->draw();
  EXPECT_TRUE(r->blended());
  r->setColour(kWhite);
  r->draw();
  EXPECT_FALSE(r->blended());
}

TEST_F(TextRuns, TextTooLongForOneModelIsSplitAcrossModels) {
  // Mended: the vertex counter was 16 bits and wrapped.
  Zy::VectorFont font;
  const u32 perW = font.glyph('W')->vertexCount;
  const u32 count = 70000 / perW + 1;
  const std::string text(count, 'W');
  Zy::TextRun* r = run(text.c_str(), 10);
  r->setRect(Box2f{0, 0, 100, 100});
  r->draw();
  EXPECT_EQ(count * perW, r->vertexCount());
  ASSERT_GE(r->modelCount(), 2u);
  u32 total = 0;
  for (u32 m = 0; m < r->modelCount(); ++m) {
    const std::vector<Zy::OverlayVertex> v = vertices(r, m);
    EXPECT_LE(v.size(), 65535u);
    EXPECT_EQ(r->model(m)->getVertexArray(), r->vertexArray(m));
    r->model(m)->lockIndices();
    for (u32 p = 0; p < r->model(m)->getPrimitiveCount(); ++p) {
      const u16* line = r->model(m)->getPrimitive(p);
      ASSERT_NE(nullptr, line);
      EXPECT_LT(line[0], v.size());
      EXPECT_LT(line[1], v.size());
    }
    r->model(m)->unlockIndices();
    total += r->model(m)->getPrimitiveCount();
  }
  EXPECT_EQ(count * font.glyph('W')->segmentCount, total);
}

// The primitives its models hold, over all its models.
u32 primitivesHeld(const Zy::TextRun* r) {
  u32 held = 0;
  for (u32 m = 0; m < r->modelCount(); ++m) held += r->model(m)->getPrimitiveCount();
  return held;
}

// A text laid out, then a longer one, with each request refused in turn
// (the geometry only: the recording display's own calls take memory): each
// layout is whole (its models hold every primitive it writes) or draws
// nothing, and the next draw with memory draws it whole. Before, a model
// refused room for the longer text kept the shorter one's count and the
// layout wrote past it (a heap overrun the demo ended on with signal 11),
// and a run refused its vector font drew nothing for good.
TEST_F(TextRuns, ATextDrawnWithoutMemoryIsLaidOutWholeOrNotAtAll) {
  bool warm = false;
  auto drawn = [&](const allocsweep::Run& sweepRun) {
    allocsweep::HeapBalance balance;
    {
      const std::unique_ptr<Zy::TextRun> held(new (std::nothrow)
                                                  Zy::TextRun(manager(), "AB", ZytOIDRef<>(), 38, 0, kWhite, 0.0f));
      if (!held) return;
      Zy::TextRun* r = held.get();
      r->setRect(Box2f{0, 0, 400, 100});
      r->buildGeometry();
      const u32 first = primitivesHeld(r);
      EXPECT_TRUE(first == 0 || first == r->primitiveCount()) << first << " of " << r->primitiveCount();
      const bool retexted = r->setText("ABCDEFGH");
      r->buildGeometry();
      const u32 second = primitivesHeld(r);
      if (retexted) {
        EXPECT_TRUE(second == 0 || second == r->primitiveCount()) << second << " of " << r->primitiveCount();
      }
      sweepRun.recover();
      if (!retexted) {
        ASSERT_TRUE(r->setText("ABCDEFGH"));
      }
      r->draw();
      EXPECT_GT(r->primitiveCount(), 0u);
      EXPECT_EQ(primitivesHeld(r), r->primitiveCount());
    }
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once the run is gone";
    }
  };
  // The manager's shader cache made on first use stays: made once first.
  drawn(allocsweep::Run{});
  warm = true;
  // Every request: a run takes well under a millisecond.
  allocsweep::sweep("text run", drawn, 1);
}

// A glyph refused memory when the run's font is made is made again by the
// layout; refused again there, the layout draws nothing, or, should any
// request of the layout be refused, all of the text as drawn with memory;
// the next draw with memory draws it whole. Each request of the making
// refused in turn, and where the layout then retries something, each
// request of the layout as well. Before, such a glyph was counted blank
// and then made and written past the counted room.
TEST_F(TextRuns, AGlyphRefusedAtTheMakingAndAtTheLayoutIsDrawnWholeOrNotAtAll) {
  const char kText[] = "AB";
  const Box2f kRect{0, 0, 400, 100};
  // The text drawn with memory (the manager's shader cache, made on first
  // use, stays).
  u32 whole = 0;
  std::vector<Zy::OverlayVertex> wholeVertices;
  {
    Zy::TextRun r(manager(), kText, ZytOIDRef<>(), 38, 0, kWhite, 0.0f);
    r.setRect(kRect);
    r.draw();
    whole = primitivesHeld(&r);
    wholeVertices = vertices(&r);
  }
  ASSERT_GT(whole, 0u);
  const auto sameVertices = [&](Zy::TextRun* r) {
    const std::vector<Zy::OverlayVertex> v = vertices(r);
    if (v.size() != wholeVertices.size()) return false;
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i].position.x != wholeVertices[i].position.x || v[i].position.y != wholeVertices[i].position.y)
        return false;
    return true;
  };
  // A run made with request n of its making refused (0: none) and laid out
  // with request m of the layout refused; answers the layout's requests.
  u64 making = 0;
  const auto drawn = [&](u64 n, u64 m) -> u64 {
    SCOPED_TRACE("request " + std::to_string(n) + " of the making refused, " + std::to_string(m) + " of the layout");
    allocsweep::HeapBalance balance;
    u64 laid = 0;
    {
      eefail::reset();
      eefail::failRequest(n, false);
      const std::unique_ptr<Zy::TextRun> held(new (std::nothrow)
                                                  Zy::TextRun(manager(), kText, ZytOIDRef<>(), 38, 0, kWhite, 0.0f));
      if (held) held->setRect(kRect);
      making = eefail::requests();
      eefail::reset();
      if (!held) return 0;
      Zy::TextRun* r = held.get();
      // A run refused its text's copy holds no text: given it again.
      if (std::strcmp(r->text().cStr(), kText) != 0) {
        EXPECT_STREQ(r->text().cStr(), "");
        EXPECT_TRUE(r->setText(kText));
      }
      eefail::failRequest(m, false);
      r->buildGeometry();
      laid = eefail::requests();
      eefail::reset();
      const u32 first = primitivesHeld(r);
      EXPECT_TRUE(first == 0 || first == whole) << first << " primitives drawn of " << whole;
      if (first == whole) {
        EXPECT_TRUE(sameVertices(r));
      }
      r->draw();
      EXPECT_EQ(primitivesHeld(r), whole);
      EXPECT_TRUE(sameVertices(r));
    }
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the run is gone";
    return laid;
  };
  const u64 layout = drawn(0, 0);
  const u64 made = making;
  u64 runs = 1, retried = 0;
  for (u64 n = 1; n <= made && !HasFailure(); ++n) {
    const u64 again = drawn(n, 0);
    ++runs;
    if (again == layout) continue;
    // The layout makes what the making could not: refused there as well.
    ++retried;
    for (u64 m = 1; m <= again && !HasFailure(); ++m, ++runs) drawn(n, m);
  }
  EXPECT_GT(retried, 0u) << "no request of the making was retried by the layout";
  std::printf("glyph refused twice: making %llu, layout %llu requests, %llu retried, %llu runs\n",
              (unsigned long long)made, (unsigned long long)layout, (unsigned long long)retried,
              (unsigned long long)runs);
}

TEST_F(TextRuns, ImageQuadCornersAndBlend) {
  Zy::ImageQuad quad(manager(), ZytOIDRef<>(), kWhite);
  quad.setRect(Box2f{1, 2, 3, 4});
  const float expected[4][2] = {{1, 2}, {1, 4}, {3, 4}, {3, 2}};
  const float uv[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  for (u32 i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i][0], quad.corner(i).position.x);
    EXPECT_EQ(expected[i][1], quad.corner(i).position.y);
    EXPECT_EQ(uv[i][0], quad.corner(i).uv.x);
    EXPECT_EQ(uv[i][1], quad.corner(i).uv.y);
  }
  quad.draw();
  EXPECT_TRUE(quad.hasResources());
  EXPECT_FALSE(quad.blended());
  quad.setCornerColour(2, Color4b{255, 255, 255, 128});
  quad.draw();
  EXPECT_TRUE(quad.blended());
  quad.setCornerColour(2, kWhite);
  quad.draw();
  EXPECT_FALSE(quad.blended());
  quad.releaseResources();
  EXPECT_FALSE(quad.hasResources());
  quad.draw();
  EXPECT_TRUE(quad.hasResources()) << "made again at the next draw";
}

}  // namespace
