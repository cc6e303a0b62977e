/*
 * Turns a text script of timed pad events into a list ordered by frame and hands it over when the
 * pad module starts. padmanStart calls installPadScriptFromEnvironment, which reads the file into
 * memory, has parsePadScript split it into lines and parseLine decode each one, then passes the
 * result to padHostSetScript. Parsing stops at the first bad line; the reason travels back as a
 * string, and the install step reports it with the file's path. No events are installed unless the
 * whole file was read and parsed.
 */
#include "run/padscript.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "hw/hostnumber.h"
#include "hw/hosttext.h"
#include "iop/iopmodule.h"
#include "run/outcome.h"

namespace run {
namespace {

struct ButtonName {
  const char* name;
  uint16_t bit;
};
// One separate bit per name, so that names combine by OR: "l1 cross" gives 0x0004 | 0x0040 =
// 0x0044.
const ButtonName kButtons[] = {
    {"l2", 0x0001},    {"r2", 0x0002},     {"l1", 0x0004},    {"r1", 0x0008},
    {"triangle", 0x0010}, {"circle", 0x0020}, {"cross", 0x0040}, {"square", 0x0080},
    {"select", 0x0100}, {"l3", 0x0200},     {"r3", 0x0400},    {"start", 0x0800},
    {"up", 0x1000},    {"right", 0x2000},  {"down", 0x4000},  {"left", 0x8000},
};

// A number in decimal, or in hexadecimal after "0x", no larger than max
// (hw/hostnumber.h).
hostnumber::Read readNumber(const std::string& word, uint64_t max, uint64_t& out) {
  return hostnumber::read(word.data(), word.size(), max, &out);
}

// Folds "too large" and "not a number" into one false, for events whose message is the same in
// both cases.
bool parseNumber(const std::string& word, uint64_t max, uint64_t& out) {
  return readNumber(word, max, out) == hostnumber::Read::kNumber;
}

// A word as a message quotes it (hw/hosttext.h).
std::string shown(const std::string& word) {
  std::string out;
  for (const char c : word) {
    char b[5];
    hosttext::showByte(static_cast<unsigned char>(c), b);
    out += b;
  }
  return out;
}

// Each failing return uses the comma operator: it stores the reason in why, then yields false. On
// success why is left alone.
bool parseLine(const std::string& line, PadScriptEvent& e, std::string& why) {
  std::istringstream in(line);
  std::string word;
  uint64_t n = 0;
  e = PadScriptEvent{};
  if (!(in >> word)) return why = "a frame number comes first", false;
  switch (readNumber(word, ~uint64_t(0), n)) {
    case hostnumber::Read::kNumber:
      break;
    case hostnumber::Read::kTooLarge:
      return why = "frame number " + shown(word) + " is larger than " + std::to_string(~uint64_t(0)), false;
    case hostnumber::Read::kNotANumber:
      return why = "a frame number comes first, not \"" + shown(word) + "\"", false;
  }
  e.frame = n;
  if (!(in >> word)) return why = "an event must follow the frame", false;
  if (word == "p0" || word == "p1") {
    // The word is exactly "p0" or "p1" here, so its second character less '0' is the port. Without
    // a port word, e keeps the default one.
    e.port = word[1] - '0';
    if (!(in >> word)) return why = "an event must follow the port", false;
  }
  std::vector<std::string> args;
  for (std::string a; in >> a;) args.push_back(a);
  if (word == "plug" || word == "unplug" || word == "error") {
    e.kind = word == "plug" ? PadScriptEvent::PLUG : word == "unplug" ? PadScriptEvent::UNPLUG : PadScriptEvent::ERROR;
    return args.empty() || (why = word + " takes no arguments", false);
  }
  if (word == "buttons") {
    e.kind = PadScriptEvent::BUTTONS;
    // Names and masks may be mixed and are ORed together: "cross 0x0800" gives 0x0840. "none" adds
    // nothing and does not undo the names beside it.
    for (const std::string& a : args) {
      if (a == "none") continue;
      const hostnumber::Read mask = readNumber(a, 0xFFFF, n);
      if (mask == hostnumber::Read::kNumber) {
        e.buttons |= uint16_t(n);
        continue;
      }
      if (mask == hostnumber::Read::kTooLarge) return why = "button mask " + shown(a) + " is larger than 0xFFFF", false;
      // Only a word that is no number gets here. The comparison is exact, so "Cross" is an unknown
      // button.
      const auto it = std::find_if(std::begin(kButtons), std::end(kButtons),
                                   [&](const ButtonName& b) { return a == b.name; });
      if (it == std::end(kButtons)) return why = "unknown button \"" + shown(a) + "\"", false;
      e.buttons |= it->bit;
    }
    return true;
  }
  if (word == "sticks") {
    e.kind = PadScriptEvent::STICKS;
    if (args.size() != 4) return why = "sticks takes four values 0-255", false;
    for (int i = 0; i < 4; ++i) {
      if (!parseNumber(args[i], 255, n)) return why = "sticks takes four values 0-255", false;
      e.sticks[i] = uint8_t(n);
    }
    return true;
  }
  if (word == "mode") {
    if (args.size() != 1) return why = "mode takes accept, refuse or fail", false;
    if (args[0] == "accept") e.kind = PadScriptEvent::MODE_ACCEPT;
    else if (args[0] == "refuse") e.kind = PadScriptEvent::MODE_REFUSE;
    else if (args[0] == "fail") e.kind = PadScriptEvent::MODE_FAIL;
    else return why = "mode takes accept, refuse or fail", false;
    return true;
  }
  if (word == "id") {
    e.kind = PadScriptEvent::ID;
    if (args.size() != 1 || !parseNumber(args[0], 15, n)) return why = "id takes a number 0-15", false;
    e.id = int(n);
    return true;
  }
  return why = "unknown event \"" + shown(word) + "\"", false;
}

// A script that cannot be used stops the run (told once, with the reason);
// the pad driver starts all the same, without it, so that the loader has
// no failed module to report on the program's standard output.
int padmanStart(int, char**) {
  if (!installPadScriptFromEnvironment()) padHostSetScript(nullptr, 0);
  return iop::RESIDENT_END;
}

iop::ModuleRegistration g_padman("padman.irx", padmanStart);

}  // namespace

// After a false return events still holds the lines parsed before the bad one, unsorted, so the
// result must be tested first.
bool parsePadScript(const std::string& text, std::vector<PadScriptEvent>& events, std::string& error) {
  events.clear();
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines are counted too, so the number in a message is the line's place in the
  // file.
  for (int number = 1; std::getline(in, line); ++number) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    // '\r' counts as blank, here and in parseLine's word splitting, so files with CRLF line ends
    // parse alike.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    PadScriptEvent e;
    std::string why;
    if (!parseLine(line, e, why)) {
      error = "pad script line " + std::to_string(number) + ": " + why;
      return false;
    }
    events.push_back(e);
  }
  // Stable, so events of one frame keep the order they were written in.
  std::stable_sort(events.begin(), events.end(),
                   [](const PadScriptEvent& a, const PadScriptEvent& b) { return a.frame < b.frame; });
  return true;
}

