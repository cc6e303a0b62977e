// The disc server over disc images made by xorriso: lookups, loads through
// the cache and double-buffered, the tree against isoinfo, drive failures
// and corrupt images.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "iop/iophost.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "iopmodules/discwell/iopcdvdio.h"
#include "run/outcome.h"
#include "support/tools.h"

namespace {

using namespace dwtest;
using discwell::MEDIA_DISC;

struct SourceFile {
  std::string path;  // relative, '/' separated, as on the disc
  size_t size;
};

class DiscServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("disc");
    ASSERT_FALSE(dir_.empty());
    src_ = dir_ + "/src";
    ::mkdir(src_.c_str(), 0777);
    add("SMALL.DAT", 5000);
    add("MID.BIN", 133000);   // 65 sectors
    add("BIG.BIN", 700001);   // larger than the 128-sector cache
    ::mkdir((src_ + "/A").c_str(), 0777);
    ::mkdir((src_ + "/A/B").c_str(), 0777);
    ::mkdir((src_ + "/A/B/C").c_str(), 0777);
    add("A/B/C/DEEP.TXT", 3001);
    add("A/TOP.TXT", 10);
    ::mkdir((src_ + "/NOEXT").c_str(), 0777);
    add("NOEXT/README", 77);  // on the disc: "README.;1"
    ::mkdir((src_ + "/MANY").c_str(), 0777);
    for (int i = 0; i < 150; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "MANY/F%03d.DAT", i);
      add(name, size_t(i * 37 + 1));
    }
    image_ = makeIso(src_, dir_ + "/disc.iso");
  }

  void add(const std::string& rel, size_t size) {
    writeFile(src_ + "/" + rel, randomBytes(size, unsigned(files_.size() + 7)));
    files_.push_back({rel, size});
  }

  void boot() {
    iop::host::cdSetImage(image_.c_str(), iop::SCECdPS2DVD);
    ASSERT_TRUE(startServer(cd_));
  }

  // A disc request made while the drive has no usable disc fails with `error`.
  void expectRefused(uint32_t error) {
    EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 0u);
    EXPECT_EQ(lastError(cd_), error);
  }

  std::string dir_, src_, image_;
  std::vector<SourceFile> files_;
  SifRpcClientData_t cd_{};
};

TEST_F(DiscServer, EveryFileReadsByteIdenticalThroughCacheAndDoubleBuffer) {
  boot();
  for (const uint32_t chunk : {64u, 1000u}) {
    for (const SourceFile& f : files_) {
      bool ok = false;
      const std::vector<uint8_t> got = readThrough(cd_, "cdrom0:\\" + f.path, MEDIA_DISC, chunk, &ok);
      ASSERT_TRUE(ok) << f.path;
      EXPECT_TRUE(got == readFile(src_ + "/" + f.path)) << f.path << " chunk " << chunk;
    }
  }
}

// Paths and extents of the server's tree, and of isoinfo's listing.
std::set<std::string> treeListing() {
  std::set<std::string> out;
  std::lock_guard<std::mutex> lk(iop::host::cpuMutex());
  struct Walk {
    static void run(const discwell::dirEntry* d, std::set<std::string>& out) {
      for (const discwell::dirEntry* c = d->son; c; c = c->next) {
        std::ostringstream s;
        s << (c->isdir ? "d " : "f ") << c->filename << " " << c->lsn;
        if (!c->isdir) s << " " << c->len;
        out.insert(s.str());
        if (c->isdir) run(c, out);
      }
    }
  };
  if (discwell::global_directory) Walk::run(discwell::global_directory, out);
  return out;
}

std::set<std::string> isoinfoListing(const std::string& image) {
  int rc = -1;
  const std::string text = runCommand("isoinfo -l -i '" + image + "' 2>&1", &rc);
  EXPECT_EQ(rc, 0) << "isoinfo failed (is genisoimage installed?): " << text;
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line, dir;
  while (std::getline(in, line)) {
    const std::string head = "Directory listing of ";
    if (line.compare(0, head.size(), head) == 0) {
      dir = line.substr(head.size());
      continue;
    }
    const size_t open = line.find('['), close = line.find(']');
    if (line.size() < 10 || open == std::string::npos || close == std::string::npos) continue;
    std::istringstream ext(line.substr(open + 1, close - open - 1));
    uint32_t lsn = 0;
    ext >> lsn;
    std::string name = line.substr(close + 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (name == "." || name == "..") continue;
    std::istringstream fields(line);
    std::string mode, a, b, c;
    uint64_t size = 0;
    fields >> mode >> a >> b >> c >> size;
    std::ostringstream s;
    const bool isDir = mode[0] == 'd';
    s << (isDir ? "d " : "f ") << dir << name << " " << lsn;
    if (!isDir) s << " " << size;
    out.insert(s.str());
  }
  return out;
}

TEST_F(DiscServer, DirectoryTreeMatchesIsoinfo) {
  boot();
  EXPECT_TRUE(open(cd_, "cdrom0:\\SMALL.DAT;1", MEDIA_DISC, 0).ok);
  const std::set<std::string> ours = treeListing();
  const std::set<std::string> theirs = isoinfoListing(image_);
  EXPECT_EQ(ours.size(), files_.size() + 5);  // the files and A, A/B, A/B/C, MANY, NOEXT
  EXPECT_EQ(ours, theirs);
}

TEST_F(DiscServer, NameLookupForms) {
  boot();
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"cdrom0:\\SMALL.DAT;1", true},
      {"cdrom0:/small.dat", true},           // any case, no version, slash
      {"cdrom0:SMALL.DAT", true},            // no separator after the device
      {"cdrom0:\\a/b/c/deep.txt", true},
      {"cdrom0:\\A/B/C/DEEP.TXT;1", true},
      {"cdrom0:\\MANY/F149.DAT", true},      // in the directory's last sector
      {"cdrom0:\\NOEXT/README", true},       // stored as "README.;1"
      {"cdrom0:\\noext/readme;1", true},
      {"cdrom0:\\NOEXT/README.", true},
      {"cdrom0:\\NOEXT/README.;1", true},
      {"cdrom0:\\NOEXT/README;2", false},
      {"cdrom0:\\NOEXT/READ", false},
      {"cdrom0:\\SMALL", false},             // the name has an extension on the disc
      {"cdrom0:\\SMALL;1", false},
      {"cdrom0:\\SMALL.DAT;2", false},       // another version
      {"cdrom0:\\A\\B\\C\\DEEP.TXT", false}, // backslashes between directories
      {"cdrom0:\\SMALL.DA", false},          // a prefix of a name
      {"cdrom0:\\A", false},                 // directories are not files
      {"cdrom0:\\MISSING.DAT", false},
      {"cd", false},                         // shorter than the device prefix
  };
  for (const Case& c : cases) {
    const discwell::FileInfoReturn r = open(cd_, c.name, MEDIA_DISC, 0);
    EXPECT_EQ(r.ok, c.found ? 1u : 0u) << c.name;
    if (!c.found) {
      EXPECT_EQ(lastError(cd_), discwell::ERR_FILE) << c.name;
    }
  }
}

