// Streamable containers: stored forms, damaged and oversized input, and
// counted pointers that stream their pointee.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kernel/store/oidinfo.h"
#include "kernel/store/svector.h"
#include "kernel/store/wnminfo.h"

namespace {

// Opens a new stream over the bytes written to s, so each read starts at the first byte and leaves
// s itself untouched.
DStream reread(const DStream& s) { return DStream(0, s.buffer(), nullptr); }

}  // namespace

TEST(StreamableVectorTest, StoredForms) {
  StreamableVector<OID> empty;
  DStream s;
  ASSERT_EQ(empty.write(s), ZY_OK);
  // The explicit length 5 matters: the form is the tag i and a four-byte count of 0, and a plain C
  // string would end at the first zero byte.
  EXPECT_EQ(std::string((const char*)s.data(), s.length()), std::string("i\0\0\0\0", 5));
  StreamableVector<OID> back;
  DStream in = reread(s);
  ASSERT_EQ(back.read(in), ZY_OK);
  EXPECT_EQ(back.vector().count(), 0u);
  EXPECT_EQ(back.vector().capacity(), 0u);

  StreamableVector<OID> two;
  ASSERT_GE(two.vector().append(OID(1, 2, 3)), 0);
  ASSERT_GE(two.vector().append(OID(4, 5, 6)), 0);
  DStream t;
  ASSERT_EQ(two.write(t), ZY_OK);
  // 5 bytes for the count plus 16 for each OID, which is a tag and three 5-byte integers: 5 + 2 *
  // 16 = 37.
  EXPECT_EQ(t.length(), 37u);
  DStream expected;
  expected.writeUInt32(2);
  expected.writeOid(OID(1, 2, 3));
  expected.writeOid(OID(4, 5, 6));
  EXPECT_EQ(memcmp(t.data(), expected.data(), 37), 0);
  DStream tin = reread(t);
  ASSERT_EQ(back.read(tin), ZY_OK);
  ASSERT_EQ(back.vector().count(), 2u);
  EXPECT_EQ(back.vector().capacity(), 2u);
  EXPECT_EQ(back.vector()[1], OID(4, 5, 6));
}

TEST(StreamableVectorTest, DamagedElementKeepsTheCountAndTheFirstElement) {
  DStream s;
  s.writeUInt32(2);
  s.writeOid(OID(1, 2, 3));
  s.writeUInt8(9);  // not an OID
  s.writeOid(OID(4, 5, 6));
  StreamableVector<OID> v;
  DStream in = reread(s);
  EXPECT_EQ(v.read(in), ZY_E_FAIL);
  ASSERT_EQ(v.vector().count(), 2u);
  EXPECT_EQ(v.vector()[0], OID(1, 2, 3));
  // Reading stops at the bad byte and does not search for the intact OID behind it, so the second
  // slot keeps its default value.
  EXPECT_EQ(v.vector()[1], OID());
}

TEST(StreamableVectorTest, OversizedCountsAreCorruptNotAllocated) {
  // Only one 16-byte OID follows the count. 3 is slightly too many, 0x10000000 * 16 wraps to 0 in
  // 32 bits, and 0xFFFFFFFF is the largest count.
  for (u32 count : {3u, 0x10000000u, 0xFFFFFFFFu}) {
    DStream s;
    s.writeUInt32(count);
    s.writeOid(OID(1, 2, 3));
    StreamableOrderedVector<OID> v;
    DStream in = reread(s);
    EXPECT_EQ(v.read(in), ZY_E_FAIL) << count;
    EXPECT_LE(v.vector().capacity(), 3u) << count;
  }
}

TEST(StreamableVectorTest, OrderedVectorsReadBackInWrittenOrder) {
  StreamableOrderedVector<OID> v;
  for (const OID& id : {OID(3, 0, 0), OID(1, 0, 0), OID(0, 0x80000000, 0), OID(2, 0, 0)})
    ASSERT_GE(v.vector().insert(id), 0);
  // The first word decides the order, so 0 sorts ahead of 1 despite the large second word.
  EXPECT_EQ(v.vector()[0], OID(0, 0x80000000, 0));
  EXPECT_EQ(v.vector()[3], OID(3, 0, 0));
  DStream s;
  ASSERT_EQ(v.write(s), ZY_OK);
  StreamableOrderedVector<OID> back;
  DStream in = reread(s);
  ASSERT_EQ(back.read(in), ZY_OK);
  // 9 is no index of a four-element vector, so the 2 checked below must come from findPosition.
  u32 position = 9;
  EXPECT_TRUE(back.vector().findPosition(OID(2, 0, 0), &position));
  EXPECT_EQ(position, 2u);
}

