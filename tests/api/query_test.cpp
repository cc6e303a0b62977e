// Client queries and knowledge slices by handle: the checks with their
// messages, walking and rewriting facts through a query, the fact test, and
// reading a slice's tables.
#include "api_fixture.h"
#include <functional>

#include "kernel/kb/kbconst.h"
#include "kernel/kb/kbslice.h"
#include "support/allocsweep.h"

namespace {

using Zy::Concept;
using Zy::ZytClientQuery;

// Every test starts from one database in which Dog is the only subject: two facts under color (Red
// and Brown) and one under size whose value is Concept(3). The counts below follow from that, two
// facts by color and three in all. Red and Brown appear as values only, so a query on either finds
// nothing.
class Queries : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    database = Zy::Database(path("queries.zy").c_str(), 3);
    ASSERT_TRUE(database.isValid());
    dog = Concept::create("Dog", Concept(), database);
    color = Concept::create("color", Concept(), database);
    size = Concept::create("size", Concept(), database);
    red = Concept::create("Red", Concept(), database);
    brown = Concept::create("Brown", Concept(), database);
    ASSERT_EQ(dog.assertFact(color, red), ZY_OK);
    ASSERT_EQ(dog.assertFact(color, brown), ZY_OK);
    ASSERT_EQ(dog.assertFact(size, Concept(3)), ZY_OK);
  }
  void TearDown() override {
    // The concepts are let go before their database, and both before the base's TearDown, so this
    // fixture holds nothing of the store by then.
    dog = color = size = red = brown = Concept();
    database = Zy::Database();
    ApiTest::TearDown();
  }
  // The values of the query's walk, as texts.
  static std::vector<std::string> values(const Zy::Object& query) {
    // Starts with first, so the query's earlier position does not matter, and leaves the query
    // past its last fact: a caller has to call first again before reading or rewriting a current
    // fact. A value that does not cast to a concept is read as an integer, so 7 would come out as
    // "#7".
    std::vector<std::string> out;
    for (ZytClientQuery::first(query); ZytClientQuery::isValid(query); ZytClientQuery::next(query))
      out.push_back(Concept::cast(ZytClientQuery::value(query)).isValid()
                        ? Concept::cast(ZytClientQuery::value(query)).name().text()
                        : std::string("#") + std::to_string(Zy::implOf<ZytKBConstValue>(ZytClientQuery::value(query))->intValue()));
    return out;
  }
  // Takes its own copy to sort. Comparing sorted texts keeps the tests independent of the order in
  // which a query yields its facts.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  Zy::Database database;
  Concept dog, color, size, red, brown;
};

TEST_F(Queries, TheChecksAndTheirMessages) {
  // A number rather than a named concept, valid as a fact's value but refused below as subject and
  // as relation.
  const Concept value(5);
  // Each row pairs the expected message with a call that returns true when it was refused. The
  // setCurrent row passes a good query, so only the empty concept can be at fault.
  expectCheckMessages({
      {"query, invalid concept, con", [&] { return !ZytClientQuery::query(Concept(), color).isValid(); }},
      {"query, concept not a value", [&] { return !ZytClientQuery::query(value, color).isValid(); }},
      {"query, concept not a value", [&] { return !ZytClientQuery::query(value).isValid(); }},
      {"query, relation can't be a value", [&] { return !ZytClientQuery::query(dog, value).isValid(); }},
      {"invalid concept", [&] { return !ZytClientQuery::hasFact(Concept(), color, red); }},
      {"concept not a value", [&] { return !ZytClientQuery::hasFact(value, color, red); }},
      {"invalid relation", [&] { return !ZytClientQuery::hasFact(dog, Concept(), red); }},
      {"relation can't be a value", [&] { return !ZytClientQuery::hasFact(dog, value, red); }},
      {"setCurrent, invalid concept",
       [&] { return !ZytClientQuery::setCurrent(ZytClientQuery::query(dog, color), Concept()); }},
  });
}

