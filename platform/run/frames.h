// The television of a host run: every shown frame is read out of the GS
// model and, when its index is in the chosen range, written as a PNG file.
// Settings come from the environment (ZY_FRAMES_DIR, ZY_FRAMES_FIRST,
// ZY_FRAMES_LAST, ZY_FRAMES_LIMIT); without ZY_FRAMES_DIR nothing is written.
// The files are encoded and written by a worker thread behind a short queue;
// the first failure is a host failure (run/outcome.h), told with its reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hw/gs.h"

namespace run {

struct FrameSettings {
  std::string dir;                  // empty: no files
  uint64_t first = 0;               // first shown frame written
  uint64_t last = UINT64_MAX;       // last shown frame written
  uint64_t limit = 0;               // shown frames before a close request; 0 never

  static FrameSettings fromEnvironment();
};

// Reads ZY_FRAMES_LIMIT as FrameSettings::fromEnvironment does: false,
// after a host failure told, when it is set but no number.
bool frameLimitUsable();

// Writes pic as an 8-bit RGB PNG; false on failure, with the reason in
// *error when given, else on stderr.
bool writePng(const std::string& path, const gs::Picture& pic, std::string* error = nullptr);

class FrameWriter;

class FrameOutput {
 public:
  explicit FrameOutput(const FrameSettings& settings);
  ~FrameOutput();  // writes what is queued
  FrameOutput(const FrameOutput&) = delete;
  FrameOutput& operator=(const FrameOutput&) = delete;

  // One frame was shown: reads the display out of gs and writes it when its
  // index is in range, below the limit, and write holds (queued; all
  // written once the close is requested). Answers closeRequested().
  bool present(const gs::Gs& gs, bool write = true);
  // Waits until every queued frame is written; false if any could not be.
  bool finishWriting();

  uint64_t shownFrames() const { return shown_; }
  bool closeRequested() const { return settings_.limit != 0 && shown_ >= settings_.limit; }
  // Path of the file for shown frame n.
  std::string pathOf(uint64_t n) const;

 private:
  FrameSettings settings_;
  uint64_t shown_ = 0;
  std::unique_ptr<FrameWriter> writer_;  // made with the first file
};

}  // namespace run
