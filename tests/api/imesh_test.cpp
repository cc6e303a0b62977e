// Intersection meshes through their handles and triangle iterator: indices
// in the order added, one material list entry per material, the bounding
// box over the corners as stored, and copies of whole meshes (their own
// included, doubling once).
#include <cmath>
#include <functional>

#include "api_fixture.h"
#include "api/detail/iterators.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"
#include "world/imesh.h"

namespace {

using namespace Zy;

// The tolerance applies to each component on its own, not to the distance, and a NaN on either
// side makes the answer false. The default leaves room for corners that the mesh does not store
// exactly as given.
bool near3(const Vec3f& a, const Vec3f& b, float tolerance = 1e-4f) {
  return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

// The faces belong to the box, so a corner lying on one counts as inside. There is no tolerance: a
// box even one float too small fails.
bool inside(const Box3f& box, const Vec3f& p) {
  return p.x >= box.min.x && p.y >= box.min.y && p.z >= box.min.z && p.x <= box.max.x && p.y <= box.max.y &&
         p.z <= box.max.z;
}

class IntersectionMeshTest : public ApiTest {
protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the database handle is let go while
    // the base's set-up still stands.
    ApiTest::SetUp();
    db = Database(path("imesh.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
  }
  void TearDown() override {
    db = Database();
    ApiTest::TearDown();
  }
  // The corners of a triangle as the mesh keeps it.
  static bool corners(const FTriangleIterator& it, Vec3f out[3]) {
    // False means either a handle without an implementation or a position with no corners to read;
    // out is then not to be used.
    ZytFTriangleIterator* i = implOf<ZytFTriangleIterator>(it);
    return i && i->vertices(out);
  }
  Database db;
};

// The third triangle holds the lowest z, -3, and the fourth the highest y, 7, which the box test
// looks for.
const Vec3f kTriangles[5][3] = {
    {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},      {{2, 0, 1}, {3, 1, 1}, {2, 2, 1.5f}}, {{-1, -2, -3}, {0, -2, -3}, {0, 0, -2}},
    {{5, 5, 5}, {6, 5.5f, 5}, {5, 7, 6}},    {{0, 0, 4}, {0, 1, 4}, {1, 0, 4.25f}},
};

TEST_F(IntersectionMeshTest, TrianglesMaterialsAndTheBox) {
  const IntersectionMesh mesh = IntersectionMesh::create("walls", db);
  ASSERT_TRUE(mesh.isValid());
  EXPECT_TRUE(mesh.intersectable());
  EXPECT_EQ(mesh.triangleCount(), 0u);
  const FTriangleIterator it = mesh.triangles();
  EXPECT_FALSE(it.valid());
  const Object stone = makeThing("stone", db), moss = makeThing("moss", db);
  // The answer is the new triangle's index, and the iterator moves there: after the third add it
  // stands at 2.
  EXPECT_EQ(it.add(kTriangles[0][0], kTriangles[0][1], kTriangles[0][2], stone), 0u);
  EXPECT_EQ(it.add(kTriangles[1][0], kTriangles[1][1], kTriangles[1][2], moss), 1u);
  EXPECT_EQ(it.add(kTriangles[2][0], kTriangles[2][1], kTriangles[2][2], stone), 2u);
  EXPECT_EQ(it.index(), 2u);
  EXPECT_EQ(it.add(kTriangles[3][0], kTriangles[3][1], kTriangles[3][2], Object()), 3u);
  EXPECT_EQ(mesh.triangleCount(), 4u);
  ASSERT_TRUE(it.seek(1));
  EXPECT_EQ(it.material(), moss);
  ASSERT_TRUE(it.seek(3));
  EXPECT_FALSE(it.material().isValid());
  // One list entry per material: stone, moss and none.
  EXPECT_EQ(implOf<ZytIntersectionMesh>(mesh)->surfaceCount(), 3u);
  // The box covers every corner, as given and as stored.
  const Box3f box = mesh.box();
  // Stored corners may differ from the given ones by up to 1e-4, so the box is held against both;
  // one built from a single set could miss the other by a rounding.
  for (u32 t = 0; t < 4; ++t) {
    ASSERT_TRUE(it.seek(t));
    Vec3f stored[3];
    ASSERT_TRUE(corners(it, stored));
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(near3(stored[k], kTriangles[t][k])) << t << " " << k;
      EXPECT_TRUE(inside(box, stored[k]) && inside(box, kTriangles[t][k])) << t << " " << k;
    }
  }
  EXPECT_NEAR(box.min.z, -3.0f, 1e-5);
  EXPECT_NEAR(box.max.y, 7.0f, 1e-5);

  ASSERT_TRUE(it.seek(0));
  ASSERT_EQ(it.setMaterial(moss), ZY_OK);
  EXPECT_EQ(it.material(), moss);
  // With four triangles the last index is 3, so 4 is one past the end: writing a material there is
  // refused with a message, and reading gives a null handle.
  it.seek(4);
  expectCheckMessages({{"Invalid Iterator position", [&] { return it.setMaterial(stone) == ZY_E_INVALIDARG; }}});
  EXPECT_FALSE(it.material().isValid());
  EXPECT_EQ(FTriangleIterator().next(), ZY_E_NULL_HANDLE);
  EXPECT_EQ(FTriangleIterator().index(), 0u);
  EXPECT_FALSE(IntersectionMesh().triangles().isValid());
}

TEST_F(IntersectionMeshTest, AddAllCopiesEveryTriangleOnce) {
  const IntersectionMesh source = IntersectionMesh::create("source", db);
  const Object a = makeThing("a", db), b = makeThing("b", db);
  const FTriangleIterator from = source.triangles();
  // Odd triangles get a, even ones b, so a copy shifted by one would show the wrong materials.
  for (int t = 0; t < 5; ++t) from.add(kTriangles[t][0], kTriangles[t][1], kTriangles[t][2], t % 2 ? a : b);
  // The source is left in the middle on purpose: the copy must still bring all five triangles, not
  // just those from 3 on.
  from.seek(3);

  const IntersectionMesh copy = IntersectionMesh::create("copy", db);
  const FTriangleIterator to = copy.triangles();
  // A triangle already in the target moves the copies up by one, so source t is compared with
  // target t + 1.
  EXPECT_EQ(to.add(Vec3f{9, 9, 9}, Vec3f{9, 8, 9}, Vec3f{8, 9, 9}, Object()), 0u);
  // The answer is the index of the last triangle added: one held before plus five copied makes
  // six, the last at 5.
  EXPECT_EQ(to.addAll(from), 5u);
  EXPECT_EQ(to.index(), 5u);
  EXPECT_EQ(copy.triangleCount(), 6u);
  for (u32 t = 0; t < 5; ++t) {
    ASSERT_TRUE(from.seek(t));
    ASSERT_TRUE(to.seek(t + 1));
    EXPECT_EQ(to.material(), from.material()) << t;
    Vec3f s[3], c[3];
    ASSERT_TRUE(corners(from, s) && corners(to, c));
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(near3(s[k], c[k], 1e-5f)) << t << " " << k;
  }
  // From an empty mesh: nothing, the position stays.
  const IntersectionMesh empty = IntersectionMesh::create("empty", db);
  to.seek(2);
  EXPECT_EQ(to.addAll(empty.triangles()), 2u);
  EXPECT_EQ(copy.triangleCount(), 6u);
  // From itself: the triangles it held when asked, once.
  EXPECT_EQ(to.addAll(copy.triangles()), 11u);
  // Six held and six added make twelve, the last at 11. A copy loop that read the growing count
  // would not end.
  EXPECT_EQ(copy.triangleCount(), 12u);
  // A null source answers 0, which is also a real index, so the unchanged count has to show that
  // nothing was added.
  EXPECT_EQ(to.addAll(FTriangleIterator()), 0u);
  EXPECT_EQ(copy.triangleCount(), 12u);
}

TEST_F(IntersectionMeshTest, ATriangleRefusedForMemorySaysSo) {
  // Mended: a triangle the mesh could not store for want of memory was
  // answered as a bad argument.
  const IntersectionMesh mesh = IntersectionMesh::create("refused", db);
  const FTriangleIterator it = mesh.triangles();
  const IntersectionMesh other = IntersectionMesh::create("other", db);
  const FTriangleIterator from = other.triangles();
  // The source gets its triangle before allocations fail, so that addAll has something to copy.
  ASSERT_EQ(from.add(kTriangles[1][0], kTriangles[1][1], kTriangles[1][2], Object()), 0u);
  ASSERT_TRUE(it.isValid());
  captureChannel(Utils::LOG_ERROR);
  const struct {
    const char* what;
    std::function<u32()> add;
  } cases[] = {{"add", [&] { return it.add(kTriangles[0][0], kTriangles[0][1], kTriangles[0][2], Object()); }},
               {"addAll", [&] { return it.addAll(from); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Utils::clearLastError();
    // Starting at 1 shows that the 0 below came from the call.
    u32 answer = 1;
    {
      // The inner block limits this object's life to the one call; the checks run after it is
      // gone.
      allocsweep::Failing failing(1, true);
      answer = c.add();
    }
    EXPECT_EQ(answer, 0u);
    // A first successful add answers 0 too, so only the last error tells the refusal apart.
    EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
  }
}

}  // namespace
