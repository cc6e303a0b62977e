// The progress line of a headless run: what it says, and how often, on a
// terminal and in a log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/progress.h"

namespace {

struct Shown {
  uint64_t count;
  double at;
  const char* want;  // the text written then
};

void play(run::ProgressLine& line, const std::vector<Shown>& steps, const char* finish) {
  for (const Shown& s : steps) {
    SCOPED_TRACE(testing::Message() << "frame " << s.count << " at " << s.at);
    EXPECT_EQ(std::string(line.shown(s.count, s.at).c_str()), s.want);
  }
  EXPECT_EQ(std::string(line.finish().c_str()), finish);
  EXPECT_EQ(std::string(line.finish().c_str()), "");
}

// Not a terminal: a line at the first frame, then one every 5 seconds,
// and the last count at the end when it was not the last line.
TEST(ProgressLine, InALogALineEveryFiveSeconds) {
  run::ProgressLine line(false, "/tmp/f", 900, "/tmp/s.wav");
  play(line,
       {{1, 100.0, "shown frame 1 of 900; frames to /tmp/f; sound to /tmp/s.wav\n"},
        {2, 100.5, ""},
        {3, 104.9, ""},
        {4, 105.0, "shown frame 4 of 900; frames to /tmp/f; sound to /tmp/s.wav\n"},
        {5, 109.0, ""},
        {6, 110.1, "shown frame 6 of 900; frames to /tmp/f; sound to /tmp/s.wav\n"},
        {7, 111.0, ""}},
       "shown frame 7 of 900; frames to /tmp/f; sound to /tmp/s.wav\n");
  run::ProgressLine quiet(false, "", 0, nullptr);
  play(quiet, {{1, 3.0, "shown frame 1; no frames written; no sound\n"}}, "");
  run::ProgressLine none(false, "/tmp/f", 9, nullptr);
  play(none, {}, "");
}

// On a terminal: the line is rewritten in place (a carriage return first)
// at most ten times a second, and ends with a newline.
TEST(ProgressLine, OnATerminalOneLineRewrittenInPlace) {
  run::ProgressLine line(true, "", 0, "aplay");
  play(line,
       {{1, 0.0, "\rshown frame 1; no frames written; sound to aplay"},
        {2, 0.05, ""},
        {3, 0.1, "\rshown frame 3; no frames written; sound to aplay"},
        {10, 0.25, "\rshown frame 10; no frames written; sound to aplay"},
        {11, 0.3, ""}},
       "\rshown frame 11; no frames written; sound to aplay\n");
  run::ProgressLine none(true, "", 0, nullptr);
  play(none, {}, "");
}

}  // namespace
