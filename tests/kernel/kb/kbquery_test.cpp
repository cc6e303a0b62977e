// Client queries: walking facts across scopes, rewriting the current fact,
// and the checks that refuse bad subjects and relations.
#include "kb_fixture.h"
#include "kernel/kb/kbquery.h"
#include "kernel/kb/kbterm.h"
#include "utils/result.h"

namespace {

using Zy::ZytClientQuery;

// Runs ZytClientQuery over a small graph in the default context, where door has the colours red
// and green. A test gets its query from make(), steps it with isValid() and next(), and may
// rewrite or remove the fact it stands on. The effect is then read back through values(), which
// walks the knowledge base with its own KBFactIterator, so the check does not lean on the query
// being tested. Results are compared as sorted OIDs, because walk order follows the tree and not
// the order of assertion.
class QueryTest : public KnowledgeTest {
protected:
  void SetUp() override {
    KnowledgeTest::SetUp();
    memory = kb->defaultContext();
    door = concept(memory, "door");
    colour = concept(memory, "colour");
    red = concept(memory, "red");
    green = concept(memory, "green");
    blue = concept(memory, "blue");
    ASSERT_TRUE(memory->assertFact(door, colour, red, true));
    ASSERT_TRUE(memory->assertFact(door, colour, green, true));
  }
  static std::vector<OID> values(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation) {
    std::vector<OID> out;
    for (KBFactIterator it(KnowledgeBase::instance(), subject, relation); !it.atEnd(); it.next())
      out.push_back(it.valueOid());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<OID> sorted(std::vector<OID> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // The fixture holds one query at a time: a new call replaces the reference in hold, so a pointer
  // from an earlier call must not be used afterwards. A refused query comes back as null, which
  // callers check before use.
  ZytClientQuery* make(const ZytOIDRefBase& c, const ZytOIDRefBase& r) {
    hold = ZytClientQuery::query(c, r);
    return hold.as<ZytClientQuery>();
  }

  ZytKBContext* memory = nullptr;
  ZytOIDRef<> door, colour, red, green, blue;
  StorablePtr hold;
};

// Four facts are spread over three scopes: blue in the front context, red and green in the default
// context, black in the database. The query starts from the default context's door and must still
// reach the other two scopes.
TEST_F(QueryTest, WalksFactsOfEveryScopeInListOrder) {
  VolumeHeader* v = nullptr;
  ZytKBScope* db = scopedDatabase("query.zy", &v);
  // Stored concepts are found by label in the in-memory contexts.
  const ZytOIDRef<> storedDoor = concept(db, "door"), storedColour = concept(db, "colour");
  ASSERT_TRUE(db->assertFact(storedDoor, storedColour, concept(db, "black"), false));
  // A front context holding its own copies of door and colour, as an
  // installed slice does.
  ZytKBContext* front = new ZytKBContext();
  const ZytOIDRef<> frontRef = front->record();
  ZytOIDRef<> frontDoor, frontColour;
  // The copies take the OIDs of door and colour, so the front context answers for the same subject
  // and relation although it has its own concept objects.
  ZytConcept* d = new ZytConcept("door", door.oid());
  StorablePtr holdD(d);
  front->addConcept(d->record(), frontDoor);
  ZytConcept* c = new ZytConcept("colour", colour.oid());
  StorablePtr holdC(c);
  front->addConcept(c->record(), frontColour);
  ASSERT_TRUE(front->assertFact(frontDoor, frontColour, blue, false));
  ASSERT_EQ(kb->addScope(front), ZY_OK);

  ZytClientQuery* q = make(door, colour);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->typeId(), 985u);
  std::vector<std::string> seen;
  std::vector<bool> inMemory;
  for (; q->isValid(); q->next()) {
    seen.push_back(KnowledgeBase::conceptLabel(q->value()).cStr());
    EXPECT_EQ(KnowledgeBase::conceptLabel(q->key()), String("colour"));
    inMemory.push_back(q->isInMemory());
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "blue");
  // Within one scope the order comes from the values' OIDs, which the test does not choose, so red
  // and green may come either way round. The order between scopes is fixed.
  EXPECT_TRUE((seen[1] == "red" && seen[2] == "green") || (seen[1] == "green" && seen[2] == "red"));
  EXPECT_EQ(seen[3], "black");
  // The flag belongs to the scope of the current fact: true for the three facts from contexts,
  // false for the one from the database.
  EXPECT_EQ(inMemory, (std::vector<bool>{true, true, true, false}));
  EXPECT_FALSE(q->isInMemory());  // at the end

  // Back to the start; a query over every relation sees the same four.
  q->first();
  EXPECT_TRUE(q->isValid());
  ZytClientQuery* all = make(door, ZytOIDRef<>());
  u32 count = 0;
  for (; all->isValid(); all->next()) ++count;
  EXPECT_EQ(count, 4u);

  // The single-scope form stays in its scope.
  ZytClientQuery* one = new ZytClientQuery(db, storedDoor, storedColour);
  StorablePtr holdOne(one);
  ASSERT_TRUE(one->isValid());
  EXPECT_EQ(KnowledgeBase::conceptLabel(one->value()), String("black"));
  one->next();
  EXPECT_FALSE(one->isValid());
  kb->removeScope(front);
  closeDatabase(v);
}

// A refused query returns null, logs its message and sets the last error, leaving the scope list
// and door's facts as they were.
TEST_F(QueryTest, BadSubjectsAndRelationsAreRefusedAndChangeNothing) {
  ZytKBConstValue* three = new ZytKBConstValue(new ZytKBConstValueInt(3));
  StorablePtr holdThree(three);
  ZytKBTerm* term = new ZytKBTerm("a + 1");
  StorablePtr holdTerm(term);
  const ZytOIDRef<> none;
  const struct {
    const ZytOIDRefBase& concept;
    const ZytOIDRefBase& relation;
    const char* message;
  } cases[] = {
      {none, colour, "query, invalid concept, con"},
      {three->record(), colour, "query, concept not a value"},
      {term->record(), colour, "query, concept not a value"},
      {door, three->record(), "query, relation can't be a value"},
      {door, term->record(), "query, relation can't be a value"},
  };
  const u32 scopes = kb->scopeCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Log and last error are reset for each case, so a message left by the case before cannot
    // satisfy the checks.
    errors->lines.clear();
    Utils::clearLastError();
    EXPECT_TRUE(ZytClientQuery::query(c.concept, c.relation).isNull());
    EXPECT_TRUE(errors->saw(c.message));
    EXPECT_EQ(Utils::lastError(), (ZyResult)0x80000003u);
  }
  EXPECT_EQ(kb->scopeCount(), scopes);
  EXPECT_EQ(values(door, colour), sorted({red.oid(), green.oid()}));

