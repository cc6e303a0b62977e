// The disc server's library export, called on the IOP as the sample loader
// calls it: reads on the disc and host files, the kept last sector, lookups.
#include "iop/iophost.h"
#include "iopmodules/discwell/discwell_harness.h"

namespace {

using namespace dwtest;

// These tests drive the disc server through its library export and check its return codes, the
// bytes it delivers and how many sectors it takes from the disc. A test calls a fixture helper,
// which packs a parameter struct for entry(); that runs callExport on the IOP and hands back the
// export's result. Disc and host reads land in the shared buf_ and are compared with data_, the
// random bytes written to BANK.VAG. A disc read is only issued by read(), so wait() must follow
// before its data or outcome counts.
struct ExportCall {
  int type;
  void* param;
  void* ret;
  int result;
};

int callExport(void* p) {
  ExportCall* c = static_cast<ExportCall*>(p);
  const auto entry = reinterpret_cast<discwell::DiscwellEntryFn>(
      iop::FindLibraryEntry("discwell", discwell::kExportVersion, discwell::kExportEntryIndex));
  // The result stays -1 here, and the nonzero return fails the check in entry(), so a missing
  // export can't pass for a refused call, which gives 0.
  if (!entry) return -100;
  c->result = entry(c->type, c->param, c->ret);
  return 0;
}

int entry(int type, void* param, void* ret) {
  ExportCall c{type, param, ret, -1};
  EXPECT_EQ(iop::host::runOnIop(callExport, &c), 0);
  return c.result;
}

class DiscExport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("export");
    const std::string src = dir_ + "/src";
    ::mkdir(src.c_str(), 0777);
    // 40 full sectors and 100 bytes of a 41st, 82020 bytes in all, so the size check in the lookup
    // test sees a length that is not rounded to sectors.
    data_ = randomBytes(40 * 2048 + 100, 11);
    writeFile(src + "/BANK.VAG", data_);
    // The image and the host directory are set before startServer, which reboots the IOP and loads
    // the module.
    iop::host::cdSetImage(makeIso(src, dir_ + "/disc.iso").c_str(), iop::SCECdPS2DVD);
    setenv("ZY_HOST0_DIR", src.c_str(), 1);
    ASSERT_TRUE(startServer(cd_));
    buf_ = static_cast<uint8_t*>(std::malloc(64 * 2048));  // IOP-side memory
  }
  // TearDown also runs when the ASSERT in SetUp fails; buf_ is then still null, which free
  // accepts.
  void TearDown() override { std::free(buf_); }

  discwell::FileInfoReturn lookup(const char* name, uint32_t media, int flags) {
    discwell::FileInfoParam p{};
    std::snprintf(p.filename, sizeof p.filename, "%s", name);
    p.mediaType = media;
    p.flags = flags;
    discwell::FileInfoReturn r{};
    EXPECT_EQ(entry(discwell::EXPORT_FILE_INFO, &p, &r), 1);
    return r;
  }

  int read(uint32_t start, uint32_t offset, uint32_t count, uint32_t keepLast, uint32_t media) {
    discwell::IopGetSectorsParam p{start, offset, count, keepLast, media};
    return entry(discwell::EXPORT_READ, &p, buf_);
  }

  int wait(uint32_t media) { return entry(discwell::EXPORT_WAIT, &media, nullptr); }

  // Holds for full sectors only: offset + count must not exceed 40, or memcmp runs past the end of
  // data_.
  bool matches(uint32_t offset, uint32_t count) const {
    return std::memcmp(buf_, data_.data() + offset * 2048, count * 2048) == 0;
  }

  std::string dir_;
  std::vector<uint8_t> data_;
  SifRpcClientData_t cd_{};
  uint8_t* buf_ = nullptr;
};

