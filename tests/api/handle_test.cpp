// Handles and the object base: counts kept by copies, order, validity after
// a destroy, names and renames, assets, look-ups by id and name, and what
// the record tells (generation, persistence, sizes, residency).
#include "api_fixture.h"
#include "api/nsid.h"

namespace {

class Handles : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    database = Zy::Database(path("objects.zy").c_str(), 3);
    ASSERT_TRUE(database.isValid());
  }
  void TearDown() override {
    database = Zy::Database();
    ApiTest::TearDown();
  }
  static u32 countOf(const Zy::SidHandle& h) { return Zy::SidEntry::of(h.sid())->count; }
  Zy::Database database;
};

TEST_F(Handles, CopiesAssignmentsAndOrder) {
  Zy::Object a = makeThing("a", database);
  Zy::Object b = makeThing("b", database);
  ASSERT_EQ(countOf(a), 1u);
  {
    Zy::Object copy = a;
    EXPECT_EQ(countOf(a), 2u);
    Zy::Object& self = copy;
    copy = self;
    EXPECT_EQ(countOf(a), 2u);
    copy = a;  // the same SID: no count changes
    EXPECT_EQ(countOf(a), 2u);
    copy = b;
    EXPECT_EQ(countOf(a), 1u);
    EXPECT_EQ(countOf(b), 2u);
    Zy::SidHandle raw;
    raw.setSid(a.sid());
    EXPECT_EQ(countOf(a), 2u);
  }
  EXPECT_EQ(countOf(a), 1u);
  EXPECT_EQ(countOf(b), 1u);
  // Order by the unsigned word.
  const bool aFirst = a.sid() < b.sid();
  EXPECT_EQ(a < b, aFirst);
  EXPECT_EQ(b < a, !aFirst);
  EXPECT_TRUE(a <= a);
  EXPECT_FALSE(a < a);
  EXPECT_EQ(a <= b, aFirst);
  EXPECT_TRUE(Zy::Object() < a);
}

TEST_F(Handles, DestroyingThroughOneCopyInvalidatesEveryCopy) {
  Zy::Object a = makeThing("lamp", database);
  const Zy::Object copy = a;
  const OID id = a.oid();
  ASSERT_TRUE(copy.isValid());
  EXPECT_EQ(copy.typeId(), 4985u);
  EXPECT_EQ(a.destroy(), ZY_OK);
  EXPECT_FALSE(a.isValid());
  EXPECT_FALSE(copy.isValid());
  EXPECT_EQ(copy, a);  // the SID lives on while handles hold it
  EXPECT_EQ(copy.typeId(), 0u);
  EXPECT_FALSE(Zy::Object::fromOid(id).isValid());
  EXPECT_FALSE(Zy::findByName<Zy::Object>("lamp", storedClassName<Thing>()).isValid());
  Utils::clearLastError();
  EXPECT_EQ(copy.destroy(), ZY_E_NULL_HANDLE);
}

TEST_F(Handles, OneReleaseTooManyLeavesTheOtherHandleNamingNothing) {
  for (const u32 deferral : {0u, 1u}) {
    SCOPED_TRACE(deferral);
    Zy::SidTable::instance().setDeferral(deferral);
    const std::string name = "lamp" + std::to_string(deferral);
    Zy::Object survivor;
    {
      const Zy::Object a = makeThing(name.c_str(), database);
      survivor = a;
      a.release();  // one too many: two handles share one count
    }
    // Parked entries go with the second purge after.
    endFrame();
    endFrame();
    EXPECT_FALSE(survivor.isValid());
    EXPECT_EQ(survivor.typeId(), 0u);
    Utils::clearLastError();
    EXPECT_EQ(survivor.destroy(), ZY_E_NULL_HANDLE);
    EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
    // The object is still there; its new handles are not the old word,
    // even where the entry's memory or slot serves again.
    const Zy::Object found = Zy::findByName<Zy::Object>(name.c_str(), storedClassName<Thing>());
    const Zy::Object other = makeThing((name + "b").c_str(), database);
    ASSERT_TRUE(found.isValid());
    ASSERT_TRUE(other.isValid());
    EXPECT_NE(found, survivor);
    EXPECT_NE(other, survivor);
    EXPECT_FALSE(survivor.isValid());
    // The old word counts nothing: letting it go is logged and leaves the
    // live entries as they were.
    errors->lines.clear();
    survivor = Zy::Object();
    ASSERT_EQ(errors->lines.size(), 1u);
    EXPECT_NE(errors->lines[0].find("does not exist"), std::string::npos);
    EXPECT_EQ(countOf(found), 1u);
    EXPECT_EQ(countOf(other), 1u);
    EXPECT_TRUE(found.name() == name.c_str());
  }
}

TEST_F(Handles, DestroyingAValueIsRefusedAndDetachesTheHandle) {
  const Zy::Object value = Zy::Concept(17);
  ASSERT_TRUE(value.isValid());
  errors->lines.clear();
  EXPECT_EQ(value.destroy(), ZY_E_INVALIDARG);
  EXPECT_EQ(errors->lines.at(0), "error|api|Can't destroy values");
  EXPECT_FALSE(value.isValid());
}

