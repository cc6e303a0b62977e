// Rule programs: the input's bytes are the choices of the rule program
// maker the script tests use (tests/game/script/ruleprograms.h), which
// writes a program that ends. It runs the plain way and the fast way, with
// and without a listener hearing every line (and, with LINE instructions,
// one that also reads the top-level variables as it hears), compiled with
// LINE instructions and without; a way that leaves other than the plain
// way leaves (result, top-level variables, reports, log lines, lines
// heard, variables read, notes sent, wakes), a run the step budget cuts
// short, or a plain run that does not end (the maker's fault) stops the
// run with the program and both outcomes. On a
// limited engine heap a way that answered out of memory is compared with
// nothing (nor is any where the plain way did); every other difference
// still stops the run.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz.h"
#include "game/script/ruleprograms.h"
#include "game/script/ruleways.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A program takes a few thousand choices at most; the rest would go
  // unread.
  if (size > 1 << 14) return 0;
  std::string text;
  {
    fuzz::OwnMemory own;
    ruleprograms::ByteChoices choices(data, size);
    ruleprograms::ProgramMaker maker(choices);
    text = ruleprograms::ProgramMaker::join(maker.statements());
  }
  const std::string failure = ruleprograms::checkProgram(text, 20000000, true);
  if (failure.empty()) return 0;
  std::fprintf(stderr, "%s\nThe program:\n%s", failure.c_str(), text.c_str());
  fuzz::fail("a way leaves other than the plain way leaves");
}
