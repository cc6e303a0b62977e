// The scope list: order of search, target choice, the database scopes that
// come and go with their databases; and the in-memory context.
#include "kb_fixture.h"

// The same label goes into one scope after another, lowest rank first: second, first, the default
// context, then a slice. Each addition must take over the answer, so every step checks one rank
// against those behind it.
TEST_F(KnowledgeTest, ScopesAreSearchedSlicesFirstThenDefaultThenDatabasesInOpenOrder) {
  VolumeHeader* a = nullptr;
  VolumeHeader* b = nullptr;
  ZytKBScope* first = scopedDatabase("first.zy", &a);
  ZytKBScope* second = scopedDatabase("second.zy", &b);
  // The default context is the third scope, which is why the databases start at index 1.
  ASSERT_EQ(kb->scopeCount(), 3u);
  EXPECT_EQ(kb->scopeAt(1), first);
  EXPECT_EQ(kb->scopeAt(2), second);
  ZytOIDRef<> inSecond, inFirst, found;
  second->createConcept("key", inSecond);
  // The pointer works both ways: null on entry searches the whole list, and on return it names the
  // scope that answered. It has to be cleared before the next search, or that search would stay
  // confined to second.
  ZytKBScope* where = nullptr;
  kb->findConcept("key", found, &where);
  EXPECT_EQ(found, inSecond);
  EXPECT_EQ(where, second);
  first->createConcept("key", inFirst);
  where = nullptr;
  kb->findConcept("key", found, &where);
  EXPECT_EQ(found, inFirst);
  EXPECT_EQ(where, first);
  ZytOIDRef<> inDefault;
  kb->defaultContext()->createConcept("key", inDefault);
  kb->findConcept("key", found, nullptr);
  EXPECT_EQ(found, inDefault);
  ZytKBContext* slice = new ZytKBContext();
  const ZytOIDRef<> sliceRef = slice->record();
  ASSERT_EQ(kb->addScope(slice), ZY_OK);
  ZytOIDRef<> inSlice;
  slice->createConcept("key", inSlice);
  kb->findConcept("key", found, nullptr);
  EXPECT_EQ(found, inSlice);
  // Asking one scope only.
  where = second;
  // By now the slice, the default context and first hold the label too, so inSecond can only come
  // from the restriction to one scope.
  kb->findConcept("key", found, &where);
  EXPECT_EQ(found, inSecond);

  // New concepts go to the first target database.
  EXPECT_EQ(kb->targetScope(), first);
  ZytOIDRef<> made;
  // The slice and the default context come earlier in the search, yet neither receives the new
  // concept.
  kb->createConcept("fresh", made, nullptr);
  EXPECT_TRUE(first->ownsReference(made));
  // Closing it moves the target on.
  EXPECT_EQ(kb->closeVolumeScope(a), ZY_OK);
  // The first call already removed the scope of this volume, so a repeated close reports an error
  // instead of ZY_OK.
  EXPECT_EQ(kb->closeVolumeScope(a), (ZyResult)0x80000000);
  EXPECT_EQ(kb->targetScope(), second);
  // Four scopes less the closed one: the default context, the slice and second.
  EXPECT_EQ(kb->scopeCount(), 3u);
  kb->removeScope(slice);
}

TEST_F(KnowledgeTest, TargetDatabasesGetAScopeWhenTheyHoldTheKBObject) {
  VolumeHeader* v = openWritable("target.zy");
  // Being open and writable is not enough to give a volume a scope.
  EXPECT_EQ(kb->scopeOfVolume(v), nullptr);
  static ZytOIDRefBase marker;
  // Registering this class name in the volume is the only step between the null answer above and
  // the scope below.
  registerStorableClass(marker, String("ZytKB"), nullptr, nullptr, 0);
  ZytKBScope* scope = kb->scopeOfVolume(v);
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->volume(), v);
  // A repeated call returns the existing scope, so the count stays at two with the default
  // context.
  EXPECT_EQ(kb->scopeOfVolume(v), scope);
  EXPECT_EQ(kb->scopeCount(), 2u);
  ZytOIDRef<> c;
  kb->findOrCreateConcept("thing", c, nullptr);
  EXPECT_TRUE(scope->ownsReference(c));
}

