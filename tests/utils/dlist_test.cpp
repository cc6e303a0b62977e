/*
 * Checks a circular doubly linked list and a singly linked list whose records carry their own
 * links, the iterators over them, and a small string holder. A DList keeps pointers to the
 * caller's records, and a record outside a list points to itself. Iterators turn the circle into a
 * sequence by answering null between the last record and the first. A list built with the owning
 * flag also frees its records, so those must come from new, while the other tests use records on
 * the stack or in vectors.
 */
#include "utils/dlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The links are a base class, so a record pointer from the list casts straight back to Item. The
// default id lets a vector build items by count.
struct Item : DListRec {
  int id;
  explicit Item(int i = 0) : id(i) {}
};

std::vector<int> ids(DList& list) {
  std::vector<int> out;
  for (DListIterator it(&list); it.current(); it.next()) out.push_back(static_cast<Item*>(it.current())->id);
  return out;
}

// Every record's neighbours point back at it.
void expectCircle(const DList& list, u32 count) {
  // The counts must agree first, because the loop trusts count to know when the circle closes.
  ASSERT_EQ(list.count(), count);
  const DListRec* r = list.head();
  for (u32 i = 0; i < count; ++i, r = r->next) {
    ASSERT_EQ(r->next->prev, r);
    ASSERT_EQ(r->prev->next, r);
  }
  // After count steps the walk must be back at the head; a shorter or longer circle would end
  // elsewhere.
  EXPECT_EQ(r, list.head());
}

}  // namespace

