/*
 * Makes, finds and changes three kinds of texture through handles: mipmapped textures, frame
 * textures that take their picture from another texture, and camera textures. A create call checks
 * its arguments before createObject runs its factory. Setters resolve their own handle first, then
 * the objects passed in, and change the texture only when all of these pass; getters answer with a
 * null handle or a fixed number instead of a code. Texture and CameraTexture share effectImage for
 * their current picture, and setLevel keeps a level's bitmap stored along with its texture.
 */
#include "api/apitexture.h"

#include <new>

#include "api/apicamera.h"
#include "api/apiinst.h"
#include "api/apiplayback.h"
#include "api/zyimp.h"
#include "image/pixmap.h"
#include "kernel/store/storei.h"
#include "utils/log.h"
#include "world/camera.h"
#include "world/frametex.h"
#include "world/texture.h"
#include "world/world.h"

namespace Zy {

namespace {

// Null when the world has no current client; effectImage then decodes with a null manager.
World::CacheManager* currentCacheManager() {
  const ZytWorldClient* client = ZytWorld::instance()->currentClient();
  return client ? client->manager : nullptr;
}

// The effect's current picture for a source that resolves.
void effectImage(const SidHandle& effect, Image::Pixmap** out, const Object& source) {
  // Without a place for the picture, nothing is resolved or decoded.
  if (!out) return;
  *out = nullptr;
  // The output is already null here, so when either handle fails the caller is not left with an
  // old pointer. The source only has to have a record; the decode itself does not use it.
  ZytTextureEffect* e = nullptr;
  if (ZY_FAILED(resolveAs(effect, e)) || recordOf(source, true).isNull()) return;
  *out = e->decodeLevel(currentCacheManager());
}

// Puts the level's bitmap where the texture is stored; a texture in no
// volume keeps its bitmaps in memory with it.
ZyResult storeWithTexture(const ZytTexture* texture, const ZytOIDRefBase& bitmap) {
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* volume = store->volumeOf(texture->record());
  // There is nothing to do in two cases: the texture is in no volume, or the bitmap is already in
  // one, which need not be the texture's.
  if (!volume || store->volumeOf(bitmap)) return ZY_OK;
  return store->intern(bitmap, volume) ? ZY_OK : Utils::raiseError(ZY_E_CREATE_FAILED);
}

}  // namespace

TextureEffect TextureEffect::cast(const Object& object) {
  return castIsA<TextureEffect>(object, TYPE_TEXTURE_EFFECT);
}

// ------------------------------------------------------------------ textures

Texture::Texture(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytTexture>())); }
Texture Texture::find(const char* name) { return findByName<Texture>(name, classNameOf<ZytTexture>()); }
Texture Texture::cast(const Object& object) { return castExact<Texture>(object, TYPE_TEXTURE); }

Texture Texture::create(const char* name, u32 levels, const Database& database) {
  // The range is checked before the factory narrows the count to u8, a cast that would turn 257
  // into 1.
  if (levels < 1 || levels > MAX_LEVELS) {
    Utils::raiseError(ZY_E_INVALIDARG);
    return Texture();
  }
  return createObject<Texture>(name, classNameOf<ZytTexture>(), database, INTERN_WITH_REFERENCES, [levels] {
    ZytTexture* t = new (std::nothrow) ZytTexture((u8)levels);
    // A texture whose level count differs from the request is deleted, and the factory answers
    // null just as it does without memory.
    if (t && t->levelCount() != levels) {
      delete t;
      t = nullptr;
    }
    return t;
  });
}

u32 Texture::levels() const {
  ZytTexture* t = implOf<ZytTexture>(*this);
  return t ? t->levelCount() : 0;
}

Bitmap Texture::level(u32 level) const {
  ZytTexture* t = implOf<ZytTexture>(*this);
  return t ? handleFor<Bitmap>(t->getLevel(level)) : Bitmap();
}

