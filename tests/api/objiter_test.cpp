// Object iterators: the named objects of a class in one database and in
// all, by concept, the store walk that skips concepts, values and objects
// that cannot be loaded, first and next at the end, null handles, and a
// walk whose database closes under it.
#include <map>

#include "api_fixture.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"

ZY_REGISTER_STORABLE(TypedThing<110>)

namespace {

typedef TypedThing<110> Light;

class ObjectIterators : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    first = Zy::Database(path("first.zy").c_str(), 3);
    second = Zy::Database(path("second.zy").c_str(), 3);
    ASSERT_TRUE(first.isValid() && second.isValid());
    for (u32 i = 0; i < 3; ++i) light(first, 10 + i);
    for (u32 i = 0; i < 2; ++i) light(second, 20 + i);
  }
  void TearDown() override {
    first = Zy::Database();
    second = Zy::Database();
    ApiTest::TearDown();
  }
  // A light named "light<number>" stored in the database.
  void light(const Zy::Database& database, u32 number) {
    Light* l = new Light(number);
    const ZytOIDRef<> ref(l->record());
    ASSERT_TRUE(store->intern(ref, Zy::databaseVolume(database)));
    const std::string name = "light" + std::to_string(number);
    ASSERT_TRUE(kb->createNamedObject(ref, name.c_str(), "ZytLight"));
  }
  static u32 numberOf(const Zy::Object& object) {
    StorablePtr p;
    Zy::recordOf(object).deref(p);
    if (const Light* l = dynamic_cast<const Light*>(p.get())) return l->number;
    if (const Thing* t = dynamic_cast<const Thing*>(p.get())) return t->number;
    return 0;
  }
  static std::vector<u32> walk(Zy::ObjectIterator& it) {
    std::vector<u32> numbers;
    for (int guard = 0; it.valid() && guard < 1000; ++guard, it.next()) numbers.push_back(numberOf(it.current()));
    return numbers;
  }
  static std::vector<u32> sorted(std::vector<u32> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  Zy::Database first;
  Zy::Database second;
};

TEST_F(ObjectIterators, TheNamedObjectsOfAClass) {
  Zy::ObjectIterator one(110u, first);
  ASSERT_TRUE(one.isValid());
  EXPECT_EQ(sorted(walk(one)), (std::vector<u32>{10, 11, 12}));
  // Without a database: scope by scope, in the order the databases opened.
  Zy::ObjectIterator all(110u, Zy::Database());
  const std::vector<u32> seen = walk(all);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(sorted({seen[0], seen[1], seen[2]}), (std::vector<u32>{10, 11, 12}));
  EXPECT_EQ(sorted({seen[3], seen[4]}), (std::vector<u32>{20, 21}));
  // first repeats the walk; next past the end stays there.
  EXPECT_FALSE(all.valid());
  EXPECT_EQ(all.next(), ZY_OK);
  EXPECT_FALSE(all.valid());
  all.first();
  EXPECT_EQ(walk(all), seen);
  // The same through the class concept.
  Zy::ObjectIterator byConcept(Zy::Concept("ZytLight"), Zy::Database());
  EXPECT_EQ(walk(byConcept), seen);
  // A class without named objects, or unknown to the registry.
  EXPECT_FALSE(Zy::ObjectIterator(1185u, Zy::Database()).isValid());
  EXPECT_FALSE(Zy::ObjectIterator(4985u, Zy::Database()).isValid());
  EXPECT_EQ(Zy::ObjectIterator::cast(one), one);
  EXPECT_FALSE(Zy::ObjectIterator::cast(first).isValid());
}

TEST_F(ObjectIterators, TheStoreWalkVisitsStoredEngineObjectsOnly) {
  makeThing("thing", first, 30);
  const Zy::Object lost = makeThing("lost", first, 31);
  ASSERT_EQ(Zy::Concept::create("Idea", Zy::Concept(), first).isValid(), true);
  ASSERT_TRUE(Zy::Concept(2).isValid());
  makeThing(nullptr, first, 32);  // transient: not stored
  ASSERT_EQ(first.flush(), ZY_OK);
  ASSERT_EQ(second.flush(), ZY_OK);

  Zy::ObjectIterator one(Zy::Concept(), first);
  ASSERT_TRUE(one.isValid());
  const std::vector<u32> inFirst = walk(one);
  EXPECT_EQ(sorted(inFirst), (std::vector<u32>{10, 11, 12, 30, 31}));
  Zy::ObjectIterator all{Zy::Concept(), Zy::Database()};
  EXPECT_EQ(sorted(walk(all)), (std::vector<u32>{10, 11, 12, 20, 21, 30, 31}));
  all.first();
  EXPECT_EQ(sorted(walk(all)), (std::vector<u32>{10, 11, 12, 20, 21, 30, 31}));

  // An object that cannot be loaded is passed over.
  endFrame();
  ZytOIDRef<> record(Zy::recordOf(lost));
  ASSERT_FALSE(record->isLoaded());
  record->setElement(0, 0);
  Zy::ObjectIterator again(Zy::Concept(), first);
  EXPECT_EQ(sorted(walk(again)), (std::vector<u32>{10, 11, 12, 30}));
}

