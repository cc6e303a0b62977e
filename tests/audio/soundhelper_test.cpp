// The sound helper: WAV files made by sox, ffmpeg and espeak-ng read as
// soxi and libsndfile read them; VAG and stereo VAG headers; detection and
// error codes; malformed headers; the numbered slots of loaded sounds.
#include <sndfile.h>

#include <cstring>

#include "audio_fixture.h"
#include "support/soundfiles.h"

namespace {

using namespace autest;

// Assembles the word byte by byte, so the result does not depend on the host's byte order: 10 00
// 00 00 gives 16. There is no bounds check, so at + 4 must not exceed the size of b.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
// Overwrites four bytes in place and does not grow the vector, so they must already exist.
void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) { adtest::putLe32(b.data() + at, v); }

// Offset of the chunk with this id among the top-level chunks (padded walk).
size_t chunkAt(const std::vector<uint8_t>& b, const char* id) {
  // Starts at 12, past the RIFF id, the size and the form type. A chunk of size 3 advances 8 + 3 +
  // 1 = 12 bytes, because chunks start at even offsets. The loop condition guarantees a whole
  // 8-byte chunk header before it is read.
  for (size_t p = 12; p + 8 <= b.size(); p += 8 + le32(b, p + 4) + (le32(b, p + 4) & 1))
    if (std::memcmp(&b[p], id, 4) == 0) return p;
  // 0 can stand for "not found" because the walk starts at 12, so no chunk can be reported there.
  return 0;
}

// Inserts a chunk in front of the chunk `before` and mends the RIFF size.
std::vector<uint8_t> withChunk(std::vector<uint8_t> b, const char* before, const char* id, std::vector<uint8_t> body,
                               uint32_t sizeField) {
  std::vector<uint8_t> chunk(8);
  std::memcpy(chunk.data(), id, 4);
  // The size field is written as given and not taken from the body, so a test can announce a
  // length that the body does not have.
  putLe32(chunk, 4, sizeField);
  chunk.insert(chunk.end(), body.begin(), body.end());
  if (body.size() & 1) chunk.push_back(0);  // the pad byte of an odd chunk
  // `before` must be present: for a missing chunk the offset is 0 and the new one would land in
  // front of the RIFF id.
  const size_t at = chunkAt(b, before);
  b.insert(b.begin() + long(at), chunk.begin(), chunk.end());
  // The RIFF size counts everything after its own first eight bytes, hence the file size less 8.
  putLe32(b, 4, uint32_t(b.size() - 8));
  return b;
}

// What libsndfile reads: rate, channels, bits, samples over all channels.
SoundInfo sndfileInfo(const std::string& path) {
  // libsndfile wants the format field zero when a file is opened for reading, so the struct is
  // zeroed first.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  // A non-fatal check, since ASSERT_NE needs a function that returns void.
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  if (f) sf_close(f);
  uint32_t bits = 0;
  // The mask strips the container type and leaves the sample encoding. An encoding not listed
  // leaves bits at 0, which then disagrees with soxi.
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8: case SF_FORMAT_PCM_S8: bits = 8; break;
    case SF_FORMAT_PCM_16: bits = 16; break;
    case SF_FORMAT_PCM_24: bits = 24; break;
    case SF_FORMAT_PCM_32: bits = 32; break;
    default: break;
  }
  // libsndfile counts frames, one sample for each channel, while sampleCount runs over all
  // channels: 100 stereo frames are 200 samples.
  return SoundInfo{KIND_WAV, uint32_t(info.samplerate), bits, uint32_t(info.channels),
                   uint32_t(info.frames * info.channels)};
}

// What soxi reads.
SoundInfo soxiInfo(const std::string& path) {
  // Runs soxi once per flag and parses the single number it prints; std::stoul throws if the
  // output does not start with one.
  auto n = [&](const char* flag) { return uint32_t(std::stoul(sndfiles::tool("soxi " + std::string(flag) + " '" + path + "'"))); };
  const uint32_t channels = n("-c");
  // soxi's -s is the length of one channel, so it is multiplied by the channel count to match
  // sampleCount.
  return SoundInfo{KIND_WAV, n("-r"), n("-b"), channels, n("-s") * channels};
}

// Uses non-fatal checks, so one call reports every field that differs, each labelled with `what`.
void expectInfo(const SoundInfo& got, const SoundInfo& want, const std::string& what) {
  EXPECT_EQ(got.kind, want.kind) << what;
  EXPECT_EQ(got.rate, want.rate) << what;
  EXPECT_EQ(got.bitsPerSample, want.bitsPerSample) << what;
  EXPECT_EQ(got.channels, want.channels) << what;
  EXPECT_EQ(got.sampleCount, want.sampleCount) << what;
}

