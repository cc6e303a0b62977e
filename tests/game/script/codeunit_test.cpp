// Code units and the byte form of a variant: the pools, the words written
// for each kind, random round trips, and damaged byte forms.
#include <random>

#include "machstreams.h"
#include "rulecode.h"
#include "support/allocsweep.h"

using namespace rt;

namespace {

// Keeps the byte form in plain strings: values go through in-memory streams in both directions, so
// a test can compare what was written with literal words, or feed the reader bytes that no writer
// would produce.
class CodeUnits : public RuntimeTest {
protected:
  // Lays each word out low byte first whatever the host's own order: {3, 384} becomes 03 00 00 00
  // 80 01 00 00.
  static std::string bytesOf(std::initializer_list<u32> words) {
    std::string s;
    for (u32 w : words)
      for (int i = 0; i < 4; ++i) s.push_back((char)(w >> (8 * i)));
    return s;
  }
  // Writes the value; its bytes, or "!" when the writer failed.
  static std::string write(const ZytVariant* v, const WrittenVariants* written = nullptr, u32* count = nullptr) {
    ComRef<machtest::TextWriteStream> out;
    out.adopt(new machtest::TextWriteStream);
    u32 n = 0;
    if (writeVariantBinary(out.get(), v, written, &n) < 0) return "!";
    // Set on success only; a failed write leaves the caller's count as it was.
    if (count) *count = n;
    return out->text;
  }
  // The count is handed back on failure too, which the damaged forms rely on. A small chunk makes
  // the stream deliver its bytes in pieces.
  static ZyResult read(const std::string& bytes, const Utils::Vector<VariantRef>* table, VariantRef* out,
                       u32* count = nullptr, size_t chunk = 1 << 20) {
    ComRef<machtest::TextReadStream> in;
    in.adopt(new machtest::TextReadStream(bytes, chunk));
    u32 n = 0;
    const ZyResult r = readVariantBinary(in.get(), table, out->out(), &n);
    if (count) *count = n;
    return r;
  }
};

// A string constant read back with each request refused in turn: the
// whole text, or out of memory and no value; never a value without its
// text.
TEST_F(CodeUnits, AStringReadWithoutMemoryIsWholeOrRefused) {
  const VariantRef written = text("a string constant longer than a short one");
  const std::string bytes = write(written.get());
  const std::string expected = str(written.get());
  allocsweep::sweep("string read", [&](const allocsweep::Run& run) {
    ComRef<machtest::TextReadStream> in;
    {
      // The stream is made outside the refusals, so that they fall on the reader alone; it is
      // declared before this block to outlive it.
      allocsweep::Unrefused setUp;
      in.adopt(new machtest::TextReadStream(bytes, 1 << 20));
    }
    VariantRef read;
    u32 n = 0;
    const ZyResult r = readVariantBinary(in.get(), nullptr, read.out(), &n);
    // Comes before the checks, because str() and the failure messages need memory themselves.
    run.recover();
    if (r == ZY_OK) {
      ASSERT_TRUE(read);
      EXPECT_EQ(str(read.get()), expected) << "a string read without its text";
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_FALSE(read);
    }
  });
}

TEST_F(CodeUnits, PoolsShareEqualTextsButNotEqualValues) {
  ComRef<ZytScript> unit;
  unit.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
  EXPECT_EQ(unit->addString(Utils::String("a")), 0);
  EXPECT_EQ(unit->addString(Utils::String("b")), 1);
  EXPECT_EQ(unit->addString(Utils::String("a")), 0);
  // Two separate variants of equal value: constants are pooled by identity, so they get 0 and 1,
  // and adding the first again answers 0.
  VariantRef one = integer(1), alsoOne = integer(1);
  EXPECT_EQ(unit->addConstant(one.get()), 0);
  EXPECT_EQ(unit->addConstant(alsoOne.get()), 1);
  EXPECT_EQ(unit->addConstant(one.get()), 0);
  ComRef<MessageManager> manager;
  manager.adopt(obtainMessageManager());
  ComRef<MessageType> hit, miss;
  manager->messageType("hit", hit.out());
  manager->messageType("miss", miss.out());
  EXPECT_EQ(unit->addMessageType(hit.get()), 0);
  EXPECT_EQ(unit->addMessageType(miss.get()), 1);
  EXPECT_EQ(unit->addMessageType(hit.get()), 0);
  VariantRef v;
  EXPECT_EQ(unit->constant(1, v.out()), ZY_OK);
  EXPECT_EQ(v.get(), alsoOne.get());
  // Two constants make 2 the first bad index. v held alsoOne until here, so finding it empty shows
  // that a failed lookup leaves no earlier value behind.
  EXPECT_EQ(unit->constant(2, v.out()), ZY_E_INVALIDARG);
  EXPECT_FALSE(v);
  Utils::String text;
  EXPECT_EQ(unit->string(1, &text), ZY_OK);
  EXPECT_STREQ(text.cStr(), "b");

  // Stores 0, 10, 20, 30, 40 at 0 to 4. Writing at 5 is refused rather than appended, and reading
  // there answers all bits set.
  for (u32 w = 0; w < 5; ++w) unit->appendCode(w * 10);
  EXPECT_EQ(unit->codeSize(), 5u);
  EXPECT_EQ(unit->setCode(2, 7), ZY_OK);
  EXPECT_EQ(unit->setCode(5, 7), ZY_E_INVALIDARG);
  EXPECT_EQ(unit->code(2), 7u);
  EXPECT_EQ(unit->code(5), 0xFFFFFFFFu);
  unit->compactCode();
  EXPECT_EQ(static_cast<ScriptImpl*>(unit.get())->codeCapacity(), 5u);
  EXPECT_EQ(unit->reserved0(), ZY_E_NOTIMPL);
  EXPECT_EQ(unit->reserved1(), ZY_E_NOTIMPL);
  void* view = nullptr;
  EXPECT_EQ(unit->QueryInterface(ScriptEd::IID, &view), ZY_OK);
  // QueryInterface handed out a counted reference through a bare pointer, so it must be released
  // by hand.
  static_cast<Com::Unknown*>(view)->Release();
}

TEST_F(CodeUnits, ByteFormOfEachKind) {
  u32 n = 0;
  // A float is written as its value times 256 in a signed word: 1.5 gives 384 and -2.25 gives
  // -576. With the kind word that is 8 bytes.
  EXPECT_EQ(write(real(1.5f).get(), nullptr, &n), bytesOf({3, 384}));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(write(real(-2.25f).get()), bytesOf({3, (u32)-576}));
  // The length counts the text's bytes, which follow without terminator or padding: 4 + 4 + 3 =
  // 11.
  EXPECT_EQ(write(text("abc").get(), nullptr, &n), bytesOf({4, 3}) + "abc");
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(write(text("").get()), bytesOf({4, 0}));
  EXPECT_EQ(write(boolean(true).get()), bytesOf({1, 1}));
  EXPECT_EQ(write(integer(-7).get()), bytesOf({2, (u32)-7}));
  // A collection has no contents in this form: unlisted it is a lone 0, listed it is -1 and its
  // number in the map.
  VariantRef c = collection({});
  EXPECT_EQ(write(c.get()), bytesOf({0}));
  WrittenVariants written;
  written.insert(c.get())->value = 5;
  EXPECT_EQ(write(c.get(), &written), bytesOf({(u32)-1, 5}));
  EXPECT_EQ(write(nullptr), "!");

  machtest::TextWriteStream* refusing = new machtest::TextWriteStream;
  ComRef<Net::WriteStream> hold;
  hold.adopt(refusing);
  // An integer takes eight bytes, so a stream that gives out after four breaks the form midway.
  refusing->failAfter = 4;
  EXPECT_EQ(writeVariantBinary(refusing, integer(1).get(), nullptr, &n), ZY_E_FAIL);

  VariantRef back;
  EXPECT_EQ(read(bytesOf({3, 384}), nullptr, &back), ZY_OK);
  EXPECT_EQ(back->kind(), VARIANT_FLOAT);
  EXPECT_EQ(back->asFloat(), 1.5f);
  EXPECT_EQ(read(bytesOf({4, 3}) + "abc", nullptr, &back, &n, 1), ZY_OK) << "a stream handing out one byte a time";
  EXPECT_EQ(str(back.get()), "abc");
  EXPECT_EQ(n, 11u);
  Utils::Vector<VariantRef> table;
  ASSERT_GE(table.append(c), 0);
  EXPECT_EQ(read(bytesOf({(u32)-1, 0}), &table, &back), ZY_OK);
  // The same object comes back from the table, not an equal copy.
  EXPECT_EQ(back.get(), c.get());
}

TEST_F(CodeUnits, RandomValuesSurviveTheRoundTrip) {
  // The fixed seed gives the same 500 values on each run, so a failure can be repeated.
  std::mt19937 rng(35);
  for (int i = 0; i < 500; ++i) {
    VariantRef v;
    switch (rng() % 4) {
      case 0: v = boolean(rng() & 1); break;
      case 1: v = integer((s32)rng()); break;
      // Multiples of 1/256, since the byte form cannot hold a finer fraction.
      case 2: v = real((float)(s32)rng() / 256.0f); break;
      default: {
        std::string s(rng() % 40, ' ');
        // Bytes 1 to 255: a zero would end the text early at c_str(). Lengths run from 0 to 39, so
        // empty texts occur too.
        for (char& ch : s) ch = (char)(1 + rng() % 255);
        v = text(s.c_str());
      }
    }
    VariantRef back;
    // A failed write shows up here as well, its "!" being too short to hold a kind word.
    ASSERT_EQ(read(write(v.get()), nullptr, &back), ZY_OK) << str(v.get());
    EXPECT_TRUE(variantEquals(v.get(), back.get())) << str(v.get()) << " read back as " << str(back.get());
  }
}

TEST_F(CodeUnits, DamagedByteFormsAreRefusedWithoutReadingPastThem) {
  Utils::Vector<VariantRef> table;
  // With a single entry, 0 is the only valid index, so the case of index 0 without a table fails
  // for want of the table alone.
  ASSERT_GE(table.append(integer(1)), 0);
  const struct {
    std::string bytes;
    const Utils::Vector<VariantRef>* table;
  } cases[] = {
      {bytesOf({5, 1}), &table},                 // kind above 4
      {bytesOf({(u32)-2, 0}), &table},           // kind below -1
      {bytesOf({0}), &table},                    // not written
      {bytesOf({(u32)-1, 1}), &table},           // beyond the table
      {bytesOf({(u32)-1, 0xFFFFFFFF}), &table},  // far beyond it
      {bytesOf({(u32)-1, 0}), nullptr},          // no table at all
      {bytesOf({4, 0x7FFFFFFF}) + "abc", &table},  // a length beyond the stream
      {bytesOf({4, 4}) + "abc", &table},
      {bytesOf({2}), &table},                    // a value cut short
      {std::string("\x02\x00", 2), &table},
      {std::string(), &table},
  };
  for (const auto& c : cases) {
    VariantRef out;
    u32 n = 0;
    EXPECT_EQ(read(c.bytes, c.table, &out, &n), ZY_E_FAIL) << c.bytes.size();
    EXPECT_FALSE(out);
    // Even a claimed length of 0x7FFFFFFF must not push the count past the 11 bytes present.
    EXPECT_LE(n, c.bytes.size());
  }
}

}  // namespace
