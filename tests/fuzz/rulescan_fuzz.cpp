// Rule script scanner: every token of the input must be one the language
// has, names must be well formed and no keyword, the line counter never
// goes back, and the scanner ends within one token per input byte.
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz.h"
#include "game/script/rulelex.h"
#include "game/script/scriptparse.h"
#include "piece_input.h"
#include "utils/zstring.h"

namespace {

// The comparison works on a lower-cased copy, so "Then" or "WHILE" counts as a keyword just as
// "then" does, and the scanner may hand out neither as a name.
bool isKeyword(const std::string& name) {
  static const char* const words[] = {"then", "fork", "and", "or", "in", "not", "true", "false",
                                      "do", "as", "function", "if", "else", "event", "declare", "while",
                                      "return", "exit", "for", "terminated", "rule", "import", "on"};
  std::string lower = name;
  for (char& c : lower) c = (char)std::tolower((unsigned char)c);
  for (const char* w : words) {
    if (lower == w) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  fuzz::PieceInput stream(data, size, 61);
  ruleLexRestart(&stream);
  ruleLexBegin();
  s32 line = 1;
  size_t tokens = 0;
  for (;;) {
    const int token = ruleLex();
    if (token == 0) break;
    // A token has to use up at least one byte. An input of size 0 may therefore give none, and a
    // scanner that stands still is stopped after size + 1 tokens instead of looping for good.
    fuzz::check(++tokens <= size, "more tokens than input bytes");
    fuzz::check(token >= 259 && token <= 321 && token != 290 && token != 291, "a token the language does not have");
    if (token == 259) {
      fuzz::OwnMemory own;
      const std::string name = rulelval.str->cStr();
      // A leading digit is refused here although the loop below would accept it: "_a1" passes and
      // "1a" does not.
      fuzz::check(!name.empty() && (std::isalpha((unsigned char)name[0]) || name[0] == '_'), "a malformed name");
      for (char c : name) fuzz::check(std::isalnum((unsigned char)c) || c == '_', "a malformed name");
      fuzz::check(!isKeyword(name), "a keyword scanned as a name");
    }
    if (token == 261) fuzz::check(rulelval.integer >= 0, "a negative integer literal");
    // Equal line numbers are fine, since several tokens can share a line; a step back is the
    // failure. Counting starts at 1.
    fuzz::check(ruleLexLine() >= line, "the line counter went back");
    line = ruleLexLine();
  }
  // Asking again after the end must give 0 again.
  fuzz::check(ruleLex() == 0, "tokens after the end of input");
  ruleDropStrings();
  ruleLexEnd();
  return 0;
}
