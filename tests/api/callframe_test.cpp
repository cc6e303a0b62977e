// The frame every API operation shares: the argument-check record, the
// "greater than 0" check, the zero answers of getters on null handles, and
// the create shape over a small test family.
#include <cstring>

#include "api_fixture.h"

namespace {

TEST_F(ApiTest, TheArgumentCheckLineAtVerbosityZeroAndOne) {
  struct Case {
    int verbosity;
    const char* line;
  } cases[] = {
      {0, "error|api|Light radius must be > 0"},
      {1, "error|api|zyimp:352|Light radius must be > 0"},
  };
  for (const Case& c : cases) {
    errors->lines.clear();
    Utils::Log::global()->setVerbosity(c.verbosity);
    Utils::clearLastError();
    EXPECT_EQ(Zy::argumentError("Light radius must be > 0"), ZY_E_INVALIDARG);
    Utils::Log::global()->setVerbosity(0);
    ASSERT_FALSE(errors->lines.empty());
    EXPECT_EQ(errors->lines[0], c.line);
    EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
  }
}

float fromBits(u32 bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST(PositiveCheck, TheToleranceJustBelowAThousandth) {
  struct Case {
    float value;
    bool passes;
  } cases[] = {
      {0.0f, false},
      {-0.0f, false},
      {fromBits(0x3A83126E), false},  // the tolerance itself
      {fromBits(0x3A83126F), true},   // the next float up: 0.001
      {0.001f, true},
      {1.0f, true},
      {1e30f, true},
      {-0.0005f, false},
      {-0.001f, false},
      {-1.0f, false},
      {fromBits(0xFF800000), false},  // minus infinity
      {fromBits(0x7FC00000), false},  // NaN
  };
  ASSERT_EQ(fromBits(0x3A83126F), 0.001f);
  for (const Case& c : cases) EXPECT_EQ(Zy::isPositive(c.value), c.passes) << c.value;
  EXPECT_EQ(Zy::positiveTolerance(), fromBits(0x3A83126E));
}

TEST_F(ApiTest, GettersOnANullHandleAnswerZeroAndLeaveTheNullHandleCode) {
  const Zy::List list;
  const Zy::ConceptIterator walk;
  const Zy::ObjectIterator objects;
  Utils::clearLastError();
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  Utils::clearLastError();
  EXPECT_EQ(walk.depth(), 0u);
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  Utils::clearLastError();
  EXPECT_FALSE(objects.current().isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  // No argument-check line: only the raise is logged.
  for (const std::string& line : errors->lines) EXPECT_EQ(line.find("|api|"), std::string::npos) << line;
}

// The things of a volume, by their numbers.
std::set<u32> thingsIn(VolumeHeader* volume) {
  std::set<u32> numbers;
  for (ObjectStoreIterator it(volume, OID::null()); it.isValid(); it.next()) {
    StorablePtr object;
    it.current().deref(object);
    const Thing* thing = dynamic_cast<const Thing*>(object.get());
    if (thing) numbers.insert(thing->number);
  }
  return numbers;
}

TEST_F(ApiTest, TheCreateShape) {
  VolumeHeader* target = nullptr;
  {
    Zy::Database receiving(path("receiving.zy").c_str(), 3);
    Zy::Database readOnly(path("other.zy").c_str(), 2);
    ASSERT_TRUE(receiving.isValid() && readOnly.isValid());
    target = Zy::databaseVolume(receiving);

    // A null name: a transient object no look-up finds.
    ThingHandle loose = makeThing(nullptr, receiving, 1);
    ASSERT_TRUE(loose.isValid());
    EXPECT_FALSE(loose.isPersistent());
    EXPECT_FALSE(Zy::Concept(loose).isValid());

    // Named in the database that receives objects.
    ThingHandle lamp = makeThing("lamp", receiving, 2);
    ASSERT_TRUE(lamp.isValid()) << ::testing::PrintToString(errors->lines) << ::testing::PrintToString(warnings->lines);
    EXPECT_TRUE(lamp.isPersistent());
    EXPECT_EQ(Zy::findByName<Zy::Object>("lamp", storedClassName<Thing>()), lamp);

    // A database that takes no new objects receives nothing: the store
    // picks the one that does.
    ThingHandle chair = makeThing("chair", readOnly, 3);
    ASSERT_TRUE(chair.isValid());
    EXPECT_EQ(Zy::Database::ofObject(chair), receiving);

    // Taken and empty names: nothing made, nothing stored.
    receiving.flush();
    const std::set<u32> before = thingsIn(target);
    EXPECT_EQ(before, (std::set<u32>{2, 3}));
    struct Refused {
      const char* name;
    } refused[] = {{"lamp"}, {""}};
    for (const Refused& r : refused) {
      Utils::clearLastError();
      const size_t live = liveThings().size();
      EXPECT_FALSE(makeThing(r.name, receiving, 9).isValid()) << r.name;
      EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS) << r.name;
      EXPECT_EQ(liveThings().size(), live) << r.name;
    }
    EXPECT_EQ(thingsIn(target), before);
    receiving.flush();
  }
  // Reopened for reading: the named objects are there and found by name.
  Zy::Database reopened(path("receiving.zy").c_str(), 1);
  ASSERT_TRUE(reopened.isValid());
  const Zy::Object lamp = Zy::findByName<Zy::Object>("lamp", storedClassName<Thing>());
  ASSERT_TRUE(lamp.isValid());
  EXPECT_EQ(Zy::implOf<Thing>(lamp)->number, 2u);
  EXPECT_TRUE(Zy::findByName<Zy::Object>("chair", storedClassName<Thing>()).isValid());
}

TEST_F(ApiTest, CreateWithoutAReceivingDatabaseIsRefusedByTheStore) {
  Zy::Database writable(path("writable.zy").c_str(), 2);
  ASSERT_TRUE(writable.isValid());
  Utils::clearLastError();
  EXPECT_FALSE(makeThing("stool", writable).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_CREATE_FAILED);
  EXPECT_TRUE(thingsIn(Zy::databaseVolume(writable)).empty());
}

}  // namespace
