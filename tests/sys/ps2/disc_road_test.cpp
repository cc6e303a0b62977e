// The disc road end to end: the file layer, the disc-server client and the
// server read one tree of files from a host folder and from disc images made
// by xorriso in its common forms, by the engine's path forms, and every read
// is compared byte for byte with the source file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ee/sif.h"
#include "iop/cdvdman.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "sys/ps2/discwellclient.h"
#include "sys/ps2/sysfile.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

namespace {

using dwtest::randomBytes;
using dwtest::readFile;
using dwtest::writeFile;

struct TreeFile {
  const char* path;  // as the host folder and the disc name it
  size_t size;
};

// Names a disc keeps as they are: upper case, at most 31 characters.
const TreeFile kTree[] = {
    {"NOEXT/README", 3000},                       // stored as "README.;1"
    {"LONG_NAME_OF_THIRTY_ONE_CHS.DAT", 70000},   // the longest level 2 name
    {"D1/D2/D3/D4/D5/D6/D7/D8/D9/DEEP.TXT", 5000},  // deeper than eight levels
    {"BIG.BIN", 1300001},                         // more than the ring
    {"EMPTY.BIN", 0},
    {"A/SECTOR.DAT", 2048},
};

// How the tree is served: a host folder (no options) or a disc image made
// with these xorriso options.
struct Form {
  const char* name;
  const char* isoOptions;
};

const Form kForms[] = {
    {"host folder", nullptr},
    {"level 2", "-iso-level 2"},
    {"level 2, Joliet and Rock Ridge", "-iso-level 2 -J -R"},
    {"level 3", "-iso-level 3"},
    {"level 3, Joliet", "-iso-level 3 -J"},
    {"level 3, Rock Ridge", "-iso-level 3 -R"},
    {"level 3, Joliet and Rock Ridge", "-iso-level 3 -J -R"},
};

// The residency loader's largest prefetch.
constexpr uint32_t kStreamChunk = (0x100000 - 0x100000 / 10) / 2;

class DiscRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    sysStartupReset();
    dir_ = dwtest::makeTempDir("road");
    ASSERT_FALSE(dir_.empty());
    tree_ = dir_ + "/tree";
    ::mkdir(tree_.c_str(), 0777);
  }
  void TearDown() override {
    for (const std::string& f : scratch_) std::remove(f.c_str());
    sysStartupReset();
  }

  void addFile(const std::string& rel, const std::vector<uint8_t>& data) {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      ::mkdir((tree_ + "/" + rel.substr(0, slash)).c_str(), 0777);
    writeFile(tree_ + "/" + rel, data);
  }

  // Serves the tree as `form` says. Host files are read-only: a data folder
  // need not be writable.
  void boot(const Form& form) {
    iop::host::cdSetImage(nullptr, 0);
    sysStartupReset();
    sceSifRebootIop("host0:test");
    if (form.isoOptions) {
      const std::string image = dwtest::makeIso(tree_, dir_ + "/disc.iso", form.isoOptions);
      scratch_.push_back(image);
      iop::host::cdSetImage(image.c_str(), iop::SCECdPS2DVD);
    } else {
      setenv("ZY_HOST0_DIR", tree_.c_str(), 1);
    }
    sysStartup("");
    ASSERT_TRUE(DiscwellClient::isBound());
  }

  // The path forms of a tree file on the current boot.
  std::vector<std::string> pathForms(const std::string& rel, bool disc) const {
    std::string lower = rel;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return char(std::tolower(c)); });
    std::vector<std::string> forms = {"root:/" + rel, "$ROOT$/" + rel};
    if (disc) {
      forms.push_back("cdrom0:\\" + rel + ";1");
      forms.push_back("cdrom0:/" + lower);
    } else {
      forms.push_back("host0:" + rel);
    }
    return forms;
  }

  std::string dir_, tree_;
  std::vector<std::string> scratch_;
};

// Reads a whole file in steps, prefetching each next step when asked.
std::vector<uint8_t> readWhole(const std::string& path, bool prefetch, uint32_t step) {
  const SysFileHandle f = sysFileOpen(path.c_str(), SYS_FILE_READ, 0);
  EXPECT_NE(f, SYS_FILE_INVALID) << path;
  if (f == SYS_FILE_INVALID) return {};
  const uint32_t size = sysFileSize(f);
  std::vector<uint8_t> out(size);
  if (prefetch) sysFilePrefetch(f, 0, step);
  for (uint32_t at = 0; at < size; at += step) {
    if (prefetch) sysFilePrefetch(f, at + step, step);
    sysFileSeek(f, at, 0);
    const uint32_t n = std::min(step, size - at);
    EXPECT_EQ(sysFileRead(f, out.data() + at, s32(n)), s32(n)) << path << " at " << at;
  }
  EXPECT_EQ(sysFileClose(f), 0);
  return out;
}

