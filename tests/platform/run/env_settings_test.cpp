/*
 * Runs a table of setting values through the clock, disc type and DMA check parsers, comparing
 * each result and what the parser prints on stderr.
 */
#include <gtest/gtest.h>

#include <string>

#include "ee/eeclock.h"
#include "hw/dma.h"
#include "iop/cdvdman.h"

namespace {

// Each host setting's values: the known ones are taken silently, an unknown
// one is reported naming the variable and falls back to the default.
TEST(HostSettings, UnknownValuesAreReportedAndFallBack) {
  struct Case {
    const char* variable;
    const char* value;
    // The parser's result as an int, so that one table serves parsers of different return types.
    int want;
    bool reported;
  } cases[] = {
      {"ZY_CLOCK", nullptr, 0, false},
      {"ZY_CLOCK", "deterministic", 1, false},
      {"ZY_CLOCK", "host", 0, false},
      {"ZY_CLOCK", "determinstic", 0, true},
      {"ZY_DISC_TYPE", nullptr, iop::SCECdPS2DVD, false},
      {"ZY_DISC_TYPE", "CD", iop::SCECdPS2CD, false},
      {"ZY_DISC_TYPE", "dvd", iop::SCECdPS2DVD, false},
      {"ZY_DISC_TYPE", "bluray", iop::SCECdPS2DVD, true},
      {"ZY_DMA_CHECK", nullptr, 0, false},
      {"ZY_DMA_CHECK", "1", 1, false},
      {"ZY_DMA_CHECK", "0", 0, false},
      {"ZY_DMA_CHECK", "yes", 0, true},
  };
  for (const Case& c : cases) {
    // A null value stands for an unset variable; a std::string can't be built from null.
    const std::string v = c.value ? c.value : "(unset)";
    SCOPED_TRACE(std::string(c.variable) + "=" + v);
    const std::string variable = c.variable;
    testing::internal::CaptureStderr();
    // Values go straight to the parsers, so the environment stays untouched. A variable not named
    // here falls to the disc type parser.
    int got = variable == "ZY_CLOCK"       ? int(eeClockParseSetting(c.value))
              : variable == "ZY_DMA_CHECK" ? int(hw::dmaParseChecking(c.value))
                                           : iop::host::cdParseDiscType(c.value);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    // rfind from position 0 matches only a prefix, such as "ZY_DMA_CHECK=yes: expected"; the
    // wording after it is free.
    if (c.reported)
      EXPECT_EQ(err.rfind(variable + "=" + v + ": expected", 0), 0u) << err;
    else
      EXPECT_EQ(err, "");
  }
}

}  // namespace
