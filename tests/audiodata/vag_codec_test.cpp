// The VAG codecs: files made by tools/vagenc recognised by path, as a
// region of a larger open file and in memory, checked against ffprobe and
// the file sizes; the stereo header's layouts; malformed headers.
#include <cstdlib>

#include "audiodata_fixture.h"
#include "support/soundfiles.h"

namespace {

using namespace adtest;

// What the tests must know about one encoded file; offset and size together are the region it
// fills in BIG.DAT.
struct Encoded {
  std::string name;
  int rate;
  int channels;
  uint32_t size;
  uint32_t offset;  // in BIG.DAT
};

// Fixture that encodes four mono files and one stereo file and also packs them into BIG.DAT, so
// that the same bytes can be reached by path, as a region of a shared handle and from memory. The
// host is booted only once the files are on disk.
class VagRecognition : public ::testing::Test {
protected:
  void SetUp() override {
    resetManager();
    dir_ = sndfiles::makeTempDir("vagcodec");
    const struct {
      const char* name;
      int rate, channels;
      double seconds;
    } files[] = {{"M8000.VAG", 8000, 1, 0.3}, {"M22050.VAG", 22050, 1, 0.25}, {"M44100.VAG", 44100, 1, 0.2},
                 {"M48000.VAG", 48000, 1, 0.2}, {"S32000.VAG", 32000, 2, 0.25}};
    // BIG.DAT holds every file behind some unrelated bytes.
    std::vector<uint8_t> big = dwtest::randomBytes(1000, 7);
    for (const auto& f : files) {
      const std::string wav = dir_ + "/" + f.name + ".wav";
      sndfiles::soxSine(wav, f.rate, f.channels, f.seconds);
      sndfiles::vagenc(wav, dir_ + "/" + f.name);
      const std::vector<uint8_t> bytes = sndfiles::readFile(dir_ + "/" + f.name);
      // The offset is the length of BIG.DAT so far, so this must run before the file's bytes are
      // appended. The first file starts at 1000.
      encoded_.push_back(Encoded{f.name, f.rate, f.channels, uint32_t(bytes.size()), uint32_t(big.size())});
      big.insert(big.end(), bytes.begin(), bytes.end());
      const std::vector<uint8_t> gap = dwtest::randomBytes(333, 9);
      big.insert(big.end(), gap.begin(), gap.end());
    }
    sndfiles::writeFile(dir_ + "/BIG.DAT", big);
    sndfiles::bootHost(dir_);
  }
  void TearDown() override {
    resetManager();
    sysStartupReset();
  }

