// A sound driver for tests ("Recorder"): its device writes every call to a
// log, hands out numbered handles, counts the references of each buffer
// handle and answers as the test sets it. The recording is the test's: kept
// in host memory (every call works under a hostmem::Scope), so that a test
// that refuses the engine's requests can still record.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "audio/device.h"
#include "hw/hostmem.h"

namespace autest {

// Everything the device records and everything it answers sits here, outside the device object, so
// a test reads and steers it without a pointer to the device. An answer stays in force until the
// test changes it or calls clear(); it is not used up by one call.
struct RecorderState {
  std::vector<std::string> calls;
  // createBuffer enters a handle with 1, duplicateBuffer adds one, and releaseBuffer takes one off
  // and erases the entry at zero, so an empty map means that every reference was given back.
  std::map<uintptr_t, int> bufferRefs;  // live buffer handles and their counts
  // The key says that a voice is allocated, the value whether it plays. A test may set a value to
  // false to let a voice end by itself.
  std::map<int, bool> voicePlaying;     // allocated voices
  // Buffers and groups draw from this one counter, so no number names both. The first handle
  // appears in the log in decimal, as 256.
  uintptr_t nextHandle = 0x100;
  // Starts at 1 because a refused allocation hands out 0.
  int nextVoice = 1;
  // The position reported for any voice. It does not follow the clock; a test sets it before the
  // call that reads it.
  float playTime = 0.0f;
  ZyResult allocAnswer = ZY_OK;
  ZyResult playAnswer = ZY_OK;
  ZyResult loadAnswer = ZY_OK;
  ZyResult duplicateAnswer = ZY_OK;
  ZyResult playingAnswer = ZY_OK;
  int initAnswer = 1;
  // Initialise takes an engine-heap block first, as a device's queues do,
  // and answers 0 without it.
  bool initTakesMemory = false;
  int unbounded = 0;
  int memorySize = 1810432;

