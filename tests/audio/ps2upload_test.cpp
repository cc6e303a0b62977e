// Sample memory of the PS2 device: first-fit pages, mono and stereo
// uploads through the sample loader, the load request, failed uploads
// giving their pages back, sizes from a sample that are not trusted, and
// two threads uploading at once.
#include "ps2_fixture.h"
#include "support/allocsweep.h"

namespace {

using namespace autest;

// Sound memory is handed out in whole pages of this size. The 221 pages counted below make 221 *
// 8192 = 1810432 bytes, and the first one lies at 0x5000.
constexpr u32 kPage = 8192;

// The initialisers are positional, so a field added to or moved within the record has to be
// matched here. Address and size start at zero, which is also how free leaves them.
Ps2BufferRecord blank() { return Ps2BufferRecord{0, 0, 1, nullptr, 0.0f, nullptr, 0, 0, 0}; }

// The records are named after the pages they are meant to get: p02 takes pages 0 to 2, p58 pages 5
// to 8. Address checks follow from that as 0x5000 + page * kPage.
TEST(Ps2SpuAllocatorTest, FirstFitOverTwoHundredTwentyOnePages) {
  Ps2SpuAllocator a;
  Ps2BufferRecord p02 = blank(), p34 = blank(), p01 = blank(), p58 = blank();
  ASSERT_TRUE(a.allocate(3 * kPage, &p02));
  // Sizes round up to whole pages: 16384 - 100 = 16284 bytes still take two, and the record holds
  // the rounded size, not the one asked for.
  ASSERT_TRUE(a.allocate(2 * kPage - 100, &p34));
  EXPECT_EQ(p02.spuAddress, 0x5000u);
  EXPECT_EQ(p02.spuSize, 3 * kPage);
  EXPECT_EQ(p34.spuAddress, 0x5000u + 3 * kPage);
  EXPECT_EQ(p34.spuSize, 2 * kPage);
  a.free(&p02);
  EXPECT_EQ(p02.spuAddress, 0u);
  EXPECT_EQ(p02.spuSize, 0u);
  ASSERT_TRUE(a.allocate(2 * kPage, &p01));
  // Pages 0 and 1 are taken again by now, so the hole left by p02 is page 2 alone. Four pages in a
  // row do not fit there, and the search goes on past p34 to page 5.
  ASSERT_TRUE(a.allocate(4 * kPage, &p58));
  EXPECT_EQ(p01.spuAddress, 0x5000u);
  EXPECT_EQ(p58.spuAddress, 0x5000u + 5 * kPage);
  // In use are two pages of p01, two of p34 and four of p58.
  EXPECT_EQ(a.freePages(), 221u - 8u);

  Ps2BufferRecord none = blank();
  EXPECT_FALSE(a.allocate(0, &none));
  EXPECT_FALSE(a.allocate(0xFFFFFFFFu, &none));  // would wrap to a page or two in 32 bits
  EXPECT_EQ(none.spuSize, 0u);
  Ps2BufferRecord page2 = blank(), rest = blank();
  ASSERT_TRUE(a.allocate(kPage, &page2));  // the hole at page 2
  EXPECT_EQ(page2.spuAddress, 0x5000u + 2 * kPage);
  // Exactly the tail: pages 9 to 220 are 212 pages. One more would run past the end, and the
  // address check below shows that the last page is usable.
  ASSERT_TRUE(a.allocate(212 * kPage, &rest));
  EXPECT_EQ(rest.spuAddress, 0x5000u + 9 * kPage);
  EXPECT_EQ(rest.spuAddress + rest.spuSize, 0x5000u + 221 * kPage);
  EXPECT_EQ(a.freePages(), 0u);
  EXPECT_FALSE(a.allocate(1, &none));
}

// An audio-data sample whose sizes and location the test chooses.
class FakeSample : public Com::ComObject<AudioData::Sample, FakeSample> {
public:
  // A stereo code type gives two channels and codec data of two words, the second being the size
  // claimed for each channel; mono gets no codec data and perChannel is ignored. Nothing is
  // checked here, so impossible sizes reach the device as they are. The bit rate is 22050 * 4 =
  // 88200 for mono and twice that for stereo.
  FakeSample(u32 total, u32 codeType, u32 perChannel, const std::string& path) : m_total(total), m_path(path) {
    m_format = adtest::make<AudioData::Format>(AudioData::CLSID_FormatImpl);
    m_format->setCodeType(codeType);
    m_format->setChannels(codeType == AudioData::CODE_STEREO_VAG_ADPCM ? 2 : 1);
    m_format->setBitsPerSample(4);
    m_format->setBitRate(22050 * 4 * m_format->channels());
    const u32 codecData[2] = {1, perChannel};
    if (codeType == AudioData::CODE_STEREO_VAG_ADPCM) m_format->setCodecData(codecData, 8);
  }
  ~FakeSample() override { m_format->Release(); }
  ZyResult openForReading(AudioData::AudioDataLocation*) override { return ZY_E_NOTIMPL; }
  ZyResult openForWriting(AudioData::AudioDataLocation*, AudioData::Format*) override { return ZY_E_NOTIMPL; }
  ZyResult locationForReading(AudioData::AudioDataLocation** out) override {
    *out = adtest::pathLocation(m_path);
    return ZY_OK;
  }
  ZyResult locationForWriting(AudioData::AudioDataLocation**) override { return ZY_E_NOTIMPL; }
  // The caller gets a format of its own, filled by merging, and must release it; changing it
  // leaves m_format as the test set it.
  ZyResult getFormat(AudioData::Format** out) override {
    *out = adtest::make<AudioData::Format>(AudioData::CLSID_FormatImpl);
    return (*out)->merge(m_format);
  }
  // Total and data size are the same number, so a header is not taken off here.
  u32 totalSize() override { return m_total; }
  u32 dataSize() override { return m_total; }
  u32 isReading() override { return 1; }
  ZyResult mergeFormat(AudioData::Format*) override { return ZY_E_NOTIMPL; }
  ZyResult beginWriting() override { return ZY_E_NOTIMPL; }
  ZyResult beginReading() override { return ZY_OK; }
  // No bytes can be had through the sample: an upload has to go by the path from
  // locationForReading.
  ZyResult read(u32, void*, u32) override { return ZY_E_NOTIMPL; }
  ZyResult write(u32, const void*, u32) override { return ZY_E_NOTIMPL; }

private:
  u32 m_total;
  std::string m_path;
  // Made in the constructor and released in the destructor.
  AudioData::Format* m_format;
};

class Ps2UploadTest : public Ps2Test {
protected:
  void SetUp() override {
    Ps2Test::SetUp();
    // The header takes 48 bytes and the data follows. Each data byte is its file offset times 7,
    // cut to 8 bits, so that misplaced data shows up in a comparison.
    auto mono = [&](const char* name, uint32_t data) {
      std::vector<uint8_t> v = adtest::monoHeader("VAGp", 0x20, 22050, data);
      for (size_t i = 48; i < v.size(); ++i) v[i] = uint8_t(i * 7);
      sndfiles::writeFile(dir + "/" + name, v);
    };
    mono("P1.VAG", 8192);
    // One byte more than a page, to make the rounding visible: this sample needs two.
    mono("P2.VAG", 8193);
    mono("EMPTY.VAG", 0);
    mono("GONE.VAG", 4000);
    // A header of 64 bytes and 200 bytes of data, 100 for each channel: a file of 264 bytes.
    std::vector<uint8_t> stereo = adtest::stereoHeader({64, 0, 2, 22050, 100, 1}, 200);
    for (size_t i = 64; i < stereo.size(); ++i) stereo[i] = uint8_t(i);
    sndfiles::writeFile(dir + "/ST100.VAG", stereo);
    startPs2();
    frame();
  }
};

TEST_F(Ps2UploadTest, MonoSamplesTakeWholePagesAndNothingWhenEmpty) {
  Loaded one, two, empty;
  ASSERT_EQ(load("host0:P1.VAG", one), ZY_OK);
  EXPECT_EQ(one.record()->spuSize, kPage);
  // The request counts the file with its header, 8240 bytes, while the reserved size covers the
  // data alone. Reserving for the whole file would take a second page.
  EXPECT_EQ(device->loader().request().sample.size, 48u + 8192u);
  EXPECT_EQ(device->loader().request().sample.reservedSize, kPage);
  EXPECT_EQ(device->loader().request().sample.stereo, 0u);
  EXPECT_STREQ(device->loader().request().sample.path, "host0:P1.VAG");
  ASSERT_EQ(load("host0:P2.VAG", two), ZY_OK);
  EXPECT_EQ(two.record()->spuSize, 2 * kPage);
  EXPECT_EQ(device->allocator().freePages(), 221u - 3u);
  EXPECT_EQ(device->statistic(1), 0);
  // A sample without data fails to load and counts as a failed upload in statistic 1, which stood
  // at 0 until here.
  EXPECT_EQ(load("host0:EMPTY.VAG", empty), ZY_E_FAIL);
  EXPECT_EQ(device->statistic(1), 1);
  device->resetStatistic(1);
  EXPECT_EQ(device->statistic(1), 0);
  // The first block of the sample lies at its address, flagged as a start.
  const std::vector<uint8_t> file = sndfiles::readFile(dir + "/P1.VAG");
  const std::vector<uint8_t> spu = sndtest::onIop([&] {
    const uint8_t* m = spu2::machine().memory() + one.record()->spuAddress;
    return std::vector<uint8_t>(m, m + 32);
  });
  // The file holds 49 * 7 = 343, cut to 87, at this place, so a 6 can only have been put there
  // during the upload. The comparison below therefore starts at byte 2, after the two leading
  // bytes of the 16-byte block.
  EXPECT_EQ(spu[1], 6);
  EXPECT_TRUE(std::equal(spu.begin() + 2, spu.begin() + 16, file.begin() + 48 + 2));
}

TEST_F(Ps2UploadTest, StereoChannelsTakeTheirOwnPagesInOneRequest) {
  Loaded stereo;
  ASSERT_EQ(load("host0:ST100.VAG", stereo), ZY_OK);
  const Ps2BufferRecord* left = stereo.record();
  ASSERT_NE(left->right, nullptr);
  EXPECT_EQ(left->spuSize, kPage);
  EXPECT_EQ(left->right->spuSize, kPage);
  // 100 bytes a channel still cost a page each: 221 - 2 = 219.
  EXPECT_EQ(device->allocator().freePages(), 219u);
  const bankfill::SampleLoadParam& r = device->loader().request().sample;
  EXPECT_EQ(r.size, 264u);
  EXPECT_EQ(r.spuAddr, left->spuAddress);
  EXPECT_EQ(r.spuAddrRight, left->right->spuAddress);
  EXPECT_EQ(r.stereo, 1u);
  EXPECT_EQ(r.stereoLayout, 1u);
  EXPECT_EQ(r.mediaType, 0u);
  // The one release gives back the right channel's page along with the left's.
  stereo.sample->releaseBuffer();
  EXPECT_EQ(device->allocator().freePages(), 221u);
}

// A stereo sample bound to its buffer with each request refused in turn:
// both channels uploaded, or out of memory with every page given back.
TEST_F(Ps2UploadTest, AStereoUploadWithoutMemoryIsWholeOrGivesItsPagesBack) {
  allocsweep::sweep("stereo upload", [&](const allocsweep::Run& run) {
    Loaded stereo;
    {
      // Creating the sample and its buffer is kept out of the sweep, so the refusals fall on
      // setBuffer alone.
      allocsweep::Unrefused setUp;
      ASSERT_EQ(samples->createSampleFromFile("host0:ST100.VAG", 0, 0, 0, &stereo.sample), ZY_OK);
      Held<BufferFactory2> factory(makeAudio<BufferFactory2>(CLSID_BufferFactoryImpl));
      ASSERT_EQ(factory->createBufferOfSize(stereo.sample->dataSize(), nullptr, 0, &stereo.buffer), ZY_OK);
    }
    const ZyResult r = stereo.sample->setBuffer(stereo.buffer);
    run.recover();
    if (r == ZY_OK) {
      ASSERT_NE(stereo.record()->right, nullptr);
      EXPECT_EQ(device->allocator().freePages(), 219u);
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(device->allocator().freePages(), 221u) << "pages kept by a refused upload";
    }
    // Done after a refusal too: each run counts from 221 free pages, so a page left over would
    // upset the next one.
    stereo.sample->releaseBuffer();
    EXPECT_EQ(device->allocator().freePages(), 221u);
  });
}

TEST_F(Ps2UploadTest, FailedUploadsGiveTheirPagesBack) {
  Loaded gone, memory, full;
  ASSERT_EQ(samples->createSampleFromFile("host0:GONE.VAG", 0, 0, 0, &gone.sample), ZY_OK);
  // Removed only after the sample was created from it, so that creation succeeds and the failure
  // comes from the loader.
  std::remove((dir + "/GONE.VAG").c_str());
  Held<BufferFactory2> factory(makeAudio<BufferFactory2>(CLSID_BufferFactoryImpl));
  ASSERT_EQ(factory->createBufferOfSize(4000, nullptr, 0, &gone.buffer), ZY_OK);
  EXPECT_EQ(gone.sample->setBuffer(gone.buffer), ZY_E_FAIL);  // the loader moved nothing
  EXPECT_EQ(device->allocator().freePages(), 221u);
  // The buffer object still exists, yet the factory counts none of its cache as used after the
  // failed upload.
  EXPECT_EQ(factory->freeSize(), factory->cacheSize());

  // Data in EE memory cannot be uploaded.
  std::vector<uint8_t> vag = adtest::monoHeader("VAGp", 0x20, 22050, 1600);
  ASSERT_EQ(samples->createSampleFromMemory(vag.data(), uint32_t(vag.size()), 0, &memory.sample), ZY_OK);
  ASSERT_EQ(factory->createBufferOfSize(1600, nullptr, 0, &memory.buffer), ZY_OK);
  EXPECT_EQ(memory.sample->setBuffer(memory.buffer), ZY_E_FAIL);
  EXPECT_EQ(device->allocator().freePages(), 221u);
  // The missing file and the sample in memory, one failure each.
  EXPECT_EQ(device->statistic(1), 2);

  // With every page in use no request is sent.
  Ps2BufferRecord all = blank();
  // Taken straight from the allocator, without a buffer to own the pages; they have to be freed by
  // hand at the end.
  ASSERT_TRUE(device->allocator().allocate(221 * kPage, &all));
  // A request for P1.VAG would put 48 + 8192 = 8240 here, which differs from the sizes used
  // earlier in this test, so an unchanged value means that none was made.
  const u32 lastSize = device->loader().request().sample.size;
  EXPECT_EQ(load("host0:P1.VAG", full), ZY_E_FAIL);
  EXPECT_EQ(device->loader().request().sample.size, lastSize);
  device->allocator().free(&all);
}

TEST_F(Ps2UploadTest, SizesFromTheSampleAreCheckedBeforeAnyRequest) {
  const u32 sentinel = 0xC0FFEE;
  Loaded first;
  ASSERT_EQ(load("host0:P1.VAG", first), ZY_OK);
  // The mark is written over the size of the last request, and a new request would replace it. No
  // case below has this total, so finding it intact shows that the sample was turned down before a
  // request was filled in.
  const_cast<bankfill::LoadRequest&>(device->loader().request()).sample.size = sentinel;
  // Each case breaks one rule. 40 bytes cannot hold the 48-byte header; 0xFFFFFFF0 wraps when
  // rounded up to pages; two channels of 5000 need 10000 of 9000 bytes; twice 0x80000000 is 0 in
  // 32 bits. The path cases have a good size, 48 + 8192, and fail by length alone: 6 + 250 = 256
  // characters leave no room for the terminator in 256 bytes.
  const struct {
    const char* what;
    u32 total, codeType, perChannel;
    std::string path;
  } cases[] = {
      {"below the mono header", 40, AudioData::CODE_VAG_ADPCM, 0, "host0:P1.VAG"},
      {"near 4 GiB", 0xFFFFFFF0u, AudioData::CODE_VAG_ADPCM, 0, "host0:P1.VAG"},
      {"channels beyond the data", 64 + 9000, AudioData::CODE_STEREO_VAG_ADPCM, 5000, "host0:ST100.VAG"},
      {"channels wrapping 32 bits", 64 + 100, AudioData::CODE_STEREO_VAG_ADPCM, 0x80000000u, "host0:ST100.VAG"},
      {"a path of 256 characters", 8240, AudioData::CODE_VAG_ADPCM, 0, "host0:" + std::string(250, 'p')},
      {"a path of 300 characters", 8240, AudioData::CODE_VAG_ADPCM, 0, "host0:" + std::string(294, 'p')},
  };
  for (const auto& c : cases) {
    FakeSample* sample = new FakeSample(c.total, c.codeType, c.perChannel, c.path);
    BufferHandle b = nullptr;
    ASSERT_EQ(device->createBuffer(0, &b), ZY_OK);
    EXPECT_EQ(device->loadBuffer(sample, b), ZY_E_FAIL) << c.what;
    EXPECT_EQ(device->loader().request().sample.size, sentinel) << c.what;
    // The page missing from 221 belongs to the first sample, still loaded; the refused one holds
    // none.
    EXPECT_EQ(device->allocator().freePages(), 220u) << c.what;
    device->releaseBuffer(b);
    sample->Release();
  }
}

TEST_F(Ps2UploadTest, UploadsFromTwoThreadsEachGetTheirOwnReply) {
  // The other thread's sample has gone from the disk: its upload fails
  // while this thread's succeeds, and neither takes the other's answer.
  for (const char* name : {"A.VAG", "B.VAG"}) {
    // 60000 bytes are 7.3 pages, so each sample needs eight.
    std::vector<uint8_t> v = adtest::monoHeader("VAGp", 0x20, 22050, 60000);
    for (size_t i = 48; i < v.size(); ++i) v[i] = 0x11;
    sndfiles::writeFile(dir + "/" + name, v);
  }
  Loaded a, b;
  // Created while the file is still there; only the upload, on the other thread, finds it gone.
  ASSERT_EQ(samples->createSampleFromFile("host0:B.VAG", 0, 0, 0, &b.sample), ZY_OK);
  std::remove((dir + "/B.VAG").c_str());
  Held<BufferFactory2> factory(makeAudio<BufferFactory2>(CLSID_BufferFactoryImpl));
  ASSERT_EQ(factory->createBufferOfSize(60000, nullptr, 0, &b.buffer), ZY_OK);
  struct Arg {
    Loaded* loaded;
    ZyResult result;
  } arg{&b, 1};
  s64 id = 0;
  ASSERT_EQ(sysCreateThread(
                [](void* p) {
                  Arg* a = static_cast<Arg*>(p);
                  a->result = a->loaded->sample->setBuffer(a->loaded->buffer);
                },
                &arg, &id, 0, 3),
            0);
  EXPECT_EQ(load("host0:A.VAG", a), ZY_OK);
  // Must come before the result is read. The thread also works on arg and b, which live on this
  // stack, so it has to be finished with them before the test returns.
  sysDestroyThread(int(id));
  EXPECT_EQ(arg.result, ZY_E_FAIL);
  // Offset 162 is byte 2 of the eleventh 16-byte block (10 * 16 + 2), beyond the block's two
  // leading bytes, so the fill value of the file is expected unchanged.
  EXPECT_EQ(sndtest::onIop([&] { return spu2::machine().memory()[a.record()->spuAddress + 162]; }), 0x11);
  // Eight pages for A.VAG; those reserved for the failed B.VAG are back.
  EXPECT_EQ(device->allocator().freePages(), 221u - 8u);
}

}  // namespace
