// Clips in a volume: every byte back after reopening, each packet's bytes
// ending its element in the file, an audio packet on file before any flush.
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../kernel/store/classdecl_check.h"
#include "clip_support.h"
#include "kernel/store/vol.h"

namespace {

// Gives test bytes that show up misplaced data. 167 is odd, so any 256 neighbouring bytes within a
// 512-byte block all differ, and i >> 9 shifts each block by one: with seed 1, byte 0 is 13 and
// byte 512 is 14. The seed keeps the three buffers distinct, since seed 2 starts at 26.
std::vector<u8> pattern(u32 n, u32 seed) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = (u8)(i * 167 + seed * 13 + (i >> 9));
  return v;
}

// Two clips written into a fresh volume: an image with a gap and a sound.
struct WrittenVolume {
  std::vector<u8> image = pattern(300000, 1), tail = pattern(1000, 2), sound = pattern(50000, 3);
  // Filled in by writeClips, so a test can look the clips up again by id after the volume has been
  // closed and reopened.
  OID imageId, soundId;
};

class ClipStoreTest : public ClipFixture {
protected:
  // Interns the clip while it is still empty, so later writes go to a clip that already belongs to
  // the volume. The check is an EXPECT because a gtest ASSERT can't be used in a function that
  // returns a value.
  ZytClip* newClipIn(VolumeHeader* v, const char* type) {
    ZytClip* clip = newClip();
    clip->setContentType(type);
    EXPECT_EQ(store->intern(clip->record(), v), 1);
    return clip;
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so callers must check
  // HasFatalFailure() before they use w.
  void writeClips(VolumeHeader* v, WrittenVolume& w) {
    ZytClip* clip = newClipIn(v, "image/png");
    w.imageId = clip->oid();
    clip->write(0, w.image.data(), (u32)w.image.size(), nullptr);
    // The image ends at 300000 and this write starts at 400000, which leaves a gap of 100000 bytes
    // and makes the clip 401000 bytes long.
    clip->write(400000, w.tail.data(), (u32)w.tail.size(), nullptr);
    // The first two packets share the image, 131040 + 168960 = 300000, and the third is the tail.
    // The gap has no packet of its own.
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
    // The image's packets are checked only after the flush; being on file earlier is asked of the
    // audio packet alone.
    expectPacketsOnFile(*clip);
  }

  // Reads the file from disk anew on each call, past the store, so the checks see what has really
  // been written. A file that can't be opened gives an empty vector, which the bounds check in
  // expectPacketsOnFile rejects.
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
      // Widened to 64 bits before adding, so the sum can't wrap before it is compared with the
      // file size.
      const u64 elementEnd = (u64)e.packet->dataPosition() + e.packet->dataSize();
      ASSERT_GT(e.packet->dataPosition(), 0u);
      ASSERT_LE(elementEnd, file.size());
      // The compare below starts p->size() bytes before the element's end. This and the two checks
      // above keep that range inside both the element and the file.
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
  // Three packets in entry order, then a last reference that carries the clip's own id.
  ASSERT_EQ(refs.count(), 4u);
  EXPECT_EQ(refs[0], clip->entryAt(0).packet);
  EXPECT_EQ(refs[2], clip->entryAt(2).packet);
  EXPECT_EQ(refs[3].oid(), w.imageId);
  std::vector<OID> packetIds;
  for (u32 i = 0; i < 3; ++i) packetIds.push_back(refs[i].oid());
  // The ids were copied out first, because the lookups after destroy() need them. Clearing drops
  // the vector's references, so it holds no packet while the clip is destroyed.
  refs.clear();
  clip->destroy();
  EXPECT_EQ(clip->packetCount(), 0u);
  for (const OID& id : packetIds) {
    ZytOIDRef<> gone;
    store->find(id, gone, nullptr);
    EXPECT_TRUE(gone.isNull());
  }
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
  // Reopened without write access: everything below has to come from what closing the volume left
  // on file.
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
    // Starts as zeros because the gap, bytes 300000 to 399999 of the image clip, must read back as
    // zeros.
    std::vector<u8> expect(clip->size(), 0);
    if (x.sizes.size() == 1) {
      expect = sound;
    } else {
      memcpy(expect.data(), image.data(), image.size());
      memcpy(expect.data() + 400000, tail.data(), tail.size());
    }
    // Filled with 0xEE so that zeros found in the gap were put there by read() and aren't left
    // over from the buffer.
    std::vector<u8> back(clip->size(), 0xEE);
    u32 got = 0;
    EXPECT_TRUE(clip->read(0, back.data(), (u32)back.size(), &got));
    // The count covers stored bytes only: 300000 + 1000 = 301000 for the image clip, though its
    // buffer is 401000 bytes long.
    EXPECT_EQ(got, x.sizes.size() == 1 ? 50000u : 301000u);
    EXPECT_EQ(back, expect);
  }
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
  // Shows that the fresh volume starts without the description, so finding it later proves that
  // storing the clip brought it in.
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
    // Built afresh from the declaration, as the yardstick for the bytes stored in the volume.
    const ZytOIDRef<> built = buildClassDescription(*findClassDecl(name));
    const ZytMetaObject* a = instanceOf(stored);
    const ZytMetaObject* b = instanceOf(built);
    // Lengths must agree first, or memcmp could run past the shorter description.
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
    // Only this volume is asked to store a clip; the other goes through the same open, flush and
    // close and serves as the control.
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
  // Two unreadable files would both come back empty and compare equal, so the control must have
  // content for the next check to mean anything.
  EXPECT_FALSE(bytes("plain.zy").empty());
  EXPECT_EQ(bytes("tried.zy"), bytes("plain.zy"));
}

}  // namespace
