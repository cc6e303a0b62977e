// The progress line of a headless run on stderr: the shown frame, of the
// frame limit when there is one, and where the frames and the sound go. On
// a terminal it is one line rewritten in place (carriage return); else a
// line every few seconds. It runs on the host's time, so the run's frames
// and sound are the same with it or without.
#pragma once

#include <cstdint>

#include "hw/hostmem.h"

namespace run {

// Made once per run outside the engine heap, so that the engine's figures
// do not change with it.
class ProgressLine : public hostmem::Object {
 public:
  static constexpr double kTerminalSeconds = 0.1;  // between rewrites
  static constexpr double kLogSeconds = 5.0;       // between lines

  // framesDir: where frames are written (empty: none); limit: the frame
  // limit (0: none); sound: where the sound goes (null: nowhere).
  ProgressLine(bool terminal, const char* framesDir, uint64_t limit, const char* sound);

  // `shown` frames were shown at host time `now` (seconds): the text to
  // write, empty when none is due.
  const hostmem::String& shown(uint64_t shown, double now);
  // At the end of the run: the text that leaves the last count on a line
  // of its own, empty when it is already there.
  const hostmem::String& finish();

 private:
  void compose(uint64_t shown);

  bool terminal_;
  uint64_t limit_;
  hostmem::String where_;
  hostmem::String text_;
  size_t lastWidth_ = 0;     // of the line on the terminal
  uint64_t lastShown_ = 0;   // the count last written; 0 none yet
  uint64_t latest_ = 0;      // the count last given
  double lastTime_ = 0;
};

}  // namespace run
