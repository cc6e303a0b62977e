// The fact iterator: order across scopes, the complete flag, removal while
// walking, and the single-scope form.
#include "kb_fixture.h"

#include <set>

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

// A subject whose facts fill more than one leaf of its tree: removing the
// current fact at every position in turn, the walk goes on with the pair
// that followed it and ends with every pair seen once, as a sorted model
// of the pairs says.
TEST_F(FactIteratorTest, RemovalAtEveryPositionOfAManyLeafSubject) {
  const u32 kFacts = 1100;  // past one node of 999 entries
  const ZytOIDRef<> subject = concept(db, "many"), has = concept(db, "has");
  std::vector<ZytOIDRef<>> values;
  std::vector<OID> model;
  for (u32 n = 0; n < kFacts; ++n) {
    values.push_back(concept(db, ("v" + std::to_string(n)).c_str()));
    ASSERT_TRUE(db->assertFact(subject, has, values.back(), false));
    model.push_back(values.back().oid());
  }
  std::sort(model.begin(), model.end(), [](const OID& a, const OID& b) { return BTreeElement<OID>::less(a, b); });
  auto valueAt = [&](const OID& id) {
    for (const ZytOIDRef<>& v : values)
      if (v.oid() == id) return v;
    return ZytOIDRef<>();
  };
  for (u32 at = 0; at < kFacts; ++at) {
    std::vector<OID> seen;
    KBFactIterator it(kb, subject, has);
    for (u32 k = 0; !it.atEnd(); ++k, it.next()) {
      seen.push_back(it.valueOid());
      if (k == at) {
        ASSERT_TRUE(it.removeCurrent()) << at;
      }
    }
    ASSERT_EQ(seen, model) << "removing at " << at;
    ASSERT_TRUE(db->assertFact(subject, has, valueAt(model[at]), false));
  }
}

// Facts asserted and removed anywhere in the subject's tree while a walk is
// under way: the walk reports pairs in ascending order, only pairs that
// are there when it reaches them, and every pair that stays all along.
TEST_F(FactIteratorTest, ChangesDuringAWalkAreSeen) {
  const ZytOIDRef<> subject = concept(db, "busy"), has = concept(db, "has");
  std::vector<ZytOIDRef<>> pool;
  for (u32 n = 0; n < 1600; ++n) pool.push_back(concept(db, ("w" + std::to_string(n)).c_str()));
  auto less = [](const OID& a, const OID& b) { return BTreeElement<OID>::less(a, b); };
  std::set<OID, decltype(less)> present(less), everRemoved(less);
  for (u32 n = 0; n < 1100; ++n) {
    ASSERT_TRUE(db->assertFact(subject, has, pool[n], false));
    present.insert(pool[n].oid());
  }
  const std::set<OID, decltype(less)> atStart = present;
  u32 seed = 99;
  auto rnd = [&seed](u32 n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<OID> seen;
  for (KBFactIterator it(kb, subject, has); !it.atEnd(); it.next()) {
    const OID v = it.valueOid();
    ASSERT_TRUE(present.count(v)) << seen.size();
    if (!seen.empty()) {
      ASSERT_TRUE(less(seen.back(), v)) << seen.size();
    }
    seen.push_back(v);
    const ZytOIDRef<>& other = pool[rnd((u32)pool.size())];
    if (present.count(other.oid())) {
      ASSERT_TRUE(db->removeFact(subject, has, other.oid(), false));
      present.erase(other.oid());
      everRemoved.insert(other.oid());
    } else {
      ASSERT_TRUE(db->assertFact(subject, has, other, false));
      present.insert(other.oid());
    }
  }
  const std::set<OID, decltype(less)> reported(seen.begin(), seen.end(), less);
  for (const OID& v : atStart) {
    if (!everRemoved.count(v)) {
      EXPECT_TRUE(reported.count(v));
    }
  }
}
