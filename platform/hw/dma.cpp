/*
 * Models the DMA controller as channel registers plus a loop that carries out the transfers they
 * describe. Setting STR in a channel's CHCR only prepares the transfer and posts a run; dmaRun
 * then gives the channels turns until a whole pass moves nothing. The VIF and GIF channels keep
 * their position in their registers, so a stalled transfer resumes where it stopped, and
 * endChannel clears STR and raises the D_STAT flag. In checking mode the kick records tags and
 * blocks in the order the transfer will read them, so takeSnapshot and readTag must change
 * together.
 */
#include "hw/dma.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "hw/cpuside.h"
#include "hw/gif.h"
#include "hw/gs.h"
#include "hw/hostmem.h"
#include "hw/hwfatal.h"
#include "hw/regbus.h"
#include "hw/vif.h"

namespace hw {
namespace {

// A REF tag's address is that of its data, and the next tag follows this one. For NEXT and CALL
// the address is the next tag's and the data follows the tag. RET and END also have their data
// behind the tag, and their address goes unused.
enum TagId : uint32_t { TAG_NEXT = 2, TAG_REF = 3, TAG_CALL = 5, TAG_RET = 6, TAG_END = 7 };

// What a started transfer will read, copied at the kick. The copies are
// the checker's, not the engine's: host memory.
struct Range {
  uint32_t address;
  uint32_t bytes;
  hostmem::Vector<uint8_t> copy;
};

struct Channel {
  uint32_t chcr = 0, madr = 0, qwc = 0, tadr = 0, sadr = 0;
  uint32_t asr[2] = {0, 0};
  // Entries of asr in use, 0 to 2; readTag mirrors it into CHCR bits 4-5.
  int depth = 0;
  bool ending = false;      // the last tag ends the transfer after its data
  uint32_t wordOffset = 0;  // words of the current quadword already fed to a VIF
  hostmem::Vector<Range> snapshot;
  size_t snapIndex = 0;
  // Points into snapshot, so that vector must not grow or be cleared while this is still in use.
  const Range* block = nullptr;  // snapshot of the data block being read
  bool checking = false;         // the checking mode was on at the kick
};

struct Dmac {
  Channel ch[DMA_CHANNELS];
  uint32_t ctrl = 0, stat = 0, pcr = 0, enable = 0;
  int checking = -1;  // -1 undecided: from the environment
};

Dmac g_dmac;

inline Dmac& dmac() { return g_dmac; }

bool validChannel(int c) { return c == 0 || c == 1 || c == 2 || c == 8 || c == 9; }
bool chainMode(const Channel& c) { return ((c.chcr >> 2) & 3) == 1; }
bool started(const Channel& c) { return (c.chcr & CHCR_STR) != 0; }

const char* channelName(int c) {
  switch (c) {
    case 0: return "DMA channel 0 (VIF0)";
    case 1: return "DMA channel 1 (VIF1)";
    case 2: return "DMA channel 2 (GIF)";
    case 8: return "DMA channel 8 (fromSPR)";
    default: return "DMA channel 9 (toSPR)";
  }
}

// --- checking mode ---------------------------------------------------------

bool addRange(Channel& c, uint32_t address, uint32_t bytes) {
  // Empty ranges are not recorded, so the reading side must not ask nextSnapshot for them either.
  if (bytes == 0) return true;
  Range r{address, bytes, {}};
  // A walk that leaves memory stops here; the transfer itself fails loudly.
  if (!dmaAddressValid(address, bytes)) return false;
  const uint8_t* p = dmaHostPointer(address, bytes, "checking walk");
  r.copy.assign(p, p + bytes);
  c.snapshot.push_back(std::move(r));
  return true;
}

void takeSnapshot(int n, Channel& c) {
  c.snapshot.clear();
  c.snapIndex = 0;
  c.block = nullptr;
  // From the scratchpad, the source is SADR; MADR is the destination and needs no copy.
  if (n == 8) {
    addRange(c, SPR_BASE | (c.sadr & (SPR_SIZE - 1)), c.qwc * 16);
    return;
  }
  if (n == 1 && !(c.chcr & CHCR_DIR)) return;  // reads the GS, not memory
  if (!chainMode(c) || n == 9) {
    addRange(c, c.madr, c.qwc * 16);
    return;
  }
  // A chain kicked with QWC set moves the block at MADR first and only then reads the tag at TADR.
  if (c.qwc && !addRange(c, c.madr, c.qwc * 16)) return;
  uint32_t tadr = c.tadr, asr[2] = {c.asr[0], c.asr[1]};
  int depth = 0;
  // The limit ends the walk of a chain whose tags loop back on themselves.
  for (int steps = 0; steps < (1 << 20); ++steps) {
    if (!addRange(c, tadr, 16)) return;
    uint64_t lo;
    // The tag is decoded from the copy just recorded, so the walk follows exactly what later reads
    // are compared with.
    std::memcpy(&lo, c.snapshot.back().copy.data(), 8);
    const uint32_t qwc = uint32_t(lo & 0xFFFF), id = uint32_t(lo >> 28) & 7;
    const uint32_t addr = uint32_t(lo >> 32);
    uint32_t data = tadr + 16;
    switch (id) {
      case TAG_REF: data = addr; tadr += 16; break;
      case TAG_NEXT: tadr = addr; break;
      case TAG_CALL:
        // A nesting error or unknown id only ends the walk; readTag reports it when the transfer
        // reaches that tag.
        if (depth == 2) return;
        asr[depth++] = tadr + 16 + qwc * 16;
        tadr = addr;
        break;
      case TAG_RET:
        if (depth == 0) return;
        tadr = asr[--depth];
        break;
      case TAG_END: break;
      default: return;
    }
    if (!addRange(c, data, qwc * 16)) return;
    if (id == TAG_END) return;
  }
}

// Hands out the recorded ranges strictly in order. A NEXT tag at 0x1000 with QWC 2 and address
// 0x2000 gives (0x1000, 16), (0x1010, 32), then (0x2000, 16); a rewritten tag shows up as a range
// that does not match.
const Range& nextSnapshot(int n, Channel& c, uint32_t address, uint32_t bytes) {
  if (c.snapIndex >= c.snapshot.size() || c.snapshot[c.snapIndex].address != address ||
      c.snapshot[c.snapIndex].bytes != bytes)
    hwFatal("%s: the chain read 0x%08x (%u bytes), which is not what it held at the kick: "
            "it was rewritten after the transfer started",
            channelName(n), address, bytes);
  return c.snapshot[c.snapIndex++];
}

// Compares [address, address + bytes) with the kick's copy in `r`.
void verify(int n, const Range& r, uint32_t address, uint32_t bytes, const uint8_t* now) {
  // A block that was partly consumed is checked from the advanced MADR, so the offset into the
  // copy can be above zero.
  const uint32_t offset = address - r.address;
  if (std::memcmp(now, r.copy.data() + offset, bytes) != 0) {
    // The compare has already found a difference, so this search stops within the range.
    uint32_t at = 0;
    while (now[at] == r.copy[offset + at]) ++at;
    hwFatal("%s: memory at 0x%08x was written after the transfer started and before the DMA "
            "read it",
            channelName(n), address + at);
  }
}

// --- transfers --------------------------------------------------------------

void endChannel(int n, Channel& c) {
  // MADR and TADR keep their last values for the EE to read. The flag set in stat is what
  // dmaCop0Condition waits for.
  c.chcr &= ~CHCR_STR;
  c.qwc = 0;
  c.wordOffset = 0;
  c.block = nullptr;
  c.snapshot.clear();
  dmac().stat |= 1u << n;
}

// Reads the next tag of a source chain; answers false when the transfer ended.
void readTag(int n, Channel& c) {
  const uint8_t* p = dmaHostPointer(c.tadr, 16, channelName(n));
  if (c.checking) verify(n, nextSnapshot(n, c, c.tadr, 16), c.tadr, 16, p);
  uint64_t lo;
  std::memcpy(&lo, p, 8);
  const uint32_t qwc = uint32_t(lo & 0xFFFF), id = uint32_t(lo >> 28) & 7;
  const uint32_t addr = uint32_t(lo >> 32);
  // The tag's bits 16-31 replace the upper half of CHCR; the lower half, with STR and the mode,
  // stays.
  c.chcr = (c.chcr & 0xFFFF) | uint32_t(lo & 0xFFFF0000u);
  switch (id) {
    case TAG_REF:
      c.madr = addr;
      c.tadr += 16;
      break;
    case TAG_NEXT:
      c.madr = c.tadr + 16;
      c.tadr = addr;
      break;
    case TAG_CALL:
      if (c.depth == 2)
        hwFatal("%s: CALL tag at 0x%08x nests a third call; the stack holds two", channelName(n),
                c.tadr);
      c.madr = c.tadr + 16;
      // The return address is just past this tag's data: a CALL at 0x2000 with QWC 4 pushes 0x2000
      // + 16 + 64 = 0x2050.
      c.asr[c.depth++] = c.tadr + 16 + qwc * 16;
      c.tadr = addr;
      break;
    case TAG_RET:
      if (c.depth == 0)
        hwFatal("%s: RET tag at 0x%08x with an empty call stack", channelName(n), c.tadr);
      c.madr = c.tadr + 16;
      c.tadr = c.asr[--c.depth];
      break;
    case TAG_END:
      c.madr = c.tadr + 16;
      // TADR stays on the END tag; advanceChain ends the channel once the data has moved.
      c.ending = true;
      break;
    default:
      hwFatal("%s: tag %016llx at 0x%08x has id %u, which is not REF, NEXT, CALL, RET or END",
              channelName(n), (unsigned long long)lo, c.tadr, id);
  }
  c.chcr = (c.chcr & ~0x30u) | uint32_t(c.depth) << 4;
  c.qwc = qwc;
  c.wordOffset = 0;
  c.block = nullptr;
  if (qwc && c.checking) c.block = &nextSnapshot(n, c, c.madr, qwc * 16);
}

// Host pointer for the rest of the current data block, checked.
const uint8_t* blockData(int n, Channel& c) {
  const uint32_t bytes = c.qwc * 16;
  const uint8_t* p = dmaHostPointer(c.madr, bytes, channelName(n));
  if (c.block) verify(n, *c.block, c.madr, bytes, p);
  return p;
}

// A block finished or the channel needs its next tag; false when it ended.
bool advanceChain(int n, Channel& c) {
  // In normal mode ending is set from the kick, so the first finished block ends the transfer.
  if (chainMode(c) && !c.ending) {
    readTag(n, c);
    return true;
  }
  endChannel(n, c);
  return false;
}

// Feeds the VIF until it stalls, takes less than offered, or the transfer ends.
bool runVif(int n, Channel& c) {
  Vif& vif = n == 0 ? vif0() : vif1();
  bool progress = false;
  for (;;) {
    if (vif.interruptStalled()) return progress;
    if (c.qwc == 0) {
      progress = true;
      if (!advanceChain(n, c)) return true;
      continue;
    }
    const uint8_t* p = blockData(n, c);
    const size_t words = size_t(c.qwc) * 4 - c.wordOffset;
    const size_t used = vif.feed(reinterpret_cast<const uint32_t*>(p) + c.wordOffset, words);
    if (used) progress = true;
    // The VIF may stop inside a quadword. With QWC 2 and wordOffset 3, five words are offered; if
    // it takes two, total is 5, so MADR moves 16 bytes, QWC drops to 1 and wordOffset becomes 1.
    const size_t total = c.wordOffset + used;
    c.madr += uint32_t(total / 4) * 16;
    c.qwc -= uint32_t(total / 4);
    c.wordOffset = uint32_t(total % 4);
    if (used < words) return progress;
  }
}

bool runGif(int n, Channel& c) {
  bool progress = false;
  for (;;) {
    if (c.qwc == 0) {
      progress = true;
      if (!advanceChain(n, c)) return true;
      continue;
    }
    // The mask holds PATH3 back only between packets; one already begun runs to its end.
    if (!gifPath3InPacket() && !gifPath3Open()) return progress;
    const uint8_t* p = blockData(n, c);
    progress = true;
    while (c.qwc) {
      bool ended = false;
      const size_t taken = gifFeedPath3(p, c.qwc, ended);
      p += 16 * taken;
      c.madr += uint32_t(16 * taken);
      c.qwc -= uint32_t(taken);
      if (ended) {
        // Ends the channel in this turn if nothing is left, so its flag is up before VIF1 runs
        // again. A chain with more tags stays started.
        if (c.qwc == 0 && !(chainMode(c) && !c.ending)) endChannel(n, c);
        return true;  // one packet per turn: VIF1 may mask PATH3 now
      }
    }
  }
}

bool runFromGs(int n, Channel& c) {
  if (!vif1().direction())
    hwFatal("%s: transfer to memory while VIF1_STAT.FDR selects memory to GS", channelName(n));
  uint8_t* p = dmaHostPointer(c.madr, c.qwc * 16, channelName(n));
  // The GS must supply the whole block at once; this direction has no partial progress to resume.
  const size_t got = gsModel().readBack(p, c.qwc);
  if (got != c.qwc)
    hwFatal("%s: %u quadwords asked of the GS, which has only %zu to send", channelName(n), c.qwc,
            got);
  endChannel(n, c);
  return true;
}

bool runScratchpad(int n, Channel& c) {
  if (chainMode(c)) hwFatal("%s: chain mode is not supported on this channel", channelName(n));
  const uint32_t bytes = c.qwc * 16;
  const uint32_t spr = c.sadr & 0x3FFF;
  // No wrapping: with a 16 KB scratchpad, SADR 0x3FF0 takes one quadword but not two.
  if (spr + bytes > SPR_SIZE)
    hwFatal("%s: SADR 0x%04x + %u bytes runs past the scratchpad", channelName(n), spr, bytes);
  uint8_t* mem = dmaHostPointer(c.madr, bytes, channelName(n));
  uint8_t* pad = scratchpad() + spr;
  if (n == 8) {
    if (c.checking && bytes) verify(n, nextSnapshot(n, c, SPR_BASE | spr, bytes), SPR_BASE | spr, bytes, pad);
    std::memmove(mem, pad, bytes);
  } else {
    if (c.checking && bytes) verify(n, nextSnapshot(n, c, c.madr, bytes), c.madr, bytes, mem);
    std::memmove(pad, mem, bytes);
  }
  c.madr += bytes;
  // SADR advances too, so a later kick can continue where this one stopped.
  c.sadr += bytes;
  endChannel(n, c);
  return true;
}

bool runChannel(int n) {
  Channel& c = dmac().ch[n];
  if (!started(c)) return false;
  if (n == 8 || n == 9) return runScratchpad(n, c);
  if (n == 1 && !(c.chcr & CHCR_DIR)) return runFromGs(n, c);
  if (n == 2) return runGif(n, c);
  return runVif(n, c);
}

// A started transfer also moves at the EE's next cooperative point (a yield,
// sleep or wait), as if the hardware had run meanwhile.
std::atomic<bool> g_runPosted{false};

void runPosted(void*) {
  // Cleared before the run, so a transfer started during it can post another.
  g_runPosted.store(false);
  runHardware();
}

void startChannel(int n, Channel& c) {
  // Several kicks before the next cooperative point share one posted run.
  if (!g_runPosted.exchange(true)) cpuSide().postDeferred(runPosted, nullptr);
  c.depth = 0;
  c.ending = !chainMode(c);
  c.wordOffset = 0;
  c.block = nullptr;
  // Fixed for the whole transfer: switching the mode midway would leave reads without a matching
  // snapshot.
  c.checking = dmaChecking();
  if (c.checking) {
    takeSnapshot(n, c);
    // The first block was recorded first and is claimed here. Scratchpad channels claim theirs
    // when they run, and a read from the GS has none.
    if (c.qwc && n != 8 && n != 9 && !(n == 1 && !(c.chcr & CHCR_DIR)))
      c.block = &nextSnapshot(n, c, c.madr, c.qwc * 16);
  }
}

}  // namespace

uint32_t dmaReadChannel(int n, uint32_t reg) {
  const Channel& c = dmac().ch[n];
  switch (reg) {
    case DMA_CHCR: return c.chcr;
    case DMA_MADR: return c.madr;
    case DMA_QWC: return c.qwc;
    case DMA_TADR: return c.tadr;
    case DMA_SADR: return c.sadr;
    default: hwFatal("%s: no register at offset 0x%x", channelName(n), reg);
  }
}

void dmaWriteChannel(int n, uint32_t reg, uint32_t value) {
  Channel& c = dmac().ch[n];
  switch (reg) {
    case DMA_CHCR: {
      const bool was = started(c);
      c.chcr = value;
      // Only STR going from 0 to 1 starts a transfer. Rewriting CHCR with STR still set does not
      // restart it, and clearing STR halts it without raising the D_STAT flag.
      if (!was && started(c)) startChannel(n, c);
      break;
    }
    case DMA_MADR: c.madr = value; break;
    case DMA_QWC: c.qwc = value & 0xFFFF; break;
    case DMA_TADR: c.tadr = value; break;
    case DMA_SADR:
      if (n != 8 && n != 9) hwFatal("%s: has no SADR", channelName(n));
      c.sadr = value;
      break;
    default: hwFatal("%s: no register at offset 0x%x", channelName(n), reg);
  }
}

uint32_t dmaReadCtrl() { return dmac().ctrl; }
void dmaWriteCtrl(uint32_t value) { dmac().ctrl = value; }
uint32_t dmaReadStat() { return dmac().stat; }

void dmaWriteStat(uint32_t value) {
  Dmac& d = dmac();
  d.stat &= ~(value & 0xFFFF);                 // channel flags: write 1 to clear
  d.stat ^= value & 0xFFFF0000u;               // masks: write 1 to flip
}

uint32_t dmaReadPcr() { return dmac().pcr; }
void dmaWritePcr(uint32_t value) { dmac().pcr = value; }
uint32_t dmaReadEnable() { return dmac().enable; }
void dmaWriteEnable(uint32_t value) { dmac().enable = value; }

bool dmaCop0Condition() {
  const Dmac& d = dmac();
  // Channels not selected in D_PCR count as done. With D_PCR 0x006 and D_STAT 0x002 the sum is
  // 0x3FB, so channel 2 is still awaited; D_STAT 0x006 makes it true.
  return ((~d.pcr | d.stat) & 0x3FF) == 0x3FF;
}

bool dmaRun() {
  Dmac& d = dmac();
  // Nothing moves unless D_CTRL bit 0 is set and D_ENABLE bit 16 is clear; started channels stay
  // pending meanwhile.
  if (!(d.ctrl & 1) || (d.enable & 0x10000)) return false;
  bool any = false;
  for (;;) {
    bool progress = false;
    // Every channel gets its turn in each pass, as one's progress can unblock another. VIF1 comes
    // before the GIF, so it can change the PATH3 mask between two packets.
    for (int n : {0, 1, 2, 8, 9}) progress |= runChannel(n);
    if (!progress) return any;
    any = true;
  }
}

bool dmaChannelBusy(int n) { return validChannel(n) && started(dmac().ch[n]); }

void dmaDescribe(char* out, unsigned size) {
  const Dmac& d = dmac();
  int used = std::snprintf(out, size, "D_CTRL %08x D_STAT %08x D_PCR %08x D_ENABLE %08x\n", d.ctrl,
                           d.stat, d.pcr, d.enable);
  for (int n : {0, 1, 2, 8, 9}) {
    // snprintf answers the length it wanted, so a full buffer must stop here before size - used
    // wraps around.
    if (used < 0 || unsigned(used) >= size) return;
    const Channel& c = d.ch[n];
    used += std::snprintf(out + used, size - used,
                          "%s: CHCR %08x MADR %08x QWC %04x TADR %08x call depth %d%s\n",
                          channelName(n), c.chcr, c.madr, c.qwc, c.tadr, c.depth,
                          started(c) ? " (running)" : "");
  }
}

bool dmaParseChecking(const char* setting) {
  if (!setting || !*setting || std::strcmp(setting, "0") == 0) return false;
  if (std::strcmp(setting, "1") == 0) return true;
  std::fprintf(stderr, "ZY_DMA_CHECK=%s: expected 1 or 0; no checking\n", setting);
  return false;
}

void dmaSetChecking(bool on) { dmac().checking = on ? 1 : 0; }

bool dmaChecking() {
  Dmac& d = dmac();
  // The environment is read once, on first use, unless dmaSetChecking has decided already.
  if (d.checking < 0) {
    const char* s = std::getenv("ZY_DMA_CHECK");
    d.checking = dmaParseChecking(s) ? 1 : 0;
  }
  return d.checking == 1;
}

void dmaResetModel() {
  Dmac& d = dmac();
  // The checking choice outlives a reset; everything else returns to its initial value.
  const int checking = d.checking;
  d.~Dmac();
  new (&d) Dmac;
  d.checking = checking;
}

}  // namespace hw
