// Copying and moving objects between databases, and committing clumps:
// the transfer's codes between databases opened with flags 3 and with
// flags 1 or 2, handles that follow a moved object, clips that travel with
// their bytes, and clumps whose elements lie side by side in the target
// and load from there.
#include <algorithm>
#include <cstring>

#include "api/apiconcept.h"
#include "api_fixture.h"
#include "clip/clip.h"
#include "clump_layout.h"
#include "kernel/kb/kbscope.h"
#include "kernel/store/storei.h"
#include "residency/clump.h"
#include "support/allocsweep.h"

namespace {

using namespace Zy;

std::string bytesOf(u32 n, unsigned seed) {
  std::string s(n, '\0');
  for (u32 i = 0; i < n; ++i) s[i] = (char)((i * 131 + seed * 7) >> 3);
  return s;
}

std::string clipBytes(const Clip& clip) {
  std::string out(clip.size(), '\0');
  if (!out.empty()) clip.read(0, &out[0], (u32)out.size(), nullptr);
  return out;
}

class TransferTest : public ApiTest {
protected:
  static Object thingNamed(const char* name) {
    Object o;
    o.adoptSid(findNamedSid(name, storedClassName<Thing>()));
    return o;
  }

  VolumeHeader* volumeOf(const Database& db) { return databaseVolume(db); }

  // Whether the volume's index holds an object of the id.
  bool holds(VolumeHeader* volume, const OID& id) {
    ZytOIDRef<> found;
    VolumeHeader* in = volume;
    store->find(id, found, &in);
    return !found.isNull();
  }

  // The bytes of the clip of the id that the volume holds.
  std::string bytesIn(VolumeHeader* volume, const OID& id) {
    ZytOIDRef<> found;
    VolumeHeader* in = volume;
    store->find(id, found, &in);
    StorablePtr hold;
    ZytClip* clip = !found.isNull() && ZY_SUCCEEDED(found.deref(hold)) ? dynamic_cast<ZytClip*>(hold.get()) : nullptr;
    std::string out(clip ? clip->size() : 0, '\0');
    if (!out.empty() && !clip->read(0, &out[0], (u32)out.size(), nullptr)) out.clear();
    return out;
  }

  // The value the database's object map keeps under key (unset when none).
  OID mappedTo(const Database& db, const OID& key) {
    ZytKBScope* scope = kb->scopeOfVolume(volumeOf(db));
    StorablePtr hold;
    if (!scope || scope->objectMap().isNull() || ZY_FAILED(scope->objectMap().deref(hold))) return OID();
    ZytKBObjectMap* map = hold.as<ZytKBObjectMap>();
    if (!map || map->root().isNull()) return OID();
    ZytObjectMapTree::Cursor cursor(*map, true);
    return cursor.seek(OID3(key)) ? OID(cursor.currentValue()) : OID();
  }

