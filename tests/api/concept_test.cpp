// Concepts and values through their handles: an is-a table split between a
// database scope and the in-memory scope, every check message, creation,
// relations, relocation, the value table, texts of random values against
// Python's "%" formatting, terms compiled by the term language, and the
// concept iterator's order and depths, also over an "isa" cycle.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "api_fixture.h"
#include "support/allocsweep.h"
#include "kernel/kb/kbconst.h"
#include "kernel/kb/kbterm.h"
#include "kernel/kb/termlang.h"
#include "kernel/store/classdecl_check.h"

namespace {

using Zy::Concept;

class Concepts : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    database = Zy::Database(path("concepts.zy").c_str(), 3);
    ASSERT_TRUE(database.isValid());
  }
  void TearDown() override {
    database = Zy::Database();
    ApiTest::TearDown();
  }
  Concept make(const char* name, const Concept& parent = Concept()) {
    return Concept::create(name, parent, database);
  }
  // A concept of the in-memory scope.
  Concept inMemory(const char* name) {
    ZytOIDRef<> made;
    kb->defaultContext()->createConcept(name, made);
    return Zy::handleFor<Concept>(made);
  }
  static std::vector<std::string> labels(const Zy::List& list) {
    std::vector<std::string> out;
    for (u32 i = 0; i < list.count(); ++i) out.push_back(Concept::cast(list.item(i)).name().text());
    return out;
  }
  Zy::Database database;
};

TEST_F(Concepts, IsAAcrossADatabaseAndTheInMemoryScope) {
  // Without a database that takes new concepts, the in-memory scope does.
  database = Zy::Database();
  const Concept animal = Concept::create("Animal", Concept(), Zy::Database());
  ASSERT_TRUE(animal.isValid());
  EXPECT_FALSE(animal.isPersistent());
  database = Zy::Database(path("concepts.zy").c_str(), 3);
  const Concept dog = make("Dog", animal);
  const Concept puppy = make("Puppy", dog);
  ASSERT_TRUE(puppy.isValid());
  EXPECT_TRUE(dog.isPersistent());
  EXPECT_TRUE(puppy.isA(animal));
  EXPECT_TRUE(puppy.isA(dog));
  EXPECT_FALSE(animal.isA(puppy));
  EXPECT_FALSE(dog.isA(dog));
  EXPECT_FALSE(puppy.isA(Concept()));
  EXPECT_FALSE(puppy.isA(Concept(3)));
  EXPECT_EQ(labels(animal.descendants()), (std::vector<std::string>{"Animal", "Dog", "Puppy"}));
}