TEST_F(DiscServer, UnterminatedNameIsCutToItsField) {
  boot();
  discwell::FileInfoParam p;
  std::memset(&p, 'A', sizeof p);
  p.mediaType = MEDIA_DISC;
  p.flags = 0;
  discwell::FileInfoReturn r{};
  ASSERT_EQ(call(cd_, discwell::CMD_FILE_INFO, p, r), 0);
  EXPECT_EQ(r.ok, 0u);
  EXPECT_TRUE(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok);
}

// Small loads go through the cache; a large load reads 64 sectors while 128
// or more remain, then half of what remains while more than 64 remain, then
// the rest, in order.
TEST_F(DiscServer, SmallLoadsUseTheCacheAndLargeLoadsSplit) {
  boot();
  const discwell::FileInfoReturn big = open(cd_, "cdrom0:\\BIG.BIN", MEDIA_DISC, 0);
  ASSERT_TRUE(big.ok);
  EeBuffer buf(300 * 2048);
  const std::vector<uint8_t> src = readFile(src_ + "/BIG.BIN");

  struct Step {
    uint32_t offset, count;
    std::vector<uint32_t> reads;  // sectors of each disc read the load issues
  } steps[] = {
      {0, 0, {}},                    // nothing to read
      {0, 8, {8}},                   // miss
      {0, 8, {}},                    // identical: served from the cache
      {2, 4, {}},                    // inside the cached run
      {6, 4, {4}},                   // partly outside the run: a miss, read whole
      {10, 64, {64}},                // 64 sectors still go through the cache
      {10, 64, {}},                  // and hit it
      {0, 65, {32, 33}},             // larger loads split
      {0, 8, {8}},                   // the large load emptied the cache
      {2, 100, {50, 50}},
      {2, 127, {63, 64}},
      {2, 128, {64, 64}},
      {0, 130, {64, 33, 33}},
      {0, 200, {64, 64, 36, 36}},
      {1, 300, {64, 64, 64, 54, 54}},
  };
  for (const Step& s : steps) {
    std::memset(buf.data, 0, buf.size);
    iop::host::cdTakeReads();
    const discwell::DataLoadReturn r = load(cd_, big.lsn, s.offset, s.count, buf.address(), MEDIA_DISC);
    EXPECT_EQ(r.ok, 1u) << s.offset << "+" << s.count;
    EXPECT_EQ(r.bytesRead, s.count * 2048) << s.offset << "+" << s.count;
    EXPECT_EQ(r.lsn, big.lsn);
    EXPECT_EQ(r.eeDestAddr, buf.address());
    std::vector<uint32_t> reads;
    uint32_t next = big.lsn + s.offset;
    for (const iop::host::CdRead& read : iop::host::cdTakeReads()) {
      EXPECT_EQ(read.lsn, next) << s.offset << "+" << s.count;
      next = read.lsn + read.sectors;
      reads.push_back(read.sectors);
    }
    EXPECT_EQ(reads, s.reads) << s.offset << "+" << s.count;
    EXPECT_EQ(0, std::memcmp(buf.data, src.data() + s.offset * 2048, s.count * 2048)) << s.offset;
  }
}

TEST_F(DiscServer, LoadToAnAddressOutsideEeMemoryIsRefused) {
  boot();
  const discwell::FileInfoReturn f = open(cd_, "cdrom0:\\BIG.BIN", MEDIA_DISC, 0);
  ASSERT_TRUE(f.ok);
  for (const uint32_t count : {4u, 100u}) {
    const discwell::DataLoadReturn r = load(cd_, f.lsn, 0, count, 0x20, MEDIA_DISC);
    EXPECT_EQ(r.ok, 0u);
    EXPECT_EQ(r.bytesRead, 0u);
    EXPECT_EQ(lastError(cd_), discwell::ERR_TRANSFER);
  }
  // A load reaching past the end of EE memory sends nothing beyond it.
  const uint32_t end = eeMemoryBreak();
  const discwell::DataLoadReturn r = load(cd_, f.lsn, 0, 4, end - 2048, MEDIA_DISC);
  EXPECT_EQ(r.ok, 0u);
}