  std::string dir_;
  // Kept in the order of the table in SetUp; tests rely on it when they take entry 0 for M8000.VAG
  // and entry 1 for M22050.VAG.
  std::vector<Encoded> encoded_;
};

uint32_t ffprobeRate(const std::string& path) {
  // atoi gives 0 when the output does not start with a number, so a failed probe shows up as a
  // rate mismatch in the caller.
  return uint32_t(std::atoi(sndfiles::tool("ffprobe -v error -show_entries stream=sample_rate -of csv=p=0 '" + path + "'").c_str()));
}

TEST_F(VagRecognition, FilesOfTheEncoderGiveTheirFormatAtEveryKindOfLocation) {
  const SysFileHandle big = sysFileOpen("host0:BIG.DAT", SYS_FILE_READ, 0);
  ASSERT_GE(big, 0);
  for (const Encoded& e : encoded_) {
    const bool mono = e.channels == 1;
    const uint32_t header = mono ? 48 : 64;
    // The rate as ffprobe reads the mono files; the stereo layout is ours alone.
    const uint32_t rate = mono ? ffprobeRate(dir_ + "/" + e.name) : uint32_t(e.rate);
    EXPECT_EQ(rate, uint32_t(e.rate)) << e.name;
    std::vector<uint8_t> bytes = sndfiles::readFile(dir_ + "/" + e.name);
    // The memory location points into bytes, which is declared before the array and therefore
    // outlives it.
    Held<AudioDataLocation> where[3] = {Held<AudioDataLocation>(pathLocation("host0:" + e.name)),
                                        Held<AudioDataLocation>(fileLocation(big, e.offset, e.size)),
                                        Held<AudioDataLocation>(memoryLocation(bytes))};
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(e.name + " location kind " + std::to_string(k + 1));
      Held<Sample> sample(make<Sample>(CLSID_SampleImpl));
      ASSERT_EQ(sample->openForReading(where[k].ptr), ZY_OK);
      Held<Format> f;
      ASSERT_EQ(sample->getFormat(f.out()), ZY_OK);
      EXPECT_EQ(f->validMask(), u32(FORMAT_ALL));
      EXPECT_EQ(f->codeType(), mono ? 3u : 5u);
      EXPECT_EQ(f->containerKind(), mono ? 2u : 4u);
      EXPECT_EQ(f->channels(), u32(e.channels));
      // Each channel takes 4 bits per sample: 22050 Hz mono gives 88200, 32000 Hz stereo gives
      // 256000.
      EXPECT_EQ(f->bitRate(), rate * (mono ? 4 : 8));
      EXPECT_EQ(f->bitsPerSample(), 4u);
      EXPECT_EQ(f->blockAlign(), 16u);
      EXPECT_EQ(f->headerSize(), header);
      EXPECT_EQ(sample->totalSize(), e.size);
      EXPECT_EQ(sample->dataSize(), e.size - header);
      if (mono) {
        EXPECT_EQ(f->codecDataSize(), 0u);
      } else {
        u32 codec[2] = {0, 0};
        ASSERT_EQ(f->codecDataSize(), 8u);
        f->getCodecData(codec, 8);
        EXPECT_EQ(codec[0], 1u);
        // The second codec word is the size of one channel, half of what follows the 64-byte
        // header.
        EXPECT_EQ(codec[1], (e.size - 64) / 2);
      }
      // The data reads back from the sample as it lies in the file.
      std::vector<uint8_t> head(64, 0);
      // Offset 0 of a sample is the first byte of the header, not of the audio data, so the
      // comparison starts at the beginning of the file.
      EXPECT_EQ(sample->read(0, head.data(), 64), ZY_OK);
      EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
    }
  }
  sysFileClose(big);
}

TEST_F(VagRecognition, RegionReadsLeaveTheSharedHandleWhereItWas) {
  const SysFileHandle big = sysFileOpen("host0:BIG.DAT", SYS_FILE_READ, 0);
  ASSERT_GE(big, 0);
  uint8_t first[10];
  // Moves the shared handle to 10, a position that neither opening the sample nor its read at
  // region offset 100 would leave behind by chance.
  ASSERT_EQ(sysFileRead(big, first, 10), 10);
  Held<AudioDataLocation> where(fileLocation(big, encoded_[1].offset, encoded_[1].size));
  Held<Sample> sample(make<Sample>(CLSID_SampleImpl));
  ASSERT_EQ(sample->openForReading(where.ptr), ZY_OK);
  uint8_t block[16];
  ASSERT_EQ(sample->read(100, block, 16), ZY_OK);
  // Another reader of the same handle goes on where it stood.
  EXPECT_EQ(sysFileSeek(big, 0, 1), 10);
  uint8_t next[4];
  ASSERT_EQ(sysFileRead(big, next, 4), 4);
  const std::vector<uint8_t> bytes = sndfiles::readFile(dir_ + "/BIG.DAT");
  EXPECT_TRUE(std::equal(next, next + 4, bytes.begin() + 10));
  sysFileClose(big);
}

