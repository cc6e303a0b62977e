// The audio-data manager: its starting tables of container kinds and code
// types, the codec registry's order, and recognition and codec choice by
// content.
#include <cstring>

#include "audiodata/manager.h"
#include "audiodata_fixture.h"
#include "support/allocsweep.h"
#include "support/soundfiles.h"
#include "utils/result.h"

namespace {

using namespace adtest;

// A codec of the test's own: recognises blocks that start with "TEST".
// {0D1C2B3A-4F5E-6071-8293-A4B5C6D7E8F9}
constexpr Com::Guid kTestCodec = {0x0D1C2B3A, 0x4F5E, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

// Recognises data by content alone: supports() refuses every pair of formats and createInstance()
// is not implemented, so it serves the registry and recognition tests but does no conversion.
class TestCodec : public Com::ComObject<Codec, TestCodec> {
public:
  ZyResult name(String& out) override {
    out = "Test codec";
    return ZY_OK;
  }
  ZyResult supports(Format*, Format*) override { return ZY_E_FAIL; }
  ZyResult readHeader(AudioDataLocation* location, Format* format, u32*) override {
    void* block = nullptr;
    u32 size = 0;
    // The order matters: block and size count only after getMemory succeeds, and the size check
    // keeps memcmp from reading past a block shorter than 4 bytes.
    if (location->getMemory(&block, &size) != ZY_OK || size < 4 || std::memcmp(block, "TEST", 4) != 0)
      return E_NOT_RECOGNISED;
    // Kind 3 lets the test tell this codec's answer from the VAG kinds 2 and 4.
    format->setContainerKind(3);
    return ZY_OK;
  }
  ZyResult createInstance(Sample*, Format*, CodecInstance**) override { return ZY_E_NOTIMPL; }
};

// The comma expression turns the registration into an initialiser, so the class factory is known
// before a test runs. This does not put the codec into a manager's list; registerCodec does that.
const bool kTestCodecRegistered =
    (Com::registerClassFactory(kTestCodec, new Com::SingletonClassFactory<TestCodec>), true);

// Two more classes of the test's codec, each factory with an object of its
// own: enough codecs to fill the manager's list.
constexpr Com::Guid kSpareCodecs[] = {
    {0x0D1C2B3B, 0x4F5E, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}},
    {0x0D1C2B3C, 0x4F5E, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}},
};
const bool kSpareCodecsRegistered =
    (Com::registerClassFactory(kSpareCodecs[0], new Com::SingletonClassFactory<TestCodec>),
     Com::registerClassFactory(kSpareCodecs[1], new Com::SingletonClassFactory<TestCodec>), true);

// Resets the manager before and after each test, so containers, code types and codecs added or
// removed by one test do not reach the next.
class AudioDataManager : public ::testing::Test {
protected:
  void SetUp() override {
    resetManager();
    manager.ptr = make<Manager>(CLSID_ManagerImpl);
  }
  void TearDown() override {
    // The test gives up its reference before the reset.
    release(manager.ptr);
    resetManager();
  }
  Com::Guid codecAt(u32 index) {
    // Zeroed, so a failed lookup returns an all-zero id and not leftover memory.
    Com::Guid g{};
    EXPECT_EQ(manager->codecClassId(index, &g), ZY_OK);
    return g;
  }

  Held<Manager> manager;
};

