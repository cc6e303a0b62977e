// Clips in a volume: every byte back after reopening, each packet's bytes
// ending its element in the file, an audio packet on file before any flush.
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "clip_support.h"
#include "support/allocsweep.h"
#include "kernel/store/classdecl_check.h"
#include "kernel/store/vol.h"
#include "utils/result.h"

namespace {

std::vector<u8> pattern(u32 n, u32 seed) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = (u8)(i * 167 + seed * 13 + (i >> 9));
  return v;
}

// Two clips written into a fresh volume: an image with a gap and a sound.
struct WrittenVolume {
  std::vector<u8> image = pattern(300000, 1), tail = pattern(1000, 2), sound = pattern(50000, 3);
  OID imageId, soundId;
};

class ClipStoreTest : public ClipFixture {
protected:
  ZytClip* newClipIn(VolumeHeader* v, const char* type) {
    ZytClip* clip = newClip();
    clip->setContentType(type);
    EXPECT_EQ(store->intern(clip->record(), v), 1);
    return clip;
  }

  void writeClips(VolumeHeader* v, WrittenVolume& w) {
    ZytClip* clip = newClipIn(v, "image/png");
    w.imageId = clip->oid();
    clip->write(0, w.image.data(), (u32)w.image.size(), nullptr);
    clip->write(400000, w.tail.data(), (u32)w.tail.size(), nullptr);
    ASSERT_EQ(packetSizes(*clip), (std::vector<u32>{131040, 168960, 1000}));
    for (u32 i = 0; i < clip->packetCount(); ++i) EXPECT_EQ(clip->entryAt(i).packet->owner(), v->index());

    // The audio packet is on file at once, before any flush.
    ZytClip* audio = newClipIn(v, "audio/pcm/8000/mono");
    w.soundId = audio->oid();
    u32 written = 0;
    audio->write(0, w.sound.data(), (u32)w.sound.size(), &written);
    ASSERT_EQ(written, w.sound.size());
    ASSERT_EQ(audio->packetCount(), 1u);
    expectPacketsOnFile(*audio);
    store->flushAll();
    expectPacketsOnFile(*clip);
  }

  // The clip stored under the id, loaded and held; null when it does not
  // load.
  ZytClip* loadClip(const OID& id, StorablePtr& hold) {
    ZytOIDRef<> ref;
    store->find(id, ref, nullptr);
    if (!ref.isNull()) ref.deref(hold);
    return dynamic_cast<ZytClip*>(hold.get());
  }

  // The image clip of writeClips, found under its id with every packet
  // and byte.
  void expectImageClipWhole(ZytClip& clip, const WrittenVolume& w) {
    ZytOIDRef<> found;
    store->find(w.imageId, found, nullptr);
    EXPECT_FALSE(found.isNull()) << "the clip is no longer found";
    EXPECT_EQ(packetSizes(clip), (std::vector<u32>{131040, 168960, 1000}));
    std::vector<u8> back(w.image.size(), 0xEE);
    u32 got = 0;
    EXPECT_TRUE(clip.read(0, back.data(), (u32)back.size(), &got));
    EXPECT_EQ(got, (u32)back.size());
    EXPECT_TRUE(back == w.image) << "the clip lost its bytes";
  }

