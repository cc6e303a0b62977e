// Object ids: MD5 against RFC 1321 and python's hashlib, the text form,
// ordering, kinds and generation.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/store/md5.h"
#include "kernel/store/oid.h"
#include "oracle.h"

namespace {

// Puts the high half of a byte first with no separators, the form python's hexdigest prints and
// bytes.fromhex reads back.
std::string hex(const u8* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// Passes the length explicitly, so zero bytes inside the text are hashed like the rest.
std::string md5Hex(const std::string& text) {
  u8 d[16];
  Md5::digest(text.data(), text.size(), d);
  return hex(d, 16);
}

}  // namespace

TEST(Md5Test, Rfc1321Suite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5Hex(c.text), c.digest) << c.text;
}

TEST(Md5Test, PiecewiseUpdatesMatchOneShot) {
  std::string text;
  // The cast keeps the low byte, so the data includes zero and high-bit bytes. 300 bytes make four
  // full 64-byte blocks and 44 bytes more.
  for (int i = 0; i < 300; ++i) text += (char)(i * 7 + 3);
  const std::string whole = md5Hex(text);
  // Split at every boundary around the 56- and 64-byte padding limits.
  for (size_t split : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 299}) {
    // A fresh object per split, since the digest state carries over between updates. Split 0 makes
    // the first update empty; split 299 leaves one byte for the second.
    Md5 md5;
    md5.update(text.data(), split);
    md5.update(text.data() + split, text.size() - split);
    u8 d[16];
    md5.finish(d);
    EXPECT_EQ(hex(d, 16), whole) << split;
  }
}

// Padding takes one byte plus an 8-byte length: 55 bytes still fit one block (55 + 1 + 8 = 64),
// while 56 need a second. Lengths 0 to 199 cross that limit several times.
TEST(Md5Test, LengthsAcrossBlockBoundariesMatchHashlib) {
  std::ostringstream script;
  script << "import hashlib\nfor n in range(0, 200):\n"
            "  print(hashlib.md5(bytes((i * 31 + 7) & 255 for i in range(n))).hexdigest())\n";
  std::istringstream expected(runPython(script.str()));
  // Must run in the script's order, because line n of the output belongs to length n. The byte
  // formula is the same on both sides.
  for (int n = 0; n < 200; ++n) {
    std::string data;
    for (int i = 0; i < n; ++i) data += (char)((i * 31 + 7) & 255);
    std::string line;
    // Stops the test when the oracle gave too little output, for example when runPython could not
    // make its script file.
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(md5Hex(data), line) << n;
  }
}

TEST(OidTest, NameDerivedIdsMatchAnIndependentDigest) {
  const std::vector<std::pair<std::string, u32>> names = {
      {"", 0}, {"ZytGeom", 0}, {"BTree<OID,ZytOIDiRef,0>", 0}, {"Zy_ZytDatabase", 15},
      {"SIntervalSet<unsigned int>", 0}, {"a much longer class name that spans more than one block "
                                          "of the digest, with punctuation <>,_", 7}};
  std::ostringstream script;
  script << "import hashlib\n";
  for (const auto& n : names) {
    // The name travels as hex digits, so quotes or brackets in it cannot break the script and the
    // empty name still works. Digest bytes 8 to 11 give word 0, bytes 4 to 7 word 1 and bytes 0 to
    // 3 word 2, big-endian; the kind replaces the top four bits of word 1.
    script << "d = hashlib.md5(" << "bytes.fromhex('" << hex((const u8*)n.first.data(), n.first.size())
           << "')).digest()\n"
           << "w0 = int.from_bytes(d[8:12], 'big')\n"
           << "w1 = (" << n.second << " << 28) | (int.from_bytes(d[4:8], 'big') & 0x0FFFFFFF)\n"
           << "w2 = int.from_bytes(d[0:4], 'big')\n"
           << "print(w0, w1, w2)\n";
  }
  std::istringstream expected(runPython(script.str()));
  for (const auto& n : names) {
    OID id;
    OID::fromName(id, n.first.c_str(), n.second);
    u32 w0, w1, w2;
    ASSERT_TRUE(expected >> w0 >> w1 >> w2);
    EXPECT_EQ(id.words[0], w0) << n.first;
    EXPECT_EQ(id.words[1], w1) << n.first;
    EXPECT_EQ(id.words[2], w2) << n.first;
  }
  // The empty name, from its well-known digest d41d8cd98f00b204e9800998ecf8427e.
  OID empty;
  // Traced: d41d8cd9 becomes word 2, 8f00b204 loses its top digit to kind 0 and becomes 0f00b204,
  // and e9800998 becomes word 0.
  OID::fromName(empty, "", 0);
  EXPECT_EQ(empty, OID(0xe9800998, 0x0f00b204, 0xd41d8cd9));
}

TEST(OidTest, KindsAndPlainIds) {
  OID plain, signature;
  OID::fromName(plain, "ZytGeom", 0);
  OID::fromName(signature, "ZytGeom", 15);
  EXPECT_EQ(OID::kind(plain), 0u);
  EXPECT_EQ(OID::kind(signature), 15u);
  // The kind is not part of what is hashed: the two ids differ just in the top four bits of word
  // 1.
  EXPECT_EQ(plain.words[0], signature.words[0]);
  EXPECT_EQ(plain.words[2], signature.words[2]);
  EXPECT_EQ(plain.words[1] & 0x0FFFFFFF, signature.words[1] & 0x0FFFFFFF);
  EXPECT_TRUE(OID::isPlainKind(plain));
  EXPECT_FALSE(OID::isPlainKind(signature));
  EXPECT_FALSE(OID::isPlainKind(OID()));
  EXPECT_FALSE(OID::isSet(OID()));

  const OID kind1(5, 0x1234ABCD, 9);
  OID concept;
  // Replaces the old kind instead of adding to it: 0x1234ABCD with kind 14 becomes 0xE234ABCD.
  OID::setKind(concept, kind1, 14);
  EXPECT_EQ(concept, OID(5, 0xE234ABCD, 9));
  OID::setKind(concept, kind1, 0);
  EXPECT_TRUE(OID::isPlainKind(concept));
}

