// Script environments: names resolved to stack operands through nested
// scopes, invisible names skipped, captured names inserted after the
// fixed ones, imported trees owned and deleted, and the type-word table
// against the API's type ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "api/typereg.h"
#include "game/script/scriptenv.h"
#include "game/script/scripttree.h"

using namespace Zy;

namespace {

EnvironmentRef scope(std::initializer_list<const char*> names, ZytScriptEnvironment* parent = nullptr) {
  EnvironmentRef env;
  env.adopt(newScriptEnvironment());
  for (const char* n : names) {
    NameRecord r;
    r.name = Utils::String(n);
    r.defined = 1;
    env->addName(r);
  }
  env->setParent(parent);
  return env;
}

TEST(ScriptEnvironment, NamesResolveRelativeToTheInnermostBase) {
  EnvironmentRef grand = scope({"g0", "g1"});
  EnvironmentRef parent = scope({"p0", "p1", "p2"}, grand.get());
  EnvironmentRef four = scope({"q0", "q1", "q2", "q3"});
  EnvironmentRef child = scope({"c0", "c1", "c2"}, parent.get());
  EnvironmentRef underFour = scope({"u0"}, four.get());
  struct Case {
    ZytScriptEnvironment* env;
    const char* name;
    u32 expected;
  } cases[] = {
      {child.get(), "c2", 0x02000002},      // own scope, index 2
      {underFour.get(), "q1", 0x04000003},  // parent of 4 names: -4 + 1
      {child.get(), "g0", 0x04000005},      // grandparent of 2 through a parent of 3
      {child.get(), "p0", 0x04000003},
      {parent.get(), "g1", 0x04000001},
  };
  for (const Case& c : cases) {
    u32 word = 0;
    EXPECT_EQ(ZY_OK, resolveName(c.env, c.name, &word)) << c.name;
    EXPECT_EQ(c.expected, word) << c.name;
  }
  u32 word = 0x1234;
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, resolveName(child.get(), "nowhere", &word));
  EXPECT_EQ(0x1234u, word);
  EXPECT_EQ(ZY_E_INVALIDARG, resolveName(nullptr, "c0", &word));
  EXPECT_EQ(ZY_E_INVALIDARG, resolveName(child.get(), nullptr, &word));
}

TEST(ScriptEnvironment, AnUndefinedNameIsPassedOverForAnOuterOne) {
  EnvironmentRef outer = scope({"a", "x"});
  EnvironmentRef inner = scope({"b"}, outer.get());
  NameRecord hidden;
  hidden.name = Utils::String("x");
  inner->addName(hidden);
  u32 word = 0;
  ASSERT_EQ(ZY_OK, resolveName(inner.get(), "x", &word));
  EXPECT_EQ(0x04000001u, word);  // outer's x: -2 + 1
  inner->nameAt(1)->defined = 1;
  ASSERT_EQ(ZY_OK, resolveName(inner.get(), "x", &word));
  EXPECT_EQ(0x02000001u, word);
}

TEST(ScriptEnvironment, StackOperandsAndIndexConversions) {
  EXPECT_EQ(0x02000000u, encodeStackOperand(0));
  EXPECT_EQ(0x02000007u, encodeStackOperand(7));
  EXPECT_EQ(0x04000001u, encodeStackOperand(-1));
  EXPECT_EQ(0x04000010u, encodeStackOperand(-16));
  EnvironmentRef grand = scope({"g0", "g1"});
  EnvironmentRef parent = scope({"p0", "p1", "p2"}, grand.get());
  EnvironmentRef child = scope({"c0"}, parent.get());
  EXPECT_EQ(1, toRelativeIndex(child.get(), 6));
  EXPECT_EQ(6, toAbsoluteIndex(child.get(), 1));
  EXPECT_EQ(-5, toRelativeIndex(child.get(), 0));
  EXPECT_EQ((s32)0x80000000u, toRelativeIndex(child.get(), -1));
  EXPECT_EQ(-1, toAbsoluteIndex(child.get(), (s32)0x80000000u));
}

TEST(ScriptEnvironment, CapturesGoAfterTheFixedAndEarlierCapturedNames) {
  EnvironmentRef env = scope({"a", "b", "c", "k1", "k2", "own"});
  env->setCaptureStart(3);
  NameRecord r;
  r.name = Utils::String("k0");
  env->addCapture(r);
  env->addCapture(r);  // no duplicate test
  r.name = Utils::String("new");
  env->setCaptureStart(3);
  // capture start 3, count 2: the record lands at 5 and the count becomes 3
  env->addCapture(r);
  EXPECT_EQ(3, env->captureCount());
  EXPECT_STREQ("new", env->nameAt(5)->name.cStr());
  EXPECT_STREQ("k1", env->nameAt(6)->name.cStr());
  EXPECT_STREQ("own", env->nameAt(8)->name.cStr());
}

