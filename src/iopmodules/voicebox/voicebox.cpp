/*
 * Drives the sound chip's voices, volumes and effect units for the EE. A server thread takes one
 * packet of commands per request, waits for the 16.7 ms timer tick, applies the commands and
 * replies with the status and each voice's play position. The tick handler advances voice states,
 * restarts or ends sounds at their end flags, ramps volumes and writes the queued keys. Both sides
 * share the voice table and the key-on and key-off masks: commands mostly change targets and queue
 * bits, and later steps carry them to the chip. start resets all state and creates the thread,
 * which must finish initialise before it registers the server and starts the timer.
 */
#include "iopmodules/voicebox/voicebox.h"

#include "iop/iopmodule.h"
#include "iop/libsd.h"
#include "iop/sifcmd.h"
#include "iop/timrman.h"

namespace voicebox {

using namespace iop;

// Payload bytes by opcode, without the 4-byte opcode word in front. parseCommand steps through the
// packet by these sizes alone, so an entry that differs from what the EE sends misreads every
// record after it.
const u32 rpcBCommandSize[OP_COUNT] = {28, 292, 32, 24, 8, 16, 8};
// End addresses that enableEffects hands out. The first is preferred, the second is used when the
// other core's active effect already ends at the first.
const u32 ReverbAddresses[kCores] = {0x1FFFFF, 0x1DFFFF};

VoiceStatus SpuVoiceStatus[kCores][kVoices];
// Voices waiting to be keyed, one bit per voice. Nothing sounds or stops until setVoicesKeyOnOff
// writes these masks and clears them.
u32 SpuKeyOn[kCores];
u32 SpuKeyOff[kCores];
s32 SpuMasterVol = 0;
s32 SpuMasterVolSet = 0;
s32 SpuMasterVolDif = 0;
u32 ReverbChannels[kCores];
s32 ReverbCurrent[kCores];
u32 ReverbCurrentAddr[kCores];
EffectAttribute effectAttribute;
// Bit 0 set means working. With bit 0 clear, bit 1 tells a fatal state from a plain error, and
// parseStream stops at either.
s32 global_status = STATUS_READY;
// Set when the last setVoicesKeyOnOff wrote any key, so that the next request lets the chip settle
// before it touches the voices.
int delayKeyOnOff = 0;

namespace {

constexpr u32 kThreadAttr = 0x2000000;
constexpr u32 kThreadStack = 0x4000;
constexpr u32 kThreadPriority = 122;
constexpr u32 kTickMicroseconds = 16666;
constexpr int kKeyDelayMicroseconds = 40;
constexpr s32 kMaxVoiceVolume = 0x2000;
constexpr u16 kAdsr1 = 15;
constexpr u16 kAdsr2Default = 0x1FC0;
constexpr u16 kAdsr2Looping = 0x1FDF;
constexpr u16 kAdsr2OneShot = 0x1FCD;
constexpr u32 kEffectStart[kCores] = {0x1C7F80, 0x1E7F80};
constexpr u32 kEffectEnd[kCores] = {0x1DFFFF, 0x1FFFFF};
constexpr int kEffectModes = 10;
constexpr int kEffectParamMax = 127;
constexpr u32 kSoundMemoryBytes = 0x200000;

struct TimerRecord {
  int id;
  u32 compare;
};

alignas(64) u8 gRpcArg[kRecvSize];
alignas(64) u32 rpcstring[272 / 4];
int tickSema = -1;
TimerRecord timer;
// Whether each core's effect unit is running, kept here so that enableEffects knows when it has to
// stop one first.
bool effectOn[kCores];

SifRpcDataQueue_t rpcQueue;
SifRpcServerData_t rpcServer;

u16 sel(int core, int voice) { return sdVoice(core, voice); }

// Assembles the word byte by byte, so the result is little-endian and the pointer needs no
// alignment.
u32 readWord(const u8* p) {
  return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

// Moves a volume one step toward its target: true when it was not there.
bool ramp(s32& current, s32 target, s32 step) {
  if (current == target) return false;
  const s32 diff = target - current;
  const s32 mag = diff < 0 ? -diff : diff;
  const s32 stepMag = step < 0 ? -step : step;
  // A remainder smaller than the step lands exactly on the target instead of overshooting. From 0
  // to 16383 with step 4095 the values are 4095, 8190, 12285, 16380, then 16383. The landing step
  // returns true as well, so the caller still writes the final value.
  if (mag < stepMag) current = target;
  else current += step;
  return true;
}

bool voiceInRange(u32 core, u32 voice, const char* what) {
  // The comparison is unsigned, so a negative number from the EE turns into a huge one and is
  // refused too.
  if (core < u32(kCores) && voice < u32(kVoices)) return true;
  printf("### voicebox %s, no voice %u on core %u, skipped\n", what, voice, core);
  return false;
}

void setStatus(s32 s) { global_status = s; }

// ---- timer ------------------------------------------------------------------

unsigned int _timerFunc(void* common) {
  // The order matters. States are brought up to date before the end flags are judged, and the keys
  // go last so that restarts and stops queued by updateLoopingSounds reach the chip in this same
  // tick.
  checkChannelStatus();
  updateLoopingSounds();
  updateVolumes();
  setVoicesKeyOnOff();
  // The handler runs in interrupt context, which needs the i-form of the call. The semaphore's
  // maximum is 1, so ticks that pass with no request waiting do not pile up.
  iSignalSema(tickSema);
  // The returned count is the next compare value, which keeps the timer periodic.
  return static_cast<TimerRecord*>(common)->compare;
}

bool setTimer() {
  iop_sys_clock_t clock;
  USec2SysClock(kTickMicroseconds, &clock);
  timer.compare = clock.lo;
  bool ok = true;
  timer.id = AllocHardTimer(TC_SYSCLOCK, 32, 1);
  if (timer.id <= 0) {
    printf("Can NOT allocate hard timer ...\n");
    ok = false;
  }
  if (SetTimerHandler(timer.id, timer.compare, _timerFunc, &timer) != KE_OK) {
    printf("Can NOT set timeup timer handler ...\n");
    ok = false;
  }
  if (SetupHardTimer(timer.id, TC_SYSCLOCK, 0, 1) != KE_OK) {
    printf("Can NOT setup hard timer ...\n");
    ok = false;
  }
  return ok;
}

bool startTimer() {
  if (StartHardTimer(timer.id) != KE_OK) {
    printf("Can NOT start hard timer ...\n");
    return false;
  }
  return true;
}

// ---- server -------------------------------------------------------------------

void mainThread(void*) {
  sceSifInit();
  sceSifInitRpc(0);
  // Runs before the server is registered, so the first request finds the sound state set up. If it
  // fails the server is still registered and can report the status.
  initialise();
  sceSifSetRpcQueue(&rpcQueue, GetThreadId());
  rpcServer.buffSize = kRecvSize;
  rpcServer.replySize = kReplySize;
  sceSifRegisterRpc(&rpcServer, kRpcServer, respFunc, gRpcArg, nullptr, nullptr, &rpcQueue);
  // The semaphore has to exist before the timer starts, because the tick handler signals it.
  if (tickSema < 0) {
    const iop_sema_t sema{0, 0, 0, 1};
    tickSema = CreateSema(&sema);
  }
  // Without the sound library the tick has nothing to drive.
  if (!fatal()) {
    const bool timerSet = setTimer();
    const bool timerStarted = startTimer();
    // Without a tick every request would wait for ever: answer fatally instead.
    if (!timerSet || !timerStarted) setStatus(STATUS_NO_TIMER);
  }
  for (;;) {
    SifRpcServerData_t* sd = sceSifGetNextRequest(&rpcQueue);
    if (sd) sceSifExecRequest(sd);
    else SleepThread();
  }
}

}  // namespace

// ---- status -------------------------------------------------------------------

void setError(s32 status) { global_status = status; }
int error() { return (global_status & 1) == 0 ? 1 : 0; }
s32 getStatusCode() { return global_status; }
bool fatal() { return (global_status & 1) == 0 && (global_status & 2) != 0; }

s32 getChannelStatus(int core, int voice) { return SpuVoiceStatus[core][voice].state; }

// Resets only the play and loop states. Volumes, ramps and loop values stay.
void clearChannelStatus() {
  for (int c = 0; c < kCores; ++c)
    for (int v = 0; v < kVoices; ++v) {
      SpuVoiceStatus[c][v].state = VOICE_IDLE;
      SpuVoiceStatus[c][v].loopState = LOOP_NONE;
    }
}

// Drops queued keys without sending them. It does not silence voices that are already sounding.
void resetStatus() {
  global_status = STATUS_READY;
  resetKey();
  clearChannelStatus();
}

// ---- keys ---------------------------------------------------------------------

void resetKeyOn() { SpuKeyOn[0] = SpuKeyOn[1] = 0; }
void resetKeyOff() { SpuKeyOff[0] = SpuKeyOff[1] = 0; }
void resetKey() {
  resetKeyOn();
  resetKeyOff();
}
u32 getKeyOn(int core) { return SpuKeyOn[core]; }
u32 getKeyOff(int core) { return SpuKeyOff[core]; }

// Marks the voice and queues its bit. A one-shot starts in LOOP_ONESHOT_NEW because its loop
// address is still to be parked by the next tick, see updateLoopingSounds.
void addKeyOn(int core, int voice, u32 loop) {
  VoiceStatus& vs = SpuVoiceStatus[core][voice];
  vs.state = VOICE_KEYED_ON;
  vs.loopState = loop ? LOOP_LOOPING : LOOP_ONESHOT_NEW;
  SpuKeyOn[core] |= 1u << voice;
}

void addKeyOff(int core, int voice) {
  VoiceStatus& vs = SpuVoiceStatus[core][voice];
  vs.state = VOICE_IDLE;
  vs.loopState = LOOP_NONE;
  SpuKeyOff[core] |= 1u << voice;
}

// Writes all key-offs before any key-on, so a voice stopped and then played again within one batch
// ends up playing. Returns whether anything was written, in which case the caller must give the
// chip time before reading voice positions.
bool setVoicesKeyOnOff() {
  bool written = false;
  for (int c = 0; c < kCores; ++c)
    if (SpuKeyOff[c]) {
      sceSdSetSwitch(u16(kSdKeyOff | c), SpuKeyOff[c]);
      written = true;
    }
  for (int c = 0; c < kCores; ++c)
    if (SpuKeyOn[c]) {
      sceSdSetSwitch(u16(kSdKeyOn | c), SpuKeyOn[c]);
      written = true;
    }
  resetKey();
  delayKeyOnOff = written ? 1 : 0;
  return written;
}

// ---- volumes ------------------------------------------------------------------

void resetVolumes(s32 current, s32 target) {
  SpuMasterVol = current;
  SpuMasterVolSet = target;
  SpuMasterVolDif = 0xFFF;
  for (int c = 0; c < kCores; ++c)
    for (int v = 0; v < kVoices; ++v) {
      VoiceStatus& vs = SpuVoiceStatus[c][v];
      vs.curLeft = vs.curRight = current;
      vs.targetLeft = vs.targetRight = target;
      vs.stepLeft = vs.stepRight = 0xFFF;
    }
}

// Caps each side at 0x2000 and spreads the change over four equal steps from the present level.
// From 0 a request of 0x3FFF becomes 8192 with step 2048, reached on the fourth tick. Nothing is
// written here, updateVolumes does that.
void setVoiceVolume(int core, int voice, u32 left, u32 right) {
  VoiceStatus& vs = SpuVoiceStatus[core][voice];
  s32 l = s32(left & 0xFFFF);
  s32 r = s32(right & 0xFFFF);
  if (l > kMaxVoiceVolume) l = kMaxVoiceVolume;
  if (r > kMaxVoiceVolume) r = kMaxVoiceVolume;
  vs.targetLeft = l;
  vs.targetRight = r;
  vs.stepLeft = (l - vs.curLeft) / 4;
  vs.stepRight = (r - vs.curRight) / 4;
}

void setMasterVolume(u32 volume) {
  SpuMasterVolSet = s32(volume & 0xFFFF);
  SpuMasterVolDif = (SpuMasterVolSet - SpuMasterVol) / 4;
}

// Unlike voice and master volumes, the effect return is written at once, with no ramp.
void setEffectMasterVolume(int core, u32 left, u32 right) {
  sceSdSetParam(u16(kSdEffectVolLeft | core), u16(left));
  sceSdSetParam(u16(kSdEffectVolRight | core), u16(right));
}

// ---- effects ------------------------------------------------------------------

void setMixerReverbEffect(int core) {
  sceSdSetSwitch(u16(kSdEffectSendLeft | core), ReverbChannels[core]);
  sceSdSetSwitch(u16(kSdEffectSendRight | core), ReverbChannels[core]);
}

void setVoiceEffectOn(int core, int voice) {
  ReverbChannels[core] |= 1u << voice;
  setMixerReverbEffect(core);
}

void setVoiceEffectOff(int core, int voice) {
  ReverbChannels[core] &= ~(1u << voice);
  setMixerReverbEffect(core);
}

void setAllChannelEffectsOn(int core) {
  ReverbChannels[core] = 0xFFFFFF;
  setMixerReverbEffect(core);
}

void setAllChannelEffectsOff(int core) {
  ReverbChannels[core] = 0;
  setMixerReverbEffect(core);
}

void enableEffects(int core, int mode, u32 returnLeft, u32 returnRight, int delay, int feedback) {
  const int other = core ^ 1;
  // The two units must not work in the same memory. If core 1 runs a non-zero mode ending at
  // 0x1FFFFF, core 0 gets 0x1DFFFF; otherwise it gets 0x1FFFFF.
  const u32 end =
      (ReverbCurrent[other] != 0 && ReverbCurrentAddr[other] == ReverbAddresses[0]) ? ReverbAddresses[1]
                                                                                    : ReverbAddresses[0];
  // The unit must be stopped before its mode or work area changes.
  if (effectOn[core]) {
    sceSdSetCoreAttr(u16(kSdCoreEffectEnable | core), 0);
    effectOn[core] = false;
  }
  ReverbCurrent[core] = mode;
  ReverbCurrentAddr[core] = end;
  sceSdSetAddr(u16(kSdEffectEnd | core), end);
  effectAttribute = EffectAttribute{mode, 0, 0, delay, feedback};
  const SdEffectAttr attr{mode, 0, 0, delay, feedback};
  sceSdSetEffectAttr(core, &attr);
  // Clears the work area before the unit is switched on, so that old contents are not heard as
  // echo.
  sceSdClearEffectWorkArea(core, 0, mode);
  sceSdSetCoreAttr(u16(kSdCoreEffectEnable | core), 1);
  effectOn[core] = true;
  setEffectMasterVolume(core, returnLeft, returnRight);
}

// Goes through enableEffects with mode 0 to stop the running unit, clear its area and zero the
// return volumes, then switches it off again. The recorded mode 0 also gives up the core's claim
// on the preferred end address.
void disableEffects(int core) {
  enableEffects(core, 0, 0, 0, 0, 0);
  sceSdSetCoreAttr(u16(kSdCoreEffectEnable | core), 0);
  effectOn[core] = false;
}

// ---- commands -----------------------------------------------------------------

void setVoice(const SetVoiceParam& p) {
  if (!voiceInRange(p.core, p.voice, "set voice")) return;
  const int core = int(p.core);
  const int voice = int(p.voice);
  if (p.flags & VOICE_SET_VOLUME) setVoiceVolume(core, voice, p.volLeft, p.volRight);
  if (p.flags & VOICE_SET_PITCH) sceSdSetParam(u16(kSdPitch | sel(core, voice)), u16(p.pitch));
  // The envelope and the effect send are set whatever the flags say. playVoice writes the second
  // envelope register again, so a play that follows has the last word.
  sceSdSetParam(u16(kSdAdsr1 | sel(core, voice)), kAdsr1);
  sceSdSetParam(u16(kSdAdsr2 | sel(core, voice)), kAdsr2Default);
  if (p.effect) setVoiceEffectOn(core, voice);
  else setVoiceEffectOff(core, voice);
}

void setMixer(const SetMixerParam& p) {
  if (p.core >= u32(kCores)) {
    printf("### voicebox set mixer, no core %u, skipped\n", p.core);
    return;
  }
  const int core = int(p.core);
  // There is one master volume for both cores. Whichever core the command names, the last value
  // sent wins.
  if (p.flags & MIXER_SET_MASTER) setMasterVolume(p.masterVol);
  if (p.flags & MIXER_SET_INPUT) {
    sceSdSetParam(u16(kSdInputVolLeft | core), p.inputLeft);
    sceSdSetParam(u16(kSdInputVolRight | core), p.inputRight);
  }
  if ((p.flags & MIXER_EFFECT_ON) == 0) {
    disableEffects(core);
    return;
  }
  // A bad effect leaves the unit as it was; the volumes above still apply.
  if (p.effectMode >= u32(kEffectModes) || p.effectDelay > u32(kEffectParamMax) ||
      p.effectFeedback > u32(kEffectParamMax)) {
    printf("### voicebox set mixer, bad effect mode %u delay %u feedback %u, effect change skipped\n",
           p.effectMode, p.effectDelay, p.effectFeedback);
    return;
  }
  enableEffects(core, int(p.effectMode), p.effectLeft, p.effectRight, int(p.effectDelay), int(p.effectFeedback));
}

// Prepares address and release, then only queues the key. The sound starts at the next
// setVoicesKeyOnOff, in this request or in a tick.
void playVoice(const PlayVoiceParam& p) {
  if (!voiceInRange(p.core, p.voice, "play voice")) return;
  // The address comes from the EE: one past sound memory would stop the chip.
  if (p.address >= kSoundMemoryBytes) {
    printf("### voicebox play voice, start address 0x%x past sound memory, skipped\n", p.address);
    return;
  }
  const int core = int(p.core);
  const int voice = int(p.voice);
  VoiceStatus& vs = SpuVoiceStatus[core][voice];
  vs.loop0 = s32(p.loop0);
  vs.loop1 = s32(p.loop1);
  sceSdSetAddr(u16(kSdStartAddr | sel(core, voice)), p.address);
  sceSdSetParam(u16(kSdAdsr2 | sel(core, voice)), p.loop ? kAdsr2Looping : kAdsr2OneShot);
  addKeyOn(core, voice, p.loop);
}

void stopVoice(const StopVoiceParam& p) {
  if (!voiceInRange(p.core, p.voice, "stop voice")) return;
  addKeyOff(int(p.core), int(p.voice));
}

// Returns the bytes used, opcode word included, or 0 to make parseStream stop. Opcode 0 uses 4 +
// 28 = 32 bytes; with only 20 left it is refused before any payload is read.
u32 parseCommand(const u8* record, u32 avail) {
  if (avail < 4) return 0;
  const u32 op = readWord(record);
  if (op >= OP_COUNT) {
    printf("### voicebox parse command, unknown command %d\n", int(op));
    return 0;
  }
  const u32 length = 4 + rpcBCommandSize[op];
  if (length > avail) {
    printf("### voicebox parse command, command %u cut short (%u of %u bytes)\n", op, avail, length);
    return 0;
  }
  const u8* payload = record + 4;
  switch (op) {
    case OP_SET_VOICE: {
      SetVoiceParam p;
      // Copied out because the record is a plain byte buffer, not an object of this type.
      memcpy(&p, payload, sizeof p);
      setVoice(p);
      break;
    }
    // Logged but still counted at full length, so the commands behind it are carried out.
    case OP_LOAD:
      printf("\n\nloads shouldn't happen on the update thread\n\n");
      break;
    case OP_SET_MIXER: {
      SetMixerParam p;
      memcpy(&p, payload, sizeof p);
      setMixer(p);
      break;
    }
    case OP_PLAY_VOICE: {
      PlayVoiceParam p;
      memcpy(&p, payload, sizeof p);
      playVoice(p);
      break;
    }
    case OP_STOP_VOICE: {
      StopVoiceParam p;
      memcpy(&p, payload, sizeof p);
      stopVoice(p);
      break;
    }
    case OP_NOP:
      break;
    case OP_FREE:
      printf("\n\nfree's shouldn't happen on the update thread\n\n");
      break;
    default:
      break;
  }
  return length;
}

// The first word is the packet's length including itself, and is cut to what was received and to
// the buffer. With length 48, opcode 0 at offset 4 uses 32 bytes, opcode 4 at 36 uses 12, and
// offset 48 ends the loop. Parsing also ends as soon as status bit 0 is cleared.
void parseStream(const u8* stream, int size) {
  if (size < 4) return;
  u32 limit = readWord(stream);
  if (limit > u32(size)) limit = u32(size);
  if (limit > u32(kRecvSize)) limit = u32(kRecvSize);
  u32 offset = 4;
  while (offset < limit && (global_status & 1)) {
    const u32 length = parseCommand(stream + offset, limit - offset);
    if (length == 0) break;
    offset += length;
  }
}

// ---- tick ---------------------------------------------------------------------

void checkChannelStatus() {
  for (int c = 0; c < kCores; ++c)
    for (int v = 0; v < kVoices; ++v) {
      VoiceStatus& vs = SpuVoiceStatus[c][v];
      // A voice just keyed counts as sounding without a look at its envelope, which may still read
      // zero.
      if (vs.state == VOICE_KEYED_ON) {
        vs.state = VOICE_SOUNDING;
      } else if (sceSdGetParam(u16(kSdEnvelope | sel(c, v))) != 0) {
        vs.state = VOICE_SOUNDING;
      } else if (vs.loopState != LOOP_LOOPING && vs.state != VOICE_IDLE) {
        vs.state = VOICE_IDLE;
        vs.loopState = LOOP_NONE;
      }
    }
}

void updateLoopingSounds() {
  for (int c = 0; c < kCores; ++c) {
    const u32 ends = sceSdGetSwitch(u16(kSdEndFlags | c));
    for (int v = 0; v < kVoices; ++v) {
      VoiceStatus& vs = SpuVoiceStatus[c][v];
      if (vs.state != VOICE_SOUNDING || vs.loopState == LOOP_NONE) continue;
      // The first tick after the key-on only points the loop address at the parking place. From
      // then on an end flag means that the one-shot has finished.
      if (vs.loopState == LOOP_ONESHOT_NEW) {
        sceSdSetAddr(u16(kSdLoopAddr | sel(c, v)), kParkedLoopAddr);
        vs.loopState = LOOP_ONESHOT;
      } else if (ends & (1u << v)) {
        if (vs.loopState == LOOP_ONESHOT) {
          sceSdSetParam(u16(kSdAdsr2 | sel(c, v)), kAdsr2Default);
          vs.state = VOICE_IDLE;
          vs.loopState = LOOP_NONE;
          // Queued directly rather than through addKeyOff, with the state fields already set
          // above; the mask goes out at the end of the tick.
          SpuKeyOff[c] |= 1u << v;
        } else if (vs.loopState == LOOP_LOOPING) {
          // Starts the looping sound over by keying it again. The state lets checkChannelStatus
          // skip the envelope test on the next tick.
          vs.state = VOICE_KEYED_ON;
          SpuKeyOn[c] |= 1u << v;
        }
      }
    }
    // Cleared after every voice of the core was examined, so an end is not acted on again in the
    // next tick.
    sceSdSetSwitch(u16(kSdEndFlags | c), 0);
  }
}

void updateVolumes() {
  if (ramp(SpuMasterVol, SpuMasterVolSet, SpuMasterVolDif)) {
    for (int c = 0; c < kCores; ++c) {
      sceSdSetParam(u16(kSdMasterVolLeft | c), u16(SpuMasterVol));
      sceSdSetParam(u16(kSdMasterVolRight | c), u16(SpuMasterVol));
    }
  }
  for (int c = 0; c < kCores; ++c)
    for (int v = 0; v < kVoices; ++v) {
      VoiceStatus& vs = SpuVoiceStatus[c][v];
      // An idle voice keeps its pending ramp, which begins once the voice is played. Volume set
      // before the play is therefore still applied.
      if (vs.state == VOICE_IDLE) continue;
      if (ramp(vs.curLeft, vs.targetLeft, vs.stepLeft))
        sceSdSetParam(u16(kSdVolLeft | sel(c, v)), u16(vs.curLeft));
      if (ramp(vs.curRight, vs.targetRight, vs.stepRight))
        sceSdSetParam(u16(kSdVolRight | sel(c, v)), u16(vs.curRight));
    }
}

// ---- start-up -----------------------------------------------------------------

void initialise() {
  if (sceSdInit(0) < 0) {
    setStatus(STATUS_SD_INIT_FAILED);
    return;
  }
  resetStatus();
  // Work areas first: the model refuses to move an area under a running unit.
  for (int c = 0; c < kCores; ++c) {
    sceSdSetAddr(u16(kSdEffectStart | c), kEffectStart[c]);
    sceSdSetAddr(u16(kSdEffectEnd | c), kEffectEnd[c]);
  }
  sceSdSetCoreAttr(2, 1);
  sceSdSetCoreAttr(4, 0);
  sceSdSetCoreAttr(6, 1);
  sceSdSetCoreAttr(10, 0);
  // Recorded as running so that the first enableEffects on core 0 stops the unit before changing
  // its mode and area.
  effectOn[0] = true;
  resetVolumes(0, 0x3FFF);
  for (int c = 0; c < kCores; ++c) {
    SetMixerParam m{};
    m.core = u32(c);
    m.inputLeft = m.inputRight = 0x7FFF;
    m.masterVol = 0x3FFF;
    m.flags = 0x3F;
    // Uses the same path as EE commands, so the starting state obeys the same range checks and
    // volume caps.
    setMixer(m);
    for (int v = 0; v < kVoices; ++v) {
      SetVoiceParam p{};
      p.voice = u32(v);
      p.core = u32(c);
      p.pitch = 0x1000;
      p.volLeft = p.volRight = 0x3FFF;
      p.flags = 7;
      setVoice(p);
    }
  }
  // No voice's pitch follows the voice below it.
  for (int c = 0; c < kCores; ++c) sceSdSetSwitch(u16(kSdPitchMod | c), 0);
}

// ---- requests -----------------------------------------------------------------

void* respFunc(int, void* data, int size) {
  // Answered without waiting, because in a fatal state there may be no tick to signal the
  // semaphore. Every voice is reported as idle, 0xFFFFFFFF.
  if (fatal()) {
    printf("### voicebox rpc handler, last error was fatal. \t\t   returning\n");
    rpcstring[0] = u32(global_status);
    for (int i = 1; i <= kCores * kVoices; ++i) rpcstring[i] = 0xFFFFFFFFu;
    return rpcstring;
  }
  // Paces the EE to one handled request per tick.
  WaitSema(tickSema);
  if (delayKeyOnOff) {
    DelayThread(kKeyDelayMicroseconds);
    delayKeyOnOff = 0;
  }
  parseStream(static_cast<const u8*>(data), size);
  // The pause lets new keys take effect before the positions are read below.
  if (setVoicesKeyOnOff()) DelayThread(kKeyDelayMicroseconds);
  // Word 0 is the status, then core 0's voices, then core 1's. With 24 voices per core, core 1
  // voice 2 is word 1 + 24 + 2 = 27. The buffer is static because the RPC layer sends it after
  // this function returns.
  rpcstring[0] = u32(global_status);
  for (int c = 0; c < kCores; ++c)
    for (int v = 0; v < kVoices; ++v)
      rpcstring[1 + c * kVoices + v] = SpuVoiceStatus[c][v].state != VOICE_IDLE
                                           ? sceSdGetAddr(u16(kSdCurrentAddr | sel(c, v)))
                                           : 0xFFFFFFFFu;
  return rpcstring;
}

int start(int, char**) {
  // The host keeps static state across IOP reboots: start afresh.
  for (auto& core : SpuVoiceStatus)
    for (VoiceStatus& vs : core) vs = VoiceStatus{};
  resetKey();
  SpuMasterVol = SpuMasterVolSet = SpuMasterVolDif = 0;
  for (int c = 0; c < kCores; ++c) {
    ReverbChannels[c] = 0;
    ReverbCurrent[c] = 0;
    ReverbCurrentAddr[c] = 0;
    effectOn[c] = false;
  }
  effectAttribute = EffectAttribute{};
  global_status = STATUS_READY;
  delayKeyOnOff = 0;
  // A negative id makes mainThread create a new semaphore instead of using one from before the
  // reboot.
  tickSema = -1;
  timer = TimerRecord{};
  rpcQueue = SifRpcDataQueue_t{};
  rpcServer = SifRpcServerData_t{};
  FlushDcache();
  const iop_thread_t thread{kThreadAttr, 0, mainThread, kThreadStack, kThreadPriority};
  const int thid = CreateThread(&thread);
  if (thid <= 0) return NO_RESIDENT_END;
  StartThread(thid, nullptr);
  return RESIDENT_END;
}

namespace {
const ModuleRegistration registration("voicebox.irx", start);
}

}  // namespace voicebox
