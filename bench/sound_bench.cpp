// World sound: the sound manager's frame update with 64 heard, playing
// instances across 2 microphones (the state machines, placement relative to
// each microphone, effect lookups, cache touches and the device calls they
// cause, on a device that only keeps what it is given) against OpenAL Soft
// updating position, velocity and gain of 64 sources and reading their
// states on a loopback device that renders nothing; and the buffer cache's
// look-ups of 10,000 keys against a std::map plus std::list cache of the
// same keys.
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "audio/audio.h"
#include "benchmain.h"
#include "clip/clip.h"
#include "kernel/kb/kb.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "support/classfiles.h"
#include "sys/ps2/sysplatform.h"
#include "world/cell.h"
#include "world/mover.h"

namespace {

// A device that keeps voice positions and play flags and nothing else.
class KeepingDevice : public Audio::Device {
public:
  // A voice's handle is its place in m_voices plus one.
  struct Voice {
    Vec3f position{0, 0, 0}, velocity{0, 0, 0};
    float volume = 0, minimum = 0, maximum = 0;
    int playing = 0;
  };
  int initialise(Audio::DeviceParams*, void*) override { return 1; }
  ZyResult getCaps(Audio::DeviceCaps* caps) override {
    if (caps) *caps = Audio::DeviceCaps{0, 0};
    return ZY_OK;
  }
  int isInitialised() override { return 1; }
  void reservedOperation() override {}
  int hasUnboundedSampleMemory() override { return 1; }
  int sampleMemorySize() override { return -1; }
  int reservedQuery() override { return -1; }
  int statistic(int) override { return 0; }
  void resetStatistic(int) override {}
  // All buffers, streams and groups get the same placeholder handle, as the device keeps nothing
  // about them.
  ZyResult createBuffer(int, Audio::BufferHandle* out) override { return handle(out); }
  void releaseBuffer(Audio::BufferHandle) override {}
  ZyResult duplicateBuffer(Audio::BufferHandle b, Audio::BufferHandle* out) override {
    *out = b;
    return ZY_OK;
  }
  ZyResult copyBuffer() override { return ZY_OK; }
  // Reports no memory use and leaves the format and size outputs untouched.
  ZyResult checkBuffer(AudioData::Sample*, AudioData::Format**, u32*, int* use) override {
    if (use) *use = 0;
    return ZY_OK;
  }
  ZyResult loadBuffer(AudioData::Sample*, Audio::BufferHandle) override { return ZY_OK; }
  ZyResult setupStream(AudioData::Sample*, u32, Audio::StreamHandle* out) override { return handle(out); }
  void releaseStream(Audio::StreamHandle) override {}
  ZyResult duplicateStream(Audio::StreamHandle s, Audio::StreamHandle* out) override {
    *out = s;
    return ZY_OK;
  }
  ZyResult createGroup(u32, u32, u32, u32, Audio::GroupHandle* out, float) override { return handle(out); }
  void releaseGroup(Audio::GroupHandle) override {}
  void setGroupVolume(Audio::GroupHandle, float) override {}
  ZyResult setGroupEffectType(Audio::GroupHandle, int) override { return ZY_OK; }
  ZyResult resetGroupEffect(Audio::GroupHandle) override { return ZY_OK; }
  ZyResult setGroupEffectFloat(Audio::GroupHandle, u32, u32, float) override { return ZY_OK; }
  ZyResult setGroupEffectPreset(Audio::GroupHandle, u32, u32, int) override { return ZY_OK; }
  // The four kinds of voice differ only in name here: the group is ignored and each call adds one
  // record.
  ZyResult allocVoice(Audio::GroupHandle, float dB, Audio::VoiceHandle* out) override { return voice(dB, out); }
  ZyResult allocStreamVoice(Audio::GroupHandle, float dB, Audio::VoiceHandle* out) override { return voice(dB, out); }
  ZyResult alloc3DVoice(Audio::GroupHandle, float dB, Audio::VoiceHandle* out) override { return voice(dB, out); }
  ZyResult alloc3DStreamVoice(Audio::GroupHandle, float dB, Audio::VoiceHandle* out) override {
    return voice(dB, out);
  }
  // The record stays in the vector, since removing it would shift the handles of the voices after
  // it. Freed handles are not used again.
  void freeVoice(Audio::VoiceHandle v) override { at(v).playing = 0; }
  void setVoiceVolume(Audio::VoiceHandle v, float dB) override { at(v).volume = dB; }
  void setVoicePosition(Audio::VoiceHandle v, const Vec3f& p) override { at(v).position = p; }
  void setVoiceVelocity(Audio::VoiceHandle v, const Vec3f& p) override { at(v).velocity = p; }
  void setVoiceDistances(Audio::VoiceHandle v, float a, float b) override {
    at(v).minimum = a;
    at(v).maximum = b;
  }
  ZyResult playBuffer(Audio::VoiceHandle v, Audio::BufferHandle, int) override { return play(v); }
  ZyResult playStream(Audio::VoiceHandle v, Audio::StreamHandle, int) override { return play(v); }
  ZyResult playBufferPos(float, Audio::VoiceHandle v, Audio::BufferHandle, int) override { return play(v); }
  ZyResult playStreamPos(float, Audio::VoiceHandle v, Audio::StreamHandle, int) override { return play(v); }
  // Nothing is rendered, so a started voice never runs out: it plays until it is stopped or freed,
  // whatever the length of its buffer.
  ZyResult isVoicePlaying(Audio::VoiceHandle v, int* playing) override {
    *playing = at(v).playing;
    return ZY_OK;
  }
  void stopVoice(Audio::VoiceHandle v) override { at(v).playing = 0; }
  float voicePlayTime(Audio::VoiceHandle) override { return 0.0f; }
  void setScaleFactor(float) override {}
  int update() override { return 1; }
  void setMasterVolume(float) override {}
  int setListenerPosition(const Vec3f&) override { return 1; }
  int setListenerVelocity(const Vec3f&) override { return 1; }
  int setListenerOrientation(const Quat4f&) override { return 1; }
  float minimumVolume() override { return -60.0f; }

private:
  // Any non-null value will do for this device, which never looks behind the handle.
  template <typename H>
  static ZyResult handle(H* out) {
    *out = reinterpret_cast<H>(uintptr_t(0x100));
    return ZY_OK;
  }
  // The size after the push is the handle, so the first voice gets 1.
  ZyResult voice(float dB, Audio::VoiceHandle* out) {
    m_voices.push_back(Voice());
    m_voices.back().volume = dB;
    *out = int(m_voices.size());
    return ZY_OK;
  }
  ZyResult play(Audio::VoiceHandle v) {
    at(v).playing = 1;
    return ZY_OK;
  }
  // Takes only handles given out by voice(), without a range check. The reference must not be kept
  // over a later allocation, which may move the vector's storage.
  Voice& at(Audio::VoiceHandle v) { return m_voices[size_t(v - 1)]; }

