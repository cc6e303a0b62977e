// Every operation called with a null handle, a destroyed object's handle, a
// handle of the wrong kind and a handle of a closed database's object: each
// answers its zero value or failure code, and the databases' files are left
// byte for byte as they were.
#include <functional>

#include "api_fixture.h"
#include "world/body.h"

namespace {

using Zy::Concept;
using Zy::Database;
using Zy::Object;

// Runs tables of named library calls against handles that name nothing usable, and checks that
// each call gives its failure answer and leaves two database files unchanged. The bad handle kinds
// are separate bits, so a table row carries a mask of those it applies to, and EVERY is 1 + 2 + 4
// + 8 = 15. The fixture's set-up builds live objects, one destroyed object and one object of a
// closed database, flushes, and only then records the file bytes. Two tests walk the tables with
// handleOf supplying the handle, while a third has its own table for bad arguments. All three
// flush again before comparing bytes, so a silent change to an object would reach the file and be
// seen.
enum Kind { NULL_HANDLE = 1, DESTROYED = 2, WRONG_TYPE = 4, CLOSED = 8, EVERY = 15 };

// A family view of any handle.
template <typename H>
H as(const Object& object) {
  // Only the sid is carried over, with no check of the object's type, so the operation under test
  // has to notice the mismatch itself. Going through a family's cast would not do: the cast rows
  // expect an invalid handle for these inputs, and the sweep would then only ever test that one
  // case.
  H handle;
  handle.setSid(object.sid());
  return handle;
}

// One row of a sweep table. The name is used only in the failure message, so two rows may share
// one, as the two isValid rows do.
struct Operation {
  const char* name;
  // Mask of Kind bits for which the row is run. EVERY & ~WRONG_TYPE is 15 with bit 4 cleared,
  // which is 11, so such a row runs for null (1), destroyed (2) and closed (8) and is skipped for
  // wrong type (4).
  int kinds;
  // True when the answer is the zero value or a failure.
  std::function<bool(const Object&)> call;
};

// Holds the handles and the recorded file contents that the three tests share. The table functions
// look up objects by the names given in SetUp, so renaming an object there means changing the
// lookups too.
class BadInput : public ApiTest {
protected:
  // Prepares both files and then records their contents. Anything a test needs to exist in the
  // sweep database must be created before the flush near the end, or it would show up later as a
  // difference the swept calls did not cause.
  void SetUp() override {
    ApiTest::SetUp();
    {
      // The inner scope ends the life of this database handle while the object handle stored in
      // the fixture lives on, which is what makes it a handle into a closed database. The flush
      // comes first so that the file has its contents before the handle goes away.
      Database closing(path("closed.zy").c_str(), 3);
      closed = makeThing("inClosed", closing);
      ASSERT_EQ(closing.flush(), ZY_OK);
    }
    endFrame();
    sweep = Database(path("sweep.zy").c_str(), 3);
    // The handle is kept after its object is destroyed, so it still carries a sid but names
    // nothing live. Destroying it before the flush below makes the removal part of the recorded
    // bytes instead of a later change.
    destroyed = makeThing("doomed", sweep);
    ASSERT_EQ(destroyed.destroy(), ZY_OK);
    target = makeThing("target", sweep, 4);
    // Good objects of the world families, for bad arguments.
    const Zy::Zone zone = Zy::Zone::create("zone", sweep);
    // These locals go out of scope when SetUp returns, but the objects belong to the sweep
    // database, which stays open. The tests get them back by name, such as "group", "shape" and
    // "fade".
    const Zy::Group group = Zy::Group::create("group", zone.root(), sweep);
    const Zy::Region shape = Zy::Region::create("shape", Box3f{{0, 0, 0}, {1, 1, 1}}, sweep);
    Zy::Instance::create("instance", shape, group, sweep);
    const Zy::Transition fade = Zy::Transition::create("fade", sweep);
    // The sweep later tries fade.addGeom with 2 and far.addLod with 1, first arguments not used in
    // this set-up. A refusal there therefore comes from the bad geom and not from repeating a
    // value that is already present.
    fade.addGeom(1, shape);
    Zy::TransitionInstance::create("shown", fade, group, sweep);
    Zy::LodHolder::create("far", sweep).addLod(0, shape);
    Zy::Animation::create("animation", sweep);
    Zy::AnimationBundle::create("bundle", sweep).addEntry(group, 0);
    // Only the OID is stored, and handleOf turns it into a new handle for each call. The object is
    // live and valid, so its family is the one thing wrong with it.
    wrongOid = makeThing("wrong", sweep, 5).oid();
    const Concept red = Concept::create("Red", Concept(), sweep);
    // Creates the three concepts that the tables use as good arguments and joins them in a fact.
    // With "Dog", "color" and "Red" all live, a refused assertFact or refute has only the tested
    // handle to blame.
    ASSERT_EQ(Concept::create("Dog", Concept(), sweep).assertFact(Concept::create("color", Concept(), sweep), red),
              ZY_OK);
    // The flush must come before the bytes are read. Otherwise the creations above would still be
    // pending, the flush at the end of a test would write them, and the comparison would fail with
    // no swept call at fault.
    ASSERT_EQ(sweep.flush(), ZY_OK);
    sweepBytes = fileBytes("sweep.zy");
    closedBytes = fileBytes("closed.zy");
    // Two empty strings compare equal, so a baseline with nothing in it would let the later
    // comparison pass without proving anything.
    ASSERT_FALSE(sweepBytes.empty());
  }
  // Releases the object handles first, then the database they came from, and runs the base class
  // tear-down last, when the fixture no longer holds any handle of its own.
  void TearDown() override {
    closed = destroyed = target = Object();
    sweep = Database();
    ApiTest::TearDown();
  }
  // Gives the handle for exactly one Kind bit. WRONG_TYPE has no case of its own and is served by
  // the default, so a combined mask such as EVERY would also come out as a wrong-type handle;
  // callers pass single bits.
  Object handleOf(Kind kind) {
    switch (kind) {
      case NULL_HANDLE: return Object();
      case DESTROYED: return destroyed;
      case CLOSED: return closed;
      default: return Object::fromOid(wrongOid);  // a fresh handle of a Thing
    }
  }
  std::vector<Operation> operations();

