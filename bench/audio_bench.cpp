// The audio component: the sound helper reading 10,000 WAV headers in
// memory against libsndfile opening the same bytes through its virtual I/O,
// and the PS2 device's frame encoding of 48 changed positional voices
// against a direct encoder of the same records.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/ps2device.h"
#include "iopmodules/voicebox/voicebox.h"
#include "maths/vec.h"
#include "sys/ps2/sysplatform.h"

namespace {

// Both comparisons feed the two sides like input: one set of WAV images built in memory, and one
// formula that moves 48 voices a little each frame. The header pair only asks for each file's
// description and adds up the sample counts. In the device pair, the engine's side sets positions,
// has the commands queued and then empties the queue, while the peer computes and writes its
// records into one reused buffer. Files and device are made once, on first use, and kept until the
// process ends.
constexpr int kHeaders = 10000;

// Least significant byte first, as WAV requires: 44100 is 0xAC44 and becomes 44 AC 00 00.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// 10,000 small WAV files of several rates, widths and channel counts, some
// with a LIST chunk in front of the data.
const std::vector<std::vector<uint8_t>>& wavFiles() {
  static const std::vector<std::vector<uint8_t>> files = [] {
    static const uint32_t rates[] = {8000, 11025, 22050, 32000, 44100, 48000};
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < kHeaders; ++i) {
      // Channels change with each file and widths with every second one, so files 0 to 3 are mono
      // 8, stereo 8, mono 16 and stereo 16 bit.
      const uint16_t channels = uint16_t(1 + i % 2), bits = (i / 2) % 2 ? 16 : 8;
      // Data sizes run from 256 to 640 in steps of 64, so they hold whole frames at each width and
      // need no padding byte. File 3 has 256 + 3 x 64 = 448 bytes, which is 112 stereo 16-bit
      // frames.
      const uint32_t rate = rates[i % 6], data = uint32_t(256 + (i % 7) * 64);
      std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
      // The format chunk has a 16-byte body, and the first field's 1 means plain PCM. The byte
      // rate and frame size follow from the rest: file 3, at 32000 Hz, gets 128000 and 4.
      put32(b, 16);
      put16(b, 1);
      put16(b, channels);
      put32(b, rate);
      put32(b, rate * channels * bits / 8);
      put16(b, uint16_t(channels * bits / 8));
      put16(b, bits);
      if (i % 3 == 0) {
        const char list[] = "INFOICMT\x06\0\0\0bench\0";
        b.insert(b.end(), {'L', 'I', 'S', 'T'});
        // The literal's own terminator is left out, which leaves 18 bytes: the list type, the
        // comment's 8-byte header and its 6 bytes of text. A reader has to skip this chunk to find
        // the data.
        put32(b, sizeof list - 1);
        b.insert(b.end(), list, list + sizeof list - 1);
      }
      b.insert(b.end(), {'d', 'a', 't', 'a'});
      put32(b, data);
      b.resize(b.size() + data, 0x80);
      // The RIFF size leaves out the first 8 bytes and is known only once all chunks are in place.
      // The copy uses the host's byte order, so the host must be little-endian.
      const uint32_t riff = uint32_t(b.size() - 8);
      std::memcpy(b.data() + 4, &riff, 4);
      out.push_back(std::move(b));
    }
    return out;
  }();
  return files;
}

Audio::SoundHelper* helper() {
  static Audio::SoundHelper* h = [] {
    Audio::SoundHelper* p = nullptr;
    Audio::create(Audio::CLSID_SoundHelperImpl, &p);
    return p;
  }();
  return h;
}

void BM_HelperWavInfo(benchmark::State& state) {
  const auto& files = wavFiles();
  uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::vector<uint8_t>& f : files) {
      Audio::SoundInfo info{};
      helper()->infoOfMemory(f.data(), uint32_t(f.size()), Audio::KIND_WAV, &info);
      sum += info.sampleCount;
    }
  }
  benchmark::DoNotOptimize(sum);
  // The library multiplies the value by the iteration count and divides by the time, so one pass
  // has to count as 10,000 headers.
  state.counters["headers/s"] = benchmark::Counter(double(kHeaders), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HelperWavInfo)->Unit(benchmark::kMillisecond);