  std::vector<Voice> m_voices;
};

// The static object registers the driver before main; startAudio() selects it by this same name.
Audio::DriverOf<KeepingDevice> s_driver("Keeping");

constexpr int kInstances = 64;
// Must remain a multiple of 100, because keys() builds kKeys / 100 sounds with 100 keys each.
constexpr int kKeys = 10000;

// A mono VAG of one second at 22,050 Hz in the host folder.
void writeVag(const std::string& path) {
  std::vector<uint8_t> v(48 + 16 * 800, 0);
  // A 48-byte header and 800 blocks of 16 bytes, 12,848 bytes in all. A VAG block holds 28
  // samples, so 800 make 22,400 samples, or 1.02 seconds at 22,050 Hz. The blocks are left at
  // zero.
  memcpy(v.data(), "VAGp", 4);
  const uint32_t words[] = {0x20, 0, 16 * 800, 22050};
  // Writes the words high byte first, whatever the host's order. The rate 22050 is 0x5622, so
  // bytes 16 to 19 become 00 00 56 22.
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) v[4 + 4 * w + i] = uint8_t(words[w] >> (24 - 8 * i));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
}

struct Scene {
  ZytCell* cell = nullptr;
  ZytSound* sound = nullptr;
  std::vector<ZytMover*> movers;
  std::vector<ZytSoundInstance*> instances;
  ZytMicrophone* microphones[2] = {nullptr, nullptr};
  // References that keep the cell, sound, movers, microphones and instances alive behind the raw
  // pointers above.
  std::vector<StorablePtr> holds;
};

// The work is done on the first call only, and its outcome, failure included, is what later calls
// return. The benchmarks can therefore each ask for it, in whatever order they are selected.
bool startAudio() {
  static bool started = [] {
    // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
    char dir[] = "/tmp/zysoundbenchXXXXXX";
    if (!mkdtemp(dir)) return false;
    // storedClip() reads this variable back to find the folder that holds tone.vag.
    setenv("ZY_HOST0_DIR", dir, 1);
    sysStartup("");
    writeVag(std::string(dir) + "/tone.vag");
    Audio::Manager2* manager = nullptr;
    Audio::create(Audio::CLSID_ManagerImpl, &manager);
    return manager && manager->selectDriver("Keeping") >= 0 && manager->initialise(nullptr, nullptr) >= 0;
  }();
  return started;
}