// Each drive error fails the load with its error. A tray opened during the
// read (0x31) and a drive failure hold until the tray has been opened and
// closed; read errors do not.
TEST_F(DiscServer, DriveErrorFailsTheLoadAndTheServerRecovers) {
  boot();
  const discwell::FileInfoReturn f = open(cd_, "cdrom0:\\MID.BIN", MEDIA_DISC, 0);
  ASSERT_TRUE(f.ok);
  const std::vector<uint8_t> src = readFile(src_ + "/MID.BIN");
  EeBuffer buf(65 * 2048);
  struct Case {
    int driveCode;
    uint32_t error;
    bool holds;
  } cases[] = {{0x20, discwell::ERR_READ, false},      {0x30, discwell::ERR_READ, false},
               {0x32, discwell::ERR_READ, false},      {0x31, discwell::ERR_TRAY_OPEN, true},
               {0x99, discwell::ERR_DRIVE, true}};
  uint32_t offset = 0;
  for (const Case& c : cases) {
    for (const uint32_t count : {2u, 65u}) {
      iop::host::cdInjectError(c.driveCode);
      // Small loads at fresh offsets, so that none is served from the cache.
      const uint32_t at = count == 65 ? 0 : offset += 2;
      const discwell::DataLoadReturn r = load(cd_, f.lsn, at, count, buf.address(), MEDIA_DISC);
      EXPECT_EQ(r.ok, 0u) << c.driveCode << " " << count;
      EXPECT_EQ(r.bytesRead, 0u) << c.driveCode << " " << count;
      EXPECT_EQ(lastError(cd_), c.error) << c.driveCode << " " << count;
      if (c.holds) {
        const int reads = iop::host::cdReadCommands();
        EXPECT_EQ(load(cd_, f.lsn, 0, count, buf.address(), MEDIA_DISC).ok, 0u) << c.driveCode << " " << count;
        EXPECT_EQ(iop::host::cdReadCommands(), reads) << c.driveCode;  // refused before the drive
        iop::host::cdSetTrayOpen(true);
        iop::host::cdSetTrayOpen(false);
      }
      std::memset(buf.data, 0, buf.size);
      EXPECT_EQ(load(cd_, f.lsn, 0, 65, buf.address(), MEDIA_DISC).ok, 1u) << c.driveCode << " " << count;
      EXPECT_EQ(0, std::memcmp(buf.data, src.data(), src.size())) << c.driveCode << " " << count;
    }
  }
}

TEST_F(DiscServer, ReadErrorInALargeLoadKeepsTheChunksAlreadySent) {
  boot();
  const discwell::FileInfoReturn f = open(cd_, "cdrom0:\\BIG.BIN", MEDIA_DISC, 0);
  ASSERT_TRUE(f.ok);
  const std::vector<uint8_t> src = readFile(src_ + "/BIG.BIN");
  EeBuffer buf(130 * 2048);
  std::memset(buf.data, 0, buf.size);
  // 130 sectors load as 64 + 33 + 33: the second read fails.
  iop::host::cdInjectError(0x30, 1);
  const discwell::DataLoadReturn r = load(cd_, f.lsn, 0, 130, buf.address(), MEDIA_DISC);
  EXPECT_EQ(r.ok, 0u);
  EXPECT_EQ(r.bytesRead, 64u * 2048);
  EXPECT_EQ(lastError(cd_), discwell::ERR_READ);
  EXPECT_EQ(0, std::memcmp(buf.data, src.data(), 64 * 2048));
  EXPECT_EQ(buf.data[64 * 2048], 0);
  const discwell::DataLoadReturn again = load(cd_, f.lsn, 0, 130, buf.address(), MEDIA_DISC);
  EXPECT_EQ(again.ok, 1u);
  EXPECT_EQ(0, std::memcmp(buf.data, src.data(), 130 * 2048));
}

TEST_F(DiscServer, TrayOpenFailsRequestsUntilClosed) {
  boot();
  ASSERT_TRUE(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok);
  iop::host::cdSetTrayOpen(true);
  EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 0u);
  EXPECT_EQ(lastError(cd_), discwell::ERR_TRAY_OPEN);
  EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 0u);
  iop::host::cdSetTrayOpen(false);
  EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 1u);
}

TEST_F(DiscServer, RefusedReadIsReissuedABoundedNumberOfTimes) {
  boot();
  const discwell::FileInfoReturn f = open(cd_, "cdrom0:\\BIG.BIN", MEDIA_DISC, 0);
  ASSERT_TRUE(f.ok);
  EeBuffer buf(100 * 2048);
  for (const uint32_t count : {4u, 100u}) {
    // A drive that refuses every read without reporting an error.
    iop::host::cdRefuseReads(-1, 0x00);
    const discwell::DataLoadReturn r = load(cd_, f.lsn, 0, count, buf.address(), MEDIA_DISC);
    EXPECT_EQ(r.ok, 0u);
    EXPECT_EQ(lastError(cd_), discwell::ERR_READ);
    iop::host::cdRefuseReads(0, 0);
    EXPECT_EQ(load(cd_, f.lsn, 0, count, buf.address(), MEDIA_DISC).ok, 1u);
  }
  // A few refusals are ridden out.
  iop::host::cdRefuseReads(3, 0x00);
  EXPECT_EQ(load(cd_, f.lsn, 20, 4, buf.address(), MEDIA_DISC).ok, 1u);
}

// The drive fails while the first lookup reads the disc's descriptor or
// directories; once it works again the same lookup and its loads succeed.
TEST_F(DiscServer, FirstLookupWithFailingReadsRecoversOnceTheDriveWorks) {
  struct Case {
    const char* what;
    void (*fail)();
  } cases[] = {
      {"every read refused with a read error", [] { iop::host::cdRefuseReads(-1, 0x30); }},
      {"every read refused without an error", [] { iop::host::cdRefuseReads(-1, 0x00); }},
      {"the root directory read failing", [] { iop::host::cdInjectError(0x30, 1); }},
      {"a deep directory read failing", [] { iop::host::cdInjectError(0x32, 3); }},
  };
  const std::vector<uint8_t> want = readFile(src_ + "/A/B/C/DEEP.TXT");
  for (const Case& c : cases) {
    boot();
    c.fail();
    EXPECT_EQ(open(cd_, "cdrom0:\\A/B/C/DEEP.TXT", MEDIA_DISC, 0).ok, 0u) << c.what;
    EXPECT_NE(lastError(cd_), discwell::ERR_NONE) << c.what;
    iop::host::cdRefuseReads(0, 0);
    iop::host::cdInjectError(0, 0);
    bool ok = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::vector<uint8_t> got = readThrough(cd_, "cdrom0:\\A/B/C/DEEP.TXT", MEDIA_DISC, 1, &ok);
      EXPECT_TRUE(ok) << c.what << ", attempt " << attempt;
      EXPECT_TRUE(got == want) << c.what << ", attempt " << attempt;
    }
  }
}

