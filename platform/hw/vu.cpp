/*
 * Runs VU programs as chains of registered C++ bodies and supplies scalar VU arithmetic. run looks
 * up the fragment at an address, calls its body and follows the step it answers. Lookups go
 * through a cache tied to a version number of micro memory, so a fragment is compared word by word
 * again only after that number changes. A fragment must be registered before its marker words can
 * be produced or run.
 */
#include "hw/vu.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hw/gif.h"
#include "hw/hostmem.h"
#include "hw/hwfatal.h"

namespace hw {
namespace {

struct Fragment {
  const char* name;
  uint32_t length;
  VuBody body;
};

Fragment* fragments() {
  static Fragment table[VU_FRAGMENT_MAX] = {};
  return table;
}

// Fragment calls of one run beyond which a program is taken to loop.
constexpr uint32_t kMaxSteps = 1000000;

}  // namespace

bool vuRegisterFragment(uint32_t id, const char* name, uint32_t length, VuBody body) {
  if (id >= VU_FRAGMENT_MAX || !body || length == 0 || length > 0xFFFF) return false;
  Fragment& f = fragments()[id];
  if (f.body) return false;
  // Only the pointer to the name is kept, so the string must outlive the table.
  f = Fragment{name ? name : "?", length, body};
  return true;
}

bool vuFragmentCode(uint32_t id, uint64_t* out) {
  if (id >= VU_FRAGMENT_MAX || !fragments()[id].body) return false;
  const uint32_t length = fragments()[id].length;
  // Word 1 of fragment 3 with length 8 is 0x5A59000300010008.
  for (uint32_t i = 0; i < length; ++i) out[i] = vuMarkerWord(id, i, length);
  return true;
}

// calloc leaves every checked_ version at 0 while microVersion_ starts at 1, so no entry counts as
// checked at first.
Vu::Vu(int index, uint32_t microWords, uint32_t dataQwords, Hw::Vu0Registers& registers)
    : index_(index),
      microWords_(microWords),
      dataQwords_(dataQwords),
      micro_(static_cast<uint64_t*>(std::calloc(microWords, 8))),
      checked_(static_cast<Checked*>(std::calloc(microWords, sizeof(Checked)))),
      data_(static_cast<uint32_t(*)[4]>(std::calloc(dataQwords, 16))),
      regs_(registers) {
  if (!micro_ || !checked_ || !data_) std::abort();
}

Vu::~Vu() {
  std::free(micro_);
  std::free(checked_);
  std::free(data_);
}

void Vu::reset() {
  ++microVersion_;
  std::memset(micro_, 0, size_t(microWords_) * 8);
  std::memset(data_, 0, size_t(dataQwords_) * 16);
  top_ = tops_ = 0;
  running_ = false;
}

void Vu::outside(uint32_t address) const {
  hwFatal("VU%d: data-memory access at quadword %u is past the end (%u quadwords)", index_, address,
          dataQwords_);
}

void Vu::outsideRange(uint32_t address, uint32_t count, const char* what) const {
  hwFatal("VU%d: %s of %u quadwords at %u runs past the end of data memory", index_, what, count,
          address);
}

void Vu::xgkick(uint32_t address) {
  if (index_ != 1) hwFatal("VU%d: XGKICK exists on VU1 only", index_);
  gifKickPath1(data_, dataQwords_, address);
}

// Answers the length of the fragment that starts at address (and its id),
// failing loudly unless all of its words are intact.
uint32_t Vu::entryLength(uint32_t address, uint32_t* id) const {
  if (address >= microWords_)
    hwFatal("VU%d: start address %u is past the end of micro memory (%u words)", index_, address,
            microWords_);
  const uint64_t w = micro_[address];
  const uint32_t fid = uint32_t(w >> 32) & 0xFFFF;
  const uint32_t offset = uint32_t(w >> 16) & 0xFFFF;
  const uint32_t length = uint32_t(w & 0xFFFF);
  if ((w >> 48) != VU_MARKER_MAGIC || offset != 0 || fid >= VU_FRAGMENT_MAX ||
      !fragments()[fid].body || fragments()[fid].length != length)
    hwFatal("VU%d: micro-memory address %u is not a fragment entry (word %016llx)", index_, address,
            (unsigned long long)w);
  const Fragment& f = fragments()[fid];
  // This must come before the loop, which reads length words from address.
  if (length > microWords_ - address)
    hwFatal("VU%d: fragment \"%s\" at %u runs past the end of micro memory", index_, f.name,
            address);
  for (uint32_t i = 1; i < length; ++i) {
    if (micro_[address + i] != vuMarkerWord(fid, i, length))
      hwFatal("VU%d: fragment \"%s\" at %u is not intact: word %u is %016llx", index_, f.name,
              address, address + i, (unsigned long long)micro_[address + i]);
  }
  *id = fid;
  return length;
}

inline uint32_t Vu::entry(uint32_t address, uint32_t* id) {
  // checked_ has one slot per micro word, so the range test comes first; an address past the end
  // goes on to entryLength and fails there. A call of micro() makes all slots stale, so writers
  // must take the pointer anew for each load.
  if (address < microWords_ && checked_[address].version == microVersion_) {
    *id = checked_[address].id;
    return checked_[address].length;
  }
  const uint32_t length = entryLength(address, id);
  checked_[address] = Checked{microVersion_, uint16_t(*id), uint16_t(length)};
  return length;
}

VuBody Vu::bodyAt(uint32_t address) {
  uint32_t id = 0;
  entry(address, &id);
  return fragments()[id].body;
}

void Vu::run(uint32_t address) {
  running_ = true;
  uint32_t pc = address;
  for (uint32_t steps = 0;; ++steps) {
    if (steps == kMaxSteps) hwFatal("VU%d: the program started at %u does not end", index_, address);
    uint32_t id = 0;
    const uint32_t length = entry(pc, &id);
    const VuStep step = fragments()[id].body(*this);
    if (step.kind == VuStep::END) break;
    // A fragment of 8 words at 100 falls through to 108, where another fragment must start, or
    // entry fails.
    pc = step.kind == VuStep::JUMP ? step.target : pc + length;
  }
  running_ = false;
}

Vu& vu0() {
  static Vu* unit = hostmem::make<Vu>(0, 512, 256, Hw::vu0Registers());
  return *unit;
}

Vu& vu1() {
  // VU1 has registers of its own, while VU0 works on the set that Hw::vu0Registers hands out.
  static Hw::Vu0Registers* registers = hostmem::make<Hw::Vu0Registers>();
  static Vu* unit = hostmem::make<Vu>(1, 2048, 1024, *registers);
  return *unit;
}

void vu0CallMicro(uint32_t address) { vu0().run(address); }

// running_ is set only while run executes, so a bit shows here only to code called from a fragment
// body.
uint32_t vuStatusWord() {
  uint32_t s = 0;
  if (vu0().running()) s |= 1u << 0;
  if (vu1().running()) s |= 1u << 8;
  return s;
}

float vuFloat(float x) {
  if (std::isnan(x) || std::isinf(x)) return std::signbit(x) ? -FLT_MAX : FLT_MAX;
  if (std::fpclassify(x) == FP_SUBNORMAL) return std::signbit(x) ? -0.0f : 0.0f;
  return x;
}

namespace {
float finish(float r, bool negative) {
  if (std::isinf(r) || std::isnan(r)) return negative ? -FLT_MAX : FLT_MAX;
  return vuFloat(r);
}
}  // namespace

float vuAdd(float a, float b) {
  const float r = vuFloat(a) + vuFloat(b);
  return finish(r, std::signbit(r));
}

float vuSub(float a, float b) { return vuAdd(a, -vuFloat(b)); }

float vuMul(float a, float b) {
  a = vuFloat(a);
  b = vuFloat(b);
  return finish(a * b, std::signbit(a) != std::signbit(b));
}

// The product is clamped before the sum: with acc at -FLT_MAX and a positive product past the
// range, the result is 0, not infinity.
float vuMadd(float acc, float a, float b) { return vuAdd(acc, vuMul(a, b)); }

float vuDiv(float a, float b) {
  a = vuFloat(a);
  b = vuFloat(b);
  const bool negative = std::signbit(a) != std::signbit(b);
  // Denormal divisors are zero by now and land here too. 0 / 0 gives FLT_MAX and 1 / -0 gives
  // -FLT_MAX.
  if (b == 0.0f) return negative ? -FLT_MAX : FLT_MAX;
  return finish(a / b, negative);
}

float vuSqrt(float a) { return vuFloat(std::sqrt(std::fabs(vuFloat(a)))); }

// A zero b gives a root of +0, so vuDiv answers the largest float with the sign of a.
float vuRsqrt(float a, float b) { return vuDiv(a, vuSqrt(b)); }

int32_t vuFtoi(float a, int fractionBits) {
  // A double holds the scaled value exactly, and the limits are tested first because an
  // out-of-range cast is undefined. 1.75 with 4 fraction bits gives 28.
  const double v = double(vuFloat(a)) * double(1u << fractionBits);
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return int32_t(v);
}

float vuItof(int32_t a, int fractionBits) {
  return float(double(a) / double(1u << fractionBits));
}

}  // namespace hw
