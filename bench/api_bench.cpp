// The API's handles: copying, assigning and dropping handles of loaded
// objects against std::shared_ptr; and a frame's worth of look-ups and
// resolves of 100,000 loaded objects with the purge that ends the frame,
// against look-ups of the same ids in a std::map.
#include <map>
#include <memory>
#include <vector>

#include "api/handle.h"
#include "api/nsid.h"
#include "api/zyimp.h"
#include "benchmain.h"
#include "kernel/store/storable.h"

namespace {

const int kCopies = 10000000;
const int kHeld = 1000;
const int kObjects = 100000;

// A small loaded object.
class Item : public ZytStorable<Item> {
public:
  explicit Item(u32 n) : number(n) {}
  u32 number;
};

// Objects, their handles and their records, made once.
struct Objects {
  explicit Objects(int n) {
    references.reserve(n);
    handles.reserve(n);
    for (int i = 0; i < n; ++i) {
      Item* item = new Item((u32)i);
      references.push_back(ZytOIDRef<>(item->record()));
      handles.push_back(Zy::handleFor<Zy::Object>(references.back()));
    }
  }
  std::vector<ZytOIDRef<>> references;
  std::vector<Zy::Object> handles;
};

Objects& objects(int n) {
  static std::map<int, Objects*> made;
  Objects*& o = made[n];
  if (!o) o = new Objects(n);
  return *o;
}

void BM_HandleCopyAssignDrop(benchmark::State& state) {
  const std::vector<Zy::Object>& held = objects(kHeld).handles;
  for (auto _ : state) {
    Zy::Object kept;
    for (int i = 0; i < kCopies; ++i) {
      Zy::Object copy(held[i % kHeld]);
      kept = copy;
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kCopies);
}
BENCHMARK(BM_HandleCopyAssignDrop)->Unit(benchmark::kMillisecond);

void BM_SharedPtrCopyAssignDrop(benchmark::State& state) {
  std::vector<std::shared_ptr<Item>> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(std::make_shared<Item>((u32)i));
  for (auto _ : state) {
    std::shared_ptr<Item> kept;
    for (int i = 0; i < kCopies; ++i) {
      std::shared_ptr<Item> copy(held[i % kHeld]);
      kept = copy;
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kCopies);
}
BENCHMARK(BM_SharedPtrCopyAssignDrop)->Unit(benchmark::kMillisecond);

void BM_FindResolvePurge(benchmark::State& state) {
  Objects& all = objects(kObjects);
  Zy::SidTable& table = Zy::SidTable::instance();
  u64 sum = 0;
  for (auto _ : state) {
    for (const ZytOIDRef<>& reference : all.references) {
      ZytStorableBase* object = nullptr;
      table.resolveImpl(table.sidFor(reference), object, true);
      sum += static_cast<Item*>(object)->number;
    }
    table.purge();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_FindResolvePurge)->Unit(benchmark::kMillisecond);

void BM_MapFind(benchmark::State& state) {
  Objects& all = objects(kObjects);
  std::map<OID, Item*> map;
  for (const ZytOIDRef<>& reference : all.references) {
    StorablePtr p;
    reference.deref(p);
    map[reference.oid()] = p.as<Item>();
  }
  u64 sum = 0;
  for (auto _ : state) {
    for (const ZytOIDRef<>& reference : all.references) sum += map.find(reference.oid())->second->number;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_MapFind)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A hundred thousand objects with their records and entries.
  return runWithHeapLimit(argc, argv, "0x10000000");
}