TEST_F(AudioDataManager, StartsWithTheFourContainersFiveCodeTypesAndBothCodecs) {
  EXPECT_EQ(manager->containerCount(), 4u);
  EXPECT_EQ(manager->codeTypeCount(), 5u);
  ASSERT_EQ(manager->codecCount(), 2u);
  EXPECT_EQ(codecAt(0), CLSID_Ps2CodecImpl);
  EXPECT_EQ(codecAt(1), CLSID_Ps2StereoCodecImpl);
  // Both codecs have priority 100, so their places in the list follow from the order of
  // registration.
  EXPECT_EQ(manager->codecPriority(CLSID_Ps2CodecImpl), 100);
  EXPECT_EQ(manager->codecPriority(CLSID_Ps2StereoCodecImpl), 100);
  // The test codec has a class factory but is not in the manager's list, and -1 reports that.
  EXPECT_EQ(manager->codecPriority(kTestCodec), -1);
  Com::Guid g{};
  // With two codecs the positions are 0 and 1, so 2 is the first one out of bounds.
  EXPECT_EQ(manager->codecClassId(2, &g), E_OUT_OF_BOUNDS);

  // codeTypeName takes a position from 0 and returns an id from 1. Position 5 is past the end and
  // gives id 0 with a fallback name.
  struct {
    u32 index;
    const char* name;
    u32 id;
  } const codeTypes[] = {{0, "Pcm", 1}, {1, "Microsoft Adpcm", 2}, {2, "Vag Adpcm", 3}, {3, "Microsoft WMA", 4},
                         {4, "Stereo Vag Adpcm", 5}, {5, "Unknown code type", 0}};
  for (const auto& c : codeTypes) {
    String name;
    EXPECT_EQ(manager->codeTypeName(c.index, name), c.id) << c.index;
    EXPECT_STREQ(name.cStr(), c.name);
  }

  struct {
    u32 id;
    const char* subtype;
    const char* shortName;
  } const containers[] = {{1, "x-wav", "wav"}, {2, "x-vag", "vag"}, {3, "x-ms-wma", "wma"}, {4, "x-s-vag", "svag"}};
  for (const auto& c : containers) {
    String subtype, shortName;
    EXPECT_EQ(manager->containerSubtype(c.id, subtype), ZY_OK);
    EXPECT_EQ(manager->containerShortName(c.id, shortName), ZY_OK);
    EXPECT_STREQ(subtype.cStr(), c.subtype);
    EXPECT_STREQ(shortName.cStr(), c.shortName);
    Held<Format> f;
    // containerFormat takes a position, while the name lookups above take an id; in the starting
    // table the position is the id less 1.
    EXPECT_EQ(manager->containerFormat(c.id - 1, f.out()), ZY_OK);
    EXPECT_EQ(f->containerKind(), c.id);
    EXPECT_EQ(f->validMask(), u32(FORMAT_CONTAINER));
  }
  Held<Format> none;
  // Position 4 is one past the last of the four containers, and a refused call must leave the
  // pointer null.
  EXPECT_EQ(manager->containerFormat(4, none.out()), E_OUT_OF_BOUNDS);
  EXPECT_EQ(none.ptr, nullptr);
}

TEST_F(AudioDataManager, ContainerLookupsAreExactAndByTheirOwnColumn) {
  EXPECT_EQ(manager->findContainerBySubtype("x-s-vag"), 4u);
  EXPECT_EQ(manager->findContainerBySubtype("x-vag"), 2u);
  // The comparison is case-sensitive, and 0 means not found, which works because ids start at 1.
  EXPECT_EQ(manager->findContainerBySubtype("X-WAV"), 0u);
  // "vag" is a short name and "x-wav" below a subtype, so each fails when looked up in the other
  // column.
  EXPECT_EQ(manager->findContainerBySubtype("vag"), 0u);
  EXPECT_EQ(manager->findContainerByShortName("vag"), 2u);
  EXPECT_EQ(manager->findContainerByShortName("x-wav"), 0u);
  String s;
  EXPECT_EQ(manager->containerSubtype(0, s), E_UNKNOWN_CONTAINER);
  EXPECT_EQ(manager->containerShortName(9, s), E_UNKNOWN_CONTAINER);
}