  // Resets the answers, counts and numbering as well as the log. To drop only the log in the
  // middle of a test, use calls.clear(), which leaves live handles and voices known.
  void clear() { *this = RecorderState(); }
  // Calls that start with prefix, in order.
  std::vector<std::string> with(const std::string& prefix) const {
    hostmem::Scope host;
    std::vector<std::string> out;
    // The match is on the bare start of the line, so "playBuffer" also finds the playBufferPos
    // lines; a trailing space in the prefix keeps them apart.
    for (const std::string& c : calls)
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
  }
  // Counts references, not handles: one buffer created and then duplicated twice gives 3.
  int liveBufferRefs() const {
    int n = 0;
    for (const auto& b : bufferRefs) n += b.second;
    return n;
  }
};

// A static inside an inline function is one object for the whole program, so the driver and the
// test files see the same recording. It outlives each test and keeps its contents until cleared.
inline RecorderState& recorder() {
  static RecorderState state;
  return state;
}

// Holds no state of its own. Calls that change something are logged; queries such as
// isVoicePlaying, voicePlayTime and update are not, so a frame in which nothing changes leaves the
// log empty.
class RecordingDevice : public Audio::Device {
  // Outside any host scope: from the engine heap.
  static bool takeEngineBlock() {
    // The nothrow form turns a refused request into null instead of an exception. The block is
    // given back at once, since only the answer matters.
    char* block = new (std::nothrow) char[64];
    delete[] block;
    return block != nullptr;
  }

public:
  int initialise(Audio::DeviceParams* params, void* handle) override {
    // Must run before the host scope opens, or the block would come from host memory and the
    // refusal under test would never reach it. With initTakesMemory off, the short circuit makes
    // no request at all.
    const bool had = !recorder().initTakesMemory || takeEngineBlock();
    hostmem::Scope host;
    char line[96];
    std::snprintf(line, sizeof line, "initialise %p %p", static_cast<void*>(params), handle);
    log(line);
    // The call is logged even when the block was refused. Here 0 means failure, unlike the
    // ZyResult answers elsewhere.
    return had ? recorder().initAnswer : 0;
  }
  ZyResult getCaps(Audio::DeviceCaps* caps) override {
    if (caps) *caps = Audio::DeviceCaps{0, 0};
    return ZY_OK;
  }
  int isInitialised() override { return 1; }
  void reservedOperation() override {}
  int hasUnboundedSampleMemory() override { return recorder().unbounded; }
  int sampleMemorySize() override { return recorder().memorySize; }
  int reservedQuery() override { return -1; }
  int statistic(int index) override { return index; }
  void resetStatistic(int) override {}
  ZyResult createBuffer(int mode, Audio::BufferHandle* out) override {
    hostmem::Scope host;
    // The handle is a number dressed as a pointer: it can be compared and logged but must not be
    // dereferenced.
    const uintptr_t h = recorder().nextHandle++;
    recorder().bufferRefs[h] = 1;
    *out = reinterpret_cast<void*>(h);
    log("createBuffer " + std::to_string(mode) + " " + std::to_string(h));
    return ZY_OK;
  }
  void releaseBuffer(Audio::BufferHandle b) override {
    hostmem::Scope host;
    const uintptr_t h = reinterpret_cast<uintptr_t>(b);
    // Logged before the lookup, so releasing a handle that is not live still shows in the log,
    // though it changes no count.
    log("releaseBuffer " + std::to_string(h));
    auto it = recorder().bufferRefs.find(h);
    if (it != recorder().bufferRefs.end() && --it->second == 0) recorder().bufferRefs.erase(it);
  }
  ZyResult duplicateBuffer(Audio::BufferHandle b, Audio::BufferHandle* out) override {
    hostmem::Scope host;
    const uintptr_t h = reinterpret_cast<uintptr_t>(b);
    log("duplicateBuffer " + std::to_string(h));
    // A refusal leaves both the count and *out untouched.
    if (recorder().duplicateAnswer != ZY_OK) return recorder().duplicateAnswer;
    // The duplicate is the same handle with a higher count, so two holders of 256 must release it
    // twice before it leaves the map.
    ++recorder().bufferRefs[h];
    *out = b;
    return ZY_OK;
  }
  ZyResult copyBuffer() override { return ZY_OK; }
  ZyResult checkBuffer(AudioData::Sample*, AudioData::Format**, u32*, int* use) override {
    if (use) *use = 0;
    return ZY_OK;
  }
  ZyResult loadBuffer(AudioData::Sample*, Audio::BufferHandle b) override {
    hostmem::Scope host;
    log("loadBuffer " + std::to_string(reinterpret_cast<uintptr_t>(b)));
    return recorder().loadAnswer;
  }
  // Streams always fail here, in setup, duplication and play, with a null handle where one is
  // handed out. The stream voices further down are still allocated like the others.
  ZyResult setupStream(AudioData::Sample*, u32, Audio::StreamHandle* out) override {
    *out = nullptr;
    return ZY_E_FAIL;
  }
  void releaseStream(Audio::StreamHandle) override {}
  ZyResult duplicateStream(Audio::StreamHandle, Audio::StreamHandle* out) override {
    *out = nullptr;
    return ZY_E_FAIL;
  }
  ZyResult createGroup(u32 a, u32, u32, u32, Audio::GroupHandle* out, float volume) override {
    hostmem::Scope host;
    const uintptr_t h = recorder().nextHandle++;
    *out = reinterpret_cast<void*>(h);
    // The volume is cut to a whole number, so -7.5 is logged as -7. The handle comes last, where a
    // test can take it from behind the final space.
    log("createGroup " + std::to_string(a) + " " + std::to_string(int(volume)) + " " + std::to_string(h));
    return ZY_OK;
  }
  void releaseGroup(Audio::GroupHandle g) override {
    hostmem::Scope host;
    log("releaseGroup " + id(g));
  }
  void setGroupVolume(Audio::GroupHandle g, float dB) override {
    hostmem::Scope host;
    log("setGroupVolume " + id(g) + " " + num(dB));
  }
  ZyResult setGroupEffectType(Audio::GroupHandle g, int type) override {
    hostmem::Scope host;
    log("setGroupEffectType " + id(g) + " " + std::to_string(type));
    return ZY_OK;
  }
  ZyResult resetGroupEffect(Audio::GroupHandle g) override {
    hostmem::Scope host;
    log("resetGroupEffect " + id(g));
    return ZY_OK;
  }
  ZyResult setGroupEffectFloat(Audio::GroupHandle g, u32 index, u32 sub, float value) override {
    hostmem::Scope host;
    log("setGroupEffectFloat " + id(g) + " " + std::to_string(index) + " " + std::to_string(sub) + " " + num(value));
    return ZY_OK;
  }
  ZyResult setGroupEffectPreset(Audio::GroupHandle g, u32 index, u32 sub, int value) override {
    hostmem::Scope host;
    log("setGroupEffectPreset " + id(g) + " " + std::to_string(index) + " " + std::to_string(sub) + " " +
        std::to_string(value));
    return ZY_OK;
  }
  ZyResult allocVoice(Audio::GroupHandle g, float dB, Audio::VoiceHandle* out) override {
    return alloc("allocVoice", g, dB, out);
  }
  ZyResult allocStreamVoice(Audio::GroupHandle g, float dB, Audio::VoiceHandle* out) override {
    return alloc("allocStreamVoice", g, dB, out);
  }
  ZyResult alloc3DVoice(Audio::GroupHandle g, float dB, Audio::VoiceHandle* out) override {
    return alloc("alloc3DVoice", g, dB, out);
  }
  ZyResult alloc3DStreamVoice(Audio::GroupHandle g, float dB, Audio::VoiceHandle* out) override {
    return alloc("alloc3DStreamVoice", g, dB, out);
  }
  void freeVoice(Audio::VoiceHandle v) override {
    hostmem::Scope host;
    log("freeVoice " + std::to_string(v));
    recorder().voicePlaying.erase(v);
  }
  void setVoiceVolume(Audio::VoiceHandle v, float dB) override {
    hostmem::Scope host;
    log("setVoiceVolume " + std::to_string(v) + " " + num(dB));
  }
  void setVoicePosition(Audio::VoiceHandle v, const Vec3f& p) override {
    hostmem::Scope host;
    log("setVoicePosition " + std::to_string(v) + " " + num(p.x) + " " + num(p.y) + " " + num(p.z));
  }
  void setVoiceVelocity(Audio::VoiceHandle v, const Vec3f& p) override {
    hostmem::Scope host;
    log("setVoiceVelocity " + std::to_string(v) + " " + num(p.x) + " " + num(p.y) + " " + num(p.z));
  }
  void setVoiceDistances(Audio::VoiceHandle v, float a, float b) override {
    hostmem::Scope host;
    log("setVoiceDistances " + std::to_string(v) + " " + num(a) + " " + num(b));
  }
  ZyResult playBuffer(Audio::VoiceHandle v, Audio::BufferHandle b, int loop) override {
    hostmem::Scope host;
    // Logged before play() decides, so a refused start is recorded too.
    log("playBuffer " + std::to_string(v) + " " + id(b) + " " + std::to_string(loop));
    return play(v);
  }
  ZyResult playStream(Audio::VoiceHandle, Audio::StreamHandle, int) override { return ZY_E_FAIL; }
  ZyResult playBufferPos(float seconds, Audio::VoiceHandle v, Audio::BufferHandle b, int loop) override {
    hostmem::Scope host;
    log("playBufferPos " + num(seconds) + " " + std::to_string(v) + " " + id(b) + " " + std::to_string(loop));
    return play(v);
  }
  ZyResult playStreamPos(float, Audio::VoiceHandle, Audio::StreamHandle, int) override { return ZY_E_FAIL; }
  ZyResult isVoicePlaying(Audio::VoiceHandle v, int* playing) override {
    hostmem::Scope host;
    // Uses find rather than the index operator, which would enter an unknown voice as allocated. A
    // freed voice reads as not playing, and *playing is filled in even when the answer is a
    // failure.
    auto it = recorder().voicePlaying.find(v);
    *playing = it != recorder().voicePlaying.end() && it->second;
    return recorder().playingAnswer;
  }
  void stopVoice(Audio::VoiceHandle v) override {
    hostmem::Scope host;
    log("stopVoice " + std::to_string(v));
    // A stopped voice stays allocated; only freeVoice removes its entry.
    recorder().voicePlaying[v] = false;
  }
  float voicePlayTime(Audio::VoiceHandle) override { return recorder().playTime; }
  void setScaleFactor(float f) override {
    hostmem::Scope host;
    log("setScaleFactor " + num(f));
  }
  int update() override { return 1; }
  void setMasterVolume(float dB) override {
    hostmem::Scope host;
    log("setMasterVolume " + num(dB));
  }
  int setListenerPosition(const Vec3f& p) override {
    hostmem::Scope host;
    log("setListenerPosition " + num(p.x) + " " + num(p.y) + " " + num(p.z));
    return 1;
  }
  int setListenerVelocity(const Vec3f& p) override {
    hostmem::Scope host;
    log("setListenerVelocity " + num(p.x) + " " + num(p.y) + " " + num(p.z));
    return 1;
  }
  int setListenerOrientation(const Quat4f& q) override {
    hostmem::Scope host;
    log("setListenerOrientation " + num(q.x) + " " + num(q.y) + " " + num(q.z) + " " + num(q.w));
    return 1;
  }
  float minimumVolume() override { return -60.0f; }

