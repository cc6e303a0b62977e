// The sound manager's buffer cache against a model of a least-recently-used
// cache over the factory's free bytes; the room rule at the cache's size;
// failed keys reported once and tried again once forgotten; the keys a
// sound forgets when its clip names change; and the clips a database may
// hold that cannot serve, each answered with its code and message once.
#include <algorithm>
#include <list>
#include <map>
#include <random>

#include "sound_fixture.h"

// Damages a stored clip's map the way a bad database would.
struct ZytClipInspector {
  static void setEntrySize(ZytClip* clip, u32 index, u32 size) { clip->m_entries[index].size = size; }
};

namespace {

using namespace sndtest;

class BufferCacheTest : public SoundTest {
protected:
  void SetUp() override {
    SoundTest::SetUp();
    startAudio();
  }

  ComRef<Audio::BufferFactory2> factory() {
    return WorldSound::createAudio<Audio::BufferFactory2>(Audio::CLSID_BufferFactoryImpl);
  }

  // Requests clip i of the sound through its record, as a play does.
  ZyResult request(ZytSoundRecord* record, s32 i) {
    ComRef<Audio::Buffer2> b;
    return manager()->allocateInstanceBuffers(record, i, b.out());
  }

  std::vector<s32> cachedIndexes() {
    Utils::Vector<ZytBufferKey> keys;
    EXPECT_TRUE(manager()->cachedKeys(keys));
    std::vector<s32> out;
    for (u32 i = 0; i < keys.count(); ++i) out.push_back(keys[i].index);
    return out;
  }
};

TEST_F(BufferCacheTest, EvictsTheLeastRecentlyUsedAsAModelDoes) {
  // Eight clips of different sizes.
  std::vector<u32> sizes;
  std::vector<const char*> names = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"};
  for (u32 i = 0; i < names.size(); ++i) {
    const std::vector<uint8_t> vag = monoVag(22050, 40 + 37 * i);
    vagClip(names[i], vag, 22050);
    sizes.push_back((u32)vag.size());
  }
  ZytSound* s = sound(names);
  ZytSoundRecord* record = manager()->createSoundRecord(s->record());
  ASSERT_NE(record, nullptr);

  // The named case: A, B, C of one size, a look at A, then a sample that
  // needs the room of one entry evicts B.
  const std::vector<uint8_t> same = monoVag(22050, 60);
  for (const char* n : {"eA", "eB", "eC", "eD"}) vagClip(n, same, 22050);
  ZytSound* named = sound({"eA", "eB", "eC", "eD"});
  ZytSoundRecord* namedRecord = manager()->createSoundRecord(named->record());
  ASSERT_EQ(factory()->setCacheSize(3 * (u32)same.size() + 10), ZY_OK);
  for (s32 i : {0, 1, 2}) ASSERT_EQ(request(namedRecord, i), ZY_OK);
  ASSERT_EQ(manager()->findBuffer(ZytBufferKey(named->record(), 0), nullptr), ZY_OK);
  ASSERT_EQ(request(namedRecord, 3), ZY_OK);
  EXPECT_EQ(cachedIndexes(), (std::vector<s32>{2, 0, 3}));
  for (s32 i : {0, 2, 3}) manager()->forgetBuffer(ZytBufferKey(named->record(), i));
  manager()->releaseSoundRecord(named->record());

  // A random run against the model: requests and looks in random order
  // under a cache of about three entries.
  const u32 cache = sizes[3] + sizes[5] + sizes[6];
  ASSERT_EQ(factory()->setCacheSize(cache), ZY_OK);
  std::list<s32> model;  // least recently used first
  std::mt19937 rng(29);
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    const s32 i = (s32)(rng() % 8);
    auto at = std::find(model.begin(), model.end(), i);
    if (at != model.end()) {
      model.erase(at);
      model.push_back(i);
      if (rng() % 2) {
        ASSERT_EQ(manager()->findBuffer(ZytBufferKey(s->record(), i), nullptr), ZY_OK);
      } else {
        ASSERT_EQ(request(record, i), ZY_OK);
      }
    } else {
      u32 used = 0;
      for (s32 k : model) used += sizes[(u32)k];
      while (!model.empty() && cache - used < sizes[(u32)i]) {
        used -= sizes[(u32)model.front()];
        model.pop_front();
      }
      model.push_back(i);
      ASSERT_EQ(request(record, i), ZY_OK);
    }
    ASSERT_EQ(cachedIndexes(), std::vector<s32>(model.begin(), model.end()));
    u32 used = 0;
    for (s32 k : model) used += sizes[(u32)k];
    ASSERT_EQ(factory()->freeSize(), cache - used);
  }
  manager()->releaseSoundRecord(s->record());
}

