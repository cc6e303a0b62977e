// The sample loader over RPC server 200: samples on an ISO image made by
// xorriso and in a host folder, loaded into SPU2 memory through the disc
// server's export and compared with a reference of the block flagging.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "iop/cdvdman.h"
#include "iop/libsd.h"
#include "iopmodules/bankfill/bankfill.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "iopmodules/voicebox/sound_harness.h"
#include "support/tools.h"

namespace {

using namespace dwtest;
using bankfill::LoadRequest;
using bankfill::LoadReturn;

constexpr uint32_t kMono = 48;
constexpr uint32_t kStereo = 64;
constexpr uint8_t kFill = 0x5A;

// The loader's flagging rule, written out plainly over a whole run padded
// with zeros to 64 bytes: flags wiped, 6 on the first block, trailing
// silent blocks and the last sounding block cleared, end on the one before.
// The end search stays inside the last transfer part (from byte lastPart):
// a lone sounding block at its start keeps its data and ends the sample.
std::vector<uint8_t> reference(const uint8_t* run, uint32_t size, uint32_t lastPart = 0) {
  std::vector<uint8_t> out(run, run + size);
  out.resize((size + 63) / 64 * 64, 0);
  const size_t n = out.size() / 16, low = lastPart / 16;
  auto silent = [&](size_t b) {
    if (out[b * 16] != 0) return false;
    for (int i = 2; i < 16; ++i)
      if (out[b * 16 + i] != 0) return false;
    return true;
  };
  for (size_t b = 0; b < n; ++b) out[b * 16 + 1] = 0;
  out[1] = 6;
  size_t b = n;
  while (b > low && silent(b - 1)) {
    out[(b - 1) * 16] = out[(b - 1) * 16 + 1] = 0;
    --b;
  }
  if (b == low) {
    out[(n - 1) * 16 + 1] = 1;
  } else if (b == low + 1) {
    out[(b - 1) * 16 + 1] = 1;
  } else {
    out[(b - 1) * 16] = out[(b - 1) * 16 + 1] = 0;
    out[(b - 2) * 16 + 1] = 1;
  }
  return out;
}

// Random ADPCM-like bytes whose last `silentTail` bytes (flag bytes aside)
// are zero.
std::vector<uint8_t> runBytes(uint32_t size, uint32_t silentTail, unsigned seed) {
  std::vector<uint8_t> v = randomBytes(size, seed);
  for (uint32_t i = size - silentTail; i < size; ++i)
    if (i % 16 != 1) v[i] = 0;
  return v;
}

class SampleLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time moves only when a test ticks; transfers finish by the host clock.
    iop::host::setManualClock(true);
    dir_ = makeTempDir("bankfill");
    src_ = dir_ + "/src";
    ::mkdir(src_.c_str(), 0777);
    setenv("ZY_HOST0_DIR", src_.c_str(), 1);
  }

  // Boots the IOP with the disc image of src_ and the loader; the sound
  // library is started as the voice driver would.
  void boot(bool withVoiceDriver = false) {
    iop::host::cdSetImage(makeIso(src_, dir_ + "/disc.iso").c_str(), iop::SCECdPS2DVD);
    ASSERT_TRUE(startServer(cd100_));
    ASSERT_GE(sceSifLoadModule("host0:/iop/bin/libsd.irx", 0, nullptr), 0);
    if (withVoiceDriver) {
      ASSERT_GE(sceSifLoadModule("host0:/iop/bin/voicebox.irx", 0, nullptr), 0);
      ASSERT_TRUE(sndtest::bindServer(cd300_, voicebox::kRpcServer));
    } else {
      ASSERT_EQ(iop::host::runOnIop([](void*) { return iop::sceSdInit(0); }, nullptr), 0);
    }
    ASSERT_GE(sceSifLoadModule("host0:/iop/bin/bankfill.irx", 0, nullptr), 0);
    ASSERT_TRUE(sndtest::bindServer(cd200_, bankfill::kRpcServer));
    sndtest::onIop([] { std::memset(spu2::machine().memory(), kFill, spu2::kMemoryBytes); });
  }

  LoadRequest request(const std::string& path, uint32_t offset, uint32_t size, uint32_t addr,
                      uint32_t media) const {
    LoadRequest r{};
    r.command = bankfill::kCommandLoad;
    std::snprintf(r.sample.path, sizeof r.sample.path, "%s", path.c_str());
    r.sample.location = 0xFFFFFFFFu;
    r.sample.offset = offset;
    r.sample.size = size;
    r.sample.reservedSize = 0x40000;
    r.sample.spuAddr = addr;
    r.sample.mediaType = media;
    return r;
  }

  uint32_t load(const LoadRequest& r, int bytes = int(sizeof(LoadRequest))) {
    LoadReturn rep{};
    rep.bytes = 0xDEAD;
    EXPECT_EQ(sceSifCallRpc(&cd200_, 0, 0, &r, bytes, &rep, int(sizeof rep), nullptr, nullptr), 0);
    EXPECT_EQ(rep.status, 1u);
    return rep.bytes;
  }

  static std::vector<uint8_t> spuBytes(uint32_t addr, uint32_t size) {
    return sndtest::onIop([&] {
      const uint8_t* m = spu2::machine().memory() + addr;
      return std::vector<uint8_t>(m, m + size);
    });
  }

  // Sound memory holds the reference of the run at addr, and nothing was
  // written past its padded end.
  void expectRun(uint32_t addr, const uint8_t* run, uint32_t size, const std::string& what, uint32_t lastPart = 0) {
    const std::vector<uint8_t> want = reference(run, size, lastPart);
    const std::vector<uint8_t> got = spuBytes(addr, uint32_t(want.size()));
    size_t firstDiff = 0;
    while (firstDiff < want.size() && want[firstDiff] == got[firstDiff]) ++firstDiff;
    EXPECT_EQ(firstDiff, want.size()) << what << ": first difference at byte " << firstDiff << " of "
                                      << want.size();
    EXPECT_EQ(spuBytes(addr + uint32_t(want.size()), 64), std::vector<uint8_t>(64, kFill)) << what;
    if (addr >= 64) {
      EXPECT_EQ(spuBytes(addr - 64, 64), std::vector<uint8_t>(64, kFill)) << what;
    }
  }

  std::string dir_, src_;
  SifRpcClientData_t cd100_{}, cd200_{}, cd300_{};
};

