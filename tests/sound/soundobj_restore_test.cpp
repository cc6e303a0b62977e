// Sounds restored from damaged stored values: a sample count larger than
// the bytes that follow, names sharing one block, and restores that run out
// of memory part way.
#include <gtest/gtest.h>

#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "support/storedbytes.h"

namespace {

const String& soundClass() {
  static const String name = storedClassName<ZytSound>();
  return name;
}

// A sound's fields up to its name block (id 2 when it has names).
DStream soundHead(u32 samples) {
  DStream s;
  s.writeUInt32(0);  // capability flags
  for (float f : {10.0f, 100.0f, 0.5f, 0.25f}) s.writeFloat(f);
  s.writeUInt32(samples);
  s.writeUInt32(samples ? 2 : 0);
  return s;
}

TEST(SoundRestore, ASampleCountBeyondTheBytesLeftIsRefusedBeforeItsBlock) {
  // 850,000 names in 69 bytes: 13.6 MB of names before, for a few bytes.
  DStream s = soundHead(850000);
  for (u32 i = 0; i < 3; ++i) {
    s.writeUInt32(2);
    s.writeUInt32(3 + i);
  }
  s.writeRaw8('i');
  s.writeRaw8(0);
  s.writeRaw8(0);
  s.writeRaw8(0);
  ASSERT_EQ(s.length(), 69u);
  EXPECT_LT(storedbytes::heldByRefusedRestore(soundClass(), s), 1u << 20);
  exitWorldSound();
}

// Names whose second is stored with the first's block: it keeps the block
// with the first; when a later name cannot be restored, the sound is
// refused and the shared block freed once.
DStream namesSharingABlock(bool thirdWhole) {
  DStream s = soundHead(3);
  for (u32 id : {3u, 3u, 4u}) {
    s.writeUInt32(4);
    s.writeUInt32(id);
  }
  s.writeBytes("hum", 4);
  s.writeBytes(thirdWhole ? "dro" : "drone", thirdWhole ? 4 : 6);  // else of another length than the name's
  return s;
}

TEST(SoundRestore, NamesSharingABlockKeepItWithTheFirst) {
  ZytSound* sound = dynamic_cast<ZytSound*>(storedbytes::restore(soundClass(), namesSharingABlock(true)));
  ASSERT_NE(sound, nullptr);
  ASSERT_EQ(sound->sampleCount(), 3u);
  EXPECT_STREQ(sound->sampleName(0), "hum");
  EXPECT_EQ(sound->sampleName(1), nullptr);
  EXPECT_STREQ(sound->sampleName(2), "dro");
  delete sound;

  // Once to fill the caches a refusal fills, once counted.
  EXPECT_EQ(storedbytes::restore(soundClass(), namesSharingABlock(false)), nullptr);
  const u32 before = Utils::Allocator::global()->bytesInUse();
  EXPECT_EQ(storedbytes::restore(soundClass(), namesSharingABlock(false)), nullptr);
#if !defined(ZY_SYSTEM_ALLOC)
  EXPECT_EQ(Utils::Allocator::global()->bytesInUse(), before);
#endif
  (void)before;
  exitWorldSound();
}

}  // namespace