TEST_F(DiscRoad, EveryFormServesEveryFileByEveryPathForm) {
  std::vector<std::vector<uint8_t>> sources;
  for (const TreeFile& t : kTree) {
    sources.push_back(randomBytes(t.size, unsigned(sources.size() + 40)));
    addFile(t.path, sources.back());
    ::chmod((tree_ + "/" + t.path).c_str(), 0444);
  }
  const dwtest::WithoutDacOverride readOnlyHolds;
  for (const Form& form : kForms) {
    boot(form);
    for (size_t i = 0; i < sources.size(); ++i) {
      for (const std::string& path : pathForms(kTree[i].path, form.isoOptions != nullptr)) {
        EXPECT_TRUE(readWhole(path, false, 100000) == sources[i]) << form.name << ": " << path;
        EXPECT_TRUE(readWhole(path, true, 300000) == sources[i]) << form.name << ": " << path << " prefetched";
      }
    }
    // A name with a dot is not its extension-less neighbour.
    EXPECT_EQ(sysFileOpen("root:/NOEXT/README.TXT", SYS_FILE_READ, 0), SYS_FILE_INVALID) << form.name;
    EXPECT_EQ(sysFileOpen("root:/NOEXT/READM", SYS_FILE_READ, 0), SYS_FILE_INVALID) << form.name;
  }
}

// A prefetch that reads nothing must not leave the handle naming ring bytes
// the ring has given away.
TEST_F(DiscRoad, EmptyPrefetchesLeaveTheReadAheadRingConsistent) {
  const std::vector<uint8_t> a = randomBytes(0x200000, 1), b = randomBytes(0x200000, 2);
  addFile("A.BIN", a);
  addFile("B.BIN", b);
  struct Case {
    const char* what;
    uint32_t offset, count;
  } cases[] = {
      {"at the end", 0x200000, 1000},
      {"past the end", 0x200000 + 5000, 1000},
      {"of nothing", 0x1000, 0},
  };
  for (const Form& form : {kForms[0], kForms[1]}) {
    boot(form);
    for (const Case& c : cases) {
      const SysFileHandle fa = sysFileOpen("root:/A.BIN", SYS_FILE_READ, 0);
      const SysFileHandle fb = sysFileOpen("root:/B.BIN", SYS_FILE_READ, 0);
      ASSERT_NE(fa, SYS_FILE_INVALID);
      ASSERT_NE(fb, SYS_FILE_INVALID);
      sysFilePrefetch(fa, 0x10000, 0x40000);
      EXPECT_EQ(sysFilePrefetchDone(fa, true), 0) << c.what;
      sysFilePrefetch(fa, c.offset, c.count);
      EXPECT_EQ(sysFilePrefetchDone(fa, true), 0) << c.what;
      sysFilePrefetch(fb, 0, 0x100000);
      EXPECT_EQ(sysFilePrefetchDone(fb, true), 0) << c.what;
      std::vector<uint8_t> got(0x40000);
      sysFileSeek(fa, 0x10000, 0);
      ASSERT_EQ(sysFileRead(fa, got.data(), 0x40000), 0x40000) << c.what;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), a.begin() + 0x10000)) << form.name << ", prefetch " << c.what;
      sysFileClose(fb);
      sysFileClose(fa);
    }
  }
}

// Streams a file whose words hold their positions as a streaming loader
// does: each step asks for the next chunk (past the end at the last step)
// and reads the current one.
void streamStamped(const char* path, uint32_t size) {
  const SysFileHandle f = sysFileOpen(path, SYS_FILE_READ, 0);
  ASSERT_NE(f, SYS_FILE_INVALID) << path;
  ASSERT_EQ(sysFileSize(f), size);
  std::vector<uint8_t> got(kStreamChunk), want(kStreamChunk);
  sysFilePrefetch(f, 0, kStreamChunk);
  for (uint32_t at = 0; at < size; at += kStreamChunk) {
    sysFilePrefetch(f, at + kStreamChunk, kStreamChunk);
    sysFileSeek(f, at, 0);
    const uint32_t n = std::min(kStreamChunk, size - at);
    ASSERT_EQ(sysFileRead(f, got.data(), s32(n)), s32(n)) << path << " at " << at;
    for (uint32_t i = 0; i < n; ++i) want[i] = dwtest::stampedByte(uint64_t(at) + i);
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), n)) << path << " at " << at;
  }
  EXPECT_EQ(sysFileClose(f), 0);
}

