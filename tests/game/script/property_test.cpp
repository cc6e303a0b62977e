// Script properties over the knowledge base, member writes on engine
// objects landing as facts that outlive their database's closing, and
// the object casts of the interpreter.
#include "api/apiconcept.h"
#include "api/apigroup.h"
#include "api/database.h"
#include "api/api_fixture.h"
#include "kernel/kb/kbquery.h"
#include "rulecode.h"
#include "support/allocsweep.h"

using namespace rt;
using Zy::Concept;
using Zy::Database;

namespace {

// Several listeners can write to one log, so the order of calls across listeners shows in it. The
// log is borrowed and must outlive the listener.
class Listener : public PropertyListener {
public:
  Listener(const char* name, std::vector<std::string>* log) : name(name), log(log) {}
  void propertyChanging(Property*) override { log->push_back(std::string(name) + ":changing"); }
  void propertyChanged(Property*) override { log->push_back(std::string(name) + ":changed"); }
  const char* name;
  std::vector<std::string>* log;
};

class Properties : public ApiTest {
protected:
  // The runtime host is installed before the property factory is obtained, and TearDown undoes the
  // steps in reverse.
  void SetUp() override {
    ApiTest::SetUp();
    resetGamedevSingletons();
    host = new FakeHost;
    hostRef.adopt(host);
    setRuntimeHostForTests(host);
    factory.adopt(obtainPropertyFactory());
  }
  // The factory reference goes first, then the factory's shared state, while the host is still
  // installed. The runtime's host pointer is cleared before the fixture drops its own reference.
  void TearDown() override {
    factory.reset();
    PropertyFactoryImpl::resetForTests();
    setRuntimeHostForTests(nullptr);
    hostRef.reset();
    resetGamedevSingletons();
    ApiTest::TearDown();
  }
  // A failed declaration is recorded, but the test goes on with whatever reference came back, so
  // callers that depend on it must check it themselves.
  ComRef<Property> declare(const Concept& c, const Concept& r) {
    ComRef<Property> p;
    EXPECT_EQ(factory->declareVariable(c, r, p.out()), ZY_OK);
    return p;
  }
  // Unlike declare, this expects nothing of the result: tests of a refused lookup pass code and
  // compare it.
  ComRef<Property> property(const Concept& c, const Concept& r, ZyResult* code = nullptr) {
    ComRef<Property> p;
    const ZyResult result = factory->property(c, r, p.out());
    if (code) *code = result;
    return p;
  }

  // The caller keeps the returned reference to read the errors after the run.
  ComRef<Recorder> recorder(ZytExecution* e) {
    ComRef<Recorder> r;
    r.adopt(new Recorder);
    e->addListener(r.get());
    return r;
  }