TEST_F(Concepts, EveryCheckMessage) {
  const Concept concept = make("Concept");
  const Concept relation = make("color");
  const Concept value(4);
  const Concept null;
  const Zy::Object nullObject;
  expectCheckMessages({
      {"create, invalid name", [&] { return !Concept::create(" lead", null, database).isValid(); }},
      {"name, Invalid concept", [&] { return null.destroy() == ZY_E_INVALIDARG; }},
      {"name, Invalid concept", [&] { return null.name() == ""; }},
      {"addParent, Invalid concept", [&] { return null.addParent(concept) == ZY_E_INVALIDARG; }},
      {"addParent, value concept can't have a parent", [&] { return value.addParent(concept) == ZY_E_INVALIDARG; }},
      {"addParent, Invalid parent", [&] { return concept.addParent(null) == ZY_E_INVALIDARG; }},
      {"addParent, value concept can't be parent", [&] { return concept.addParent(value) == ZY_E_INVALIDARG; }},
      {"assert, invalid concept", [&] { return null.assertFact(relation, value) == ZY_E_INVALIDARG; }},
      {"assert, not on value concept", [&] { return value.assertFact(relation, value) == ZY_E_INVALIDARG; }},
      {"assert, invalid relation", [&] { return concept.assertFact(null, value) == ZY_E_INVALIDARG; }},
      {"assert, invalid relation", [&] { return concept.assertFact(null, null) == ZY_E_INVALIDARG; }},
      {"assert, relation can't be value concept", [&] { return concept.assertFact(value, value) == ZY_E_INVALIDARG; }},
      {"assert, invalid value", [&] { return concept.assertFact(relation, null) == ZY_E_INVALIDARG; }},
      {"refute, invalid concept", [&] { return null.refute(relation, value) == ZY_E_INVALIDARG; }},
      {"refute, not on value concept", [&] { return value.refute(relation, value) == ZY_E_INVALIDARG; }},
      {"refute, invalid relation", [&] { return concept.refute(null, value) == ZY_E_INVALIDARG; }},
      {"refute, relation can't be value concept", [&] { return concept.refute(value, value) == ZY_E_INVALIDARG; }},
      {"refute, invalid value", [&] { return concept.refute(relation, null) == ZY_E_INVALIDARG; }},
      {"Invalid concept", [&] { return !null.isA(concept); }},
      {"Invalid concept", [&] { return !value.isA(concept); }},
      {"descendants, Invalid concept", [&] { return !value.descendants().isValid(); }},
      {"relocatable, Invalid concept", [&] { return null.relocatable(); }},
      {"setRelocatable, Invalid concept", [&] { return value.setRelocatable(true) == ZY_E_INVALIDARG; }},
      {"Invalid Object", [&] { return !Concept::of(nullObject).isValid(); }},
      {"isValue, Invalid concept", [&] { return !null.isValue(); }},
      {"type, Invalid concept", [&] { return null.type() == 0; }},
      {"intValue, Invalid concept", [&] { return null.intValue() == 0; }},
      {"valueAsFloat, Invalid concept", [&] { return null.valueAsFloat() == 0.0f; }},
      {"doubleValue, Invalid concept", [&] { return null.doubleValue() == 0.0; }},
      {"textValue, Invalid concept", [&] { return null.textValue() == ""; }},
      {"valueOf, Invalid concept", [&] { return !null.valueOf("x").isValid(); }},
  });
  // A subject that refuses new facts.
  StorablePtr hold;
  conceptOf(Zy::recordOf(concept), hold)->setComplete(true);
  errors->lines.clear();
  EXPECT_EQ(concept.assertFact(relation, make("Red")), ZY_E_INVALIDARG);
  EXPECT_EQ(errors->lines.at(0), "error|api|assert, failed");
  // A parent the knowledge base does not record is refused too.
  Utils::clearLastError();
  EXPECT_EQ(concept.addParent(make("Parent")), ZY_E_INVALIDARG);
  EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
  EXPECT_FALSE(concept.isA(Concept("Parent")));
}

TEST_F(Concepts, CreationAndItsRefusals) {
  const Concept made = make("Hall");
  ASSERT_TRUE(made.isValid());
  EXPECT_EQ(Concept("Hall"), made);
  EXPECT_EQ(Concept::find("Hall"), made);
  EXPECT_FALSE(Concept("Nothing").isValid());  // looks up only
  EXPECT_FALSE(Concept::find("Nothing").isValid());

  // A name taken in another scope.
  inMemory("Taken");
  errors->lines.clear();
  Utils::clearLastError();
  EXPECT_FALSE(make("Taken").isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);
  for (const std::string& line : errors->lines) EXPECT_EQ(line.find("|api|"), std::string::npos);

  // A read-only database takes no concept, and nothing is raised.
  Zy::Database written(path("written.zy").c_str(), 3);
  written.flush();
  written = Zy::Database();
  Zy::Database reading(path("written.zy").c_str(), 1);
  ASSERT_TRUE(reading.isValid());
  Utils::clearLastError();
  EXPECT_FALSE(Concept::create("Nowhere", Concept(), reading).isValid());
  EXPECT_EQ(Utils::lastError(), 0);
  EXPECT_FALSE(Concept("Nowhere").isValid());

  // Without a database: the first scope that takes new concepts.
  const Concept anywhere = Concept::create("Anywhere", Concept(), Zy::Database());
  ASSERT_TRUE(anywhere.isValid());
  EXPECT_EQ(Zy::Database::ofObject(anywhere), database);
}