struct MonoCase {
  const char* name;
  uint32_t media;
  uint32_t dataOffset;  // of the run within the file
  uint32_t runSize;
  uint32_t silentTail;
  int driveReads;     // read commands on the disc: one piece, or chunks
  uint32_t lastPart;  // where the last transfer part begins, when it matters
};

TEST_F(SampleLoader, MonoRunsLandFlaggedByteForByte) {
  const MonoCase cases[] = {
      {"disc, sector start, 0x20000 in one piece", discwell::MEDIA_DISC, 3 * 2048, 0x20000, 48, 1, 0},
      {"disc, 16 in, 0x20000 in chunks", discwell::MEDIA_DISC, 5 * 2048 + 16, 0x20000, 0, 3, 0},
      {"disc, 48 in, 0x20001", discwell::MEDIA_DISC, 2048 + 48, 0x20001, 33, 3, 0},
      {"disc, sector start, 0x20001", discwell::MEDIA_DISC, 2048, 0x20001, 0, 3, 0x20000},
      {"disc, 2047 in, short", discwell::MEDIA_DISC, 7 * 2048 + 2047, 0x1010, 16, 1, 0},
      {"host, 48 in, 0x20001", discwell::MEDIA_HOST, 2 * 2048 + 48, 0x20001, 0, 0, 0},
      {"host, 2047 in, 0x20000", discwell::MEDIA_HOST, 2047, 0x20000, 20, 0, 0},
      {"host, 16 in, 100 bytes", discwell::MEDIA_HOST, 4 * 2048 + 16, 100, 4, 0, 0},
  };
  // One file per case, with bytes around the sample that must not show.
  std::vector<std::vector<uint8_t>> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const MonoCase& c = cases[i];
    std::vector<uint8_t> file = randomBytes(c.dataOffset + c.runSize + 5000, unsigned(100 + i));
    const std::vector<uint8_t> run = runBytes(c.runSize, c.silentTail, unsigned(200 + i));
    std::copy(run.begin(), run.end(), file.begin() + c.dataOffset);
    writeFile(src_ + "/S" + std::to_string(i) + ".VAG", file);
    files.push_back(file);
  }
  boot();
  ASSERT_EQ(open(cd100_, "cdrom0:\\S0.VAG", discwell::MEDIA_DISC, 0).ok, 1u);  // the directory is read
  uint32_t addr = 0x1000;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const MonoCase& c = cases[i];
    const std::string name = c.media == discwell::MEDIA_DISC ? "cdrom0:\\S" + std::to_string(i) + ".VAG"
                                                             : "host0:S" + std::to_string(i) + ".VAG";
    const LoadRequest r = request(name, c.dataOffset - kMono, c.runSize + kMono, addr, c.media);
    const int before = iop::host::cdReadCommands();
    EXPECT_EQ(load(r), c.runSize) << c.name;
    EXPECT_EQ(iop::host::cdReadCommands() - before, c.driveReads) << c.name;
    expectRun(addr, files[i].data() + c.dataOffset, c.runSize, c.name, c.lastPart);
    addr += (c.runSize + 0x2000 + 0x1FFF) / 0x2000 * 0x2000;
  }
}

