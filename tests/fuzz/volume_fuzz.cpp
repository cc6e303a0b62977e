// Volumes: the input is a volume file behind an in-memory media. It is
// opened read-only, its knowledge-base scope (if any) is opened and every
// object it indexes is loaded; then the same is done through a writable
// open (recovery and the free-space checks), which is flushed and closed.
// Every class a volume may name is linked in, the fuzz classes included.
// The media makes element checksums right as it reads them.
#include "fuzz.h"
#include "fuzz_classes.h"
#include "kernel/kb/kb.h"
#include "kernel/store/budget.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "volume_media.h"

namespace {

const char kName[] = "fuzz.zy";
// Enough objects to reach every kind a small volume holds.
constexpr int kMaxObjects = 512;

void loadObjects(VolumeHeader* volume) {
  int n = 0;
  for (ObjectStoreIterator it(volume, OID::null()); it.isValid() && n < kMaxObjects; it.next(), ++n) {
    const ZytOIDRef<> ref = it.current();
    StorablePtr object;
    if (ZY_FAILED(ref.deref(object)) || object.isNull()) continue;
    (void)object->memorySize();
    (void)object->className();
  }
}

void openAndLoad(bool writable) {
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* volume = nullptr;
  const u32 access = writable ? VolumeHeader::ACCESS_WRITE : VolumeHeader::ACCESS_READ_ONLY;
  const u32 mode = writable ? ObjectStore::MODE_READ | ObjectStore::MODE_WRITE | ObjectStore::MODE_TARGET
                            : ObjectStore::MODE_READ;
  if (store->openVolume(String(kName), access, 1, mode, &volume) != ZY_OK || !volume) return;
  KnowledgeBase* kb = KnowledgeBase::instance();
  const bool scoped = kb->openVolumeScope(volume) == ZY_OK;
  loadObjects(volume);
  if (scoped) kb->closeVolumeScope(volume);
  if (writable) store->flushAll();
  store->closeVolume(volume);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::startVolumeTarget(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::putVolume(kName, data, size);
  openAndLoad(false);
  openAndLoad(true);
  fuzz::forgetVolume();
  return 0;
}
