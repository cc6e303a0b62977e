// The demo's log tee: both loggers get every line, also when the first one
// logs a line of its own while it writes (as the on-screen logger does when
// its buffer cannot be had).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo/demolog.h"
#include "support/logcapture.h"

namespace {

// Logs a line of its own from inside its write, once.
class ReenteringLogger : public TestLogger {
public:
  int write(int channel, const char* line, va_list args) override {
    const int n = TestLogger::write(channel, line, args);
    if (!inside) {
      inside = true;
      Utils::Log::write(nullptr, Utils::LOG_ERROR, sampleLogCategory, -3, "test", 1, "inner %d", 42);
      inside = false;
    }
    return n;
  }
  bool inside = false;
};

class TeeTest : public ::testing::Test {
protected:
  void TearDown() override {
    Utils::Log::global()->setLogger(Utils::StdLogger::shared());
    tee.setLoggers(nullptr, nullptr);
  }
  TeeLogger tee;
};

TEST_F(TeeTest, BothLoggersGetTheLineAsLogged) {
  ReenteringLogger* first = new ReenteringLogger();
  TestLogger* second = new TestLogger();
  tee.addRef();  // on the stack: never freed by a release
  tee.setLoggers(first, second);
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, &tee);
  Utils::Log::write(nullptr, Utils::LOG_ERROR, sampleLogCategory, -3, "test", 1, "outer %s", "text");
  // The inner line reaches both, after the outer one reached the first.
  EXPECT_EQ(first->lines, (std::vector<std::string>{"error|sample|outer text", "error|sample|inner 42"}));
  EXPECT_EQ(second->lines, (std::vector<std::string>{"error|sample|inner 42", "error|sample|outer text"}));
}

}  // namespace
