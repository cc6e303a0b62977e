// voicebox: the IOP voice driver. RPC server 300 takes one stream of voice
// and mixer commands per frame, applies it right after the next 60 Hz tick
// and answers every voice's current sound-memory address. The tick (a
// hardware timer in interrupt context) restarts looping voices, stops
// finished one-shots and ramps volumes. The records below are the wire
// format (little-endian) shared with the EE client.
#pragma once

#include <cstdint>

namespace voicebox {

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t s32;

constexpr int kRpcServer = 300;
constexpr int kCores = 2;
constexpr int kVoices = 24;
constexpr int kRecvSize = 16384;
constexpr int kReplySize = 208;
// Where a running one-shot's loop address is parked.
constexpr u32 kParkedLoopAddr = 0x5000;

// Status: bit 0 clear with bit 1 set is fatal.
enum : s32 { STATUS_READY = 1, STATUS_NO_TIMER = 2, STATUS_SD_INIT_FAILED = 10 };

// Voice states and loop states.
enum : s32 { VOICE_IDLE = 0, VOICE_SOUNDING = 1, VOICE_KEYED_ON = 2 };
enum : s32 { LOOP_NONE = 0, LOOP_ONESHOT_NEW = 1, LOOP_ONESHOT = -1, LOOP_LOOPING = 2 };

// Opcodes of the command stream.
enum : u32 {
  OP_SET_VOICE = 0,
  OP_LOAD = 1,
  OP_SET_MIXER = 2,
  OP_PLAY_VOICE = 3,
  OP_STOP_VOICE = 4,
  OP_NOP = 5,
  OP_FREE = 6,
  OP_COUNT = 7,
};

// Set-voice and set-mixer flag bits.
enum : u32 { VOICE_SET_PITCH = 1, VOICE_SET_VOLUME = 4 };
enum : u32 { MIXER_SET_INPUT = 1, MIXER_SET_MASTER = 4, MIXER_EFFECT_ON = 0x3A };

// Payload sizes by opcode (the EE side uses the same sizes).
extern const u32 rpcBCommandSize[OP_COUNT];
// The two effect work-area end addresses.
extern const u32 ReverbAddresses[kCores];

struct SetVoiceParam {
  u32 voice;
  u32 core;
  u32 pitch;   // low 16 bits used
  u32 effect;  // non-zero: into the core's effect send
  u16 adsr1;   // not read
  u16 adsr2;   // not read
  u16 volLeft;
  u16 volRight;
  u32 flags;
};
static_assert(sizeof(SetVoiceParam) == 28, "set voice payload");

struct SetMixerParam {
  u32 core;
  u16 inputLeft;
  u16 inputRight;
  u16 effectLeft;
  u16 effectRight;
  u16 masterVol;
  u16 unused;
  u32 effectMode;
  u32 effectDelay;
  u32 effectFeedback;
  u32 flags;
};
static_assert(sizeof(SetMixerParam) == 32, "set mixer payload");

struct PlayVoiceParam {
  u32 core;
  u32 voice;
  u32 loop;
  u32 address;
  u32 loop0;
  u32 loop1;
};
static_assert(sizeof(PlayVoiceParam) == 24, "play voice payload");

struct StopVoiceParam {
  u32 core;
  u32 voice;
};
static_assert(sizeof(StopVoiceParam) == 8, "stop voice payload");

struct VoiceStatus {
  s32 state;
  s32 loopState;
  s32 curLeft;
  s32 curRight;
  s32 targetLeft;
  s32 targetRight;
  s32 stepLeft;
  s32 stepRight;
  s32 loop0;
  s32 loop1;
};

struct EffectAttribute {
  s32 mode;
  s32 depthLeft;
  s32 depthRight;
  s32 delay;
  s32 feedback;
};

extern VoiceStatus SpuVoiceStatus[kCores][kVoices];
extern u32 SpuKeyOn[kCores];
extern u32 SpuKeyOff[kCores];
extern s32 SpuMasterVol;
extern s32 SpuMasterVolSet;
extern s32 SpuMasterVolDif;
extern u32 ReverbChannels[kCores];
extern s32 ReverbCurrent[kCores];
extern u32 ReverbCurrentAddr[kCores];
extern EffectAttribute effectAttribute;
extern s32 global_status;
extern int delayKeyOnOff;

// Status.
void setError(s32 status);
int error();
s32 getStatusCode();
bool fatal();
s32 getChannelStatus(int core, int voice);
void clearChannelStatus();
void resetStatus();

// Keys.
void resetKeyOn();
void resetKeyOff();
void resetKey();
u32 getKeyOn(int core);
u32 getKeyOff(int core);
void addKeyOn(int core, int voice, u32 loop);
void addKeyOff(int core, int voice);
bool setVoicesKeyOnOff();

// Volumes.
void resetVolumes(s32 current, s32 target);
void setVoiceVolume(int core, int voice, u32 left, u32 right);
void setMasterVolume(u32 volume);
void setEffectMasterVolume(int core, u32 left, u32 right);

// Effects.
void setMixerReverbEffect(int core);
void setVoiceEffectOn(int core, int voice);
void setVoiceEffectOff(int core, int voice);
void setAllChannelEffectsOn(int core);
void setAllChannelEffectsOff(int core);
void enableEffects(int core, int mode, u32 returnLeft, u32 returnRight, int delay, int feedback);
void disableEffects(int core);

// Commands.
void setVoice(const SetVoiceParam& p);
void setMixer(const SetMixerParam& p);
void playVoice(const PlayVoiceParam& p);
void stopVoice(const StopVoiceParam& p);
u32 parseCommand(const u8* record, u32 avail);
void parseStream(const u8* stream, int size);

// Tick.
void checkChannelStatus();
void updateLoopingSounds();
void updateVolumes();

// Start-up and requests.
void initialise();
void* respFunc(int fno, void* data, int size);
int start(int argc, char** argv);

}  // namespace voicebox