// Gives each test a helper and a temporary directory served as host0. Tests write a file through
// path("x") and then hand the helper "host0:x", so both names mean the same file.
class SoundHelperTest : public AudioTest {
protected:
  void SetUp() override {
    AudioTest::SetUp();
    helper.ptr = makeAudio<SoundHelper>(CLSID_SoundHelperImpl);
    dir = sndfiles::makeTempDir("helper");
    sndfiles::bootHost(dir);
  }
  void TearDown() override {
    // The helper goes before the base class tears down the audio set-up it was made in, the
    // reverse of SetUp.
    AudioData::release(helper.ptr);
    AudioTest::TearDown();
    sysStartupReset();
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  Held<SoundHelper> helper;
  std::string dir;
};

// Compares four readings of each file: soxi as the reference, libsndfile, and the helper from a
// file and from memory.
TEST_F(SoundHelperTest, WaveFilesReadAsSoxiAndLibsndfileReadThem) {
  sndfiles::soxSine(path("m8.wav"), 8000, 1, 0.3, 440, 8);
  sndfiles::soxSine(path("s8.wav"), 11025, 2, 0.2, 300, 8);
  sndfiles::soxSine(path("m16.wav"), 22050, 1, 0.25);
  sndfiles::soxSine(path("s16.wav"), 44100, 2, 0.2);
  sndfiles::soxSine(path("s24.wav"), 48000, 2, 0.1, 440, 24);
  sndfiles::tool("espeak-ng -w '" + path("speech.wav") + "' 'sound helper'");
  // A LIST chunk with odd-sized entries in front of the data (ffmpeg's metadata).
  sndfiles::tool("ffmpeg -v error -y -i '" + path("m16.wav") + "' -metadata comment=abc -metadata title=xy '" +
                 path("list.wav") + "'");
  // An odd-sized chunk (with its pad byte) in front of the data.
  sndfiles::writeFile(path("odd.wav"), withChunk(sndfiles::readFile(path("s16.wav")), "data", "zyod", {1, 2, 3}, 3));
  for (const char* name : {"m8.wav", "s8.wav", "m16.wav", "s16.wav", "s24.wav", "speech.wav", "list.wav", "odd.wav"}) {
    const SoundInfo soxi = soxiInfo(path(name));
    // Checks the two outside readers against each other first, so a doubtful expected value shows
    // up apart from an error of the helper.
    expectInfo(sndfileInfo(path(name)), soxi, std::string("libsndfile and soxi on ") + name);
    // Two separate zeroed results, so the memory reading cannot pass on what the file reading left
    // behind.
    SoundInfo fromFile{}, fromMemory{};
    // KIND_NONE leaves the helper to detect the kind, while the memory call below demands
    // KIND_WAV; both have to give the same answer.
    EXPECT_EQ(helper->infoOfFile(("host0:" + std::string(name)).c_str(), 0, 0, KIND_NONE, &fromFile), ZY_OK) << name;
    expectInfo(fromFile, soxi, name);
    std::vector<uint8_t> bytes = sndfiles::readFile(path(name));
    EXPECT_EQ(helper->infoOfMemory(bytes.data(), uint32_t(bytes.size()), KIND_WAV, &fromMemory), ZY_OK) << name;
    expectInfo(fromMemory, soxi, name);
  }
  // Confirms that ffmpeg really wrote a LIST chunk; without one the list.wav case would prove
  // nothing about skipping it.
  EXPECT_NE(chunkAt(sndfiles::readFile(path("list.wav")), "LIST"), 0u);
}

TEST_F(SoundHelperTest, VagHeadersGiveRateAndBlocksOfTwentyEightSamples) {
  sndfiles::vagenc(sndfiles::soxSine(path("m.wav"), 22050, 1, 0.3), path("M.VAG"));
  sndfiles::vagenc(sndfiles::soxSine(path("s.wav"), 32000, 2, 0.2), path("S.VAG"));
  // The mono header takes 48 bytes and the stereo one 64; the stereo remainder is shared equally
  // by the two channels.
  const uint32_t monoData = sndfiles::fileSize(path("M.VAG")) - 48;
  const uint32_t perChannel = (sndfiles::fileSize(path("S.VAG")) - 64) / 2;
  const uint32_t monoRate =
      uint32_t(std::stoul(sndfiles::tool("ffprobe -v error -show_entries stream=sample_rate -of csv=p=0 '" + path("M.VAG") + "'")));
  SoundInfo info{};
  ASSERT_EQ(helper->infoOfFile("host0:M.VAG", 0, 0, KIND_NONE, &info), ZY_OK);
  // The division comes first, so an incomplete block counts for nothing: 40 bytes are 2 blocks of
  // 16, or 56 samples.
  expectInfo(info, SoundInfo{KIND_VAG, monoRate, 4, 1, monoData / 16 * 28}, "mono");
  ASSERT_EQ(helper->infoOfFile("host0:S.VAG", 0, 0, KIND_SVAG, &info), ZY_OK);
  expectInfo(info, SoundInfo{KIND_SVAG, 32000 * 8, 4, 2, perChannel * 2 / 16 * 28}, "stereo");

  // 5000 bytes per channel: 17500 samples in layout 1, none in layout 0.
  std::vector<uint8_t> stereo = adtest::stereoHeader({64, 0, 2, 22050, 5000, 1}, 10000);
  ASSERT_EQ(helper->infoOfMemory(stereo.data(), uint32_t(stereo.size()), KIND_NONE, &info), ZY_OK);
  // 5000 * 2 / 16 is 625 blocks and 625 * 28 is 17500. Rounding each channel down first would give
  // 312 * 2 * 28 = 17472.
  EXPECT_EQ(info.sampleCount, 17500u);
  // Offset 20 is the sixth word of the header, which changes the layout from 1 to 0.
  putLe32(stereo, 20, 0);
  ASSERT_EQ(helper->infoOfMemory(stereo.data(), uint32_t(stereo.size()), KIND_NONE, &info), ZY_OK);
  // info still held 17500 from the call before, so the helper must have written the zero itself.
  EXPECT_EQ(info.sampleCount, 0u);

  // The same files inside a larger one, from a base offset.
  std::vector<uint8_t> big = dwtest::randomBytes(777, 1);
  const std::vector<uint8_t> mono = sndfiles::readFile(path("M.VAG"));
  big.insert(big.end(), mono.begin(), mono.end());
  sndfiles::writeFile(path("BIG.DAT"), big);
  // The VAG header starts at byte 777, an odd offset, so the helper must add the base to its reads
  // and cannot count on alignment.
  ASSERT_EQ(helper->infoOfFile("host0:BIG.DAT", 777, 0, KIND_VAG, &info), ZY_OK);
  EXPECT_EQ(info.sampleCount, monoData / 16 * 28);
  int kind = -1;
  const SysFileHandle file = sysFileOpen("host0:BIG.DAT", SYS_FILE_READ, 0);
  ASSERT_GE(file, 0);
  // Takes a handle that the test opened, and the test closes it afterwards.
  EXPECT_EQ(helper->kindOfOpenFile(file, 777, 0, &kind), ZY_OK);
  EXPECT_EQ(kind, KIND_VAG);
  sysFileClose(file);
}

TEST_F(SoundHelperTest, DetectionAndErrorCodes) {
  const std::vector<uint8_t> wav = sndfiles::readFile(sndfiles::soxSine(path("t.wav"), 16000, 1, 0.05));
  // Bytes 8 to 11 hold the form type. Changing them leaves a valid RIFF start that is not a WAVE
  // file.
  std::vector<uint8_t> notWave = wav;
  std::memcpy(&notWave[8], "AVI ", 4);
  std::vector<uint8_t> msvp = adtest::monoHeader("MSVp", 0x20, 22050, 32);
  std::vector<uint8_t> vag = adtest::monoHeader("VAGp", 0x20, 22050, 32);
  std::vector<uint8_t> three = {'V', 'A', 'G'};
  std::vector<uint8_t> empty;
  // `expected` is the kind asked for, 0 meaning any. A `kind` of -1 means that kindOfMemory must
  // leave its output untouched. A RIFF of another form is the odd row: detection succeeds with
  // KIND_NONE, yet asking for its info fails.
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    int expected;
    ZyResult kindResult;
    int kind;
    ZyResult infoResult;
  } const cases[] = {
      {"RIFF of another form", &notWave, 0, ZY_OK, KIND_NONE, E_UNKNOWN_KIND},
      {"MSVp", &msvp, 0, E_UNKNOWN_KIND, -1, E_UNKNOWN_KIND},
      {"a WAV file where a VAG file is expected", &wav, KIND_VAG, ZY_OK, KIND_WAV, E_BAD_FORMAT},
      {"a VAG file where any kind will do", &vag, 0, ZY_OK, KIND_VAG, ZY_OK},
      {"three bytes", &three, 0, E_READ, -1, E_READ},
      {"no bytes", &empty, 0, E_READ, -1, E_READ},
  };
  for (const Case& c : cases) {
    int kind = -1;
    // data() of an empty vector may be null, so the answer for "no bytes" has to come from the
    // size of 0.
    EXPECT_EQ(helper->kindOfMemory(c.bytes->data(), uint32_t(c.bytes->size()), &kind), c.kindResult) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
    SoundInfo info{};
    EXPECT_EQ(helper->infoOfMemory(c.bytes->data(), uint32_t(c.bytes->size()), c.expected, &info), c.infoResult)
        << c.what;
  }
  int kind = -1;
  SoundInfo info{};
  EXPECT_EQ(helper->kindOfFile("host0:missing.wav", 0, 0, &kind), E_CANNOT_OPEN);
  EXPECT_EQ(helper->infoOfFile("host0:missing.wav", 0, 0, 0, &info), E_CANNOT_OPEN);
  // A name of 6 + 300 + 4 = 310 characters must be refused with the same code as a missing file.
  const std::string longPath = "host0:" + std::string(300, 'a') + ".wav";
  EXPECT_EQ(helper->infoOfFile(longPath.c_str(), 0, 0, 0, &info), E_CANNOT_OPEN);