// A new disc whose descriptor cannot be read must not be searched with the
// old disc's tree; it is read once the drive works.
TEST_F(DiscServer, ChangedDiscUnreadableAtFirstForgetsTheOldTree) {
  const std::string other = dir_ + "/other";
  ::mkdir(other.c_str(), 0777);
  const std::vector<uint8_t> fresh = randomBytes(9000, 99);
  writeFile(other + "/FRESH.DAT", fresh);
  const std::string otherImage = makeIso(other, dir_ + "/other.iso");
  boot();
  ASSERT_TRUE(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok);
  iop::host::cdSetImage(otherImage.c_str(), iop::SCECdPS2DVD);
  iop::host::cdRefuseReads(-1, 0x30);
  EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 0u);
  EXPECT_EQ(open(cd_, "cdrom0:\\FRESH.DAT", MEDIA_DISC, 0).ok, 0u);
  iop::host::cdRefuseReads(0, 0);
  EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 0u);
  bool ok = false;
  EXPECT_TRUE(readThrough(cd_, "cdrom0:\\FRESH.DAT", MEDIA_DISC, 64, &ok) == fresh);
  EXPECT_TRUE(ok);
}

// Sectors cached from one disc are not served once another is detected.
TEST_F(DiscServer, NewDiscEmptiesTheSectorCache) {
  const std::string other = dir_ + "/other";
  ::mkdir(other.c_str(), 0777);
  writeFile(other + "/FRESH.DAT", randomBytes(9000, 98));
  const std::string otherImage = makeIso(other, dir_ + "/other.iso");
  boot();
  EeBuffer buf(2 * 2048);
  // The volume descriptors of the two discs differ.
  ASSERT_EQ(load(cd_, 16, 0, 1, buf.address(), MEDIA_DISC).ok, 1u);
  ASSERT_EQ(0, std::memcmp(buf.data, readFile(image_).data() + 16 * 2048, 2048));
  // The next load of a cached sector notices the change itself.
  iop::host::cdSetImage(otherImage.c_str(), iop::SCECdPS2DVD);
  ASSERT_EQ(load(cd_, 16, 0, 1, buf.address(), MEDIA_DISC).ok, 1u);
  EXPECT_EQ(0, std::memcmp(buf.data, readFile(otherImage).data() + 16 * 2048, 2048));
  ASSERT_TRUE(open(cd_, "cdrom0:\\FRESH.DAT", MEDIA_DISC, 0).ok);
  const int reads = iop::host::cdReadCommands();
  ASSERT_EQ(load(cd_, 16, 0, 1, buf.address(), MEDIA_DISC).ok, 1u);
  EXPECT_EQ(iop::host::cdReadCommands(), reads);  // cached from the new disc
}

// A file opened on one disc reads nothing once another disc is detected
// (cached or not), until it is opened again; loads that name no disc are
// served as before.
TEST_F(DiscServer, LoadsOfAFileOpenedOnAnEarlierDiscFail) {
  const std::string other = dir_ + "/other";
  ::mkdir(other.c_str(), 0777);
  writeFile(other + "/SMALL.DAT", randomBytes(5000, 97));
  const std::string otherImage = makeIso(other, dir_ + "/other.iso");
  boot();
  const discwell::FileInfoReturn before = open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0);
  ASSERT_TRUE(before.ok);
  EXPECT_NE(before.discId, 0u);
  EeBuffer buf(100 * 2048);
  ASSERT_EQ(loadOpened(cd_, before, 0, 2, buf.address()).ok, 1u);
  iop::host::cdSetImage(otherImage.c_str(), iop::SCECdPS2DVD);
  for (const uint32_t count : {2u, 3u, 100u}) {  // cached, not cached, large
    std::memset(buf.data, 0, buf.size);
    const discwell::DataLoadReturn r = loadOpened(cd_, before, 0, count, buf.address());
    EXPECT_EQ(r.ok, 0u) << count;
    EXPECT_EQ(r.bytesRead, 0u) << count;
    EXPECT_EQ(lastError(cd_), discwell::ERR_DISC_CHANGED) << count;
    EXPECT_EQ(buf.data[0], 0) << count;
  }
  const discwell::FileInfoReturn after = open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0);
  ASSERT_TRUE(after.ok);
  EXPECT_NE(after.discId, before.discId);
  ASSERT_EQ(loadOpened(cd_, after, 0, 3, buf.address()).ok, 1u);
  EXPECT_EQ(0, std::memcmp(buf.data, readFile(other + "/SMALL.DAT").data(), 5000));
  discwell::FileInfoReturn unchecked = after;
  unchecked.discId = 0;
  EXPECT_EQ(loadOpened(cd_, unchecked, 0, 3, buf.address()).ok, 1u);
}