TEST_F(ObjectIterators, NullHandles) {
  const Zy::ObjectIterator null;
  Utils::clearLastError();
  EXPECT_FALSE(null.valid());
  EXPECT_EQ(Utils::lastError(), 0);
  EXPECT_FALSE(null.current().isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  Utils::clearLastError();
  EXPECT_EQ(null.next(), ZY_E_FAIL);
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  Utils::clearLastError();
  null.first();
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
}

TEST_F(ObjectIterators, AWalkWhoseDatabaseClosesEnds) {
  Zy::ObjectIterator facts(110u, second);
  Zy::ObjectIterator objects(Zy::Concept(), second);
  Zy::ObjectIterator everything{Zy::Concept(), Zy::Database()};
  ASSERT_TRUE(facts.valid() && objects.valid() && everything.valid());
  // The walk over all databases stands in the first one; move it into the
  // second.
  while (everything.valid() && numberOf(everything.current()) < 20) everything.next();
  ASSERT_TRUE(everything.valid());
  second = Zy::Database();
  EXPECT_FALSE(facts.valid());
  EXPECT_FALSE(objects.valid());
  EXPECT_FALSE(everything.valid());
  EXPECT_EQ(objects.next(), ZY_OK);
  objects.first();
  EXPECT_FALSE(objects.valid());
  everything.first();
  EXPECT_EQ(sorted(walk(everything)), (std::vector<u32>{10, 11, 12}));
}

TEST_F(ObjectIterators, AStoreWalkThatCannotLoadItsNextObjectSaysSo) {
  // Mended: objects that could not be loaded for want of memory were
  // stepped over as if they were not there, and the walk ended as if whole.
  // Each step is taken without memory: it meets a loaded object, or says
  // that it could not go on; it never ends short without saying so.
  makeThing("thing", first, 30);
  makeThing("other", first, 31);
  ASSERT_EQ(first.flush(), ZY_OK);
  endFrame();
  Zy::ObjectIterator it(Zy::Concept(), first);
  ASSERT_TRUE(it.valid());
  std::vector<u32> met = {numberOf(it.current())};
  captureChannel(Utils::LOG_ERROR);
  ZyResult answer = ZY_OK;
  for (int guard = 0; answer == ZY_OK && guard < 100; ++guard) {
    Utils::clearLastError();
    {
      allocsweep::Failing failing(1, true);
      answer = it.next();
    }
    if (!it.valid()) break;
    met.push_back(numberOf(it.current()));
  }
  if (answer == ZY_OK) {
    EXPECT_EQ(sorted(met), (std::vector<u32>{10, 11, 12, 30, 31}));
  } else {
    EXPECT_EQ(answer, ZY_E_OUTOFMEMORY);
    EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
    EXPECT_FALSE(it.valid());
  }
  // With memory again, first walks every object.
  it.first();
  EXPECT_EQ(sorted(walk(it)), (std::vector<u32>{10, 11, 12, 30, 31}));
}

}  // namespace

namespace {

// The walk of a class made with each request refused in turn: it walks
// every object of the class, or it is no walk and says memory ran out;
// never a walk that reads as a class without objects.
TEST_F(ObjectIterators, AClassWalkMadeWithoutMemoryIsWholeOrSaysSo) {
  allocsweep::sweep("class walk", [&](const allocsweep::Run& run) {
    Utils::clearLastError();
    Zy::ObjectIterator it(110u, first);
    run.recover();
    if (it.isValid()) {
      EXPECT_EQ(sorted(walk(it)), (std::vector<u32>{10, 11, 12}));
    } else {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY) << "an empty walk for want of memory, not said";
    }
  });
}

}  // namespace