TEST_F(AudioDataManager, RemovedIdsAreNotReused) {
  EXPECT_EQ(manager->removeContainer(2), ZY_OK);
  EXPECT_EQ(manager->removeContainer(2), E_UNKNOWN_CONTAINER);
  EXPECT_EQ(manager->containerCount(), 3u);
  u32 id = 0;
  EXPECT_EQ(manager->addContainer("x-test", "test", &id), ZY_OK);
  // Id 2 is free again, but the new container gets 5, the number after the highest one given out,
  // so an old id cannot come to mean another container.
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(manager->findContainerByShortName("test"), 5u);
  // containerFormat walks in ascending id: position 3 is now id 5.
  Held<Format> f;
  EXPECT_EQ(manager->containerFormat(3, f.out()), ZY_OK);
  EXPECT_EQ(f->containerKind(), 5u);

  EXPECT_EQ(manager->addCodeType("Test code", &id), ZY_OK);
  EXPECT_EQ(id, 6u);
  EXPECT_EQ(manager->removeCodeType(3), ZY_OK);
  EXPECT_EQ(manager->removeCodeType(3), E_UNKNOWN_CODE_TYPE);
  String name;
  // Removing id 3 moves id 4 from position 3 to position 2: ids are stable, positions are not.
  EXPECT_EQ(manager->codeTypeName(2, name), 4u);  // positions close up
}

TEST_F(AudioDataManager, CodecRegistryKeepsEqualPrioritiesInRegistrationOrder) {
  // A class nobody registered: the thread's last error, nothing added.
  const Com::Guid unknown = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Ignoring the code first lets the test raise it on purpose as the last error; the matching
  // unignoreError below restores the usual handling for later tests.
  Utils::ignoreError((ZyResult)0x80040d77);
  Utils::raiseError((ZyResult)0x80040d77);
  EXPECT_EQ(manager->registerCodec(unknown, nullptr), (ZyResult)0x80040d77);
  Utils::unignoreError((ZyResult)0x80040d77);
  EXPECT_EQ(manager->codecCount(), 2u);
  // Again the same codec: nothing added.
  EXPECT_EQ(manager->registerCodec(CLSID_Ps2StereoCodecImpl, nullptr), ZY_OK);
  EXPECT_EQ(manager->codecCount(), 2u);

  EXPECT_EQ(manager->registerCodec(kTestCodec, nullptr), ZY_OK);
  ASSERT_EQ(manager->codecCount(), 3u);
  EXPECT_EQ(codecAt(2), kTestCodec);
  // Refiling puts a codec behind the others of the same priority: Ps2, stereo, test becomes
  // stereo, test, Ps2.
  EXPECT_EQ(manager->refileCodec(CLSID_Ps2CodecImpl), ZY_OK);
  EXPECT_EQ(codecAt(0), CLSID_Ps2StereoCodecImpl);
  EXPECT_EQ(codecAt(1), kTestCodec);
  EXPECT_EQ(codecAt(2), CLSID_Ps2CodecImpl);

  // The test codec now recognises its own data through the manager.
  std::vector<uint8_t> block = {'T', 'E', 'S', 'T', 0, 0};
  Held<AudioDataLocation> where(memoryLocation(block));
  Held<Format> f(make<Format>(CLSID_FormatImpl));
  u32 size = 0;
  // Neither built-in codec accepts a block starting with "TEST", so the container kind of 3 must
  // come from the test codec.
  EXPECT_EQ(manager->readHeader(where.ptr, f.ptr, &size), ZY_OK);
  EXPECT_EQ(f->containerKind(), 3u);

  EXPECT_EQ(manager->unregisterCodec(kTestCodec), ZY_OK);
  // The second removal finds nothing. An unlisted codec is reported with the same code as an
  // unknown code type, here and in refileCodec.
  EXPECT_EQ(manager->unregisterCodec(kTestCodec), E_UNKNOWN_CODE_TYPE);
  EXPECT_EQ(manager->refileCodec(kTestCodec), E_UNKNOWN_CODE_TYPE);
  EXPECT_EQ(manager->codecCount(), 2u);
  // The same block is refused once the codec is gone, so recognition follows the current list.
  EXPECT_EQ(manager->readHeader(where.ptr, f.ptr, &size), E_NOT_RECOGNISED);
}

