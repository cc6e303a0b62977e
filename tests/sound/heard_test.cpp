// A sound heard end to end: a 440 Hz sox tone and an espeak-ng word,
// encoded by vagenc, stored as clips in a database read from a host folder
// and from an xorriso disc image; a sound naming them, instances under
// groups to a microphone's right, left and beyond its maximum distance in
// one cell; frames driven in the screen's order (world update, the
// microphone list emptied and filled by the rendered cell, the speaker
// set's update, the sound manager's update) on the PS2 device, the host
// IOP's voice driver and sample loader and the SPU2 model, whose mix goes
// to a WAV file. What the file holds is measured by sox and compared with
// ffmpeg's decoding of the same VAG files resampled to 48 kHz by sox.
#include <cmath>
#include <fstream>

#include "audio/ps2device.h"
#include "iop/iophost.h"
#include "iop/libsd.h"
#include "run/sound.h"
#include "sound/speakerset.h"
#include "sound_fixture.h"
#include "support/ps2audio.h"
#include "support/soundfiles.h"
#include "iopmodules/voicebox/sound_harness.h"
#include "sys/ps2/systhread.h"
#include "api/nsid.h"

namespace {

using namespace sndtest;

constexpr size_t kRender = 800;  // stereo frames the SPU2 renders per tick
constexpr size_t kRamp = 5 * kRender;  // the voice driver's volume ramps

double rms(const std::vector<int16_t>& mix, size_t from, size_t frames, int channel) {
  double sum = 0;
  for (size_t i = from; i < from + frames && 2 * i + 1 < mix.size(); ++i) {
    const double s = mix[2 * i + size_t(channel)];
    sum += s * s;
  }
  return std::sqrt(sum / double(frames));
}

double rmsMono(const std::vector<int16_t>& samples, size_t from, size_t count) {
  double sum = 0;
  for (size_t i = from; i < from + count && i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(count));
}

// The best normalised correlation of the channel from `frame` on with the
// reference near `expected`.
double correlation(const std::vector<int16_t>& mix, size_t frame, int channel, const std::vector<int16_t>& ref,
                   long expected, long radius, size_t window) {
  double best = 0;
  for (long at = std::max(0L, expected - radius); at <= expected + radius; ++at) {
    if (size_t(at) + window > ref.size() || 2 * (frame + window) > mix.size()) break;
    double dot = 0, a = 0, b = 0;
    for (size_t i = 0; i < window; ++i) {
      const double x = mix[2 * (frame + i) + size_t(channel)], y = ref[size_t(at) + i];
      dot += x * y;
      a += x * x;
      b += y * y;
    }
    if (a > 0 && b > 0) best = std::max(best, dot / std::sqrt(a * b));
  }
  return best;
}

// The word the device sends for a gain.
double volumeFactor(double gain) { return double(uint32_t(gain * 16383.0) & 0x7FFF) / 16384.0; }

class HeardTest : public SoundTest {
protected:
  void SetUp() override {
    SoundTest::SetUp();
    iop::host::setManualClock(true);
    iop::host::sdFailInit(false);
    // The fixtures, stored as clips in the database.
    tonePath = sndfiles::vagenc(sndfiles::soxSine(dir + "/tone.wav", 24000, 1, 1.0, 440), dir + "/tone.vag");
    sndfiles::tool("espeak-ng -w '" + dir + "/word.wav' yes");
    sndfiles::tool("sox '" + dir + "/word.wav' -b 16 '" + dir + "/word16.wav'");
    wordPath = sndfiles::vagenc(dir + "/word16.wav", dir + "/word.vag");
    toneRef = resampled(tonePath);
    wordRef = resampled(wordPath);
    ASSERT_GT(toneRef.size(), 47000u);
    wordRate = (u32)std::stoul(sndfiles::tool("soxi -r '" + dir + "/word16.wav'"));
    vagClip("tone", sndfiles::readFile(tonePath), 24000);
    vagClip("word", sndfiles::readFile(wordPath), wordRate);
    ASSERT_EQ(database.flush(), ZY_OK);
    pins.clear();
    database = Zy::Database();
    Zy::SidTable::instance().purge();
    store->purgeAll();
    ASSERT_EQ(store->volumeCount(), 0u);
    ::mkdir((dir + "/disc").c_str(), 0777);
    sndfiles::writeFile(dir + "/disc/SOUND.ZY", sndfiles::readFile(dir + "/sound.zy"));
    sndfiles::writeFile(dir + "/disc/TONE.VAG", sndfiles::readFile(tonePath));
  }
  void TearDown() override {
    capture.stop();
    ps2audio::settle(device);
    speakers = Zy::SpeakerSet();
    device = nullptr;
    SoundTest::TearDown();
    iop::host::sdFailInit(false);
    // The next start-up boots from the host folder again.
    iop::host::cdSetImage(nullptr, 0);
  }

  // ffmpeg's decoding of a VAG file, resampled to 48 kHz by sox.
  std::vector<int16_t> resampled(const std::string& vag) {
    sndfiles::tool("ffmpeg -nostdin -v error -y -f vag -i '" + vag + "' '" + vag + ".dec.wav'");
    sndfiles::tool("sox '" + vag + ".dec.wav' -r 48000 -t raw -e signed -b 16 '" + vag + ".48.raw'");
    return ps2audio::readRaw16(vag + ".48.raw");
  }

