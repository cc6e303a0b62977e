// Databases: a round trip of everything made in a database that receives
// objects, the database read from a disc image through the disc server,
// the open flags and their refusals, strict saving, the database of an
// object, and the full purge.
#include <sys/stat.h>

#include "api_fixture.h"
#include "api/clientlink.h"
#include "iop/cdvdman.h"
#include "kernel/kb/kbconst.h"
#include "kernel/store/memmedia.h"
#include "sys/ps2/discwellclient.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "world/reslink.h"
#include "world/world.h"
#include "api/nsid.h"

namespace {

using Zy::Concept;
using Zy::Database;

class Databases : public ApiTest {
protected:
  Zy::Object thing(const char* name) { return Zy::findByName<Zy::Object>(name, storedClassName<Thing>()); }
  static u32 numberOf(const Zy::Object& object) {
    Thing* t = Zy::implOf<Thing>(object);
    return t ? t->number : 0;
  }
  // Everything the round trip checks, made in a database opened for new
  // objects: concepts, facts, a value, a rename and a destroyed object.
  void fill(const Database& db) {
    const Concept animal = Concept::create("Animal", Concept(), db);
    const Concept dog = Concept::create("Dog", animal, db);
    const Concept color = Concept::create("color", Concept(), db);
    const Concept weight = Concept::create("weight", Concept(), db);
    ASSERT_EQ(dog.assertFact(color, Concept::create("Red", Concept(), db)), ZY_OK);
    ASSERT_EQ(dog.assertFact(weight, Concept(12.5f)), ZY_OK);
    ASSERT_TRUE(makeThing("lamp", db, 1).rename("lantern"));
    ASSERT_EQ(makeThing("gone", db, 2).destroy(), ZY_OK);
    ASSERT_TRUE(makeThing("kept", db, 3).isValid());
    ASSERT_EQ(Concept::create("Passing", Concept(), db).destroy(), ZY_OK);
  }
  void checkFilled() {
    EXPECT_EQ(numberOf(thing("lantern")), 1u);
    EXPECT_FALSE(thing("lamp").isValid());
    EXPECT_FALSE(thing("gone").isValid());
    EXPECT_EQ(numberOf(thing("kept")), 3u);
    const Concept dog("Dog");
    EXPECT_TRUE(dog.isA(Concept("Animal")));
    EXPECT_TRUE(Zy::ZytClientQuery::hasFact(dog, Concept("color"), Concept("Red")));
    const Zy::Object query = Zy::ZytClientQuery::query(dog, Concept("weight"));
    ASSERT_TRUE(Zy::ZytClientQuery::isValid(query));
    EXPECT_EQ(Concept::cast(Zy::ZytClientQuery::value(query)).isValid(), false);
    const Concept value = Zy::handleFor<Concept>(Zy::recordOf(Zy::ZytClientQuery::value(query)));
    EXPECT_EQ(value.valueAsFloat(), 12.5f);
    EXPECT_FALSE(Concept("Passing").isValid());
  }
};

TEST_F(Databases, ARoundTrip) {
  Zy::Object lantern;
  {
    Database db(path("round.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    EXPECT_EQ(db.flags(), 3);
    fill(db);
    if (HasFatalFailure()) return;
    lantern = thing("lantern");
    ASSERT_TRUE(lantern.isValid());
    // Resolved in this frame and changed: the close must let go of it.
    Zy::implOf<Thing>(lantern)->number = 11;
    Zy::implOf<Thing>(lantern)->setModified(true);
    ASSERT_EQ(db.flush(), ZY_OK);
    Zy::implOf<Thing>(lantern)->number = 1;
    Zy::implOf<Thing>(lantern)->setModified(true);
  }
  // The last handle closed it: handles of its objects stop resolving and
  // hold nothing loaded.
  EXPECT_FALSE(lantern.isValid());
  EXPECT_TRUE(Zy::SidEntry::of(lantern.sid())->loaded.isNull());
  Utils::clearLastError();
  EXPECT_EQ(lantern.destroy(), ZY_E_NULL_HANDLE);
  const ZytOIDRefBase* record = nullptr;
  EXPECT_EQ(Zy::SidTable::instance().resolveRef(lantern.sid(), record, true), ZY_E_NULL_HANDLE);
  endFrame();

  {
    Database db(path("round.zy").c_str(), 1);
    ASSERT_TRUE(db.isValid());
    EXPECT_EQ(db.flags(), 1);
    checkFilled();
  }
  // The file opens in the store without the API.
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String(path("round.zy").c_str()), 0, 1, 1, &v), ZY_OK);
  ASSERT_EQ(kb->openVolumeScope(v), ZY_OK);
  ZytOIDRef<> kept;
  kb->findNamedObject("kept", storedClassName<Thing>().cStr(), kept);
  ASSERT_FALSE(kept.isNull());
  StorablePtr live;
  kept.deref(live);
  EXPECT_EQ(live.as<Thing>()->number, 3u);
  EXPECT_TRUE(Database::ofObject(Zy::handleFor<Zy::Object>(kept)) == Database());  // not opened by the API
}

TEST_F(Databases, ADatabaseOnADiscImage) {
  const std::string disc = hostDir + "/disc";
  ::mkdir(disc.c_str(), 0777);
  {
    Database db(path("disc/GAME.ZY").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    fill(db);
    if (HasFatalFailure()) return;
  }
  endFrame();
  const std::string image = dwtest::makeIso(disc, hostDir + "/game.iso");
  sysStartupReset();
  iop::host::cdSetImage(image.c_str(), iop::SCECdPS2DVD);
  sysStartup("");
  ASSERT_TRUE(DiscwellClient::isBound());
  {
    Database db("cdrom0:\\GAME.ZY;1", 1);
    EXPECT_TRUE(db.isValid());
    EXPECT_EQ(db.flags(), 1);
    EXPECT_TRUE(db.name() == "cdrom0:\\GAME.ZY;1");
    checkFilled();
  }
  iop::host::cdSetImage(nullptr, 0);
}

TEST_F(Databases, OpenFlags) {
  struct Case {
    int flags;
    ZyResult code;
    int reported;
  } cases[] = {{1, ZY_OK, 1}, {2, ZY_OK, 2}, {3, ZY_OK, 3}, {5, ZY_OK, 1}, {-1, ZY_OK, 1}};
  {
    Database make(path("flags.zy").c_str(), 3);
    make.flush();
  }
  for (const Case& c : cases) {
    Database db;
    EXPECT_EQ(db.connect(path("flags.zy").c_str(), c.flags), c.code) << c.flags;
    EXPECT_EQ(db.flags(), c.reported) << c.flags;
    EXPECT_TRUE(db.setFlags(c.reported)) << c.flags;
    for (int other : {0, 1, 2, 3, 5}) {
      if (other != c.reported) {
        EXPECT_FALSE(db.setFlags(other)) << c.flags << " " << other;
      }
    }
    EXPECT_EQ(db.flags(), c.reported) << "setFlags changes nothing";
  }

  // Flags 0 are refused with a check message.
  errors->lines.clear();
  Database none;
  EXPECT_EQ(none.connect(path("flags.zy").c_str(), 0), ZY_E_INVALIDARG);
  EXPECT_EQ(errors->lines.at(0), "error|api|Invalid database open flags");
  EXPECT_FALSE(none.isValid());
  EXPECT_TRUE(none.name() == "");
  EXPECT_FALSE(Database(path("flags.zy").c_str(), 0).isValid());

  // The same path twice.
  Database first(path("flags.zy").c_str(), 1);
  ASSERT_TRUE(first.isValid());
  Database second;
  EXPECT_EQ(second.connect(path("flags.zy").c_str(), 1), ZY_E_DB_CONNECTED);
  EXPECT_FALSE(second.isValid());
  EXPECT_FALSE(Database(path("flags.zy").c_str(), 2).isValid());
  // A handle that already holds a database.
  errors->lines.clear();
  EXPECT_EQ(first.connect(path("other.zy").c_str(), 3), ZY_E_DB_CONNECTED);
  EXPECT_EQ(errors->lines.at(0), "error|database|The database is already connected");
  EXPECT_TRUE(first.name() == path("flags.zy").c_str());
  // A file that is not there cannot be read.
  EXPECT_EQ(Database().connect(path("missing.zy").c_str(), 1), ZY_E_FILE_NOT_FOUND);
}

RAMedia* memMedia(const String& path) { return new MemMedia(path.cStr()); }

// The application's start-up check, as the application fills it in.
class CountingClient : public Zy::ZytClientLink {
public:
  void checkInit() override { ++checks; }
  ZyResult watchResidency(const Zy::Object&, Zy::ResidencyListener*) override { return ZY_OK; }
  void unwatchResidency(const Zy::Object&, Zy::ResidencyListener*) override {}
  int checks = 0;
};

TEST_F(Databases, OpeningAsksTheApplicationWhetherItStarted) {
  EXPECT_EQ(Zy::ZytClientLink::installed(), nullptr);
  errors->lines.clear();
  EXPECT_TRUE(Database(path("app.zy").c_str(), 3).isValid());  // nothing to ask
  EXPECT_TRUE(errors->lines.empty());
  CountingClient client;
  Zy::ZytClientLink::install(&client);
  EXPECT_TRUE(Database(path("app.zy").c_str(), 1).isValid());
  Database connected;
  EXPECT_EQ(connected.connect(path("missing.zy").c_str(), 1), ZY_E_FILE_NOT_FOUND);
  Zy::ZytClientLink::install(nullptr);
  EXPECT_EQ(client.checks, 2);
}

TEST_F(Databases, AReceivingDatabaseOnAFileThatCanOnlyBeRead) {
  MemFiles::reset();
  VolumeHeader::setMediaFactory(&memMedia);
  {
    Database make("mem:locked.zy", 3);
    ASSERT_TRUE(make.isValid());
    Concept::create("Old", Concept(), make);
  }
  endFrame();
  MemFiles::readOnly()["mem:locked.zy"] = true;
  const std::string bytes = MemFiles::get("mem:locked.zy");
  {
    Database other("mem:other.zy", 3);
    Database locked;
    EXPECT_EQ(locked.connect("mem:locked.zy", 3), ZY_S_READ_ONLY);
    EXPECT_EQ(locked.flags(), 1);
    // Objects created with it go elsewhere; concepts are refused.
    const Zy::Object made = makeThing("made", locked);
    ASSERT_TRUE(made.isValid());
    EXPECT_EQ(Database::ofObject(made), other);
    EXPECT_FALSE(Concept::create("New", Concept(), locked).isValid());
    EXPECT_EQ(locked.flush(), ZY_OK);
  }
  EXPECT_EQ(MemFiles::get("mem:locked.zy"), bytes);
  VolumeHeader::setMediaFactory(nullptr);
  MemFiles::reset();
}

TEST_F(Databases, StrictSaving) {
  {
    Database make(path("strict.zy").c_str(), 3);
    makeThing("stone", make, 5);
  }
  endFrame();
  {
    Database writable(path("strict.zy").c_str(), 2);
    EXPECT_TRUE(writable.isSaveStrict());
    EXPECT_EQ(writable.setSaveStrict(false), ZY_E_INVALIDARG);
  }
  EXPECT_TRUE(Database().isSaveStrict());
  EXPECT_EQ(Database().setSaveStrict(true), ZY_E_INVALIDARG);

  Database readOnly(path("strict.zy").c_str(), 1);
  ASSERT_TRUE(readOnly.isValid());
  EXPECT_TRUE(readOnly.isSaveStrict());
  const Zy::Object stone = thing("stone");
  ZytOIDRef<> record(Zy::recordOf(stone));
  struct Case {
    bool strict;
    bool saved;
    bool keptModified;
  } cases[] = {{true, false, true}, {false, true, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(readOnly.setSaveStrict(c.strict), ZY_OK);
    EXPECT_EQ(readOnly.isSaveStrict(), c.strict);
    Zy::implOf<Thing>(stone)->number = 6;
    Zy::implOf<Thing>(stone)->setModified(true);
    EXPECT_EQ(record.save(), c.saved) << c.strict;
    EXPECT_EQ(record->isModifiedFlag(), c.keptModified) << c.strict;
  }
}

TEST_F(Databases, TheDatabaseOfAnObject) {
  Database a(path("a.zy").c_str(), 3);
  const Zy::Object inA = makeThing("inA", a);
  const Zy::Object loose = makeThing(nullptr, a);
  EXPECT_EQ(Database::ofObject(inA), a);
  EXPECT_FALSE(Database::ofObject(loose).isValid());
  EXPECT_FALSE(Database::ofObject(Zy::Object()).isValid());
  EXPECT_EQ(Database::cast(a), a);
  EXPECT_FALSE(Database::cast(inA).isValid());
  EXPECT_EQ(static_cast<const Zy::SidHandle&>(a).typeId(), 1115u);
  EXPECT_FALSE(a.hasClumpTree());
}

TEST_F(Databases, AllZones) {
  Database db(path("zones.zy").c_str(), 3);
  // Without a zone class concept the walk covers every stored object.
  makeThing("one", db, 1);
  db.flush();
  Zy::ObjectIterator everything = Database::allZones();
  ASSERT_TRUE(everything.valid());
  EXPECT_EQ(numberOf(everything.current()), 1u);
  // With one: the objects whose concept is a kind of it.
  const Concept zones = Concept::create("ZytCell", Concept(), db);
  const Zy::Object hall = makeThing("hall", db, 2);
  ASSERT_EQ(Concept(hall).addParent(zones), ZY_OK);
  Zy::ObjectIterator only = Database::allZones();
  ASSERT_TRUE(only.valid());
  EXPECT_EQ(only.current(), hall);
  only.next();
  EXPECT_FALSE(only.valid());
}

TEST_F(Databases, PurgeAllUnloadsWhatNothingHolds) {
  Database db(path("purge.zy").c_str(), 3);
  const Zy::Object held = makeThing("held", db, 1);
  const OID older = makeThing("older", db, 2).oid();
  const OID newer = makeThing("newer", db, 3).oid();
  ASSERT_EQ(db.flush(), ZY_OK);
  // Entries parked in both generations.
  Zy::SidTable& table = Zy::SidTable::instance();
  table.setDeferral(1);
  const Zy::Sid parkedOld = Zy::Object::fromOid(older).sid();
  table.purge();
  const Zy::Sid parkedNew = Zy::Object::fromOid(newer).sid();
  ZytOIDRef<> olderRecord, newerRecord;
  store->find(older, olderRecord, nullptr);
  store->find(newer, newerRecord, nullptr);
  ASSERT_EQ(table.findEntry(olderRecord), parkedOld);
  ASSERT_EQ(table.findEntry(newerRecord), parkedNew);
  ASSERT_TRUE(olderRecord->isLoaded() && newerRecord->isLoaded());
  EXPECT_EQ(Database::purgeAll(), ZY_OK);
  EXPECT_EQ(table.findEntry(olderRecord), 0u);
  EXPECT_EQ(table.findEntry(newerRecord), 0u);
  EXPECT_FALSE(olderRecord->isLoaded());
  EXPECT_FALSE(newerRecord->isLoaded());
  // What a handle holds keeps its entry, not its instance.
  EXPECT_EQ(table.findEntry(Zy::recordOf(held)), held.sid());
  EXPECT_FALSE(Zy::recordOf(held)->isLoaded());
  EXPECT_EQ(numberOf(held), 1u);
}

// A scope of the world that leaves it when it goes, as residency's do.
class TestScope : public ZytStorable<TestScope>, public World::ZytScope {
public:
  TestScope() { ZytWorld::instance()->addScope(this); }
  ~TestScope() override { ZytWorld::instance()->removeScope(this); }
  ZytOIDRef<> target() override { return ZytOIDRef<>(); }
  u32 depth() override { return 0; }
};

bool inWorld(World::ZytScope* scope) { return ZytWorld::instance()->scopes().find(scope); }

TEST_F(Databases, PurgeAllTakesTheScopesOutAndBack) {
  Zy::SidTable::instance().setDeferral(1);
  TestScope* held = new TestScope();
  TestScope* parked = new TestScope();
  const Zy::Object heldHandle = Zy::handleFor<Zy::Object>(ZytOIDRef<>(held->record()));
  // A list keeps the second scope's entry parked once its handle goes.
  Zy::List list = Zy::List::create();
  list.setItem(0, Zy::handleFor<Zy::Object>(ZytOIDRef<>(parked->record())));
  list = Zy::List();
  ASSERT_TRUE(inWorld(held) && inWorld(parked));
  EXPECT_EQ(Database::purgeAll(), ZY_OK);
  // The scope that a handle holds is back; the other went with its entry,
  // and took itself out of the world.
  EXPECT_TRUE(inWorld(held));
  EXPECT_EQ(ZytWorld::instance()->scopes().count(), 1u);
}

}  // namespace
