// The knowledge-base mirror of the schema and the two schema factories:
// types written into a database, read back after it was closed and opened
// again, kept current edit by edit, refused by a read-only database.
#include "game/schema/schema_fixture.h"

#include <random>

#include "api/apiquery.h"
#include "game/schema/schemafactory.h"
#include "support/allocsweep.h"

namespace {

using namespace schematest;
using Zy::ComRef;
using Zy::Concept;
using Zy::SchemaEntityDefEd2;
using Zy::SchemaEntityImpl;

// Adds the authoring factory, which answers for the properties of a type, and the runtime factory,
// which finds types by name. The tests edit definitions on one side and ask the factories on the
// other, so an answer comes from the knowledge base and not from the definition.
class SchemaMirror : public SchemaTest {
protected:
  void SetUp() override {
    SchemaTest::SetUp();
    factory = create<Zy::SchemaFactoryEd2>(Zy::CLSID_SchemaFactoryEdImpl);
    runtime = create<Zy::SchemaFactory>(Zy::CLSID_SchemaFactoryImpl);
    ASSERT_TRUE(factory && runtime);
  }
  void TearDown() override {
    // The factories go before the base fixture is torn down, the reverse of the order in SetUp.
    factory.reset();
    runtime.reset();
    SchemaTest::TearDown();
  }

  // The result code is dropped on purpose of the return value: an unknown name leaves the object
  // invalid, and callers check isValid().
  Zy::Object type(const char* name) {
    Zy::Object concept;
    runtime->findEntityType(name, &concept);
    return concept;
  }

  // The number of facts (subject, relation label, any value).
  static u32 factCount(const Zy::Object& subject, const char* relation) {
    // A new query already stands on its first fact, so the loop counts before it moves on. A
    // subject without such facts gives an invalid query at once, and the count is 0.
    const Zy::Object query = Zy::ZytClientQuery::query(subject, Concept(relation));
    u32 n = 0;
    for (; Zy::ZytClientQuery::isValid(query); Zy::ZytClientQuery::next(query)) ++n;
    return n;
  }