// The end search when the part gives it little room.
TEST(SampleLoaderFlags, EndSearchStaysInsideThePart) {
  struct Case {
    const char* name;
    std::vector<int> sounding;  // 1 for a sounding block
    bool first;
    std::vector<uint8_t> flags;
    std::vector<bool> cleared;  // bytes 0 and 1 zero afterwards
  } cases[] = {
      {"usual end", {1, 1, 1, 0, 0}, true, {6, 1, 0, 0, 0}, {false, false, true, true, true}},
      {"not the first part", {1, 1, 1, 1}, false, {0, 0, 1, 0}, {false, false, false, true}},
      {"only the first block sounds", {1, 0, 0, 0}, false, {1, 0, 0, 0}, {false, true, true, true}},
      {"only the sample's first block", {1, 0}, true, {1, 0}, {false, true}},
      {"nothing sounds", {0, 0, 0, 0}, false, {0, 0, 0, 1}, {true, true, true, true}},
      {"one block", {1}, false, {1}, {false}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> blocks(c.sounding.size() * 16, 0);
    for (size_t b = 0; b < c.sounding.size(); ++b) {
      blocks[b * 16 + 1] = 0x33;  // flags the file carried
      if (c.sounding[b]) blocks[b * 16] = blocks[b * 16 + 9] = uint8_t(0x10 + b);
    }
    bankfill::setLoopPoints(blocks.data(), uint32_t(blocks.size()) + 7, c.first, true);
    for (size_t b = 0; b < c.sounding.size(); ++b) {
      EXPECT_EQ(blocks[b * 16 + 1], c.flags[b]) << c.name << " block " << b;
      EXPECT_EQ(blocks[b * 16] == 0, c.cleared[b] || !c.sounding[b]) << c.name << " block " << b;
      if (c.sounding[b]) {
        EXPECT_EQ(blocks[b * 16 + 9], uint8_t(0x10 + b)) << c.name;
      }
    }
  }
  std::vector<uint8_t> mid(64, 0x44);
  bankfill::setLoopPoints(mid.data(), 64, false, false);  // a middle part only loses its flags
  for (int b = 0; b < 4; ++b) EXPECT_EQ(mid[b * 16 + 1], 0) << b;
  EXPECT_EQ(mid[0], 0x44);
}

TEST_F(SampleLoader, DirectLocationAndStereoLayoutOne) {
  std::vector<uint8_t> file = randomBytes(0x30000, 7);
  const uint32_t half = 0x8000 + 8;
  const uint32_t stereoAt = 0x10000 + 48;  // the header's offset in the file
  const std::vector<uint8_t> left = runBytes(half, 24, 8);
  const std::vector<uint8_t> right = runBytes(half, 0, 9);
  std::copy(left.begin(), left.end(), file.begin() + stereoAt + kStereo);
  std::copy(right.begin(), right.end(), file.begin() + stereoAt + kStereo + half);
  const std::vector<uint8_t> mono = runBytes(0x3000, 16, 10);
  std::copy(mono.begin(), mono.end(), file.begin() + 2048 + kMono);
  writeFile(src_ + "/BANK.VAB", file);
  boot();

  // The path is empty: the request's own location (the file's first sector).
  const discwell::FileInfoReturn f = open(cd100_, "cdrom0:\\BANK.VAB", discwell::MEDIA_DISC, 0);
  ASSERT_EQ(f.ok, 1u);
  LoadRequest r = request("", 2048, 0x3000 + kMono, 0x2000, discwell::MEDIA_DISC);
  r.sample.location = f.lsn;
  EXPECT_EQ(load(r), 0x3000u);
  expectRun(0x2000, mono.data(), 0x3000, "direct location");

  // A path that is not found leaves the location in force.
  r.sample.spuAddr = 0x8000;
  std::snprintf(r.sample.path, sizeof r.sample.path, "cdrom0:\\NOPE.VAB");
  EXPECT_EQ(load(r), 0x3000u);
  expectRun(0x8000, mono.data(), 0x3000, "lookup found nothing");

  for (uint32_t media : {discwell::MEDIA_DISC, discwell::MEDIA_HOST}) {
    const uint32_t a = media == discwell::MEDIA_DISC ? 0x20000 : 0x60000;
    const uint32_t b = a + 0x20000;
    LoadRequest s = request(media == discwell::MEDIA_DISC ? "cdrom0:\\BANK.VAB" : "host0:BANK.VAB", stereoAt,
                            kStereo + 2 * half + 1, a, media);
    s.sample.stereo = 1;
    s.sample.stereoLayout = 1;
    s.sample.spuAddrRight = b;
    EXPECT_EQ(load(s), 2 * half) << media;
    expectRun(a, left.data(), half, "left");
    expectRun(b, right.data(), half, "right");

    s.sample.stereoLayout = 2;  // not loaded
    s.sample.spuAddr = 0x100000;
    s.sample.spuAddrRight = 0x120000;
    EXPECT_EQ(load(s), 0u);
    EXPECT_EQ(spuBytes(0x100000, 64), std::vector<uint8_t>(64, kFill));
  }

  // A stereo sample whose right half lies past the end of the file: the left
  // half alone is no success.
  LoadRequest bad = request("host0:BANK.VAB", 0x30000 - kStereo - 0x1000, kStereo + 2 * 0x3000, 0x140000,
                            discwell::MEDIA_HOST);
  bad.sample.stereo = 1;
  bad.sample.stereoLayout = 1;
  bad.sample.spuAddrRight = 0x160000;
  EXPECT_EQ(load(bad), 0u);
}

TEST_F(SampleLoader, PackedSamplesShareTheirBoundarySector) {
  // Two mono samples back to back: the second starts inside the last sector
  // of the first.
  const uint32_t runA = 5 * 2048 + 600, runB = 3 * 2048 + 100;
  std::vector<uint8_t> file = randomBytes(kMono + runA + kMono + runB + 4096, 21);
  const std::vector<uint8_t> a = runBytes(runA, 32, 22);
  const std::vector<uint8_t> b = runBytes(runB, 0, 23);
  std::copy(a.begin(), a.end(), file.begin() + kMono);
  std::copy(b.begin(), b.end(), file.begin() + kMono + runA + kMono);
  writeFile(src_ + "/PACK.VAG", file);
  boot();
  const discwell::FileInfoReturn f = open(cd100_, "cdrom0:\\PACK.VAG", discwell::MEDIA_DISC, 0);
  ASSERT_EQ(f.ok, 1u);

  LoadRequest r = request("", 0, kMono + runA, 0x4000, discwell::MEDIA_DISC);
  r.sample.location = f.lsn;
  int before = iop::host::cdSectorsRead();
  EXPECT_EQ(load(r), runA);
  EXPECT_EQ(iop::host::cdSectorsRead() - before, 6);  // sectors 0-5
  expectRun(0x4000, a.data(), runA, "first");

  r.sample.offset = kMono + runA;  // sector 5, 648 bytes in
  r.sample.size = kMono + runB;
  r.sample.spuAddr = 0x10000;
  before = iop::host::cdSectorsRead();
  EXPECT_EQ(load(r), runB);
  EXPECT_EQ(iop::host::cdSectorsRead() - before, 3);  // sectors 6-8; 5 from the cache
  expectRun(0x10000, b.data(), runB, "second");
}

TEST_F(SampleLoader, FailedDiscReadsAnswerZero) {
  std::vector<uint8_t> file = randomBytes(0x30000, 41);
  const std::vector<uint8_t> run = runBytes(0x28000, 0, 42);
  std::copy(run.begin(), run.end(), file.begin() + kMono);
  writeFile(src_ + "/BIG.VAG", file);
  boot();
  const LoadRequest r = request("cdrom0:\\BIG.VAG", 0, kMono + 0x28000, 0x8000, discwell::MEDIA_DISC);
  // Every read refused from the first lookup on, then a later chunk failing
  // in the drive; each load after the fault ends reads the whole run.
  iop::host::cdRefuseReads(-1, 0x30);
  EXPECT_EQ(load(r), 0u);
  iop::host::cdRefuseReads(0, 0);
  EXPECT_EQ(load(r), 0x28000u);
  iop::host::cdRefuseReads(-1, 0x30);
  EXPECT_EQ(load(r), 0u);
  iop::host::cdRefuseReads(0, 0);
  EXPECT_EQ(load(r), 0x28000u);
  for (int skip : {0, 1, 2}) {
    iop::host::cdInjectError(0x30, skip);
    EXPECT_EQ(load(r), 0u) << skip;
  }
  EXPECT_EQ(load(r), 0x28000u);
  expectRun(0x8000, run.data(), 0x28000, "after the failures");
}

TEST_F(SampleLoader, MalformedRequestsLoadNothingAndTheServerAnswersOn) {
  std::vector<uint8_t> file = randomBytes(0x8000, 31);
  const std::vector<uint8_t> run = runBytes(0x1000, 16, 32);
  std::copy(run.begin(), run.end(), file.begin() + kMono);
  writeFile(src_ + "/OK.VAG", file);
  boot();
  const LoadRequest good = request("host0:OK.VAG", 0, kMono + 0x1000, 0x3000, discwell::MEDIA_HOST);

  struct Case {
    const char* name;
    LoadRequest r;
    int bytes;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change, int bytes = int(sizeof(LoadRequest))) {
    Case c{name, good, bytes};
    change(c.r);
    cases.push_back(c);
  };
  add("mono size below the header", [](LoadRequest& r) { r.sample.size = kMono - 1; });
  add("mono of the header alone", [](LoadRequest& r) { r.sample.size = kMono; });
  add("stereo size below the header", [](LoadRequest& r) {
    r.sample.size = kStereo - 2;
    r.sample.stereo = r.sample.stereoLayout = 1;
  });
  add("path without terminator", [](LoadRequest& r) { std::memset(r.sample.path, 'A', sizeof r.sample.path); });
  add("path too long for the disc server", [](LoadRequest& r) {
    std::memset(r.sample.path, 'A', 255);
    r.sample.path[255] = 0;
  });
  add("address outside sound memory", [](LoadRequest& r) { r.sample.spuAddr = 0x200000; });
  add("run reaching past sound memory", [](LoadRequest& r) { r.sample.spuAddr = 0x1FFC00; });
  add("address near 4 GiB", [](LoadRequest& r) { r.sample.spuAddr = 0xFFFFFFC0u; });
  add("run larger than the reserved area", [](LoadRequest& r) { r.sample.reservedSize = 0x800; });
  add("huge size", [](LoadRequest& r) { r.sample.size = 0xFFFFFFF0u; });
  add("right channel outside sound memory", [](LoadRequest& r) {
    r.sample.stereo = r.sample.stereoLayout = 1;
    r.sample.spuAddrRight = 0x1FFFC0;
  });
  add("command 2", [](LoadRequest& r) { r.command = 2; });
  add("request of 100 bytes", [](LoadRequest&) {}, 100);

  for (const Case& c : cases) {
    EXPECT_EQ(load(c.r, c.bytes), 0u) << c.name;
    EXPECT_EQ(spuBytes(0x3000, 0x1100), std::vector<uint8_t>(0x1100, kFill)) << c.name;
  }
  EXPECT_EQ(spuBytes(0x1FF000, 0x1000), std::vector<uint8_t>(0x1000, kFill));

  // A missing file with a location of all ones: nothing loaded, nothing made.
  const LoadRequest missing = request("host0:MISSING.VAG", 0, kMono + 0x1000, 0x3000, discwell::MEDIA_HOST);
  EXPECT_EQ(load(missing), 0u);
  EXPECT_FALSE(fileExists(src_ + "/MISSING.VAG"));

  EXPECT_EQ(load(good), 0x1000u);
  expectRun(0x3000, run.data(), 0x1000, "after the bad requests");
  EXPECT_EQ(readFile(src_ + "/OK.VAG"), file);  // the lookup left the file alone
}

// What a person would hear: a tone loaded by the loader and started by a
// command stream shows in the SPU2's mix.
std::vector<int16_t> gMix;
void collect(const int16_t* frames, int count) { gMix.insert(gMix.end(), frames, frames + 2 * count); }

TEST_F(SampleLoader, LoadedToneIsHeardWhenTheVoiceDriverPlaysIt) {
  // A mono VAG file at 48 kHz: a square wave of 56-sample periods (one
  // block high, one block low), 600 blocks, and the closing marker block.
  std::vector<uint8_t> vag(kMono, 0);
  std::memcpy(vag.data(), "VAGp", 4);
  const uint32_t blocks = 600;
  const uint32_t dataSize = (blocks + 1) * 16;
  for (int i = 0; i < 4; ++i) vag[12 + i] = uint8_t(dataSize >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) vag[16 + i] = uint8_t(48000u >> (24 - 8 * i));
  for (uint32_t b = 0; b < blocks; ++b) {
    uint8_t blk[16] = {0, 0};
    std::memset(blk + 2, (b & 1) ? 0x99 : 0x77, 14);
    vag.insert(vag.end(), blk, blk + 16);
  }
  const uint8_t marker[16] = {0, 7, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77};
  vag.insert(vag.end(), marker, marker + 16);
  writeFile(src_ + "/TONE.VAG", vag);

  boot(true);
  const LoadRequest r = request("host0:TONE.VAG", 0, uint32_t(vag.size()), 0x5000 + 0x10000, discwell::MEDIA_HOST);
  EXPECT_EQ(load(r), dataSize);

  gMix.clear();
  spu2::setOutput(collect);
  using namespace sndtest;
  auto send = [&](const Stream& s) {
    tick();
    Reply rep;
    const std::vector<uint8_t> bytes = s.build();
    EXPECT_EQ(sceSifCallRpc(&cd300_, 0, 0, bytes.data(), int(bytes.size()), &rep, int(sizeof rep), nullptr, nullptr),
              0);
    return rep;
  };
  send(Stream());
  tick(4);
  const size_t silentEnd = gMix.size();
  send(Stream()
           .add(voicebox::OP_SET_VOICE, setVoice(0, 0, 0x1000, 0x3FFF, 0x3FFF, 5))
           .add(voicebox::OP_PLAY_VOICE, play(0, 0, 0x15000, false)));
  tick(12);
  spu2::setOutput(nullptr);

  ASSERT_GT(gMix.size(), silentEnd + 2 * 800 * 10);
  int peakBefore = 0;
  for (size_t i = 0; i < silentEnd; ++i) peakBefore = std::max(peakBefore, std::abs(int(gMix[i])));
  EXPECT_EQ(peakBefore, 0);
  // Past the volume ramp: a loud square wave of 48000 / 56 Hz on the left.
  const size_t from = silentEnd + 2 * 800 * 6, frames = 800 * 4;
  int peak = 0, crossings = 0;
  for (size_t i = 0; i < frames; ++i) {
    const int s = gMix[from + 2 * i];
    peak = std::max(peak, std::abs(s));
    if (i > 0 && (s >= 0) != (gMix[from + 2 * (i - 1)] >= 0)) ++crossings;
  }
  EXPECT_GT(peak, 2000);
  const double hz = crossings / 2.0 * 48000.0 / frames;
  EXPECT_NEAR(hz, 48000.0 / 56.0, 60.0);
}


// Once the attack and the driver's volume ramp have settled, each output
// sample is ffmpeg's decoding of the file times the envelope and the
// volumes (the model's integer chain), to one least significant bit.
TEST_F(SampleLoader, HeardSamplesAreTheDecodingTimesEnvelopeAndVolumes) {
  if (std::system("command -v ffmpeg > /dev/null") != 0) FAIL() << "ffmpeg is missing";
  std::vector<uint8_t> vag(kMono, 0);
  std::memcpy(vag.data(), "VAGp", 4);
  const uint32_t blocks = 600;
  const uint32_t dataSize = (blocks + 1) * 16;
  for (int i = 0; i < 4; ++i) vag[12 + i] = uint8_t(dataSize >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) vag[16 + i] = uint8_t(48000u >> (24 - 8 * i));
  uint32_t seed = 12345;
  for (uint32_t b = 0; b < blocks; ++b) {
    uint8_t blk[16] = {uint8_t(0x10 | (8 + b % 3)), 0};  // filter 1, shifts 8-10: never clamps
    for (int i = 2; i < 16; ++i) {
      seed = seed * 1103515245u + 12345u;
      blk[i] = uint8_t(seed >> 16);
    }
    vag.insert(vag.end(), blk, blk + 16);
  }
  const uint8_t marker[16] = {0, 7};
  vag.insert(vag.end(), marker, marker + 16);
  writeFile(src_ + "/NOISE.VAG", vag);

  // The oracle: ffmpeg's decoding of the same file.
  const std::vector<int16_t> decoded = ffmpegDecodeVag(src_ + "/NOISE.VAG");
  ASSERT_GE(decoded.size(), size_t(blocks) * 28);

  boot(true);
  const LoadRequest r = request("host0:NOISE.VAG", 0, uint32_t(vag.size()), 0x5000 + 0x10000, discwell::MEDIA_HOST);
  ASSERT_EQ(load(r), dataSize);

  gMix.clear();
  spu2::setOutput(collect);
  using namespace sndtest;
  auto send = [&](const Stream& st) {
    tick();
    Reply rep;
    const std::vector<uint8_t> bytes = st.build();
    EXPECT_EQ(sceSifCallRpc(&cd300_, 0, 0, bytes.data(), int(bytes.size()), &rep, int(sizeof rep), nullptr, nullptr), 0);
  };
  send(Stream());
  tick(2);
  const size_t start = gMix.size() / 2;  // frames before the key-on
  send(Stream()
           .add(voicebox::OP_SET_VOICE, setVoice(0, 0, 0x1000, 0x3FFF, 0x3FFF, 5))
           .add(voicebox::OP_PLAY_VOICE, play(0, 0, 0x15000, false)));
  tick(10);
  spu2::setOutput(nullptr);

  // Settled: envelope and volumes no longer move.
  const spu2::Spu2& spu = spu2::machine();
  const int32_t env = spu.voiceParam(0, 0, spu2::kEnvelope);
  const int32_t vl = int32_t(int16_t(uint16_t(spu.voiceParam(0, 0, spu2::kVolLeft) << 1))) >> 1;
  const int32_t ml = int32_t(int16_t(uint16_t(spu.coreParam(0, spu2::kMasterLeft) << 1))) >> 1;
  ASSERT_GT(env, 0);
  auto clamp16 = [](int32_t v) { return std::min(32767, std::max(-32768, v)); };
  auto expected = [&](int16_t sample) {
    const int32_t e = (int32_t(sample) * env) >> 15;
    return clamp16((clamp16((e * vl) >> 14) * ml) >> 14);
  };

  // The frames of the last 5 ticks are all settled; find where in the
  // sample they stand, then compare every one.
  const size_t frames = gMix.size() / 2;
  const size_t from = frames - 800 * 5;
  ASSERT_GT(from, start);
  const size_t guess = from - start;  // samples played so far, give or take the start-up
  long best = -1;
  // The key-on takes effect at a tick boundary, up to two ticks late.
  for (long d = -1600; d <= 64 && best < 0; ++d) {
    const long at = long(guess) + d;
    if (at < 0 || size_t(at) + 800 * 5 > decoded.size()) continue;
    bool all = true;
    for (size_t i = 0; i < 64 && all; ++i) all = std::abs(gMix[2 * (from + i)] - expected(decoded[size_t(at) + i])) <= 1;
    if (all) best = at;
  }
  ASSERT_GE(best, 0) << "the mix never lines up with ffmpeg's decoding";
  for (size_t i = 0; i < 800 * 5; ++i)
    ASSERT_LE(std::abs(gMix[2 * (from + i)] - expected(decoded[size_t(best) + i])), 1) << "frame " << from + i;
}

}  // namespace