  // Plain pointer to the host that hostRef holds, so it is good only until TearDown.
  FakeHost* host = nullptr;
  ComRef<ScriptRuntimeHost> hostRef;
  ComRef<PropertyFactory> factory;
};

TEST_F(Properties, ValuesListenersAndDeclarations) {
  const Concept creature = Concept::create("creature", Concept(), Database());
  const Concept health = Concept::create("health", Concept(), Database());
  const Concept mood = Concept::create("mood", Concept(), Database());
  ASSERT_TRUE(creature.isValid() && health.isValid() && mood.isValid());

  // Before any variable exists there is no "_Variable" concept to list by.
  ComRef<PropertyIterator> it;
  EXPECT_EQ(factory->properties(creature, it.out()), ZY_E_INVALIDARG);

  // A fact alone declares nothing.
  creature.assertFact(mood, Concept((s32)3));
  ZyResult code = 0;
  property(creature, mood, &code);
  EXPECT_EQ(code, ZY_E_INVALIDARG);

  // A declared variable without a value has type 0 and reads as the text "(null)".
  ComRef<Property> p = declare(creature, health);
  EXPECT_EQ(p->type(), 0);
  EXPECT_STREQ(p->stringValue().text(), "(null)");
  std::vector<std::string> log;
  Listener a("A", &log), b("B", &log);
  p->addListener(&a);
  p->addListener(&b);
  // Adding A a second time has no effect: the log below names it once per phase. The listener
  // added last is told first, and both hear "changing" before either hears "changed".
  p->addListener(&a);
  p->setIntValue(5);  // no fact yet: stored and told without comparing
  EXPECT_EQ(log, (std::vector<std::string>{"B:changing", "A:changing", "B:changed", "A:changed"}));
  EXPECT_EQ(p->intValue(), 5);
  EXPECT_EQ(p->type(), VARIANT_INTEGER);
  log.clear();
  p->setIntValue(5);
  EXPECT_TRUE(log.empty()) << "the value it holds";
  p->setIntValue(-2);
  EXPECT_EQ(log.size(), 4u);
  EXPECT_TRUE(p->boolValue());
  log.clear();
  p->setBoolValue(true);
  EXPECT_TRUE(log.empty()) << "-2 reads as true already";
  // Storing 0 first makes the next setBoolValue(true) a real change; over -2 it would have been
  // skipped as equal.
  p->setIntValue(0);
  p->setBoolValue(true);
  EXPECT_EQ(p->intValue(), 1) << "true is stored as the integer 1";
  p->setFloatValue(2.5f);
  EXPECT_EQ(p->type(), VARIANT_FLOAT);
  EXPECT_EQ(p->floatValue(), 2.5f);
  // A null text is stored as an empty string, so the type is still VARIANT_STRING.
  p->setStringValue(nullptr);
  EXPECT_EQ(p->type(), VARIANT_STRING);
  EXPECT_STREQ(p->stringValue().text(), "");
  p->setConceptValue(mood);
  EXPECT_EQ(p->type(), VARIANT_OBJECT);
  EXPECT_EQ(p->conceptValue().sid(), mood.sid());
  int facts = 0;
  for (Object q = ZytClientQuery::query(creature, health); ZytClientQuery::isValid(q); ZytClientQuery::next(q)) ++facts;
  EXPECT_EQ(facts, 1) << "each store replaces the one value fact";

  // A double constant reads narrowed.
  ComRef<Property> d = declare(creature, mood);
  const Object q = ZytClientQuery::query(creature, mood);
  // The double goes straight into the existing fact, past the property's setters. As 0.1 has no
  // exact binary form, the float read back equals (float)0.1, not the double.
  ZytClientQuery::setCurrent(q, Concept(0.1));
  d->setTarget(creature, mood);
  EXPECT_EQ(d->type(), VARIANT_FLOAT);
  EXPECT_EQ(d->floatValue(), (float)0.1);

  p->removeListener(&a);
  // Removing a listener that is already gone must do no harm.
  p->removeListener(&a);
  p->removeListener(&b);
  log.clear();
  p->setIntValue(9);
  EXPECT_TRUE(log.empty());

  // The variables of the concept, in declaration order.
  EXPECT_EQ(factory->properties(creature, it.out()), ZY_OK);
  std::vector<Sid> relations;
  for (; it->isValid(); it->next()) {
    ComRef<Property> each;
    it->current(each.out());
    relations.push_back(each->relation().sid());
  }
  // Health comes first although the mood fact was asserted earlier: the order is that of the
  // declare calls.
  EXPECT_EQ(relations, (std::vector<Sid>{health.sid(), mood.sid()}));
  ComRef<Property> past;
  // Reading past the end still returns ZY_OK and leaves the reference empty, so callers must test
  // isValid or the reference, not the result code.
  EXPECT_EQ(it->current(past.out()), ZY_OK);
  EXPECT_FALSE(past);
  const Concept plain = Concept::create("rock", Concept(), Database());
  // Now that variables exist, a concept without any gives ZY_OK and an iterator that is invalid
  // from the start, unlike the refusal at the top of this test.
  EXPECT_EQ(factory->properties(plain, it.out()), ZY_OK);
  EXPECT_FALSE(it->isValid());

  EXPECT_EQ(p->remove(), ZY_OK);
  property(creature, health, &code);
  EXPECT_EQ(code, ZY_E_INVALIDARG);
  // The property object outlives its declaration and can be aimed again at the undeclared pair; it
  // then reads as having no value.
  p->setTarget(creature, health);
  EXPECT_EQ(p->type(), 0) << "the value went with the declaration";
}

// A concept's variables listed, and a listener added to a new variable,
// with each request refused in turn: every variable in declaration order,
// or out of memory and no iterator; a listener that hears the variable's
// changes, or out of memory and one that hears nothing.
TEST_F(Properties, AListingOrListenerWithoutMemoryIsWholeOrNotDone) {
  const Concept creature = Concept::create("creature", Concept(), Database());
  // The relations' handles are kept: a handle let go may give its sid to another.
  std::vector<Concept> relations;
  std::vector<Sid> declared;
  for (const char* name : {"health", "mood", "speed"}) {
    relations.push_back(Concept::create(name, Concept(), Database()));
    ASSERT_TRUE(declare(creature, relations.back()));
    declared.push_back(relations.back().sid());
  }
  allocsweep::sweep("variables listed", [&](const allocsweep::Run& run) {
    ComRef<PropertyIterator> it;
    const ZyResult r = factory->properties(creature, it.out());
    // The result is taken before recover, and the checks that allocate memory themselves come
    // after it.
    run.recover();
    if (r == ZY_OK) {
      std::vector<Sid> listed;
      for (; it->isValid(); it->next()) {
        ComRef<Property> each;
        it->current(each.out());
        listed.push_back(each->relation().sid());
      }
      EXPECT_EQ(listed, declared) << "a list short of a variable";
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_FALSE(it);
    }
  });
  std::vector<std::string> log;
  Listener a("A", &log);
  // Gives each run a variable of its own, v0, v1 and so on, so that addListener meets one without
  // listeners or a value.
  s32 serial = 0;
  allocsweep::sweep("listener added", [&](const allocsweep::Run& run) {
    ComRef<Property> p;
    {
      // Covers the preparation only: the block ends before addListener, the call under test.
      allocsweep::Unrefused setUp;
      const std::string name = "v" + std::to_string(serial++);
      p = declare(creature, Concept::create(name.c_str(), Concept(), Database()));
      ASSERT_TRUE(p);
    }
    const ZyResult r = p->addListener(&a);
    run.recover();
    log.clear();
    // Serial has already been raised, so the first run stores 1. The new variable holds no value
    // yet, so the store counts as a change and a registered listener must hear it.
    p->setIntValue(serial);
    if (r == ZY_OK) {
      EXPECT_EQ(log, (std::vector<std::string>{"A:changing", "A:changed"}));
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_TRUE(log.empty()) << "a listener refused memory hears the changes";
    }
    // Runs after a refused addListener too, so removing a listener that was not added must be
    // harmless.
    p->removeListener(&a);
    EXPECT_EQ(p->remove(), ZY_OK);
  });
}

// A property becomes shared when it gains its first listener: lookups of its pair then return that
// same object. Retargeting moves it to the new pair, and removing the last listener ends the
// sharing.
TEST_F(Properties, WatchedPropertiesAreSharedAndFollowTheirTarget) {
  const Concept creature = Concept::create("creature", Concept(), Database());
  const Concept health = Concept::create("health", Concept(), Database());
  const Concept speed = Concept::create("speed", Concept(), Database());
  // The returned references are dropped at once; the declarations stay, as the lookups below rely
  // on them.
  declare(creature, health);
  declare(creature, speed);
  ComRef<Property> one = property(creature, health), two = property(creature, health);
  EXPECT_NE(one.get(), two.get()) << "nobody listens yet";
  std::vector<std::string> log;
  Listener a("A", &log);
  one->addListener(&a);
  EXPECT_EQ(property(creature, health).get(), one.get());
  EXPECT_EQ(PropertyFactoryImpl::watchedCount(), 1u);

  // Re-targeted, the watched property answers for its new pair only.
  one->setTarget(creature, speed);
  EXPECT_EQ(property(creature, speed).get(), one.get());
  // The lookup of the old pair makes a separate property without listeners, so the watched count
  // stays at 1.
  EXPECT_NE(property(creature, health).get(), one.get());
  EXPECT_EQ(PropertyFactoryImpl::watchedCount(), 1u);
  ComRef<Property> other = property(creature, speed);
  // Other is the same object as one, so A logs one "changing" and one "changed", which makes two
  // entries.
  other->setIntValue(3);
  EXPECT_EQ(log.size(), 2u) << "a change through any holder reaches every listener";
  one->removeListener(&a);
  // The count falls to 0 although one and other still hold the property: listeners keep it
  // watched, not references.
  EXPECT_EQ(PropertyFactoryImpl::watchedCount(), 0u);
}

class ObjectMembers : public Properties {
protected:
  // ASSERT_TRUE leaves only this helper, so a test goes on after a failed open. The tests pass 3
  // where they create content and 1 to reopen the file.
  void open(int flags) {
    database = Database(path("script.zy").c_str(), flags);
    ASSERT_TRUE(database.isValid());
  }
  // Tests let go of their objects, properties and code constants before calling this.
  void close() { database = Database(); }
  Database database;
};

// Runs five member writes: two must land as facts and three must be reported. The file is then
// closed and reopened, and the values are read through handles looked up afresh.
TEST_F(ObjectMembers, MemberWritesLandAsFactsThatOutliveTheDatabase) {
  open(3);
  Object thing = makeThing("creature", database);
  ASSERT_TRUE(thing.isValid());
  // The names the script uses, kept by the database with the declarations.
  const Concept variable = Concept::create("_Variable", Concept(), database);
  const Concept health = Concept::create("health", Concept(), database);
  const Concept name = Concept::create("nickname", Concept(), database);
  const Concept undeclared = Concept::create("speed", Concept(), database);
  ASSERT_TRUE(variable.isValid() && health.isValid() && name.isValid() && undeclared.isValid());
  const Concept subject = Concept::of(thing);
  declare(subject, health);
  declare(subject, name);

  Code c;
  VariantRef object = var();
  *object->objectRef() = thing;
  const u32 receiver = c.constant(object.get());
  // The words are the opcode, the operator, the member name, the receiver and the value. The next
  // write uses operator code 316 and must store its text as well.
  c.words({ASSIGN_MEMBER, OP_ASSIGN, c.type("health"), receiver, c.integerConstant(42)});
  c.words({ASSIGN_MEMBER, 316, c.type("nickname"), receiver, c.textConstant("Rex")});
  c.words({ASSIGN_MEMBER, OP_ASSIGN, c.type("speed"), receiver, c.integerConstant(1)});
  c.words({ASSIGN_MEMBER, OP_ASSIGN, c.type("health"), receiver, c.constant(vector(1, 2, 3).get())});
  c.words({ASSIGN_MEMBER, OP_ASSIGN, c.type("unknownName"), receiver, c.integerConstant(1)});
  {
    ComRef<ZytExecution> e = execution(c);
    ComRef<Recorder> r = recorder(e.get());
    e->run();
    // The run goes on after a failed write, so the three errors appear in the order of their
    // instructions.
    ASSERT_EQ(r->errors.size(), 3u);
    EXPECT_EQ(r->errors[0].code, 12);
    EXPECT_EQ(r->errors[0].text, "Thing$creature.speed") << "an undeclared variable";
    EXPECT_EQ(r->errors[1].text, "Thing$creature.health") << "no property holds a vector";
    EXPECT_EQ(r->errors[2].text, "Thing$creature.unknownName") << "no such concept";
  }
  // The later attempt to write a vector to health failed without disturbing the 42 stored before
  // it.
  EXPECT_EQ(property(subject, health)->intValue(), 42);
  // The variant, the code's constants and thing all refer to the object, so they are released
  // before the database is closed.
  object.reset();
  c.unit.reset();
  thing = Object();
  close();
  endFrame();

  open(1);
  thing = Zy::findByName<Zy::Object>("creature", storedClassName<Thing>());
  ASSERT_TRUE(thing.isValid());
  // The subject concept is taken from the reloaded object rather than reused from before the
  // closing.
  const Concept again = Concept::of(thing);
  ComRef<Property> p = property(again, Concept::find("health"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->intValue(), 42);
  ComRef<Property> n = property(again, Concept::find("nickname"));
  ASSERT_TRUE(n);
  EXPECT_STREQ(n->stringValue().text(), "Rex");
  p.reset();
  n.reset();
  thing = Object();
  close();
}

// Seven casts, one per register: the first three must find their object, the last four must leave
// an empty object handle.
TEST_F(ObjectMembers, CastsFindObjectsByNameAndCheckTheirType) {
  open(3);
  Object door = Zy::Group::create("door", Zy::Group(), database);
  ASSERT_TRUE(door.isValid());
  Concept::create("health", Concept(), database);
  Code c;
  VariantRef object = var();
  *object->objectRef() = door;
  VariantRef invalid = var();
  // Asking for the object reference without assigning to it leaves an object variant with an empty
  // handle.
  invalid->objectRef();
  c.words({CAST_OBJECT, Zy::Group::typeId(), R(0), c.textConstant("door")});
  c.words({CAST_OBJECT, 47, R(1), c.constant(object.get())});
  c.words({CAST_OBJECT, 955, R(2), c.textConstant("health")});
  c.words({CAST_OBJECT, 15, R(3), c.textConstant("ghost")});
  // Type ids are matched by divisibility: 235 divided by 47 is 5, so that cast passes, but divided
  // by 15 it leaves 10, so this one is refused.
  c.words({CAST_OBJECT, 15, R(4), c.constant(object.get())});
  c.words({CAST_OBJECT, 15, R(5), c.integerConstant(1)});
  c.words({CAST_OBJECT, 15, R(6), c.constant(invalid.get())});
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  EXPECT_EQ(registerOf(e.get(), 0)->getObject().sid(), door.sid());
  EXPECT_EQ(registerOf(e.get(), 1)->getObject().sid(), door.sid()) << "235 is a multiple of 47";
  EXPECT_EQ(registerOf(e.get(), 2)->getObject().sid(), Concept::find("health").sid());
  // A failed cast still writes its register: it holds an object variant with an empty handle, not
  // a null pointer.
  for (u32 n = 3; n <= 6; ++n) {
    ASSERT_TRUE(registerOf(e.get(), n));
    EXPECT_EQ(registerOf(e.get(), n)->kind(), VARIANT_OBJECT);
    EXPECT_FALSE(registerOf(e.get(), n)->getObject().isValid());
  }
  // The errors come from the unknown name, the group of the wrong type and the integer, in that
  // order.
  ASSERT_EQ(r->errors.size(), 3u) << "an invalid handle passes without a report";
  EXPECT_EQ(r->errors[0].code, 2);
  EXPECT_EQ(r->errors[0].text, "cannot find \"ghost\" of type Instance");
  EXPECT_EQ(r->errors[1].text, "cannot convert Zy Object to type Instance");
  EXPECT_EQ(r->errors[2].text, "cannot find Zy Object of type Instance");
  // The execution's registers, the variants and the code's constants refer to the door, so they go
  // before it is destroyed, and its own handle is cleared before the database closes.
  e.reset();
  r.reset();
  object.reset();
  invalid.reset();
  c.unit.reset();
  door.destroy();
  door = Object();
  close();
}

}  // namespace
