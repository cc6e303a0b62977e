// The host disc drive: sectors from an image file, delivered at the next
// sync; tray changes; injected faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iop/cdvdman.h"
#include "iop/iophost.h"
#include "run/outcome.h"
#include "support/nomemory.h"
#include "support/tools.h"

namespace {

struct DriveCall {
  int (*fn)(DriveCall&);
  unsigned char* buf;
  unsigned lsn, sectors;
  int a, b, c;
};

int run(DriveCall& c) {
  return iop::host::runOnIop([](void* p) { auto* d = static_cast<DriveCall*>(p); return d->fn(*d); }, &c);
}

// Sector s of the image holds the byte s throughout.
std::string makeImage(const char* name, int sectors) {
  const std::string path = std::string(ZY_TEST_WORK_DIR) + "_" + name + ".img";
  FILE* f = std::fopen(path.c_str(), "wb");
  for (int s = 0; s < sectors; ++s) {
    std::vector<unsigned char> sector(2048, static_cast<unsigned char>(s));
    std::fwrite(sector.data(), 1, sector.size(), f);
  }
  std::fclose(f);
  return path;
}

TEST(Cdvdman, ReadDeliversAtTheNextSync) {
  iop::host::cdSetImage(makeImage("cdvdman_read", 8).c_str(), iop::SCECdPS2CD);
  std::vector<unsigned char> buf(3 * 2048, 0xEE);
  DriveCall c{[](DriveCall& d) {
                const iop::sceCdRMode mode{10, 0, 0, 0};
                d.a = iop::sceCdRead(d.lsn, d.sectors, d.buf, &mode);
                d.b = d.buf[0];                  // nothing yet
                d.c = iop::sceCdRead(0, 1, d.buf, &mode);  // busy: refused
                iop::sceCdSync(0);
                return iop::sceCdGetError();
              },
              buf.data(), 5, 3, 0, 0, 0};
  EXPECT_EQ(run(c), iop::SCECdErNO);
  EXPECT_EQ(c.a, 1);
  EXPECT_EQ(c.b, 0xEE);
  EXPECT_EQ(c.c, 0);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[2048], 6);
  EXPECT_EQ(buf[3 * 2048 - 1], 7);

  // Past the end of the disc: an error, no data.
  c.lsn = 7;
  c.sectors = 2;
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(run(c), iop::SCECdErEOM);
  EXPECT_EQ(buf[0], 0xEE);
}

// The drive keeps the reads it accepted, for the disc tests, up to 256:
// past them the oldest go, the others kept in order.
TEST(Cdvdman, TheLast256AcceptedReadsAreKeptOldestFirst) {
  const std::string image = makeImage("cdvdman_kept", 300);
  iop::host::cdSetImage(image.c_str(), iop::SCECdPS2CD);
  iop::host::cdTakeReads();
  std::vector<unsigned char> buf(2048);
  DriveCall c{[](DriveCall& d) {
                const iop::sceCdRMode mode{10, 0, 0, 0};
                for (unsigned lsn = 0; lsn < d.sectors; ++lsn) {
                  if (iop::sceCdRead(lsn, 1, d.buf, &mode) != 1) return -1;
                  iop::sceCdSync(0);
                }
                return 0;
              },
              buf.data(), 0, 300, 0, 0, 0};
  ASSERT_EQ(run(c), 0);
  const std::vector<iop::host::CdRead> kept = iop::host::cdTakeReads();
  ASSERT_EQ(kept.size(), 256u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].lsn, 44 + i) << i;
    EXPECT_EQ(kept[i].sectors, 1u) << i;
  }
  EXPECT_TRUE(iop::host::cdTakeReads().empty());
  iop::host::cdSetImage(nullptr, 0);
  std::remove(image.c_str());
}

