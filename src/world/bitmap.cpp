#include "world/bitmap.h"

#include <new>

#include "clip/clip.h"
#include "image/pixmap.h"
#include "image/source.h"
#include "kernel/kb/kb.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "utils/result.h"
#include "utils/vector.h"
#include "world/clipstream.h"
#include "world/storedtext.h"

ZY_DECLARE_STORED(ZytBitmap, "LZytStorable<LZytBitmap;>;", ZY_FIELD("LOwnedCString;", m_clipName))

namespace {

// The bitmap clip registry: each bitmap's record (not counted; the entry
// goes with the bitmap) to its clip.
struct ClipEntry {
  OIDInfo* bitmap;
  ZytOIDRef<> clip;
};

struct ByBitmap {
  static bool less(const ClipEntry& a, const ClipEntry& b) { return a.bitmap < b.bitmap; }
  static bool equal(const ClipEntry& a, const ClipEntry& b) { return a.bitmap == b.bitmap; }
};

typedef Utils::OrderedVector<ClipEntry, ByBitmap> ClipRegistry;

// Made on first use.
ClipRegistry*& registry() {
  static ClipRegistry* r = nullptr;
  return r;
}

ClipEntry* findEntry(OIDInfo* bitmap, u32* position) {
  ClipRegistry* r = registry();
  if (!r) return nullptr;
  const ClipEntry key = {bitmap, ZytOIDRef<>()};
  return r->findPosition(key, position) ? &(*r)[*position] : nullptr;
}

// False when there was no room for the entry.
bool recordClip(OIDInfo* bitmap, const ZytOIDRefBase& clip) {
  if (!bitmap) return false;
  u32 position = 0;
  if (ClipEntry* e = findEntry(bitmap, &position)) {
    e->clip = clip;
    return true;
  }
  if (!registry()) registry() = new (std::nothrow) ClipRegistry();
  return registry() && registry()->insert(ClipEntry{bitmap, ZytOIDRef<>(clip)}) >= 0;
}

}  // namespace

ZytBitmap::ZytBitmap() {}

ZytBitmap* ZytBitmap::make(const ZytOIDRefBase& clip) {
  ZytBitmap* made = wholeOrNull(new (std::nothrow) ZytBitmap());
  if (made && ZY_FAILED(made->attachClip(clip))) {
    // The record lets the bitmap go.
    const ZytOIDRef<> record(made->record());
    made = nullptr;
  }
  if (!made) Utils::raiseError(ZY_E_OUTOFMEMORY);
  return made;
}

ZytBitmap::ZytBitmap(const OID* id) : ZytKnowable<ZytBitmap>(id) {}

ZytBitmap::~ZytBitmap() {
  u32 position = 0;
  if (findEntry(record().record(), &position)) registry()->removeAt(position);
}

void ZytBitmap::resetRegistry() {
  delete registry();
  registry() = nullptr;
}

String ZytBitmap::clipName() const { return storedText(m_clipName); }

ZyResult ZytBitmap::attachClip(const ZytOIDRefBase& clip) {
  // A name lookup refused memory may have missed the clip's name.
  const u32 refused = Utils::Allocator::refusedRequests();
  String name;
  KnowledgeBase* kb = KnowledgeBase::instance();
  if (!clip.isNull() && kb) {
    ZytOIDRef<> concept;
    kb->conceptOfObject(clip, concept);
    if (!concept.isNull()) name = KnowledgeBase::objectName(concept);
  }
  OwnedCString stored(name.cStr());
  if (Utils::refusedSince(refused) || stored.length() != name.length()) return ZY_E_OUTOFMEMORY;
  // A named clip is found again by its stored name; an unnamed one only
  // through the registry.
  if (!recordClip(record().record(), clip) && name.isEmpty()) return ZY_E_OUTOFMEMORY;
  m_clipName.swap(stored);
  setModified(true);
  return ZY_OK;
}

