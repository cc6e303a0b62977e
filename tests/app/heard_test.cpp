// A sound heard through the screen: a 440 Hz sox tone encoded by vagenc
// and stored as a clip, a sound instance 10 units to the right of a
// microphone in one zone, a camera there and another in a second zone; a
// camera layer of a screen on the recording display driver shows one of
// them. Frames are the world's update and the screen's update (the
// microphone list emptied, the layers drawn, the speaker set's and the
// sound manager's updates) over the PS2 audio device, the host IOP's
// voice driver and the SPU2 model, whose mix goes to a WAV file. The tone
// is in the file only from the frame its zone is first rendered; a voice
// keyed on then is no longer updated once the zone is not drawn.
#include <fstream>

#include "../api/world_fixture.h"
#include "api/apicamera.h"
#include "apisound/apimic.h"
#include "app/cameralayer.h"
#include "app/screen.h"
#include "app/screenapi.h"
#include "audio/audio.h"
#include "audio/ps2device.h"
#include "audiodata/audiodata.h"
#include "draw/recording_device.h"
#include "ee/eeclock.h"
#include "iop/iophost.h"
#include "sound/soundcom.h"
#include "sound/soundmgr.h"
#include "sound/soundmodule.h"
#include "sound/soundobj.h"
#include "sound/speakerset.h"
#include "support/ps2audio.h"
#include "support/soundfiles.h"

namespace {

using namespace Zy;

constexpr size_t kRender = 800;  // stereo frames the SPU2 renders per tick

// Root mean square of one channel over [from, to) stereo frames.
double rms(const std::vector<int16_t>& mix, size_t from, size_t to, int channel) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < to && 2 * i + 1 < mix.size(); ++i, ++n) sum += double(mix[2 * i + channel]) * mix[2 * i + channel];
  return n ? std::sqrt(sum / double(n)) : 0.0;
}

// The first frame from `from` on where either channel is not 0.
size_t onset(const std::vector<int16_t>& mix, size_t from) {
  for (size_t i = from; 2 * i + 1 < mix.size(); ++i)
    if (mix[2 * i] || mix[2 * i + 1]) return i;
  return mix.size() / 2;
}

class HeardThroughScreen : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    installWorldSoundServices();
    eeClockSetDeterministic(true);
    sysThreadInit(nullptr);
    iop::host::setManualClock(true);
    exitWorldSound();
    Audio::resetSingletons();
    AudioData::resetManager();
    audio = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
    ASSERT_TRUE(audio);

    // The tone, stored as a clip.
    const std::string wav = sndfiles::soxSine(hostDir + "/tone.wav", 24000, 1, 2.0, 440);
    const std::vector<uint8_t> vag = sndfiles::readFile(sndfiles::vagenc(wav, hostDir + "/tone.vag"));
    db = Database(path("road.zy").c_str(), 3);
    ASSERT_TRUE(Clip::create("tone", "audio/x-vag/24000/mono", vag.data(), (u32)vag.size(), db).isValid());

    // The room: the microphone at its origin, the sound 10 units to its
    // right, a camera behind them looking along +z; the hall: a camera.
    room = Zone::create("room", db);
    hall = Zone::create("hall", db);
    Microphone::create("ear", Group::create("earGroup", room.root(), db), db);
    const Sound tone = Sound::create("toneSound", db);
    implOf<ZytSound>(tone)->addSample("tone");
    ASSERT_EQ(tone.setMaxDistance(50.0f), ZY_OK);
    const Group at = Group::create("soundGroup", room.root(), db);
    ASSERT_EQ(at.setLocalPosition(Vec3f{10.0f, 0.0f, 0.0f}), ZY_OK);
    hum = SoundInstance::create("hum", tone, at, db);
    ASSERT_TRUE(hum.isValid());
    for (const Zone& z : {room, hall}) {
      const Group g = Group::create(nullptr, z.root(), db);
      ASSERT_EQ(g.setLocalPosition(Vec3f{0.0f, 0.0f, -20.0f}), ZY_OK);
      const Camera c = Camera::create(z == room ? "eye" : "away", g, db);
      ASSERT_EQ(c.setProjection(-0.2f, -0.2f, 0.2f, 0.2f), ZY_OK);
      ASSERT_EQ(c.setFrontClip(1.0f), ZY_OK);
      ASSERT_EQ(c.setFarClip(100.0f), ZY_OK);
    }
    ASSERT_EQ(db.flush(), ZY_OK);
    activate(room.root());
    activate(hall.root());

    // The screen, its speaker set on the PS2 device, a camera layer.
    DrawTest::registerRecordingDriver("Recorder");
    DrawTest::deviceConfig().width = 640;
    DrawTest::deviceConfig().height = 512;
    ScreenParameters p;
    p.window = nullptr;
    p.displayDriverName = "Recorder";
    p.displayWidth = 640;
    p.displayHeight = 512;
    p.width = 640;
    p.height = 512;
    p.pixelDepth = 32;
    p.bufferFlags = 0;
    ZytScreen* s = new ZytScreen(p);
    screenRef = s->record();
    screen = handleFor<Screen>(screenRef);
    speakers = SpeakerSet::create(nullptr);  // "PS2"
    ASSERT_TRUE(speakers.isValid());
    ASSERT_EQ(screen.setSpeakerSet(speakers), ZY_OK);
    Audio::Device* d = nullptr;
    audio->getDevice(&d);
    device = static_cast<Audio::Ps2Device*>(d);
    Utils::releaseObject(d);
    ASSERT_NE(device, nullptr);
    layer = CameraLayer::create(screen, Camera("away"), Vec2f{0, 0}, Vec2f{640, 512}, Vec2f{0, 0});
    ASSERT_TRUE(layer.isValid());
  }

  void TearDown() override {
    capture.stop();
    if (hum.isValid()) hum.stop();
    frames(3);
    layer = CameraLayer();
    hum = SoundInstance();
    room = hall = Zone();
    if (ZytScreen* s = screenRef.isNull() ? nullptr : static_cast<ZytScreen*>(screenRef->instance())) s->shutdown();
    screen = Screen();
    speakers = SpeakerSet();
    screenRef.release();
    device = nullptr;
    db = Database();
    exitWorldSound();
    audio.reset();
    Audio::resetSingletons();
    AudioData::resetManager();
    iop::host::setManualClock(false);
    WorldApiTest::TearDown();
  }

  // Frames of 1/60 s: the world's update, then the screen's.
  void frames(int n) {
    ZytScreen* s = static_cast<ZytScreen*>(screenRef->instance());
    for (int i = 0; i < n; ++i) {
      eeClockStepSeconds(1.0 / 60.0);
      world->update(1.0f / 60.0f);
      s->update();
      s->present();
      ps2audio::settle(device);
    }
  }

  ps2audio::MixCapture capture;
  WorldSound::ComRef<Audio::Manager2> audio;
  Audio::Ps2Device* device = nullptr;
  Database db;
  Zone room, hall;
  SoundInstance hum;
  ZytOIDRef<> screenRef;
  Screen screen;
  SpeakerSet speakers;
  CameraLayer layer;
};