TEST_F(Concepts, FactsRelationsAndRelocation) {
  const Concept dog = make("Dog");
  const Concept color = make("color");
  const Concept red = make("Red");
  EXPECT_EQ(dog.assertFact(color, red), ZY_OK);
  EXPECT_EQ(dog.assertFact(color, red), ZY_OK);  // already there
  EXPECT_TRUE(kb->hasFact(Zy::recordOf(dog), Zy::recordOf(color), Zy::recordOf(red)));
  EXPECT_EQ(dog.refute(color, red), ZY_OK);
  EXPECT_FALSE(kb->hasFact(Zy::recordOf(dog), Zy::recordOf(color), Zy::recordOf(red)));
  EXPECT_EQ(dog.refute(color, red), ZY_OK);
  // A constant value gets no inverse entry.
  const Concept weight(12.5f);
  EXPECT_EQ(dog.assertFact(make("weight"), weight), ZY_OK);

  EXPECT_TRUE(dog.relocatable());
  EXPECT_EQ(dog.setRelocatable(false), ZY_OK);
  EXPECT_FALSE(dog.relocatable());
  EXPECT_EQ(dog.setRelocatable(true), ZY_OK);
  EXPECT_TRUE(dog.relocatable());

  // The object a concept names, and the concept of an object.
  const Zy::Object lamp = makeThing("lamp", database);
  const Concept named(lamp);
  ASSERT_TRUE(named.isValid());
  EXPECT_TRUE(named.name() == "Thing$lamp");
  EXPECT_EQ(named.object(), lamp);
  EXPECT_EQ(Concept::of(lamp), named);
  EXPECT_FALSE(Concept(makeThing(nullptr, database)).isValid());
  EXPECT_FALSE(dog.object().isValid());
  // Class concepts by type id.
  EXPECT_FALSE(Concept(355u).isValid());
  const Concept cells = make("ZytCell");
  EXPECT_EQ(Concept(355u), cells);
  EXPECT_EQ(Concept::ofType(355u), cells);
  EXPECT_FALSE(Concept(4985u).isValid());
  // Casts: concepts only, values refused.
  EXPECT_EQ(Concept::cast(dog), dog);
  EXPECT_FALSE(Concept::cast(Concept(2)).isValid());
  EXPECT_FALSE(Concept::cast(lamp).isValid());
}