// A read position over bytes owned elsewhere; both must outlive the library handle that reads
// through them.
struct Memory {
  const std::vector<uint8_t>* bytes;
  sf_count_t at;
};

sf_count_t memLength(void* user) { return sf_count_t(static_cast<Memory*>(user)->bytes->size()); }
// The new position isn't clamped, so it can lie past the end; the read below then returns nothing.
sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
  Memory* m = static_cast<Memory*>(user);
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : sf_count_t(m->bytes->size());
  m->at = base + offset;
  return m->at;
}
sf_count_t memRead(void* ptr, sf_count_t count, void* user) {
  Memory* m = static_cast<Memory*>(user);
  const sf_count_t left = sf_count_t(m->bytes->size()) - m->at;
  // Reads are cut at the end of the data: at position 500 of 518 bytes, a request for 100 returns
  // 18.
  if (count > left) count = left < 0 ? 0 : left;
  std::memcpy(ptr, m->bytes->data() + m->at, size_t(count));
  m->at += count;
  return count;
}
sf_count_t memWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t memTell(void* user) { return static_cast<Memory*>(user)->at; }

void BM_LibsndfileWavInfo(benchmark::State& state) {
  const auto& files = wavFiles();
  // The table is filled by position, so the order length, seek, read, write, tell has to stay.
  SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
  uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::vector<uint8_t>& f : files) {
      Memory m{&f, 0};
      SF_INFO info{};
      SNDFILE* s = sf_open_virtual(&io, SFM_READ, &info, &m);
      if (s) {
        sum += uint64_t(info.frames * info.channels);
        sf_close(s);
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["headers/s"] = benchmark::Counter(double(kHeaders), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LibsndfileWavInfo)->Unit(benchmark::kMillisecond);

// The PS2 device on the host IOP with 48 positional voices playing buffers
// at several rates.
Audio::Ps2Device* device() {
  // A failed start is remembered as null as well, so later calls don't try again and the benchmark
  // is skipped.
  static Audio::Ps2Device* d = [] {
    // An array and not a pointer to a literal, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/zyaudiobenchXXXXXX";
    if (!mkdtemp(dir)) return static_cast<Audio::Ps2Device*>(nullptr);
    setenv("ZY_HOST0_DIR", dir, 1);
    sysStartup("");
    Audio::Manager2* manager = nullptr;
    Audio::create(Audio::CLSID_ManagerImpl, &manager);
    if (!manager || manager->selectDriver("PS2") < 0 || manager->initialise(nullptr, nullptr) < 0) return static_cast<Audio::Ps2Device*>(nullptr);
    Audio::Device* dev = nullptr;
    manager->getDevice(&dev);
    Audio::Ps2Device* ps2 = static_cast<Audio::Ps2Device*>(dev);
    Audio::GroupHandle group = nullptr;
    ps2->createGroup(0, 0, 0, 0, &group, 0.0f);
    static const float rates[] = {48000.0f, 44100.0f, 22050.0f, 11025.0f};
    for (int i = 0; i < 48; ++i) {
      Audio::BufferHandle buffer = nullptr;
      ps2->createBuffer(0, &buffer);
      static_cast<Audio::Ps2BufferRecord*>(buffer)->rate = rates[i % 4];
      Audio::VoiceHandle v = 0;
      ps2->alloc3DVoice(group, -float(i % 12), &v);
      ps2->setVoiceDistances(v, 5.0f, 200.0f);
      ps2->playBuffer(v, buffer, 1);
    }
    ps2->queueVoiceCommands();  // the key-ons go out once
    // Drops the start-up commands, so the first timed frame doesn't carry them.
    ps2->currentQueue()->reset();
    return ps2;
  }();
  return d;
}

// The voices circle the origin at radius 40 and heights 1 to 5, so their distance stays between
// about 40.0 and 40.3, inside the 5 to 200 range and never zero. The angle grows by 0.01 a frame,
// which gives each voice a new position each time.
Vec3f positionOf(int voice, int frame) {
  const float a = 0.01f * float(frame) + 0.13f * float(voice);
  return Vec3f{40.0f * std::cos(a), 1.0f + float(voice % 5), 40.0f * std::sin(a)};
}

void BM_DeviceFrameEncoding(benchmark::State& state) {
  Audio::Ps2Device* d = device();
  if (!d) {
    state.SkipWithError("the PS2 device did not start");
    return;
  }
  int frame = 0;
  for (auto _ : state) {
    // Voices are addressed by handles 1 to 48, so this relies on the device having given out those
    // numbers.
    for (int v = 0; v < 48; ++v) d->setVoicePosition(v + 1, positionOf(v, frame));
    d->queueVoiceCommands();
    benchmark::DoNotOptimize(d->currentQueue()->length());
    d->currentQueue()->reset();
    ++frame;
  }
  state.counters["voices/s"] = benchmark::Counter(48.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DeviceFrameEncoding);

// The same 48 records written straight into a buffer: the positional gain
// and direction, the volume and pitch words, the wire record.
void BM_DirectFrameEncoding(benchmark::State& state) {
  struct Voice {
    Vec3f position;
    float gain, minimum, maximum, rate;
  } voices[48];
  // Gains are turned from decibels into factors: voice 6 has -6 dB, which is 10 to the power -0.3,
  // about 0.5.
  for (int i = 0; i < 48; ++i)
    voices[i] = Voice{{0, 0, 0}, std::pow(10.0f, -float(i % 12) * 0.05f), 5.0f, 200.0f, (i % 2) ? 44100.0f : 22050.0f};
  // Four bytes for the length, then 32 for each voice: a 4-byte operation code and a record that
  // may take up to 28.
  std::vector<uint8_t> out(4 + 48 * 32);
  int frame = 0;
  for (auto _ : state) {
    uint8_t* w = out.data() + 4;
    for (int i = 0; i < 48; ++i) {
      Voice& v = voices[i];
      v.position = positionOf(i, frame);
      const Vec3f& p = v.position;
      const float d = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
      float l = 0, r = 0;
      if (d < v.maximum) {
        const float g = std::min(1.0f, (v.maximum - v.minimum) / (v.maximum - d));
        // The sideways part of the direction, from -1 to 1, dims the ear facing away: 0.6 leaves
        // the left at 0.4 and the right at full, while -0.25 leaves the right at 0.75.
        const float x = p.x / d;
        l = g * v.gain * (x > 0 ? 1 - x : 1);
        r = g * v.gain * (x <= 0 ? 1 + x : 1);
      }
      voicebox::SetVoiceParam rec{};
      // Voices are split into two cores of 24, so voice 30 becomes voice 6 of core 1.
      rec.voice = uint32_t(i % 24);
      rec.core = uint32_t(i / 24);
      // A pitch of 4096 plays at 48000 Hz. The division drops the fraction, so 44100 gives 3763
      // and 22050 gives 1881. Multiplying first keeps the precision and fits in 32 bits for rates
      // below 1,048,576.
      rec.pitch = uint32_t(v.rate) * 4096u / 48000u;
      // Full gain becomes 16383 and half gain 8191; the mask keeps the value within 15 bits.
      rec.volLeft = uint16_t(uint32_t(l * 16383.0f) & 0x7FFF);
      rec.volRight = uint16_t(uint32_t(r * 16383.0f) & 0x7FFF);
      rec.flags = 5;
      const uint32_t op = voicebox::OP_SET_VOICE;
      std::memcpy(w, &op, 4);
      std::memcpy(w + 4, &rec, sizeof rec);
      w += 4 + sizeof rec;
    }
    // Written last, when the end is known; the length includes its own four bytes.
    const uint32_t length = uint32_t(w - out.data());
    std::memcpy(out.data(), &length, 4);
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the buffer as read here; otherwise stores that the next frame
    // overwrites could be left out.
    benchmark::ClobberMemory();
    ++frame;
  }
  state.counters["voices/s"] = benchmark::Counter(48.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DirectFrameEncoding);

}  // namespace

BENCHMARK_MAIN();