TEST(Cdvdman, TrayDiscTypeAndInjectedFaults) {
  iop::host::cdSetImage(makeImage("cdvdman_tray", 4).c_str(), iop::SCECdPS2DVD);
  std::vector<unsigned char> buf(2048);
  DriveCall query{[](DriveCall& d) {
                    unsigned changed = 9;
                    d.a = iop::sceCdTrayReq(2, &changed);
                    d.b = int(changed);
                    d.c = iop::sceCdGetDiskType();
                    return iop::sceCdStatus();
                  },
                  buf.data(), 0, 1, 0, 0, 0};
  run(query);
  EXPECT_EQ(query.b, 1);  // the image change counts as a tray change
  EXPECT_EQ(query.c, iop::SCECdPS2DVD);
  run(query);
  EXPECT_EQ(query.b, 0);  // cleared by the query
  iop::host::cdSetTrayOpen(true);
  EXPECT_EQ(run(query), iop::SCECdStatShellOpen);
  EXPECT_EQ(query.b, 1);
  EXPECT_EQ(query.c, iop::SCECdNODISC);

  DriveCall read{[](DriveCall& d) {
                   const iop::sceCdRMode mode{10, 0, 0, 0};
                   d.a = iop::sceCdRead(d.lsn, d.sectors, d.buf, &mode);
                   iop::sceCdSync(0);
                   return iop::sceCdGetError();
                 },
                 buf.data(), 1, 1, 0, 0, 0};
  EXPECT_EQ(run(read), iop::SCECdErTRMOPN);  // refused while open
  EXPECT_EQ(read.a, 0);
  iop::host::cdSetTrayOpen(false);
  iop::host::cdRefuseReads(2, 0x00);
  run(read);
  EXPECT_EQ(read.a, 0);
  run(read);
  EXPECT_EQ(read.a, 0);
  run(read);
  EXPECT_EQ(read.a, 1);
  iop::host::cdInjectError(0x30);
  EXPECT_EQ(run(read), 0x30);
  EXPECT_EQ(run(read), iop::SCECdErNO);
  iop::host::cdSetImage(nullptr, 0);
  run(query);
  EXPECT_EQ(query.c, iop::SCECdNODISC);
}

// Only a readable ISO 9660 image (as xorriso makes it) serves as the disc
// a setting asks for. A FIFO is refused at once (its open once waited for
// a writer without end).
TEST(Cdvdman, OnlyAReadableIsoImageServesAsTheDisc) {
  const std::string dir = std::string(ZY_TEST_WORK_DIR) + "_cdcheck";
  ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/tree' && echo hi > '" + dir +
                         "/tree/a.txt'").c_str()),
            0);
  const std::string iso = dir + "/disc.iso";
  ASSERT_EQ(std::system(("xorriso -outdev '" + iso + "' -map '" + dir + "/tree' / >/dev/null 2>&1").c_str()), 0)
      << "xorriso is missing: run scripts/setup.sh";
  const char* const notIso = "not an ISO 9660 image (no volume descriptor at sector 16)";
  struct Case {
    std::string path;
    const char* why;  // null: usable
  };
  const Case cases[] = {
      {iso, nullptr},
      {dir + "/missing.iso", "No such file or directory"},
      {dir + "/tree", "Is a directory"},
      {"/dev/null", notIso},
      {makeImage("cdcheck_raw", 40), notIso},  // sectors, but no volume descriptor
      {dir + "/tree/a.txt", notIso},
      {dir + "/fifo", "not a regular file (a FIFO)"},
  };
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  alarm(30);  // a check that waits ends the test
  for (const Case& c : cases) {
    std::string why = "stale";
    const bool usable = iop::host::cdCheckImage(c.path.c_str(), why);
    EXPECT_EQ(usable, c.why == nullptr) << c.path;
    EXPECT_EQ(why, c.why ? c.why : "") << c.path;
  }
  alarm(0);
  std::system(("rm -rf '" + dir + "'").c_str());
  std::remove(cases[4].path.c_str());
}

