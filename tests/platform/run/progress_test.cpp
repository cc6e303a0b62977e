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

run::FrameSettings frames(const char* dir, uint64_t limit) {
  run::FrameSettings f;
  f.dir = dir;
  f.limit = limit;
  return f;
}

run::SoundSettings sound(run::SoundSettings::Mode mode, const char* file) {
  run::SoundSettings s;
  s.mode = mode;
  s.file = file;
  return s;
}

// Not a terminal: a line at the first frame, then one every 5 seconds,
// and the last count at the end when it was not the last line.
TEST(ProgressLine, InALogALineEveryFiveSeconds) {
  run::ProgressLine line(false, frames("/tmp/f", 900), sound(run::SoundSettings::kWav, "/tmp/s.wav"));
  play(line,
       {{1, 100.0, "shown frame 1 of 900; frames to /tmp/f; sound to /tmp/s.wav\n"},
        {2, 100.5, ""},
        {3, 104.9, ""},
        {4, 105.0, "shown frame 4 of 900; frames to /tmp/f; sound to /tmp/s.wav\n"},
        {5, 109.0, ""},
        {6, 110.1, "shown frame 6 of 900; frames to /tmp/f; sound to /tmp/s.wav\n"},
        {7, 111.0, ""}},
       "shown frame 7 of 900; frames to /tmp/f; sound to /tmp/s.wav\n");
  run::ProgressLine quiet(false, frames("", 0), sound(run::SoundSettings::kNone, "zysound.wav"));
  play(quiet, {{1, 3.0, "shown frame 1; no frames written; no sound\n"}}, "");
  run::ProgressLine none(false, frames("/tmp/f", 9), sound(run::SoundSettings::kNone, "x.wav"));
  play(none, {}, "");
}

// On a terminal: the line is rewritten in place (a carriage return first)
// at most ten times a second, and ends with a newline.
TEST(ProgressLine, OnATerminalOneLineRewrittenInPlace) {
  run::ProgressLine line(true, frames("", 0), sound(run::SoundSettings::kAplay, "zysound.wav"));
  play(line,
       {{1, 0.0, "\rshown frame 1; no frames written; sound to aplay"},
        {2, 0.05, ""},
        {3, 0.1, "\rshown frame 3; no frames written; sound to aplay"},
        {10, 0.25, "\rshown frame 10; no frames written; sound to aplay"},
        {11, 0.3, ""}},
       "\rshown frame 11; no frames written; sound to aplay\n");
  run::ProgressLine none(true, frames("", 0), sound(run::SoundSettings::kNone, "x.wav"));
  play(none, {}, "");
}

}  // namespace
