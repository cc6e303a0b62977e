// Named objects: labels, the object map, finding by name and class, and
// forgetting.
#include "kb_fixture.h"

// Gives objects a name within a class and looks them up again through the knowledge base. The
// label made of class and name identifies the concept that stands for the object, and the scope
// maps that concept to the object's record. The tests follow such a name through closing and
// reopening a database, through destroying its object, and through removing a scope while the
// object is only in memory.
TEST_F(KnowledgeTest, ObjectLabelsJoinClassAndName) {
  // A dollar sign in the name becomes an underscore, so the one that separates class from name
  // stays the only one in the label. An empty name is accepted and leaves the separator at the
  // end.
  const struct {
    const char* name;
    const char* className;
    const char* label;
  } cases[] = {{"walk", "Anim", "Anim$walk"}, {"a$b", "Anim", "Anim$a_b"}, {"", "Anim", "Anim$"}};
  for (const auto& c : cases) EXPECT_STREQ(makeObjectLabel(c.name, c.className).cStr(), c.label);
}

TEST_F(KnowledgeTest, NamedObjectsAreFoundAfterReopening) {
  VolumeHeader* v = nullptr;
  ZytKBScope* scope = scopedDatabase("named.zy", &v);
  ASSERT_NE(scope, nullptr);
  Widget* walk = new Widget(1);
  Widget* texture = new Widget(2);
  ZytOIDRef<> p1 = walk->record(), p2 = texture->record();
  ASSERT_EQ(store->intern(walk->record(), v), 1);
  ASSERT_EQ(store->intern(texture->record(), v), 1);
  EXPECT_TRUE(kb->createNamedObject(walk->record(), "walk", "Anim"));
  // Same name, other class: a different label.
  EXPECT_TRUE(kb->createNamedObject(texture->record(), "walk", "Texture"));
  // Taken: refused, nothing made.
  EXPECT_FALSE(kb->createNamedObject(texture->record(), "walk", "Anim"));
  // The ids are copied now because the references are released and the database closed before the
  // comparison.
  const OID walkId = walk->oid(), textureId = texture->oid();
  p1.release();
  p2.release();
  closeDatabase(v);

  v = openWritable("named.zy");
  ASSERT_EQ(kb->openVolumeScope(v), ZY_OK);
  ZytOIDRef<> found;
  kb->findNamedObject("walk", "Anim", found);
  ASSERT_FALSE(found.isNull());
  EXPECT_EQ(found.oid(), walkId);
  StorablePtr live;
  ASSERT_EQ(found.deref(live), ZY_OK);
  EXPECT_EQ(live.as<Widget>()->number, 1u);
  kb->findNamedObject("walk", "Texture", found);
  EXPECT_EQ(found.oid(), textureId);
  // A failed lookup clears the result, which still held the texture from the call before.
  kb->findNamedObject("a$b", "Anim", found);
  EXPECT_TRUE(found.isNull());

  ZytOIDRef<> concept;
  kb->conceptOfObject(live->record(), concept);
  EXPECT_EQ(KnowledgeBase::objectName(concept), String("walk"));
  EXPECT_EQ(kb->typeLabel(concept), String("Anim"));
  ZytOIDRef<> anim;
  kb->findConcept("Anim", anim, nullptr);
  // The relation runs from the object's concept to its class, not back, and a concept is not
  // related to itself.
  EXPECT_TRUE(kb->isA(concept, anim));
  EXPECT_FALSE(kb->isA(anim, concept));
  EXPECT_FALSE(kb->isA(concept, concept));
}

TEST_F(KnowledgeTest, DestroyingANamedObjectForgetsOnlyItsKnowledge) {
  VolumeHeader* v = nullptr;
  ZytKBScope* scope = scopedDatabase("forget.zy", &v);
  Widget* w = new Widget(3);
  ZytOIDRef<> pinRef = w->record();
  ASSERT_EQ(store->intern(w->record(), v), 1);
  ASSERT_TRUE(kb->createNamedObject(w->record(), "door", "Widget"));
  ZytOIDRef<> concept, klass, isa;
  kb->conceptOfObject(w->record(), concept);
  ASSERT_FALSE(concept.isNull());
  scope->findConcept("Widget", klass);
  isa = scope->standardConcepts(0, false);
  EXPECT_EQ(pairCount(isa), 1u);
  EXPECT_EQ(scope->mapObject(concept, w->record()), 0);  // mapped already

  // This reference keeps the record reachable for destroy and for the lookup by record below,
  // after the pin has been released.
  const ZytOIDRef<> record = w->record();
  pinRef.release();
  ASSERT_EQ(record.destroy(), ZY_OK);
  ZytOIDRef<> found;
  kb->findNamedObject("door", "Widget", found);
  EXPECT_TRUE(found.isNull());
  scope->findConcept("Widget$door", found);
  EXPECT_TRUE(found.isNull());
  scope->conceptOfObject(record, found);
  EXPECT_TRUE(found.isNull());
  // The pair that tied the object to its class is gone, while the class concept and the relation
  // itself remain for other objects.
  EXPECT_EQ(pairCount(isa), 0u);
  scope->findConcept("Widget", found);
  EXPECT_EQ(found, klass);
  EXPECT_FALSE(scope->standardConcepts(0, false).isNull());
}

// Transient objects' names live in the default context, not in a slice's
// context that goes away with its slice.
TEST_F(KnowledgeTest, TransientNamesGoToTheDefaultContext) {
  ZytKBContext* slice = new ZytKBContext();
  const ZytOIDRef<> sliceRef = slice->record();
  ASSERT_EQ(kb->addScope(slice), ZY_OK);
  EXPECT_EQ(kb->addScope(slice), (ZyResult)0x80000000);
  EXPECT_EQ(kb->scopeAt(0), slice);
  // The slice was put in front, and the refused second call did not list it twice.
  EXPECT_EQ(kb->scopeAt(1), kb->defaultContext());
  EXPECT_EQ(kb->defaultContext()->name(), String("lightKB"));

  Widget* w = new Widget(4);
  const ZytOIDRef<> wpRef = w->record();
  ASSERT_TRUE(kb->createNamedObject(w->record(), "ghost", "Widget"));
  EXPECT_FALSE(kb->createNamedObject(w->record(), "ghost", "Widget"));
  ASSERT_EQ(kb->removeScope(slice), ZY_OK);
  EXPECT_EQ(kb->removeScope(slice), (ZyResult)0x80000000);
  ZytOIDRef<> found;
  kb->findNamedObject("ghost", "Widget", found);
  EXPECT_EQ(found, w->record());
  // An empty class name leaves the result as the caller set it.
  ZytOIDRef<> untouched = w->record();
  kb->findNamedObject("ghost", "", untouched);
  EXPECT_EQ(untouched, w->record());
}
