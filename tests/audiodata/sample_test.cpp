// Locations, samples and the converter: sizes, bounded reads and writes,
// modes, and conversions that the platform does not implement.
#include "audiodata_fixture.h"
#include "support/soundfiles.h"

namespace {

using namespace adtest;

// Fixture that gives each test one real mono file, both as bytes in memory and as a region of a
// larger host file. The files are written before the host is booted on their directory, and the
// tests open them as host0 paths.
class AudioDataSample : public ::testing::Test {
protected:
  void SetUp() override {
    resetManager();
    dir_ = sndfiles::makeTempDir("adsample");
    sndfiles::vagenc(sndfiles::soxSine(dir_ + "/tone.wav", 22050, 1, 0.5), dir_ + "/TONE.VAG");
    vag_ = sndfiles::readFile(dir_ + "/TONE.VAG");
    // A 30000-byte region that starts with the mono file.
    std::vector<uint8_t> region = vag_;
    region.resize(30000, 0x11);
    // The 500 bytes in front give the region a start other than zero: a read that forgot to add it
    // would land in random bytes instead of the header.
    std::vector<uint8_t> big = dwtest::randomBytes(500, 3);
    big.insert(big.end(), region.begin(), region.end());
    sndfiles::writeFile(dir_ + "/REGION.DAT", big);
    sndfiles::bootHost(dir_);
  }
  void TearDown() override {
    resetManager();
    sysStartupReset();
  }

