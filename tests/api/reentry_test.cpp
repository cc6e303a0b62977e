// The handle table entered again while it frees: a database freed by a
// purge whose close forgets its objects' entries, transient objects whose
// deletion lets go of further handles and references, and a program that
// ends with handles held by static objects.
#include <cstdlib>

#include "api_fixture.h"
#include "api/nsid.h"

namespace {

std::set<const void*>& liveHolders() {
  static std::set<const void*> live;
  return live;
}

// A transient object holding a handle, as a listener record would.
class Holder : public ZytStorable<Holder> {
public:
  Holder() { liveHolders().insert(this); }
  ~Holder() override { liveHolders().erase(this); }
  Zy::Object next;
};

Zy::Object handleOf(ZytStorableBase* object) { return Zy::handleFor<Zy::Object>(ZytOIDRef<>(object->record())); }

// A chain of holders, each holding the next by handle; the first one's
// handle is the only hold on the chain.
Zy::Object chain(u32 length) {
  Zy::Object head;
  for (u32 i = 0; i < length; ++i) {
    Holder* holder = new Holder();
    holder->next = head;
    head = handleOf(holder);
  }
  return head;
}

TEST_F(ApiTest, ADatabaseFreedByAPurgeForgetsItsObjects) {
  Zy::SidTable& table = Zy::SidTable::instance();
  table.setDeferral(1);
  Zy::Object first, second;
  {
    Zy::Database db(path("purged.zy").c_str(), 3);
    first = makeThing("first", db, 1);
    second = makeThing("second", db, 2);
    // Parked object entries in the same generation as the database's.
    Zy::Object::fromOid(makeThing("third", db, 3).oid());
    ASSERT_NE(Zy::implOf<Thing>(first), nullptr);
    // A list keeps the database's record from going with its handle.
    Zy::List list = Zy::List::create();
    list.setItem(0, db);
    db = Zy::Database();
    EXPECT_TRUE(first.isValid());
  }
  // The list went; the database's entry waits for the second purge.
  EXPECT_TRUE(first.isValid());
  table.purge();
  EXPECT_TRUE(first.isValid());
  EXPECT_EQ(store->volumeCount(), 1u);
  table.purge();
  EXPECT_EQ(store->volumeCount(), 0u);
  EXPECT_FALSE(first.isValid());
  EXPECT_FALSE(second.isValid());
  // Reopened: what was made is there.
  Zy::Database again(path("purged.zy").c_str(), 1);
  EXPECT_EQ(Zy::implOf<Thing>(Zy::findByName<Zy::Object>("third", storedClassName<Thing>()))->number, 3u);
}

TEST_F(ApiTest, ReleasesThatReleaseFurtherHandles) {
  Zy::SidTable& table = Zy::SidTable::instance();
  // At once, without deferral: each release frees the next entry.
  {
    Zy::Object head = chain(300);
    EXPECT_EQ(liveHolders().size(), 300u);
  }
  EXPECT_TRUE(liveHolders().empty());
  EXPECT_EQ(table.entryCount(), 0u);

  // With deferral: a transient object held by its handle alone still goes
  // at once, and so does the chain behind it.
  table.setDeferral(1);
  { Zy::Object head = chain(300); }
  EXPECT_TRUE(liveHolders().empty());

  // Freed by a purge: a list keeps the chain's head parked.
  Zy::List list = Zy::List::create();
  {
    Zy::Object head = chain(300);
    list.setItem(0, head);
  }
  list = Zy::List();
  EXPECT_EQ(liveHolders().size(), 300u);
  table.purge();
  table.purge();
  EXPECT_TRUE(liveHolders().empty());
  EXPECT_EQ(table.entryCount(), 0u);

  // A list that holds the last counts of transient objects' records.
  Thing* a = new Thing(1u);
  Thing* b = new Thing(2u);
  {
    Zy::List holding = Zy::List::create();
    holding.setItem(0, handleOf(a));
    holding.setItem(1, handleOf(b));
    EXPECT_TRUE(liveThings().count(a) && liveThings().count(b));
  }
  // Their own entries were parked; once those go, the list held the last
  // counts.
  EXPECT_TRUE(liveThings().count(a));
  table.purge();
  table.purge();
  EXPECT_FALSE(liveThings().count(a));
  EXPECT_FALSE(liveThings().count(b));
}

TEST_F(ApiTest, HandlesInStaticObjectsAtExit) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        static Zy::Database db(path("static.zy").c_str(), 3);
        static Zy::Object thing = makeThing("held", db, 4);
        static Zy::List list = Zy::List::create();
        list.setItem(0, thing);
        list.setItem(1, db);
        static Zy::Object holders = chain(50);
        Zy::SidTable::instance().setDeferral(1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
