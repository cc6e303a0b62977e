// Knowledge slices: building the tables from the knowledge base and
// installing them into a context put in front of the scope list.
#include "kb_fixture.h"
#include "kernel/kb/kbslice.h"
#include "kernel/kb/kbterm.h"

namespace {

// Builds ZytKBSlice tables from the knowledge base and checks them directly, then installs them
// into a context and checks what the knowledge base answers. Fact rows point to concept rows by
// index, and for constant facts the value index points into the value table instead. An installed
// slice takes effect once its context is added to the scope list, where it stands in front and its
// complete concept hides later scopes. The tests therefore keep to the order build, install,
// addScope, and remove the context again when done.
class SliceTest : public KnowledgeTest {
protected:
  void SetUp() override {
    KnowledgeTest::SetUp();
    memory = kb->defaultContext();
    // The is-a concept is created up front, so tests can assert is-a facts in the default context
    // without a database scope.
    isa = memory->standardConcepts(0, true);
    slice = new ZytKBSlice();
    sliceHold = StorablePtr(slice);
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (u32 i = 0; i < slice->conceptCount(); ++i) out.push_back(slice->label(i));
    return out;
  }
  s32 indexOf(const char* label) const {
    for (u32 i = 0; i < slice->conceptCount(); ++i)
      if (std::string(slice->label(i)) == label) return (s32)i;
    return -1;
  }
  // A label that is not in the table gives -1, which matches no row index, so a missing concept
  // makes the result false. Flags must be equal, not just contain the given bits. The value is
  // looked up as a concept, so constant facts cannot be checked this way.
  bool hasFactEntry(const char* s, const char* r, const char* v, u16 flags) const {
    for (u32 i = 0; i < slice->factCount(); ++i) {
      const ZytKBSlice::FactEntry& f = slice->factAt(i);
      if ((s32)f.subject == indexOf(s) && (s32)f.relation == indexOf(r) && (s32)f.value == indexOf(v) &&
          f.flags == flags)
        return true;
    }
    return false;
  }
  // The iterator is taken by value, so walking it here leaves the caller's own iterator where it
  // was.
  static std::vector<OID> walk(KBFactIterator it) {
    std::vector<OID> out;
    for (; !it.atEnd(); it.next()) out.push_back(it.valueOid());
    return out;
  }