  // A database file with one named Thing, written and closed.
  void makeFile(const char* file, const char* thing, u32 number) {
    {
      const Database db(path(file).c_str(), 3);
      makeThing(thing, db, number);
      ASSERT_EQ(db.flush(), ZY_OK);
    }
    endFrame();
  }
};

TEST_F(TransferTest, CodesBetweenDatabases) {
  makeFile("kept.zy", "kept", 1);
  const Database source(path("source.zy").c_str(), 3);
  const Database target(path("target.zy").c_str(), 3);
  const Database readOnly(path("kept.zy").c_str(), 1);
  const ThingHandle a = makeThing("a", source, 7);
  const ThingHandle b = makeThing("b", source, 8);
  ASSERT_EQ(source.flush(), ZY_OK);

  EXPECT_EQ(a.copyToDatabase(source), TRANSFER_ALREADY_THERE);
  EXPECT_EQ(a.copyToDatabase(target), ZY_OK);
  EXPECT_EQ(a.copyToDatabase(target), TRANSFER_ALREADY_THERE);
  // The copy is a new record in the target; the handle still names the
  // source's.
  EXPECT_TRUE(holds(volumeOf(target), a.oid()));
  EXPECT_EQ(Database::ofObject(a), source);
  // Into or out of databases that take nothing new.
  EXPECT_EQ(b.copyToDatabase(readOnly), ZY_E_INVALIDARG);
  const Object keptObject = thingNamed("kept");
  ASSERT_TRUE(keptObject.isValid());
  EXPECT_EQ(keptObject.moveToDatabase(target), ZY_E_INVALIDARG);
  EXPECT_TRUE(holds(volumeOf(readOnly), keptObject.oid()));
  EXPECT_EQ(keptObject.copyToDatabase(target), ZY_OK) << "copying out of a database opened for reading";
  // Transient objects and null databases.
  EXPECT_EQ(ThingHandle::create(nullptr, Database()).copyToDatabase(target), ZY_E_INVALIDARG);
  EXPECT_EQ(a.copyToDatabase(Database()), ZY_E_NULL_HANDLE);
  EXPECT_EQ(Object().moveToDatabase(target), ZY_E_INVALIDARG);
}

TEST_F(TransferTest, IntoADatabaseOpenedWithFlagsTwo) {
  makeFile("other.zy", "other", 1);
  const Database source(path("source.zy").c_str(), 3);
  const Database writable(path("other.zy").c_str(), 2);
  ASSERT_TRUE(writable.isValid());
  const ThingHandle a = makeThing("a", source, 7);
  EXPECT_EQ(a.copyToDatabase(writable), ZY_E_INVALIDARG);
  EXPECT_EQ(a.moveToDatabase(writable), ZY_E_INVALIDARG);
  EXPECT_FALSE(holds(volumeOf(writable), a.oid()));
}

TEST_F(TransferTest, AMovedObjectKeepsItsHandlesAndItsName) {
  const Database source(path("source.zy").c_str(), 3);
  const Database target(path("target.zy").c_str(), 3);
  const ThingHandle a = makeThing("mover", source, 42);
  const Object older = a;
  const OID id = a.oid();
  ASSERT_EQ(a.moveToDatabase(target), ZY_OK);
  EXPECT_TRUE(older.isValid());
  EXPECT_EQ(older.oid(), id);
  EXPECT_EQ(Database::ofObject(older), target);
  EXPECT_FALSE(holds(volumeOf(source), id));
  EXPECT_TRUE(holds(volumeOf(target), id));
  EXPECT_EQ(implOf<Thing>(older)->number, 42u);
  EXPECT_EQ(thingNamed("mover"), older);
  EXPECT_EQ(older.name(), "mover");
  EXPECT_EQ(a.moveToDatabase(target), TRANSFER_ALREADY_THERE);
  // Saved in the target, gone from the source for good.
  ASSERT_EQ(target.flush(), ZY_OK);
  ASSERT_EQ(source.flush(), ZY_OK);
}

TEST_F(TransferTest, NamesTheTargetGivesToAnotherObject) {
  const Database source(path("source.zy").c_str(), 3);
  const Database target(path("target.zy").c_str(), 3);
  const ThingHandle there = makeThing("twin", target, 2);
  // An object of the same name in the source's own scope.
  const ThingHandle here = ThingHandle::create(nullptr, Database());
  ASSERT_TRUE(store->intern(recordOf(here), volumeOf(source)));
  ASSERT_EQ(kb->createNamedObject(recordOf(here), "twin", storedClassName<Thing>().cStr()), 1);
  EXPECT_EQ(here.moveToDatabase(target), TRANSFER_MOVE_NAME_TAKEN);
  EXPECT_TRUE(holds(volumeOf(source), here.oid()));
  EXPECT_FALSE(holds(volumeOf(target), here.oid()));
  EXPECT_EQ(here.copyToDatabase(target), TRANSFER_FACTS_LEFT);
  EXPECT_TRUE(holds(volumeOf(target), here.oid()));
  EXPECT_TRUE(there.isValid());
  // A clip of such a name is not copied at all.
  const Clip song = Clip::create("song", "audio/x-vag", "abc", 3, target);
  const Clip other = Clip::create(nullptr, "audio/x-vag", "abc", 3, Database());
  ASSERT_TRUE(store->intern(recordOf(other), volumeOf(source)));
  ASSERT_EQ(kb->createNamedObject(recordOf(other), "song", clipClassName().cStr()), 1);
  EXPECT_EQ(other.copyToDatabase(target), TRANSFER_CLIP_NAME_TAKEN);
  EXPECT_FALSE(holds(volumeOf(target), other.oid()));
  EXPECT_TRUE(song.isValid());
}

// A named object with a fact copied or moved into another database, both
// opened afresh (nothing of them in memory), each request refused in turn.
// A copy: done with its facts and named in both; copied with its facts left
// in the source; or nothing copied. A move: done, its facts and its name
// with it (mapped to its concept in the target, in neither way in the
// source); or out of memory with the object, its facts and its name where
// they were. Never a move or a copy answered done with its facts or its
// name left behind.
TEST_F(TransferTest, FactsThatFindNoMemoryAreLeftOnlyAsAnswered) {
  for (const bool move : {false, true}) {
    u32 round = 0;
    allocsweep::sweep(move ? "object moved with its facts" : "object copied with its facts",
                      [&](const allocsweep::Run& run) {
      const std::string run_ = (move ? "m" : "c") + std::to_string(round);
      const std::string from = "from" + run_ + ".zy", to = "to" + run_ + ".zy";
      ++round;
      std::unique_ptr<Database> source, target;
      Object door;
      OID id, conceptBefore;
      ZytOIDRef<> color, red;
      {
        allocsweep::Unrefused unrefused;
        {
          const Database db(path(from).c_str(), 3);
          const Object made = makeThing("door", db, 5);
          ASSERT_EQ(Concept::of(made).assertFact(Concept::create("color", Concept(), db),
                                                 Concept::create("Red", Concept(), db)),
                    ZY_OK);
          ASSERT_EQ(db.flush(), ZY_OK);
        }
        endFrame();
        source.reset(new Database(path(from).c_str(), 3));
        target.reset(new Database(path(to).c_str(), 3));
        door = thingNamed("door");
        ASSERT_TRUE(door.isValid());
        id = door.oid();
        color = recordOf(Concept("color"));
        red = recordOf(Concept("Red"));
        conceptBefore = mappedTo(*source, id);
        ASSERT_TRUE(OID::isSet(conceptBefore));
      }
      Utils::clearLastError();
      const ZyResult r = move ? door.moveToDatabase(*target) : door.copyToDatabase(*target);
      run.recover();
      allocsweep::Unrefused unrefused;
      // The door's concept in a database's scope, and whether it has the fact.
      auto factIn = [&](const Database& db, bool* named) {
        ZytOIDRef<> concept;
        kb->scopeOfVolume(volumeOf(db))->findConcept("Thing$door", concept);
        *named = !concept.isNull();
        return *named && kb->hasFact(concept, color, red);
      };
      // Named: its concept found by label and mapped to the door both ways.
      auto mappedIn = [&](const Database& db) {
        ZytOIDRef<> concept;
        kb->scopeOfVolume(volumeOf(db))->findConcept("Thing$door", concept);
        const OID to = mappedTo(db, id);
        return !concept.isNull() && OID::isSet(to) && to == concept.oid() && mappedTo(db, to) == id;
      };
      bool namedThere = false, namedHere = false;
      const bool factThere = factIn(*target, &namedThere), factHere = factIn(*source, &namedHere);
      const bool inTarget = holds(volumeOf(*target), id), inSource = holds(volumeOf(*source), id);
      const bool mappedThere = mappedIn(*target), mappedHere = mappedIn(*source);
      const bool anyMapThere = OID::isSet(mappedTo(*target, id));
      const bool anyMapHere = OID::isSet(mappedTo(*source, id)) || OID::isSet(mappedTo(*source, conceptBefore));
      if (r == ZY_OK) {
        EXPECT_TRUE(inTarget && factThere) << "done without its facts";
        EXPECT_TRUE(mappedThere) << "done without its name in the target";
        EXPECT_EQ(inSource, !move);
        EXPECT_EQ(namedHere, !move);
        EXPECT_EQ(factHere, !move);
        EXPECT_EQ(mappedHere, !move);
        EXPECT_EQ(anyMapHere, !move) << "the source's map still names it";
      } else if (r == TRANSFER_FACTS_LEFT) {
        EXPECT_FALSE(move);
        EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
        EXPECT_TRUE(inTarget && inSource && factHere && mappedHere);
        EXPECT_FALSE(namedThere || anyMapThere);
      } else {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        EXPECT_TRUE(inSource && factHere && mappedHere) << "the object, its facts or its name left the source";
        EXPECT_FALSE(inTarget || namedThere || anyMapThere) << "something of it in the target";
      }
      target.reset();
      source.reset();
      door = Object();
      endFrame();
    });
  }
}

// A clip of several packets copied or moved into another database, both
// opened afresh, each request refused in turn: done, the target holding
// the clip with its bytes (and, moved, the source no more); or out of
// memory with the clip in the source as it was and nothing of it in the
// target. A copy may leave its name in the source (answered so).
TEST_F(TransferTest, AClipTransferredWithoutMemoryIsWholeOrNotInTheTarget) {
  const std::string bytes = bytesOf(20000, 3);
  for (const bool move : {false, true}) {
    u32 round = 0;
    allocsweep::sweep(move ? "clip moved" : "clip copied", [&](const allocsweep::Run& run) {
      const std::string run_ = (move ? "m" : "c") + std::to_string(round++);
      const std::string from = "clipfrom" + run_ + ".zy", to = "clipto" + run_ + ".zy";
      std::unique_ptr<Database> source, target;
      Clip clip;
      OID id;
      {
        allocsweep::Unrefused unrefused;
        {
          const Database db(path(from).c_str(), 3);
          ASSERT_TRUE(Clip::create("tune", "application/octet-stream", bytes.data(), (u32)bytes.size(), db).isValid());
          ASSERT_EQ(db.flush(), ZY_OK);
        }
        endFrame();
        source.reset(new Database(path(from).c_str(), 3));
        target.reset(new Database(path(to).c_str(), 3));
        clip = Clip::find("tune", nullptr);
        ASSERT_TRUE(clip.isValid());
        id = clip.oid();
      }
      Utils::clearLastError();
      const ZyResult r = move ? clip.moveToDatabase(*target) : clip.copyToDatabase(*target);
      const ZyResult raised = Utils::lastError();
      run.recover();
      allocsweep::Unrefused unrefused;
      const bool inTarget = holds(volumeOf(*target), id), inSource = holds(volumeOf(*source), id);
      if (r == ZY_OK || r == TRANSFER_FACTS_LEFT) {
        // Copied, its name perhaps left in the source for want of memory.
        EXPECT_TRUE(r == ZY_OK || !move);
        EXPECT_TRUE(inTarget);
        EXPECT_EQ(inSource, !move);
      } else {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(raised, ZY_E_OUTOFMEMORY);
        EXPECT_TRUE(inSource) << "the clip left the source";
        EXPECT_FALSE(inTarget) << "a clip in the target for a transfer answered out of memory";
      }
      EXPECT_TRUE(clipBytes(clip) == bytes) << "the clip lost bytes";
      if (inTarget) {
        EXPECT_TRUE(bytesIn(volumeOf(*target), id) == bytes) << "the target's clip lost bytes";
      }
      clip = Clip();
      target.reset();
      source.reset();
      endFrame();
    });
  }
}

TEST_F(TransferTest, ClipsTravelWithTheirBytes) {
  const std::string bytes = bytesOf(300000, 1);
  {
    const Database source(path("source.zy").c_str(), 3);
    const Database target(path("target.zy").c_str(), 3);
    const Clip named = Clip::create("song", "application/octet-stream", bytes.data(), (u32)bytes.size(), source);
    ASSERT_TRUE(Clip::create("moving", "application/octet-stream", bytes.data(), (u32)bytes.size(), source).isValid());
    const Clip loose = Clip::create(nullptr, "text/plain", bytes.data(), 1000, Database());
    const Clip unnamed = Clip::create("unnamed", "text/plain", bytes.data(), 5000, source);
    ASSERT_TRUE(named.isValid() && unnamed.isValid());
    ASSERT_EQ(source.flush(), ZY_OK);
    // A copy lists the clip, then its packets in offset order.
    Utils::Vector<ZytOIDRef<>> out;
    ASSERT_EQ(transferObject(recordOf(named), out, volumeOf(target), true, false, false), ZY_OK);
    ASSERT_GE(out.count(), 3u);
    EXPECT_EQ(out[0].oid(), named.oid());
    StorablePtr hold;
    ASSERT_EQ(out[0].deref(hold), ZY_OK);
    const ZytClip* copy = dynamic_cast<ZytClip*>(hold.get());
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(out.count(), copy->packetCount() + 1);
    u32 end = 0;
    for (u32 i = 0; i < copy->packetCount(); ++i) {
      EXPECT_TRUE(out[i + 1] == copy->entryAt(i).packet);
      EXPECT_EQ(copy->entryAt(i).start, end);
      end += copy->entryAt(i).size;
      EXPECT_TRUE(holds(volumeOf(target), out[i + 1].oid()));
    }
    EXPECT_EQ(end, bytes.size());
    hold.release();
    out.clear();
    EXPECT_TRUE(holds(volumeOf(source), named.oid())) << "a copy leaves the source";
    // A clip without a name moves too: gone from the source.
    Utils::Vector<ZytOIDRef<>> moved;
    const ZytOIDRef<> unnamedRecord(recordOf(unnamed));
    kb->forgetObject(unnamedRecord);
    ASSERT_EQ(unnamed.moveToDatabase(target), ZY_OK);
    EXPECT_FALSE(holds(volumeOf(source), unnamed.oid()));
    EXPECT_TRUE(holds(volumeOf(target), unnamed.oid()));
    EXPECT_TRUE(clipBytes(unnamed) == bytes.substr(0, 5000));
    EXPECT_EQ(loose.moveToDatabase(target), ZY_E_INVALIDARG);
    ASSERT_EQ(target.flush(), ZY_OK);
    ASSERT_EQ(source.flush(), ZY_OK);
  }
  endFrame();
  {
    // Moved: read from the target after the source is closed.
    const Database source(path("source.zy").c_str(), 3);
    const Database target(path("target.zy").c_str(), 3);
    const Clip moving = Clip::find("moving", nullptr);
    ASSERT_EQ(moving.moveToDatabase(target), ZY_OK);
    ASSERT_EQ(target.flush(), ZY_OK);
    ASSERT_EQ(source.flush(), ZY_OK);
  }
  endFrame();
  {
    const Database target(path("target.zy").c_str(), 1);
    for (const char* name : {"moving", "song"}) {
      const Clip clip = Clip::find(name, nullptr);
      ASSERT_TRUE(clip.isValid()) << name;
      EXPECT_EQ(Database::ofObject(clip), target);
      EXPECT_TRUE(clipBytes(clip) == bytes) << name;
    }
  }
  endFrame();
  {
    const Database source(path("source.zy").c_str(), 1);
    EXPECT_FALSE(Clip::find("moving", nullptr).isValid()) << "the source no longer holds it";
    EXPECT_TRUE(Clip::find("song", nullptr).isValid()) << "a copy leaves it";
  }
}

// Clumps made by hand in the source: entries for stored objects, one of
// them marked as resident through the source cell.
class CommitTest : public TransferTest {
protected:
  ZytOIDRef<> makeClump(const Database& db, const std::vector<Object>& objects, const Object& inSource) {
    ZytClump* clump = new ZytClump(ZytOIDRef<>(), ZytOIDRef<>());
    const ZytOIDRef<> ref(clump->record());
    for (const Object& o : objects) EXPECT_TRUE(clump->insertEntry(recordOf(o), clump->entryCount()));
    if (inSource.isValid()) {
      ZytClumpAsset asset{ZytOIDRef<>(recordOf(inSource)), 0};
      EXPECT_GE(clump->addEntry(asset, true), 0);
    }
    EXPECT_TRUE(store->intern(ref, volumeOf(db)));
    return ref;
  }
};

TEST_F(CommitTest, ClumpsAreLaidOutContiguouslyAndLoad) {
  const std::string bytes = bytesOf(300000, 2);
  {
    const Database source(path("source.zy").c_str(), 3);
    const Database target(path("target.zy").c_str(), 3);
    const ThingHandle a = makeThing("a", source, 11), b = makeThing("b", source, 12);
    const ThingHandle c = makeThing("c", source, 13), d = makeThing("d", source, 14);
    const Clip song = Clip::create("song", "application/octet-stream", bytes.data(), (u32)bytes.size(), source);
    ASSERT_EQ(implOf<ZytClip>(song)->packetCount(), 2u);
    makeClump(source, {a, b, song}, d);
    makeClump(source, {b, c}, Object());
    ASSERT_EQ(source.flush(), ZY_OK);
    endFrame();
    // a, b, c, the clip and its two packets are copied; b's element is
    // written again for the second clump it is in.
    EXPECT_EQ(commitClumps(volumeOf(target), true), 7);
    EXPECT_FALSE(volumeOf(target)->appendOnly());
    EXPECT_EQ(commitClumps(nullptr, true), -1);
    const Database readOnly(path("source.zy").c_str(), 1);
    (void)readOnly;
    ASSERT_EQ(target.flush(), ZY_OK);
  }
  endFrame();
  {
    const Database target(path("target.zy").c_str(), 1);
    ASSERT_TRUE(target.isValid());
    const ZytOIDRef<> clumpClass = store->findNamed(::String("ZytClump"), nullptr);
    u32 clumps = 0;
    for (ObjectStoreIterator it(volumeOf(target), clumpClass.oid()); it.isValid(); it.next()) {
      ++clumps;
      StorablePtr hold;
      ASSERT_EQ(it.current().deref(hold), ZY_OK);
      const ZytClump* clump = dynamic_cast<ZytClump*>(hold.get());
      ASSERT_NE(clump, nullptr);
      expectContiguous(clump);
      expectEntriesLoadFrom(const_cast<ZytClump*>(clump), volumeOf(target));
    }
    EXPECT_EQ(clumps, 2u);
    // The copies kept their names, and the clip its bytes.
    EXPECT_EQ(implOf<Thing>(thingNamed("b"))->number, 12u);
    EXPECT_TRUE(clipBytes(Clip::find("song", nullptr)) == bytes);
    EXPECT_FALSE(thingNamed("d").isValid()) << "resident through the source: not copied";
  }
}

// A commit of a clump of two named objects, one with a fact, into a new
// database, the source opened afresh (nothing of it in memory), each
// request refused in turn. Answered whole: both copied, named, mapped to
// their concepts both ways and the fact with them. Out of memory (-1, raised):
// whatever was copied is named and mapped, or has nothing of its knowledge
// in the target; never a concept whose facts no object is mapped to.
TEST_F(CommitTest, KnowledgeThatFindsNoMemoryIsLeftOnlyAsAnswered) {
  {
    const Database db(path("source.zy").c_str(), 3);
    const ThingHandle a = makeThing("a", db, 11), b = makeThing("b", db, 12);
    ASSERT_EQ(Concept::of(a).assertFact(Concept::create("color", Concept(), db), Concept::create("Red", Concept(), db)),
              ZY_OK);
    makeClump(db, {a, b}, Object());
    ASSERT_EQ(db.flush(), ZY_OK);
  }
  endFrame();
  u32 round = 0;
  allocsweep::sweep("clumps committed with knowledge", [&](const allocsweep::Run& run) {
    const std::string to = "commit" + std::to_string(round++) + ".zy";
    std::unique_ptr<Database> source, target;
    OID ids[2];
    ZytOIDRef<> color, red;
    {
      allocsweep::Unrefused unrefused;
      source.reset(new Database(path("source.zy").c_str(), 3));
      target.reset(new Database(path(to).c_str(), 3));
      for (int k = 0; k < 2; ++k) {
        const Object thing = thingNamed(k ? "b" : "a");
        ASSERT_TRUE(thing.isValid());
        ids[k] = thing.oid();
      }
      color = recordOf(Concept("color"));
      red = recordOf(Concept("Red"));
    }
    Utils::clearLastError();
    const s32 r = commitClumps(volumeOf(*target), true);
    run.recover();
    allocsweep::Unrefused unrefused;
    ZytKBScope* scope = kb->scopeOfVolume(volumeOf(*target));
    ASSERT_NE(scope, nullptr);
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k ? "b" : "a");
      ZytOIDRef<> concept;
      scope->findConcept(k ? "Thing$b" : "Thing$a", concept);
      const bool named = !concept.isNull();
      const OID to = mappedTo(*target, ids[k]);
      const bool mapped = named && OID::isSet(to) && to == concept.oid() && mappedTo(*target, to) == ids[k];
      const bool fact = named && kb->hasFact(concept, color, red);
      const bool copied = holds(volumeOf(*target), ids[k]);
      if (r >= 0) {
        EXPECT_TRUE(copied && named && mapped) << "committed without its name";
        EXPECT_EQ(fact, k == 0) << "committed without its facts";
      } else {
        EXPECT_EQ(named, mapped) << "a concept in the target no object is mapped to";
        EXPECT_FALSE(OID::isSet(to) && !named) << "mapped to no concept";
        EXPECT_TRUE(!named || (copied && fact == (k == 0))) << "named without the object or its facts";
      }
    }
    if (r >= 0) {
      EXPECT_EQ(r, 2);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
    }
    target.reset();
    source.reset();
    endFrame();
  });
}

}  // namespace