// A fact refuted, an asset added or removed, with each request refused in
// turn, the database opened afresh before each call (nothing of its facts
// in memory): ZY_OK with the change made, its inverse entry with it, or
// ZY_E_OUTOFMEMORY with nothing changed; the other facts stay.
TEST_F(Concepts, FactsEditedWithoutMemoryAreChangedWholeOrAnswerOutOfMemory) {
  {
    const Concept dog = make("Dog"), color = make("color"), red = make("Red"), blue = make("Blue");
    ASSERT_EQ(dog.assertFact(color, red), ZY_OK);
    ASSERT_EQ(dog.assertFact(color, blue), ZY_OK);
    const Zy::Object lamp = makeThing("lamp", database), bulb = makeThing("bulb", database);
    makeThing("wick", database);
    ASSERT_EQ(lamp.addAsset(bulb), ZY_OK);
  }
  // The handles of one session, found by name.
  struct Session {
    Concept dog{"Dog"}, color{"color"}, red{"Red"}, blue{"Blue"}, assets{"assets"};
    Zy::Object lamp = Concept("Thing$lamp").object(), bulb = Concept("Thing$bulb").object(),
               wick = Concept("Thing$wick").object();
  };
  // A concept's record, or the concept's of a named object.
  auto conceptRecord = [](const Zy::Object& o) -> ZytOIDRef<> {
    return Zy::recordOf(Concept::cast(o).isValid() ? o : Zy::Object(Concept::of(o)));
  };
  auto has = [&](const Zy::Object& s, const Zy::Object& relation, const Zy::Object& v) {
    return kb->hasFact(conceptRecord(s), Zy::recordOf(relation), conceptRecord(v));
  };
  // The inverse entry (relation, value -> subject).
  auto inverse = [&](const Zy::Object& s, const Zy::Object& relation, const Zy::Object& v) {
    Utils::Vector<OID> subjects;
    ZytKBScope::valuesOf(Zy::recordOf(relation), conceptRecord(v).oid(), subjects);
    for (u32 i = 0; i < subjects.count(); ++i)
      if (subjects[i] == conceptRecord(s).oid()) return true;
    return false;
  };
  struct Case {
    const char* name;
    std::function<ZyResult(const Session&)> call, undo;
    Zy::Object Session::*subject;
    Concept Session::*relation;
    Zy::Object Session::*value;
    bool adds;
  };
  const Case cases[] = {
      {"concept refute", [](const Session& h) { return h.dog.refute(h.color, h.red); },
       [](const Session& h) { return h.dog.assertFact(h.color, h.red); }, nullptr, &Session::color, nullptr, false},
      {"asset removed", [](const Session& h) { return h.lamp.removeAsset(h.bulb); },
       [](const Session& h) { return h.lamp.addAsset(h.bulb); }, &Session::lamp, &Session::assets, &Session::bulb,
       false},
      {"asset added", [](const Session& h) { return h.lamp.addAsset(h.wick); },
       [](const Session& h) { return h.lamp.removeAsset(h.wick); }, &Session::lamp, &Session::assets,
       &Session::wick, true},
  };
  const std::string file = path("concepts.zy");
  for (const Case& c : cases) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      {
        allocsweep::Unrefused unrefused;
        ASSERT_EQ(database.flush(), ZY_OK);
        database = Zy::Database();
        endFrame();
        database = Zy::Database(file.c_str(), 3);
        ASSERT_TRUE(database.isValid());
      }
      ZyResult r;
      std::unique_ptr<Session> h;
      {
        allocsweep::Unrefused unrefused;
        h.reset(new Session());
        ASSERT_TRUE(h->dog.isValid() && h->lamp.isValid() && h->wick.isValid() && h->assets.isValid());
      }
      r = c.call(*h);
      run.recover();
      const bool done = r == ZY_OK;
      if (!done) {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      }
      const Zy::Object subject = c.subject ? (*h).*c.subject : Zy::Object(h->dog);
      const Zy::Object value = c.value ? (*h).*c.value : Zy::Object(h->red);
      const Zy::Object relation = (*h).*c.relation;
      const bool there = has(subject, relation, value);
      EXPECT_EQ(there, done == c.adds);
      EXPECT_EQ(inverse(subject, relation, value), there) << "the inverse entry not as the fact";
      EXPECT_TRUE(has(h->dog, h->color, h->blue));
      EXPECT_TRUE(inverse(h->dog, h->color, h->blue));
      EXPECT_TRUE(c.value == &Session::bulb || has(h->lamp, h->assets, h->bulb));
      if (done) {
        ASSERT_EQ(c.undo(*h), ZY_OK);
      }
    });
  }
}

