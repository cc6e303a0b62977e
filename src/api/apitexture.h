// Textures: the images shaders put on surfaces. A texture is a chain of 1
// to 15 mip levels, each a stored bitmap; a frame texture cuts a grid of
// frames out of another texture and shows each placed instance its own
// frame; a camera texture is a square picture of a camera's view. Shaders
// take and give any of the three as a texture effect.
#pragma once

#include "api/apibitmap.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "utils/types.h"

namespace Image {
class Pixmap;
}

namespace Zy {

class Camera;
class Database;
class Instance;
class Playback;

// The codes the calls answer (raised unless marked "not raised"; "the
// handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE another
// class; a refused argument likewise, ZY_E_NULL_HANDLE also for a null one
// where it is required):
// | call                          | codes                                             |
// | find, cast, the name          | none (a null handle)                              |
// | constructors                  |                                                   |
// | Texture::create               | ZY_E_INVALIDARG a level count outside 1 to 15;    |
// |                               | ZY_E_NAME_EXISTS the name is empty or taken;      |
// |                               | ZY_E_CREATE_FAILED the texture cannot be made or  |
// |                               | stored                                            |
// | FrameTexture::create,         | a refused or null source texture or camera;       |
// | CameraTexture::create         | ZY_E_NAME_EXISTS; ZY_E_CREATE_FAILED              |
// | levels, level,                | the handle's codes (0, null, -1)                  |
// | lowestLoadLevel, texture,     |                                                   |
// | rows, columns, camera         |                                                   |
// | setLevel                      | the handle's; a refused or null bitmap;           |
// |                               | ZY_E_INVALIDARG a level past the count, or        |
// |                               | another format than the top level's;              |
// |                               | ZY_E_CREATE_FAILED the bitmap cannot be stored    |
// |                               | with the texture                                  |
// | setLowestLoadLevel            | the handle's; ZY_E_INVALIDARG a level not stored  |
// | setLevelImage                 | the handle's; ZY_E_INVALIDARG a map of another    |
// |                               | format; ZY_E_FAIL (not raised) no driver copy     |
// | setPlayback                   | the handle's; ZY_E_NULL_HANDLE a or b names       |
// |                               | nothing; a refused playback (null unbinds);       |
// |                               | ZY_E_OUTOFMEMORY no memory                        |
// | playback                      | the handle's (a null playback)                    |
// | image (both)                  | the handle's; ZY_E_NULL_HANDLE the source names   |
// |                               | nothing (*out null)                               |
// | setTexture, setCamera         | the handle's; a refused or null texture or camera |
// | setRows, setColumns           | the handle's; ZY_E_INVALIDARG zero                |
// | setFrame                      | the handle's; a refused or null instance;         |
// |                               | ZY_E_OUTOFMEMORY no memory                        |
// | frame                         | the handle's; a refused or null instance (0)      |
class TextureEffect : public Object {
public:
  TextureEffect() {}
  // Any of the three kinds.
  static TextureEffect cast(const Object& object);
  static u32 typeId() { return TYPE_TEXTURE_EFFECT; }
};

class Texture : public TextureEffect {
public:
  enum : u32 { MAX_LEVELS = 15 };

  Texture() {}
  explicit Texture(const char* name);
  static Texture find(const char* name);
  static Texture cast(const Object& object);
  static u32 typeId() { return TYPE_TEXTURE; }
  // 1 to 15 empty levels; another count raises ZY_E_INVALIDARG and answers the
  // null texture.
  static Texture create(const char* name, u32 levels, const Database& database);

  // 0 when unresolved.
  u32 levels() const;
  // The level's bitmap; null for an empty level or one past the count.
  Bitmap level(u32 level) const;
  // The top level (levels - 1) fixes the pixel format; a lower level of
  // another format is refused with ZY_E_INVALIDARG once the top is set. A level
  // past the count is refused too. The bitmap is stored with the texture.
  ZyResult setLevel(u32 level, const Bitmap& bitmap) const;
  // The level chosen, else the lowest stored one; -1 when none is stored
  // or the handle does not resolve.
  s32 lowestLoadLevel() const;
  // Only a stored level, else ZY_E_INVALIDARG; 0 goes back to "not chosen".
  ZyResult setLowestLoadLevel(u32 level) const;
  // Replaces the driver's copy of a level and the levels derived below it;
  // ZY_E_FAIL while the driver holds no copy, ZY_E_INVALIDARG for a map of
  // another format. The stored levels do not change.
  ZyResult setLevelImage(u32 level, Image::Pixmap* pixmap) const;
  // The playback that moves the texture coordinates of what is drawn for
  // the pair (a, b); a null playback unbinds it. a and b must resolve.
  ZyResult setPlayback(const Object& a, const Object& b, const Playback& playback) const;
  Playback playback(const Object& a, const Object& b) const;
  // The decoded top level (one count for the caller) in *out; null when
  // either handle does not resolve or nothing is stored.
  void image(Image::Pixmap** out, const Object& source) const;
};

class FrameTexture : public TextureEffect {
public:
  FrameTexture() {}
  explicit FrameTexture(const char* name);
  static FrameTexture find(const char* name);
  static FrameTexture cast(const Object& object);
  static u32 typeId() { return TYPE_FRAME_TEXTURE; }
  // The source must resolve.
  static FrameTexture create(const char* name, const Texture& source, u16 rows, u16 columns,
                             const Database& database);

  Texture texture() const;
  u16 rows() const;
  u16 columns() const;
  // The source must resolve.
  ZyResult setTexture(const Texture& source) const;
  // 0 is refused with ZY_E_INVALIDARG.
  ZyResult setRows(u16 rows) const;
  ZyResult setColumns(u16 columns) const;
  // Both handles must resolve.
  ZyResult setFrame(u16 frame, const Instance& instance) const;
  // 0 for an instance never set, and when a handle does not resolve.
  u16 frame(const Instance& instance) const;
};

class CameraTexture : public TextureEffect {
public:
  CameraTexture() {}
  explicit CameraTexture(const char* name);
  static CameraTexture find(const char* name);
  static CameraTexture cast(const Object& object);
  static u32 typeId() { return TYPE_CAMERA_TEXTURE; }
  // The camera must resolve; the picture is 2^sizeExponent pixels on a
  // side.
  static CameraTexture create(const char* name, const Camera& camera, u32 sizeExponent, const Database& database);

  Camera camera() const;
  ZyResult setCamera(const Camera& camera) const;
  // The camera's view rendered now (one count for the caller) in *out.
  void image(Image::Pixmap** out, const Object& source) const;
};

}  // namespace Zy
