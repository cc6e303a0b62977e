// An API session with every allocation made to fail in turn: each call
// either does its whole work or answers a failure and changes nothing, a
// create never hands out a half-made object, and once the handles are let
// go of nothing is left on the heap.
#include <string>

#include "api/nsid.h"
#include "fx/fxclass.h"
#include "support/allocsweep.h"
#include "support/exhaustheap.h"
#include "support/tools.h"
#include "world/bitmap.h"
#include "world/body.h"
#include "world/mover.h"
#include "world/worldref.h"
#include "world_fixture.h"

namespace {

using namespace Zy;

const Box3f kUnit{{-1, -1, -1}, {1, 1, 1}};

// A stand-in for a shader: a transient stored object of the shader's type.
Shader shaderStandIn() {
  TypedThing<265>* s = new (std::nothrow) TypedThing<265>(0u);
  Shader out;
  if (s) out.adoptSid(SidTable::instance().countedSid(ZytOIDRef<>(s->record())));
  return out;
}

class ApiOutOfMemory : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    db = Database(path("level.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    region = Region::create(nullptr, kUnit, db);
    spark = FxClassParticle::create(nullptr, db);
    shader = shaderStandIn();
    replacement = shaderStandIn();
    ASSERT_TRUE(region.isValid() && spark.isValid() && shader.isValid() && replacement.isValid());
  }
  void TearDown() override {
    region = Region();
    spark = FxClassParticle();
    shader = replacement = Shader();
    db = Database();
    WorldApiTest::TearDown();
  }

  // What the last call raised, cleared for the next.
  static ZyResult raised() {
    const ZyResult r = Utils::lastError();
    Utils::clearLastError();
    return r;
  }

  Database db;
  Region region;
  FxClassParticle spark;
  Shader shader, replacement;
};

// A create that answers nothing raised why; one that answers a handle
// raised nothing.
::testing::AssertionResult madeOrSaid(bool made, ZyResult raised) {
  if (made == (raised == ZY_OK)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (made ? "made, yet raised " : "not made, yet raised ") << std::hex << raised;
}

TEST_F(ApiOutOfMemory, EverySessionEndsWhole) {
  const ZytOIDRef<> from(recordOf(shader)), to(recordOf(replacement));
  // What the session makes on first use and keeps (the handle table's
  // slots, the world's lists) is made by a first session not counted.
  bool warm = false;
  auto session = [&](const allocsweep::Run& run) {
    SidTable::instance().purge();
    allocsweep::HeapBalance balance;
    Utils::clearLastError();
    {
      const Group group = Group::create(nullptr, Group(), db);
      const ZyResult groupRaised = raised();
      const Instance instance = group.isValid() ? Instance::create(nullptr, region, group, db) : Instance();
      const ZyResult instanceRaised = raised();
      const ZyResult overridden = instance.isValid() ? instance.setOverride(shader, replacement) : ZY_E_FAIL;
      const ZyResult overrideRaised = raised();
      const FxClassSequence sequence = FxClassSequence::create(nullptr, FxSequenceEntry(spark, 2.5f), db);
      const ZyResult sequenceRaised = raised();
      const ZyResult added = sequence.isValid() ? sequence.addEntry(FxSequenceEntry(spark, 1.0f, 0.5f, 1)) : ZY_E_FAIL;
      const Light light = group.isValid() ? Light::create(nullptr, db) : Light();
      const ZyResult lightRaised = raised();
      const Instance lit = light.isValid() ? Instance::create(nullptr, light, group, db) : Instance();
      const ZyResult litRaised = raised();
      const List listed = group.isValid() ? group.instances() : List();
      const ZyResult listRaised = raised();
      const Concept number(7), text = Concept::fromText("seven");
      const ZyResult valuesRaised = raised();
      const AnimationBundle bundle = AnimationBundle::create(nullptr, db);
      const s32 entry = bundle.isValid() && group.isValid() ? bundle.addEntry(group, 3) : -1;
      const AnimationBundle copied = entry >= 0 ? bundle.copy(false) : AnimationBundle();
      const ZyResult copyRaised = raised();
      run.recover();

      EXPECT_TRUE(madeOrSaid(group.isValid(), groupRaised));
      if (group.isValid()) {
        EXPECT_TRUE(madeOrSaid(instance.isValid(), instanceRaised));
        EXPECT_TRUE(madeOrSaid(light.isValid(), lightRaised));
      }
      if (light.isValid()) {
        EXPECT_TRUE(madeOrSaid(lit.isValid(), litRaised));
      }
      EXPECT_TRUE(madeOrSaid(sequence.isValid(), sequenceRaised));
      if (run.n == 0) {
        EXPECT_TRUE(group.isValid() && instance.isValid() && sequence.isValid() && light.isValid() &&
                    lit.isValid() && listed.isValid());
        EXPECT_EQ(overridden, ZY_OK);
        EXPECT_EQ(added, ZY_OK);
      }
      if (ZytBody* body = instance.isValid() ? implOf<ZytBody>(instance) : nullptr) {
        // The override is there exactly when the call said so.
        if (overridden == ZY_OK) {
          EXPECT_EQ(body->findOverride(from), to);
        } else {
          EXPECT_EQ(overridden, ZY_E_OUTOFMEMORY);
          EXPECT_EQ(overrideRaised, ZY_E_OUTOFMEMORY);
          EXPECT_EQ(body->overrideCount(), 0u);
        }
      }
      if (sequence.isValid()) {
        // Never a valid sequence without the entry it was made with.
        EXPECT_EQ(sequence.size(), added == ZY_OK ? 2 : 1);
        EXPECT_TRUE(sequence.entry(0) == FxSequenceEntry(spark, 2.5f));
        if (added != ZY_OK) {
          EXPECT_EQ(added, ZY_E_OUTOFMEMORY);
        }
      }
      // Values are whole or not made at all.
      if (number.isValid()) {
        EXPECT_EQ(number.intValue(), 7);
      }
      if (text.isValid()) {
        EXPECT_STREQ(text.textValue().text(), "seven");
      }
      if (!number.isValid() || !text.isValid()) {
        EXPECT_EQ(valuesRaised, ZY_E_OUTOFMEMORY);
      }
      // A copy of a bundle holds a copy of every entry's group, each with
      // copies of its instances.
      if (copied.isValid()) {
        ASSERT_EQ(copied.animationCount(), 1u);
        Group copyOfGroup;
        u32 offset = 0;
        ASSERT_EQ(copied.entry(0, copyOfGroup, offset), ZY_OK);
        EXPECT_EQ(offset, 3u);
        EXPECT_NE(copyOfGroup, group);
        EXPECT_EQ(copyOfGroup.instances().count(), group.instances().count());
        ZytMover* m = implOf<ZytMover>(copyOfGroup);
        while (m && m->getBodyCount()) {
          StorablePtr hold;
          if (ZytBody* b = loadAs<ZytBody>(m->getBody(0), hold))
            b->setParent(ZytOIDRef<>());
          else
            break;
        }
      } else if (entry >= 0) {
        EXPECT_EQ(copyRaised, ZY_E_OUTOFMEMORY);
      }
      // A list handed out holds every instance of the group.
      if (listed.isValid()) {
        EXPECT_EQ(listed.count(), (instance.isValid() ? 1u : 0u) + (lit.isValid() ? 1u : 0u));
      } else if (group.isValid()) {
        EXPECT_NE(listRaised, ZY_OK);
      }
      // A group and its instances name each other: the instances are
      // taken off so that both can go.
      for (const Instance& i : {instance, lit})
        if (ZytBody* b = i.isValid() ? implOf<ZytBody>(i) : nullptr) b->setParent(ZytOIDRef<>());
    }
    SidTable::instance().purge();
    SidTable::instance().purge();
    store->purgeAll();
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once every handle is let go of";
    }
  };
  session(allocsweep::Run{});
  warm = true;
  allocsweep::sweep("api session", session);
}

// The override table's block cannot be had: the call says so and the
// instance keeps no override.
TEST_F(ApiOutOfMemory, AnOverrideOnADryHeapIsAnsweredAndChangesNothing) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  const Group group = Group::create(nullptr, Group(), db);
  const Instance instance = Instance::create(nullptr, region, group, db);
  ASSERT_TRUE(instance.isValid());
  ZyResult overridden;
  {
    ExhaustedHeap dry;
    overridden = instance.setOverride(shader, replacement);
  }
  EXPECT_EQ(overridden, ZY_E_OUTOFMEMORY);
  EXPECT_EQ(implOf<ZytBody>(instance)->overrideCount(), 0u);
}

