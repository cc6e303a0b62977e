// Facts in a scope: assertion, refusals that change nothing, removal with
// inverse entries; in a database scope and in the in-memory context.
#include "kb_fixture.h"

class FactsTest : public KnowledgeTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    KnowledgeTest::SetUp();
    scope = GetParam() ? scopedDatabase("facts.zy") : kb->defaultContext();
    ASSERT_NE(scope, nullptr);
    door = concept(scope, "door");
    colour = concept(scope, "colour");
    red = concept(scope, "red");
  }
  ZytKBScope* scope = nullptr;
  ZytOIDRef<> door, colour, red;
};

INSTANTIATE_TEST_SUITE_P(Scopes, FactsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Database" : "Memory"; });

TEST_P(FactsTest, AFactIsStoredOnceWithItsInverse) {
  EXPECT_TRUE(scope->assertFact(door, colour, red, true));
  EXPECT_FALSE(scope->assertFact(door, colour, red, true));
  EXPECT_FALSE(scope->assertValueFact(door, colour, red, true));
  EXPECT_EQ(pairCount(door), 1u);
  EXPECT_EQ(pairCount(colour), 1u);
  EXPECT_TRUE(scope->hasFact(door, colour, red, nullptr));
  EXPECT_FALSE(scope->hasFact(red, colour, door, nullptr));
}

TEST_P(FactsTest, BadFactsAreRefusedWithoutChange) {
  const ZytOIDRef<> none;
  EXPECT_FALSE(scope->assertFact(door, none, red, true));       // unknown relation
  EXPECT_FALSE(scope->assertValueFact(door, none, red, true));
  EXPECT_FALSE(scope->assertValueFact(door, colour, none, true));  // no value
  ZytConcept* sealed = nullptr;
  {
    StorablePtr hold;
    sealed = conceptOf(door, hold);
    sealed->setComplete(true);
  }
  EXPECT_FALSE(scope->assertFact(door, colour, red, true));  // complete subject
  EXPECT_EQ(pairCount(door), 0u);
  EXPECT_EQ(pairCount(colour), 0u);
}

TEST_P(FactsTest, RemovingAConceptsFactsTakesTheInverseEntries) {
  const ZytOIDRef<> shape = concept(scope, "shape");
  const ZytOIDRef<> round = concept(scope, "round");
  ASSERT_TRUE(scope->assertFact(door, colour, red, true));
  ASSERT_TRUE(scope->assertFact(door, shape, round, true));
  ASSERT_TRUE(scope->assertFact(red, colour, round, true));
  // One fact of door, with its inverse entry.
  EXPECT_TRUE(scope->removeFact(door, shape, round.oid(), true));
  EXPECT_EQ(pairCount(shape), 0u);
  EXPECT_EQ(pairCount(door), 1u);
  // The rest of door's facts, then door itself.
  scope->ZytKBScope::removeConceptFacts(door);
  EXPECT_EQ(pairCount(colour), 1u);  // red's own fact stays
  ZytOIDRef<> found;
  scope->findConcept("door", found);
  EXPECT_TRUE(found.isNull());
}

// A value stored in another database cannot become a value of this one.
TEST_F(KnowledgeTest, AValueThatCannotBeStoredIsRefused) {
  VolumeHeader* other = openWritable("other.zy");
  ZytKBScope* scope = scopedDatabase("main.zy");
  const ZytOIDRef<> door = concept(scope, "door");
  const ZytOIDRef<> owner = concept(scope, "owner");
  Widget* w = new Widget(7);
  const ZytOIDRef<> pinRef = w->record();
  ASSERT_EQ(store->intern(w->record(), other), 1);
  EXPECT_FALSE(scope->assertFact(door, owner, w->record(), false));
  EXPECT_EQ(pairCount(door), 0u);
  // A transient value is stored in the scope's database.
  Widget* local = new Widget(8);
  const ZytOIDRef<> pin2Ref = local->record();
  EXPECT_TRUE(scope->assertFact(door, owner, local->record(), false));
  EXPECT_TRUE(scope->ownsReference(local->record()));
}

// A subject from another scope gets a local concept of the same label (and
// in a database, the same id) before its facts are written.
TEST_F(KnowledgeTest, ForeignSubjectsAreImported) {
  ZytKBScope* scope = scopedDatabase("import.zy");
  ZytOIDRef<> lamp, on, yes;
  kb->defaultContext()->createConcept("lamp", lamp);
  kb->defaultContext()->createConcept("on", on);
  kb->defaultContext()->createConcept("yes", yes);
  EXPECT_TRUE(scope->assertFact(lamp, on, yes, true));
  ZytOIDRef<> local;
  scope->findConcept("lamp", local);
  ASSERT_FALSE(local.isNull());
  EXPECT_NE(local, lamp);
  EXPECT_EQ(local.oid(), lamp.oid());
  EXPECT_TRUE(scope->ownsReference(local));
  EXPECT_TRUE(kb->hasFact(lamp, on, yes));
}

TEST_P(FactsTest, EqualConstantsAreAssertedOnce) {
  ZytKBConstValue* three = new ZytKBConstValue(new ZytKBConstValueInt(3));
  ZytKBConstValue* threeAgain = new ZytKBConstValue(new ZytKBConstValueInt(3));
  ZytKBConstValue* four = new ZytKBConstValue(new ZytKBConstValueInt(4));
  const ZytOIDRef<> a = three->record(), b = threeAgain->record(), c = four->record();
  const ZytOIDRef<> size = concept(scope, "size");
  EXPECT_TRUE(scope->assertValueFact(door, size, a, false));
  EXPECT_FALSE(scope->assertValueFact(door, size, b, false));
  EXPECT_TRUE(scope->assertValueFact(door, size, c, false));
  Utils::Vector<OID> values;
  ZytKBScope::valuesOf(door, size.oid(), values);
  ASSERT_EQ(values.count(), 2u);
  // A database keeps its own copy of each constant; memory holds the given one.
  const bool copied = values[0] != a.oid() && values[1] != a.oid();
  EXPECT_EQ(copied, GetParam());
  if (GetParam()) {
    EXPECT_TRUE(scope->ownsReference(scope->resolve(values[0])));
  }
}

TEST_P(FactsTest, TermKeyedFactsAreReportedAndTheConceptStillGoes) {
  ASSERT_TRUE(scope->assertFact(door, colour, red, true));
  ASSERT_TRUE(scope->insertPair(door, OID(1, 2, 3), red.oid()));  // key of no concept
  scope->ZytKBScope::removeConceptFacts(door);
  EXPECT_TRUE(warnings->saw("Don't know how to remove term facts."));
  EXPECT_EQ(pairCount(colour), 0u);
  ZytOIDRef<> found;
  scope->findConcept("door", found);
  EXPECT_TRUE(found.isNull());
}

// A concept whose id the database already holds under another label cannot
// be stored there: the fact is refused and nothing is written.
TEST_F(KnowledgeTest, AnUnstorableSubjectRefusesTheFact) {
  VolumeHeader* a = nullptr;
  VolumeHeader* b = nullptr;
  ZytKBScope* from = scopedDatabase("a.zy", &a);
  ZytKBScope* to = scopedDatabase("b.zy", &b);
  const ZytOIDRef<> x = concept(from, "x");
  const ZytOIDRef<> rel = concept(to, "rel");
  const ZytOIDRef<> val = concept(to, "val");
  const ZytOIDRef<> copy = to->importConcept(x);
  ASSERT_FALSE(copy.isNull());
  ASSERT_TRUE(to->relabelConcept(copy, "y"));
  errors->lines.clear();
  EXPECT_FALSE(to->assertFact(x, rel, val, true));
  EXPECT_TRUE(errors->saw("KBScope, intern failure for"));
  EXPECT_EQ(pairCount(rel), 0u);
  EXPECT_EQ(pairCount(copy), 0u);
  ZytOIDRef<> found;
  to->findConcept("x", found);
  EXPECT_TRUE(found.isNull());
}