// Files opened on a disc read on, byte for byte, when that disc is put back
// however it comes back; a disc whose volume descriptor differs is another
// disc, even with the same files at the same sectors, and its bytes never
// reach a file opened on the first.
TEST_F(DiscServer, FilesOpenedOnADiscReadOnWhenItIsPutBack) {
  const std::string copy = dir_ + "/copy.iso";
  writeFile(copy, readFile(image_));
  // The same tree with other bytes in SMALL.DAT, under another volume name.
  const std::string other = dir_ + "/other";
  ASSERT_EQ(std::system(("cp -a '" + src_ + "' '" + other + "'").c_str()), 0);
  writeFile(other + "/SMALL.DAT", randomBytes(5000, 96));
  const std::string otherImage = makeIso(other, dir_ + "/other.iso", "-V OTHER");
  const std::vector<uint8_t> small = readFile(src_ + "/SMALL.DAT"), big = readFile(src_ + "/BIG.BIN");

  enum Outcome { kReadsOn, kDiscChanged };
  struct Case {
    const char* what;
    std::function<void()> change;
    Outcome outcome;
  } cases[] = {
      {"tray opened and closed",
       [] {
         iop::host::cdSetTrayOpen(true);
         iop::host::cdSetTrayOpen(false);
       },
       kReadsOn},
      {"tray opened, a load refused meanwhile, closed",
       [&] {
         iop::host::cdSetTrayOpen(true);
         expectRefused(discwell::ERR_TRAY_OPEN);
         iop::host::cdSetTrayOpen(false);
       },
       kReadsOn},
      {"disc taken out, a load refused meanwhile, put back",
       [&] {
         iop::host::cdSetImage(nullptr, 0);
         expectRefused(discwell::ERR_NO_DISC);
         iop::host::cdSetImage(image_.c_str(), iop::SCECdPS2DVD);
       },
       kReadsOn},
      {"a byte-identical copy of the disc",
       [&] { iop::host::cdSetImage(copy.c_str(), iop::SCECdPS2DVD); },
       kReadsOn},
      {"another disc",
       [&] { iop::host::cdSetImage(otherImage.c_str(), iop::SCECdPS2DVD); },
       kDiscChanged},
      {"tray opened, another disc, closed",
       [&] {
         iop::host::cdSetTrayOpen(true);
         expectRefused(discwell::ERR_TRAY_OPEN);
         iop::host::cdSetImage(otherImage.c_str(), iop::SCECdPS2DVD);
         iop::host::cdSetTrayOpen(false);
       },
       kDiscChanged},
  };
  for (const Case& c : cases) {
    boot();
    const discwell::FileInfoReturn fs = open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0);
    const discwell::FileInfoReturn fb = open(cd_, "cdrom0:\\BIG.BIN", MEDIA_DISC, 0);
    ASSERT_TRUE(fs.ok && fb.ok) << c.what;
    EeBuffer buf(342 * 2048);
    ASSERT_EQ(loadOpened(cd_, fs, 0, 2, buf.address()).ok, 1u) << c.what;  // now in the sector cache
    c.change();
    struct Load {
      const discwell::FileInfoReturn& file;
      const std::vector<uint8_t>& source;
      uint32_t count;
    } loads[] = {{fs, small, 2}, {fs, small, 3}, {fb, big, 342}};  // once cached, small, large
    for (const Load& l : loads) {
      std::memset(buf.data, 0, buf.size);
      const discwell::DataLoadReturn r = loadOpened(cd_, l.file, 0, l.count, buf.address());
      const size_t bytes = std::min(l.source.size(), size_t(l.count) * 2048);
      if (c.outcome == kReadsOn) {
        EXPECT_EQ(r.ok, 1u) << c.what << ", " << l.count;
        EXPECT_EQ(r.bytesRead, l.count * 2048u) << c.what << ", " << l.count;
        EXPECT_EQ(0, std::memcmp(buf.data, l.source.data(), bytes)) << c.what << ", " << l.count;
      } else {
        EXPECT_EQ(r.ok, 0u) << c.what << ", " << l.count;
        EXPECT_EQ(r.bytesRead, 0u) << c.what << ", " << l.count;
        EXPECT_EQ(lastError(cd_), discwell::ERR_DISC_CHANGED) << c.what << ", " << l.count;
        EXPECT_TRUE(std::all_of(buf.data, buf.data + buf.size, [](uint8_t b) { return b == 0; }))
            << c.what << ", " << l.count;
      }
    }
    if (c.outcome == kDiscChanged) {
      // The other disc holds its own bytes at the same sectors.
      const discwell::FileInfoReturn again = open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0);
      ASSERT_TRUE(again.ok) << c.what;
      EXPECT_EQ(again.lsn, fs.lsn) << c.what;
      ASSERT_EQ(loadOpened(cd_, again, 0, 3, buf.address()).ok, 1u) << c.what;
      EXPECT_EQ(0, std::memcmp(buf.data, readFile(other + "/SMALL.DAT").data(), 5000)) << c.what;
    }
  }
}

// Sector numbers never wrap: a run that would pass the last sector number
// reads nothing, on either load path and through the export.
TEST_F(DiscServer, SectorRunsPastTheLastSectorNumberReadNothing) {
  boot();
  ASSERT_TRUE(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok);
  EeBuffer buf(100 * 2048);
  struct Case {
    uint32_t lsn, offset, count;
  } cases[] = {
      {0xFFFFFFF0u, 0x20, 1},    // the sum wraps to sector 16
      {0xFFFFFFF0u, 0x10, 4},    // to sector 0
      {0xFFFFFFFFu, 0, 2},       // the run wraps
      {0xFFFFFFF0u, 0x20, 100},  // a large load
      {0x10, 0xFFFFFFF0u, 1},
  };
  for (const Case& c : cases) {
    std::memset(buf.data, 0, buf.size);
    const discwell::DataLoadReturn r = load(cd_, c.lsn, c.offset, c.count, buf.address(), MEDIA_DISC);
    EXPECT_EQ(r.ok, 0u) << std::hex << c.lsn << "+" << c.offset;
    EXPECT_EQ(r.bytesRead, 0u) << std::hex << c.lsn << "+" << c.offset;
    EXPECT_EQ(buf.data[0], 0) << std::hex << c.lsn << "+" << c.offset;
  }
}

