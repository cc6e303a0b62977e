// Every operation called with a null handle, a destroyed object's handle, a
// handle of the wrong kind and a handle of a closed database's object: each
// answers its zero value or failure code, and the databases' files are left
// byte for byte as they were.
#include <functional>

#include "api_fixture.h"

namespace {

using Zy::Concept;
using Zy::Database;
using Zy::Object;

enum Kind { NULL_HANDLE = 1, DESTROYED = 2, WRONG_TYPE = 4, CLOSED = 8, EVERY = 15 };

// A family view of any handle.
template <typename H>
H as(const Object& object) {
  H handle;
  handle.setSid(object.sid());
  return handle;
}

struct Operation {
  const char* name;
  int kinds;
  // True when the answer is the zero value or a failure.
  std::function<bool(const Object&)> call;
};

class BadInput : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    {
      Database closing(path("closed.zy").c_str(), 3);
      closed = makeThing("inClosed", closing);
      ASSERT_EQ(closing.flush(), ZY_OK);
    }
    endFrame();
    sweep = Database(path("sweep.zy").c_str(), 3);
    destroyed = makeThing("doomed", sweep);
    ASSERT_EQ(destroyed.destroy(), ZY_OK);
    target = makeThing("target", sweep, 4);
    wrongOid = makeThing("wrong", sweep, 5).oid();
    const Concept red = Concept::create("Red", Concept(), sweep);
    ASSERT_EQ(Concept::create("Dog", Concept(), sweep).assertFact(Concept::create("color", Concept(), sweep), red),
              ZY_OK);
    ASSERT_EQ(sweep.flush(), ZY_OK);
    sweepBytes = fileBytes("sweep.zy");
    closedBytes = fileBytes("closed.zy");
    ASSERT_FALSE(sweepBytes.empty());
  }
  void TearDown() override {
    closed = destroyed = target = Object();
    sweep = Database();
    ApiTest::TearDown();
  }
  Object handleOf(Kind kind) {
    switch (kind) {
      case NULL_HANDLE: return Object();
      case DESTROYED: return destroyed;
      case CLOSED: return closed;
      default: return Object::fromOid(wrongOid);  // a fresh handle of a Thing
    }
  }
  std::vector<Operation> operations();

  Database sweep;
  Object closed, destroyed, target;
  OID wrongOid;
  std::string sweepBytes, closedBytes;
};