TEST_F(VagRecognition, ShortOrMissingDataIsRecognisedByNoCodec) {
  Held<Codec> mono(make<Codec>(CLSID_Ps2CodecImpl));
  const SysFileHandle big = sysFileOpen("host0:BIG.DAT", SYS_FILE_READ, 0);
  ASSERT_GE(big, 0);
  std::vector<uint8_t> bytes = sndfiles::readFile(dir_ + "/M8000.VAG");
  // One byte less than the mono header. The region case below has the same length although the
  // rest of the header follows in BIG.DAT, so the codec must stop at the region's end and not at
  // the file's.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 47);
  std::vector<uint8_t> empty;
  sndfiles::writeFile(dir_ + "/CUT.VAG", cut);
  struct Case {
    const char* what;
    AudioDataLocation* where;
  } cases[] = {
      {"47 bytes in memory", memoryLocation(cut)},
      {"empty memory block", memoryLocation(empty)},
      {"region of 47 bytes in a larger file", fileLocation(big, encoded_[0].offset, 47)},
      {"file of 47 bytes", pathLocation("host0:CUT.VAG")},
      {"missing file", pathLocation("host0:NONE.VAG")},
      {"location of no kind", make<AudioDataLocation>(CLSID_AudioDataLocationImpl)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Held<Format> f(make<Format>(CLSID_FormatImpl));
    u32 size = 77;
    EXPECT_EQ(mono->readHeader(c.where, f.ptr, &size), ZY_E_FAIL);
    EXPECT_EQ(f->validMask(), 0u);
    Held<Sample> sample(make<Sample>(CLSID_SampleImpl));
    // A sample opens a location of no kind without asking the codecs, so E_NOT_RECOGNISED is not
    // expected there.
    if (c.where->kind() != LOCATION_NONE) {
      EXPECT_EQ(sample->openForReading(c.where), E_NOT_RECOGNISED);
    }
    release(c.where);
  }
  sysFileClose(big);
}

// Each codec on headers built by hand.
struct HeaderCase {
  const char* what;
  bool stereoCodec;
  std::vector<uint8_t> block;
  // E_NOT_RECOGNISED stands for a block that is not the codec's own: magic, version, header size
  // or channel count is wrong. ZY_E_FAIL stands for a stereo header that passes those checks but
  // has an unusable layout or sizes beyond the data.
  ZyResult result;
  // Compared only when the result is ZY_OK, so failing cases leave them out; mode and perChannel
  // are the two codec data words and are checked for the stereo codec alone.
  u32 bitRate = 0, mode = 0, perChannel = 0, dataSize = 0;
};

TEST(VagHeaders, LayoutsAndMagicAsTheCodecsReadThem) {
  resetManager();
  // In layout 0 the words, counted from 0, decide the reading. When 7 and 9 agree (5000) and 6 and
  // 10 agree (32000), the rate is 32000, the mode 1 and a channel 5000 bytes, giving 2 * 5000 =
  // 10000. With word 9 at 5001 the rate comes from word 3, 5000 * 8 = 40000, and the channel size
  // 7 from word 4. Two channels of 100 bytes do not fit in 199, and 2 * 0x80000000 would wrap to 0
  // in 32 bits and seem to fit in 64.
  const HeaderCase cases[] = {
      {"mono VAGp", false, monoHeader("VAGp", 0x20, 22050, 32), ZY_OK, 88200, 0, 0, 0},
      {"mono MSVp", false, monoHeader("MSVp", 0x20, 11025, 32), ZY_OK, 44100, 0, 0, 0},
      {"version with a high byte", false, monoHeader("VAGp", 0x01000020, 22050, 32), E_NOT_RECOGNISED},
      {"other magic", false, monoHeader("VAGx", 0x20, 22050, 32), E_NOT_RECOGNISED},
      {"stereo header to the mono codec", false, stereoHeader({64, 0, 2, 32000, 16, 1}, 32), E_NOT_RECOGNISED},
      {"mono header to the stereo codec", true, monoHeader("VAGp", 0x20, 22050, 32), E_NOT_RECOGNISED},
      {"layout 1", true, stereoHeader({64, 7, 2, 32000, 100, 1}, 200), ZY_OK, 256000, 1, 100, 200},
      {"layout 0, agreeing words", true, stereoHeader({64, 0, 2, 5000, 7, 0, 32000, 5000, 0, 5000, 32000}, 10000),
       ZY_OK, 256000, 1, 5000, 10000},
      {"layout 0, word 9 differs", true, stereoHeader({64, 0, 2, 5000, 7, 0, 32000, 5000, 0, 5001, 32000}, 0),
       ZY_OK, 40000, 0, 7, 0},
      {"layout 0, rate words differ", true, stereoHeader({64, 0, 2, 5000, 7, 0, 32000, 5000, 0, 5000, 32001}, 10000),
       ZY_E_FAIL},
      {"layout 2", true, stereoHeader({64, 0, 2, 32000, 100, 2}, 400), ZY_E_FAIL},
      {"header size 48", true, stereoHeader({48, 0, 2, 32000, 100, 1}, 200), E_NOT_RECOGNISED},
      {"one channel", true, stereoHeader({64, 0, 1, 32000, 100, 1}, 200), E_NOT_RECOGNISED},
      {"channels beyond the data", true, stereoHeader({64, 0, 2, 32000, 100, 1}, 199), ZY_E_FAIL},
      {"channel size near 4 GiB", true, stereoHeader({64, 0, 2, 32000, 0x80000000u, 1}, 64), ZY_E_FAIL},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> block = c.block;
    Held<Codec> codec(make<Codec>(c.stereoCodec ? CLSID_Ps2StereoCodecImpl : CLSID_Ps2CodecImpl));
    Held<AudioDataLocation> where(memoryLocation(block));
    Held<Format> f(make<Format>(CLSID_FormatImpl));
    // No case expects 77, so the check below also proves that the codec stored the 0 it reports
    // for mono data.
    u32 size = 77;
    ASSERT_EQ(codec->readHeader(where.ptr, f.ptr, &size), c.result);
    if (c.result != ZY_OK) {
      EXPECT_EQ(f->validMask(), 0u);
      continue;
    }
    EXPECT_EQ(f->bitRate(), c.bitRate);
    EXPECT_EQ(size, c.dataSize);
    if (c.stereoCodec) {
      // Starts at values no case expects, so that words left unwritten are noticed.
      u32 codecData[2] = {99, 99};
      f->getCodecData(codecData, 8);
      EXPECT_EQ(codecData[0], c.mode);
      EXPECT_EQ(codecData[1], c.perChannel);
    }
  }
}

TEST(VagHeaders, CodecsConvertNothingAndSupportOnlyTheirOwnCodeType) {
  resetManager();
  Held<Format> mono(make<Format>(CLSID_FormatImpl)), stereo(make<Format>(CLSID_FormatImpl));
  mono->setCodeType(CODE_VAG_ADPCM);
  stereo->setCodeType(CODE_STEREO_VAG_ADPCM);
  Held<Codec> m(make<Codec>(CLSID_Ps2CodecImpl)), s(make<Codec>(CLSID_Ps2StereoCodecImpl));
  EXPECT_EQ(m->supports(mono.ptr, mono.ptr), ZY_OK);
  // Both formats must have the codec's own type. Mono to stereo is turned down by both codecs,
  // which is why a converter between such samples finds none.
  EXPECT_EQ(m->supports(mono.ptr, stereo.ptr), ZY_E_FAIL);
  EXPECT_EQ(s->supports(mono.ptr, stereo.ptr), ZY_E_FAIL);
  EXPECT_EQ(s->supports(stereo.ptr, stereo.ptr), ZY_OK);
  Held<CodecInstance> mi, si;
  ASSERT_EQ(m->createInstance(nullptr, mono.ptr, mi.out()), ZY_OK);
  ASSERT_EQ(s->createInstance(nullptr, stereo.ptr, si.out()), ZY_OK);
  EXPECT_EQ(mi->headerSize(), 48u);
  EXPECT_EQ(si->headerSize(), 64u);
  uint8_t buffer[64];
  u32 count = 5;
  EXPECT_EQ(mi->convert(buffer, 64, &count), ZY_E_NOTIMPL);
  EXPECT_EQ(si->convert(buffer, 64, &count), ZY_E_NOTIMPL);
  EXPECT_EQ(mi->headerIsFinal(), 0);
  // The codecs are singletons answering both of their interfaces.
  Held<ZytPs2Codec> same;
  ASSERT_EQ(m->QueryInterface(ZytPs2Codec::IID, reinterpret_cast<void**>(same.out())), ZY_OK);
  // The cast comes first because the two interfaces of one object may lie at different addresses;
  // only as Codec pointers can they be compared.
  EXPECT_EQ(static_cast<Codec*>(same.ptr), m.ptr);
}

}  // namespace
