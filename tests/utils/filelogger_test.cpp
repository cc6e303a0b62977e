// The file logger over the file layer: replace and append, the line limit,
// the "file" logger setting, and a file that cannot be opened.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "iop/cdvdman.h"
#include "iopmodules/discwell/discwell_harness.h"
#include "sys/ps2/discwellclient.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "utils/filelogger.h"
#include "utils/log.h"

namespace {

// Gives each test a fresh temporary directory, reached as host0, and a newly started system layer.
class FileLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    sysStartupReset();
    dir_ = dwtest::makeTempDir("log");
    ASSERT_FALSE(dir_.empty());
    // Set before sysStartup, so the directory is in place before a test opens a host0 file.
    setenv("ZY_HOST0_DIR", dir_.c_str(), 1);
    iop::host::cdSetImage(nullptr, 0);
    sysStartup("");
    ASSERT_TRUE(DiscwellClient::isBound());
  }
  void TearDown() override { sysStartupReset(); }

  // Reads the raw file, so the log that writes it should be gone first; the tests close its scope
  // before calling this.
  std::string contents(const char* name) {
    const std::vector<uint8_t> v = dwtest::readFile(dir_ + "/" + name);
    return std::string(v.begin(), v.end());
  }

  std::string dir_;
};

class Settings : public Utils::LogSettings {
 public:
  std::map<std::string, std::string> values;
  ZyResult getInt(const char*, int*) const override { return -1; }
  // A missing key answers -1 and leaves the buffer alone; a long value is cut to the buffer size.
  ZyResult getString(const char* key, char* buffer, int size) const override {
    auto it = values.find(key);
    if (it == values.end()) return -1;
    std::snprintf(buffer, size_t(size), "%s", it->second.c_str());
    return 0;
  }
};

TEST_F(FileLogging, ReplacesOrAppendsLines) {
  dwtest::writeFile(dir_ + "/a.log", {'o', 'l', 'd', '\n'});
  {
    Utils::Log log(Settings{});
    Utils::FileLogger* logger = new Utils::FileLogger("host0:a.log", true);
    ASSERT_TRUE(logger->isOpen());
    // The log takes over the logger, and the test never deletes it.
    log.setLogger(logger);
    Utils::Log::writeNamed(&log, Utils::LOG_ERROR, "api", -3, "f", 1, "number %d", 7);
    // The 2 shows up in the line as warning[2], while the -3 above leaves no number.
    Utils::Log::writeNamed(&log, Utils::LOG_WARNING, "api", 2, "f", 1, "%s", "two");
  }
  EXPECT_EQ(contents("a.log"), "old\nerror|api|number 7\nwarning[2]|api|two\n");
  {
    Utils::Log log(Settings{});
    // This path reaches the same file as host0:a.log, and false replaces the old text.
    log.setLogger(new Utils::FileLogger("root:/a.log", false));
    const std::string big(600, 'x');
    Utils::Log::writeNamed(&log, Utils::LOG_INFO, "api", -1, "f", 1, "%s", big.c_str());
  }
  // The line is cut to 478 characters before the newline. The prefix "info|api|" takes 9, which
  // leaves 469 of the 600 letters.
  EXPECT_EQ(contents("a.log"), "info|api|" + std::string(478 - 9, 'x') + "\n");
}

TEST_F(FileLogging, TheFileSettingInstallsAFileLogger) {
  Settings s;
  s.values["ZyUtils.Log.Logger"] = "file";
  s.values["ZyUtils.Log.Filename"] = "host0:set.log";
  s.values["ZyUtils.Log.FileOpenMode"] = "replace";
  dwtest::writeFile(dir_ + "/set.log", {'g', 'o', 'n', 'e'});
  {
    Utils::Log log(s);
    Utils::Log::writeNamed(&log, Utils::LOG_ERROR, "utils", -3, "f", 1, "hello");
  }
  EXPECT_EQ(contents("set.log"), "error|utils|hello\n");
  // Without a file name nothing changes.
  s.values.erase("ZyUtils.Log.Filename");
  Utils::Log log(s);
  // The logger setting still says "file", but without a name channel 0 keeps the shared standard
  // logger.
  EXPECT_EQ(log.channelLogger(0), Utils::StdLogger::shared());
}

TEST_F(FileLogging, AFileThatDidNotOpenWritesNothing) {
  Utils::FileLogger* logger = new Utils::FileLogger("nodevice:x.log", true);
  EXPECT_FALSE(logger->isOpen());
  Utils::Log log(Settings{});
  log.setLogger(logger);
  // The logger is installed although its open failed, so the write must cope with having no file
  // and still answers 0.
  EXPECT_EQ(Utils::Log::writeNamed(&log, Utils::LOG_ERROR, "api", -3, "f", 1, "lost"), 0);
}

}  // namespace