std::vector<Operation> BadInput::operations() {
  const Concept dog("Dog"), color("color"), red("Red");
  const Object good = target;
  const Database db = sweep;
  return {
      // The object base (any object is an object: no wrong kind).
      {"typeId", EVERY & ~WRONG_TYPE, [](const Object& h) { return static_cast<const Zy::SidHandle&>(h).typeId() == 0; }},
      {"isValid", EVERY & ~WRONG_TYPE, [](const Object& h) { return !h.isValid(); }},
      {"resident", EVERY & ~WRONG_TYPE, [](const Object& h) { return !h.resident(); }},
      {"assets", EVERY & ~WRONG_TYPE, [](const Object& h) { return !h.assets().isValid(); }},
      {"loadAssets", EVERY & ~WRONG_TYPE, [](const Object& h) { return !h.loadAssets().isValid(); }},
      {"addAsset", EVERY & ~WRONG_TYPE, [=](const Object& h) { return ZY_FAILED(h.addAsset(good)); }},
      {"addAsset of", EVERY & ~WRONG_TYPE, [=](const Object& h) { return ZY_FAILED(good.addAsset(h)); }},
      {"removeAsset", EVERY & ~WRONG_TYPE, [=](const Object& h) { return ZY_FAILED(h.removeAsset(good)); }},
      {"addLoadAsset", EVERY & ~WRONG_TYPE, [=](const Object& h) { return ZY_FAILED(h.addLoadAsset(good)); }},
      {"removeLoadAsset", EVERY & ~WRONG_TYPE, [=](const Object& h) { return ZY_FAILED(h.removeLoadAsset(good)); }},
      {"destroy", EVERY & ~WRONG_TYPE, [](const Object& h) { return h.destroy() == ZY_E_NULL_HANDLE; }},
      {"oid", EVERY & ~WRONG_TYPE, [](const Object& h) { return h.oid() == OID::null(); }},
      {"name", EVERY & ~WRONG_TYPE, [](const Object& h) { return h.name() == ""; }},
      {"rename", EVERY & ~WRONG_TYPE, [](const Object& h) { return !h.rename("renamed"); }},
      {"generation", EVERY & ~WRONG_TYPE, [](const Object& h) { return h.generation() == 0; }},
      {"isPersistent", EVERY & ~WRONG_TYPE, [](const Object& h) { return !h.isPersistent(); }},
      {"diskSize", EVERY & ~WRONG_TYPE, [](const Object& h) { return h.diskSize() == 0; }},
      {"memorySize", EVERY & ~WRONG_TYPE, [](const Object& h) { return h.memorySize() == 0; }},
      {"find by concept", EVERY, [](const Object& h) { return !Object::find("target", h).isValid(); }},
      // Lists.
      {"List::count", EVERY, [](const Object& h) { return as<Zy::List>(h).count() == 0; }},
      {"List::item", EVERY, [](const Object& h) { return !as<Zy::List>(h).item(0).isValid(); }},
      {"List::setItem", EVERY, [=](const Object& h) {
         as<Zy::List>(h).setItem(0, good);
         return as<Zy::List>(h).count() == 0;
       }},
      {"List::cast", EVERY, [](const Object& h) { return !Zy::List::cast(h).isValid(); }},
      // Object iterators.
      {"ObjectIterator::valid", EVERY, [](const Object& h) { return !as<Zy::ObjectIterator>(h).valid(); }},
      {"ObjectIterator::current", EVERY,
       [](const Object& h) { return !as<Zy::ObjectIterator>(h).current().isValid(); }},
      {"ObjectIterator::next", EVERY, [](const Object& h) { return as<Zy::ObjectIterator>(h).next() == ZY_E_FAIL; }},
      {"ObjectIterator::first", EVERY, [](const Object& h) {
         as<Zy::ObjectIterator>(h).first();
         return true;
       }},
      {"ObjectIterator of a database", EVERY, [=](const Object& h) {
         // A database handle that names no database: all databases.
         Zy::ObjectIterator it{Concept(), as<Database>(h)};
         for (; it.valid(); it.next())
           if (it.current() == good) return true;
         return false;
       }},
      // Concept iterators.
      {"ConceptIterator::valid", EVERY, [](const Object& h) { return !as<Zy::ConceptIterator>(h).valid(); }},
      {"ConceptIterator::current", EVERY,
       [](const Object& h) { return !as<Zy::ConceptIterator>(h).current().isValid(); }},
      {"ConceptIterator::next", EVERY, [](const Object& h) { return ZY_FAILED(as<Zy::ConceptIterator>(h).next()); }},
      {"ConceptIterator::depth", EVERY, [](const Object& h) { return as<Zy::ConceptIterator>(h).depth() == 0; }},
      // Concepts (any handle that is no concept).
      {"Concept::name", EVERY, [](const Object& h) { return as<Concept>(h).name() == ""; }},
      {"Concept::object", EVERY, [](const Object& h) { return !as<Concept>(h).object().isValid(); }},
      {"Concept::addParent", EVERY, [=](const Object& h) { return as<Concept>(h).addParent(dog) == ZY_E_INVALIDARG; }},
      {"Concept::addParent to", EVERY, [=](const Object& h) { return dog.addParent(as<Concept>(h)) == ZY_E_INVALIDARG; }},
      {"Concept::assertFact", EVERY,
       [=](const Object& h) { return as<Concept>(h).assertFact(color, red) == ZY_E_INVALIDARG; }},
      {"Concept::assertFact relation", EVERY,
       [=](const Object& h) { return dog.assertFact(as<Concept>(h), red) == ZY_E_INVALIDARG; }},
      {"Concept::refute", EVERY, [=](const Object& h) { return as<Concept>(h).refute(color, red) == ZY_E_INVALIDARG; }},
      {"Concept::isA", EVERY, [=](const Object& h) { return !as<Concept>(h).isA(dog) && !dog.isA(as<Concept>(h)); }},
      {"Concept::descendants", EVERY, [](const Object& h) { return !as<Concept>(h).descendants().isValid(); }},
      {"Concept::relocatable", EVERY, [](const Object& h) { return as<Concept>(h).relocatable(); }},
      {"Concept::setRelocatable", EVERY,
       [](const Object& h) { return as<Concept>(h).setRelocatable(false) == ZY_E_INVALIDARG; }},
      {"Concept::isValue", EVERY, [](const Object& h) { return !as<Concept>(h).isValue(); }},
      {"Concept::type", EVERY, [](const Object& h) { return as<Concept>(h).type() == 0; }},
      {"Concept::intValue", EVERY, [](const Object& h) { return as<Concept>(h).intValue() == 0; }},
      {"Concept::valueAsFloat", EVERY, [](const Object& h) { return as<Concept>(h).valueAsFloat() == 0.0f; }},
      {"Concept::doubleValue", EVERY, [](const Object& h) { return as<Concept>(h).doubleValue() == 0.0; }},
      {"Concept::textValue", EVERY, [](const Object& h) { return as<Concept>(h).textValue() == ""; }},
      {"Concept::valueOf", EVERY, [](const Object& h) { return !as<Concept>(h).valueOf("x").isValid(); }},
      {"Concept::cast", EVERY, [](const Object& h) { return !Concept::cast(h).isValid(); }},
      {"Concept::of", EVERY & ~WRONG_TYPE, [](const Object& h) { return !Concept::of(h).isValid(); }},
      // A database handle that names no open database takes nothing (a null
      // one means "no database").
      {"Concept::create in", EVERY & ~NULL_HANDLE,
       [](const Object& h) { return !Concept::create("Fresh", Concept(), as<Database>(h)).isValid(); }},
      {"Concept::transferUnnamed", EVERY, [=](const Object& h) {
         return !Concept::transferUnnamed(h, db, 0).isValid() && !Concept::transferUnnamed(good, as<Database>(h), 0).isValid();
       }},
      // Databases.
      {"Database::flush", EVERY, [](const Object& h) { return ZY_FAILED(as<Database>(h).flush()); }},
      {"Database::flags", EVERY, [](const Object& h) { return as<Database>(h).flags() == 0; }},
      {"Database::setFlags", EVERY, [](const Object& h) { return !as<Database>(h).setFlags(0); }},
      {"Database::name", EVERY, [](const Object& h) { return as<Database>(h).name() == ""; }},
      {"Database::hasClumpTree", EVERY, [](const Object& h) { return !as<Database>(h).hasClumpTree(); }},
      {"Database::isSaveStrict", EVERY, [](const Object& h) { return as<Database>(h).isSaveStrict(); }},
      {"Database::setSaveStrict", EVERY,
       [](const Object& h) { return as<Database>(h).setSaveStrict(false) == ZY_E_INVALIDARG; }},
      {"Database::ofObject", EVERY & ~WRONG_TYPE, [](const Object& h) { return !Database::ofObject(h).isValid(); }},
      {"Database::cast", EVERY, [](const Object& h) { return !Database::cast(h).isValid(); }},
      {"Database::connect", EVERY & ~NULL_HANDLE, [](const Object& h) {
         Database d = as<Database>(h);
         return d.connect("host0:never.zy", 3) == ZY_E_DB_CONNECTED;
       }},
      {"create in", EVERY, [](const Object& h) {
         // The store chooses, as without a database.
         const ThingHandle made = ThingHandle::create(nullptr, as<Database>(h));
         return made.isValid() && !made.isPersistent();
       }},
      // Client queries and slices.
      {"query", EVERY, [=](const Object& h) { return !Zy::ZytClientQuery::query(h, color).isValid(); }},
      {"query relation", WRONG_TYPE,
       [=](const Object& h) { return !Zy::ZytClientQuery::query(dog, h).isValid(); }},
      {"isValid", EVERY, [](const Object& h) { return !Zy::ZytClientQuery::isValid(h); }},
      {"first", EVERY, [](const Object& h) {
         Zy::ZytClientQuery::first(h);
         Zy::ZytClientQuery::next(h);
         Zy::ZytClientQuery::remove(h);
         return true;
       }},
      {"key", EVERY, [](const Object& h) { return !Zy::ZytClientQuery::key(h).isValid(); }},
      {"value", EVERY, [](const Object& h) { return !Zy::ZytClientQuery::value(h).isValid(); }},
      {"setCurrent", EVERY, [=](const Object& h) { return !Zy::ZytClientQuery::setCurrent(h, red); }},
      {"isInMemory", EVERY, [](const Object& h) { return !Zy::ZytClientQuery::isInMemory(h); }},
      {"hasFact", EVERY, [=](const Object& h) { return !Zy::ZytClientQuery::hasFact(h, color, red); }},
      {"cast", EVERY, [](const Object& h) { return !Zy::ZytClientQuery::cast(h).isValid(); }},
      {"nameCount", EVERY, [](const Object& h) { return Zy::KnowledgeSlice::nameCount(h) == 0; }},
      {"factCount", EVERY, [](const Object& h) { return Zy::KnowledgeSlice::factCount(h) == 0; }},
      {"slice name", EVERY, [](const Object& h) { return Zy::KnowledgeSlice::name(h, 0) == ""; }},
      {"fact", EVERY, [](const Object& h) {
         u32 s, r, v, f;
         return Zy::KnowledgeSlice::fact(h, 0, &s, &r, &v, &f) == ZY_E_INVALIDARG;
       }},
      {"fromObject", EVERY, [](const Object& h) { return !Zy::KnowledgeSlice::fromObject(h).isValid(); }},
  };
}

TEST_F(BadInput, EveryOperationWithEveryBadHandle) {
  const std::vector<Operation> ops = operations();
  const Kind kinds[] = {NULL_HANDLE, DESTROYED, WRONG_TYPE, CLOSED};
  const char* const names[] = {"", "null", "destroyed", "", "wrong type", "", "", "", "closed"};
  for (const Operation& op : ops) {
    for (Kind kind : kinds) {
      if (!(op.kinds & kind)) continue;
      EXPECT_TRUE(op.call(handleOf(kind))) << op.name << " with a " << names[kind] << " handle";
    }
  }
  EXPECT_TRUE(target.isValid());
  ASSERT_EQ(sweep.flush(), ZY_OK);
  EXPECT_TRUE(fileBytes("sweep.zy") == sweepBytes) << "the sweep changed the database";
  EXPECT_TRUE(fileBytes("closed.zy") == closedBytes);
}

}  // namespace