  // Stays open for the whole test, since the tests flush through it and the good objects live in
  // it.
  Database sweep;
  // The first two are bad handles that tests pass in; target is a good object, used where a call
  // needs one valid handle beside the bad one.
  Object closed, destroyed, target;
  OID wrongOid;
  // File contents as they stood at the end of SetUp, the baseline for the comparisons that close
  // the tests.
  std::string sweepBytes, closedBytes;
};

// Builds the table for objects, lists, iterators, concepts, databases, queries and slices. The
// lambdas capture by value because they are called after this function has returned, so each one
// needs its own copies of the good handles. Must be called after SetUp, which creates what is
// looked up here.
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
         // The result of setItem is not examined. The row instead asks that the handle still reads
         // as a list of no items after an attempt to store a good object at index 0.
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
         // There is no answer to compare, so the row always reports true and only shows that the
         // call returns. A write caused by it would still be caught by the byte comparison at the
         // end of the test.
         as<Zy::ObjectIterator>(h).first();
         return true;
       }},
      {"ObjectIterator of a database", NULL_HANDLE | WRONG_TYPE, [=](const Object& h) {
         // A database handle that is null or names no database: all
         // databases (one that names nothing live is refused).
         Zy::ObjectIterator it{Concept(), as<Database>(h)};
         // Here success means finding the target: an iterator not bound to one database has to
         // reach it, and running out of objects first counts as failure. The mask is 1 + 4 = 5,
         // because destroyed and closed handles must give an invalid iterator, which the argument
         // test checks.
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
         // Tests the bad handle in both roles, first as the source with a good database and then
         // as the database with a good source. Both transfers must answer an invalid handle, and
         // the second is tried only if the first did.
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
         // The row demands this exact code, so a failure for another reason, such as being unable
         // to open the named file, would not pass. The null handle is masked out: 15 & ~1 leaves
         // 14.
         Database d = as<Database>(h);
         return d.connect("host0:never.zy", 3) == ZY_E_DB_CONNECTED;
       }},
      {"create in", NULL_HANDLE | WRONG_TYPE, [](const Object& h) {
         // The store chooses, as without a database (one that names nothing
         // live is refused).
         const ThingHandle made = ThingHandle::create(nullptr, as<Database>(h));
         // Unlike most rows this one expects the call to succeed. A null or wrong-type database
         // counts as none given, so the object is made but is not persistent, and the sweep file
         // gains nothing. For destroyed and closed handles the argument test expects creation to
         // be refused.
         return made.isValid() && !made.isPersistent();
       }},
      // Client queries and slices.
      {"query", EVERY, [=](const Object& h) { return !Zy::ZytClientQuery::query(h, color).isValid(); }},
      {"query relation", WRONG_TYPE,
       [=](const Object& h) { return !Zy::ZytClientQuery::query(dog, h).isValid(); }},
      {"isValid", EVERY, [](const Object& h) { return !Zy::ZytClientQuery::isValid(h); }},
      {"first", EVERY, [](const Object& h) {
         // None of the three calls has its result examined, so the row shows only that they return
         // when the handle is no query. If remove took something out of the sweep database, the
         // final byte comparison would show it.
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
         // The outputs are left uninitialised on purpose of the call's form alone: only the
         // returned code is looked at, so nothing depends on what a refused call does with them.
         u32 s, r, v, f;
         return Zy::KnowledgeSlice::fact(h, 0, &s, &r, &v, &f) == ZY_E_INVALIDARG;
       }},
      {"fromObject", EVERY, [](const Object& h) { return !Zy::KnowledgeSlice::fromObject(h).isValid(); }},
  };
}