  const struct {
    int kind;
    const char* subtype;
    ZyResult result;
  } mimes[] = {{1, "wav", ZY_OK}, {2, "x-vag", ZY_OK}, {4, "x-s-vag", ZY_OK}, {3, "", E_BAD_FORMAT}, {0, "", E_BAD_FORMAT}};
  for (const auto& m : mimes) {
    // Starts with text in it, so the two refused kinds also prove that the string is emptied.
    String s("old");
    EXPECT_EQ(helper->mimeSubtype(m.kind, s), m.result);
    EXPECT_STREQ(s.cStr(), m.subtype);
  }
}

TEST_F(SoundHelperTest, MalformedHeadersAnswerTheirCodeWithoutReadingPastTheirData) {
  const std::vector<uint8_t> wav = sndfiles::readFile(sndfiles::soxSine(path("t.wav"), 16000, 2, 0.05));
  const SoundInfo soxi = soxiInfo(path("t.wav"));
  // Each call edits a fresh copy of the good file, so a case carries one changed word and no
  // traces of the others.
  auto edited = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> b = wav;
    putLe32(b, at, value);
    return b;
  };
  const size_t fmt = chunkAt(wav, "fmt ");
  const size_t data = chunkAt(wav, "data");
  std::vector<uint8_t> shortFmt = wav;
  putLe32(shortFmt, fmt + 4, 12);
  // Removes bytes 12 to 15 of the fmt body, where the block size and the bits per sample stand.
  // The size field above says 12 too, so the next chunk is still found where the walk expects it.
  shortFmt.erase(shortFmt.begin() + long(fmt + 8 + 12), shortFmt.begin() + long(fmt + 8 + 16));
  std::vector<uint8_t> noData(wav.begin(), wav.begin() + long(data));
  // Two channels of 5000 bytes need 10000, and the block has one fewer.
  std::vector<uint8_t> stereoShort = adtest::stereoHeader({64, 0, 2, 22050, 5000, 1}, 9999);
  std::vector<uint8_t> stereoWords = adtest::stereoHeader({64, 0, 1, 22050, 16, 1}, 32);
  std::vector<uint8_t> vagLong = adtest::monoHeader("VAGp", 0x20, 22050, 64);
  // The header announces 64 bytes of data and 63 remain. The next two blocks likewise stop one
  // byte short of a whole header, 47 of 48 and 63 of 64.
  vagLong.resize(48 + 63);
  std::vector<uint8_t> vag47 = adtest::monoHeader("VAGp", 0x20, 22050, 0);
  vag47.resize(47);
  std::vector<uint8_t> stereo63 = adtest::stereoHeader({64, 0, 2, 22050, 0, 1}, 0);
  stereo63.resize(63);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ZyResult result;
  } const cases[] = {
      {"RIFF size 0xFFFFFFF8", edited(4, 0xFFFFFFF8u), ZY_OK},
      {"chunk of 0xFFFFFFF8 bytes before fmt", withChunk(wav, "fmt ", "LIST", {}, 0xFFFFFFF8u), E_READ},
      {"fmt of 0xFFFFFFFF bytes", edited(fmt + 4, 0xFFFFFFFFu), E_READ},
      {"fmt of 12 bytes", shortFmt, E_BAD_FORMAT},
      {"0 bits per sample", [&] { auto b = wav; b[fmt + 8 + 14] = 0; b[fmt + 8 + 15] = 0; return b; }(), E_BAD_FORMAT},
      {"no data chunk", noData, E_READ},
      {"data chunk larger than the file", edited(data + 4, 0x7FFFFFF0u), E_READ},
      {"stereo channels beyond the data", stereoShort, E_READ},
      {"stereo header with one channel", stereoWords, E_BAD_FORMAT},
      {"VAG data beyond the file", vagLong, E_READ},
      {"VAG header of 47 bytes", vag47, E_READ},
      {"stereo header of 63 bytes", stereo63, E_READ},
  };
  for (const Case& c : cases) {
    // An exact-size copy, so that a read past the block shows under ASan.
    std::vector<uint8_t> exact(c.bytes);
    SoundInfo info{};
    const ZyResult r = helper->infoOfMemory(exact.data(), uint32_t(exact.size()), 0, &info);
    EXPECT_EQ(r, c.result) << c.what;
    // Applies to the altered RIFF size, the one row that succeeds: the result must equal that of
    // the unedited file, so the size field may not influence it.
    if (r == ZY_OK) expectInfo(info, soxi, c.what);
    // Sends the same bytes through the file path, which must answer with the same code as the
    // memory path.
    sndfiles::writeFile(path("bad.bin"), exact);
    EXPECT_EQ(helper->infoOfFile("host0:bad.bin", 0, 0, 0, &info), c.result) << c.what << " (file)";
  }
}