TEST_F(Handles, NamesAndRenames) {
  EXPECT_TRUE(Zy::Object().name() == "");
  const Zy::Object door = makeThing("door", database);
  EXPECT_TRUE(door.name() == "door");
  const Zy::Object pay = makeThing("ten$dollar", database);
  // The name is what follows the first "$" of the label; a "$" of the
  // name itself is made "_".
  EXPECT_TRUE(pay.name() == "ten_dollar");
  EXPECT_FALSE(makeThing(nullptr, database).name().isNull());

  EXPECT_TRUE(door.rename("door2"));
  EXPECT_TRUE(door.name() == "door2");
  // Still found by its class and new name, and the old name is free.
  EXPECT_EQ(Zy::findByName<Zy::Object>("door2", storedClassName<Thing>()), door);
  EXPECT_FALSE(Zy::findByName<Zy::Object>("door", storedClassName<Thing>()).isValid());
  EXPECT_TRUE(makeThing("door", database).isValid());
  EXPECT_FALSE(makeThing("door2", database).isValid());
  EXPECT_FALSE(door.rename(""));
  EXPECT_FALSE(makeThing(nullptr, database).rename("nameless"));

  // A concept takes the bare text.
  const Zy::Concept hall = Zy::Concept::create("hall", Zy::Concept(), database);
  EXPECT_TRUE(hall.rename("corridor"));
  EXPECT_TRUE(Zy::Concept("corridor").isValid());
  EXPECT_TRUE(hall.name() == "corridor");
}

TEST_F(Handles, LookUpsByIdAndName) {
  const Zy::Object door = makeThing("door", database);
  EXPECT_EQ(Zy::Object::fromOid(door.oid()), door);
  EXPECT_FALSE(Zy::Object::fromOid(OID(1, 2, 3)).isValid());
  EXPECT_TRUE(Zy::Object().oid() == OID::null());

  // By type id: the registry's class name labels the object.
  Thing* hall = new Thing(5u);
  const Zy::Object cell = Zy::handleFor<Zy::Object>(ZytOIDRef<>(hall->record()));
  ASSERT_TRUE(store->intern(Zy::recordOf(cell), Zy::databaseVolume(database)));
  ASSERT_TRUE(kb->createNamedObject(Zy::recordOf(cell), "hall", "ZytCell"));
  EXPECT_EQ(Zy::Object::find("hall", 355u), cell);
  EXPECT_FALSE(Zy::Object::find("hall", 235u).isValid());
  EXPECT_FALSE(Zy::Object::find("hall", 4985u).isValid());  // not in the registry
  // By a class concept.
  EXPECT_EQ(Zy::Object::find("hall", Zy::Concept("ZytCell")), cell);
  EXPECT_EQ(Zy::Object::find("door", Zy::Concept(storedClassName<Thing>().cStr())), door);
  EXPECT_FALSE(Zy::Object::find("door", Zy::Object()).isValid());
  EXPECT_FALSE(Zy::Object::find("door", door).isValid());  // not a concept
}

TEST_F(Handles, AssetsAndLoadAssets) {
  const Zy::Object house = makeThing("house", database);
  const Zy::Object roof = makeThing("roof", database);
  const Zy::Object loose = makeThing(nullptr, database);
  EXPECT_EQ(house.addAsset(loose), ZY_E_INVALIDARG);
  EXPECT_EQ(loose.addAsset(house), ZY_E_INVALIDARG);

  EXPECT_FALSE(house.loadAssets().isValid());
  EXPECT_FALSE(Zy::Concept("loadAssets").isValid());
  EXPECT_EQ(house.addLoadAsset(roof), ZY_OK);
  EXPECT_TRUE(Zy::Concept("loadAssets").isValid());
  const Zy::ObjectIterator loads = house.loadAssets();
  ASSERT_TRUE(loads.valid());
  EXPECT_EQ(loads.current(), roof);

  EXPECT_EQ(house.addAsset(roof), ZY_OK);
  Zy::ObjectIterator assets = house.assets();
  ASSERT_TRUE(assets.valid());
  EXPECT_EQ(assets.current(), roof);
  EXPECT_EQ(house.removeAsset(roof), ZY_OK);
  EXPECT_FALSE(house.assets().valid());
  EXPECT_FALSE(loose.assets().isValid());
}

TEST_F(Handles, WhatTheRecordTells) {
  const Zy::Object stored = makeThing("stone", database, 3);
  const Zy::Object loose = makeThing(nullptr, database);
  EXPECT_TRUE(stored.isPersistent());
  EXPECT_FALSE(loose.isPersistent());
  EXPECT_FALSE(Zy::Object().isPersistent());
  EXPECT_EQ(Zy::Object().diskSize(), 0u);
  EXPECT_EQ(Zy::Object().memorySize(), 0u);
  EXPECT_EQ(Zy::Object().generation(), 0u);
  EXPECT_FALSE(Zy::Object().resident());

  ASSERT_EQ(database.flush(), ZY_OK);
  const ZytOIDRef<> record(Zy::recordOf(stored));
  EXPECT_EQ(stored.diskSize(), record->dataSize());
  EXPECT_GT(stored.diskSize(), 0u);
  EXPECT_EQ(stored.generation(), record->changeCount());
  EXPECT_TRUE(stored.resident());
  endFrame();
  EXPECT_FALSE(stored.resident());
  EXPECT_GT(stored.memorySize(), 0u);  // measured, so loaded again
  EXPECT_TRUE(stored.resident());
}

}  // namespace
