// Every operation of the audio effect, microphone and environment families
// called on a null handle, a destroyed object's handle, a handle of the
// wrong kind and a handle of a closed database's object: readers answer
// their zero value, setters their code, each raising the handle's code;
// handle arguments of the wrong kind are refused. The databases' files are
// left byte for byte as they were.
#include <functional>
#include <vector>

#include "sound_api_fixture.h"

namespace {

using namespace Zy;

// Builds a table of calls for each object family and runs its rows against four kinds of unusable
// handle, so covering another method takes one more row. SetUp makes those handles, links a set of
// good objects, flushes and keeps the bytes of both database files. The kind chosen in a test's
// loop picks the receiver through handleOf and the expected code through codeOf, so these two must
// agree. Each test ends with a flush and compares the file with the kept bytes, which shows that
// refused calls stored nothing.
enum Kind { NULL_HANDLE, DESTROYED, WRONG_TYPE, CLOSED, KIND_COUNT };
// Indexed by Kind, so the strings must stay in the order of the enum; KIND_COUNT is only a loop
// bound and has no string.
const char* const kKindNames[] = {"null", "destroyed", "wrong type", "closed"};

// The code a bad receiver raises.
ZyResult codeOf(Kind kind) { return kind == WRONG_TYPE ? (ZyResult)0x80040704 : (ZyResult)0x80040703; }

// One table row. The receiver arrives as a plain Object and the row wraps it in its own class.
// Reader rows ignore the code argument, because the sweep checks the raised code separately
// through lastError.
struct Operation {
  const char* name;
  // True when the answer is the zero value or the code.
  std::function<bool(const Object&, ZyResult)> call;
};

// The values index the good, closed and destroyed arrays and the array of tables in the sweep, so
// a new family needs an entry in each of them.
enum Family { EFFECT, MICROPHONE, ENVIRONMENT, FAMILY_COUNT };

// Keeps three handles per family (good, closed, destroyed) and one object of a foreign type that
// serves all families.
class SoundBadInput : public SoundFamilyTest {
protected:
  void SetUp() override {
    SoundFamilyTest::SetUp();
    {
      // The inner block ends the life of this handle and of the group and zone handles, while the
      // closed array keeps its object handles beyond it.
      const Database closing(path("closed.zy").c_str(), 3);
      const Group group = Group::create("g", Zone::create("z", closing).root(), closing);
      closed[EFFECT] = AudioEffect::create("e", closing);
      closed[MICROPHONE] = Microphone::create("m", group, closing);
      closed[ENVIRONMENT] = Environment::create("v", closing);
      // Flushed while the database is still open, since closedBytes is read from this file further
      // down.
      ASSERT_EQ(closing.flush(), ZY_OK);
    }
    // The volume count must be zero after the frame ends although closed still holds handles; this
    // proves that those handles do not keep the database open. It is checked before this method
    // turns to the main database.
    endFrame();
    ASSERT_EQ(store->volumeCount(), 0u);
    const Database& db = database();
    const Group group = groupIn("zone", "group");
    good[EFFECT] = AudioEffect::create("effect", db);
    good[MICROPHONE] = Microphone::create("microphone", group, db);
    good[ENVIRONMENT] = Environment::create("environment", db);
    sound = SimpleSound::create("sound", db);
    destroyed[EFFECT] = AudioEffect::create("doomedEffect", db);
    destroyed[MICROPHONE] = Microphone::create("doomedMicrophone", group, db);
    destroyed[ENVIRONMENT] = Environment::create("doomedEnvironment", db);
    // The handles stay in the array after their objects are destroyed, which is what makes them
    // the DESTROYED receivers.
    for (const Object& d : destroyed) ASSERT_EQ(d.destroy(), ZY_OK);
    wrong = makeThing("wrong", db, 5);
    // Good links, which the sweep must leave alone.
    const AudioEffect effect = as<AudioEffect>(good[EFFECT]);
    ASSERT_EQ(as<Microphone>(good[MICROPHONE]).setEffectOverride(effect), ZY_OK);
    const Environment environment = as<Environment>(good[ENVIRONMENT]);
    ASSERT_EQ(environment.setAudioEffect(effect), ZY_OK);
    ASSERT_EQ(environment.setAmbientSound(as<SimpleSound>(sound)), ZY_OK);
    ASSERT_EQ(environment.setSkyBox(group), ZY_OK);
    // Everything made, destroyed and linked above has to be in the file before its bytes are kept.
    // Otherwise the flush at the end of a test would write it and the comparison would fail
    // without any fault in the calls tested.
    ASSERT_EQ(db.flush(), ZY_OK);
    sweepBytes = fileBytes("sound.zy");
    closedBytes = fileBytes("closed.zy");
    // Two empty strings would compare equal, so missing content has to stop the test here.
    ASSERT_FALSE(sweepBytes.empty());
    ASSERT_FALSE(closedBytes.empty());
  }
  // The fixture's members are destructed only after TearDown returns, so the handles are emptied
  // by hand before the base class takes down its part.
  void TearDown() override {
    // The arrays decay to pointers in this list, so the inner loop needs FAMILY_COUNT as its
    // bound.
    for (Object* set : {good, closed, destroyed})
      for (int f = 0; f < FAMILY_COUNT; ++f) set[f] = Object();
    wrong = sound = Object();
    SoundFamilyTest::TearDown();
  }
  // WRONG_TYPE falls to the default and gives the same foreign object whatever the family is.
  Object handleOf(Kind kind, Family family) const {
    switch (kind) {
      case NULL_HANDLE: return Object();
      case DESTROYED: return destroyed[family];
      case CLOSED: return closed[family];
      default: return wrong;
    }
  }