// 64 looping instances of one sound in a cell, each heard by one of two
// microphones, every playback started.
Scene* scene() {
  // Built once and never deleted, because the benchmark library may call a benchmark function
  // several times while it settles the iteration count. A null result is kept as well.
  static Scene* s = [] {
    if (!startAudio()) return static_cast<Scene*>(nullptr);
    Scene* sc = new Scene();
    sc->cell = new ZytCell();
    sc->holds.emplace_back(sc->cell);
    sc->sound = new ZytSound();
    sc->holds.emplace_back(sc->sound);
    sc->sound->addSample("tone");
    ZytSoundManager* manager = ZytSoundManager::instance();
    WorldSound::ComRef<Audio::Buffer2> buffer;
    // The buffer goes in under the sound's key with index 0, before any instance is told to play.
    if (ZY_FAILED(manager->createBuffer(ZytBufferKey(sc->sound->record(), 0), nullptr, "host0:tone.vag",
                                        ZytSoundManager::BUFFER_POSITIONAL, buffer.out())))
      return static_cast<Scene*>(nullptr);
    for (int m = 0; m < 2; ++m) {
      ZytMover* mover = new ZytMover();
      sc->holds.emplace_back(mover);
      mover->setParent(sc->cell->rootMover(), true, false);
      // Microphone 0 stands at x = -20 and microphone 1 at x = 20, within the circle of radius 40
      // on which the instances travel.
      mover->setPositionRelativeTo(ZytOIDRef<>(), Vec3f{m ? 20.0f : -20.0f, 0.0f, 0.0f});
      sc->microphones[m] = new ZytMicrophone(mover->record());
      sc->holds.emplace_back(sc->microphones[m]);
      manager->addActiveMicrophone(sc->microphones[m]->record());
    }
    for (int i = 0; i < kInstances; ++i) {
      ZytMover* mover = new ZytMover();
      sc->holds.emplace_back(mover);
      mover->setParent(sc->cell->rootMover(), true, false);
      ZytSoundInstance* inst = new ZytSoundInstance(mover->record(), sc->sound->record());
      sc->holds.emplace_back(inst);
      sc->movers.push_back(mover);
      sc->instances.push_back(inst);
      // Even instances go to the first microphone and odd ones to the second, 32 each.
      sc->microphones[i % 2]->hearSound(inst->record());
      inst->play(0, 1);
    }
    // A first update outside the timed loop, so the work of starting the playbacks is not counted
    // as part of a frame.
    manager->update();
    return sc;
  }();
  return s;
}

// Places instance i on a circle of radius 40 around the y axis, at one of five heights from 1 to
// 5. Each frame turns it by 0.01 radians and neighbours are 0.13 apart, so no position repeats
// from one frame to the next. Instance 0 in frame 0 is at (40, 1, 0). Both frame benchmarks use
// it, so they are given the same coordinates.
Vec3f positionOf(int i, int frame) {
  const float a = 0.01f * float(frame) + 0.13f * float(i);
  return Vec3f{40.0f * std::cos(a), 1.0f + float(i % 5), 40.0f * std::sin(a)};
}