TEST_F(DiscRoad, StreamingALargeStampedFile) {
  // Several hundred MiB; the sanitizer build streams a smaller file.
#if defined(__SANITIZE_ADDRESS__)
  const uint32_t size = 48u << 20;
#else
  const uint32_t size = 320u << 20;
#endif
  const std::string file = tree_ + "/STREAM.BIN";
  scratch_.push_back(file);
  ASSERT_TRUE(dwtest::writeStampedFile(file, size));
  for (const Form& form : {kForms[0], kForms[6]}) {
    boot(form);
    streamStamped("root:/STREAM.BIN", size);
  }
}

// A handle opened on one disc reads nothing from the next: its reads fail
// until the file is opened again, which reads the new disc.
TEST_F(DiscRoad, DiscChangeMakesOpenHandlesStale) {
  const std::vector<uint8_t> first = randomBytes(300000, 5), second = randomBytes(300000, 6);
  addFile("DATA.BIN", first);
  boot(kForms[1]);
  const std::string second_tree = dir_ + "/second";
  ::mkdir(second_tree.c_str(), 0777);
  writeFile(second_tree + "/DATA.BIN", second);
  // Another volume name: images made in one second from like trees have
  // the same volume descriptor, and would be the same disc.
  const std::string secondImage = dwtest::makeIso(second_tree, dir_ + "/second.iso", "-iso-level 2 -V SECOND");
  scratch_.push_back(secondImage);

  const SysFileHandle f = sysFileOpen("root:/DATA.BIN", SYS_FILE_READ, 0);
  ASSERT_NE(f, SYS_FILE_INVALID);
  std::vector<uint8_t> got(4096);
  sysFileSeek(f, 0, 0);
  ASSERT_EQ(sysFileRead(f, got.data(), 4096), 4096);
  sysFileSeek(f, 200000, 0);
  ASSERT_EQ(sysFileRead(f, got.data(), 4096), 4096);

  iop::host::cdSetImage(secondImage.c_str(), iop::SCECdPS2DVD);
  // A range the server holds from the first disc, and one it never read.
  for (const uint32_t at : {0u, 100000u}) {
    sysFileSeek(f, at, 0);
    EXPECT_EQ(sysFileRead(f, got.data(), 4096), 0) << at;
  }
  sysFilePrefetch(f, 150000, 8192);
  EXPECT_EQ(sysFilePrefetchDone(f, true), -1);
  sysFileClose(f);

  // Removing the disc fails cleanly; the file reads again once it is back.
  iop::host::cdSetImage(nullptr, 0);
  EXPECT_EQ(sysFileOpen("root:/DATA.BIN", SYS_FILE_READ, 0), SYS_FILE_INVALID);
  iop::host::cdSetImage(secondImage.c_str(), iop::SCECdPS2DVD);
  EXPECT_TRUE(readWhole("root:/DATA.BIN", false, 70000) == second);
  EXPECT_TRUE(readWhole("root:/DATA.BIN", true, 70000) == second);
}

// A handle reads on, byte for byte, when its own disc is put back: the tray
// opened and closed over it, or the disc taken out and inserted again, with
// reads refused while it is out.
TEST_F(DiscRoad, OpenHandlesReadOnWhenTheirDiscIsPutBack) {
  const std::vector<uint8_t> data = randomBytes(1300001, 7);
  addFile("DATA.BIN", data);
  boot(kForms[1]);
  const std::string image = dir_ + "/disc.iso";
  const SysFileHandle f = sysFileOpen("root:/DATA.BIN", SYS_FILE_READ, 0);
  ASSERT_NE(f, SYS_FILE_INVALID);
  std::vector<uint8_t> got(100000);
  // Reads the step at `at` (prefetched when asked) and compares it.
  auto readAt = [&](uint32_t at, bool prefetch) {
    const uint32_t n = std::min(uint32_t(got.size()), uint32_t(data.size()) - at);
    if (prefetch) {
      sysFilePrefetch(f, at, n);
      EXPECT_EQ(sysFilePrefetchDone(f, true), 0) << at;
    }
    sysFileSeek(f, at, 0);
    EXPECT_EQ(sysFileRead(f, got.data(), s32(n)), s32(n)) << at;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, data.begin() + at)) << at;
  };
  readAt(0, false);
  readAt(100000, true);
  iop::host::cdSetTrayOpen(true);
  iop::host::cdSetTrayOpen(false);
  readAt(200000, false);
  readAt(300000, true);
  readAt(0, false);
  iop::host::cdSetImage(nullptr, 0);
  sysFileSeek(f, 700000, 0);  // far from what the handle holds already
  EXPECT_EQ(sysFileRead(f, got.data(), 4096), 0);
  iop::host::cdSetImage(image.c_str(), iop::SCECdPS2DVD);
  for (uint32_t at = 400000; at < data.size(); at += 100000) readAt(at, at % 200000 == 0);
  EXPECT_EQ(sysFileClose(f), 0);
}

}  // namespace
