// Sounds heard: samples uploaded by the sample loader from an xorriso image
// and from a host folder, played on the PS2 device through the voice driver
// and the SPU2 model into a WAV file, read back with libsndfile and
// compared with ffmpeg's decoding of the same VAG file.
#include <sndfile.h>

#include <cmath>

#include "audio/context.h"
#include "ee/eeclock.h"
#include "ps2_fixture.h"
#include "support/ps2audio.h"

namespace {

using namespace autest;

constexpr int kTickFrames = 800;  // stereo frames the SPU2 renders per tick

// Interleaved 16-bit frames of a WAV file, as libsndfile reads them.
std::vector<int16_t> readWav(const std::string& path, int* channels) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path;
  if (!f) return {};
  EXPECT_EQ(info.samplerate, 48000);
  std::vector<int16_t> v(size_t(info.frames * info.channels));
  sf_readf_short(f, v.data(), info.frames);
  sf_close(f);
  *channels = info.channels;
  return v;
}

double rms(const std::vector<int16_t>& mix, size_t firstFrame, size_t frames, int channel) {
  double sum = 0;
  for (size_t i = firstFrame; i < firstFrame + frames && 2 * i + 1 < mix.size(); ++i) {
    const double s = mix[2 * i + size_t(channel)];
    sum += s * s;
  }
  return std::sqrt(sum / double(frames));
}

double rms(const std::vector<int16_t>& samples, size_t first, size_t count) {
  double sum = 0;
  for (size_t i = first; i < first + count && i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(count));
}

double decibels(double ratio) { return 20.0 * std::log10(ratio); }

class HeardTest : public Ps2Test {
protected:
  void SetUp() override {
    Ps2Test::SetUp();
    eeClockSetDeterministic(true);
    // A 1 kHz tone and a rising sweep at 48 kHz, encoded by vagenc, each
    // alone and inside a larger file, in a folder that also becomes a disc.
    const std::string disc = dir + "/disc";
    ::mkdir(disc.c_str(), 0777);
    sndfiles::vagenc(sndfiles::soxSine(dir + "/tone.wav", 48000, 1, 1.0, 1000), disc + "/TONE.VAG");
    sndfiles::tool("sox -n -r 48000 -c 1 -b 16 '" + dir + "/sweep.wav' synth 2 sine 300-3000 vol 0.5");
    sndfiles::vagenc(dir + "/sweep.wav", disc + "/SWEEP.VAG");
    tone_ = ffmpegDecodeVag(disc + "/TONE.VAG");
    sweep_ = ffmpegDecodeVag(disc + "/SWEEP.VAG");
    ASSERT_GE(tone_.size(), 47000u) << "ffmpeg could not decode the tone";
    const std::vector<uint8_t> vag = sndfiles::readFile(disc + "/TONE.VAG");
    std::vector<uint8_t> big = dwtest::randomBytes(5001, 5);
    toneOffset_ = uint32_t(big.size());
    big.insert(big.end(), vag.begin(), vag.end());
    const std::vector<uint8_t> tail = dwtest::randomBytes(3000, 6);
    big.insert(big.end(), tail.begin(), tail.end());
    toneSize_ = uint32_t(vag.size());
    sndfiles::writeFile(disc + "/BIG.DAT", big);
  }
  void TearDown() override {
    capture_.stop();
    Ps2Test::TearDown();
    eeClockSetDeterministic(false);
  }

  // Starts the device on the host folder or on an image of it.
  void boot(bool fromDisc) {
    if (fromDisc) {
      sndfiles::bootDisc(dir + "/disc", dir + "/disc.iso");
    } else {
      sndfiles::bootHost(dir + "/disc");
    }
    startDevice();
    frame();
  }
  void record() { ASSERT_TRUE(capture_.start(dir + "/heard.wav")); }
  // Stereo frames in the WAV file so far.
  size_t written() const { return capture_.frames(); }
  std::vector<int16_t> recorded() {
    capture_.stop();
    int channels = 0;
    std::vector<int16_t> mix = readWav(dir + "/heard.wav", &channels);
    EXPECT_EQ(channels, 2);
    return mix;
  }
  // A frame on the deterministic clock: 1/60 s of EE time, the manager's
  // update, one driver tick (one render of 800 frames).
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      eeClockStepSeconds(1.0 / 60.0);
      frame();
    }
  }
  Sound3D2* sound3D(Loaded& loaded) {
    Held<Buffer2> b2;
    EXPECT_EQ(loaded.buffer->QueryInterface(Buffer2::IID, reinterpret_cast<void**>(b2.out())), ZY_OK);
    Sound3D2* s = nullptr;
    EXPECT_EQ(manager->createSound3DFromBuffer(b2.ptr, nullptr, &s), ZY_OK);
    return s;
  }
  // Where in `source` the recorded left channel from `frame` on lines up,
  // searched around `expected` samples.
  static long alignment(const std::vector<int16_t>& mix, size_t frame, const std::vector<int16_t>& source,
                        long expected, long radius) {
    const size_t window = 1024;
    long best = -1;
    double bestScore = 0;
    for (long at = std::max(0L, expected - radius); at <= expected + radius; ++at) {
      if (size_t(at) + window > source.size()) break;
      double dot = 0, a = 0, b = 0;
      for (size_t i = 0; i < window; ++i) {
        const double x = mix[2 * (frame + i)], y = source[size_t(at) + i];
        dot += x * y;
        a += x * x;
        b += y * y;
      }
      const double score = a > 0 && b > 0 ? dot / std::sqrt(a * b) : 0;
      if (score > bestScore) {
        bestScore = score;
        best = at;
      }
    }
    EXPECT_GT(bestScore, 0.95) << "no match near " << expected;
    return best;
  }

  std::vector<int16_t> tone_, sweep_;
  uint32_t toneOffset_ = 0, toneSize_ = 0;
  ps2audio::MixCapture capture_;
};