TEST(DList, PushUnlinkAndPop) {
  DList list;
  Item a(1), b(2), c(3);
  list.pushFront(&a);
  EXPECT_EQ(list.head(), &a);
  // A lone record is its own neighbour on both sides, so the circle has no null links.
  EXPECT_EQ(a.next, &a);
  EXPECT_EQ(a.prev, &a);
  list.pushBack(&b);
  list.pushFront(&c);
  EXPECT_EQ(ids(list), (std::vector<int>{3, 1, 2}));
  expectCircle(list, 3);
  list.pushBack(&c);  // moves it
  EXPECT_EQ(ids(list), (std::vector<int>{1, 2, 3}));
  list.unlink(&b);
  EXPECT_FALSE(b.isLinked());
  list.unlink(&b);  // a self-linked record: no change
  list.unlink(nullptr);
  EXPECT_EQ(ids(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(list.popFront(), &a);
  // A popped record gets its links reset to itself, so it can go into a list again.
  EXPECT_EQ(a.next, &a);
  EXPECT_EQ(list.head(), &c);
  list.unlink(&c);
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(list.popFront(), nullptr);
  EXPECT_EQ(list.count(), 0u);
}

TEST(DList, MoveBeforeRotateContains) {
  DList list;
  Item r[4] = {Item(0), Item(1), Item(2), Item(3)};
  for (Item& i : r) list.pushBack(&i);
  // Record 3 leaves the end and goes between 0 and 1, and the head stays.
  list.moveBefore(&r[3], &r[1]);
  EXPECT_EQ(ids(list), (std::vector<int>{0, 3, 1, 2}));
  list.moveBefore(&r[2], &r[0]);  // in front of the head: becomes the head
  EXPECT_EQ(ids(list), (std::vector<int>{2, 0, 3, 1}));
  list.moveBefore(&r[2], &r[2]);  // in front of itself: nothing
  list.moveBefore(nullptr, &r[2]);
  list.moveBefore(&r[1], nullptr);
  EXPECT_EQ(ids(list), (std::vector<int>{2, 0, 3, 1}));
  expectCircle(list, 4);
  // The head moves on to the next record and the old head becomes the last: 2, 0, 3, 1 turns into
  // 0, 3, 1, 2.
  list.rotate();
  EXPECT_EQ(ids(list), (std::vector<int>{0, 3, 1, 2}));
  EXPECT_TRUE(list.contains(&r[2]));
  Item stranger(9);
  EXPECT_FALSE(list.contains(&stranger));
  EXPECT_FALSE(list.contains(nullptr));
  DList empty;
  empty.rotate();
  EXPECT_TRUE(empty.isEmpty());
}

TEST(DList, IteratorWalksBothWays) {
  DList list;
  Item r[3] = {Item(0), Item(1), Item(2)};
  for (Item& i : r) list.pushBack(&i);
  DListIterator it(&list);
  EXPECT_EQ(it.current(), &r[0]);
  EXPECT_EQ(it.prev(), nullptr);  // before the start
  EXPECT_EQ(it.prev(), &r[2]);    // from null: the last record
  EXPECT_EQ(it.prev(), &r[1]);
  EXPECT_EQ(it.next(), &r[2]);
  EXPECT_EQ(it.next(), nullptr);  // past the end
  EXPECT_EQ(it.first(), &r[0]);
  // The postfix forms answer a copy at the old position while the iterator itself moves.
  DListIterator before = it++;
  EXPECT_EQ(before.current(), &r[0]);
  EXPECT_EQ(it.current(), &r[1]);
  before = it--;
  EXPECT_EQ(before.current(), &r[1]);
  EXPECT_EQ(it.current(), &r[0]);
  EXPECT_EQ(it.find(&r[2]), &r[2]);
  Item stranger;
  // Going back to the head makes the failing search start from the first record.
  EXPECT_EQ(it.first(), &r[0]);
  EXPECT_EQ(it.find(&stranger), nullptr);

  DList one;
  Item only(7);
  one.pushBack(&only);
  DListIterator single(&one);
  EXPECT_EQ(single.current(), &only);
  // The record's next link leads to itself, yet the iterator must report the end here instead of
  // circling forever.
  EXPECT_EQ(single.next(), nullptr);
  EXPECT_EQ(single.prev(), &only);
  EXPECT_EQ(single.prev(), nullptr);
  // An iterator without a list answers null rather than reading a head.
  DListIterator none;
  EXPECT_EQ(none.next(), nullptr);
}

TEST(DList, IteratorEditsTheList) {
  DList list;
  Item r[4] = {Item(0), Item(1), Item(2), Item(3)};
  for (int i = 0; i < 3; ++i) list.pushBack(&r[i]);
  DListIterator it(&list);
  it.next();
  it.unlinkCurrent();  // steps back to 0, then unlinks 1
  EXPECT_EQ(it.current(), &r[0]);
  EXPECT_EQ(ids(list), (std::vector<int>{0, 2}));
  it.insert(&r[3]);  // in front of the current record
  EXPECT_EQ(it.current(), &r[3]);
  EXPECT_EQ(ids(list), (std::vector<int>{3, 0, 2}));
  it.unlinkCurrent();  // the head: the iterator stands before the start
  EXPECT_EQ(it.current(), nullptr);
  // From the null position next goes to the head, which is now record 0, so a loop that unlinks
  // the head and then calls next skips nothing.
  EXPECT_EQ(it.next(), &r[0]);
  DListIterator fresh;
  fresh = DListIterator(&list);
  // The list is now 0, 2: the first step reaches 2 and the second runs past the end.
  fresh.next();
  fresh.next();
  EXPECT_EQ(fresh.current(), nullptr);
  // Record 1 was unlinked above and is free to be linked again.
  fresh.insert(&r[1]);  // without a current record: to the front
  EXPECT_EQ(ids(list), (std::vector<int>{1, 0, 2}));
  expectCircle(list, 3);
}

TEST(DList, OwningListsFreeRecords) {
  // The flag makes the list free its records.
  DList* list = new DList(true);
  for (int i = 0; i < 5; ++i) list->pushBack(new Item(i));
  DListIterator it(list);
  it.next();
  // Unlike unlinkCurrent, this also frees the record, so no pointer to it may be used afterwards.
  it.removeAndDelete();  // frees record 1
  EXPECT_EQ(ids(*list), (std::vector<int>{0, 2, 3, 4}));
  list->remove(list->head());
  EXPECT_EQ(ids(*list), (std::vector<int>{2, 3, 4}));
  DList other;
  // The records and the owning flag both move. other began as a non-owning list, and without the
  // flag its clear would leak the three records.
  other.takeFrom(*list);
  EXPECT_TRUE(other.owns());
  EXPECT_TRUE(list->isEmpty());
  EXPECT_EQ(other.count(), 3u);
  // Taking from itself must change nothing; emptying the source after the move would lose the
  // records.
  other.takeFrom(other);
  EXPECT_EQ(other.count(), 3u);
  // The source list is empty by now, so deleting it frees none of the moved records. The iterator
  // above still refers to it and must not be used again.
  delete list;
  other.clear();  // frees the rest (the sanitizers check)
  EXPECT_TRUE(other.isEmpty());
}

TEST(DList, ClearOnANonOwningListKeepsTheRecordsLinked) {
  DList list;
  Item r[3] = {Item(0), Item(1), Item(2)};
  for (Item& i : r) list.pushBack(&i);
  // Without ownership clear forgets the records but does not touch them. Their links still form
  // the old circle, so they do not look like fresh, self-linked records.
  list.clear();
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(r[0].next, &r[1]);
  EXPECT_EQ(r[1].next, &r[2]);
  EXPECT_EQ(r[2].next, &r[0]);
}

namespace {

struct Visit {
  DList* list;
  std::vector<int> seen;
  int removeEvery;  // 0: none, 1: every record, 2: every second one
};

void visit(DListRec* rec, void* arg) {
  Visit* v = static_cast<Visit*>(arg);
  const int id = static_cast<Item*>(rec)->id;
  v->seen.push_back(id);
  // The first test keeps a removeEvery of 0 out of the modulo. With 1 each id matches; with 2 the
  // ids 0, 2, 4, 6 and 8 do, including the head. An unlinked record points to itself, so forEach
  // can't rely on its next link after this call.
  if (v->removeEvery && id % v->removeEvery == 0) v->list->unlink(rec);
}

}  // namespace

TEST(DList, ForEachVisitsEachRecordOnceWhateverTheCallbackRemoves) {
  for (int removeEvery : {0, 1, 2}) {
    DList list;
    // The list holds addresses into the vector, so the vector gets its full size before the first
    // push.
    std::vector<Item> items(10);
    for (int i = 0; i < 10; ++i) {
      items[i].id = i;
      list.pushBack(&items[i]);
    }
    Visit v{&list, {}, removeEvery};
    list.forEach(&visit, &v);
    EXPECT_EQ(v.seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << removeEvery;
    if (removeEvery == 1) {
      EXPECT_TRUE(list.isEmpty());
    } else if (removeEvery == 2) {
      EXPECT_EQ(ids(list), (std::vector<int>{1, 3, 5, 7, 9}));
    } else {
      EXPECT_EQ(list.head(), &items[0]);  // back where it started
    }
  }
}

TEST(DList, ForEachOverALongList) {
  DList list;
  // A walk that used one stack frame per record would need 200000 of them here.
  std::vector<Item> items(200000);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].id = (int)i;
    list.pushBack(&items[i]);
  }
  Visit v{&list, {}, 0};
  list.forEach(&visit, &v);
  ASSERT_EQ(v.seen.size(), items.size());
  EXPECT_EQ(v.seen.back(), (int)items.size() - 1);
}

namespace {

struct Node : SListRec {
  int id;
  explicit Node(int i) : id(i) {}
};

}  // namespace

TEST(SList, PushRemoveAndIterate) {
  SList list;
  Node a(1), b(2), c(3);
  // pushFront answers the former head, which is null for an empty list.
  EXPECT_EQ(list.pushFront(&a), nullptr);
  EXPECT_EQ(list.pushFront(&b), &a);
  list.pushFront(&c);
  SListIterator it(&list);
  EXPECT_EQ(it.next(), &c);
  EXPECT_EQ(it.next(), &b);
  EXPECT_EQ(it.next(), &a);
  EXPECT_EQ(it.next(), nullptr);
  EXPECT_EQ(it.next(), &c);  // starts over
  // remove searches the list for the record, clears its next link and joins its neighbours. A
  // record that is not found gives false and changes nothing, as the second try with b shows.
  EXPECT_TRUE(list.remove(&b));
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(c.next, &a);
  Node stranger(9);
  EXPECT_FALSE(list.remove(&stranger));
  EXPECT_FALSE(list.remove(&b));
  EXPECT_EQ(c.next, &a);
  // Removing the first record has no predecessor to patch, so the head itself moves on to a.
  EXPECT_TRUE(list.remove(&c));
  EXPECT_EQ(list.head(), &a);
}

TEST(OwnedCString, AssignCompareAndCopy) {
  OwnedCString a, b;
  EXPECT_TRUE(a == b);  // two empty holders
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.chars(), nullptr);
  a.assign("label");
  // The size includes the closing zero: five letters make 6. An empty holder has size 0 and null
  // chars.
  EXPECT_EQ(a.size(), 6u);
  EXPECT_STREQ(a.chars(), "label");
  EXPECT_FALSE(a == b);
  const char* held = a.chars();
  a.assign(held);  // its own pointer: kept
  EXPECT_EQ(a.chars(), held);
  EXPECT_STREQ(a.chars(), "label");
  // The source lies inside the buffer being replaced, so the text must be copied before the old
  // buffer goes. After this held may no longer be used.
  a.assign(held + 2);  // a tail of its own text
  EXPECT_STREQ(a.chars(), "bel");
  b.assignFrom(a);
  // assignFrom copies the text, so each holder has its own buffer.
  EXPECT_NE(b.chars(), a.chars());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(b.equalsCString("bel"));
  EXPECT_FALSE(b.equalsCString("be"));
  EXPECT_FALSE(b.equalsCString(nullptr));
  b.assign(nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(b.equalsCString(nullptr));
  // A holder without text equals null but not an empty string.
  EXPECT_FALSE(b.equalsCString(""));
  OwnedCString c(a);
  EXPECT_TRUE(c == a);
  c = b;
  EXPECT_EQ(c.chars(), nullptr);
}
