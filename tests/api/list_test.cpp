// Lists: reading past the end, growth by setItem, null entries, one object
// at two indexes, the exact cast, independence, the refused indexes, the
// entries' counts, and a list stored and read back through its declared
// class.
#include "api_fixture.h"
#include "kernel/store/classdecl_check.h"
#include "api/detail/list.h"

ZY_REGISTER_STORABLE(TypedThing<3165>)

namespace {

TEST(ListDeclaration, TheDescriptionIsItsNativeClass) { checkDeclaredClasses({}, {"Thing"}); }

class Lists : public ApiTest {
protected:
  // A transient object held by the returned handle.
  static Zy::Object transient(u32 number) {
    Thing* thing = new Thing(number);
    return Zy::handleFor<Zy::Object>(ZytOIDRef<>(thing->record()));
  }
};

TEST_F(Lists, TheListTable) {
  const Zy::Object a = transient(1);
  const Zy::Object b = transient(2);
  const ZytOIDRef<> aRecord(Zy::recordOf(a));
  const u32 aCount = aRecord->refCount();

  Zy::List list = Zy::List::create();
  ASSERT_TRUE(list.isValid());
  Utils::clearLastError();
  EXPECT_EQ(list.count(), 0u);
  EXPECT_FALSE(list.item(0).isValid());
  EXPECT_EQ(Utils::lastError(), 0) << "reading past the end raises nothing";

  struct Step {
    u32 index;
    const Zy::Object* object;  // null: a null object
    u32 count;                 // the count after the step
  } steps[] = {
      {5, &a, 6},        // growth: entries 0-4 are null
      {2, nullptr, 6},   // a null entry below the end
      {1, &a, 6},        // the same object at a second index
      {6, &b, 7},        // appending at count
      {5, nullptr, 7},   // overwriting an entry with null
  };
  std::vector<const Zy::Object*> model;
  for (const Step& s : steps) {
    list.setItem(s.index, s.object ? *s.object : Zy::Object());
    if (model.size() <= s.index) model.resize(s.index + 1, nullptr);
    model[s.index] = s.object;
    ASSERT_EQ(list.count(), s.count) << s.index;
    for (u32 i = 0; i < model.size() + 2; ++i) {
      const Zy::Object item = list.item(i);
      const Zy::Object* want = i < model.size() ? model[i] : nullptr;
      EXPECT_EQ(item, want ? *want : Zy::Object()) << "after setting " << s.index << ", entry " << i;
    }
  }
  // Entries count records, not instances: a at index 1 once (index 5 went).
  EXPECT_EQ(aRecord->refCount(), aCount + 1);
  list.setItem(3, a);
  EXPECT_EQ(aRecord->refCount(), aCount + 2);

  // Indexes the list cannot grow to are refused, the list unchanged.
  for (u32 index : {0xFFFFFFFFu, 0x10000000u}) {
    Utils::clearLastError();
    list.setItem(index, b);
    EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG) << index;
    EXPECT_EQ(list.count(), 7u) << index;
    EXPECT_EQ(list.item(6), b);
  }
}

TEST_F(Lists, TheCastIsAnEqualityOfTypeIds) {
  const Zy::List list = Zy::List::create();
  const Zy::Object asObject = list;
  EXPECT_EQ(Zy::List::cast(asObject), list);
  // 3165 = 1055 x 3: divisible by the list's type id, yet no list.
  TypedThing<3165>* other = new TypedThing<3165>(1);
  const Zy::Object multiple = Zy::handleFor<Zy::Object>(ZytOIDRef<>(other->record()));
  EXPECT_FALSE(Zy::List::cast(multiple).isValid());
  EXPECT_FALSE(Zy::List::cast(Zy::Object()).isValid());
  EXPECT_EQ(Zy::List::typeId(), 1055u);
}

TEST_F(Lists, ListsMadeByTheSameOperationAreIndependent) {
  const Zy::Database database(path("lists.zy").c_str(), 3);
  const Zy::Concept root = Zy::Concept::create("root", Zy::Concept(), database);
  ASSERT_EQ(Zy::Concept::create("leaf", root, database).name(), "leaf");
  Zy::List first = root.descendants();
  const Zy::List second = root.descendants();
  ASSERT_NE(first, second);
  first.setItem(0, Zy::Object());
  first.setItem(5, root);
  EXPECT_EQ(first.count(), 6u);
  EXPECT_EQ(second.count(), 2u);
  EXPECT_EQ(second.item(0), root);
  EXPECT_EQ(root.descendants().count(), 2u);
}

TEST_F(Lists, TheLastHandleReleasesTheEntriesRecords) {
  Thing* thing = new Thing(77u);
  {
    Zy::List list = Zy::List::create();
    {
      const Zy::Object held = Zy::handleFor<Zy::Object>(ZytOIDRef<>(thing->record()));
      list.setItem(0, held);
    }
    ASSERT_TRUE(liveThings().count(thing));
  }
  // The list held the only count on the object's record.
  EXPECT_FALSE(liveThings().count(thing));
}

TEST_F(Lists, AStoredListReadsBackItsEntries) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String(path("lists.zy").c_str()), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  OID listId, entries[3];
  {
    ZytList* list = new ZytList();
    const ZytOIDRef<> listRef(list->record());
    for (u32 i = 0; i < 3; ++i) {
      Thing* thing = new Thing(10 + i);
      const ZytOIDRef<> ref(thing->record());
      ASSERT_TRUE(store->intern(ref, v));
      entries[i] = ref.oid();
      list->set(i == 2 ? 4 : i, ref);
    }
    ASSERT_TRUE(store->intern(listRef, v));
    listId = listRef.oid();
  }
  store->flushAll();
  store->closeVolume(v);
  ASSERT_EQ(store->openVolume(String(path("lists.zy").c_str()), 0, 1, 1, &v), ZY_OK);
  const Zy::List list = Zy::List::cast(Zy::Object::fromOid(listId));
  ASSERT_TRUE(list.isValid());
  ASSERT_EQ(list.count(), 5u);
  const u32 numbers[] = {10, 11, 0, 0, 12};
  for (u32 i = 0; i < 5; ++i) {
    const Zy::Object item = list.item(i);
    if (!numbers[i]) {
      EXPECT_FALSE(item.isValid()) << i;
      continue;
    }
    ASSERT_TRUE(item.isValid()) << i;
    EXPECT_EQ(Zy::implOf<Thing>(item)->number, numbers[i]);
    EXPECT_EQ(item.oid(), entries[numbers[i] - 10]);
  }
}

}  // namespace
