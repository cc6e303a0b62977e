// The stored record of entity instances: what the writer puts at each
// offset of the layout, read back by a reader written here from that
// layout, and damaged records refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/entity/entityrecord.h"
#include "record_layout.h"
#include "support/allocsweep.h"

using namespace Zy;

namespace {

typedef RecordLayout Layout;

OID id(u32 a, u32 b, u32 c) {
  OID o;
  o.words[0] = a;
  o.words[1] = b;
  o.words[2] = c;
  return o;
}

std::vector<u8> encoded(const EntityRecord& r) {
  Utils::Vector<u8> out;
  EXPECT_TRUE(encodeRecord(r, out));
  return std::vector<u8>(out.begin(), out.end());
}

// A record with every part set: ids, flags, a type name and three scopes
// (one of them empty).
void fillCreature(EntityRecord& r) {
  r.startMover = id(0x0A1B2C3D, 0x00000005, 0x1F);
  r.uniqueId = id(0xFFFFFFFF, 0x12345678, 0xABCDEF01);
  r.persistent = true;
  r.ticking = false;
  r.tickDelay = encodeTickDelay(0.1f);
  r.moveMode = 2;
  r.priority = -3;
  r.typeName = "__zygd_ET_creature";
  ASSERT_GE(r.scopes.append(id(1, 2, 3)), 0);
  ASSERT_GE(r.scopes.append(OID()), 0);
  ASSERT_GE(r.scopes.append(id(0x10, 0x20, 0)), 0);
}

TEST(EntityRecord, WriterFollowsTheLayout) {
  EntityRecord r;
  fillCreature(r);
  const std::vector<u8> b = encoded(r);
  const Layout l(b);
  ASSERT_EQ(82u + 18 + 96, b.size());
  EXPECT_EQ("0A1B2C3D000000051F", l.text(0, 32));
  EXPECT_EQ("FFFFFFFF12345678ABCDEF01", l.text(32, 32));
  EXPECT_EQ(1, b[64]);
  EXPECT_EQ(0, b[65]);
  EXPECT_EQ(25, l.s32At(66));
  EXPECT_EQ(2, l.u16At(70));
  EXPECT_EQ(0xFFFD, l.u16At(72));
  EXPECT_EQ(18u, l.u32At(74));
  EXPECT_EQ(3u, l.u32At(78));
  EXPECT_EQ("__zygd_ET_creature", std::string(b.begin() + 82, b.begin() + 100));
  EXPECT_EQ("00000001000000023", l.text(100, 32));
  EXPECT_TRUE(l.zeros(132, 32));
  EXPECT_EQ("00000010000000200", l.text(164, 32)) << "the null third word prints as 0";
  EXPECT_TRUE(l.zeros(100 + 17, 15));

  EntityRecord back;
  ASSERT_TRUE(decodeRecord(b.data(), (u32)b.size(), &back));
  EXPECT_EQ(0, OID::compare(r.startMover, back.startMover));
  EXPECT_EQ(0, OID::compare(r.uniqueId, back.uniqueId));
  EXPECT_EQ(0.09765625f, decodeTickDelay(back.tickDelay));
  EXPECT_TRUE(back.persistent);
  EXPECT_FALSE(back.ticking);
  EXPECT_EQ(-3, back.priority);
  EXPECT_STREQ("__zygd_ET_creature", back.typeName.cStr());
  ASSERT_EQ(3u, back.scopes.count());
  EXPECT_FALSE(OID::isSet(back.scopes[1]));
  EXPECT_EQ(0, OID::compare(id(0x10, 0x20, 0), back.scopes[2]));
}

// Writing with each of its requests refused: the bytes are whole (they
// read back as the record) or the writer says so and the output holds what
// it held.
TEST(EntityRecord, WritingShortOfMemoryAnswersSoAndLeavesTheOutputAsItWas) {
  EntityRecord r;
  fillCreature(r);
  const u8 before[] = {0xAB, 0xCD, 0xEF};
  allocsweep::sweep("entity record", [&](const allocsweep::Run& run) {
    Utils::Vector<u8> out;
    if (!out.appendRange(before, 3)) return;  // the refusal fell on the test's own bytes
    const bool written = encodeRecord(r, out);
    run.recover();
    if (!written) {
      EXPECT_TRUE(run.reached());
      ASSERT_EQ(3u, out.count());
      EXPECT_EQ(0, std::memcmp(before, out.data(), 3));
      return;
    }
    EntityRecord back;
    ASSERT_TRUE(decodeRecord(out.data(), out.count(), &back));
    EXPECT_EQ(0, OID::compare(r.startMover, back.startMover));
    EXPECT_EQ(0, OID::compare(r.uniqueId, back.uniqueId));
    EXPECT_STREQ("__zygd_ET_creature", back.typeName.cStr());
    ASSERT_EQ(3u, back.scopes.count());
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(0, OID::compare(r.scopes[i], back.scopes[i])) << i;
  });
}

// Reading with each of its requests refused: the record read whole (its
// name and every scope), or false with the caller's record as it was.
TEST(EntityRecord, ReadingShortOfMemoryIsWholeOrLeavesTheRecordAsItWas) {
  EntityRecord r;
  fillCreature(r);
  const std::vector<u8> b = encoded(r);
  allocsweep::sweep("entity record read", [&](const allocsweep::Run& run) {
    EntityRecord back;
    back.priority = 77;
    const bool read = decodeRecord(b.data(), (u32)b.size(), &back);
    run.recover();
    if (!read) {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(back.priority, 77);
      EXPECT_TRUE(back.typeName.isEmpty());
      EXPECT_EQ(back.scopes.count(), 0u);
      return;
    }
    EXPECT_EQ(back.priority, -3);
    EXPECT_STREQ("__zygd_ET_creature", back.typeName.cStr());
    ASSERT_EQ(3u, back.scopes.count()) << "scopes lost on the way";
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(0, OID::compare(r.scopes[i], back.scopes[i])) << i;
  });
}

TEST(EntityRecord, TickDelaysAndMoveModes) {
  const struct {
    float seconds;
    s32 stored;
    float back;
  } delays[] = {{0.1f, 25, 0.09765625f}, {-0.1f, -25, -0.09765625f}, {1.0f, 256, 1.0f},
                {0.001f, 0, 0.0f},       {1e10f, INT32_MAX, 8388608.0f}, {-1e10f, INT32_MIN, -8388608.0f}};
  for (const auto& d : delays) {
    EXPECT_EQ(d.stored, encodeTickDelay(d.seconds)) << d.seconds;
    EXPECT_EQ(d.back, decodeTickDelay(d.stored)) << d.seconds;
  }
  EntityRecord r;
  r.uniqueId = id(1, 1, 1);
  for (u32 mode : {0u, 1u, 2u, 3u, 7u}) {
    r.moveMode = mode;
    const std::vector<u8> b = encoded(r);
    EntityRecord back;
    ASSERT_TRUE(decodeRecord(b.data(), (u32)b.size(), &back));
    EXPECT_EQ(mode == 3 ? 2u : mode, back.moveMode);
  }
}

// Bytes past the last scope id carry no meaning; bytes after an id's
// terminator neither.
TEST(EntityRecord, ReadersIgnoreWhatFollows) {
  EntityRecord r;
  r.uniqueId = id(9, 8, 7);
  ASSERT_GE(r.scopes.append(id(4, 5, 6)), 0);
  std::vector<u8> b = encoded(r);
  b[32 + 20] = 'Z';  // after the unique id's terminator
  b.push_back(0xEE);
  b.push_back(0xEE);
  EntityRecord back;
  ASSERT_TRUE(decodeRecord(b.data(), (u32)b.size(), &back));
  EXPECT_EQ(0, OID::compare(id(9, 8, 7), back.uniqueId));
  EXPECT_EQ(1u, back.scopes.count());
}

TEST(EntityRecord, DamagedRecordsAreRefused) {
  EntityRecord r;
  r.startMover = id(1, 2, 3);
  r.uniqueId = id(4, 5, 6);
  r.typeName = "type";
  ASSERT_GE(r.scopes.append(id(7, 8, 9)), 0);
  const std::vector<u8> good = encoded(r);
  struct Case {
    const char* what;
    std::vector<u8> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"short header", std::vector<u8>(good.begin(), good.begin() + 81)});
  {
    std::vector<u8> b = good;
    b[74] = 200;  // the name runs past the clip
    cases.push_back({"name length", b});
  }
  {
    std::vector<u8> b = good;
    b[78] = 2;  // one scope id more than the clip holds
    cases.push_back({"scope count", b});
  }
  {
    std::vector<u8> b = good;
    b[81] = 0x08;  // a count near 2^27, whose ids would wrap around 32 bits
    cases.push_back({"huge scope count", b});
  }
  {
    std::vector<u8> b = good;
    std::memset(b.data(), 'A', 32);
    cases.push_back({"start mover id without terminator", b});
  }
  {
    std::vector<u8> b = good;
    std::memcpy(b.data(), "NOT-AN-ID", 10);
    cases.push_back({"start mover id that is no id", b});
  }
  {
    std::vector<u8> b = good;
    std::memset(b.data() + 82 + 4, '7', 32);
    cases.push_back({"scope id without terminator", b});
  }
  for (const Case& c : cases) {
    EntityRecord back;
    back.typeName = "untouched";
    EXPECT_FALSE(decodeRecord(c.bytes.data(), (u32)c.bytes.size(), &back)) << c.what;
    EXPECT_STREQ("untouched", back.typeName.cStr()) << c.what;
  }
  u32 n = 0, count = 0;
  EXPECT_TRUE(recordScopeArea(good.data(), (u32)good.size(), &n, &count));
  EXPECT_EQ(4u, n);
  EXPECT_EQ(1u, count);
  EXPECT_FALSE(recordScopeArea(good.data(), (u32)good.size() - 1, &n, &count));
}

}  // namespace
