// Clips in a volume: every byte back after reopening, each packet's bytes
// ending its element in the file, an audio packet on file before any flush.
#include <string.h>

#include <fstream>
#include <iterator>

#include "../../kernel/store/jclass_support.h"
#include "clip_support.h"
#include "kernel/store/vol.h"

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
  // A description made in memory and stored in the volume.
  ZytOIDRef<> storeClass(VolumeHeader* volume, const char* name, const char* super,
                         const std::vector<FieldDef>& fields) {
    ClassIndex scratch;
    ZytOIDRef<> ref = addClass(scratch, name, super, fields);
    ref->setOwner(nullptr);
    scratch.byName.clear();
    ZytMetaObject* meta = instanceOf(ref);
    meta->setModified(true);
    meta->applySignature();
    EXPECT_EQ(store->intern(ref, volume), 1);
    return ref;
  }

  ZytOIDRef<> storeClipClasses(VolumeHeader* v) {
    storeClass(v, "ZytClipEntry", nullptr, {{"I", "start", 0}, {"@", "packet", 0}, {"I", "size", 0}});
    storeClass(v, "ZytPacket", "LZytStorable<LZytPacket;>;",
               {{"I", "size", 0}, {"J", "timeStamp", 0}, {"*(size)B", "data", 0}});
    return storeClass(v, "ZytClip", "LZytStorable<LZytClip;>;",
                      {{"D", "creationDate", 0},
                       {"D", "modificationDate", 0},
                       {"I", "typeLength", 0},
                       {"*(typeLength)B", "contentType", 0},
                       {"I", "entryCount", 0},
                       {"*(entryCount)LZytClipEntry;", "entries", 0},
                       {"I", "packetCapacity", 0},
                       {"I", "reserved", 0}});
  }

  ZytClip* newClipIn(VolumeHeader* v, const ZytOIDRef<>& meta, const char* type) {
    ZytClip* clip = newClip();
    clip->setContentType(type);
    clip->record()->setClassReference(meta);
    EXPECT_EQ(store->intern(clip->record(), v), 1);
    return clip;
  }

  void writeClips(VolumeHeader* v, WrittenVolume& w) {
    const ZytOIDRef<> meta = storeClipClasses(v);
    ZytClip* clip = newClipIn(v, meta, "image/png");
    w.imageId = clip->oid();
    clip->write(0, w.image.data(), (u32)w.image.size(), nullptr);
    clip->write(400000, w.tail.data(), (u32)w.tail.size(), nullptr);
    ASSERT_EQ(packetSizes(*clip), (std::vector<u32>{131040, 168960, 1000}));
    for (u32 i = 0; i < clip->packetCount(); ++i) EXPECT_EQ(clip->entryAt(i).packet->owner(), v->index());

    // The audio packet is on file at once, before any flush.
    ZytClip* audio = newClipIn(v, meta, "audio/pcm/8000/mono");
    w.soundId = audio->oid();
    u32 written = 0;
    audio->write(0, w.sound.data(), (u32)w.sound.size(), &written);
    ASSERT_EQ(written, w.sound.size());
    ASSERT_EQ(audio->packetCount(), 1u);
    expectPacketsOnFile(*audio);
    store->flushAll();
    expectPacketsOnFile(*clip);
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

// Off until the store restores counted byte blocks behind pointers: its
// restore measures the pointee as one byte and refuses the stored run.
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

}  // namespace