ZyResult Texture::setLevel(u32 level, const Bitmap& bitmap) const {
  ZytTexture* t = nullptr;
  ZyResult r = resolveAs(*this, t);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> b;
  // The bitmap is required, so this call cannot be used to empty a level.
  r = refCastRequired(TYPE_BITMAP, bitmap, b);
  if (ZY_FAILED(r)) return r;
  // Levels count from 0: a texture with 4 levels accepts 0 to 3.
  if (level >= t->levelCount()) return Utils::raiseError(ZY_E_INVALIDARG);
  // A copy of the old reference, taken before addMipLevel replaces it, so that the level can be
  // put back if storing fails.
  const ZytOIDRef<> before = t->getLevel(level);
  r = t->addMipLevel(level, b);
  if (ZY_FAILED(r)) return r;
  r = storeWithTexture(t, b);
  // A bitmap that cannot be stored with the texture would leave a level
  // the next load cannot find.
  if (ZY_FAILED(r)) t->addMipLevel(level, before);
  return r;
}

// An unresolved handle gives -1, because 0 is itself a level.
s32 Texture::lowestLoadLevel() const {
  ZytTexture* t = implOf<ZytTexture>(*this);
  return t ? t->lowestLoadLevel() : -1;
}

ZyResult Texture::setLowestLoadLevel(u32 level) const {
  ZytTexture* t = nullptr;
  const ZyResult r = resolveAs(*this, t);
  if (ZY_FAILED(r)) return r;
  // The range test comes first, so getLevel is asked only about a level the texture has. A level
  // inside the range but without a bitmap is refused as well.
  if (level >= t->levelCount() || t->getLevel(level).isNull()) {
    debugTrace("api", 0, "Mip level does not have persistent data");
    return Utils::raiseError(ZY_E_INVALIDARG);
  }
  return t->setLowestLoadLevel((u8)level);
}

ZyResult Texture::setLevelImage(u32 level, Image::Pixmap* pixmap) const {
  ZytTexture* t = nullptr;
  const ZyResult r = resolveAs(*this, t);
  if (ZY_FAILED(r)) return r;
  return t->writeLevelPixmap(level, pixmap);
}

ZyResult Texture::setPlayback(const Object& a, const Object& b, const Playback& playback) const {
  ZytTexture* t = nullptr;
  ZyResult r = resolveAs(*this, t);
  if (ZY_FAILED(r)) return r;
  // The two records together are the key for the playback, so both must be there before anything
  // is set.
  const ZytOIDRef<> keyA(recordOf(a, true)), keyB(recordOf(b, true));
  if (keyA.isNull() || keyB.isNull()) return ZY_E_NULL_HANDLE;
  ZytOIDRef<> p;
  // Unlike the two keys, the playback may be null: refCast accepts that where refCastRequired
  // would refuse it.
  r = refCast(TYPE_PLAYBACK, playback, p);
  if (ZY_FAILED(r)) return r;
  return t->setTextureTransform(keyA, keyB, p);
}

// Looks the playback up with a and b in the order setPlayback passes them. A missing texture or
// key gives a null playback.
Playback Texture::playback(const Object& a, const Object& b) const {
  ZytTexture* t = implOf<ZytTexture>(*this);
  const ZytOIDRef<> keyA(recordOf(a)), keyB(recordOf(b));
  if (!t || keyA.isNull() || keyB.isNull()) return Playback();
  return handleFor<Playback>(t->getTextureTransform(keyA, keyB));
}

void Texture::image(Image::Pixmap** out, const Object& source) const { effectImage(*this, out, source); }

// ------------------------------------------------------------ frame textures

FrameTexture::FrameTexture(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytFrameTexture>())); }
FrameTexture FrameTexture::find(const char* name) {
  return findByName<FrameTexture>(name, classNameOf<ZytFrameTexture>());
}
FrameTexture FrameTexture::cast(const Object& object) { return castExact<FrameTexture>(object, TYPE_FRAME_TEXTURE); }

FrameTexture FrameTexture::create(const char* name, const Texture& source, u16 rows, u16 columns,
                                  const Database& database) {
  ZytOIDRef<> s;
  // The source is checked before createObject runs, so a missing or refused one makes no object
  // under the name.
  if (ZY_FAILED(refCastRequired(TYPE_TEXTURE, source, s))) return FrameTexture();
  return createObject<FrameTexture>(name, classNameOf<ZytFrameTexture>(), database, INTERN_WITH_REFERENCES,
                                    [&] { return new (std::nothrow) ZytFrameTexture(s, rows, columns); });
}