bool installPadScriptFromEnvironment() {
  const char* path = std::getenv("ZY_PAD_SCRIPT");
  // Unset or empty counts as success with nothing installed, so padmanStart does not clear the
  // script.
  if (!path || !*path) return true;
  std::string text;
  // A directory opens, and its first read fails with EISDIR. The length is
  // known only once read (a device, a pipe): the reading stops past the limit.
  std::FILE* file = std::fopen(path, "r");
  bool tooLarge = false;
  if (file) {
    char buf[4096];
    for (size_t n; !tooLarge && (n = std::fread(buf, 1, sizeof buf, file)) > 0;) {
      // Tested before the append, so text never outgrows the limit: a file of exactly 4194304
      // bytes passes, one byte more ends the loop.
      tooLarge = text.size() + n > kPadScriptLimit;
      if (!tooLarge) text.append(buf, n);
    }
  }
  // fread returns 0 at the end and on an error alike; ferror tells them apart. The message is made
  // before fclose, which may change errno.
  if (!file || std::ferror(file)) {
    hostFailure("ZY_PAD_SCRIPT=%s: cannot read the pad script: %s", path, std::strerror(errno));
    if (file) std::fclose(file);
    return false;
  }
  std::fclose(file);
  if (tooLarge) {
    hostFailure("ZY_PAD_SCRIPT=%s: cannot read the pad script: larger than %zu bytes", path, kPadScriptLimit);
    return false;
  }
  std::vector<PadScriptEvent> events;
  std::string error;
  if (!parsePadScript(text, events, error)) {
    hostFailure("ZY_PAD_SCRIPT=%s: %s", path, error.c_str());
    return false;
  }
  padHostSetScript(events.data(), events.size());
  return true;
}

}  // namespace run
