/*
 * Builds GS image-transfer records, resets the graphics paths and produces the vertical blank.
 * gsResetGraph chooses the video mode and starts the blanks, which then come from one of two
 * sources. With the host clock a ticker thread raises them at fixed deadlines; with the
 * deterministic clock eeVblankPoll and eeVblankIdle compare nextIndex with the EE clock. Both
 * sources end in raise and share one Vblank record under its lock.
 */
#include "ee/libgraph.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ee/eeclock.h"
#include "ee/intc.h"
#include "ee/kernel.h"
#include "hw/gs.h"
#include "hw/gif.h"
#include "hw/hostmem.h"
#include "hw/regbus.h"
#include "hw/vu.h"
#include "run/window.h"

namespace {

int bitsPerPixel(int psm) {
  switch (psm) {
    case 0x00: case 0x30: return 32;             // PSMCT32, PSMZ32
    case 0x01: case 0x31: return 24;             // PSMCT24, PSMZ24
    case 0x02: case 0x0A: case 0x32: case 0x3A: return 16;
    case 0x13: case 0x1B: return 8;              // PSMT8, PSMT8H
    case 0x14: case 0x24: case 0x2C: return 4;   // PSMT4, PSMT4HL, PSMT4HH
    default: return 0;
  }
}

// The lock guards the fields except count, which is atomic so that eeVblankCount can read it
// without locking.
struct Vblank {
  std::mutex lock;
  std::condition_variable wake;
  pthread_t ticker{};
  bool ticking = false;  // ticker runs and is to be joined
  bool stop = false;
  int video = 2;
  uint64_t nextIndex = 1;   // deterministic: index of the next vertical blank
  std::atomic<uint64_t> count{0};
  GsResetRecord reset{};
};

Vblank& vblank() {
  static Vblank* v = hostmem::make<Vblank>();
  return *v;
}

// Bus cycles at the start of vertical blank n.
uint64_t vblankCycles(int video, uint64_t n) {
  // Each blank is computed from n rather than added to the last, so rounding down never
  // accumulates. Any mode but 3 gets 60000/1001, about 59.94 per second.
  if (video == 3) return n * EE_BUS_HZ / 50;
  return n * EE_BUS_HZ * 1001 / 60000;
}

// The count rises before the interrupt is raised, so a handler already sees its own blank counted.
void raise(Vblank& v) {
  v.count.fetch_add(1);
  eeRaiseInterrupt(INTC_VBLANK_START);
}

// Deadlines are all measured from one start, so a late wake-up does not delay the blanks after it.
// The lock is held except during the wait.
void tickerMain() {
  Vblank& v = vblank();
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> guard(v.lock);
  for (uint64_t n = 1; !v.stop; ++n) {
    // Cycles times 1000000000 would soon overflow 64 bits, hence the 128-bit product.
    const auto due = start + std::chrono::nanoseconds(uint64_t((unsigned __int128)vblankCycles(v.video, n) * 1000000000u / EE_BUS_HZ));
    // Answers true only when stop is set; a spurious wake-up goes on waiting until the deadline.
    if (v.wake.wait_until(guard, due, [&] { return v.stop; })) break;
    raise(v);
  }
}

}  // namespace

int sceGsSetDefLoadImage(GsLoadImage* lp, int dbp, int dbw, int dpsm, int x, int y, int w, int h) {
  const int bits = bitsPerPixel(dpsm);
  if (!lp || bits == 0 || w <= 0 || h <= 0) return -1;
  // Rounds up twice: 3 x 3 pixels of 24 bits are 216 bits, 27 bytes, 2 quadwords.
  const uint64_t bytes = (uint64_t(w) * uint64_t(h) * uint64_t(bits) + 7) / 8;
  const uint64_t qwords = (bytes + 15) / 16;
  // NLOOP has 15 bits, so one tag carries at most 0x7FFF quadwords. Failures return before lp is
  // written.
  if (qwords > 0x7FFF) return -1;
  // Register descriptor 0xE is A+D: the first half of each following quadword is data, the second
  // the GS register it goes to.
  const uint64_t ad = 0xE;
  lp->giftag0[0] = 4 | uint64_t(1) << 60;  // NLOOP 4, PACKED, NREG 1
  lp->giftag0[1] = ad;
  lp->bitbltbuf[0] = (uint64_t(dbp) & 0x3FFF) << 32 | (uint64_t(dbw) & 0x3F) << 48 | (uint64_t(dpsm) & 0x3F) << 56;
  lp->bitbltbuf[1] = gs::BITBLTBUF;
  lp->trxpos[0] = (uint64_t(x) & 0x7FF) << 32 | (uint64_t(y) & 0x7FF) << 48;
  lp->trxpos[1] = gs::TRXPOS;
  lp->trxreg[0] = (uint64_t(w) & 0xFFF) | (uint64_t(h) & 0xFFF) << 32;
  lp->trxreg[1] = gs::TRXREG;
  lp->trxdir[0] = 0;
  lp->trxdir[1] = gs::TRXDIR;
  lp->giftag1[0] = qwords | uint64_t(1) << 15 | uint64_t(2) << 58;  // IMAGE, EOP
  lp->giftag1[1] = 0;
  return int(qwords);
}