// The world families: every receiver, and the handle arguments they
// require.
std::vector<Operation> worldOperations() {
  using namespace Zy;
  // Being a free function, this has no access to the fixture and finds the good objects by the
  // names SetUp gave them. The sweep database must therefore be open when it is called. If a name
  // did not match, rows using that handle as a good receiver would fail for the wrong reason and
  // prove nothing about the tested argument.
  const Group group("group");
  const Region shape("shape");
  const Transition fade("fade");
  const LodHolder far("far");
  const Animation animation("animation");
  const AnimationBundle bundle("bundle");
  // Made here and not looked up, since SetUp creates no playback. The lambdas that capture it by
  // value each hold a copy of the handle, so it stays usable after this function returns.
  const Playback playback = Playback::create();
  const Vec3f v{1, 2, 3};
  const Box3f box{{0, 0, 0}, {1, 1, 1}};
  // Compares exactly, with no tolerance, because the expected answer is a literal zero and not a
  // computed value.
  auto zero3 = [](const Vec3f& x) { return x.x == 0 && x.y == 0 && x.z == 0; };
  // Both corners must be zero. A box that marks emptiness some other way, for instance with its
  // minimum above its maximum, would not pass.
  auto zeroBox = [=](const Box3f& b) { return zero3(b.min) && zero3(b.max); };
  return {
      // Geoms and the capability word.
      {"Geom::box", EVERY, [=](const Object& h) { return zeroBox(as<Geom>(h).box()); }},
      {"Geom::visible", EVERY, [](const Object& h) { return !as<Geom>(h).visible(); }},
      {"Geom::setDisabled", EVERY, [](const Object& h) { return ZY_FAILED(as<Geom>(h).setDisabled(true)); }},
      {"Geom::cast", EVERY, [](const Object& h) { return !Geom::cast(h).isValid(); }},
      // Instances.
      {"Instance::group", EVERY, [](const Object& h) { return !as<Instance>(h).group().isValid(); }},
      {"Instance::setGroup", EVERY, [=](const Object& h) { return ZY_FAILED(as<Instance>(h).setGroup(group)); }},
      {"Instance::geom", EVERY, [](const Object& h) { return !as<Instance>(h).geom().isValid(); }},
      {"Instance::box", EVERY, [=](const Object& h) { return zeroBox(as<Instance>(h).box()); }},
      {"Instance::resetBox", EVERY, [](const Object& h) {
         // The call's result is not examined, so the row shows that it returns; the byte
         // comparison after the sweep covers any change to a stored box.
         as<Instance>(h).resetBox();
         return true;
       }},
      {"Instance::intersectable", EVERY, [](const Object& h) { return !as<Instance>(h).intersectable(); }},
      {"Instance::setCollider", EVERY, [](const Object& h) { return ZY_FAILED(as<Instance>(h).setCollider(true)); }},
      {"Instance::overlapping", EVERY, [](const Object& h) { return !as<Instance>(h).overlapping().isValid(); }},
      {"Instance::contacts", EVERY, [](const Object& h) { return !as<Instance>(h).contacts().isValid(); }},
      {"Instance::inScope", EVERY, [](const Object& h) { return !as<Instance>(h).inScope(); }},
      {"Instance::setOverride", EVERY,
       [](const Object& h) { return ZY_FAILED(as<Instance>(h).setOverride(Shader(), Shader())); }},
      {"Instance::removeOverride", EVERY, [](const Object& h) { return ZY_FAILED(as<Instance>(h).removeOverride(Shader())); }},
      {"Instance::clearOverrides", EVERY, [](const Object& h) { return ZY_FAILED(as<Instance>(h).clearOverrides()); }},
      {"Instance::create of a geom", EVERY,
       [=](const Object& h) { return !Instance::create(nullptr, as<Geom>(h), group, Database()).isValid(); }},
      {"Instance::create under a group", EVERY,
       [=](const Object& h) { return !Instance::create(nullptr, shape, as<Group>(h), Database()).isValid(); }},
      {"Instance::cast", EVERY, [](const Object& h) { return !Instance::cast(h).isValid(); }},
      // Groups.
      {"Group::parent", EVERY, [](const Object& h) { return !as<Group>(h).parent().isValid(); }},
      {"Group::setParent", EVERY, [=](const Object& h) { return ZY_FAILED(as<Group>(h).setParent(group)); }},
      {"Group::setParent to", WRONG_TYPE, [=](const Object& h) { return ZY_FAILED(group.setParent(as<Group>(h))); }},
      {"Group::children", EVERY, [](const Object& h) { return !as<Group>(h).children(-1).isValid(); }},
      {"Group::instances", EVERY, [](const Object& h) { return !as<Group>(h).instances().isValid(); }},
      {"Group::zone", EVERY, [](const Object& h) { return !as<Group>(h).zone().isValid(); }},
      {"Group::hasAncestor", EVERY,
       [=](const Object& h) { return !as<Group>(h).hasAncestor(group) && !group.hasAncestor(as<Group>(h)); }},
      {"Group::position", EVERY, [=](const Object& h) { return zero3(as<Group>(h).position(Group())); }},
      {"Group::position relative to", WRONG_TYPE, [=](const Object& h) { return zero3(group.position(as<Group>(h))); }},
      {"Group::setPosition", EVERY, [=](const Object& h) { return ZY_FAILED(as<Group>(h).setPosition(Group(), v)); }},
      {"Group::setPosition relative to", WRONG_TYPE,
       [=](const Object& h) { return ZY_FAILED(group.setPosition(as<Group>(h), v)); }},
      {"Group::orientation", EVERY, [](const Object& h) {
         // The failure answer is all four components zero, which is not a rotation. The identity
         // would be 0, 0, 0, 1, so testing w as well keeps a default "no rotation" answer from
         // passing as a failure.
         const Quat4f q = as<Group>(h).orientation(Group());
         return q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0;
       }},
      {"Group::setLocalOrientation", EVERY,
       [](const Object& h) { return ZY_FAILED(as<Group>(h).setLocalOrientation(Quat4f{0, 0, 0, 1})); }},
      {"Group::velocity", EVERY, [=](const Object& h) { return zero3(as<Group>(h).velocity(Group())); }},
      {"Group::setVelocity", EVERY, [=](const Object& h) { return ZY_FAILED(as<Group>(h).setVelocity(Group(), v)); }},
      {"Group::rotationAxis", EVERY, [=](const Object& h) { return zero3(as<Group>(h).rotationAxis(Group())); }},
      {"Group::setRotationAxis", EVERY,
       [=](const Object& h) { return ZY_FAILED(as<Group>(h).setRotationAxis(Group(), v)); }},
      {"Group::rotation", EVERY, [](const Object& h) { return as<Group>(h).rotation() == 0; }},
      {"Group::setRotation", EVERY, [](const Object& h) { return ZY_FAILED(as<Group>(h).setRotation(1)); }},
      {"Group::scale", EVERY, [](const Object& h) { return as<Group>(h).scale() == 0; }},
      {"Group::scaleVec", EVERY, [=](const Object& h) { return zero3(as<Group>(h).scaleVec()); }},
      {"Group::setScale", EVERY, [](const Object& h) { return ZY_FAILED(as<Group>(h).setScale(2)); }},
      {"Group::setScaleVec", EVERY, [=](const Object& h) { return ZY_FAILED(as<Group>(h).setScaleVec(v)); }},
      {"Group::createCopy", EVERY, [](const Object& h) { return !as<Group>(h).createCopy(Zy::String("%s_c")).isValid(); }},
      {"Group::destroy", EVERY, [](const Object& h) { return ZY_FAILED(as<Group>(h).destroy()); }},
      {"Group::playback", EVERY, [](const Object& h) { return !as<Group>(h).playback().isValid(); }},
      {"Group::playbackTrackOffset", EVERY, [](const Object& h) { return as<Group>(h).playbackTrackOffset() == 0; }},
      {"Group::setPlayback", EVERY, [=](const Object& h) { return ZY_FAILED(as<Group>(h).setPlayback(playback, 0)); }},
      {"Group::play", EVERY, [=](const Object& h) { return ZY_FAILED(as<Group>(h).play(animation, 0, 1)); }},
      {"Group::play of", EVERY, [=](const Object& h) { return ZY_FAILED(group.play(as<Animation>(h), 0, 1)); }},
      {"Group::create under", WRONG_TYPE,
       [](const Object& h) { return !Group::create(nullptr, as<Group>(h), Database()).isValid(); }},
      {"Group::cast", EVERY, [](const Object& h) { return !Group::cast(h).isValid(); }},
      // Zones.
      {"Zone::root", EVERY, [](const Object& h) { return !as<Zone>(h).root().isValid(); }},
      {"Zone::environment", EVERY, [](const Object& h) { return !as<Zone>(h).environment().isValid(); }},
      {"Zone::setEnvironment", EVERY,
       [](const Object& h) { return ZY_FAILED(as<Zone>(h).setEnvironment(Environment())); }},
      {"Zone::box", EVERY, [=](const Object& h) { return zeroBox(as<Zone>(h).box()); }},
      {"Zone::intersect", EVERY, [=](const Object& h) {
         // The output is read only after intersect has returned false, so the row also requires
         // that a refused call reports no hit in the structure. The second form returns its hit
         // directly and must agree.
         ZoneHit hit;
         return !as<Zone>(h).intersect(v, v, 0, Group(), hit, 10) && hit.hit == 0 &&
                as<Zone>(h).intersectAny(v, v, 0, Group(), 10).hit == 0;
       }},
      {"Zone::instancesInBox", EVERY, [=](const Object& h) { return !as<Zone>(h).instancesInBox(box, 1).isValid(); }},
      {"Zone::cast", EVERY, [](const Object& h) { return !Zone::cast(h).isValid(); }},
      // Cameras.
      {"Camera::projection", EVERY, [](const Object& h) {
         const Vec4f p = as<Camera>(h).projection();
         return p.x == 0 && p.y == 0 && p.z == 0 && p.w == 0;
       }},
      {"Camera::setProjection", EVERY, [](const Object& h) { return ZY_FAILED(as<Camera>(h).setProjection(1, 2, 3, 4)); }},
      {"Camera::frontClip", EVERY, [](const Object& h) { return as<Camera>(h).frontClip() == 0; }},
      {"Camera::setFarClip", EVERY, [](const Object& h) { return ZY_FAILED(as<Camera>(h).setFarClip(4)); }},
      {"Camera::create under", EVERY,
       [](const Object& h) { return !Camera::create(nullptr, as<Group>(h), Database()).isValid(); }},
      // Portals and portal instances.
      {"Portal::normal", EVERY, [=](const Object& h) { return zero3(as<Portal>(h).normal()); }},
      {"Portal::vertexCount", EVERY, [](const Object& h) { return as<Portal>(h).vertexCount() == 0; }},
      {"Portal::getVertices", EVERY, [](const Object& h) {
         // The array has room for as many vertices as the count passed with it, so a call that did
         // write would stay within bounds.
         Vec3f out[4];
         return ZY_FAILED(as<Portal>(h).getVertices(out, 4));
       }},
      {"Portal::setPolygon", EVERY, [=](const Object& h) {
         // A well-formed polygon, so that only the handle can cause the refusal: the corners run
         // counter-clockwise seen from +z, and the first two edges, (1, 0, 0) and (0, 1, 0), have
         // the cross product (0, 0, 1), equal to the normal passed.
         const Vec3f square[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
         return ZY_FAILED(as<Portal>(h).setPolygon(4, square, Vec3f{0, 0, 1}));
       }},
      {"PortalInstance::neighbour", EVERY, [](const Object& h) { return !as<PortalInstance>(h).neighbour().isValid(); }},
      {"PortalInstance::setNeighbour", EVERY,
       [](const Object& h) { return ZY_FAILED(as<PortalInstance>(h).setNeighbour(PortalInstance())); }},
      {"PortalInstance::neighbourName", EVERY, [](const Object& h) { return as<PortalInstance>(h).neighbourName() == ""; }},
      {"PortalInstance::setNeighbourName", EVERY,
       [](const Object& h) { return ZY_FAILED(as<PortalInstance>(h).setNeighbourName("x")); }},
      {"PortalInstance::active", EVERY, [](const Object& h) { return !as<PortalInstance>(h).active(); }},
      {"PortalInstance::setActive", EVERY, [](const Object& h) { return ZY_FAILED(as<PortalInstance>(h).setActive(false)); }},
      {"PortalInstance::loadThrough", EVERY, [](const Object& h) { return !as<PortalInstance>(h).loadThrough(); }},
      {"PortalInstance::setLoadThrough", EVERY,
       [](const Object& h) { return ZY_FAILED(as<PortalInstance>(h).setLoadThrough(false)); }},
      {"PortalInstance::create of", EVERY,
       [=](const Object& h) { return !PortalInstance::create(nullptr, as<Portal>(h), group, Database()).isValid(); }},
      // Regions and lights.
      {"Region::setBox", EVERY, [=](const Object& h) { return ZY_FAILED(as<Region>(h).setBox(box)); }},
      {"Region::setCollideable", EVERY, [](const Object& h) { return ZY_FAILED(as<Region>(h).setCollideable(true)); }},
      {"Light::color", EVERY, [=](const Object& h) { return zero3(as<Light>(h).color()); }},
      {"Light::radius", EVERY, [](const Object& h) { return as<Light>(h).radius() == 0; }},
      {"Light::maxAngle", EVERY, [](const Object& h) { return as<Light>(h).maxAngle() == 0; }},
      {"Light::setColor", EVERY, [=](const Object& h) { return ZY_FAILED(as<Light>(h).setColor(v)); }},
      {"Light::setRadius", EVERY, [](const Object& h) { return ZY_FAILED(as<Light>(h).setRadius(1)); }},
      {"Light::setMinAngle", EVERY, [](const Object& h) { return ZY_FAILED(as<Light>(h).setMinAngle(1)); }},
      // Transitions, their instances and level-of-detail holders.
      {"Transition::geomCount", EVERY, [](const Object& h) { return as<Transition>(h).geomCount() == 0; }},
      {"Transition::geom", EVERY, [](const Object& h) { return !as<Transition>(h).geom(0).isValid(); }},
      {"Transition::addGeom", EVERY, [=](const Object& h) {
         // The bad handle is tried as the transition with a good geom, then as the geom with a
         // good transition. The second half matters for the file: if it were accepted, the stored
         // "fade" would change.
         return ZY_FAILED(as<Transition>(h).addGeom(0, shape)) && ZY_FAILED(fade.addGeom(2, as<Geom>(h)));
       }},
      {"Transition::transitionTime", EVERY, [](const Object& h) { return as<Transition>(h).transitionTime() == 0; }},
      {"Transition::setTransitionTime", EVERY,
       [](const Object& h) { return ZY_FAILED(as<Transition>(h).setTransitionTime(1)); }},
      {"Transition::cast", EVERY, [](const Object& h) { return !Transition::cast(h).isValid(); }},
      {"TransitionInstance::level", EVERY, [](const Object& h) { return as<TransitionInstance>(h).level() == 0; }},
      {"TransitionInstance::setLevel", EVERY,
       [](const Object& h) { return ZY_FAILED(as<TransitionInstance>(h).setLevel(1)); }},
      {"TransitionInstance::create of", EVERY, [=](const Object& h) {
         // Either of the two required handles being bad must prevent creation, so each is replaced
         // in turn while the other stays good.
         return !TransitionInstance::create(nullptr, as<Transition>(h), group, Database()).isValid() &&
                !TransitionInstance::create(nullptr, fade, as<Group>(h), Database()).isValid();
       }},
      {"TransitionInstance::cast", EVERY, [](const Object& h) { return !TransitionInstance::cast(h).isValid(); }},
      {"LodHolder::lodCount", EVERY, [](const Object& h) { return as<LodHolder>(h).lodCount() == 0; }},
      {"LodHolder::lod", EVERY, [](const Object& h) { return !as<LodHolder>(h).lod(0).isValid(); }},
      {"LodHolder::addLod", EVERY, [=](const Object& h) {
         // As with transitions, both the holder and the geom are tested. The receiver "far"
         // already has a geom under 0 from SetUp, so the attempt on it uses 1.
         return ZY_FAILED(as<LodHolder>(h).addLod(0, shape)) && ZY_FAILED(far.addLod(1, as<Geom>(h)));
       }},
      {"LodHolder::lodRange", EVERY, [](const Object& h) { return as<LodHolder>(h).lodRange() == 0; }},
      {"LodHolder::setLodRange", EVERY, [](const Object& h) { return ZY_FAILED(as<LodHolder>(h).setLodRange(1)); }},
      {"LodHolder::lodTransitionTime", EVERY,
       [](const Object& h) { return as<LodHolder>(h).lodTransitionTime() == 0; }},
      {"LodHolder::setLodTransitionTime", EVERY,
       [](const Object& h) { return ZY_FAILED(as<LodHolder>(h).setLodTransitionTime(1)); }},
      {"LodHolder::cast", EVERY, [](const Object& h) { return !LodHolder::cast(h).isValid(); }},
      // Scopes, residency requests and clumps.
      {"Scope::create", EVERY, [](const Object& h) { return !Scope::create(h, 1).isValid(); }},
      {"Scope::target", EVERY, [](const Object& h) { return !as<Scope>(h).target().isValid(); }},
      {"Scope::depth", EVERY, [](const Object& h) { return as<Scope>(h).depth() == 0; }},
      {"Scope::cells", EVERY, [](const Object& h) { return !as<Scope>(h).cells().isValid(); }},
      {"Scope::process", EVERY, [](const Object& h) { return ZY_FAILED(as<Scope>(h).process(nullptr)); }},
      {"Scope::cast", EVERY, [](const Object& h) { return !Scope::cast(h).isValid(); }},
      {"adviseResidency", EVERY & ~WRONG_TYPE, [](const Object& h) { return ZY_FAILED(h.adviseResidency(2, 1, nullptr)); }},
      {"Clump::find", EVERY & ~WRONG_TYPE, [](const Object& h) { return !Clump::find(Zone(), h).isValid(); }},
      {"Clump::assets", EVERY, [](const Object& h) { return !as<Clump>(h).assets().isValid(); }},
      {"Clump::zones", EVERY, [](const Object& h) {
         // One row covers three reads of the same handle. The && stops at the first that answers a
         // valid handle, so a failure message does not say which of them it was.
         return !as<Clump>(h).fromZone().isValid() && !as<Clump>(h).toZone().isValid() &&
                !as<Clump>(h).knowledge().isValid();
       }},
      {"Clump::loadStatistic", EVERY, [](const Object& h) { return as<Clump>(h).loadStatistic(0) == 0; }},
      {"Clump::build", EVERY, [](const Object& h) { return !Clump::build(as<Zone>(h)).isValid(); }},
      {"Clump::cast", EVERY, [](const Object& h) { return !Clump::cast(h).isValid(); }},
      // Animations.
      {"Animation::open", EVERY, [](const Object& h) { return ZY_FAILED(as<Animation>(h).open()); }},
      {"Animation::close", EVERY, [](const Object& h) { return ZY_FAILED(as<Animation>(h).close()); }},
      {"Animation::addKey", EVERY, [](const Object& h) { return as<Animation>(h).addKey(0, 0, Vec4f{1, 1, 1, 1}, 0) == 0; }},
      {"Animation::counts", EVERY, [](const Object& h) {
         // Even the per-track reads must answer 0 for track 0 and not fail in some other way,
         // since a handle that is no animation has no tracks at all.
         const Animation a = as<Animation>(h);
         return a.trackCount() == 0 && a.keyCount(0) == 0 && a.trackMode(0) == 0 && a.segmentCount() == 0;
       }},
      {"Animation::setTrackMode", EVERY, [](const Object& h) { return ZY_FAILED(as<Animation>(h).setTrackMode(0, 1)); }},
      {"Animation::key", EVERY, [](const Object& h) {
         // These exist only to complete the call and are not read afterwards. The row needs false
         // from both key and removeKey.
         u32 tag;
         float time;
         Vec4f value;
         return !as<Animation>(h).key(0, 0, tag, time, value) && !as<Animation>(h).removeKey(0, 0);
       }},
      {"Animation::sample", EVERY, [](const Object& h) {
         Vec4f value;
         return ZY_FAILED(as<Animation>(h).sample(0, value, 0));
       }},
      {"Animation::times", EVERY,
       [](const Object& h) { return as<Animation>(h).startTime() == 0 && as<Animation>(h).endTime() == 0; }},
      {"Animation::segments", EVERY, [](const Object& h) {
         Zy::String name;
         float s, e;
         const Animation a = as<Animation>(h);
         // The calls signal failure differently: addSegment answers 0, while the two lookups
         // return a failure code, so one kind of check would not do for all three.
         return a.addSegment("s", 0, 1) == 0 && ZY_FAILED(a.segment(0, name, s, e)) &&
                ZY_FAILED(a.segmentByName("s", s, e));
       }},
      // Playbacks.
      {"Playback::play", EVERY, [=](const Object& h) {
         // Both overloads are called, the short one and the one with two further arguments, so
         // that neither can lack the check on the receiver.
         return ZY_FAILED(as<Playback>(h).play(0, animation, 1, 0)) &&
                ZY_FAILED(as<Playback>(h).play(0, animation, 1, 0, 0, 1));
       }},
      {"Playback::play of", WRONG_TYPE,
       [=](const Object& h) { return ZY_FAILED(playback.play(0, as<Animation>(h), 1, 0)); }},
      {"Playback::animation", EVERY, [](const Object& h) {
         // Only the returned code counts. The five outputs are there to satisfy the signature and
         // are never read.
         Animation a;
         float r, b, t, e;
         return ZY_FAILED(as<Playback>(h).animation(0, a, r, b, t, e));
       }},
      {"Playback::seek", EVERY, [=](const Object& h) {
         // The second half puts the bad handle in the argument of a good playback. The row runs
         // for all four kinds, so a null animation must be refused by seek too.
         return ZY_FAILED(as<Playback>(h).seek(animation, 0)) && ZY_FAILED(playback.seek(as<Animation>(h), 0));
       }},
      {"Playback::speed", EVERY, [](const Object& h) { return as<Playback>(h).speed() == 0; }},
      {"Playback::setSpeed", EVERY, [](const Object& h) { return ZY_FAILED(as<Playback>(h).setSpeed(1)); }},
      // Bundles.
      {"AnimationBundle::addEntry", EVERY, [=](const Object& h) {
         // Here 0 is the failure answer, not a failure code. The good bundle already received this
         // group in SetUp, so the second call differs from a working one only in the group handle.
         return as<AnimationBundle>(h).addEntry(group, 0) == 0 && bundle.addEntry(as<Group>(h), 0) == 0;
       }},
      {"AnimationBundle::animationCount", EVERY, [](const Object& h) { return as<AnimationBundle>(h).animationCount() == 0; }},
      {"AnimationBundle::entry", EVERY, [](const Object& h) {
         Group g;
         u32 offset;
         return ZY_FAILED(as<AnimationBundle>(h).entry(0, g, offset));
       }},
      {"AnimationBundle::setPlayback", EVERY,
       [=](const Object& h) { return ZY_FAILED(as<AnimationBundle>(h).setPlayback(playback)); }},
      {"AnimationBundle::bindEntry", EVERY,
       [=](const Object& h) { return ZY_FAILED(as<AnimationBundle>(h).bindEntry(0, playback)); }},
      {"AnimationBundle::play", EVERY, [=](const Object& h) {
         // Covers a bad bundle, a bad animation given to a good bundle, and then the overload with
         // a leading index on the bad bundle.
         return ZY_FAILED(as<AnimationBundle>(h).play(animation, 0)) && ZY_FAILED(bundle.play(as<Animation>(h), 0)) &&
                ZY_FAILED(as<AnimationBundle>(h).play(0, animation, 0));
       }},
      {"AnimationBundle::entryPlayback", EVERY,
       [](const Object& h) { return !as<AnimationBundle>(h).entryPlayback(0).isValid(); }},
      {"AnimationBundle::copy", EVERY, [](const Object& h) { return !as<AnimationBundle>(h).copy().isValid(); }},
  };
}

// Applies the world table to the fixture's bad handles. The calls share one set of objects and run
// one after another, so a call that damaged a good object could also disturb the rows after it.
TEST_F(BadInput, EveryWorldOperationWithEveryBadHandle) {
  const std::vector<Operation> ops = worldOperations();
  const Kind kinds[] = {NULL_HANDLE, DESTROYED, WRONG_TYPE, CLOSED};
  for (const Operation& op : ops) {
    for (Kind kind : kinds) {
      // A row runs only when its mask contains the bit. For a row marked WRONG_TYPE alone, 4 & 1,
      // 4 & 2 and 4 & 8 are all 0, so it is called once, with 4.
      if (op.kinds & kind) {
        // The kind is printed as its number, so a message ending in 4 means the wrong-type handle
        // and one ending in 8 the closed one.
        EXPECT_TRUE(op.call(handleOf(kind))) << op.name << " with bad handle " << kind;
      }
    }
  }
  // A change made only in memory would not show in the file, so everything pending has to be
  // written before the bytes are read. With nothing changed, this flush must itself leave the file
  // identical.
  ASSERT_EQ(sweep.flush(), ZY_OK);
  EXPECT_TRUE(fileBytes("sweep.zy") == sweepBytes) << "the sweep changed the database";
  EXPECT_TRUE(fileBytes("closed.zy") == closedBytes);
}

// A handle argument that names nothing live (its object destroyed, its
// database closed) is refused with 0x80040703 and changes nothing: it is
// never taken for the null handle, which these calls read as "none" or
// "every".
TEST_F(BadInput, AHandleArgumentThatNamesNothingLiveIsRefused) {
  using namespace Zy;
  // These good objects are found by the names used in SetUp and act as receivers below, so that
  // the tested handle is the only bad thing in a call.
  const Instance instance("instance");
  const Group group("group");
  const Zone zone("zone");
  const Shader replacement = Shader::create(nullptr, TextureEffect(), Database());
  const Playback playback = Playback::create();
  const List list = List::create();
  // With the target in place at index 0, the setItem row can tell a refused call from one that
  // overwrote or cleared the item.
  list.setItem(0, target);
  const Concept dog("Dog"), color("color");
  const Vec3f v{1, 2, 3};
  // Reaches a million units each way from the origin, so an invalid answer from instancesInBox
  // comes from the filter handle and not from a badly placed box.
  const Box3f everywhere{{-1e6f, -1e6f, -1e6f}, {1e6f, 1e6f, 1e6f}};
  // An invalid receiver would make the calls fail for its own sake and hide how the argument is
  // treated, so the test stops here if one of these is not usable.
  ASSERT_TRUE(instance.isValid() && group.isValid() && zone.isValid() && replacement.isValid());
  // Needs no mask, because each case runs for both the destroyed and the closed handle. The
  // lambdas may capture by reference, unlike those of the sweep tables, since they are called
  // before this function's locals go away.
  struct Case {
    const char* name;
    std::function<bool(const Object&)> refused;
  };
  const Case cases[] = {
      {"Instance::setOverride", [&](const Object& h) {
         // Both shader arguments are tested, each beside a good one. The count is read from the
         // implementation object to show that nothing was recorded; it is expected to be 0 because
         // neither SetUp nor this test adds an override successfully.
         return instance.setOverride(as<Shader>(h), replacement) == ZY_E_NULL_HANDLE &&
                instance.setOverride(replacement, as<Shader>(h)) == ZY_E_NULL_HANDLE &&
                implOf<ZytBody>(instance)->overrideCount() == 0;
       }},
      {"Instance::removeOverride", [&](const Object& h) { return instance.removeOverride(as<Shader>(h)) == ZY_E_NULL_HANDLE; }},
      {"Shader::setDiffuseMap",
       [&](const Object& h) { return replacement.setDiffuseMap(as<TextureEffect>(h)) == ZY_E_NULL_HANDLE; }},
      {"Zone::setEnvironment", [&](const Object& h) { return zone.setEnvironment(as<Environment>(h)) == ZY_E_NULL_HANDLE; }},
      {"Group::setPosition relative to", [&](const Object& h) {
         // The refusal code alone would not show that the group stayed put, so its position is
         // read on both sides of the call. Had the bad handle been taken for the null group, the
         // position would have become 1, 2, 3.
         const Vec3f before = group.position(Group());
         const bool refused = group.setPosition(as<Group>(h), v) == ZY_E_NULL_HANDLE;
         const Vec3f after = group.position(Group());
         return refused && after.x == before.x && after.y == before.y && after.z == before.z;
       }},
      {"Playback::play of", [&](const Object& h) { return playback.play(0, as<Animation>(h), 1, 0) == ZY_E_NULL_HANDLE; }},
      {"Instance::overlapping with a filter", [&](const Object& h) { return !instance.overlapping(h).isValid(); }},
      {"Zone::instancesInBox with a filter",
       [&](const Object& h) { return !zone.instancesInBox(everywhere, 1, h).isValid(); }},
      {"Zone::intersect excluding", [&](const Object& h) {
         // Only the false answer is checked here. The loop below then looks at the last error,
         // which separates a refused exclusion from a ray that simply met nothing.
         ZoneHit hit;
         return !zone.intersect(v, v, 0, as<Group>(h), hit, 10);
       }},
      {"List::setItem", [&](const Object& h) {
         // The outcome is judged by the item itself: after the refused store, index 0 must still
         // hold the target put there at the start of the test.
         list.setItem(0, h);
         return list.item(0) == target;
       }},
      {"ObjectIterator in a database", [](const Object& h) { return !ObjectIterator(Concept(), as<Database>(h)).valid(); }},
      {"ConceptIterator under", [](const Object& h) { return !ConceptIterator(as<Concept>(h), 0).valid(); }},
      {"ZytClientQuery::query of a relation", [&](const Object& h) { return !ZytClientQuery::query(dog, h).isValid(); }},
      {"ZytClientQuery::hasFact of a value", [&](const Object& h) { return !ZytClientQuery::hasFact(dog, color, h); }},
      {"create in a database", [](const Object& h) { return !ThingHandle::create(nullptr, as<Database>(h)).isValid(); }},
  };
  for (const Case& c : cases) {
    // Null is left out because these calls accept it with a meaning of its own, and the wrong-type
    // handle because it names a live object; the rule tested here concerns handles whose object is
    // gone.
    for (Kind kind : {DESTROYED, CLOSED}) {
      // Clears the code left by the call before, which would be the same one and would satisfy the
      // check below even if this call reported nothing.
      Utils::clearLastError();
      EXPECT_TRUE(c.refused(handleOf(kind))) << c.name << (kind == DESTROYED ? ", destroyed" : ", closed");
      // Several cases can only answer an invalid handle or false, so this is where the reason is
      // checked. It runs after the whole lambda, so in cases that read a position or an item after
      // the refusal, those successful reads must not reset the error.
      EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE) << c.name << (kind == DESTROYED ? ", destroyed" : ", closed");
    }
  }
  ASSERT_EQ(sweep.flush(), ZY_OK);
  EXPECT_TRUE(fileBytes("sweep.zy") == sweepBytes) << "a refused call changed the database";
}