  // Boots the IOP on the host folder or on a disc image of the database,
  // opens the database for reading and starts a speaker set on "PS2".
  void boot(bool disc) {
    if (disc)
      sndfiles::bootDisc(dir + "/disc", dir + "/disc.iso");
    else
      sndfiles::bootHost(dir);
    database = Zy::Database(disc ? "cdrom0:\\SOUND.ZY;1" : "host0:sound.zy", 1);
    ASSERT_TRUE(database.isValid());
    speakers = Zy::SpeakerSet::create(nullptr);  // "PS2"
    ASSERT_TRUE(speakers.isValid());
    ASSERT_EQ(Zy::implOf<Zy::ZytSpeakerSet>(speakers)->start(1, nullptr), ZY_OK);
    Audio::Device* d = nullptr;
    audio->getDevice(&d);
    device = static_cast<Audio::Ps2Device*>(d);
    Utils::releaseObject(d);
    ASSERT_NE(device, nullptr);
  }

  void settle() { ps2audio::settle(device); }

  // One screen frame of 1/60 s.
  void screenFrame(int n = 1, double seconds = 1.0 / 60.0) {
    for (int i = 0; i < n; ++i) {
      eeClockStepSeconds(seconds);
      world->update(1.0f / 60.0f);
      manager()->clearMicrophones();
      cell->index()->renderVisible(&cacheManager);
      Zy::implOf<Zy::ZytSpeakerSet>(speakers)->update();
      settle();
      manager()->update();
    }
  }

  void record() { ASSERT_TRUE(capture.start(dir + "/heard.wav")); }
  size_t written() const { return capture.frames(); }
  std::vector<int16_t> recorded() {
    capture.stop();
    sndfiles::tool("sox '" + dir + "/heard.wav' -t raw -e signed -b 16 '" + dir + "/heard.raw'");
    return ps2audio::readRaw16(dir + "/heard.raw");
  }
  // The first frame from `from` on where either channel is not 0.
  static size_t onset(const std::vector<int16_t>& mix, size_t from) {
    for (size_t i = from; 2 * i + 1 < mix.size(); ++i)
      if (mix[2 * i] || mix[2 * i + 1]) return i;
    return mix.size() / 2;
  }
  static size_t lastSound(const std::vector<int16_t>& mix, size_t from, size_t to) {
    size_t last = from;
    for (size_t i = from; i < to && 2 * i + 1 < mix.size(); ++i)
      if (mix[2 * i] || mix[2 * i + 1]) last = i;
    return last;
  }

  // The scene: a microphone at the origin of an active cell, instances of
  // one sound 30 units to its right and left and 130 units to its right.
  void buildScene() {
    cell = newCell();
    newScope(cell->rootMover(), 0);
    world->tickResidency(0);
    mic = microphone(newMover(cell));
    mic->setVolume(-4.0f);
    snd = sound({"tone", "word"});
    for (const float x : {30.0f, -30.0f, 130.0f}) {
      ZytMover* group = newMover(cell);
      group->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(x, 0, 0));
      ZytSoundInstance* i = instance(snd, group);
      i->setVolume(-6.0f);
      at.push_back(i);
    }
  }

  ps2audio::MixCapture capture;
  std::string tonePath, wordPath;
  std::vector<int16_t> toneRef, wordRef;
  u32 wordRate = 0;
  Zy::SpeakerSet speakers;
  Audio::Ps2Device* device = nullptr;
  WorldFake::CacheManager cacheManager;
  ZytCell* cell = nullptr;
  ZytMicrophone* mic = nullptr;
  ZytSound* snd = nullptr;
  std::vector<ZytSoundInstance*> at;  // right, left, beyond
};

