// VU0 and VU1 on the host. Micro memory holds what MPG (or the EE) loaded:
// the engine's code section fills it with marker words, each naming a
// program fragment and the word's offset in it. Starting a VU at an address
// runs the registered C++ body of the fragment whose first word is there;
// the body answers how the program goes on: fall through into the fragment
// that follows, jump (JR) to an address, or end (E bit).
//
// Bodies work on the data memory, the registers (VU0 shares the maths
// manager's register file) and TOP/TOPS. Every data-memory access is
// checked; so are the fragment words. Failures are loud and name the
// address.
#pragma once

#include <cstdint>

#include "hw/vu0regs.h"

namespace hw {

// Marker words: bits 63-48 the magic, 47-32 the fragment id, 31-16 the
// word's offset in the fragment, 15-0 the fragment's length.
constexpr uint64_t VU_MARKER_MAGIC = 0x5A59;
constexpr uint32_t VU_FRAGMENT_MAX = 1024;

inline uint64_t vuMarkerWord(uint32_t id, uint32_t offset, uint32_t length) {
  return VU_MARKER_MAGIC << 48 | uint64_t(id & 0xFFFF) << 32 | uint64_t(offset & 0xFFFF) << 16 |
         uint64_t(length & 0xFFFF);
}

// How a fragment's program goes on.
struct VuStep {
  enum Kind { NEXT, JUMP, END } kind;
  uint32_t target;  // JUMP: micro-memory address in 64-bit words
  static VuStep next() { return {NEXT, 0}; }
  static VuStep jump(uint32_t address) { return {JUMP, address}; }
  static VuStep end() { return {END, 0}; }
};

class Vu;
typedef VuStep (*VuBody)(Vu& vu);

// Registers a fragment body under id (below VU_FRAGMENT_MAX); false when
// the id is taken or out of range.
bool vuRegisterFragment(uint32_t id, const char* name, uint32_t length, VuBody body);
// Writes the fragment's `length` marker words to out; false for an unknown id.
bool vuFragmentCode(uint32_t id, uint64_t* out);

class Vu {
 public:
  Vu(int index, uint32_t microWords, uint32_t dataQwords, Hw::Vu0Registers& registers);
  ~Vu();
  Vu(const Vu&) = delete;
  Vu& operator=(const Vu&) = delete;

  int index() const { return index_; }
  uint32_t microWords() const { return microWords_; }
  uint32_t dataQwords() const { return dataQwords_; }
  // Micro memory. Whoever takes the pointer may write through it: the
  // fragments found there are checked again at their next start.
  uint64_t* micro() {
    ++microVersion_;
    return micro_;
  }
  uint32_t (*data())[4] { return data_; }

  // Checked data-memory access, by quadword address.
  uint32_t* word(uint32_t address) {
    if (address >= dataQwords_) outside(address);
    return data_[address];
  }
  float* vec(uint32_t address) { return reinterpret_cast<float*>(word(address)); }
  // Range check for n quadwords from address.
  void check(uint32_t address, uint32_t count, const char* what) const {
    if (address >= dataQwords_ || count > dataQwords_ - address) outsideRange(address, count, what);
  }

  Hw::Vu0Registers& regs() { return regs_; }
  // VIF double buffering: TOP is the buffer of the current call.
  uint32_t top() const { return top_; }
  uint32_t tops() const { return tops_; }
  void setTop(uint32_t top, uint32_t tops) { top_ = top; tops_ = tops; }

  // XGKICK of the GIF packet at a data-memory address (VU1 only).
  void xgkick(uint32_t address);

  // Runs the program from a micro-memory address until E.
  void run(uint32_t address);
  // The body of the fragment that starts at a micro-memory address, checked
  // as run checks it (loud when there is none).
  VuBody bodyAt(uint32_t address);
  bool running() const { return running_; }

  void reset();

 private:
  uint32_t entryLength(uint32_t address, uint32_t* id) const;
  // The fragment id and length at a start address, through the cache.
  uint32_t entry(uint32_t address, uint32_t* id);
  [[noreturn]] void outside(uint32_t address) const;
  [[noreturn]] void outsideRange(uint32_t address, uint32_t count, const char* what) const;

  // A fragment entry checked intact, valid while micro memory is unchanged.
  struct Checked {
    uint32_t version;
    uint16_t id, length;
  };

  int index_;
  uint32_t microWords_, dataQwords_;
  uint64_t* micro_;
  Checked* checked_;
  uint32_t microVersion_ = 1;
  uint32_t (*data_)[4];
  Hw::Vu0Registers& regs_;
  uint32_t top_ = 0, tops_ = 0;
  bool running_ = false;
};

Vu& vu0();
Vu& vu1();

// A micro call of VU0 from macro mode (VCALLMS).
void vu0CallMicro(uint32_t address);

// The VU status word (COP2 control register 29): bit 0 VU0 running,
// bit 8 VU1 running.
uint32_t vuStatusWord();

// VU arithmetic: no infinities or NaN. Inputs that are infinite or NaN
// count as the largest float of their sign, results that overflow become
// the largest float, denormals are zero; conversions to integer saturate.
float vuFloat(float x);
float vuAdd(float a, float b);
float vuSub(float a, float b);
float vuMul(float a, float b);
float vuMadd(float acc, float a, float b);  // acc + a * b, rounded twice
float vuDiv(float a, float b);
float vuSqrt(float a);   // of |a|
float vuRsqrt(float a, float b);  // a / sqrt(|b|)
int32_t vuFtoi(float a, int fractionBits);   // FTOI0/4/12/15: truncates
float vuItof(int32_t a, int fractionBits);   // ITOF0/4/12/15

}  // namespace hw
