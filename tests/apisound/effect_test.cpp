// Audio effects through their handles: the type rows of the three
// sound-linked families; the type and parameters over types 0, 1 and 3
// against a model of the cached parameter and the context's tables, with
// the audio component and without it; a context that refuses a type or a
// parameter; names.
#include <cstring>
#include <vector>

#include "sound_api_fixture.h"

namespace {

using Zy::AudioEffect;

// Drives audio effects and a small model of their expected state through the same writes and
// compares the two after each one. EffectModel predicts what a read gives, checkAgainstModel reads
// a fixed set of parameters both as float and as int, and runTable repeats this for three effect
// types. The tests around it pick the surroundings first, by an object that has to live while the
// effects are used: no contexts at all, or contexts told to refuse some types or parameters. Float
// values pass through a 32-bit word by copying their bits, as the cached parameter does in the
// model.
float floatOfBits(u32 bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Copies the bits and does not convert the value: 0.5f gives 0x3f000000, not 0.
u32 bitsOfFloat(float f) {
  u32 bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

TEST_F(SoundFamilyTest, TypeRowsNameTheImplementationClasses) {
  // The family field comes from the static typeId of the class and made from an object just
  // created, so both ways to the id are checked against the literal.
  struct Row {
    u32 typeId;
    std::vector<u32> primes;
    const char* className;
    u32 family;
    u32 made;
  };
  const Zy::Group group = groupIn("zone", "group");
  const AudioEffect effect = AudioEffect::create(nullptr, database());
  const Zy::Microphone microphone = Zy::Microphone::create(nullptr, group, database());
  const Zy::Environment environment = Zy::Environment::create(nullptr, database());
  const Row rows[] = {
      {835, {5, 167}, "ZytAudioEffect", AudioEffect::typeId(), effect.typeId()},
      {1185, {3, 5, 79}, "ZytMicrophone", Zy::Microphone::typeId(), microphone.typeId()},
      {545, {5, 109}, "ZytEnvironment", Zy::Environment::typeId(), environment.typeId()},
  };
  for (const Row& row : rows) {
    // The id must be the product of the listed primes, for example 3 * 5 * 79 = 1185 for the
    // microphone.
    u32 product = 1;
    for (u32 p : row.primes) product *= p;
    EXPECT_EQ(product, row.typeId) << row.className;
    EXPECT_EQ(row.family, row.typeId) << row.className;
    EXPECT_EQ(row.made, row.typeId) << row.className;
    EXPECT_STREQ(Zy::TypeRegistry::className(row.typeId).cStr(), row.className);
    EXPECT_EQ(Zy::TypeRegistry::typeIdOf(row.className), row.typeId);
  }
  EXPECT_STREQ(storedClassName<ZytAudioEffect>().cStr(), "ZytAudioEffect");
  EXPECT_STREQ(storedClassName<ZytMicrophone>().cStr(), "ZytMicrophone");
  EXPECT_STREQ(storedClassName<ZytEnvironment>().cStr(), "ZytEnvironment");
}

// What an effect answers: parameter 0 of type 1 and parameter 1 of type 3
// come from the one cached word (any index); every other parameter from
// the context's tables by (parameter, index), 0 without a context.
struct EffectModel {
  s32 type = 0;
  // One word for both kinds of value: float bits under type 1, an integer under type 3. Under type
  // 0 nothing reads or writes it.
  u32 cached = 0;
  bool context = false;
  std::map<std::pair<s32, s32>, float> floats;
  std::map<std::pair<s32, s32>, s32> ints;

  // The cached branch ignores the index. Under type 1, after 0.5 is written at (0, 5), a read at
  // (0, 9) gives 0.5 too; under type 0 it gives 0, as that pair was never written.
  float readFloat(s32 p, s32 i) const {
    if (type == 1 && p == 0) return floatOfBits(cached);
    const auto at = floats.find({p, i});
    return context && at != floats.end() ? at->second : 0.0f;
  }
  s32 readInt(s32 p, s32 i) const {
    if (type == 3 && p == 1) return (s32)cached;
    const auto at = ints.find({p, i});
    return context && at != ints.end() ? at->second : 0;
  }
  // A cached parameter goes to the table as well, since the context is later compared with these
  // maps; without a context the word is all that remains of a write.
  void writeFloat(s32 p, s32 i, float v) {
    if (type == 1 && p == 0) cached = bitsOfFloat(v);
    if (context) floats[{p, i}] = v;
  }
  void writeInt(s32 p, s32 i, s32 v) {
    if (type == 3 && p == 1) cached = (u32)v;
    if (context) ints[{p, i}] = v;
  }
};

// Only one of f and n counts, chosen by isFloat; the other is left at 0.
struct Write {
  bool isFloat;
  s32 parameter, index;
  float f;
  s32 n;
};

// Parameter 0 is written as float at index 5 and again at index 8, and parameter 1 as int at 0 and
// 6, so a later write has to show at the earlier index wherever the cached word answers.
const Write kWrites[] = {
    {true, 0, 5, 0.5f, 0},  {true, 2, 3, 7.25f, 0}, {false, 1, 0, 0, 4},
    {false, 1, 6, 0, 9},    {false, 0, 2, 0, -3},   {true, 1, 1, 2.5f, 0},
    {false, 3, 3, 0, 11},   {true, 0, 8, -1.5f, 0},
};
// Holds every pair that kWrites touches, and (0, 9), (1, 7) and (4, 4), which are never written.
const std::pair<s32, s32> kReads[] = {{0, 5}, {0, 8}, {0, 9}, {1, 0}, {1, 6}, {1, 7},
                                      {0, 2}, {2, 3}, {1, 1}, {3, 3}, {4, 4}};

void checkAgainstModel(const AudioEffect& effect, const EffectModel& model, const std::string& what) {
  EXPECT_EQ(effect.effect(), model.type) << what;
  // Each pair is read as both kinds, so a float write that leaked into the integers, or the
  // reverse, would show.
  for (const auto& r : kReads) {
    EXPECT_EQ(effect.floatEffectParameter(r.first, r.second), model.readFloat(r.first, r.second))
        << what << " float " << r.first << "," << r.second;
    EXPECT_EQ(effect.intEffectParameter(r.first, r.second), model.readInt(r.first, r.second))
        << what << " int " << r.first << "," << r.second;
  }
}

// The flag installs nothing; it states what the caller has arranged, and the assertion on
// peekContext stops the run if that does not hold.
void runTable(bool withComponent) {
  for (s32 type : {0, 1, 3}) {
    const std::string what = std::string(withComponent ? "with" : "without") + " the component, type " +
                             std::to_string(type);
    const AudioEffect effect = AudioEffect::create(nullptr, Zy::Database());
    ASSERT_TRUE(effect.isValid()) << what;
    ZytAudioEffect* object = Zy::implOf<ZytAudioEffect>(effect);
    ASSERT_EQ(object->peekContext() != nullptr, withComponent) << what;
    EffectModel model;
    model.context = withComponent;
    // The model still has type 0 and empty tables here, so a new effect has to answer zero
    // throughout.
    checkAgainstModel(effect, model, what + ", new");
    ASSERT_EQ(effect.setEffect(type), ZY_OK) << what;
    model.type = type;
    for (const Write& w : kWrites) {
      if (w.isFloat) {
        EXPECT_EQ(effect.setFloatEffectParameter(w.parameter, w.index, w.f), ZY_OK) << what;
        model.writeFloat(w.parameter, w.index, w.f);
      } else {
        EXPECT_EQ(effect.setIntEffectParameter(w.parameter, w.index, w.n), ZY_OK) << what;
        model.writeInt(w.parameter, w.index, w.n);
      }
      checkAgainstModel(effect, model, what + ", after a write");
    }
    // The context was handed every triple, the cached ones too.
    if (Audio::Context2* context = object->peekContext()) {
      EXPECT_EQ(context->effectType(), type) << what;
      // The context keeps values by index even where the effect does not. Under type 1 the effect
      // ends by reading -1.5 at (0, 5), while the context must still hold 0.5 there and -1.5 at
      // (0, 8).
      for (const auto& f : model.floats)
        EXPECT_EQ(context->floatParameter((u32)f.first.first, (u32)f.first.second), f.second) << what;
      for (const auto& n : model.ints)
        EXPECT_EQ(context->intParameter((u32)n.first.first, (u32)n.first.second), n.second) << what;
    }
  }
}

TEST_F(SoundFamilyTest, ParametersWithTheAudioComponent) { runTable(true); }

TEST_F(SoundFamilyTest, ParametersWithoutTheAudioComponent) {
  // Has to stay alive until runTable returns, as the effects are created inside it.
  NoEffectContexts none;
  runTable(false);
}

TEST_F(SoundFamilyTest, ARefusedTypeIsAnsweredAndTheOldOneKept) {
  ModelContexts models;
  ModelContext::refusedTypes() = {2, 5};
  const AudioEffect effect = AudioEffect::create("echo", database());
  ASSERT_EQ(effect.setEffect(1), ZY_OK);
  // The cases run in order on one effect, so after depends on the rows before: 2 is refused and
  // leaves 1, 3 is taken, 5 is refused and leaves 3.
  const struct {
    s32 type;
    ZyResult answer;
    s32 after;
  } cases[] = {{2, ModelContext::kRefusal, 1}, {3, ZY_OK, 3}, {5, ModelContext::kRefusal, 3}, {0, ZY_OK, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(effect.setEffect(c.type), c.answer) << c.type;
    EXPECT_EQ(effect.effect(), c.after) << c.type;
    // The context must agree with the effect, also after a refusal.
    EXPECT_EQ(Zy::implOf<ZytAudioEffect>(effect)->peekContext()->effectType(), c.after) << c.type;
  }
}

// The context keeps a parameter its device refuses and hands it on when the
// effect next plays: the family answers 0 and the value reads back.
TEST_F(SoundFamilyTest, AParameterTheContextRefusesIsKept) {
  ModelContexts models;
  // Parameters 0 and 1 are the ones that types 1 and 3 answer from the cached word; 4 is cached
  // under neither, so its values can only come back from the context.
  ModelContext::refusedParameters() = {0, 1, 4};
  for (s32 type : {1, 3}) {
    const AudioEffect effect = AudioEffect::create(nullptr, Zy::Database());
    ASSERT_EQ(effect.setEffect(type), ZY_OK);
    EXPECT_EQ(effect.setFloatEffectParameter(0, 2, 0.75f), ZY_OK);
    EXPECT_EQ(effect.setIntEffectParameter(1, 2, 6), ZY_OK);
    EXPECT_EQ(effect.setFloatEffectParameter(4, 1, -2.0f), ZY_OK);
    EXPECT_EQ(effect.setIntEffectParameter(4, 1, 12), ZY_OK);
    EXPECT_EQ(effect.floatEffectParameter(0, 2), 0.75f) << type;
    EXPECT_EQ(effect.intEffectParameter(1, 2), 6) << type;
    EXPECT_EQ(effect.floatEffectParameter(4, 1), -2.0f) << type;
    EXPECT_EQ(effect.intEffectParameter(4, 1), 12) << type;
  }
}

TEST_F(SoundFamilyTest, EffectsAreFoundByNameAndCastExactly) {
  const AudioEffect echo = AudioEffect::create("echo", database());
  ASSERT_TRUE(echo.isValid());
  EXPECT_EQ(AudioEffect("echo"), echo);
  EXPECT_EQ(AudioEffect::find("echo"), echo);
  EXPECT_FALSE(AudioEffect("hall").isValid());
  EXPECT_FALSE(AudioEffect(nullptr).isValid());
  EXPECT_EQ(AudioEffect::cast(echo), echo);
  EXPECT_EQ(AudioEffect::cast(Zy::Object(echo)), echo);
  // An object of another family gives an invalid handle, although it is valid itself.
  EXPECT_FALSE(AudioEffect::cast(Zy::Environment::create(nullptr, database())).isValid());
  EXPECT_EQ(echo.name(), "echo");
  // A taken name, an empty one.
  Utils::clearLastError();
  EXPECT_FALSE(AudioEffect::create("echo", database()).isValid());
  EXPECT_EQ(Utils::lastError(), (ZyResult)0x80040707);
  EXPECT_FALSE(AudioEffect::create("", database()).isValid());
  // A new effect in a database.
  EXPECT_TRUE(echo.isPersistent());
  EXPECT_EQ(echo.effect(), 0);
  EXPECT_EQ(echo.floatEffectParameter(0, 0), 0.0f);
  EXPECT_EQ(echo.intEffectParameter(1, 0), 0);
}

}  // namespace
