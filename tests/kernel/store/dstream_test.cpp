// The typed data stream: round trips, hand-written byte sequences, corrupt
// and truncated input, and the CRC-32/XFER checksum against crcmod.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/store/dstream.h"
#include "kernel/store/storable.h"
#include "oracle.h"

namespace {

std::string bytesOf(const DStream& s) { return std::string((const char*)s.data(), s.length()); }

DStream streamOf(const std::string& bytes) {
  return DStream(0, String(bytes.data(), (u32)bytes.size()), nullptr);
}

std::string le32(u32 v) {
  std::string s(4, 0);
  for (int i = 0; i < 4; ++i) s[i] = (char)(v >> (8 * i));
  return s;
}

}  // namespace

TEST(DStreamTest, EveryValueTypeRoundTrips) {
  DStream s;
  const u32 pair[2] = {0x89ABCDEF, 0x01234567};
  const u32 smallPair[2] = {42, 0};
  const u8 block[5] = {1, 2, 0, 255, 7};
  s.writeUInt8(0xFE);
  s.writeUInt16(0xBEEF);
  s.writeUInt32(0xDEADBEEF);
  s.writeInt32(-12345);
  s.writeInt64(-1);
  s.writeInt64(0x123456789LL);
  s.writeInt64(std::numeric_limits<s64>::min());
  s.writeUInt64(5);
  s.writeUInt64(0xFFFFFFFFFFFFFFFFull);
  s.writeWordPair(pair);
  s.writeWordPair(smallPair);
  s.writeFloat(-1.5f);
  s.writeFloat(std::numeric_limits<float>::denorm_min());
  s.writeDouble(3.141592653589793);
  s.writeBytes(block, 5);
  s.writeString(String("hello"));
  s.writeString(String());
  s.writeCString("c-text");
  s.writeOid(OID(1, 0x80000000, 0xFFFFFFFF));

  u8 b;
  u16 h;
  u32 w;
  s32 i;
  s64 l1, l2, l3;
  u64 q1, q2;
  u32 p1[2], p2[2];
  float f1, f2;
  double d;
  u8 got[5];
  String t1, t2, t3;
  OID oid;
  ASSERT_EQ(s.readUInt8(b), ZY_OK);
  ASSERT_EQ(s.readUInt16(h), ZY_OK);
  ASSERT_EQ(s.readUInt32(w), ZY_OK);
  ASSERT_EQ(s.readInt32(i), ZY_OK);
  ASSERT_EQ(s.readInt64(l1), ZY_OK);
  ASSERT_EQ(s.readInt64(l2), ZY_OK);
  ASSERT_EQ(s.readInt64(l3), ZY_OK);
  ASSERT_EQ(s.readUInt64(q1), ZY_OK);
  ASSERT_EQ(s.readUInt64(q2), ZY_OK);
  ASSERT_EQ(s.readWordPair(p1), ZY_OK);
  ASSERT_EQ(s.readWordPair(p2), ZY_OK);
  ASSERT_EQ(s.readFloat(f1), ZY_OK);
  ASSERT_EQ(s.readFloat(f2), ZY_OK);
  ASSERT_EQ(s.readDouble(d), ZY_OK);
  ASSERT_EQ(s.readBytes(got, 0), ZY_OK);
  ASSERT_EQ(s.readString(t1), ZY_OK);
  ASSERT_EQ(s.readString(t2), ZY_OK);
  ASSERT_EQ(s.readString(t3), ZY_OK);
  ASSERT_EQ(s.readOid(oid), ZY_OK);
  EXPECT_EQ(s.remaining(), 0u);

  EXPECT_EQ(b, 0xFE);
  EXPECT_EQ(h, 0xBEEF);
  EXPECT_EQ(w, 0xDEADBEEFu);
  EXPECT_EQ(i, -12345);
  EXPECT_EQ(l1, -1);
  EXPECT_EQ(l2, 0x123456789LL);
  EXPECT_EQ(l3, std::numeric_limits<s64>::min());
  EXPECT_EQ(q1, 5u);
  EXPECT_EQ(q2, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(p1[0], pair[0]);
  EXPECT_EQ(p1[1], pair[1]);
  EXPECT_EQ(p2[0], 42u);
  EXPECT_EQ(p2[1], 0u);
  EXPECT_EQ(f1, -1.5f);
  EXPECT_EQ(f2, std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(d, 3.141592653589793);
  EXPECT_EQ(memcmp(got, block, 5), 0);
  EXPECT_STREQ(t1.cStr(), "hello");
  EXPECT_EQ(t2.length(), 0u);
  EXPECT_STREQ(t3.cStr(), "c-text");
  EXPECT_EQ(oid, OID(1, 0x80000000, 0xFFFFFFFF));
}

TEST(DStreamTest, WritersProduceTheDocumentedBytes) {
  const u32 bigPair[2] = {7, 1};
  const u8 three[3] = {'x', 'y', 'z'};
  const struct {
    const char* what;
    void (*write)(DStream&);
    std::string bytes;
  } cases[] = {
      {"int64 -1", [](DStream& s) { s.writeInt64(-1); }, "I" + le32(0xFFFFFFFF)},
      {"int64 2^32", [](DStream& s) { s.writeInt64(0x100000000LL); }, "K" + le32(1) + le32(0)},
      {"uint64 5", [](DStream& s) { s.writeUInt64(5); }, "i" + le32(5)},
      {"uint64 2^32+2", [](DStream& s) { s.writeUInt64(0x100000002ull); }, "k" + le32(1) + le32(2)},
      {"uint16", [](DStream& s) { s.writeUInt16(0x1234); }, std::string("s\x34\x12", 3)},
      {"float 1", [](DStream& s) { s.writeFloat(1.0f); }, "F" + le32(0x3F800000)},
      {"double 1", [](DStream& s) { s.writeDouble(1.0); }, "D" + le32(0) + le32(0x3FF00000)},
      {"oid", [](DStream& s) { s.writeOid(OID(1, 2, 3)); },
       "@i" + le32(1) + "i" + le32(2) + "i" + le32(3)},
      {"empty cstring", [](DStream& s) { s.writeCString(nullptr); }, "[" + le32(0) + "B"},
  };
  for (const auto& c : cases) {
    DStream s;
    c.write(s);
    EXPECT_EQ(bytesOf(s), c.bytes) << c.what;
  }
  DStream pair;
  pair.writeWordPair(bigPair);
  EXPECT_EQ(bytesOf(pair), "K" + le32(1) + le32(7));
  DStream block;
  block.writeBytes(three, 3);
  EXPECT_EQ(bytesOf(block), "[" + le32(3) + "Bxyz");
}

TEST(DStreamTest, HandWrittenSequencesReadBack) {
  // 'K' with a high word is accepted (and truncated) by the 32-bit reader.
  {
    DStream s = streamOf("K" + le32(1) + le32(7));
    u32 v = 0;
    EXPECT_EQ(s.readUInt32(v), ZY_OK);
    EXPECT_EQ(v, 7u);
  }
  // 'I' is sign-extended by the 64-bit reader, 'i' zero-extended.
  {
    DStream s = streamOf("I" + le32(0xFFFFFFFE) + "i" + le32(0xFFFFFFFE));
    s64 a = 0;
    u64 b = 0;
    EXPECT_EQ(s.readInt64(a), ZY_OK);
    EXPECT_EQ(s.readUInt64(b), ZY_OK);
    EXPECT_EQ(a, -2);
    EXPECT_EQ(b, 0xFFFFFFFEull);
  }
  // The OID reader accepts 'K' words.
  {
    DStream s = streamOf("@K" + le32(0) + le32(9) + "i" + le32(8) + "i" + le32(7));
    OID oid;
    EXPECT_EQ(s.readOid(oid), ZY_OK);
    EXPECT_EQ(oid, OID(9, 8, 7));
  }
  // A single 'B' stands in for a one-byte block.
  {
    DStream s = streamOf("B\x2a");
    u8 v = 0;
    EXPECT_EQ(s.readBytes(&v, 1), ZY_OK);
    EXPECT_EQ(v, 0x2a);
  }
  // A limited block read copies the first bytes and skips the whole block.
  {
    DStream s = streamOf("[" + le32(5) + "Babcde" + "B\x01");
    char got[3] = {0, 0, 0};
    EXPECT_EQ(s.readBytes(got, 2), ZY_OK);
    EXPECT_STREQ(got, "ab");
    u8 next = 0;
    EXPECT_EQ(s.readUInt8(next), ZY_OK);
    EXPECT_EQ(next, 1);
  }
  {
    DStream s = streamOf("[" + le32(5) + "Babcde");
    EXPECT_EQ(s.readBytes(nullptr, 0), ZY_OK);
    EXPECT_EQ(s.remaining(), 0u);
  }
}

TEST(DStreamTest, WrongTypeConsumesTheTypeByteAndFails) {
  DStream s = streamOf("i" + le32(7));
  u8 v = 0x55;
  EXPECT_EQ(s.readUInt8(v), ZY_E_FAIL);
  EXPECT_EQ(v, 0x55);
  EXPECT_EQ(s.position(), 1u);
  // A block must have its 'B' after the count.
  DStream block = streamOf("[" + le32(1) + "Xa");
  EXPECT_EQ(block.readBytes(nullptr, 0), ZY_E_FAIL);
  // A failing OID is cleared.
  DStream oid = streamOf("@i" + le32(1) + "B\x01");
  OID id(4, 5, 6);
  EXPECT_EQ(oid.readOid(id), ZY_E_FAIL);
  EXPECT_EQ(id, OID());
  // 'I' only for signed 32-bit.
  DStream sign = streamOf("i" + le32(1));
  s32 x = 0;
  EXPECT_EQ(sign.readInt32(x), ZY_E_FAIL);
}

TEST(DStreamTest, TruncatedInputNeverReadsPastTheEnd) {
  DStream full;
  const u8 block[4] = {1, 2, 3, 4};
  full.writeUInt8(1);
  full.writeUInt16(2);
  full.writeUInt32(3);
  full.writeInt64(0x100000000LL);
  full.writeUInt64(0x100000000ull);
  full.writeFloat(4.0f);
  full.writeDouble(5.0);
  full.writeBytes(block, 4);
  full.writeOid(OID(1, 2, 3));
  const std::string bytes = bytesOf(full);
  // Every proper prefix fails at some read, and no read goes past the end
  // of a buffer sized exactly to the prefix (ASan checks the copy).
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    DStream s = streamOf(bytes.substr(0, cut));
    u8 b;
    u16 h;
    u32 w;
    s64 l;
    u64 q;
    float f;
    double d;
    u8 got[4];
    OID oid;
    ZyResult r = s.readUInt8(b);
    if (ZY_SUCCEEDED(r)) r = s.readUInt16(h);
    if (ZY_SUCCEEDED(r)) r = s.readUInt32(w);
    if (ZY_SUCCEEDED(r)) r = s.readInt64(l);
    if (ZY_SUCCEEDED(r)) r = s.readUInt64(q);
    if (ZY_SUCCEEDED(r)) r = s.readFloat(f);
    if (ZY_SUCCEEDED(r)) r = s.readDouble(d);
    if (ZY_SUCCEEDED(r)) r = s.readBytes(got, 0);
    if (ZY_SUCCEEDED(r)) r = s.readOid(oid);
    EXPECT_EQ(r, ZY_E_FAIL) << "prefix " << cut;
    EXPECT_LE(s.position(), cut);
  }
}

TEST(DStreamTest, BlockCountsBeyondTheDataAreCorrupt) {
  for (u32 count : {6u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    DStream s = streamOf("[" + le32(count) + "Babcde");
    String text("unchanged");
    EXPECT_EQ(s.readString(text), ZY_E_FAIL) << count;
    EXPECT_STREQ(text.cStr(), "unchanged");
    DStream t = streamOf("[" + le32(count) + "Babcde");
    char dest[8];
    EXPECT_EQ(t.readBytes(dest, 0), ZY_E_FAIL) << count;
  }
}

TEST(DStreamTest, BufferOperations) {
  DStream a;
  a.writeUInt8(1);
  DStream b;
  b.writeUInt8(2);
  a.append(b);
  a.prepend(b);
  EXPECT_EQ(bytesOf(a), std::string("B\x02" "B\x01" "B\x02", 6));
  u8 v;
  ASSERT_EQ(a.readUInt8(v), ZY_OK);
  a.discardRead();
  EXPECT_EQ(a.position(), 0u);
  EXPECT_EQ(bytesOf(a), std::string("B\x01" "B\x02", 4));
  a.resize(6);
  EXPECT_EQ(bytesOf(a), std::string("B\x01" "B\x02  ", 6));
  a.resize(2);
  EXPECT_EQ(bytesOf(a), std::string("B\x01", 2));
  ASSERT_EQ(a.readUInt8(v), ZY_OK);
  a.discardRead();
  EXPECT_EQ(a.length(), 0u);
  a.clear();
  EXPECT_EQ(a.checksum(), 0u);
  EXPECT_EQ(a.decryptWithKey(ZytOIDRef<>()), ZY_E_NOTIMPL);
}

// Values are written in place only into a buffer the stream alone holds: a
// text or another stream sharing it keeps its bytes.
TEST(DStreamTest, WritesNeverReachASharedBuffer) {
  const String held("ab");
  ASSERT_GT(held.capacity(), 8u);  // room for the values below
  DStream fromText(0, held, nullptr);
  fromText.writeUInt8(7);
  DStream first;
  first.writeUInt16(0x0102);
  DStream second(first);
  second.writeInt32(-1);
  first.writeFloat(1.0f);

  EXPECT_EQ(std::string(held.cStr(), held.length()), "ab");
  EXPECT_EQ(bytesOf(fromText), std::string("abB\x07", 4));
  EXPECT_EQ(bytesOf(first), std::string("s\x02\x01" "F", 4) + le32(0x3F800000));
  EXPECT_EQ(bytesOf(second), std::string("s\x02\x01" "I", 4) + le32(0xFFFFFFFFu));
}

// Runs carry a type byte before every value, exactly as single writes do,
// after what the stream held and never into a buffer it shares.
TEST(DStreamTest, RunWritersGiveEveryValueItsTypeByte) {
  const u16 halves[2] = {0x1234, 0xABCD};
  const u32 words[2] = {1, 0xFFFFFFFFu};
  const float floats[2] = {1.0f, -2.0f};
  const double doubles[2] = {1.0, -0.5};
  const OID ids[2] = {OID(1, 2, 3), OID(0xC0D1F1ED, 0x80000001, 0xFFFFFFFF)};
  const struct {
    const char* what;
    void (*write)(DStream&, u32 n, const void* v);
    const void* values;
    std::string bytes;  // of both values
  } cases[] = {
      {"u16", [](DStream& s, u32 n, const void* v) { s.writeUInt16s((const u16*)v, n); }, halves,
       std::string("s\x34\x12s\xCD\xAB", 6)},
      {"u32", [](DStream& s, u32 n, const void* v) { s.writeUInt32s((const u32*)v, n); }, words,
       "i" + le32(1) + "i" + le32(0xFFFFFFFF)},
      {"float", [](DStream& s, u32 n, const void* v) { s.writeFloats((const float*)v, n); }, floats,
       "F" + le32(0x3F800000) + "F" + le32(0xC0000000)},
      {"double", [](DStream& s, u32 n, const void* v) { s.writeDoubles((const double*)v, n); }, doubles,
       "D" + le32(0) + le32(0x3FF00000) + "D" + le32(0) + le32(0xBFE00000)},
      {"oid", [](DStream& s, u32 n, const void* v) { s.writeOids((const OID*)v, n); }, ids,
       "@i" + le32(1) + "i" + le32(2) + "i" + le32(3) + "@i" + le32(0xC0D1F1ED) + "i" + le32(0x80000001) + "i" +
           le32(0xFFFFFFFF)},
  };
  for (const auto& c : cases) {
    DStream s;
    s.writeUInt8(7);
    const DStream before(s);  // shares the buffer
    c.write(s, 0, c.values);
    EXPECT_EQ(bytesOf(s), std::string("B\x07", 2)) << c.what;
    c.write(s, 2, c.values);
    EXPECT_EQ(bytesOf(s), std::string("B\x07", 2) + c.bytes) << c.what;
    EXPECT_EQ(bytesOf(before), std::string("B\x07", 2)) << c.what;
  }
  // A long run grows the buffer once and lays out every value.
  std::vector<float> many(3001);
  std::string expected;
  for (size_t i = 0; i < many.size(); ++i) {
    many[i] = (float)i;
    u32 bits;
    std::memcpy(&bits, &many[i], 4);
    expected += "F" + le32(bits);
  }
  DStream s;
  s.writeFloats(many.data(), (u32)many.size());
  EXPECT_EQ(bytesOf(s), expected);
}

namespace {

// One kind of value for the run readers: its single reader as the model,
// its usual form, and the other forms a stream may hold.
template <typename T>
struct RunKind {
  const char* what;
  ZyResult (DStream::*single)(T&);
  ZyResult (DStream::*run)(T*, u32);
  std::string (*usual)(u32 seed);
  std::string (*other)(u32 seed);  // read back as a value; null: none
};

// Reads n values with the run reader and value by value with the single
// reader from the same bytes: the results, the positions and every output
// (unread ones keep their filler) must agree.
template <typename T>
void expectRunAsSingles(const RunKind<T>& kind, const std::string& bytes, u32 n, const char* label) {
  T filler;
  std::memset(static_cast<void*>(&filler), 0xA5, sizeof filler);
  std::vector<T> byRun(n, filler), bySingle(n, filler);
  DStream run = streamOf(bytes);
  const ZyResult runResult = (run.*kind.run)(byRun.data(), n);
  DStream single = streamOf(bytes);
  ZyResult singleResult = ZY_OK;
  for (u32 i = 0; i < n && ZY_SUCCEEDED(singleResult); ++i) singleResult = (single.*kind.single)(bySingle[i]);
  EXPECT_EQ(runResult, singleResult) << kind.what << " " << label;
  EXPECT_EQ(run.position(), single.position()) << kind.what << " " << label;
  for (u32 i = 0; i < n; ++i)
    EXPECT_EQ(std::memcmp(&byRun[i], &bySingle[i], sizeof(T)), 0) << kind.what << " " << label << " value " << i;
}

template <typename T>
void checkRunReader(const RunKind<T>& kind) {
  std::mt19937 rng(0x5eed);
  // Short and long runs, all in the usual form, with other forms, with a
  // wrong type byte, and cut short anywhere.
  for (u32 n : {1u, 3u, 4u, 5u, 8u, 9u, 37u, 1000u}) {
    for (int trial = 0; trial < 12; ++trial) {
      std::string bytes;
      for (u32 i = 0; i < n; ++i) {
        const u32 pick = rng() % 40;
        if (trial > 0 && pick == 0 && kind.other)
          bytes += kind.other(rng());
        else if (trial > 3 && pick == 1)
          bytes += "B" + std::string(1, (char)rng());  // not this kind
        else
          bytes += kind.usual(rng());
      }
      if (trial % 3 == 2) bytes.resize(rng() % (bytes.size() + 1));
      const std::string label = "n " + std::to_string(n) + " trial " + std::to_string(trial);
      expectRunAsSingles(kind, bytes, n, label.c_str());
    }
  }
}

std::string oidForm(u32 seed) { return "@i" + le32(seed) + "i" + le32(seed * 3) + "i" + le32(~seed); }

}  // namespace

TEST(DStreamTest, RunReadersAnswerAsValueByValueReads) {
  checkRunReader(RunKind<u16>{"u16", &DStream::readUInt16, &DStream::readUInt16s,
                              [](u32 v) { return std::string("s") + le32(v).substr(0, 2); }, nullptr});
  // A 'K' for a 32-bit value is taken with its high word dropped.
  checkRunReader(RunKind<u32>{"u32", &DStream::readUInt32, &DStream::readUInt32s,
                              [](u32 v) { return "i" + le32(v); },
                              [](u32 v) { return "K" + le32(v & 1) + le32(v); }});
  checkRunReader(RunKind<float>{"float", &DStream::readFloat, &DStream::readFloats,
                                [](u32 v) { return "F" + le32(v); }, nullptr});
  checkRunReader(RunKind<double>{"double", &DStream::readDouble, &DStream::readDoubles,
                                 [](u32 v) { return "D" + le32(v * 7) + le32(v); }, nullptr});
  // Ids may hold any of their words as a 'K'.
  checkRunReader(RunKind<OID>{"oid", &DStream::readOid, &DStream::readOids, &oidForm, [](u32 v) {
                                std::string words[3] = {"i" + le32(v), "i" + le32(2), "i" + le32(v + 1)};
                                words[v % 3] = "K" + le32(0) + le32(v);
                                return "@" + words[0] + words[1] + words[2];
                              }});
}

TEST(DStreamTest, RunReadersByHand) {
  // Values in the usual form, a 'K' word among them, then a wrong type.
  DStream s = streamOf("i" + le32(5) + "K" + le32(1) + le32(6) + "i" + le32(7) + "i" + le32(8) + "i" + le32(9) +
                       "F" + le32(0));
  u32 words[6] = {0, 0, 0, 0, 0, 0x77};
  EXPECT_EQ(s.readUInt32s(words, 6), ZY_E_FAIL);
  EXPECT_EQ(words[0], 5u);
  EXPECT_EQ(words[1], 6u);
  EXPECT_EQ(words[4], 9u);
  EXPECT_EQ(words[5], 0x77u);  // unwritten
  EXPECT_EQ(s.position(), 5u + 9u + 5u * 3 + 1u);  // past the wrong type byte only
  DStream ids = streamOf(oidForm(1) + oidForm(2) + "@i" + le32(1) + "B\x01");
  OID out[3] = {OID(9, 9, 9), OID(9, 9, 9), OID(9, 9, 9)};
  EXPECT_EQ(ids.readOids(out, 3), ZY_E_FAIL);
  EXPECT_EQ(out[1], OID(2, 6, ~2u));
  EXPECT_EQ(out[2], OID());  // a failing id is cleared
  // A run longer than the stream fails at the first missing value.
  DStream halves = streamOf(std::string("s\x01\x00s\x02\x00s\x03", 8));
  u16 h[3] = {0, 0, 0x55};
  EXPECT_EQ(halves.readUInt16s(h, 3), ZY_E_FAIL);
  EXPECT_EQ(h[1], 2);
  EXPECT_EQ(h[2], 0x55);
  EXPECT_LE(halves.position(), 8u);
}

TEST(DStreamTest, CrcXferCheckValueAndUnreadPart) {
  EXPECT_EQ(DStream::crc32Xfer("123456789", 9), 0xBD0BE338u);
  DStream s = streamOf("xx123456789");
  s.setPosition(2);
  EXPECT_EQ(s.checksum(), 0xBD0BE338u);
}

TEST(DStreamTest, CrcXferMatchesCrcmodOnRandomBuffers) {
  std::mt19937 rng(12345);
  std::vector<std::string> buffers;
  for (int i = 0; i < 40; ++i) {
    std::string b(rng() % 3000, 0);
    for (char& c : b) c = (char)rng();
    buffers.push_back(b);
  }
  std::ostringstream script;
  script << "import crcmod\nf = crcmod.mkCrcFun(0x1000000AF, initCrc=0, rev=False, xorOut=0)\n";
  for (const auto& b : buffers) {
    script << "print(f(bytes.fromhex('";
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : b) script << digits[c >> 4] << digits[c & 15];
    script << "')))\n";
  }
  std::istringstream expected(runPython(script.str()));
  for (const auto& b : buffers) {
    u32 crc = 0;
    ASSERT_TRUE(expected >> crc);
    EXPECT_EQ(DStream::crc32Xfer(b.data(), b.size()), crc) << b.size();
  }
}

TEST(DStreamTest, PolymorphicReadOfAnUnknownClassIsNull) {
  DStream s;
  s.writeOid(OID(0x1111, 0x0222, 0x3333));
  ZytStreamable* made = reinterpret_cast<ZytStreamable*>(1);
  EXPECT_EQ(s.readPolymorphic(made), ZY_OK);
  EXPECT_EQ(made, nullptr);
}