TEST_F(AudioDataManager, CodecsAreChosenByCodeType) {
  auto format = [](u32 codeType) {
    Format* f = make<Format>(CLSID_FormatImpl);
    f->setCodeType(codeType);
    return f;
  };
  Held<Format> mono(format(CODE_VAG_ADPCM)), stereo(format(CODE_STEREO_VAG_ADPCM)), pcm(format(CODE_PCM));
  Held<Codec> codec;
  // The same format serves as source and target, since these codecs are picked for their code type
  // and not for a conversion between two.
  EXPECT_EQ(manager->findCodec(mono.ptr, mono.ptr, codec.out()), ZY_OK);
  ASSERT_NE(codec.ptr, nullptr);
  String name;
  codec->name(name);
  EXPECT_STREQ(name.cStr(), "Ps2 codec");
  EXPECT_EQ(manager->findCodec(stereo.ptr, stereo.ptr, codec.out()), ZY_OK);
  codec->name(name);
  EXPECT_STREQ(name.cStr(), "Ps2 stereo codec");
  // Each format has a codec of its own, but no single codec takes mono to stereo.
  EXPECT_EQ(manager->findCodec(mono.ptr, stereo.ptr, codec.out()), E_NO_CONVERTER);
  // The pointer held the stereo codec before. It must be null after a refusal, because Held
  // releases whatever it finds there at the end of the scope.
  EXPECT_EQ(codec.ptr, nullptr);
  EXPECT_EQ(manager->canConvert(stereo.ptr, stereo.ptr), ZY_OK);
  EXPECT_EQ(manager->canConvert(pcm.ptr, pcm.ptr), E_NO_CONVERTER);
}

TEST_F(AudioDataManager, WaveDataIsRecognisedByNoCodec) {
  const std::string dir = sndfiles::makeTempDir("riff");
  std::vector<uint8_t> wav = sndfiles::readFile(sndfiles::soxSine(dir + "/tone.wav", 22050, 1, 0.1));
  // 44 bytes are the RIFF header, a 16-byte fmt chunk and the data chunk's header (12 + 24 + 8),
  // so a larger file has samples as well.
  ASSERT_GT(wav.size(), 44u);
  Held<AudioDataLocation> where(memoryLocation(wav));
  Held<Format> f(make<Format>(CLSID_FormatImpl));
  u32 size = 0;
  EXPECT_EQ(manager->readHeader(where.ptr, f.ptr, &size), E_NOT_RECOGNISED);
  // A failed recognition must not leave half-filled fields behind in the format.
  EXPECT_EQ(f->validMask(), 0u);
}

// The manager made with each request refused in turn: whole (the four
// containers, the five code types numbered from 1, both codecs), or refused
// with out of memory and nothing kept, after which the next one asked for
// is whole and numbers its code types from 1 again.
TEST(AudioDataManagerOutOfMemory, AManagerIsMadeWholeOrRefused) {
  // The codecs' own objects are made once and kept: before the sweep.
  resetManager();
  {
    // Making and dropping one manager first gets the lasting codec objects allocated, so they are
    // neither refused nor counted as kept memory in the sweep.
    Held<Manager> first(make<Manager>(CLSID_ManagerImpl));
    ASSERT_NE(first.ptr, nullptr);
  }
  resetManager();
  // Checks a manager completely. A failed ASSERT leaves just this lambda, not the test that called
  // it.
  auto expectWhole = [](Manager* m) {
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->containerCount(), 4u);
    const char* const shortNames[] = {"wav", "vag", "wma", "svag"};
    for (u32 id = 1; id <= 4; ++id) EXPECT_EQ(m->findContainerByShortName(shortNames[id - 1]), id);
    EXPECT_EQ(m->findContainerBySubtype("x-s-vag"), 4u);
    const char* const codeTypes[] = {"Pcm", "Microsoft Adpcm", "Vag Adpcm", "Microsoft WMA", "Stereo Vag Adpcm"};
    ASSERT_EQ(m->codeTypeCount(), 5u);
    for (u32 i = 0; i < 5; ++i) {
      String name;
      // Expecting i + 1 also catches a counter that went on from an abandoned attempt: the first
      // code type would then have an id above 1.
      EXPECT_EQ(m->codeTypeName(i, name), i + 1);
      EXPECT_STREQ(name.cStr(), codeTypes[i]);
    }
    ASSERT_EQ(m->codecCount(), 2u);
    Com::Guid g{};
    EXPECT_EQ(m->codecClassId(0, &g), ZY_OK);
    EXPECT_EQ(g, CLSID_Ps2CodecImpl);
    EXPECT_EQ(m->codecClassId(1, &g), ZY_OK);
    EXPECT_EQ(g, CLSID_Ps2StereoCodecImpl);
  };
  allocsweep::sweep("audio data manager made", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    Manager* m = nullptr;
    const ZyResult r = create(CLSID_ManagerImpl, &m);
    // Comes before the checks, which need memory themselves, above all for the second manager made
    // after a refusal.
    run.recover();
    if (r == ZY_OK) {
      expectWhole(m);
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(m, nullptr);
      Held<Manager> again(make<Manager>(CLSID_ManagerImpl));
      expectWhole(again.ptr);
    }
    // After a refusal m is null here, and release has to accept that.
    release(m);
    // The reset comes before the balance is read, so that what the manager holds is given back and
    // not counted as kept.
    resetManager();
    EXPECT_EQ(balance.kept(), 0);
  });
}

