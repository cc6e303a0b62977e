// The term language: the input text is scanned to its end, then compiled
// into a term; a term that compiles keeps its code and printed form
// through its stored bytes.
#include "fuzz.h"
#include "kernel/kb/kbterm.h"
#include "kernel/kb/termlang.h"

namespace {

const OID* const kNoRecord = nullptr;

void scanAll(const char* text) {
  TermLang::Scanner scanner(text);
  for (;;) {
    const TermLang::TokenValue v = scanner.next();
    delete[] v.text;
    if (v.token == TermLang::TOK_END) break;
  }
}

bool sameCode(const ZytKBTerm& a, const ZytKBTerm& b) {
  const Utils::Vector<u16>* x = a.code();
  const Utils::Vector<u16>* y = b.code();
  if (!x || !y) return x == y;
  if (x->count() != y->count()) return false;
  for (u32 i = 0; i < x->count(); ++i)
    if ((*x)[i] != (*y)[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::text(data, size);
  scanAll(text.c_str());
  ZytKBTerm term(kNoRecord);
  if (TermLang::compile(&term, text.c_str()) != TermLang::COMPILE_OK) return 0;
  // Short of memory the term may not be written or read back: out of memory
  // is then the only answer. A text printed short of memory may be short.
  const fuzz::Refusals refusals;
  const String printed = term.text();
  const bool printedWhole = !refusals.seen();
  const ZyResult written = term.toBytes();
  if (written != ZY_OK) {
    fuzz::check(written == ZY_E_OUTOFMEMORY && refusals.seen(), "stored term not written");
    return 0;
  }
  const std::string bytes = fuzz::bytes(term.bytes(), term.byteLength());
  ZytKBTerm back(kNoRecord);
  const ZyResult read = back.setBytes(bytes.data(), u32(bytes.size()));
  if (read != ZY_OK) {
    fuzz::check(read == ZY_E_OUTOFMEMORY && refusals.seen(), "stored term does not read back");
    return 0;
  }
  fuzz::check(sameCode(term, back), "stored term changes its code");
  const fuzz::Refusals printing;
  const String again = back.text();
  fuzz::check(again == printed || !printedWhole || printing.seen(), "stored term changes its text");
  return 0;
}
