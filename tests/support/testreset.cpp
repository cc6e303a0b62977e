// Each test program runs its tests one per process under CTest and all in
// one process when started by hand. What tests commonly change in the
// engine's singletons is put back after every test, so that nothing one
// test leaves behind reaches the next.
#include <gtest/gtest.h>

#include "utils/log.h"

namespace {

class ResetAfterEachTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    // Capturing loggers keep every line they see: left installed, they grow
    // through the later tests of the program.
    Utils::Log* log = Utils::Log::global();
    for (int c = 0; c < Utils::LOG_CHANNEL_COUNT; ++c) log->setChannelLogger(c, Utils::StdLogger::shared());
  }
};

const bool kInstalled =
    (::testing::UnitTest::GetInstance()->listeners().Append(new ResetAfterEachTest), true);

}  // namespace