TEST_F(HeardTest, ToneAndWordSoundWhereTheirInstancesAre) {
  for (const bool disc : {false, true}) {
    SCOPED_TRACE(disc ? "disc" : "host folder");
    boot(disc);
    if (HasFatalFailure()) return;
    buildScene();
    screenFrame(2);
    ASSERT_EQ(mic->heardCount(), 2u);  // the one beyond its distance is not heard
    record();
    screenFrame(5);
    const size_t quietUntil = written();
    const size_t playedRight = written();
    ASSERT_EQ(at[0]->play(0, 0), ZY_OK);
    screenFrame(1, 0.0);  // started from its beginning
    screenFrame(74);
    const size_t playedLeft = written();
    ASSERT_EQ(at[1]->play(0, 0), ZY_OK);
    screenFrame(1, 0.0);
    screenFrame(74);
    const size_t playedBeyond = written();
    ASSERT_EQ(at[2]->play(0, 0), ZY_OK);
    screenFrame(30);
    const size_t playedWord = written();
    ASSERT_EQ(at[0]->play(1, 0), ZY_OK);
    screenFrame(1, 0.0);
    screenFrame(74);
    // A simple sound of the tone file, loaded by the sample loader by path.
    const size_t playedFile = written();
    const Zy::SimpleSound file = Zy::SimpleSound::createFromFile(disc ? "cdrom0:\\TONE.VAG;1" : "host0:tone.vag");
    ASSERT_EQ(file.play(false), ZY_OK);
    screenFrame(1, 0.0);
    screenFrame(74);
    const size_t end = written();
    const std::vector<int16_t> mix = recorded();
    ASSERT_EQ(mix.size() / 2, end);

    // Silence before the play; the tone from the next frame's start on
    // (the manager's update starts it, the next speaker-set update keys it
    // on, the driver's tick follows that frame's render).
    EXPECT_EQ(rms(mix, 0, quietUntil, 0) + rms(mix, 0, quietUntil, 1), 0.0);
    const size_t first = onset(mix, playedRight);
    EXPECT_GE(first, playedRight + 2 * kRender);
    EXPECT_LE(first, playedRight + 3 * kRender);
    // Its length: one second at 48 kHz, to within a render.
    const size_t last = lastSound(mix, playedRight, playedLeft);
    EXPECT_NEAR(double(last - first), 48000.0, double(kRender));
    // A source to the right: the left channel silent; the right at the
    // level of -4 + -6 dB (full positional gain between the distances).
    const size_t from = first + 4 * kRender, frames = 30 * kRender;
    EXPECT_EQ(rms(mix, first, last - first, 0), 0.0);
    const double expected = rmsMono(toneRef, 4 * kRender, frames) * volumeFactor(std::pow(10.0, -10.0 * 0.049999997));
    EXPECT_NEAR(rms(mix, from, frames, 1), expected, expected * 0.05);
    // Its frequency as sox measures it.
    const std::string stat = sndfiles::tool("sox '" + dir + "/heard.wav' -n remix 2 trim " + std::to_string(from) +
                                            "s " + std::to_string(frames) + "s stat");
    const size_t f = stat.find("Rough   frequency:");
    ASSERT_NE(f, std::string::npos) << stat;
    EXPECT_NEAR(std::stod(stat.substr(f + 18)), 440.0, 5.0);
    // The same samples as ffmpeg's decoding resampled by sox.
    EXPECT_GT(correlation(mix, from, 1, toneRef, long(from - first), 64, 8192), 0.95);

    // A source to the left: the right channel silent once the driver's
    // volume ramps (four ticks) have left the volumes the reused voice had.
    const size_t firstLeft = onset(mix, playedLeft);
    const size_t lastLeft = lastSound(mix, playedLeft, playedBeyond);
    EXPECT_NEAR(double(lastLeft - firstLeft), 48000.0, double(kRender));
    EXPECT_EQ(rms(mix, firstLeft + kRamp, lastLeft - firstLeft - kRamp, 1), 0.0);
    EXPECT_NEAR(rms(mix, firstLeft + 4 * kRender, frames, 0), expected, expected * 0.05);

    // Beyond the maximum distance: nothing.
    EXPECT_EQ(rms(mix, playedBeyond, playedWord - playedBeyond, 0) + rms(mix, playedBeyond, playedWord - playedBeyond, 1),
              0.0);

    // The word, to the right: as long as ffmpeg's decoding between its
    // first and last sounding samples, the same samples.
    size_t refFirst = 0, refLast = 0;
    for (size_t i = 0; i < wordRef.size(); ++i)
      if (std::abs(wordRef[i]) > 2) {
        if (!refFirst) refFirst = i;
        refLast = i;
      }
    const size_t firstWord = onset(mix, playedWord);
    const size_t lastWord = lastSound(mix, playedWord, playedFile);
    EXPECT_NEAR(double(lastWord - firstWord), double(refLast - refFirst), 2.0 * kRender);
    EXPECT_EQ(rms(mix, firstWord + kRamp, lastWord - firstWord - kRamp, 0), 0.0);
    EXPECT_GT(correlation(mix, firstWord + 4 * kRender, 1, wordRef, long(refFirst + 4 * kRender), 400, 4096), 0.95);

    // The simple sound: not positional, both channels alike, the whole tone.
    const size_t firstFile = onset(mix, playedFile);
    const size_t lastFile = lastSound(mix, playedFile, end);
    EXPECT_NEAR(double(lastFile - firstFile), 48000.0, double(kRender));
    EXPECT_NEAR(rms(mix, firstFile + kRamp, frames, 0), rms(mix, firstFile + kRamp, frames, 1), 1.0);
    EXPECT_GT(rms(mix, firstFile + kRamp, frames, 0), 100.0);
    EXPECT_GT(correlation(mix, firstFile + kRamp, 0, toneRef, long(kRamp), 64, 8192), 0.95);

    // Ready for the next boot: world sound and audio afresh.
    for (ZytSoundInstance* i : at) i->stop();
    screenFrame(3);
    settle();
    exitWorldSound();
    speakers = Zy::SpeakerSet();
    device = nullptr;
    audio.reset();
    Audio::resetSingletons();
    audio = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
    at.clear();
    database = Zy::Database();
    Zy::SidTable::instance().purge();
  }
}

}  // namespace