TEST(ScriptEnvironment, DuplicateNamesAreRefusedAndCountsResize) {
  EnvironmentRef env = scope({"a", "b"});
  NameRecord r;
  r.name = Utils::String("a");
  EXPECT_EQ(ZY_E_NAME_EXISTS, env->addName(r));
  EXPECT_EQ(2u, env->nameCount());
  u32 index = 9;
  EXPECT_TRUE(env->findName(Utils::String("b"), &index));
  EXPECT_EQ(1u, index);
  EXPECT_FALSE(env->findName(Utils::String("B"), &index));
  env->setNameCount(5);
  EXPECT_EQ(5u, env->nameCount());
  EXPECT_TRUE(env->nameAt(4)->name.isEmpty());
  EXPECT_EQ(0, env->nameAt(4)->defined);
  env->setNameCount(1);
  EXPECT_EQ(1u, env->nameCount());
  EXPECT_EQ(-1, env->restoreEntry());
}

// Lookups against a plain list kept beside the environment, through random
// appends, captures, growing and shrinking, in scopes big and small.
TEST(ScriptEnvironment, LookupsAgreeWithALinearSearchThroughEveryChange) {
  std::mt19937 random(36);
  for (int round = 0; round < 20; ++round) {
    EnvironmentRef env = scope({});
    std::vector<std::string> model;
    env->setCaptureStart((s32)(random() % 3));
    for (int step = 0; step < 300; ++step) {
      const std::string name = "n" + std::to_string(random() % 60);
      switch (random() % 6) {
        case 0:
        case 1: {
          NameRecord r;
          r.name = Utils::String(name.c_str());
          const bool there = std::find(model.begin(), model.end(), name) != model.end();
          EXPECT_EQ(there ? ZY_E_NAME_EXISTS : ZY_OK, env->addName(r));
          if (!there) model.push_back(name);
          break;
        }
        case 2: {
          NameRecord r;
          r.name = Utils::String(name.c_str());
          const size_t at = std::min(model.size(), (size_t)(env->captureStart() + env->captureCount()));
          env->addCapture(r);
          model.insert(model.begin() + (long)at, name);
          break;
        }
        case 3: {
          const u32 n = (u32)(random() % (model.size() + 4));
          env->setNameCount(n);
          model.resize(n);
          break;
        }
        default: {
          u32 index = 999;
          const auto it = std::find(model.begin(), model.end(), name);
          EXPECT_EQ(it != model.end(), env->findName(Utils::String(name.c_str()), &index)) << name;
          if (it != model.end()) {
            EXPECT_EQ((u32)(it - model.begin()), index) << name;
          }
          const auto empty = std::find(model.begin(), model.end(), std::string());
          EXPECT_EQ(empty != model.end(), env->findName(Utils::String(), &index));
          if (empty != model.end()) {
            EXPECT_EQ((u32)(empty - model.begin()), index);
          }
          break;
        }
      }
      ASSERT_EQ(model.size(), env->nameCount());
    }
  }
}

// A node that counts its deletions.
int g_deleted = 0;
class CountedNode : public Node {
public:
  CountedNode() : Node(NODE_STATEMENTS, 1) {}
  ~CountedNode() override { ++g_deleted; }
};

TEST(ScriptEnvironment, PendingTreesAreOwnedAndDeletedWhenReplacedClearedOrDropped) {
  g_deleted = 0;
  {
    EnvironmentRef env = scope({});
    Node* first = new CountedNode;
    env->setPending(Utils::String("a/b"), first);
    Node* out = nullptr;
    EXPECT_TRUE(env->getPending(Utils::String("a/b"), &out));
    EXPECT_EQ(first, out);
    EXPECT_TRUE(env->getPending(Utils::String("a/b"), nullptr));
    EXPECT_FALSE(env->getPending(Utils::String("a"), &out));
    env->setPending(Utils::String("a/b"), first);  // the same tree stays
    EXPECT_EQ(0, g_deleted);
    env->setPending(Utils::String("a/b"), new CountedNode);
    EXPECT_EQ(1, g_deleted);
    env->setPending(Utils::String("a/b"), nullptr);
    EXPECT_EQ(2, g_deleted);
    EXPECT_TRUE(env->getPending(Utils::String("a/b"), &out));
    EXPECT_EQ(nullptr, out);
    env->setPending(Utils::String("c"), new CountedNode);
    env->setPending(Utils::String("d"), new CountedNode);
  }
  EXPECT_EQ(4, g_deleted);
}