// A transient object whose handle finds no room is let go through its
// record, never deleted under it (a double free once seen on the merged
// branches); one whose handle is had is whole.
TEST_F(ApiOutOfMemory, ATransientObjectIsHandedOutOrLetGoOnce) {
  Playback warm = Playback::create();
  warm = Playback();
  SidTable::instance().purge();
  allocsweep::sweep("transient object", [&](const allocsweep::Run& run) {
    SidTable::instance().purge();
    allocsweep::HeapBalance balance;
    Utils::clearLastError();
    {
      const Playback made = Playback::create();
      const ZyResult raised = Utils::lastError();
      run.recover();
      EXPECT_TRUE(madeOrSaid(made.isValid(), raised));
    }
    SidTable::instance().purge();
    if (run.n != 0) {
      EXPECT_EQ(balance.kept(), 0);
    }
  });
}

// A bitmap over a clip without a name finds its clip through the registry
// alone. Made with each request refused in turn, it reads the clip's
// picture (3 x 2, as ImageMagick wrote it), or it is not made at all (out
// of memory raised); nothing is kept once it is gone.
TEST_F(ApiOutOfMemory, ABitmapOfAnUnnamedClipKeepsItsLinkOrIsNotMade) {
  const std::string png = commandOutput("/usr/bin/convert -size 3x2 xc:red PNG24:-");
  ASSERT_FALSE(png.empty());
  const Clip clip = Clip::create(nullptr, "image/png", png.data(), (u32)png.size(), db);
  ASSERT_TRUE(clip.isValid());
  ASSERT_EQ(clip.name().length(), 0u);
  // What the first bitmap makes for good (the decoder's log categories) is
  // made by one not counted. Each run begins with no registry, so that the
  // registry and its entry are asked for in every run.
  bool warm = false;
  allocsweep::sweep("bitmap of an unnamed clip", [&](const allocsweep::Run& run) {
    SidTable::instance().purge();
    ZytBitmap::resetRegistry();
    allocsweep::HeapBalance balance;
    Utils::clearLastError();
    {
      const Bitmap bitmap(clip);
      const ZyResult raised = Utils::lastError();
      run.recover();
      EXPECT_TRUE(madeOrSaid(bitmap.isValid(), raised));
      if (bitmap.isValid()) {
        EXPECT_EQ(bitmap.width(), 3u) << "a bitmap that lost its clip";
        EXPECT_EQ(bitmap.height(), 2u);
      } else {
        EXPECT_EQ(raised, ZY_E_OUTOFMEMORY) << std::hex << raised;
        EXPECT_TRUE(run.reached());
      }
    }
    SidTable::instance().purge();
    ZytBitmap::resetRegistry();
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once the bitmap was gone";
    }
    warm = true;
  });
}

