// Clip streams over a volume file: every clip the volume indexes is read
// through a clip stream with its packets on disc only (their bytes come
// straight from the file), in pieces of varying sizes to its end, then
// decoded in bands when its content type names a picture. A read never
// gives more than asked or past the clip's last packet, answers whether it
// read anything, and the position follows the bytes read.
#include <new>

#include "clip/clip.h"
#include "fuzz.h"
#include "image/pixmap.h"
#include "image/source.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "net/stream.h"
#include "volume_media.h"
#include "world/clipstream.h"

namespace {

const char kName[] = "fuzz.zy";
constexpr int kMaxClips = 64;

void readThrough(const ZytOIDRefBase& ref, const ZytClip& clip, size_t seed) {
  u64 end = 0;
  for (u32 i = 0; i < clip.packetCount(); ++i) {
    const u64 e = u64(clip.entryAt(i).start) + clip.entryAt(i).size;
    if (e > end) end = e;
  }
  Net::ReadStream* in = ZytClipStream::open(ref);
  if (!in) return;
  const ZytClipStream* stream = static_cast<ZytClipStream*>(in);
  hostmem::Vector<u8> buffer(1 << 16);
  u64 total = 0;
  for (u32 calls = 0; calls < 4096; ++calls) {
    const u32 ask = 1 + u32((seed + calls * 7919u) % buffer.size());
    u32 got = 0;
    const int answer = in->read(buffer.data(), ask, &got);
    fuzz::check(got <= ask, "read more than asked");
    fuzz::check((answer != 0) == (got != 0), "answer disagrees with the bytes read");
    total += got;
    fuzz::check(stream->position() == total, "position does not follow the bytes read");
    fuzz::check(total <= end, "read past the clip's last packet");
    if (!answer) break;
  }
  in->Release();
}

void decodeThrough(const ZytOIDRefBase& ref, size_t seed) {
  Net::ReadStream* in = ZytClipStream::open(ref);
  if (!in) return;
  Image::Source* source = Utils::retainObject(Image::openSource(in));
  in->Release();
  if (!source) return;
  const u32 w = source->width(), h = source->height();
  if (u64(w) * h <= 512 * 512) {
    // Short of memory there may be no map to decode into.
    Image::Pixmap* map = Utils::retainObject(new (std::nothrow) Image::Pixmap(w, h, source->format()));
    const u32 band = 1 + u32(seed % 7);
    if (map && !map->lackedMemory())
      for (u32 calls = 0; !source->read(map, band); ++calls) fuzz::check(calls <= h, "decoding never finishes");
    Utils::releaseObject(map);
  }
  Utils::releaseObject(source);
}

void readClips(size_t seed) {
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* volume = nullptr;
  if (store->openVolume(String(kName), VolumeHeader::ACCESS_READ_ONLY, 1, ObjectStore::MODE_READ, &volume) != ZY_OK ||
      !volume)
    return;
  // Only the clips are loaded: their packets stay on disc.
  const ZytOIDRef<> clipClass = volume->index() ? volume->index()->findByName(clipClassName()) : ZytOIDRef<>();
  int n = 0;
  for (ObjectStoreIterator it(volume, clipClass.oid()); !clipClass.isNull() && it.isValid() && n < kMaxClips;
       it.next(), ++n) {
    const ZytOIDRef<> ref = it.current();
    StorablePtr hold;
    if (ZY_FAILED(ref.deref(hold)) || hold.isNull()) continue;
    const ZytClip* clip = dynamic_cast<ZytClip*>(hold.get());
    if (!clip) continue;
    readThrough(ref, *clip, seed);
    decodeThrough(ref, seed);
  }
  store->closeVolume(volume);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::startVolumeTarget(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::putVolume(kName, data, size);
  readClips(size);
  fuzz::forgetVolume();
  return 0;
}
