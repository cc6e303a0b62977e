/*
 * Emulates sound playback by decoding ADPCM blocks from sound memory, shaping them per voice and
 * mixing two cores into 16-bit stereo. Register setters only store state, except the key switches,
 * which start or release voices at once; render later turns that state into samples. For each core
 * it sums the voices into a dry and a wet buffer, runs the echo from wet into dry, then applies
 * master volume. The echo's delay line lives in the same sound memory as the samples, so uploads
 * are checked against it. Every rejected argument ends in fail, which aborts, so code after a
 * check can rely on it.
 */
#include "hw/spu2.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/hostmem.h"

namespace spu2 {
namespace {

[[noreturn]] void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("SPU2: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  std::abort();
}

// Predictor weights in 1/64 units, indexed by filter: filter 1 adds 60/64 of the previous sample,
// while filters 2 to 4 also subtract a share of the one before it.
constexpr int32_t kFilterPos[5] = {0, 60, 115, 98, 122};
constexpr int32_t kFilterNeg[5] = {0, 0, -52, -55, -60};

// Full envelope level in 16.16 form. The low 16 bits hold only fractions, so slow rates can add
// less than one output step per sample.
constexpr uint32_t kEnvMax = 0x7FFFu << 16;
constexpr int kRateStop = 0x7F;

int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// Signed 15-bit volume register: 0x3FFF is unity (close to it).
int32_t volume15(uint16_t reg) { return int32_t(int16_t(uint16_t(reg << 1))) >> 1; }

// Envelope speed: a full sweep at 7-bit rate r takes 2^(r/8) * (1 + (r%8)/8)
// samples, from one sample at rate 0 to about 1.4 s at rate 126.
struct EnvRates {
  uint32_t delta[128];
  EnvRates() {
    for (int r = 0; r < 128; ++r) {
      // The eighths are cut off, so rates 0 to 7 all give 1 sample, rate 8 gives 2 and rate 12
      // gives (12 << 1) >> 3 = 3.
      const uint64_t samples = (uint64_t(8 + (r & 7)) << (r >> 3)) >> 3;
      delta[r] = uint32_t(uint64_t(kEnvMax) / (samples ? samples : 1));
    }
  }
};
const EnvRates kRates;

// Built from bytes, so sound memory stays little-endian and needs no alignment whatever the host
// is.
uint16_t load16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void store16(uint8_t* p, int32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(uint32_t(v) >> 8);
}

constexpr uint32_t kAreaSizes[kEffectModes] = {0x80,   0x2000, 0x4000, 0x6000, 0x8000,
                                               0xA000, 0xC000, 0xE000, 0x10000, 0x18000};
static_assert(kAreaSizes[kEffectModes - 1] <= kMaxEffectArea, "work areas stay within 128 KiB");

void checkCoreVoice(int core, int voice) {
  if (core < 0 || core >= kCores || voice < 0 || voice >= kVoices)
    fail("no voice %d on core %d", voice, core);
}
void checkCore(int core) {
  if (core < 0 || core >= kCores) fail("no core %d", core);
}

OutputFn gOutput = nullptr;

}  // namespace

// Each sample is a scaled nibble plus a prediction from the two samples before it. The caller's
// history carries that pair across blocks, so blocks must be decoded in playing order and a new
// sound must start from a zeroed history.
void decodeBlock(const uint8_t* block, AdpcmHistory& history, int16_t* out) {
  int shift = block[0] & 0x0F;
  int filter = block[0] >> 4;
  // Reserved values: shifts above 12 act as 12, filters above 4 as none.
  if (shift > 12) shift = 12;
  if (filter > 4) filter = 0;
  const int32_t f0 = kFilterPos[filter], f1 = kFilterNeg[filter];
  // A nibble moved to the top of a word and shifted back arithmetically is
  // the sign-extended nibble << 12 >> shift.
  const int down = 16 + shift;
  int32_t s1 = history.s1, s2 = history.s2;
  for (int i = 0; i < kBlockSamples / 2; ++i) {
    const uint32_t byte = block[2 + i];
    // The low nibble comes first. Nibble 7 with shift 0 becomes 0x70000000 >> 16 = 28672; nibble
    // 15 with shift 12 becomes -1.
    int32_t a = (int32_t(byte << 28) >> down) + (s1 * f0 + s2 * f1) / 64;  // truncates toward zero
    // Clamping must happen here, before a feeds the prediction of b, because the decoder predicts
    // from saturated samples.
    if (__builtin_expect(a != int16_t(a), 0)) a = clamp16(a);
    int32_t b = (int32_t((byte & 0xF0u) << 24) >> down) + (a * f0 + s1 * f1) / 64;
    if (__builtin_expect(b != int16_t(b), 0)) b = clamp16(b);
    out[2 * i] = int16_t(a);
    out[2 * i + 1] = int16_t(b);
    s2 = a;
    s1 = b;
  }
  history.s1 = s1;
  history.s2 = s2;
}

uint32_t effectAreaSize(int mode) {
  if (mode < 0 || mode >= kEffectModes) fail("effect mode %d out of range", mode);
  return kAreaSizes[mode];
}

Spu2::Spu2() : mem_(static_cast<uint8_t*>(std::calloc(kMemoryBytes, 1))) {
  if (!mem_) hostmem::outOfMemory("sound memory");
  reset();
}

Spu2::~Spu2() { std::free(mem_); }

void Spu2::reset() {
  for (Core& c : cores_) c = Core();
}

void Spu2::clearMemory() { std::memset(mem_, 0, kMemoryBytes); }

void Spu2::setVoiceParam(int core, int voice, VoiceParam p, uint16_t value) {
  checkCoreVoice(core, voice);
  if (p == kEnvelope) fail("the envelope level of voice %d on core %d is read-only", voice, core);
  if (p < 0 || p >= kVoiceParamCount) fail("unknown voice register %d", int(p));
  cores_[core].voices[voice].reg[p] = value;
}

uint16_t Spu2::voiceParam(int core, int voice, VoiceParam p) const {
  checkCoreVoice(core, voice);
  if (p < 0 || p >= kVoiceParamCount) fail("unknown voice register %d", int(p));
  const Voice& v = cores_[core].voices[voice];
  // The envelope is read from the live level, not from reg, which is why setVoiceParam refuses to
  // write it.
  if (p == kEnvelope) return uint16_t(v.level >> 16);
  return v.reg[p];
}

void Spu2::setVoiceAddr(int core, int voice, VoiceAddr a, uint32_t value) {
  checkCoreVoice(core, voice);
  if (value >= kMemoryBytes) fail("voice %d on core %d: address 0x%x past sound memory", voice, core, value);
  Voice& v = cores_[core].voices[voice];
  switch (a) {
    // Rounding down to a 16-byte block, as 0x1238 to 0x1230, also guarantees that the whole block
    // lies inside sound memory when it is decoded.
    case kStartAddr: v.start = value & ~15u; break;
    // This value lasts only until loadBlock meets a block with the loop start flag, which replaces
    // it with that block's address.
    case kLoopAddr: v.loop = value & ~15u; break;
    default: fail("voice %d on core %d: the current address is read-only", voice, core);
  }
}

uint32_t Spu2::voiceAddr(int core, int voice, VoiceAddr a) const {
  checkCoreVoice(core, voice);
  const Voice& v = cores_[core].voices[voice];
  switch (a) {
    case kStartAddr: return v.start;
    case kLoopAddr: return v.loop;
    case kCurrentAddr: return v.block;
  }
  fail("unknown voice address %d", int(a));
}

void Spu2::setCoreParam(int core, CoreParam p, uint16_t value) {
  checkCore(core);
  if (p < 0 || p >= kCoreParamCount) fail("unknown core register %d", int(p));
  cores_[core].reg[p] = value;
}

uint16_t Spu2::coreParam(int core, CoreParam p) const {
  checkCore(core);
  if (p < 0 || p >= kCoreParamCount) fail("unknown core register %d", int(p));
  return cores_[core].reg[p];
}

void Spu2::setSwitch(int core, Switch s, uint32_t value) {
  checkCore(core);
  // One bit per voice: 24 voices use bits 0 to 23, and higher bits are dropped.
  value &= 0xFFFFFFu;
  Core& c = cores_[core];
  switch (s) {
    case kKeyOff:
      for (int v = 0; v < kVoices; ++v)
        if (value & (1u << v)) keyOff(core, v);
      break;
    case kKeyOn:
      for (int v = 0; v < kVoices; ++v)
        if (value & (1u << v)) keyOn(core, v);
      break;
    case kPitchMod: case kEndFlags: case kEffectSendLeft: case kEffectSendRight: break;
    default: fail("unknown switch %d", int(s));
  }
  c.sw[s] = value;
}

uint32_t Spu2::switchValue(int core, Switch s) const {
  checkCore(core);
  if (s < 0 || s >= kSwitchCount) fail("unknown switch %d", int(s));
  return cores_[core].sw[s];
}

void Spu2::setCoreAddr(int core, CoreAddr a, uint32_t value) {
  checkCore(core);
  if (value >= kMemoryBytes) fail("core %d: effect address 0x%x past sound memory", core, value);
  // Moving the area or changing the mode while the effect runs only restarts
  // the echo; the driver does both before it clears the new area.
  Core& c = cores_[core];
  if (a == kEffectStart) c.effectStart = value;
  else c.effectEnd = value;
  c.echoPos = 0;
}

uint32_t Spu2::coreAddr(int core, CoreAddr a) const {
  checkCore(core);
  return a == kEffectStart ? cores_[core].effectStart : cores_[core].effectEnd;
}

void Spu2::setCoreAttr(int core, int attr, int value) {
  checkCore(core);
  if (attr < 0 || attr >= 16) fail("unknown core attribute %d", attr);
  cores_[core].attr[attr] = value;
  if (attr == 2) cores_[core].echoPos = 0;
}

int Spu2::coreAttr(int core, int attr) const {
  checkCore(core);
  if (attr < 0 || attr >= 16) fail("unknown core attribute %d", attr);
  return cores_[core].attr[attr];
}

void Spu2::setEffectAttr(int core, const EffectAttr& attr) {
  checkCore(core);
  // Called only for its range check; a bad mode aborts before anything is stored.
  effectAreaSize(attr.mode);
  if (attr.delay < 0 || attr.delay > 127 || attr.feedback < 0 || attr.feedback > 127)
    fail("core %d: effect delay %d / feedback %d out of range", core, attr.delay, attr.feedback);
  Core& c = cores_[core];
  c.effect = attr;
  c.echoPos = 0;
}

// Takes the mode as an argument, so an area can be cleared before the core is switched to it. The
// end address is the last byte included: with end 0x1FFFFF and mode 1 (0x2000 bytes), clearing
// starts at 0x1FE000.
void Spu2::clearEffectArea(int core, int mode) {
  checkCore(core);
  const uint32_t size = effectAreaSize(mode);
  const uint32_t end = cores_[core].effectEnd + 1;
  if (end < size) fail("core %d: effect area of mode %d would start below address 0", core, mode);
  std::memset(mem_ + (end - size), 0, size);
}

uint32_t Spu2::effectAreaFirst(int core) const {
  checkCore(core);
  const uint32_t size = effectAreaSize(cores_[core].effect.mode);
  const uint32_t end = cores_[core].effectEnd + 1;
  return end < size ? 0 : end - size;
}

bool Spu2::effectActive(int core) const { return cores_[core].attr[2] != 0; }

void Spu2::checkTransfer(uint32_t addr, uint32_t size, bool write) const {
  // Comparing size with the room left avoids a wrapping addr + size. At 0x1FFFF0 there are 16
  // bytes left, so a size of 0x20 fails.
  if (addr >= kMemoryBytes || size > kMemoryBytes - addr)
    fail("%s of %u bytes at 0x%x reaches outside sound memory", write ? "transfer" : "read", size, addr);
  // Reads may overlap a work area, since they cannot disturb the echo.
  if (!write) return;
  for (int c = 0; c < kCores; ++c) {
    if (!effectActive(c)) continue;
    const uint32_t first = effectAreaFirst(c);
    const uint32_t end = cores_[c].effectEnd + 1;
    // Both ranges are half-open, so a transfer may end exactly where the work area begins.
    if (addr < end && addr + size > first)
      fail("transfer of %u bytes at 0x%x reaches into core %d's effect work area 0x%x-0x%x", size, addr, c,
           first, end - 1);
  }
}

void Spu2::writeMemory(uint32_t addr, const void* src, uint32_t size) {
  checkTransfer(addr, size, true);
  std::memcpy(mem_ + addr, src, size);
}

void Spu2::readMemory(uint32_t addr, void* dst, uint32_t size) const {
  checkTransfer(addr, size, false);
  std::memcpy(dst, mem_ + addr, size);
}

// ---- voices ------------------------------------------------------------------

void Spu2::loadBlock(int /*core*/, Voice& vc) {
  const uint8_t* b = mem_ + vc.block;
  decodeBlock(b, vc.history, vc.buf);
  vc.flags = b[1];
  vc.index = 0;
  // Remembered when the block is entered, so a later end block jumps back here.
  if (vc.flags & kFlagLoopStart) vc.loop = vc.block;
}

// Restarts the voice from its start address even if it is already playing. The phase and stopping
// flag must be set before nextSample runs, or a stopped voice would switch itself off again. With
// prev at 0 and cur at the first sample, the output ramps up from silence.
void Spu2::keyOn(int core, int v) {
  Voice& vc = cores_[core].voices[v];
  cores_[core].sw[kEndFlags] &= ~(1u << v);
  vc.block = vc.start;
  vc.history = AdpcmHistory();
  vc.stopping = false;
  vc.phase = EnvPhase::kAttack;
  vc.level = 0;
  vc.frac = 0;
  vc.prev = 0;
  loadBlock(core, vc);
  vc.cur = nextSample(core, v, vc);
}

void Spu2::keyOff(int core, int v) {
  Voice& vc = cores_[core].voices[v];
  // Release begins from whatever level the envelope has reached; a voice that is already off stays
  // off.
  if (vc.phase != EnvPhase::kOff) vc.phase = EnvPhase::kRelease;
}

// The next source sample. An exhausted end block raises the end flag and
// jumps to the loop address; without repeat the voice falls silent once the
// samples already taken have been played.
int32_t Spu2::nextSample(int core, int v, Voice& vc) {
  // Second call after an end block without repeat: the first call returned 0 so that the last real
  // sample could fade into it, and this one turns the voice off.
  if (vc.stopping) {
    vc.phase = EnvPhase::kOff;
    vc.level = 0;
    return 0;
  }
  if (vc.index >= kBlockSamples) {
    if (vc.flags & kFlagEnd) {
      cores_[core].sw[kEndFlags] |= 1u << v;
      vc.block = vc.loop;
      if (!(vc.flags & kFlagRepeat)) {
        vc.stopping = true;
        return 0;
      }
    } else {
      // Playback running off the top wraps: the block after 0x1FFFF0 is at address 0.
      vc.block = (vc.block + kBlockBytes) % kMemoryBytes;
    }
    loadBlock(core, vc);
  }
  return vc.buf[vc.index++];
}

namespace {

// One sample of the envelope.
inline void stepEnvelope(EnvPhase& phase, uint32_t& level, uint16_t a1, uint16_t a2) {
  switch (phase) {
    case EnvPhase::kOff: return;
    case EnvPhase::kAttack: {
      const int rate = (a1 >> 8) & 0x7F;
      if (rate == kRateStop) return;
      const uint32_t d = kRates.delta[rate];
      // Landing exactly on the maximum starts the decay. At rates 0 to 7 the step equals the whole
      // range, so the attack ends on its first sample.
      if (level >= kEnvMax - d) {
        level = kEnvMax;
        phase = EnvPhase::kDecay;
      } else {
        level += d;
      }
      return;
    }
    case EnvPhase::kDecay: {
      // The low four bits choose the sustain level in steps of 0x800: 7 gives 0x4000, about half,
      // while 15 would give 0x8000 and is capped at 0x7FFF.
      uint32_t target = (uint32_t((a1 & 0x0F) + 1) * 0x800u) << 16;
      if (target > kEnvMax) target = kEnvMax;
      // The 4-bit field counts in steps of four rates, so it reaches rate 60 at most, a full sweep
      // of 192 samples.
      const uint32_t d = kRates.delta[((a1 >> 4) & 0x0F) * 4];
      if (level <= target + d) {
        level = target;
        phase = EnvPhase::kSustain;
      } else {
        level -= d;
      }
      return;
    }
    case EnvPhase::kSustain: {
      const int rate = (a2 >> 6) & 0x7F;
      if (rate == kRateStop) return;
      const uint32_t d = kRates.delta[rate];
      // Bit 14 makes sustain fall instead of rise. The level saturates at either end but the phase
      // stays in sustain, so a voice that has faded to 0 still plays on until it is released or
      // its data ends.
      if (a2 & 0x4000) level = level > d ? level - d : 0;
      else level = level < kEnvMax - d ? level + d : kEnvMax;
      return;
    }
    case EnvPhase::kRelease: {
      // The largest value, 31, selects rate 124: about 49152 samples from full level, roughly one
      // second.
      const uint32_t d = kRates.delta[(a2 & 0x1F) * 4];
      if (level <= d) {
        level = 0;
        phase = EnvPhase::kOff;
      } else {
        level -= d;
      }
      return;
    }
  }
}

}  // namespace

// Adds one voice into dry, and into wet when the core's echo runs. Registers are read once per
// call, so a change is heard from the next chunk.
void Spu2::renderVoice(int core, int v, int frames, int32_t* dry, int32_t* wet) {
  Voice& vc = cores_[core].voices[v];
  if (vc.phase == EnvPhase::kOff) return;
  const int32_t vl = volume15(vc.reg[kVolLeft]), vr = volume15(vc.reg[kVolRight]);
  uint32_t pitch = vc.reg[kPitch];
  // Pitch 0x1000 plays one source sample per output frame; the cap keeps it just under four.
  if (pitch > 0x3FFF) pitch = 0x3FFF;
  const Core& c = cores_[core];
  // Masks instead of branches for the effect send.
  const int32_t sendL = wet && (c.sw[kEffectSendLeft] & (1u << v)) ? -1 : 0;
  const int32_t sendR = wet && (c.sw[kEffectSendRight] & (1u << v)) ? -1 : 0;
  int32_t scratch[2];
  int32_t* w = wet ? wet : scratch;
  const int wstep = wet ? 2 : 0;
  // A held sustain leaves the level alone: no envelope step needed.
  const bool heldSustain = ((vc.reg[kAdsr2] >> 6) & 0x7F) == kRateStop;
  // The hot state lives in locals: stores to the mix buffers could
  // otherwise alias it.
  int32_t prev = vc.prev, cur = vc.cur;
  uint32_t frac = vc.frac;
  int index = vc.index;
  const int16_t* buf = vc.buf;
  bool stopping = vc.stopping;
  EnvPhase phase = vc.phase;
  uint32_t level = vc.level;
  const uint16_t a1 = vc.reg[kAdsr1], a2 = vc.reg[kAdsr2];
  for (int i = 0; i < frames; ++i, w += wstep) {
    // Linear interpolation: prev 100, cur 300 and frac 0x800 give 200.
    const int32_t s = prev + (((cur - prev) * int32_t(frac)) >> 12);
    if (phase != EnvPhase::kSustain || !heldSustain) {
      stepEnvelope(phase, level, a1, a2);
      // Nothing needs clearing on the way out, because the mix buffers are only added to.
      if (phase == EnvPhase::kOff) break;
    }
    const int32_t e = (s * int32_t(level >> 16)) >> 15;
    // Volume 0x3FFF against a shift of 14 is just below unity; bit 14 is the sign, so a negative
    // volume inverts the phase.
    const int32_t l = (e * vl) >> 14, r = (e * vr) >> 14;
    dry[2 * i] += l;
    dry[2 * i + 1] += r;
    w[0] += l & sendL;
    w[1] += r & sendR;
    frac += pitch;
    const int n = int(frac >> 12);
    if (n == 0) continue;
    if (index + n <= kBlockSamples && !stopping) {
      // All within the decoded block: no branch per source sample.
      prev = n >= 2 ? buf[index + n - 2] : cur;
      cur = buf[index + n - 1];
      index += n;
      frac &= 0xFFF;
      continue;
    }
    // Slow path for crossing a block end or stopping: it advances one source sample at a time, so
    // prev and cur stay neighbours across the boundary.
    while (frac >= 0x1000) {
      frac -= 0x1000;
      prev = cur;
      if (index < kBlockSamples && !stopping) {
        cur = buf[index++];
        continue;
      }
      // nextSample works on the voice itself and may load a block or switch the voice off, so the
      // locals it touches are stored before the call and reloaded after it.
      vc.index = uint8_t(index);
      vc.phase = phase;
      vc.level = level;
      cur = nextSample(core, v, vc);
      index = vc.index;
      stopping = vc.stopping;
      phase = vc.phase;
      level = vc.level;
      if (phase == EnvPhase::kOff) break;
    }
    if (phase == EnvPhase::kOff) break;
  }
  vc.phase = phase;
  vc.level = level;
  vc.prev = prev;
  vc.cur = cur;
  vc.frac = frac;
  vc.index = uint8_t(index);
}

// A plain echo: a delay line of stereo 16-bit frames in the core's work
// area, fed back by the feedback word and mixed at the effect return volume.
void Spu2::renderEffect(int core, int frames, const int32_t* wet, int32_t* dry) {
  Core& c = cores_[core];
  if (!effectActive(core) || c.effect.mode == 0) return;
  const uint32_t first = effectAreaFirst(core);
  const uint32_t lineFrames = effectAreaSize(c.effect.mode) / 4;
  // Delay 127 uses the whole area. Mode 1 holds 0x2000 / 4 = 2048 frames, so delay 63 gives 64 *
  // 2048 / 128 = 1024 frames, about 21 ms at 48 kHz.
  uint32_t len = uint32_t(uint64_t(c.effect.delay + 1) * lineFrames / 128);
  if (len == 0) len = 1;
  if (c.echoPos >= len) c.echoPos = 0;
  const int32_t fb = c.effect.feedback;
  const int32_t rl = volume15(c.reg[kEffectLeft]), rr = volume15(c.reg[kEffectRight]);
  for (int i = 0; i < frames; ++i) {
    uint8_t* p = mem_ + first + c.echoPos * 4;
    // Read before the slot is overwritten: it holds what was stored len frames ago, which is the
    // delay.
    const int32_t yl = int16_t(load16(p)), yr = int16_t(load16(p + 2));
    // Feedback is in 1/128 units, so even 127 returns slightly less than it took. The clamp
    // matters because store16 keeps only the low 16 bits.
    store16(p, clamp16(wet[2 * i] + ((yl * fb) >> 7)));
    store16(p + 2, clamp16(wet[2 * i + 1] + ((yr * fb) >> 7)));
    dry[2 * i] += (yl * rl) >> 14;
    dry[2 * i + 1] += (yr * rr) >> 14;
    if (++c.echoPos >= len) c.echoPos = 0;
  }
}

// Works in chunks of at most 256 frames to bound the stack buffers; an 800-frame tick takes three
// full chunks and one of 32.
void Spu2::render(int16_t* out, int frames) {
  constexpr int kChunk = 256;
  int32_t dry[2 * kChunk];
  int32_t wet[2 * kChunk];
  while (frames > 0) {
    const int n = frames < kChunk ? frames : kChunk;
    int32_t mix[2 * kChunk] = {};
    for (int core = 0; core < kCores; ++core) {
      std::memset(dry, 0, sizeof(int32_t) * 2 * n);
      std::memset(wet, 0, sizeof(int32_t) * 2 * n);
      const bool fx = effectActive(core) && cores_[core].effect.mode != 0;
      for (int v = 0; v < kVoices; ++v) renderVoice(core, v, n, dry, fx ? wet : nullptr);
      // Must follow all the core's voices, since it needs the finished wet sum, and precede the
      // master volume, which then scales the echo too.
      if (fx) renderEffect(core, n, wet, dry);
      const int32_t ml = volume15(cores_[core].reg[kMasterLeft]);
      const int32_t mr = volume15(cores_[core].reg[kMasterRight]);
      for (int i = 0; i < n; ++i) {
        // Each core is limited to 16 bits before its master volume, so the product fits in 32
        // bits; the sum of both cores is limited again below.
        mix[2 * i] += (clamp16(dry[2 * i]) * ml) >> 14;
        mix[2 * i + 1] += (clamp16(dry[2 * i + 1]) * mr) >> 14;
      }
    }
    for (int i = 0; i < 2 * n; ++i) out[i] = int16_t(clamp16(mix[i]));
    out += 2 * n;
    frames -= n;
  }
}

// Hardware: host memory, whichever thread reaches it first.
Spu2& machine() {
  // Initialisation of a function-local static is thread-safe, so threads racing here still share
  // one instance.
  static Spu2* s = hostmem::make<Spu2>();
  return *s;
}

// Only stores the hook. render does not call it; whoever passes the sound on fetches it through
// output() and must expect null.
void setOutput(OutputFn fn) { gOutput = fn; }
OutputFn output() { return gOutput; }

}  // namespace spu2