TEST(DiscServerNoDisc, FirstRequestPassesTheCheckThenEveryOneFails) {
  iop::host::cdSetImage(nullptr, 0);
  SifRpcClientData_t cd{};
  ASSERT_TRUE(startServer(cd));
  EeBuffer buf(4096);
  EXPECT_EQ(open(cd, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 0u);
  EXPECT_EQ(lastError(cd), discwell::ERR_FILE);  // the check passed; the search found nothing
  EXPECT_EQ(load(cd, 20, 0, 1, buf.address(), MEDIA_DISC).ok, 0u);
  EXPECT_EQ(lastError(cd), discwell::ERR_FILE);
}

// Finds the directory record of `name` in the root directory extent.
size_t findRootRecord(const std::vector<uint8_t>& img, const char* name) {
  const uint8_t* root = img.data() + 16 * 2048 + 156;
  const uint32_t lsn = root[2] | root[3] << 8 | root[4] << 16 | uint32_t(root[5]) << 24;
  const size_t n = std::strlen(name);
  for (size_t pos = size_t(lsn) * 2048; pos < size_t(lsn) * 2048 + 2048 && img[pos];) {
    if (img[pos + 32] == n && std::memcmp(&img[pos + 33], name, n) == 0) return pos;
    pos += img[pos];
  }
  return 0;
}

TEST_F(DiscServer, CorruptImagesFailWithoutCrashing) {
  const std::vector<uint8_t> good = readFile(image_);
  ASSERT_GT(good.size(), 20u * 2048);
  const size_t rec = findRootRecord(good, "MANY");
  ASSERT_NE(rec, 0u);
  const size_t rootRec = 16 * 2048 + 156;
  struct Case {
    const char* what;
    void (*patch)(std::vector<uint8_t>&, size_t rec, size_t rootRec);
  } cases[] = {
      {"directory refers to the root", [](std::vector<uint8_t>& i, size_t r, size_t root) {
         std::memcpy(&i[r + 2], &i[root + 2], 4);
       }},
      {"record running past its sector", [](std::vector<uint8_t>& i, size_t r, size_t) {
         // The last record of the first sector of the (full) MANY directory.
         const size_t start = size_t(i[r + 2] | i[r + 3] << 8 | i[r + 4] << 16) * 2048;
         size_t last = start;
         for (size_t pos = start; pos < start + 2048 && i[pos]; pos += i[pos]) last = pos;
         i[last] = 255;
       }},
      {"identifier longer than its record", [](std::vector<uint8_t>& i, size_t r, size_t) { i[r + 32] = 200; }},
      {"record too short", [](std::vector<uint8_t>& i, size_t r, size_t) { i[r] = 20; }},
      {"directory extent past the disc", [](std::vector<uint8_t>& i, size_t r, size_t) {
         i[r + 2] = 0xFF; i[r + 3] = 0xFF; i[r + 4] = 0xFF; i[r + 5] = 0x0F;
       }},
      {"huge directory", [](std::vector<uint8_t>& i, size_t r, size_t) {
         i[r + 10] = 0xFF; i[r + 11] = 0xFF; i[r + 12] = 0xFF; i[r + 13] = 0xFF;
       }},
      {"bad root record", [](std::vector<uint8_t>& i, size_t, size_t root) { i[root] = 0; }},
      {"file extent near the top of the sector range", [](std::vector<uint8_t>& i, size_t, size_t) {
         const size_t f = findRootRecord(i, "SMALL.DAT;1");
         i[f + 2] = 0xF0; i[f + 3] = 0xFF; i[f + 4] = 0xFF; i[f + 5] = 0xFF;
       }},
      {"file extent running past the volume", [](std::vector<uint8_t>& i, size_t, size_t) {
         const size_t f = findRootRecord(i, "SMALL.DAT;1");
         const uint32_t volume = i[16 * 2048 + 80] | i[16 * 2048 + 81] << 8 | i[16 * 2048 + 82] << 16;
         const uint32_t lsn = volume - 1;  // 5,000 bytes need three sectors
         std::memcpy(&i[f + 2], &lsn, 4);
       }},
      {"root extent past the volume", [](std::vector<uint8_t>& i, size_t, size_t root) {
         i[16 * 2048 + 80] = 20; i[16 * 2048 + 81] = 0; i[16 * 2048 + 82] = 0; i[16 * 2048 + 83] = 0;
         (void)root;
       }},
  };
  boot();
  for (const Case& c : cases) {
    std::vector<uint8_t> img = good;
    c.patch(img, rec, rootRec);
    const std::string path = dir_ + "/bad.iso";
    writeFile(path, img);
    iop::host::cdSetImage(path.c_str(), iop::SCECdPS2DVD);
    // The first request after the change runs detection, whose tree build
    // fails (drive failure); it then finds nothing. The host is told, on
    // stderr only.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 0u) << c.what;
    EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 0u) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    EXPECT_TRUE(run::hostFailed()) << c.what;
    run::outcomeReset();
    EXPECT_EQ(iop::QueryAllocatedMemory(), 0u) << c.what;  // nothing of a failed build is kept
    // A good disc brings it back.
    iop::host::cdSetImage(image_.c_str(), iop::SCECdPS2DVD);
    EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 1u) << c.what;
  }
}

uint32_t le32At(const std::vector<uint8_t>& img, size_t at) {
  return img[at] | img[at + 1] << 8 | img[at + 2] << 16 | uint32_t(img[at + 3]) << 24;
}

void putLe32(std::vector<uint8_t>& img, size_t at, uint32_t value) { std::memcpy(&img[at], &value, 4); }