TEST_F(HeardThroughScreen, TheToneSoundsOnlyOnceTheMicrophonesZoneIsRendered) {
  frames(2);
  ASSERT_TRUE(capture.start(hostDir + "/heard.wav"));
  ASSERT_EQ(hum.play(0, 1), ZY_OK);  // looping
  // The hall is shown: the room's microphone takes no part.
  frames(30);
  const size_t shown = capture.frames();
  ASSERT_EQ(layer.setCamera(Camera("eye")), ZY_OK);
  frames(40);
  const size_t hidden = capture.frames();
  ASSERT_EQ(layer.setCamera(Camera("away")), ZY_OK);
  frames(40);
  const size_t end = capture.frames();
  capture.stop();
  sndfiles::tool("sox '" + hostDir + "/heard.wav' -t raw -e signed -b 16 '" + hostDir + "/heard.raw'");
  const std::vector<int16_t> heardMix = ps2audio::readRaw16(hostDir + "/heard.raw");
  ASSERT_EQ(heardMix.size() / 2, end);

  EXPECT_EQ(rms(heardMix, 0, shown, 0) + rms(heardMix, 0, shown, 1), 0.0) << "played where nothing was rendered";
  // Heard from the frame after the room is first drawn (the manager's
  // update makes the sound, the next speaker-set update keys it on).
  const size_t first = onset(heardMix, shown);
  EXPECT_GE(first, shown);
  EXPECT_LE(first, shown + 3 * kRender);
  // A source to the right: the left channel silent.
  EXPECT_EQ(rms(heardMix, first, hidden, 0), 0.0);
  EXPECT_GT(rms(heardMix, first + 4 * kRender, hidden, 1), 100.0);
  const std::string stat = sndfiles::tool("sox '" + hostDir + "/heard.wav' -n remix 2 trim " +
                                          std::to_string(first + 4 * kRender) + "s " +
                                          std::to_string(hidden - first - 4 * kRender) + "s stat");
  const size_t f = stat.find("Rough   frequency:");
  ASSERT_NE(f, std::string::npos) << stat;
  EXPECT_NEAR(std::stod(stat.substr(f + 18)), 440.0, 5.0);
  // Once the room is no longer drawn its microphone takes no part: its
  // sound is not updated, so the voice already keyed on goes on as it was.
  const double heard = rms(heardMix, first + 4 * kRender, hidden, 1);
  EXPECT_NEAR(rms(heardMix, hidden + 4 * kRender, end, 1), heard, heard * 0.05);
  EXPECT_EQ(rms(heardMix, hidden, end, 0), 0.0);
}

}  // namespace