void BM_SoundManagerFrame(benchmark::State& state) {
  Scene* sc = scene();
  if (!sc) {
    state.SkipWithError("world sound did not start");
    return;
  }
  ZytSoundManager* manager = ZytSoundManager::instance();
  int frame = 0;
  for (auto _ : state) {
    // Setting the movers' positions is part of the measured time, as setting the source positions
    // is in BM_OpenAlFrame. The microphones stay where they are.
    for (int i = 0; i < kInstances; ++i) sc->movers[size_t(i)]->setPositionRelativeTo(ZytOIDRef<>(), positionOf(i, frame));
    manager->update();
    ++frame;
  }
  // Checked after the timing: a frame in which some instances had stopped would do less work, and
  // its figure could not be compared, so the run is reported as an error.
  u32 playing = 0;
  for (ZytSoundInstance* inst : sc->instances) playing += inst->state(0).playingCount;
  if (playing != kInstances) state.SkipWithError("not every instance plays");
  // The rate kind multiplies 64 by the number of iterations and divides by the time, giving
  // instance updates per second and not frames.
  state.counters["playbacks/s"] = benchmark::Counter(kInstances, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SoundManagerFrame);

struct OpenAl {
  ALCdevice* device = nullptr;
  ALCcontext* context = nullptr;
  std::vector<ALuint> sources;
};

OpenAl* openAl() {
  static OpenAl* o = [] {
    // The loopback functions belong to an OpenAL Soft extension, so the entry point is asked for
    // at run time; null means the library lacks it and the benchmark is skipped.
    auto open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    if (!open) return static_cast<OpenAl*>(nullptr);
    OpenAl* al = new OpenAl();
    al->device = open(nullptr);
    // A loopback device has no hardware to take a format from, so channels, sample type and rate
    // must be given. The list ends with 0.
    const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_SHORT_SOFT,
                                 ALC_FREQUENCY, 48000, 0};
    al->context = al->device ? alcCreateContext(al->device, attributes) : nullptr;
    if (!al->context) return static_cast<OpenAl*>(nullptr);
    // The al calls below act on the current context, so this has to come before them.
    alcMakeContextCurrent(al->context);
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    std::vector<int16_t> pcm(22050);
    // One second of a sine at 16 bits: 0.1254 radians a sample at 22,050 samples a second is about
    // 440 Hz.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(8000.0 * std::sin(0.1254 * double(i)));
    alBufferData(buffer, AL_FORMAT_MONO16, pcm.data(), ALsizei(pcm.size() * 2), 22050);
    al->sources.resize(kInstances);
    alGenSources(kInstances, al->sources.data());
    for (ALuint s : al->sources) {
      // All 64 sources share the one buffer.
      alSourcei(s, AL_BUFFER, ALint(buffer));
      // Looping sources do not reach the end of the buffer, so they stay in AL_PLAYING for the
      // check in BM_OpenAlFrame.
      alSourcei(s, AL_LOOPING, AL_TRUE);
      alSourcef(s, AL_REFERENCE_DISTANCE, 10.0f);
      alSourcef(s, AL_MAX_DISTANCE, 100.0f);
      alSourcePlay(s);
    }
    return al;
  }();
  return o;
}

