// The disc-server client against the real server with a recording shim in
// front of it: the calls and records it sends, write chunking, short writes,
// unterminated names, refusals without a call, and read completions that
// arrive only at the EE's cooperative points.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ee/eeclock.h"
#include "ee/intc.h"
#include "iop/cdvdman.h"
#include "iop/iophost.h"
#include "iop/sifcmd.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "sys/ps2/discwellclient.h"
#include "sys/ps2/sysfile.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "support/logcapture.h"

namespace {

struct Call {
  int fno;
  std::vector<uint8_t> request;
};

// Runs on the server's IOP thread.
std::vector<Call> g_calls;
iop::SifRpcFunc_t g_server = nullptr;
int g_shortWriteAt = -1;         // which write call (from 0) answers g_shortWrite
int g_shortWrite = 500;
bool g_unterminatedName = false;  // directory reads answer a full name field
int g_loadDelayMs = 0;

void* shim(int fno, void* buffer, int length) {
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  g_calls.push_back({fno, std::vector<uint8_t>(b, b + length)});
  if (fno == discwell::CMD_LOAD && g_loadDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(g_loadDelayMs));
  void* reply = g_server(fno, buffer, length);
  if (fno == discwell::CMD_WRITE) {
    int writes = 0;
    for (const Call& c : g_calls) writes += c.fno == discwell::CMD_WRITE;
    if (writes - 1 == g_shortWriteAt) static_cast<discwell::DataWriteReturn*>(reply)->bytesWritten = g_shortWrite;
  }
  if (fno == discwell::CMD_DIR_READ && g_unterminatedName) {
    auto* r = static_cast<discwell::DirectoryReadReturn*>(reply);
    if (r->ok) std::memset(r->path, 'n', sizeof r->path);
  }
  return reply;
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    sysStartupReset();
    dir_ = dwtest::makeTempDir("client");
    ASSERT_FALSE(dir_.empty());
    setenv("ZY_HOST0_DIR", dir_.c_str(), 1);
    iop::host::cdSetImage(nullptr, 0);
    sysStartup("");
    ASSERT_TRUE(DiscwellClient::isBound());
    std::lock_guard<std::mutex> lock(iop::host::cpuMutex());
    iop::SifRpcServerData_t* sd = iop::host::findRpcServer(discwell::kRpcServer);
    ASSERT_NE(sd, nullptr);
    g_server = sd->func;
    sd->func = shim;
  }
  void TearDown() override { sysStartupReset(); }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(iop::host::cpuMutex());
    return g_calls;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(iop::host::cpuMutex());
    g_calls.clear();
  }

  std::string dir_;
};

template <class T>
T as(const Call& c) {
  T t;
  std::memset(&t, 0, sizeof t);
  std::memcpy(&t, c.request.data(), std::min(sizeof t, c.request.size()));
  return t;
}

TEST_F(Client, WritesGoInChunksOf1024AtAdvancingOffsets) {
  const std::vector<uint8_t> data = dwtest::randomBytes(2500, 1);
  dwtest::writeFile(dir_ + "/w.bin", std::vector<uint8_t>(100, 'p'));
  const SysFileHandle f = sysFileOpen("host0:w.bin", SYS_FILE_READ, 0);
  ASSERT_NE(f, SYS_FILE_INVALID);
  std::vector<uint8_t> head(100);
  ASSERT_EQ(sysFileRead(f, head.data(), 100), 100);  // position 100 = the end
  forget();
  EXPECT_EQ(sysFileWrite(f, data.data(), 2500), 2500);
  std::vector<std::pair<int, int>> writes;
  for (const Call& c : calls()) {
    ASSERT_EQ(c.fno, discwell::CMD_WRITE);
    const auto w = as<discwell::DataWriteParam>(c);
    EXPECT_EQ(w.fd, sysFileServerHandle(f));
    writes.push_back({w.offset, w.bytes});
  }
  EXPECT_EQ(writes, (std::vector<std::pair<int, int>>{{100, 1024}, {1124, 1024}, {2148, 452}}));
  sysFileClose(f);
  std::vector<uint8_t> expect(2600, 'p');
  std::copy(data.begin(), data.end(), expect.begin() + 100);
  EXPECT_EQ(dwtest::readFile(dir_ + "/w.bin"), expect);
}

