// A committed clump's layout: its elements, by position, follow one another
// without a gap from its first position to its end of range, and each entry
// loads from the volume it was committed into.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "residency/clump.h"

inline void expectContiguous(const ZytClump* clump) {
  std::vector<std::pair<u32, u32>> elements;
  for (u32 i = 0; i < clump->entryCount(); ++i) {
    const ZytClumpEntry& e = clump->entry(i);
    if (e.flags & ZytClumpEntry::IN_SOURCE) {
      EXPECT_EQ(e.position, 0u);
      continue;
    }
    ASSERT_NE(e.position, 0u) << i;
    elements.push_back({e.position, e.size});
  }
  ASSERT_FALSE(elements.empty());
  std::sort(elements.begin(), elements.end());
  EXPECT_EQ(clump->dataStart(), elements.front().first);
  for (size_t k = 1; k < elements.size(); ++k)
    EXPECT_EQ(elements[k].first, elements[k - 1].first + elements[k - 1].second + VolumeHeader::HEAD_SIZE) << k;
  EXPECT_GE(clump->dataEnd(), elements.back().first + elements.back().second);
}

// Every entry not resident through the source and not in memory yet loads
// from its element in the volume alone.
inline void expectEntriesLoadFrom(ZytClump* clump, VolumeHeader* volume) {
  for (u32 i = 0; i < clump->entryCount(); ++i) {
    const ZytClumpEntry& e = clump->entry(i);
    if (e.flags & ZytClumpEntry::IN_SOURCE) continue;
    ZytOIDRef<> object;
    VolumeHeader* in = volume;
    ObjectStore::instance()->find(e.object, object, &in);
    ASSERT_FALSE(object.isNull()) << i;
    // As the clump loader does: an object already in memory is not
    // restored again (an earlier clump brought it).
    if (object->isLoaded()) continue;
    StorablePtr loaded;
    EXPECT_TRUE(clump->loadEntry(i, object, loaded)) << i;
  }
}