// A catalogue the server cannot use leaves the disc unusable: said once on
// stderr, naming the image, the directory and what is wrong, however often
// the drive is tried; nothing on stdout, nothing kept, and a good disc
// reads again. Sectors are isoinfo's, the rest the patch's own.
TEST_F(DiscServer, ACatalogueTheServerCannotUseIsToldOnceNamingTheImage) {
  const std::vector<uint8_t> good = readFile(image_);
  const size_t pvd = 16 * 2048, rootRec = pvd + 156;
  const size_t many = findRootRecord(good, "MANY"), small = findRootRecord(good, "SMALL.DAT;1");
  ASSERT_NE(many, 0u);
  ASSERT_NE(small, 0u);
  const std::string rootLsn = std::to_string(isoDirectorySector(image_, "/"));
  const std::string manyLsn = std::to_string(isoDirectorySector(image_, "/MANY/"));
  ASSERT_NE(rootLsn, "0");
  ASSERT_NE(manyLsn, "0");
  const uint32_t volume = le32At(good, pvd + 80);
  const uint32_t rootLen = le32At(good, rootRec + 10);

  // A directory 64 levels below the root, one more than the server follows.
  const std::string deepSrc = dir_ + "/deepsrc";
  ASSERT_EQ(::mkdir(deepSrc.c_str(), 0777), 0);
  std::string deepPath, deep64;
  for (int level = 1; level <= 66; ++level) {
    deepPath += "/D";
    ASSERT_EQ(::mkdir((deepSrc + deepPath).c_str(), 0777), 0);
    if (level == 64) deep64 = deepPath;
  }

  struct Case {
    std::string what;
    std::vector<uint8_t> image;
    std::string told;
    int othersHold = 0;  // bytes of the IOP's memory other modules hold meanwhile
  };
  std::vector<Case> cases;
  auto patched = [&](const std::string& what, const std::function<void(std::vector<uint8_t>&)>& patch,
                     const std::string& told, int othersHold = 0) {
    std::vector<uint8_t> img = good;
    patch(img);
    cases.push_back({what, img, told, othersHold});
  };
  patched(
      "directory too long to read whole",
      [&](std::vector<uint8_t>& i) {
        putLe32(i, pvd + 80, 0x100000);  // room on the volume for it
        putLe32(i, many + 10, 262145);
      },
      "the directory /MANY at sector " + manyLsn +
          " holds 262145 bytes, more than the 262144 the disc server reads whole");
  patched(
      "directory loop", [&](std::vector<uint8_t>& i) { std::memcpy(&i[many + 2], &i[rootRec + 2], 4); },
      "the directory /MANY at sector " + rootLsn + " is one of the directories holding it: a loop");
  {
    // The last record of MANY's first sector made to run past its end.
    const size_t first = size_t(std::stoul(manyLsn)) * 2048;
    size_t last = first;
    for (size_t pos = first; pos < first + 2048 && good[pos]; pos += good[pos]) last = pos;
    patched(
        "record running past its sector", [last](std::vector<uint8_t>& i) { i[last] = 255; },
        "the directory /MANY holds a corrupt record at sector " + manyLsn + ", byte " +
            std::to_string(last - first));
  }
  patched(
      "identifier longer than its record", [&](std::vector<uint8_t>& i) { i[many + 32] = 200; },
      "the directory / holds a corrupt record at sector " + rootLsn + ", byte " + std::to_string(many % 2048));
  patched(
      "file extent past the volume", [&](std::vector<uint8_t>& i) { putLe32(i, small + 2, volume - 1); },
      "the directory / lists SMALL.DAT;1 at sector " + std::to_string(volume - 1) +
          ", 5000 bytes, past the volume's " + std::to_string(volume) + " sectors");
  patched(
      "root extent past the volume", [&](std::vector<uint8_t>& i) { putLe32(i, pvd + 80, uint32_t(std::stoul(rootLsn))); },
      "the directory / at sector " + rootLsn + ", " + std::to_string(rootLen) + " bytes, runs past the volume's " +
          rootLsn + " sectors");
  patched(
      "root record cut short", [&](std::vector<uint8_t>& i) { i[rootRec] = 0; },
      "the root directory's record in the volume descriptor is corrupt");
  const std::string deepImage = makeIso(deepSrc, dir_ + "/deep.iso", "-D");
  cases.push_back({"directories nested too deep", readFile(deepImage),
                   "the directory " + deep64 + " lies 64 levels deep, more than the 63 the disc server follows"});
  // A directory record patched to 0 bytes (once refused without a word).
  patched(
      "directory of 0 bytes", [&](std::vector<uint8_t>& i) { putLe32(i, many + 10, 0); },
      "the directory /MANY at sector " + manyLsn + " holds 0 bytes, not even its own records");
  // Directories without their own records (once taken as empty).
  patched(
      "directory of 2,048 zero bytes",
      [&](std::vector<uint8_t>& i) {
        putLe32(i, many + 10, 2048);
        std::fill_n(i.begin() + long(std::stoul(manyLsn) * 2048), 2048, 0);
      },
      "the directory /MANY at sector " + manyLsn + " does not begin with its own records (itself and its parent)");
  patched(
      "directory whose second record is not its parent",
      [&](std::vector<uint8_t>& i) {
        const size_t first = size_t(std::stoul(manyLsn)) * 2048;
        i[first + i[first] + 33] = 0x00;
      },
      "the directory /MANY at sector " + manyLsn + " does not begin with its own records (itself and its parent)");
  // MANY's records grown to the most read whole while other modules hold
  // all but 128 KiB of the IOP's memory: its extent finds no room (once
  // refused without a word, and the tree built again at every request).
  patched(
      "directory extent without memory",
      [&](std::vector<uint8_t>& i) {
        putLe32(i, pvd + 80, 0x100000);
        putLe32(i, many + 10, 262144);
      },
      "the catalogue does not fit in the IOP's 2 MiB of memory (288 bytes for each file and folder)",
      2 * 1024 * 1024 - 128 * 1024);
  // /NOEXT's record patched to name /A/B: directories that list the next
  // level's, each reached twice, would multiply without end.
  {
    const size_t noext = findRootRecord(good, "NOEXT");
    const std::string bLsn = std::to_string(isoDirectorySector(image_, "/A/B/"));
    ASSERT_NE(noext, 0u);
    ASSERT_NE(bLsn, "0");
    patched(
        "directory listed in two places",
        [&](std::vector<uint8_t>& i) { putLe32(i, noext + 2, uint32_t(std::stoul(bLsn))); },
        "the directory /NOEXT at sector " + bLsn + " is also listed as /A/B: a directory lies in one place only");
  }
  // 9,000 empty files in five folders of 1,800 (each folder's records well
  // under 256 KiB): their nodes outgrow the IOP's 2 MiB (once refused
  // without a word, and the tree built again at every request).
  const std::string manySrc = dir_ + "/manysrc";
  ASSERT_EQ(::mkdir(manySrc.c_str(), 0777), 0);
  for (int folder = 1; folder <= 5; ++folder) {
    const std::string sub = manySrc + "/M" + std::to_string(folder);
    ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
    for (int file = 0; file < 1800; ++file) {
      char name[16];
      std::snprintf(name, sizeof name, "/F%04d.DAT", file);
      std::ofstream(sub + name);
    }
  }
  std::ofstream(manySrc + "/SMALL.DAT") << "small";
  cases.push_back({"more files than the IOP's memory holds", readFile(makeIso(manySrc, dir_ + "/manyfiles.iso")),
                   "the catalogue does not fit in the IOP's 2 MiB of memory (288 bytes for each file and folder)"});

  boot();
  for (const Case& c : cases) {
    const std::string path = dir_ + "/bad.iso";
    writeFile(path, c.image);
    run::outcomeReset();
    iop::host::cdSetImage(path.c_str(), iop::SCECdPS2DVD);
    void* held = nullptr;
    if (c.othersHold) {
      std::lock_guard<std::mutex> lk(iop::host::cpuMutex());
      held = iop::AllocSysMemory(iop::ALLOC_FIRST, c.othersHold, nullptr);
      ASSERT_NE(held, nullptr) << c.what;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 0u) << c.what;
    // Refused, the catalogue is not read again until the tray changes.
    const int reads = iop::host::cdReadCommands();
    for (int attempt = 1; attempt < 3; ++attempt)
      EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 0u) << c.what;
    EXPECT_EQ(iop::host::cdReadCommands(), reads) << c.what;
    if (held) {
      std::lock_guard<std::mutex> lk(iop::host::cpuMutex());
      iop::FreeSysMemory(held);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << c.what;
    EXPECT_EQ(err, "ZY_DISC_IMAGE=" + path + ": " + c.told + "; the disc cannot be used\n") << c.what;
    EXPECT_TRUE(run::hostFailed()) << c.what;
    run::outcomeReset();
    EXPECT_EQ(iop::QueryAllocatedMemory(), 0u) << c.what;
    iop::host::cdSetImage(image_.c_str(), iop::SCECdPS2DVD);
    EXPECT_EQ(open(cd_, "cdrom0:\\SMALL.DAT", MEDIA_DISC, 0).ok, 1u) << c.what;
  }
}

}  // namespace