// A second chunk answered short, or failed with the host's error (ENOSPC,
// 28), ends the write with the first chunk's bytes; the error is the
// file's reason until its next write.
TEST_F(Client, AShortChunkEndsTheWriteWithTheBytesBeforeIt) {
  struct Case {
    int answer;
    int reason;
  };
  const Case cases[] = {{500, 0}, {-28, 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const SysFileHandle f = sysFileOpen("host0:s.bin", SYS_FILE_CREATE, 1);
    ASSERT_NE(f, SYS_FILE_INVALID);
    forget();
    g_shortWriteAt = 1;
    g_shortWrite = c.answer;
    const std::vector<uint8_t> data = dwtest::randomBytes(2500, 2);
    EXPECT_EQ(sysFileWrite(f, data.data(), 2500), 1024);
    EXPECT_EQ(sysFileWriteError(f), c.reason);
    g_shortWriteAt = -1;
    g_shortWrite = 500;
    EXPECT_EQ(sysFileWrite(f, data.data(), 100), 100);
    EXPECT_EQ(sysFileWriteError(f), 0);
    sysFileClose(f);
  }
}

TEST_F(Client, OpenAndLoadRecords) {
  dwtest::writeFile(dir_ + "/r.bin", dwtest::randomBytes(10000, 3));
  forget();
  const SysFileHandle f = sysFileOpen("root:/r.bin", SYS_FILE_READ, 0);
  ASSERT_NE(f, SYS_FILE_INVALID);
  std::vector<uint8_t> buf(10);
  sysFileSeek(f, 2040, 0);
  ASSERT_EQ(sysFileRead(f, buf.data(), 10), 10);
  const std::vector<Call> c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].fno, discwell::CMD_FILE_INFO);
  const auto open = as<discwell::FileInfoParam>(c[0]);
  EXPECT_STREQ(open.filename, "host0:/r.bin");
  EXPECT_EQ(open.mediaType, u32(SYS_DEVICE_HOST));
  EXPECT_EQ(open.flags, SYS_FILE_READ);
  EXPECT_EQ(c[1].fno, discwell::CMD_LOAD);
  const auto load = as<discwell::DataLoadParam>(c[1]);
  EXPECT_EQ(load.lsn, u32(sysFileServerHandle(f)));
  EXPECT_EQ(load.offset, 0u);
  EXPECT_EQ(load.sCount, 2u);  // bytes 2,040 to 2,049 span two sectors
  EXPECT_EQ(load.eeDestAddr % 128, 0u);
  // A second read inside those sectors needs no transfer.
  forget();
  sysFileSeek(f, 3000, 0);
  ASSERT_EQ(sysFileRead(f, buf.data(), 10), 10);
  EXPECT_TRUE(calls().empty());
  sysFileClose(f);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].fno, discwell::CMD_CLOSE);
}

TEST_F(Client, RefusalsMakeNoCall) {
  forget();
  EXPECT_EQ(sysMakeDirectory("cdrom0:\\DIR"), -1);
  EXPECT_EQ(sysRemoveDirectory("cdrom0:\\DIR"), -1);
  EXPECT_EQ(sysFileRemove("cdrom0:\\X.DAT"), -1);
  EXPECT_EQ(sysFileOpen("other:x", SYS_FILE_READ, 0), SYS_FILE_INVALID);
  const std::string tooLong = "host0:" + std::string(260, 'x');
  EXPECT_EQ(sysFileOpen(tooLong.c_str(), SYS_FILE_READ, 0), SYS_FILE_INVALID);
  EXPECT_EQ(sysMakeDirectory(tooLong.c_str()), -1);
  EXPECT_TRUE(calls().empty());
}

