// Bitmaps: stored images. A bitmap names a clip that holds an encoded PNG,
// JPEG, TGA or BMP file; its size and depth are read from the file's
// header on every question. A pixmap can be exported as a PNG clip with a
// bitmap over it.
#pragma once

#include "api/apistring.h"
#include "api/clip.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "utils/types.h"

namespace Image {
class Pixmap;
}

namespace Zy {

class Database;

// The codes the calls raise:
// | call                    | codes                                                 |
// | Bitmap(clip),           | ZY_E_NULL_HANDLE the clip is null or not loadable;    |
// | create(name, clip, ...) | ZY_E_WRONG_TYPE no clip; ZY_E_NAME_EXISTS the name is |
// |                         | empty or taken; ZY_E_CREATE_FAILED the bitmap cannot  |
// |                         | be made or stored                                     |
// | create(name, pixmap,...)| ZY_E_INVALIDARG a null pixmap; ZY_E_NAME_EXISTS; the  |
// |                         | codes of making the clip and the bitmap (see          |
// |                         | Clip::create); none when the PNG cannot be written (a |
// |                         | null bitmap)                                          |
// | find, cast              | none (a null bitmap)                                  |
// | width, height, depth,   | ZY_E_NULL_HANDLE the handle names nothing loadable;   |
// | isSquarePowerOfTwo,     | ZY_E_WRONG_TYPE no bitmap (0, false, "")              |
// | clipName                |                                                       |
class Bitmap : public Object {
public:
  Bitmap() {}
  // A new transient bitmap over the clip, which must resolve.
  explicit Bitmap(const Clip& clip);

  static Bitmap find(const char* name);
  static Bitmap cast(const Object& object);
  static u32 typeId() { return TYPE_BITMAP; }
  // A bitmap over the clip, which must resolve.
  static Bitmap create(const char* name, const Clip& clip, const Database& database);
  // The pixmap encoded as PNG into a new clip of the same name, with a
  // bitmap over it. Nothing is left behind when any step fails.
  static Bitmap create(const char* name, Image::Pixmap* pixmap, const Database& database);

  // 0 when the image cannot be read or the handle does not resolve.
  u32 width() const;
  u32 height() const;
  // Bits per pixel of the image's format.
  u32 depth() const;
  // True for a square image whose side is a power of two; *exponent then
  // (and for any other square) takes the smallest n with 2^n >= side.
  bool isSquarePowerOfTwo(u32* exponent) const;
  String clipName() const;
};

}  // namespace Zy
