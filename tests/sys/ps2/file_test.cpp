// The file layer over the host IOP's disc server: reads at random offsets
// (with and without prefetch) against the source bytes, on the host file
// system and on an ISO image made by xorriso; writes, re-creation, seeks,
// directory walks and wildcard finds against the host file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "iop/cdvdman.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "sys/ps2/discwellclient.h"
#include "sys/ps2/readahead.h"
#include "sys/ps2/sysfile.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

namespace {

using dwtest::randomBytes;
using dwtest::readFile;
using dwtest::writeFile;

class FileLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    sysStartupReset();
    dir_ = dwtest::makeTempDir("files");
    ASSERT_FALSE(dir_.empty());
    setenv("ZY_HOST0_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { sysStartupReset(); }

  void bootHost() {
    iop::host::cdSetImage(nullptr, 0);
    sysStartup("");
    ASSERT_TRUE(DiscwellClient::isBound());
  }

  // Boots from an image of dir_/disc holding the given files.
  void bootDisc() {
    image_ = dwtest::makeIso(dir_ + "/disc", dir_ + "/disc.iso");
    iop::host::cdSetImage(image_.c_str(), iop::SCECdPS2DVD);
    sysStartup("");
    ASSERT_TRUE(DiscwellClient::isBound());
  }

  std::string host(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_, image_;
};

std::vector<uint8_t> readAt(SysFileHandle f, uint32_t offset, uint32_t n) {
  std::vector<uint8_t> out(n, 0xCD);
  EXPECT_EQ(sysFileSeek(f, offset, 0), offset);
  const s32 got = sysFileRead(f, out.data(), s32(n));
  out.resize(got > 0 ? size_t(got) : 0);
  return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t offset, size_t n) {
  if (offset >= v.size()) return {};
  n = std::min(n, v.size() - offset);
  return std::vector<uint8_t>(v.begin() + long(offset), v.begin() + long(offset + n));
}

// Random reads, some after a prefetch of a range around them, against the
// source bytes.
void checkRandomReads(const char* path, const std::vector<uint8_t>& source, unsigned seed) {
  const SysFileHandle f = sysFileOpen(path, SYS_FILE_READ, 0);
  ASSERT_NE(f, SYS_FILE_INVALID) << path;
  EXPECT_EQ(sysFileSize(f), source.size());
  std::mt19937 rng(seed);
  const uint32_t size = uint32_t(source.size());
  for (int i = 0; i < 150; ++i) {
    const uint32_t offset = rng() % (size + 3000);
    uint32_t n = rng() % 3 == 0 ? rng() % 300000 : rng() % 5000;
    if (i % 3 == 1) {
      const uint32_t ahead = std::min<uint32_t>(n + rng() % 100000, 471859);
      sysFilePrefetch(f, offset > 1000 ? offset - rng() % 1000 : 0, ahead);
      if (i % 2) {
        EXPECT_EQ(sysFilePrefetchDone(f, true), 0);
      }
    }
    if (i % 7 == 0) n = 0;
    ASSERT_EQ(readAt(f, offset, n), slice(source, offset, n)) << path << " offset " << offset << " n " << n;
  }
  // Sequential reads crossing sector and prefetch boundaries.
  sysFileSeek(f, 0, 0);
  std::vector<uint8_t> all;
  uint32_t pos = 0;
  while (pos < size) {
    if (pos % 200000 < 1000) {
      sysFilePrefetch(f, pos, 200000);
      sysFileSeek(f, pos, 0);
    }
    const uint32_t n = 1 + rng() % 7000;
    std::vector<uint8_t> part(n);
    const s32 got = sysFileRead(f, part.data(), s32(n));
    ASSERT_GT(got, 0);
    all.insert(all.end(), part.begin(), part.begin() + got);
    pos += uint32_t(got);
  }
  EXPECT_EQ(all, source);
  EXPECT_EQ(sysFileRead(f, all.data(), 10), 0);  // at the end
  EXPECT_EQ(sysFileClose(f), 0);
}

TEST_F(FileLayer, HostReadsReturnTheSourceBytes) {
  bootHost();
  const std::vector<uint8_t> data = randomBytes(1300001, 11);
  writeFile(host("big.bin"), data);
  checkRandomReads("host0:big.bin", data, 5);
  const std::vector<uint8_t> tiny = randomBytes(7, 2);
  writeFile(host("tiny.bin"), tiny);
  checkRandomReads("root:/tiny.bin", tiny, 6);
}

TEST_F(FileLayer, DiscReadsReturnTheSourceBytes) {
  ::mkdir((dir_ + "/disc").c_str(), 0777);
  ::mkdir((dir_ + "/disc/LEVELS").c_str(), 0777);
  const std::vector<uint8_t> data = randomBytes(900123, 12);
  writeFile(dir_ + "/disc/LEVELS/WORLD.DAT", data);
  bootDisc();
  checkRandomReads("cdrom0:/LEVELS/WORLD.DAT;1", data, 9);
  checkRandomReads("cdrom0:/LEVELS/WORLD.DAT", data, 10);
  EXPECT_EQ(sysFileOpen("cdrom0:/LEVELS/MISSING.DAT", SYS_FILE_READ, 0), SYS_FILE_INVALID);
  // Nothing is written to the disc.
  const SysFileHandle f = sysFileOpen("cdrom0:/LEVELS/WORLD.DAT", SYS_FILE_CREATE, 0);
  ASSERT_NE(f, SYS_FILE_INVALID);
  EXPECT_EQ(sysFileWrite(f, "x", 1), 0);
  EXPECT_EQ(sysFileClose(f), 0);
}

TEST_F(FileLayer, TwoFilesSharingTheRingNeverSeeEachOthersBytes) {
  bootHost();
  const std::vector<uint8_t> a = randomBytes(2000000, 1), b = randomBytes(2000000, 2);
  writeFile(host("a.bin"), a);
  writeFile(host("b.bin"), b);
  const SysFileHandle fa = sysFileOpen("host0:a.bin", SYS_FILE_READ, 0);
  const SysFileHandle fb = sysFileOpen("host0:b.bin", SYS_FILE_READ, 0);
  ASSERT_NE(fa, SYS_FILE_INVALID);
  ASSERT_NE(fb, SYS_FILE_INVALID);
  std::mt19937 rng(3);
  for (int i = 0; i < 60; ++i) {
    // Requests larger than half the ring reach into the other half.
    const uint32_t n = i % 4 == 0 ? 700000 : 1 + rng() % 400000;
    const uint32_t offset = rng() % 1300000;
    const SysFileHandle f = i % 2 ? fa : fb;
    sysFilePrefetch(f, offset, n);
    const SysFileHandle g = i % 2 ? fb : fa;
    const uint32_t other = rng() % 1900000;
    sysFilePrefetch(g, other, 200000);
    ASSERT_EQ(readAt(f, offset, std::min<uint32_t>(n, 5000)), slice(i % 2 ? a : b, offset, 5000)) << i;
    ASSERT_EQ(readAt(g, other, 3000), slice(i % 2 ? b : a, other, 3000)) << i;
    ASSERT_EQ(readAt(f, offset, n), slice(i % 2 ? a : b, offset, n)) << i;
  }
  sysFileClose(fa);
  sysFileClose(fb);
}

TEST_F(FileLayer, PrefetchedRangeIsServedFromTheRingUntilEvicted) {
  bootHost();
  const std::vector<uint8_t> data = randomBytes(0x80000, 4);
  writeFile(host("r.bin"), data);
  const SysFileHandle f = sysFileOpen("host0:r.bin", SYS_FILE_READ, 0);
  ASSERT_NE(f, SYS_FILE_INVALID);
  sysFilePrefetch(f, 0, 0x40000);
  EXPECT_EQ(sysFilePrefetchDone(f, true), 0);
  // Change the file behind the layer's back: a read served from the ring
  // still shows the old bytes, a new transfer the new ones.
  std::vector<uint8_t> changed = data;
  for (auto& c : changed) c = uint8_t(~c);
  writeFile(host("r.bin"), changed);
  EXPECT_EQ(readAt(f, 0x1000, 100), slice(data, 0x1000, 100));
  // Fill the ring with another file until the block is gone.
  const std::vector<uint8_t> other = randomBytes(0x100000, 5);
  writeFile(host("o.bin"), other);
  const SysFileHandle g = sysFileOpen("host0:o.bin", SYS_FILE_READ, 0);
  for (uint32_t off = 0; off < 0x100000; off += 0x40000) sysFilePrefetch(g, off, 0x40000);
  EXPECT_EQ(sysFilePrefetchDone(g, true), 0);
  EXPECT_EQ(readAt(f, 0x1000, 100), slice(changed, 0x1000, 100));
  sysFileClose(g);
  sysFileClose(f);
}

// A prefetch with nothing left to read leaves the one before it in the
// ring: listed bytes stay in ring memory no later prefetch reuses unseen.
TEST_F(FileLayer, APrefetchPastTheEndKeepsTheOneBefore) {
  bootHost();
  const std::vector<uint8_t> data = randomBytes(0x200000, 6);
  writeFile(host("e.bin"), data);
  const SysFileHandle f = sysFileOpen("host0:e.bin", SYS_FILE_READ, 0);
  ASSERT_NE(f, SYS_FILE_INVALID);
  sysFilePrefetch(f, 0x180000, 0x80000);
  EXPECT_EQ(sysFilePrefetchDone(f, true), 0);
  sysFilePrefetch(f, 0x200000, 0x80000);
  EXPECT_EQ(sysFilePrefetchDone(f, true), 0);
  EXPECT_EQ(readAt(f, 0x181000, 100), slice(data, 0x181000, 100));
  // Both halves of the ring taken by other parts of the file.
  sysFilePrefetch(f, 0, 0x80000);
  sysFilePrefetch(f, 0x80000, 0x80000);
  EXPECT_EQ(sysFilePrefetchDone(f, true), 0);
  EXPECT_EQ(readAt(f, 0x181000, 100), slice(data, 0x181000, 100));
  EXPECT_EQ(readAt(f, 0x1000, 100), slice(data, 0x1000, 100));
  sysFileClose(f);
}

TEST_F(FileLayer, WritesRecreationAndSeeks) {
  bootHost();
  const SysFileHandle f = sysFileOpen("host0:w.bin", SYS_FILE_CREATE, 1);
  ASSERT_NE(f, SYS_FILE_INVALID);
  const std::vector<uint8_t> data = randomBytes(5000, 7);
  EXPECT_EQ(sysFileWrite(f, data.data(), 2500), 2500);
  EXPECT_EQ(sysFileWrite(f, data.data() + 2500, 2500), 2500);
  EXPECT_EQ(sysFileSize(f), 5000u);
  EXPECT_EQ(sysFileFlush(f), 0);
  EXPECT_EQ(sysFileTime(f), -1);
  EXPECT_EQ(sysFileDeviceKind(f), SYS_DEVICE_HOST);
  EXPECT_GE(sysFileServerHandle(f), 0);
  sysFileClose(f);
  EXPECT_EQ(readFile(host("w.bin")), data);

  // Whence 2 counts back from the end; nothing moves before 0.
  const SysFileHandle r = sysFileOpen("host0:w.bin", SYS_FILE_READ, 0);
  ASSERT_NE(r, SYS_FILE_INVALID);
  EXPECT_EQ(sysFileSeek(r, 0, 2), 5000);
  EXPECT_EQ(sysFileSeek(r, 10, 2), 4990);
  EXPECT_EQ(sysFileSeek(r, 6000, 2), 0);
  EXPECT_EQ(sysFileSeek(r, 100, 0), 100);
  EXPECT_EQ(sysFileSeek(r, -30, 1), 70);
  EXPECT_EQ(sysFileSeek(r, -300, 1), 0);
  EXPECT_EQ(sysFileSeek(r, 5, 9), 0);
  EXPECT_EQ(readAt(r, 2040, 10), slice(data, 2040, 10));
  EXPECT_EQ(sysFileRead(r, nullptr, 20), 20);  // skipped
  std::vector<uint8_t> after(5);
  EXPECT_EQ(sysFileRead(r, after.data(), 5), 5);
  EXPECT_EQ(after, slice(data, 2070, 5));
  sysFileClose(r);

  // Re-creation truncates.
  const SysFileHandle t = sysFileOpen("host0:w.bin", SYS_FILE_CREATE, 1);
  ASSERT_NE(t, SYS_FILE_INVALID);
  EXPECT_EQ(sysFileSize(t), 0u);
  EXPECT_EQ(sysFileWrite(t, "abc", 3), 3);
  sysFileClose(t);
  EXPECT_EQ(readFile(host("w.bin")), (std::vector<uint8_t>{'a', 'b', 'c'}));

  // Mode 1 reads and appends; what was read before an append stays right
  // and the appended bytes read back through the same handle.
  writeFile(host("u.bin"), slice(data, 0, 3000));
  const SysFileHandle u = sysFileOpen("host0:u.bin", SYS_FILE_READ, 0);
  ASSERT_NE(u, SYS_FILE_INVALID);
  EXPECT_EQ(readAt(u, 0, 3000), slice(data, 0, 3000));
  EXPECT_EQ(sysFileWrite(u, data.data() + 3000, 2000), 2000);
  EXPECT_EQ(sysFileSize(u), 5000u);
  EXPECT_EQ(readAt(u, 0, 5000), data);
  sysFileClose(u);

  // The disc is read-only; unknown devices never open.
  EXPECT_EQ(sysFileRemove("cdrom0:\\W.BIN;1"), -1);
  EXPECT_EQ(sysFileOpen("nodevice/w.bin", SYS_FILE_READ, 0), SYS_FILE_INVALID);
  EXPECT_EQ(sysFileOpen("host0:missing.bin", SYS_FILE_READ, 0), SYS_FILE_INVALID);
  EXPECT_EQ(sysFileRemove("host0:w.bin"), 0);
  EXPECT_FALSE(dwtest::fileExists(host("w.bin")));
  EXPECT_EQ(sysFileRemove("host0:w.bin"), -1);
  EXPECT_EQ(sysFileClose(0), 0);
}

TEST_F(FileLayer, OverlongPathsAreRefusedWithoutOverflow) {
  bootHost();
  const std::string longName = "host0:" + std::string(300, 'n');
  EXPECT_EQ(sysFileOpen(longName.c_str(), SYS_FILE_CREATE, 1), SYS_FILE_INVALID);
  EXPECT_EQ(sysFileRemove(longName.c_str()), -1);
  EXPECT_EQ(sysMakeDirectory(longName.c_str()), -1);
  SysFindRecord record;
  EXPECT_EQ(sysFindFirst(longName.c_str(), &record), -1);
  // The longest name that fits still works.
  const std::string fits = "host0:" + std::string(248, 'f');
  const SysFileHandle f = sysFileOpen(fits.c_str(), SYS_FILE_CREATE, 1);
  EXPECT_NE(f, SYS_FILE_INVALID);
  sysFileClose(f);
}

TEST_F(FileLayer, DirectoryWalksAndWildcardFinds) {
  bootHost();
  ::mkdir(host("data").c_str(), 0777);
  ::mkdir(host("data/sub").c_str(), 0777);
  writeFile(host("data/a.dat"), randomBytes(10, 1));
  writeFile(host("data/World.DAT"), randomBytes(2049, 1));
  writeFile(host("data/world.dat.bak"), randomBytes(3, 1));
  writeFile(host("data/.hidden"), randomBytes(3, 1));

  // Everything the host lists (but dot names), with kinds and sizes.
  std::set<std::string> seen;
  SysFindRecord record;
  EXPECT_EQ(sysFindNext(&record), -1);  // not yet opened
  EXPECT_EQ(sysFindClose(&record), -1);
  ASSERT_EQ(sysFindFirst("host0:data/", &record), 0);
  do {
    const std::string p = record.path;
    const bool isDir = p == "host0:data/sub";
    EXPECT_EQ(record.kind, isDir ? SYS_FIND_DIRECTORY : SYS_FIND_FILE) << p;
    if (p == "host0:data/World.DAT") {
      EXPECT_EQ(record.size, 2049u);
    }
    seen.insert(p);
  } while (sysFindNext(&record) == 0);
  EXPECT_EQ(record.path[0], 0);
  EXPECT_EQ(sysFindClose(&record), 0);
  EXPECT_EQ(seen, (std::set<std::string>{"host0:data/a.dat", "host0:data/World.DAT", "host0:data/world.dat.bak",
                                         "host0:data/sub"}));

  std::set<std::string> dats;
  for (DirectoryFilter filter("host0:data", "*.dat", SYS_FIND_FILE); filter.entryName()[0]; filter.next())
    dats.insert(filter.entryName());
  EXPECT_EQ(dats, (std::set<std::string>{"host0:data/a.dat", "host0:data/World.DAT"}));
  std::set<std::string> dirs;
  for (DirectoryFilter filter("root:/data", "", SYS_FIND_DIRECTORY); filter.entryName()[0]; filter.next())
    dirs.insert(filter.entryName());
  EXPECT_EQ(dirs, (std::set<std::string>{"host0:/data/sub"}));

  EXPECT_EQ(sysFindFirst("host0:nothere", &record), -1);
  EXPECT_EQ(record.path[0], 0);
  EXPECT_EQ(sysMakeDirectory("host0:data/new"), 0);
  struct stat st;
  EXPECT_EQ(::stat(host("data/new").c_str(), &st), 0);
  EXPECT_EQ(sysMakeDirectory("cdrom0:\\NEW"), -1);
  EXPECT_EQ(sysRemoveDirectory("host0:data/new"), 0);
  EXPECT_NE(::stat(host("data/new").c_str(), &st), 0);
  EXPECT_EQ(sysRemoveDirectory("host0:data/new"), -1);
}

TEST(ReadAheadRing, HalvesAlternateAndOverlappedBlocksAreEvicted) {
  ReadAheadRing ring(0x1000, 128);
  ASSERT_TRUE(ring.isValid());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.base()) % 128, 0u);
  ReadAheadCache a(&ring), b(&ring);
  // Consecutive blocks alternate between the halves.
  u8* first = ring.allocate(0x400, &a);
  u8* second = ring.allocate(0x400, &b);
  EXPECT_EQ(first, ring.base());
  EXPECT_EQ(second, ring.base() + 0x800);
  ASSERT_TRUE(a.add(0, 0x400, first));
  ASSERT_TRUE(b.add(0, 0x400, second));
  // A block larger than half the ring starts in half 0 and reaches into
  // half 1: both blocks it covers go.
  u8* big = ring.allocate(0xC00, &a);
  EXPECT_EQ(big, ring.base());
  u32 wanted = 0x10;
  EXPECT_EQ(a.lookup(0, &wanted), nullptr);
  wanted = 0x10;
  EXPECT_EQ(b.lookup(0, &wanted), nullptr);
  ASSERT_TRUE(a.add(0x10000, 0xC00, big));
  // A later half-1 block that starts inside the big one evicts it too.
  u8* next = ring.allocate(0x500, &b);
  EXPECT_EQ(next, ring.base() + 0x800);
  wanted = 0x10;
  EXPECT_EQ(a.lookup(0x10000, &wanted), nullptr);
  EXPECT_FALSE(ring.isListed(big, &a));
  // Nothing larger than the ring is handed out.
  EXPECT_EQ(ring.allocate(0x1001, &a), nullptr);
  // Lookups answer the bytes left in the range holding the offset.
  ASSERT_TRUE(b.add(0x2000, 0x400, next));
  wanted = 0x1000;
  EXPECT_EQ(b.lookup(0x2100, &wanted), next + 0x100);
  EXPECT_EQ(wanted, 0x300u);
}

TEST(Wildcard, MatchesNamesPartByPart) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*", "any/thing.at.all", true},
      {"*.dat", "host0:x/world.dat", true},
      {"*.dat", "world.dat.bak", false},
      {"ab*.dat", "ABC.DAT", true},
      {"ab*", "ab", false},
      {"ab*", "abc", true},
      {"a?c", "abc", false},
      {"WORLD.DAT", "dir/world.dat", true},
      {"world", "world.dat", false},
      {"*.*", "a.b", true},
      {"a.b.c.d.e.f.g.h.i.j", "a.b.c.d.e.f.g.h.i.j.k", true},  // past ten parts is ignored
  };
  for (const Case& c : cases) EXPECT_EQ(matchWildcard(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

}  // namespace