// A concept's descendants listed, and a grandchild's is-a asked, with each
// request refused in turn, the database opened afresh first: the whole
// list, or an invalid one with out of memory raised, never a list short of
// some; true, or false with out of memory raised.
TEST_F(Concepts, DescendantsAndIsAWithoutMemoryAreWholeOrSaySo) {
  {
    const Concept animal = make("Animal");
    const Concept dog = make("Dog", animal);
    ASSERT_TRUE(make("Puppy", dog).isValid());
    ASSERT_TRUE(make("Cat", animal).isValid());
  }
  const std::string file = path("concepts.zy");
  const std::set<std::string> all = {"Animal", "Dog", "Puppy", "Cat"};
  // The database written and opened again: nothing of it in memory.
  auto reopen = [&](Concept& animal, Concept& puppy) {
    allocsweep::Unrefused unrefused;
    ASSERT_EQ(database.flush(), ZY_OK);
    database = Zy::Database();
    endFrame();
    database = Zy::Database(file.c_str(), 3);
    animal = Concept("Animal");
    puppy = Concept("Puppy");
    ASSERT_TRUE(animal.isValid() && puppy.isValid());
    Utils::clearLastError();
  };
  allocsweep::sweep("descendants", [&](const allocsweep::Run& run) {
    Concept animal, puppy;
    ASSERT_NO_FATAL_FAILURE(reopen(animal, puppy));
    const Zy::List list = animal.descendants();
    run.recover();
    if (list.isValid()) {
      const std::vector<std::string> found = labels(list);
      EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), all);
      EXPECT_EQ(found.size(), all.size());
    } else {
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
    }
  });
  allocsweep::sweep("is-a", [&](const allocsweep::Run& run) {
    Concept animal, puppy;
    ASSERT_NO_FATAL_FAILURE(reopen(animal, puppy));
    const bool isA = puppy.isA(animal);
    run.recover();
    if (!isA) {
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY) << "false without a word";
    }
  });
  // The leaves below Animal: both, or a null walk or a step that answers
  // out of memory, never a walk that ends short of one as if complete.
  allocsweep::sweep("leaves walked", [&](const allocsweep::Run& run) {
    Concept animal, puppy;
    ASSERT_NO_FATAL_FAILURE(reopen(animal, puppy));
    std::set<std::string> leaves;
    bool said = false;
    {
      const Zy::ConceptIterator it(animal, 0);
      said = !it.isValid();
      while (!said && it.valid()) {
        {
          allocsweep::Unrefused unrefused;
          leaves.insert(it.current().name().text());
        }
        said = it.next() == ZY_E_OUTOFMEMORY;
      }
      run.recover();
    }
    if (said) {
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
    } else {
      EXPECT_EQ(leaves, (std::set<std::string>{"Puppy", "Cat"})) << "a short walk as if complete";
    }
  });
}

// An object's assets walked with each request refused in turn, the
// database opened afresh first (its fact tree of two levels not in memory,
// so steps load nodes): every asset,
// or an invalid walk or a step that answers out of memory, never a walk
// that ends short of some as if complete.
TEST_F(Concepts, AssetsWalkedWithoutMemoryAreWholeOrSaySo) {
  const std::set<std::string> all = {"bulb", "wick", "shade"};
  {
    const Zy::Object lamp = makeThing("lamp", database);
    for (const std::string& name : all) ASSERT_EQ(lamp.addAsset(makeThing(name.c_str(), database)), ZY_OK);
    // Values that name no object fill the walk's tree to two levels.
    ZytKBScope* scope = kb->scopeOfVolume(Zy::databaseVolume(database));
    ASSERT_NE(scope, nullptr);
    const ZytOIDRef<> subject = Zy::recordOf(Concept::of(lamp)), assets = Zy::recordOf(Concept("assets"));
    for (u32 i = 0; i < ZytConcept::ORDER + 100; ++i) ASSERT_TRUE(scope->insertPair(subject, assets.oid(), OID(5, 0, i)));
  }
  const std::string file = path("concepts.zy");
  allocsweep::sweep("assets walked", [&](const allocsweep::Run& run) {
    Zy::Object lamp;
    {
      allocsweep::Unrefused unrefused;
      ASSERT_EQ(database.flush(), ZY_OK);
      database = Zy::Database();
      endFrame();
      database = Zy::Database(file.c_str(), 3);
      lamp = Concept("Thing$lamp").object();
      ASSERT_TRUE(lamp.isValid());
      Utils::clearLastError();
    }
    std::set<std::string> found;
    bool said = false;
    {
      Zy::ObjectIterator it = lamp.assets();
      said = !it.isValid();
      while (!said && it.valid()) {
        {
          allocsweep::Unrefused unrefused;
          const Zy::Object asset = it.current();
          if (asset.isValid()) found.insert(asset.name().text());
        }
        said = it.next() == ZY_E_OUTOFMEMORY;
      }
      run.recover();
    }
    if (said) {
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
    } else {
      EXPECT_EQ(found, all) << "a short walk as if complete";
    }
  });
}