  std::vector<u8> volumeFile() const {
    std::ifstream f(dir + "/clips.zy", std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  // The packet's bytes are the last bytes of its element in the file.
  void expectPacketsOnFile(const ZytClip& clip) {
    const std::vector<u8> file = volumeFile();
    for (u32 i = 0; i < clip.packetCount(); ++i) {
      SCOPED_TRACE(i);
      const ZytClipEntry& e = clip.entryAt(i);
      StorablePtr hold;
      ZytPacket* p = packetAt(clip, i, hold);
      ASSERT_NE(p, nullptr);
      const u64 elementEnd = (u64)e.packet->dataPosition() + e.packet->dataSize();
      ASSERT_GT(e.packet->dataPosition(), 0u);
      ASSERT_LE(elementEnd, file.size());
      ASSERT_GE(e.packet->dataSize(), p->size());
      EXPECT_EQ(0, memcmp(file.data() + elementEnd - p->size(), p->data(), p->size()));
    }
  }
};

TEST_F(ClipStoreTest, PacketsEndTheirElementsOnFile) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("host0:clips.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  WrittenVolume w;
  writeClips(v, w);
  if (HasFatalFailure()) return;

  // Destroying a clip takes its packets out of the volume with it.
  ZytOIDRef<> ref;
  store->find(w.imageId, ref, nullptr);
  ASSERT_FALSE(ref.isNull());
  StorablePtr hold;
  ASSERT_EQ(ref.deref(hold), ZY_OK);
  ZytClip* clip = dynamic_cast<ZytClip*>(hold.get());
  ASSERT_NE(clip, nullptr);
  Utils::Vector<ZytOIDRef<>> refs;
  clip->appendReferences(refs);
  ASSERT_EQ(refs.count(), 4u);
  EXPECT_EQ(refs[0], clip->entryAt(0).packet);
  EXPECT_EQ(refs[2], clip->entryAt(2).packet);
  EXPECT_EQ(refs[3].oid(), w.imageId);
  std::vector<OID> packetIds;
  for (u32 i = 0; i < 3; ++i) packetIds.push_back(refs[i].oid());
  refs.clear();
  clip->destroy();
  EXPECT_EQ(clip->packetCount(), 0u);
  for (const OID& id : packetIds) {
    ZytOIDRef<> gone;
    store->find(id, gone, nullptr);
    EXPECT_TRUE(gone.isNull());
  }
}

// The descriptions volumes were given before the clip classes were
// declared: no destructor methods, no run-time fields.
void storeEarlierClipClasses(ObjectStore* store, VolumeHeader* v) {
  const struct {
    const char* name;
    const char* super;
    std::vector<FieldDef> fields;
  } classes[] = {
      {"ZytClipEntry", nullptr, {{"I", "start", 0}, {"@", "packet", 0}, {"I", "size", 0}}},
      {"ZytPacket", "LZytStorable<LZytPacket;>;", {{"I", "size", 0}, {"J", "timeStamp", 0}, {"*(size)B", "data", 0}}},
      {"ZytClip",
       "LZytStorable<LZytClip;>;",
       {{"D", "creationDate", 0},
        {"D", "modificationDate", 0},
        {"I", "typeLength", 0},
        {"*(typeLength)B", "contentType", 0},
        {"I", "entryCount", 0},
        {"*(entryCount)LZytClipEntry;", "entries", 0},
        {"I", "packetCapacity", 0},
        {"I", "reserved", 0}}},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(storeClass(store, v, c.name, c.super, c.fields).isNull());
  }
}

class EarlierClipStoreTest : public ClipStoreTest {
protected:
  // Clips written into a volume under the earlier descriptions, reopened.
  void writeAndReopen(WrittenVolume& w, VolumeHeader*& v) {
    ASSERT_EQ(store->openVolume(String("host0:clips.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
    storeEarlierClipClasses(store, v);
    if (HasFatalFailure()) return;
    writeClips(v, w);
    if (HasFatalFailure()) return;
    ASSERT_EQ(store->closeVolume(v), 1);
    ASSERT_EQ(store->openVolume(String("host0:clips.zy"), 0, 1, 7, &v), ZY_OK);
    // Still the earlier descriptions, not the declared ones.
    StorablePtr entry;
    v->index()->findByName(String("ZytClipEntry")).deref(entry);
    ZytMetaObject* meta = dynamic_cast<ZytMetaObject*>(entry.get());
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->methodCount(), 0u);
  }
};

TEST_F(EarlierClipStoreTest, ClipsStoredUnderEarlierDescriptionsComeBack) {
  WrittenVolume w;
  VolumeHeader* v = nullptr;
  writeAndReopen(w, v);
  if (HasFatalFailure()) return;
  for (const OID& id : {w.imageId, w.soundId}) {
    StorablePtr hold;
    ZytClip* clip = loadClip(id, hold);
    ASSERT_NE(clip, nullptr);
    expectSoundMap(*clip);
    std::vector<u8> back(clip->size(), 0xEE);
    u32 got = 0;
    EXPECT_TRUE(clip->read(0, back.data(), (u32)back.size(), &got));
    if (id == w.soundId) {
      EXPECT_EQ(back, w.sound);
    } else {
      EXPECT_TRUE(std::equal(w.image.begin(), w.image.end(), back.begin()));
      EXPECT_TRUE(std::equal(w.tail.begin(), w.tail.end(), back.begin() + 400000));
    }
  }
}

// A damaged description of the entries (one flag byte on file marks their
// start static): the clip's packet map would be laid out otherwise than the
// clip's own code reads it. The clip is refused, nothing is made of it.
TEST_F(EarlierClipStoreTest, AClipWhoseEntriesAreDescribedOtherwiseIsRefused) {
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  WrittenVolume w;
  VolumeHeader* v = nullptr;
  writeAndReopen(w, v);
  if (HasFatalFailure()) return;
  {
    StorablePtr entry;
    v->index()->findByName(String("ZytClipEntry")).deref(entry);
    ZytMetaObject* meta = dynamic_cast<ZytMetaObject*>(entry.get());
    ASSERT_NE(meta, nullptr);
    ASSERT_STREQ(meta->field(0)->name(), "start");
    meta->field(0)->setFlags(meta->field(0)->flags() | JCF_STATIC);
  }
  StorablePtr hold;
  EXPECT_EQ(loadClip(w.imageId, hold), nullptr);
  EXPECT_TRUE(hold.isNull());
  EXPECT_TRUE(errors->saw("class ZytClip does not fit its native class: "
                          "a pointee laid out otherwise, LZytClipEntry;"));
}

TEST_F(ClipStoreTest, BytesComeBackAfterReopening) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("host0:clips.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  WrittenVolume w;
  writeClips(v, w);
  if (HasFatalFailure()) return;
  const std::vector<u8>& image = w.image;
  const std::vector<u8>& tail = w.tail;
  const std::vector<u8>& sound = w.sound;
  const OID imageId = w.imageId, soundId = w.soundId;
  ASSERT_EQ(store->closeVolume(v), 1);
  ASSERT_EQ(store->openVolume(String("host0:clips.zy"), 0, 1, 7, &v), ZY_OK);
  const struct {
    OID id;
    const char* type;
    std::vector<u32> sizes;
  } expected[] = {{imageId, "image/png", {131040, 168960, 1000}},
                  {soundId, "audio/pcm/8000/mono", {50000}}};
  for (const auto& x : expected) {
    SCOPED_TRACE(x.type);
    ZytOIDRef<> ref;
    store->find(x.id, ref, nullptr);
    ASSERT_FALSE(ref.isNull());
    StorablePtr hold;
    ASSERT_EQ(ref.deref(hold), ZY_OK);
    ZytClip* clip = dynamic_cast<ZytClip*>(hold.get());
    ASSERT_NE(clip, nullptr);
    EXPECT_STREQ(clip->contentType().cStr(), x.type);
    EXPECT_EQ(packetSizes(*clip), x.sizes);
    expectSoundMap(*clip);
    expectPacketsOnFile(*clip);
    std::vector<u8> expect(clip->size(), 0);
    if (x.sizes.size() == 1) {
      expect = sound;
    } else {
      memcpy(expect.data(), image.data(), image.size());
      memcpy(expect.data() + 400000, tail.data(), tail.size());
    }
    std::vector<u8> back(clip->size(), 0xEE);
    u32 got = 0;
    EXPECT_TRUE(clip->read(0, back.data(), (u32)back.size(), &got));
    EXPECT_EQ(got, x.sizes.size() == 1 ? 50000u : 301000u);
    EXPECT_EQ(back, expect);
  }
}

// A stored clip destroyed with each request refused: destroyed, its record
// and packets are gone from the store; refused, it is whole (every packet in
// the store, every byte read back) and still found under its id.
TEST_F(ClipStoreTest, ADestroyRefusedMemoryLeavesTheClipWhole) {
  // Made for good on first use: the thread's last error.
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  WrittenVolume w;
  allocsweep::sweep("clip destroyed", [&](const allocsweep::Run& run) {
    VolumeHeader* v = nullptr;
    StorablePtr hold;
    ZytClip* clip = nullptr;
    std::vector<OID> packetIds;
    {
      allocsweep::Unrefused making;
      std::filesystem::remove(dir + "/clips.zy");
      ASSERT_EQ(store->openVolume(String("host0:clips.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
      writeClips(v, w);
      if (HasFatalFailure()) return;
      clip = loadClip(w.imageId, hold);
      ASSERT_NE(clip, nullptr);
      for (u32 i = 0; i < clip->packetCount(); ++i) packetIds.push_back(clip->entryAt(i).packet.oid());
      // Only the held clip stays in memory: the destroy must read what else
      // it needs.
      store->flushAll();
      store->purgeAll();
    }
    const ZyResult r = clip->destroy();
    run.recover();
    ZytOIDRef<> found;
    store->find(w.imageId, found, nullptr);
    if (ZY_SUCCEEDED(r)) {
      EXPECT_TRUE(found.isNull());
      EXPECT_EQ(clip->packetCount(), 0u);
      for (const OID& id : packetIds) {
        ZytOIDRef<> gone;
        store->find(id, gone, nullptr);
        EXPECT_TRUE(gone.isNull());
      }
    } else {
      EXPECT_TRUE(run.reached());
      expectImageClipWhole(*clip, w);
    }
    hold = StorablePtr();
    ASSERT_EQ(store->closeVolume(v), 1);
  });
}

// A destroy the volume refuses (opened for reading only) leaves the clip
// whole, packets and all.
TEST_F(ClipStoreTest, ADestroyTheVolumeRefusesLeavesTheClipWhole) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("host0:clips.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  WrittenVolume w;
  writeClips(v, w);
  if (HasFatalFailure()) return;
  ASSERT_EQ(store->closeVolume(v), 1);
  ASSERT_EQ(store->openVolume(String("host0:clips.zy"), 0, 1, 7, &v), ZY_OK);
  StorablePtr hold;
  ZytClip* clip = loadClip(w.imageId, hold);
  ASSERT_NE(clip, nullptr);
  EXPECT_TRUE(ZY_FAILED(clip->destroy()));
  expectImageClipWhole(*clip, w);
}

TEST(SoundBaseDeclarations, EachDescriptionIsItsNativeClass) { checkDeclaredClasses(); }

// The line of a log capture that is exactly this text.
bool sawLine(const TestLogger& log, const std::string& text) {
  for (const std::string& l : log.lines)
    if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
  return false;
}

// A clip stored in a fresh volume brings its class descriptions with it:
// its own, the embedded entry's through the walker, and the packet's with
// the first packet.
TEST_F(ClipStoreTest, StoringAClipImportsItsClassesIntoItsVolume) {
  TestLogger* info = captureChannel(Utils::LOG_INFO);
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("host0:clips.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  EXPECT_TRUE(v->index()->findByName(String("ZytClip")).isNull());
  ZytClip* clip = newClipIn(v, "text/plain");
  EXPECT_EQ(clip->record()->owner(), v->index());
  EXPECT_TRUE(sawLine(*info, "Imported ZytClip"));
  EXPECT_TRUE(sawLine(*info, "Imported ZytClipEntry"));
  EXPECT_FALSE(sawLine(*info, "Imported ZytPacket"));
  const std::vector<u8> bytes = pattern(1000, 4);
  ASSERT_TRUE(clip->write(0, bytes.data(), (u32)bytes.size(), nullptr));
  EXPECT_TRUE(sawLine(*info, "Imported ZytPacket"));
  for (const char* name : {"ZytClip", "ZytClipEntry", "ZytPacket"}) {
    SCOPED_TRACE(name);
    const ZytOIDRef<> stored = v->index()->findByName(String(name));
    ASSERT_FALSE(stored.isNull());
    EXPECT_EQ(stored->owner(), v->index());
    const ZytOIDRef<> built = buildClassDescription(*findClassDecl(name));
    const ZytMetaObject* a = instanceOf(stored);
    const ZytMetaObject* b = instanceOf(built);
    ASSERT_EQ(a->byteLength(), b->byteLength());
    EXPECT_EQ(memcmp(a->bytes(), b->bytes(), b->byteLength()), 0);
  }
}

// Two volumes made alike, one of them asked to store a clip whose class
// file is missing: the two files end byte for byte the same.
TEST_F(ClipStoreTest, WithoutItsClassFileAClipIsRefusedAndTheVolumeKept) {
  std::filesystem::remove_all(dir + "/classes");
  TestLogger* warnings = captureChannel(Utils::LOG_WARNING);
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  for (const char* name : {"host0:plain.zy", "host0:tried.zy"}) {
    VolumeHeader* v = nullptr;
    ASSERT_EQ(store->openVolume(String(name), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
    if (std::string(name) == "host0:tried.zy") {
      ZytClip* clip = newClip();
      clip->setContentType("text/plain");
      EXPECT_EQ(store->intern(clip->record(), v), 0);
      EXPECT_EQ(clip->record()->owner(), nullptr);
    }
    store->flushAll();
    ASSERT_EQ(store->closeVolume(v), 1);
  }
  EXPECT_TRUE(sawLine(*warnings, "Can't find ZytClip"));
  EXPECT_TRUE(sawLine(*errors, "Intern, can't locate meta object for ZytClip"));
  auto bytes = [this](const char* file) {
    std::ifstream f(dir + "/" + file, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  EXPECT_FALSE(bytes("plain.zy").empty());
  EXPECT_EQ(bytes("tried.zy"), bytes("plain.zy"));
}

}  // namespace
