// Constants and slices stored field by field: every value, holder kind and
// table entry back after the database is closed and opened again.
#include <cstring>

#include "kb_fixture.h"
#include "kernel/kb/kbslice.h"
#include "kernel/store/classdecl_check.h"

namespace {

// Checks the declared class descriptions, then writes constants and a slice to a database, closes
// it and compares what is read back after reopening. One table, kConstants, drives both halves:
// holderOf() turns a row into the holder that is stored, and expectHolder() compares the restored
// holder with the same row. The constants travel once as value facts of a scope and once inside a
// slice, so both storage paths meet the same edge values.
TEST(KnowledgeDeclarations, EachDescriptionIsItsNativeClass) { checkDeclaredClasses(); }

// The kind decides which of i, f, d and text is the value. The other fields of a row are filler
// and are not looked at.
struct ConstantCase {
  const char* relation;
  int kind;
  s32 i;
  float f;
  double d;
  const char* text;
};

// Returns a new holder that the callers pass straight to a ZytKBConstValue. Any kind not listed is
// treated as a string.
ZytKBConstValueBase* holderOf(const ConstantCase& c) {
  switch (c.kind) {
    case KBCONST_INT: return new ZytKBConstValueInt(c.i);
    case KBCONST_FLOAT: return new ZytKBConstValueFloat(c.f);
    case KBCONST_DOUBLE: return new ZytKBConstValueDouble(c.d);
    default: return new ZytKBConstValueString(c.text);
  }
}

void expectHolder(const ZytKBConstValueBase* holder, const ConstantCase& c) {
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(holder->kind(), c.kind);
  switch (c.kind) {
    case KBCONST_INT: EXPECT_EQ(static_cast<const ZytKBConstValueInt*>(holder)->value, c.i); break;
    case KBCONST_FLOAT: {
      const float back = static_cast<const ZytKBConstValueFloat*>(holder)->value;
      // The bytes are compared instead of the numbers, so a lost last bit or a changed sign of
      // zero would be noticed.
      EXPECT_EQ(memcmp(&back, &c.f, sizeof back), 0);
      break;
    }
    case KBCONST_DOUBLE: {
      const double back = static_cast<const ZytKBConstValueDouble*>(holder)->value;
      EXPECT_EQ(memcmp(&back, &c.d, sizeof back), 0);
      break;
    }
    default: {
      const OwnedCString& back = static_cast<const ZytKBConstValueString*>(holder)->value;
      EXPECT_STREQ(back.cStr(), c.text);
      // EXPECT_STREQ stops at the first terminator. The size is checked against a freshly built
      // holder, which avoids assuming how size() counts.
      EXPECT_EQ(back.size(), ZytKBConstValueString(c.text).value.size());
    }
  }
}

// Values that a careless round trip would damage: the lowest 32-bit integer, written as a
// subtraction because 2147483648 does not fit an int, a negative float near the small end of the
// normal range, a third, which would lose digits if it passed through a float, and an empty string
// beside a filled one.
const ConstantCase kConstants[] = {
    {"width", KBCONST_INT, -2147483647 - 1, 0, 0, ""},
    {"weight", KBCONST_FLOAT, 0, -2.5e-38f, 0, ""},
    {"ratio", KBCONST_DOUBLE, 0, 0, 1.0 / 3.0, ""},
    {"name", KBCONST_STRING, 0, 0, 0, "oak door, left wing"},
    {"note", KBCONST_STRING, 0, 0, 0, ""},
};

TEST_F(KnowledgeTest, ConstantFactsSurviveReopening) {
  VolumeHeader* v = nullptr;
  ZytKBScope* scope = scopedDatabase("constants.zy", &v);
  ASSERT_NE(scope, nullptr);
  const ZytOIDRef<> door = concept(scope, "door");
  for (const ConstantCase& c : kConstants) {
    ZytKBConstValue* value = new ZytKBConstValue(holderOf(c));
    // Keeps the constant alive for this round of the loop, while the fact is being asserted.
    StorablePtr pin(value);
    ASSERT_TRUE(scope->assertValueFact(door, concept(scope, c.relation), value->record(), false)) << c.relation;
  }
  closeDatabase(v);

  v = openWritable("constants.zy");
  ASSERT_EQ(kb->openVolumeScope(v), ZY_OK);
  ZytKBScope* again = kb->scopeOfVolume(v);
  ASSERT_NE(again, nullptr);
  ZytOIDRef<> door2;
  again->findConcept("door", door2);
  ASSERT_FALSE(door2.isNull());
  for (const ConstantCase& c : kConstants) {
    SCOPED_TRACE(c.relation);
    ZytOIDRef<> relation;
    again->findConcept(c.relation, relation);
    Utils::Vector<OID> values;
    ZytKBScope::valuesOf(door2, relation.oid(), values);
    // Every row has its own relation, so exactly one value must come back for it. More would mean
    // a duplicated fact.
    ASSERT_EQ(values.count(), 1u);
    StorablePtr hold;
    ASSERT_EQ(again->resolve(values[0]).deref(hold), ZY_OK);
    const ZytKBConstValue* value = dynamic_cast<ZytKBConstValue*>(hold.get());
    ASSERT_NE(value, nullptr);
    expectHolder(value->holder(), c);
  }
  // The message indexes the first error line, which is fine because the streamed part is evaluated
  // just when the check fails and a line exists.
  EXPECT_TRUE(errors->lines.empty()) << errors->lines[0];
}

// A slice's three tables, a holder of each kind among its values and an
// entry without a holder, back from the database.
TEST_F(KnowledgeTest, AStoredSliceKeepsItsTables) {
  VolumeHeader* v = openWritable("slice.zy");
  ZytKBContext* memory = kb->defaultContext();
  const ZytOIDRef<> isa = memory->standardConcepts(0, true);
  ZytOIDRef<> gate, door, colour;
  memory->createConcept("gate", gate);
  memory->createConcept("door", door);
  memory->createConcept("colour", colour);
  const OID objectId(0x12345678u, 0x9abcu, 0xdef0u);

  std::vector<ZytKBSlice::ConceptEntry> concepts;
  std::vector<ZytKBSlice::FactEntry> facts;
  OID sliceId;
  {
    ZytKBSlice* slice = new ZytKBSlice();
    StorablePtr pin(slice);
    const ZytOIDRef<> none;
    const u32 g = slice->addConcept(gate, none, true);
    const u32 d = slice->addConcept(door, none, false);
    const u32 r = slice->addConcept(colour, none, false);
    // Four different labels give rows 0 to 3 in order of addition, which is why the is-a fact
    // below can name its relation as 3.
    slice->addConcept(isa, none, false);
    ZytKBSlice::FactEntry isaFact;
    isaFact.subject = g;
    isaFact.relation = 3;
    isaFact.value = d;
    isaFact.flags = ZytKBSlice::FACT_INVERSE;
    ASSERT_TRUE(slice->addFact(isaFact));
    for (const ConstantCase& c : kConstants) {
      ZytKBConstValue* value = new ZytKBConstValue(holderOf(c));
      StorablePtr hold(value);
      ZytKBSlice::FactEntry fact;
      fact.subject = g;
      fact.relation = r;
      // The five constants get the value indexes 0 to 4. Subject and relation are the same
      // throughout, so this index is what keeps the facts from merging into one row.
      fact.value = slice->addValue(value->record());
      fact.flags = ZytKBSlice::FACT_CONSTANT;
      ASSERT_TRUE(slice->addFact(fact));
    }
    // A constant without a holder keeps an empty slot.
    ZytKBConstValue* empty = new ZytKBConstValue();
    StorablePtr holdEmpty(empty);
    slice->addValue(empty->record());
    for (u32 i = 0; i < slice->conceptCount(); ++i) concepts.push_back(slice->conceptAt(i));
    concepts[g].object = objectId;
    // The concept was added without an object, so the id is written into the row directly, and the
    // expected copy gets the same one. This lets the object field be checked without a real
    // object.
    const_cast<ZytKBSlice::ConceptEntry&>(slice->conceptAt(g)).object = objectId;
    for (u32 i = 0; i < slice->factCount(); ++i) facts.push_back(slice->factAt(i));
    ASSERT_EQ(store->intern(slice->record(), v), 1);
    sliceId = slice->oid();
  }
  store->flushAll();
  ASSERT_EQ(store->closeVolume(v), 1);

  v = openReadOnly("slice.zy");
  ZytOIDRef<> ref;
  store->find(sliceId, ref, nullptr);
  ASSERT_FALSE(ref.isNull());
  StorablePtr hold;
  ASSERT_EQ(ref.deref(hold), ZY_OK);
  const ZytKBSlice* back = dynamic_cast<ZytKBSlice*>(hold.get());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->conceptCount(), concepts.size());
  for (u32 i = 0; i < back->conceptCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(back->label(i), concepts[i].label.cStr());
    EXPECT_EQ(back->conceptAt(i).concept, concepts[i].concept);
    EXPECT_EQ(back->conceptAt(i).object, concepts[i].object);
    EXPECT_EQ(back->conceptAt(i).flags, concepts[i].flags);
  }
  ASSERT_EQ(back->factCount(), facts.size());
  for (u32 i = 0; i < back->factCount(); ++i) {
    SCOPED_TRACE(i);
    const ZytKBSlice::FactEntry& f = back->factAt(i);
    EXPECT_EQ(f.subject, facts[i].subject);
    EXPECT_EQ(f.relation, facts[i].relation);
    EXPECT_EQ(f.value, facts[i].value);
    EXPECT_EQ(f.flags, facts[i].flags);
  }
  const u32 kinds = sizeof kConstants / sizeof kConstants[0];
  // Five constants and the one without a holder make six slots. The empty one is last, at index 5,
  // and must come back as null instead of being dropped.
  ASSERT_EQ(back->valueCount(), kinds + 1);
  for (u32 i = 0; i < kinds; ++i) {
    SCOPED_TRACE(kConstants[i].relation);
    expectHolder(back->valueAt(i), kConstants[i]);
  }
  EXPECT_EQ(back->valueAt(kinds), nullptr);
  EXPECT_TRUE(errors->lines.empty()) << errors->lines[0];
}

}  // namespace
