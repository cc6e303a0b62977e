// Links and fields through storage: a level's environments, microphone,
// sound and audio effects made with names in a database that receives new
// objects, linked, flushed and closed; then opened for reading in a fresh
// process, where world sound's caches start empty, so every link is read
// from the stored knowledge.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "sound_api_fixture.h"

extern char** environ;

namespace {

using namespace Zy;

// Set for the second process: the level file to read back.
const char kLevelVariable[] = "ZY_API_SOUND_LEVEL";
// Must stay equal to the suite and test name of the TEST_F below, because it becomes the child's
// filter. By default a googletest filter that matches nothing runs no test and still exits with 0,
// so a mismatch would look like a passed read-back.
const char kTestName[] = "SoundFamilyTest.LinksAndFieldsSurviveAFreshProcess";

// Shared by author and readBack, which compares them with sameVec, an exact float comparison
// without tolerance.
const Vec3f kSun{0.6f, -0.8f, 0}, kSunColor{1, 0.9f, 0.75f};
const Vec3f kMoon{0, -1, 0}, kMoonColor{0.125f, 0.125f, 0.25f};

// A failed ASSERT returns from this function only, so the caller has to look at HasFatalFailure.
// The handles made here are locals and are gone on return, which leaves the caller's database
// handle as the one to close.
void author(const Database& db) {
  const Zone hall = Zone::create("hall", db);
  const Group stand = Group::create("stand", hall.root(), db);
  const Group sky = Group::create("sky", hall.root(), db);

  const AudioEffect reverb = AudioEffect::create("reverb", db);
  ASSERT_EQ(reverb.setEffect(3), ZY_OK);
  ASSERT_EQ(reverb.setIntEffectParameter(1, 0, 5), ZY_OK);
  ASSERT_EQ(reverb.setIntEffectParameter(2, 0, 8), ZY_OK);
  const AudioEffect pitch = AudioEffect::create("pitch", db);
  ASSERT_EQ(pitch.setEffect(1), ZY_OK);
  ASSERT_EQ(pitch.setFloatEffectParameter(0, 0, 0.75f), ZY_OK);

  const SimpleSound wind = SimpleSound::create("wind", db);
  ASSERT_TRUE(wind.isValid());
  ASSERT_EQ(wind.setAudioEffect(reverb), ZY_OK);

  const Environment air = Environment::create("air", db);
  ASSERT_EQ(air.setFogStart(5), ZY_OK);
  ASSERT_EQ(air.setFogEnd(50), ZY_OK);
  // Four different channel values, so that swapped channels would show up when read back.
  ASSERT_EQ(air.setFogColor(Color4b{1, 2, 3, 4}), ZY_OK);
  // Fog values kept with fog off.
  ASSERT_EQ(air.setFogging(false), ZY_OK);
  ASSERT_EQ(air.setSkyBoxLighting(true), ZY_OK);
  ASSERT_EQ(air.setSceneAmbient(Vec3f{0.1f, 0.2f, 0.3f}), ZY_OK);
  ASSERT_EQ(air.setSkyBox(sky), ZY_OK);
  // Three lights, but only 0 and 2 are given values; readBack expects light 1 to come back with a
  // zero direction and colour.
  ASSERT_EQ(air.setLightCount(3), ZY_OK);
  ASSERT_EQ(air.setLight(0, kSun, kSunColor), ZY_OK);
  ASSERT_EQ(air.setLight(2, kMoon, kMoonColor), ZY_OK);
  ASSERT_EQ(air.setAmbientSound(wind), ZY_OK);
  ASSERT_EQ(air.setAudioEffect(reverb), ZY_OK);
  ASSERT_EQ(hall.setEnvironment(air), ZY_OK);
  // Linked and unlinked again: nothing of it stays.
  const Environment plain = Environment::create("plain", db);
  ASSERT_EQ(plain.setAmbientSound(wind), ZY_OK);
  ASSERT_EQ(plain.setAudioEffect(pitch), ZY_OK);
  // Setting an invalid handle removes the link; readBack then expects no sound, no effect and no
  // assets on this environment.
  ASSERT_EQ(plain.setAmbientSound(SimpleSound()), ZY_OK);
  ASSERT_EQ(plain.setAudioEffect(AudioEffect()), ZY_OK);

  const Microphone ear = Microphone::create("ear", stand, db);
  ear.setVolume(-6);
  ASSERT_EQ(ear.setInputType(4), ZY_OK);
  ASSERT_EQ(ear.setEffectOverride(reverb), ZY_OK);
  // Replaces the reverb set just before, so readBack must find pitch alone.
  ASSERT_EQ(ear.setEffectOverride(pitch), ZY_OK);

  const Sound bell = Sound::create("bell", db);
  ASSERT_EQ(bell.setMinDistance(2), ZY_OK);
  ASSERT_EQ(bell.setAudioEffect(pitch), ZY_OK);
  ASSERT_EQ(db.flush(), ZY_OK);
}

void readBack() {
  ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
  // Checked before any link is read, since a filled cache could answer in place of the stored
  // facts.
  for (u32 kind = 0; kind < ZytAudioEffectRegistry::KIND_COUNT; ++kind) ASSERT_EQ(effects->cachedCount(kind), 0u);
  ASSERT_EQ(ZytAmbientSoundRegistry::instance()->cachedCount(), 0u);

  const AudioEffect reverb("reverb"), pitch("pitch");
  ASSERT_TRUE(reverb.isValid() && pitch.isValid());
  EXPECT_EQ(reverb.effect(), 3);
  EXPECT_EQ(reverb.intEffectParameter(1, 0), 5);
  // Only the cached parameter is stored; the context is new.
  EXPECT_EQ(reverb.intEffectParameter(2, 0), 0);
  EXPECT_EQ(pitch.effect(), 1);
  // Written at index 0 and read at index 4: the same 0.75 is expected, so for this parameter the
  // index does not select a separate value.
  EXPECT_EQ(pitch.floatEffectParameter(0, 4), 0.75f);

  const SimpleSound wind("wind");
  ASSERT_TRUE(wind.isValid());
  EXPECT_EQ(wind.audioEffect(), reverb);

  const Zone hall("hall");
  const Environment air("air"), plain("plain");
  ASSERT_TRUE(hall.isValid() && air.isValid() && plain.isValid());
  EXPECT_EQ(hall.environment(), air);
  EXPECT_EQ(air.fogStart(), 5.0f);
  EXPECT_EQ(air.fogEnd(), 50.0f);
  const Color4b fog = air.fogColor();
  EXPECT_TRUE(fog.r == 1 && fog.g == 2 && fog.b == 3 && fog.a == 4);
  EXPECT_FALSE(air.fogging());
  EXPECT_TRUE(air.skyBoxLighting());
  EXPECT_TRUE(sameVec(air.sceneAmbient(), Vec3f{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(air.skyBox(), Group("sky"));
  ASSERT_EQ(air.lightCount(), 3u);
  EXPECT_TRUE(sameVec(air.lightDirection(0), kSun) && sameVec(air.lightColor(0), kSunColor));
  EXPECT_TRUE(sameVec(air.lightDirection(1), Vec3f{0, 0, 0}) && sameVec(air.lightColor(1), Vec3f{0, 0, 0}));
  EXPECT_TRUE(sameVec(air.lightDirection(2), kMoon) && sameVec(air.lightColor(2), kMoonColor));
  EXPECT_EQ(air.ambientSound(), wind);
  EXPECT_EQ(air.audioEffect(), reverb);
  // Only the ambient sound counts as an asset; the sky box group and the audio effect are linked
  // too but must not appear.
  EXPECT_EQ(assetsOf(air), std::set<Sid>{wind.sid()});
  EXPECT_FALSE(plain.ambientSound().isValid());
  EXPECT_FALSE(plain.audioEffect().isValid());
  EXPECT_TRUE(assetsOf(plain).empty());

  const Microphone ear("ear");
  ASSERT_TRUE(ear.isValid());
  EXPECT_EQ(ear.group(), Group("stand"));
  EXPECT_EQ(ear.volume(), -6.0f);
  EXPECT_EQ(ear.inputType(), 4);
  EXPECT_EQ(ear.effectOverride(), pitch);
  EXPECT_EQ(Instance::cast(ear), ear);

  const Sound bell("bell");
  ASSERT_TRUE(bell.isValid());
  EXPECT_EQ(bell.minDistance(), 2.0f);
  EXPECT_EQ(bell.audioEffect(), pitch);
}

// Runs this test again in a new process of this program, reading the
// level; true when it passed.
bool readBackInAFreshProcess(const std::string& level) {
  const std::string filter = std::string("--gtest_filter=") + kTestName;
  char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  // Set before the spawn because the child gets its environment from environ at that moment. The
  // variable sends the child into the reading branch; without it the child would author a level
  // and spawn yet another process. It is unset straight afterwards so that this process keeps its
  // authoring role if the test is repeated.
  setenv(kLevelVariable, level.c_str(), 1);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
  unsetenv(kLevelVariable);
  // posix_spawn returns an error number directly, so any nonzero value means there is no child to
  // wait for.
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  // A child ended by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One test plays two roles, chosen by the environment variable: the parent authors, closes and
// spawns, while the child only reads back.
TEST_F(SoundFamilyTest, LinksAndFieldsSurviveAFreshProcess) {
  if (const char* level = getenv(kLevelVariable)) {
    std::filesystem::copy_file(level, hostDir + "/level.zy");
    // Held in the fixture's member, so the level stays open throughout readBack and TearDown
    // releases it before world sound exits.
    db = Database(path("level.zy").c_str(), 1);
    ASSERT_TRUE(db.isValid());
    readBack();
    return;
  }
  {
    // The inner block ends this handle's life before the volume count is checked below.
    const Database level(path("level.zy").c_str(), 3);
    ASSERT_TRUE(level.isValid());
    author(level);
    if (HasFatalFailure()) return;
  }
  exitWorldSound();
  endFrame();
  ASSERT_EQ(store->volumeCount(), 0u) << "closing the last handle closes the database";
  // The child is waited for inside the call, so the level file is still there while it reads;
  // TearDown removes the directory only later.
  EXPECT_TRUE(readBackInAFreshProcess(hostDir + "/level.zy"));
}

}  // namespace