TEST_F(Queries, WalkingAndRewritingFacts) {
  const Zy::Object byColor = ZytClientQuery::query(dog, color);
  ASSERT_TRUE(byColor.isValid());
  EXPECT_EQ(ZytClientQuery::cast(byColor), byColor);
  EXPECT_FALSE(ZytClientQuery::cast(dog).isValid());
  EXPECT_EQ(sorted(values(byColor)), (std::vector<std::string>{"Brown", "Red"}));
  // Without a relation the walk covers all of Dog's facts: two colours and one size.
  const Zy::Object everything = ZytClientQuery::query(dog);
  EXPECT_EQ(values(everything).size(), 3u);

  // A concept without facts: a live query standing on nothing.
  const Zy::Object none = ZytClientQuery::query(red);
  // The handle's own isValid says that a query exists; ZytClientQuery::isValid says whether it
  // stands on a fact. Here the first holds and the second does not.
  ASSERT_TRUE(none.isValid());
  EXPECT_FALSE(ZytClientQuery::isValid(none));
  EXPECT_FALSE(ZytClientQuery::key(none).isValid());
  // At its end: setCurrent changes nothing.
  EXPECT_FALSE(ZytClientQuery::setCurrent(none, brown));
  EXPECT_FALSE(ZytClientQuery::isInMemory(none));

  // On a fact: exactly that fact is replaced.
  ZytClientQuery::first(byColor);
  // The walk in values left byColor at its end, so first had to bring it back to a fact before
  // setCurrent could work.
  ASSERT_TRUE(ZytClientQuery::isValid(byColor));
  EXPECT_EQ(ZytClientQuery::key(byColor), color);
  // Read before the rewrite, since either colour may come first. If it is Red, then Brown is the
  // one that must survive.
  const Concept replaced = Concept::cast(ZytClientQuery::value(byColor));
  const Concept kept = replaced == red ? brown : red;
  const Concept black = Concept::create("Black", Concept(), database);
  EXPECT_TRUE(ZytClientQuery::setCurrent(byColor, black));
  EXPECT_TRUE(ZytClientQuery::hasFact(dog, color, black));
  EXPECT_TRUE(ZytClientQuery::hasFact(dog, color, kept));
  EXPECT_FALSE(ZytClientQuery::hasFact(dog, color, replaced));
  EXPECT_FALSE(ZytClientQuery::isInMemory(byColor));
  // The empty value matches any value under the relation.
  EXPECT_TRUE(ZytClientQuery::hasFact(dog, size, Concept()));
  // The empty value still needs some fact to match, and Red has none.
  EXPECT_FALSE(ZytClientQuery::hasFact(red, size, Concept()));

  // remove takes the current fact out.
  ZytClientQuery::first(byColor);
  const Concept removed = Concept::cast(ZytClientQuery::value(byColor));
  ZytClientQuery::remove(byColor);
  EXPECT_FALSE(ZytClientQuery::hasFact(dog, color, removed));
  // The rewrite kept the number of colours at two, so one removal leaves one.
  EXPECT_EQ(values(byColor).size(), 1u);

  // A fact of the in-memory scope.
  ZytOIDRef<> floating;
  kb->defaultContext()->createConcept("Floating", floating);
  const Concept memory = Zy::handleFor<Concept>(floating);
  ASSERT_EQ(memory.assertFact(color, red), ZY_OK);
  const Zy::Object inMemory = ZytClientQuery::query(memory, color);
  // No call to first is needed here: a new query already stands on its first fact.
  ASSERT_TRUE(ZytClientQuery::isValid(inMemory));
  // Relation and value come from the database, but the subject was created in the default context,
  // and the fact counts as in memory.
  EXPECT_TRUE(ZytClientQuery::isInMemory(inMemory));
}

// A query session on the database opened afresh (none of its facts in
// memory), each request refused in turn: the query made, walked to its end
// with each step's key and value read, and let go of. The query is not
// made (out of memory raised), or walks both colours; a walk that ends
// short, or a step whose value cannot be had, has out of memory raised.
TEST_F(Queries, AQueryWalkedWithoutMemoryIsWholeOrSaysSo) {
  // Each run opens the file again, so the facts from SetUp must be stored in it first.
  ASSERT_EQ(database.flush(), ZY_OK);
  allocsweep::sweep("query session", [&](const allocsweep::Run& run) {
    {
      // Closing and reopening are exempt from refusal, so that only the query session itself is
      // put to the test.
      allocsweep::Unrefused unrefused;
      dog = color = size = red = brown = Concept();
      database = Zy::Database();
      endFrame();
      database = Zy::Database(path("queries.zy").c_str(), 3);
      ASSERT_TRUE(database.isValid());
      // Red and Brown stay empty until the walk is over; looking them up here would load values
      // the query is meant to fetch itself.
      dog = Concept("Dog");
      color = Concept("color");
      ASSERT_TRUE(dog.isValid() && color.isValid());
    }
    Utils::clearLastError();
    bool made = false, keysRight = true, valueLost = false;
    // A fixed array asks for no memory while requests are being refused. The bound of four in the
    // loop keeps writes inside it, with room to notice more than the two expected values.
    Zy::Object walked[4];
    u32 count = 0;
    {
      // The inner block ends the query before run.recover(), so letting go of it is also part of
      // the refused stretch.
      const Zy::Object query = ZytClientQuery::query(dog, color);
      made = query.isValid();
      if (made)
        for (ZytClientQuery::first(query); ZytClientQuery::isValid(query) && count < 4; ZytClientQuery::next(query)) {
          const Zy::Object key = ZytClientQuery::key(query), value = ZytClientQuery::value(query);
          if (key.isValid() && !(key == color)) keysRight = false;
          if (value.isValid())
            walked[count++] = value;
          else
            valueLost = true;
        }
    }
    run.recover();
    // Read before the look-ups and vectors below, which could otherwise change the last error.
    const ZyResult raised = Utils::lastError();
    if (!made) {
      EXPECT_EQ(raised, ZY_E_OUTOFMEMORY) << "no query, nothing raised";
      return;
    }
    EXPECT_TRUE(keysRight);
    red = Concept("Red");
    brown = Concept("Brown");
    std::vector<std::string> names;
    for (u32 i = 0; i < count; ++i)
      names.push_back(walked[i] == red ? "Red" : walked[i] == brown ? "Brown" : "other");
    // One value and then the end, or two steps with one value lost, must have raised out of
    // memory. With two or more values and none lost, the names must be exactly Brown and Red, so a
    // third value fails as well.
    if (count < 2 || valueLost) {
      EXPECT_EQ(raised, ZY_E_OUTOFMEMORY) << "a short walk told as whole: " << names.size() << " values";
    } else {
      EXPECT_EQ(sorted(names), (std::vector<std::string>{"Brown", "Red"}));
    }
  });
}