TEST_F(BufferCacheTest, ASampleOfTheCachesSizeFitsOnceEverythingIsEvicted) {
  const std::vector<uint8_t> big = monoVag(22050, 300), small = monoVag(22050, 50);
  vagClip("big", big, 22050);
  vagClip("a", small, 22050);
  vagClip("b", small, 22050);
  ZytSound* s = sound({"a", "b", "big"});
  ZytSoundRecord* record = manager()->createSoundRecord(s->record());
  ASSERT_EQ(factory()->setCacheSize((u32)big.size()), ZY_OK);
  ASSERT_EQ(request(record, 0), ZY_OK);
  ASSERT_EQ(request(record, 1), ZY_OK);
  ASSERT_EQ(request(record, 2), ZY_OK);
  EXPECT_EQ(cachedIndexes(), (std::vector<s32>{2}));
  EXPECT_EQ(factory()->freeSize(), 0u);

  // One byte more than the cache: refused with the size message, and
  // nothing is evicted.
  manager()->forgetBuffer(ZytBufferKey(s->record(), 2));
  ASSERT_EQ(request(record, 0), ZY_OK);
  ASSERT_EQ(factory()->setCacheSize((u32)big.size() - 1), ZY_OK);
  errors->lines.clear();
  EXPECT_EQ(request(record, 2), (ZyResult)0x80040709);
  ASSERT_FALSE(errors->lines.empty());
  char expected[200];
  snprintf(expected, sizeof expected,
           "cannot create audio buffer, the size of the clip 'big' (%u) cannot fit in the audio cache (size=%u)",
           (unsigned)big.size(), (unsigned)big.size() - 1);
  EXPECT_EQ(errors->lines[0], soundError(expected));
  EXPECT_EQ(cachedIndexes(), (std::vector<s32>{0}));
  // Not recorded as failed: the same request tries again.
  errors->lines.clear();
  EXPECT_EQ(request(record, 2), (ZyResult)0x80040709);
  EXPECT_EQ(errors->countOf("cannot fit in the audio cache"), 1u);
  manager()->releaseSoundRecord(s->record());
}

TEST_F(BufferCacheTest, AFailedKeyIsReportedOnceAndTriedAgainWhenForgotten) {
  clip("picture", "image/png", std::vector<uint8_t>(100, 7));
  ZytSound* s = sound({"picture"});
  ZytSoundRecord* record = manager()->createSoundRecord(s->record());
  const char message[] = "cannot create audio buffer, the clip 'picture' does not contain audio material";
  EXPECT_EQ(request(record, 0), (ZyResult)0x80040708);
  EXPECT_EQ(errors->countOf(message), 1u);
  ComRef<Audio::Buffer2> b;
  EXPECT_EQ(manager()->allocateInstanceBuffers(record, 0, b.out()), ZY_OK);
  EXPECT_FALSE(b);
  EXPECT_EQ(errors->countOf(message), 1u);
  // Forgetting a failed key only removes the key; the next request loads
  // (and fails) again.
  const u32 keys = manager()->keyCount();
  manager()->forgetBuffer(ZytBufferKey(s->record(), 0));
  EXPECT_EQ(manager()->keyCount(), keys - 1);
  EXPECT_EQ(request(record, 0), (ZyResult)0x80040708);
  EXPECT_EQ(errors->countOf(message), 2u);
  manager()->releaseSoundRecord(s->record());
}

TEST_F(BufferCacheTest, RemovingASampleForgetsItsKeyAndThoseAfterIt) {
  for (const char* n : {"x0", "x1", "x2"}) vagClip(n, monoVag(22050, 20), 22050);
  ZytSound* s = sound({"x0", "x1", "x2"});
  ZytSoundRecord* record = manager()->createSoundRecord(s->record());
  for (s32 i : {0, 1, 2}) ASSERT_EQ(request(record, i), ZY_OK);
  s->removeSample(1);
  EXPECT_EQ(cachedIndexes(), (std::vector<s32>{0}));
  ASSERT_EQ(s->sampleCount(), 2u);
  EXPECT_STREQ(s->sampleName(0), "x0");
  EXPECT_STREQ(s->sampleName(1), "x2");
  ASSERT_EQ(record->clipNames.count(), 2u);
  EXPECT_STREQ(record->clipNames[1].cStr(), "x2");
  // Renaming forgets that index only; an equal name changes nothing.
  ASSERT_EQ(request(record, 1), ZY_OK);
  s->setSampleName(1, "x2");
  EXPECT_EQ(cachedIndexes(), (std::vector<s32>{0, 1}));
  s->setSampleName(0, "x1");
  EXPECT_EQ(cachedIndexes(), (std::vector<s32>{1}));
  EXPECT_STREQ(record->clipNames[0].cStr(), "x1");
  manager()->releaseSoundRecord(s->record());
}