// A bitmap made under a name, with each request refused in turn: it is
// found by its name and reads the clip's picture, or it is not made, out of
// memory is raised (never "name exists" for a free name) and the name is
// still free. Over a named clip the bitmap keeps the clip's name, which
// finds the clip once the registry is gone (as after a reload).
TEST_F(ApiOutOfMemory, ANamedBitmapIsMadeUnderItsNameOrNotAtAll) {
  const std::string png = commandOutput("/usr/bin/convert -size 3x2 xc:red PNG24:-");
  ASSERT_FALSE(png.empty());
  for (const char* clipName : {(const char*)nullptr, "redclip"}) {
    SCOPED_TRACE(clipName ? "a named clip" : "an unnamed clip");
    const Clip clip = Clip::create(clipName, "image/png", png.data(), (u32)png.size(), db);
    ASSERT_TRUE(clip.isValid());
    // The bitmaps the database holds, as a run left it.
    const auto stored = [&] {
      const allocsweep::Unrefused counting;
      u32 n = 0;
      for (ObjectStoreIterator it(databaseVolume(db), OID::null()); it.isValid(); it.next()) {
        StorablePtr object;
        if (ZY_SUCCEEDED(it.current().deref(object)) && !object.isNull() && object->typeId() == ZytBitmap::TYPE_ID) ++n;
      }
      return n;
    };
    allocsweep::sweep("named bitmap", [&](const allocsweep::Run& run) {
      SidTable::instance().purge();
      const u32 before = stored();
      Utils::clearLastError();
      const Bitmap bitmap = Bitmap::create("picture", clip, db);
      const ZyResult raised = Utils::lastError();
      run.recover();
      EXPECT_TRUE(madeOrSaid(bitmap.isValid(), raised));
      const Bitmap found = Bitmap::find("picture");
      if (bitmap.isValid()) {
        EXPECT_TRUE(found.isValid() && found.oid() == bitmap.oid()) << "a bitmap its name does not find";
        if (clipName) ZytBitmap::resetRegistry();
        EXPECT_EQ(bitmap.width(), 3u) << "a bitmap that lost its clip";
        EXPECT_EQ(bitmap.destroy(), ZY_OK);
      } else {
        EXPECT_EQ(raised, ZY_E_OUTOFMEMORY) << std::hex << raised;
        EXPECT_TRUE(run.reached());
        EXPECT_FALSE(found.isValid()) << "a name held with no bitmap made";
        EXPECT_EQ(stored(), before) << "a bitmap stored with no name to find it";
      }
    });
    EXPECT_EQ(clip.destroy(), ZY_OK);
  }
}

}  // namespace

