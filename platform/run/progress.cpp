/*
 * Composes the text of a progress line and leaves the writing to the caller. The constructor fixes
 * the tail that names the destinations; shown() notes each count and composes a line when one is
 * due, and finish() composes the last count. Both return the same buffer, which the next call
 * overwrites.
 */
#include "run/progress.h"

#include <cstdio>

namespace run {

ProgressLine::ProgressLine(bool terminal, const char* framesDir, uint64_t limit, const char* sound)
    : terminal_(terminal), limit_(limit) {
  if (*framesDir) {
    where_ = "; frames to ";
    where_ += framesDir;
  } else {
    where_ = "; no frames written";
  }
  if (sound) {
    where_ += "; sound to ";
    where_ += sound;
  } else {
    where_ += "; no sound";
  }
}

void ProgressLine::compose(uint64_t shown) {
  char count[64];
  if (limit_ != 0)
    std::snprintf(count, sizeof count, "shown frame %llu of %llu", static_cast<unsigned long long>(shown),
                  static_cast<unsigned long long>(limit_));
  else
    std::snprintf(count, sizeof count, "shown frame %llu", static_cast<unsigned long long>(shown));
  text_.clear();
  if (terminal_) text_ += '\r';
  text_ += count;
  text_ += where_;
  if (terminal_) {
    // A shorter line covers what is left of the longer one.
    const size_t width = text_.size() - 1;
    if (width < lastWidth_) text_.append(lastWidth_ - width, ' ');
    lastWidth_ = width;
  } else {
    text_ += '\n';
  }
  lastShown_ = shown;
}

const hostmem::String& ProgressLine::shown(uint64_t shown, double now) {
  latest_ = shown;
  const double every = terminal_ ? kTerminalSeconds : kLogSeconds;
  // lastShown_ is still 0 before the first line, which therefore does not wait.
  if (lastShown_ != 0 && now - lastTime_ < every) {
    text_.clear();
    return text_;
  }
  lastTime_ = now;
  compose(shown);
  return text_;
}

const hostmem::String& ProgressLine::finish() {
  if (latest_ == 0 || (!terminal_ && lastShown_ == latest_)) {
    text_.clear();
  } else {
    compose(latest_);
    if (terminal_) text_ += '\n';
  }
  latest_ = 0;
  return text_;
}

}  // namespace run
