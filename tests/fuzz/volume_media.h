// The media of the fuzz targets that take a volume file: in memory, with
// element checksums made right as elements are read, so that changed bytes
// reach the readers behind the check instead of all stopping there. (An
// element is read with its head in one piece of exactly the length the
// reader expects, which is what the checksum covers.)
#pragma once

#include <cstdint>
#include <string>

#include "fuzz.h"
#include "kernel/kb/kb.h"
#include "kernel/store/budget.h"
#include "kernel/store/dstream.h"
#include "kernel/store/memmedia.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "support/letgo.h"

namespace fuzz {

class ChecksummedMedia : public MemMedia {
public:
  explicit ChecksummedMedia(const char* name) : MemMedia(name) {}
  ZyResult read(void* buffer, u32 count, u32& transferred) override {
    const ZyResult r = MemMedia::read(buffer, count, transferred);
    u8* bytes = static_cast<u8*>(buffer);
    if (ZY_SUCCEEDED(r) && count > VolumeHeader::HEAD_SIZE && (word(bytes) & 0xFFFF0000u) == VolumeHeader::ELEMENT_TAG) {
      const u32 crc = DStream::crc32Xfer(bytes + VolumeHeader::HEAD_SIZE, count - VolumeHeader::HEAD_SIZE);
      for (int i = 0; i < 4; ++i) bytes[12 + i] = u8(crc >> (8 * i));
    }
    return r;
  }

private:
  static u32 word(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
};

inline RAMedia* checksummedMedia(const String& path) { return new (std::nothrow) ChecksummedMedia(path.cStr()); }

// Start-up of a target: quiet logs, volumes on the media above.
inline int startVolumeTarget() {
  quietLog();
  VolumeHeader::setMediaFactory(&checksummedMedia);
  return 0;
}

// The input as the one file there is.
inline void putVolume(const char* name, const uint8_t* data, size_t size) {
  OwnMemory own;
  MemFiles::reset();
  MemFiles::put(name, std::string(reinterpret_cast<const char*>(data), size));
}

// Opens the one volume (for writing or not), hands each of its stored
// objects (at most maxObjects) to visit(object, volume), flushes when
// writable, lets go of what it loaded and closes it.
template <typename Visit>
void visitVolume(const char* name, bool writable, int maxObjects, Visit visit) {
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* volume = nullptr;
  const u32 access = writable ? VolumeHeader::ACCESS_WRITE : VolumeHeader::ACCESS_READ_ONLY;
  const u32 mode = writable ? ObjectStore::MODE_READ | ObjectStore::MODE_WRITE | ObjectStore::MODE_TARGET
                            : ObjectStore::MODE_READ;
  if (store->openVolume(String(name), access, 1, mode, &volume) != ZY_OK || !volume) return;
  int n = 0;
  for (ObjectStoreIterator it(volume, OID::null()); it.isValid() && n < maxObjects; it.next(), ++n) {
    StorablePtr object;
    if (ZY_FAILED(it.current().deref(object)) || object.isNull()) continue;
    visit(object.get(), volume);
  }
  if (writable) store->flushAll();
  letGoOfLoaded(volume, (u32)maxObjects);
  store->closeVolume(volume);
}

// What one input leaves behind: the knowledge base and the budget's counts.
inline void forgetVolume() {
  KnowledgeBase::reset();
  MemoryBudget::instance().resetForTesting();
}

}  // namespace fuzz