// An image with a file /DATA/BIG.BIN (40 sectors from `start`) and a file
// /DATA/TAIL.BIN of 5,000 bytes (two sectors and part of a third from
// `tailStart`), cut short after BIG.BIN's tenth sector (`held` sectors
// kept).
struct ShortImage {
  std::string dir, iso, file;
  unsigned start = 0, held = 0, tailStart = 0;
};
// The first sector of the image's file at path, as xorriso reports it
// ("File data lba:  0 , START , BLOCKS , SIZE , 'PATH'"); 0 when none.
unsigned fileSector(const std::string& iso, const char* path) {
  const std::string lbaLine = commandOutput("xorriso -indev '" + iso + "' -find " + path +
                                            " -exec report_lba -- 2>/dev/null | grep '^File data'");
  const size_t comma = lbaLine.find(',');
  return comma == std::string::npos ? 0 : unsigned(std::strtoul(lbaLine.c_str() + comma + 1, nullptr, 10));
}
void makeShortImage(const char* name, ShortImage& made) {
  made.dir = std::string(ZY_TEST_WORK_DIR) + "_" + name;
  const std::string& dir = made.dir;
  ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/tree/data' && head -c 81920 /dev/urandom > '" +
                         dir + "/tree/data/big.bin' && head -c 5000 /dev/urandom > '" + dir + "/tree/data/tail.bin'")
                            .c_str()),
            0);
  made.iso = dir + "/disc.iso";
  ASSERT_EQ(std::system(("xorriso -outdev '" + made.iso + "' -map '" + dir + "/tree' / >/dev/null 2>&1").c_str()), 0)
      << "xorriso is missing: run scripts/setup.sh";
  made.start = fileSector(made.iso, "/data/big.bin");
  made.tailStart = fileSector(made.iso, "/data/tail.bin");
  ASSERT_GT(made.start, 16u);
  ASSERT_GT(made.tailStart, 16u);
  made.file = commandOutput("isoinfo -f -i '" + made.iso + "' | grep BIG");
  made.file = made.file.substr(0, made.file.find(';'));
  ASSERT_EQ(made.file, "/DATA/BIG.BIN");
  made.held = made.start + 10;
  ASSERT_EQ(::truncate(made.iso.c_str(), off_t(made.held) * 2048), 0);
}

// An image shorter than its catalogue says: the read of a file's sector
// past its end fails, and the host names the image, the file (as isoinfo
// lists it) and the first sector the image lacks (where it was cut).
TEST(Cdvdman, AShortImageIsNamedWithTheFileAndSectorItLacks) {
  ShortImage image;
  ASSERT_NO_FATAL_FAILURE(makeShortImage("cdshort", image));
  const std::string& dir = image.dir;
  const std::string& iso = image.iso;
  const std::string& file = image.file;
  const unsigned start = image.start, held = image.held;

  run::outcomeReset();
  iop::host::cdSetImage(iso.c_str(), iop::SCECdPS2DVD);
  std::vector<unsigned char> buf(10 * 2048);
  DriveCall read{[](DriveCall& d) {
                   const iop::sceCdRMode mode{10, 0, 0, 0};
                   d.a = iop::sceCdRead(d.lsn, d.sectors, d.buf, &mode);
                   iop::sceCdSync(0);
                   return iop::sceCdGetError();
                 },
                 buf.data(), start + 4, 8, 0, 0, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(read), iop::SCECdErEOM);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("ZY_DISC_IMAGE=" + iso + ": "), std::string::npos) << said;
  EXPECT_NE(said.find(file + " needs sector " + std::to_string(held)), std::string::npos) << said;
  EXPECT_TRUE(run::hostFailed());
  // Sectors the image holds still read.
  read.lsn = start;
  read.sectors = 10;
  EXPECT_EQ(run(read), iop::SCECdErNO);
  run::outcomeReset();
  iop::host::cdSetImage(nullptr, 0);
  std::system(("rm -rf '" + dir + "'").c_str());
}