  Object good[FAMILY_COUNT], closed[FAMILY_COUNT], destroyed[FAMILY_COUNT];
  Object wrong, sound;
  std::string sweepBytes, closedBytes;
};

bool zero3(const Vec3f& v) { return v.x == 0 && v.y == 0 && v.z == 0; }

// The rows rely on as keeping the handle it is given, even one of a foreign type; cast would give
// an invalid handle, and the wrong-type code could not be told from the null one.
std::vector<Operation> effectOperations() {
  return {
      {"effect", [](const Object& h, ZyResult) { return as<AudioEffect>(h).effect() == 0; }},
      {"setEffect", [](const Object& h, ZyResult code) { return as<AudioEffect>(h).setEffect(3) == code; }},
      {"floatEffectParameter",
       [](const Object& h, ZyResult) { return as<AudioEffect>(h).floatEffectParameter(0, 0) == 0.0f; }},
      {"intEffectParameter", [](const Object& h, ZyResult) { return as<AudioEffect>(h).intEffectParameter(1, 0) == 0; }},
      {"setFloatEffectParameter",
       [](const Object& h, ZyResult code) { return as<AudioEffect>(h).setFloatEffectParameter(0, 0, 1) == code; }},
      {"setIntEffectParameter",
       [](const Object& h, ZyResult code) { return as<AudioEffect>(h).setIntEffectParameter(1, 0, 2) == code; }},
  };
}

std::vector<Operation> microphoneOperations(const AudioEffect& effect) {
  return {
      {"volume", [](const Object& h, ZyResult) { return as<Microphone>(h).volume() == 0.0f; }},
      {"setVolume",
       [](const Object& h, ZyResult) {
         // The row compares no result of setVolume but reads the volume back; -3 differs from the
         // zero value, so a stored volume would show.
         as<Microphone>(h).setVolume(-3);
         return as<Microphone>(h).volume() == 0.0f;
       }},
      {"inputType", [](const Object& h, ZyResult) { return as<Microphone>(h).inputType() == 0; }},
      {"setInputType", [](const Object& h, ZyResult code) { return as<Microphone>(h).setInputType(7) == code; }},
      {"effectOverride", [](const Object& h, ZyResult) { return !as<Microphone>(h).effectOverride().isValid(); }},
      {"setEffectOverride",
       [=](const Object& h, ZyResult code) { return as<Microphone>(h).setEffectOverride(effect) == code; }},
      {"group", [](const Object& h, ZyResult) { return !as<Microphone>(h).group().isValid(); }},
  };
}

// The handles passed in are good ones, so a code that comes back is owed to the receiver and not
// to the argument.
std::vector<Operation> environmentOperations(const SimpleSound& sound, const AudioEffect& effect, const Group& group) {
  const Vec3f v{1, 2, 3};
  // Turns a typed predicate into a row and drops the code. The copies captured by value keep the
  // row usable after this function has returned.
  auto get = [](const char* name, std::function<bool(const Environment&)> zero) {
    return Operation{name, [=](const Object& h, ZyResult) { return zero(as<Environment>(h)); }};
  };
  // The counterpart for setters: the row holds when the returned result equals the code expected
  // for the receiver.
  auto set = [](const char* name, std::function<ZyResult(const Environment&)> call) {
    return Operation{name, [=](const Object& h, ZyResult code) { return call(as<Environment>(h)) == code; }};
  };
  // The rows marked null pass an empty handle, which a good environment accepts as clearing the
  // link, so a bad receiver must still be refused there.
  return {
      get("fogStart", [](const Environment& e) { return e.fogStart() == 0.0f; }),
      get("fogEnd", [](const Environment& e) { return e.fogEnd() == 0.0f; }),
      get("fogColor",
          [](const Environment& e) {
            const Color4b c = e.fogColor();
            return c.r == 0 && c.g == 0 && c.b == 0 && c.a == 0;
          }),
      get("fogging", [](const Environment& e) { return !e.fogging(); }),
      get("skyBox", [](const Environment& e) { return !e.skyBox().isValid(); }),
      get("skyBoxLighting", [](const Environment& e) { return !e.skyBoxLighting(); }),
      get("sceneAmbient", [](const Environment& e) { return zero3(e.sceneAmbient()); }),
      get("lightCount", [](const Environment& e) { return e.lightCount() == 0; }),
      get("lightDirection", [](const Environment& e) { return zero3(e.lightDirection(0)); }),
      get("lightColor", [](const Environment& e) { return zero3(e.lightColor(0)); }),
      get("ambientSound", [](const Environment& e) { return !e.ambientSound().isValid(); }),
      get("audioEffect", [](const Environment& e) { return !e.audioEffect().isValid(); }),
      set("setFogStart", [](const Environment& e) { return e.setFogStart(1); }),
      set("setFogEnd", [](const Environment& e) { return e.setFogEnd(2); }),
      set("setFogColor", [](const Environment& e) { return e.setFogColor(Color4b{1, 2, 3, 4}); }),
      set("setFogging", [](const Environment& e) { return e.setFogging(true); }),
      set("setSkyBox", [=](const Environment& e) { return e.setSkyBox(group); }),
      set("setSkyBox null", [](const Environment& e) { return e.setSkyBox(Group()); }),
      set("setSkyBoxLighting", [](const Environment& e) { return e.setSkyBoxLighting(true); }),
      set("setSceneAmbient", [=](const Environment& e) { return e.setSceneAmbient(v); }),
      set("setLightCount", [](const Environment& e) { return e.setLightCount(2); }),
      set("setLight", [=](const Environment& e) { return e.setLight(0, v, v); }),
      set("setAmbientSound", [=](const Environment& e) { return e.setAmbientSound(sound); }),
      set("setAmbientSound null", [](const Environment& e) { return e.setAmbientSound(SimpleSound()); }),
      set("setAudioEffect", [=](const Environment& e) { return e.setAudioEffect(effect); }),
      set("setAudioEffect null", [](const Environment& e) { return e.setAudioEffect(AudioEffect()); }),
  };
}

// The tables have 6, 7 and 26 rows, which makes 39 operations and, with four kinds of handle, 156
// calls.
TEST_F(SoundBadInput, EveryOperationWithEveryBadReceiver) {
  const AudioEffect effect = as<AudioEffect>(good[EFFECT]);
  // The tables must stand in the order of Family, because the index f also selects the handle.
  const std::vector<Operation> families[FAMILY_COUNT] = {
      effectOperations(), microphoneOperations(effect),
      environmentOperations(as<SimpleSound>(sound), effect, Group("group"))};
  for (int f = 0; f < FAMILY_COUNT; ++f) {
    for (const Operation& op : families[f]) {
      for (int k = 0; k < KIND_COUNT; ++k) {
        const Kind kind = Kind(k);
        // Cleared before each call so that a code left by the previous row cannot satisfy the
        // check below.
        Utils::clearLastError();
        EXPECT_TRUE(op.call(handleOf(kind, Family(f)), codeOf(kind))) << op.name << " on a " << kKindNames[k] << " handle";
        EXPECT_EQ(Utils::lastError(), codeOf(kind)) << op.name << " on a " << kKindNames[k] << " handle";
      }
    }
  }
  // Writes out whatever is pending, so that a change made by a call that should have been refused
  // reaches the file and shows in the comparison.
  ASSERT_EQ(database().flush(), ZY_OK);
  EXPECT_TRUE(fileBytes("sound.zy") == sweepBytes) << "the sweep changed the database";
  EXPECT_TRUE(fileBytes("closed.zy") == closedBytes);
}

TEST_F(SoundBadInput, CastsAndCreatesWithBadHandles) {
  for (int k = 0; k < KIND_COUNT; ++k) {
    for (int f = 0; f < FAMILY_COUNT; ++f) {
      // Destroyed and closed handles are also cast to their own former class here, so the cast has
      // to fail for the dead object and not just for a type that differs.
      const Object h = handleOf(Kind(k), Family(f));
      EXPECT_FALSE(AudioEffect::cast(h).isValid()) << kKindNames[k] << " " << f;
      EXPECT_FALSE(Microphone::cast(h).isValid()) << kKindNames[k] << " " << f;
      EXPECT_FALSE(Environment::cast(h).isValid()) << kKindNames[k] << " " << f;
    }
    // A microphone needs a group.
    Utils::clearLastError();
    // For the destroyed and closed kinds the handle is a former microphone, not a group, yet the
    // code expected is 0x80040703 and not the wrong-type one: a dead object is reported before its
    // type matters.
    EXPECT_FALSE(Microphone::create(nullptr, as<Group>(handleOf(Kind(k), MICROPHONE)), Database()).isValid());
    EXPECT_EQ(Utils::lastError(), codeOf(Kind(k))) << kKindNames[k];
  }
  ASSERT_EQ(database().flush(), ZY_OK);
  EXPECT_TRUE(fileBytes("sound.zy") == sweepBytes);
}

// Handle arguments of the wrong kind are refused and the links stay.
TEST_F(SoundBadInput, ArgumentsOfTheWrongKind) {
  const Environment environment = as<Environment>(good[ENVIRONMENT]);
  const Microphone microphone = as<Microphone>(good[MICROPHONE]);
  const ZyResult wrongType = (ZyResult)0x80040704;
  // None of these is a simple sound or an audio effect, so each is wrong for all three setters;
  // the good effect is left out because two of them would accept it.
  for (const Object& h : {wrong, good[MICROPHONE], good[ENVIRONMENT]}) {
    EXPECT_EQ(environment.setAmbientSound(as<SimpleSound>(h)), wrongType);
    EXPECT_EQ(environment.setAudioEffect(as<AudioEffect>(h)), wrongType);
    EXPECT_EQ(microphone.setEffectOverride(as<AudioEffect>(h)), wrongType);
  }
  EXPECT_EQ(environment.setSkyBox(as<Group>(wrong)), wrongType);
  // These are the links made in SetUp; a refused argument must neither replace nor clear them.
  EXPECT_EQ(environment.ambientSound(), sound);
  EXPECT_EQ(environment.audioEffect(), good[EFFECT]);
  EXPECT_EQ(microphone.effectOverride(), good[EFFECT]);
  EXPECT_EQ(environment.skyBox(), Group("group"));
  ASSERT_EQ(database().flush(), ZY_OK);
  EXPECT_TRUE(fileBytes("sound.zy") == sweepBytes);
}

}  // namespace