  ZytKBContext* memory = nullptr;
  ZytOIDRef<> isa;
  ZytKBSlice* slice = nullptr;
  StorablePtr sliceHold;
};

// Covers the merge rules: concepts share a row when their labels match, facts when subject,
// relation and value match, and values are not merged at all.
TEST_F(SliceTest, TablesMergeByLabelAndByTriple) {
  const ZytOIDRef<> door = concept(memory, "door");
  const ZytOIDRef<> none;
  Widget* w = new Widget(1);
  const ZytOIDRef<> object = w->record();

  EXPECT_EQ(slice->addConcept(door, none, false), 0u);
  EXPECT_EQ(slice->addConcept(concept(memory, "wall"), none, false), 1u);
  EXPECT_EQ(slice->conceptAt(0).flags, 0u);
  // The same label gives row 0 again, and this call adds the flag and the object to the row that
  // already exists.
  EXPECT_EQ(slice->addConcept(door, object, true), 0u);
  EXPECT_EQ(slice->conceptAt(0).flags, 1u);
  EXPECT_EQ(slice->conceptAt(0).object, object.oid());
  EXPECT_EQ(slice->conceptAt(0).concept, door.oid());
  // A later plain addition keeps the flag and the object.
  EXPECT_EQ(slice->addConcept(door, none, false), 0u);
  EXPECT_EQ(slice->conceptAt(0).flags, 1u);
  EXPECT_EQ(slice->conceptAt(0).object, object.oid());
  // Concepts without labels share the entry with the empty label.
  EXPECT_EQ(slice->addConcept(none, none, false), 2u);
  EXPECT_EQ(slice->addConcept(none, none, false), 2u);
  EXPECT_STREQ(slice->label(2), "");

  ZytKBSlice::FactEntry fact;
  fact.subject = 0;
  fact.relation = 1;
  fact.value = 2;
  fact.flags = ZytKBSlice::FACT_INVERSE;
  EXPECT_TRUE(slice->addFact(fact));
  fact.flags = ZytKBSlice::FACT_CONSTANT;
  // The triple 0, 1, 2 is already there, so its flags are joined to row 0. Changing the value to 1
  // below makes a new triple, so three calls leave two rows.
  EXPECT_TRUE(slice->addFact(fact));
  fact.value = 1;
  EXPECT_TRUE(slice->addFact(fact));
  ASSERT_EQ(slice->factCount(), 2u);
  EXPECT_EQ(slice->factAt(0).flags, ZytKBSlice::FACT_INVERSE | ZytKBSlice::FACT_CONSTANT);

  // Values are appended, never merged; a null reference adds nothing.
  ZytKBConstValue* three = new ZytKBConstValue(new ZytKBConstValueInt(3));
  StorablePtr holdThree(three);
  // The 0 returned for a null reference equals the index of a first real value, so the result
  // alone does not show whether something was added. The count does.
  EXPECT_EQ(slice->addValue(none), 0u);
  EXPECT_EQ(slice->valueCount(), 0u);
  EXPECT_EQ(slice->addValue(three->record()), 0u);
  EXPECT_EQ(slice->addValue(three->record()), 1u);
  ASSERT_NE(slice->valueAt(1), nullptr);
  // The slice has its own copy of the holder, so the pointers differ while the value is the same.
  EXPECT_NE(slice->valueAt(1), three->holder());
  EXPECT_EQ(static_cast<const ZytKBConstValueInt*>(slice->valueAt(1))->value, 3);
}

// Starting from C, the walk records C isa B and then B isa A. Rows appear in the order they are
// met: C, isa, B, A at 0 to 3, with isa shared by both facts.
TEST_F(SliceTest, AncestryFollowsIsAChains) {
  const ZytOIDRef<> c = concept(memory, "C"), b = concept(memory, "B"), a = concept(memory, "A");
  ASSERT_TRUE(memory->assertFact(c, isa, b, true));
  ASSERT_TRUE(memory->assertFact(b, isa, a, true));
  ASSERT_EQ(slice->addAncestry(c), ZY_OK);
  EXPECT_EQ(labels(), (std::vector<std::string>{"C", "isa", "B", "A"}));
  ASSERT_EQ(slice->factCount(), 2u);
  EXPECT_TRUE(hasFactEntry("C", "isa", "B", 1));
  EXPECT_TRUE(hasFactEntry("B", "isa", "A", 1));

  // A concept without is-a facts adds no entry.
  ZytKBSlice* lone = new ZytKBSlice();
  StorablePtr holdLone(lone);
  // A is the top of the chain. The call succeeds, but not even A gets a row, since rows come in
  // with the facts that use them.
  ASSERT_EQ(lone->addAncestry(a), ZY_OK);
  EXPECT_EQ(lone->conceptCount(), 0u);
}

TEST_F(SliceTest, ObjectFactsSkipHiddenRelationsAndReportOtherValues) {
  Widget* w = new Widget(2);
  const ZytOIDRef<> object = w->record();
  ASSERT_TRUE(kb->createNamedObject(object, "lamp", "Widget"));
  ZytOIDRef<> lamp;
  kb->conceptOfObject(object, lamp);
  ASSERT_FALSE(lamp.isNull());

  const ZytOIDRef<> colour = concept(memory, "colour"), red = concept(memory, "red");
  const ZytOIDRef<> preload = concept(memory, "__zygd_PreloadAsset");
  const ZytOIDRef<> size = concept(memory, "size");
  ASSERT_TRUE(memory->assertFact(lamp, colour, red, true));
  // This relation must leave no trace in the slice: neither the fact nor a row for the relation's
  // label. The value red still appears, through colour.
  ASSERT_TRUE(memory->assertFact(lamp, preload, red, false));
  ZytKBConstValue* three = new ZytKBConstValue(new ZytKBConstValueInt(3));
  ASSERT_TRUE(memory->assertValueFact(lamp, size, three->record(), false));

  EXPECT_EQ(slice->addObjectFacts(lamp, object), ZY_OK);
  // The label is read from the concept itself, so the test does not assume that it equals the name
  // given to createNamedObject().
  const s32 s = indexOf(KnowledgeBase::conceptLabel(lamp).cStr());
  ASSERT_GE(s, 0);
  EXPECT_EQ(slice->conceptAt((u32)s).flags, 1u);
  EXPECT_EQ(slice->conceptAt((u32)s).object, object.oid());
  EXPECT_EQ(indexOf("__zygd_PreloadAsset"), -1);
  // The object's own is-a fact, colour and size.
  ASSERT_EQ(slice->factCount(), 3u);
  EXPECT_TRUE(hasFactEntry(slice->label((u32)s), "isa", "Widget", 1));
  // The inverse entry is seen in the scope that holds the fact.
  EXPECT_TRUE(hasFactEntry(slice->label((u32)s), "colour", "red", 1));
  bool constant = false;
  for (u32 i = 0; i < slice->factCount(); ++i) {
    const ZytKBSlice::FactEntry& f = slice->factAt(i);
    // The size fact was asserted without an inverse, so its flags are exactly FACT_CONSTANT, and
    // its value is an index into the value table.
    if (f.flags != ZytKBSlice::FACT_CONSTANT) continue;
    constant = true;
    EXPECT_EQ((s32)f.relation, indexOf("size"));
    ASSERT_NE(slice->valueAt(f.value), nullptr);
    EXPECT_EQ(static_cast<const ZytKBConstValueInt*>(slice->valueAt(f.value))->value, 3);
  }
  EXPECT_TRUE(constant);

  // A term value cannot be recorded: false, and the other facts still are.
  ZytKBTerm* term = new ZytKBTerm("a + 1");
  const ZytOIDRef<> rule = concept(memory, "rule"), shade = concept(memory, "shade");
  ASSERT_TRUE(memory->assertFact(lamp, rule, term->record(), false));
  ASSERT_TRUE(memory->assertFact(lamp, shade, concept(memory, "dark"), false));
  ZytKBSlice* second = new ZytKBSlice();
  StorablePtr holdSecond(second);
  EXPECT_EQ(second->addObjectFacts(lamp, object), ZytKBSlice::S_UNRECORDED);
  // Is-a, colour, size and shade make four. The rule fact is left out because its value is a term,
  // and S_UNRECORDED reports that without stopping the rest.
  EXPECT_EQ(second->factCount(), 4u);
}

// The slice of a stored object, installed into a context in front of the
// scope list, answers that object's facts alone until it is removed.
TEST_F(SliceTest, InstalledContextAnswersFirstUntilRemoved) {
  VolumeHeader* v = nullptr;
  ZytKBScope* db = scopedDatabase("slice.zy", &v);
  ASSERT_NE(db, nullptr);
  Widget* w = new Widget(3);
  const ZytOIDRef<> object = w->record();
  // The object is put into the volume before it is named. The ownsReference() check below confirms
  // that its concept then belongs to the database scope.
  ASSERT_EQ(store->intern(object, v), 1);
  ASSERT_TRUE(kb->createNamedObject(object, "gate", "Widget"));
  ZytOIDRef<> gate;
  kb->conceptOfObject(object, gate);
  ASSERT_FALSE(gate.isNull());
  ASSERT_TRUE(db->ownsReference(gate));
  const ZytOIDRef<> colour = concept(db, "colour");
  const ZytOIDRef<> red = concept(db, "red"), blue = concept(db, "blue");
  ASSERT_TRUE(db->assertFact(gate, colour, red, false));
  ZytKBConstValue* seven = new ZytKBConstValue(new ZytKBConstValueInt(7));
  StorablePtr holdSeven(seven);
  const ZytOIDRef<> weight = concept(db, "weight");
  ASSERT_TRUE(db->assertValueFact(gate, weight, seven->record(), false));

  EXPECT_EQ(slice->addObjectFacts(gate, object), ZY_OK);
  // Knowledge added after the slice was built is not in it.
  ASSERT_TRUE(db->assertFact(gate, colour, blue, false));

  ZytKBContext* context = new ZytKBContext();
  const ZytOIDRef<> contextRef = context->record();
  ASSERT_EQ(slice->install(context), ZY_OK);
  ASSERT_EQ(kb->addScope(context), ZY_OK);
  ASSERT_EQ(kb->scopeAt(0), context);

  KBFactIterator first(kb, gate, colour);
  ASSERT_FALSE(first.atEnd());
  EXPECT_EQ(first.scope(), context);
  // The database holds red and blue by now, but the installed concept is complete and ends the
  // walk in the front context, so just red from the time of building is seen.
  EXPECT_EQ(walk(KBFactIterator(kb, gate, colour)), std::vector<OID>{red.oid()});
  KBFactIterator weights(kb, gate, weight);
  ASSERT_FALSE(weights.atEnd());
  StorablePtr hold;
  ASSERT_EQ(weights.value().deref(hold), ZY_OK);
  ZytKBConstValue* installed = dynamic_cast<ZytKBConstValue*>(hold.get());
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->intValue(), 7);
  // The object now maps to the context's complete concept.
  ZytOIDRef<> mapped;
  kb->conceptOfObject(object, mapped);
  EXPECT_EQ(mapped.oid(), gate.oid());
  // The two references share an OID yet compare unequal: one is the context's concept, the other
  // the database's. Comparing OIDs alone would not show which scope answered.
  EXPECT_NE(mapped, gate);
  StorablePtr holdMapped;
  ASSERT_NE(conceptOf(mapped, holdMapped), nullptr);
  EXPECT_TRUE(conceptOf(mapped, holdMapped)->isComplete());

