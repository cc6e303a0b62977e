// The pad script reader: the input is a script file, NUL bytes and all. A
// reference reading of the script format (one event a line, '#' comments,
// numbers decimal or 0x hexadecimal within each field's range) must agree
// with the reader: the same events in frame order, or a refusal naming the
// first bad line.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "ee/libpad.h"
#include "fuzz.h"
#include "run/padscript.h"

namespace {

// Spelled out rather than taken from cctype, so neither the locale nor a negative char changes the
// answer. A NUL byte is no space and stays part of its word.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Trailing spaces leave j equal to i at the end of the line, so no empty word is ever pushed.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// An unsigned number in decimal or with a 0x prefix in hexadecimal.
bool number(const std::string& w, uint64_t max, uint64_t& out) {
  // A bare "0x" is too short to count as hexadecimal; it is read as decimal and refused at the
  // 'x'.
  const bool hex = w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X');
  const size_t from = hex ? 2 : 0;
  if (w.size() == from) return false;
  // The range check after each digit keeps v within max, and 128 bits hold one more digit even
  // when max is the largest 64-bit value. With max 0xFFFF, "65536" reaches 6553, then 65536, and
  // is refused.
  unsigned __int128 v = 0;
  for (size_t i = from; i < w.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(w[i]);
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * (hex ? 16 : 10) + unsigned(d);
    if (v > max) return false;
  }
  // Written on success alone, so a refused word leaves the caller's value as it was.
  out = uint64_t(v);
  return true;
}

// A name's index is its bit in the mask: l2 is 0x0001, cross 0x0040, left 0x8000.
const char* const kButtonNames[16] = {"l2",     "r2",    "l1", "r1", "triangle", "circle", "cross", "square",
                                      "select", "l3",    "r3", "start", "up",     "right",  "down",  "left"};

// Reads one line already stripped of its comment: frame, optional port, event, arguments. "5 p1
// buttons cross 0x1" gives frame 5, port 1 and buttons 0x41. On false, e may be partly filled and
// must be dropped.
bool line(const std::string& text, PadScriptEvent& e) {
  const std::vector<std::string> w = words(text);
  e = PadScriptEvent{};
  uint64_t n = 0;
  if (w.empty() || !number(w[0], ~uint64_t(0), n)) return false;
  e.frame = n;
  size_t at = 1;
  if (at < w.size() && (w[at] == "p0" || w[at] == "p1")) e.port = w[at++] == "p1" ? 1 : 0;
  if (at >= w.size()) return false;
  const std::string event = w[at++];
  const std::vector<std::string> args(w.begin() + long(at), w.end());
  if (event == "plug" || event == "unplug" || event == "error") {
    e.kind = event == "plug" ? PadScriptEvent::PLUG : event == "unplug" ? PadScriptEvent::UNPLUG : PadScriptEvent::ERROR;
    return args.empty();
  }
  if (event == "buttons") {
    e.kind = PadScriptEvent::BUTTONS;
    for (const std::string& a : args) {
      // Adds nothing but clears nothing either: "cross none" still holds cross.
      if (a == "none") continue;
      // Numbers are tried before names; no button name starts with a digit, so the two cannot be
      // confused.
      if (number(a, 0xFFFF, n)) {
        e.buttons = uint16_t(e.buttons | n);
        continue;
      }
      const auto name = std::find_if(std::begin(kButtonNames), std::end(kButtonNames),
                                     [&](const char* b) { return a == b; });
      if (name == std::end(kButtonNames)) return false;
      e.buttons = uint16_t(e.buttons | 1u << (name - std::begin(kButtonNames)));
    }
    return true;
  }
  if (event == "sticks") {
    e.kind = PadScriptEvent::STICKS;
    if (args.size() != 4) return false;
    for (int i = 0; i < 4; ++i) {
      if (!number(args[size_t(i)], 255, n)) return false;
      e.sticks[i] = uint8_t(n);
    }
    return true;
  }
  if (event == "mode") {
    if (args.size() != 1) return false;
    if (args[0] == "accept") e.kind = PadScriptEvent::MODE_ACCEPT;
    else if (args[0] == "refuse") e.kind = PadScriptEvent::MODE_REFUSE;
    else if (args[0] == "fail") e.kind = PadScriptEvent::MODE_FAIL;
    else return false;
    return true;
  }
  if (event == "id") {
    e.kind = PadScriptEvent::ID;
    if (args.size() != 1 || !number(args[0], 15, n)) return false;
    e.id = int(n);
    return true;
  }
  return false;
}

// The events of a script, or the number of its first bad line.
bool reference(const std::string& text, std::vector<PadScriptEvent>& events, int& badLine) {
  size_t start = 0;
  // The count advances on skipped lines too, so badLine is the line's place in the file, from 1.
  // An empty text has no lines and succeeds without events.
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(start, end - start);
    start = end + 1;
    l = l.substr(0, l.find('#'));
    // This set is narrower than isSpace: a line of only '\v' or '\f' goes on to line(), yields no
    // words and is refused.
    if (l.find_first_not_of(" \t\r") == std::string::npos) continue;
    PadScriptEvent e;
    if (!line(l, e)) {
      badLine = number;
      return false;
    }
    events.push_back(e);
  }
  // By frame, a frame's events in the order of their lines.
  std::vector<size_t> order(events.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::sort is not stable, so equal frames are told apart by index. Frames 9, 3, 9 give the
  // order 1, 0, 2.
  std::sort(order.begin(), order.end(), [&events](size_t a, size_t b) {
    return events[a].frame < events[b].frame || (events[a].frame == events[b].frame && a < b);
  });
  std::vector<PadScriptEvent> sorted;
  sorted.reserve(events.size());
  for (size_t i : order) sorted.push_back(events[i]);
  events.swap(sorted);
  return true;
}

// Compares field by field, so padding bytes cannot make equal events differ.
bool same(const PadScriptEvent& a, const PadScriptEvent& b) {
  return a.frame == b.frame && a.port == b.port && a.kind == b.kind && a.buttons == b.buttons &&
         std::memcmp(a.sticks, b.sticks, 4) == 0 && a.id == b.id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader is the host layer's, whose memory is the system's.
  fuzz::OwnMemory own;
  // Built with an explicit size, so the text does not end at the first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<PadScriptEvent> got, want;
  std::string error;
  int badLine = 0;
  const bool ok = run::parsePadScript(text, got, error);
  const bool wantOk = reference(text, want, badLine);
  // Once both verdicts agree, a refusal means reference() has set badLine.
  fuzz::check(ok == wantOk, ok ? "a bad script was read" : "a good script was refused");
  if (!ok) {
    const std::string prefix = "pad script line " + std::to_string(badLine) + ": ";
    fuzz::check(error.compare(0, prefix.size(), prefix) == 0, "the refusal names another line");
    return 0;
  }
  // The sizes are compared first because the loop indexes want by got's count.
  fuzz::check(got.size() == want.size(), "another number of events");
  for (size_t i = 0; i < got.size(); ++i) fuzz::check(same(got[i], want[i]), "an event read otherwise");
  return 0;
}