// The word the device sends for a gain (15 bits of gain x 16383).
double volumeFactor(double gain) { return double(uint32_t(gain * 16383.0) & 0x7FFF) / 16384.0; }

TEST_F(HeardTest, LevelsFollowThePositionalGainFromEveryKindOfUpload) {
  const struct {
    bool disc;
    bool region;
  } sources[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& src : sources) {
    SCOPED_TRACE(std::string(src.disc ? "disc" : "host") + (src.region ? " region" : " path"));
    boot(src.disc);
    Loaded tone;
    SysFileHandle big = SYS_FILE_INVALID;
    if (src.region) {
      big = sysFileOpen(src.disc ? "cdrom0:\\BIG.DAT;1" : "host0:BIG.DAT", SYS_FILE_READ, 0);
      ASSERT_GE(big, 0);
      ASSERT_EQ(samples->createSampleFromOpenFile(big, toneOffset_, toneSize_, KIND_VAG, &tone.sample), ZY_OK);
      Held<BufferFactory2> factory(makeAudio<BufferFactory2>(CLSID_BufferFactoryImpl));
      ASSERT_EQ(factory->createBufferOfSize(tone.sample->dataSize(), nullptr, 0, &tone.buffer), ZY_OK);
      ASSERT_EQ(tone.sample->setBuffer(tone.buffer), ZY_OK);
    } else {
      ASSERT_EQ(load(src.disc ? "cdrom0:\\TONE.VAG;1" : "host0:TONE.VAG", tone), ZY_OK);
    }
    for (const float side : {1.0f, -1.0f}) {
      Held<Sound3D2> s(sound3D(tone));
      s->setLooping(1);
      s->setVolume(-10.0f);  // below -6 dB, where the driver does not clamp
      s->setMinDistance(10.0f);
      s->setMaxDistance(100.0f);
      s->setPosition(Vec3f{30.0f * side, 0.0f, 40.0f});  // distance 50, direction x = 0.6 to the side
      record();
      ASSERT_EQ(s->play(), ZY_OK);
      step(20);
      const std::vector<int16_t> mix = recorded();
      // The last 10 renders: the attack and the volume ramps have settled.
      const size_t from = size_t(10 * kTickFrames), frames = size_t(10 * kTickFrames);
      const double source = rms(tone_, 4800, 48000 - 9600);
      const double gain = std::pow(10.0, -10.0 / 20.0);
      const double nearEar = source * volumeFactor(gain), farEar = source * volumeFactor(gain * 0.4);
      const double left = rms(mix, from, frames, 0), right = rms(mix, from, frames, 1);
      EXPECT_NEAR(side > 0 ? right : left, nearEar, nearEar * 0.05) << side;
      EXPECT_NEAR(side > 0 ? left : right, farEar, farEar * 0.05) << side;
      EXPECT_EQ(s->stop(), ZY_OK);
      step(3);
    }
    tone.sample->releaseBuffer();
    if (big >= 0) sysFileClose(big);
    // A fresh manager and device for the next boot.
    settle();
    device = nullptr;
    AudioData::release(samples.ptr);
    AudioData::release(manager.ptr);
    resetSingletons();
    manager.ptr = makeAudio<Manager2>(CLSID_ManagerImpl);
    manager->QueryInterface(Manager::IID, reinterpret_cast<void**>(&samples.ptr));
  }
}