TEST_F(KnowledgeTest, ContextsKeepEverythingInMemory) {
  ZytKBContext* context = kb->defaultContext();
  ZytOIDRef<> empty;
  context->findConcept("nothing", empty);
  EXPECT_TRUE(empty.isNull());
  ZytOIDRef<> a, b, found;
  context->createConcept("twin", a);
  // Labels are not unique: a second create makes another concept, and a later lookup may return
  // either.
  context->createConcept("twin", b);
  EXPECT_NE(a, b);
  EXPECT_EQ(context->conceptCount(), 2u);
  context->findConcept("twin", found);
  EXPECT_TRUE(found == a || found == b);
  // A context refuses to relabel and leaves the old label in place.
  EXPECT_FALSE(context->relabelConcept(a, "other"));
  EXPECT_EQ(KnowledgeBase::conceptLabel(a), String("twin"));

  const u32 held = context->heldCount();
  Widget* w = new Widget(5);
  // This reference lasts beyond the final releaseHeld, because w is still read after its holds are
  // gone.
  const ZytOIDRef<> pinRef = w->record();
  // Holds are counted per call, not per object: two holds add two, the object still resolves after
  // one release, and a third release returns 0.
  EXPECT_EQ(context->holdObject(w->record()), 1);
  EXPECT_EQ(context->holdObject(w->record()), 1);
  EXPECT_EQ(context->heldCount(), held + 2);
  EXPECT_EQ(context->releaseHeld(w->oid()), 1);
  EXPECT_EQ(context->resolve(w->oid()), w->record());
  EXPECT_EQ(context->releaseHeld(w->oid()), 1);
  EXPECT_EQ(context->releaseHeld(w->oid()), 0);

  // A value is held as it is, not copied.
  Widget* value = new Widget(6);
  const ZytOIDRef<> vpRef = value->record();
  ZytOIDRef<> rel;
  context->createConcept("has", rel);
  EXPECT_TRUE(kb->assertFact(a, rel, value->record(), false));
  EXPECT_EQ(context->resolve(value->oid()), value->record());
  EXPECT_TRUE(kb->hasFact(a, rel, value->record()));
  EXPECT_TRUE(kb->refuteFact(a, rel, value->record(), false));
  EXPECT_FALSE(kb->hasFact(a, rel, value->record()));
}

// The store asks the knowledge base for complete concepts of memory scopes.
TEST_F(KnowledgeTest, TheStoreResolvesCompleteConceptsThroughTheHook) {
  ZytOIDRef<> c, found;
  kb->defaultContext()->createConcept("sealed", c);
  store->resolve(c.oid(), found);
  EXPECT_TRUE(found.isNull());
  StorablePtr hold;
  conceptOf(c, hold)->setComplete(true);
  // Only the complete flag has changed since the first resolve, which came back null.
  store->resolve(c.oid(), found);
  EXPECT_EQ(found, c);
}

TEST_F(KnowledgeTest, FactsAreCopiedBetweenDatabases) {
  VolumeHeader* a = nullptr;
  VolumeHeader* b = nullptr;
  ZytKBScope* from = scopedDatabase("from.zy", &a);
  ZytKBScope* to = scopedDatabase("to.zy", &b);
  const ZytOIDRef<> door = concept(from, "door");
  const ZytOIDRef<> colour = concept(from, "colour");
  const ZytOIDRef<> red = concept(from, "red");
  const ZytOIDRef<> secret = concept(from, "secret");
  ASSERT_TRUE(from->assertFact(door, colour, red, true));
  ASSERT_TRUE(from->assertFact(door, secret, red, true));
  // This relation is what keeps the second fact behind: door has two facts, but its copy ends up
  // with one pair.
  kb->setRelocatable(secret, false);
  EXPECT_FALSE(KnowledgeBase::isRelocatable(secret));
  const ZytOIDRef<> copy = kb->copyFacts(door, b, true);
  ASSERT_FALSE(copy.isNull());
  EXPECT_TRUE(to->ownsReference(copy));
  EXPECT_EQ(copy.oid(), door.oid());
  EXPECT_EQ(pairCount(copy), 1u);
  ZytOIDRef<> gone;
  // With true as the last argument the copy acts as a move: the source scope no longer finds door,
  // while the copy keeps its OID.
  from->findConcept("door", gone);
  EXPECT_TRUE(gone.isNull());
  EXPECT_TRUE(kb->copyFacts(secret, b, false).isNull());  // fixed
}
