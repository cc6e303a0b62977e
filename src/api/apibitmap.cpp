#include "api/apibitmap.h"

#include "api/zyimp.h"
#include "clip/clip.h"
#include "image/pixmap.h"
#include "image/source.h"
#include "net/stream.h"
#include "utils/result.h"
#include "world/bitmap.h"
#include "world/clipstream.h"

namespace Zy {

namespace {

u32 askBitmap(const Bitmap& bitmap, u32 (ZytBitmap::*question)()) {
  ZytBitmap* b = implOf<ZytBitmap>(bitmap);
  return b ? (b->*question)() : 0;
}

// Encodes the pixmap as PNG into the clip from offset 0; false when no
// writer takes the map or the write fails.
bool writePng(const Clip& clip, Image::Pixmap* pixmap) {
  Net::ReadStream* stream = nullptr;
  if (ZY_FAILED(clip.openStream(&stream)) || !stream) return false;
  Net::WriteStream* out = nullptr;
  bool written = false;
  if (ZY_SUCCEEDED(stream->QueryInterface(Net::WriteStream::IID, reinterpret_cast<void**>(&out))) && out) {
    Image::Destination* writer = Utils::retainObject(Image::openDestination(out, pixmap));
    if (writer) {
      writer->write();
      written = ZY_SUCCEEDED(writer->status());
      Utils::releaseObject(writer);
    }
    out->Release();
  }
  stream->Release();
  return written;
}

// create(name, ..., database) of a bitmap over the clip: none, out of
// memory raised, when the bitmap or its link to the clip cannot be made.
Bitmap createOver(const char* name, const Clip& clip, const Database& database) {
  ZytOIDRef<> c;
  if (ZY_FAILED(refCastRequired(TYPE_CLIP, clip, c))) return Bitmap();
  bool made = true;
  const Bitmap bitmap = createObject<Bitmap>(name, classNameOf<ZytBitmap>(), database, INTERN_PLAIN, [&] {
    ZytBitmap* b = ZytBitmap::make(c);
    made = b != nullptr;
    return b;
  });
  // The store's answer for no object at all is a create failure.
  if (!made) Utils::raiseError(ZY_E_OUTOFMEMORY);
  return bitmap;
}

}  // namespace

Bitmap::Bitmap(const Clip& clip) { *this = createOver(nullptr, clip, Database()); }

Bitmap Bitmap::find(const char* name) { return findByName<Bitmap>(name, classNameOf<ZytBitmap>()); }
Bitmap Bitmap::cast(const Object& object) { return castExact<Bitmap>(object, TYPE_BITMAP); }

Bitmap Bitmap::create(const char* name, const Clip& clip, const Database& database) {
  return createOver(name, clip, database);
}

Bitmap Bitmap::create(const char* name, Image::Pixmap* pixmap, const Database& database) {
  if (!pixmap) {
    Utils::raiseError(ZY_E_INVALIDARG);
    return Bitmap();
  }
  // A bitmap of that name would make the clip an orphan: asked first.
  if (!createNameFree(name, classNameOf<ZytBitmap>())) return Bitmap();
  const Clip clip = Clip::create(name, "image/png", database);
  if (!clip.isValid()) return Bitmap();
  if (!writePng(clip, pixmap)) {
    clip.destroy();
    return Bitmap();
  }
  const Bitmap bitmap = create(name, clip, database);
  if (!bitmap.isValid()) clip.destroy();
  return bitmap;
}

u32 Bitmap::width() const { return askBitmap(*this, &ZytBitmap::getWidth); }
u32 Bitmap::height() const { return askBitmap(*this, &ZytBitmap::getHeight); }
u32 Bitmap::depth() const { return askBitmap(*this, &ZytBitmap::getDepth); }

bool Bitmap::isSquarePowerOfTwo(u32* exponent) const {
  ZytBitmap* b = implOf<ZytBitmap>(*this);
  return b && b->isSquarePowerOfTwo(exponent);
}

String Bitmap::clipName() const {
  const ZytBitmap* b = implOf<ZytBitmap>(*this);
  return String(b ? b->clipName().cStr() : "");
}

}  // namespace Zy