TEST_F(Concepts, UnnamedObjectsMoveBetweenDatabases) {
  Zy::Database other(path("other.zy").c_str(), 3);
  Thing* thing = new Thing(8u);
  const Zy::Object unnamed = Zy::handleFor<Zy::Object>(ZytOIDRef<>(thing->record()));
  ASSERT_TRUE(store->intern(Zy::recordOf(unnamed), Zy::databaseVolume(database)));
  ASSERT_EQ(Zy::Database::ofObject(unnamed), database);
  // Without a database: the null-handle code.
  Utils::clearLastError();
  EXPECT_FALSE(Concept::transferUnnamed(unnamed, Zy::Database(), 1).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  // Named objects and null objects are not moved, and nothing is raised.
  const Zy::Object named = makeThing("named", database);
  Utils::clearLastError();
  EXPECT_FALSE(Concept::transferUnnamed(named, other, 1).isValid());
  EXPECT_FALSE(Concept::transferUnnamed(Zy::Object(), other, 1).isValid());
  EXPECT_EQ(Utils::lastError(), 0);
  // Already there: the same object.
  EXPECT_EQ(Concept::transferUnnamed(unnamed, database, 0), unnamed);
  // Moved: the object as it lies in the other database.
  const Zy::Object moved = Concept::transferUnnamed(unnamed, other, 1);
  ASSERT_TRUE(moved.isValid());
  EXPECT_EQ(moved.oid(), unnamed.oid());
  EXPECT_EQ(Zy::Database::ofObject(moved), other);
  EXPECT_EQ(Zy::implOf<Thing>(moved)->number, 8u);
  // Handles taken before the move follow the object.
  EXPECT_EQ(Zy::Database::ofObject(unnamed), other);
}

TEST_F(Concepts, AnIsACycleEndsEveryWalk) {
  const Concept a = make("A");
  const Concept b = make("B", a);
  ASSERT_EQ(a.addParent(b), ZY_OK);  // a isa b isa a
  const Concept other = make("Other");
  EXPECT_FALSE(a.isA(other));
  EXPECT_TRUE(a.isA(a));  // through the cycle
  EXPECT_EQ(labels(a.descendants()), (std::vector<std::string>{"A", "B"}));
  Zy::ConceptIterator walk(a, 0);
  std::vector<std::pair<std::string, u32>> seen;
  for (int guard = 0; walk.valid() && guard < 100; ++guard, walk.next())
    seen.emplace_back(walk.current().name().text(), walk.depth());
  // Below A: B, below B: A again, which counts as a leaf.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, u32>>{{"A", 2}}));
}

TEST_F(Concepts, TheValueTable) {
  const Concept concept = make("Plain");
  struct Case {
    const char* what;
    Concept value;
    bool isValue;
    u32 type;
    s32 asInt;
    float asFloat;
    double asDouble;
    const char* text;
  } cases[] = {
      {"float 2.75", Concept(2.75f), true, 4, 2, 2.75f, 2.75, "2.750000"},
      {"int -7", Concept(-7), true, 3, -7, -7.0f, -7.0, "-7"},
      {"double -2.5", Concept(-2.5), true, 5, -2, -2.5f, -2.5, "-2.500000"},
      {"double 0.1", Concept(0.1), true, 5, 0, 0.1f, 0.1, "0.100000"},
      {"text", Concept::fromText("12abc"), true, 2, 0, 0.0f, 0.0, "12abc"},
      {"empty text", Concept::fromText(""), true, 2, 0, 0.0f, 0.0, ""},
      {"concept", concept, false, 1, 0, 0.0f, 0.0, "Plain"},
  };
  for (const Case& c : cases) {
    Utils::clearLastError();
    EXPECT_EQ(c.value.isValue(), c.isValue) << c.what;
    EXPECT_EQ(c.value.type(), c.type) << c.what;
    EXPECT_EQ(c.value.intValue(), c.asInt) << c.what;
    EXPECT_EQ(c.value.valueAsFloat(), c.asFloat) << c.what;
    EXPECT_EQ(c.value.doubleValue(), c.asDouble) << c.what;
    EXPECT_TRUE(c.value.textValue() == c.text) << c.what << ": " << c.value.textValue().text();
    EXPECT_EQ(Utils::lastError(), 0) << c.what;
    if (c.isValue) {
      EXPECT_TRUE(c.value.name() == "") << c.what;
    }
    EXPECT_FALSE(c.value.valueOf("x").isValid()) << c.what;
  }
  // A constant of no kind.
  ZytKBConstValue* empty = new ZytKBConstValue();
  const Concept none = Zy::handleFor<Concept>(ZytOIDRef<>(empty->record()));
  EXPECT_EQ(none.type(), 0u);
  EXPECT_TRUE(none.textValue() == "");
}

TEST_F(Concepts, TextsOfRandomValuesAgainstPythonFormatting) {
  std::mt19937 random(26);
  std::vector<std::string> texts;
  std::ostringstream input;
  for (int i = 0; i < 200; ++i) {
    const s32 n = (s32)random();
    input << "i " << n << "\n";
    texts.push_back(Concept(n).textValue().text());
    float f;
    do {
      const u32 bits = (u32)random();
      std::memcpy(&f, &bits, sizeof f);
    } while (!(f == f) || f > 1e12f || f < -1e12f);
    char hex[64];
    std::snprintf(hex, sizeof hex, "%a", (double)f);
    input << "f " << hex << "\n";
    texts.push_back(Concept(f).textValue().text());
    const double d = std::uniform_real_distribution<double>(-1e9, 1e9)(random);
    std::snprintf(hex, sizeof hex, "%a", d);
    input << "f " << hex << "\n";
    texts.push_back(Concept(d).textValue().text());
  }
  const std::string script = hostDir + "/format.py";
  const std::string values = hostDir + "/values.txt";
  {
    FILE* out = std::fopen(values.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(input.str().c_str(), out);
    std::fclose(out);
    out = std::fopen(script.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(
        "import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    kind, text = line.split()\n"
        "    print('%d' % int(text) if kind == 'i' else '%f' % float.fromhex(text))\n",
        out);
    std::fclose(out);
  }
  int status = 0;
  const std::string printed = classdecl_check::run("python3 '" + script + "' '" + values + "'", &status);
  ASSERT_EQ(status, 0) << printed;
  std::istringstream lines(printed);
  std::string line;
  for (const std::string& text : texts) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(text, line);
  }
}

TEST_F(Concepts, TermsCompiledByTheTermLanguage) {
  struct Case {
    const char* source;
    u32 type;
    s32 asInt;
    double asDouble;
    const char* text;
  } cases[] = {
      {"7", 3, 7, 7.0, "(7)"},
      {"2.5", 4, 2, 2.5, "(2.500000)"},
      {"a + b * 2", 0, 0, 0.0, "(+(a, *(b, 2)))"},
  };
  for (const Case& c : cases) {
    ZytKBTerm* term = new ZytKBTerm(c.source);
    const Concept value = Zy::handleFor<Concept>(ZytOIDRef<>(term->record()));
    EXPECT_TRUE(value.isValue()) << c.source;
    EXPECT_EQ(value.type(), c.type) << c.source;
    EXPECT_EQ(value.intValue(), c.asInt) << c.source;
    EXPECT_EQ(value.doubleValue(), c.asDouble) << c.source;
    EXPECT_TRUE(value.textValue() == c.text) << c.source << ": " << value.textValue().text();
    EXPECT_FALSE(Concept::cast(value).isValid()) << c.source;
  }
  // A field's binding as a new double value; an unknown field gives the
  // term's own value.
  ZytKBTerm* term = new ZytKBTerm("x + 1");
  term->bind(term->fieldIndex("x"), 3.5);
  const Concept bound = Zy::handleFor<Concept>(ZytOIDRef<>(term->record()));
  const Concept x = bound.valueOf("x");
  EXPECT_EQ(x.type(), 5u);
  EXPECT_EQ(x.doubleValue(), 3.5);
  ZytKBTerm* five = new ZytKBTerm("5");
  const Concept constant = Zy::handleFor<Concept>(ZytOIDRef<>(five->record()));
  EXPECT_EQ(constant.valueOf("missing").doubleValue(), 5.0);
}

// ------------------------------------------------------- the concept iterator

class ConceptWalks : public Concepts {
protected:
  typedef std::vector<std::pair<std::string, u32>> Walk;
  static Walk walk(const Concept& root, u32 limit) {
    Walk out;
    Zy::ConceptIterator it(root, limit);
    EXPECT_TRUE(it.isValid());
    for (int guard = 0; it.valid() && guard < 1000; ++guard, it.next())
      out.emplace_back(it.current().name().text(), it.depth());
    return out;
  }
  // Children come in the order of their ids (the fact index's order).
  static bool before(const Concept& a, const Concept& b) { return OID::compare(a.oid(), b.oid()) > 0; }
};

TEST_F(ConceptWalks, LeavesInOrderWithDepths) {
  const Concept root = make("Root");
  const Concept a = make("A", root);
  const Concept b = make("B", root);
  const Concept a1 = make("A1", a);
  const Concept a2 = make("A2", a);
  ASSERT_TRUE(before(a, b) && before(a1, a2)) << "ids are handed out in order";
  EXPECT_EQ(walk(root, 0), (Walk{{"A1", 2}, {"A2", 2}, {"B", 1}}));
  EXPECT_EQ(walk(root, 1), (Walk{{"A", 1}, {"B", 1}}));
  EXPECT_EQ(walk(root, 2), (Walk{{"A1", 2}, {"A2", 2}, {"B", 1}}));
  // A childless root: itself once without a limit, nothing with one.
  EXPECT_EQ(walk(b, 0), (Walk{{"B", 0}}));
  EXPECT_EQ(walk(b, 1), Walk());
  // next at the end stays there.
  Zy::ConceptIterator done(b, 1);
  EXPECT_EQ(done.next(), ZY_OK);
  EXPECT_FALSE(done.valid());
  EXPECT_EQ(Zy::ConceptIterator::cast(done), done);
  EXPECT_FALSE(Zy::ConceptIterator::cast(root).isValid());
}

TEST_F(ConceptWalks, EveryStoredConcept) {
  const char* const names[] = {"One", "Two", "Three", "Four"};
  for (const char* name : names) make(name);
  ASSERT_EQ(database.flush(), ZY_OK);
  const Walk all = walk(Concept(), 0);
  std::set<std::string> seen;
  OID previous;
  Zy::ConceptIterator it(Concept(), 0);
  for (; it.valid(); it.next()) {
    const OID id = it.current().oid();
    if (OID::isSet(previous)) {
      EXPECT_GT(OID::compare(previous, id), 0) << "index order";
    }
    previous = id;
    EXPECT_EQ(it.depth(), 0u);
    seen.insert(it.current().name().text());
  }
  EXPECT_EQ(seen.size(), all.size()) << "each concept once";
  for (const char* name : names) EXPECT_TRUE(seen.count(name)) << name;
  // Concepts of the in-memory scope are stored nowhere.
  inMemory("Floating");
  EXPECT_EQ(walk(Concept(), 0).size(), all.size());
}

}  // namespace
