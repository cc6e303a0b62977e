// Skins: weights by wedge and slot, refusals that change nothing, the bone
// count, rays as meshes, and a skin stored and reopened as built.
#include <gtest/gtest.h>

#include "geom_fixture.h"
#include "geomfixtures.h"
#include "world/skin.h"
#include "world/surface.h"

using namespace GeomFixtures;

namespace {

class SkinTest : public GeometryTest {
protected:
  ZytSkin* newSkin(u32 k, u32 wedges) {
    ZytSkin* s = new ZytSkin(k);
    held.emplace_back(s);
    for (u32 i = 1; i < wedges; ++i)
      s->allocWedge(ZytWedge((u16)s->addPosition(Vec3f{(float)i, 0, 0}), Vec3f{0, 1, 0}, 0, 0, 0));
    return s;
  }
};

TEST_F(SkinTest, SlotsFillReplaceAndRefuse) {
  ZytSkin* s = newSkin(2, 8);
  EXPECT_EQ(s->typeId(), 290u);
  EXPECT_EQ(s->setWeight(3, 7, 0.25f), ZY_OK);
  EXPECT_EQ(s->setWeight(3, 9, 0.75f), ZY_OK);
  EXPECT_EQ(s->weightCount(), 8u);
  EXPECT_EQ(s->getBone(3, 0), 7u);
  EXPECT_EQ(s->getBone(3, 1), 9u);
  EXPECT_EQ(s->setWeight(3, 11, 0.5f), ZY_E_INVALIDARG);
  EXPECT_EQ(s->getWeight(3, 11), 0.0f);
  EXPECT_EQ(s->setWeight(3, 7, 0.5f), ZY_OK);
  EXPECT_EQ(s->getWeight(3, 7), 0.5f);
  EXPECT_EQ(s->getBone(3, 0), 7u);
  EXPECT_EQ(s->getWeight(3, 9), 0.75f);
  // A weight of 0.0 clears nothing.
  EXPECT_EQ(s->setWeight(3, 9, 0.0f), ZY_OK);
  EXPECT_EQ(s->getWeight(3, 9), 0.75f);
  // Wedges past the weights read as empty; asking for bone 0 finds an
  // empty slot.
  EXPECT_EQ(s->getWeight(6, 7), 0.0f);
  EXPECT_EQ(s->getBone(6, 1), 0u);
  EXPECT_EQ(s->getWeight(1, 0), 0.0f);
}

// A wedge the pool does not hold is refused before the weights grow: a
// large index would ask for gigabytes, and its product with the slot
// count could wrap.
TEST_F(SkinTest, WedgesOutsideThePoolAreRefusedWithoutGrowing) {
  ZytSkin* s = newSkin(4, 10);
  ASSERT_EQ(s->allocator()->wedgeCount(), 10u);
  for (u32 w : {10u, 4000u, 0x40000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(s->setWeight(w, 1, 0.5f), ZY_E_INVALIDARG) << w;
    EXPECT_EQ(s->weightCount(), 0u) << w;
  }
  EXPECT_EQ(s->setWeight(9, 1, 0.5f), ZY_OK);
  EXPECT_EQ(s->weightCount(), 40u);
  ZytSkin* none = newSkin(0, 4);
  EXPECT_EQ(none->setWeight(2, 1, 0.5f), ZY_E_INVALIDARG);
  EXPECT_EQ(none->weightCount(), 0u);
}

TEST_F(SkinTest, TheBoneCountIsOneMoreThanTheLargestBone) {
  ZytSkin* s = newSkin(3, 6);
  EXPECT_EQ(s->getBoneCount(), 1u);
  s->setWeight(2, 5, 0.5f);
  EXPECT_EQ(s->getBoneCount(), 6u);
  s->setWeight(5, 12, 0.5f);
  s->setWeight(1, 3, 0.5f);
  EXPECT_EQ(s->getBoneCount(), 13u);
}

TEST_F(SkinTest, RaysAnswerAsForMeshes) {
  ZytSkin* s = newSkin(2, 1);
  ZytSurface* surface = new ZytSurface();
  held.emplace_back(surface);
  addShape(*s, sphere(Vec3f{0, 0, 0}, 3, 12, 16), surface->record());
  s->addBox(Box3f{{2, 2, 2}, {4, 3, 5}}, surface->record());
  const EmbreeOracle oracle(meshTriangles(*s));
  RayCheck check;
  check.from = Box3f{{-8, -8, -8}, {8, 8, 8}};
  check.to = Box3f{{-3, -3, -3}, {4, 3, 5}};
  check.rays = 1000;
  EXPECT_GT(compareRays(oracle,
                        [s](const Ray& r, bool nearest, ZytRayHit& h, float a, float b) {
                          return s->intersectRay(r, nearest, 0x8, &h, a, b);
                        },
                        check),
            200u);
}

// Saving trims the weights only: the triangles keep the order they were
// built in, and the weights come back.
TEST_F(SkinTest, AStoredSkinKeepsItsWeightsAndItsOrder) {
  VolumeHeader* v = openVolume("skins.zy");
  OID id;
  std::vector<u16> order;
  {
    ZytSkin* s = newSkin(2, 1);
    ZytSurface* surface = new ZytSurface();
    held.emplace_back(surface);
    addShape(*s, sphere(Vec3f{0, 0, 0}, 3, 6, 8), surface->record());
    ASSERT_EQ(s->removeTriangle(4), ZY_OK);
    for (u32 w = 1; w < 20; ++w) {
      ASSERT_EQ(s->setWeight(w, (s32)w, 0.25f), ZY_OK);
      ASSERT_EQ(s->setWeight(w, (s32)w + 1, 0.75f), ZY_OK);
    }
    order.assign(s->usedTriangles(), s->usedTriangles() + s->usedCount());
    ASSERT_TRUE(store->intern(surface->record(), v));
    ASSERT_TRUE(store->intern(s->record(), v));
    id = s->oid();
    held.clear();
  }
  closeVolume(v);
  v = openVolume("skins.zy");
  StorablePtr hold;
  ZytSkin* s = find<ZytSkin>(id, hold);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->influences(), 2u);
  EXPECT_EQ(s->weightCount(), 40u);
  for (u32 w = 1; w < 20; ++w) {
    EXPECT_EQ(s->getWeight(w, (s32)w), 0.25f);
    EXPECT_EQ(s->getWeight(w, (s32)w + 1), 0.75f);
  }
  EXPECT_EQ(s->getBoneCount(), 21u);
  EXPECT_EQ(std::vector<u16>(s->usedTriangles(), s->usedTriangles() + s->usedCount()), order);
  EXPECT_NE(s->freeTriangle(), 63000u);
}

}  // namespace
