// Microphones through their handles: a new microphone and its casts;
// refused creates that leave the group as it was; the volume clamp with
// the volume-changed flag that the sound manager's update clears; the
// input type; the effect override set, replaced and removed, also read
// back from the knowledge base once the registry's cache is emptied.
#include "sound_api_fixture.h"
#include "world/mover.h"

namespace {

using Zy::AudioEffect;
using Zy::Microphone;

u32 bodiesOf(const Zy::Group& group) { return Zy::implOf<ZytMover>(group)->getBodyCount(); }

TEST_F(SoundFamilyTest, ANewMicrophoneAndItsCasts) {
  const Zy::Group group = groupIn("zone", "group");
  const Microphone ear = Microphone::create("ear", group, database());
  ASSERT_TRUE(ear.isValid());
  EXPECT_EQ(ear.volume(), 0.0f);
  EXPECT_EQ(ear.inputType(), 1);
  EXPECT_FALSE(ear.effectOverride().isValid());
  EXPECT_EQ(ear.group(), group);
  EXPECT_FALSE(ear.geom().isValid());
  const Box3f box = ear.box();
  EXPECT_TRUE(sameVec(box.min, Vec3f{0, 0, 0}) && sameVec(box.max, Vec3f{0, 0, 0}));
  EXPECT_TRUE(ear.isPersistent());
  EXPECT_EQ(bodiesOf(group), 1u);
  // Found by name, cast exactly, and an instance.
  EXPECT_EQ(Microphone("ear"), ear);
  EXPECT_EQ(Microphone::find("ear"), ear);
  EXPECT_FALSE(Microphone("nose").isValid());
  EXPECT_EQ(Microphone::cast(Zy::Object(ear)), ear);
  EXPECT_EQ(Zy::Instance::cast(ear), ear);
  EXPECT_FALSE(Microphone::cast(group).isValid());
  EXPECT_FALSE(Zy::Camera::cast(ear).isValid());
  // The body carries the microphone flag.
  EXPECT_TRUE(Zy::implOf<ZytBody>(ear)->capsFlags() & 0x400);
}

TEST_F(SoundFamilyTest, RefusedCreatesLeaveTheGroupAsItWas) {
  const Zy::Group group = groupIn("zone", "group");
  ASSERT_TRUE(Microphone::create("ear", group, database()).isValid());
  const AudioEffect notAGroup = AudioEffect::create(nullptr, database());
  const struct {
    const char* what;
    const char* name;
    Zy::Group group;
    ZyResult error;
  } cases[] = {
      {"no group", "a", Zy::Group(), (ZyResult)0x80040703},
      {"not a group", "b", as<Zy::Group>(notAGroup),
       (ZyResult)0x80040704},
      {"a taken name", "ear", group, (ZyResult)0x80040707},
      {"an empty name", "", group, (ZyResult)0x80040707},
  };
  for (const auto& c : cases) {
    Utils::clearLastError();
    EXPECT_FALSE(Microphone::create(c.name, c.group, database()).isValid()) << c.what;
    EXPECT_EQ(Utils::lastError(), c.error) << c.what;
    EXPECT_EQ(bodiesOf(group), 1u) << c.what;
  }
}

TEST_F(SoundFamilyTest, VolumeIsClampedAndEachChangeReachesTheSoundManager) {
  startAudio();
  const Microphone ear = Microphone::create(nullptr, groupIn("zone", "group"), database());
  ZytMicrophone* object = Zy::implOf<ZytMicrophone>(ear);
  ASSERT_NE(object, nullptr);
  EXPECT_FALSE(object->volumeChanged());
  ZytSoundManager::instance()->addActiveMicrophone(object->record());
  const struct {
    float set, stored;
  } cases[] = {{6, 0}, {-12, -12}, {0, 0}, {0.001f, 0}, {-0.5f, -0.5f}, {1e30f, 0}, {-96, -96}};
  for (const auto& c : cases) {
    ear.setVolume(c.set);
    EXPECT_EQ(ear.volume(), c.stored) << c.set;
    EXPECT_TRUE(object->volumeChanged()) << c.set;
    ZytSoundManager::instance()->update();
    EXPECT_FALSE(object->volumeChanged()) << c.set;
  }
}

TEST_F(SoundFamilyTest, InputTypeIsAnyWord) {
  const Microphone ear = Microphone::create(nullptr, groupIn("zone", "group"), database());
  for (s32 type : {7, 0, -3, 0x7fffffff, 1}) {
    EXPECT_EQ(ear.setInputType(type), ZY_OK);
    EXPECT_EQ(ear.inputType(), type);
  }
}

TEST_F(SoundFamilyTest, EffectOverrideIsSetReplacedAndRemoved) {
  const Zy::Group group = groupIn("zone", "group");
  const Microphone ear = Microphone::create("ear", group, database());
  const AudioEffect a = AudioEffect::create("a", database());
  const AudioEffect b = AudioEffect::create("b", database());
  // Each answer also once the registry's cache is emptied, from the
  // knowledge base's facts.
  auto expectOverride = [&](const AudioEffect& want, const char* what) {
    EXPECT_EQ(ear.effectOverride(), want) << what;
    ZytAudioEffectRegistry::instance()->clear();
    EXPECT_EQ(ear.effectOverride(), want) << what << ", from the facts";
  };
  ASSERT_EQ(ear.setEffectOverride(a), ZY_OK);
  expectOverride(a, "set");
  ASSERT_EQ(ear.setEffectOverride(b), ZY_OK);
  expectOverride(b, "replaced");
  ASSERT_EQ(ear.setEffectOverride(AudioEffect()), ZY_OK);
  expectOverride(AudioEffect(), "removed");
  // One effect serves several microphones; none is an asset.
  const Microphone other = Microphone::create("other", group, database());
  ASSERT_EQ(ear.setEffectOverride(a), ZY_OK);
  ASSERT_EQ(other.setEffectOverride(a), ZY_OK);
  EXPECT_EQ(ear.effectOverride(), a);
  EXPECT_EQ(other.effectOverride(), a);
  EXPECT_TRUE(assetsOf(ear).empty());
  // Something that is no effect is refused and the link stays.
  Utils::clearLastError();
  EXPECT_EQ(ear.setEffectOverride(as<AudioEffect>(group)), (ZyResult)0x80040704);
  EXPECT_EQ(ear.effectOverride(), a);
}

}  // namespace
