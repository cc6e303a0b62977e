// Host model of the SPU2 sound chip: 2 MiB of sound memory, two cores of 24
// ADPCM voices with pitch, envelope and volume, a simple echo effect per core
// working in sound memory, and a 48 kHz stereo mixer.
//
// The model has no lock of its own: the host IOP calls it with the IOP CPU
// lock held. Anything outside memory, an unknown register or a transfer into
// an active effect work area is a loud failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spu2 {

constexpr uint32_t kMemoryBytes = 2u * 1024u * 1024u;
constexpr int kCores = 2;
constexpr int kVoices = 24;
constexpr int kSampleRate = 48000;
// Samples rendered per 1/60 s tick.
constexpr int kSamplesPerTick = 800;
constexpr uint32_t kMaxEffectArea = 128u * 1024u;
constexpr int kEffectModes = 10;

// ---- ADPCM -----------------------------------------------------------------
constexpr int kBlockBytes = 16;
constexpr int kBlockSamples = 28;
// Flag byte (byte 1 of a block).
enum BlockFlag : uint8_t { kFlagEnd = 1, kFlagRepeat = 2, kFlagLoopStart = 4 };

// The decoder's two previous output samples.
struct AdpcmHistory {
  int32_t s1 = 0;
  int32_t s2 = 0;
};

// Decodes one 16-byte block into 28 samples.
void decodeBlock(const uint8_t* block, AdpcmHistory& history, int16_t* out);

// ---- registers -------------------------------------------------------------
enum VoiceParam { kVolLeft, kVolRight, kPitch, kAdsr1, kAdsr2, kEnvelope, kVoiceParamCount };
enum VoiceAddr { kStartAddr, kLoopAddr, kCurrentAddr };
enum CoreParam { kMasterLeft, kMasterRight, kEffectLeft, kEffectRight, kInputLeft, kInputRight, kCoreParamCount };
enum Switch { kPitchMod, kKeyOn, kKeyOff, kEndFlags, kEffectSendLeft, kEffectSendRight, kSwitchCount };
enum CoreAddr { kEffectStart, kEffectEnd };

// Effect attributes of a core: mode 0..9, delay and feedback 0..127. The
// depths are kept; the echo is mixed at the effect return volume registers.
struct EffectAttr {
  int mode = 0;
  int depthLeft = 0;
  int depthRight = 0;
  int delay = 0;
  int feedback = 0;
};

// Bytes of the work area of an effect mode.
uint32_t effectAreaSize(int mode);

enum class EnvPhase : uint8_t { kOff, kAttack, kDecay, kSustain, kRelease };

struct Voice {
  uint16_t reg[kVoiceParamCount] = {};
  uint32_t start = 0;
  uint32_t loop = 0;
  // Playback.
  uint32_t block = 0;          // address of the block being played
  uint8_t flags = 0;           // its flag byte
  uint8_t index = 0;           // next sample of buf to take
  bool stopping = false;       // an end block without repeat is exhausted
  AdpcmHistory history;
  int16_t buf[kBlockSamples] = {};
  int32_t prev = 0, cur = 0;   // interpolation pair
  uint32_t frac = 0;           // 12-bit position between prev and cur
  EnvPhase phase = EnvPhase::kOff;
  uint32_t level = 0;          // envelope, 16.16 fixed point of 0..0x7FFF
};

class Spu2 {
 public:
  Spu2();
  ~Spu2();
  Spu2(const Spu2&) = delete;
  Spu2& operator=(const Spu2&) = delete;

  // Registers, voices and effect state back to power-on; memory is kept.
  void reset();
  // Memory cleared to zero.
  void clearMemory();

  uint8_t* memory() { return mem_; }
  const uint8_t* memory() const { return mem_; }

  void setVoiceParam(int core, int voice, VoiceParam p, uint16_t value);
  uint16_t voiceParam(int core, int voice, VoiceParam p) const;
  void setVoiceAddr(int core, int voice, VoiceAddr a, uint32_t value);
  uint32_t voiceAddr(int core, int voice, VoiceAddr a) const;
  void setCoreParam(int core, CoreParam p, uint16_t value);
  uint16_t coreParam(int core, CoreParam p) const;
  void setSwitch(int core, Switch s, uint32_t value);
  uint32_t switchValue(int core, Switch s) const;
  void setCoreAddr(int core, CoreAddr a, uint32_t value);
  uint32_t coreAddr(int core, CoreAddr a) const;
  // Attributes are kept as registers; attribute 2 switches the effect unit.
  void setCoreAttr(int core, int attr, int value);
  int coreAttr(int core, int attr) const;
  void setEffectAttr(int core, const EffectAttr& attr);
  const EffectAttr& effectAttr(int core) const { return cores_[core].effect; }
  // Zeroes the work area that mode would use below the core's end address.
  void clearEffectArea(int core, int mode);

  // The work area of a core's current mode: [first, first + size).
  uint32_t effectAreaFirst(int core) const;
  bool effectActive(int core) const;

  // Checked copies in and out of sound memory.
  void writeMemory(uint32_t addr, const void* src, uint32_t size);
  void readMemory(uint32_t addr, void* dst, uint32_t size) const;
  // Loud failure unless [addr, addr + size) lies in memory and outside every
  // active effect work area.
  void checkTransfer(uint32_t addr, uint32_t size, bool write) const;

  // Mixes frames stereo frames (left, right interleaved) into out.
  void render(int16_t* out, int frames);

  const Voice& voice(int core, int v) const { return cores_[core].voices[v]; }

 private:
  struct Core {
    Voice voices[kVoices];
    uint16_t reg[kCoreParamCount] = {};
    uint32_t sw[kSwitchCount] = {};
    uint32_t effectStart = 0;
    uint32_t effectEnd = 0;
    int attr[16] = {};
    EffectAttr effect;
    uint32_t echoPos = 0;  // frame index in the delay line
  };

  void keyOn(int core, int v);
  void keyOff(int core, int v);
  void loadBlock(int core, Voice& vc);
  int32_t nextSample(int core, int v, Voice& vc);
  void renderVoice(int core, int v, int frames, int32_t* dry, int32_t* wet);
  void renderEffect(int core, int frames, const int32_t* wet, int32_t* dry);

  uint8_t* mem_;
  Core cores_[kCores];
};

// The machine's one SPU2.
Spu2& machine();

// Where rendered sound goes (the host's speakers); null: nowhere.
typedef void (*OutputFn)(const int16_t* frames, int count);
void setOutput(OutputFn fn);
OutputFn output();

}  // namespace spu2
