// The IOP file manager's file positions: reads, writes and seeks move one
// position per descriptor as POSIX files do, appending files write at
// their end; the bytes are checked on the host file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "iop/iophost.h"
#include "iop/ioman.h"
#include "run/outcome.h"
#include "support/filepermissions.h"
#include "support/nomemory.h"

namespace {

std::string hostBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int onIop(int (*fn)(void*)) { return iop::host::runOnIop(fn, nullptr); }

class Ioman : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(ZY_TEST_WORK_DIR) + "/ioman";
    ::mkdir(ZY_TEST_WORK_DIR, 0777);
    ::mkdir(dir_.c_str(), 0777);
    setenv("ZY_HOST0_DIR", dir_.c_str(), 1);
  }
  std::string dir_;
};

TEST_F(Ioman, ReadsWritesAndSeeksShareOnePosition) {
  std::remove((dir_ + "/pos.bin").c_str());
  // Each step's answer, in order.
  static std::string trace;
  trace.clear();
  ASSERT_EQ(onIop([](void*) {
              auto step = [](int v) { trace += std::to_string(v) + " "; };
              char b[8] = {};
              const int fd = iop::open("host0:pos.bin", iop::IO_RDWR | iop::IO_CREAT);
              step(iop::write(fd, "0123456789", 10));
              step(iop::lseek(fd, 0, iop::IO_SEEK_CUR));
              step(iop::lseek(fd, 2, iop::IO_SEEK_SET));
              step(iop::read(fd, b, 3));
              trace += std::string(b, 3) + " ";
              step(iop::lseek(fd, 0, iop::IO_SEEK_CUR));
              step(iop::write(fd, "ab", 2));  // at 5
              step(iop::lseek(fd, -1, iop::IO_SEEK_END));
              step(iop::read(fd, b, 5));  // the last byte only
              step(iop::read(fd, b, 5));  // the end
              step(iop::lseek(fd, -20, iop::IO_SEEK_CUR));  // refused; the position stays
              step(iop::lseek(fd, 0, iop::IO_SEEK_CUR));
              step(iop::lseek(fd, 0, 7));
              return iop::close(fd);
            }),
            0);
  EXPECT_EQ(trace, "10 10 2 3 234 5 2 9 1 0 " + std::to_string(-EINVAL) + " 10 " + std::to_string(-EINVAL) + " ");
  EXPECT_EQ(hostBytes(dir_ + "/pos.bin"), "01234ab789");
}

TEST_F(Ioman, AnAppendingFileWritesAtItsEndWhereverItReads) {
  std::ofstream(dir_ + "/app.bin", std::ios::binary) << "abc";
  static std::string trace;
  trace.clear();
  ASSERT_EQ(onIop([](void*) {
              char b[4] = {};
              const int fd = iop::open("host0:app.bin", iop::IO_RDWR | iop::IO_APPEND);
              trace += std::to_string(iop::read(fd, b, 1));
              trace += b[0] + std::string(" ");
              trace += std::to_string(iop::write(fd, "XY", 2)) + " ";
              trace += std::to_string(iop::lseek(fd, 0, iop::IO_SEEK_CUR)) + " ";
              trace += std::to_string(iop::lseek(fd, 1, iop::IO_SEEK_SET)) + " ";
              trace += std::to_string(iop::write(fd, "Z", 1)) + " ";
              trace += std::to_string(iop::read(fd, b, 4));
              return iop::close(fd);
            }),
            0);
  EXPECT_EQ(trace, "1a 2 5 1 1 0");
  EXPECT_EQ(hostBytes(dir_ + "/app.bin"), "abcXYZ");
}