TEST(OidTest, CompareIsReversedUnsignedWordOrder) {
  // The sign is the reverse of the usual one: 1 means the first id is the smaller. Word 0 weighs
  // most, then word 1, then word 2.
  EXPECT_EQ(OID::compare(OID(1, 0, 0), OID(2, 0, 0)), 1);
  EXPECT_EQ(OID::compare(OID(2, 0, 0), OID(1, 0, 0)), -1);
  EXPECT_EQ(OID::compare(OID(3, 4, 5), OID(3, 4, 5)), 0);
  // A signed comparison would take 0x80000000 as negative and turn this result around.
  EXPECT_EQ(OID::compare(OID(0, 0x80000000, 0), OID(0, 0x7FFFFFFF, 0xFFFFFFFF)), -1);
  EXPECT_EQ(OID::compare(OID(0, 0, 0xFFFFFFFF), OID(0, 1, 0)), 1);
  EXPECT_TRUE(OID(0, 0x7FFFFFFF, 0xFFFFFFFF) < OID(0, 0x80000000, 0));
}

TEST(OidTest, TextFormRoundTrips) {
  // Words 0 and 1 take eight digits, but word 2 is written without leading zeros: 00000012,
  // 000003AB and 5 join to 17 digits. The all-zero id is shortened to a single 0.
  const struct {
    OID id;
    const char* text;
  } cases[] = {
      {OID(0x12, 0x3AB, 0x5), "00000012000003AB5"},
      {OID(0, 0, 0), "0"},
      {OID(0, 0, 0x1F), "00000000000000001F"},
      {OID(0xC0D1F1ED, 0x4ABCDEF0, 0xFFFFFFFF), "C0D1F1ED4ABCDEF0FFFFFFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(OID::toString(c.id).cStr(), c.text);
    EXPECT_EQ(OID(c.text), c.id) << c.text;
  }
  EXPECT_EQ(OID(static_cast<const char*>(nullptr)), OID());
  EXPECT_EQ(OID(""), OID());
  // A 32-character entity field: word 2 is the low 32 bits of the rest.
  EXPECT_EQ(OID("0000001200000034FFFFFFFF00000056"), OID(0x12, 0x34, 0x56));
}

TEST(OidTest, GenerationCountsWithinASecondAndRestartsOnTheNext) {
  // The generator keeps its state between calls and tests, so it is reset first; with salt 0 the
  // count in word 2 starts at 0.
  OID::resetGenerator(0);
  const double t = 1700000000.25;
  OID a, b, c;
  OID::generateAt(a, t);
  // Still the same whole second (.25 + .5 = .75), so just the count moves on. The next call falls
  // in the following second.
  OID::generateAt(b, t + 0.5);
  OID::generateAt(c, t + 1.0);
  EXPECT_EQ(a.words[0], OID::nodeId);
  EXPECT_EQ(a.words[1], (u32)(1700000000 - 602883519));
  EXPECT_EQ(a.words[2], 0u);
  EXPECT_EQ(b.words[1], a.words[1]);
  EXPECT_EQ(b.words[2], 1u);
  EXPECT_EQ(c.words[1], a.words[1] + 1);
  EXPECT_EQ(c.words[2], 0u);
  // The kind of a generated id is simply the top digit of its second count: 1700000000 - 602883519
  // = 1097116481, which is 0x4164AB41.
  EXPECT_EQ(OID::kind(a), 4u);
  // 2023-11-14 22:13:20 UTC.
  EXPECT_NEAR(OID::creationJulianDate(a), 2460263.425925926, 1e-6);
}

TEST(OidTest, RunsInTheSameSecondDoNotShareIds) {
  // Two runs differ in their salt; the same second gives different ids.
  const double t = 1700000000.0;
  OID first, second;
  OID::resetGenerator(0x1234);
  OID::generateAt(first, t);
  OID::resetGenerator(0x4321);
  OID::generateAt(second, t);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.words[1], second.words[1]);
  // The salt fills the upper 16 bits of word 2 and the count starts from zero below it.
  EXPECT_EQ(first.words[2], 0x12340000u);
  // The salt is not part of the creation time.
  EXPECT_EQ(OID::creationJulianDate(first), OID::creationJulianDate(second));
  // Consecutive ids of one run stay unique across many seconds.
  OID::resetGenerator(7);
  std::vector<OID> ids;
  for (int i = 0; i < 3000; ++i) {
    OID id;
    // Integer division: 1000 ids share a second before the time moves on, giving three seconds in
    // all.
    OID::generateAt(id, t + i / 1000);
    ids.push_back(id);
  }
  // A result of 1 means the later id is greater. Strict growth between neighbours rules out
  // duplicates anywhere in the run, and holds across a new second because word 1 outweighs the
  // restarted count.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(OID::compare(ids[i - 1], ids[i]), 1);
}

// The clock is not fixed here, so the kind has only a lower bound: it rises to 5 once the second
// count reaches 0x50000000.
TEST(OidTest, GenerateUsesTheWallClock) {
  OID id;
  OID::generate(id);
  EXPECT_EQ(id.words[0], OID::nodeId);
  // Made after 2023-02-17: kind 4 or later.
  EXPECT_GE(OID::kind(id), 4u);
}
