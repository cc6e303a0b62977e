/*
 * Decodes 16-bit selectors into registers of the SPU2 model and runs voice transfers as timed
 * copies. The clock's tick handler finishes transfers that are due and then renders one block of
 * samples for the output function. The calls, the tick and the status polls share one Library
 * record, which sceSdInit must mark initialised before the other sceSd calls are accepted; a
 * reboot clears that mark. Unknown selectors and bad arguments end the process with a message
 * instead of returning an error.
 */
#include "iop/libsd.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <thread>

#include "hw/hostmem.h"
#include "hw/spu2.h"
#include "iop/iophost.h"
#include "iop/iopmodule.h"
#include "iop/timrman.h"

namespace iop {
namespace {

using Steady = std::chrono::steady_clock;

// Sound memory is written at about 16 MiB/s.
constexpr uint64_t kTransferBytesPerSecond = 16u * 1024u * 1024u;
constexpr int kChannels = 2;

// One channel's pending copy. The end is kept on both the host's steady clock and the model clock,
// because which one counts is decided each time it is asked.
struct Transfer {
  bool busy = false;
  u16 mode = 0;
  u8* iop = nullptr;
  u32 spu = 0;
  u32 size = 0;
  Steady::time_point done;
  u64 doneClock = 0;  // the deterministic clock's end, in IOP clocks
};

struct Library {
  bool initialised = false;
  // Set only by sdFailInit; neither a reboot nor sceSdInit clears it.
  bool failInit = false;
  Transfer channels[kChannels];
};

Library& lib() { return hostmem::keptInCHeap<Library>("the sound library"); }

// Never returns, which lets the lookups below end in a call to it without a return value.
[[noreturn]] void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("libsd: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  std::abort();
}

void requireInit(const char* call) {
  if (!lib().initialised) fail("%s before sceSdInit", call);
}

spu2::Spu2& chip() { return spu2::machine(); }

// Microseconds a transfer of `size` bytes takes.
u64 transferMicros(u32 size) { return 20 + uint64_t(size) * 1000000 / kTransferBytesPerSecond; }

// Microseconds until the transfer's end (0 once reached); with the
// deterministic clock on the model's time.
int64_t microsLeft(const Transfer& t) {
  if (host::clockIsModel()) {
    const u64 now = host::clockNow();
    // Clocks times 1000 over clocks per millisecond gives microseconds. The division rounds up, so
    // that a waiter does not wake just before the end.
    return t.doneClock > now ? int64_t((t.doneClock - now) * 1000 + host::kIopClockHz / 1000 - 1) /
                                   int64_t(host::kIopClockHz / 1000)
                             : 0;
  }
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(t.done - Steady::now()).count();
  return left > 0 ? left : 0;
}

bool transferDue(const Transfer& t) {
  if (host::clockIsModel()) return host::clockNow() >= t.doneClock;
  return Steady::now() >= t.done;
}

// Copies a transfer's data once its time has come.
void completeIfDue(int ch) {
  // Both the tick and the status call come here; clearing busy makes the copy happen once. The IOP
  // buffer is read or filled at this moment, not when the transfer was started.
  Transfer& t = lib().channels[ch];
  if (!t.busy || !transferDue(t)) return;
  if (t.mode == kSdTransWrite) chip().writeMemory(t.spu, t.iop, t.size);
  else chip().readMemory(t.spu, t.iop, t.size);
  t.busy = false;
}

void onTick() {
  // Transfers go first, so the block rendered next already plays from the data that has landed.
  for (int ch = 0; ch < kChannels; ++ch) completeIfDue(ch);
  int16_t frames[2 * spu2::kSamplesPerTick];
  chip().render(frames, spu2::kSamplesPerTick);
  // Without an output function the block is dropped, but it has been rendered, so the chip's state
  // still moves on.
  if (spu2::OutputFn out = spu2::output()) out(frames, spu2::kSamplesPerTick);
}

void onReboot() {
  // The transfers' IOP buffers are gone with the old boot.
  Library& l = lib();
  // Pending transfers are dropped without copying. Modules must call sceSdInit again after this;
  // the tick handler is not removed here.
  for (Transfer& t : l.channels) t = Transfer();
  l.initialised = false;
}

// The comma expression gives the constant a value, so the hook is added during static
// initialisation.
const bool kRebootHooked = (host::addRebootHook(onReboot), true);

int moduleStart(int, char**) { return RESIDENT_END; }
ModuleRegistration gModule("libsd.irx", moduleStart);

// Voice selectors: core in bit 0, voice in bits 1-5.
void splitVoice(u16 entry, int* core, int* voice, const char* call) {
  *core = entry & 1;
  *voice = (entry >> 1) & 0x1F;
  // Five bits reach 31, so the voice number needs its own check. For example 0x020B, kSdPitch with
  // sdVoice(1, 5), gives core 1 and voice 5.
  if (*voice >= spu2::kVoices) fail("%s: selector 0x%04x names voice %d", call, entry, *voice);
}

bool voiceParamOf(u16 entry, spu2::VoiceParam* p) {
  // Voice register codes have bits 6 and 7 clear; core volume codes such as 0x0980 have bit 7 set
  // and are left to coreParamOf.
  if (entry & 0xC0) return false;
  switch (entry & ~0x3F) {
    case kSdVolLeft: *p = spu2::kVolLeft; return true;
    case kSdVolRight: *p = spu2::kVolRight; return true;
    case kSdPitch: *p = spu2::kPitch; return true;
    case kSdAdsr1: *p = spu2::kAdsr1; return true;
    case kSdAdsr2: *p = spu2::kAdsr2; return true;
    case kSdEnvelope: *p = spu2::kEnvelope; return true;
  }
  return false;
}

// Only the core bit is masked off, so a stray voice number in the selector makes it unknown.
bool coreParamOf(u16 entry, spu2::CoreParam* p) {
  switch (entry & ~1) {
    case kSdMasterVolLeft: *p = spu2::kMasterLeft; return true;
    case kSdMasterVolRight: *p = spu2::kMasterRight; return true;
    case kSdEffectVolLeft: *p = spu2::kEffectLeft; return true;
    case kSdEffectVolRight: *p = spu2::kEffectRight; return true;
    case kSdInputVolLeft: *p = spu2::kInputLeft; return true;
    case kSdInputVolRight: *p = spu2::kInputRight; return true;
  }
  return false;
}

// Fails by itself instead of answering false, since a switch selector has no second table to be
// tried against.
spu2::Switch switchOf(u16 entry, const char* call) {
  switch (entry & ~1) {
    case kSdPitchMod: return spu2::kPitchMod;
    case kSdKeyOn: return spu2::kKeyOn;
    case kSdKeyOff: return spu2::kKeyOff;
    case kSdEndFlags: return spu2::kEndFlags;
    case kSdEffectSendLeft: return spu2::kEffectSendLeft;
    case kSdEffectSendRight: return spu2::kEffectSendRight;
  }
  fail("%s: unknown switch selector 0x%04x", call, entry);
}

bool voiceAddrOf(u16 entry, spu2::VoiceAddr* a) {
  // Bit 6 belongs to the code here and survives the mask: 0x2146, kSdLoopAddr for voice 3 of core
  // 0, becomes 0x2140.
  switch (entry & ~0x3F) {
    case kSdStartAddr: *a = spu2::kStartAddr; return true;
    case kSdLoopAddr: *a = spu2::kLoopAddr; return true;
    case kSdCurrentAddr: *a = spu2::kCurrentAddr; return true;
  }
  return false;
}

bool coreAddrOf(u16 entry, spu2::CoreAddr* a) {
  switch (entry & ~1) {
    case kSdEffectStart: *a = spu2::kEffectStart; return true;
    case kSdEffectEnd: *a = spu2::kEffectEnd; return true;
  }
  return false;
}

void checkChannel(s16 channel, const char* call) {
  if (channel < 0 || channel >= kChannels) fail("%s: no transfer channel %d", call, channel);
}

}  // namespace

int sceSdInit(int /*flag*/) {
  host::requireThreadContext("sceSdInit");
  Library& l = lib();
  // The forced failure leaves the chip, the transfers and the initialised mark as they were.
  if (l.failInit) return -1;
  // A repeated init abandons running transfers; their data is never copied.
  for (Transfer& t : l.channels) t = Transfer();
  chip().reset();
  l.initialised = true;
  // The handler is in place before the clock starts, so the first tick reaches it. startClock does
  // nothing when the clock already runs.
  host::setTickHandler(onTick);
  host::startClock();
  return 0;
}

void sceSdSetParam(u16 entry, u16 value) {
  requireInit("sceSdSetParam");
  spu2::VoiceParam vp;
  spu2::CoreParam cp;
  int core, voice;
  // The envelope is read only: it falls through to coreParamOf, which does not know its code, and
  // so ends in the failure below.
  if (voiceParamOf(entry, &vp) && vp != spu2::kEnvelope) {
    splitVoice(entry, &core, &voice, "sceSdSetParam");
    chip().setVoiceParam(core, voice, vp, value);
  } else if (coreParamOf(entry, &cp)) {
    chip().setCoreParam(entry & 1, cp, value);
  } else {
    fail("sceSdSetParam: unknown or read-only selector 0x%04x", entry);
  }
}

u16 sceSdGetParam(u16 entry) {
  requireInit("sceSdGetParam");
  spu2::VoiceParam vp;
  spu2::CoreParam cp;
  int core, voice;
  if (voiceParamOf(entry, &vp)) {
    splitVoice(entry, &core, &voice, "sceSdGetParam");
    return chip().voiceParam(core, voice, vp);
  }
  if (coreParamOf(entry, &cp)) return chip().coreParam(entry & 1, cp);
  fail("sceSdGetParam: unknown selector 0x%04x", entry);
}

void sceSdSetSwitch(u16 entry, u32 value) {
  requireInit("sceSdSetSwitch");
  chip().setSwitch(entry & 1, switchOf(entry, "sceSdSetSwitch"), value);
}

u32 sceSdGetSwitch(u16 entry) {
  requireInit("sceSdGetSwitch");
  return chip().switchValue(entry & 1, switchOf(entry, "sceSdGetSwitch"));
}

void sceSdSetAddr(u16 entry, u32 value) {
  requireInit("sceSdSetAddr");
  spu2::VoiceAddr va;
  spu2::CoreAddr ca;
  int core, voice;
  // The current address is refused for writing in the same way as the envelope in sceSdSetParam.
  if (voiceAddrOf(entry, &va) && va != spu2::kCurrentAddr) {
    splitVoice(entry, &core, &voice, "sceSdSetAddr");
    chip().setVoiceAddr(core, voice, va, value);
  } else if (coreAddrOf(entry, &ca)) {
    chip().setCoreAddr(entry & 1, ca, value);
  } else {
    fail("sceSdSetAddr: unknown or read-only selector 0x%04x", entry);
  }
}

u32 sceSdGetAddr(u16 entry) {
  requireInit("sceSdGetAddr");
  spu2::VoiceAddr va;
  spu2::CoreAddr ca;
  int core, voice;
  if (voiceAddrOf(entry, &va)) {
    splitVoice(entry, &core, &voice, "sceSdGetAddr");
    return chip().voiceAddr(core, voice, va);
  }
  if (coreAddrOf(entry, &ca)) return chip().coreAddr(entry & 1, ca);
  fail("sceSdGetAddr: unknown selector 0x%04x", entry);
}

void sceSdSetCoreAttr(u16 entry, u16 value) {
  requireInit("sceSdSetCoreAttr");
  // Attributes are even numbers because bit 0 holds the core: selector 3 is attribute 2, the
  // effect switch, on core 1.
  const int attr = entry & ~1;
  if (attr != 2 && attr != 4 && attr != 6 && attr != 8 && attr != 10)
    fail("sceSdSetCoreAttr: unknown attribute selector 0x%04x", entry);
  chip().setCoreAttr(entry & 1, attr, value);
}

int sceSdSetEffectAttr(int core, const SdEffectAttr* attr) {
  requireInit("sceSdSetEffectAttr");
  if (core < 0 || core > 1 || !attr) fail("sceSdSetEffectAttr: core %d, attributes %p", core, (const void*)attr);
  spu2::EffectAttr a;
  a.mode = attr->mode;
  a.depthLeft = attr->depthLeft;
  a.depthRight = attr->depthRight;
  a.delay = attr->delay;
  a.feedback = attr->feedback;
  chip().setEffectAttr(core, a);
  return 0;
}

int sceSdClearEffectWorkArea(int core, int channel, int mode) {
  host::requireThreadContext("sceSdClearEffectWorkArea");
  requireInit("sceSdClearEffectWorkArea");
  checkChannel(s16(channel), "sceSdClearEffectWorkArea");
  if (core < 0 || core > 1) fail("sceSdClearEffectWorkArea: no core %d", core);
  // The clear goes straight to the chip model. The channel is only checked; its transfer slot is
  // neither needed nor changed.
  chip().clearEffectArea(core, mode);
  return 0;
}

int sceSdVoiceTrans(s16 channel, u16 mode, u8* iopAddr, u32 spuAddr, u32 size) {
  requireInit("sceSdVoiceTrans");
  checkChannel(channel, "sceSdVoiceTrans");
  if (mode != kSdTransWrite && mode != kSdTransRead) fail("sceSdVoiceTrans: unknown mode %u", mode);
  if (!iopAddr || size == 0) fail("sceSdVoiceTrans: %u bytes at IOP address %p", size, (void*)iopAddr);
  Transfer& t = lib().channels[channel];
  // A channel holds one transfer. It stays busy past its end time until a tick or a status call
  // has made the copy.
  if (t.busy) fail("sceSdVoiceTrans: channel %d is still busy with a transfer to 0x%x", channel, t.spu);
  // Checked before the slot is filled, since the copy itself comes later, outside this call.
  chip().checkTransfer(spuAddr, size, mode == kSdTransWrite);
  t.busy = true;
  t.mode = mode;
  t.iop = iopAddr;
  t.spu = spuAddr;
  t.size = size;
  // For 16384 bytes this is 20 + 976 = 996 microseconds from now.
  t.done = Steady::now() + std::chrono::microseconds(transferMicros(size));
  t.doneClock = host::clockNow() + host::clocksForMicros(transferMicros(size));
  return int(size);
}

u32 sceSdVoiceTransStatus(s16 channel, s16 flag) {
  requireInit("sceSdVoiceTransStatus");
  checkChannel(channel, "sceSdVoiceTransStatus");
  // A plain check is allowed in a timer handler; only waiting needs a thread.
  if (flag == kSdTransWait) host::requireThreadContext("sceSdVoiceTransStatus (waiting)");
  Transfer& t = lib().channels[channel];
  for (;;) {
    // Completes the transfer itself, so a caller need not wait for the next tick to see the end.
    // If another thread calls sceSdInit meanwhile, busy is cleared and the wait ends with 1.
    completeIfDue(channel);
    if (!t.busy || flag != kSdTransWait) return t.busy ? 0 : 1;
    const int64_t left = microsLeft(t);
    // On the host clock the time left is cut to whole microseconds and can be 0 just before the
    // end, so sleep at least one.
    const int us = left < 1 ? 1 : int(left);
    // An IOP thread must give up the IOP CPU while it waits; a host thread simply sleeps.
    if (host::onIopThread()) {
      DelayThread(us);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
  }
}

namespace host {
void sdFailInit(bool fail) { lib().failInit = fail; }
}  // namespace host

}  // namespace iop