// A host folder that is missing or a file: host0 is no device, and the
// failure names the variable and the path, once, and stops the run.
TEST_F(Ioman, AnUnusableHostFolderIsToldOnceAndStopsTheRun) {
  const std::string file = dir_ + "/plain.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string dir;
    std::string message;
  };
  const Case cases[] = {
      {dir_ + "/gone", "ZY_HOST0_DIR=" + dir_ + "/gone: cannot use the folder: No such file or directory\n"},
      {file, "ZY_HOST0_DIR=" + file + ": cannot use the folder: Not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    run::outcomeReset();
    setenv("ZY_HOST0_DIR", c.dir.c_str(), 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(onIop([](void*) { return iop::open("host0:data/zydemo.zy", iop::IO_RDONLY); }), -ENODEV);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_TRUE(run::stopRequested());
  }
  setenv("ZY_HOST0_DIR", dir_.c_str(), 1);
  run::outcomeReset();
  std::remove(file.c_str());
}

// The file calls ask for no memory of their own: on an IOP thread of a
// process with none left they answer as they do with memory, but for a new
// listing, whose host block is refused. (They built their paths in strings,
// written through a null block: signal 11.)
TEST_F(Ioman, CallsWithoutMemoryAnswerAsWithIt) {
#if !ZY_NO_MEMORY_TESTS
  GTEST_SKIP() << "the sanitizers' allocator reports a refused block itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string sub = dir_ + "/without-memory";
  std::system(("rm -rf '" + sub + "' && mkdir -p '" + sub + "/list' && printf 'stored bytes' > '" + sub +
               "/list/kept.txt'").c_str());
  EXPECT_EXIT(
      {
        // The first step that failed, or 0; the thread makes no block.
        int step = 0;
        int failedAt = 0;
        const auto check = [&](bool ok) {
          ++step;
          if (!ok && failedAt == 0) failedAt = step;
        };
        // A listing opened with memory (the host's own listing needs a
        // block: without memory dopen answers so).
        const int listed = iop::dopen("host0:\\without-memory\\list");
        onHostThreadWithoutMemory([&] {
          char bytes[16] = {};
          const int fd = iop::open("host0:without-memory/list/kept.txt", iop::IO_RDONLY);
          check(fd >= 0);
          check(iop::read(fd, bytes, 12) == 12 && std::memcmp(bytes, "stored bytes", 12) == 0);
          check(iop::close(fd) == 0);
          check(iop::mkdir("host0:without-memory/made") == 0);
          check(iop::mkdir("host0:without-memory/made") == -EEXIST);
          check(iop::rmdir("host0:without-memory/made") == 0);
          check(iop::open("host0:without-memory/../escape", iop::IO_RDONLY) == -EACCES);
          check(iop::dopen("host0:without-memory/list") == -ENOMEM);
          const int dir = listed;
          check(dir >= 0);
          iop::io_dirent_t entry;
          int files = 0;
          while (iop::dread(dir, &entry) > 0)
            files += std::strcmp(entry.name, "kept.txt") == 0 && (entry.stat.mode & iop::FIO_S_IFREG) &&
                     entry.stat.size == 12;
          check(files == 1);
          check(iop::dclose(dir) == 0);
          check(iop::remove("host0:without-memory/list/kept.txt") == 0);
          char path[PATH_MAX];
          check(iop::host::iomanHostPath("host0:/without-memory/list", path, sizeof path) == 0 &&
                std::strstr(path, "/without-memory/list") != nullptr);
        });
        std::_Exit(failedAt == 0 ? 0 : 10 + failedAt);
      },
      ::testing::ExitedWithCode(0), "");
  std::system(("rm -rf '" + sub + "'").c_str());
#endif
}

}  // namespace

