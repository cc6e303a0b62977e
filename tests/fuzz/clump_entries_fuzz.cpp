// Clumps from a volume: the input is a volume file holding clumps and
// clump trees. Every clump's entries are planned into read-aheads and
// restored from their elements as a clump load would, and every tree is
// asked for its slots. Stored class indexes and element ranges may lie
// outside the class table or the file: such entries must be skipped, the
// planning must end and never plan a read-ahead past its limit or the
// file's end.
#include "fuzz.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "residency/clump.h"
#include "volume_media.h"

namespace {

const char kName[] = "clump.zy";
constexpr int kMaxObjects = 256;
constexpr u32 kMaxEntries = 4096;

void planAll(const ZytClump* clump, u64 fileEnd) {
  u32 position = 0, rounds = 0;
  while (position < clump->entryCount()) {
    const u32 before = position;
    u32 start = 0, length = 0;
    clump->planReadAhead(position, fileEnd, start, length);
    fuzz::check(position > before, "planning did not move on");
    fuzz::check(length <= ZytClump::largestReadAhead(), "read-ahead past its limit");
    fuzz::check((u64)start + length <= fileEnd, "read-ahead past the file");
    fuzz::check(++rounds <= clump->entryCount(), "planning did not end");
  }
}

void exercise(ZytStorableBase* object, VolumeHeader* volume) {
  ObjectStore* store = ObjectStore::instance();
  if (ZytClump* clump = dynamic_cast<ZytClump*>(object)) {
    planAll(clump, volume->fileSize());
    for (u32 i = 0; i < clump->entryCount() && i < kMaxEntries; ++i) {
      const ZytClumpEntry& e = clump->entry(i);
      ZytOIDRef<> ref;
      store->find(e.object, ref, nullptr);
      if (ref.isNull() || ref->isLoaded() || ref == clump->record()) continue;
      StorablePtr restored;
      if (clump->loadEntry(i, ref, restored))
        fuzz::check(clump->isRestorable(i, volume->fileSize()), "a damaged entry was restored");
    }
    (void)clump->describe();
    clump->prepareSave(0);
    return;
  }
  if (ZytClumpTree* tree = dynamic_cast<ZytClumpTree*>(object)) {
    for (u32 i = 0; i < tree->slotCount() && i < kMaxEntries; ++i) {
      const ZytClumpSlot s = tree->slotAt(i);
      fuzz::check(tree->findSlot(s.source, s.destination) != nullptr, "a slot is not found by its key");
      (void)tree->findClump(s.source, s.destination);
      tree->releaseClump(s.destination);
    }
    tree->prepareSave(0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::startVolumeTarget(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::putVolume(kName, data, size);
  for (bool writable : {false, true}) fuzz::visitVolume(kName, writable, kMaxObjects, &exercise);
  fuzz::forgetVolume();
  return 0;
}
