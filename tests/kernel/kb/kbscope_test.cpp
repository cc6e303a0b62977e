// Persistent scopes: the "KBScope" root, the label index and the standard
// concepts.
#include "kb_fixture.h"

// Checks how a database becomes a scope of the knowledge base, through its "KBScope" root, and how
// concepts are then found by label or as standard concepts. Some tests close the volume and open
// it again, so that what they check comes from storage and not from objects left in memory. The
// fixture's captured warnings and errors serve as evidence beside the return values.
TEST_F(KnowledgeTest, ScopesAreCreatedOnlyInTargetDatabases) {
  VolumeHeader* v = openWritable("plain.zy");
  store->flushAll();
  store->closeVolume(v);
  v = openReadOnly("plain.zy");
  ZytOIDRef<> ref;
  EXPECT_FALSE(ZytKBScope::createForVolume(v, ref));
  EXPECT_TRUE(ref.isNull());
  EXPECT_EQ(v->findRoot(String("KBScope"), nullptr), 0u);
  // No root: no scope, and no failure.
  EXPECT_EQ(kb->openVolumeScope(v), ZY_OK);
  EXPECT_EQ(kb->scopeCount(), 1u);
}

// One root has an empty stream, the other holds an OID with no object behind it. Either way
// opening fails with an error line and the scope count stays at 1.
TEST_F(KnowledgeTest, BrokenScopeRootsFailToOpen) {
  struct Case {
    const char* name;
    bool empty;
  } cases[] = {{"empty.zy", true}, {"dangling.zy", false}};
  for (const Case& c : cases) {
    VolumeHeader* v = openWritable(c.name);
    DStream stream;
    if (!c.empty) stream.writeOid(OID(0x01000000, 0x0000000D, 0x05000000));
    ASSERT_NE(v->writeRoot(stream, String("KBScope"), VolumeHeader::TYPE_OBJECT), 0u);
    store->flushAll();
    errors->lines.clear();
    EXPECT_EQ(kb->openVolumeScope(v), (ZyResult)0x80040004) << c.name;
    EXPECT_TRUE(errors->saw("Failed to restore KBScope")) << c.name;
    EXPECT_EQ(kb->scopeCount(), 1u);
  }
}

// Every natively read object is charged to the memory budget; a scope
// read back from its database without a charge is warned about.
TEST_F(KnowledgeTest, AScopeReadBackFromItsDatabaseHasALoadCharge) {
  VolumeHeader* v = nullptr;
  ASSERT_NE(scopedDatabase("charged.zy", &v), nullptr);
  closeDatabase(v);
  // Warnings from creating the database are dropped here, so the check below concerns the
  // reopening alone.
  warnings->lines.clear();
  v = openReadOnly("charged.zy");
  ASSERT_EQ(kb->openVolumeScope(v), ZY_OK);
  ZytKBScope* scope = kb->scopeOfVolume(v);
  ASSERT_NE(scope, nullptr);
  EXPECT_FALSE(warnings->saw("no loadsize"));
  // The qualified call bypasses virtual dispatch, so the charge is read from the base class even
  // if a derived class overrides memorySize().
  EXPECT_GT(scope->ZytStorableBase::memorySize(), 0u);
}

TEST_F(KnowledgeTest, TakenLabelsAreRefusedAndTheFirstConceptKeepsItsEntry) {
  VolumeHeader* v = nullptr;
  ZytKBScope* scope = scopedDatabase("labels.zy", &v);
  ASSERT_NE(scope, nullptr);
  ZytOIDRef<> first, second, found;
  scope->createConcept("lamp", first);
  ASSERT_FALSE(first.isNull());
  scope->createConcept("lamp", second);
  EXPECT_TRUE(second.isNull());
  EXPECT_TRUE(warnings->saw("addConcept, label exists: lamp"));
  scope->findConcept("lamp", found);
  EXPECT_EQ(found, first);

  // Relabelling: refused onto a taken label, then moved and persisted.
  ZytOIDRef<> other;
  scope->createConcept("chair", other);
  EXPECT_FALSE(scope->relabelConcept(other, "lamp"));
  // A concept's present label does not count as taken by another, so this succeeds, while the
  // empty label is refused.
  EXPECT_TRUE(kb->relabelConcept(first, "lamp"));  // its own label
  EXPECT_FALSE(kb->relabelConcept(first, ""));
  EXPECT_TRUE(kb->relabelConcept(first, "light"));
  scope->findConcept("lamp", found);
  EXPECT_TRUE(found.isNull());
  // The OID is kept because the reference is released before the database closes. After reopening,
  // "light" must lead to this same id.
  const OID id = first.oid();
  first.release();
  closeDatabase(v);

  v = openWritable("labels.zy");
  ASSERT_EQ(kb->openVolumeScope(v), ZY_OK);
  ZytKBScope* again = kb->scopeOfVolume(v);
  again->findConcept("light", found);
  ASSERT_FALSE(found.isNull());
  EXPECT_EQ(found.oid(), id);
  again->findConcept("chair", found);
  EXPECT_FALSE(found.isNull());
}

// A concept with an empty label is created but has no owner and gets no index entry, so looking up
// the empty label finds nothing.
TEST_F(KnowledgeTest, EmptyLabelsMakeTransientConcepts) {
  ZytKBScope* scope = scopedDatabase("empty-label.zy");
  ZytOIDRef<> c, found;
  scope->createConcept("", c);
  ASSERT_FALSE(c.isNull());
  EXPECT_EQ(c->owner(), nullptr);
  scope->findConcept("", found);
  EXPECT_TRUE(found.isNull());
}

TEST_F(KnowledgeTest, StandardConceptsAreLookedUpUntilCreated) {
  ZytKBScope* scope = scopedDatabase("std.zy");
  // With false a missing concept is not created, and the miss must not be remembered, or the
  // lookup after createConcept() would fail too.
  EXPECT_TRUE(scope->standardConcepts(0, false).isNull());
  ZytOIDRef<> isa;
  scope->createConcept("isa", isa);
  // Tried again after a miss: now found.
  EXPECT_EQ(scope->standardConcepts(0, false), isa);
  // With true a missing standard concept is created, here the one at index 1, under its fixed
  // label.
  const ZytOIDRef<> assets = scope->standardConcepts(1, true);
  ASSERT_FALSE(assets.isNull());
  EXPECT_EQ(KnowledgeBase::conceptLabel(assets), String("assets"));
  EXPECT_EQ(kb->standardConcept(KnowledgeBase::STD_ISA), isa);
}

// No database scope is opened here, so the lookup has just the default context to go on and ends
// in null with a warning.
TEST_F(KnowledgeTest, StandardConceptFailsWithOnlyMemoryScopes) {
  EXPECT_TRUE(kb->standardConcept(KnowledgeBase::STD_ISA).isNull());
  EXPECT_TRUE(warnings->saw("stdCon failed"));
}