namespace {

// A file the program cannot open though it is there is told with the
// reason and the host's path, once; a missing one is the program's own
// business (it probes for files) and told nothing. The open answers the
// same either way. (The reason was once lost: a database without read
// permission read as "cannot find or access it".)
// So is one in a folder the program may not search, and one behind a link
// leading out of the device's folder (both once read as missing), even a
// link whose target is missing; a link inside the folder to a missing
// file is a missing file (it was once told as leading out). A ".." the
// program put in a path is its own business too. What is told counts
// against the run's exit code, without stopping the run.
TEST_F(Ioman, AFileThatIsThereButCannotBeOpenedIsToldWithTheReason) {
  ::mkdir((dir_ + "/folder.zy").c_str(), 0777);
  { std::ofstream(dir_ + "/locked.zy") << "x"; }
  ::chmod((dir_ + "/locked.zy").c_str(), 0);
  for (const char* shut : {"/shut", "/unsearchable"}) {
    ::mkdir((dir_ + shut).c_str(), 0777);
    { std::ofstream(dir_ + shut + "/x.zy") << "x"; }
  }
  ::chmod((dir_ + "/shut").c_str(), 0);
  ::chmod((dir_ + "/unsearchable").c_str(), 0600);
  const std::string away = std::string(ZY_TEST_WORK_DIR) + "/ioman_away.zy";
  { std::ofstream(away) << "x"; }
  std::remove((dir_ + "/away.zy").c_str());
  ASSERT_EQ(::symlink(away.c_str(), (dir_ + "/away.zy").c_str()), 0);
  // Dangling links: out of the folder (into a folder that is missing too),
  // and inside it, directly and through a second link.
  const char* const dangling[][2] = {{"/gone_out.zy", "../ioman_gone.zy"},
                                     {"/gone_far.zy", "/ioman_missing_folder/gone/x.zy"},
                                     {"/gone_in.zy", "gone.zy"},
                                     {"/gone_twice.zy", "gone_out.zy"}};
  for (const auto& link : dangling) {
    std::remove((dir_ + link[0]).c_str());
    ASSERT_EQ(::symlink(link[1], (dir_ + link[0]).c_str()), 0);
  }
  struct Case {
    const char* name;
    int answer;
    std::string told;
  };
  const Case cases[] = {
      {"host0:missing.zy", -ENOENT, ""},
      {"host0:missing/x.zy", -ENOENT, ""},
      {"host0:folder.zy", -EISDIR, "cannot open host0:folder.zy (" + dir_ + "/folder.zy): Is a directory\n"},
      {"host0:locked.zy", -EACCES, "cannot open host0:locked.zy (" + dir_ + "/locked.zy): Permission denied\n"},
      {"host0:shut/x.zy", -EACCES, "cannot open host0:shut/x.zy (" + dir_ + "/shut/x.zy): Permission denied\n"},
      {"host0:unsearchable/x.zy", -EACCES,
       "cannot open host0:unsearchable/x.zy (" + dir_ + "/unsearchable/x.zy): Permission denied\n"},
      {"host0:away.zy", -EACCES,
       "cannot open host0:away.zy (" + dir_ + "/away.zy): a symbolic link leads out of the folder " + dir_ + "\n"},
      {"host0:gone_out.zy", -EACCES,
       "cannot open host0:gone_out.zy (" + dir_ + "/gone_out.zy): a symbolic link leads out of the folder " + dir_ +
           "\n"},
      {"host0:gone_far.zy", -EACCES,
       "cannot open host0:gone_far.zy (" + dir_ + "/gone_far.zy): a symbolic link leads out of the folder " + dir_ +
           "\n"},
      {"host0:gone_twice.zy", -EACCES,
       "cannot open host0:gone_twice.zy (" + dir_ + "/gone_twice.zy): a symbolic link leads out of the folder " +
           dir_ + "\n"},
      {"host0:gone_in.zy", -ENOENT, ""},
      {"host0:data/../locked.zy", -EACCES, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run::outcomeReset();
    testing::internal::CaptureStderr();
    const char* name = c.name;
    for (int i = 0; i < 2; ++i) {
      int fd = 0;
      {
        // As root too: the file's permission binds.
        const WithoutFileOverride user;
        fd = iop::host::runOnIop([](void* n) { return iop::open(static_cast<const char*>(n), iop::IO_RDONLY); },
                                 const_cast<char*>(name));
      }
      EXPECT_EQ(fd, c.answer);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.told);
    EXPECT_FALSE(run::stopRequested());
    EXPECT_EQ(run::exitCode(0), c.told.empty() ? 0 : 1);
  }
  run::outcomeReset();
  ::chmod((dir_ + "/locked.zy").c_str(), 0644);
  std::remove((dir_ + "/locked.zy").c_str());
  ::rmdir((dir_ + "/folder.zy").c_str());
  for (const char* shut : {"/shut", "/unsearchable"}) {
    ::chmod((dir_ + shut).c_str(), 0777);
    std::remove((dir_ + shut + "/x.zy").c_str());
    ::rmdir((dir_ + shut).c_str());
  }
  std::remove((dir_ + "/away.zy").c_str());
  std::remove(away.c_str());
  for (const auto& link : dangling) std::remove((dir_ + link[0]).c_str());
}

// A file made through a dangling link is made where the link leads when
// that lies inside the folder, and not at all when it lies outside.
TEST_F(Ioman, AFileMadeThroughADanglingLinkStaysInsideTheFolder) {
  const std::string outside = std::string(ZY_TEST_WORK_DIR) + "/ioman_made_out.zy";
  const struct {
    const char* name;
    const char* target;
    std::string made;  // the host file the link leads to
    bool inside;
  } cases[] = {{"made_in.zy", "made.zy", dir_ + "/made.zy", true},
               {"made_out.zy", "../ioman_made_out.zy", outside, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = dir_ + "/" + c.name;
    std::remove(link.c_str());
    std::remove(c.made.c_str());
    ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
    run::outcomeReset();
    testing::internal::CaptureStderr();
    const std::string name = std::string("host0:") + c.name;
    const int fd = iop::host::runOnIop(
        [](void* n) {
          const int fd = iop::open(static_cast<const char*>(n), iop::IO_WRONLY | iop::IO_CREAT);
          if (fd >= 0) iop::close(fd);
          return fd;
        },
        const_cast<char*>(name.c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd >= 0, c.inside) << fd;
    EXPECT_EQ(::access(c.made.c_str(), F_OK) == 0, c.inside);
    std::remove(link.c_str());
    std::remove(c.made.c_str());
  }
  run::outcomeReset();
}

}  // namespace
