// Meshes and skins through their handles and iterators. The main test runs
// random edits through the triangle, vertex and wedge iterators against a
// model of the mesh: triangles in iteration order with their corners,
// vertices snapped to the 0.0001 grid (halves up) and welded within the
// 0.001 tolerance to the first point of their cell, wedges shared by
// (vertex, normal, texture coordinates) with the first colour, use counts
// that free vertices and wedges with their last triangle. After every step
// the three iterators must reproduce the model. Further tests: the
// builders' winding and bounds, the skins' weights, the iterators' edge
// cases, capacities, and edits that survive the mesh being unloaded.
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "api_fixture.h"
#include "world/mesh.h"
#include "world/valloc.h"

namespace {

using namespace Zy;

// Specs and model name normals and texture coordinates by their position in these tables. Wedge
// keys are therefore made of integers and compare exactly, whatever rounding the mesh applies to a
// stored normal.
const Vec3f kNormals[3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
// These values are exact in binary floating point, so reproduces() can compare them with != and no
// tolerance.
const Vec2f kTexCoords[4] = {{0, 0}, {1, 0}, {0, 1}, {0.5f, 0.5f}};
// Offsets from a cell's corner, all within the weld tolerance of each
// other once snapped: -0.00006 and 0.00006 snap a grid step away, 0.00004
// snaps back, 0.00007 goes up.
const float kJitter[6] = {0, 0.00004f, -0.00004f, 0.00006f, -0.00006f, 0.00007f};

// The grid point nearest to the coordinate, halves up.
float snapped(float c) { return (float)(std::floor((double)c * 10000.0 + 0.5) / 10000.0); }

// The tolerance is relative to b, but never below 1e-6. For the cell points, which reach about 2,
// it is about 2e-6, far under the grid step of 0.0001, so a vertex that is one step off still
// fails.
bool nearlyEqual(float a, float b) { return std::fabs(a - b) <= 1e-6f * std::max(1.0f, std::fabs(b)); }
bool nearlyEqual(const Vec3f& a, const Vec3f& b) {
  return nearlyEqual(a.x, b.x) && nearlyEqual(a.y, b.y) && nearlyEqual(a.z, b.z);
}

// Red goes into the lowest byte and alpha into the highest: {1, 2, 3, 4} becomes 0x04030201. The
// casts come before the shifts, so an alpha of 128 or more does not shift into the sign bit of an
// int.
u32 packed(const Color4b& c) { return (u32)c.r | (u32)c.g << 8 | (u32)c.b << 16 | (u32)c.a << 24; }
// The inverse of packed(). Any u32 is a valid colour, so a random number can be used as it comes.
Color4b colourOf(u32 v) { return Color4b{(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)}; }

// Cells are 0.5 apart, none at the origin (the reserved vertex).
const int kCellsPerAxis = 4;
// 4 * 4 * 4 = 64 cells, numbered 0 to 63. Drawing corners from so few makes welding frequent.
const int kCells = kCellsPerAxis * kCellsPerAxis * kCellsPerAxis;
// Reads the cell number as three base-4 digits, x first. Cell 27 gives i = 3, j = 2, k = 1 and so
// the corner (2, 1.5, 1). The + 1 keeps cell 0 at (0.5, 0.5, 0.5), away from the origin.
Vec3f cellCorner(int cell) {
  const int i = cell % kCellsPerAxis, j = cell / kCellsPerAxis % kCellsPerAxis, k = cell / (kCellsPerAxis * kCellsPerAxis);
  return Vec3f{0.5f * (i + 1), 0.5f * (j + 1), 0.5f * (k + 1)};
}

// One corner as an edit gives it.
struct CornerSpec {
  // The point as it is passed to the mesh, jitter included. The model snaps it when it makes a new
  // vertex.
  Vec3f point;
  // The cell the point was made from. The model decides welding by this number alone and never
  // measures distances.
  int cell;
  int normal, texCoord;
  u32 colour;
};

// The mesh as the iterators must show it.
class MeshModel {
public:
  struct Vertex {
    // Snapped when it came from an add, but exactly as given after a setPoint.
    Vec3f point;
    int cell;  // -1 after a move to no cell
    // The number of triangle corners on this vertex, which is the sum of the uses of its wedges.
    // It is 0 for a vertex whose triangle was refused; such a vertex stays in the map, since only
    // a release frees it.
    int uses;
  };
  // The colour is not part of the key, so an add that finds an existing wedge keeps the colour
  // already there.
  struct Wedge {
    u32 vertex;
    int normal, texCoord;
    u32 colour;
    int uses;
  };
  struct Triangle {
    u32 wedge[3];
    // An index into MeshTest::shaders, where 0 is the null shader.
    int shader;
  };

  std::map<u32, Vertex> vertices;  // in use
  // The way back from a cell to its vertex. It must change together with Vertex::cell, or later
  // adds would expect the wrong weld.
  std::map<int, u32> cellVertex;
  std::map<u32, Wedge> wedges;  // in use
  // Maps (vertex, normal, texture coordinates) to the wedge that has them. One key has one wedge,
  // so edits that would give two wedges the same key are skipped by way of keyFree.
  std::map<std::tuple<u32, int, int>, u32> wedgeKeys;
  // Kept in the order of the mesh, so a position in this vector is also a position of the triangle
  // iterator.
  std::vector<Triangle> triangles;

  // What adding the point must answer: the vertex of its cell, or a new
  // one (any index not in use, -1 here).
  s64 expectVertex(int cell) const {
    // The s64 result has room for any u32 index and for -1 beside it.
    const auto v = cellVertex.find(cell);
    return v == cellVertex.end() ? (s64)-1 : (s64)v->second;
  }
  // Takes the index the mesh answered and checks it, because the model cannot foretell which free
  // entry the mesh picks. It does know when a weld has to happen and to which vertex. On false,
  // why says what was wrong.
  bool addVertex(u32 index, const CornerSpec& spec, std::string* why) {
    const s64 expected = expectVertex(spec.cell);
    if (expected >= 0) {
      // The comma operator fills in the message and then returns false.
      if (index != expected)
        return *why = "vertex " + std::to_string(index) + " for cell " + std::to_string(spec.cell) + ", not " +
                      std::to_string(expected),
               false;
      // A weld changes nothing: the vertex keeps the point of the first add to its cell, and uses
      // grow only when a triangle is taken.
      return true;
    }
    // 0 is the reserved vertex and also what a full mesh answers to an add, so it can never be a
    // new vertex.
    if (index == 0 || vertices.count(index)) return *why = "new vertex on one in use", false;
    const Vec3f p = spec.point;
    vertices[index] = Vertex{Vec3f{snapped(p.x), snapped(p.y), snapped(p.z)}, spec.cell, 0};
    cellVertex[spec.cell] = index;
    return true;
  }
  // The same check as addVertex, one level up: a known key must answer its wedge, a new key an
  // index that is neither 0 nor in use.
  bool addWedge(u32 index, u32 vertex, const CornerSpec& spec, std::string* why) {
    const auto key = std::make_tuple(vertex, spec.normal, spec.texCoord);
    const auto w = wedgeKeys.find(key);
    if (w != wedgeKeys.end()) {
      if (index != w->second) return *why = "wedge welded elsewhere", false;
      return true;
    }
    if (index == 0 || wedges.count(index)) return *why = "new wedge on one in use", false;
    wedges[index] = Wedge{vertex, spec.normal, spec.texCoord, spec.colour, 0};
    wedgeKeys[key] = index;
    return true;
  }
  // Whether the mesh takes the triangle: three different wedges in use,
  // each on a vertex in use.
  bool accepts(const u32 w[3]) const {
    if (w[0] == w[1] || w[0] == w[2] || w[1] == w[2]) return false;
    for (int k = 0; k < 3; ++k) {
      // find() instead of [], which would add an empty wedge to the model just by asking.
      const auto it = wedges.find(w[k]);
      if (it == wedges.end() || !vertices.count(it->second.vertex)) return false;
    }
    return true;
  }
  // To be called after accepts(w) has said yes; the [] lookups would otherwise create blank
  // entries.
  void addTriangle(const u32 w[3], int shader) {
    for (int k = 0; k < 3; ++k) {
      ++wedges[w[k]].uses;
      // Counted per corner, not per triangle: two different wedges of one triangle may lie on the
      // same vertex, which then gains 2.
      ++vertices[wedges[w[k]].vertex].uses;
    }
    triangles.push_back(Triangle{{w[0], w[1], w[2]}, shader});
  }
  // Takes count uses off the vertex and forgets it when none remain. Its cell is cleared first, so
  // the next add to that cell expects a new vertex. v refers into the map and is not valid after
  // the erase.
  void releaseVertex(u32 index, int count = 1) {
    Vertex& v = vertices[index];
    v.uses -= count;
    if (v.uses > 0) return;
    if (v.cell >= 0) cellVertex.erase(v.cell);
    vertices.erase(index);
  }
  void remove(u32 position) {
    // A copy, because the slot is overwritten at the end.
    const Triangle t = triangles[position];
    // The vertices go first, since each is found through its wedge and the next loop may erase
    // that wedge.
    for (int k = 0; k < 3; ++k) releaseVertex(wedges[t.wedge[k]].vertex);
    for (int k = 0; k < 3; ++k) {
      Wedge& w = wedges[t.wedge[k]];
      if (--w.uses > 0) continue;
      // The key is built from w, so it has to go before the wedge that w refers to.
      wedgeKeys.erase(std::make_tuple(w.vertex, w.normal, w.texCoord));
      wedges.erase(t.wedge[k]);
    }
    // The last triangle fills the gap: taking position 1 out of A, B, C, D leaves A, D, C. For the
    // last position this is a self-assignment followed by the pop.
    triangles[position] = triangles.back();
    triangles.pop_back();
  }
  // Changes what a wedge is made of and moves its key along. The caller must have checked keyFree,
  // or the new key would take over another wedge's entry.
  void rekey(u32 index, u32 vertex, int normal, int texCoord) {
    Wedge& w = wedges[index];
    wedgeKeys.erase(std::make_tuple(w.vertex, w.normal, w.texCoord));
    // The uses move with the wedge: one that serves 2 corners adds 2 to the new vertex and takes 2
    // from the old, which may free it. A wedge without uses moves nothing. This has to run while
    // w.vertex still names the old vertex.
    if (vertex != w.vertex && w.uses > 0) {
      vertices[vertex].uses += w.uses;
      releaseVertex(w.vertex, w.uses);
    }
    w.vertex = vertex;
    w.normal = normal;
    w.texCoord = texCoord;
    wedgeKeys[std::make_tuple(vertex, normal, texCoord)] = index;
  }
  // A wedge's own present key counts as taken, so an edit that would change nothing is skipped as
  // well.
  bool keyFree(u32 vertex, int normal, int texCoord) const {
    return !wedgeKeys.count(std::make_tuple(vertex, normal, texCoord));
  }
  // A triangle's corners as specs, for a copy into another mesh.
  CornerSpec corner(const Triangle& t, int k) const {
    // at() reads without adding entries and throws if the triangle names a wedge the model does
    // not have.
    const Wedge& w = wedges.at(t.wedge[k]);
    const Vertex& v = vertices.at(w.vertex);
    return CornerSpec{v.point, v.cell, w.normal, w.texCoord, w.colour};
  }
};

// Opens a fresh database and two shaders for each test, and holds the helpers that edit a mesh and
// its model side by side.
class MeshTest : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    db = Database(path("mesh.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    // Starts at 1: shaders[0] stays a null handle, so a random index from 0 to 2 also covers
    // triangles without a shader.
    shaders[1] = Shader::create("stone", TextureEffect(), db);
    shaders[2] = Shader::create("moss", TextureEffect(), db);
  }
  void TearDown() override {
    db = Database();
    for (Shader& s : shaders) s = Shader();
    ApiTest::TearDown();
  }

  // Adds the corners through the vertex and wedge iterators and the
  // triangle through the triangle iterator, following the model.
  ::testing::AssertionResult addFromSpecs(const MeshGeometry& mesh, MeshModel& model, const CornerSpec specs[3],
                                          int shader) {
    // The handles are const, yet add and seek move them: the position belongs to the iterator
    // object, not to the handle.
    const VertexIterator vertices = mesh.vertices();
    const WedgeIterator wedges = mesh.wedges();
    const TriangleIterator triangles = mesh.triangles();
    u32 w[3];
    std::string why;
    for (int k = 0; k < 3; ++k) {
      const u32 v = vertices.add(specs[k].point);
      // add has to leave the iterator on the vertex it answered, whether that one is new or
      // welded.
      if (vertices.index() != v) return ::testing::AssertionFailure() << "vertex iterator not moved";
      // Vertices and wedges enter the model before it is known whether the triangle is taken. If
      // it is refused they remain there without uses, as candidates for later edits.
      if (!model.addVertex(v, specs[k], &why)) return ::testing::AssertionFailure() << why;
      const s32 index = wedges.add((s32)v, colourOf(specs[k].colour), kNormals[specs[k].normal],
                                   kTexCoords[specs[k].texCoord]);
      // A negative answer is a refusal. Otherwise the iterator must stand on the wedge it
      // returned.
      if (index < 0 || wedges.index() != index) return ::testing::AssertionFailure() << "wedge refused";
      if (!model.addWedge((u32)index, v, specs[k], &why)) return ::testing::AssertionFailure() << why;
      w[k] = (u32)index;
    }
    return addTriangle(triangles, model, w, shader);
  }

  ::testing::AssertionResult addTriangle(const TriangleIterator& triangles, MeshModel& model, const u32 w[3],
                                         int shader) {
    // The mesh is asked first, then its answer is held against what the model accepts. A refusal
    // the model foresaw counts as success.
    const u32 position = triangles.add(w[0], w[1], w[2], shaders[shader]);
    if (!model.accepts(w)) {
      // A refused triangle is reported as 63000, and the iterator must be left without a current
      // triangle.
      if (position != 63000 || triangles.valid()) return ::testing::AssertionFailure() << "taken, not refused";
      return ::testing::AssertionSuccess();
    }
    model.addTriangle(w, shader);
    // New triangles go to the end: with 5 triangles after the add, the position must be 4.
    if (position != model.triangles.size() - 1 || triangles.index() != position)
      return ::testing::AssertionFailure() << "added at " << position;
    return ::testing::AssertionSuccess();
  }

  // The three iterators against the model.
  ::testing::AssertionResult reproduces(const MeshGeometry& mesh, const MeshModel& model) {
    const TriangleIterator triangles = mesh.triangles();
    const WedgeIterator wedges = mesh.wedges();
    const VertexIterator vertices = mesh.vertices();
    // Compared before the walk, because the walk uses its own count as an index into the model.
    if (mesh.triangleCount() != model.triangles.size())
      return ::testing::AssertionFailure() << mesh.triangleCount() << " triangles, model " << model.triangles.size();
    u32 i = 0;
    for (; triangles.valid(); triangles.next(), ++i) {
      const MeshModel::Triangle& t = model.triangles[i];
      if (triangles.shader() != shaders[t.shader]) return ::testing::AssertionFailure() << "shader of " << i;
      for (int k = 0; k < 3; ++k) {
        const u32 w = triangles.wedge(k);
        // The indices themselves must match, not just what the corners look like. That is what
        // shows a weld to the wrong wedge or a wrong order after a remove.
        if (w != t.wedge[k]) return ::testing::AssertionFailure() << "wedge " << k << " of " << i;
        const MeshModel::Wedge& mw = model.wedges.at(w);
        wedges.seek(w);
        const Vec3f n = wedges.normal();
        const Vec2f uv = wedges.texCoord();
        // The normal is allowed a small rounding difference; vertex, colour and texture
        // coordinates have to be exact. Vertices and wedges that no triangle uses are not visited
        // by this walk.
        if ((u32)wedges.vertex() != mw.vertex || packed(wedges.color()) != mw.colour ||
            !nearlyEqual(n, kNormals[mw.normal]) || uv.x != kTexCoords[mw.texCoord].x ||
            uv.y != kTexCoords[mw.texCoord].y)
          return ::testing::AssertionFailure() << "wedge " << w << " of " << i;
        vertices.seek(mw.vertex);
        if (!nearlyEqual(vertices.point(), model.vertices.at(mw.vertex).point))
          return ::testing::AssertionFailure() << "point of vertex " << mw.vertex;
      }
    }
    // Catches a walk that ended before the count the mesh gave.
    if (i != model.triangles.size()) return ::testing::AssertionFailure() << "walked " << i;
    return ::testing::AssertionSuccess();
  }

  Database db;
  Shader shaders[3];
};

// The draws sit in braced lists or in statements of their own, which C++ evaluates from left to
// right. Together with % in place of a library distribution, this makes one seed give the same
// corners everywhere.
CornerSpec randomSpec(std::mt19937& random) {
  const int cell = (int)(random() % kCells);
  const Vec3f c = cellCorner(cell);
  const float j[3] = {kJitter[random() % 6], kJitter[random() % 6], kJitter[random() % 6]};
  return CornerSpec{Vec3f{c.x + j[0], c.y + j[1], c.z + j[2]}, cell, (int)(random() % 3), (int)(random() % 4),
                    (u32)random()};
}

TEST_F(MeshTest, RandomEditsThroughTheThreeIteratorsFollowTheModel) {
  // A fixed seed: a failure repeats at the same step, which the messages name.
  std::mt19937 random(1128);
  // A second mesh to copy triangles from.
  const Mesh source = Mesh::create("source", db);
  // Filled once and then only read. Its vertices therefore keep snapped points and real cells,
  // which the addCopy branch relies on when it feeds them to the other model.
  MeshModel sourceModel;
  for (int t = 0; t < 12; ++t) {
    CornerSpec specs[3];
    for (CornerSpec& s : specs) s = randomSpec(random);
    ASSERT_TRUE(addFromSpecs(source, sourceModel, specs, (int)(random() % 3)));
  }
  ASSERT_TRUE(reproduces(source, sourceModel));

  const Mesh mesh = Mesh::create("edited", db);
  MeshModel model;
  // These iterators stay open through all the steps while addFromSpecs edits through others of its
  // own, so they also have to cope with changes made behind them.
  const TriangleIterator triangles = mesh.triangles();
  const WedgeIterator wedges = mesh.wedges();
  const VertexIterator vertices = mesh.vertices();
  const TriangleIterator copyFrom = source.triangles();
  std::map<std::string, int> done;
  for (int step = 0; step < 1500; ++step) {
    // Kinds 0 to 3 add and 6 and 7 remove, so the mesh tends to grow. Kind 11, and a kind that
    // finds nothing to work on, falls through to the last branch and skips the step.
    const u32 kind = random() % 12;
    const u32 n = (u32)model.triangles.size();
    std::string name;
    if (kind < 4) {
      name = "add";
      CornerSpec specs[3];
      for (CornerSpec& s : specs) s = randomSpec(random);
      // Now and then a corner twice: the triangle is refused.
      if (random() % 8 == 0) specs[2] = specs[0];
      ASSERT_TRUE(addFromSpecs(mesh, model, specs, (int)(random() % 3))) << step;
    } else if (kind == 4 && !model.wedges.empty()) {
      name = "add of wedges in use";
      // Copied into a vector to pick by position. Wedges without uses are among them, and the
      // three draws may repeat one, so this branch also meets refusals.
      std::vector<u32> live;
      for (const auto& w : model.wedges) live.push_back(w.first);
      const u32 w[3] = {live[random() % live.size()], live[random() % live.size()], live[random() % live.size()]};
      ASSERT_TRUE(addTriangle(triangles, model, w, (int)(random() % 3))) << step;
    } else if (kind == 5) {
      name = "addCopy";
      // Drawn from the model's size and not from 12, since a source triangle with a repeated
      // corner would have been refused.
      const u32 from = random() % sourceModel.triangles.size();
      ASSERT_TRUE(copyFrom.seek(from));
      const MeshModel::Triangle& t = sourceModel.triangles[from];
      std::string why;
      u32 w[3];
      // The copy welds as adds of the stored corners would.
      const u32 position = triangles.addCopy(copyFrom);
      ASSERT_NE(position, 63000u) << step;
      // n was taken before the edit, so it is the position just past the former last triangle.
      ASSERT_EQ(position, n) << step;
      for (int k = 0; k < 3; ++k) {
        const CornerSpec spec = sourceModel.corner(t, k);
        // addCopy leaves the iterator on the new triangle, so its wedges can be read back. The
        // model then judges whether each was welded or new as it should be.
        w[k] = triangles.wedge(k);
        wedges.seek(w[k]);
        ASSERT_TRUE(model.addVertex((u32)wedges.vertex(), spec, &why)) << why << " at " << step;
        ASSERT_TRUE(model.addWedge(w[k], (u32)wedges.vertex(), spec, &why)) << why << " at " << step;
      }
      ASSERT_TRUE(model.accepts(w)) << step;
      model.addTriangle(w, t.shader);
    } else if ((kind == 6 || kind == 7) && n) {
      name = "remove";
      const u32 at = random() % n;
      ASSERT_TRUE(triangles.seek(at));
      ASSERT_EQ(triangles.remove(), ZY_OK);
      model.remove(at);
      // The iterator keeps its position, which now holds the former last triangle. If the removed
      // one was itself the last, the iterator is past the end.
      EXPECT_EQ(triangles.index(), at);
      EXPECT_EQ(triangles.valid(), at < model.triangles.size());
    } else if (kind == 8 && n) {
      name = "setShader";
      const u32 at = random() % n;
      const int shader = (int)(random() % 3);
      ASSERT_TRUE(triangles.seek(at));
      ASSERT_EQ(triangles.setShader(shaders[shader]), ZY_OK);
      model.triangles[at].shader = shader;
    } else if (kind == 9 && !model.vertices.empty()) {
      name = "setPoint";
      // To a cell without a vertex, unsnapped.
      std::vector<int> freeCells;
      for (int c = 0; c < kCells; ++c)
        if (!model.cellVertex.count(c)) freeCells.push_back(c);
      // Moving a vertex into an occupied cell would leave two vertices within the weld tolerance,
      // and the model has one vertex per cell.
      if (freeCells.empty()) continue;
      auto v = model.vertices.begin();
      std::advance(v, random() % model.vertices.size());
      const int cell = freeCells[random() % freeCells.size()];
      const Vec3f c = cellCorner(cell);
      // The offsets are under half a grid step, so snapping would undo them. The 0.00003 is still
      // well above the tolerance of nearlyEqual, about 0.000002 here, so a mesh that snapped the
      // point would fail on a vertex in use.
      const Vec3f p{c.x + 0.00003f, c.y - 0.00002f, c.z};
      vertices.seek(v->first);
      vertices.setPoint(p);
      // The old cell is open again and the new one is taken, so later adds near the new point must
      // weld to this vertex.
      if (v->second.cell >= 0) model.cellVertex.erase(v->second.cell);
      v->second.cell = cell;
      v->second.point = p;
      model.cellVertex[cell] = v->first;
    } else if (kind == 10 && !model.wedges.empty()) {
      auto w = model.wedges.begin();
      std::advance(w, random() % model.wedges.size());
      wedges.seek(w->first);
      const u32 choice = random() % 4;
      if (choice == 0) {
        name = "setColor";
        const u32 colour = (u32)random();
        wedges.setColor(colourOf(colour));
        // No rekey is needed, as the colour is not part of the key.
        w->second.colour = colour;
      } else if (choice == 1) {
        name = "setNormal";
        const int normal = (int)(random() % 3);
        if (!model.keyFree(w->second.vertex, normal, w->second.texCoord)) continue;
        wedges.setNormal(kNormals[normal]);
        model.rekey(w->first, w->second.vertex, normal, w->second.texCoord);
      } else if (choice == 2) {
        name = "setTexCoord";
        const int uv = (int)(random() % 4);
        if (!model.keyFree(w->second.vertex, w->second.normal, uv)) continue;
        wedges.setTexCoord(kTexCoords[uv]);
        model.rekey(w->first, w->second.vertex, w->second.normal, uv);
      } else {
        auto v = model.vertices.begin();
        std::advance(v, random() % model.vertices.size());
        // The vertex it already has would be no move.
        if (v->first == w->second.vertex) continue;
        const u32 vertex = v->first;
        if (random() % 2) {
          name = "set";
          const int normal = (int)(random() % 3), uv = (int)(random() % 4);
          if (!model.keyFree(vertex, normal, uv)) continue;
          const u32 colour = (u32)random();
          // Replaces all four parts at once, while the setVertex branch keeps the normal, the
          // texture coordinates and the colour. Both have to move the uses, so both go through
          // rekey.
          wedges.set((s32)vertex, colourOf(colour), kNormals[normal], kTexCoords[uv]);
          w->second.colour = colour;
          model.rekey(w->first, vertex, normal, uv);
        } else {
          name = "setVertex";
          const int normal = w->second.normal, uv = w->second.texCoord;
          if (!model.keyFree(vertex, normal, uv)) continue;
          wedges.setVertex((s32)vertex);
          model.rekey(w->first, vertex, normal, uv);
        }
      }
    } else {
      continue;
    }
    // Steps left by continue do not get here, so done counts edits that were really made.
    ++done[name];
    ASSERT_TRUE(reproduces(mesh, model)) << "after " << name << " at step " << step;
  }
  // Most branches have conditions, and one that never ran would pass unnoticed. Each edit must
  // have happened at least 4 times.
  for (const char* op : {"add", "add of wedges in use", "addCopy", "remove", "setShader", "setPoint", "setColor",
                         "setNormal", "setTexCoord", "set", "setVertex"})
    EXPECT_GT(done[op], 3) << op << " hardly ran";
}

TEST_F(MeshTest, ARemoveOrNextLoopVisitsEveryTriangleOnce) {
  const Mesh mesh = Mesh::create("loop", db);
  ASSERT_EQ(mesh.addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, shaders[1]), ZY_OK);
  ASSERT_EQ(mesh.addBox(Box3f{{2, 0, 0}, {3, 1, 1}}, shaders[2]), ZY_OK);
  std::multiset<std::vector<u32>> before, seen;
  // The first walk only reads and notes each triangle by its three wedges. A multiset keeps equal
  // triples apart, so a triangle seen twice would also show.
  for (const TriangleIterator t = mesh.triangles(); t.valid(); t.next())
    before.insert({t.wedge(0), t.wedge(1), t.wedge(2)});
  ASSERT_EQ(before.size(), 24u);
  // Removes every other visit: the ones taken from the stone shader.
  std::mt19937 random(7);
  u32 kept = 0;
  // The loop has no step of its own: a remove brings the last triangle to the current position, so
  // calling next() after it would skip that one.
  for (const TriangleIterator t = mesh.triangles(); t.valid();) {
    seen.insert({t.wedge(0), t.wedge(1), t.wedge(2)});
    // A random draw decides, whatever shader the triangle has.
    if (random() % 2) {
      ASSERT_EQ(t.remove(), ZY_OK);
    } else {
      ++kept;
      t.next();
    }
  }
  EXPECT_EQ(seen, before);
  EXPECT_EQ(mesh.triangleCount(), kept);
}

TEST_F(MeshTest, ANewMeshAndItsIterators) {
  const Mesh mesh = Mesh::create("fresh", db);
  // The one vertex and the one wedge are the reserved entries at index 0, which are there before
  // anything is added.
  EXPECT_EQ(mesh.vertexCount(), 1u);
  EXPECT_EQ(mesh.wedgeCount(), 1u);
  EXPECT_EQ(mesh.triangleCount(), 0u);
  EXPECT_TRUE(mesh.collideable());
  EXPECT_TRUE(mesh.visible() && mesh.intersectable() && mesh.lightable());
  ASSERT_EQ(mesh.setCollideable(false), ZY_OK);
  // Switching collision off clears collider and collidee, but collideable() stays true as long as
  // another of its conditions holds.
  EXPECT_FALSE(mesh.collider() || mesh.collidee());
  EXPECT_TRUE(mesh.collideable()) << "bounds events still set";

  const TriangleIterator triangles = mesh.triangles();
  EXPECT_FALSE(triangles.valid());
  // Stepping past the end is no error, and the index goes on counting: from 0 to 1 on a mesh
  // without triangles.
  EXPECT_EQ(triangles.next(), ZY_OK);
  EXPECT_EQ(triangles.index(), 1u);
  const VertexIterator vertices = mesh.vertices();
  ASSERT_TRUE(vertices.valid());
  EXPECT_EQ(vertices.index(), 0u);
  EXPECT_TRUE(nearlyEqual(vertices.point(), Vec3f{0, 0, 0}));
  const WedgeIterator wedges = mesh.wedges();
  ASSERT_TRUE(wedges.valid());
  // The reserved wedge lies on the reserved vertex and is opaque white with a zero normal.
  EXPECT_EQ(wedges.vertex(), 0);
  EXPECT_EQ(packed(wedges.color()), 0xFFFFFFFFu);
  EXPECT_TRUE(nearlyEqual(wedges.normal(), Vec3f{0, 0, 0}));
  EXPECT_EQ(wedges.texCoord().x + wedges.texCoord().y, 0.0f);
  EXPECT_EQ(vertices.next(), ZY_OK);
  EXPECT_EQ(wedges.next(), ZY_OK);
  EXPECT_FALSE(vertices.valid() || wedges.valid());

  // Iterators are transient objects of type id 1: no family casts them.
  EXPECT_EQ(triangles.typeId(), 1u);
  EXPECT_EQ(vertices.typeId(), 1u);
  Object asObject;
  // An Object handle that carries the iterator's sid, since cast takes an Object.
  asObject.setSid(triangles.sid());
  EXPECT_FALSE(Mesh::cast(asObject).isValid());
  EXPECT_FALSE(Geom::cast(asObject).isValid());
}

TEST_F(MeshTest, TriangleIteratorEdgeCases) {
  const Mesh mesh = Mesh::create("edges", db);
  const VertexIterator vertices = mesh.vertices();
  const WedgeIterator wedges = mesh.wedges();
  const TriangleIterator triangles = mesh.triangles();
  // Wedges 1 to 9 on nine points.
  s32 w[10] = {0};
  for (int i = 1; i <= 9; ++i) {
    // The x coordinates are a whole unit apart, so no two of the nine points weld.
    const u32 v = vertices.add(Vec3f{(float)i, 0, (float)(i % 3)});
    w[i] = wedges.add((s32)v, Color4b{1, 2, 3, 4}, Vec3f{0, 0, 1}, Vec2f{0, 0});
  }
  // A triangle needs three different wedges; here the first two are the same.
  EXPECT_EQ(triangles.add(w[5], w[5], w[7], shaders[1]), 63000u);
  EXPECT_FALSE(triangles.valid());
  // After a refusal the iterator's own index reads 63000 as well.
  EXPECT_EQ(triangles.index(), 63000u);
  // A wedge not in use, and one past the table.
  EXPECT_EQ(triangles.add(w[1], w[2], 500, shaders[1]), 63000u);
  EXPECT_EQ(triangles.add(w[1], w[2], 0x10002, shaders[1]), 63000u);
  EXPECT_EQ(mesh.triangleCount(), 0u);
  const u32 a = triangles.add(w[1], w[2], w[3], shaders[1]);
  const u32 b = triangles.add(w[4], w[5], w[6], shaders[2]);
  const u32 c = triangles.add(w[7], w[8], w[9], Shader());
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(triangles.index(), 2u);
  ASSERT_TRUE(triangles.seek(0));
  EXPECT_EQ(triangles.wedge(0), (u32)w[1]);
  EXPECT_EQ(triangles.wedge(2), (u32)w[3]);
  // 3 is the first corner number out of range and (u32)-1 the largest. Both must answer 0 and not
  // read past the triangle.
  expectCheckMessages({
      {"Invalid index", [&] { return triangles.wedge(3) == 0; }},
      {"Invalid index", [&] { return triangles.wedge((u32)-1) == 0; }},
  });
  // A, B, C: removing A puts C in its place; removing C leaves B.
  ASSERT_EQ(triangles.remove(), ZY_OK);
  EXPECT_EQ(mesh.triangleCount(), 2u);
  EXPECT_EQ(triangles.index(), 0u);
  // C now stands at position 0 and the iterator has not moved. C was added without a shader, which
  // is why the next check expects none.
  EXPECT_EQ(triangles.wedge(0), (u32)w[7]);
  EXPECT_FALSE(triangles.shader().isValid());
  ASSERT_EQ(triangles.remove(), ZY_OK);
  EXPECT_EQ(mesh.triangleCount(), 1u);
  EXPECT_EQ(triangles.wedge(0), (u32)w[4]);
  EXPECT_EQ(triangles.shader(), shaders[2]);
  // Edits of no current triangle are refused.
  triangles.seek(1);
  expectCheckMessages({
      {"Invalid Iterator position", [&] { return triangles.remove() == ZY_E_INVALIDARG; }},
      {"Invalid Iterator position", [&] { return triangles.setShader(shaders[1]) == ZY_E_INVALIDARG; }},
  });
  // Reads past the end answer 0 and a null shader, while the edits above are refused with an
  // error.
  EXPECT_EQ(triangles.wedge(1), 0u);
  EXPECT_FALSE(triangles.shader().isValid());
  EXPECT_EQ(mesh.triangleCount(), 1u);
  // addCopy from an iterator past the end, and from no iterator.
  const TriangleIterator other = mesh.triangles();
  other.seek(5);
  expectCheckMessages({{"Invalid Iterator position", [&] { return triangles.addCopy(other) == 63000u; }}});
  // A null source answers 0 and a source without a current triangle 63000, so a caller can tell
  // the two apart.
  EXPECT_EQ(triangles.addCopy(TriangleIterator()), 0u);
  EXPECT_EQ(mesh.triangleCount(), 1u);
}

TEST_F(MeshTest, VertexAndWedgeIteratorEdgeCases) {
  const Mesh mesh = Mesh::create("points", db);
  const VertexIterator vertices = mesh.vertices();
  const u32 a = vertices.add(Vec3f{1, 2, 3});
  const u32 count = mesh.vertexCount();
  // 1.00004 snaps back to 1 and is welded to the first vertex, so neither the count nor the stored
  // point changes.
  EXPECT_EQ(vertices.add(Vec3f{1.00004f, 2, 3}), a);
  EXPECT_EQ(mesh.vertexCount(), count);
  EXPECT_TRUE(nearlyEqual(vertices.point(), Vec3f{1, 2, 3}));
  // Times 10000 plus a half this comes to just over 40001, whose floor gives 4.0001.
  const u32 b = vertices.add(Vec3f{4.00005f, 5, 6});
  EXPECT_NE(a, b);
  EXPECT_TRUE(nearlyEqual(vertices.point(), Vec3f{4.0001f, 5, 6})) << "halves go up";
  vertices.seek(a);
  vertices.setPoint(Vec3f{1.00003f, 2, 3});
  // Compared exactly: setPoint keeps the float it was given, where add would have made it 1.
  EXPECT_EQ(vertices.point().x, 1.00003f) << "not snapped";
  // The count is the first index that names no vertex.
  vertices.seek(mesh.vertexCount());
  expectCheckMessages({
      {"Invalid Iterator position", [&] {
         vertices.setPoint(Vec3f{9, 9, 9});
         return true;
       }},
  });
  // The reserved vertex stays at the origin.
  vertices.seek(0);
  expectCheckMessages({{"Invalid Iterator position", [&] {
                          vertices.setPoint(Vec3f{9, 9, 9});
                          return nearlyEqual(vertices.point(), Vec3f{0, 0, 0});
                        }}});

  const WedgeIterator wedges = mesh.wedges();
  // w1 and w2 differ in nothing but their vertex, which is enough to keep them apart. w3 and w4
  // lie on further points with other texture coordinates.
  const s32 w1 = wedges.add((s32)a, Color4b{9, 9, 9, 9}, Vec3f{0, 1, 0}, Vec2f{0.25f, 0.5f});
  const s32 w2 = wedges.add((s32)b, Color4b{9, 9, 9, 9}, Vec3f{0, 1, 0}, Vec2f{0.25f, 0.5f});
  const s32 w3 = wedges.add((s32)vertices.add(Vec3f{7, 7, 7}), Color4b{9, 9, 9, 9}, Vec3f{0, 1, 0}, Vec2f{0, 0});
  const s32 w4 = wedges.add((s32)vertices.add(Vec3f{8, 7, 7}), Color4b{9, 9, 9, 9}, Vec3f{0, 1, 0}, Vec2f{0, 0});
  EXPECT_EQ(wedges.add((s32)a, Color4b{9, 9, 9, 9}, Vec3f{0, 1, 0}, Vec2f{0.25f, 0.5f}), w1);
  // Vertices that name no entry are refused.
  expectCheckMessages({
      {"Invalid index", [&] { return wedges.add(70000, Color4b{0, 0, 0, 0}, Vec3f{0, 0, 1}, Vec2f{0, 0}) == -1; }},
      {"Invalid index", [&] { return wedges.add(-1, Color4b{0, 0, 0, 0}, Vec3f{0, 0, 1}, Vec2f{0, 0}) == -1; }},
      {"Invalid index", [&] {
         wedges.seek((u32)w1);
         // The refused vertex must leave the wedge on the one it had.
         wedges.setVertex((s32)mesh.vertexCount());
         return wedges.vertex() == (s32)a;
       }},
  });
  // A wedge shared by two triangles: a colour change shows on both.
  const TriangleIterator triangles = mesh.triangles();
  ASSERT_EQ(triangles.add((u32)w1, (u32)w2, (u32)w3, shaders[1]), 0u);
  ASSERT_EQ(triangles.add((u32)w1, (u32)w3, (u32)w4, shaders[1]), 1u);
  wedges.seek((u32)w1);
  wedges.setColor(Color4b{10, 20, 30, 40});
  for (u32 t = 0; t < 2; ++t) {
    triangles.seek(t);
    wedges.seek(triangles.wedge(0));
    EXPECT_EQ(packed(wedges.color()), packed(Color4b{10, 20, 30, 40}));
  }
  // Moving a wedge to another vertex moves its triangles' uses with it:
  // the old vertex, used by nothing now, is freed at once; the new one
  // goes with the last triangle that uses it, and only then.
  const ZytWedgeAllocator* pools = implOf<ZytMesh>(mesh)->allocator();
  wedges.seek((u32)w1);
  // w1 serves one corner in each of the two triangles, so 2 uses go from a to b. With the one that
  // w2 already had there, b has 3.
  wedges.setVertex((s32)b);
  EXPECT_TRUE(pools->isPositionFree(a));
  EXPECT_EQ(pools->positionRefs(b), 3u);
  triangles.seek(0);
  // The first triangle holds both w1 and w2 and gives back 2 of the 3 uses. The second triangle
  // then moves to position 0, where the iterator still stands, and its w1 holds the last use.
  ASSERT_EQ(triangles.remove(), ZY_OK);
  EXPECT_FALSE(pools->isPositionFree(b));
  ASSERT_EQ(triangles.remove(), ZY_OK);
  EXPECT_TRUE(pools->isPositionFree(b));

  // Null handles.
  Utils::clearLastError();
  EXPECT_EQ(WedgeIterator().vertex(), -1);
  EXPECT_EQ(WedgeIterator().index(), -1);
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  EXPECT_EQ(TriangleIterator().index(), 0u);
  // Only the triangle iterator reports the null handle from next(); the other two answer ZY_OK.
  EXPECT_EQ(TriangleIterator().next(), ZY_E_NULL_HANDLE);
  EXPECT_EQ(VertexIterator().next(), ZY_OK);
  EXPECT_EQ(WedgeIterator().next(), ZY_OK);
  EXPECT_FALSE(Mesh().triangles().isValid());
}

// The outward direction of a triangle's winding, against the normal its
// wedges carry.
void expectOutwardWinding(const Mesh& mesh, const Vec3f& centre) {
  // Walks the triangles and works out each face normal from its corners. It needs a convex solid
  // with flat faces and a centre inside it.
  const TriangleIterator t = mesh.triangles();
  const WedgeIterator w = mesh.wedges();
  const VertexIterator v = mesh.vertices();
  for (; t.valid(); t.next()) {
    Vec3f p[3], n{0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      w.seek(t.wedge(k));
      v.seek((u32)w.vertex());
      p[k] = v.point();
      // Ends up as the normal of the third corner, which stands for the whole face.
      n = w.normal();
    }
    // Two edges from the first corner. Their cross product below points to the side from which the
    // corners run counter-clockwise.
    const double e1[3] = {p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z};
    const double e2[3] = {p[2].x - p[0].x, p[2].y - p[0].y, p[2].z - p[0].z};
    const double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    // A triangle without area has no direction, and the divisions below need a length above zero.
    ASSERT_GT(length, 0);
    // Counter-clockwise seen from outside: the face normal is the wedges'.
    EXPECT_NEAR(c[0] / length, n.x, 1e-4);
    EXPECT_NEAR(c[1] / length, n.y, 1e-4);
    EXPECT_NEAR(c[2] / length, n.z, 1e-4);
    // Positive when the normal leads away from the centre. On the cube's face at x = 4 with the
    // centre at x = 1.5 it is 2.5.
    const double out = (p[0].x - centre.x) * n.x + (p[0].y - centre.y) * n.y + (p[0].z - centre.z) * n.z;
    EXPECT_GT(out, 0) << "the normal points away from the solid";
  }
}

TEST_F(MeshTest, BuildersWindTwelveTrianglesOutward) {
  const Box3f box{{-1, 2, 3}, {4, 5.5f, 7}};
  const Mesh cube = Mesh::create("cube", db);
  ASSERT_EQ(cube.addBox(box, shaders[1]), ZY_OK);
  EXPECT_EQ(cube.triangleCount(), 12u);
  // Each of the 6 faces has 4 wedges of its own, because the normals differ, and the reserved
  // wedge makes it 25. Vertices may be shared between faces, so their number is only bounded.
  EXPECT_EQ(cube.wedgeCount(), 25u);
  EXPECT_LE(cube.vertexCount(), 25u);
  const Box3f bounds = cube.box();
  EXPECT_TRUE(nearlyEqual(bounds.min, box.min) && nearlyEqual(bounds.max, box.max));
  // The middle of the box: (-1 + 4) / 2 = 1.5, (2 + 5.5) / 2 = 3.75 and (3 + 7) / 2 = 5.
  expectOutwardWinding(cube, Vec3f{1.5f, 3.75f, 5});
  for (const TriangleIterator t = cube.triangles(); t.valid(); t.next()) EXPECT_EQ(t.shader(), shaders[1]);

  // The difference is (3, 4, 0) with length 5, so the rod's direction is exactly (0.6, 0.8, 0) and
  // its middle (2.5, 3, 1).
  const Vec3f from{1, 1, 1}, to{4, 5, 1};
  const Mesh rod = Mesh::create("rod", db);
  ASSERT_EQ(rod.addRod(from, to, 0.5f, shaders[2]), ZY_OK);
  EXPECT_EQ(rod.triangleCount(), 12u);
  EXPECT_EQ(rod.wedgeCount(), 25u);
  expectOutwardWinding(rod, Vec3f{2.5f, 3, 1});
  // The end faces centre on the two points: their corners' mean.
  const Vec3f axis{0.6f, 0.8f, 0};
  const TriangleIterator t = rod.triangles();
  const WedgeIterator w = rod.wedges();
  const VertexIterator v = rod.vertices();
  int ends = 0;
  for (; t.valid(); t.next()) {
    w.seek(t.wedge(0));
    const Vec3f n = w.normal();
    const double along = n.x * axis.x + n.y * axis.y + n.z * axis.z;
    // along is 1 or -1 on the two end faces and 0 on the sides, which are skipped.
    if (std::fabs(std::fabs(along) - 1) > 1e-4) continue;
    ++ends;
    // Two triangles per end: the mean of the four corners of the face is
    // the mean of the two triangles' corners without the shared diagonal.
    std::map<u32, Vec3f> corners;
    for (int k = 0; k < 3; ++k) {
      w.seek(t.wedge(k));
      v.seek((u32)w.vertex());
      corners[(u32)w.vertex()] = v.point();
    }
    // The sign tells which end it is: the outward normal follows the axis at to and runs against
    // it at from.
    const Vec3f& end = along > 0 ? to : from;
    for (const auto& c : corners) {
      // With 0.5 as half the side of a square section, a corner lies 0.5 * sqrt(2), about 0.707,
      // from the end point.
      const double d = std::sqrt(Vec3f::distanceSquared(c.second, end));
      EXPECT_NEAR(d, 0.5 * std::sqrt(2.0), 1e-3) << "corners lie half a diagonal from the end point";
      const double offAxis = (c.second.x - end.x) * axis.x + (c.second.y - end.y) * axis.y + (c.second.z - end.z) * axis.z;
      EXPECT_NEAR(offAxis, 0, 1e-4) << "the end face lies across the rod at its point";
    }
  }
  // Two ends of two triangles each. This also shows that the checks in the loop were reached.
  EXPECT_EQ(ends, 4);
  EXPECT_EQ(Mesh().addBox(box, Shader()), ZY_E_NULL_HANDLE);
}

TEST_F(MeshTest, SkinWeights) {
  const Skin skin = Skin::create("figure", db);
  ASSERT_TRUE(skin.isValid());
  // A new skin has its reserved wedge only: a weight beyond it is refused.
  EXPECT_EQ(skin.setWeight(7, 2, 0.5f), ZY_E_INVALIDARG);
  EXPECT_EQ(skin.jointCount(), 1u);
  const VertexIterator vertices = skin.vertices();
  const WedgeIterator wedges = skin.wedges();
  // Eight points, each with a wedge, so that wedge 7 exists for the weights below.
  for (int i = 0; i < 8; ++i)
    wedges.add((s32)vertices.add(Vec3f{(float)i, 1, 1}), Color4b{0, 0, 0, 0}, Vec3f{0, 0, 1}, Vec2f{0, 0});
  ASSERT_GE(skin.wedgeCount(), 8u);
  ASSERT_EQ(skin.setWeight(7, 2, 0.5f), ZY_OK);
  EXPECT_EQ(skin.weight(7, 2), 0.5f);
  // The count is the highest joint in use plus one, so joint 2 alone makes it 3.
  EXPECT_EQ(skin.jointCount(), 3u);
  // A weight of zero is accepted but changes nothing: the 0.5 stays.
  ASSERT_EQ(skin.setWeight(7, 2, 0.0f), ZY_OK);
  EXPECT_EQ(skin.weight(7, 2), 0.5f);
  ASSERT_EQ(skin.setWeight(7, 2, 0.75f), ZY_OK);
  EXPECT_EQ(skin.weight(7, 2), 0.75f);
  // With joint 2 these make four joints on wedge 7, the most it takes. The fifth, joint 6, is
  // refused.
  for (u32 joint : {3u, 4u, 5u}) ASSERT_EQ(skin.setWeight(7, joint, 0.1f), ZY_OK);
  // Emptied so that the check after the refusal sees whether that call alone logged anything.
  errors->lines.clear();
  EXPECT_EQ(skin.setWeight(7, 6, 0.1f), ZY_E_INVALIDARG);
  EXPECT_TRUE(errors->lines.empty());
  EXPECT_EQ(skin.weight(7, 6), 0.0f);
  // Joint 5 is the highest that was stored; the refused joint 6 must not raise the count.
  EXPECT_EQ(skin.jointCount(), 6u);
  EXPECT_EQ(skin.weight(1000, 2), 0.0f);
  // Meshes and skins do not cast to each other.
  const Mesh mesh = Mesh::create("plain", db);
  EXPECT_FALSE(Skin::cast(mesh).isValid());
  EXPECT_FALSE(Mesh::cast(skin).isValid());
  EXPECT_EQ(Skin::cast(skin), skin);
  EXPECT_EQ(Geom::cast(skin), skin);
}

TEST_F(MeshTest, CapacitiesAreRefusedNotWrapped) {
  const Mesh mesh = Mesh::create("full", db);
  // 256 shaders fill the surface list; the 257th is refused.
  std::vector<Shader> many;
  for (int i = 0; i < 257; ++i) many.push_back(Shader::create(nullptr, TextureEffect(), db));
  const Box3f box{{0, 0, 0}, {1, 1, 1}};
  // Boxes apart, so that no wedge serves more than 255 corners.
  for (int i = 0; i < 256; ++i) {
    // Boxes of width 1 at every second unit: the last spans 510 to 511. These are whole numbers
    // that a float holds exactly.
    const Box3f apart{{2.0f * i, 0, 0}, {2.0f * i + 1, 1, 1}};
    ASSERT_EQ(mesh.addBox(apart, many[i]), ZY_OK) << i;
  }
  Utils::clearLastError();
  EXPECT_EQ(mesh.addBox(box, many[256]), ZY_E_INVALIDARG);
  const TriangleIterator t = mesh.triangles();
  const u32 before = mesh.triangleCount();
  // The wedges come from a triangle already in the mesh, so the shader is the one thing that can
  // be refused.
  EXPECT_EQ(t.add(t.wedge(0), t.wedge(1), t.wedge(2) + 0, many[256]), 63000u);
  EXPECT_EQ(t.setShader(many[256]), ZY_E_INVALIDARG);
  EXPECT_EQ(mesh.triangleCount(), before);
  // Back to a real triangle, since the refused add moved the iterator.
  t.seek(0);
  EXPECT_EQ(t.shader(), many[0]);

  // 65536 vertices fill the table.
  const Mesh dense = Mesh::create("dense", db);
  const VertexIterator v = dense.vertices();
  // Points on a 256 by 256 lattice, a whole unit apart so that none weld: i = 65535 gives (255,
  // 255, 1). Together with the reserved vertex that is 65536.
  for (u32 i = 1; i < 0x10000; ++i) ASSERT_NE(v.add(Vec3f{(float)(i % 256), (float)(i / 256), 1}), 0u) << i;
  EXPECT_EQ(dense.vertexCount(), 0x10000u);
  Utils::clearLastError();
  // A full table answers 0, the reserved vertex, so callers have to treat 0 as a refusal.
  EXPECT_EQ(v.add(Vec3f{999, 999, 999}), 0u);
  EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
  EXPECT_EQ(dense.vertexCount(), 0x10000u);
}

TEST_F(MeshTest, EditsSurviveTheMeshBeingUnloadedBetweenFrames) {
  {
    const Mesh mesh = Mesh::create("kept", db);
    ASSERT_EQ(mesh.addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, shaders[1]), ZY_OK);
    // Written out before the handle goes, so that the mesh can be found again by name and loaded
    // from the file.
    ASSERT_EQ(db.flush(), ZY_OK);
  }
  const Mesh mesh("kept");
  const TriangleIterator triangles = mesh.triangles();
  endFrame();
  // Both handles are still held here, and yet the mesh leaves memory at the end of the frame.
  EXPECT_FALSE(mesh.resident()) << "the triangle iterator does not keep its mesh";
  // Each edit loads the mesh; each frame's end may unload it again.
  ASSERT_TRUE(triangles.seek(3));
  // Takes one of the box's 12 triangles; the 11 counted further down shows that the edit was kept.
  ASSERT_EQ(triangles.remove(), ZY_OK);
  endFrame();
  ASSERT_TRUE(triangles.seek(0));
  ASSERT_EQ(triangles.setShader(shaders[2]), ZY_OK);
  endFrame();
  EXPECT_FALSE(mesh.resident());
  // Asked while the mesh is not resident, so the count has to come from the edited mesh loaded
  // again.
  EXPECT_EQ(mesh.triangleCount(), 11u);
  ASSERT_EQ(mesh.setCollideable(false), ZY_OK);
  endFrame();
  EXPECT_FALSE(mesh.collider());
  // Adds 1 for each match. Only the triangle at position 0 was given this shader, while the box
  // was built with the other one.
  u32 shaded = 0;
  for (const TriangleIterator t = mesh.triangles(); t.valid(); t.next()) shaded += t.shader() == shaders[2];
  EXPECT_EQ(shaded, 1u);

  // The vertex and wedge iterators hold their mesh in memory.
  const VertexIterator vertices = mesh.vertices();
  const WedgeIterator wedges = mesh.wedges();
  endFrame();
  EXPECT_TRUE(mesh.resident());
  vertices.add(Vec3f{5, 5, 5});
  // The first wedge after the reserved one, which belongs to the box.
  wedges.seek(1);
  wedges.setColor(Color4b{1, 2, 3, 4});
  endFrame();
  EXPECT_TRUE(mesh.resident());
}

}  // namespace
