// The disc server over host and memory-card directories: opens by flags,
// loads, writes, deletes, directories, and paths that try to leave the
// mapped directories. Everything is checked against the host file system.
#include <dirent.h>

#include <algorithm>
#include <climits>
#include <map>

#include "iopmodules/discwell/discwell_harness.h"
#include "run/outcome.h"

namespace {

using namespace dwtest;
using discwell::MEDIA_HOST;

// Sends disc-server RPC commands to a server whose host0: device is a fresh temporary directory,
// then compares the replies with what the host file system holds. SetUp names that directory in
// ZY_HOST0_DIR before the server starts. The helpers for directories, deletes and writes expect
// the RPC itself to succeed and hand back the server's own answer, so a refused command is a plain
// value that the tests can assert. The lsn in an open reply serves as the descriptor for the later
// load, write and close.
class HostServer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir("host");
    ASSERT_FALSE(root_.empty());
    outside_ = makeTempDir("outside");
    setenv("ZY_HOST0_DIR", root_.c_str(), 1);
    ASSERT_TRUE(startServer(cd_));
  }

  std::string host(const std::string& rel) const { return root_ + "/" + rel; }

  // The reply starts zeroed, so a call that fills nothing in reads as ok 0; the expectation on the
  // call itself tells that from a refusal. An overlong path is cut to fit the field.
  discwell::DirectoryReturn dirCall(int cmd, const std::string& path) {
    discwell::DirectoryNameParam p{};
    std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
    discwell::DirectoryReturn r{};
    EXPECT_EQ(call(cd_, cmd, p, r), 0);
    return r;
  }

  uint32_t remove(const std::string& path) {
    discwell::FileInfoParam p{};
    std::snprintf(p.filename, sizeof p.filename, "%s", path.c_str());
    discwell::FileInfoReturn r{};
    EXPECT_EQ(call(cd_, discwell::CMD_DELETE, p, r), 0);
    return r.ok;
  }

  // Sends bytes unchanged but copies between 0 and 1024, so counts out of range can reach the
  // server while the memcpy stays bounded: 1025 copies 1024, -1 copies nothing. A negative result
  // is a refused write, 0 one whose seek failed.
  int32_t write(int32_t fd, int32_t offset, const uint8_t* data, int32_t bytes) {
    discwell::DataWriteParam p{};
    p.fd = fd;
    p.offset = offset;
    p.bytes = bytes;
    std::memcpy(p.data, data, size_t(std::min<int32_t>(std::max<int32_t>(bytes, 0), 1024)));
    discwell::DataWriteReturn r{};
    EXPECT_EQ(call(cd_, discwell::CMD_WRITE, p, r), 0);
    return r.bytesWritten;
  }

  // Expects the close to succeed, so a descriptor can be closed here once. The media field is
  // MEDIA_HOST even for the descriptor of the memory-card test.
  void close(uint32_t fd) {
    discwell::FileCloseParam p{fd, MEDIA_HOST, {0, 0}};
    discwell::FileCloseReturn r{};
    EXPECT_EQ(call(cd_, discwell::CMD_CLOSE, p, r), 0);
    EXPECT_EQ(r.ok, 1u);
  }

  std::string root_, outside_;
  SifRpcClientData_t cd_{};
};

TEST_F(HostServer, OpenFlags) {
  struct Case {
    int flags;
    bool exists;
    bool opened;
    long sizeAfter;  // host size afterwards, -1: no file
  } cases[] = {
      {1, true, true, 100},    // read: untouched
      {1, false, false, -1},   // read never creates
      {3, false, true, 0},     // read, or create when missing
      {2, true, true, 0},      // create or replace
      {2, false, true, 0},
      {4, true, true, 100},    // read and write in place
      {4, false, true, 0},
      {0, true, false, 100},   // no mode
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(i++) + ".dat";
    if (c.exists) writeFile(host(name), randomBytes(100, 1));
    const discwell::FileInfoReturn r = open(cd_, "host0:" + name, MEDIA_HOST, c.flags);
    EXPECT_EQ(r.ok, c.opened ? 1u : 0u) << name;
    if (r.ok) {
      // The reply gives the size after the open has done its work: on an existing file, 100 for
      // flags 4 but 0 for flags 2, since that open has emptied it.
      EXPECT_EQ(r.size, c.exists && c.sizeAfter != 0 ? 100u : 0u) << name;
      close(r.lsn);
    } else {
      EXPECT_EQ(lastError(cd_), discwell::ERR_FILE) << name;
    }
    struct stat st;
    const bool there = ::stat(host(name).c_str(), &st) == 0;
    EXPECT_EQ(there, c.sizeAfter >= 0) << name;
    if (there) {
      EXPECT_EQ(long(st.st_size), c.sizeAfter) << name;
    }
  }
}