ZytOIDRef<> ZytBitmap::getClip() {
  u32 position = 0;
  if (const ClipEntry* e = findEntry(record().record(), &position)) return e->clip;
  ZytOIDRef<> clip;
  KnowledgeBase* kb = KnowledgeBase::instance();
  const String name = clipName();
  if (kb && !name.isEmpty()) kb->findNamedObject(name.cStr(), clipClassName().cStr(), clip);
  // A look-up aid: without room the clip is found again by its stored name.
  if (!clip.isNull()) (void)recordClip(record().record(), clip);
  return clip;
}

Image::Source* ZytBitmap::openDecoder() {
  const u32 refused = Utils::Allocator::refusedRequests();
  const ZytOIDRef<> clip = getClip();
  Net::ReadStream* stream = ZytClipStream::open(clip);
  if (!stream) {
    if (Utils::refusedSince(refused)) Utils::raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }
  Image::Source* reader = Utils::retainObject(Image::openSource(stream));
  if (!reader && Utils::refusedSince(refused)) {
    // A decoder that found no memory (its state, the header's buffers, the
    // type's copy) is no unknown format: the bitmap reads on a later try.
    // Named from the stored text: a copy may find no memory either.
    const char* name = m_clipName.chars() ? m_clipName.chars() : "";
    Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "render", -3, "bitmap", 141,
                           "Could not unpack texture %.*s, out of memory",
                           (int)strnlen(name, m_clipName.size()), name);
    Utils::raiseError(ZY_E_OUTOFMEMORY);
  } else if (!reader) {
    StorablePtr hold;
    const ZytClip* c = nullptr;
    if (!clip.isNull() && ZY_SUCCEEDED(clip.deref(hold))) c = dynamic_cast<ZytClip*>(hold.get());
    String type;
    const bool read = c && ZY_SUCCEEDED(c->contentTypeField(1, type));
    Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "render", -3, "bitmap", 141,
                           "Could not unpack texture %s, unknown texture format %s", clipName().cStr(),
                           read ? type.cStr() : c ? "(not read: out of memory)" : "");
  }
  stream->Release();
  return reader;
}

Image::Pixmap* ZytBitmap::decodeInto() {
  Image::Source* reader = openDecoder();
  if (!reader) return nullptr;
  Image::Pixmap* pixmap = Utils::retainObject(new (std::nothrow) Image::Pixmap(reader->width(), reader->height(), reader->format()));
  if (pixmap) reader->read(pixmap, 0);
  if (pixmap && (!reader->isOpen() || !pixmap->hasPixels())) {
    Utils::releaseObject(pixmap);
    pixmap = nullptr;
  }
  Utils::releaseObject(reader);
  return pixmap;
}

namespace {

// What a reader opened for one question answers; 0 without one.
template <typename F>
u32 askReader(ZytBitmap* bitmap, F question) {
  Image::Source* reader = bitmap->openDecoder();
  if (!reader) return 0;
  const u32 answer = question(reader);
  Utils::releaseObject(reader);
  return answer;
}

}  // namespace

u32 ZytBitmap::getWidth() {
  return askReader(this, [](Image::Source* r) { return r->width(); });
}

u32 ZytBitmap::getHeight() {
  return askReader(this, [](Image::Source* r) { return r->height(); });
}

u32 ZytBitmap::getDepth() {
  return askReader(this, [](Image::Source* r) { return r->format() ? (u32)r->format()->bitsPerPixel() : 0u; });
}

bool ZytBitmap::isSquarePowerOfTwo(u32* n) {
  u32 width = 0, height = 0;
  askReader(this, [&](Image::Source* r) {
    width = r->width();
    height = r->height();
    return 0u;
  });
  if (!width || !height || width != height) return false;
  u32 exponent = 0;
  if (width > 1) {
    exponent = 1;
    while (((u64)1 << exponent) < width) ++exponent;
  }
  if (n) *n = exponent;
  return ((u64)1 << exponent) == width;
}

void ZytBitmap::queueDependencies(World::ZytSimpleLoadObject* load) {
  World::ZytSimpleLoadObject::queueDependency(load, getClip());
}