TEST_F(DiscExport, DiscReadsReuseTheKeptBoundarySector) {
  const discwell::FileInfoReturn f = lookup("cdrom0:\\bank.vag", discwell::MEDIA_DISC, 0);
  ASSERT_EQ(f.ok, 1u);
  EXPECT_EQ(f.size, data_.size());

  // Consecutive objects sharing boundary sectors: 0-4, 4-9, 9-9.
  struct Step {
    // With keepLast set, 0-4 keeps sector 4, so 4-9 takes just 5-9 from the disc, and 9 alone
    // takes none. Sector 20 does not continue the run, so all 3 are read.
    uint32_t offset, count;
    int sectorsFromDisc;
  } steps[] = {{0, 5, 5}, {4, 6, 5}, {9, 1, 0}, {20, 3, 3}};
  for (const Step& s : steps) {
    // Cleared so that bytes left by the step before can't satisfy matches().
    std::memset(buf_, 0, 64 * 2048);
    const int before = iop::host::cdSectorsRead();
    ASSERT_EQ(read(f.lsn, s.offset, s.count, 1, discwell::MEDIA_DISC), 1) << s.offset;
    ASSERT_EQ(wait(discwell::MEDIA_DISC), 1) << s.offset;
    EXPECT_EQ(iop::host::cdSectorsRead() - before, s.sectorsFromDisc) << s.offset;
    EXPECT_TRUE(matches(s.offset, s.count)) << s.offset;
  }
  EXPECT_EQ(read(f.lsn, 0, 0, 0, discwell::MEDIA_DISC), 1);  // nothing to read
}

TEST_F(DiscExport, HostReadsAndCloses) {
  const discwell::FileInfoReturn f = lookup("host0:BANK.VAG", discwell::MEDIA_HOST, 1);
  ASSERT_EQ(f.ok, 1u);
  // For a host file, the lsn from the lookup identifies the open file until EXPORT_CLOSE, rather
  // than a place on the disc.
  ASSERT_EQ(read(f.lsn, 3, 7, 0, discwell::MEDIA_HOST), 1);
  EXPECT_EQ(wait(discwell::MEDIA_HOST), 1);
  EXPECT_TRUE(matches(3, 7));
  EXPECT_EQ(read(f.lsn, 100, 1, 0, discwell::MEDIA_HOST), 0);  // past the end
  discwell::FileCloseParam c{f.lsn, discwell::MEDIA_HOST, {0, 0}};
  EXPECT_EQ(entry(discwell::EXPORT_CLOSE, &c, nullptr), 1);
  EXPECT_EQ(read(f.lsn, 0, 1, 0, discwell::MEDIA_HOST), 0);  // closed
  EXPECT_EQ(entry(7, &c, nullptr), 0);                        // unknown type
}

TEST_F(DiscExport, FailedDiscReadIsReported) {
  const discwell::FileInfoReturn f = lookup("cdrom0:\\BANK.VAG;1", discwell::MEDIA_DISC, 0);
  ASSERT_EQ(f.ok, 1u);
  iop::host::cdInjectError(0x30);
  ASSERT_EQ(read(f.lsn, 0, 2, 1, discwell::MEDIA_DISC), 1);  // issued
  // The error shows up in wait(), not in read(); the same sectors then load normally, so one
  // failure does not stick.
  EXPECT_EQ(wait(discwell::MEDIA_DISC), 0);                  // and failed
  EXPECT_EQ(read(f.lsn, 0, 2, 0, discwell::MEDIA_DISC), 1);
  EXPECT_EQ(wait(discwell::MEDIA_DISC), 1);
  EXPECT_TRUE(matches(0, 2));
}

}  // namespace

namespace {

TEST_F(DiscExport, SectorRunsPastTheLastSectorNumberReadNothing) {
  ASSERT_EQ(lookup("cdrom0:\\BANK.VAG", discwell::MEDIA_DISC, 0).ok, 1u);
  const int before = iop::host::cdSectorsRead();
  std::memset(buf_, 0, 64 * 2048);
  EXPECT_EQ(read(0xFFFFFFF0u, 0x20, 1, 0, discwell::MEDIA_DISC), 0);  // would wrap to sector 16
  // The first sector is the highest 32-bit number, so the second would wrap to 0.
  EXPECT_EQ(read(0xFFFFFFFFu, 0, 2, 1, discwell::MEDIA_DISC), 0);
  // Refused reads leave nothing pending, so wait() reports success.
  EXPECT_EQ(wait(discwell::MEDIA_DISC), 1);
  EXPECT_EQ(iop::host::cdSectorsRead(), before);
  EXPECT_EQ(buf_[0], 0);
}

}  // namespace