// A file that may not be written opens to read (flags 1) and reads whole,
// and nothing is told (the first try, to read and write, was once told as
// a file that could not be opened); writing to it, and the opens that
// write, are refused, and that is told once with the reason.
TEST_F(HostServer, ReadOnlyFileOpensForReading) {
  const std::vector<uint8_t> data = randomBytes(5000, 8);
  writeFile(host("ro.dat"), data);
  ::chmod(host("ro.dat").c_str(), 0444);
  // A root process with CAP_DAC_OVERRIDE passes over mode bits, and 0444 would then refuse
  // nothing. On Linux a new thread takes the capabilities of its creator, hence the server start
  // after this line and not before it.
  const WithoutDacOverride permissionsHold;
  ASSERT_TRUE(startServer(cd_));  // a server thread without the override
  run::outcomeReset();
  testing::internal::CaptureStderr();
  const discwell::FileInfoReturn f = open(cd_, "host0:ro.dat", MEDIA_HOST, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(f.ok, 1u);
  EXPECT_EQ(f.size, 5000u);
  EeBuffer buf(3 * 2048);
  const discwell::DataLoadReturn r = load(cd_, f.lsn, 0, 3, buf.address(), MEDIA_HOST);
  EXPECT_EQ(r.bytesRead, 5000u);
  EXPECT_EQ(0, std::memcmp(buf.data, data.data(), data.size()));
  EXPECT_LT(write(int32_t(f.lsn), 0, data.data(), 10), 0);
  close(f.lsn);
  char folder[PATH_MAX];
  ASSERT_NE(realpath(root_.c_str(), folder), nullptr);
  testing::internal::CaptureStderr();
  // Three refused opens, yet the text compared below holds one message. Flags 3 fail as well,
  // although the file exists and flags 1 can read it.
  for (const int flags : {2, 3, 4}) EXPECT_EQ(open(cd_, "host0:ro.dat", MEDIA_HOST, flags).ok, 0u) << flags;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cannot open host0:ro.dat (" + std::string(folder) + "/ro.dat): Permission denied\n");
  EXPECT_FALSE(run::stopRequested());
  run::outcomeReset();
  EXPECT_EQ(readFile(host("ro.dat")), data);
}

TEST_F(HostServer, LoadsAreByteIdentical) {
  // The sizes sit on and around boundaries: 2047 and 2048 at one sector, 262144 at exactly two
  // runs of 64 sectors (131072 bytes), 133000 just past one such run and 120 bytes short of 65
  // sectors.
  const size_t sizes[] = {1, 2047, 2048, 5000, 133000, 262144, 700001};
  for (const size_t n : sizes) {
    const std::string name = "load" + std::to_string(n) + ".bin";
    writeFile(host(name), randomBytes(n, unsigned(n)));
    for (const uint32_t chunk : {3u, 64u, 65u, 1000u}) {
      bool ok = false;
      const std::vector<uint8_t> got = readThrough(cd_, "host0:" + name, MEDIA_HOST, chunk, &ok);
      ASSERT_TRUE(ok) << n << " " << chunk;
      EXPECT_TRUE(got == readFile(host(name))) << n << " " << chunk;
    }
  }
}

// 5000 bytes are two full sectors and 904 bytes, so sector 2 yields 904, and sector 3, at byte
// 6144, lies past the end. Asking for sectors there gives ok 0, while asking for none at offset 0
// succeeds with 0 bytes.
TEST_F(HostServer, LoadsReportOnlyTheBytesRead) {
  writeFile(host("short.bin"), randomBytes(5000, 3));
  const discwell::FileInfoReturn f = open(cd_, "host0:short.bin", MEDIA_HOST, 1);
  ASSERT_TRUE(f.ok);
  EeBuffer buf(100 * 2048);
  struct Case {
    uint32_t offset, count;
    uint32_t ok, bytes;
  } cases[] = {
      {0, 4, 1, 5000},    // the tail of the file only
      {2, 1, 1, 904},
      {3, 1, 0, 0},       // at the end: nothing, and no stale bytes
      {9, 2, 0, 0},
      {0, 100, 1, 5000},  // a large load stops at the end of the file
      {0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    // Refilled for each case: otherwise the 5000 bytes of the first load would still cover index
    // 904 in the second case, and the check after the load would fail.
    std::memset(buf.data, 0x5A, buf.size);
    const discwell::DataLoadReturn r = load(cd_, f.lsn, c.offset, c.count, buf.address(), MEDIA_HOST);
    EXPECT_EQ(r.ok, c.ok) << c.offset << "+" << c.count;
    EXPECT_EQ(r.bytesRead, c.bytes) << c.offset << "+" << c.count;
    // Nothing beyond what was read reaches the EE buffer.
    EXPECT_EQ(buf.data[c.bytes], 0x5A) << c.offset << "+" << c.count;
  }
  close(f.lsn);
}

TEST_F(HostServer, WritesInChunksDeletesAndRefusesOversizedChunks) {
  const discwell::FileInfoReturn f = open(cd_, "host0:out.bin", MEDIA_HOST, 2);
  ASSERT_TRUE(f.ok);
  const std::vector<uint8_t> data = randomBytes(2500, 9);
  for (int32_t pos = 0; pos < 2500; pos += 1024) {
    const int32_t n = std::min<int32_t>(1024, 2500 - pos);
    EXPECT_EQ(write(int32_t(f.lsn), pos, data.data() + pos, n), n);
  }
  // One byte over the limit and a negative count are both refused with a negative result, unlike
  // the failed seeks below, which answer 0.
  EXPECT_LT(write(int32_t(f.lsn), 0, data.data(), 1025), 0);
  EXPECT_LT(write(int32_t(f.lsn), 0, data.data(), -1), 0);
  EXPECT_EQ(write(int32_t(f.lsn), -5, data.data(), 10), 0);  // seek failure
  EXPECT_EQ(lastError(cd_), discwell::ERR_FILE);
  EXPECT_EQ(write(99, 0, data.data(), 10), 0);                 // no such descriptor: the seek fails
  close(f.lsn);
  EXPECT_TRUE(readFile(host("out.bin")) == data);

  // An unknown command changes nothing: the reply is the last one again.
  const uint32_t error = lastError(cd_);
  // lastError was the call just before, so its reply is the one that must come back. The marker
  // 0xDEAD would survive if the reply were not filled in; f is merely a block of bytes to send.
  discwell::GetLastErrorReturn again{};
  again.error = 0xDEAD;
  ASSERT_EQ(call(cd_, 12, f, again), 0);
  EXPECT_EQ(again.error, error);

  EXPECT_EQ(remove("host0:out.bin"), 1u);
  EXPECT_FALSE(fileExists(host("out.bin")));
  EXPECT_EQ(remove("host0:out.bin"), 0u);
}

TEST_F(HostServer, DirectoriesMakeListAndRemove) {
  EXPECT_EQ(dirCall(discwell::CMD_DIR_CREATE, "host0:d").ok, 1);
  EXPECT_EQ(dirCall(discwell::CMD_DIR_CREATE, "host0:d").ok, 0);  // already there
  EXPECT_EQ(dirCall(discwell::CMD_DIR_CREATE, "host0:d/sub").ok, 1);
  writeFile(host("d/a.dat"), randomBytes(1234, 1));
  // Neither this dot file nor the link into outside_ made below is in the expected list.
  writeFile(host("d/.hidden"), randomBytes(5, 1));
  writeFile(host("d/b.bin"), randomBytes(0, 1));
  writeFile(outside_ + "/secret.dat", randomBytes(77, 1));
  ASSERT_EQ(::symlink((outside_ + "/secret.dat").c_str(), host("d/link").c_str()), 0);

  const discwell::DirectoryReturn o = dirCall(discwell::CMD_DIR_OPEN, "host0:d");
  ASSERT_EQ(o.ok, 1);
  std::map<std::string, std::pair<int, int>> listed;
  // Three entries are expected, then a reply with ok 0; the bound of 10 ends the loop should that
  // reply not come.
  for (int i = 0; i < 10; ++i) {
    discwell::DirectoryFdParam p{o.fd, {0, 0, 0}};
    discwell::DirectoryReadReturn r{};
    ASSERT_EQ(call(cd_, discwell::CMD_DIR_READ, p, r), 0);
    if (!r.ok) {
      EXPECT_EQ(r.path[0], 0);
      EXPECT_EQ(r.isDir, 0);
      EXPECT_EQ(r.size, 0);
      break;
    }
    listed[r.path] = {r.isDir, r.isDir ? 0 : r.size};
  }
  const std::map<std::string, std::pair<int, int>> expected = {
      {"a.dat", {0, 1234}}, {"b.bin", {0, 0}}, {"sub", {1, 0}}};
  EXPECT_EQ(listed, expected);
  discwell::DirectoryFdParam cp{o.fd, {0, 0, 0}};
  discwell::DirectoryReturn cr{};
  ASSERT_EQ(call(cd_, discwell::CMD_DIR_CLOSE, cp, cr), 0);
  EXPECT_EQ(cr.ok, 1);
  ASSERT_EQ(call(cd_, discwell::CMD_DIR_CLOSE, cp, cr), 0);
  EXPECT_EQ(cr.ok, 0);  // closed already

  EXPECT_EQ(dirCall(discwell::CMD_DIR_OPEN, "host0:missing").fd, -1);
  EXPECT_EQ(dirCall(discwell::CMD_DIR_DELETE, "host0:d").ok, 0);  // not empty
  EXPECT_EQ(dirCall(discwell::CMD_DIR_DELETE, "host0:d/sub").ok, 1);
  EXPECT_FALSE(fileExists(host("d/sub")));
}

TEST_F(HostServer, PathsStayInsideTheMappedDirectories) {
  writeFile(outside_ + "/victim.dat", randomBytes(10, 1));
  ::mkdir((outside_ + "/victimdir").c_str(), 0777);
  ASSERT_EQ(::symlink(outside_.c_str(), host("escape").c_str()), 0);
  // Builds the way out by name: for an outside_ of /t/outsideX this is ../outsideX. Both temporary
  // directories must share a parent, or the refusals below would be for paths that do not exist
  // and would prove nothing.
  const std::string rel = "../" + outside_.substr(outside_.find_last_of('/') + 1);
  // Three spellings of the same way out: plain, by way of a directory sub that was not made, and
  // with a backslash after the dots.
  const std::string viaDots[] = {"host0:" + rel, "host0:sub/../" + rel, "host0:" + std::string("..\\") +
                                                                               rel.substr(3)};
  for (const std::string& base : viaDots) {
    EXPECT_EQ(open(cd_, base + "/victim.dat", MEDIA_HOST, 1).ok, 0u) << base;
    // Flags 2 would create the file, so the target does not exist yet and the escape has to be
    // seen in the directory part of the path.
    EXPECT_EQ(open(cd_, base + "/new.dat", MEDIA_HOST, 2).ok, 0u) << base;
    EXPECT_EQ(remove(base + "/victim.dat"), 0u) << base;
    EXPECT_EQ(dirCall(discwell::CMD_DIR_CREATE, base + "/newdir").ok, 0) << base;
    EXPECT_EQ(dirCall(discwell::CMD_DIR_DELETE, base + "/victimdir").ok, 0) << base;
    EXPECT_EQ(dirCall(discwell::CMD_DIR_OPEN, base).ok, 0) << base;
  }
  // Through a symbolic link that leads out.
  EXPECT_EQ(open(cd_, "host0:escape/victim.dat", MEDIA_HOST, 1).ok, 0u);
  EXPECT_EQ(open(cd_, "host0:escape/new.dat", MEDIA_HOST, 2).ok, 0u);
  EXPECT_EQ(remove("host0:escape/victim.dat"), 0u);
  EXPECT_EQ(dirCall(discwell::CMD_DIR_CREATE, "host0:escape/newdir").ok, 0);
  EXPECT_EQ(dirCall(discwell::CMD_DIR_DELETE, "host0:escape/victimdir").ok, 0);
  EXPECT_EQ(dirCall(discwell::CMD_DIR_OPEN, "host0:escape").ok, 0);
  // The mapped directory itself cannot be removed; other devices are refused.
  EXPECT_EQ(dirCall(discwell::CMD_DIR_DELETE, "host0:").ok, 0);
  EXPECT_EQ(dirCall(discwell::CMD_DIR_CREATE, "cdrom0:\\X").ok, 0);
  EXPECT_EQ(dirCall(discwell::CMD_DIR_CREATE, "pfs0:x").ok, 0);

  // A reply of 0 could still hide a change already made, so the host file system is asked as well.
  EXPECT_TRUE(fileExists(outside_ + "/victim.dat"));
  EXPECT_TRUE(fileExists(outside_ + "/victimdir"));
  EXPECT_FALSE(fileExists(outside_ + "/new.dat"));
  EXPECT_FALSE(fileExists(outside_ + "/newdir"));
  EXPECT_TRUE(fileExists(root_));
}

TEST_F(HostServer, MemoryCardsMapToTheirOwnDirectories) {
  const std::string mc0 = makeTempDir("mc0");
  // Set while the server is already running, so the test relies on the card directory being looked
  // up after the server's start.
  setenv("ZY_MC00_DIR", mc0.c_str(), 1);
  unsetenv("ZY_MC01_DIR");
  const discwell::FileInfoReturn f = open(cd_, "mc00:/save.dat", discwell::MEDIA_MEMORY_CARD, 2);
  ASSERT_TRUE(f.ok);
  const std::vector<uint8_t> data = randomBytes(700, 4);
  EXPECT_EQ(write(int32_t(f.lsn), 0, data.data(), 700), 700);
  close(f.lsn);
  EXPECT_TRUE(readFile(mc0 + "/save.dat") == data);
  EXPECT_EQ(open(cd_, "mc01:/save.dat", discwell::MEDIA_MEMORY_CARD, 2).ok, 0u);  // no card directory
}

}  // namespace