namespace {

// An object's size measured with each request refused in turn, the object
// unloaded first so that the measure loads it: the size measured with
// memory, or 0 with out of memory raised, never a 0 that reads as "no
// bytes". (Loading it and finding its class were once refused silently.)
TEST_F(ApiOutOfMemory, AMemorySizeRefusedMemorySaysSo) {
  const Object stone = makeThing("stone", db, 3);
  ASSERT_EQ(db.flush(), ZY_OK);
  endFrame();
  ASSERT_FALSE(stone.resident());
  const u32 whole = stone.memorySize();
  ASSERT_GT(whole, 0u);
  allocsweep::sweep("object memory size", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused unloading;
      endFrame();
    }
    Utils::clearLastError();
    const u32 size = stone.memorySize();
    const ZyResult raised = Utils::lastError();
    run.recover();
    if (size == 0) {
      EXPECT_EQ(raised, ZY_E_OUTOFMEMORY) << std::hex << raised;
      EXPECT_TRUE(run.reached());
    } else {
      EXPECT_EQ(size, whole);
    }
  });
}

// The fixture's own bookkeeping asks the engine heap for nothing: the
// loaded records of a closing volume are collected with each request
// refused in turn, as far as the store's walk gets (a refused append once
// failed the collecting assertion, whose message then crashed the test
// program).
TEST_F(ApiOutOfMemory, TheFixturesBookkeepingNeedsNoEngineMemory) {
  VolumeHeader* volume = store->volumeAt(store->volumeCount());
  ASSERT_NE(volume, nullptr);
  leftLoaded.volumeClosing(volume);
  const size_t whole = leftLoaded.records.size();
  ASSERT_GT(whole, 0u);
  leftLoaded.records.clear();
  allocsweep::sweep("loaded records collected", [&](const allocsweep::Run& run) {
    leftLoaded.volumeClosing(volume);
    run.recover();
    const size_t collected = leftLoaded.records.size();
    leftLoaded.records.clear();
    EXPECT_LE(collected, whole);
    if (!run.reached()) {
      EXPECT_EQ(collected, whole);
    }
  });
}

}  // namespace
