// The registries' link cache against a std::map of the same keys: random
// sets, overwrites, removals and look-ups across its growth, keys packed
// closely in memory so that their slots collide.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "sound/effect.h"
#include "world/environ.h"

namespace {

TEST(LinkCache, AgreesWithAMapThroughSetsAndRemovals) {
  // A few live records as values; keys are only compared, never read.
  std::vector<StorablePtr> holds;
  std::vector<ZytOIDRef<>> values(1);  // values[0]: the null reference
  for (int i = 0; i < 4; ++i) {
    ZytEnvironment* e = new ZytEnvironment();
    holds.emplace_back(e);
    values.emplace_back(e->record());
  }
  std::vector<OIDInfo*> keys;
  for (uintptr_t i = 1; i <= 300; ++i) keys.push_back(reinterpret_cast<OIDInfo*>(i * 16));
  ZytObjectLinkCache cache;
  std::map<const OIDInfo*, size_t> model;
  std::mt19937 rng(28);
  std::uniform_int_distribution<size_t> key(0, keys.size() - 1), value(0, values.size() - 1);
  std::uniform_int_distribution<int> op(0, 9);
  for (int step = 0; step < 20000; ++step) {
    OIDInfo* k = keys[key(rng)];
    const int o = op(rng);
    if (o < 5) {
      const size_t v = value(rng);
      cache.set(k, values[v]);
      model[k] = v;
    } else if (o < 8) {
      cache.remove(k);
      model.erase(k);
    } else if (step % 5000 == 0) {
      cache.clear();
      model.clear();
    }
    ASSERT_EQ(cache.count(), model.size()) << step;
    // Every key agrees after every step: a removal must not hide a later
    // entry of its run.
    for (OIDInfo* probe : keys) {
      const ZytOIDRef<>* found = cache.find(probe);
      const auto at = model.find(probe);
      ASSERT_EQ(found != nullptr, at != model.end()) << step;
      if (found) {
        ASSERT_TRUE(*found == values[at->second]) << step;
      }
    }
  }
  EXPECT_EQ(cache.find(nullptr), nullptr);
  cache.clear();
  EXPECT_EQ(cache.count(), 0u);
}

}  // namespace