namespace {

// A directory whose full path holds exactly 254 characters, the most a
// node keeps; a file in its parent fits exactly, a file inside it cannot.
TEST(DiscServerDeepPath, DirectoryOfTheLongestPathIsKeptAndNothingOverflows) {
  const std::string src = makeTempDir("deep") + "/src";
  ::mkdir(src.c_str(), 0777);
  std::string parent;
  for (int level = 1; level <= 8; ++level) {
    char name[32];
    std::snprintf(name, sizeof name, "D%d%028d", level, 0);  // 30 characters, a level 3 directory name
    parent += (level > 1 ? "/" : "") + std::string(name);
    ::mkdir((src + "/" + parent).c_str(), 0777);
  }
  const std::string deepest = parent + "/F2345";
  ::mkdir((src + "/" + deepest).c_str(), 0777);
  ASSERT_EQ(deepest.size() + 1, 254u);  // with the leading '/'
  writeFile(src + "/" + parent + "/A.B", randomBytes(30, 1));  // "/" + parent + "/A.B;1": 254 characters
  writeFile(src + "/" + deepest + "/X.Y", randomBytes(10, 2));
  const std::vector<uint8_t> top = randomBytes(3000, 3);
  writeFile(src + "/TOP.DAT", top);
  const std::string image = makeIso(src, src + "/../deep.iso", "-iso-level 3");
  iop::host::cdSetImage(image.c_str(), iop::SCECdPS2DVD);
  SifRpcClientData_t cd{};
  ASSERT_TRUE(startServer(cd));

  run::outcomeReset();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool ok = false;
  EXPECT_TRUE(readThrough(cd, "cdrom0:\\TOP.DAT", MEDIA_DISC, 64, &ok) == top);
  EXPECT_TRUE(ok);
  // The file left out is told once, and the run goes on.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(err, "ZY_DISC_IMAGE=" + image + ": the path /" + deepest +
                     "/X.Y;1 holds more than the 254 characters the disc server keeps; it is left out\n");
  EXPECT_FALSE(run::stopRequested());
  run::outcomeReset();
  std::set<std::string> paths;
  for (const std::string& line : treeListing()) paths.insert(line.substr(0, line.find(' ', 2)));
  EXPECT_EQ(paths.count("d /" + deepest), 1u);
  EXPECT_EQ(paths.count("f /" + parent + "/A.B;1"), 1u);
  EXPECT_EQ(paths.count("f /" + deepest + "/X.Y;1"), 0u);
}

}  // namespace
