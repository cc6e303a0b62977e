// Random-access media over the real file layer and the host IOP's disc
// server, and a volume written and read back through it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_store.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/vol.h"
#include "sys/ps2/sysfile.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "support/exhaustheap.h"
#include "support/scratchdir.h"

namespace {

class MediaTest : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = scratch::makeDir("ramedia");
    ASSERT_FALSE(dir.empty());
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    errors = captureChannel(Utils::LOG_ERROR);
  }
  void TearDown() override {
    sysStartupReset();
    scratch::removeDir(dir);
  }

  std::string hostFile(const char* name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string dir;
  CaptureLogger* errors = nullptr;
};

TEST_F(MediaTest, PositionedTransfersAndSizes) {
  RAMedia m(String("host0:data.bin"));
  EXPECT_EQ(m.size(), 0);
  EXPECT_EQ(m.close(), ZY_OK);
  ASSERT_EQ(m.open(SYS_FILE_UPDATE, 1), ZY_OK);
  u32 moved = 0;
  const char text[] = "0123456789abcdef";
  ASSERT_EQ(m.writeAt(0, text, 16, moved), ZY_OK);
  EXPECT_EQ(moved, 16u);
  ASSERT_EQ(m.writeAt(4000, "XY", 2, moved), ZY_OK);
  EXPECT_EQ(m.size(), 4002);
  char back[4] = {};
  ASSERT_EQ(m.readAt(10, back, 4, moved), ZY_OK);
  EXPECT_EQ(std::string(back, 4), "abcd");
  // A read past the end is a failure, never a partial transfer.
  EXPECT_EQ(m.readAt(4000, back, 4, moved), ZY_E_DATA_NOT_READ);
  EXPECT_TRUE(errors->saw("Read host0:data.bin, of 4 bytes failed."));
  EXPECT_EQ(m.close(), ZY_OK);
  EXPECT_FALSE(m.isOpen());
  EXPECT_EQ(hostFile("data.bin").size(), 4002u);

  RAMedia other(String("host0:data.bin"));
  EXPECT_TRUE(other.exists());
  EXPECT_FALSE(other.isOpen());
}

TEST_F(MediaTest, MissingDiscFileDoesNotOpen) {
  RAMedia m(String("cdrom0:\\NOPE.ZY;1"));
  EXPECT_FALSE(m.exists());
  EXPECT_EQ(m.open(1, 0), ZY_E_FILE_NOT_FOUND);
  EXPECT_TRUE(errors->saw("failed to open \"cdrom0:\\NOPE.ZY;1\", cannot find or access it"));
  EXPECT_FALSE(m.isOpen());
}

// Keeps the last lines in fixed storage: it logs while the heap is dry.
class FixedLogger : public Utils::Logger {
public:
  int write(int, const char* line, va_list args) override {
    va_list copy;
    va_copy(copy, args);
    vsnprintf(lines[count++ % kLines], sizeof lines[0], line, copy);
    va_end(copy);
    return 1;
  }
  bool saw(const char* text) const {
    for (int i = 0; i < count && i < kLines; ++i)
      if (strstr(lines[i], text)) return true;
    return false;
  }
  static const int kLines = 16;
  char lines[kLines][256];
  int count = 0;
};

// A file that is there but cannot be opened for lack of memory is not
// reported missing.
TEST_F(MediaTest, OpeningWithoutMemoryIsNotReportedAsAMissingFile) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  std::ofstream(dir + "/there.bin") << "data";
  RAMedia m(String("host0:there.bin"));
  FixedLogger* said = new FixedLogger();
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, said);
  ZyResult r = ZY_OK;
  {
    ExhaustedHeap dry;
    r = m.open(SYS_FILE_READ, 1);
  }
  EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
  EXPECT_FALSE(m.isOpen());
  EXPECT_TRUE(said->saw("failed to open \"host0:there.bin\", out of memory"));
  EXPECT_FALSE(said->saw("cannot find or access"));
  // With memory it opens.
  EXPECT_EQ(m.open(SYS_FILE_READ, 1), ZY_OK);
}

// A write the host refuses says the system's reason, whether the refusal
// came before any byte of a chunk or after part of one: a file that may
// grow to 1,024 or to 1,500 bytes, written 2,000 at once (two chunks on
// their way to the disc server).
TEST_F(MediaTest, AFailedWriteSaysTheSystemsReason) {
  struct Case {
    const char* what;
    rlim_t limit;
  };
  const Case cases[] = {
      {"the second chunk refused whole", 1024},
      {"the second chunk refused after part of it", 1500},
  };
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  void (*const signalWas)(int) = std::signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errors->lines.clear();
    RAMedia m(String("host0:big.bin"));
    ASSERT_EQ(m.open(SYS_FILE_UPDATE, 1), ZY_OK);
    const std::string bytes(2000, 'b');
    const rlimit limit{c.limit, was.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    u32 moved = 0;
    const ZyResult r = m.writeAt(0, bytes.data(), 2000, moved);
    setrlimit(RLIMIT_FSIZE, &was);
    EXPECT_EQ(r, ZY_E_SHORT_WRITE);
    EXPECT_TRUE(errors->saw("Write to host0:big.bin, of 2000 bytes failed: File too large."))
        << (errors->lines.empty() ? "" : errors->lines[0]);
    EXPECT_EQ(m.close(), ZY_OK);
    std::remove((dir + "/big.bin").c_str());
  }
  std::signal(SIGXFSZ, signalWas);
}

TEST_F(MediaTest, VolumeRoundTripThroughTheFileLayer) {
  std::vector<std::pair<u32, std::string>> stored;
  {
    VolumeHeader v(String("host0:world.zy"), VolumeHeader::ACCESS_WRITE, 1);
    ASSERT_EQ(v.open(), ZY_OK);
    for (u32 k = 0; k < 50; ++k) {
      DStream s;
      for (u32 w = 0; w <= k; ++w) s.writeUInt32(k * 1000 + w);
      const std::string bytes((const char*)s.data(), s.length());
      const u32 p = v.writeNewElement(s, VolumeHeader::TYPE_OBJECT);
      ASSERT_NE(p, 0u);
      stored.push_back({p, bytes});
    }
    DStream root;
    root.writeUInt32(7);
    ASSERT_NE(v.writeRoot(root, String("masterIndex"), 0), 0u);
    ASSERT_EQ(v.flush(), ZY_OK);
  }
  const std::string onDisk = hostFile("world.zy");
  ASSERT_GT(onDisk.size(), 1024u);
  EXPECT_EQ(onDisk.substr(33, 4), "VEXO");

  VolumeHeader v(String("host0:world.zy"), VolumeHeader::ACCESS_READ_ONLY, 1);
  ASSERT_EQ(v.open(), ZY_OK);
  for (const auto& e : stored) {
    DStream s;
    ASSERT_EQ(v.readElement(s, e.first, (u32)e.second.size()), ZY_OK);
    EXPECT_EQ(std::string((const char*)s.data() + s.position(), s.remaining()), e.second);
  }
  u32 size = 0;
  EXPECT_NE(v.findRoot(String("masterIndex"), &size), 0u);
  EXPECT_EQ(size, 5u);
}

}  // namespace