void BM_OpenAlFrame(benchmark::State& state) {
  OpenAl* al = openAl();
  if (!al) {
    state.SkipWithError("no OpenAL loopback device");
    return;
  }
  int frame = 0;
  ALint playing = 0;
  for (auto _ : state) {
    // Counted afresh in each frame, so the check after the loop speaks for the last one.
    playing = 0;
    for (int i = 0; i < kInstances; ++i) {
      const ALuint s = al->sources[size_t(i)];
      const Vec3f p = positionOf(i, frame);
      alSource3f(s, AL_POSITION, p.x, p.y, p.z);
      alSource3f(s, AL_VELOCITY, 0.5f, 0.0f, -0.5f);
      alSourcef(s, AL_GAIN, 0.5f);
      ALint st = 0;
      // Asks each source for its state, to match the look at the voices that a sound manager must
      // take to notice playbacks that ended.
      alGetSourcei(s, AL_SOURCE_STATE, &st);
      playing += st == AL_PLAYING;
    }
    ++frame;
  }
  if (playing != kInstances) state.SkipWithError("not every source plays");
  state.counters["sources/s"] = benchmark::Counter(kInstances, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OpenAlFrame);

// A stored audio clip of the VAG file: every buffer made from it reads its
// region of the one open volume file.
ZytClip* storedClip() {
  // Needs startAudio() to have run, since that sets the folder and writes tone.vag; keys() calls
  // it first. Without the variable the result is null, and stays so.
  static ZytClip* clip = [] {
    const char* host = getenv("ZY_HOST0_DIR");
    if (!host || !installClassFiles(host)) return static_cast<ZytClip*>(nullptr);
    ObjectStore* store = ObjectStore::instance();
    VolumeHeader* volume = nullptr;
    if (ZY_FAILED(store->openVolume(String("host0:bench.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &volume)))
      return static_cast<ZytClip*>(nullptr);
    ZytClip* c = new ZytClip();
    // Static, so the clip outlives this initialiser and the pointer handed out remains good.
    static StorablePtr hold(c);
    // Names the format and rate that writeVag() put in the file; the two must be changed together.
    c->setContentType(String("audio/x-vag/22050/mono"));
    ZytOIDRef<> ref(c->record());
    // The clip is placed in the volume before its bytes are written to it.
    if (!store->intern(ref, volume)) return static_cast<ZytClip*>(nullptr);
    std::ifstream in(std::string(host) + "/tone.vag", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    u32 written = 0;
    c->write(0, bytes.data(), u32(bytes.size()), &written);
    // A short write counts as failure, so no buffers are made from a truncated sound.
    return written == bytes.size() ? c : static_cast<ZytClip*>(nullptr);
  }();
  return clip;
}

// 10,000 keys of 100 sounds, cached in the manager, looked up in a random
// order that is the same for both.
struct Keys {
  std::vector<ZytSound*> sounds;
  std::vector<ZytBufferKey> keys;
  // Positions in keys, shuffled, and not the keys themselves.
  std::vector<u32> order;
};

Keys* keys() {
  static Keys* k = [] {
    if (!startAudio()) return static_cast<Keys*>(nullptr);
    ZytClip* clip = storedClip();
    if (!clip) return static_cast<Keys*>(nullptr);
    Keys* out = new Keys();
    ZytSoundManager* manager = ZytSoundManager::instance();
    for (int s = 0; s < kKeys / 100; ++s) {
      ZytSound* sound = new ZytSound();
      out->sounds.push_back(sound);
      for (s32 i = 0; i < 100; ++i) {
        const ZytBufferKey key(sound->record(), i);
        WorldSound::ComRef<Audio::Buffer2> b;
        // The local reference is dropped after each pass, so the later look-ups rest on what the
        // manager's cache holds. One failure gives up the whole set, since a partial one would
        // make the counts below wrong.
        if (ZY_FAILED(manager->createBuffer(key, clip, nullptr, ZytSoundManager::BUFFER_POSITIONAL, b.out())))
          return static_cast<Keys*>(nullptr);
        out->keys.push_back(key);
      }
    }
    out->order.resize(out->keys.size());
    for (u32 i = 0; i < out->order.size(); ++i) out->order[i] = i;
    // The fixed seed repeats the same order on each run, so figures from separate runs compare.
    // Shuffling keeps the look-ups from following the order of insertion.
    std::shuffle(out->order.begin(), out->order.end(), std::mt19937(29));
    return out;
  }();
  return k;
}

void BM_BufferCacheLookups(benchmark::State& state) {
  Keys* k = keys();
  if (!k) {
    state.SkipWithError("world sound did not start");
    return;
  }
  ZytSoundManager* manager = ZytSoundManager::instance();
  // Summing the results and passing the sum to DoNotOptimize keeps the compiler from dropping the
  // look-ups as unused.
  u32 found = 0;
  for (auto _ : state)
    for (u32 i : k->order) found += ZY_SUCCEEDED(manager->findBuffer(k->keys[i], nullptr));
  benchmark::DoNotOptimize(found);
  state.counters["lookups/s"] = benchmark::Counter(kKeys, benchmark::Counter::kIsIterationInvariantRate);
}
// One iteration is all 10,000 look-ups, so a reported 1,000 microseconds would be 100 nanoseconds
// for each.
BENCHMARK(BM_BufferCacheLookups)->Unit(benchmark::kMicrosecond);

void BM_StdMapListLookups(benchmark::State& state) {
  Keys* k = keys();
  if (!k) {
    state.SkipWithError("world sound did not start");
    return;
  }
  typedef std::pair<const void*, s32> Key;
  // The back of the list is the most recently used key. The map finds a key's node directly, so
  // the list is never searched.
  std::list<Key> recency;
  std::map<Key, std::list<Key>::iterator> index;
  for (const ZytBufferKey& key : k->keys) {
    // The same identity as the manager's key, the owner's record and the index, as a pair that
    // std::map can order.
    const Key mk(key.owner.record(), key.index);
    recency.push_back(mk);
    index[mk] = std::prev(recency.end());
  }
  u32 found = 0;
  for (auto _ : state) {
    for (u32 i : k->order) {
      const auto it = index.find(Key(k->keys[i].owner.record(), k->keys[i].index));
      if (it == index.end()) continue;
      // Splicing relinks the node at the back without allocating or copying, and its iterator
      // stays valid, so the map needs no update after a hit.
      recency.splice(recency.end(), recency, it->second);
      ++found;
    }
  }
  benchmark::DoNotOptimize(found);
  state.counters["lookups/s"] = benchmark::Counter(kKeys, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StdMapListLookups)->Unit(benchmark::kMicrosecond);

}  // namespace

// Ten thousand cached buffers with their samples outgrow the default heap.
int main(int argc, char** argv) { return runWithHeapLimit(argc, argv, "0x10000000"); }
