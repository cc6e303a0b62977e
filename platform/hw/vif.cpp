/*
 * Decodes a stream of VIF codes that may arrive cut at any word. feed takes one code at a time,
 * asks dataWords how much data follows, gathers it and hands both to execute, which updates
 * registers, fills VU memory or starts the VU. DIRECT data skips that path and goes to the GIF a
 * quadword at a time. What a call leaves unfinished stays in the object, so the next feed resumes
 * there. dataWords and unpack work out element sizes separately and must agree.
 */
#include "hw/vif.h"

#include <cstring>

#include "hw/cpuside.h"
#include "hw/gif.h"
#include "hw/hostmem.h"
#include "hw/hwfatal.h"
#include "hw/vu.h"

namespace hw {
namespace {

enum Cmd : uint32_t {
  NOP = 0x00, STCYCL = 0x01, OFFSET = 0x02, BASE = 0x03, STMOD = 0x05, MSKPATH3 = 0x06,
  FLUSHE = 0x10, FLUSH = 0x11, FLUSHA = 0x13, MSCAL = 0x14, STMASK = 0x20, STROW = 0x30,
  MPG = 0x4A, DIRECT = 0x50,
};

constexpr int kVif0Cause = 4;
constexpr int kVif1Cause = 5;

// Through the library's copy: inlined string moves are slower for the
// kilobytes an UNPACK carries.
void* (*volatile g_copy)(void*, const void*, size_t) = std::memcpy;

uint32_t cmdOf(uint32_t code) { return (code >> 24) & 0x7F; }
uint32_t numOf(uint32_t code) { return (code >> 16) & 0xFF; }

// Sign- or zero-extends the n-bit field at bit position `bit` of data.
uint32_t field(const uint32_t* data, uint32_t bit, uint32_t bits, bool unsignedValue) {
  // A shift by 32 is undefined, so whole words skip the mask. The other widths, 8 and 16, divide
  // 32, so a field lies within one word. A signed 8-bit field at bit 8 of 0x0000F000 is 0xF0 and
  // comes out as 0xFFFFFFF0.
  if (bits == 32) return data[bit >> 5];
  const uint32_t v = (data[bit >> 5] >> (bit & 31)) & ((1u << bits) - 1);
  if (unsignedValue || !(v >> (bits - 1))) return v;
  return v | ~((1u << bits) - 1);
}

}  // namespace

Vif::Vif(int index, Vu& vu) : index_(index), vu_(vu) { reset(); }

void Vif::reset() {
  std::memset(row_, 0, sizeof(row_));
  std::memset(col_, 0, sizeof(col_));
  mask_ = mode_ = cl_ = wl_ = 0;
  base_ = ofst_ = tops_ = top_ = dbf_ = 0;
  err_ = 0;
  fdr_ = false;
  position_ = 0;
  inCode_ = false;
  code_ = need_ = have_ = directLeft_ = partialWords_ = 0;
  intStall_ = intFlag_ = waitPath3_ = yield_ = false;
}

void Vif::fail(const char* what, uint32_t code) const {
  hwFatal("VIF%d: %s (code %08x after %llu words)", index_, what, code,
          (unsigned long long)position_);
}

// The largest answer is 1024, for 256 elements of four 32-bit values, which is just what buffer_
// holds.
uint32_t Vif::dataWords(uint32_t code) const {
  const uint32_t cmd = cmdOf(code);
  const bool vif1 = index_ == 1;
  switch (cmd) {
    case NOP: case STCYCL: case STMOD: case FLUSHE: case MSCAL:
      return 0;
    case OFFSET: case BASE: case MSKPATH3: case FLUSH: case FLUSHA:
      if (!vif1) fail("code exists on VIF1 only", code);
      return 0;
    case STMASK: return 1;
    case STROW: return 4;
    case MPG: return (numOf(code) ? numOf(code) : 256) * 2;
    default: break;
  }
  if ((cmd & 0x60) != 0x60) fail("unsupported VIF code", code);
  const uint32_t vn = (cmd >> 2) & 3, vl = cmd & 3;
  if (vl == 3 && vn != 3) fail("unsupported UNPACK format", code);
  const uint32_t num = numOf(code) ? numOf(code) : 256;
  const uint32_t bits = vl == 3 ? 16 : (vn + 1) * (32 >> vl);
  // Packed data is padded to a whole word: three elements of three 16-bit values are 144 bits, so
  // (144 + 31) / 32 gives 5 words.
  return (num * bits + 31) / 32;
}

size_t Vif::feed(const uint32_t* words, size_t count) {
  size_t i = 0;
  yield_ = false;
  // intStall_ outlives the call, so feed consumes nothing until it is cleared, while yield_ only
  // ends the current call.
  while (i < count && !intStall_ && !yield_) {
    if (directLeft_) {
      // Whole quadwords go straight from the caller's words, but only with partial_ empty;
      // otherwise they would overtake the words held there.
      if (partialWords_ == 0) {
        while (directLeft_ && count - i >= 4) {
          gifFeedPath2(words + i);
          i += 4;
          position_ += 4;
          --directLeft_;
        }
      }
      while (directLeft_ && i < count) {
        partial_[partialWords_++] = words[i++];
        ++position_;
        if (partialWords_ == 4) {
          gifFeedPath2(partial_);
          partialWords_ = 0;
          --directLeft_;
        }
      }
      if (!directLeft_) {
        inCode_ = false;
        execute(code_, nullptr);  // only the interrupt bit is left to handle
      }
      continue;
    }
    if (inCode_) {
      const size_t take = need_ - have_ < count - i ? need_ - have_ : count - i;
      std::memcpy(buffer_ + have_, words + i, take * 4);
      have_ += uint32_t(take);
      i += take;
      position_ += take;
      if (have_ == need_) {
        inCode_ = false;
        execute(code_, buffer_);
      }
      continue;
    }
    const uint32_t code = words[i];
    // The code is left unconsumed, so the next feed meets it again and repeats the test.
    if (cmdOf(code) == FLUSHA && index_ == 1 && gifPath3InPacket()) {
      waitPath3_ = true;
      break;
    }
    waitPath3_ = false;
    ++i;
    ++position_;
    code_ = code;
    if (cmdOf(code) == DIRECT) {
      if (index_ != 1) fail("DIRECT exists on VIF1 only", code);
      // position_ already counts the code itself, so a code in the fourth word of the stream gives
      // 4 and passes.
      if (position_ % 4) fail("DIRECT data does not start on a quadword", code);
      directLeft_ = code & 0xFFFF ? code & 0xFFFF : 0x10000;
      inCode_ = true;
      continue;
    }
    need_ = dataWords(code);
    have_ = 0;
    if (cmdOf(code) == MPG && position_ % 2) fail("MPG code is not on a 64-bit boundary", code);
    if (need_ == 0) {
      execute(code, nullptr);
    } else if (count - i >= need_) {
      const uint32_t* data = words + i;
      i += need_;
      position_ += need_;
      execute(code, data);
    } else {
      inCode_ = true;
    }
  }
  return i;
}

void Vif::execute(uint32_t code, const uint32_t* data) {
  const uint32_t imm = code & 0xFFFF;
  switch (cmdOf(code)) {
    case NOP: case FLUSHE: case FLUSH: case FLUSHA: case DIRECT:
      break;  // the VU and PATH1/PATH2 finish synchronously here
    case STCYCL:
      cl_ = imm & 0xFF;
      wl_ = imm >> 8;
      break;
    case OFFSET:
      ofst_ = imm & 0x3FF;
      dbf_ = 0;
      tops_ = base_;
      break;
    case BASE:
      base_ = imm & 0x3FF;
      dbf_ = 0;
      tops_ = base_;
      break;
    case STMOD:
      mode_ = imm & 3;
      if (mode_ == 3) fail("STMOD 3 is undefined", code);
      break;
    case MSKPATH3: {
      const bool masked = (imm >> 15) & 1;
      gifSetVifMask(masked);
      if (!masked) yield_ = true;  // PATH3 gets the bus for its packet
      break;
    }
    case MSCAL:
      mscal(imm);
      break;
    case STMASK:
      mask_ = data[0];
      break;
    case STROW:
      std::memcpy(row_, data, 16);
      break;
    case MPG:
      mpg(code, data);
      break;
    default:
      unpack(code, data);
      break;
  }
  // The request comes after the code has taken effect, and feed then stops before the next code.
  // Bit 0 of err_ suppresses both the stall and the interrupt.
  if ((code & 0x80000000u) && !(err_ & 1)) {
    intStall_ = intFlag_ = true;
    cpuSide().raiseInterrupt(index_ == 1 ? kVif1Cause : kVif0Cause);
  }
}

void Vif::mscal(uint32_t address) {
  if (index_ == 1) {
    // The program gets the buffer that tops_ named for the UNPACKs so far, and later ones aim at
    // the other. With base_ 256 and ofst_ 128, the first call sees top_ 256 and leaves tops_ at
    // 384; the second sees 384 and leaves 256.
    top_ = tops_;
    dbf_ ^= 1;
    tops_ = base_ + (dbf_ ? ofst_ : 0);
  }
  vu_.setTop(top_, tops_);
  vu_.run(address);
}

void Vif::mpg(uint32_t code, const uint32_t* data) {
  const uint32_t num = numOf(code) ? numOf(code) : 256;
  const uint32_t address = code & 0xFFFF;
  if (address >= vu_.microWords() || num > vu_.microWords() - address)
    hwFatal("VIF%d: MPG of %u instructions at %u runs past the end of micro memory (%u)", index_,
            num, address, vu_.microWords());
  // micro() also voids the VU's cached fragment checks, so the new code is verified before it
  // runs.
  std::memcpy(vu_.micro() + address, data, size_t(num) * 8);
}

void Vif::unpack(uint32_t code, const uint32_t* data) {
  const uint32_t cmd = cmdOf(code);
  const uint32_t vn = (cmd >> 2) & 3, vl = cmd & 3;
  const bool masked = (cmd >> 4) & 1;
  const bool usn = (code >> 14) & 1;
  const uint32_t num = numOf(code) ? numOf(code) : 256;
  uint32_t address = code & 0x3FF;
  if (index_ == 1 && ((code >> 15) & 1)) address += tops_;
  const uint32_t cl = cl_ ? cl_ : 1, wl = wl_ ? wl_ : 1;
  if (wl > cl) fail("UNPACK with a filling write cycle (WL > CL) is not supported", code);
  // Each cycle writes wl quadwords, and the next cycle starts cl quadwords after the last one did.
  // With cl 4 and wl 2, elements 0 to 3 land at offsets 0, 1, 4 and 5. As wl is at most cl, the
  // last element has the highest address, so one test covers them all.
  const uint32_t last = address + ((num - 1) / wl) * cl + (num - 1) % wl;
  if (last >= vu_.dataQwords())
    hwFatal("VIF%d: UNPACK %08x of %u elements at %u writes quadword %u past VU data memory (%u)",
            index_, code, num, address, last, vu_.dataQwords());
  uint32_t(*mem)[4] = vu_.data();

  if (vn == 3 && vl == 0 && !masked && mode_ == 0) {  // V4-32 straight copy
    if (cl == wl) {
      g_copy(mem[address], data, size_t(num) * 16);
    } else {
      for (uint32_t i = 0; i < num; ++i)
        std::memcpy(mem[address + (i / wl) * cl + i % wl], data + 4 * i, 16);
    }
    return;
  }

  const uint32_t comps = vn + 1;
  const uint32_t bits = vl == 3 ? 16 : 32 >> vl;
  for (uint32_t i = 0; i < num; ++i) {
    uint32_t* q = mem[address + (i / wl) * cl + i % wl];
    // The mask and col_ have four rows; the fourth and later writes of a cycle share the last.
    const uint32_t cycle = i % wl < 3 ? i % wl : 3;
    uint32_t value[4];
    if (vl == 3) {  // V4-5: RGBA 5551
      const uint32_t v = field(data, i * 16, 16, true);
      value[0] = (v & 0x1F) << 3;
      value[1] = ((v >> 5) & 0x1F) << 3;
      value[2] = ((v >> 10) & 0x1F) << 3;
      value[3] = ((v >> 15) & 1) << 7;
    } else {
      for (uint32_t c = 0; c < comps; ++c)
        value[c] = field(data, (i * comps + c) * bits, bits, usn);
      if (comps == 1) value[1] = value[2] = value[3] = value[0];
    }
    const uint32_t present = comps == 1 ? 4 : comps;
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t m = masked ? (mask_ >> ((cycle * 4 + c) * 2)) & 3 : 0;
      switch (m) {
        case 0:
          // value[c] is not set for these lanes, so this test must precede the reads below.
          if (c >= present) break;  // not in the data: left as it was
          if (mode_ == 0) {
            q[c] = value[c];
          } else {
            // This is a 32-bit integer addition that wraps. From a row value of 10, inputs 1 and 2
            // give 11 and 12 in mode 1, but 11 and 13 in mode 2, where each sum becomes the next
            // row value.
            q[c] = value[c] + row_[c];
            if (mode_ == 2) row_[c] = q[c];
          }
          break;
        case 1: q[c] = row_[c]; break;
        case 2: q[c] = col_[cycle]; break;
        default: break;  // write-protected
      }
    }
  }
}

uint32_t Vif::readStat() const {
  uint32_t s = 0;
  if (inCode_) s |= directLeft_ ? 3u : 1u;  // VPS: transferring or waiting for data
  if (waitPath3_) s |= 1u << 3;             // VGW
  if (dbf_) s |= 1u << 7;                   // DBF
  if (intStall_) s |= 1u << 10;             // VIS
  if (intFlag_) s |= 1u << 11;              // INT
  if (fdr_) s |= 1u << 23;                  // FDR
  return s;
}

void Vif::writeFbrst(uint32_t value) {
  if (value & 1) {  // RST: drop the code in progress and any stall
    inCode_ = false;
    // Alignment is counted afresh, so the next word fed must be the first of a quadword. The mode,
    // mask and double-buffer registers keep their values.
    position_ = 0;
    code_ = need_ = have_ = directLeft_ = partialWords_ = 0;
    intStall_ = intFlag_ = waitPath3_ = false;
  }
  if (value & 8) intStall_ = intFlag_ = false;  // STC
}

Vif& vif0() {
  static Vif* v = hostmem::make<Vif>(0, vu0());
  return *v;
}

Vif& vif1() {
  static Vif* v = hostmem::make<Vif>(1, vu1());
  return *v;
}

}  // namespace hw