  ComRef<Zy::SchemaFactoryEd2> factory;
  ComRef<Zy::SchemaFactory> runtime;
};

// Plain copies of what a definition answered, taken before everything is closed, so the later
// comparison needs no live definition.
struct Expected {
  std::string name;
  bool canMove, persistent, ticking;
  float delay;
  s16 priority;
  u32 moveMode;
  bool abstract;
};

TEST_F(SchemaMirror, TypesReadBackAfterTheDatabaseWasReopened) {
  // The fixed seed gives the same definitions on each run, so a failure can be repeated.
  std::mt19937 random(3401);
  std::vector<Expected> expected;
  {
    Zy::Database db(path("types.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    ComRef<Zy::SchemaEd2> schema = newSchema();
    std::vector<ComRef<SchemaEntityDefEd2>> defs;
    for (int i = 0; i < 14; ++i) {
      ComRef<SchemaEntityDefEd2> d = newDefinition(("type " + std::to_string(i)).c_str());
      // One parent at most: the knowledge base keeps a type's is-a facts in
      // the order of the parents' ids, not the order they were added.
      if (i > 0 && random() % 4) d->addParent(defs[random() % i].get());
      SchemaEntityImpl* impl = SchemaEntityImpl::from(d.get());
      // Setting each property in about half of the definitions mixes own facts with missing ones,
      // where the answer has to come from a parent or from the default.
      if (random() % 2) d->setCanMove(random() % 2);
      if (random() % 2) d->setPersistent(random() % 2);
      if (random() % 2) d->setTicking(random() % 2);
      // Multiples of 0.125 up to 2.375 are exact in binary, so the delay can be compared with
      // plain equality after it was stored and read back.
      if (random() % 2) d->setTickDelay(0.125f * (float)(random() % 20));
      // Priorities run from -50 to 49. The cast to int comes before the subtraction because the
      // generator's values are unsigned, and 10 - 50 would wrap around.
      if (random() % 2) d->setTickPriority((s16)((int)(random() % 100) - 50));
      if (random() % 2) impl->setMoveMode((Zy::EntityInstance2::MoveMode)(random() % 3));
      if (random() % 4 == 0) d->setAbstract(true);
      defs.push_back(d);
      // Half join before the schema mirrors, half after.
      if (i < 7) {
        ASSERT_EQ(schema->addEntity(d.get()), ZY_OK);
      }
    }
    ASSERT_EQ(schema->synchronise(db), ZY_OK);
    // These seven join a schema that mirrors already, so adding them is what writes them. A parent
    // has a lower index than its child and is therefore in place first.
    for (int i = 7; i < 14; ++i) ASSERT_EQ(schema->addEntity(defs[i].get()), ZY_OK);
    // Synchronised twice: still one fact for each property.
    ASSERT_EQ(schema->synchronise(db), ZY_OK);
    for (const auto& d : defs) {
      const Zy::Object t = SchemaEntityImpl::from(d.get())->typeConcept();
      // A fact is expected just where the definition says it has the property. A count of 2 would
      // mean that the second synchronise wrote the fact again.
      EXPECT_EQ(factCount(t, "__zygd_TickingEntityType"), d->hasTicking() ? 1u : 0u);
      EXPECT_EQ(factCount(t, "__zygd_TickPriorityEntityType"), d->hasTickPriority() ? 1u : 0u);
      expected.push_back({d->name().cStr(), d->canMove(), d->isPersistent(), d->isTicking(), d->tickDelay(),
                          d->tickPriority(), (u32)SchemaEntityImpl::from(d.get())->moveMode(), d->isAbstract()});
    }
    // Mirroring can report trouble and still answer ZY_OK, as the read-only test shows, so
    // collected reports are turned into failures here.
    for (const std::string& line : errors->lines) ADD_FAILURE() << line;
    // The flush and the release of schema and definitions come while the database is still open.
    // It closes at the end of the scope.
    ASSERT_EQ(db.flush(), ZY_OK);
    schema.reset();
    defs.clear();
  }
  // The type can't be found while the database is closed, so the answers below must come from the
  // reopened file.
  EXPECT_FALSE(type("type 0").isValid());
  Zy::Database reopened(path("types.zy").c_str(), 1);
  ASSERT_TRUE(reopened.isValid());
  EXPECT_TRUE(factory->isMirrored());
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const Zy::Object t = type(e.name.c_str());
    ASSERT_TRUE(t.isValid());
    Utils::String name;
    EXPECT_EQ(runtime->entityTypeName(t, &name), ZY_OK);
    EXPECT_STREQ(name.cStr(), e.name.c_str());
    EXPECT_EQ(factory->typeCanMove(t), e.canMove);
    EXPECT_EQ(factory->typeIsPersistent(t), e.persistent);
    EXPECT_EQ(factory->typeIsTicking(t), e.ticking);
    EXPECT_EQ(factory->typeTickDelay(t), e.delay);
    EXPECT_EQ(factory->typeTickPriority(t), e.priority);
    // The move mode is asked of the implementation class. The static cast is valid because SetUp
    // made the factory from that class's id.
    EXPECT_EQ(static_cast<Zy::SchemaFactoryEdImpl*>(factory.get())->typeMoveMode(t), e.moveMode);
    EXPECT_EQ(factory->isAbstractType(t), e.abstract);
  }
}

// c takes a then b, and d takes b then a. Both parents set the same delay of 0.5, so either order
// gives the same answer, and persistent comes from b, the one parent that sets it.
TEST_F(SchemaMirror, ParentsThatAgreeReadBackWhateverTheirOrder) {
  Zy::Database db(path("agree.zy").c_str(), 3);
  ComRef<Zy::SchemaEd2> schema = newSchema();
  schema->synchronise(db);
  const ComRef<SchemaEntityDefEd2> a = newDefinition("a"), b = newDefinition("b"), c = newDefinition("c");
  const ComRef<SchemaEntityDefEd2> d = newDefinition("d");
  for (const auto* x : {&a, &b, &c, &d}) ASSERT_EQ(schema->addEntity(x->get()), ZY_OK);
  a->setTickDelay(0.5f);
  b->setTickDelay(0.5f);
  b->setPersistent(true);
  c->addParent(a.get());
  c->addParent(b.get());
  d->addParent(b.get());
  d->addParent(a.get());
  a->setAbstract(true);
  for (const char* name : {"c", "d"}) {
    const Zy::Object t = type(name);
    EXPECT_EQ(factory->typeTickDelay(t), 0.5f) << name;
    EXPECT_TRUE(factory->typeIsPersistent(t)) << name;
    // None of these definitions sets ticking, so true is the default answer.
    EXPECT_TRUE(factory->typeIsTicking(t)) << name;
    // Abstract is not inherited.
    EXPECT_FALSE(factory->isAbstractType(t)) << name;
  }
  EXPECT_TRUE(factory->isAbstractType(type("a")));
}

TEST_F(SchemaMirror, EditsKeepTheMirrorCurrent) {
  Zy::Database db(path("edits.zy").c_str(), 3);
  ComRef<Zy::SchemaEd2> schema = newSchema();
  // Passing true turns synchronising on before anything is in the schema, so the adds and edits
  // that follow are mirrored as they happen.
  ASSERT_EQ(schema->setDatabase(true, db), ZY_OK);
  EXPECT_TRUE(schema->isSynchronising());
  EXPECT_EQ(schema->database(), db);
  const ComRef<SchemaEntityDefEd2> a = newDefinition("a"), b = newDefinition("badtract");
  ASSERT_EQ(schema->addEntity(a.get()), ZY_OK);
  ASSERT_EQ(schema->addEntity(b.get()), ZY_OK);
  a->setTicking(false);
  a->setCanMove(true);
  EXPECT_EQ(b->addParent(a.get()), ZY_OK);
  const Zy::Object ta = type("a"), tb = type("badtract");
  ASSERT_TRUE(ta.isValid() && tb.isValid());
  EXPECT_EQ(b->entityType(), tb);
  EXPECT_TRUE(Concept::cast(tb).isA(Concept::cast(ta)));
  // b has no ticking value of its own. The false comes from a through the is-a link made by
  // addParent.
  EXPECT_FALSE(factory->typeIsTicking(tb));
  b->setCanMove(false);
  EXPECT_FALSE(factory->typeCanMove(tb));
  // Clearing is not the same as setting false: the fact goes away, and the type answers true again
  // because its parent can move.
  b->clearCanMove();
  EXPECT_EQ(factCount(tb, "__zygd_MovingEntityType"), 0u);
  EXPECT_TRUE(factory->typeCanMove(tb));

  Utils::String name;
  EXPECT_EQ(factory->entityTypeName(tb, &name), ZY_OK);
  EXPECT_STREQ(name.cStr(), "badtract");
  // With the last error cleared, the code seen below must have been set by the failing call.
  Utils::clearLastError();
  EXPECT_EQ(factory->entityTypeName(Concept("__zygd_EntityType"), &name), Zy::ZY_E_NOT_ENTITY_TYPE);
  EXPECT_EQ(Utils::lastError(), Zy::ZY_E_NOT_ENTITY_TYPE);
  EXPECT_EQ(factory->entityTypeLabel("badtract", &name), ZY_OK);
  EXPECT_STREQ(name.cStr(), "__zygd_ET_badtract");

  // Abstract and not again.
  EXPECT_FALSE(factory->isAbstractType(tb));
  b->setAbstract(true);
  EXPECT_TRUE(factory->isAbstractType(tb));
  b->setAbstract(false);
  EXPECT_FALSE(factory->isAbstractType(tb));

  // Parents come and go with their is-a link.
  EXPECT_EQ(b->removeParent(0), ZY_OK);
  EXPECT_FALSE(Concept::cast(tb).isA(Concept::cast(ta)));
  // The false was inherited from a. With the link gone, the default true is back.
  EXPECT_TRUE(factory->typeIsTicking(tb));

  // Removal destroys the type concept and its facts.
  EXPECT_EQ(schema->removeEntity(1), ZY_OK);
  // Handles held elsewhere turn invalid when the type concept is destroyed, so a kept object has
  // to be checked before use.
  EXPECT_FALSE(tb.isValid());
  EXPECT_FALSE(type("badtract").isValid());
  // Without synchronising, the knowledge base is left as it is.
  schema->setDatabase(false, db);
  // The definition changes, but the type keeps the false written earlier, so the two disagree from
  // here on.
  a->setTicking(true);
  EXPECT_FALSE(factory->typeIsTicking(ta));
  EXPECT_EQ(schema->removeEntity(0), ZY_OK);
  // Removal without synchronising leaves the type concept behind in the database.
  EXPECT_TRUE(ta.isValid());
}

// walker keeps lamp and the entity bullet for its lifetime and extends base, which loads torch.
// bullet loads flare and keeps spark. The lifetime list of walker therefore becomes lamp, spark,
// flare, and its load list torch.
TEST_F(SchemaMirror, AssetsAreGatheredIntoTheirLists) {
  Zy::Database db(path("assets.zy").c_str(), 3);
  const Zy::Light lamp = Zy::Light::create("lamp", db), torch = Zy::Light::create("torch", db);
  const Zy::Light flare = Zy::Light::create("flare", db), spark = Zy::Light::create("spark", db);
  ComRef<Zy::SchemaEd2> schema = newSchema();
  schema->synchronise(db);
  const ComRef<SchemaEntityDefEd2> bullet = newDefinition("bullet"), base = newDefinition("base");
  const ComRef<SchemaEntityDefEd2> walker = newDefinition("walker");
  for (const auto* d : {&bullet, &base, &walker}) ASSERT_EQ(schema->addEntity(d->get()), ZY_OK);
  bullet->addLoadAsset(flare);
  bullet->addLifetimeAsset(spark);
  base->addLoadAsset(torch);
  walker->addParent(base.get());
  walker->addLifetimeAsset(lamp);
  // The repeated add must leave a single entry. The fact count of 1 below depends on it.
  walker->addLifetimeAsset(lamp);
  walker->addLifetimeEntity(bullet.get());
  const Zy::Object t = type("walker");
  EXPECT_EQ(factCount(t, "__zygd_PreloadAsset"), 1u);
  EXPECT_EQ(factCount(t, "__zygd_PreloadEntityDef"), 1u);

  const Zy::List lifetime = Zy::List::create(), load = Zy::List::create();
  // Leaving out both lists is refused. Leaving out one is allowed, as the later call with just a
  // load list shows.
  EXPECT_EQ(factory->collectAssets(t, Zy::List(), Zy::List()), ZY_E_INVALIDARG);
  ASSERT_EQ(factory->collectAssets(t, lifetime, load), ZY_OK);
  // A lifetime entity's needs, load assets included, are lifetime needs.
  auto expectNeeds = [&](const Zy::List& lifetimeNeeds, const Zy::List& loadNeeds) {
    ASSERT_EQ(lifetimeNeeds.count(), 3u);
    EXPECT_EQ(lifetimeNeeds.item(0), lamp);
    EXPECT_EQ(lifetimeNeeds.item(1), spark);
    EXPECT_EQ(lifetimeNeeds.item(2), flare);
    ASSERT_EQ(loadNeeds.count(), 1u);
    EXPECT_EQ(loadNeeds.item(0), torch);
  };
  // A fatal assertion inside the lambda ends the lambda alone. This wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(expectNeeds(lifetime, load));
  // Appended after what the list holds.
  ASSERT_EQ(factory->collectAssets(t, Zy::List(), load), ZY_OK);
  // torch is appended a second time, so the call doesn't look for entries that an earlier call put
  // there.
  EXPECT_EQ(load.count(), 2u);

  // Short of memory the lists are whole, or the answer says so and they
  // are as they were; one list given for both gets both, in that order.
  for (const bool oneList : {false, true}) {
    allocsweep::sweep(oneList ? "collect assets into one list" : "collect assets", [&](const allocsweep::Run& run) {
      Zy::List lifetimeNeeds, loadNeeds;
      {
        // The lists are created inside this scope, which ends before collectAssets runs, so their
        // own creation is not part of what is tried out.
        allocsweep::Unrefused own;
        lifetimeNeeds = Zy::List::create();
        loadNeeds = oneList ? lifetimeNeeds : Zy::List::create();
      }
      const ZyResult r = factory->collectAssets(t, lifetimeNeeds, loadNeeds);
      // Recovery comes before the checks, since the checks and their messages may need memory
      // themselves.
      run.recover();
      if (r != ZY_OK) {
        EXPECT_TRUE(run.reached());
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        // Both lists were new and empty before the call, so being as they were means a count of 0.
        EXPECT_EQ(lifetimeNeeds.count(), 0u) << "a list left with part of the assets";
        EXPECT_EQ(loadNeeds.count(), 0u) << "a list left with part of the assets";
      } else if (oneList) {
        const Zy::Object all[] = {lamp, spark, flare, torch};
        ASSERT_EQ(lifetimeNeeds.count(), 4u);
        for (u32 i = 0; i < 4; ++i) EXPECT_EQ(lifetimeNeeds.item(i), all[i]) << i;
      } else {
        expectNeeds(lifetimeNeeds, loadNeeds);
      }
    });
  }

  walker->removeLifetimeEntity(0);
  walker->removeLifetimeAsset(0);
  EXPECT_EQ(factCount(t, "__zygd_PreloadAsset"), 0u);
  EXPECT_EQ(factCount(t, "__zygd_PreloadEntityDef"), 0u);
}

// The edit and its mirroring succeed separately. addEntity answers ZY_OK and keeps the definition
// although nothing could be written, and the failure shows in the reports. synchronise, asked for
// directly, returns the failure as its result.
TEST_F(SchemaMirror, ReadOnlyDatabasesKeepTheEdit) {
  {
    // The file is made in a scope of its own and closed there, so that one exists to be opened
    // read-only.
    Zy::Database made(path("ro.zy").c_str(), 3);
    ASSERT_TRUE(made.isValid());
  }
  Zy::Database db(path("ro.zy").c_str(), 1);
  ASSERT_TRUE(db.isValid());
  ComRef<Zy::SchemaEd2> schema = newSchema();
  schema->setDatabase(true, db);
  errors->lines.clear();
  const ComRef<SchemaEntityDefEd2> d = newDefinition("stuck");
  EXPECT_EQ(schema->addEntity(d.get()), ZY_OK);
  EXPECT_EQ(schema->entityCount(), 1u);
  ASSERT_TRUE(errors->saw("Can't synchronise schema item 'stuck': read-only database"));
  ASSERT_TRUE(errors->saw("Couldn't synchronise Schema item 'stuck' with database"));
  // Both positions start at 0 without a marker for a missing report. That is sound because the
  // saw() checks above have ended the test if either is absent.
  size_t readOnly = 0, failed = 0;
  for (size_t i = 0; i < errors->lines.size(); ++i) {
    if (errors->lines[i].find("read-only database") != std::string::npos) readOnly = i;
    if (errors->lines[i].find("Couldn't synchronise") != std::string::npos) failed = i;
  }
  // The cause has to be reported before the summary line.
  EXPECT_LT(readOnly, failed);
  EXPECT_EQ(errors->lines[failed], "error|gamedev|Couldn't synchronise Schema item 'stuck' with database");
  d->setTicking(false);
  EXPECT_FALSE(d->isTicking());
  EXPECT_EQ(schema->synchronise(db), ZY_E_CREATE_FAILED);
}

// Names are kept apart within one schema, but the type concept is shared by the whole database.
// The second schema may hold its own "same", while the concept stays as the first one wrote it.
TEST_F(SchemaMirror, AConceptThatExistsIsNotMirroredAgain) {
  Zy::Database db(path("twice.zy").c_str(), 3);
  ComRef<Zy::SchemaEd2> first = newSchema(), second = newSchema();
  first->synchronise(db);
  second->synchronise(db);
  const ComRef<SchemaEntityDefEd2> one = newDefinition("same"), other = newDefinition("same");
  one->setCanMove(true);
  ASSERT_EQ(first->addEntity(one.get()), ZY_OK);
  errors->lines.clear();
  // The two definitions get opposite values, so the final check tells whose value the knowledge
  // base holds.
  other->setCanMove(false);
  EXPECT_EQ(second->addEntity(other.get()), ZY_OK);
  EXPECT_TRUE(errors->saw(
      "Can't synchronise Schema item 'same': concept already exists and will produce unreliable results"));
  EXPECT_TRUE(factory->typeCanMove(type("same")));
}

TEST_F(SchemaMirror, FactoriesAreComponentsOfTheModule) {
  // The variable starts from a created concept so that the check below can show the failed lookup
  // emptying it.
  Zy::Object concept = Concept::create("x", Concept(), Zy::Database());
  Utils::clearLastError();
  EXPECT_EQ(runtime->findEntityType("never", &concept), ZY_E_LISTENER_NOT_REGISTERED);
  EXPECT_FALSE(concept.isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_LISTENER_NOT_REGISTERED);
  EXPECT_FALSE(factory->isMirrored());

  // The authoring factory is one object; classes refuse an outer object.
  const ComRef<Zy::SchemaFactoryEd> again = create<Zy::SchemaFactoryEd>(Zy::CLSID_SchemaFactoryEdImpl);
  EXPECT_EQ(static_cast<void*>(again.get()), static_cast<void*>(factory.get()));
  for (const Com::Guid* clsid : {&Zy::CLSID_SchemaImpl, &Zy::CLSID_SchemaEntityImpl, &Zy::CLSID_SchemaTransformImpl,
                                 &Zy::CLSID_SchemaPlacementGeomImpl, &Zy::CLSID_SchemaPlacementPuppetImpl,
                                 &Zy::CLSID_SchemaInstanceImpl, &Zy::CLSID_SchemaFactoryImpl,
                                 &Zy::CLSID_SchemaFactoryEdImpl}) {
    // Each class goes through three requests: with an outer object, plainly, and for an interface
    // it doesn't serve. Just the plain one may hand out an object.
    void* out = nullptr;
    EXPECT_EQ(Com::createInstance(*clsid, reinterpret_cast<Com::Unknown*>(factory.get()), Com::Unknown::IID, &out,
                                  "zuvadodid"),
              ZY_E_NOAGGREGATION);
    Com::Unknown* made = nullptr;
    EXPECT_EQ(Com::createInstance(*clsid, nullptr, Com::Unknown::IID, reinterpret_cast<void**>(&made), "zuvadodid"),
              ZY_OK);
    ASSERT_TRUE(made);
    // The successful call hands over a reference, which has to be given back here.
    made->Release();
    // An interface the class does not serve: nothing handed out.
    made = reinterpret_cast<Com::Unknown*>(1);
    // The pointer starts at 1, which no real object has, so null afterwards proves that the
    // refused call wrote to it.
    EXPECT_EQ(Com::createInstance(*clsid, nullptr, Zy::Variant::IID, reinterpret_cast<void**>(&made), "zuvadodid"),
              ZY_E_NOINTERFACE);
    EXPECT_EQ(made, nullptr);
  }
}

}  // namespace