TEST_F(HeardTest, StartsWithTheNextUpdateFadesInDecibelsAndEndsWithItsData) {
  boot(false);
  Loaded tone;
  ASSERT_EQ(load("host0:TONE.VAG", tone), ZY_OK);
  Held<Sound3D2> s(sound3D(tone));
  s->setVolume(-10.0f);
  s->setPosition(Vec3f{0.0f, 0.0f, 20.0f});  // straight ahead: both ears alike
  record();
  step(3);
  ASSERT_EQ(s->play(), ZY_OK);
  const size_t playedAt = written();
  eeClockStepSeconds(1.0 / 60.0);
  ASSERT_EQ(only(frame(), 3).size(), 1u);  // the next update sends the key-on
  step(11);
  EXPECT_EQ(s->fadeTo(-30.0f, 0.5f), ZY_OK);
  const size_t fadeAt = written();
  step(70);  // past the one-second sample
  EXPECT_EQ(s->state(), STATE_STOPPED);
  const std::vector<int16_t> mix = recorded();

  // Silence until then; the tone from the first render after the driver's
  // tick that keys it on. (Each tick renders the 800 frames before it, then
  // runs the driver's tick, so that is the third render from here.)
  size_t first = 0;
  while (first < mix.size() && mix[first] == 0) ++first;
  EXPECT_EQ(first / 2, playedAt + 2 * kTickFrames);

  // The fade: linear in decibels from -10 to -30 over 0.5 s (30 renders),
  // heard some four renders late (the next update, then the driver's ramp).
  const double before = rms(mix, fadeAt - 2 * kTickFrames, kTickFrames, 0);
  auto dropAt = [&](int n) { return decibels(rms(mix, fadeAt + size_t(n) * kTickFrames, kTickFrames, 0) / before); };
  for (int n : {12, 18, 24}) {
    EXPECT_NEAR(dropAt(n), -20.0 * (n - 4.5) / 30.0, 1.0) << n << " renders into the fade";
    EXPECT_NEAR(dropAt(n + 6) - dropAt(n), -4.0, 0.5) << n << " renders into the fade";
  }
  EXPECT_NEAR(dropAt(40), -20.0, 0.5);
  // One second of data, then silence.
  const size_t end = first / 2 + 48000;
  EXPECT_GT(rms(mix, end - 2 * kTickFrames, kTickFrames, 0), 10.0);
  EXPECT_EQ(rms(mix, end + 2 * kTickFrames, 10 * kTickFrames, 0), 0.0);
  EXPECT_EQ(rms(mix, end + 2 * kTickFrames, 10 * kTickFrames, 1), 0.0);
}

TEST_F(HeardTest, PauseSuspendAndContextChangesKeepThePosition) {
  boot(false);
  Loaded sweep;
  ASSERT_EQ(load("host0:SWEEP.VAG", sweep), ZY_OK);
  ASSERT_GE(sweep_.size(), 95000u);
  Held<Sound3D2> s(sound3D(sweep));
  s->setVolume(-10.0f);
  s->setPosition(Vec3f{0.0f, 0.0f, 20.0f});
  record();
  ASSERT_EQ(s->play(), ZY_OK);
  step(20);

  // Pause, wait, resume: the sweep goes on from where it was paused.
  ASSERT_EQ(s->pause(), ZY_OK);
  const float paused = s->getPlayPosition();
  EXPECT_GT(paused, 0.2f);
  step(10);
  ASSERT_EQ(s->resume(), ZY_OK);
  const size_t resumedAt = written();
  step(15);

  // Suspend for 0.25 s: it goes on where it would have been.
  const float suspendedAt = s->getPlayPosition();
  ASSERT_EQ(s->suspend(), ZY_OK);
  step(15);
  EXPECT_NEAR(s->getPlayPosition(), suspendedAt + 0.25f, 1e-3);
  ASSERT_EQ(s->resume(), ZY_OK);
  const float afterSuspend = suspendedAt + 0.25f;
  const size_t suspendResumedAt = written();
  step(15);

  // A new context: the same position on a new voice of its group.
  Held<Context2> context(makeAudio<Context2>(CLSID_ContextImpl));
  const float beforeContext = s->getPlayPosition();
  ASSERT_EQ(s->setContext(context.ptr), ZY_OK);
  const size_t contextAt = written();
  step(15);
  const std::vector<int16_t> mix = recorded();
  const struct {
    const char* what;
    size_t frame;
    float position;
  } restarts[] = {{"resume", resumedAt, paused},
                  {"resume after suspension", suspendResumedAt, afterSuspend},
                  {"context change", contextAt, beforeContext}};

  // Each restart keys its voice on at the driver tick after its update;
  // the voice sounds from the next render or the one after (a new voice
  // waits a tick for its volume). Three renders on, the sweep must be where
  // the position says, give or take those two onsets.
  for (const auto& r : restarts) {
    const size_t window = r.frame + 3 * kTickFrames;
    // Whole blocks of 28 samples: the restart is on the block of the position.
    const long start = long(r.position * 48000.0f) / 28 * 28;
    const long found = alignment(mix, window, sweep_, start + long(2 * kTickFrames), 1400);
    const long sinceOnset = found - start;
    EXPECT_TRUE(std::abs(sinceOnset - long(2 * kTickFrames)) <= 28 || std::abs(sinceOnset - long(kTickFrames)) <= 28)
        << r.what << ": " << sinceOnset << " samples since the restart";
  }
}

}  // namespace