// An image cut short anywhere is named with the first sector it lacks: in
// a directory's records, the directory; where nothing of the catalogue
// lies, the disc. (A cut before the root's records was once not told.)
TEST(Cdvdman, AShortImageIsNamedWithTheDirectoryOrDiscItLacks) {
  ShortImage image;
  ASSERT_NO_FATAL_FAILURE(makeShortImage("cdcatalogue", image));
  const unsigned root = isoDirectorySector(image.iso, "/");
  const unsigned data = isoDirectorySector(image.iso, "/DATA/");
  ASSERT_GT(root, 16u);
  ASSERT_GT(data, root);
  ASSERT_GT(image.start, data);
  struct Case {
    unsigned held;  // sectors kept
    unsigned read;  // the sector read
    std::string said;
  };
  const Case cases[] = {
      {root, root, "it holds " + std::to_string(root) + " sectors, but the directory / needs sector " +
                       std::to_string(root)},
      {data, root, "it holds " + std::to_string(data) + " sectors, but the directory /DATA needs sector " +
                       std::to_string(data)},
      {image.start + 40, image.start + 45, "it holds " + std::to_string(image.start + 40) +
                                               " sectors, but the disc needs sector " + std::to_string(image.start + 45)},
      // Cut inside a file's last sector, of which it uses only a part.
      {image.tailStart + 2, image.tailStart, "it holds " + std::to_string(image.tailStart + 2) +
                                                 " sectors, but /DATA/TAIL.BIN needs sector " +
                                                 std::to_string(image.tailStart + 2)},
  };
  std::vector<unsigned char> buf(64 * 2048);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const std::string cut = image.dir + "/cut.iso";
    ASSERT_EQ(std::system(("cp '" + image.iso + "' '" + cut + "'").c_str()), 0);
    ASSERT_EQ(::truncate(cut.c_str(), off_t(c.held) * 2048), 0);
    run::outcomeReset();
    iop::host::cdSetImage(cut.c_str(), iop::SCECdPS2DVD);
    DriveCall read{[](DriveCall& d) {
                     const iop::sceCdRMode mode{10, 0, 0, 0};
                     d.a = iop::sceCdRead(d.lsn, d.sectors, d.buf, &mode);
                     iop::sceCdSync(0);
                     return iop::sceCdGetError();
                   },
                   buf.data(), c.read, c.read < c.held ? c.held - c.read + 1 : 1, 0, 0, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(read), iop::SCECdErEOM);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ZY_DISC_IMAGE=" + cut + ": the disc image is cut short: " + c.said + "\n");
    EXPECT_TRUE(run::hostFailed());
  }
  run::outcomeReset();
  iop::host::cdSetImage(nullptr, 0);
  std::system(("rm -rf '" + image.dir + "'").c_str());
}

// Reads sectors lsn.. into buf and waits for them: the drive's error, or -1
// when the read is refused.
[[maybe_unused]] int readWaited(unsigned char* buf, unsigned lsn, unsigned sectors) {
  const iop::sceCdRMode mode{10, 0, 0, 0};
  if (iop::sceCdRead(lsn, sectors, buf, &mode) != 1) return -1;
  iop::sceCdSync(0);
  return iop::sceCdGetError();
}

// The drive asks for no memory of its own: without any, a read is accepted
// and delivered, and a read past a short image's end names the file it
// lacks. (The accepted reads were kept in a vector, and the catalogue's
// paths built in strings: both written through a null block, signal 11.)
TEST(Cdvdman, ReadsWithoutMemoryAreDeliveredAndAShortImageNamed) {
#if !ZY_NO_MEMORY_TESTS
  GTEST_SKIP() << "the sanitizers' allocator reports a refused block itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ShortImage image;
  ASSERT_NO_FATAL_FAILURE(makeShortImage("cdshort_nomemory", image));
  EXPECT_EXIT(
      {
        run::outcomeReset();
        iop::host::cdSetImage(image.iso.c_str(), iop::SCECdPS2DVD);
        std::vector<unsigned char> buf(10 * 2048);
        int held = -1;
        int past = -1;
        onHostThreadWithoutMemory([&] {
          held = readWaited(buf.data(), image.start, 10);
          past = readWaited(buf.data(), image.start + 4, 8);
        });
        std::_Exit(held == iop::SCECdErNO && past == iop::SCECdErEOM && run::hostFailed() ? 1 : 2);
      },
      ::testing::ExitedWithCode(1),
      ::testing::HasSubstr(image.file + " needs sector " + std::to_string(image.held) + "\n"));
  std::system(("rm -rf '" + image.dir + "'").c_str());
#endif
}

}  // namespace