struct TypeWordCase {
  const char* word;
  u32 expected;  // the API's own type id
  std::vector<u32> factors;
};

TEST(ScriptEnvironment, TypeWordsGiveTheApiTypeIds) {
  const TypeWordCase cases[] = {
      {"Concept", TYPE_CONCEPT, {5, 191}},
      {"ConceptValue", TYPE_CONCEPT, {5, 191}},
      {"FxClass", TYPE_FX_CLASS, {5, 89}},
      {"FxClassSequence", TYPE_FX_CLASS_SEQUENCE, {5, 103}},
      {"FxClassParticle", TYPE_FX_CLASS_PARTICLE, {5, 89, 97}},
      {"Clip", TYPE_CLIP, {5, 107}},
      {"Bitmap", TYPE_BITMAP, {5, 61}},
      {"Zone", TYPE_CELL, {5, 71}},
      {"LodHolder", TYPE_LOD_HOLDER, {2, 5, 37}},
      {"Mesh", TYPE_MESH, {2, 5, 23}},
      {"IntersectionMesh", TYPE_INTERSECTION_MESH, {2, 5, 331}},
      {"Skin", TYPE_SKIN, {2, 5, 29}},
      {"Texture", TYPE_TEXTURE, {5, 113, 127}},
      {"FrameTexture", TYPE_FRAME_TEXTURE, {5, 113, 131}},
      {"CameraTexture", TYPE_CAMERA_TEXTURE, {5, 113, 137}},
      {"Shader", TYPE_SURFACE, {5, 53}},
      {"ClusterInstance", TYPE_CLUSTER_INSTANCE, {3, 5, 277}},
      {"FxInstance", TYPE_FX_INSTANCE, {3, 5, 139}},
      {"FxSource", TYPE_FX_SOURCE, {2, 5, 17}},
      {"FxSourceCuboid", TYPE_FX_SOURCE_CUBOID, {2, 5, 17, 19}},
      {"Camera", TYPE_CAMERA_INSTANCE, {3, 5, 149}},
      {"Light", TYPE_LIGHT, {2, 5, 11}},
      {"Portal", TYPE_PORTAL, {2, 5, 41}},
      {"PortalInstance", TYPE_PORTAL_INSTANCE, {3, 5, 43}},
      {"Region", TYPE_REGION, {2, 5, 13}},
      {"AudioEffect", TYPE_AUDIO_EFFECT, {5, 167}},
      {"SimpleSound", TYPE_SIMPLE_SOUND, {5, 181}},
      {"Sound", TYPE_SOUND, {2, 5, 59}},
      {"SoundInstance", TYPE_SOUND_INSTANCE, {3, 5, 73}},
      {"Environment", TYPE_ENVIRONMENT, {5, 109}},
      {"Instance", TYPE_INSTANCE, {3, 5}},
      {"Group", TYPE_MOVER, {5, 47}},
      {"Font", TYPE_FONT, {5, 271}},
      {"Transition", TYPE_TRANSITION, {2, 5, 31}},
      {"TransitionInstance", TYPE_TRANSITION_INSTANCE, {3, 5, 151}},
      {"Cluster", TYPE_CLUSTER, {2, 5, 269}},
      {"Microphone", TYPE_MICROPHONE, {3, 5, 79}},
      {"Animation", TYPE_ANIMATION, {5, 281}},
      {"AnimationBundle", TYPE_ANIMATION_BUNDLE, {5, 293}},
      {"KnowledgeSlice", TYPE_KNOWLEDGE_SLICE, {5, 313}},
      {"Clump", TYPE_CLUMP, {5, 307}},
  };
  for (const TypeWordCase& c : cases) {
    u32 product = 1;
    for (u32 f : c.factors) product *= f;
    EXPECT_EQ(product, c.expected) << c.word;
    EXPECT_EQ(c.expected, typeWordToTypeId(c.word)) << c.word;
  }
  EXPECT_EQ(0u, typeWordToTypeId("mesh"));
  EXPECT_EQ(0u, typeWordToTypeId("Meshes"));
  EXPECT_EQ(0u, typeWordToTypeId(""));
  EXPECT_EQ(0u, typeWordToTypeId(nullptr));
}

}  // namespace