  // %g gives six significant digits and no trailing zeros, so 1000.0f is "1000" and -20.0f is
  // "-20". Tests can therefore compare whole lines as text.
  static std::string num(float f) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", double(f));
    return b;
  }

private:
  static void log(const std::string& line) {
    hostmem::Scope host;
    recorder().calls.push_back(line);
  }
  static std::string id(const void* p) {
    hostmem::Scope host;
    return std::to_string(reinterpret_cast<uintptr_t>(p));
  }
  // Shared by the four kinds of voice, which differ only in the logged name. A refusal uses up no
  // number, so the next voice granted takes the number the refused one would have had.
  ZyResult alloc(const char* name, Audio::GroupHandle g, float dB, Audio::VoiceHandle* out) {
    hostmem::Scope host;
    log(std::string(name) + " " + id(g) + " " + num(dB));
    if (recorder().allocAnswer != ZY_OK) {
      *out = 0;
      return recorder().allocAnswer;
    }
    *out = recorder().nextVoice++;
    // Allocated but silent until play() sets it.
    recorder().voicePlaying[*out] = false;
    return ZY_OK;
  }
  ZyResult play(Audio::VoiceHandle v) {
    hostmem::Scope host;
    // A refused start leaves the voice allocated, so the caller still has to free it.
    if (recorder().playAnswer != ZY_OK) return recorder().playAnswer;
    recorder().voicePlaying[v] = true;
    return ZY_OK;
  }
};

// Registers the driver on first use.
inline void useRecordingDriver() { static Audio::DriverOf<RecordingDevice> driver("Recorder"); }

}  // namespace autest