// A codec registered with every request refused in turn, into a list that
// must grow to take it: listed with its priority, or refused with out of
// memory and not listed. (Its object is made before the sweep.)
TEST(AudioDataManagerOutOfMemory, ACodecRegisteredWithoutMemoryIsListedOrRefused) {
  ASSERT_TRUE(kSpareCodecsRegistered);
  Held<Manager> m;
  // Brings the list to four codecs, the two built-in ones and two of the test's own, so that the
  // fifth is the one that makes it grow.
  const auto fourCodecs = [&] {
    resetManager();
    m.ptr = make<Manager>(CLSID_ManagerImpl);
    ASSERT_NE(m.ptr, nullptr);
    ASSERT_EQ(m->registerCodec(kTestCodec, nullptr), ZY_OK);
    ASSERT_EQ(m->registerCodec(kSpareCodecs[0], nullptr), ZY_OK);
    ASSERT_EQ(m->codecCount(), 4u);
  };
  const auto letGo = [&] {
    release(m.ptr);
    m.ptr = nullptr;
    resetManager();
  };
  // One full round without refusals creates the fifth codec's object, so the sweep below refuses
  // requests of the registration and not of that object. ASSERT_NO_FATAL_FAILURE is needed because
  // an ASSERT inside the lambda would not stop the test.
  ASSERT_NO_FATAL_FAILURE(fourCodecs());
  ASSERT_EQ(m->registerCodec(kSpareCodecs[1], nullptr), ZY_OK);
  letGo();
  allocsweep::sweep("codec registered", [&](const allocsweep::Run& run) {
    {
      // Exempts the set-up from refusals. The scope ends before registerCodec, so the refused
      // request falls into the call under test.
      allocsweep::Unrefused setUp;
      ASSERT_NO_FATAL_FAILURE(fourCodecs());
    }
    const ZyResult r = m->registerCodec(kSpareCodecs[1], nullptr);
    run.recover();
    if (r == ZY_OK) {
      EXPECT_EQ(m->codecCount(), 5u);
      // A null second argument gives the priority of 100 that the built-in codecs have.
      EXPECT_EQ(m->codecPriority(kSpareCodecs[1]), 100);
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      // The count and the priority are checked separately, so a codec that is counted but cannot
      // be found, or found but not counted, shows up too.
      EXPECT_EQ(m->codecCount(), 4u);
      EXPECT_EQ(m->codecPriority(kSpareCodecs[1]), -1) << "a refused codec listed";
    }
    // Drops the manager in each run, so the next one starts again from four codecs.
    letGo();
  });
}

}  // namespace