  std::string dir_;
  // Memory locations made from this vector point at its own storage, so it must not be resized
  // while a location or sample uses it.
  std::vector<uint8_t> vag_;
};

TEST_F(AudioDataSample, SizesAndBoundedReadsAtEachKindOfLocation) {
  const SysFileHandle file = sysFileOpen("host0:REGION.DAT", SYS_FILE_READ, 0);
  ASSERT_GE(file, 0);
  Held<AudioDataLocation> region(fileLocation(file, 500, 30000));
  Held<Sample> sample(make<Sample>(CLSID_SampleImpl));
  ASSERT_EQ(sample->openForReading(region.ptr), ZY_OK);
  EXPECT_EQ(sample->totalSize(), 30000u);
  // The size follows from the location: 30000 less the 48-byte header, with the 0x11 filler
  // counted as data.
  EXPECT_EQ(sample->dataSize(), 29952u);
  Held<Format> f;
  ASSERT_EQ(sample->getFormat(f.out()), ZY_OK);
  EXPECT_EQ(f->codeType(), 3u);
  uint8_t last[8];
  // 29992 + 8 is exactly 30000, the last read of this length that fits; one byte further on, 29993
  // + 8 = 30001 is refused.
  EXPECT_EQ(sample->read(29992, last, 8), ZY_OK);
  EXPECT_EQ(last[7], 0x11);
  EXPECT_EQ(sample->read(29993, last, 8), E_OUT_OF_BOUNDS);
  // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which would look like a position inside the
  // region, so the bounds check must hold against overflow.
  EXPECT_EQ(sample->read(0xFFFFFFF0u, last, 0x20), E_OUT_OF_BOUNDS);

  // Memory: offset 10 reads from the eleventh byte.
  Held<AudioDataLocation> memory(memoryLocation(vag_));
  ASSERT_EQ(sample->openForReading(memory.ptr), ZY_OK);
  uint8_t b[4];
  ASSERT_EQ(sample->read(10, b, 4), ZY_OK);
  EXPECT_TRUE(std::equal(b, b + 4, vag_.begin() + 10));
  EXPECT_EQ(sample->totalSize(), u32(vag_.size()));
  sysFileClose(file);
}

TEST_F(AudioDataSample, ALocationOfNoKindIsOpenedWithoutRecognition) {
  Held<AudioDataLocation> none(make<AudioDataLocation>(CLSID_AudioDataLocationImpl));
  Held<Sample> sample(make<Sample>(CLSID_SampleImpl));
  ASSERT_EQ(sample->openForReading(none.ptr), ZY_OK);
  // With no kind there is nothing to measure, so both sizes are all ones, and the read below
  // reports success while leaving the buffer as it was.
  EXPECT_EQ(sample->totalSize(), 0xFFFFFFFFu);
  EXPECT_EQ(sample->dataSize(), 0xFFFFFFFFu);
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(sample->read(0, b, 4), ZY_OK);
  EXPECT_EQ(b[0], 1);
}

TEST_F(AudioDataSample, AFailedOpenKeepsWhatTheSampleHad) {
  Held<AudioDataLocation> good(memoryLocation(vag_));
  Held<Sample> sample(make<Sample>(CLSID_SampleImpl));
  ASSERT_EQ(sample->openForReading(good.ptr), ZY_OK);
  // 100 bytes are more than either VAG header needs, so the refusal comes from the contents and
  // not from a short block.
  std::vector<uint8_t> junk(100, 0x42);
  Held<AudioDataLocation> bad(memoryLocation(junk));
  EXPECT_EQ(sample->openForReading(bad.ptr), E_NOT_RECOGNISED);
  EXPECT_EQ(sample->totalSize(), u32(vag_.size()));
  Held<AudioDataLocation> where;
  ASSERT_EQ(sample->locationForReading(where.out()), ZY_OK);
  void* block = nullptr;
  ASSERT_EQ(where->getMemory(&block, nullptr), ZY_OK);
  // Comparing addresses shows that the sample still refers to the first block, not merely to one
  // of equal size.
  EXPECT_EQ(block, vag_.data());
}

TEST_F(AudioDataSample, WritesNeedWritingModeAndStayInsideTheirRegion) {
  std::vector<uint8_t> zeros(200, 0);
  sndfiles::writeFile(dir_ + "/OUT.DAT", zeros);
  const SysFileHandle file = sysFileOpen("host0:OUT.DAT", SYS_FILE_UPDATE, 0);
  ASSERT_GE(file, 0);
  // The region covers bytes 50 to 149 of the file. The largest accepted write, 99 bytes from
  // offset 0, ends at byte 148, so bytes 49 and 149 must still be zero at the end.
  Held<AudioDataLocation> region(fileLocation(file, 50, 100));
  Held<Format> format(make<Format>(CLSID_FormatImpl));
  Held<Sample> sample(make<Sample>(CLSID_SampleImpl));
  ASSERT_EQ(sample->openForWriting(region.ptr, format.ptr), ZY_OK);
  EXPECT_EQ(sample->isReading(), 0u);
  std::vector<uint8_t> data(100, 0x77);
  EXPECT_EQ(sample->write(0, data.data(), 100), E_OUT_OF_BOUNDS);  // equal to the size is refused
  EXPECT_EQ(sample->write(0, data.data(), 99), ZY_OK);
  Held<AudioDataLocation> where;
  EXPECT_EQ(sample->locationForReading(where.out()), E_WRONG_MODE);
  EXPECT_EQ(sample->locationForWriting(where.out()), ZY_OK);
  EXPECT_EQ(sample->beginReading(), ZY_OK);
  EXPECT_EQ(sample->write(0, data.data(), 10), E_WRONG_MODE);
  EXPECT_EQ(sample->beginWriting(), ZY_OK);
  EXPECT_EQ(sample->write(0, data.data(), 10), ZY_OK);
  sysFileClose(file);
  const std::vector<uint8_t> out = sndfiles::readFile(dir_ + "/OUT.DAT");
  ASSERT_EQ(out.size(), 200u);
  EXPECT_EQ(out[49], 0);
  EXPECT_EQ(out[50], 0x77);
  EXPECT_EQ(out[148], 0x77);
  EXPECT_EQ(out[149], 0);

  // A memory block the sample did not allocate never grows.
  std::vector<uint8_t> block(16, 0);
  Held<AudioDataLocation> memory(memoryLocation(block));
  ASSERT_EQ(sample->openForWriting(memory.ptr, format.ptr), ZY_OK);
  // In memory a write may end exactly at the size, 8 + 8 = 16, which the file region above
  // refuses; 9 + 8 = 17 is too far here as well.
  EXPECT_EQ(sample->write(8, data.data(), 8), ZY_OK);
  EXPECT_EQ(block[15], 0x77);
  EXPECT_EQ(sample->write(9, data.data(), 8), E_OUT_OF_BOUNDS);
}

TEST_F(AudioDataSample, LocationsAnswerOnlyForTheirOwnKind) {
  Held<AudioDataLocation> l(make<AudioDataLocation>(CLSID_AudioDataLocationImpl));
  String path;
  EXPECT_EQ(l->kind(), 0u);
  EXPECT_EQ(l->getPath(path), E_WRONG_LOCATION);
  EXPECT_EQ(l->reservedSetter(), ZY_E_NOTIMPL);
  EXPECT_EQ(l->reservedGetter(), ZY_E_NOTIMPL);
  EXPECT_EQ(l->reservedQuery(), ZY_E_NOTIMPL);
  l->setPath("host0:a.vag");
  EXPECT_EQ(l->getPath(path), ZY_OK);
  EXPECT_STREQ(path.cStr(), "host0:a.vag");
  // The kind is checked before the output pointers are used, so null pointers do not matter when
  // the kind is wrong.
  EXPECT_EQ(l->getMemory(nullptr, nullptr), E_WRONG_LOCATION);
  l->setMemory(vag_.data(), 10);
  EXPECT_EQ(l->kind(), 3u);
  EXPECT_EQ(l->getPath(path), E_WRONG_LOCATION);
  EXPECT_EQ(l->getFile(nullptr, nullptr, nullptr), E_WRONG_LOCATION);
}

TEST_F(AudioDataSample, ConversionsFindTheirCodecButConvertNothing) {
  // The target needs its own copy: if both locations pointed at the same vector, a stray write
  // would change both sides of the later comparison and go unnoticed.
  std::vector<uint8_t> other = vag_;
  Held<AudioDataLocation> a(memoryLocation(vag_)), b(memoryLocation(other));
  Held<Sample> source(make<Sample>(CLSID_SampleImpl)), target(make<Sample>(CLSID_SampleImpl));
  ASSERT_EQ(source->openForReading(a.ptr), ZY_OK);
  ASSERT_EQ(target->openForReading(b.ptr), ZY_OK);
  Held<Converter> converter(make<Converter>(CLSID_ConverterImpl));
  uint8_t buffer[64];
  u32 count = 99;
  EXPECT_EQ(converter->convert(buffer, 64, &count), ZY_OK);  // not opened: nothing
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(converter->restart(), E_NOT_OPENED);
  EXPECT_EQ(converter->header(buffer, 64), E_NOT_OPENED);
  Held<Sample> none;
  EXPECT_EQ(converter->source(none.out()), ZY_E_FAIL);

  ASSERT_EQ(converter->openToSample(source.ptr, target.ptr), ZY_OK);
  EXPECT_EQ(converter->headerSize(), 48u);
  EXPECT_EQ(converter->convert(buffer, 64, &count), ZY_E_NOTIMPL);
  EXPECT_EQ(converter->convertedBytes(), 0u);
  EXPECT_EQ(converter->header(buffer, 47), ZY_E_INVALIDARG);
  EXPECT_EQ(other, vag_);  // nothing was written to the target

  // Mono to stereo: no codec converts.
  std::vector<uint8_t> stereo = stereoHeader({64, 0, 2, 32000, 16, 1}, 32);
  Held<AudioDataLocation> s(memoryLocation(stereo));
  Held<Sample> stereoSample(make<Sample>(CLSID_SampleImpl));
  ASSERT_EQ(stereoSample->openForReading(s.ptr), ZY_OK);
  Held<Converter> refused(make<Converter>(CLSID_ConverterImpl));
  EXPECT_EQ(refused->openToSample(source.ptr, stereoSample.ptr), E_NO_CONVERTER);
  EXPECT_EQ(refused->targetSample(none.out()), ZY_E_FAIL);
}

}  // namespace