  // A concept without facts makes a query that is at its end at once.
  ZytClientQuery* empty = make(concept(memory, "lonely"), none);
  // Having no facts is not an error: the query object exists and is merely at its end, unlike the
  // null result of a refusal.
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->isValid());
}

// The rules are stricter than those of query(): a null relation, which there means every relation,
// is refused here. A null value is still accepted.
TEST_F(QueryTest, FactTestChecksThenAsksTheKnowledgeBase) {
  ZytKBConstValue* three = new ZytKBConstValue(new ZytKBConstValueInt(3));
  StorablePtr holdThree(three);
  const ZytOIDRef<> none;
  const struct {
    const ZytOIDRefBase& concept;
    const ZytOIDRefBase& relation;
    const char* message;
  } refused[] = {
      {none, colour, "invalid concept"},
      {three->record(), colour, "concept not a value"},
      {door, none, "invalid relation"},
      {door, three->record(), "relation can't be a value"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    errors->lines.clear();
    EXPECT_FALSE(ZytClientQuery::hasFact(c.concept, c.relation, red));
    EXPECT_TRUE(errors->saw(c.message));
  }
  errors->lines.clear();
  EXPECT_TRUE(ZytClientQuery::hasFact(door, colour, red));
  EXPECT_FALSE(ZytClientQuery::hasFact(door, colour, blue));
  // The null value matches any value under the relation.
  EXPECT_TRUE(ZytClientQuery::hasFact(door, colour, none));
  EXPECT_FALSE(ZytClientQuery::hasFact(door, concept(memory, "size"), none));
  // A false answer for a fact that does not exist logs nothing, so the log tells a refusal from a
  // plain no.
  EXPECT_TRUE(errors->lines.empty());
}

TEST_F(QueryTest, SetCurrentReplacesExactlyTheCurrentFact) {
  ZytClientQuery* q = make(door, colour);
  ASSERT_TRUE(q->isValid());
  const ZytOIDRef<> first = q->value();
  // Which colour comes first depends on the OIDs, so the one that must survive is worked out from
  // the one the query stands on.
  const ZytOIDRef<> other = first == red ? green : red;
  EXPECT_TRUE(q->setCurrent(blue));
  EXPECT_EQ(values(door, colour), sorted({other.oid(), blue.oid()}));
  // The inverse entry follows the new value.
  EXPECT_TRUE(kb->hasFact(colour, blue, door));
  EXPECT_FALSE(kb->hasFact(colour, first, door));

  // At the end: false and nothing changes.
  while (q->isValid()) q->next();
  EXPECT_FALSE(q->setCurrent(first));
  EXPECT_FALSE(q->setCurrent(ZytOIDRef<>()));
  EXPECT_EQ(values(door, colour), sorted({other.oid(), blue.oid()}));

  // A constant value goes in as a value fact.
  ZytKBConstValue* three = new ZytKBConstValue(new ZytKBConstValueInt(3));
  StorablePtr holdThree(three);
  ZytClientQuery* again = make(door, colour);
  ASSERT_TRUE(again->isValid());
  EXPECT_TRUE(again->setCurrent(three->record()));
  // The count stays at two: the constant took the place of the current fact and the other one was
  // left alone.
  EXPECT_EQ(values(door, colour).size(), 2u);
  EXPECT_TRUE(kb->hasFact(door, colour, three->record()));

  // Removal through the query.
  ZytClientQuery* remover = make(door, colour);
  while (remover->isValid()) {
    // After remove() the query still needs next() to reach the following fact. The empty result
    // below shows that this pairing skips none.
    remover->remove();
    remover->next();
  }
  EXPECT_TRUE(values(door, colour).empty());
}

// A complete subject refuses the rewrite. Both colours must still be there afterwards, so a failed
// setCurrent() may not cost the old fact.
TEST_F(QueryTest, SetCurrentOnACompleteSubjectKeepsTheFact) {
  StorablePtr holdConcept;
  conceptOf(door, holdConcept)->setComplete(true);
  ZytClientQuery* q = make(door, colour);
  ASSERT_TRUE(q->isValid());
  EXPECT_FALSE(q->setCurrent(blue));
  EXPECT_EQ(values(door, colour), sorted({red.oid(), green.oid()}));
}

}  // namespace