// Applies the table of general operations in the same way as the world sweep, but with readable
// kind names in its messages.
TEST_F(BadInput, EveryOperationWithEveryBadHandle) {
  const std::vector<Operation> ops = operations();
  const Kind kinds[] = {NULL_HANDLE, DESTROYED, WRONG_TYPE, CLOSED};
  // Indexed directly by the Kind value, so the words sit at 1, 2, 4 and 8 and the gaps are empty
  // strings. The highest index, 8, is why there are nine entries; a further kind of 16 would need
  // the array extended to seventeen.
  const char* const names[] = {"", "null", "destroyed", "", "wrong type", "", "", "", "closed"};
  for (const Operation& op : ops) {
    for (Kind kind : kinds) {
      if (!(op.kinds & kind)) continue;
      EXPECT_TRUE(op.call(handleOf(kind))) << op.name << " with a " << names[kind] << " handle";
    }
  }
  // The target was handed to many calls as the good argument, as an asset, a list item or a
  // transfer source, and has to come through them all alive.
  EXPECT_TRUE(target.isValid());
  ASSERT_EQ(sweep.flush(), ZY_OK);
  EXPECT_TRUE(fileBytes("sweep.zy") == sweepBytes) << "the sweep changed the database";
  // This file is compared without a flush, as the test holds no open database for it. It shows
  // that calls through the stale handle did not write to the file it came from.
  EXPECT_TRUE(fileBytes("closed.zy") == closedBytes);
}

}  // namespace
