// Shared fixture of the clip tests: a started system with a fresh store
// over a scratch host directory that holds the build's class files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "clip/clip.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "support/classfiles.h"
#include "support/freshstore.h"
#include "support/scratchdir.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

class ClipFixture : public ::testing::Test {
protected:
  void SetUp() override {
    sysStartupReset();
    dir = scratch::makeDir("clip");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(installClassFiles(dir));
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    store = freshObjectStore();
  }
  void TearDown() override {
    // Transient clips leave memory with their last pin.
    for (StorablePtr& pin : pins)
      if (!pin.isNull()) pin->record()->setUnloadOnRelease();
    pins.clear();
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    ObjectStore::setInstance(nullptr);
    delete store;
    sysStartupReset();
    scratch::removeDir(dir);
  }

  // A new clip pinned until the end of the test.
  ZytClip* newClip() {
    ZytClip* clip = new ZytClip();
    pins.emplace_back(clip);
    return clip;
  }

  static std::vector<u32> packetSizes(const ZytClip& clip) {
    std::vector<u32> sizes;
    for (u32 i = 0; i < clip.packetCount(); ++i) sizes.push_back(clip.entryAt(i).size);
    return sizes;
  }

  static ZytPacket* packetAt(const ZytClip& clip, u32 i, StorablePtr& hold) {
    clip.entryAt(i).packet.deref(hold);
    return dynamic_cast<ZytPacket*>(hold.get());
  }

  // Entries ordered, not overlapping, each packet holding its recorded size.
  static void expectSoundMap(const ZytClip& clip) {
    u64 lastEnd = 0;
    for (u32 i = 0; i < clip.packetCount(); ++i) {
      const ZytClipEntry& e = clip.entryAt(i);
      ASSERT_GE((u64)e.start, lastEnd) << "entry " << i;
      ASSERT_GT(e.size, 0u) << "entry " << i;
      StorablePtr hold;
      ZytPacket* p = packetAt(clip, i, hold);
      ASSERT_NE(p, nullptr) << "entry " << i;
      ASSERT_EQ(p->size(), e.size) << "entry " << i;
      lastEnd = (u64)e.start + e.size;
    }
    EXPECT_EQ(clip.size(), (u32)lastEnd);
  }

  std::vector<StorablePtr> pins;
  std::string dir;
  ObjectStore* store = nullptr;
};
