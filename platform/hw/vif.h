// VIF0 and VIF1 on the host: a word stream of VIF codes and their data,
// fed by the DMA channel, unpacked into VU data memory, MPG into micro
// memory, MSCAL starting the VU, DIRECT to the GIF's PATH2 and MSKPATH3
// gating PATH3. Codes the engine never sends fail loudly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

class Vu;

class Vif {
 public:
  Vif(int index, Vu& vu);

  // Consumes words from the stream; answers how many. It stops early when
  // the VIF stalls (interrupt bit, FLUSHA while PATH3 is inside a packet)
  // or yields to PATH3 after unmasking it.
  size_t feed(const uint32_t* words, size_t count);

  // Stalled by a code's interrupt bit until FBRST STC.
  bool interruptStalled() const { return intStall_; }
  // Waiting for PATH3 (FLUSHA).
  bool waitingForPath3() const { return waitPath3_; }
  // Inside a code (waiting for its data).
  bool busy() const { return inCode_; }

  uint32_t readStat() const;
  void writeFbrst(uint32_t value);
  uint32_t readErr() const { return err_; }
  void writeErr(uint32_t value) { err_ = value & 7; }
  // VIF1_STAT bit 23 (FDR): GS to memory.
  void setDirection(bool toMemory) { fdr_ = toMemory; }
  bool direction() const { return fdr_; }

  // Register file (for tests and the double-buffer users).
  uint32_t tops() const { return tops_; }
  uint32_t top() const { return top_; }
  uint32_t base() const { return base_; }
  uint32_t offset() const { return ofst_; }
  const uint32_t* row() const { return row_; }
  uint32_t mask() const { return mask_; }

  void reset();

 private:
  bool startCode(uint32_t code, const uint32_t* rest, size_t available, size_t* used);
  uint32_t dataWords(uint32_t code) const;
  void execute(uint32_t code, const uint32_t* data);
  void unpack(uint32_t code, const uint32_t* data);
  void mpg(uint32_t code, const uint32_t* data);
  void mscal(uint32_t address);
  [[noreturn]] void fail(const char* what, uint32_t code) const;

  int index_;
  Vu& vu_;
  // Registers.
  uint32_t row_[4], col_[4];
  uint32_t mask_ = 0, mode_ = 0, cl_ = 0, wl_ = 0;
  uint32_t base_ = 0, ofst_ = 0, tops_ = 0, top_ = 0, dbf_ = 0;
  uint32_t err_ = 0;
  bool fdr_ = false;
  // Stream state.
  uint64_t position_ = 0;   // words consumed, for alignment checks
  bool inCode_ = false;
  uint32_t code_ = 0;
  uint32_t need_ = 0;       // data words of the current code
  uint32_t have_ = 0;       // of which buffered
  uint32_t directLeft_ = 0; // DIRECT quadwords still to pass on
  uint32_t partial_[4];
  uint32_t partialWords_ = 0;
  bool intStall_ = false, intFlag_ = false, waitPath3_ = false, yield_ = false;
  uint32_t buffer_[1024];
};

Vif& vif0();
Vif& vif1();

}  // namespace hw