Texture FrameTexture::texture() const {
  const ZytFrameTexture* f = implOf<ZytFrameTexture>(*this);
  return f ? handleFor<Texture>(f->sourceTexture()) : Texture();
}

// Gives 0 when the handle does not resolve; columns does the same.
u16 FrameTexture::rows() const {
  const ZytFrameTexture* f = implOf<ZytFrameTexture>(*this);
  return f ? f->rows() : 0;
}

u16 FrameTexture::columns() const {
  const ZytFrameTexture* f = implOf<ZytFrameTexture>(*this);
  return f ? f->columns() : 0;
}

ZyResult FrameTexture::setTexture(const Texture& source) const {
  ZytFrameTexture* f = nullptr;
  ZyResult r = resolveAs(*this, f);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> s;
  // A null source is refused, so this call cannot leave the frame texture without a texture.
  r = refCastRequired(TYPE_TEXTURE, source, s);
  if (ZY_FAILED(r)) return r;
  return f->setSourceTexture(s);
}

ZyResult FrameTexture::setRows(u16 rows) const {
  ZytFrameTexture* f = nullptr;
  const ZyResult r = resolveAs(*this, f);
  return ZY_FAILED(r) ? r : f->setRows(rows);
}

ZyResult FrameTexture::setColumns(u16 columns) const {
  ZytFrameTexture* f = nullptr;
  const ZyResult r = resolveAs(*this, f);
  return ZY_FAILED(r) ? r : f->setColumns(columns);
}

// The frame is kept per instance: the instance's record is the key, so two instances can be given
// different frames of the same texture.
ZyResult FrameTexture::setFrame(u16 frame, const Instance& instance) const {
  ZytFrameTexture* f = nullptr;
  ZyResult r = resolveAs(*this, f);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> key;
  r = refCastRequired(TYPE_INSTANCE, instance, key);
  if (ZY_FAILED(r)) return r;
  return f->setFrame(key, frame);
}

// Both an unresolved texture and a refused instance give 0, the same answer as for an instance set
// to frame 0.
u16 FrameTexture::frame(const Instance& instance) const {
  const ZytFrameTexture* f = implOf<ZytFrameTexture>(*this);
  if (!f) return 0;
  ZytOIDRef<> key;
  if (ZY_FAILED(refCastRequired(TYPE_INSTANCE, instance, key))) return 0;
  return f->frameOf(key);
}

// ----------------------------------------------------------- camera textures

CameraTexture::CameraTexture(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytCameraTexture>())); }
CameraTexture CameraTexture::find(const char* name) {
  return findByName<CameraTexture>(name, classNameOf<ZytCameraTexture>());
}
CameraTexture CameraTexture::cast(const Object& object) {
  return castExact<CameraTexture>(object, TYPE_CAMERA_TEXTURE);
}

CameraTexture CameraTexture::create(const char* name, const Camera& camera, u32 sizeExponent,
                                    const Database& database) {
  ZytOIDRef<> c;
  // The camera must be a camera instance; without one the result is a null handle and nothing is
  // created.
  if (ZY_FAILED(refCastRequired(TYPE_CAMERA_INSTANCE, camera, c))) return CameraTexture();
  return createObject<CameraTexture>(name, classNameOf<ZytCameraTexture>(), database, INTERN_WITH_REFERENCES,
                                     [&] { return new (std::nothrow) ZytCameraTexture(c, sizeExponent); });
}

Camera CameraTexture::camera() const {
  const ZytCameraTexture* t = implOf<ZytCameraTexture>(*this);
  return t ? handleFor<Camera>(t->camera()) : Camera();
}

ZyResult CameraTexture::setCamera(const Camera& camera) const {
  ZytCameraTexture* t = nullptr;
  ZyResult r = resolveAs(*this, t);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> c;
  r = refCastRequired(TYPE_CAMERA_INSTANCE, camera, c);
  if (ZY_FAILED(r)) return r;
  // The code of setCamera is held in r across the setModified call, so it is what the caller gets.
  r = t->setCamera(c);
  t->setModified(true);
  return r;
}

// Works through effectImage as Texture::image does, so a source without a record gives a null
// picture here too.
void CameraTexture::image(Image::Pixmap** out, const Object& source) const { effectImage(*this, out, source); }

}  // namespace Zy