TEST_F(SoundHelperTest, LoadedSoundsKeepNumberedSlotsThatAreReused) {
  start("Null");
  sndfiles::vagenc(sndfiles::soxSine(path("m.wav"), 22050, 1, 0.1), path("M.VAG"));
  // 99 is not a slot this test expects, so the checks for 0 and 1 show that loadFile wrote the
  // numbers.
  u32 a = 99, b = 99, c = 99;
  ASSERT_EQ(helper->loadFile("host0:M.VAG", 0, 0, KIND_VAG, 0, &a), ZY_OK);
  ASSERT_EQ(helper->loadFile("host0:M.VAG", 0, 0, 0, 0, &b), ZY_OK);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  Held<Sample> sample;
  Held<Buffer> buffer;
  ASSERT_EQ(helper->getLoaded(1, sample.out(), buffer.out()), ZY_OK);
  EXPECT_EQ(sample->kind(), KIND_VAG);
  // The sample holds the data without the 48-byte header, and the buffer is exactly as large.
  EXPECT_EQ(sample->dataSize(), sndfiles::fileSize(path("M.VAG")) - 48);
  EXPECT_EQ(buffer->size(), sample->dataSize());
  EXPECT_EQ(sample->needsLoad(), 0);
  EXPECT_EQ(helper->releaseLoaded(0), ZY_OK);
  // An emptied slot answers like slot 7, which was not handed out, and a second release is refused
  // as well.
  EXPECT_EQ(helper->getLoaded(0, sample.out(), buffer.out()), E_BAD_INDEX);
  EXPECT_EQ(helper->releaseLoaded(0), E_BAD_INDEX);
  EXPECT_EQ(helper->getLoaded(7, sample.out(), buffer.out()), E_BAD_INDEX);
  ASSERT_EQ(helper->loadFile("host0:M.VAG", 0, 0, 0, 0, &c), ZY_OK);
  // The freed slot 0 is taken again instead of a new slot 2, while slot 1 stays loaded.
  EXPECT_EQ(c, 0u);
  // A WAV file is recognised by no codec, so it cannot be loaded.
  sndfiles::soxSine(path("t.wav"), 16000, 1, 0.05);
  EXPECT_EQ(helper->loadFile("host0:t.wav", 0, 0, 0, 0, &c), AudioData::E_NOT_RECOGNISED);
  // Loading a missing file gives the code of unrecognised data, unlike infoOfFile, which answers
  // E_CANNOT_OPEN.
  EXPECT_EQ(helper->loadFile("host0:none.vag", 0, 0, 0, 0, &c), AudioData::E_NOT_RECOGNISED);
}

}  // namespace