// The name field holds 255 bytes: a path of 254 goes to the server, one of
// 255 is refused without a call and told with the limit, whichever call
// names it.
TEST_F(Client, APathTooLongForTheRequestIsToldWithItsLimit) {
  enum Made { kNothing, kFile, kFolder };
  struct Case {
    const char* what;
    Made made;                       // what the path names beforehand
    bool (*call)(const char* path);  // true when the server did it
  };
  const Case cases[] = {
      {"open", kNothing,
       [](const char* p) {
         const SysFileHandle f = sysFileOpen(p, SYS_FILE_CREATE, 1);
         return f != SYS_FILE_INVALID && sysFileClose(f) == 0;
       }},
      {"remove", kFile, [](const char* p) { return sysFileRemove(p) == 0; }},
      {"make a directory", kNothing, [](const char* p) { return sysMakeDirectory(p) == 0; }},
      {"remove a directory", kFolder, [](const char* p) { return sysRemoveDirectory(p) == 0; }},
      {"list a directory", kFolder,
       [](const char* p) {
         SysFindRecord record;
         if (sysFindFirst(p, &record) != 0) return false;
         sysFindClose(&record);
         return true;
       }},
  };
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const size_t length : {size_t(254), size_t(255)}) {
      const std::string name = std::string(length - 6, 'p'), path = "host0:" + name, host = dir_ + "/" + name;
      if (c.made == kFile) dwtest::writeFile(host, {1});
      if (c.made == kFolder) ::mkdir(host.c_str(), 0777);
      forget();
      errors->lines.clear();
      const bool done = c.call(path.c_str());
      if (length == 254) {
        EXPECT_TRUE(done);
        EXPECT_TRUE(errors->lines.empty()) << errors->lines[0];
      } else {
        EXPECT_FALSE(done);
        EXPECT_TRUE(calls().empty());
        EXPECT_EQ(errors->countOf("cannot send " + path +
                                  " to the disc server: the path is 255 bytes long, its request holds at most 254"),
                  1u)
            << (errors->lines.empty() ? "" : errors->lines[0]);
      }
      std::error_code ignored;
      std::filesystem::remove_all(host, ignored);
    }
  }
}

TEST_F(Client, UnterminatedEntryNamesAreCutAtTheirField) {
  ::mkdir((dir_ + "/d").c_str(), 0777);
  dwtest::writeFile(dir_ + "/d/a.dat", {1});
  g_unterminatedName = true;
  SysFindRecord record;
  ASSERT_EQ(sysFindFirst("host0:d", &record), 0);
  g_unterminatedName = false;
  EXPECT_EQ(std::string(record.path), "host0:d/" + std::string(255, 'n'));
  EXPECT_EQ(sysFindClose(&record), 0);
}

TEST_F(Client, CompletionsArriveOnlyAtCooperativePoints) {
  const std::vector<uint8_t> a = dwtest::randomBytes(300000, 4), b = dwtest::randomBytes(300000, 5);
  dwtest::writeFile(dir_ + "/a.bin", a);
  dwtest::writeFile(dir_ + "/b.bin", b);
  const SysFileHandle fa = sysFileOpen("host0:a.bin", SYS_FILE_READ, 0);
  const SysFileHandle fb = sysFileOpen("host0:b.bin", SYS_FILE_READ, 0);
  ASSERT_NE(fa, SYS_FILE_INVALID);
  ASSERT_NE(fb, SYS_FILE_INVALID);
  // With the clock stepped by hand no timer interrupt is pending, so a
  // deliverable interrupt is the server's answer: once it waits, nothing
  // has been delivered behind the EE's back.
  eeClockSetDeterministic(true);
  sysFilePrefetch(fa, 0, 200000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!eeIntcDeliverable() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(eeIntcDeliverable());
  EXPECT_EQ(sysFilePrefetchDone(fa, false), 1);
  EXPECT_EQ(sysFilePrefetchDone(fa, true), 0);
  eeClockSetDeterministic(false);

  // A read on another file while a slow prefetch is in flight waits for it
  // instead of clobbering the shared request.
  g_loadDelayMs = 30;
  sysFilePrefetch(fa, 200000, 100000);
  std::vector<uint8_t> got(5000);
  sysFileSeek(fb, 123456, 0);
  ASSERT_EQ(sysFileRead(fb, got.data(), 5000), 5000);
  EXPECT_EQ(got, std::vector<uint8_t>(b.begin() + 123456, b.begin() + 123456 + 5000));
  g_loadDelayMs = 0;
  sysFileSeek(fa, 250000, 0);
  ASSERT_EQ(sysFileRead(fa, got.data(), 5000), 5000);
  EXPECT_EQ(got, std::vector<uint8_t>(a.begin() + 250000, a.begin() + 255000));
  sysFileClose(fa);
  sysFileClose(fb);
}

TEST_F(Client, AFailedPrefetchRequestReportsMinusOne) {
  dwtest::writeFile(dir_ + "/p.bin", dwtest::randomBytes(5000, 6));
  const SysFileHandle f = sysFileOpen("host0:p.bin", SYS_FILE_READ, 0);
  ASSERT_NE(f, SYS_FILE_INVALID);
  // With the server gone the request cannot be sent.
  sceSifRebootIop("host0:test");
  sysFilePrefetch(f, 0, 4000);
  EXPECT_EQ(sysFilePrefetchDone(f, true), -1);
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(sysFileRead(f, buf.data(), 10), 0);
  sysFileClose(f);
}

}  // namespace