TEST_F(Queries, QueryHandlesThatDoNotResolve) {
  // The last error is cleared before each call, so the code read afterwards belongs to that call
  // alone.
  const Zy::Object null;
  Utils::clearLastError();
  EXPECT_FALSE(ZytClientQuery::isValid(null));
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  Utils::clearLastError();
  EXPECT_FALSE(ZytClientQuery::value(null).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  Utils::clearLastError();
  EXPECT_FALSE(ZytClientQuery::setCurrent(null, red));
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  // A handle of another kind is no query.
  Utils::clearLastError();
  EXPECT_FALSE(ZytClientQuery::isValid(dog));
  // dog does resolve, but to something other than a query, hence a different error from the null
  // handle's.
  EXPECT_EQ(Utils::lastError(), ZY_E_WRONG_TYPE);
}

TEST_F(Queries, ReadingASlice) {
  ZytKBSlice* slice = new ZytKBSlice();
  // The handle holds the slice through its record, so there is no delete; the raw pointer is used
  // only while the handle lives.
  const Zy::Object handle = Zy::handleFor<Zy::Object>(ZytOIDRef<>(slice->record()));
  // The returned numbers are positions in the slice's name table, and the fact refers to its
  // concepts by them. The order of adding matters: Dog is expected at 0 and Red at 2 below.
  const u32 d = slice->addConcept(Zy::recordOf(dog), ZytOIDRef<>(), false);
  const u32 c = slice->addConcept(Zy::recordOf(color), ZytOIDRef<>(), false);
  const u32 r = slice->addConcept(Zy::recordOf(red), ZytOIDRef<>(), false);
  ZytKBSlice::FactEntry fact;
  fact.subject = d;
  fact.relation = c;
  fact.value = r;
  fact.flags = ZytKBSlice::FACT_INVERSE;
  slice->addFact(fact);

  const Zy::KnowledgeSlice typed = Zy::KnowledgeSlice::fromObject(handle);
  ASSERT_EQ(typed, handle);
  EXPECT_FALSE(Zy::KnowledgeSlice::fromObject(dog).isValid());
  EXPECT_EQ(Zy::KnowledgeSlice::typeId(), 1565u);
  EXPECT_EQ(Zy::KnowledgeSlice::nameCount(typed), 3u);
  EXPECT_TRUE(Zy::KnowledgeSlice::name(typed, 0) == "Dog");
  EXPECT_TRUE(Zy::KnowledgeSlice::name(typed, 2) == "Red");
  // With three names, 3 is the first index past the end and gives an empty name.
  EXPECT_TRUE(Zy::KnowledgeSlice::name(typed, 3) == "");
  EXPECT_EQ(Zy::KnowledgeSlice::factCount(typed), 1u);
  // 9 is no position in a table of three names, so a subject, relation or value left unwritten
  // would show.
  u32 subject = 9, relation = 9, value = 9, flags = 9;
  EXPECT_EQ(Zy::KnowledgeSlice::fact(typed, 0, &subject, &relation, &value, &flags), ZY_OK);
  EXPECT_EQ(subject, d);
  EXPECT_EQ(relation, c);
  EXPECT_EQ(value, r);
  EXPECT_EQ(flags, (u32)ZytKBSlice::FACT_INVERSE);
  EXPECT_EQ(Zy::KnowledgeSlice::fact(typed, 1, &subject, &relation, &value, &flags), ZY_E_INVALIDARG);
  // A null slice.
  const Zy::Object null;
  // A null slice reads as an empty one, so fact 0 is out of range and gives ZY_E_INVALIDARG, where
  // the query calls raise ZY_E_NULL_HANDLE.
  EXPECT_EQ(Zy::KnowledgeSlice::nameCount(null), 0u);
  EXPECT_EQ(Zy::KnowledgeSlice::factCount(null), 0u);
  EXPECT_TRUE(Zy::KnowledgeSlice::name(null, 0) == "");
  EXPECT_EQ(Zy::KnowledgeSlice::fact(null, 0, &subject, &relation, &value, &flags), ZY_E_INVALIDARG);
}

}  // namespace