TEST(StreamablePointerTest, PointeeOfAnotherClassLeavesThePointerNull) {
  // A PS<WNMInfo> whose stream holds a record.
  OIDInfo* record = new OIDInfo(OID(7, 8, 9));
  PS<OIDInfo> written(record);
  DStream s;
  ASSERT_EQ(written.write(s), ZY_OK);
  PS<WNMInfo> other;
  DStream in = reread(s);
  // A class mismatch is not reported as an error; only the null pointer shows it, so callers have
  // to check get().
  EXPECT_EQ(other.read(in), ZY_OK);
  EXPECT_EQ(other.get(), nullptr);
  // The right class reads back, counted once.
  PS<OIDInfo> same;
  DStream again = reread(s);
  ASSERT_EQ(same.read(again), ZY_OK);
  ASSERT_NE(same.get(), nullptr);
  EXPECT_EQ(same->oid(), OID(7, 8, 9));
  EXPECT_EQ(same->refCount(), 1u);
}

TEST(StreamablePointerTest, CountedPointersShareAndRelease) {
  OIDInfo* record = new OIDInfo(OID(1, 1, 1));
  {
    POS<OIDInfo> a(record);
    POS<OIDInfo> b(a);
    EXPECT_EQ(record->refCount(), 2u);
    b.release();
    EXPECT_EQ(record->refCount(), 1u);
    POS<OIDInfo> none;
    // A null pointer sorts before a set one, and comparing must work without a pointee on either
    // side.
    EXPECT_TRUE(none < a);
    EXPECT_FALSE(a < none);
    EXPECT_FALSE(a == none);
  }
  // Vectors of pointers count their elements.
  OIDInfo* second = new OIDInfo(OID(2, 2, 2));
  StreamableOrderedVector<POS<OIDInfo>> v;
  ASSERT_GE(v.vector().insert(POS<OIDInfo>(second)), 0);
  // The temporary passed to insert has given up its reference by now, leaving the vector's element
  // as the only holder.
  EXPECT_EQ(second->refCount(), 1u);
  DStream s;
  ASSERT_EQ(v.write(s), ZY_OK);
  StreamableOrderedVector<POS<OIDInfo>> back;
  DStream in = reread(s);
  ASSERT_EQ(back.read(in), ZY_OK);
  ASSERT_EQ(back.vector().count(), 1u);
  EXPECT_EQ(back.vector()[0]->oid(), OID(2, 2, 2));
}

TEST(StreamableVectorTest, VectorsOfReferencesCountTheirRecords) {
  OIDInfo* record = new OIDInfo(OID(3, 3, 3));
  ZytOIDRef<> ref(record);
  {
    Utils::Vector<ZytOIDRef<>> refs;
    EXPECT_EQ(refs.append(ref), 0);
    EXPECT_EQ(refs.append(ref), 1);
    // One count is held by ref and one by each of the two elements.
    EXPECT_EQ(record->refCount(), 3u);
    EXPECT_TRUE(refs.removeAt(0));
    EXPECT_EQ(record->refCount(), 2u);
    StreamableVector<ZytOIDRef<>> streamed;
    ASSERT_GE(streamed.vector().append(ref), 0);
    DStream s;
    ASSERT_EQ(streamed.write(s), ZY_OK);
    // A reference is stored as the bare id of its record, 5 + 16 = 21 bytes here, without the
    // record's own content.
    DStream expected;
    expected.writeUInt32(1);
    expected.writeOid(OID(3, 3, 3));
    ASSERT_EQ(s.length(), expected.length());
    EXPECT_EQ(memcmp(s.data(), expected.data(), s.length()), 0);
  }
  // Both vectors are gone, so a count above 1 would mean an element kept its reference.
  EXPECT_EQ(record->refCount(), 1u);
}