void gsResetGraph(int fullReset, int interlace, int video, int fieldFrame) {
  Vblank& v = vblank();
  {
    std::lock_guard<std::mutex> guard(v.lock);
    v.reset.count += 1;
    v.reset.fullReset = fullReset;
    v.reset.interlace = interlace;
    v.reset.video = video;
    v.reset.fieldFrame = fieldFrame;
    v.video = video;
  }
  hw::regWrite64(hw::GS_SMODE2, uint64_t(interlace & 1) | uint64_t(fieldFrame & 1) << 1);
  hw::regWrite64(hw::GS_PMODE, 0);
  gsResetPath();
  if (eeClockDeterministic()) {
    std::lock_guard<std::mutex> guard(v.lock);
    // Vertical blanks continue from the current EE time.
    uint64_t n = 1;
    while (vblankCycles(v.video, n) <= eeClockCycles()) ++n;
    // The first blank strictly after now: one due exactly at the current cycle counts as past.
    v.nextIndex = n;
    return;
  }
  // The old ticker must have ended before stop is cleared, or it would run on beside the new one.
  // The call takes the lock itself, so it must not be held here.
  eeVblankStop();
  std::lock_guard<std::mutex> guard(v.lock);
  v.stop = false;
  hostmem::startHostThread([](uint64_t) { tickerMain(); }, 0, &v.ticker);
  v.ticking = true;
}

GsResetRecord gsLastReset() {
  Vblank& v = vblank();
  std::lock_guard<std::mutex> guard(v.lock);
  return v.reset;
}

void gsResetPath() {
  hw::regWrite32(hw::VIF1_FBRST, 1);
  hw::regWrite32(hw::GIF_CTRL, 1);
}

uint64_t gsGetImr() { return hw::regRead64(hw::GS_IMR); }

uint64_t gsPutImr(uint64_t mask) {
  const uint64_t old = gsGetImr();
  hw::regWrite64(hw::GS_IMR, mask);
  return old;
}

void gsFrameShown() {
  hostmem::Scope host;
  run::displayOutput().present(hw::gsModel());
}

bool gsTakeCloseRequest() {
  hostmem::Scope host;
  return run::displayOutput().takeCloseRequest();
}

uint32_t eeVuStatusWord() { return hw::vuStatusWord(); }

void eeVblankPoll() {
  if (!eeClockDeterministic()) return;
  Vblank& v = vblank();
  bool due;
  {
    std::lock_guard<std::mutex> guard(v.lock);
    if (v.reset.count == 0) return;
    due = vblankCycles(v.video, v.nextIndex) <= eeClockCycles();
    // Skips all blanks already due but raises one interrupt for them: with 5, 6 and 7 due,
    // nextIndex becomes 8 and the count rises by one.
    if (due) {
      while (vblankCycles(v.video, v.nextIndex) <= eeClockCycles()) ++v.nextIndex;
    }
  }
  if (due) raise(v);
}

void eeVblankIdle() {
  const uint64_t due = eeVblankNextCycles();
  if (due == UINT64_MAX) return;
  // Stepped outside the lock: the step waits for the IOP to settle.
  eeClockStepTo(due);
  eeVblankPoll();
}

uint64_t eeVblankNextCycles() {
  if (!eeClockDeterministic()) return UINT64_MAX;
  Vblank& v = vblank();
  std::lock_guard<std::mutex> guard(v.lock);
  if (v.reset.count == 0) return UINT64_MAX;
  return vblankCycles(v.video, v.nextIndex);
}

uint64_t eeVblankCount() { return vblank().count.load(); }

// Swapping ticking out under the lock lets just one caller join the thread; a call with no ticker
// joins nothing. The join comes after the lock is released because the ticker needs it to leave
// its wait.
void eeVblankStop() {
  Vblank& v = vblank();
  pthread_t t{};
  bool ticking = false;
  {
    std::lock_guard<std::mutex> guard(v.lock);
    v.stop = true;
    t = v.ticker;
    std::swap(ticking, v.ticking);
  }
  v.wake.notify_all();
  if (ticking) pthread_join(t, nullptr);
}
