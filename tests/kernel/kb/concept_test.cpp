// Concepts: identity, flags and persistence of concepts and their facts.
#include "kb_fixture.h"

TEST_F(KnowledgeTest, NewConceptsHaveConceptIdsOutsideTheInMemoryTable) {
  // The raw pointer is used only while the reference on the next line holds the concept's record.
  ZytConcept* c = new ZytConcept("door");
  const ZytOIDRef<> ref = c->record();
  EXPECT_EQ(OID::kind(c->oid()), 13u);
  EXPECT_TRUE(c->hasConceptKind());
  EXPECT_TRUE(isConcept(c->record()));
  EXPECT_EQ(store->findInMemory(c->oid()), nullptr);
  EXPECT_STREQ(c->label(), "door");

  // The leading hex digit E is 14, a kind the concept test accepts beside the 13 given to new
  // concepts.
  const OID given(1, 0xE0000001u, 2);
  ZytConcept* imported = new ZytConcept("door", given);
  const ZytOIDRef<> ref2 = imported->record();
  EXPECT_EQ(imported->oid(), given);
  EXPECT_TRUE(isConceptOid(given));  // kind 14 counts too
  EXPECT_FALSE(isConcept(ZytOIDRef<>()));

  // Complete is bit 1 and fixed is bit 2: both set give 3, and clearing complete leaves 2, so
  // neither setter disturbs the other.
  c->setComplete(true);
  c->setFixed(true);
  EXPECT_EQ(c->flags(), 3u);
  c->setComplete(false);
  EXPECT_EQ(c->flags(), 2u);
}

TEST_F(KnowledgeTest, ConceptsAndFactsSurviveReopening) {
  VolumeHeader* v = nullptr;
  ZytKBScope* scope = scopedDatabase("facts.zy", &v);
  ASSERT_NE(scope, nullptr);
  const ZytOIDRef<> door = concept(scope, "door");
  const ZytOIDRef<> colour = concept(scope, "colour");
  const ZytOIDRef<> red = concept(scope, "red");
  // Enough facts to split the fact tree into several nodes.
  std::vector<OID> extra;
  for (int i = 0; i < 1200; ++i) {
    const ZytOIDRef<> tag = concept(scope, ("tag" + std::to_string(i)).c_str());
    ASSERT_TRUE(scope->assertFact(door, colour, tag, false)) << i;
    extra.push_back(tag.oid());
  }
  // Unlike the tag facts, this one passes true, and its inverse entry is looked up at the end.
  ASSERT_TRUE(scope->assertFact(door, colour, red, true));
  const OID doorId = door.oid();
  closeDatabase(v);

  // scopedDatabase() would create a scope again, so the file is opened plainly and its stored
  // scope loaded.
  v = openWritable("facts.zy");
  ASSERT_EQ(kb->openVolumeScope(v), ZY_OK);
  ZytKBScope* again = kb->scopeOfVolume(v);
  ASSERT_NE(again, nullptr);
  ZytOIDRef<> door2, colour2, red2;
  // findConcept() is used because the concept() helper would make a missing concept and hide its
  // loss.
  again->findConcept("door", door2);
  again->findConcept("colour", colour2);
  again->findConcept("red", red2);
  ASSERT_FALSE(door2.isNull());
  ASSERT_FALSE(colour2.isNull());
  ASSERT_FALSE(red2.isNull());
  EXPECT_EQ(door2.oid(), doorId);
  EXPECT_EQ(KnowledgeBase::conceptLabel(door2), String("door"));
  EXPECT_TRUE(kb->hasFact(door2, colour2, red2));
  Utils::Vector<OID> values;
  ZytKBScope::valuesOf(door2, colour2.oid(), values);
  // 1200 tags plus red, all under the one key colour.
  EXPECT_EQ(values.count(), 1201u);
  // The inverse entry: colour's tree maps red to door.
  values.clear();
  ZytKBScope::valuesOf(colour2, red2.oid(), values);
  ASSERT_EQ(values.count(), 1u);
  EXPECT_EQ(values[0], doorId);
  // The message is evaluated only on failure, when the list has a first line to show.
  EXPECT_TRUE(errors->lines.empty()) << errors->lines[0];
}
