// The fact iterator: order across scopes, the complete flag, removal while
// walking, and the single-scope form.
#include "kb_fixture.h"

class FactIteratorTest : public KnowledgeTest {
protected:
  void SetUp() override {
    KnowledgeTest::SetUp();
    db = scopedDatabase("walk.zy");
    ASSERT_NE(db, nullptr);
    memory = kb->defaultContext();
    door = concept(memory, "door");
    colour = concept(memory, "colour");
    for (const char* c : {"red", "green", "blue"}) {
      ZytOIDRef<> v = concept(memory, c);
      ASSERT_TRUE(memory->assertFact(door, colour, v, false));
      memoryValues.push_back(v.oid());
    }
    std::sort(memoryValues.begin(), memoryValues.end());
    ASSERT_TRUE(db->assertFact(concept(db, "door"), concept(db, "colour"), concept(db, "black"), false));
  }
  std::vector<OID> walk(KBFactIterator it) {
    std::vector<OID> out;
    for (; !it.atEnd(); it.next()) out.push_back(it.valueOid());
    return out;
  }
  ZytKBScope* db = nullptr;
  ZytKBContext* memory = nullptr;
  ZytOIDRef<> door, colour;
  std::vector<OID> memoryValues;
};

TEST_F(FactIteratorTest, ScopesAreWalkedInListOrderAndValuesInTreeOrder) {
  const std::vector<OID> seen = walk(KBFactIterator(kb, door, colour));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(std::vector<OID>(seen.begin(), seen.begin() + 3), memoryValues);
  ZytOIDRef<> black;
  db->findConcept("black", black);
  EXPECT_EQ(seen[3], black.oid());

  // The single-scope form stays in its scope.
  KBFactIterator one;
  one.init(memory, door, colour);
  EXPECT_EQ(walk(one), memoryValues);
  // A relation the scope does not know: nothing.
  ZytOIDRef<> size;
  memory->createConcept("size", size);
  EXPECT_TRUE(walk(KBFactIterator(kb, door, size)).empty());
}

TEST_F(FactIteratorTest, ACompleteSubjectHidesLaterScopes) {
  StorablePtr hold;
  conceptOf(door, hold)->setComplete(true);
  EXPECT_EQ(walk(KBFactIterator(kb, door, colour)).size(), 3u);
  EXPECT_FALSE(kb->hasFact(door, colour, concept(db, "black")));
}

TEST_F(FactIteratorTest, EmptyWalksAndTheEnd) {
  ZytOIDRef<> lonely;
  memory->createConcept("lonely", lonely);
  KBFactIterator it(kb, lonely, ZytOIDRef<>());
  EXPECT_TRUE(it.atEnd());
  EXPECT_TRUE(it.key().isNull());
  EXPECT_TRUE(it.value().isNull());
  it.next();
  EXPECT_TRUE(it.atEnd());
  EXPECT_TRUE(KBFactIterator::empty().atEnd());
  // Every relation: all four pairs.
  EXPECT_EQ(walk(KBFactIterator(kb, door, ZytOIDRef<>())).size(), 4u);
}

TEST_F(FactIteratorTest, RemovingTheCurrentFactKeepsTheWalkGoing) {
  KBFactIterator it(kb, door, colour);
  ASSERT_FALSE(it.atEnd());
  it.next();  // on the second value
  EXPECT_EQ(it.valueOid(), memoryValues[1]);
  EXPECT_TRUE(it.removeCurrent());
  it.next();
  EXPECT_EQ(it.valueOid(), memoryValues[2]);
  EXPECT_EQ(walk(KBFactIterator(kb, door, colour)).size(), 3u);
}

TEST_F(FactIteratorTest, InstancesAndDescendantsFollowIsa) {
  Widget* a = new Widget(1);
  Widget* b = new Widget(2);
  const ZytOIDRef<> aRef = a->record(), bRef = b->record();
  ASSERT_TRUE(kb->createNamedObject(aRef, "a", "Widget"));
  ASSERT_TRUE(kb->createNamedObject(bRef, "b", "Widget"));
  u32 n = 0;
  for (KBFactIterator it = kb->instancesOf("Widget"); !it.atEnd(); it.next()) {
    EXPECT_EQ(KnowledgeBase::conceptLabel(it.value()).cStr()[0], 'W');
    ++n;
  }
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(kb->instancesOf("Nothing").atEnd());
  ZytOIDRef<> widget;
  kb->findConcept("Widget", widget, nullptr);
  Utils::Vector<ZytOIDRef<>> all;
  kb->collectDescendants(widget, all);
  EXPECT_EQ(all.count(), 3u);
}

// A context installed at the front while a walk is under way moves every
// scope one place down; the walk still visits each scope once.
TEST_F(FactIteratorTest, AScopeAddedInFrontDuringAWalkIsNotVisitedTwice) {
  KBFactIterator it(kb, door, colour);
  ASSERT_FALSE(it.atEnd());
  ZytKBContext* front = new ZytKBContext();
  const ZytOIDRef<> frontRef = front->record();
  ASSERT_EQ(kb->addScope(front), ZY_OK);
  std::vector<OID> seen;
  for (; !it.atEnd(); it.next()) seen.push_back(it.valueOid());
  EXPECT_EQ(seen.size(), 4u);
  ASSERT_EQ(kb->removeScope(front), ZY_OK);
}