  // Taking the context out uncovers the database again: both colours are walked and the object
  // maps back to the original reference.
  ASSERT_EQ(kb->removeScope(context), ZY_OK);
  std::vector<OID> expected{red.oid(), blue.oid()};
  std::vector<OID> seen = walk(KBFactIterator(kb, gate, colour));
  std::sort(expected.begin(), expected.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);
  kb->conceptOfObject(object, mapped);
  EXPECT_EQ(mapped, gate);
  closeDatabase(v);
}

// Installs one slice into two contexts. The second must take over the complete concept that the
// first already provides instead of building another.
TEST_F(SliceTest, AReinstalledSliceReusesTheCompleteConceptOfAnotherContext) {
  VolumeHeader* v = nullptr;
  ZytKBScope* db = scopedDatabase("reuse.zy", &v);
  Widget* w = new Widget(4);
  const ZytOIDRef<> object = w->record();
  ASSERT_EQ(store->intern(object, v), 1);
  ASSERT_TRUE(kb->createNamedObject(object, "tree", "Widget"));
  ZytOIDRef<> tree;
  kb->conceptOfObject(object, tree);
  ASSERT_TRUE(db->assertFact(tree, concept(db, "colour"), concept(db, "green"), false));
  ZytKBConstValue* height = new ZytKBConstValue(new ZytKBConstValueFloat(2.5f));
  StorablePtr holdHeight(height);
  const ZytOIDRef<> heightRel = concept(db, "height");
  ASSERT_TRUE(db->assertValueFact(tree, heightRel, height->record(), false));
  EXPECT_EQ(slice->addObjectFacts(tree, object), ZY_OK);

  ZytKBContext* one = new ZytKBContext();
  const ZytOIDRef<> oneRef = one->record();
  ASSERT_EQ(slice->install(one), ZY_OK);
  // The first context has to be in the scope list before the second install, because the reuse
  // depends on the knowledge base already answering with its concept.
  ASSERT_EQ(kb->addScope(one), ZY_OK);
  ZytOIDRef<> inOne;
  one->findConcept(KnowledgeBase::conceptLabel(tree).cStr(), inOne);
  ASSERT_FALSE(inOne.isNull());

  ZytKBContext* two = new ZytKBContext();
  const ZytOIDRef<> twoRef = two->record();
  ASSERT_EQ(slice->install(two), ZY_OK);
  ZytOIDRef<> inTwo;
  two->findConcept(KnowledgeBase::conceptLabel(tree).cStr(), inTwo);
  EXPECT_EQ(inTwo, inOne);
  // The reused concept is complete: its constant is the one already
  // answered, now held by the second context too.
  KBFactIterator heights(kb, inOne, heightRel);
  ASSERT_FALSE(heights.atEnd());
  // The second context was filled but not added to the list, so the answer still comes from the
  // first.
  EXPECT_EQ(heights.scope(), one);
  EXPECT_FALSE(two->resolve(heights.valueOid()).isNull());
  heights.next();
  // The height is found once. Installing the slice again did not add a second constant to the
  // shared concept.
  EXPECT_TRUE(heights.atEnd());
  kb->removeScope(one);
  closeDatabase(v);
}

}  // namespace
