// The object locator: its 36 rows both ways, and objects found by type and
// name through the knowledge base.
#include "api/api_fixture.h"
#include "game/script/objlocator.h"
#include "support/allocsweep.h"
#include "world/mover.h"

using ZyServerHelpers::ObjectLocator;

namespace {

// Checks the object locator against a hand-kept table that ties a class name, a type name and a
// type id together in each row. The first test asks the shared instance for every pairing of the
// three columns. The second builds its own locators while memory requests are refused, fills them
// again and looks each row up by each column. The third creates a ZytMover in a database and finds
// it through type name, type id and class name, then changes one part of the query at a time to
// get misses.
struct Row {
  const char* className;
  // Cannot be derived from the class name by dropping its prefix: ZytCell goes with Zone,
  // ZytSurface with Shader and ZytMover with Group.
  const char* typeName;
  u32 typeId;
};

// The table as the locator's description gives it.
const Row kTable[] = {
    {"ZytConcept", "Concept", 955},
    {"ZytFont", "Font", 1355},
    {"ZytFxClassSequence", "FxClassSequence", 515},
    {"ZytFxClassParticle", "FxClassParticle", 43165},
    {"ZytClip", "Clip", 535},
    {"ZytBitmap", "Bitmap", 305},
    {"ZytEnvironment", "Environment", 545},
    {"ZytCell", "Zone", 355},
    {"ZytLodHolder", "LodHolder", 370},
    {"ZytTransition", "Transition", 310},
    {"ZytMesh", "Mesh", 230},
    {"ZytSkin", "Skin", 290},
    {"ZytSound", "Sound", 590},
    {"ZytCluster", "Cluster", 2690},
    {"ZytTexture", "Texture", 71755},
    {"ZytFrameTexture", "FrameTexture", 74015},
    {"ZytCameraTexture", "CameraTexture", 77405},
    {"ZytSurface", "Shader", 265},
    {"ZytBody", "Instance", 15},
    {"ZytMover", "Group", 235},
    {"ZytFxSourceCuboid", "FxSourceCuboid", 3230},
    {"ZytFxInstance", "FxInstance", 2085},
    {"ZytCameraInstance", "Camera", 2235},
    {"ZytMicrophone", "Microphone", 1185},
    {"ZytLight", "Light", 110},
    {"ZytClusterInstance", "ClusterInstance", 4155},
    {"ZytTransitionInstance", "TransitionInstance", 2265},
    {"ZytSoundInstance", "SoundInstance", 1095},
    {"ZytPortal", "Portal", 410},
    {"ZytPortalInstance", "PortalInstance", 645},
    {"ZytRegion", "Region", 130},
    {"ZytAnimation", "Animation", 1405},
    {"ZytAnimationBundle", "AnimationBundle", 1465},
    {"ZytSimpleSound", "SimpleSound", 905},
    {"ZytAudioEffect", "AudioEffect", 835},
    {"ZytIntersectionMesh", "IntersectionMesh", 3310},
};

// Gives a spelling in which every letter differs from the table's, so "Clip" becomes "cLIP" and a
// lookup that compared case could not match it.
std::string swapCase(const char* s) {
  std::string out(s);
  // The casts matter because the ctype functions take an int in the range of unsigned char; a
  // negative char would be undefined behaviour.
  for (char& c : out) c = islower((unsigned char)c) ? (char)toupper((unsigned char)c) : (char)tolower((unsigned char)c);
  return out;
}

std::string upper(const char* s) {
  std::string out(s);
  for (char& c : out) c = (char)toupper((unsigned char)c);
  return out;
}

TEST(ObjectLocator, EveryRowBothWays) {
  const ObjectLocator& l = ObjectLocator::instance();
  for (const Row& r : kTable) {
    SCOPED_TRACE(r.className);
    EXPECT_STREQ(r.typeName, l.typeNameOfTypeId(r.typeId).cStr());
    EXPECT_STREQ(r.className, l.classNameOfTypeId(r.typeId).cStr());
    EXPECT_EQ(r.typeId, l.typeIdOfClassName(r.className));
    EXPECT_STREQ(r.typeName, l.typeNameOfClassName(r.className).cStr());
    // Type names are found in any case, and the answer is still the table's own spelling of the
    // class.
    for (const std::string& t : {std::string(r.typeName), swapCase(r.typeName), upper(r.typeName)}) {
      EXPECT_STREQ(r.className, l.classNameOfTypeName(t.c_str()).cStr()) << t;
      EXPECT_EQ(r.typeId, l.typeIdOfTypeName(t.c_str())) << t;
    }
    // Class names match exactly.
    EXPECT_EQ(0u, l.typeIdOfClassName(swapCase(r.className).c_str()));
    // A name that is not found comes back as an empty string, an id that is not found as 0.
    EXPECT_STREQ("", l.typeNameOfClassName(upper(r.className).c_str()).cStr());
  }
  EXPECT_STREQ("", l.typeNameOfTypeId(12345).cStr());
  EXPECT_STREQ("", l.classNameOfTypeId(0).cStr());
  EXPECT_EQ(0u, l.typeIdOfTypeName("Nothing"));
  // A null type name counts as unknown and answers 0.
  EXPECT_EQ(0u, l.typeIdOfTypeName(nullptr));
  EXPECT_EQ(0u, l.typeIdOfClassName("zytmover"));
  EXPECT_STREQ("ZytMover", l.classNameOfTypeName("GROUP").cStr());
}

// A locator made with each request refused in turn, then asked to fill
// itself again with memory back: every row is there both ways. A row that
// found no memory the first time is entered by the second fill.
TEST(ObjectLocator, ALocatorFilledShortOfMemoryIsFilledWholeLater) {
  allocsweep::sweep("locator filled", [&](const allocsweep::Run& run) {
    // Built inside the callback so that each run starts with a new locator; the shared instance
    // could already hold its rows.
    ZyServerHelpers::ObjectLocatorImpl locator;
    run.recover();
    locator.fill();
    for (const Row& r : kTable) {
      SCOPED_TRACE(r.className);
      // One lookup keyed on each column, so a row that can be reached by only some of its keys
      // fails here.
      EXPECT_EQ(r.typeId, locator.typeIdOfTypeName(r.typeName));
      EXPECT_STREQ(r.className, locator.classNameOfTypeId(r.typeId).cStr());
      EXPECT_EQ(r.typeId, locator.typeIdOfClassName(r.className));
    }
  }, /*stride=*/1);  // every request: the whole sweep takes a few tens of milliseconds
}

class LocatorTest : public ApiTest {};

TEST_F(LocatorTest, FindsObjectsByTypeAndName) {
  // Declared before the door, so it is destroyed after it.
  Zy::Database database(path("locate.zy").c_str(), 3);
  ASSERT_TRUE(database.isValid());
  const Zy::Object door = Zy::createObject<Zy::Object>("door1", ::String("ZytMover"), database,
                                                       Zy::INTERN_WITH_REFERENCES, [] { return new ZytMover; });
  ASSERT_TRUE(door.isValid());
  const ObjectLocator& l = ObjectLocator::instance();
  EXPECT_EQ(door, l.findByTypeName("Group", "door1"));
  EXPECT_EQ(door, l.findByTypeName("group", "door1"));
  // 235 is the id in the Group row, which leads to the same class, ZytMover.
  EXPECT_EQ(door, l.findByTypeId(235, "door1"));
  EXPECT_EQ(door, l.findByClassName("ZytMover", "door1"));
  EXPECT_FALSE(l.findByTypeName("Group", "door2").isValid());
  // Instance is a known type, but its class is ZytBody; a matching object name is not enough when
  // the class differs.
  EXPECT_FALSE(l.findByTypeName("Instance", "door1").isValid());
  EXPECT_FALSE(l.findByTypeName("Gate", "door1").isValid());
  // Empty and null names answer an invalid object, as an unknown name does.
  EXPECT_FALSE(l.findByClassName("ZytMover", "").isValid());
  EXPECT_FALSE(l.findByClassName(nullptr, "door1").isValid());
  EXPECT_FALSE(l.findByClassName("ZytMover", nullptr).isValid());
}

}  // namespace