TEST_F(BufferCacheTest, ClipsThatCannotServeAnswerTheirCodeOnce) {
  // A packet whose recorded size exceeds its element.
  ZytClip* oversized = vagClip("oversized", monoVag(22050, 20), 22050);
  ZytClipInspector::setEntrySize(oversized, 0, oversized->entryAt(0).size + 4096);
  clip("picture", "image/png", std::vector<uint8_t>(64, 1));
  clip("stereo", "audio/x-s-vag/32000/stereo", adtest::stereoHeader({64, 0, 2, 32000, 1024, 1}, 2048));
  ZytSound* s = sound({"oversized", "picture", "stereo", "missing", ""});
  ZytSoundRecord* record = manager()->createSoundRecord(s->record());
  const struct {
    s32 index;
    ZyResult code;
    const char* message;
    bool failedKey;
  } cases[] = {
      {0, (ZyResult)0x80040708, "cannot create audio buffer, invalid clip packet 'oversized'", true},
      {1, (ZyResult)0x80040708, "cannot create audio buffer, the clip 'picture' does not contain audio material", true},
      {2, (ZyResult)0x80040708, "cannot use stereo or multi-channel sounds for 3D positional replay: clip 'stereo'",
       true},
      {3, ZY_E_FAIL, "Cannot allocate audio buffer, cannot find clip 'missing'", false},
      {4, ZY_E_INVALIDARG, "Cannot allocate audio buffer for invalid clip 4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    errors->lines.clear();
    Utils::clearLastError();
    EXPECT_EQ(request(record, c.index), c.code);
    ASSERT_FALSE(errors->lines.empty());
    EXPECT_EQ(errors->lines[0], soundError(c.message));
    EXPECT_EQ(Utils::lastError(), c.code);
    errors->lines.clear();
    EXPECT_EQ(request(record, c.index), c.failedKey ? ZY_OK : c.code);
    EXPECT_EQ(errors->countOf(c.message), c.failedKey ? 0u : 1u);
  }
  // Nothing was loaded: no device buffer was made for any of them.
  EXPECT_EQ(calls("loadBuffer").size(), 0u);
  manager()->releaseSoundRecord(s->record());
}

TEST_F(BufferCacheTest, SoundRecordsCountTheirHolders) {
  ZytSound* s = sound({});
  EXPECT_EQ(manager()->releaseSoundRecord(ZytOIDRef<>()), ZY_E_INVALIDARG);
  EXPECT_EQ(manager()->releaseSoundRecord(s->record()), ZY_E_FAIL);
  ZytSoundRecord* a = manager()->createSoundRecord(s->record());
  ZytSoundRecord* b = manager()->createSoundRecord(s->record());
  EXPECT_EQ(a, b);
  EXPECT_EQ(manager()->soundRecord(s->record()), a);
  // The sound's setters write through to the record.
  s->setMinDistance(3.0f);
  s->setMaxDistance(30.0f);
  s->setFadeTimes(0.5f, 0.25f);
  s->addSample("late");
  EXPECT_EQ(a->minDistance, 3.0f);
  EXPECT_EQ(a->maxDistance, 30.0f);
  EXPECT_EQ(a->fadeInTime, 0.5f);
  EXPECT_EQ(a->fadeOutTime, 0.25f);
  ASSERT_EQ(a->clipNames.count(), 1u);
  EXPECT_EQ(manager()->releaseSoundRecord(s->record()), ZY_OK);
  EXPECT_NE(manager()->soundRecord(s->record()), nullptr);
  EXPECT_EQ(manager()->releaseSoundRecord(s->record()), ZY_OK);
  EXPECT_EQ(manager()->soundRecord(s->record()), nullptr);
}

TEST_F(BufferCacheTest, NothingIsMadeBeforeAudioStarts) {
  exitWorldSound();
  Audio::resetSingletons();
  audio = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
  vagClip("c", monoVag(22050, 20), 22050);
  ZytSound* s = sound({"c"});
  ZytSoundRecord* record = manager()->createSoundRecord(s->record());
  errors->lines.clear();
  EXPECT_EQ(request(record, 0), ZY_E_FAIL);
  EXPECT_TRUE(errors->lines.empty());
  EXPECT_EQ(manager()->keyCount(), 0u);
  manager()->releaseSoundRecord(s->record());
}

}  // namespace
