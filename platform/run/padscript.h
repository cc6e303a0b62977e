// The pad of a host run: a script file (ZY_PAD_SCRIPT) of timed pad states,
// installed into the pad stand-in when "padman.irx" starts. One event per
// line, '#' starts a comment:
//
//   <frame> [p0|p1] plug | unplug | error
//   <frame> [p0|p1] buttons <name>... | buttons 0x<mask> | buttons none
//   <frame> [p0|p1] sticks <right x> <right y> <left x> <left y>
//   <frame> [p0|p1] mode accept | refuse | fail
//   <frame> [p0|p1] id <controller id while digital>
//
// Frames count from the port's opening, 59.94 per second of EE time (the
// deterministic clock's frames in deterministic mode). Button names: l2 r2
// l1 r1 triangle circle cross square select l3 r3 start up right down left.
// Numbers are decimal, or hexadecimal after "0x".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ee/libpad.h"

namespace run {

// Parses a script; false (and the reason in error) on a bad line.
bool parsePadScript(const std::string& text, std::vector<PadScriptEvent>& events,
                    std::string& error);

// The longest pad script read: a change of pad state at every frame for
// half an hour and more. A longer file is not a pad script (a disc image, a
// device, a program).
constexpr size_t kPadScriptLimit = 4u << 20;

// Reads ZY_PAD_SCRIPT, when set, into the pad stand-in; false when it
// cannot be read or parsed: a host failure (run/outcome.h) that names the
// file and the reason (the line's, for a bad line) and stops the run.
bool installPadScriptFromEnvironment();

}  // namespace run
