// The hash index of array positions: checked against a plain list of
// (hash, index) pairs through random inserts, erases and lookups, with few
// distinct hashes so that probe runs are long and wrap around the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "game/script/indextable.h"

namespace {

using Zy::IndexTable;

TEST(IndexTable, MatchesAListThroughRandomChanges) {
  for (const u32 hashes : {1u, 3u, 40u, 100000u}) {
    std::mt19937 random(hashes);
    IndexTable table;
    std::vector<std::pair<u32, u32>> model;  // (hash, index)
    u32 nextIndex = 0;
    for (int step = 0; step < 4000; ++step) {
      const u32 action = random() % 10;
      if (action < 5) {
        // High bits vary too: only the low ones pick the slot.
        const u32 hash = (u32)(random() % hashes) * 0x01000193u;
        ASSERT_TRUE(table.insert(hash, nextIndex));
        model.emplace_back(hash, nextIndex++);
      } else if (action < 8 && !model.empty()) {
        const size_t at = random() % model.size();
        table.erase(model[at].first, model[at].second);
        model.erase(model.begin() + (long)at);
      } else if (action == 8 && random() % 50 == 0) {
        table.clear();
        model.clear();
      }
      ASSERT_EQ(model.size(), table.count());
      // Every entry is found by its own hash and index; a wrong index of
      // the same hash is not.
      for (const auto& [hash, index] : model) {
        const u32 want = index;
        ASSERT_EQ((s32)index, table.find(hash, [&](u32 i) { return i == want; })) << hashes << " step " << step;
      }
      const u32 absent = nextIndex + 1;
      const u32 someHash = model.empty() ? 0 : model[random() % model.size()].first;
      ASSERT_EQ(-1, table.find(someHash, [&](u32 i) { return i == absent; }));
    }
  }
}

TEST(IndexTable, FindAnswersTheFirstMatchingEntryOfTheHash) {
  IndexTable table;
  // Three entries under one hash: a lookup that accepts any answers the
  // one inserted first, then the next once that one is erased.
  for (u32 i = 0; i < 3; ++i) ASSERT_TRUE(table.insert(7, i));
  EXPECT_EQ(0, table.find(7, [](u32) { return true; }));
  table.erase(7, 0);
  EXPECT_EQ(1, table.find(7, [](u32) { return true; }));
  EXPECT_EQ(-1, table.find(8, [](u32) { return true; }));
  table.erase(7, 9);  // not there: nothing changes
  EXPECT_EQ(2u, table.count());
}

TEST(IndexTable, HashesOfBytesAreFnv1a) {
  // Published 32-bit FNV-1a values.
  EXPECT_EQ(0x811c9dc5u, IndexTable::hashBytes("", 0));
  EXPECT_EQ(0xe40c292cu, IndexTable::hashBytes("a", 1));
  EXPECT_EQ(0xbf9cf968u, IndexTable::hashBytes("foobar", 6));
}

}  // namespace
